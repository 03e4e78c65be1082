// The receiving side's own folders (the work folder of partial files beside
// a receive directory, the record of received mail) are used only when they
// are this user's alone: one that is a link, another user's or open to every
// user's writing is neither walked nor cleaned nor believed, and says why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mailer/apabspcl.h"
#include "mailer/rcvdmail.h"
#include "mailer/tests/peerline.h"
#include "platform/clock.h"
#include "tests/support/kztest.h"
#include "tests/support/notours.h"

namespace fs = std::filesystem;
using kztest::NotOurs;
using kztest::TreeOf;

namespace {

void Age(const std::string& path, int64_t secs) {
  const time_t t = static_cast<time_t>(plat::UnixNow() - secs);
  const struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

void TakeOffer(TProtocolRec& p, const TReceiveOffer& o) {
  p.FilePath = o.target;
  p.AnnouncedSize = o.size;
  p.FileDate = o.date;
  p.RemoteAddress = o.remote;
}

// A receive of OFFER that writes BYTES of it; kept for a resume, or committed.
void Receive(const TReceiveOffer& o, size_t bytes, bool commit) {
  TProtocolRec p;
  ASSERT_EQ(InitProtocolRec(p, nullptr, 0), 0);
  p.RememberCommits = commit;
  TakeOffer(p, o);
  p.SizeKnown = true;
  uint64_t have = 0;
  ASSERT_TRUE(OpenWorkFile(p, o.size, have));
  p.BlockPos = 0;
  const std::string data(bytes, 'x');
  ASSERT_FALSE(WriteBlock(p, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(bytes)));
  CloseReceive(p, commit);
}

TEST(ReceivingFolders, AFolderThatIsNotOursAloneIsNeitherWalkedNorCleanedNorBelieved) {
  const int64_t date = 1700000001;
  struct Folder {
    const char* name;
    // Fills the folder through our own code; answers its path.
    std::function<std::string(const std::string& dir)> fill;
    // Uses it as a session would; answers the refusals said.
    std::function<std::vector<std::string>(const std::string& dir)> use;
  };
  const std::vector<Folder> folders = {
      {"the partial files' folder",
       [&](const std::string& dir) {
         // A partial kept too long (given up unless refused), one that a
         // resume would take up, and a commit record of a file received.
         Receive({dir + "/STALE.ZIP", 5000, date, "2:5020/1"}, 1000, false);
         Receive({dir + "/KEPT.PKT", 5000, date, "2:5020/1"}, 1000, false);
         Receive({dir + "/DONE.PKT", 100, date, "2:5020/1"}, 100, true);
         for (const auto& e : fs::directory_iterator(WorkDirOf(dir + "/x"))) {
           const std::string rec = e.path().string();
           if (rec.size() > 4 && rec.compare(rec.size() - 4, 4, ".rec") == 0 &&
               kztest::ReadFile(rec).find("STALE.ZIP") != std::string::npos) {
             Age(rec.substr(0, rec.size() - 4) + ".part", kWorkFileKeepSeconds + 3600);
           }
         }
         return WorkDirOf(dir + "/x");
       },
       [&](const std::string& dir) {
         std::vector<std::string> refused;
         EXPECT_TRUE(BoundKeptPartials({dir}, 1, 1, &refused).empty()) << "work files given up there";
         EXPECT_EQ(FindWorkFile({dir + "/KEPT.PKT", 5000, date, "2:5020/1"}), "") << "a resume from there";
         EXPECT_FALSE(FindReceivedOffer({dir + "/DONE.PKT", 100, date, "2:5020/1"})) << "a commit believed";
         TProtocolRec p;
         EXPECT_EQ(InitProtocolRec(p, nullptr, 0), 0);
         TakeOffer(p, {dir + "/NEW.PKT", 10, date, "2:5020/1"});
         uint64_t have = 0;
         EXPECT_FALSE(OpenWorkFile(p, 10, have)) << "a work file made there";
         return refused;
       }},
      {"the received mail record",
       [&](const std::string& dir) {
         const std::string rec = dir + "/KZRCVD";
         std::string why;
         EXPECT_TRUE(RememberReceivedMail(rec, {"2:5020/1", "0000FFFE.PKT", 100, date, 1}, "0000FFFE.PKT", why))
             << why;
         kztest::WriteFile(rec + "/OLDENTRY", "old");
         Age(rec + "/OLDENTRY", kReceivedMailKeepSeconds + 3600);
         return rec;
       },
       [&](const std::string& dir) {
         const std::string rec = dir + "/KZRCVD";
         EXPECT_FALSE(FindReceivedMail(rec, {"2:5020/1", "0000FFFE.PKT", 100, date, 1})) << "an entry believed";
         EXPECT_EQ(SweepReceivedMail(rec, true), 0u) << "entries swept there";
         std::string why;
         EXPECT_FALSE(RememberReceivedMail(rec, {"2:5020/1", "0000FFFF.PKT", 100, date, 2}, "0000FFFF.PKT", why));
         return std::vector<std::string>{why};
       }},
  };
  for (const Folder& f : folders) {
    for (const NotOurs& k : kztest::NotOursKinds()) {
      SCOPED_TRACE(std::string(f.name) + " as " + k.name);
      if (!k.Possible()) continue;
      const std::string dir = kztest::MakeTempDir("kzrecvpriv");
      ASSERT_FALSE(dir.empty());
      const std::string folder = f.fill(dir);
      if (HasFatalFailure()) return;
      const std::string in = k.make(folder, dir + "/elsewhere");
      const std::vector<std::string> before = TreeOf(in);
      ASSERT_FALSE(before.empty());
      const std::vector<std::string> refused = f.use(dir);
      EXPECT_EQ(refused.size(), 1u) << "the refusal is said once";
      for (const std::string& r : refused) {
        EXPECT_NE(r.find(folder), std::string::npos) << r;
        EXPECT_NE(r.find(k.line), std::string::npos) << r;
      }
      EXPECT_EQ(TreeOf(in), before) << "what the folder holds was changed";
      kztest::RemoveTree(dir);
    }
  }
}

}  // namespace

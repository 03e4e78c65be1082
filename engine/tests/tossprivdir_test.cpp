// The tosser's own folders (the unpack folder of the echo inbound, a committed
// unpack folder in it, the toss journals of the system folder) are used only
// when they are this user's alone: one that is a link, another user's or open
// to every user's writing is neither walked nor cleaned nor taken from, and
// the run says so and leaves its mail for a later one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/cfgio.h"
#include "common/cfglib.h"
#include "common/qoapi.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/tosspkt_support.h"
#include "engine/tossdupes.h"
#include "engine/tossjournal.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"
#include "tests/support/notours.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace hosttest;
using namespace tosstest;
using kztest::NotOurs;
using kztest::TreeOf;
namespace fs = std::filesystem;

namespace {

const std::string kWork = MakeHostTestDir();

std::string Zip(const std::string& bundle, const std::string& file) {
  const std::string cmd = "zip -q -j '" + bundle + "' '" + file + "' 2>&1";
  return std::system(cmd.c_str()) == 0 ? std::string() : "zip failed for " + bundle;
}

class TossPrivateFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHostAndLogIn(s, sys.Sys()));
    sys.InstallArchiver("unzip -o -qq %f");
  }
  void TearDown() override { DropHostConnection(); }

  std::vector<std::string> Subjects() {
    std::vector<std::string> out;
    for (int32_t conf : {kEchoOneConf, kEchoTwoConf})
      for (const HostMsg& h : HostMessages(conf)) out.push_back(h.hdr.Subject);
    std::sort(out.begin(), out.end());
    return out;
  }

  LocalServer s;
  kztest::TempDir tmp;
  System sys{tmp.path()};
};

// Plants what a killed unpack would leave, and what the recovery would
// delete or toss: a half-unpacked folder, a mark cut short, a stale mark and
// a committed folder with a packet in it.
void PlantUnpackLeftovers(const std::string& in) {
  fs::create_directories(in + "/V.SU0.1.part");
  kztest::WriteFile(in + "/V.SU0.1.part/keep.txt", "half");
  kztest::WriteFile(in + "/V.SU0.1.bdl.new", "cut short");
  kztest::WriteFile(in + "/S.SU0.3.bdl", "stale mark");
  fs::create_directories(in + "/W.MO0.2.ok");
  ASSERT_TRUE(WritePacket(in + "/W.MO0.2.ok/MEMBER.PKT", {{.area = "ECHO.ONE", .subject = "planted"}}));
  kztest::WriteFile(in + "/W.MO0.2.bdl", in + "/W.MO0\n1\n1.0\n");
}

// A journal of a dead toss of PACKET that, taken back, cuts VICTIM to the
// size it had when noted; made in a scratch system, then planted in DIR.
void PlantCuttingJournal(const std::string& scratchSys, const std::string& packet, const std::string& victim,
                         const std::string& dir) {
  std::string journalPath;
  {
    TTossJournal j;
    std::string why;
    ASSERT_TRUE(j.Open(scratchSys, packet, why)) << why;
    ASSERT_TRUE(j.AppendOutput(victim, false, why)) << why;
    journalPath = j.Path;
  }
  kztest::WriteFile(victim, kztest::ReadFile(victim) + " and more");
  fs::rename(journalPath, dir + "/" + fs::path(journalPath).filename().string());
}

TEST_F(TossPrivateFolders, AFolderThatIsNotOursAloneIsNeitherWalkedNorCleanedNorTossedFrom) {
  const std::string echoIn = sys.EchoIn();
  const std::string unpack = echoIn + ".kzunpack";
  const std::string journals = sys.Sys() + "TOSSJRN";
  struct Folder {
    const char* name;
    std::string path;
    // Plants into the folder given; the bundle or packet of real mail goes
    // into the echo inbound.
    std::function<void(const std::string& in, int n)> plant;
    // The folder's part of the run's answer.
    std::function<void(const TestToss& t)> check;
  };
  const std::vector<Folder> folders = {
      {"the unpack folder", unpack,
       [&](const std::string& in, int n) {
         PlantUnpackLeftovers(in);
         ASSERT_TRUE(WritePacket(tmp / "REAL.PKT", {{.area = "ECHO.TWO", .subject = "real " + std::to_string(n)}}));
         ASSERT_EQ(Zip(echoIn + "0000AAAA.MO" + std::to_string(n), tmp / "REAL.PKT"), "");
       },
       [](const TestToss& t) {
         EXPECT_EQ(t.BundlesLeft, 1);
         EXPECT_TRUE(t.UnpackFolderRefused);
         EXPECT_TRUE(t.Has("1 bundle(s) left in ")) << t.All();
       }},
      {"a committed unpack folder", unpack + "/W.MO0.2.ok",
       [&](const std::string& in, int) {
         ASSERT_EQ(cfgio::MakePrivateDir(unpack), 0);
         ASSERT_TRUE(WritePacket(in + "/MEMBER.PKT", {{.area = "ECHO.ONE", .subject = "planted"}}));
         kztest::WriteFile(unpack + "/W.MO0.2.bdl", echoIn + "W.MO0\n1\n1.0\n");
       },
       [](const TestToss& t) {
         EXPECT_EQ(t.BundlesLeft, 0);
         EXPECT_FALSE(t.Has("Completing the unpacked bundle")) << t.All();
       }},
      {"the toss journal folder", journals,
       [&](const std::string& in, int n) {
         const std::string packet = echoIn + "0000BBB" + std::to_string(n) + ".PKT";
         ASSERT_TRUE(WritePacket(packet, {{.area = "ECHO.TWO", .subject = "real " + std::to_string(n)}}));
         kztest::WriteFile(tmp / "victim.txt", "someone's file");
         fs::create_directories(tmp / "MAKER/SYSTEM");
         PlantCuttingJournal(tmp / "MAKER/SYSTEM/", packet, tmp / "victim.txt", in);
         kztest::WriteFile(in + "/00000001.JRN", "");  // an empty journal the sweep removes
         kztest::WriteFile(in + "/X.SPARE", "");       // a spare nobody holds
         kztest::WriteFile(in + "/DUPES00000001.NEW", "");
       },
       [](const TestToss& t) {
         EXPECT_EQ(t.PacketsLeft, 1) << t.All();
         EXPECT_TRUE(t.Has("! Packet left for a later run: ")) << t.All();
       }},
  };
  int n = 0;
  for (const Folder& f : folders) {
    for (const NotOurs& k : kztest::NotOursKinds()) {
      SCOPED_TRACE(std::string(f.name) + " as " + k.name);
      if (!k.Possible()) continue;
      ++n;
      const std::string elsewhere = tmp / ("ELSE" + std::to_string(n));
      // What earlier runs made there (the journal folder of the mended runs) goes first.
      fs::remove_all(f.path);
      fs::create_directories(fs::path(f.path).parent_path());
      const std::string in = k.make(f.path, elsewhere);
      f.plant(in, n);
      if (HasFatalFailure()) return;
      const std::vector<std::string> before = TreeOf(in);
      const std::string victim = fs::exists(tmp / "victim.txt") ? kztest::ReadFile(tmp / "victim.txt") : "";
      const std::vector<std::string> subjectsBefore = Subjects();

      TestToss t(sys.Sys(), sys.cfg);
      t.TossBundles(true, true);
      t.TossPktDir(echoIn, "*.PKT", true);
      f.check(t);
      EXPECT_TRUE(t.Has(k.line)) << t.All();
      EXPECT_EQ(TreeOf(in), before) << "what the folder holds was changed";
      if (!victim.empty()) {
        EXPECT_EQ(kztest::ReadFile(tmp / "victim.txt"), victim) << "a planted journal cut a file";
      }
      EXPECT_EQ(Subjects(), subjectsBefore) << "mail was tossed from the folder, or past it";
      t.Destroy();

      // Mended (the operator removes it), the next run does what waited.
      std::error_code ec;
      if (fs::is_symlink(f.path))
        fs::remove(f.path, ec);
      else
        fs::remove_all(f.path, ec);
      ASSERT_FALSE(ec) << ec.message();
      TestToss again(sys.Sys(), sys.cfg);
      again.TossBundles(true, true);
      again.TossPktDir(echoIn, "*.PKT", true);
      EXPECT_EQ(again.BundlesLeft + again.PacketsLeft, 0) << again.All();
      EXPECT_FALSE(again.UnpackFolderRefused) << again.All();
      again.Destroy();
      std::vector<std::string> expected = subjectsBefore;
      if (f.path != unpack + "/W.MO0.2.ok") expected.push_back("real " + std::to_string(n));
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Subjects(), expected);
      for (const std::string& left : TreeOf(echoIn.substr(0, echoIn.size() - 1)))
        EXPECT_EQ(left, ".kzunpack/") << "the mended run left it in the inbound";
      fs::remove_all(elsewhere, ec);
      fs::remove_all(unpack, ec);
      fs::remove(tmp / "victim.txt", ec);
      fs::remove_all(tmp / "MAKER", ec);
    }
  }
}

// The dupe base's key journals and the question whether a file holds
// messages a toss has not settled look at the same folder: refused, no key
// of a journal there is taken (a planted one would refuse mail as dupes), no
// journal is begun there, and a file waits rather than being taken as settled.
TEST(TossJournalFolder, TheDupeBaseAndTheSettledQuestionRefuseAFolderThatIsNotOursAlone) {
  kztest::TempDir tmp("tossjrnpriv");
  const std::string sys = tmp.path() + "/SYSTEM/", scratch = tmp.path() + "/SCRATCH/";
  fs::create_directories(sys);
  fs::create_directories(scratch + "TOSSJRN");
  // A run that died with keys 11 and 12 in its journal.
  {
    TTossDupeBase dead;
    std::vector<std::string> notes;
    ASSERT_EQ(dead.Load(scratch, 100, notes), 0);
    for (uint32_t k : {11u, 12u}) dead.Check(k, k, true);
    std::string why;
    ASSERT_TRUE(dead.Journal(why)) << why;
  }
  for (const NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    if (!k.Possible()) continue;
    const std::string elsewhere = tmp.path() + "/ELSE";
    fs::remove_all(sys + "TOSSJRN");
    fs::remove_all(elsewhere);
    const std::string in = k.make(sys + "TOSSJRN", elsewhere);
    fs::copy(scratch + "TOSSJRN", in);
    const std::vector<std::string> before = TreeOf(in);
    ASSERT_FALSE(before.empty());

    TTossDupeBase run;
    std::vector<std::string> notes;
    ASSERT_EQ(run.Load(sys, 100, notes), 0);
    std::string all;
    for (const std::string& n : notes) all += n + "\n";
    EXPECT_NE(all.find(k.line), std::string::npos) << all;
    for (uint32_t key : {11u, 12u}) EXPECT_FALSE(run.Check(key, key, false)) << "a key taken from there: " << key;
    run.Check(13, 13, true);
    std::string why;
    EXPECT_FALSE(run.Journal(why)) << "a journal begun there";
    EXPECT_NE(why.find(k.line), std::string::npos) << why;
    EXPECT_EQ(TreeOf(in), before);

    std::string journal;
    EXPECT_TRUE(TossOutputPending(sys, tmp.path() + "/PRETOSS.PKT", &journal));
    EXPECT_NE(journal.find(k.line), std::string::npos) << journal;
  }
  fs::remove_all(sys + "TOSSJRN");
  EXPECT_FALSE(TossOutputPending(sys, tmp.path() + "/PRETOSS.PKT")) << "no journal folder: nothing pending";
}

}  // namespace

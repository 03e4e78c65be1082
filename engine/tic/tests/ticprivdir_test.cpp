// The TIC journals' folder is used only when it is this user's alone: one that
// is a link, another user's or open to every user's writing is neither swept
// nor read (a journal there would remove the files it names, or finish a TIC
// as stored), the TICs wait for a later run, and the log says why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crclib.h"
#include "common/strlib.h"
#include "databases/fechodb.h"
#include "databases/nbdb.h"
#include "engine/tic/tests/tichost.h"
#include "tests/support/notours.h"

using namespace tictest;
using kztest::NotOurs;
using kztest::TreeOf;
namespace fs = std::filesystem;

namespace {

// The first line of a journal of the TIC at PATH as the processor writes it.
std::string JournalHead(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  char buf[200];
  std::snprintf(buf, sizeof buf, "KZTIC-JOURNAL %llu %llu %lld %lld.%09ld\n", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return buf;
}

class TicPrivateFolders : public TicHost {
 protected:
  void SetUp() override {
    TicHost::SetUp();
    TNBBase nodes(Sys());
    ASSERT_TRUE(nodes.IsOpen);
    TNodeBookRec n{};
    n.Addr = StrToAddr("2:250/77");
    n.Sysop = "Uplink";
    n.TicPwd = "UPPW";
    int32_t ref = 0;
    ASSERT_GT(nodes.AddNode(ref, n), 0);
    TFileEchoBase echoes(Sys());
    ASSERT_TRUE(echoes.IsOpen);
    TFileEchoRec e{};
    e.Tag = "NODEDIFF";
    e.NetName = "FIDONET";
    e.Conference = kArea;
    ASSERT_GT(echoes.AddEcho(ref, e), 0);
  }
  void PutTic(const std::string& file, const std::string& body) {
    kztest::WriteFile(TicIn() + file, body);
    kztest::WriteFile(TicIn() + "IN.TIC", "Area NODEDIFF\r\nOrigin 2:250/77\r\nFrom 2:250/77\r\nFile " + file +
                                             "\r\nDesc Weekly nodediff\r\nCrc " + LongToHex(~CrcOfStr(32, body)) +
                                             "\r\nPw uppw\r\n");
  }
};

TEST_F(TicPrivateFolders, AJournalFolderThatIsNotOursAloneIsNeitherSweptNorReadAndTheTicsWait) {
  const std::string journals = root + "WORK/TICJRNL";
  int n = 0;
  for (const NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    if (!k.Possible()) continue;
    ++n;
    const std::string file = "NODEDIFF.A" + std::to_string(10 + n);
    const std::string body = "diff body " + std::to_string(n);
    PutTic(file, body);
    // Someone's file beside a path a planted journal names as a copy cut short,
    // and a journal of a TIC that is gone, which a sweep removes.
    const std::string victim = tmp.path() + "/victim" + std::to_string(n);
    kztest::WriteFile(victim + ".kzcopy", "someone's file");
    const std::string in = k.make(journals, tmp.path() + "/ELSE" + std::to_string(n));
    kztest::WriteFile(in + "/I.IN.TIC", JournalHead(TicIn() + "IN.TIC") + "STORING " + victim + "\n");
    kztest::WriteFile(in + "/I.GONE.TIC", "KZTIC-JOURNAL 1 2 3 4.000000005\n");
    const std::vector<std::string> before = TreeOf(in);

    {
      auto p = Processor();
      EXPECT_FALSE(p->ProcessTicFiles()) << p->All();
      EXPECT_TRUE(p->JournalDirRefused);
      EXPECT_TRUE(p->Logged(k.line)) << p->All();
      EXPECT_TRUE(p->Logged("- IN.TIC kept for the next run")) << p->All();
      EXPECT_FALSE(p->Logged("# Removed ")) << p->All();
      p->Destroy();
    }
    EXPECT_EQ(TreeOf(in), before) << "the journals there were swept or written";
    EXPECT_EQ(kztest::ReadFile(victim + ".kzcopy"), "someone's file");
    EXPECT_TRUE(fs::exists(TicIn() + "IN.TIC"));
    EXPECT_TRUE(fs::exists(TicIn() + file));
    TFullFileRecord full{};
    EXPECT_FALSE(ReadRecord(file, full)) << "imported from a folder that is not ours";

    // Mended (the operator removes it): the next run takes the TIC.
    std::error_code ec;
    if (fs::is_symlink(journals))
      fs::remove(journals, ec);
    else
      fs::remove_all(journals, ec);
    ASSERT_FALSE(ec) << ec.message();
    {
      auto p = Processor();
      EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
      EXPECT_FALSE(p->JournalDirRefused);
      p->Destroy();
    }
    EXPECT_FALSE(fs::exists(TicIn() + "IN.TIC"));
    EXPECT_TRUE(ReadRecord(file, full));
    struct stat st {};
    ASSERT_EQ(::lstat(journals.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the journal folder made is not the owner's alone";
  }
}

}  // namespace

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

// The hatch folder sends any file of this user's into a file echo: one that
// is a link, another user's or open to every user's writing is not read, and
// what it holds (a planted TIC naming the user's private file) moves nothing.
TEST_F(TicPrivateFolders, AHatchFolderThatIsNotOursAloneIsNotReadAndMovesNothing) {
  const std::string hatch = TicIn() + "HATCH";
  int n = 0;
  for (const NotOurs& k : kztest::NotOursKinds()) {
    SCOPED_TRACE(k.name);
    if (!k.Possible()) continue;
    ++n;
    const std::string name = "PRIVATE.A" + std::to_string(10 + n);
    const std::string file = tmp.path() + "/" + name;
    const std::string body = "the owner's own " + std::to_string(n);
    kztest::WriteFile(file, body);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string tic = "Hatch\r\nArea NODEDIFF\r\nFile " + file + "\r\nDesc Hatched\r\n";
    const std::string in = k.make(hatch, tmp.path() + "/HATCHELSE" + std::to_string(n));
    kztest::WriteFile(in + "/H.TIC", tic);
    const std::vector<std::string> before = TreeOf(in);

    {
      auto p = Processor();
      EXPECT_FALSE(p->ProcessTicFiles()) << p->All();
      EXPECT_TRUE(p->HatchDirRefused);
      EXPECT_TRUE(p->Logged("! " + hatch + " " + k.line)) << p->All();
      EXPECT_TRUE(p->Logged("- The hatch TICs there are left unread")) << p->All();
      EXPECT_FALSE(p->Logged("# TIC: ")) << p->All();
      p->Destroy();
    }
    EXPECT_EQ(TreeOf(in), before) << "the hatch folder was read or changed";
    EXPECT_EQ(kztest::ReadFile(file), body) << "the file named was moved";
    EXPECT_FALSE(fs::exists(AreaDir() + name));
    TFullFileRecord full{};
    EXPECT_FALSE(ReadRecord(name, full)) << "imported from a folder that is not ours";

    // Mended: the operator sets it aside and makes a folder of their own
    // (others may read it); the hatch goes.
    fs::rename(hatch, tmp.path() + "/HATCHASIDE" + std::to_string(n));
    fs::create_directory(hatch);
    ASSERT_EQ(::chmod(hatch.c_str(), 0755), 0);
    kztest::WriteFile(hatch + "/H.TIC", tic);
    {
      auto p = Processor();
      EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
      EXPECT_FALSE(p->HatchDirRefused);
      p->Destroy();
    }
    EXPECT_EQ(kztest::ReadFile(AreaDir() + name), body);
    EXPECT_TRUE(ReadRecord(name, full));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(hatch + "/H.TIC"));
    fs::remove_all(hatch);
  }
}

// A hatch never takes a file of the installation's SYSTEM folder (the node
// book with every password, the configuration) into a file area, however
// its path is spelt; a folder whose name only starts like it is no such one.
TEST_F(TicPrivateFolders, AHatchNeverTakesAFileOutOfTheSystemFolderHoweverItIsSpelt) {
  const std::string hatch = TicIn() + "HATCH";
  fs::create_directory(hatch);
  ASSERT_EQ(::chmod(hatch.c_str(), 0700), 0);
  const std::string nodeBook = Sys() + "KZNODE.DAT";
  const std::string books = kztest::ReadFile(nodeBook);
  ASSERT_FALSE(books.empty());
  fs::create_directories(Sys() + "KEEP");
  kztest::WriteFile(Sys() + "KEEP/INNER.DAT", "inner");
  fs::create_directory_symlink(Sys(), tmp.path() + "/sys.lnk");
  fs::create_symlink(nodeBook, tmp.path() + "/nodes.lnk");
  struct Case {
    const char* name;
    std::string path;
    std::string stored;  // the name the file would have in the area
  };
  const std::vector<Case> cases = {
      {"as it stands", nodeBook, "KZNODE.DAT"},
      {"through ..", TicIn() + "../SYSTEM/KZNODE.DAT", "KZNODE.DAT"},
      {"with dots and doubled slashes", root + "./SYSTEM//./KZNODE.DAT", "KZNODE.DAT"},
      {"through a link to the folder", tmp.path() + "/sys.lnk/KZNODE.DAT", "KZNODE.DAT"},
      {"through a link to the file", tmp.path() + "/nodes.lnk", "nodes.lnk"},
      {"in a folder below it", Sys() + "KEEP/INNER.DAT", "INNER.DAT"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tic = "H" + std::to_string(++n) + ".TIC";
    kztest::WriteFile(hatch + "/" + tic, "Hatch\r\nArea NODEDIFF\r\nFile " + c.path + "\r\nDesc Hatched\r\n");
    auto p = Processor();
    EXPECT_FALSE(p->ProcessTicFiles()) << p->All();
    EXPECT_TRUE(p->Logged("! HATCH OF A FILE IN THE SYSTEM FOLDER REFUSED: " + c.path)) << p->All();
    p->Destroy();
    EXPECT_TRUE(fs::exists(root + "BADTIC/H" + std::to_string(n) + ".BSE"));
    EXPECT_FALSE(fs::exists(hatch + "/" + tic));
    EXPECT_FALSE(fs::exists(AreaDir() + c.stored));
    TFullFileRecord full{};
    EXPECT_FALSE(ReadRecord(c.stored, full));
  }
  EXPECT_EQ(kztest::ReadFile(nodeBook), books);
  EXPECT_EQ(kztest::ReadFile(Sys() + "KEEP/INNER.DAT"), "inner");

  fs::create_directories(root + "SYSTEMS");
  kztest::WriteFile(root + "SYSTEMS/KZNODE.DAT", "a file of the operator's to hatch");
  kztest::WriteFile(hatch + "/H.TIC", "Hatch\r\nArea NODEDIFF\r\nFile " + root + "SYSTEMS/KZNODE.DAT\r\n");
  auto p = Processor();
  EXPECT_TRUE(p->ProcessTicFiles()) << p->All();
  p->Destroy();
  EXPECT_EQ(kztest::ReadFile(AreaDir() + "KZNODE.DAT"), "a file of the operator's to hatch");
  EXPECT_EQ(kztest::ReadFile(nodeBook), books);
}

}  // namespace

// The node book.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "common/isam/isamio.h"
#include "databases/nbdb.h"
#include "databases/strlistrm.h"
#include "platform/errors.h"
#include "db_fixture.h"

namespace {

TNodeBookRec Node(const std::string& addr, const std::string& sysop) {
  TNodeBookRec r{};
  r.Addr = StrToAddr(addr);
  r.Sysop = sysop;
  r.SessionPwd = "SECRET";
  r.Keep234[10] = 0x77;
  return r;
}

class Quiet : public TNBBase {
 public:
  using TNBBase::TNBBase;
  std::vector<std::string> lines;
  void WriteConsole(const std::string& t) override { lines.push_back(t); }
  bool failDelete = false;
  void DeleteRec(int32_t ref) override {
    if (failDelete) {
      IsamOK = false;
      IsamError = 10075;
      return;
    }
    TNBBase::DeleteRec(ref);
  }
};

class NodeBookTest : public DbTest {};

// The files hold passwords: each is made 0600 (as every write to it finds it),
// its journal too, and the journal keeps no record once the write is settled.
TEST_F(NodeBookTest, FilesAreMode0600FromTheirCreationAndTheJournalIsEmptiedOnceSettled) {
  const mode_t oldMask = ::umask(022);
  std::map<std::string, mode_t> firstSeen;  // file -> its mode at the first write
  isamio::SetIoObserver([&](isamio::IoEvent, const std::string& path, int64_t, const void*, size_t) {
    struct stat st {};
    if (firstSeen.count(path) == 0 && ::stat(path.c_str(), &st) == 0) firstSeen[path] = st.st_mode & 0777;
  });
  {
    Quiet db(dir_);
    ASSERT_TRUE(db.IsOpen);
    TNodeBookRec r = Node("2:250/1", "John Smith");
    r.PacketPwd = "PKTSECRT";
    r.TicPwd = "TICSECRT";
    r.AreafixSec.Password = "AFIXSECRET";
    r.FilefixSec.Password = "FFIXSECRET";
    int32_t ref = 0;
    ASSERT_GT(db.AddNode(ref, r), 0);
    db.Destroy();
  }
  isamio::SetIoObserver(nullptr);
  ::umask(oldMask);
  for (const char* ext : {"DAT", "IX", "DIA", "JNL"}) {
    SCOPED_TRACE(ext);
    const std::string path = dir_ + "KZNODE." + ext;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (firstSeen.count(path)) {
      EXPECT_EQ(firstSeen[path], 0600u);
    }
  }
  EXPECT_EQ(firstSeen.count(dir_ + "KZNODE.DAT"), 1u);
  EXPECT_EQ(firstSeen.count(dir_ + "KZNODE.JNL"), 1u);
  const std::string journal = ReadWhole(dir_ + "KZNODE.JNL");
  for (const char* pwd : {"SECRET", "PKTSECRT", "TICSECRT", "AFIXSECRET", "FFIXSECRET"})
    EXPECT_EQ(journal.find(pwd), std::string::npos) << pwd;

  // Files widened by someone else (or made by an older version) are tightened
  // at the next open.
  for (const char* ext : {"DAT", "JNL"}) chmod((dir_ + "KZNODE." + ext).c_str(), 0644);
  Quiet again(dir_);
  for (const char* ext : {"DAT", "JNL"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "KZNODE." + ext).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
}

TEST_F(NodeBookTest, AddFindChangeDelete) {
  Quiet db(dir_);
  int32_t ref = 0;
  TNodeBookRec a = Node("2:250/1", "John Smith");
  ASSERT_GT(db.AddNode(ref, a), 0);
  const int32_t refA = ref;
  TNodeBookRec b = Node("2:250/2.3", "Mary Jones");
  ASSERT_GT(db.AddNode(ref, b), 0);
  const int32_t refB = ref;
  ExpectAllKeys(db, &a, refA, 2);
  ExpectAllKeys(db, &b, refB, 2);
  TNodeBookRec got{};
  EXPECT_EQ(db.FindNode("2:250/1@fidonet", got), refA);
  EXPECT_EQ(std::memcmp(&got, &a, sizeof a), 0);
  EXPECT_EQ(db.FindNode("2:250/2.3", got), refB);
  // Existing address: -1 with RefNr set to the node, nothing written.
  const auto before = Snapshot("KZNODE");
  TNodeBookRec again = Node("2:250/1", "Someone Else");
  ref = 0;
  EXPECT_EQ(db.AddNode(ref, again), -1);
  EXPECT_EQ(ref, refA);
  db.Destroy();
  EXPECT_EQ(Snapshot("KZNODE"), before);
  Quiet db2(dir_);
  // A new sysop name moves the sysop key.
  TNodeBookRec renamed = a;
  renamed.Sysop = "Peter Miller";
  EXPECT_EQ(db2.ChangeNode(refA, renamed), refA);
  ExpectAllKeys(db2, &renamed, refA, 2);
  ExpectNoKeys(db2, &a, refA, 2, 2);
  // Another node's address: -2 and nothing changes.
  TNodeBookRec clash = renamed;
  clash.Addr = StrToAddr("2:250/2.3");
  EXPECT_EQ(db2.ChangeNode(refA, clash), -2);
  EXPECT_EQ(db2.FindNode("2:250/1", got), refA);
  EXPECT_EQ(got.Sysop.view(), "Peter Miller");
  EXPECT_EQ(db2.ChangeNode(9999, clash), -1);
  // A deletion that fails keeps the node whole.
  db2.failDelete = true;
  EXPECT_EQ(db2.DeleteNode(renamed), -3);
  EXPECT_EQ(db2.lines.back(), "Error Deleting Node Record : 10075");
  ExpectAllKeys(db2, &renamed, refA, 2);
  db2.failDelete = false;
  EXPECT_EQ(db2.DeleteNode(renamed), refA);
  ExpectNoKeys(db2, &renamed, refA, 2);
  EXPECT_EQ(db2.DeleteNode(renamed), -1);
  // No password reached a reported text.
  for (const auto& l : db2.lines) EXPECT_EQ(l.find("SECRET"), std::string::npos);
}

TEST_F(NodeBookTest, LookupSecurityAndLevels) {
  {
    Quiet db(dir_);
    int32_t ref = 0;
    TNodeBookRec one = Node("2:250/1", "A"), two = Node("2:250/2", "B");
    one.Inactive = 1;
    one.AreafixSec.Level = 10;
    two.AreafixSec.Level = 50;
    two.AreafixSec.Flags = 1;
    two.FilefixSec.Level = 5;
    ASSERT_GT(db.AddNode(ref, one), 0);
    ASSERT_GT(db.AddNode(ref, two), 0);

    TStrList* list = nullptr;
    for (const char* a : {"2:250/1", "2:250/2", "2:250/3"}) StrListAdd(StrNewCopy(a), list, nullptr, nullptr, 0);
    TSecurityRec need{};
    need.Level = 20;
    db.RemoveDeniedNodes(list, 1, need);
    ASSERT_NE(list->Head, nullptr);
    EXPECT_EQ(list->Head->KeyStr(), "2:250/2");
    EXPECT_EQ(list->Head->Next, nullptr);
    db.RemoveDeniedNodes(list, 2, need);  // filefix level 5 is too low
    EXPECT_EQ(list->Head, nullptr);

    StrListAdd(StrNewCopy("2:250/2"), list, nullptr, nullptr, 0);
    TSecurityRec grant{};
    grant.Level = 30;  // lower than the node's 50: level kept, flags added
    grant.Flags = 4;
    db.GrantNodesSecurity(list, 1, grant);
    DisposeStrList(list);
    TNodeBookRec got{};
    ASSERT_GT(db.FindNode("2:250/2", got), 0);
    EXPECT_EQ(got.AreafixSec.Level, 50);
    EXPECT_EQ(got.AreafixSec.Flags, 5u);
  }
  TNodeBookRec rec{};
  EXPECT_TRUE(LookupNodeBook(dir_, "2:250/1 2:250/2", rec));
  EXPECT_EQ(AddrToStr(rec.Addr), "2:250/2");
  EXPECT_FALSE(LookupNodeBook(dir_, "2:250/1 2:250/9", rec));
  EXPECT_EQ(rec.Addr.zone, 0);
  EXPECT_EQ(rec.Addr.node, 0);
  EXPECT_TRUE(ReplaceNodeLevel(dir_, 50, 60));
  EXPECT_FALSE(ReplaceNodeLevel(dir_, 50, 60));
}

// A node book whose data file is a directory cannot be opened by waiting: the
// open fails at once with the system's cause. (The bound is loose: the lock
// retries it must not enter take half a minute.)
TEST_F(NodeBookTest, ADataFileThatIsADirectoryFailsTheOpenAtOnce) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "KZNODE.DAT"));
  const auto start = std::chrono::steady_clock::now();
  Quiet db(dir_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(db.IsOpen);
  EXPECT_TRUE(db.CreateFailed);
  EXPECT_EQ(IsamError, 10140);
  EXPECT_EQ(IsamOsError, plat::ERROR_ACCESS_DENIED);
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace

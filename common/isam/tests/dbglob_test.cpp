// TFileBlock: making, opening, retries, locks and records kept in step with keys.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/dbglob.h"
#include "isam_fixture.h"

namespace {

#pragma pack(push, 1)
// Packed so the fields sit at bytes 0, 4, 12 and 16. The first four bytes belong to the engine,
// which keeps 0 there while a record is in use, so user data begins with name.
struct TestRec {
  uint32_t engine;
  char name[8];   // index 1, unique (primary)
  char group[4];  // index 2, duplicates
  char note[16];
};
#pragma pack(pop)
static_assert(sizeof(TestRec) == 32);

// Starts from all zero bytes and cuts each text at its field's width. A name of exactly eight
// characters therefore has no ending zero, which is why BuildKey measures with strnlen.
TestRec MakeRec(const std::string& name, const std::string& group) {
  TestRec r{};
  std::memcpy(r.name, name.data(), std::min<size_t>(8, name.size()));
  std::memcpy(r.group, group.data(), std::min<size_t>(4, group.size()));
  return r;
}

// Stands in for a real database class: the callbacks note what they were told in public members,
// so a test can read afterwards how often and in what order they ran.
class TestDb : public TFileBlock {
 public:
  // Create runs in this constructor's body, when the counters and vectors below already exist.
  // Virtual calls made meanwhile stop at TestDb; an override in a class derived from it takes
  // effect only after construction.
  explicit TestDb(const std::string& name) { Create(name, DbSaveMode, DbNetMode, 1, sizeof(TestRec)); }
  // Destroy is called here, while the vectors and the overrides of this class are still alive, so
  // a callback made during closing has somewhere to write.
  ~TestDb() override { Destroy(); }
  void DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) override {
    ++described;
    recLen = sizeof(TestRec);
    numKeys = 2;
    // Descriptors are counted from 0 and key numbers from 1, so keys[0] describes key 1. The pair
    // is the longest key length and whether duplicates are allowed.
    keys[0] = {8, 0};
    keys[1] = {4, 1};
  }
  // Must agree with the lengths in DescribeFile: at most 8 bytes for key 1 and 4 for key 2. A key
  // number outside these two gives an empty key.
  void BuildKey(const void* rec, int32_t keyNr, std::string& key) override {
    const auto* r = static_cast<const TestRec*>(rec);
    if (keyNr == 1) key.assign(r->name, strnlen(r->name, 8));
    else if (keyNr == 2) key.assign(r->group, strnlen(r->group, 4));
    else key.clear();
  }
  void AfterCreate() override { ++afterCreate; }
  void ReportError(const std::string& t) override { errors.push_back(t); }
  void ShowRetry(const std::string& t) override { retries.push_back(t); }
  // Notes the pause without sleeping. Fifty retries of at least 500 ms would otherwise hold a test
  // up for 25 seconds or more.
  void RetrySleep(uint32_t ms) override { pauses.push_back(ms); }

  int described = 0, afterCreate = 0;
  std::vector<std::string> errors, retries;
  std::vector<uint32_t> pauses;
};

class FileBlockTest : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    // Given a null buffer, getcwd allocates the string itself, so it is copied into oldDir_ and
    // then freed.
    char* cwd = getcwd(nullptr, 0);
    oldDir_ = cwd;
    free(cwd);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // The flag is global and would leave logging on for the tests that follow. The old working
    // directory is restored before the base class takes its turn.
    DbLogEnabled = false;
    (void)!chdir(oldDir_.c_str());
    IsamTest::TearDown();
  }
  std::string oldDir_;
};

TEST_F(FileBlockTest, CreateMakesOnceAndLogsOpens) {
  DbLogEnabled = true;
  // The counter is global too; zeroing it makes the expected 1 and 0 independent of earlier tests.
  DbOpenCount = 0;
  {
    TestDb db(Path("TDB"));
    EXPECT_TRUE(db.IsOpen);
    EXPECT_TRUE(db.CreatedNew);
    EXPECT_EQ(db.described, 1);
    EXPECT_EQ(db.afterCreate, 1);
    EXPECT_EQ(DbOpenCount, 1);
  }
  EXPECT_EQ(DbOpenCount, 0);
  // The first object has closed by now, so this one finds existing files: it asks for the
  // description again but neither creates nor calls AfterCreate.
  TestDb again(Path("TDB"));
  EXPECT_TRUE(again.IsOpen);
  EXPECT_FALSE(again.CreatedNew);
  EXPECT_EQ(again.described, 1) << "the description checks that the files are this database's";
  EXPECT_EQ(again.afterCreate, 0);
  // Read while the second object is still open, so the third line is its opening and no second
  // closing is expected.
  std::ifstream log(Path("DB.LOG"));
  std::string l1, l2, l3;
  std::getline(log, l1);
  std::getline(log, l2);
  std::getline(log, l3);
  ASSERT_GE(l1.size(), 9u);
  // The first eight characters vary from run to run and are skipped, apart from the colon checked
  // below. getline removes only the newline, so the carriage return stays in the string.
  EXPECT_EQ(l1.substr(8), " Opening: 0 " + Path("TDB") + "\r");
  EXPECT_EQ(l2.substr(8), " Closing: 0 " + Path("TDB") + ".DAT\r");
  EXPECT_EQ(l3.substr(8), " Opening: 0 " + Path("TDB") + "\r");
  EXPECT_EQ(l1[2], ':');
}

TEST_F(FileBlockTest, LocksNest) {
  TestDb db(Path("TDB"));
  db.Lock();
  db.Lock();
  // The count goes from 2 to 1 here, and the engine's lock must stay until it reaches 0.
  db.Unlock();
  EXPECT_TRUE(IsamFileBlockIsLocked(db.FileBlock));
  db.Unlock();
  EXPECT_FALSE(IsamFileBlockIsLocked(db.FileBlock));
  EXPECT_EQ(db.LockCount, 0);
}

TEST_F(FileBlockTest, RecordsAndKeysInStep) {
  TestDb db(Path("TDB"));
  TestRec a = MakeRec("ALPHA", "g1"), b = MakeRec("BRAVO", "g1");
  int32_t ra = 0, rb = 0, rc = 0;
  EXPECT_TRUE(db.AddRecord(ra, &a));
  EXPECT_TRUE(db.AddRecord(rb, &b));
  TestRec dup = MakeRec("ALPHA", "g9");
  EXPECT_FALSE(db.AddRecord(rc, &dup));
  EXPECT_EQ(IsamError, 10231);
  // A refused duplicate hands back the reference of the record that already owns the key. It is an
  // ordinary answer, so nothing goes to ReportError, and the record count stays at 2.
  EXPECT_EQ(rc, ra);
  EXPECT_TRUE(db.errors.empty());
  EXPECT_EQ(IsamUsedRecs(db.FileBlock), 2);

  // Only the changed key moves.
  TestRec b2 = b;
  std::memcpy(b2.group, "g2\0\0", 4);
  db.UpdateRecord(rb, &b, &b2);
  EXPECT_TRUE(IsamOK);
  int32_t ref = 0;
  EXPECT_TRUE(db.FindKey(2, ref, "g2"));
  EXPECT_EQ(ref, rb);
  EXPECT_TRUE(db.FindKey(1, ref, "BRAVO"));
  // Index 2 now holds g1 for the first record and g2 for the second. A g1 entry left behind for
  // the second would make this 3.
  EXPECT_EQ(IsamUsedKeys(db.FileBlock, 2), 2);

  db.DeleteRecord(ra, &a);
  EXPECT_TRUE(IsamOK);
  EXPECT_FALSE(db.FindKey(1, ref, "ALPHA"));
  EXPECT_EQ(IsamError, 10200);
  EXPECT_EQ(IsamUsedRecs(db.FileBlock), 1);
}

TEST_F(FileBlockTest, FailedAddTakesBackRecordAndKeys) {
  {
    TestDb maker(Path("SDB"));  // makes it with index 2 allowing duplicates
  }
  TestDb db(Path("SDB"));
  TestRec a = MakeRec("ONE", "x"), b = MakeRec("TWO", "x");
  int32_t ref;
  ASSERT_TRUE(db.AddRecord(ref, &a));
  // A key that is longer than index 2 allows fails the add after index 1's key.
  class Long : public TestDb {
   public:
    using TestDb::TestDb;
    // Key 1 stays valid and is added first; key 2 becomes 13 characters where index 2 allows 4.
    // The add thus fails halfway, with a record and one key to undo.
    void BuildKey(const void* rec, int32_t keyNr, std::string& key) override {
      TestDb::BuildKey(rec, keyNr, key);
      if (keyNr == 2) key = "much too long";
    }
  } ldb(Path("SDB"));
  EXPECT_FALSE(ldb.AddRecord(ref, &b));
  EXPECT_EQ(IsamError, 10125);
  ASSERT_EQ(ldb.errors.size(), 2u);
  EXPECT_EQ(ldb.errors[0], "Fatal Error: Section: \"key write\"");
  EXPECT_EQ(ldb.errors[1], "Unable to add key to index!");
  int32_t found;
  EXPECT_FALSE(ldb.FindKey(1, found, "TWO")) << "the first key was taken back";
  // The one remaining record is ONE, added through the other object.
  EXPECT_EQ(IsamUsedRecs(ldb.FileBlock), 1) << "the record was taken back";
}

TEST_F(FileBlockTest, LockConflictsAreRetriedFiftyTimes) {
  { TestDb maker(Path("TDB")); }
  // Every station taken: opening is a lock conflict (class 2).
  std::vector<TIsamFileBlock*> fbs;
  // Each open takes one station, and the final true lets others share the files, so the open after
  // this loop fails for want of a station and not for exclusive use.
  for (int i = 0; i < kIsamMaxStations; ++i) {
    TIsamFileBlock* fb = nullptr;
    IsamOpenFileBlock(fb, Path("TDB"), false, false, false, true);
    ASSERT_TRUE(IsamOK);
    fbs.push_back(fb);
  }
  TestDb db(Path("TDB"));
  EXPECT_FALSE(db.IsOpen);
  EXPECT_TRUE(db.CreateFailed);
  // Retries are numbered from 0, so fifty of them end at #49, and the single error comes only
  // after the last.
  ASSERT_EQ(db.retries.size(), 50u);
  EXPECT_EQ(db.retries.front(), "Lock retry #0");
  EXPECT_EQ(db.retries.back(), "Lock retry #49");
  ASSERT_EQ(db.errors.size(), 1u);
  EXPECT_EQ(db.errors[0], "Unable lock database after 50 retries!");
  for (uint32_t ms : db.pauses) {
    EXPECT_GE(ms, 500u);
    EXPECT_LE(ms, 999u);
  }
  EXPECT_EQ(IsamError, 10306);
}

// Errors no wait can cure fail the open at once; a real sharing conflict is
// still retried.
TEST_F(FileBlockTest, OpenFailuresThatRetryingCannotCureAreNotRetried) {
  struct Case {
    const char* what;
    std::function<void(const std::string& base)> spoil;
    int32_t error;
    size_t retries;
    std::string said;  // part of the ReportError text, "" none
  };
  // The file has to go first, because create_directory does not replace an existing file.
  auto makeDir = [](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  };
  // Declared outside the table because the exclusive case sets it by reference and the loop closes
  // it. It stays null in the other cases.
  TIsamFileBlock* holder = nullptr;
  std::vector<Case> cases = {
      {"data file is a directory", [&](const std::string& b) { makeDir(b + ".DAT"); }, 10140, 0, "is a directory"},
      {"dialog file is a directory", [&](const std::string& b) { makeDir(b + ".DIA"); }, 10140, 0,
       "Access is denied."},
      {"index file is a directory", [&](const std::string& b) { makeDir(b + ".IX"); }, 10010, 0, ""},
      {"another program holds the files exclusively",
       [&](const std::string& b) {
         // The final false asks for exclusive use. A failed ASSERT inside this lambda leaves only
         // the lambda, and the loop carries on with the case.
         IsamOpenFileBlock(holder, b, false, false, false, false);
         ASSERT_TRUE(IsamOK) << IsamError;
       },
       10355, 50, ""},
  };
  // The file's mode denies writing only to a user the system checks.
  if (geteuid() != 0)
    cases.push_back({"data file is read-only",
                     [&](const std::string& b) {
                       std::filesystem::permissions(b + ".DAT", std::filesystem::perms::owner_read);
                     },
                     10140, 0, "Access is denied."});
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh name for each case, T1, T2 and so on, keeps the files spoiled by one case away from
    // the next.
    const std::string base = Path("T" + std::to_string(++n));
    { TestDb maker(base); ASSERT_TRUE(maker.IsOpen); }
    tc.spoil(base);
    TestDb db(base);
    EXPECT_FALSE(db.IsOpen);
    EXPECT_TRUE(db.CreateFailed);
    EXPECT_EQ(IsamError, tc.error);
    EXPECT_EQ(db.retries.size(), tc.retries);
    if (!tc.said.empty()) {
      ASSERT_FALSE(db.errors.empty());
      EXPECT_NE(db.errors.back().find("Unable to open database " + base + ": "), std::string::npos) << db.errors.back();
      EXPECT_NE(db.errors.back().find(tc.said), std::string::npos) << db.errors.back();
    }
    // The exclusive holder has to outlast all fifty retries, so it is closed only after the
    // checks.
    if (holder) {
      IsamCloseFileBlock(holder);
      holder = nullptr;
    }
  }
}

}  // namespace

namespace {

TEST_F(FileBlockTest, UpdateWhoseRecordWriteFailsAddsNoKeys) {
  TestDb db(Path("TDB"));
  TestRec a = MakeRec("ALPHA", "g1");
  int32_t ra;
  ASSERT_TRUE(db.AddRecord(ra, &a));
  // The primary key differs, so an update that touched the index before writing the record would
  // leave OMEGA behind.
  TestRec moved = MakeRec("OMEGA", "g1");
  db.UpdateRecord(ra + 5, &a, &moved);  // no such record: the write is refused
  EXPECT_FALSE(IsamOK);
  EXPECT_EQ(IsamError, 10130);
  int32_t ref;
  EXPECT_FALSE(db.FindKey(1, ref, "OMEGA"));
  EXPECT_NE(std::find(db.errors.begin(), db.errors.end(), "Unable to delete record!"), db.errors.end());
}

}  // namespace

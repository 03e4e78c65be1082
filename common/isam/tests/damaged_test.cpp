// Damaged and foreign databases: every open that cannot be true is refused
// with an engine error, touches nothing and reads nothing past a buffer; save
// mode rolls failed changes back; the in-use mark goes first and last.
#include <algorithm>
#include <fstream>
#include <functional>

#include "common/dbglob.h"
#include "common/isam/filer_impl.h"
#include "common/isam/isamio.h"
#include "isam_fixture.h"

namespace {

// Spoils, breaks or interrupts small databases on disk and checks how the engine and a TFileBlock
// class react. The helpers make a sound database, close it, and then patch or cut its files by raw
// offset; ReadFile takes snapshots that are compared after the refused open or the rollback.
// Failing writes are produced with a hook in isamio, which the fixture removes again in TearDown.
// The hooks capture locals of the test by reference, so they must not outlive it.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Put32 lays the number out as the engine does. Opening for both input and output keeps the rest
// of the file; output alone would empty it.
void Patch32(const std::string& path, long off, int32_t v) {
  uint8_t b[4];
  isam_internal::Put32(b, v);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(off);
  f.write(reinterpret_cast<const char*>(b), 4);
}

void Patch8(const std::string& path, long off, uint8_t v) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(off);
  f.put(static_cast<char>(v));
}

#pragma pack(push, 1)
// Packed, so name starts at byte 4, group at 12 and rest at 16. The engine field covers the first
// four bytes, which the tests leave zero.
struct Rec56 {
  uint32_t engine;
  char name[8];
  char group[4];
  char rest[40];
};
#pragma pack(pop)
static_assert(sizeof(Rec56) == 56);

// A database class with a 56-byte record, as the suite's classes are.
class Db56 : public TFileBlock {
 public:
  // Create runs in this constructor so that the overrides below are in effect while it opens the
  // database. A failure shows in IsOpen, CreateFailed and errors, not as an exception.
  explicit Db56(const std::string& name) { Create(name, DbSaveMode, DbNetMode, 1, sizeof(Rec56)); }
  ~Db56() override { Destroy(); }
  // Index 1 is unique with keys of up to 8 bytes, index 2 allows duplicates with up to 4. The
  // foreign shapes in the tests differ from this in record length, key length or both.
  void DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) override {
    recLen = sizeof(Rec56);
    numKeys = 2;
    keys[0] = {8, 0};
    keys[1] = {4, 1};
  }
  void BuildKey(const void* p, int32_t keyNr, std::string& key) override {
    const auto* r = static_cast<const Rec56*>(p);
    // strnlen is needed because a name that fills all 8 bytes has no terminating zero.
    if (keyNr == 1) key.assign(r->name, strnlen(r->name, 8));
    else if (keyNr == 2) key.assign(r->group, strnlen(r->group, 4));
    else key.clear();
  }
  // Keeps the messages so that the tests can examine their text.
  void ReportError(const std::string& t) override { errors.push_back(t); }
  // Does not wait, so a retried lock cannot slow the tests down.
  void RetrySleep(uint32_t) override {}
  std::vector<std::string> errors;
};

class Damaged : public IsamTest {
 protected:
  void TearDown() override {
    // Removed here as well as in the tests, because a failed ASSERT leaves a test early, before
    // its own reset, and the hook would then refer to dead locals.
    isamio::SetWriteFaultHook(nullptr);
    IsamTest::TearDown();
  }

 public:
  // Public, like the makers below, because the spoil functions reach the fixture through a Damaged
  // reference.
  std::string P(const std::string& name) const { return Path(name); }
  // A sound 56-byte database NAME with three records.
  void MakeGood(const std::string& name) {
    // db is destroyed on return, which closes the files; the patches that follow work on closed
    // files.
    Db56 db(Path(name));
    ASSERT_TRUE(db.IsOpen);
    for (const char* n : {"ALPHA", "BRAVO", "CHARLIE"}) {
      Rec56 r{};
      std::memcpy(r.name, n, strlen(n));
      // All three records share the group, so index 2 holds three equal keys while index 1 holds
      // three different ones.
      std::memcpy(r.group, "g1", 2);
      int32_t ref;
      ASSERT_TRUE(db.AddRecord(ref, &r));
    }
  }
  // A database NAME of another shape with one record, made by the engine.
  void MakeRaw(const std::string& name, int32_t recLen, std::vector<std::pair<int, bool>> keys) {
    Make(name, recLen, keys);
    TIsamFileBlock* fb = nullptr;
    IsamOpenFileBlock(fb, Path(name), false, false, false, false);
    ASSERT_TRUE(IsamOK) << IsamError;
    std::vector<uint8_t> rec(static_cast<size_t>(recLen), 'x');
    // The first four bytes are cleared, as in the zeroed Rec56 records; the rest is filler.
    std::memset(rec.data(), 0, 4);
    int32_t ref;
    IsamAddRec(fb, ref, rec.data(), rec.size());
    ASSERT_TRUE(IsamOK) << IsamError;
    // One key of a single byte goes into each index, which fits whatever key length the case asked
    // for.
    for (size_t k = 1; k <= keys.size(); ++k) IsamAddKey(fb, static_cast<int>(k), ref, "k");
    IsamCloseFileBlock(fb);
    ASSERT_TRUE(IsamOK) << IsamError;
  }
};

// Every case opens the spoilt database through the engine and through a
// class with a 56-byte record: both refuse it and the files stay as they were.
TEST_F(Damaged, ForeignAndDamagedFilesAreRefusedAndLeftAlone) {
  // One way to spoil a database and the errors expected from the two ways of opening it.
  struct Case {
    const char* what;
    std::function<void(Damaged&, const std::string& name)> spoil;
    int32_t engineError;  // 0: the engine may open it; the class must not
    int32_t classError;
  };
  const std::vector<Case> cases = {
      {"record length larger than the class's",
       [](Damaged& t, const std::string& n) { t.MakeRaw(n, 4096, {{8, false}, {4, true}}); }, 0, 10170},
      {"record length smaller than the class's",
       [](Damaged& t, const std::string& n) { t.MakeRaw(n, 24, {{8, false}, {4, true}}); }, 0, 10170},
      {"index of another shape",
       [](Damaged& t, const std::string& n) { t.MakeRaw(n, 56, {{12, false}, {4, true}}); }, 0, 10170},
      {"index file of another database",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         // Both databases have two indexes and 56-byte records, but the copied index file has key
         // lengths 20 and 4 instead of 8 and 4. The case expects the engine to accept the pair and
         // the class to refuse it.
         t.MakeRaw("OTHER", 56, {{20, false}, {4, false}});
         std::filesystem::copy_file(t.P("OTHER.IX"), t.P(n + ".IX"),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       0, 10170},
      {"record length 2147483647",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         Patch32(t.P(n + ".DAT"), 12, INT32_MAX);
       },
       10170, 10170},
      {"records allocated 2147483647",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         Patch32(t.P(n + ".DAT"), 8, INT32_MAX);
       },
       10170, 10170},
      {"more free records than allocated",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         // Seven free records against the three that MakeGood allocated.
         Patch32(t.P(n + ".DAT"), 4, 7);
       },
       10170, 10170},
      {"first free record out of range",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         Patch32(t.P(n + ".DAT"), 0, 99);
       },
       10170, 10170},
      {"data file cut short",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         // The header takes the place of record 0, so record 3 starts at 3 * 56 = 168 and would
         // end at 224. Cutting at 188 leaves only 20 bytes of it.
         std::filesystem::resize_file(t.P(n + ".DAT"), 56 * 3 + 20);
       },
       10170, 10170},
      {"index pages allocated 2147483647",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         Patch32(t.P(n + ".IX"), 8, INT32_MAX);
       },
       10170, 10170},
      {"index root beyond the pages allocated",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         Patch32(t.P(n + ".IX"), 16, 5000);
       },
       10170, 10170},
      {"index file cut short",
       [](Damaged& t, const std::string& n) {
         // The length kept is 1060 for the 8-byte index, 812 for the 4-byte one and 10 bytes more,
         // 1882 in all. Each size is 62 items of key length + 9 bytes, plus 6.
         t.MakeGood(n);
         // Both headers are there, the first page set is not.
         std::filesystem::resize_file(t.P(n + ".IX"), (8 + 9) * 62 + 6 + (4 + 9) * 62 + 6 + 10);
       },
       10170, 10170},
      {"eleven indexes",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         // One more than the ten indexes that a shape can have.
         Patch32(t.P(n + ".DAT"), 16, 11);
       },
       10060, 10060},
      {"key length above 80",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         // Writes the page size that belongs to 81-byte keys, 6 + 62 * 90 = 5586, so the key
         // length worked out from it is one above the limit.
         Patch32(t.P(n + ".IX"), 12, 6 + 62 * (81 + 9));
       },
       10121, 10121},
      {"63 items per page",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         Patch8(t.P(n + ".IX"), 26, 63);
       },
       10122, 10122},
      {"in-use mark set",
       [](Damaged& t, const std::string& n) {
         t.MakeGood(n);
         // Byte 20 of the data file is the in-use mark, the same byte that the last test watches.
         Patch8(t.P(n + ".DAT"), 20, 1);
       },
       10010, 10010},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each case gets its own files, D1, D2 and so on, so one spoilt database cannot affect the
    // next.
    const std::string name = "D" + std::to_string(++n);
    tc.spoil(*this, name);
    // An ASSERT inside MakeGood or MakeRaw only leaves that helper, so the test has to look for
    // the failure itself.
    if (HasFatalFailure()) return;
    // Taken after spoiling: the refused opens must keep the damage exactly as it is.
    const auto dat = ReadFile(Path(name + ".DAT")), ix = ReadFile(Path(name + ".IX"));

    TIsamFileBlock* fb = nullptr;
    IsamOpenFileBlock(fb, Path(name), false, false, false, true);
    if (tc.engineError != 0) {
      EXPECT_EQ(IsamError, tc.engineError);
      EXPECT_EQ(fb, nullptr);
    } else {
      ASSERT_TRUE(IsamOK) << IsamError;
      // The record is longer than a 56-byte buffer: reading it into one is refused.
      Rec56 r{};
      // True only for the 4096-byte case. Records of 24 and 56 bytes fit into r, so reading them
      // has to succeed.
      const bool longer = IsamRecordLength(fb) > 56;
      IsamGetRec(fb, 1, &r, sizeof r, false);
      EXPECT_EQ(IsamError, longer ? 10170 : 0);
      IsamCloseFileBlock(fb);
    }
    {
      // The inner block destroys db before the files are compared, so anything written while
      // closing would be noticed too.
      Db56 db(Path(name));
      EXPECT_FALSE(db.IsOpen);
      EXPECT_TRUE(db.CreateFailed);
      EXPECT_EQ(IsamError, tc.classError);
      ASSERT_FALSE(db.errors.empty());
      EXPECT_NE(db.errors.back().find("Unable to open database " + Path(name)), std::string::npos)
          << db.errors.back();
      // The engine's own reason where it found the fault, never a system text of no error.
      EXPECT_EQ(db.errors.back().find("completed successfully"), std::string::npos) << db.errors.back();
      // For the two shortened files the message must also name the cause, a mismatch with the
      // header counts.
      if (std::string(tc.what).find("cut short") != std::string::npos) {
        EXPECT_NE(db.errors.back().find("header counts"), std::string::npos) << db.errors.back();
      }
    }
    EXPECT_EQ(ReadFile(Path(name + ".DAT")), dat) << "the data file is unchanged";
    EXPECT_EQ(ReadFile(Path(name + ".IX")), ix) << "the index file is unchanged";
  }
}

TEST_F(Damaged, RecordCallsAreBoundedByTheBuffer) {
  // No indexes are needed, since only record calls are tested.
  Make("R", 64, {});
  TIsamFileBlock* fb = Open("R", false);
  uint8_t small[32] = {};
  int32_t ref = 0;
  IsamAddRec(fb, ref, small, sizeof small);
  EXPECT_EQ(IsamError, 10170);
  // 64 bytes is the size of the empty database, one record length for the header.
  EXPECT_EQ(std::filesystem::file_size(Path("R.DAT")), 64u) << "nothing was written";
  uint8_t big[80] = {};
  // A buffer larger than the record is accepted; only a shorter one is refused.
  IsamAddRec(fb, ref, big, sizeof big);
  ASSERT_TRUE(IsamOK) << IsamError;
  IsamPutRec(fb, ref, small, sizeof small, false);
  EXPECT_EQ(IsamError, 10170);
  // A pattern other than zero, so that a refused read that still wrote into the buffer would show.
  std::memset(small, 0xAA, sizeof small);
  IsamGetRec(fb, ref, small, sizeof small, false);
  EXPECT_EQ(IsamError, 10170);
  EXPECT_EQ(small[0], 0xAA) << "the buffer is not touched";
  IsamGetRec(fb, ref, big, sizeof big, false);
  EXPECT_TRUE(IsamOK);
}

// Save mode: a change whose write fails is rolled back and says which change
// it was; a rollback that cannot write says that the repair failed.
TEST_F(Damaged, SaveModeRollbacksReportTheChangeThatFailed) {
  // A change to make while writes fail, and the error that has to name it.
  struct Case {
    const char* what;
    std::string failFile;  // writes to this file fail
    bool failRollbackToo;  // every write fails, the replay as well
    std::function<void(TIsamFileBlock*)> change;
    int32_t error;
  };
  uint8_t rec[32] = {};
  const std::vector<Case> cases = {
      {"add record", ".DAT", false, [&](TIsamFileBlock* fb) { int32_t r; IsamAddRec(fb, r, rec, sizeof rec); }, 10001},
      {"delete record", ".DAT", false, [](TIsamFileBlock* fb) { IsamDeleteRec(fb, 1); }, 10002},
      {"add key", ".IX", false, [](TIsamFileBlock* fb) { IsamAddKey(fb, 1, 1, "NEWKEY"); }, 10003},
      {"delete key", ".IX", false, [](TIsamFileBlock* fb) { IsamDeleteKey(fb, 1, 1, "FIRST"); }, 10004},
      {"add key, rollback fails too", ".IX", true, [](TIsamFileBlock* fb) { IsamAddKey(fb, 1, 1, "NEWKEY"); },
       10180},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string name = "S" + std::to_string(++n);
    Make(name, 32, {{8, false}});
    TIsamFileBlock* fb = nullptr;
    IsamOpenFileBlock(fb, Path(name), false, false, true, false);
    ASSERT_TRUE(IsamOK) << IsamError;
    int32_t ref;
    IsamAddRec(fb, ref, rec, sizeof rec);
    IsamAddKey(fb, 1, ref, "FIRST");
    ASSERT_TRUE(IsamOK) << IsamError;
    // The state to which a successful rollback must return, taken after the record and its key are
    // stored and before the hook is set.
    const auto dat = ReadFile(Path(name + ".DAT")), ix = ReadFile(Path(name + ".IX"));
    bool failing = true;
    const std::string target = Path(name + tc.failFile);
    isamio::SetWriteFaultHook([&](const std::string& path, int64_t, size_t) -> uint32_t {
      if (!failing) return 0;
      // When the rollback is to fail too, writes to every file of this database fail except the
      // .DIA log. The log can therefore still be written, but replaying it into the database
      // cannot succeed.
      if (path != target && !(tc.failRollbackToo && path.find(Path(name)) == 0 && path != Path(name + ".DIA")))
        return 0;
      if (!tc.failRollbackToo) failing = false;  // the first write fails, the replay's succeed
      return 112;  // ERROR_DISK_FULL
    });
    tc.change(fb);
    EXPECT_EQ(IsamError, tc.error);
    // A failed rollback is of error class 4, a change that was rolled back of class 3.
    EXPECT_EQ(IsamErrorClass(), tc.error == 10180 ? 4 : 3);
    // Removed before the close, so that closing can write normally.
    isamio::SetWriteFaultHook(nullptr);
    // After a failed rollback the files may hold part of the change, so they are compared only in
    // the other cases.
    if (tc.error != 10180) {
      EXPECT_EQ(ReadFile(Path(name + ".DAT")), dat) << "rolled back";
      EXPECT_EQ(ReadFile(Path(name + ".IX")), ix) << "rolled back";
    }
    IsamCloseFileBlock(fb);
  }
}

TEST_F(Damaged, ReadOnlyOpenCannotRepairFromASaveLog) {
  Make("L", 32, {{8, false}});
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, Path("L"), false, false, true, false);
  ASSERT_TRUE(IsamOK);
  IsamCloseFileBlock(fb);
  // A log left by a change cut short: a header image and no end mark.
  std::vector<uint8_t> log(1 + 36, 0);
  isam_internal::Put16(&log[1], isam_internal::kLogHeaderType);
  std::ofstream(Path("L.DIA"), std::ios::binary).write(reinterpret_cast<const char*>(log.data()), 37);
  // The same database now opened read-only. Repairing would mean writing, so the open has to fail
  // and leave fb null.
  IsamOpenFileBlock(fb, Path("L"), true, false, false, false);
  EXPECT_EQ(IsamError, 10430);
  EXPECT_EQ(fb, nullptr);
  EXPECT_EQ(std::filesystem::file_size(Path("L.DIA")), 37u) << "the log is kept for a writable open";
}

// A fileblock without network sharing writes its changes through: the in-use
// mark is its first write and is cleared by the last, at the close, after the
// pages and headers. (Shared fileblocks journal their batches instead.)
TEST_F(Damaged, InUseMarkIsWrittenFirstAndClearedLast) {
  Make("M", 32, {{8, false}});
  std::vector<std::pair<std::string, int64_t>> writes;
  // Set after Make and before Open, so the list starts with the first write of the open fileblock,
  // not with those that created the files.
  isamio::SetWriteFaultHook([&](const std::string& path, int64_t off, size_t) -> uint32_t {
    // Keeps the last three characters of the path: "M.DAT" gives "DAT" but "M.IX" gives ".IX",
    // which is why the checks below spell them differently.
    writes.emplace_back(path.substr(path.size() - 3), off);
    // Zero lets the write go ahead; this hook only records.
    return 0;
  });
  TIsamFileBlock* fb = Open("M", false);
  uint8_t rec[32] = {};
  int32_t ref;
  IsamAddRec(fb, ref, rec, sizeof rec);
  IsamAddKey(fb, 1, ref, "KEY");
  ASSERT_TRUE(IsamOK);
  // Divides the list into writes made before the close and those made by it.
  size_t before = writes.size();
  IsamCloseFileBlock(fb);
  ASSERT_TRUE(IsamOK);
  isamio::SetWriteFaultHook(nullptr);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), std::make_pair(std::string("DAT"), int64_t{20}));
  // The close itself must have written something; otherwise back() could be a write from before
  // it.
  ASSERT_GT(writes.size(), before);
  EXPECT_EQ(writes.back(), std::make_pair(std::string("DAT"), int64_t{20}));
  EXPECT_TRUE(std::any_of(writes.begin() + static_cast<long>(before), writes.end(),
                          [](const auto& w) { return w.first == ".IX"; }));
  EXPECT_EQ(ReadFile(Path("M.DAT"))[20], 0);
  EXPECT_FALSE(std::filesystem::exists(Path("M.JNL"))) << "only shared fileblocks keep a journal";
}

}  // namespace

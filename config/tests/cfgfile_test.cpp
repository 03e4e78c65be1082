// The configuration data files as the setup windows read and write them: the
// flat-table rules, LoadRecordFile's answers, and SaveRecordFile against
// readers with and without the lock, a killed writer, a directory in the
// file's place and files that hold passwords.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fiolib.h"
#include "common/kzfuncs.h"
#include "config/core/cfgfile.h"
#include "config/core/flattable.h"
#include "hostserver/tests/hosttest.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// The record starts zeroed, so the fields not named here are 0 and whole files can be compared
// byte by byte.
TDialTransRec Trans(const std::string& match, const std::string& phone = "") {
  TDialTransRec r{};
  r.PhoneOrAddr = match;
  r.NewPhone = phone;
  return r;
}

std::vector<std::string> Matches(const std::vector<TDialTransRec>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.PhoneOrAddr.str());
  return out;
}

std::string Bytes(const std::vector<TDialTransRec>& recs) {
  return std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(TDialTransRec));
}

class FlatFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
  kztest::TempDir dir{"cfgfile"};
};

// The rules every setup grid keeps, as steps on one table.
TEST_F(FlatFiles, TableRules) {
  // RowCount and Count part ways only at an empty table, where the grid keeps one blank row. The
  // steps build on each other, so their order matters: A, B, C, then row 2 deleted leaves A, C,
  // then row 1 deleted leaves C. Rows count from 1.
  struct Step {
    const char* what;
    std::function<void(TFlatTable<TDialTransRec>&)> act;
    int rows, count;
    std::vector<std::string> records;  // in row order
  };
  TFlatTable<TDialTransRec> t(Path("KZTRANS.DAT"));
  ASSERT_EQ(t.Load().State, TRecordFileState::Missing);
  const std::vector<Step> steps = {
      {"empty: one blank row", [](auto&) {}, 1, 0, {}},
      {"the first record fills the blank row", [](auto& t) { EXPECT_EQ(t.Add(Trans("A")), 1); }, 1, 1, {"A"}},
      {"the second appends row 2", [](auto& t) { EXPECT_EQ(t.Add(Trans("B")), 2); }, 2, 2, {"A", "B"}},
      {"a third", [](auto& t) { t.Add(Trans("C")); }, 3, 3, {"A", "B", "C"}},
      {"deleting the middle moves the third up", [](auto& t) { EXPECT_TRUE(t.Delete(2)); }, 2, 2, {"A", "C"}},
      {"no dragging in KZTRANS.DAT", [](auto& t) { EXPECT_FALSE(t.MoveRow(2, 1)); }, 2, 2, {"A", "C"}},
      {"deleting all but one", [](auto& t) { t.Delete(1); }, 1, 1, {"C"}},
      {"deleting the only record leaves a blank row", [](auto& t) { EXPECT_TRUE(t.Delete(1)); }, 1, 0, {}},
      {"a blank row has nothing to delete", [](auto& t) { EXPECT_FALSE(t.Delete(1)); }, 1, 0, {}},
      {"a new record fills it again", [](auto& t) { EXPECT_EQ(t.Add(Trans("D")), 1); }, 1, 1, {"D"}},
  };
  for (const Step& s : steps) {
    s.act(t);
    EXPECT_EQ(t.RowCount(), s.rows) << s.what;
    EXPECT_EQ(t.Count(), s.count) << s.what;
    EXPECT_EQ(Matches(t.Records()), s.records) << s.what;
  }
  EXPECT_FALSE(t.HasRecord(0));
  EXPECT_FALSE(t.Replace(2, Trans("X")));

  // Deleting the only record, then OK: an empty file.
  t.Delete(1);
  ASSERT_TRUE(t.Save().Ok);
  EXPECT_EQ(fs::file_size(Path("KZTRANS.DAT")), 0u);
  // Cancel writes nothing: a table that is never saved leaves the file alone.
  {
    // The block ends the table's life before the size is checked again, so a table that saved
    // itself on destruction would be caught too.
    TFlatTable<TDialTransRec> cancelled(Path("KZTRANS.DAT"));
    cancelled.Load();
    cancelled.Add(Trans("never"));
  }
  EXPECT_EQ(fs::file_size(Path("KZTRANS.DAT")), 0u);
}

TEST_F(FlatFiles, RowsDragOnlyWhereTheOrderActs) {
  EXPECT_TRUE(FlatFileRowsMovable("/x/KZROUTE.DAT"));
  EXPECT_TRUE(FlatFileRowsMovable("kzcost.dat"));
  EXPECT_FALSE(FlatFileRowsMovable("KZTRANS.DAT"));
  TFlatTable<TCostRec> costs(Path("KZCOST.DAT"));
  for (const char* spec : {"", "1-", "1-212"}) {
    TCostRec r{};
    r.PhoneSpec = spec;
    costs.Add(r);
  }
  // Row 3 goes to the top and the others move down: "1-212", "", "1-". The selection goes with the
  // moved row.
  ASSERT_TRUE(costs.MoveRow(3, 1));
  EXPECT_EQ(costs.Selected(), 1);
  ASSERT_TRUE(costs.Save().Ok);
  TRecordLoad<TCostRec> back = LoadRecordFile<TCostRec>(Path("KZCOST.DAT"));
  ASSERT_EQ(back.Records.size(), 3u);
  EXPECT_EQ(back.Records[0].PhoneSpec.str(), "1-212");  // row 3 dragged to the top is written first
  EXPECT_EQ(back.Records[1].PhoneSpec.str(), "");
}

TEST_F(FlatFiles, LoadTellsMissingUnreadableAndPartial) {
  TRecordLoad<TDialTransRec> none = LoadRecordFile<TDialTransRec>(Path("KZTRANS.DAT"));
  EXPECT_EQ(none.State, TRecordFileState::Missing);
  EXPECT_TRUE(none.Records.empty());

  // A directory exists under the name but cannot be read as records, so the answer is Unreadable
  // with an error code, told apart from Missing.
  fs::create_directories(Path("DIR.DAT"));
  TRecordLoad<TDialTransRec> dir = LoadRecordFile<TDialTransRec>(Path("DIR.DAT"));
  EXPECT_EQ(dir.State, TRecordFileState::Unreadable);
  EXPECT_NE(dir.Error, 0u);

  kztest::WriteFile(Path("KZTRANS.DAT"), Bytes({Trans("A"), Trans("B")}) + std::string(50, 'p'));
  TFlatTable<TDialTransRec> t(Path("KZTRANS.DAT"));
  const TRecordLoadInfo info = t.Load();
  EXPECT_EQ(info.State, TRecordFileState::Loaded);
  EXPECT_TRUE(info.Partial());
  EXPECT_EQ(info.PartialBytes, 50u);
  EXPECT_EQ(Matches(t.Records()), (std::vector<std::string>{"A", "B"}));  // reported, not loaded
  // Trans leaves RowNumber at 0 in the bytes written above, so the 2 comes from Load.
  EXPECT_EQ(t.Row(2)->RowNumber, 2);
}

TEST_F(FlatFiles, ALockedReaderWaitsAndReadsTheNewFileWhole) {
  const std::string file = Path("KZTRANS.DAT");
  const std::vector<TDialTransRec> oldRecs = {Trans("old")};
  std::vector<TDialTransRec> newRecs;
  for (int i = 0; i < 40; ++i) newRecs.push_back(Trans("new" + std::to_string(i)));
  kztest::WriteFile(file, Bytes(oldRecs));
  std::string seen;
  // Declared out here because it can be joined only after the save: the reader waits for the lock
  // that the save holds, so a join inside the callback would never return.
  std::thread reader;
  std::atomic<bool> started{false};
  // The callback runs under the lock, after the old records were read from disk and before the new
  // ones are in place.
  const TRecordSaveResult r = SaveRecordFile<TDialTransRec>(
      file, newRecs, [&](std::vector<TDialTransRec>&, const std::vector<TDialTransRec>& onDisk) {
        EXPECT_EQ(Matches(onDisk), Matches(oldRecs));
        // A reader that takes the lock while the save holds it.
        reader = std::thread([&] {
          started = true;
          plat::File f;
          // Blocks until the save lets go. The save puts a new file under the name, so a
          // descriptor opened before that belongs to the old one; comparing the inode of the
          // descriptor with that of the name shows which file the reader got.
          ASSERT_EQ(OpenLockedFile(f, file, true, false), 0);
          struct stat a {}, b {};
          fstat(f.Fd(), &a);
          stat(file.c_str(), &b);
          EXPECT_EQ(a.st_ino, b.st_ino);  // the reopen check took the new file
          std::string whole(static_cast<size_t>(a.st_size), '\0');
          EXPECT_EQ(pread(f.Fd(), whole.data(), whole.size(), 0), ssize_t(whole.size()));
          seen = whole;
          CloseLockedFile(f, true);
        });
        while (!started) std::this_thread::yield();
        // The flag is set before the lock is asked for, so the pause gives the reader time to
        // reach the lock while the save still holds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
  // Joined before the ASSERT, which may return early: destroying a thread that was not joined ends
  // the program. After the join the reader's string can be read without a lock.
  reader.join();
  ASSERT_TRUE(r.Ok) << r.Why;
  EXPECT_EQ(seen, Bytes(newRecs));
}

TEST_F(FlatFiles, AReaderWithoutTheLockSeesTheOldOrTheNewFileWhole) {
  const std::string file = Path("KZTRANS.DAT");
  const std::vector<TDialTransRec> a = {Trans("a1"), Trans("a2")};
  std::vector<TDialTransRec> b;
  for (int i = 0; i < 200; ++i) b.push_back(Trans("b" + std::to_string(i)));
  kztest::WriteFile(file, Bytes(a));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string s = kztest::ReadFile(file);
      // Anything but one of the two whole images counts as torn, a short or empty read included.
      // With 2 and 200 records the two differ greatly in length.
      if (s != Bytes(a) && s != Bytes(b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(SaveRecordFile(file, i % 2 ? a : b).Ok);
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(FlatFiles, ASaveKilledAtRandomPointsLeavesTheOldOrTheNewFile) {
  const std::string file = Path("KZROUTE.DAT");
  // The helper saves 3 and 7 records of a pattern in turn, as fast as it can.
  std::string three, seven;
  {
    std::vector<TDialTransRec> x;
    for (int i = 0; i < 7; ++i) x.push_back(Trans("rec" + std::to_string(i)));
    three = Bytes({x.begin(), x.begin() + 3});
    seven = Bytes(x);
  }
  kztest::WriteFile(file, three);
  // The seed is fixed, so the delays, 5 to 64 ms, are the same in each run; where in a save the
  // kill lands still depends on the machine.
  std::mt19937 rng(55);
  for (int round = 0; round < 25; ++round) {
    // A process and not a thread, since the kill has to cut a save off without any cleaning up.
    // The file is carried from round to round, so a helper also starts on what the last kill left.
    hosttest::Child saver({std::string(KZ_BIN_DIR) + "/config_helper_saver", file}, {});
    ASSERT_TRUE(saver.Started());
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    saver.Kill();
    saver.Finish(10000);
    const std::string now = kztest::ReadFile(file);
    ASSERT_TRUE(now == three || now == seven) << "round " << round << ": " << now.size() << " bytes";
  }
}

TEST_F(FlatFiles, ADirectoryInTheFilesPlace) {
  const std::string file = Path("KZTRANS.DAT");
  fs::create_directories(file);
  // The file inside keeps the directory from being empty, so a directory removed or replaced to
  // make room would show.
  kztest::WriteFile(file + "/inside", "kept");
  const TRecordSaveResult r = SaveRecordFile<TDialTransRec>(file, {Trans("x")});
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Error, 0u);
  EXPECT_EQ(SaveErrorText(r, file), "Error (" + std::to_string(r.Error) + ") Writing " + file);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(kztest::ReadFile(file + "/inside"), "kept");
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "KZTRANS.DAT") << "a work file was left";
}

TEST_F(FlatFiles, FilesHoldingPasswordsAreMadePrivate) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {{"KZFREQ.DAT", true}, {"KZMAGIC.DAT", true}, {"KZMNET.DAT", true},
               {"KZFNET.DAT", true}, {"KZTRANS.DAT", false}};
  // The umask is fixed so that the result does not hang on the caller's: an ordinary new file gets
  // 0666 less 022, 0644. The same record type is used for all names, so the mode goes by the name,
  // not by the contents.
  const mode_t old = umask(022);
  for (const Case& c : cases) {
    EXPECT_EQ(RecordFileHoldsPasswords(c.name), c.secret) << c.name;
    ASSERT_TRUE(SaveRecordFile<TDialTransRec>(Path(c.name), {Trans("x")}).Ok);
    struct stat st {};
    ASSERT_EQ(stat(Path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.secret ? 0600u : 0644u) << c.name;
  }
  // An existing file keeps its mode.
  chmod(Path("KZFREQ.DAT").c_str(), 0640);
  // A save puts a new file in place, so the mode has to be carried over: 0640 stays, though a new
  // KZFREQ.DAT would get 0600.
  ASSERT_TRUE(SaveRecordFile<TDialTransRec>(Path("KZFREQ.DAT"), {Trans("y")}).Ok);
  struct stat st {};
  ASSERT_EQ(stat(Path("KZFREQ.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  umask(old);
}

TEST_F(FlatFiles, CarryOverTakesFieldsWrittenMeanwhile) {
  const std::string file = Path("KZNLDEF.DAT");
  TNlDefRec def{};
  def.NetName = "FIDONET";
  TFlatTable<TNlDefRec> t(file);
  t.Add(def);
  ASSERT_TRUE(t.Save().Ok);
  // The compiler stamps the definition while the window is open.
  TRecordLoad<TNlDefRec> disk = LoadRecordFile<TNlDefRec>(file);
  disk.Records[0].CompiledStamp = 0x12345678;
  ASSERT_TRUE(SaveRecordFile(file, disk.Records).Ok);
  // The table still has the definition as added, without the stamp, and would write it over the
  // one on disk. The callback may change the records about to be written; it pairs them with those
  // on disk by NetName and not by position, as rows can be moved or deleted in the meantime.
  const TRecordSaveResult r = t.Save([](std::vector<TNlDefRec>& write, const std::vector<TNlDefRec>& onDisk) {
    for (TNlDefRec& w : write)
      for (const TNlDefRec& d : onDisk)
        if (w.NetName.view() == d.NetName.view()) w.CompiledStamp = d.CompiledStamp;
  });
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(LoadRecordFile<TNlDefRec>(file).Records.at(0).CompiledStamp, 0x12345678u);
}

}  // namespace

#include "common/dupelib.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/tests/cfg_testdir.h"

namespace {

void WriteValues(const std::string& path, const std::vector<uint32_t>& values) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (uint32_t v : values) {
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    f.write(reinterpret_cast<char*>(b), 4);
  }
}

std::vector<uint32_t> ReadValues(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= raw.size(); i += 4)
    out.push_back(uint32_t(raw[i]) | uint32_t(raw[i + 1]) << 8 | uint32_t(raw[i + 2]) << 16 |
                  uint32_t(raw[i + 3]) << 24);
  return out;
}

class DupeTest : public ::testing::Test {
 protected:
  void TearDown() override { FreeDupeList(); }
  TestDir dir;
  std::string file = dir.Path("CRC.DUP");
};

TEST_F(DupeTest, FullListDropsTheOldest) {
  WriteValues(file, {10, 20, 30});
  SetDupeListSize(3);
  ASSERT_EQ(LoadDupeList(file), 0);
  EXPECT_FALSE(DupeCheck(40, true));
  EXPECT_EQ(DupeListEntries(), (std::vector<uint32_t>{20, 30, 40}));
  EXPECT_TRUE(DupeCheck(20, true));
  EXPECT_FALSE(DupeCheck(10, false));  // dropped, and a check without add changes nothing
  EXPECT_EQ(DupeListEntries(), (std::vector<uint32_t>{20, 30, 40}));
  ASSERT_TRUE(SaveDupeList(file));
  EXPECT_FALSE(DupeListLoaded());
  EXPECT_EQ(ReadValues(file), (std::vector<uint32_t>{20, 30, 40}));
}

TEST_F(DupeTest, FileSizesOtherThanTheCapacity) {
  SetDupeListSize(3);
  WriteValues(file, {1, 2, 3, 4, 5});
  ASSERT_EQ(LoadDupeList(file), 0);
  EXPECT_EQ(DupeListEntries(), (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_TRUE(SaveDupeList(file));
  EXPECT_EQ(ReadValues(file), (std::vector<uint32_t>{1, 2, 3}));  // 12 bytes

  // A 6-byte file holds one whole entry.
  { std::ofstream f(file, std::ios::binary | std::ios::trunc); f.write("\x07\0\0\0\x09\0", 6); }
  ASSERT_EQ(LoadDupeList(file), 0);
  EXPECT_EQ(DupeListEntries(), (std::vector<uint32_t>{7}));
  // Unused entries are written as 0 up to the capacity.
  ASSERT_TRUE(SaveDupeList(file));
  EXPECT_EQ(ReadValues(file), (std::vector<uint32_t>{7, 0, 0}));
}

TEST_F(DupeTest, MissingFileIsCreatedAndZeroIsFoundWhileRoomIsLeft) {
  SetDupeListSize(2);
  ASSERT_EQ(LoadDupeList(file), 0);
  EXPECT_TRUE(DupeCheck(0, true));  // the scan meets an unused entry
  EXPECT_FALSE(DupeCheck(5, true));
  EXPECT_FALSE(DupeCheck(6, true));
  EXPECT_FALSE(DupeCheck(0, false));  // full: no unused entry left
  EXPECT_TRUE(DupeCheck(5, false));
  FreeDupeList();
  EXPECT_EQ(ReadValues(file), std::vector<uint32_t>{});  // freed without writing
}

TEST_F(DupeTest, LoadAndSaveFailures) {
  SetDupeListSize(4);
  EXPECT_EQ(LoadDupeList(dir.Path("no-such-dir/CRC.DUP")), -1);
  EXPECT_NE(DupeListError().find("no-such-dir"), std::string::npos);
  ASSERT_EQ(LoadDupeList(file), 0);
  DupeCheck(9, true);
  EXPECT_FALSE(SaveDupeList(dir.Path("gone/CRC.DUP")));  // the save does not create
  EXPECT_FALSE(DupeListLoaded());                         // but frees anyway
}

TEST_F(DupeTest, SaveMergesWhatAnotherRunSavedMeanwhile) {
  SetDupeListSize(5);
  WriteValues(file, {1, 2});
  ASSERT_EQ(LoadDupeList(file), 0);
  DupeCheck(100, true);
  // Another process loaded the same base, added 200 and 300 and saved first.
  WriteValues(file, {1, 2, 200, 300, 0});
  ASSERT_TRUE(FlushDupeList(file));
  EXPECT_EQ(ReadValues(file), (std::vector<uint32_t>{1, 2, 200, 300, 100}));
  EXPECT_TRUE(DupeCheck(200, false));  // the list goes on from the merged file
  ASSERT_TRUE(SaveDupeList(file));
  EXPECT_EQ(ReadValues(file), (std::vector<uint32_t>{1, 2, 200, 300, 100}));
}

TEST_F(DupeTest, TwoProcessesAddingKeepEachOthersEntries) {
  const std::string helper = std::string(KZ_BIN_DIR) + "/common_helper_dupe_adder";
  auto run = [&](const char* first) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(helper.c_str(), helper.c_str(), file.c_str(), "65535", first, "10000", "20", nullptr);
      _exit(127);
    }
    return pid;
  };
  pid_t a = run("1");
  pid_t b = run("1000001");
  for (pid_t p : {a, b}) {
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper failed";
  }
  SetDupeListSize(65535);
  ASSERT_EQ(LoadDupeList(file), 0);
  EXPECT_EQ(DupeListEntries().size(), 20000u);
  int missing = 0;
  for (uint32_t v = 1; v <= 10000; ++v) missing += !DupeCheck(v, false);
  for (uint32_t v = 1000001; v <= 1010000; ++v) missing += !DupeCheck(v, false);
  EXPECT_EQ(missing, 0);
}

}  // namespace

// The list against a plain model (a queue of the values, oldest first) through
// loads, many additions that repeat and drop values, and a flush: the answers,
// the entries and the file stay the model's while the index grows from a few
// values to thousands and values leave it again.
TEST_F(DupeTest, AnswersAndEntriesFollowAPlainModelAsTheListGrowsAndDrops) {
  for (const uint32_t capacity : {1u, 7u, 1000u, kMaxDupeListSize}) {
    SCOPED_TRACE(capacity);
    std::vector<uint32_t> start;
    for (uint32_t i = 0; i < std::min<uint32_t>(capacity, 300); ++i) start.push_back(0x10000 + i * 7);
    WriteValues(file, start);
    TDupeList list;
    ASSERT_EQ(list.Load(file, capacity), 0) << list.Error();
    std::deque<uint32_t> model(start.begin(), start.end());
    uint32_t seed = 12345;
    uint64_t additions = 0;
    for (int n = 0; n < 20000; ++n) {
      seed = seed * 1103515245u + 12345u;
      // A range small enough that values come again, and drops of values
      // still held twice (a file may hold a value twice) leave the other.
      const uint32_t v = 0x10000 + (seed >> 8) % 3000;
      const bool known = std::find(model.begin(), model.end(), v) != model.end();
      ASSERT_EQ(list.Check(v, true), known) << n << " " << v;
      if (!known) {
        if (model.size() == capacity) model.pop_front();
        model.push_back(v);
        ++additions;
      }
    }
    // Of the additions a list's worth is held, whatever their number; the
    // file below still gets the model's list, also where the file held a
    // value before that came again since.
    EXPECT_EQ(list.AddedTotal(), additions);
    EXPECT_EQ(list.Added().size(), std::min<uint64_t>(additions, capacity));
    EXPECT_EQ(list.AddedChecks().size(), list.Added().size());
    EXPECT_EQ(list.Entries(), std::vector<uint32_t>(model.begin(), model.end()));
    ASSERT_TRUE(list.Flush(file)) << list.Error();
    EXPECT_EQ(list.Entries(), std::vector<uint32_t>(model.begin(), model.end()));
    std::vector<uint32_t> onDisk = ReadValues(file);
    ASSERT_EQ(onDisk.size(), capacity);
    onDisk.resize(model.size());
    EXPECT_EQ(onDisk, std::vector<uint32_t>(model.begin(), model.end()));
    for (uint32_t v : model) EXPECT_TRUE(list.Check(v, false)) << v;
  }
}

// A file holding a value twice: dropping the older copy keeps the value known
// until the newer one is dropped too.
TEST_F(DupeTest, AValueHeldTwiceStaysKnownUntilBothCopiesAreDropped) {
  WriteValues(file, {5, 6, 5});
  TDupeList list;
  ASSERT_EQ(list.Load(file, 3), 0);
  EXPECT_FALSE(list.Check(7, true));  // drops the first 5
  EXPECT_TRUE(list.Check(5, false));
  EXPECT_FALSE(list.Check(8, true));  // drops 6
  EXPECT_TRUE(list.Check(5, false));
  EXPECT_FALSE(list.Check(9, true));  // drops the second 5
  EXPECT_FALSE(list.Check(5, false));
  EXPECT_EQ(list.Entries(), (std::vector<uint32_t>{7, 8, 9}));
}

// A value with a second check matches only an entry with the same check, or
// one whose check is not known (an older file's entry, a key-only caller's).
// The list file keeps its format; the checks go beside it, and a file of an
// older list gets them as it is saved.
TEST_F(DupeTest, ASecondCheckTellsLikeValuesApartAndAnOlderFileIsConverted) {
  const std::string checks = dir.Path("CRC.DUX");
  WriteValues(file, {5, 6});  // written before checks were kept
  TDupeList list;
  ASSERT_EQ(list.Load(file, 6, checks), 0) << list.Error();
  EXPECT_TRUE(list.Check(5, 0xA1, true)) << "an entry without a check still matches by its value";
  EXPECT_FALSE(list.Check(7, 0xB1, true));
  EXPECT_TRUE(list.Check(7, 0xB1, true)) << "the same value and check";
  EXPECT_FALSE(list.Check(7, 0xB2, true)) << "the same value made from something else";
  EXPECT_TRUE(list.Check(7, 0xB2, false));
  EXPECT_TRUE(list.Check(7, false)) << "a caller without checks goes by the value";
  EXPECT_EQ(list.Entries(), (std::vector<uint32_t>{5, 6, 7, 7}));
  ASSERT_TRUE(list.Flush(file)) << list.Error();
  EXPECT_EQ(ReadValues(file), (std::vector<uint32_t>{5, 6, 7, 7, 0, 0}));

  TDupeList again;
  ASSERT_EQ(again.Load(file, 6, checks), 0) << again.Error();
  EXPECT_EQ(again.Checks(), (std::vector<uint64_t>{0, 0, 0xB1, 0xB2}));
  EXPECT_TRUE(again.Check(7, 0xB2, false));
  EXPECT_TRUE(again.Check(7, 0xB1, false)) << "an older entry of the value";
  EXPECT_FALSE(again.Check(7, 0xB3, false));
  // Without its file of checks a list is read as an older one.
  TDupeList plain;
  ASSERT_EQ(plain.Load(file, 6), 0);
  EXPECT_TRUE(plain.Check(7, 0xB3, false));

  // A list written by a program that keeps no checks (or a kill between the
  // two writes): the entries the file of checks names are found by value, a
  // new one has none known.
  const std::string other = dir.Path("B.DUP"), otherChecks = dir.Path("B.DUX");
  TDupeList first;
  ASSERT_EQ(first.Load(other, 3, otherChecks), 0);
  for (const auto& [v, c] : std::vector<std::pair<uint32_t, uint64_t>>{{5, 0xA}, {6, 0xB}, {7, 0xC}})
    EXPECT_FALSE(first.Check(v, c, true));
  ASSERT_TRUE(first.Flush(other)) << first.Error();
  WriteValues(other, {6, 7, 8});
  TDupeList mixed;
  ASSERT_EQ(mixed.Load(other, 3, otherChecks), 0);
  EXPECT_EQ(mixed.Checks(), (std::vector<uint64_t>{0xB, 0xC, 0}));
  EXPECT_FALSE(mixed.Check(7, 0xD, false));
  EXPECT_TRUE(mixed.Check(8, 0xE, false));
}

// Values that come again with other checks, and entries without one, while
// the list drops its oldest: the answers stay those of a plain model.
TEST_F(DupeTest, AnswersWithChecksFollowAPlainModel) {
  struct Entry {
    uint32_t value;
    uint64_t check;
  };
  for (const uint32_t capacity : {1u, 7u, 1000u}) {
    SCOPED_TRACE(capacity);
    TDupeList list;
    ASSERT_EQ(list.Load(dir.Path("M" + std::to_string(capacity) + ".DUP"), capacity), 0);
    std::deque<Entry> model;
    uint32_t seed = 777;
    for (int n = 0; n < 20000; ++n) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t v = 1 + (seed >> 8) % 40;
      const uint64_t c = (seed >> 20) % 4;  // 0: a caller without a check
      bool known = false;
      for (const Entry& e : model) known |= e.value == v && (c == 0 || e.check == 0 || e.check == c);
      ASSERT_EQ(list.Check(v, c, true), known) << n << " " << v << " " << c;
      if (!known) {
        if (model.size() == capacity) model.pop_front();
        model.push_back({v, c});
      }
    }
    std::vector<uint32_t> values;
    std::vector<uint64_t> checks;
    for (const Entry& e : model) {
      values.push_back(e.value);
      checks.push_back(e.check);
    }
    EXPECT_EQ(list.Entries(), values);
    EXPECT_EQ(list.Checks(), checks);
    EXPECT_LE(list.Added().size(), capacity);
    // Saved and read back, with the checks beside: the model's list.
    const std::string name = dir.Path("C" + std::to_string(capacity) + ".DUP");
    const std::string sums = dir.Path("C" + std::to_string(capacity) + ".DUX");
    TDupeList saved;
    ASSERT_EQ(saved.Load(name, capacity, sums), 0);
    for (size_t i = 0; i < values.size(); ++i) saved.Check(values[i], checks[i], true);
    ASSERT_TRUE(saved.Flush(name)) << saved.Error();
    TDupeList back;
    ASSERT_EQ(back.Load(name, capacity, sums), 0);
    EXPECT_EQ(back.Entries(), values);
    EXPECT_EQ(back.Checks(), checks);
  }
}

// A list that cannot grow, as when memory runs out, is given up and says
// so, whether an addition or a save's merge meets it; the file stays as it
// was, and the next load brings the list back. A load that cannot get its
// memory answers -3.
TEST_F(DupeTest, AListThatCannotGrowIsGivenUpAndSaysSo) {
  struct Reset {
    ~Reset() { SetDupeListGrowthFails(false); }
  } reset;
  const std::vector<std::pair<const char*, std::function<bool(TDupeList&)>>> steps = {
      {"an addition", [](TDupeList& l) { return !l.Check(99, true); }},
      {"a save", [this](TDupeList& l) { return l.Flush(file); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    WriteValues(file, {1, 2});
    TDupeList list;
    ASSERT_EQ(list.Load(file, 5), 0);
    EXPECT_FALSE(list.Check(3, true));
    SetDupeListGrowthFails(true);
    step(list);
    EXPECT_TRUE(list.Failed());
    EXPECT_FALSE(list.Loaded());
    EXPECT_NE(list.Error().find("no memory"), std::string::npos) << list.Error();
    EXPECT_FALSE(list.Check(1, false)) << "a list given up answers nothing";
    EXPECT_EQ(ReadValues(file), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(list.Load(file, 5), -3);
    SetDupeListGrowthFails(false);
    ASSERT_EQ(list.Load(file, 5), 0) << list.Error();
    EXPECT_FALSE(list.Failed());
    EXPECT_TRUE(list.Check(2, false));
  }
}

// A full list goes to its files and comes back whole, every value with its
// own check (the files are written piece by piece, never held whole).
TEST_F(DupeTest, AFullListWithChecksComesBackWhole) {
  const std::string checks = dir.Path("CRC.DUX");
  TDupeList list;
  ASSERT_EQ(list.Load(file, kMaxDupeListSize, checks), 0) << list.Error();
  std::vector<uint32_t> values;
  std::vector<uint64_t> sums;
  for (uint32_t i = 0; i < kMaxDupeListSize + 100; ++i) {
    const uint32_t v = 0x01000193u * (i + 1);
    const uint64_t c = 0x9E3779B97F4A7C15ull * (i + 1) | 1;
    ASSERT_FALSE(list.Check(v, c, true)) << i;
    values.push_back(v);
    sums.push_back(c);
  }
  values.erase(values.begin(), values.begin() + 100);
  sums.erase(sums.begin(), sums.begin() + 100);
  ASSERT_TRUE(list.Flush(file)) << list.Error();
  EXPECT_EQ(ReadValues(file), values);
  TDupeList again;
  ASSERT_EQ(again.Load(file, kMaxDupeListSize, checks), 0) << again.Error();
  EXPECT_EQ(again.Entries(), values);
  EXPECT_EQ(again.Checks(), sums);
  EXPECT_TRUE(again.Check(values.back(), sums.back(), false));
  EXPECT_FALSE(again.Check(values.back(), sums.back() + 2, false));
}

// The tosser's dupe base for a run: CRC.DUP written once, the keys between
// its writes kept in a journal that a later run takes over.
#include "engine/tossdupes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/tpzcrc.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint32_t> ReadDup(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data() + i);
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (v != 0) out.push_back(v);
  }
  return out;
}

void Le(std::string& s, uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  s.append(b, 4);
}

// One journal record as a run writes it.
std::string Record(const std::vector<uint32_t>& keys) {
  std::string r;
  Le(r, uint32_t(keys.size()));
  for (uint32_t k : keys) Le(r, k);
  Le(r, Crc32Block(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(r.data()), r.size()) ^ 0xFFFFFFFFu);
  return r;
}

std::vector<std::string> JournalFiles(const std::string& sys) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sys + "TOSSJRN", ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A key's second check, as the tosser would give it.
uint64_t C(uint32_t key) { return 0x9E3779B97F4A7C15ull ^ key; }

class TossDupes : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(sys + "TOSSJRN"); }
  kztest::TempDir tmp;
  std::string sys = tmp.path() + "/";
  std::vector<std::string> notes;
};

// The keys of a run that ends without writing CRC.DUP (killed) are in its
// journal only; the next run takes them in and removes the journal.
TEST_F(TossDupes, KeysOfARunThatDiedAreTakenOverByTheNext) {
  {
    TTossDupeBase run;
    ASSERT_EQ(run.Load(sys, 100, notes), 0);
    for (uint32_t k : {11u, 12u, 13u}) EXPECT_FALSE(run.Check(k, C(k), true));
    std::string why;
    ASSERT_TRUE(run.Journal(why)) << why;
    EXPECT_TRUE(run.Check(12, C(12), true));
    EXPECT_FALSE(run.Check(14, C(14), true));
    ASSERT_TRUE(run.Journal(why)) << why;
    // Nothing written to CRC.DUP yet: the journal holds the keys.
    EXPECT_TRUE(ReadDup(sys + "CRC.DUP").empty());
    EXPECT_EQ(JournalFiles(sys).size(), 1u);
  }  // gone without Close, as a killed run
  TTossDupeBase next;
  ASSERT_EQ(next.Load(sys, 100, notes), 0);
  EXPECT_NE(Joined(notes).find("4 keys of 1 interrupted run(s)"), std::string::npos) << Joined(notes);
  for (uint32_t k : {11u, 12u, 13u, 14u}) EXPECT_TRUE(next.Check(k, C(k), false)) << k;
  // The checks came through the journal and CRC.DUX: a like key made from
  // something else is no dupe.
  EXPECT_FALSE(next.Check(12, C(12) + 1, false));
  EXPECT_EQ(ReadDup(sys + "CRC.DUP"), (std::vector<uint32_t>{11, 12, 13, 14}));
  EXPECT_TRUE(JournalFiles(sys).empty());
  std::string why;
  ASSERT_TRUE(next.Close(why)) << why;
  EXPECT_TRUE(JournalFiles(sys).empty());
}

// A packet may add more keys than a list holds: only the newest list's
// worth is held and journaled (no older one could outlive CRC.DUP's merge),
// so neither the run's memory nor its journal grows with the packet; a later
// run reads the journal whole and CRC.DUP ends as with every key.
TEST_F(TossDupes, MoreKeysThanAListHoldsAreJournaledWhole) {
  {
    TTossDupeBase run;
    ASSERT_EQ(run.Load(sys, kMaxDupeListSize, notes), 0);
    for (uint32_t k = 1; k <= 70000; ++k) run.Check(k, C(k), true);
    EXPECT_EQ(run.Mark(), 70000u);
    std::string why;
    ASSERT_TRUE(run.Journal(why)) << why;
    EXPECT_TRUE(run.AllJournaled());
    ASSERT_EQ(JournalFiles(sys).size(), 1u);
    // The magic, then one record: its count, the keys with their checks, its CRC.
    EXPECT_EQ(fs::file_size(sys + "TOSSJRN/" + JournalFiles(sys).front()), 4u + 4u + 12u * kMaxDupeListSize + 4u);
  }
  TTossDupeBase next;
  ASSERT_EQ(next.Load(sys, kMaxDupeListSize, notes), 0);
  const std::string log = Joined(notes);
  EXPECT_NE(log.find("- Dupe base: 65535 keys of 1 interrupted run(s)"), std::string::npos) << log;
  EXPECT_EQ(log.find("! "), std::string::npos) << log;
  const std::vector<uint32_t> dup = ReadDup(sys + "CRC.DUP");
  ASSERT_EQ(dup.size(), size_t(kMaxDupeListSize));
  EXPECT_EQ(dup.front(), 70000u - kMaxDupeListSize + 1);
  EXPECT_EQ(dup.back(), 70000u);
  // Each key came back with its own check, across the journal's pieces.
  for (uint32_t k : {70000u - kMaxDupeListSize + 1, 20000u, 65535u, 65536u, 70000u}) {
    EXPECT_TRUE(next.Check(k, C(k), false)) << k;
    EXPECT_FALSE(next.Check(k, C(k) + 1, false)) << k;
  }
}

// A journal write that fails part of the way through a packet's keys (the
// file may not grow) leaves no part of a record behind: the keys journaled
// before are read whole, and the failed ones are still to be written.
TEST_F(TossDupes, AJournalWriteCutShortIsTakenBack) {
  {
    TTossDupeBase run;  // ends without a flush, as a killed run
    std::string why;
    ASSERT_EQ(run.Load(sys, kMaxDupeListSize, notes), 0);
    for (uint32_t k = 1; k <= 10; ++k) run.Check(k, C(k), true);
    ASSERT_TRUE(run.Journal(why)) << why;
    const std::string path = run.JournalPath();
    const uintmax_t before = fs::file_size(path);
    for (uint32_t k = 11; k <= 60000; ++k) run.Check(k, C(k), true);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSig = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = before + 100000;  // more than one write, less than the keys
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const bool wrote = run.Journal(why);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSig);
    EXPECT_FALSE(wrote);
    EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
    EXPECT_EQ(fs::file_size(path), before);
    ASSERT_TRUE(run.Journal(why)) << why;
  }
  TTossDupeBase next;
  ASSERT_EQ(next.Load(sys, kMaxDupeListSize, notes), 0);
  const std::string log = Joined(notes);
  EXPECT_NE(log.find("- Dupe base: 60000 keys of 1 interrupted run(s)"), std::string::npos) << log;
  EXPECT_EQ(log.find("! "), std::string::npos) << log;
}

// A run that is alive holds its journal: another run neither reads nor
// removes it, and each run's Close merges its own keys into CRC.DUP.
TEST_F(TossDupes, TheJournalOfALiveRunIsLeftToIt) {
  TTossDupeBase a, b;
  std::string why;
  ASSERT_EQ(a.Load(sys, 100, notes), 0);
  a.Check(1, C(1), true);
  ASSERT_TRUE(a.Journal(why)) << why;
  ASSERT_EQ(b.Load(sys, 100, notes), 0);
  EXPECT_TRUE(notes.empty()) << Joined(notes);
  EXPECT_FALSE(b.Check(1, C(1), false));
  b.Check(2, C(2), true);
  ASSERT_TRUE(b.Journal(why)) << why;
  EXPECT_EQ(JournalFiles(sys).size(), 2u);
  ASSERT_TRUE(a.Close(why)) << why;
  ASSERT_TRUE(b.Close(why)) << why;
  std::vector<uint32_t> got = ReadDup(sys + "CRC.DUP");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(JournalFiles(sys).empty());
}

// Journals a kill or a bad disk left in any state: what is whole is taken,
// the rest is named in the log, and the journal goes either way.
TEST_F(TossDupes, DamagedAndCutShortJournalsGiveWhatIsWhole) {
  const std::string good = Record({101, 102}) + Record({103});
  std::string badCrc = Record({201, 202});
  badCrc[badCrc.size() - 1] ^= 0x55;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint32_t> taken;
    const char* note;  // in the log, or "" for none
  };
  const std::vector<Case> cases = {
      {"whole", "KZDK" + good, {101, 102, 103}, ""},
      {"header only", "KZDK", {}, ""},
      {"empty file", "", {}, ""},
      {"cut inside a count", "KZDK" + good + "\x02\x00", {101, 102, 103}, "cut short at offset 32"},
      {"cut inside the keys", "KZDK" + good + Record({104, 105}).substr(0, 9), {101, 102, 103}, "cut short"},
      {"CRC wrong", "KZDK" + good + badCrc + Record({106}), {101, 102, 103}, "damaged at offset 32"},
      {"count of nothing", "KZDK" + good + std::string(12, '\0'), {101, 102, 103}, "damaged"},
      {"count too large", "KZDK" + std::string("\xFF\xFF\xFF\x7F", 4) + std::string(8, 'x'), {}, "damaged at offset 4"},
      {"foreign file", "not a journal at all", {}, "no journal header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sys + "CRC.DUP");
    notes.clear();
    kztest::WriteFile(sys + "TOSSJRN/DUPES0000000100000007.JNL", c.bytes);
    TTossDupeBase run;
    ASSERT_EQ(run.Load(sys, 100, notes), 0);
    EXPECT_EQ(ReadDup(sys + "CRC.DUP"), c.taken);
    const std::string log = Joined(notes);
    if (*c.note)
      EXPECT_NE(log.find(c.note), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("! "), std::string::npos) << log;
    EXPECT_TRUE(JournalFiles(sys).empty());
    // And a run after it meets nothing more.
    std::vector<std::string> later;
    TTossDupeBase again;
    ASSERT_EQ(again.Load(sys, 100, later), 0);
    EXPECT_TRUE(later.empty()) << Joined(later);
  }
}

// Killed after CRC.DUP took the keys but before the journal was emptied:
// taking them in again adds nothing twice. A journal a killed run had not
// named yet holds nothing and is removed.
TEST_F(TossDupes, KeysAlreadyInCrcDupAndUnnamedJournals) {
  {
    TTossDupeBase first;
    ASSERT_EQ(first.Load(sys, 10, notes), 0);
    first.Check(7, C(7), true);
    first.Check(8, C(8), true);
    std::string why;
    ASSERT_TRUE(first.Journal(why)) << why;
    ASSERT_TRUE(first.Flush(why)) << why;
  }
  kztest::WriteFile(sys + "TOSSJRN/DUPES0000000200000000.JNL", "KZDK" + Record({7, 8}));
  kztest::WriteFile(sys + "TOSSJRN/DUPES0000000300000000.NEW", "");
  TTossDupeBase run;
  ASSERT_EQ(run.Load(sys, 10, notes), 0);
  EXPECT_EQ(run.Check(9, C(9), true), false);
  EXPECT_EQ(ReadDup(sys + "CRC.DUP"), (std::vector<uint32_t>{7, 8}));
  std::string why;
  ASSERT_TRUE(run.Journal(why)) << why;
  ASSERT_TRUE(run.Close(why)) << why;
  EXPECT_EQ(ReadDup(sys + "CRC.DUP"), (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_TRUE(JournalFiles(sys).empty());
}

// Keys of messages that were not finished are dropped; what was journaled
// before them stays, also through a reload, and reaches CRC.DUP at Close.
TEST_F(TossDupes, DropForgetsOnlyWhatWasNotJournaled) {
  TTossDupeBase run;
  std::string why;
  ASSERT_EQ(run.Load(sys, 10, notes), 0);
  run.Check(1, C(1), true);
  ASSERT_TRUE(run.Journal(why)) << why;
  run.Check(2, C(2), true);  // its message did not finish
  run.Drop();
  EXPECT_FALSE(run.Loaded());
  ASSERT_EQ(run.Load(sys, 10, notes), 0);
  EXPECT_TRUE(run.Check(1, C(1), false));
  EXPECT_FALSE(run.Check(2, C(2), false));
  run.Check(3, C(3), true);
  run.Drop();  // Close reads the list again when it must write journaled keys
  ASSERT_TRUE(run.Close(why)) << why;
  EXPECT_EQ(ReadDup(sys + "CRC.DUP"), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(JournalFiles(sys).empty());
}

// A full journal's worth of keys makes the write due; the write empties the
// journal and keeps the list going from the merged file.
TEST_F(TossDupes, AWriteIsDueOnceTheJournalHoldsAListsWorth) {
  TTossDupeBase run;
  std::string why;
  ASSERT_EQ(run.Load(sys, 3, notes), 0);
  EXPECT_FALSE(run.FlushDue());
  run.Check(1, C(1), true);
  run.Check(2, C(2), true);
  ASSERT_TRUE(run.Journal(why)) << why;
  EXPECT_FALSE(run.FlushDue());
  run.Check(3, C(3), true);
  ASSERT_TRUE(run.Journal(why)) << why;
  EXPECT_TRUE(run.FlushDue());
  ASSERT_TRUE(run.Flush(why)) << why;
  EXPECT_FALSE(run.FlushDue());
  EXPECT_EQ(ReadDup(sys + "CRC.DUP"), (std::vector<uint32_t>{1, 2, 3}));
  struct stat st {};
  ASSERT_EQ(::stat(run.JournalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);  // the header alone
  run.Check(4, C(4), true);
  ASSERT_TRUE(run.Journal(why)) << why;
  ASSERT_TRUE(run.Close(why)) << why;
  EXPECT_EQ(ReadDup(sys + "CRC.DUP"), (std::vector<uint32_t>{2, 3, 4}));
}

// A journal that cannot be made (its directory is a file) is reported; the
// keys stay in the list and a later write of CRC.DUP still takes them.
TEST_F(TossDupes, AJournalThatCannotBeMadeIsReported) {
  fs::remove_all(sys + "TOSSJRN");
  kztest::WriteFile(sys + "TOSSJRN", "in the way");
  TTossDupeBase run;
  std::string why;
  ASSERT_EQ(run.Load(sys, 10, notes), 0);
  run.Check(5, C(5), true);
  EXPECT_FALSE(run.Journal(why));
  EXPECT_NE(why.find("TOSSJRN"), std::string::npos) << why;
  ASSERT_TRUE(run.Flush(why)) << why;
  EXPECT_EQ(ReadDup(sys + "CRC.DUP"), (std::vector<uint32_t>{5}));
}

}  // namespace

/*
 * Checks the security-level and AKA lookups against small data files that the tests write
 * themselves. The table test needs no file; the fixture tests write their records with WriteRecs
 * and then compare the answers, in two cases after first asking while the file is absent. Record
 * order is part of the expectations, because several lookups settle on the first or the last
 * match.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/tests/cfg_testdir.h"
#include "databases/aliaslib.h"
#include "databases/seclib.h"

namespace {

// Writes the records back to back as raw memory with no header, so the struct layout is the file
// layout and a record type must hold its text inline. The stream closes on return, before the next
// lookup runs.
template <typename Rec>
void WriteRecs(const std::string& path, const std::vector<Rec>& recs) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const auto& r : recs) f.write(reinterpret_cast<const char*>(&r), sizeof r);
}

class SysDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion leaves SetUp here, before a directory is created. The directory must
    // exist before WriteRecs runs, since an ofstream does not create one.
    ASSERT_TRUE(SetRootDir(dir.Root()));
    std::filesystem::create_directories(SystemDir());
  }
  TestDir dir;
};

TSecurityRec Sec(uint16_t level, uint32_t flags) {
  TSecurityRec s{};
  s.Level = level;
  s.Flags = flags;
  return s;
}

TEST(SecLib, SecurityAllows) {
  // Access needs a level at least as high and every needed flag: flags 7 cover a need of 5, since
  // 7 & 5 is 5, while flags 4 do not, even with level to spare.
  struct Case {
    uint16_t haveLevel;
    uint32_t haveFlags;
    uint16_t needLevel;
    uint32_t needFlags;
    bool allowed;
  } cases[] = {
      {10, 0, 10, 0, true}, {10, 0, 10, 1, false}, {65535, 0, 1, 0, true}, {9, 0, 10, 0, false},
      {10, 7, 5, 5, true},  {10, 4, 5, 5, false},  {0, 0, 0, 0, true},     {0, 0xFFFFFFFF, 1, 0, false},
  };
  for (const auto& c : cases) {
    TSecurityRec have = Sec(c.haveLevel, c.haveFlags), need = Sec(c.needLevel, c.needFlags);
    have.Password = "secret";  // plays no part
    EXPECT_EQ(SecurityAllows(have, need), c.allowed) << c.haveLevel << "/" << c.haveFlags << " vs " << c.needLevel
                                                     << "/" << c.needFlags;
  }
}

TSecValueRec Value(const char* label, uint16_t level) {
  TSecValueRec r{};
  r.Label = label;
  r.Level = level;
  return r;
}

TEST_F(SysDirTest, SecurityLabels) {
  EXPECT_EQ(SecLevelOfLabel("A"), 0);
  EXPECT_EQ(SecLabelAtLevel(30), "");
  WriteRecs(SystemDir() + "KZDSECV.DAT",
            std::vector<TSecValueRec>{Value("Alpha", 10), Value("C", 20), Value("B", 5), Value("Beta", 20)});
  EXPECT_EQ(SecLevelOfLabel("ALPHA"), 10);
  EXPECT_EQ(SecLevelOfLabel("gamma"), 0);
  EXPECT_EQ(SecLabelAtLevel(30), "Beta");  // the last one at or below, in file order
  // Alpha at 10 is nearer to 12, but B at 5 stands later in the file and wins.
  EXPECT_EQ(SecLabelAtLevel(12), "B");
  EXPECT_EQ(SecLabelAtLevel(4), "");
  EXPECT_EQ(SecLabelOfLevel(20), "Beta");  // two share the level: the later one
  EXPECT_EQ(SecLabelOfLevel(7), "");
}

TAliasRec Aka(const char* addr, uint16_t number, bool deleted = false, bool hidden = false) {
  TAliasRec r{};
  StrToFullAddr(addr, r.Addr);
  r.AkaNumber = number;
  r.Deleted = deleted ? 1 : 0;
  r.NotPresented = hidden ? 1 : 0;
  return r;
}

TEST_F(SysDirTest, AkaLookups) {
  EXPECT_EQ(AkaAddressList(), "");
  EXPECT_EQ(GetAkaNumber("1:100/1"), kAkaNone);
  WriteRecs(SystemDir() + "KZALIAS.DAT",
            std::vector<TAliasRec>{Aka("3:300/1", 7, true), Aka("1:100/1@fidonet", 1), Aka("2:200/1", 2),
                                   Aka("2:200/2@othernet", 3, false, true)});
  EXPECT_EQ(AliasAddrText(0), "");
  EXPECT_EQ(AliasAddrText(kAkaNone), "");
  EXPECT_EQ(AliasAddrText(1), "1:100/1@fidonet");
  EXPECT_EQ(AliasAddrText(7), "");  // deleted
  TFtnAddr a{9, 9, 9, 9};
  EXPECT_TRUE(AliasAddr(2, a));
  EXPECT_EQ(a, (TFtnAddr{2, 200, 1, 0}));
  EXPECT_FALSE(AliasAddr(42, a));
  EXPECT_EQ(a, (TFtnAddr{0, 0, 0, 0}));
  EXPECT_EQ(GetAkaNumber(""), kAkaNone);
  EXPECT_EQ(GetAkaNumber("*"), 7);  // deleted records count here
  EXPECT_EQ(GetAkaNumber("2:200/*"), 2);
  EXPECT_EQ(GetAkaNumber("5:1/1"), kAkaNone);
  TAliasRec rec{};
  EXPECT_TRUE(FindAkaForZone(2, "othernet", rec));
  EXPECT_EQ(rec.AkaNumber, 3);  // not presented, still found
  EXPECT_EQ(AkaNumberForZone(2, ""), 2);
  // The one zone 3 record is deleted, and unlike the "*" search above this lookup passes over it.
  EXPECT_EQ(AkaNumberForZone(3, ""), kAkaNone);
  EXPECT_EQ(AkaAddressList(), "1:100/1@fidonet 2:200/1 2:200/2@othernet");
}

TEST_F(SysDirTest, SessionAkaList) {
  WriteRecs(SystemDir() + "KZALIAS.DAT",
            std::vector<TAliasRec>{Aka("1:100/1", 1), Aka("2:200/1", 2), Aka("2:200/9", 9, false, true)});
  TFullAddr main = StrToFullAddr("2:250/1");
  std::string list;
  // 1:300/5 is in zone 1, so the zone 1 AKA becomes the main address and the displaced 2:250/1
  // leads the list. AKA 9 is marked not presented and stays out.
  BuildAkaList("1:300/5", main, list, 255);
  EXPECT_EQ(FullAddrToStr(main), "1:100/1");
  EXPECT_EQ(list, "2:250/1 2:200/1");

  main = StrToFullAddr("2:250/1");
  BuildAkaList("2:280/3", main, list, 255);
  EXPECT_EQ(FullAddrToStr(main), "2:250/1");
  EXPECT_EQ(list, "1:100/1 2:200/1");

  BuildAkaList("2:280/3", main, list, 10);  // cut to the caller's capacity
  EXPECT_EQ(list, "1:100/1 2:");
}

TEST_F(SysDirTest, SessionAkaListWithDomains) {
  WriteRecs(SystemDir() + "KZALIAS.DAT",
            std::vector<TAliasRec>{Aka("1:100/1@othernet", 1), Aka("1:100/2@fidonet", 2), Aka("3:1/1", 3)});
  TFullAddr main = StrToFullAddr("2:250/1@fidonet");
  std::string list;
  // Zone alone would pick 1:100/1, but its domain differs, so 1:100/2 becomes the main address;
  // 3:1/1 has no domain and stays listed.
  BuildAkaList("1:300/5@fidonet", main, list, 255);
  EXPECT_EQ(FullAddrToStr(main), "1:100/2@fidonet");
  EXPECT_EQ(list, "2:250/1@fidonet 3:1/1");  // the other domain's AKA is left out entirely
}

}  // namespace

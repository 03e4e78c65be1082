// Tag lists and tag files (common/taglib).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "common/taglib.h"
#include "common/tests/test_util.h"

namespace {

std::string Bytes(std::initializer_list<TagRecord> recs) {
  std::string out;
  for (const TagRecord& r : recs) out.append(reinterpret_cast<const char*>(&r), sizeof r);
  return out;
}

std::vector<std::vector<int32_t>> Entries(const TTagList& l) {
  std::vector<std::vector<int32_t>> out;
  for (int i = 0; i < l.Count(); ++i) out.push_back({l.GetItem(i).Number, l.GetItem(i).MessageId, l.GetItem(i).Value});
  return out;
}

TEST(TagList, RecordGoldenBytes) {
  TagRecord r{0x01020304, -2, 5};
  const uint8_t img[12] = {0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(&r, img, 12), 0);
}

TEST(TagList, AddKeepsTheFirstAndSortsOnRequest) {
  TTagList l;
  EXPECT_TRUE(TTagList::IsEmpty(&l));
  EXPECT_TRUE(TTagList::IsEmpty(nullptr));
  EXPECT_TRUE(l.Add({1, 100, 5}, false));
  EXPECT_FALSE(l.Add({1, 100, 9}, false));
  EXPECT_EQ(Entries(l), (std::vector<std::vector<int32_t>>{{1, 100, 5}}));

  TTagList s;
  for (TagRecord r : {TagRecord{2, 1, 0}, TagRecord{1, 7, 0}, TagRecord{1, 3, 0}}) EXPECT_TRUE(s.Add(r, true));
  EXPECT_EQ(Entries(s), (std::vector<std::vector<int32_t>>{{1, 3, 0}, {1, 7, 0}, {2, 1, 0}}));
  // Extreme values sort as signed numbers (a subtraction would overflow).
  TTagList x;
  x.Add({INT32_MAX, 1, 0}, true);
  x.Add({INT32_MIN, 1, 0}, true);
  x.Add({0, INT32_MIN, 0}, true);
  x.Add({0, INT32_MAX, 0}, true);
  EXPECT_EQ(Entries(x), (std::vector<std::vector<int32_t>>{
                            {INT32_MIN, 1, 0}, {0, INT32_MIN, 0}, {0, INT32_MAX, 0}, {INT32_MAX, 1, 0}}));
  // Unsorted adds keep the order they came in.
  TTagList u;
  u.Add({2, 1, 0}, false);
  u.Add({1, 7, 0}, false);
  EXPECT_EQ(Entries(u), (std::vector<std::vector<int32_t>>{{2, 1, 0}, {1, 7, 0}}));
}

TEST(TagList, CursorWalks) {
  TTagList one;
  TagRecord r{};
  EXPECT_FALSE(one.FindNext(r));
  EXPECT_FALSE(one.FindPrev(r));
  one.Add({4, 40, 1}, false);
  EXPECT_TRUE(one.FindNext(r));
  EXPECT_EQ(r.MessageId, 40);
  EXPECT_FALSE(one.FindNext(r));
  EXPECT_FALSE(one.FindPrev(r));  // the cursor is at 0
  EXPECT_EQ(one.Cursor(), 0);

  TTagList l;
  for (int i = 1; i <= 3; ++i) l.Add({1, i, 0}, false);
  int at = -5;
  ASSERT_TRUE(l.Find({1, 2, 99}, at));  // Value takes no part
  EXPECT_EQ(at, 1);
  EXPECT_TRUE(l.FindNext(r));
  EXPECT_EQ(r.MessageId, 3);
  EXPECT_TRUE(l.FindPrev(r));
  EXPECT_EQ(r.MessageId, 2);
  EXPECT_TRUE(l.FindPrev(r));
  EXPECT_EQ(r.MessageId, 1);
  EXPECT_FALSE(l.FindPrev(r));
  EXPECT_FALSE(l.Find({1, 9, 0}, at));
  EXPECT_EQ(at, -1);
  EXPECT_EQ(l.Cursor(), -1);
  // After an add the walk starts over; a refused add leaves the cursor.
  l.FindNext(r);
  l.FindNext(r);
  EXPECT_FALSE(l.Add({1, 1, 0}, false));
  EXPECT_EQ(l.Cursor(), 1);
  l.Add({1, 4, 0}, false);
  EXPECT_TRUE(l.FindNext(r));
  EXPECT_EQ(r.MessageId, 1);
  EXPECT_TRUE(l.Delete(0));
  EXPECT_FALSE(l.Delete(3));
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Cursor(), -1);
}

// Find and the duplicate check of Add answer from where entries stand after
// every change that moves them: a delete, a sorted add, a load (whose
// duplicates leave the first found); and over a conference's worth of marks.
TEST(TagList, FindAndAddStayRightWhereEntriesMove) {
  TTagList l;
  for (int i = 1; i <= 5; ++i) l.Add({1, i * 10, 0}, false);
  int at = -1;
  ASSERT_TRUE(l.Delete(1));  // 20 goes; 30, 40, 50 move up
  EXPECT_FALSE(l.Find({1, 20, 0}, at));
  ASSERT_TRUE(l.Find({1, 40, 0}, at));
  EXPECT_EQ(at, 2);
  EXPECT_TRUE(l.Add({1, 20, 0}, false));  // back, at the end
  ASSERT_TRUE(l.Find({1, 20, 0}, at));
  EXPECT_EQ(at, 4);
  EXPECT_TRUE(l.Add({0, 5, 0}, true));  // sorted: it moves everything
  ASSERT_TRUE(l.Find({1, 50, 0}, at));
  EXPECT_EQ(at, 5);
  ASSERT_TRUE(l.Find({0, 5, 0}, at));
  EXPECT_EQ(at, 0);

  kztest::TempDir dir("taglib");
  const std::string f = dir / "rm1.tag";
  kztest::WriteFile(f, Bytes({{2, 7, 1}, {2, 8, 2}, {2, 7, 3}}));
  TTagList d;
  d.Add({2, 9, 0}, false);
  ASSERT_TRUE(d.LoadFromFile(f));
  ASSERT_TRUE(d.Find({2, 7, 0}, at));
  EXPECT_EQ(at, 1);
  EXPECT_EQ(d.GetItem(at).Value, 1);
  EXPECT_FALSE(d.Add({2, 8, 0}, false));
  d.Clear();
  EXPECT_FALSE(d.Find({2, 9, 0}, at));
  EXPECT_TRUE(d.Add({2, 9, 0}, false));

  TTagList big;
  for (int32_t i = 0; i < 100000; ++i) ASSERT_TRUE(big.Add({3, 100000 - i, 0}, false));
  EXPECT_FALSE(big.Add({3, 77777, 0}, false));
  ASSERT_TRUE(big.Find({3, 1, 0}, at));
  EXPECT_EQ(at, 99999);
  EXPECT_FALSE(big.Find({4, 1, 0}, at));
}

TEST(TagList, FilesLoadAndSave) {
  kztest::TempDir dir("taglib");
  const std::string f = dir / "BOOKMARK.TAG";
  // 30 bytes: two records and a tail of 6 that is ignored.
  kztest::WriteFile(f, Bytes({{1, 2, 3}, {4, 5, 6}}) + "abcdef");
  TTagList l;
  ASSERT_TRUE(l.LoadFromFile(f));
  EXPECT_EQ(Entries(l), (std::vector<std::vector<int32_t>>{{1, 2, 3}, {4, 5, 6}}));
  // Loading again without clearing appends the same entries.
  ASSERT_TRUE(l.LoadFromFile(f));
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(l.GetError(), 0);
  ASSERT_EQ(l.SaveToFile(f), 0);
  EXPECT_EQ(kztest::ReadFile(f), Bytes({{1, 2, 3}, {4, 5, 6}, {1, 2, 3}, {4, 5, 6}}));

  TTagList empty;
  ASSERT_EQ(empty.SaveToFile(dir / "MUSTREP.TAG"), 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "MUSTREP.TAG"), 0u);

  TTagList missing;
  missing.Add({9, 9, 9}, false);
  EXPECT_FALSE(missing.LoadFromFile(dir / "none.tag"));
  EXPECT_EQ(missing.GetError(), 2);
  EXPECT_EQ(missing.GetError(), 0);
  EXPECT_EQ(missing.Count(), 1);
}

TEST(TagList, FailedSaveKeepsTheOldFileAndTellsWhy) {
  kztest::TempDir dir("taglib");
  const std::string f = dir / "BOOKMARK.TAG";
  TTagList l;
  l.Add({1, 1, 1}, false);
  ASSERT_EQ(l.SaveToFile(f), 0);
  std::filesystem::create_directory(f + ".tmp");
  l.Add({2, 2, 2}, false);
  const int32_t rc = l.SaveToFile(f);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(l.GetError(), rc);
  EXPECT_EQ(kztest::ReadFile(f), Bytes({{1, 1, 1}}));
  // A work file left by a killed save is simply replaced.
  std::filesystem::remove(f + ".tmp");
  kztest::WriteFile(f + ".tmp", "left over");
  ASSERT_EQ(l.SaveToFile(f), 0);
  EXPECT_EQ(kztest::ReadFile(f), Bytes({{1, 1, 1}, {2, 2, 2}}));
  EXPECT_FALSE(std::filesystem::exists(f + ".tmp"));
  // Into a directory that does not exist.
  EXPECT_NE(l.SaveToFile(dir / "no/such/BOOKMARK.TAG"), 0);
}

}  // namespace

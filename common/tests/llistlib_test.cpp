/*
 * Checks a doubly linked list of string keys: adding with and without a sort order, refusing
 * duplicates, finding, clearing and disposing. The tests build lists through Add and mostly
 * compare them through Keys, which prints each key with its index in list order. Keys relies on
 * Walk, so those comparisons also verify the links in both directions. A node's Index tells when
 * it was added, not where it stands, and this is what lets the tests tell equal keys apart.
 */
#include "common/llistlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Entry {
  std::string key;
  int32_t index;
};

// Walks the list both ways, checking the links agree, and returns it from the head.
std::vector<Entry> Walk(const TStrList* list) {
  std::vector<Entry> out;
  const TStrNode* prev = nullptr;
  for (const TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    EXPECT_EQ(n->Prev, prev);
    out.push_back({n->KeyStr(), n->Index});
    prev = n;
  }
  // After the loop prev is the last node visited, or null for an empty list, so this one check
  // covers both cases.
  EXPECT_EQ(list->Tail, prev);
  return out;
}

std::string Keys(const TStrList* list) {
  std::string s;
  for (const Entry& e : Walk(list)) s += e.key + "(" + std::to_string(e.index) + ") ";
  return s;
}

// The list pointer is taken by reference because adding to a null list creates one and has to hand
// it back. Key and data are passed as fresh copies, and absent data stays null.
TStrNode* Add(TStrList*& list, const char* key, TStrListCompare compare = nullptr, const char* data = nullptr) {
  return StrListAdd(StrNewCopy(key), list, data ? StrNewCopy(data) : nullptr, compare, 0);
}

TEST(StrList, SortedInsertKeepsIndexOfAddingOrder) {
  TStrList* list = NewStrList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Head, nullptr);
  EXPECT_EQ(list->Count, 0);
  Add(list, "B", StrListKeyLess);
  Add(list, "A", StrListKeyLess);
  Add(list, "C", StrListKeyLess);
  EXPECT_EQ(Keys(list), "A(2) B(1) C(3) ");
  EXPECT_EQ(list->Count, 3);
  DisposeStrList(list);
  EXPECT_EQ(list, nullptr);
}

TEST(StrList, WithoutCompareAppends) {
  TStrList* list = nullptr;
  NewStrList(list);
  Add(list, "B");
  Add(list, "A");
  Add(list, "C");
  EXPECT_EQ(Keys(list), "B(1) A(2) C(3) ");
  DisposeStrList(list);
}

TEST(StrList, EqualKeysGoAfterTheOnesThereAndBytesCompareUnsigned) {
  TStrList* list = NewStrList();
  Add(list, "M", StrListKeyLess);
  // As an unsigned byte this is 233 and sorts last; compared as a signed char it would be -23 and
  // land before "M".
  Add(list, "\xE9", StrListKeyLess);  // above every ASCII byte
  Add(list, "M", StrListKeyLess);
  Add(list, "MA", StrListKeyLess);
  Add(list, "", StrListKeyLess);
  Add(list, "m", StrListKeyLess);  // case as it stands: 'm' > 'M'
  EXPECT_EQ(Keys(list), "(5) M(1) M(3) MA(4) m(6) \xE9(2) ");
  DisposeStrList(list);
}

TEST(StrList, NodeFieldsAtInsertion) {
  TStrList* list = NewStrList();
  TStrNode* n = StrListAdd(StrNewCopy("/out/x.pkt"), list, StrNewCopy("OK2KILL"), nullptr, 77);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Tag, 77);
  EXPECT_EQ(n->Index, 1);
  EXPECT_EQ(n->KeyStr(), "/out/x.pkt");
  EXPECT_EQ(n->DataStr(), "OK2KILL");
  EXPECT_EQ(n->Word1, 0);
  EXPECT_EQ(n->Word2, 0);
  EXPECT_EQ(n->Long1, 0);
  EXPECT_EQ(n->Next, nullptr);
  EXPECT_EQ(n->Prev, nullptr);
  TStrNode* m = Add(list, "second");
  EXPECT_EQ(m->DataStr(), "");
  EXPECT_EQ(n->Next, m);
  DisposeStrList(list);
}

TEST(StrList, AddToNilListCreatesIt) {
  TStrList* list = nullptr;
  ASSERT_NE(Add(list, "X"), nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count, 1);
  DisposeStrList(list);
  DisposeStrList(list);  // nil is ignored
}

TEST(StrList, AddUniqueComparesUpperCased) {
  TStrList* list = NewStrList();
  EXPECT_EQ(StrListAddUnique(StrNewCopy("ECHO1"), list, nullptr, StrListKeyLess, 0), 0);
  // The result 1 means that the key was already present and nothing was added; 0 means that a node
  // went in.
  EXPECT_EQ(StrListAddUnique(StrNewCopy("echo1"), list, StrNewCopy("data"), StrListKeyLess, 0), 1);
  EXPECT_EQ(Keys(list), "ECHO1(1) ");
  // With the last argument false, a key differing only in case is let in. It gets index 2, so the
  // refused call before it used up no number.
  EXPECT_EQ(StrListAddUnique(StrNewCopy("echo1"), list, nullptr, StrListKeyLess, 0, false), 0);
  EXPECT_EQ(StrListAddUnique(StrNewCopy("ECHO0"), list, nullptr, StrListKeyLess, 0), 0);
  EXPECT_EQ(Keys(list), "ECHO0(3) ECHO1(1) echo1(2) ");
  DisposeStrList(list);
}

TEST(StrList, FindByKeyAndByIndex) {
  TStrList* list = NewStrList();
  Add(list, "NET", StrListKeyLess);
  Add(list, "AREA", StrListKeyLess);
  Add(list, "AREA", StrListKeyLess);
  TStrNode* found = StrListFind(list, "area");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Index, 2);  // the first from the head
  EXPECT_EQ(StrListFind(list, "ARE"), nullptr);
  EXPECT_EQ(StrListFind(nullptr, "AREA"), nullptr);

  // The lookup goes by Index, not by position: "NET" was added first and is found under 1 although
  // it now stands last. Numbering starts at 1, so 0 finds nothing.
  EXPECT_EQ(FindListNode(list, 1)->KeyStr(), "NET");
  EXPECT_EQ(FindListNode(list, 4), nullptr);
  EXPECT_EQ(FindListNode(list, 0), nullptr);
  EXPECT_EQ(StrFromPtr(FindListItem(list, 3)), "AREA");
  EXPECT_EQ(FindListItem(list, 9), nullptr);
  DisposeStrList(list);
}

TEST(StrList, ClearEmptiesAndRestartsCounting) {
  TStrList* list = NewStrList();
  for (const char* k : {"a", "b", "c"}) Add(list, k, nullptr, "d");
  ClearStrList(list);
  EXPECT_EQ(list->Head, nullptr);
  EXPECT_EQ(list->Tail, nullptr);
  EXPECT_EQ(list->Count, 0);
  // The list stays usable after clearing, and the new node gets index 1 rather than 4.
  EXPECT_EQ(Add(list, "z")->Index, 1);
  DisposeStrList(list);
}

TEST(StrList, ManySortedAddsStayOrdered) {
  TStrList* list = NewStrList();
  // 7919 shares no factor with 1000, so the 500 keys are all different and arrive scattered: 0,
  // 919, 838, 757 and so on. They are ordered as text, so "10" comes before "9".
  for (int i = 0; i < 500; ++i) Add(list, std::to_string((i * 7919) % 1000).c_str(), StrListKeyLess);
  std::vector<Entry> all = Walk(list);
  ASSERT_EQ(all.size(), 500u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].key, all[i].key);
  DisposeStrList(list);
}

}  // namespace

// libkztaglib.so bound through dlopen, a fresh copy per test, against temporary tag
// directories; each test ends by unloading the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libs/kztaglib/kztaglib.h"
#include "tests/support/kztest.h"

namespace {

const std::string kLib = std::string(KZ_BIN_DIR) + "/libkztaglib.so";

// Loads the library anew for each test because its directory, open list and last error live in one
// global object, which would otherwise carry over into the next test.
class TagLib : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOLOAD returns a handle only for a library already in memory, so null shows that the
    // previous test's copy is gone.
    ASSERT_EQ(dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "a copy is still loaded";
    lib_ = dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    // Taking the types from the header's declarations keeps these pointers in step with the
    // exports.
    init = Bind<decltype(kyInitMailRcvd)>("kyInitMailRcvd");
    mark = Bind<decltype(kyMarkMailRcvd)>("kyMarkMailRcvd");
    add = Bind<decltype(kyMarkMailRcvdAdd)>("kyMarkMailRcvdAdd");
    del = Bind<decltype(kyMarkMailRcvdDelete)>("kyMarkMailRcvdDelete");
    find = Bind<decltype(kyMarkMailRcvdFind)>("kyMarkMailRcvdFind");
    delItem = Bind<decltype(kyMarkMailRcvdDeleteItem)>("kyMarkMailRcvdDeleteItem");
    item = Bind<decltype(kyMarkMailRcvdItem)>("kyMarkMailRcvdItem");
    count = Bind<decltype(kyMarkMailRcvdCount)>("kyMarkMailRcvdCount");
    close = Bind<decltype(kyMarkMailRcvdClose)>("kyMarkMailRcvdClose");
    error = Bind<decltype(kyMarkMailError)>("kyMarkMailError");
  }
  void TearDown() override {
    // A test that unloads the library itself leaves the handle null, so it is not closed twice.
    if (lib_) Unload();
  }
  void Init() {
    // The library joins directory and file name without adding a separator, hence the slash.
    ShortStr<255> d(dir.path() + "/");
    ASSERT_TRUE(init(&d));
  }
  // Unloads the library (its exit routine writes the open list).
  void Unload() {
    // The bound function pointers are invalid from here on; a test may only look at files
    // afterwards.
    dlclose(lib_);
    lib_ = nullptr;
    EXPECT_EQ(dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "dlclose did not unload the library";
  }
  std::string File(int n) const { return dir.path() + "/rm" + std::to_string(n) + ".tag"; }
  // The raw bytes of one record, which is how the library stores it, so file contents can be
  // compared as strings.
  static std::string Rec(int32_t n, int32_t id, int32_t v) {
    TagRecord r{n, id, v};
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
  }

  template <class F>
  F* Bind(const char* name) {
    void* p = dlsym(lib_, name);
    // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F*>(p);
  }

  kztest::TempDir dir{"kztaglib"};
  void* lib_ = nullptr;
  decltype(kyInitMailRcvd)* init;
  decltype(kyMarkMailRcvd)* mark;
  decltype(kyMarkMailRcvdAdd)* add;
  decltype(kyMarkMailRcvdDelete)* del;
  decltype(kyMarkMailRcvdFind)* find;
  decltype(kyMarkMailRcvdDeleteItem)* delItem;
  decltype(kyMarkMailRcvdItem)* item;
  decltype(kyMarkMailRcvdCount)* count;
  decltype(kyMarkMailRcvdClose)* close;
  decltype(kyMarkMailError)* error;
};

TEST_F(TagLib, OpeningAnotherNumberWritesTheOpenOne) {
  Init();
  EXPECT_TRUE(add(5, 100));
  // Adding changes only the list in memory, so there is no file yet.
  EXPECT_FALSE(std::filesystem::exists(File(5)));
  EXPECT_TRUE(add(7, 200));  // opens 7: 5 is written first
  EXPECT_EQ(kztest::ReadFile(File(5)), Rec(5, 100, 0));
  EXPECT_FALSE(std::filesystem::exists(File(7)));
  // Unloading writes the open list.
  Unload();
  EXPECT_EQ(kztest::ReadFile(File(7)), Rec(7, 200, 0));
}

TEST_F(TagLib, CountOfANumberWithoutAFile) {
  Init();
  EXPECT_EQ(count(12), 0);
  EXPECT_EQ(error(), 2);
  // The second call shows that reading the error also clears it.
  EXPECT_EQ(error(), 0);
  // The list is open: closing it writes an empty rm12.tag.
  EXPECT_TRUE(close());
  EXPECT_EQ(std::filesystem::file_size(File(12)), 0u);
}

TEST_F(TagLib, AddTwiceAndTheOtherExports) {
  Init();
  EXPECT_TRUE(add(3, 10));
  EXPECT_FALSE(add(3, 10));
  EXPECT_TRUE(mark(3, 11, 1));
  EXPECT_FALSE(mark(3, 11, 1));
  EXPECT_TRUE(add(3, 12));
  EXPECT_EQ(count(3), 3);
  // A start value that no call should return, so an index left unwritten would show.
  int32_t at = 99;
  EXPECT_TRUE(find(3, 11, &at));
  EXPECT_EQ(at, 1);
  EXPECT_FALSE(find(3, 13, &at));
  EXPECT_EQ(at, -1);
  TagRecord r{};
  EXPECT_TRUE(item(2, &r));
  EXPECT_EQ(r.Number, 3);
  EXPECT_EQ(r.MessageId, 12);
  EXPECT_EQ(r.Value, 0);
  EXPECT_FALSE(item(3, &r));
  EXPECT_FALSE(item(-1, &r));
  EXPECT_TRUE(delItem(0));  // (3, 10)
  // Two marks remain, at 0 and 1, so index 2 is now past the end.
  EXPECT_FALSE(delItem(2));
  EXPECT_TRUE(del(3, 12));
  EXPECT_FALSE(del(3, 12));
  EXPECT_TRUE(mark(3, 99, 0));  // removing an absent mark still answers true
  EXPECT_TRUE(mark(3, 11, 0));
  // All three are gone: 10 by index, 12 by del and 11 by mark with flag 0.
  EXPECT_EQ(count(3), 0);
  EXPECT_TRUE(add(3, 20));
  EXPECT_TRUE(close());
  EXPECT_EQ(kztest::ReadFile(File(3)), Rec(3, 20, 0));
  // The first open found no file and set 2; the successful save at close replaced it with 0.
  EXPECT_EQ(error(), 0);
  // Index exports need an open list.
  EXPECT_FALSE(item(0, &r));
  EXPECT_FALSE(delItem(0));
  // Reopening reads the file back.
  EXPECT_TRUE(find(3, 20, &at));
  EXPECT_EQ(at, 0);
}

TEST_F(TagLib, CloseWithNothingOpen) {
  Init();
  EXPECT_FALSE(close());
  // Setting the directory alone creates nothing in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(TagLib, WithoutADirectoryNothingIsOpened) {
  // Init is left out on purpose, so the library has no directory to open from.
  EXPECT_FALSE(add(1, 1));
  EXPECT_EQ(count(1), 0);
  EXPECT_EQ(error(), 3);
  EXPECT_FALSE(close());
}

TEST_F(TagLib, FileThatCannotBeReadIsNotWrittenOver) {
  Init();
  // A directory under the tag file's name makes the read fail with something other than "not
  // found", whatever rights the test runs with.
  std::filesystem::create_directory(File(9));
  EXPECT_EQ(count(9), 0);
  const int32_t e = error();
  EXPECT_NE(e, 0);
  EXPECT_NE(e, 2);
  // The mark is accepted in memory only; close then discards it and still answers true because a
  // list was open.
  EXPECT_TRUE(add(9, 1));
  EXPECT_TRUE(close());
  EXPECT_TRUE(std::filesystem::is_directory(File(9)));
  // No work file either: the save is skipped as a whole, not just its rename.
  EXPECT_FALSE(std::filesystem::exists(File(9) + ".tmp"));
}

TEST_F(TagLib, ForeignFileKeepsItsValues) {
  Init();
  // Two 12-byte records and 4 stray bytes, 28 in all: the count is 2, and the rewritten file holds
  // three whole records, 36 bytes, without the tail.
  kztest::WriteFile(File(4), Rec(4, 1, 77) + Rec(4, 2, 88) + "tail");
  EXPECT_EQ(count(4), 2);
  EXPECT_TRUE(add(4, 3));
  EXPECT_TRUE(close());
  EXPECT_EQ(kztest::ReadFile(File(4)), Rec(4, 1, 77) + Rec(4, 2, 88) + Rec(4, 3, 0));
}

}  // namespace

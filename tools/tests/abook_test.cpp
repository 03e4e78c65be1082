// Internet addresses and the address-book binding (stand-in libraries built for
// the tests: one with every entry point, one without AddAddressBook, and none).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/xmplib.h"
#include "tests/support/kztest.h"
#include "tools/abooklib.h"
#include "tools/abtype.h"

namespace {

TEST(InetAddress, Parse) {
  struct Case {
    const char* text;
    const char* address;
    const char* user;
    const char* name;
    const char* domain;
  };
  // Besides the usual forms, the table fixes how broken input is read: an unclosed quote,
  // parenthesis or angle bracket still yields the address, text without "@" becomes the name
  // alone, and "a@b@c" splits at its first "@" into user "a" and domain "b@c".
  const Case cases[] = {
      {"Jane Doe <jane@example.org>", "jane@example.org", "jane", "Jane Doe", "example.org"},
      {"jane@example.org (Jane Doe)", "jane@example.org", "jane", "Jane Doe", "example.org"},
      {"jane@example.org", "jane@example.org", "jane", "", "example.org"},
      {"  Jane Doe  ", "", "", "Jane Doe", ""},
      {"\"Jane Doe\" <jane@example.org>", "jane@example.org", "jane", "Jane Doe", "example.org"},
      {"\"Jane Doe <jane@example.org>", "jane@example.org", "jane", "Jane Doe", "example.org"},
      {"(Jane <jane@example.org>", "jane@example.org", "jane", "Jane", "example.org"},
      {"Jane <jane@example.org> (work)", "jane@example.org", "jane", "Jane", "example.org"},
      {"<jane@example.org", "jane@example.org", "jane", "", "example.org"},
      {"a@b@c", "a@b@c", "a", "", "b@c"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    TInetAddressRec r = ParseInternetAddress(c.text);
    EXPECT_EQ(r.Address.str(), c.address) << c.text;
    EXPECT_EQ(r.User.str(), c.user) << c.text;
    EXPECT_EQ(r.Name.str(), c.name) << c.text;
    EXPECT_EQ(r.Domain.str(), c.domain) << c.text;
  }
  // A name without "@" is cut at 80; the record is cleared before each parse.
  TInetAddressRec r = ParseInternetAddress("x@y");
  // The overload that fills an existing record. It gets the one that still holds "x@y", so the
  // empty Address below shows that the old content was cleared.
  ParseInternetAddress(std::string(100, 'n'), r);
  EXPECT_EQ(r.Name.str(), std::string(80, 'n'));
  EXPECT_TRUE(r.Address.empty());
  // Digits, punctuation, blanks and the byte C9 are dropped; the letters keep their case and
  // order.
  EXPECT_EQ(LettersOnly("J.Q_P 3\xC9z"), "JQPz");
}

// Binds the stand-in in Dir (or nothing) for one test and releases it afterwards.
class AddressBook : public ::testing::Test {
 protected:
  // The release has to come first: a bind while a library is loaded keeps that library, and the
  // new directory would have no effect.
  void Bind(const std::string& dir) {
    ReleaseAddressBook();
    SetLibraryDir(dir);
    bound_ = BindAddressBook();
  }
  // The binding and the directory outlive the fixture object, so both are reset here or the next
  // test would start with this one's library.
  void TearDown() override {
    ReleaseAddressBook();
    SetLibraryDir("");
  }
  // The stand-in's call count of an entry point.
  int Calls(const char* name) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking for a
    // count does not load it. The negative answers, -2 for not loaded and -3 for no counter
    // function, cannot be mistaken for a count. The dlclose below gives back the reference taken
    // here.
    void* h = dlopen(AddressBookPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return -2;
    auto f = reinterpret_cast<int (*)(const char*)>(dlsym(h, "StubCalls"));
    int n = f ? f(name) : -3;
    dlclose(h);
    return n;
  }
  // Every wrapper once, as the reader and editor would call them.
  void CallAll(TAbRec& rec, TrcplistList& list) {
    int owner = 0;
    InitABPath("/home/sysop/kz/Users/Sysop/");
    // Clearing comes before the name is set, since it empties the record.
    ClearAbRec(rec);
    rec.Name = "Jane Doe";
    added_ = AddAddressBook(&owner, rec);
    SetupAddressBook(&owner);
    picked_ = SelectAddressList(&owner, list);
  }
  // Set by Bind and CallAll and checked in the test bodies, because the helpers themselves assert
  // nothing.
  bool bound_ = false, added_ = false, picked_ = false;
};

// Holds one subdirectory per library variant; the tests add "/full" or "/partial".
const std::string kDir = KZ_ABOOK_DIR;

TEST_F(AddressBook, CompleteLibrary) {
  Bind(kDir + "/full");
  ASSERT_TRUE(bound_);
  EXPECT_TRUE(AddressBookLoaded());
  for (TAbEntry e : {TAbEntry::InitABPath, TAbEntry::ClearAbRec, TAbEntry::AddAddressBook, TAbEntry::SetupAddressBook,
                     TAbEntry::SelectAddressList, TAbEntry::ClearAGRec, TAbEntry::SelectAddressBook})
    EXPECT_TRUE(AddressBookAvailable(e)) << int(e);
  TAbRec rec;
  // Filled with a non-zero pattern so that the zero found in Reserved168 afterwards can only come
  // from ClearAbRec.
  std::memset(static_cast<void*>(&rec), 0x55, sizeof rec);  // the library empties it
  TrcplistList list;
  CallAll(rec, list);
  EXPECT_TRUE(added_);
  EXPECT_EQ(rec.Reserved168[0], 0);
  ASSERT_TRUE(picked_);
  // Stops the test here on a wrong size, as both entries are indexed below.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Rec.Name.str(), "Jane Doe");
  EXPECT_EQ(list[0].Rec.Mail.str(), "jane@example.org");
  EXPECT_EQ(list[0].Kind, rkTo);
  EXPECT_EQ(list[1].Rec.FtnAddr.str(), "2:3/4");
  EXPECT_EQ(list[1].Kind, rkCarbonCopy);
  for (const char* e : {"InitABPath", "ClearAbRec", "AddAddressBook", "SetupAddressBook", "SelectAddressList"})
    EXPECT_EQ(Calls(e), 1) << e;
  // CallAll does not use this entry point, so a count of 0 shows that no other wrapper calls it
  // along the way.
  EXPECT_EQ(Calls("ClearAGRec"), 0);
  // A second bind keeps the library it has.
  EXPECT_TRUE(BindAddressBook());
  // Still 1 from CallAll: binding again does not call InitABPath.
  EXPECT_EQ(Calls("InitABPath"), 1);
}

TEST_F(AddressBook, LibraryWithoutAnEntryPoint) {
  Bind(kDir + "/partial");
  // A missing entry point does not fail the bind; it shows up in AddressBookAvailable for that
  // entry and in the wrapper's false result.
  ASSERT_TRUE(bound_);
  EXPECT_FALSE(AddressBookAvailable(TAbEntry::AddAddressBook));
  EXPECT_TRUE(AddressBookAvailable(TAbEntry::SetupAddressBook));
  TAbRec rec{};
  TrcplistList list;
  CallAll(rec, list);
  EXPECT_FALSE(added_);  // never called: there is nothing to call
  EXPECT_TRUE(picked_);
  EXPECT_EQ(Calls("AddAddressBook"), 0);
  EXPECT_EQ(Calls("SetupAddressBook"), 1);
}

TEST_F(AddressBook, NoLibrary) {
  kztest::TempDir empty("abook");
  Bind(empty.path());
  EXPECT_FALSE(bound_);
  EXPECT_FALSE(AddressBookLoaded());
  for (TAbEntry e : {TAbEntry::InitABPath, TAbEntry::AddAddressBook, TAbEntry::SelectAddressList})
    EXPECT_FALSE(AddressBookAvailable(e));
  TAbRec rec{};
  // Starts with one entry, so that a failed selection that emptied or extended the list would be
  // noticed.
  TrcplistList list(1);
  CallAll(rec, list);
  EXPECT_FALSE(added_);
  EXPECT_FALSE(picked_);
  EXPECT_EQ(list.size(), 1u);  // unchanged
  EXPECT_FALSE(InitABPath("TEMP"));
  EXPECT_FALSE(ClearAbRec(rec));
}

TEST(AbRecord, GoldenBytes) {
  TAbRec r{};
  r.Name = "Jane";
  r.Mail = "j@x.org";
  r.FtnAddr = "2:3/4";
  // The expected image by hand: a string field is a length byte followed by its characters, so
  // Name has its length at 4 and its text from 5, Mail starts at 56 and FtnAddr at 137. Bytes not
  // set here must be zero.
  std::vector<uint8_t> img(256, 0);
  img[4] = 4;
  std::memcpy(&img[5], "Jane", 4);
  img[56] = 7;
  std::memcpy(&img[57], "j@x.org", 7);
  img[137] = 5;
  std::memcpy(&img[138], "2:3/4", 5);
  EXPECT_EQ(std::memcmp(&r, img.data(), 256), 0);
}

}  // namespace

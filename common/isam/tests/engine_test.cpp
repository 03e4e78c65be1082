// The engine's calls, files and edge cases on one process.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/isam/btinit.h"
#include "common/isam/filer_impl.h"
#include "common/isam/isamcheck.h"
#include "common/isam/vrec.h"
#include "isam_fixture.h"

namespace {

// A file that cannot be opened gives an empty vector, so callers that index the result rely on the
// file being there.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Opening for both reading and writing keeps the existing content and does not create a file, so
// only the given bytes at off change.
void PatchFile(const std::string& path, long off, std::vector<uint8_t> bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(off);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The result is signed, so a word of four FF bytes reads as -1. The caller must see to it that off
// + 4 lies within the vector.
int32_t Le32(const std::vector<uint8_t>& b, size_t off) { return isam_internal::Get32(&b[off]); }

using Engine = IsamTest;

TEST_F(Engine, StartAndStop) {
  // The fixture started it in network mode with the default cache.
  EXPECT_EQ(BTInitIsam(2, 0x40007530), 0u);
  // A second start is refused while the engine runs, and the running engine is left alone: the
  // stop that follows succeeds.
  EXPECT_EQ(IsamError, 10450);
  IsamExitEngine();
  ASSERT_TRUE(IsamOK);
  IsamExitEngine();
  EXPECT_EQ(IsamError, 10455);
  EXPECT_EQ(BTInitIsam(1, 0x40007530), 0u);
  EXPECT_EQ(IsamError, 10310);
  EXPECT_EQ(BTInitIsam(2, 100), 0u);  // not enough memory for 8 buffers
  EXPECT_EQ(IsamError, 10000);
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, Path("X"), false, false, false, true);
  // None of the refused starts above left the engine half started, so a file call still gets the
  // same status as a second stop.
  EXPECT_EQ(IsamError, 10455);
  EXPECT_EQ(BTInitIsam(2, 0x40007530), kIsamDefaultPageBuffers);
  EXPECT_TRUE(IsamOK);
  IsamExitEngine();
  EXPECT_EQ(BTInitIsam(2, EightBufferPageMemory()), 8u);
  EXPECT_TRUE(IsamOK);
  IsamExitEngine();
  // Leaves the engine running with the default cache, as the fixture had set it up.
  EXPECT_EQ(BTInitIsam(2, 0x40007530), kIsamDefaultPageBuffers);
}

// The smallest cache with pages given up while one is still pinned (as a
// rollback drops every page under a running call): the pinned buffer is
// never handed to another page, and every key is still found afterwards.
TEST_F(Engine, APinnedBufferIsNeverTakenForAnotherPage) {
  EngineCacheScope small(EightBufferPageMemory());
  ASSERT_TRUE(small.started()) << IsamError;
  Make("PIN", 32, {{8, false}});
  TIsamFileBlock* fb = Open("PIN", false);
  ASSERT_NE(fb, nullptr);
  uint8_t rec[32] = {};
  for (int i = 0; i < 2000; ++i) {
    char key[9];
    // 7919 shares no factor with 2000, so the 2000 values are all different and arrive scattered:
    // i = 1 gives 1919, i = 2 gives 1838. The largest product, about 15.8 million, fits an int.
    std::snprintf(key, sizeof key, "%08d", i * 7919 % 2000);
    int32_t ref;
    IsamAddRec(fb, ref, rec, sizeof rec);
    IsamAddKey(fb, 1, ref, key);
    ASSERT_TRUE(IsamOK) << IsamError;
  }
  {
    // The calls in this block go below the public interface, so the test takes the engine's mutex
    // itself. The block ends, and releases it, before the public calls resume.
    std::unique_lock<std::mutex> hold(isam_internal::E().mu);
    const int32_t pages = fb->ki[1].allocated;
    // With more than 40 pages and only 8 buffers, the loop below has to reuse buffers many times
    // over, which is what tempts the cache to take the pinned one.
    ASSERT_GT(pages, 40);
    // The pin lasts as long as this object, which therefore has to outlive the whole loop.
    isam_internal::Pg pinned = isam_internal::GetPage(fb, 1, fb->ki[1].root);
    ASSERT_TRUE(pinned);
    const int count = pinned->count;
    isam_internal::PageBuf* const held = pinned.get();
    ASSERT_TRUE(isam_internal::WriteBackPages(fb));  // the drop below must lose nothing
    isam_internal::DropPages(fb, -1);
    for (int32_t p = 1; p <= pages; ++p) {
      isam_internal::Pg other = isam_internal::GetPage(fb, 1, p);
      ASSERT_TRUE(other) << "page " << p << ": " << IsamError;
      // This holds for the root page as well: after the drop it is read again into another buffer,
      // although the pinned one still carries its old content.
      EXPECT_NE(other.get(), held) << "page " << p;
    }
    // An unchanged count shows that no other page was read over the pinned buffer.
    EXPECT_EQ(pinned->count, count);
  }
  for (int i = 0; i < 2000; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, "%08d", i);
    int32_t ref = 0;
    IsamFindKey(fb, 1, ref, key);
    ASSERT_TRUE(IsamOK) << key << ": " << IsamError;
  }
  IsamCloseFileBlock(fb);
  EXPECT_TRUE(IsamOK) << IsamError;
}

TEST_F(Engine, MakeChecksAndLayout) {
  TIsamKeyDescs k{};
  k[0] = {8, 0};
  k[1] = {12, 1};
  // The data file's header takes 21 bytes and has to fit into one record, so 20 is refused and 21
  // is the smallest length accepted below.
  IsamMakeFileBlock(Path("A"), 20, 2, k);
  EXPECT_EQ(IsamError, 10020);
  IsamMakeFileBlock(Path("A"), 21, 11, k);
  EXPECT_EQ(IsamError, 10050);
  TIsamKeyDescs bad = k;
  bad[1].KeyLen = 81;
  IsamMakeFileBlock(Path("A"), 40, 2, bad);
  EXPECT_EQ(IsamError, 10055);
  // The checks come before any file is created, so the three refused calls leave nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(Path("A.DAT")));
  EXPECT_FALSE(std::filesystem::exists(Path("A.IX")));

  IsamMakeFileBlock(Path("A"), 21, 2, k);
  ASSERT_TRUE(IsamOK) << IsamError;
  auto dat = ReadFile(Path("A.DAT"));
  // The header fills the place of record 0, so a new file is one record long. Its words are the
  // head of the free chain (-1 for none), the free count, the record count, the record length and
  // the number of keys, then the in-use byte.
  ASSERT_EQ(dat.size(), 21u);
  EXPECT_EQ(Le32(dat, 0), -1);
  EXPECT_EQ(Le32(dat, 4), 0);
  EXPECT_EQ(Le32(dat, 8), 0);
  EXPECT_EQ(Le32(dat, 12), 21);
  EXPECT_EQ(Le32(dat, 16), 2);
  EXPECT_EQ(dat[20], 0);
  auto ix = ReadFile(Path("A.IX"));
  // A page is 6 bytes plus 62 items, each of the key length and 9 bytes more: 17 * 62 + 6 = 1060
  // for key 1 and 21 * 62 + 6 = 1308 for key 2.
  const int ps1 = (8 + 9) * 62 + 6, ps2 = (12 + 9) * 62 + 6;
  // With no keys yet, each index has just its header page, and the two lie one after the other:
  // 1060 + 1308 = 2368 bytes.
  ASSERT_EQ(ix.size(), static_cast<size_t>(ps1 + ps2));
  EXPECT_EQ(Le32(ix, 0), -1);
  EXPECT_EQ(Le32(ix, 12), ps1);
  EXPECT_EQ(ix[20], 0);
  EXPECT_EQ(isam_internal::Get16(&ix[26]), 62);
  EXPECT_EQ(Le32(ix, ps1 + 12), ps2);
  // Byte 20 of an index header tells whether duplicates are allowed: 0 above for key 1, 1 here for
  // key 2.
  EXPECT_EQ(ix[ps1 + 20], 1);
  EXPECT_FALSE(std::filesystem::exists(Path("A.DIA")));
}

TEST_F(Engine, FileNames) {
  // An empty ix means that only the data file's name is compared, and fits false means that the
  // name must be refused.
  struct Case {
    std::string name, dat, ix, dia;
    bool fits;
  };
  // An extension is replaced only in the last part of the path, so the dot in d.v stays.
  // Semicolons give the index and dialog files places of their own; a missing third part follows
  // the second. A base name of 60 characters still fits and one of 61 does not.
  const Case cases[] = {
      {"/d/x.dat", "/d/x.DAT", "/d/x.IX", "/d/x.DIA", true},
      {"/d.v/x", "/d.v/x.DAT", "/d.v/x.IX", "/d.v/x.DIA", true},
      {"c\\d.v\\x", "c\\d.v\\x.DAT", "c\\d.v\\x.IX", "c\\d.v\\x.DIA", true},
      {"/d/my db", "/d/my db.DAT", "/d/my db.IX", "/d/my db.DIA", true},
      {"/a/d;/b/i", "/a/d.DAT", "/b/i.IX", "/b/i.DIA", true},
      {"/a/d;/b/i;/c/g", "/a/d.DAT", "/b/i.IX", "/c/g.DIA", true},
      {"/" + std::string(59, 'n'), "/" + std::string(59, 'n') + ".DAT", "", "", true},
      {"/" + std::string(60, 'n'), "", "", "", false},
  };
  for (const Case& c : cases) {
    TIsamPaths p;
    EXPECT_EQ(IsamSplitFileBlockName(c.name, p), c.fits) << c.name;
    if (!c.fits) continue;
    EXPECT_EQ(p.dat, c.dat);
    if (!c.ix.empty()) {
      EXPECT_EQ(p.ix, c.ix);
      EXPECT_EQ(p.dia, c.dia);
    }
  }
  TIsamKeyDescs k{};
  IsamMakeFileBlock("/" + std::string(70, 'n'), 30, 0, k);
  EXPECT_EQ(IsamError, 9900);
}

TEST_F(Engine, CallFrameChecks) {
  Make("F", 30, {{4, false}});
  TIsamFileBlock* fb = Open("F", false);
  int32_t ref = 0;
  IsamAddKey(nullptr, 1, 1, "ab");
  EXPECT_EQ(IsamError, 10445);
  // Keys are numbered from 1 and this fileblock has one, so 0 and 2 are the nearest numbers
  // outside the range.
  IsamAddKey(fb, 0, 1, "ab");
  EXPECT_EQ(IsamError, 10164);
  IsamAddKey(fb, 2, 1, "ab");
  EXPECT_EQ(IsamError, 10164);
  IsamAddKey(fb, 1, 1, "abcde");
  EXPECT_EQ(IsamError, 10125);
  EXPECT_FALSE(IsamIsNetFileBlock(fb));
  EXPECT_EQ(IsamError, 10125) << "a successful IsamIsNetFileBlock keeps the status";
  // Closing sets the caller's pointer to null. The copy keeps the old value, to show that a closed
  // fileblock is recognised and refused with the same status as a null one.
  TIsamFileBlock* copy = fb;
  IsamCloseFileBlock(fb);
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(fb, nullptr);
  IsamCloseFileBlock(fb);
  EXPECT_EQ(IsamError, 10445);
  IsamGetRecRef(copy, ref, 0);
  EXPECT_EQ(IsamError, 10445);

  // The third argument opens the fileblock for reading only, so the add below is refused.
  fb = Open("F", false, true);
  IsamAddRec(fb, ref, std::string(30, 'x').data(), std::string(30, 'x').size());
  EXPECT_EQ(IsamError, 10065);
  IsamCloseFileBlock(fb);
  // A net fileblock writes only under the write lock.
  fb = Open("F", true);
  IsamAddRec(fb, ref, std::string(30, 'x').data(), std::string(30, 'x').size());
  EXPECT_EQ(IsamError, 10398);
  IsamLockFileBlock(fb);
  IsamLockFileBlock(fb);
  EXPECT_TRUE(IsamOK);
  EXPECT_TRUE(IsamFileBlockIsLocked(fb));
  IsamAddRec(fb, ref, std::string(30, 'x').data(), std::string(30, 'x').size());
  EXPECT_TRUE(IsamOK);
  // The lock was taken twice, so the first unlock only lowers the count and the second gives it
  // up.
  IsamUnlockFileBlock(fb);
  IsamUnlockFileBlock(fb);
  EXPECT_TRUE(IsamOK);
  EXPECT_FALSE(IsamFileBlockIsLocked(fb));
}

TEST_F(Engine, OpenRefusesDamagedHeaders) {
  Make("H", 30, {{4, false}});
  // Byte 20 of the data file is the in-use flag. Left at 1 it means that the file was not closed
  // properly, and opening is refused.
  PatchFile(Path("H.DAT"), 20, {1});
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, Path("H"), false, false, false, true);
  EXPECT_EQ(IsamError, 10010);
  EXPECT_EQ(fb, nullptr);
  // Each kind of damage is undone before the next is made, so that every status comes from a
  // single cause.
  PatchFile(Path("H.DAT"), 20, {0});
  PatchFile(Path("H.IX"), 26, {0, 0});  // 0 items per page is read as 62
  fb = Open("H");
  IsamCloseFileBlock(fb);
  // 62 items is the most a page may hold, so 63 is the first value refused.
  PatchFile(Path("H.IX"), 26, {63, 0});
  IsamOpenFileBlock(fb, Path("H"), false, false, false, true);
  EXPECT_EQ(IsamError, 10122);
  PatchFile(Path("H.IX"), 26, {62, 0});
  // Offset 12 holds the page size, which for a 4-byte key has to be (4 + 9) * 62 + 6 = 812.
  PatchFile(Path("H.IX"), 12, {7, 0, 0, 0});
  IsamOpenFileBlock(fb, Path("H"), false, false, false, true);
  EXPECT_EQ(IsamError, 10120);
  std::filesystem::remove(Path("H.IX"));
  IsamOpenFileBlock(fb, Path("H"), false, false, false, true);
  EXPECT_EQ(IsamError, 10010);
}

TEST_F(Engine, CloseWritesBackAndClearsInUseFlag) {
  Make("W", 30, {{4, false}});
  TIsamFileBlock* fb = Open("W", false);
  int32_t ref;
  const std::string rec = std::string(4, '\0') + std::string(26, 'r');
  IsamAddRec(fb, ref, rec.data(), rec.size());
  IsamAddKey(fb, 1, ref, "k");
  // Read while the fileblock is still open: the mark must be on disk before the close, or a crash
  // in between would go unnoticed at the next open.
  EXPECT_EQ(ReadFile(Path("W.DAT"))[20], 1) << "the first change marks the data file";
  IsamCloseFileBlock(fb);
  auto dat = ReadFile(Path("W.DAT"));
  EXPECT_EQ(dat[20], 0);
  EXPECT_EQ(Le32(dat, 8), 1);
  // Record n starts at n times the record length, so record 1 is at byte 30, right after the
  // header's slot.
  EXPECT_EQ(Le32(dat, 30), 0) << "the engine's word of a record in use is 0";
  fb = Open("W", false);
  IsamFindKey(fb, 1, ref, "k");
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(ref, 1);
}

using Keys = IsamTest;

// Keys that part in, before or after their eighth byte, bytes above 0x7F and
// keys that begin another come back in unsigned byte order, and each is found.
TEST_F(Keys, ByteOrderAroundTheEighthByte) {
  Make("E", 30, {{12, false}});
  TIsamFileBlock* fb = Open("E", false);
  const std::string hi7(7, '\xFF');
  // The literals are split because a \x escape swallows every hex digit that follows: \x80 and A
  // written together would be read as one number.
  std::vector<std::string> keys = {"ABCDEFGH",   "ABCDEFG",      "ABCDEFGHI",         "ABCDEFGI",
                                   "ABCDEFGHIJKL", "ABCDEFGHIJK" "\x80", "ABCDEFG" "\xFF", "ABCDEFG" "\x80" "A",
                                   "\x80",        "\x7F" + hi7 + "\xFF", "\xFF" + hi7,        "\xFF" + hi7 + "\x01",
                                   "A",          "ABCDEFGH" "\x01"};
  // Added in an order of their own, refs by position.
  const size_t order[] = {5, 0, 13, 9, 2, 11, 7, 1, 12, 4, 8, 3, 10, 6};
  ASSERT_EQ(std::size(order), keys.size());
  for (size_t i : order) {
    IsamAddKey(fb, 1, static_cast<int32_t>(i + 1), keys[i]);
    ASSERT_TRUE(IsamOK) << i;
  }
  std::vector<std::string> want = keys;
  // std::string compares its characters as unsigned bytes, so this sort gives the order the index
  // has to follow, with a shorter key before those that begin with it.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  int32_t ref = 0;
  std::string key;
  IsamClearKey(fb, 1);
  for (;;) {
    IsamNextKey(fb, 1, ref, key);
    if (!IsamOK) break;
    got.push_back(key);
  }
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < keys.size(); ++i) {
    IsamFindKey(fb, 1, ref, keys[i]);
    EXPECT_TRUE(IsamOK) << i;
    EXPECT_EQ(ref, static_cast<int32_t>(i + 1)) << i;
  }
  // Its first eight bytes match several stored keys, so only a comparison that goes on to the
  // ninth byte can tell that it is absent.
  IsamFindKey(fb, 1, ref, "ABCDEFGHJ");
  EXPECT_EQ(IsamError, 10200);
}

TEST_F(Keys, OrderDuplicatesAndUniqueness) {
  Make("K", 30, {{4, false}, {4, true}});
  TIsamFileBlock* fb = Open("K", false);
  IsamAddKey(fb, 1, 1, "ABC");
  IsamAddKey(fb, 1, 2, "AB");
  IsamAddKey(fb, 1, 3, "B");
  int32_t ref;
  std::string key;
  IsamClearKey(fb, 1);
  std::vector<std::string> order;
  for (;;) {
    IsamNextKey(fb, 1, ref, key);
    if (!IsamOK) break;
    order.push_back(key);
  }
  EXPECT_EQ(IsamError, 10250);
  // AB comes before ABC although it was added later: a key that begins another sorts first.
  EXPECT_EQ(order, (std::vector<std::string>{"AB", "ABC", "B"}));
  IsamNextKey(fb, 1, ref, key);
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(key, "AB") << "after running off the end Next starts again";

  IsamAddKey(fb, 1, 6, "B");
  EXPECT_EQ(IsamError, 10230);
  IsamDeleteKey(fb, 1, 6, "B");  // a unique index does not compare the reference
  EXPECT_TRUE(IsamOK);
  IsamDeleteKey(fb, 1, 6, "B");
  EXPECT_EQ(IsamError, 10220);

  // In an index with duplicates the reference is part of the order. Added as 5, 3, 4, the entries
  // come back as 3, 4, 5, and only the same key with the same reference is refused.
  IsamAddKey(fb, 2, 5, "K");
  IsamAddKey(fb, 2, 3, "K");
  IsamAddKey(fb, 2, 3, "K");
  EXPECT_EQ(IsamError, 10230);
  IsamAddKey(fb, 2, 4, "K");
  EXPECT_TRUE(IsamOK);
  // With several equal keys the lowest reference is returned.
  IsamFindKey(fb, 2, ref, "K");
  EXPECT_EQ(ref, 3);
  IsamClearKey(fb, 2);
  std::vector<int32_t> refs;
  for (;;) {
    IsamNextKey(fb, 2, ref, key);
    if (!IsamOK) break;
    refs.push_back(ref);
  }
  EXPECT_EQ(refs, (std::vector<int32_t>{3, 4, 5}));
  EXPECT_EQ(IsamUsedKeys(fb, 2), 3);
  // Reference 0 is found too (the nodelist index stores byte offsets).
  IsamAddKey(fb, 2, 0, "Z");
  IsamFindKey(fb, 2, ref, "Z");
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(ref, 0);
}

TEST_F(Keys, SearchAndFindKeyAndRef) {
  Make("S", 30, {{4, true}});
  TIsamFileBlock* fb = Open("S", false);
  IsamAddKey(fb, 1, 1, "B");
  IsamAddKey(fb, 1, 2, "D");
  IsamAddKey(fb, 1, 3, "D");
  int32_t ref = 0;
  std::string key = "C";
  // Search takes the first entry at or after the key and writes both key and reference back: C is
  // absent, so it lands on D with 2, the lower of D's two references. Past the last key there is
  // nothing to return.
  IsamSearchKey(fb, 1, ref, key);
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(key, "D");
  EXPECT_EQ(ref, 2);
  key = "E";
  IsamSearchKey(fb, 1, ref, key);
  EXPECT_EQ(IsamError, 10210);
  key = "D";
  ref = 9;
  // Direction 0 wants exactly this pair, so D with reference 9 fails although D exists.
  IsamFindKeyAndRef(fb, 1, ref, 0, key);
  EXPECT_EQ(IsamError, 10270);
  ref = 2;
  // Direction 1 falls forward to the nearest later pair. The assignment in the argument yields key
  // itself, so the call can write D back into it.
  IsamFindKeyAndRef(fb, 1, ref, 1, key = "C");
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(key, "D");
  EXPECT_EQ(ref, 2);
  ref = 0;
  key = "C";
  // Direction -1 falls back instead: before C with reference 0 lies B.
  IsamFindKeyAndRef(fb, 1, ref, -1, key);
  EXPECT_EQ(key, "B");
  key = "A";
  IsamFindKeyAndRef(fb, 1, ref, -1, key);
  EXPECT_EQ(IsamError, 10260);
  key = "E";
  IsamFindKeyAndRef(fb, 1, ref, 1, key);
  EXPECT_EQ(IsamError, 10250);
}

TEST_F(Keys, CursorSurvivesChangesInItsIndex) {
  Make("C", 30, {{4, false}});
  TIsamFileBlock* fb = Open("C", false);
  // The keys are every second letter, a, c, e up to s, with references 1 to 10, which leaves gaps
  // such as d for later inserts.
  for (int i = 0; i < 10; ++i) IsamAddKey(fb, 1, i + 1, std::string(1, static_cast<char>('a' + 2 * i)));
  int32_t ref;
  std::string key;
  IsamClearKey(fb, 1);
  IsamNextKey(fb, 1, ref, key);
  IsamNextKey(fb, 1, ref, key);
  EXPECT_EQ(key, "c");
  // The new key falls right after the last one returned, so Next has to find its place again by
  // key and must not skip it.
  IsamAddKey(fb, 1, 99, "d");  // makes the cursor invalid
  IsamNextKey(fb, 1, ref, key);
  EXPECT_EQ(key, "d");
  IsamDeleteKey(fb, 1, 99, "d");
  IsamNextKey(fb, 1, ref, key);
  EXPECT_EQ(key, "e") << "continues after the pair last returned, which is gone";
  IsamDeleteKey(fb, 1, 3, "e");
  // The entry e, last returned, is gone, yet its place in the order still counts: the one before
  // it is c.
  IsamPrevKey(fb, 1, ref, key);
  EXPECT_TRUE(IsamOK);
  EXPECT_EQ(key, "c");
  IsamPrevKey(fb, 1, ref, key);
  EXPECT_EQ(key, "a");
  IsamPrevKey(fb, 1, ref, key);
  EXPECT_EQ(IsamError, 10260);
  IsamPrevKey(fb, 1, ref, key);
  EXPECT_EQ(key, "s") << "after running off the start Previous returns the last";
}

TEST_F(Keys, SplitBalanceAndMerge) {
  Make("T", 30, {{4, false}});
  TIsamFileBlock* fb = Open("T", false);
  const std::string rec(30, '\0');
  int32_t ref;
  // The records come first so that each reference from 1 to 6000 used by the keys below names an
  // existing record when the database is checked.
  for (int i = 1; i <= 6000; ++i) IsamAddRec(fb, ref, rec.data(), rec.size());
  // The number is stored high byte first, so the byte order of the keys equals the order of the
  // numbers.
  auto k = [](int i) {
    std::string s(3, '\0');
    s[0] = static_cast<char>(i >> 16);
    s[1] = static_cast<char>(i >> 8);
    s[2] = static_cast<char>(i);
    return s;
  };
  // 62 keys fill one page exactly, so the tree is still a single level.
  for (int i = 1; i <= 62; ++i) IsamAddKey(fb, 1, i, k(i));
  IsamCloseFileBlock(fb);
  TIsamCheckResult r;
  ASSERT_TRUE(IsamCheckDatabase(Path("T"), r));
  EXPECT_EQ(r.depthPerIndex[0], 1);
  fb = Open("T", false);
  // The 63rd key splits the full page: 31 items stay on the left, one moves up into a new root and
  // 31 go to the right.
  IsamAddKey(fb, 1, 63, k(63));
  IsamCloseFileBlock(fb);
  // A root of one item over two pages of 31.
  auto ix = ReadFile(Path("T.IX"));
  const int ps = (4 + 9) * 62 + 6;
  int32_t root = Le32(ix, 16);
  // Three pages are in use besides the header: the root and its two children.
  ASSERT_EQ(Le32(ix, 8), 3);
  EXPECT_EQ(isam_internal::Get16(&ix[static_cast<size_t>(root * ps)]), 1);
  int32_t lower = Le32(ix, static_cast<size_t>(root * ps + 2));
  // A page starts with a 2-byte item count and the 4-byte number of its leftmost child. Items
  // follow from byte 6, each with the number of its right-hand child 4 bytes in.
  int32_t right = Le32(ix, static_cast<size_t>(root * ps + 6 + 4));
  EXPECT_EQ(isam_internal::Get16(&ix[static_cast<size_t>(lower * ps)]), 31);
  EXPECT_EQ(isam_internal::Get16(&ix[static_cast<size_t>(right * ps)]), 31);
  // Grow to several levels in both directions, then shrink back to empty.
  fb = Open("T", false);
  // 100003 is prime, so the keys are all different and scattered between 200000 and 300002, above
  // the 63 already there. For i = 64 the remainder is 6801 and the key is 206801.
  for (int i = 64; i <= 6000; ++i) IsamAddKey(fb, 1, i, k(200000 + i * 7919 % 100003));
  IsamCloseFileBlock(fb);
  ASSERT_TRUE(IsamCheckDatabase(Path("T"), r));
  for (auto& p : r.problems) ADD_FAILURE() << p;
  EXPECT_EQ(r.keysPerIndex[0], 6000);
  EXPECT_GE(r.depthPerIndex[0], 3);
  fb = Open("T", false);
  // The two loops repeat the key formulas used for adding, so every entry is removed with the
  // reference it was given.
  for (int i = 1; i <= 63; ++i) IsamDeleteKey(fb, 1, i, k(i));
  for (int i = 64; i <= 6000; ++i) {
    IsamDeleteKey(fb, 1, i, k(200000 + i * 7919 % 100003));
    ASSERT_TRUE(IsamOK) << i << " " << IsamError;
  }
  EXPECT_EQ(IsamUsedKeys(fb, 1), 0);
  IsamCloseFileBlock(fb);
  ASSERT_TRUE(IsamCheckDatabase(Path("T"), r));
  for (auto& p : r.problems) ADD_FAILURE() << p;
  ix = ReadFile(Path("T.IX"));
  // Offset 16 holds the number of the root page, and 0 is the header's own place, so it can stand
  // for none.
  EXPECT_EQ(Le32(ix, 16), 0) << "the empty index has no root";
  EXPECT_EQ(Le32(ix, 4), Le32(ix, 8)) << "every page is back on the free list";
}

TEST_F(Keys, RelativePositions) {
  Make("R", 30, {{4, false}});
  TIsamFileBlock* fb = Open("R", false);
  uint16_t pos = 0;
  int32_t ref = 0;
  std::string key;
  IsamKeyRelPos(fb, 1, pos, 0, "a", 0);
  EXPECT_EQ(IsamError, 10425);
  IsamKeyRelPos(fb, 1, pos, 0, "a", 100);
  EXPECT_EQ(IsamError, 10285);
  IsamKeyAtRelPos(fb, 1, 5, ref, key, 100);
  EXPECT_EQ(IsamError, 10280);
  // The index is still empty, yet the status is the one for a position above the scale: the
  // arguments are checked before the content.
  IsamKeyAtRelPos(fb, 1, 101, ref, key, 100);
  EXPECT_EQ(IsamError, 10420);
  for (int i = 0; i < 2000; ++i) {
    // The letters count in base 26, so keys rise with i and references follow the key order: 0
    // gives AAA with reference 1, 27 gives ABB with reference 28.
    std::string k = {static_cast<char>('A' + i / 26 / 26 % 26), static_cast<char>('A' + i / 26 % 26),
                     static_cast<char>('A' + i % 26)};
    IsamAddKey(fb, 1, i + 1, k);
  }
  uint16_t first, middle, last;
  IsamKeyRelPos(fb, 1, first, 1, "AAA", 100);
  IsamKeyRelPos(fb, 1, middle, 1000, "BMM", 100);
  IsamKeyRelPos(fb, 1, last, 2000, "CXX", 100);
  EXPECT_TRUE(IsamOK);
  EXPECT_LE(first, 5);
  // The position is an estimate, so the checks allow a margin and do not ask for an exact value.
  EXPECT_NEAR(middle, 50, 12);
  EXPECT_GE(last, 90);
  IsamKeyAtRelPos(fb, 1, 50, ref, key, 100);
  EXPECT_TRUE(IsamOK);
  EXPECT_NEAR(ref, 1000, 250);
}

using Records = IsamTest;

TEST_F(Records, SlotsAndFreeChain) {
  Make("D", 24, {});
  TIsamFileBlock* fb = Open("D", false);
  // The first four bytes are the engine's word and stay zero, so that the record read back at the
  // end equals the one written.
  std::string rec = std::string(4, '\0') + std::string(20, 'q');
  int32_t a, b, c;
  IsamAddRec(fb, a, rec.data(), rec.size());
  IsamAddRec(fb, b, rec.data(), rec.size());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  IsamDeleteRec(fb, 1);
  IsamAddRec(fb, c, rec.data(), rec.size());
  EXPECT_EQ(c, 1);
  IsamDeleteRec(fb, 1);
  IsamDeleteRec(fb, 2);
  IsamDeleteRec(fb, 2);
  EXPECT_EQ(IsamError, 10135) << "deleting a free slot would loop the chain";
  // The chain gives back the slot freed last: 1 and then 2 were deleted, so the adds return 2 and
  // then 1.
  IsamAddRec(fb, a, rec.data(), rec.size());
  IsamAddRec(fb, b, rec.data(), rec.size());
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  // Slot 0 is the header and slot 3 lies past the two that exist, so both are outside the valid
  // references.
  IsamDeleteRec(fb, 0);
  EXPECT_EQ(IsamError, 10135);
  IsamDeleteRec(fb, 3);
  EXPECT_EQ(IsamError, 10135);
  IsamPutRec(fb, 0, rec.data(), rec.size(), false);
  EXPECT_EQ(IsamError, 10130);
  IsamPutRec(fb, 3, rec.data(), rec.size(), false);
  EXPECT_EQ(IsamError, 10130);
  // No free slot is left, so this add extends the file with slot 3, the only one still in use
  // after the next two deletes.
  IsamAddRec(fb, c, rec.data(), rec.size());
  IsamDeleteRec(fb, 1);
  IsamDeleteRec(fb, 2);
  IsamPutRec(fb, 2, rec.data(), rec.size(), false);
  EXPECT_EQ(IsamError, 10130) << "a free slot is not overwritten";
  int32_t ref = 0;
  // Starting from 0, the walk skips the free slots 1 and 2 and stops at 3.
  IsamNextRecRef(fb, ref);
  EXPECT_EQ(ref, 3);
  IsamNextRecRef(fb, ref);
  EXPECT_EQ(IsamError, 10275);
  ref = 3;
  IsamGetRecRef(fb, ref, 0);
  EXPECT_TRUE(IsamOK);
  ref = 2;
  IsamGetRecRef(fb, ref, 0);
  EXPECT_EQ(IsamError, 10275);
  ref = 2;
  // Direction -1 looks at slot 2 and below; both are free, so there is nothing to return.
  // Direction 1 from slot 1 finds 3.
  IsamGetRecRef(fb, ref, -1);
  EXPECT_EQ(IsamError, 10275);
  ref = 1;
  IsamGetRecRef(fb, ref, 1);
  EXPECT_EQ(ref, 3);
  ref = 4;
  IsamPrevRecRef(fb, ref);
  EXPECT_EQ(ref, 3);
  EXPECT_EQ(IsamUsedRecs(fb), 1);
  std::string back(24, '\0');
  IsamGetRec(fb, 3, back.data(), back.size(), false);
  EXPECT_EQ(back, rec);
}

TEST_F(Records, RelativePositions) {
  Make("P", 24, {});
  TIsamFileBlock* fb = Open("P", false);
  std::string rec(24, '\0');
  int32_t ref;
  for (int i = 0; i < 99; ++i) IsamAddRec(fb, ref, rec.data(), rec.size());
  uint16_t pos;
  // The scale comes before the reference here, while the reverse call below takes the position
  // before the scale.
  IsamRecRelPos(fb, pos, 100, 50);
  EXPECT_EQ(pos, 50);
  IsamRecRelPos(fb, pos, 0, 50);
  EXPECT_EQ(IsamError, 10425);
  IsamRecAtRelPos(fb, 50, 100, ref);
  EXPECT_TRUE(IsamOK);
  EXPECT_NEAR(ref, 50, 1);
  IsamRecAtRelPos(fb, 101, 100, ref);
  EXPECT_EQ(IsamError, 10420);
}

TEST_F(Records, VariableLengthRecord) {
  Make("V", 128, {});
  TIsamFileBlock* fb = Open("V", false);
  std::vector<uint8_t> s1(128, 0), s2(128, 0);
  // Each byte holds its own index, so a copied byte shows where it came from. The first four stay
  // zero for the engine's word.
  for (int i = 4; i < 100; ++i) s1[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  // 51 bytes, because byte 0 is not part of the data: the 50 that count are bytes 1 to 50, with
  // values 201 to 250.
  for (int i = 0; i < 51; ++i) s2[static_cast<size_t>(i)] = static_cast<uint8_t>(200 + i);
  // A section ends with a 2-byte data length at 122 and, at 124, the 4-byte reference of the next
  // section, 0 for none. Here 100 bytes lead on to record 2, which adds the last 50.
  isam_internal::Put16(&s1[122], 100);
  isam_internal::Put32(&s1[124], 2);
  isam_internal::Put16(&s2[122], 50);
  isam_internal::Put32(&s2[124], 0);
  int32_t ref;
  IsamAddRec(fb, ref, s1.data(), s1.size());
  IsamAddRec(fb, ref, s2.data(), s2.size());
  std::vector<uint8_t> buf(200, 0xEE);
  // len goes in as the room in the buffer and comes back as the bytes copied. With 120, all 100
  // bytes of the first section and 20 of the second fit, and the EE filling at 120 must stay
  // untouched.
  uint16_t len = 120;
  GetVariableRec(fb, 1, buf.data(), len);
  ASSERT_TRUE(IsamOK) << IsamError;
  EXPECT_EQ(len, 120);
  EXPECT_EQ(buf[99], 99);
  EXPECT_EQ(buf[100], 201) << "later sections start at their byte 1";
  EXPECT_EQ(buf[119], 220);
  EXPECT_EQ(buf[120], 0xEE);
  len = 200;
  GetVariableRec(fb, 1, buf.data(), len);
  // There is room for more than the record holds, so len comes back as its full length, 100 + 50.
  EXPECT_EQ(len, 150);
}

}  // namespace

namespace {

TEST_F(Engine, BtInitStartsOnceAndStops) {
  // The fixture has already started the engine, so it is stopped first to let BtInitStart do the
  // starting.
  IsamExitEngine();
  ASSERT_TRUE(IsamOK);
  EXPECT_TRUE(BtInitStart());
  EXPECT_EQ(BtInitError, 0);
  EXPECT_TRUE(IsamEngineStarted());
  BtInitStop();
  EXPECT_FALSE(IsamEngineStarted());
  // Starts the engine again through the fixture, so that the test ends in the state it began with.
  StartEngine();
}

}  // namespace

// libholdsvc.so through its C exports, against temporary hold directories with a
// fixed clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/datelib.h"
#include "libs/holdsvc/holdsvc.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/kztest.h"

namespace {

// Builds the name independently of the library, so the tests check the naming rule and do not just
// echo it.
std::string HexName(int32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8X.hld", static_cast<uint32_t>(id));
  return buf;
}

// A text handle with the given lines, freed with the object.
struct Text {
  // Initialised before the constructor body runs, so the loop already has a handle to add to.
  THoldText* h = HoldTextCreate();
  explicit Text(std::initializer_list<const char*> lines) {
    for (const char* l : lines) HoldTextAdd(h, l, -1);
  }
  ~Text() { HoldTextFree(h); }
};

// Copies by the reported length, not up to a NUL, so the comparison sees each line's full bytes.
std::vector<std::string> Lines(const THoldText* t) {
  std::vector<std::string> out;
  for (int i = 0; i < HoldTextCount(t); ++i) {
    int32_t len = 0;
    const char* p = HoldTextLine(t, i, &len);
    out.emplace_back(p, static_cast<size_t>(len));
  }
  return out;
}

// Each test starts with no list, a fixed clock and tick counter, and its own
// hold directory; the list is freed afterwards.
class Hold : public ::testing::Test {
 protected:
  // The library's state outlives a single test, and HoldInitList keeps an existing list, so any
  // list left over is freed first to make the index load from this test's directory.
  void SetUp() override {
    HoldFreeList();
    plat::SetFakeTime(plat::ParseIsoTime("2001-03-05T14:07:09"));
    ASSERT_EQ(HoldInitList(&dirStr), kHoldOk);
    HoldGetError();  // the missing index's 2
  }
  // Runs before the fixture's members are destroyed, so a list that is still changed is saved
  // while its directory exists.
  void TearDown() override {
    HoldFreeList();
    plat::SetFakeTime(std::nullopt);
  }
  // A record of a conference with a subject, saved with one line of text.
  int32_t Save(int32_t conference, const std::string& subject) {
    HoldMailRecord r;
    HoldPrepareMail(&r);
    r.Conference = conference;
    // Copies at most one byte less than the field; the last byte stays 0 from HoldPrepareMail, so
    // a long subject is cut but still terminated.
    std::strncpy(r.Header.Subject, subject.c_str(), sizeof r.Header.Subject - 1);
    // The subject is repeated as the second line, which lets a test tell whose body it has read
    // back.
    Text t{"body of", subject.c_str()};
    EXPECT_EQ(HoldSaveMail(&r, t.h), kHoldOk);
    return r.MailId;
  }
  // Walks the list through the exports into (conference, id) pairs in list order. Any result but 0
  // ends the loop, so an empty list gives an empty vector.
  std::vector<std::pair<int32_t, int32_t>> Listed() {
    std::vector<std::pair<int32_t, int32_t>> out;
    HoldMailRecord r;
    for (int rc = HoldFindFirst(&r); rc == kHoldOk; rc = HoldFindNext(&r)) out.emplace_back(r.Conference, r.MailId);
    HoldFindClose();
    return out;
  }
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }

  // The tick count is one term of a new id, so a fixed start makes the ids predictable.
  plat::ManualTickClock ticks{5000};
  kztest::TempDir dir{"holdsvc"};
  // Declared after dir because its initialiser uses dir's path, and members are initialised in
  // declaration order.
  ShortStr<255> dirStr{dir.path() + "/"};
};

// Compares a filled record with a byte image built by hand, so a moved field or a changed byte
// order fails here before it can make existing index files unreadable.
TEST(HoldRecord, GoldenBytes) {
  HoldMailRecord r;
  HoldPrepareMail(&r);
  r.Header.Conference = 0x01020304;
  std::memcpy(r.Header.Subject, "Subj", 4);
  r.Conference = -2;
  r.MailId = 0x1A2B;
  r.SaveTime = 36955.5;
  r.Attachment = "/tmp/a.zip";
  std::vector<uint8_t> img(884, 0);
  const uint8_t conf[] = {0x04, 0x03, 0x02, 0x01};
  std::memcpy(&img[4], conf, 4);
  std::memcpy(&img[192], "Subj", 4);
  // Conference -2 is FE FF FF FF and id 0x1A2B is 2B 1A 00 00, low byte first, side by side at 512
  // and 516.
  const uint8_t held[] = {0xFE, 0xFF, 0xFF, 0xFF, 0x2B, 0x1A, 0x00, 0x00};
  std::memcpy(&img[512], held, 8);
  const uint8_t time[] = {0x00, 0x00, 0x00, 0x00, 0x70, 0x0B, 0xE2, 0x40};  // 36955.5 as a little-endian double
  std::memcpy(&img[520], time, 8);
  // The length byte of the short string: "/tmp/a.zip" has 10 characters, which follow from 529.
  img[528] = 10;
  std::memcpy(&img[529], "/tmp/a.zip", 10);
  // All 884 bytes are compared, so the unset fields and the reserved tail must be zero too.
  EXPECT_EQ(std::memcmp(&r, img.data(), img.size()), 0);
}

TEST_F(Hold, ErrorCodes) {
  Text t{"x"};
  HoldMailRecord r;
  HoldPrepareMail(&r);
  THoldText* got = nullptr;
  ShortStr<255> name;
  // Id 0 has its own code and is refused before any lookup; 77 is a usable id that is simply not
  // listed.
  EXPECT_EQ(HoldReadMail(0, &r), kHoldIdZero);
  EXPECT_EQ(HoldReadMail(77, &r), kHoldNotFound);
  EXPECT_EQ(HoldDeleteMail(77), kHoldNotFound);
  EXPECT_EQ(HoldGetItem(0), nullptr);
  EXPECT_EQ(HoldGetItem(77), nullptr);
  EXPECT_EQ(HoldSaveMail(&r, nullptr), kHoldNoText);
  EXPECT_EQ(HoldReadText(77, &got), kHoldNoTextFile);
  // A failed read must not create a handle, or a caller that saw an error would have one to free.
  EXPECT_EQ(got, nullptr);
  // SetUp has already taken the 2 of the missing index, so this one comes from the missing text
  // file.
  EXPECT_EQ(HoldGetError(), 2);
  EXPECT_EQ(HoldMailFileName(&name, 77), kHoldNoTextFile);
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(HoldFindFirst(&r), kHoldNotFound);  // an empty list

  // Without a list (the directory stays known): -7 everywhere.
  HoldFreeList();
  EXPECT_EQ(HoldSaveMail(&r, t.h), kHoldNoList);
  EXPECT_EQ(HoldReadMail(1, &r), kHoldNoList);
  EXPECT_EQ(HoldDeleteMail(1), kHoldNoList);
  EXPECT_EQ(HoldReadText(1, &got), kHoldNoList);
  EXPECT_EQ(HoldMailFileName(&name, 1), kHoldNoList);
  EXPECT_EQ(HoldFindFirst(&r), kHoldNoList);
  EXPECT_EQ(HoldFindNext(&r), kHoldNoList);
  EXPECT_EQ(HoldSaveList(), kHoldNoList);
  EXPECT_EQ(HoldCountList(), 0);
  EXPECT_TRUE(HoldIsListEmpty());
  // The last error belongs to the list, so it reads as 0 once the list is freed.
  EXPECT_EQ(HoldGetError(), 0);
  EXPECT_EQ(HoldGetItem(1), nullptr);
}

TEST_F(Hold, TextThatCannotBeWrittenIsNotListed) {
  const int32_t kept = Save(3, "kept");
  // Puts an index with one record on disk, to be compared at the end.
  ASSERT_EQ(HoldSaveList(), 0);
  const std::string before = kztest::ReadFile(Path("holdmail.idx"));
  // The hold directory is replaced by a plain file after HoldInitList.
  std::filesystem::rename(dir.path(), dir.path() + ".moved");
  // With a plain file at the directory's path, nothing below it can be created, whatever rights
  // the test runs with.
  kztest::WriteFile(dir.path(), "not a directory");
  HoldMailRecord r;
  HoldPrepareMail(&r);
  r.Conference = 3;
  Text t{"lost?"};
  EXPECT_EQ(HoldSaveMail(&r, t.h), kHoldTextWriteFailed);
  // The library fills in its own copy, so a failed save leaves the caller's id at 0.
  EXPECT_EQ(r.MailId, 0);
  EXPECT_NE(HoldGetError(), 0);
  EXPECT_EQ(HoldCountList(), 1);
  EXPECT_EQ(Listed(), (std::vector<std::pair<int32_t, int32_t>>{{3, kept}}));
  std::filesystem::remove(dir.path());
  // The real directory goes back in place so the index can be compared and TearDown finds its path
  // again.
  std::filesystem::rename(dir.path() + ".moved", dir.path());
  EXPECT_EQ(kztest::ReadFile(Path("holdmail.idx")), before);
}

TEST_F(Hold, SaveFreeInitRoundTripSortsSigned) {
  // The clock 5001 s before 2^31 with the tick at 5000: the first id is INT32_MAX,
  // the next ones wrap to negative values and sort before it.
  plat::SetFakeTime(plat::ParseIsoTime("2038-01-19T01:50:46"));
  // The clock stands at 2147478646 Unix seconds; adding tick 5000, item count 0 and 1 gives
  // 2147483647.
  const int32_t a = Save(7, "seven a");
  // One item is listed now, so the sum is 2147483648, which wraps to -2147483648.
  const int32_t b = Save(-3, "minus three a");
  ticks.Advance(200);
  const int32_t c = Save(7, "seven b");
  const int32_t d = Save(-3, "minus three b");
  // The expected order is worked out apart from the library: the map orders the conferences as
  // signed values, and the sort below does the same for the ids.
  std::map<int32_t, std::vector<int32_t>> byConf{{-3, {b, d}}, {7, {a, c}}};
  for (auto& [conf, ids] : byConf) std::sort(ids.begin(), ids.end());
  std::vector<std::pair<int32_t, int32_t>> want;
  for (auto& [conf, ids] : byConf)
    for (int32_t id : ids) want.emplace_back(conf, id);
  EXPECT_EQ(Listed(), want);
  EXPECT_EQ(a, INT32_MAX);
  EXPECT_LT(c, 0);

  // No HoldSaveList came before, so the file checked next was written by the free itself.
  ASSERT_EQ(HoldFreeList(), 0);
  EXPECT_EQ(std::filesystem::file_size(Path("holdmail.idx")), 4u * 884u);
  ASSERT_EQ(HoldInitList(&dirStr), kHoldOk);
  EXPECT_EQ(HoldGetError(), 0);
  // Loading appends records in file order, so the same listing shows that the index was written in
  // sorted order.
  EXPECT_EQ(Listed(), want);

  HoldMailRecord r;
  ASSERT_EQ(HoldReadMail(c, &r), kHoldOk);
  EXPECT_STREQ(r.Header.Subject, "seven b");
  THoldText* text = nullptr;
  ASSERT_EQ(HoldReadText(c, &text), kHoldOk);
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"body of", "seven b"}));
  // A handle given in is filled anew.
  ASSERT_EQ(HoldReadText(a, &text), kHoldOk);
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"body of", "seven a"}));
  HoldTextFree(text);
  // The last line gets its CR LF as well, so the file ends with a line end.
  EXPECT_EQ(kztest::ReadFile(Path(HexName(c))), "body of\r\nseven b\r\n");
}

// Reads the index with a separate program that knows only the offsets, so the C++ struct is not
// checked against itself.
TEST_F(Hold, IndexReadsBackWithPythonStruct) {
  HoldMailRecord r;
  HoldPrepareMail(&r);
  r.Conference = -12;
  r.Header.Conference = -12;
  std::strcpy(r.Header.From.Name, "Jane Doe");
  std::strcpy(r.Header.Subject, "Held for later");
  r.Attachment = "/srv/files/report.zip";
  Text t{"text"};
  ASSERT_EQ(HoldSaveMail(&r, t.h), kHoldOk);
  ASSERT_EQ(HoldSaveList(), 0);
  // The "<" formats mean little-endian without padding, so "<iid" at 512 takes conference, id and
  // time from 512, 516 and 520. The header's texts are cut at the first NUL, while the attachment
  // goes by its length byte at 528.
  const std::string script =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert len(d)%884==0\n"
      "for o in range(0,len(d),884):\n"
      "  r=d[o:o+884]\n"
      "  hc,=struct.unpack_from('<i',r,4)\n"
      "  frm=r[20:92].split(b'\\0')[0].decode()\n"
      "  subj=r[192:264].split(b'\\0')[0].decode()\n"
      "  conf,mid,t=struct.unpack_from('<iid',r,512)\n"
      "  n=r[528]\n"
      "  att=r[529:529+n].decode()\n"
      "  zero=all(b==0 for b in r[784:884])\n"
      "  print(hc,frm+'|'+subj,conf,mid,'%.6f'%t,att,zero)\n";
  int code = -1;
  std::string out;
  ASSERT_EQ(plat::RunAndWait({"/usr/bin/python3", "-c", script, Path("holdmail.idx")}, {}, 60000, &code, &out), 0u);
  ASSERT_EQ(code, 0) << out;
  char want[256];
  // 14:07:09 is 50829 seconds, and 50829 / 86400 = 0.588299 is the day fraction. The first -12
  // comes from the host header, the second from the record's own sort key.
  std::snprintf(want, sizeof want, "-12 Jane Doe|Held for later -12 %d 36955.588299 /srv/files/report.zip True\n",
                r.MailId);
  EXPECT_EQ(out, want);
}

TEST_F(Hold, TextFileNamesAreRightAlignedUpperHex) {
  // Written by hand for an id that is not in the list: the name and text calls go by the file
  // alone. CR LF, a lone LF and a lone CR each have to end a line, and the last line has no end at
  // all.
  kztest::WriteFile(Path("    1A2B.hld"), "one\r\ntwo\nthree\rfour");
  ShortStr<255> name;
  ASSERT_EQ(HoldMailFileName(&name, 0x1A2B), kHoldOk);
  EXPECT_EQ(name.str(), dir.path() + "/    1A2B.hld");
  THoldText* text = nullptr;
  ASSERT_EQ(HoldReadText(0x1A2B, &text), kHoldOk);
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"one", "two", "three", "four"}));
  HoldTextFree(text);
  EXPECT_EQ(HoldMailFileName(&name, 0x1A2C), kHoldNoTextFile);
  // The name still held the path from the call above, so this shows that a failure clears it.
  EXPECT_TRUE(name.empty());
  // A negative id prints its eight digits.
  const int32_t id = Save(1, "x");
  EXPECT_TRUE(std::filesystem::exists(Path(HexName(id))));
}

TEST_F(Hold, SecondInitKeepsTheListAndTakesTheNewDirectory) {
  const int32_t id = Save(4, "first");
  kztest::TempDir other{"holdsvc2"};
  // The backslash has to become "/", or the file name would be joined to a directory that does not
  // exist.
  ShortStr<255> otherDir(other.path() + "\\");  // a backslash ends it too
  ASSERT_EQ(HoldInitList(&otherDir), kHoldOk);
  // The new directory has no index, so a count of 1 means the list was kept and not loaded again.
  EXPECT_EQ(HoldCountList(), 1);
  HoldMailRecord r;
  EXPECT_EQ(HoldReadMail(id, &r), kHoldOk);
  const int32_t id2 = Save(4, "second");
  EXPECT_TRUE(std::filesystem::exists(other.path() + "/" + HexName(id2)));
  EXPECT_FALSE(std::filesystem::exists(Path(HexName(id2))));
  ASSERT_EQ(HoldFreeList(), 0);
  // Both records land in the new directory, including the one saved while the old one was set.
  EXPECT_EQ(std::filesystem::file_size(other.path() + "/holdmail.idx"), 2u * 884u);
  // The list was never saved while the first directory was set, so no index appears there.
  EXPECT_FALSE(std::filesystem::exists(Path("holdmail.idx")));
}

TEST_F(Hold, SavesInOneTickGetTheirOwnIds) {
  // Same clock, same tick: the item count tells them apart; an id freed by a
  // deletion and offered again moves up past the listed one.
  const int32_t a = Save(1, "a");
  const int32_t b = Save(1, "b");
  EXPECT_NE(a, b);
  ASSERT_EQ(HoldDeleteMail(a), kHoldOk);
  // One item is left after the deletion, so the sum is 983806231 again; b holds that id, and c
  // becomes 983806232.
  const int32_t c = Save(1, "c");  // offered b's id again (one item listed), moved up
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(HoldCountList(), 2);
  HoldMailRecord r;
  ASSERT_EQ(HoldReadMail(b, &r), kHoldOk);
  EXPECT_STREQ(r.Header.Subject, "b");
  ASSERT_EQ(HoldReadMail(c, &r), kHoldOk);
  EXPECT_STREQ(r.Header.Subject, "c");
  // The whole part counts days, 36955 being 5 March 2001, and the fraction is the local time of
  // day.
  EXPECT_DOUBLE_EQ(r.SaveTime, 36955.0 + (14 * 3600 + 7 * 60 + 9) / 86400.0);
}

TEST_F(Hold, DeletionReachesTheIndexAtFree) {
  const int32_t a = Save(2, "a");
  const int32_t b = Save(2, "b");
  ASSERT_EQ(HoldSaveList(), 0);
  ASSERT_EQ(HoldDeleteMail(a), kHoldOk);
  // The text file goes at once, while the saved index still holds both records until the free.
  EXPECT_FALSE(std::filesystem::exists(Path(HexName(a))));
  THoldText* text = nullptr;
  EXPECT_EQ(HoldReadText(a, &text), kHoldNoTextFile);
  ASSERT_EQ(HoldFreeList(), 0);
  // The deletion alone marked the list as changed; without that the free would skip the save and
  // leave two records.
  EXPECT_EQ(std::filesystem::file_size(Path("holdmail.idx")), 884u);
  ASSERT_EQ(HoldInitList(&dirStr), kHoldOk);
  EXPECT_EQ(Listed(), (std::vector<std::pair<int32_t, int32_t>>{{2, b}}));
  EXPECT_NE(HoldGetItem(b), nullptr);
  EXPECT_EQ(HoldGetItem(b)->MailId, b);
}

TEST_F(Hold, FailedIndexSaveKeepsTheOldFile) {
  Save(5, "a");
  ASSERT_EQ(HoldSaveList(), 0);
  const std::string before = kztest::ReadFile(Path("holdmail.idx"));
  // A directory under the work file's name makes the write fail before the rename, so the real
  // index is not touched.
  std::filesystem::create_directory(Path("holdmail.idx.tmp"));
  Save(5, "b");
  EXPECT_NE(HoldSaveList(), 0);
  EXPECT_NE(HoldGetError(), 0);
  EXPECT_EQ(kztest::ReadFile(Path("holdmail.idx")), before);
  // Still changed: the next save, once the way is clear, writes both.
  std::filesystem::remove(Path("holdmail.idx.tmp"));
  // The failed save must leave the list marked as changed, or this free would write nothing and
  // lose the second record.
  ASSERT_EQ(HoldFreeList(), 0);
  EXPECT_EQ(std::filesystem::file_size(Path("holdmail.idx")), 2u * 884u);
}

TEST_F(Hold, IndexThatCannotBeReadIsNotWrittenOver) {
  HoldFreeList();
  kztest::TempDir bad{"holdsvc-bad"};
  // A directory in the index's place is found but cannot be read as a file, which is a different
  // case from a missing index.
  std::filesystem::create_directory(bad.path() + "/holdmail.idx");
  ShortStr<255> badDir(bad.path() + "/");
  ASSERT_EQ(HoldInitList(&badDir), kHoldOk);
  const int32_t err = HoldGetError();
  EXPECT_NE(err, 0);
  // 2 would mean a missing file, and such a list may be saved; a file that is there but unreadable
  // must block the save.
  EXPECT_NE(err, 2);
  Save(1, "new");
  // HoldGetError has already cleared the last error, so the refusal has to come from the read
  // error the list keeps separately.
  EXPECT_EQ(HoldSaveList(), err);
  EXPECT_TRUE(std::filesystem::is_directory(bad.path() + "/holdmail.idx"));
}

TEST_F(Hold, ShortTailOfAnIndexIsIgnored) {
  Save(9, "whole");
  ASSERT_EQ(HoldFreeList(), 0);
  std::string idx = kztest::ReadFile(Path("holdmail.idx"));
  // 100 bytes are less than one 884-byte record, so they must not turn into a second item.
  kztest::WriteFile(Path("holdmail.idx"), idx + std::string(100, 'x'));
  ASSERT_EQ(HoldInitList(&dirStr), kHoldOk);
  EXPECT_EQ(HoldCountList(), 1);
}

// The library bound only by dlopen: the answers before a directory is set, and
// the list written by the exit routine when dlclose unloads it.
TEST(HoldUnload, DlcloseWritesTheIndex) {
  kztest::TempDir dir{"holdsvc-dl"};
  int code = -1;
  std::string out;
  // Run as a child process, because this program calls the exports directly and could not show the
  // library being unloaded.
  ASSERT_EQ(plat::RunAndWait({std::string(KZ_BIN_DIR) + "/holdsvc_dlopen_check",
                              std::string(KZ_BIN_DIR) + "/libholdsvc.so", dir.path()},
                             {}, 60000, &code, &out),
            0u);
  ASSERT_EQ(code, 0) << out;
  std::map<std::string, std::string> a;
  std::istringstream in(out);
  // Splits the output at white space and keeps the "name=value" words; a name that was not printed
  // reads as empty and fails its comparison.
  for (std::string w; in >> w;)
    if (size_t eq = w.find('='); eq != std::string::npos) a[w.substr(0, eq)] = w.substr(eq + 1);
  for (const char* k : {"save", "read", "delete", "text", "name", "first", "init-empty"}) EXPECT_EQ(a[k], "-6") << k;
  // These two calls test only for the list, not for the directory, so they answer -7 where the
  // others answer -6.
  EXPECT_EQ(a["next"], "-7");
  EXPECT_EQ(a["savelist"], "-7");
  EXPECT_EQ(a["count"], "0");
  EXPECT_EQ(a["empty"], "1");
  EXPECT_EQ(a["error"], "0");
  EXPECT_EQ(a["item"], "null");
  EXPECT_EQ(a["init"], "0");
  EXPECT_EQ(a["saved"], "0");
  EXPECT_EQ(a["unloaded"], "1");
  // Exactly one record: the early saves were refused, and the unload wrote the one that was
  // accepted.
  EXPECT_EQ(a["index-size"], "884");
  const int32_t id = static_cast<int32_t>(std::stol(a["id"]));
  // The id printed by the child leads to its text file, which was written at the save and outlives
  // the unload.
  EXPECT_EQ(kztest::ReadFile(dir.path() + "/" + HexName(id)), "held before the unload\r\n");
}

}  // namespace

// The line's record of what the remote confirmed: items read back as written
// whatever bytes their paths hold, only whole lines count, and the file is
// the owner's alone.
#include "mailer/sentrec.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/kztest.h"

namespace {

TEST(SentRecord, ItemsReadBackAsWrittenWhateverTheirPaths) {
  kztest::TempDir dir("sentrec");
  const std::string path = dir / "OUT5.SNT";
  const std::vector<TSentItem> items = {
      {"#/srv/kz/OUT5/0A1B2C3D.PKT", "", 1234, 900, {}},
      {"/srv/kz/FILES/with blank and %41 and\ttab.bin", "OK2KILL", 5000000000ull, 1, {2049, 1234567, 1750000000123456789}},
      {"/srv/kz/OUT/0001ABCD.MO0", "OK2TRUNC", 0, 4294967295u, {1, 2, 0}},
      {std::string("/srv/kz/FILES/line\nend\r\x01\x7f\xc3\xa9.bin"), "", 7, 7, {}},
  };
  std::string why;
  for (const TSentItem& it : items) ASSERT_TRUE(AppendSentRecord(path, it, why)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it names mail";

  std::vector<TSentItem> back;
  bool damaged = true;
  ASSERT_TRUE(ReadSentRecord(path, back, damaged, why)) << why;
  EXPECT_FALSE(damaged);
  ASSERT_EQ(back.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(back[i].key, items[i].key) << i;
    EXPECT_EQ(back[i].tag, items[i].tag) << i;
    EXPECT_EQ(back[i].size, items[i].size) << i;
    EXPECT_EQ(back[i].cps, items[i].cps) << i;
    EXPECT_EQ(back[i].file.dev, items[i].file.dev) << i;
    EXPECT_EQ(back[i].file.ino, items[i].file.ino) << i;
    EXPECT_EQ(back[i].file.mtimeNs, items[i].file.mtimeNs) << i;
  }
  ASSERT_TRUE(RemoveSentRecord(path));
  ASSERT_TRUE(ReadSentRecord(path, back, damaged, why)) << "no record: nothing confirmed";
  EXPECT_TRUE(back.empty());
  EXPECT_FALSE(damaged);
  EXPECT_TRUE(RemoveSentRecord(path)) << "gone already";
}

// What a crash can leave of the last line, and lines damaged otherwise: the
// items before the damage stand, nothing after it does.
TEST(SentRecord, DamageEndsTheItems) {
  struct Case {
    const char* what;
    void (*spoil)(std::string& text);
  };
  const Case cases[] = {
      {"the last line cut short", [](std::string& t) { t.resize(t.size() - 3); }},
      {"the last line without its end", [](std::string& t) { t.pop_back(); }},
      {"a byte of the second line changed", [](std::string& t) { t[t.find('\n') + 20] ^= 0x20; }},
      {"zeros after the lines", [](std::string& t) { t += std::string(4096, '\0'); }},
      {"a line of another format", [](std::string& t) { t += "sent 12 /srv/kz/X.PKT\n"; }},
      {"a size that is no number", [](std::string& t) {
         // A well-formed CRC over a bad body.
         t = t.substr(0, t.find('\n') + 1) + "00000000 12x 1 - - /X\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kztest::TempDir dir("sentrec");
    const std::string path = dir / "OUT5.SNT";
    std::string why;
    ASSERT_TRUE(AppendSentRecord(path, {"#/a/FIRST.PKT", "", 10, 1, {}}, why)) << why;
    ASSERT_TRUE(AppendSentRecord(path, {"/a/SECOND.MO0", "OK2KILL", 20, 2, {5, 6, 7}}, why)) << why;
    std::string text = kztest::ReadFile(path);
    c.spoil(text);
    kztest::WriteFile(path, text);
    std::vector<TSentItem> back;
    bool damaged = false;
    ASSERT_TRUE(ReadSentRecord(path, back, damaged, why)) << why;
    EXPECT_TRUE(damaged);
    ASSERT_GE(back.size(), 1u);
    EXPECT_EQ(back[0].key, "#/a/FIRST.PKT");
    const bool secondStands = std::string(c.what).rfind("zeros", 0) == 0 || std::string(c.what).rfind("a line of", 0) == 0;
    EXPECT_EQ(back.size(), secondStands ? 2u : 1u);
  }
}

// A confirmed file is the one the record names only while nothing else took
// its name: rewritten in place, replaced by a new file, grown or touched, it
// is another; gone, or without a known identity, it is not.
TEST(SentRecord, AFileChangedSinceItWentIsKnown) {
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    bool changed;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, false},
      {"gone", [](const std::string& p) { ::unlink(p.c_str()); }, false},
      {"a new file under its name", [](const std::string& p) {
         // Made while the old one still holds its inode, of the same size.
         kztest::WriteFile(p + ".new", "bundle one");
         ::rename((p + ".new").c_str(), p.c_str());
       }, true},
      {"grown", [](const std::string& p) { kztest::WriteFile(p, "bundle one and more"); }, true},
      {"touched", [](const std::string& p) {
         const struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
         ::utimensat(AT_FDCWD, p.c_str(), t, 0);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kztest::TempDir dir("sentrec");
    const std::string path = dir / "0001ABCD.MO0";
    kztest::WriteFile(path, "bundle one");
    const TSentItem item{path, "OK2KILL", 10, 100, IdentityOf(path)};
    ASSERT_TRUE(item.file.Known());
    c.change(path);
    EXPECT_EQ(ChangedSinceSent(path, item), c.changed);
    TSentItem unknown = item;
    unknown.file = {};
    EXPECT_FALSE(ChangedSinceSent(path, unknown));
  }
}

// A record that is no regular file (a link planted in its place) is refused,
// never written through.
TEST(SentRecord, ALinkInItsPlaceIsRefused) {
  kztest::TempDir dir("sentrec");
  const std::string target = dir / "elsewhere";
  kztest::WriteFile(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "OUT5.SNT").c_str()), 0);
  std::string why;
  EXPECT_FALSE(AppendSentRecord(dir / "OUT5.SNT", {"/a/B.PKT", "", 1, 1, {}}, why));
  EXPECT_NE(why.find("OUT5.SNT"), std::string::npos) << why;
  EXPECT_EQ(kztest::ReadFile(target), "precious");
  std::vector<TSentItem> back;
  bool damaged = false;
  EXPECT_FALSE(ReadSentRecord(dir / "OUT5.SNT", back, damaged, why));
}

}  // namespace

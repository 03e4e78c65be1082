// The multi-post file, the copy-line processor and the posting loop.
#include "tools/createnewmail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// A directory of its own for each test, removed with the object. The file goes first, because
// rmdir fails on a directory that is not empty.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kzmpostXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    ::unlink((path + "/" + kMultiPostName).c_str());
    ::rmdir(path.c_str());
  }
};

// Binary, so the bytes can be compared with a golden image. A file that cannot be opened gives an
// empty string.
std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A record laid out by hand, byte by byte, so a change of the struct shows.
void PutRecord(std::string& img, size_t at, int32_t conf, const std::string& to, uint16_t z, uint16_t n, uint16_t f,
               uint16_t p, int32_t attr) {
  // Low byte first. The offsets count from the start of the record at AT, and the image must
  // already be large enough, since nothing here extends it.
  auto put16 = [&](size_t o, uint16_t v) {
    img[at + o] = char(v & 0xFF);
    img[at + o + 1] = char(v >> 8);
  };
  // Shifts the value as unsigned, which also puts a negative number down in its two's complement
  // bytes.
  auto put32 = [&](size_t o, int32_t v) {
    for (int i = 0; i < 4; ++i) img[at + o + size_t(i)] = char((uint32_t(v) >> (8 * i)) & 0xFF);
  };
  put32(0, conf);
  // The name is a length byte at 4 and up to 255 characters from 5, which fills the space up to
  // the address at 260.
  img[at + 4] = char(to.size());
  std::memcpy(&img[at + 5], to.data(), to.size());
  put16(260, z);
  put16(262, n);
  put16(264, f);
  put16(266, p);
  put32(268, attr);
}

class CopyLines : public ::testing::Test {
 protected:
  // The message the copy tests start from; its 6 in Attribute is what a copy without flag words
  // inherits.
  TCopyLineMessage Netmail() {
    TCopyLineMessage m;
    m.Conference = 1;
    m.Netmail = true;
    m.ToName = "Jim Smith";
    m.Dest = TFtnAddr{2, 3, 4, 5};
    m.Attribute = 2 | 4;  // Immediate, Direct
    return m;
  }
  bool Run(std::vector<std::string>& text, const TCopyLineMessage& m) {
    return ProcessCopyLines(text, m, file, lookup, [this](const std::string& s) { shown.push_back(s); });
  }
  // Uses EXPECT for the error because ASSERT works only in functions that return void.
  std::vector<TMultiPostRec> Records() {
    int error = 0;
    auto r = file.ReadAll(error);
    EXPECT_EQ(error, 0);
    return r;
  }

  // Must stay above file: members are initialised in the order of declaration, and file takes its
  // path from dir.
  TempDir dir;
  TMultiPostFile file{dir.path};
  // Knows a single name and leaves the address alone for others, so a copy line with another bare
  // name is unresolved in netmail.
  TSysopLookup lookup = [](const std::string& name, TFtnAddr& addr) {
    if (name != "Joe Sysop") return false;
    addr = TFtnAddr{2, 280, 7, 0};
    return true;
  };
  std::vector<std::string> shown;
};

TEST_F(CopyLines, CarbonCopyWritesTheGoldenImage) {
  std::vector<std::string> text = {"cc: Jim Smith@2:280/1 *CK", "Hello"};
  ASSERT_TRUE(Run(text, Netmail()));
  // Two records of 784 bytes: the original message first, then its copy.
  std::string golden(2 * 784, '\0');
  PutRecord(golden, 0, 1, "Jim Smith", 2, 3, 4, 5, 6);
  // Crash set, Immediate and Hold cleared, Kill/Sent set, Direct kept: 1024 + 16 + 4.
  PutRecord(golden, 784, 1, "Jim Smith", 2, 280, 1, 0, 1044);
  EXPECT_EQ(ReadFile(file.Path()), golden);
  // The copied line comes back with a "*" in front and without its flag word, below a new line
  // that names the original recipient.
  EXPECT_EQ(text, (std::vector<std::string>{"*Original Copy To: Jim Smith, (2:3/4.5)", "*cc: Jim Smith@2:280/1", "Hello"}));
  EXPECT_TRUE(shown.empty());
}

TEST_F(CopyLines, TargetsAndFlagWords) {
  struct Case {
    const char* line;
    bool netmail;
    // the copy's record: none when the line is not a valid copy
    bool record;
    const char* name;
    TFtnAddr addr;
    int32_t attr;
    const char* lineAfter;  // nullptr: removed
  };
  // An address without a name goes to "Sysop", and a name without an address is looked up; outside
  // netmail the bare name is enough. A "cc:" line that cannot be resolved stays as typed, while an
  // "ml:" line is removed whether it is valid or not.
  const Case cases[] = {
      {"CC: 2:280/1", true, true, "Sysop", {2, 280, 1, 0}, 6, "*cc: Sysop@2:280/1"},
      {"cc:   Joe Sysop", true, true, "Joe Sysop", {2, 280, 7, 0}, 6, "*cc: Joe Sysop@2:280/7"},
      {"cc: Nobody Known", true, false, "", {}, 0, "cc: Nobody Known"},
      {"cc: Jim Smith@nowhere", true, false, "", {}, 0, "cc: Jim Smith@nowhere"},
      {"cc:", true, false, "", {}, 0, "cc:"},
      {"cc: 2:280/1 *i", true, true, "Sysop", {2, 280, 1, 0}, 6, "*cc: Sysop@2:280/1"},
      {"cc: 2:280/1,*hr", true, true, "Sysop", {2, 280, 1, 0}, 1, "*cc: Sysop@2:280/1"},
      {"cc: Some One", false, true, "Some One", {}, 0, "*cc: Some One"},
      {"ml: 2:280/1", true, true, "Sysop", {2, 280, 1, 0}, 6, nullptr},
      {"ML: Nobody Known", true, false, "", {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts each case without the file, or the records of the case before would be counted again.
    file.Remove();
    TCopyLineMessage m = Netmail();
    if (!c.netmail) {
      m.Netmail = false;
      m.Dest = TFtnAddr{};
      m.Attribute = 0;
    }
    std::vector<std::string> text = {c.line, "body"};
    ASSERT_TRUE(Run(text, m));
    const auto recs = Records();
    // The original's record is written even when the copy line is not valid, so the file then
    // holds one record and not none.
    ASSERT_EQ(recs.size(), c.record ? 2u : 1u);
    if (c.record) {
      EXPECT_EQ(recs[1].ToName.str(), c.name);
      EXPECT_EQ(recs[1].DestAddr, c.addr);
      EXPECT_EQ(recs[1].Attributes, c.attr);
      // These copies carry no extra line in their record; what there is to say stands in the text.
      EXPECT_EQ(recs[1].ExtraLine1.size(), 0u);
    }
    if (c.lineAfter) {
      ASSERT_EQ(text.size(), 3u);
      EXPECT_EQ(text[0].rfind("*Original Copy To: ", 0), 0u);
      EXPECT_EQ(text[1], c.lineAfter);
    } else {
      EXPECT_EQ(text, std::vector<std::string>{"body"});
    }
  }
}

TEST_F(CopyLines, BlindCopyLeavesTheTextAndCarriesTheNotes) {
  std::vector<std::string> text = {"cc: 2:280/1", "bc: Joe Sysop", "body", "cc: not at the top"};
  ASSERT_TRUE(Run(text, Netmail()));
  // With a blind copy among the lines, the note about the original recipient is missing from the
  // text and travels in that copy's record instead. The last "cc:" stays plain text because it
  // comes after the body has begun.
  EXPECT_EQ(text, (std::vector<std::string>{"*cc: Sysop@2:280/1", "body", "cc: not at the top"}));
  const auto recs = Records();
  // The original, the "cc:" copy and the blind copy, in this order.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].ExtraLine1.size(), 0u);
  EXPECT_EQ(recs[2].ExtraLine1.str(), "*Original Copy To: Jim Smith, (2:3/4.5)");
  EXPECT_EQ(recs[2].ExtraLine2.str(), "*BLIND COPY! No one is aware you have received a copy of this message.");
}

TEST_F(CopyLines, NoCopyLinesNoFile) {
  // The first line is no copy line, so the search ends there and the one below is not found. The
  // answer is false and no file is made.
  std::vector<std::string> text = {"body", "cc: 2:280/1"};
  EXPECT_FALSE(Run(text, Netmail()));
  EXPECT_FALSE(file.Exists());
  EXPECT_EQ(text.size(), 2u);
}

TEST_F(CopyLines, UnwritableFileIsReportedOnceAndTheLinesStay) {
  // The directory does not exist, so the file cannot be created; error 2 is the system's "no such
  // file or directory". Two copy lines still give a single message.
  TMultiPostFile missing(dir.path + "/no-such-dir");
  std::vector<std::string> text = {"cc: 2:280/1", "bc: 2:280/2", "body"};
  const auto before = text;
  EXPECT_FALSE(ProcessCopyLines(text, Netmail(), missing, lookup, [this](const std::string& s) { shown.push_back(s); }));
  EXPECT_EQ(shown, std::vector<std::string>{"Error 2 Writing to Multipost"});
  EXPECT_EQ(text, before);
  EXPECT_FALSE(missing.Exists());
}

TEST(MultiPostFile, TaggedConferences) {
  TempDir dir;
  TMultiPostFile file(dir.path);
  // Records the conferences asked about, so that the last part can show that none was.
  std::vector<int32_t> described;
  auto describe = [&](int32_t n, TConfDesc& d) {
    described.push_back(n);
    if (n == 99) return false;
    std::snprintf(d.Name, sizeof d.Name, "CONF%d", n);
    return true;
  };
  std::vector<std::string> errors;
  auto hostError = [&](const std::string& c, uint32_t) { errors.push_back(c); };
  TConfDesc conf{};

  // The description handed back is that of the first tagged conference, 7, while the file gets one
  // record per tag in the order given.
  ASSERT_TRUE(WriteMultiPostFile(file, {7, 3, 9}, 1, describe, conf, hostError));
  EXPECT_STREQ(conf.Name, "CONF7");
  int error = 0;
  auto recs = file.ReadAll(error);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].Conference, 3);
  // The third record, read from byte 1568 on. It holds the conference number alone; name, address
  // and attributes are zero.
  std::string golden(784, '\0');
  PutRecord(golden, 0, 9, "", 0, 0, 0, 0, 0);
  EXPECT_EQ(ReadFile(file.Path()).substr(2 * 784), golden);

  // One tag: posted there once, no file; none: the selected row.
  ASSERT_TRUE(WriteMultiPostFile(file, {4}, 1, describe, conf, hostError));
  EXPECT_STREQ(conf.Name, "CONF4");
  // The three-record file of the call before is gone as well, so it cannot be posted along with
  // this message.
  EXPECT_FALSE(file.Exists());
  ASSERT_TRUE(WriteMultiPostFile(file, {}, 5, describe, conf, hostError));
  EXPECT_STREQ(conf.Name, "CONF5");
  EXPECT_TRUE(errors.empty());

  EXPECT_FALSE(WriteMultiPostFile(file, {99}, 1, describe, conf, hostError));
  // A conference that the host does not describe is reported once and the call answers false.
  EXPECT_EQ(errors, std::vector<std::string>{"CreateNewMail"});

  // A file that cannot be created: nothing described, nothing shown.
  TMultiPostFile missing(dir.path + "/no-such-dir");
  // Emptied because the calls above have already filled it.
  described.clear();
  EXPECT_FALSE(WriteMultiPostFile(missing, {1, 2}, 1, describe, conf, hostError));
  EXPECT_TRUE(described.empty());
  // Still the one error of conference 99; the failed file added none.
  EXPECT_EQ(errors.size(), 1u);
}

// One call of the store function as it arrived: the conference, the fields of the message at that
// moment and the two note lines.
struct Post {
  int32_t conf;
  std::string to;
  TFtnAddr dest;
  int32_t attr;
  std::string note1, note2;
};

TEST(MultiPostFile, PostingLoop) {
  TempDir dir;
  TMultiPostFile file(dir.path);
  std::vector<Post> posts;
  // Stands in for the real store: it counts in the record as that one does, and answers false for
  // conference 8 after noting the call.
  auto store = [&](int32_t conf, const TConfDesc&, TNewMsgRec& r, const std::string& n1, const std::string& n2) {
    posts.push_back({conf, r.ToName, r.Dest, r.Attribute, n1, n2});
    ++r.StoreCount;
    return conf != 8;
  };
  auto describe = [](int32_t n, TConfDesc&) { return n != 6; };
  std::vector<std::string> shown;
  auto show = [&](const std::string& s) { shown.push_back(s); };
  TNewMsgRec rec;
  rec.ToName = "Jim Smith";
  rec.Dest = TFtnAddr{2, 3, 4, 5};
  rec.Attribute = 6;

  // Without the file: once, into the target.
  EXPECT_TRUE(PostMultiPost(file, rec, 1, TConfDesc{}, describe, store, show));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].conf, 1);

  posts.clear();
  // Zeroed, so b and d keep an empty name, a zero address and no attributes.
  TMultiPostRec a{}, b{}, c{}, d{};
  a.Conference = 1;
  a.ToName = "Jim Smith";
  a.DestAddr = rec.Dest;
  a.Attributes = 6;
  b.Conference = 6;  // not described: passed over
  c.Conference = 1;
  c.ToName = "Sysop";
  c.DestAddr = TFtnAddr{2, 280, 1, 0};
  c.Attributes = 1044;
  c.ExtraLine1 = "note 1";
  c.ExtraLine2 = "note 2";
  d.Conference = 8;
  for (const auto& r : {a, b, c, d}) ASSERT_EQ(file.Append(r), 0);
  {
    // Five bytes are far less than a record of 784, so reading after the fourth record fails. The
    // complete records before them are still posted.
    std::ofstream tail(file.Path(), std::ios::binary | std::ios::app);
    tail << "short";
  }
  EXPECT_FALSE(PostMultiPost(file, rec, 1, TConfDesc{}, describe, store, show));  // the last store failed
  // Records a, c and d; b was passed over without ending the loop.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].to, "Sysop");
  EXPECT_EQ(posts[1].dest, (TFtnAddr{2, 280, 1, 0}));
  EXPECT_EQ(posts[1].attr, 1044);
  EXPECT_EQ(posts[1].note1, "note 1");
  EXPECT_EQ(posts[1].note2, "note 2");
  EXPECT_EQ(posts[2].to, "Jim Smith");  // an empty name keeps the message's
  EXPECT_EQ(posts[2].conf, 8);
  // A tagged conference's record names no address: the netmail keeps its own.
  EXPECT_EQ(posts[2].dest, rec.Dest);
  // Record d follows c, which had 1044, yet gets the message's own 6: the values of one copy do
  // not carry over to the next.
  EXPECT_EQ(posts[2].attr, 6);
  // One store without the file and three with it, all counted in the caller's record.
  EXPECT_EQ(rec.StoreCount, 4);
  EXPECT_EQ(shown, std::vector<std::string>{"I/O Error 5 with MultiPost File"});
  // The file is removed after the loop even though a store failed and the read ended in an error,
  // so a later message does not find its records.
  EXPECT_FALSE(file.Exists());
}

}  // namespace

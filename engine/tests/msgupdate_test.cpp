// Kludge edits of stored messages and their rewrite for new addresses and flags.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/fidomsg.h"
#include "tests/support/kztest.h"

using kztest::ReadFile;
using kztest::TempDir;
using kztest::WriteFile;

namespace {

// The struct starts zeroed, so fields not set here are equal in each header. The tests compare
// whole headers as raw bytes and rely on that.
TFidoMsgHeader Header(const char* subject) {
  TFidoMsgHeader h{};
  SetFidoMsgField(h.FromName, sizeof h.FromName, "Sysop");
  SetFidoMsgField(h.ToName, sizeof h.ToName, "Other");
  SetFidoMsgField(h.Subject, sizeof h.Subject, subject);
  return h;
}

// Lays out a stored message as the tests expect it on disk: the raw header bytes, the text, then
// one NUL.
std::string Image(const TFidoMsgHeader& h, const std::string& text) {
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + text + std::string(1, '\0');
}

// Undoes Image. Just one NUL is taken off, so a doubled terminator would stay in the result and
// fail the comparison with the expected text.
std::string TextOf(const std::string& image) {
  std::string t = image.substr(sizeof(TFidoMsgHeader));
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '\0');
  t.pop_back();
  return t;
}

}  // namespace

TEST(SetMsgKludge, Cases) {
  struct Case {
    const char* name;
    std::string text;
    // Begins with the \x01 byte. The literals below are split before FLAGS because F is a hex
    // digit and would otherwise be read as part of the escape.
    std::string kludge;
    // Matters when the kludge is missing: with false, "body" stays "body" although a line is
    // given.
    bool add;
    // A replacement takes over the old line's end, and an empty one removes the line together with
    // its CR or CRLF. A missing kludge goes to the front, with CRLF added unless the line brings
    // its own CR.
    std::string line;
    // The return value tells whether the kludge was there, not whether the text changed: "missing
    // added" changes it and still expects false.
    bool found;
    std::string expected;
  } cases[] = {
      {"middle", "\x01MSGID: 1:2/3 1\r\x01" "FLAGS IMM\r\x01PID: x\rbody", "\x01" "FLAGS", true, "\x01" "FLAGS DIR", true,
       "\x01MSGID: 1:2/3 1\r\x01" "FLAGS DIR\r\x01PID: x\rbody"},
      {"removed with crlf", "\x01" "FLAGS IMM\r\n\x01PID: x\r\nbody", "\x01" "FLAGS", true, "", true,
       "\x01PID: x\r\nbody"},
      {"removed with cr", "a\r\x01" "FLAGS IMM\rbody", "\x01" "FLAGS", false, "", true, "a\rbody"},
      {"missing added", "\x01PID: x\rbody", "\x01INTL", true, "\x01INTL 2:4/5 1:2/3", false,
       "\x01INTL 2:4/5 1:2/3\r\n\x01PID: x\rbody"},
      {"missing added keeps its cr", "body", "\x01TOPT", true, "\x01TOPT 3\r", false, "\x01TOPT 3\rbody"},
      {"missing not added", "body", "\x01TOPT", false, "\x01TOPT 3", false, "body"},
      {"missing empty line", "body", "\x01" "FLAGS", true, "", false, "body"},
      {"last line without end", "body\r\x01" "FLAGS IMM", "\x01" "FLAGS", true, "\x01" "FLAGS KFS", true,
       "body\r\x01" "FLAGS KFS"},
      {"last line removed", "body\r\x01" "FLAGS IMM", "\x01" "FLAGS", true, "", true, "body\r"},
  };
  for (auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(SetMsgKludge(text, c.kludge, c.add, c.line), c.found) << c.name;
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(UpdateMsgFile, GoldenTexts) {
  struct Case {
    const char* name;
    std::string text;
    // Zone, net, node, point. INTL names the destination first, so 1:2/3 to 2:4/5 gives "INTL
    // 2:4/5 1:2/3". Within one zone none is added, but an existing one is rewritten.
    TFtnAddr from, to;
    // Shows up in the FLAGS line: 2 gives IMM, 4 | 32 gives KFS DIR, and 1 drops an existing IMM
    // line without writing a new one.
    uint32_t flags;
    std::string expected;
  } cases[] = {
      {"zones differ", "\x01MSGID: 1:2/3 0badcafe\r\nhello\r\n", {1, 2, 3, 0}, {2, 4, 5, 0}, 0,
       "\x01INTL 2:4/5 1:2/3\r\n\x01MSGID: 1:2/3 0badcafe\r\nhello\r\n"},
      {"hold instead of immediate", "\x01" "FLAGS IMM\r\n\x01MSGID: 2:200/1 12345678\r\nhi\r\n", {2, 200, 1, 0},
       {2, 200, 2, 0}, 1, "\x01MSGID: 2:200/1 12345678\r\nhi\r\n"},
      {"new origin keeps the serial", "\x01MSGID: 2:200/1 12345678\rhi", {2, 200, 7, 0}, {2, 200, 2, 0}, 4 | 32,
       "\x01" "FLAGS KFS DIR\r\n\x01MSGID: 2:200/7 12345678\rhi"},
      {"stale intl rewritten", "\x01INTL 1:2/3 1:2/4\r\x01TOPT 9\rhi", {2, 200, 1, 0}, {2, 200, 3, 0}, 0,
       "\x01INTL 2:200/3 2:200/1\rhi"},
      {"point destination", "hi", {2, 200, 1, 0}, {2, 200, 3, 7}, 2,
       "\x01" "FLAGS IMM\r\n\x01TOPT 7\r\nhi"},
      {"point origin", "\x01" "FMPT 3\rhi", {2, 200, 1, 4}, {2, 200, 3, 0}, 0, "\x01" "FMPT 4\rhi"},
  };
  TempDir dir("kzmsgupd");
  for (auto& c : cases) {
    const std::string path = dir / "1.msg";
    WriteFile(path, Image(Header("old"), c.text));
    TFidoMsgHeader h = Header("new subject");
    ASSERT_TRUE(UpdateMsgFile(path, h, c.from, c.flags, c.to)) << c.name;
    const std::string now = ReadFile(path);
    // The header is stored byte for byte as passed; addresses and flags change only the kludges in
    // the text.
    EXPECT_EQ(now.substr(0, sizeof h), std::string(reinterpret_cast<const char*>(&h), sizeof h)) << c.name;
    EXPECT_EQ(TextOf(now), c.expected) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "1.msg.$$$"));
}

// The rewritten message is its owner's alone whatever the umask, and its
// work file is made anew: one a killed edit left is replaced, and a link in
// its place is not written through.
TEST(UpdateMsgFile, TheNewMessageIsPrivateAndItsWorkFileMadeAnew) {
  TempDir dir("kzmsgupd");
  const mode_t mask = ::umask(022);
  struct Restore {
    mode_t mask;
    // Runs on an early return from a failed ASSERT too; the umask belongs to the whole process and
    // would otherwise carry over into later tests.
    ~Restore() { ::umask(mask); }
  } restore{mask};
  const std::string path = dir / "7.msg", outside = dir / "outside.txt";
  WriteFile(outside, "not to be touched");
  for (const char* left : {"nothing", "a killed edit's work file", "a link"}) {
    SCOPED_TRACE(left);
    WriteFile(path, Image(Header("old"), "\x01MSGID: 2:200/1 12345678\rHello\r"));
    // The old file starts readable by all in each pass, so the 0600 checked below can't have been
    // inherited from it.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::filesystem::remove(path + ".$$$");
    if (std::string(left) == "a link") {
      ASSERT_EQ(::symlink(outside.c_str(), (path + ".$$$").c_str()), 0);
    }
    if (std::string(left) == "a killed edit's work file") WriteFile(path + ".$$$", "half a message");
    ASSERT_TRUE(UpdateMsgFile(path, Header("new"), {2, 200, 1, 0}, 4, {2, 200, 2, 0}));
    struct stat st {};
    // lstat doesn't follow links, so a link moved into the message's place would fail the
    // regular-file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(TextOf(ReadFile(path)).find("\x01" "FLAGS DIR"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".$$$")));
    EXPECT_EQ(ReadFile(outside), "not to be touched");
  }
}

TEST(UpdateMsgFile, FailuresLeaveTheOldFile) {
  TempDir dir("kzmsgupd");
  EXPECT_FALSE(UpdateMsgFile(dir / "none.msg", Header("x"), {2, 200, 1, 0}, 0, {2, 200, 2, 0}));
  WriteFile(dir / "short.msg", "only a few bytes");
  EXPECT_FALSE(UpdateMsgFile(dir / "short.msg", Header("x"), {2, 200, 1, 0}, 0, {2, 200, 2, 0}));
  EXPECT_EQ(ReadFile(dir / "short.msg"), "only a few bytes");
}

// One undisturbed update supplies the expected result; then children doing the same update are
// killed at random moments, and the file must equal one of the two whole images.
TEST(UpdateMsgFile, KilledAnywhereLeavesTheOldOrTheNewMessage) {
  TempDir dir("kzmsgupd");
  const std::string path = dir / "5.msg";
  std::string body;
  // About 209 KB of text, so that the rewrite lasts long enough for kills to land inside it.
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\r";
  const std::string before = Image(Header("old"), "\x01MSGID: 2:200/1 12345678\r" + body);
  WriteFile(path, before);
  ASSERT_TRUE(UpdateMsgFile(path, Header("new"), {1, 2, 3, 0}, 2, {2, 4, 5, 0}));
  const std::string after = ReadFile(path);
  ASSERT_NE(after, before);

  auto t0 = std::chrono::steady_clock::now();
  WriteFile(path, before);
  ASSERT_TRUE(UpdateMsgFile(path, Header("new"), {1, 2, 3, 0}, 2, {2, 4, 5, 0}));
  const long us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 rng(4040);
  // Reaches a quarter past the measured time plus 50 µs: for 1000 µs the range is 0 to 1300, so
  // kills can also come after the update is done.
  std::uniform_int_distribution<long> delay(0, us + us / 4 + 50);
  for (int round = 0; round < 40; ++round) {
    WriteFile(path, before);
    pid_t pid = ::fork();
    // _exit keeps the child from running the test program's exit handlers and flushing its copied
    // output buffers.
    if (pid == 0) _exit(UpdateMsgFile(path, Header("new"), {1, 2, 3, 0}, 2, {2, 4, 5, 0}) ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    // Not checked, as a child may be killed or finish first. Waiting for it ensures that it no
    // longer writes when the file is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = ReadFile(path);
    ASSERT_TRUE(now == before || now == after) << "round " << round << ": " << now.size() << " bytes";
    TFidoMsg msg;
    EXPECT_EQ(ReadFidoMsg(path, msg), 0u);
  }
}

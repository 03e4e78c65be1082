// Interop with Debian's crashmail: packets we write are tossed by crashmail into
// *.MSG areas, and packets crashwrite makes are read by TPktFile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "common/datelib.h"
#include "ftn/pktlib.h"
#include "ftn/tests/crashmail_util.h"
#include "ftn/tests/pkt_test_util.h"
#include "platform/files.h"

using namespace crashtest;
using namespace pkttest;
namespace fs = std::filesystem;

namespace {

// Looks in three fixed directories, whereas RunPeer searches PATH.
bool HaveProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// The search goes on behind the inserted text, so a TO that contains FROM is not replaced again.
// FROM must not be empty, or the loop would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// Builds a packet with our writer, lets crashmail toss a copy and checks the messages it stored. A
// missing crashmail fails the test; it is not skipped.
TEST(Crashmail, TossesThePacketsWeWrite) {
  ASSERT_TRUE(HaveProgram("crashmail")) << "crashmail is missing: run scripts/deps.sh";
  TempDir dir;
  for (const char* sub : {"in", "outbound", "tmp", "msg", "msg/netmail", "msg/bad", "msg/myecho", "ours"})
    fs::create_directories(dir / sub);
  std::string prefs = ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
  ASSERT_FALSE(prefs.empty());
  // The settings are a template: every @DIR@ becomes this test's temporary directory, which keeps
  // runs apart.
  WriteFile(dir / "crashmail.prefs", ReplaceAll(prefs, "@DIR@", dir.path()));

  // One echomail and one netmail message in a packet named 8 hex digits + ".PKT".
  plat::File f;
  std::string name;
  // In this empty directory the call must return 2. The packet header is then written here, before
  // the first message.
  ASSERT_EQ(OpenPktAppend(dir / "ours", f, name), 2);
  TPktHeader hdr;
  MakePktHeader(TFtnAddr{2, 5020, 1, 0}, TFtnAddr{2, 5020, 9, 0}, hdr);
  ASSERT_EQ(f.Write(&hdr, sizeof hdr), 0u);

  std::string echoText = "Hello from KZ.\rSecond line of the echo message.\r";
  TPktMsgRec m;
  ClearPktMsgRec(m);
  m.EchoTag = "MY.ECHO";
  m.MsgOrigAddr = TFtnAddr{2, 5020, 9, 0};
  m.MsgDestAddr = TFtnAddr{2, 5020, 1, 0};
  m.PktHdr = hdr;
  m.OrigPktHdr = hdr;
  // Type 2, then origin node 9 and destination node 1, then their nets: the same addresses as in
  // MsgOrigAddr and MsgDestAddr above.
  m.MsgHdr = TPackedMsgHeader{2, 9, 1, 5020, 5020, 0, 0};
  std::string date = FtnDateNowLocal();
  // An FTN date has 19 characters; the cap keeps a longer string from being copied whole.
  std::memcpy(m.DateTime, date.data(), std::min<size_t>(date.size(), 19));
  m.ToName = "All";
  m.FromName = "Joe Sender";
  m.Subject = "Interop echo";
  m.Origin = "KZ interop test";
  m.TearLine = "--- KZ";
  m.AddSeenBy = m.AddPath = m.AddTear = m.AddOrigin = m.AddMsgId = m.AddTzUtc = true;
  // TextBuf points into echoText, which must stay alive and unchanged until AddPSToPKT has
  // returned.
  m.TextBuf = echoText.data();
  m.TextLen = static_cast<int32_t>(echoText.size());
  ASSERT_EQ(AddPSToPKT(f, m), 0);

  std::string netText = "Netmail body.\r";
  // Starts as a copy of the echo message, so sender, addresses and date carry over. The empty
  // EchoTag makes it netmail, and the lines that belong to echomail are switched off.
  TPktMsgRec n = m;
  n.EchoTag = "";
  n.ToName = "Test Sysop";
  n.Subject = "Interop netmail";
  n.AddIntl = true;
  n.AddOrigin = n.AddSeenBy = n.AddPath = false;
  n.MsgHdr.Attr = 1;  // private
  n.TextBuf = netText.data();
  n.TextLen = static_cast<int32_t>(netText.size());
  ASSERT_EQ(AddPSToPKT(f, n), 0);
  // Two zero bytes end a packet, so they must follow the last message and precede the close.
  ASSERT_EQ(f.Write("\0\0", 2), 0u);
  ASSERT_EQ(ClosePktFile(f), 0);
  const std::string base = fs::path(name).filename();
  ASSERT_EQ(base.size(), 12u);
  // The first character outside the upper-case hex digits is the dot at index 8; lower-case digits
  // would fail here.
  ASSERT_EQ(base.find_first_not_of("0123456789ABCDEF"), 8u);

  // crashmail deletes what it tossed: it gets a copy.
  std::string copy = dir / ("in/" + base);
  fs::copy_file(name, copy);
  int rc = RunPeer({"crashmail", "SETTINGS", dir / "crashmail.prefs", "TOSSFILE", copy}, dir.path(), dir / "run.log");
  // Both logs are collected before the exit status is checked, so that a failure shows what
  // crashmail reported.
  std::string diag = ReadFile(dir / "run.log") + ReadFile(dir / "crashmail.log");
  ASSERT_EQ(rc, 0) << diag;

  auto echo = MsgFiles(dir / "msg/myecho");
  ASSERT_EQ(echo.size(), 1u) << diag;
  StoredMsg e = ParseMsgFile(echo[0]);
  EXPECT_EQ(e.from, "Joe Sender");
  EXPECT_EQ(e.to, "All");
  EXPECT_EQ(e.subject, "Interop echo");
  EXPECT_NE(e.text.find("Second line of the echo message.\r"), std::string::npos);
  // The bracket directly after the 9 shows that point 0 is not written.
  EXPECT_NE(e.text.find("\r * Origin: KZ interop test (2:5020/9)\r"), std::string::npos) << e.text;
  // Entries fills in the net for short forms: "5020/1 9" yields 5020/1 and 5020/9.
  std::set<std::string> seen = Entries(e.text, "SEEN-BY: ");
  for (const char* s : {"5020/9", "5020/1"}) EXPECT_TRUE(seen.count(s)) << s << " not in SEEN-BY of\n" << e.text;
  std::set<std::string> path = Entries(e.text, "\x01PATH: ");
  EXPECT_TRUE(path.count("5020/9")) << e.text;
  // An empty bad area shows that crashmail accepted the echo message for its own area.
  EXPECT_TRUE(MsgFiles(dir / "msg/bad").empty()) << diag;

  auto net = MsgFiles(dir / "msg/netmail");
  ASSERT_EQ(net.size(), 1u) << diag;
  StoredMsg nm = ParseMsgFile(net[0]);
  EXPECT_EQ(nm.from, "Joe Sender");
  EXPECT_EQ(nm.to, "Test Sysop");
  EXPECT_EQ(nm.subject, "Interop netmail");
  EXPECT_NE(nm.text.find("Netmail body."), std::string::npos);
}

// The reverse direction: crashwrite makes one echomail and one netmail packet, and TPktFile must
// read both. An empty area means netmail, for which the AREA argument is left out.
TEST(Crashmail, WeReadWhatCrashwriteWrites) {
  ASSERT_TRUE(HaveProgram("crashwrite")) << "crashwrite is missing: run scripts/deps.sh";
  struct Case {
    std::string area, to, toAddr;
  } cases[] = {{"MY.ECHO", "All", "2:5020/1"}, {"", "Some Sysop", "1:234/5"}};
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "out");
    WriteFile(dir / "text.txt", "First line\nSecond line\n");
    std::vector<std::string> args = {"crashwrite", "DIR", dir / "out", "FROMNAME", "Crash Writer", "FROMADDR",
                                     "2:5020/9", "TONAME", c.to, "TOADDR", c.toAddr, "SUBJECT", "Written by crash",
                                     "ORIGIN", "Crash origin", "TEXT", dir / "text.txt"};
    if (!c.area.empty()) {
      args.push_back("AREA");
      args.push_back(c.area);
    }
    ASSERT_EQ(RunPeer(args, dir.path(), dir / "run.log"), 0) << ReadFile(dir / "run.log");
    std::vector<std::string> pkts;
    for (const auto& e : fs::directory_iterator(dir / "out")) pkts.push_back(e.path());
    ASSERT_EQ(pkts.size(), 1u);
    const std::string raw = ReadFile(pkts[0]);
    size_t at = raw.find("\x01MSGID: ");
    ASSERT_NE(at, std::string::npos);
    // The prefix is 8 bytes long with its control character, so the id runs from at + 8 up to the
    // carriage return.
    const std::string rawMsgId = raw.substr(at + 8, raw.find('\r', at) - at - 8);

    // Each packet is read twice. The body alone has 23 characters, so with a buffer of 16 it comes
    // in pieces, which the loop below joins.
    for (int32_t textBuf : {0, 16}) {
      TPktFile p(pkts[0], textBuf, textBuf ? 5 : 0);
      ASSERT_FALSE(p.NoPacket) << PktOpenErrorText(p.ErrorCode);
      int32_t st = 0;
      ASSERT_TRUE(p.ReadMsg(st));
      EXPECT_EQ(st, 0);
      EXPECT_EQ(std::string(p.FromName), "Crash Writer");
      EXPECT_EQ(std::string(p.ToName), c.to);
      EXPECT_EQ(std::string(p.Subject), "Written by crash");
      // The length comes from TextLen, not from a terminator, and each piece is saved before the
      // next ReadMsg.
      std::string text(p.TextBuf, static_cast<size_t>(p.TextLen));
      while (p.Continued && p.ReadMsg(st)) text.append(p.TextBuf, static_cast<size_t>(p.TextLen));
      // Checked after the loop, once all pieces of the message have been read.
      EXPECT_EQ(p.EchoTag, c.area);
      EXPECT_EQ(p.MsgId, rawMsgId) << c.area << " text " << text;
      EXPECT_NE(text.find("First line"), std::string::npos);
      if (!c.area.empty()) {
        // The bracket is left open because more may follow the node number. For the same reason
        // only the first 8 characters of OrigAddr, the length of "2:5020/9", are compared below.
        EXPECT_NE(text.find("\r * Origin: Crash origin (2:5020/9"), std::string::npos) << text;
      } else {
        EXPECT_EQ(FullAddrToStr(p.DestAddr), c.toAddr);
      }
      EXPECT_EQ(FullAddrToStr(p.OrigAddr).substr(0, 8), "2:5020/9");
      // After the only message, false with status 0 means a normal end of the packet, not an
      // error.
      EXPECT_FALSE(p.ReadMsg(st));
      EXPECT_EQ(st, 0);
    }
  }
}

// Packet writing: control lines, gateway origins, netmail from text files,
// WriteMsg/AppendMsg of what was read, names, failures and the trace file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "common/crclib.h"
#include "ftn/pktlib.h"
#include "ftn/tests/pkt_test_util.h"
#include "platform/clock.h"

using namespace pkttest;

namespace {

// An echomail record from 2:5020/9 to 2:5020/1 with every switch off.
TPktMsgRec EchoRec(std::string& text) {
  TPktMsgRec m;
  // Clearing comes first because the lines below fill only some of the fields; a test then turns
  // on just the switches it wants to see at work.
  ClearPktMsgRec(m);
  m.EchoTag = "MY.ECHO";
  m.MsgOrigAddr = TFtnAddr{2, 5020, 9, 0};
  m.MsgDestAddr = TFtnAddr{2, 5020, 1, 0};
  m.PktHdr = Hdr2Plus();
  m.OrigPktHdr = m.PktHdr;
  m.MsgHdr = TPackedMsgHeader{2, 9, 1, 5020, 5020, 0, 0};
  // Copies 19 characters without a NUL, so whatever ends the date has to come from the clearing
  // above.
  std::memcpy(m.DateTime, "12 Dec 26  19:40:46", 19);
  m.ToName = "All";
  m.FromName = "Joe Sender";
  m.Subject = "Test subject";
  m.Origin = "Our origin";
  // The record only points into the caller's string. That string must outlive the record and must
  // not be reassigned or grown while the record is in use, which is why each test keeps it as a
  // named local.
  m.TextBuf = text.data();
  m.TextLen = static_cast<int32_t>(text.size());
  return m;
}

// The text part of a built message (after the subject's NUL), without the closing NUL.
std::string TextOf(const std::string& packed) {
  // The packed header is seven 16-bit words, 14 bytes, and may hold zero bytes of its own, so the
  // search for field ends has to start behind it.
  size_t p = 14;
  // Each round steps past one NUL: date, addressee, sender, subject. With the 19-character date of
  // EchoRec the first round moves from 14 to 34.
  for (int f = 0; f < 4; ++f) p = packed.find('\0', p) + 1;
  EXPECT_EQ(packed.back(), '\0');
  return packed.substr(p, packed.size() - p - 1);
}

}  // namespace

TEST(PktWrite, ControlLinesOfEchomail) {
  // The builder has to close the open last line itself before it adds anything: the expected text
  // below has "Second line\r\n" in front of the tear line.
  std::string text = "Hello there\rSecond line";  // no line end, no NUL
  TPktMsgRec m = EchoRec(text);
  m.AddSeenBy = m.AddPath = m.AddTear = m.AddOrigin = m.AddMsgId = true;
  m.TearLine = "--- KZ";
  m.IdKind = 2;
  // This line brings its own CR LF and is expected in the output exactly as given, while the tear
  // line above has no line end and gets a CR from the builder.
  m.IdLine = "\x01TID: KZ 1\r\n";
  // The packet addresses differ from the message addresses on purpose. SEEN-BY and PATH must show
  // 123/45 and 123/7 from this header, while MSGID and the origin line must show 2:5020/9 from
  // MsgOrigAddr. Both nodes share net 123, so SEEN-BY writes the net once: "123/45 7".
  m.PktHdr = Hdr2Plus(123, 45, 123, 7);
  std::string out = BuildPackedMsg(m);
  std::string t = TextOf(out);
  EXPECT_EQ(t.substr(0, 13), "AREA:MY.ECHO\r");
  EXPECT_NE(t.find("\x01TID: KZ 1\r\n"), std::string::npos);
  EXPECT_NE(t.find("\x01MSGID: 2:5020/9 "), std::string::npos);
  EXPECT_NE(t.find("Second line\r\n--- KZ\r * Origin: Our origin (2:5020/9)\rSEEN-BY: 123/45 7\r\x01PATH: 123/45\r\n"),
            std::string::npos)
      << t;
  // Counts the NULs from the start of the text to the end of the message. The range is one byte
  // longer than the text because TextOf took the closing NUL off, and that one must be the only
  // NUL found.
  EXPECT_EQ(std::count(out.begin() + static_cast<long>(out.size() - t.size() - 1), out.end(), '\0'), 1);

  // Different nets: lower net first.
  m.PktHdr = Hdr2Plus(200, 1, 100, 2);
  t = TextOf(BuildPackedMsg(m));
  EXPECT_NE(t.find("SEEN-BY: 100/2 200/1\r"), std::string::npos);
  // Sorting applies to SEEN-BY only; PATH names just the first pair passed to Hdr2Plus, 200/1,
  // though 100/2 comes first in SEEN-BY.
  EXPECT_NE(t.find("\x01PATH: 200/1\r\n"), std::string::npos);
}

TEST(PktWrite, ExistingLinesAreNotRepeatedAndTrailingNulIsOne) {
  // The NUL is part of the string and so is counted in TextLen. TextOf removes a single closing
  // NUL, so if the builder added a second one the comparison below would find it at the end.
  std::string text = std::string("\x01INTL 2:5020/1 2:5020/9\r\nBody\r") + '\0';
  TPktMsgRec m = EchoRec(text);
  m.EchoTag = "";  // netmail
  m.AddIntl = true;
  std::string t = TextOf(BuildPackedMsg(m));
  EXPECT_EQ(t, "\x01INTL 2:5020/1 2:5020/9\r\nBody\r");

  std::string plain = "Body\r";
  TPktMsgRec n = EchoRec(plain);
  n.EchoTag = "";
  n.AddIntl = n.AddTopt = n.AddFmpt = true;
  n.MsgOrigAddr = TFtnAddr{2, 5020, 9, 4};
  n.MsgDestAddr = TFtnAddr{1, 234, 5, 3};
  // INTL names the destination before the origin, and the added lines stand in front of the body
  // in the order INTL, FMPT, TOPT. FMPT is the origin's point 4, TOPT the destination's point 3.
  t = TextOf(BuildPackedMsg(n));
  // INTL carries no points; they go to FMPT and TOPT.
  EXPECT_EQ(t, "\x01INTL 1:234/5 2:5020/9\r\n\x01" "FMPT 4\r\n\x01TOPT 3\r\nBody\r");
  n.AddMsgId = true;  // a MSGID of a pointed origin carries the point: no FMPT
  t = TextOf(BuildPackedMsg(n));
  EXPECT_EQ(t.find("FMPT"), std::string::npos);
  EXPECT_NE(t.find("\x01MSGID: 2:5020/9.4 "), std::string::npos);
}

TEST(PktWrite, OriginLineIsCutTo77) {
  std::string text = "Body\r";
  TPktMsgRec m = EchoRec(text);
  m.AddOrigin = true;
  m.Origin = std::string(100, 'o');
  std::string t = TextOf(BuildPackedMsg(m));
  size_t at = t.find(" * Origin: ");
  ASSERT_NE(at, std::string::npos);
  std::string line = t.substr(at);
  // 77 characters and the CR; the limit does not count the line end.
  EXPECT_EQ(line.size(), 78u);
  EXPECT_EQ(line.back(), '\r');
  // The origin text gives way, never the address. " * Origin: " takes 11 characters and "
  // (2:5020/9)" another 11, which leaves 55 of the 100 letters, at 11 to 65. From 60 on that is
  // six letters, the address and the CR.
  EXPECT_EQ(line.substr(60), "oooooo (2:5020/9)\r");
  // A short line is not padded, and the function returns it without a line end.
  EXPECT_EQ(MakeOriginLine(77, "short", "1:2/3"), " * Origin: short (1:2/3)");
}

TEST(PktWrite, GatewayOriginBetweenZoneGroups) {
  // Text follows the origin line so that the test can tell a line put right behind the old origin
  // from one added at the end of the message.
  const std::string body = "Text\r * Origin: Far away (2:5020/9)\rAfter\r";
  struct Case {
    uint16_t echoZone, gateZone;
    bool gate;
  } cases[] = {{2, 1, false}, {2, 45, true}, {45, 3, true}, {2, 2, false}};
  // Zones 1 and 2 fall in one group, so nothing changes between them; 45 is in a different group
  // from both 2 and 3, and the gateway works in either direction.
  for (const Case& c : cases) {
    std::string text = body;
    TPktMsgRec m = EchoRec(text);
    m.AddOrigin = true;
    m.Origin = "Gate";
    m.EchoAddr.address = TFtnAddr{c.echoZone, 5020, 9, 0};
    m.GateAddr.address = TFtnAddr{c.gateZone, 1, 2, 0};
    std::string t = TextOf(BuildPackedMsg(m));
    if (c.gate) {
      // At a gateway the old line's "*" becomes "#", which leaves one valid origin, and the new
      // line carries GateAddr, not MsgOrigAddr: for zone 45 it ends in "(45:1/2)".
      EXPECT_NE(t.find(" # Origin: Far away (2:5020/9)\r * Origin: Gate (" + std::to_string(c.gateZone) + ":1/2)\rAfter\r"),
                std::string::npos)
          << t;
    } else {
      EXPECT_NE(t.find(body), std::string::npos);
      EXPECT_EQ(t.find("# Origin"), std::string::npos);
    }
    // The caller's buffer is never changed or grown.
    EXPECT_EQ(text, body);
    EXPECT_EQ(m.TextLen, static_cast<int32_t>(body.size()));
  }
}

TEST(PktWrite, FindTearLineAndLineText) {
  struct Case {
    const char* text;
    int32_t at;
  } cases[] = {
      {"a\r-----\r", -1},  // five dashes: not a tear line
      {"a\r----\r", 2},    // four dashes
      {"a\r--- x\r", 2},   // three dashes and a blank
      {"a--- x\r", -1},    // not at a line start
      {"----- at the start", 0},
      {"a\r--- one\r--- two\r", 10},
  };
  // The last match wins. In the case with two tear lines the first starts at 2 and ends with the
  // CR at 9, so the answer is 10. The length is passed separately and leaves out the literal's
  // NUL.
  for (const Case& c : cases)
    EXPECT_EQ(FindTearLine(c.text, static_cast<int32_t>(std::strlen(c.text))), c.at) << c.text;
  std::string b = "x * Origin: no\r * Origin: a\n * Origin: b\x8d";
  // The last line wins here too, and LF ends a line as CR does: the first line has its CR at 14,
  // the second runs from 15 to its LF at 27, so the third starts at 28.
  EXPECT_EQ(FindLineText(" * Origin: ", b.data(), static_cast<int32_t>(b.size())), 28);
  std::string v;
  std::string k = "x\x01MSGID: 1:2/3 abc \rz";
  // The control mark need not stand at a line start. The value begins after the colon and blank,
  // ends before the CR and loses its trailing blank.
  EXPECT_TRUE(GetKludge(k.data(), static_cast<int32_t>(k.size()), "MSGID", 80, v));
  EXPECT_EQ(v, "1:2/3 abc");
  // An empty name must not match the bare control mark.
  EXPECT_FALSE(GetKludge(k.data(), static_cast<int32_t>(k.size()), "", 80, v));
}

TEST(PktWrite, MsgIdSerialsDoNotRepeat) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // Text and addresses are the same in each round, so the serial alone can keep the identifiers
    // apart.
    std::string text = "same\r";
    TPktMsgRec m = EchoRec(text);
    m.AddMsgId = true;
    std::string t = TextOf(BuildPackedMsg(m));
    size_t at = t.find("\x01MSGID: ");
    ASSERT_NE(at, std::string::npos);
    std::string id = t.substr(at, t.find('\r', at) - at);
    std::string serial = id.substr(id.rfind(' ') + 1);
    EXPECT_EQ(serial.size(), 8u);
    EXPECT_EQ(serial, StrLoCase(serial));
    // A set drops duplicates, so its size reaches 50 only if no identifier came twice.
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(PktWrite, WrittenMessagesReadBackUnchanged) {
  TempDir dir;
  plat::File f;
  std::string name;
  // With an empty name the function makes one up and hands it back. The result 2 means a new file,
  // which has no header yet, so the caller must write one before the first message; 0 means an
  // existing packet was opened.
  ASSERT_EQ(OpenPktAppend(dir.path(), f, name), 2);
  TPktHeader h = Hdr2Plus();
  ASSERT_EQ(f.Write(&h, sizeof h), 0u);
  std::vector<std::string> texts = {"", "One line\r", std::string(20000, 'x') + "\r", "Two\rlines\r"};
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string text = texts[i];
    TPktMsgRec m = EchoRec(text);
    // Pass-through sends the text as it is: EchoTag is set, yet no AREA line may show up in what
    // is read back.
    m.PassThru = true;
    // The field's 72 bytes include the NUL, so 71 characters survive and the last one is cut.
    m.Subject = std::string(72, 's');  // one more than a packet field holds
    m.FromName = "From " + std::to_string(i);
    ASSERT_EQ(AddPSToPKT(f, m), 0);
  }
  // The zero word that ends a packet is written once, behind the last message.
  ASSERT_EQ(f.Write("\0\0", 2), 0u);
  ASSERT_EQ(ClosePktFile(f), 0);
  auto msgs = ReadAllMsgs(name, 0, 0);
  ASSERT_EQ(msgs.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(msgs[i].status, 0);
    EXPECT_EQ(msgs[i].to, "All");
    EXPECT_EQ(msgs[i].from, "From " + std::to_string(i));
    EXPECT_EQ(msgs[i].subject, std::string(71, 's'));
    EXPECT_EQ(msgs[i].date, "12 Dec 26  19:40:46");
    EXPECT_EQ(msgs[i].text, texts[i] + '\0');
  }
}

TEST(PktWrite, OpenPktAppendNamesNeverCollide) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    plat::File f;
    std::string name;
    ASSERT_EQ(OpenPktAppend(dir.path(), f, name), 2);
    // A slash and twelve characters follow the directory: eight for the name and four for ".PKT".
    EXPECT_EQ(name.size(), dir.path().size() + 1 + 12);
    EXPECT_EQ(name.substr(name.size() - 4), ".PKT");
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the header will carry a packet password
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 200u);
  // An existing packet is opened over its closing word.
  std::string existing = dir / "00000001.PKT";
  WriteFile(existing, PacketBytes(Hdr2Plus(), {RawMsg{}}));
  plat::File f;
  ASSERT_EQ(OpenPktAppend(dir.path(), f, existing), 0);
  uint64_t pos = 0;
  // A seek by zero from the current position moves nothing and just reports where the open left
  // the file.
  ASSERT_EQ(f.Seek(0, plat::SeekFrom::Current, &pos), 0u);
  EXPECT_EQ(pos, ReadFile(existing).size() - 2);
  std::string tooLong = dir.path() + "/" + std::string(80, 'n') + ".PKT";
  plat::File g;
  // The directory may be empty because the name brings its own path. An 84-character file name is
  // refused with 206.
  EXPECT_EQ(OpenPktAppend("", g, tooLong), 206);
}

TEST(PktWrite, WriteFailuresAreReported) {
  // A full disk: the write fails, nothing of the message stays behind.
  plat::File full;
  // /dev/full is a Linux device whose writes fail for lack of space. Where it cannot be opened
  // this part is skipped without failing the test.
  if (full.Open("/dev/full", plat::kAccessReadWrite, plat::kShareReadWrite) == 0) {
    std::string text = "x\r";
    TPktMsgRec m = EchoRec(text);
    EXPECT_EQ(AddPSToPKT(full, m), 112);
  }
  // A directory that does not exist.
  TempDir dir;
  std::string text = "x\r";
  TPktMsgRec m = EchoRec(text);
  EXPECT_EQ(WritePktMsgFile(dir / "no/such/dir", m), 3);
  // A file that is not a packet is never written into.
  WriteFile(dir / "junk.PKT", "abc");
  m.PktFile = dir / "junk.PKT";
  // The three bytes are too short for a 58-byte header, so the file is refused before anything is
  // written.
  EXPECT_EQ(WritePktMsgFile("", m), 13);
  EXPECT_EQ(ReadFile(dir / "junk.PKT"), "abc");
}

TEST(PktWrite, WritePktMsgFileAppendsToOnePacket) {
  TempDir dir;
  std::string name;
  for (int i = 0; i < 3; ++i) {
    std::string text = "Message " + std::to_string(i) + "\r";
    TPktMsgRec m = EchoRec(text);
    // Empty in the first round, which makes a new packet; WritePktMsgFile leaves the name it used
    // in PktFile, and passing it back makes the later rounds append.
    m.PktFile = name;
    m.PassThru = true;
    ASSERT_EQ(WritePktMsgFile(dir.path(), m), 0);
    name = m.PktFile.str();
  }
  auto msgs = ReadAllMsgs(name, 0, 0);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].text, std::string("Message 2\r") + '\0');
}

TEST(PktWrite, NetmailFromTextFileSplitsLongTexts) {
  TempDir dir;
  const std::string line = "A line of the report text, long enough to count.\n";
  std::string text;
  while (text.size() < 20000) text += line;
  // The text is 409 lines of 49 bytes, 20,041 in all: too much for one message, while two are
  // enough.
  WriteFile(dir / "report.txt", text);
  TNetmailPktParams p;
  p.TextFile = dir / "report.txt";
  p.DestAddr = "1:234/5.3";
  p.OrigAddr = "2:5020/9";
  p.ToName = "Sysop";
  p.FromName = "KZ FIX MANAGER";
  p.Subject = "FIX REPORT";
  p.Attr = 0x0181;
  p.PktDir = dir.path();
  p.Split = true;
  p.IdLine = "\x01PID: KZ/Win v3.0pr\r\n";
  p.TearLine = "--- KZ\r\n";
  p.Password = "pw";
  ASSERT_TRUE(WriteNetmailPkt(p)) << p.Result;
  ASSERT_FALSE(p.PktFile.empty());
  TPktHeader h;
  int64_t size = 0;
  bool hasMsg = false;
  ASSERT_EQ(ReadPktHeader(p.PktFile, h, size, hasMsg), 0);
  EXPECT_EQ(PktPassword(h), "pw");
  auto msgs = ReadAllMsgs(p.PktFile, 0, 0);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[0].text.find("\r\n....Continue on next message\r\n"), std::string::npos);
  EXPECT_NE(msgs[1].text.find("\r\n....Continue from last message\r\n\r\n"), std::string::npos);
  EXPECT_NE(msgs[0].text.find("\x01INTL 1:234/5 2:5020/9\r\n"), std::string::npos);
  EXPECT_NE(msgs[0].text.find("\x01TOPT 3\r\n"), std::string::npos);
  EXPECT_NE(msgs[0].text.find("\x01TZUTC: "), std::string::npos);
  // Each part needs an identifier of its own, or a system that checks for duplicates could drop
  // the second part as a repeat of the first.
  EXPECT_NE(msgs[0].msgId, msgs[1].msgId);
  EXPECT_EQ(msgs[0].to, "Sysop");
  EXPECT_EQ(msgs[0].dest, "1:234/5.3");
  std::string joined;
  for (auto& m : msgs) joined += m.text;
  // Nothing of the text is lost.
  size_t lines = 0;
  // Control lines and continuation marks make the joined text longer than the file, so sizes
  // cannot be compared directly. Counting the line starts and multiplying by the line length must
  // give the file's size again.
  for (size_t at = 0; (at = joined.find("A line of the report", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines * line.size(), text.size());

  // Without splitting, bytes beyond 13,883 are dropped.
  TNetmailPktParams q = p;
  q.Split = false;
  // The copy still holds the name of the packet written above; clearing it asks for a new one, so
  // that the count of one message below holds.
  q.PktFile.clear();
  ASSERT_TRUE(WriteNetmailPkt(q));
  msgs = ReadAllMsgs(q.PktFile, 0, 0);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text.find("Continue"), std::string::npos);
  // The 300 bytes leave room for the control lines and the tear line around the cut text.
  EXPECT_LT(msgs[0].text.size(), 13883u + 300u);

  // NUL bytes in the text file are dropped: the message stays whole and the
  // packet reads back without damage.
  WriteFile(dir / "nul.txt", std::string("before\0after\r", 13));
  TNetmailPktParams n = p;
  n.TextFile = dir / "nul.txt";
  n.PktFile.clear();
  ASSERT_TRUE(WriteNetmailPkt(n));
  msgs = ReadAllMsgs(n.PktFile, 0, 0);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].text.find("beforeafter\r"), std::string::npos) << msgs[0].text;
  EXPECT_NE(msgs[0].text.find("--- KZ"), std::string::npos);
  EXPECT_EQ(msgs[0].status, kPktMsgOk);

  TNetmailPktParams none;
  EXPECT_FALSE(WriteNetmailPkt(none));
  // No file name at all gives -1, a file that cannot be found gives -2.
  EXPECT_EQ(none.Result, -1);
  none.TextFile = dir / "missing.txt";
  EXPECT_FALSE(WriteNetmailPkt(none));
  EXPECT_EQ(none.Result, -2);
}

TEST(PktWrite, NetmailFromRequestRecord) {
  TempDir dir;
  // Zeroed as a whole, because strcpy leaves the bytes behind each string alone and the record is
  // later compared with memcmp.
  TFixRequestRec r{};
  r.Mark = kFixRequestMark;
  r.RecSize = sizeof r;
  r.PktOrig = TFtnAddr{2, 5020, 9, 0};
  r.PktDest = TFtnAddr{2, 5020, 1, 0};
  r.MsgOrig = TFtnAddr{2, 5020, 9, 0};
  // Node 77 differs from the packet's destination node 1, so the checks below can tell which
  // address went into the packet header and which into the message header.
  r.MsgDest = TFtnAddr{2, 5020, 77, 0};
  std::strcpy(r.FromName, "Vantorim Ravelo");
  std::strcpy(r.ToName, "Joe Node");
  std::strcpy(r.Subject, "Areafix Report");
  r.Attr = 0x200B;
  std::strcpy(r.Password, "SECRET");
  plat::File f;
  ASSERT_EQ(f.Open(dir / "req.AF$", plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateAlways), 0u);
  ASSERT_EQ(WriteRequestRec(f, r), 0);
  ASSERT_EQ(f.Write("Report line\r\n", 13), 0u);
  f.Close();
  ASSERT_EQ(f.Open(dir / "req.AF$", plat::kAccessRead, plat::kShareRead), 0u);
  TFixRequestRec back;
  ASSERT_EQ(ReadRequestRec(f, back), 0);
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  // The first read left the file behind the record, where only the 13 bytes of report text remain,
  // too few for another record.
  EXPECT_EQ(ReadRequestRec(f, back), 100);
  f.Close();

  TNetmailPktParams p;
  p.TextFile = dir / "req.AF$";
  p.PktDir = dir.path();
  p.DestAddr = "9:9/9";  // the record's values win
  p.OrigAddr = "9:9/8";
  ASSERT_TRUE(WriteNetmailPkt(p));
  TPktHeader h;
  int64_t size = 0;
  bool hasMsg = false;
  ASSERT_EQ(ReadPktHeader(p.PktFile, h, size, hasMsg), 0);
  EXPECT_EQ(PktPassword(h), "SECRET");
  EXPECT_EQ(h.DestNode, 1);
  TPktFile pk(p.PktFile, 0, 0);
  int32_t st = 0;
  ASSERT_TRUE(pk.ReadMsg(st));
  EXPECT_EQ(std::string(pk.ToName), "Joe Node");
  EXPECT_EQ(std::string(pk.FromName), "Vantorim Ravelo");
  EXPECT_EQ(std::string(pk.Subject), "Areafix Report");
  EXPECT_EQ(pk.MsgHdr.Attr, 0x200B);
  EXPECT_EQ(pk.MsgHdr.DestNode, 77);
  std::string t(pk.TextBuf, static_cast<size_t>(pk.TextLen));
  EXPECT_NE(t.find("Report line\r\n"), std::string::npos);
  EXPECT_EQ(t.find("Vantorim"), std::string::npos);  // the record is not part of the text
}

TEST(PktWrite, WriteMsgGroupsByEchoTagWithIndexLines) {
  TempDir dir;
  std::vector<RawMsg> msgs(4);
  msgs[0].text = "AREA:ONE\rfirst\r";
  msgs[1].text = "AREA:TWO\rsecond\r";
  msgs[2].text = "AREA:ONE\rthird " + std::string(3000, 'x') + "\r";  // comes in pieces
  msgs[3].text = "netmail\r";
  TPktHeader in = Hdr2Plus();
  SetPktPassword(in, "pw");
  WriteFile(dir / "in.pkt", PacketBytes(in, msgs));
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  {
    // With a 500-byte text buffer the third message arrives in several pieces, and WriteMsg is
    // called for each; they must end up as one message. The block ends the reader before the
    // output packets are examined.
    TPktFile p(dir / "in.pkt", 500, 64);
    int32_t st = 0;
    int created = 0;
    while (p.ReadMsg(st)) {
      ASSERT_EQ(st, 0);
      // True means that this call created a packet. False is also the normal answer when a message
      // or piece is appended, so errors have to be looked for in OutError.
      if (p.WriteMsg("$PASSTHR.LOG", out)) ++created;
      EXPECT_EQ(p.OutError, 0u);
    }
    // One packet each for ONE, TWO and the empty tag of the netmail; the third message goes into
    // the packet ONE already has.
    EXPECT_EQ(created, 3);
  }
  // The file name is the CRC-32 of the echo tag in hex, so the same tag leads to the same packet
  // in a directory.
  std::string one = out + "/" + LongToHex(CrcOfStr(32, "ONE")) + ".PKT";
  std::string two = out + "/" + LongToHex(CrcOfStr(32, "TWO")) + ".PKT";
  auto a = ReadAllMsgs(one, 0, 0);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].text, msgs[0].text + '\0');
  EXPECT_EQ(a[1].text, msgs[2].text + '\0');
  EXPECT_EQ(ReadAllMsgs(two, 0, 0).size(), 1u);
  // The input header goes into the output packets byte for byte, its password
  // with it: a new packet is its owner's alone.
  EXPECT_EQ(ReadFile(one).substr(0, 58), HdrBytes(in));
  struct stat made {};
  ASSERT_EQ(::stat(one.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  // The index gets one line per created packet, in order of creation: tag, blank, path. The
  // netmail's tag is empty, so its line starts with the blank.
  EXPECT_EQ(ReadFile(out + "/$PASSTHR.LOG"),
            "ONE " + one + "\r\nTWO " + two + "\r\n " + out + "/" + LongToHex(CrcOfStr(32, "")) + ".PKT\r\n");

  // An output directory that does not exist: false, the reason kept.
  TPktFile p(dir / "in.pkt", 0, 0);
  int32_t st = 0;
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_FALSE(p.WriteMsg("", dir / "missing"));
  EXPECT_EQ(p.OutError, 3u);
}

// A hub's packet interleaves its areas: more areas than are kept open at
// once, each twice, every output packet whole with both messages in order.
TEST(PktWrite, WriteMsgKeepsAreasApartWhenTheyInterleave) {
  TempDir dir;
  // Eight more than the limit, so some packets must be closed and opened again when their area
  // returns in the second round.
  const int areas = static_cast<int>(TPktFile::kParkedOutMax) + 8;
  std::vector<RawMsg> msgs;
  // The rounds are the outer loop, so an area comes back only after all others had their turn. Its
  // messages sit at index a and areas + a, which the checks at the end rely on.
  for (int round = 0; round < 2; ++round)
    for (int a = 0; a < areas; ++a) {
      RawMsg m;
      m.text = "AREA:A" + std::to_string(a) + "\rround " + std::to_string(round) + (round ? std::string(700, 'y') : "") + "\r";
      msgs.push_back(m);
    }
  WriteFile(dir / "in.pkt", PacketBytes(Hdr2Plus(), msgs));
  std::string out = dir / "out";
  std::filesystem::create_directory(out);
  {
    TPktFile p(dir / "in.pkt", 500, 64);  // the long texts come in pieces
    int32_t st = 0;
    int created = 0;
    // What the writer tells of a packet it holds is what the file holds:
    // the toss journal notes it so, to cut the file back after a kill.
    auto heldAsOnDisk = [&] {
      int held = 0;
      for (int a = 0; a < areas; ++a) {
        const std::string file = out + "/" + LongToHex(CrcOfStr(32, "A" + std::to_string(a))) + ".PKT";
        uint64_t inode = 0, size = 0;
        // Preset to nonzero bytes, so that a tail the call did not fill in cannot pass for the
        // closing zero word.
        uint8_t tail[2] = {9, 9};
        // False for a packet the writer does not hold at the moment, be it not yet created or
        // already closed.
        if (!p.HeldOutState(file, inode, size, tail)) continue;
        ++held;
        struct stat sb {};
        // An ASSERT inside the lambda leaves only the lambda; the reading loop goes on, with the
        // failure recorded.
        ASSERT_EQ(::stat(file.c_str(), &sb), 0) << file;
        const std::string bytes = ReadFile(file);
        EXPECT_EQ(inode, uint64_t(sb.st_ino)) << file;
        ASSERT_EQ(size, bytes.size()) << file;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail), 2), bytes.substr(bytes.size() - 2)) << file;
      }
      // Without this the loop would pass even if no packet were ever reported as held.
      EXPECT_GT(held, 0);
    };
    while (p.ReadMsg(st)) {
      ASSERT_EQ(st, 0);
      if (p.WriteMsg("$PASSTHR.LOG", out)) ++created;
      ASSERT_EQ(p.OutError, 0u);
      // Runs after each piece, not just after whole messages, so the file must match the reported
      // state in the middle of a long text too.
      heldAsOnDisk();
    }
    // Opening a packet again in the second round must not count as creating it.
    EXPECT_EQ(created, areas);
    EXPECT_EQ(p.CloseOutPkt(), 0u);
  }
  for (int a = 0; a < areas; ++a) {
    SCOPED_TRACE("area " + std::to_string(a));
    const std::string file = out + "/" + LongToHex(CrcOfStr(32, "A" + std::to_string(a))) + ".PKT";
    const auto got = ReadAllMsgs(file, 0, 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, msgs[size_t(a)].text + '\0');
    EXPECT_EQ(got[1].text, msgs[size_t(areas + a)].text + '\0');
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string("\0\0\0", 3));  // the text's NUL, then one zero word
  }
}

TEST(PktWrite, AppendMsg) {
  TempDir dir;
  WriteFile(dir / "in.pkt", PacketBytes(Hdr2Plus(), {RawMsg{}, RawMsg{}}));
  TPktFile p(dir / "in.pkt", 0, 0);
  int32_t st = 0;
  while (p.ReadMsg(st)) ASSERT_TRUE(p.AppendMsg(dir / "bad.pkt"));
  auto msgs = ReadAllMsgs(dir / "bad.pkt", 0, 0);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].text, std::string("Hello\r") + '\0');
  // A missing directory ends at once, with the reason.
  ASSERT_TRUE(p.Rewind());
  ASSERT_TRUE(p.ReadMsg(st));
  uint32_t t0 = plat::GetTickCount();
  EXPECT_FALSE(p.AppendMsg(dir / "none/bad.pkt"));
  EXPECT_EQ(p.OutError, 3u);
  // Under a second means the call did not sit waiting for the directory to appear. The unsigned
  // difference stays right even if the tick counter wraps.
  EXPECT_LT(plat::GetTickCount() - t0, 1000u);
}

TEST(PktWrite, DebugTraceGoesToTheLogDirectory) {
  TempDir dir;
  SetPktDebugDir(dir.path());
  PktDebugEnabled = true;
  std::string text = "x\r";
  TPktMsgRec m = EchoRec(text);
  m.AddOrigin = true;
  BuildPackedMsg(m);
  // The switch and the directory are global, so both are put back before later tests build
  // messages.
  PktDebugEnabled = false;
  SetPktDebugDir("");
  std::string log = ReadFile(dir / "PKTDEBUG.LOG");
  EXPECT_NE(log.find("EchoTag    : MY.ECHO\r\n"), std::string::npos);
  EXPECT_NE(log.find("! Origin Line Added (AddPSToPKT)\r\n"), std::string::npos);
  // The trace prints the point even when it is zero.
  EXPECT_NE(log.find("ps.PktHdr     OrigAddr : 2:5020/9.0  DestAddr: 2:5020/1.0\r\n"), std::string::npos);
}

TEST(PktText, Helpers) {
  std::string t = "\x01MSGID: x\r\x01PATH: 5020/1 9 5030/2\r\nFirst text\rmore";
  int32_t n = static_cast<int32_t>(t.size());
  EXPECT_EQ(NextTextLine(t.data(), n), "First text");
  EXPECT_FALSE(IsMsgTextEmpty(t.data(), n));
  std::string k = "\x01MSGID: x\r\n\x01PID: y\r";
  EXPECT_TRUE(IsMsgTextEmpty(k.data(), static_cast<int32_t>(k.size())));
  // PATH entries carry no zone, so the search takes it from this global. A bare node takes the net
  // of the entry before it: "5020/1 9" means 5020/1 and 5020/9.
  DefaultZone = 2;
  EXPECT_TRUE(AddrInPath(t.data(), n, "2:5020/9"));
  // The argument may list several addresses, and one hit is enough: 1:1/1 is not in the path, but
  // the wildcard matches 5030/2.
  EXPECT_TRUE(AddrInPath(t.data(), n, "1:1/1 2:5030/*"));
  // The 2 in the path belongs to net 5030, so node 2 of net 5020 must not be found.
  EXPECT_FALSE(AddrInPath(t.data(), n, "2:5020/2"));
  std::string s = "line one\r\nline two\x8dthree @X1Fcol";
  // Width 0 turns line breaking off. CR LF becomes a single LF, the soft return 0x8D becomes a
  // line end as well, and the colour code @X1F is rewritten as @1F@.
  PrepareMsgText(s, 0, true);
  EXPECT_EQ(s, "line one\nline two\nthree @1F@col");
  std::string w = "aaaa bbbb cccc\rdddddddddd";
  // At width 6 a line breaks at a blank, which is dropped; the ten letters without a blank are cut
  // into six and four.
  PrepareMsgText(w, 6, false);
  EXPECT_EQ(w, "aaaa\nbbbb\ncccc\ndddddd\ndddd");
  // Line breaking: a control line stays whole, however long (its tail on a
  // line of its own would show as text), while a kludge mark inside a text
  // line takes no room; a line without blanks is cut where it is full, a
  // blank at the line's start is where it breaks, and a converted colour code
  // is broken like any text.
  struct Case {
    std::string in;
    bool colour;
    std::string out;
  } cases[] = {
      {"\x01PID: abcdefgh\rxyz", false, "\x01PID: abcdefgh\nxyz"},
      {"\x01MSGID: 1:2/3 abcdef01\r\nab cd ef gh", false, "\x01MSGID: 1:2/3 abcdef01\nab cd\nef gh"},
      {"abc\x01" "de fghij", false, "abc\x01" "de\nfghij"},
      {std::string(20, 'x'), false, "xxxxxx\nxxxxxx\nxxxxxx\nxx"},
      {" abcdefg hi", false, "\nabcdef\ng hi"},
      {"abcde @X1Fcol", true, "abcde\n@1F@co\nl"},
  };
  for (const Case& c : cases) {
    std::string t = c.in;
    // In the colour case the converted code takes its full four characters of the width, so
    // "@1F@co" fills the line and "l" goes to the next.
    PrepareMsgText(t, 6, c.colour);
    EXPECT_EQ(t, c.out) << c.in;
  }
}

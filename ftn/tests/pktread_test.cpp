// Packet reading: the message fields, kludges, pieces, damage and buffer sizes.
#include <gtest/gtest.h>

#include <algorithm>

#include "ftn/pktlib.h"
#include "ftn/tests/pkt_test_util.h"

using namespace pkttest;

TEST(PktRead, OpenErrors) {
  TempDir dir;
  {
    TPktFile p("", 0, 0);
    EXPECT_TRUE(p.NoPacket);
    EXPECT_EQ(p.ErrorCode, 2);
  }
  {
    TPktFile p(dir / "missing.pkt", 0, 0);
    EXPECT_TRUE(p.NoPacket);
    EXPECT_EQ(p.ErrorCode, 2);
  }
  WriteFile(dir / "short.pkt", std::string(40, '\0'));
  {
    TPktFile p(dir / "short.pkt", 0, 0);
    EXPECT_TRUE(p.NoPacket);
    EXPECT_EQ(p.ErrorCode, 100);
  }
  TPktHeader h = Hdr2Plus();
  h.PktType = 3;
  WriteFile(dir / "type3.pkt", PacketBytes(h, {}));
  {
    TPktFile p(dir / "type3.pkt", 0, 0);
    EXPECT_TRUE(p.NoPacket);
    EXPECT_EQ(p.ErrorCode, 11);
    EXPECT_EQ(PktOpenErrorText(11), "packet type word is not 2");
  }
}

TEST(PktRead, EmptyPacketAndBadMessageType) {
  TempDir dir;
  WriteFile(dir / "e.pkt", PacketBytes(Hdr2Plus(), {}));
  TPktFile p(dir / "e.pkt", 0, 0);
  ASSERT_FALSE(p.NoPacket);
  int32_t st = 99;
  EXPECT_FALSE(p.ReadMsg(st));
  EXPECT_EQ(st, 0);

  std::string bytes = HdrBytes(Hdr2Plus()) + Word(1) + std::string(40, 'x');
  WriteFile(dir / "t1.pkt", bytes);
  TPktFile q(dir / "t1.pkt", 0, 0);
  EXPECT_TRUE(q.ReadMsg(st));
  EXPECT_EQ(st, kPktMsgBadType);
}

TEST(PktRead, HeaderFieldsAndAddresses) {
  TempDir dir;
  RawMsg m;
  m.attr = 0x0101;
  m.text = "AREA:MY.ECHO\r\x01MSGID: 2:5020/9.4 1234abcd\r\x01PID: KZ 1\rHello\r";
  TPktHeader h = Hdr2Plus();
  h.OrigPoint = 2;
  WriteFile(dir / "a.pkt", PacketBytes(h, {m}));
  TPktFile p(dir / "a.pkt", 0, 0);
  ASSERT_FALSE(p.NoPacket);
  int32_t st = 0;
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(std::string(p.DateTime), "12 Dec 26  19:40:46");
  EXPECT_EQ(std::string(p.ToName), "All");
  EXPECT_EQ(std::string(p.FromName), "Joe Sender");
  EXPECT_EQ(std::string(p.Subject), "Test subject");
  EXPECT_EQ(p.MsgHdr.Attr, 0x0101);
  EXPECT_EQ(p.EchoTag, "MY.ECHO");
  EXPECT_EQ(p.TextStart, 13);
  EXPECT_EQ(p.MsgId, "2:5020/9.4 1234abcd");
  EXPECT_EQ(FullAddrToStr(p.OrigAddr), "2:5020/9.4");  // from the MSGID
  EXPECT_EQ(FullAddrToStr(p.DestAddr), "2:5020/1");
  EXPECT_EQ(p.PidLine, "KZ 1");
  EXPECT_EQ(p.TextLen, static_cast<int32_t>(m.text.size()) + 1);  // the NUL is counted
  EXPECT_TRUE(p.MsgComplete);
  EXPECT_EQ(p.LineCount, 4);
  EXPECT_FALSE(p.ReadMsg(st));
  EXPECT_EQ(st, 0);
}

TEST(PktRead, KludgeTable) {
  struct Case {
    const char* text;
    const char* orig;
    const char* dest;
    const char* what;
  } cases[] = {
      {"\x01INTL 2:5020/1 1:234/5\rHi\r", "1:234/5", "2:5020/1", "INTL sets both addresses"},
      {"\x01TOPT 3\rHi\r", "2:5020/9", "2:5020/1.3", "TOPT gives the destination point"},
      {"\x01" "FMPT 7\rHi\r", "2:5020/9.7", "2:5020/1", "FMPT gives the origin point"},
      {"Hi\r\x01INTL 2:5020/1 1:234/5\r", "2:5020/9", "2:5020/1", "kludge after text is not parsed"},
      {"\x01INTL 2:5020/1\rHi\r", "2:5020/9", "2:5020/1", "INTL with one word changes nothing"},
      {"\x01TOPT -3\rHi\r", "2:5020/9", "2:5020/1", "a negative point is ignored"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    RawMsg m;
    m.text = c.text;
    WriteFile(dir / "k.pkt", PacketBytes(Hdr2Plus(), {m}));
    TPktFile p(dir / "k.pkt", 0, 0);
    int32_t st = 0;
    ASSERT_TRUE(p.ReadMsg(st)) << c.what;
    EXPECT_EQ(FullAddrToStr(p.OrigAddr), c.orig) << c.what;
    EXPECT_EQ(FullAddrToStr(p.DestAddr), c.dest) << c.what;
  }
  TempDir dir;
  RawMsg m;
  m.text = "\x01REPLY: 1:2/3 abc\r\x01" "FAT: file.zip 1 2\r\x01SUBJ: real subject\r\x01TID: tosser\r\x01TZUTC: -0500\rx\r";
  WriteFile(dir / "k.pkt", PacketBytes(Hdr2Plus(), {m}));
  TPktFile p(dir / "k.pkt", 0, 0);
  int32_t st = 0;
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(p.ReplyId, "1:2/3 abc");
  EXPECT_EQ(p.FatLine, "file.zip 1 2");
  EXPECT_EQ(p.SubjLine, "real subject");
  EXPECT_EQ(p.TidLine, "tosser");
  EXPECT_EQ(p.TzUtc, "-0500");
}

TEST(PktRead, FieldLimits) {
  TempDir dir;
  // A date of 18 characters in a 20-byte field: the names start after the second NUL.
  RawMsg a;
  a.date = std::string("12 Dec 26 19:40:46") + '\0';
  // An addressee of 36 characters has no NUL within its 36 bytes: damage, not
  // a name that runs into the next field.
  RawMsg b;
  b.to = std::string(35, 'T') + "U";
  WriteFile(dir / "f.pkt", PacketBytes(Hdr2Plus(), {a}));
  TPktFile p(dir / "f.pkt", 0, 0);
  int32_t st = 0;
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(std::string(p.DateTime), "12 Dec 26 19:40:46");
  EXPECT_EQ(std::string(p.ToName), "All");
  EXPECT_EQ(std::string(p.FromName), "Joe Sender");

  WriteFile(dir / "g.pkt", HdrBytes(Hdr2Plus()) + MsgBytes(b));
  TPktFile q(dir / "g.pkt", 0, 0);
  ASSERT_TRUE(q.ReadMsg(st));
  EXPECT_EQ(st, kPktMsgBadField);
  EXPECT_EQ(q.MsgCount, 1);

  // 35 characters and the NUL: the longest name there is.
  RawMsg c;
  c.from = std::string(35, 'F');
  WriteFile(dir / "h.pkt", HdrBytes(Hdr2Plus()) + MsgBytes(c));
  TPktFile r(dir / "h.pkt", 0, 0);
  ASSERT_TRUE(r.ReadMsg(st));
  EXPECT_EQ(st, kPktMsgOk);
  EXPECT_EQ(std::string(r.FromName), std::string(35, 'F'));
}

TEST(PktRead, CheckDate) {
  TempDir dir;
  RawMsg m;
  m.date = "99 Foo 26  19:40:46";
  WriteFile(dir / "d.pkt", PacketBytes(Hdr2Plus(), {m, RawMsg{}}));
  TPktFile p(dir / "d.pkt", 0, 0);
  p.CheckDate = true;
  int32_t st = 0;
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(st, kPktMsgBadDate);
  EXPECT_TRUE(p.MsgComplete);
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(st, 0);
}

TEST(PktRead, LongTextInPieces) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += "Line " + std::to_string(i) + " of a long message text ...\r";
  std::string noEnd(2500, 'z');  // one line without an end
  RawMsg a, b;
  a.text = text;
  b.text = noEnd;
  WriteFile(dir / "l.pkt", PacketBytes(Hdr2Plus(), {a, b}));

  TPktFile p(dir / "l.pkt", 1000, 4096);
  int32_t st = 0;
  std::string joined;
  int pieces = 0;
  do {
    ASSERT_TRUE(p.ReadMsg(st));
    ASSERT_EQ(st, 0);
    ++pieces;
    EXPECT_LE(p.TextLen, 1000);
    EXPECT_EQ(p.TextBuf[p.TextLen], '\0');  // a full buffer still ends in NUL
    if (p.Continued) {
      EXPECT_FALSE(p.MsgComplete);
      EXPECT_GE(p.TextLen, 920);  // pieces end at a line end once 920 bytes are held
      EXPECT_EQ(p.TextBuf[p.TextLen - 1], '\r');
    }
    joined.append(p.TextBuf, static_cast<size_t>(p.TextLen));
  } while (p.Continued);
  EXPECT_TRUE(p.MsgComplete);
  EXPECT_GE(pieces, 3);
  EXPECT_EQ(joined, text + '\0');
  EXPECT_EQ(p.TextTotal, static_cast<int32_t>(text.size()) + 1);
  EXPECT_EQ(std::string(p.Subject), "Test subject");  // header fields stay

  // A line without an end is cut at the full buffer.
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(p.TextLen, 1000);
  EXPECT_TRUE(p.Continued);
  EXPECT_EQ(p.TextBuf[1000], '\0');
}

TEST(PktRead, NoSplitDropsTheTailButKeepsTheNextMessage) {
  TempDir dir;
  RawMsg a, b;
  a.text = std::string(3000, 'a');
  b.subject = "second";
  WriteFile(dir / "n.pkt", PacketBytes(Hdr2Plus(), {a, b}));
  TPktFile p(dir / "n.pkt", 1000, 0);
  p.SplitAllowed = false;
  int32_t st = 0;
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_TRUE(p.MsgComplete);
  EXPECT_TRUE(p.TextCut);
  EXPECT_EQ(p.TextLen, 1001);
  EXPECT_EQ(p.TextBuf[1000], '\0');
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(std::string(p.Subject), "second");
}

// A packet cut anywhere gives the messages before the damage, then a status that says where.
TEST(PktRead, TruncatedPackets) {
  TempDir dir;
  RawMsg first, second;
  first.subject = "first";
  second.subject = "second";
  second.text = "Some text of the second\r";
  const std::string full = PacketBytes(Hdr2Plus(), {first, second});
  const size_t secondAt = 58 + MsgBytes(first).size();
  struct Case {
    size_t cut;
    int32_t status;
  } cases[] = {
      {secondAt + 1, kPktMsgCutHeader},   // inside the type word
      {secondAt + 9, kPktMsgCutHeader},   // inside the packed header
      {secondAt + 20, kPktMsgCutHeader},  // inside the date
      {secondAt + 34, kPktMsgCutHeader},  // after the date, before the addressee
      {secondAt + 36, kPktMsgCutTo},      // inside the addressee
      {secondAt + 40, kPktMsgCutFrom},    // inside the sender
      {secondAt + 48, kPktMsgCutFrom},    // the sender without its NUL
      {secondAt + 55, kPktMsgCutText},    // the subject without its NUL
      {secondAt + 60, kPktMsgCutText},    // inside the text
  };
  for (const Case& c : cases) {
    for (int32_t readBuf : {0, 1, 16}) {
      WriteFile(dir / "t.pkt", full.substr(0, c.cut));
      int32_t last = 0;
      auto msgs = ReadAllMsgs(dir / "t.pkt", readBuf ? 4096 : 0, readBuf, &last);
      ASSERT_EQ(msgs.size(), 2u) << "cut " << c.cut;
      EXPECT_EQ(msgs[0].subject, "first");
      EXPECT_EQ(msgs[0].status, 0);
      EXPECT_EQ(last, c.status) << "cut " << c.cut << " read buffer " << readBuf;
      EXPECT_FALSE(msgs[1].complete);
      EXPECT_FALSE(PktStatusText(last).empty());
    }
  }
  // Whole messages without the closing word read as a complete packet.
  WriteFile(dir / "t.pkt", full.substr(0, full.size() - 2));
  int32_t last = 5;
  EXPECT_EQ(ReadAllMsgs(dir / "t.pkt", 0, 0, &last).size(), 2u);
  EXPECT_EQ(last, 0);
}

TEST(PktRead, BufferSizesGiveTheSameMessages) {
  TempDir dir;
  std::vector<RawMsg> msgs;
  for (int i = 0; i < 60; ++i) {
    RawMsg m;
    m.subject = "Subject " + std::to_string(i);
    m.from = "Sender " + std::to_string(i);
    std::string t = i % 2 ? "AREA:ECHO" + std::to_string(i % 5) + "\r" : "";
    t += "\x01MSGID: 2:5020/" + std::to_string(i) + " " + std::to_string(1000 + i) + "\r";
    // Some lines end in LF or CR LF; a few carry a high byte.
    for (int k = 0; k < i * 7; ++k)
      t += "text line " + std::to_string(k) + (k % 5 == 3 ? "\n" : k % 7 == 4 ? "\xE4\r\n" : "\r");
    m.text = t;
    msgs.push_back(m);
  }
  WriteFile(dir / "b.pkt", PacketBytes(Hdr2Plus(), msgs));
  auto ref = ReadAllMsgs(dir / "b.pkt", 0, 0);
  ASSERT_EQ(ref.size(), msgs.size());
  auto lineEnds = [](const std::string& t) { return int(std::count_if(t.begin(), t.end(), [](char c) { return c == '\r' || c == '\n'; })); };
  for (int32_t rb : {1, 2, 13, 58, 4096, 1 << 20}) {
    auto got = ReadAllMsgs(dir / "b.pkt", 1 << 20, rb);
    ASSERT_EQ(got.size(), ref.size()) << rb;
    for (size_t i = 0; i < ref.size(); ++i) {
      EXPECT_EQ(got[i].text, ref[i].text) << rb << " #" << i;
      EXPECT_EQ(got[i].lines, lineEnds(msgs[i].text)) << rb << " #" << i;
      EXPECT_EQ(got[i].subject, ref[i].subject);
      EXPECT_EQ(got[i].echoTag, ref[i].echoTag);
      EXPECT_EQ(got[i].msgId, ref[i].msgId);
      EXPECT_EQ(got[i].orig, ref[i].orig);
    }
  }
  // Small text buffers hand out pieces; joined they are the same texts.
  for (int32_t tb : {100, 333}) {
    auto got = ReadAllMsgs(dir / "b.pkt", tb, 7);
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      EXPECT_EQ(got[i].text, ref[i].text) << tb << " #" << i;
      EXPECT_EQ(got[i].lines, lineEnds(msgs[i].text)) << tb << " #" << i;
    }
  }
  EXPECT_EQ(ReadAllMsgs(dir / "b.pkt", 0, 0)[0].text, msgs[0].text + '\0');
}

// A packet is read to its end without a read that only finds the end: the
// size seen at the open says where it is (writers are kept out meanwhile).
TEST(PktRead, ASmallPacketIsReadOnce) {
  TempDir dir;
  WriteFile(dir / "once.pkt", PacketBytes(Hdr2Plus(), {RawMsg{}, RawMsg{}, RawMsg{}}));
  for (const int32_t rb : {0, 1 << 18}) {
    TPktFile p(dir / "once.pkt", 1 << 16, rb);
    int32_t st = 0;
    int n = 0;
    while (p.ReadMsg(st)) ++n;
    EXPECT_EQ(n, 3) << rb;
    EXPECT_EQ(p.FillCount, 1) << rb;
  }
}

// Line ends are counted a word at a time behind the kludges: every CR and LF
// counts, wherever it falls in a word, and no byte next to one in value
// (a neighbour after a borrow, the same with its high bit set) does.
TEST(PktRead, LineEndsAreCountedWhereverTheyFall) {
  TempDir dir;
  const char alphabet[] = {'a', '\r', '\n', '\x8d', '\x8a', '\x0c', '\x0e', '\x0b', '\x09', '\x8c', '\xff', '\x7f', '\x01'};
  uint32_t seed = 7;
  for (size_t len = 0; len <= 70; ++len) {
    for (int round = 0; round < 4; ++round) {
      RawMsg m;
      std::string body;
      for (size_t k = 0; k < len; ++k) {
        seed = seed * 1103515245u + 12345u;
        body += alphabet[(seed >> 16) % sizeof alphabet];
      }
      m.text = "AREA:MY.ECHO\r\x01PID: KZ 1\rHello\r" + body + "\r";
      const int32_t want = static_cast<int32_t>(std::count(m.text.begin(), m.text.end(), '\r') +
                                                std::count(m.text.begin(), m.text.end(), '\n'));
      WriteFile(dir / "c.pkt", PacketBytes(Hdr2Plus(), {m}));
      TPktFile p(dir / "c.pkt", 1 << 16, 0);
      int32_t st = 0;
      ASSERT_TRUE(p.ReadMsg(st)) << len;
      EXPECT_EQ(p.LineCount, want) << "length " << len << ", round " << round;
    }
  }
}

TEST(PktRead, RewindReadsAgain) {
  TempDir dir;
  WriteFile(dir / "r.pkt", PacketBytes(Hdr2Plus(), {RawMsg{}, RawMsg{}}));
  TPktFile p(dir / "r.pkt", 500, 16);
  int32_t st = 0;
  int n = 0;
  while (p.ReadMsg(st)) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(p.MsgCount, 2);
  ASSERT_TRUE(p.Rewind());
  n = 0;
  while (p.ReadMsg(st)) ++n;
  EXPECT_EQ(n, 2);
}

TEST(PktRead, Type22AddressesCarryPointsAndDomains) {
  TempDir dir;
  TPktHeader t{};
  t.OrigNode = 9;
  t.DestNode = 1;
  t.Year = 3;
  t.Month = 4;
  t.Baud = 2;
  t.PktType = 2;
  t.OrigNet = t.DestNet = 5020;
  t.OrigZone = t.DestZone = 2;
  std::memcpy(reinterpret_cast<char*>(&t) + 38, "fidonet", 7);
  std::memcpy(reinterpret_cast<char*>(&t) + 46, "fidonet", 7);
  WriteFile(dir / "22.pkt", PacketBytes(t, {RawMsg{}}));
  TPktFile p(dir / "22.pkt", 0, 0);
  int32_t st = 0;
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(FullAddrToStr(p.OrigAddr), "2:5020/9.3@fidonet");
  EXPECT_EQ(FullAddrToStr(p.DestAddr), "2:5020/1.4@fidonet");
  EXPECT_EQ(std::memcmp(&p.PktHdrRaw, &t, sizeof t), 0);
}

// Above the whole-file limit the read buffer slides; a text longer than that
// buffer still comes whole when no text buffer size was given.
TEST(PktRead, LargePacketSlidesAndLongTextsGrow) {
  TempDir dir;
  RawMsg big;
  big.text = std::string(3 << 20, 'x');
  std::string bytes = PacketBytes(Hdr2Plus(), {big, RawMsg{}});
  const std::string path = dir / "big.pkt";
  WriteFile(path, bytes);
  // Sparse zeros behind the messages make the file larger than the limit: they
  // read as the closing word.
  std::filesystem::resize_file(path, static_cast<uintmax_t>(kPktWholeFileMax) + 4096);
  TPktFile p(path, 0, 0);
  ASSERT_FALSE(p.NoPacket);
  EXPECT_EQ(p.ReadBufSize, kPktSlideBufSize);
  int32_t st = 0;
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(p.MsgComplete);
  EXPECT_EQ(p.TextLen, static_cast<int32_t>(big.text.size()) + 1);
  EXPECT_EQ(std::string(p.TextBuf, 16), std::string(16, 'x'));
  ASSERT_TRUE(p.ReadMsg(st));
  EXPECT_EQ(std::string(p.TextBuf), "Hello\r");
  EXPECT_FALSE(p.ReadMsg(st));
  EXPECT_EQ(st, 0);
  EXPECT_GT(p.ShiftCount, 0);
}

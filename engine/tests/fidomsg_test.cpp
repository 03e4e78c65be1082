/*
 * Checks the stored message format from several sides: the raw 190-byte header, the writer
 * MakeFidoMsg with its kludge and text lines, and the readers that take such a file apart again.
 * The MakeFido fixture fixes the clock and supplies a valid parameter set, which a test changes
 * before it compares the written bytes. Reader tests build their files by hand, so that short,
 * unterminated or overlong input can be tried. The copy test passes one counter through successive
 * calls, so its steps depend on the numbers taken before. The last test guards the thread's
 * default zone and net.
 */
#include "engine/fidomsg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "common/tests/test_util.h"
#include "ftn/pktlib.h"
#include "tests/support/kztest.h"
#include "engine/makefido.h"
#include "platform/clock.h"
#include "platform/lasterror.h"

namespace {

using kztest::ReadFile;
using kztest::TempDir;
using kztest::WriteFile;

// Two lower-case digits per byte in memory order, so a 16-bit 0x0102 stored low byte first shows
// as "0201".
std::string Hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Pins the layout on disk: four text fields of 36, 36, 72 and 20 bytes, six 16-bit numbers, two
// 32-bit dates and three more 16-bit numbers, 190 bytes in sum. Every number has distinct bytes,
// so a swapped field or a wrong byte order changes the string.
TEST(FidoMsgHeader, GoldenBytes) {
  TFidoMsgHeader h;
  std::memset(&h, 0, sizeof h);
  SetFidoMsgField(h.FromName, sizeof h.FromName, "A");
  SetFidoMsgField(h.ToName, sizeof h.ToName, "B");
  SetFidoMsgField(h.Subject, sizeof h.Subject, "C");
  SetFidoMsgField(h.DateTime, sizeof h.DateTime, "D");
  h.TimesRead = 0x0102;
  h.DestNode = 0x0304;
  h.OrigNode = 0x0506;
  h.Cost = 0x0708;
  h.OrigNet = 0x090a;
  h.DestNet = 0x0b0c;
  h.DateWritten = 0x11223344;
  h.DateArrived = 0x55667788;
  h.ReplyTo = 0x99aa;
  h.Attribute = 0xbbcc;
  h.NextReply = 0xddee;
  // 70 digits are the 35 zero bytes left in a 36-byte name after its one letter; the subject
  // leaves 71 bytes and the date 19.
  const std::string z36 = std::string(70, '0');
  std::string want = "41" + z36 + "42" + z36 + "43" + std::string(142, '0') + "44" + std::string(38, '0') +
                     "0201" "0403" "0605" "0807" "0a09" "0c0b" "44332211" "88776655" "aa99" "ccbb" "eedd";
  EXPECT_EQ(want, Hex(&h, sizeof h));
}

TEST(FidoMsgHeader, FieldsAreCutAndNeverReadPastTheirSize) {
  TFidoMsgHeader h;
  // Filled with 'x' rather than zeros, so that a byte written past a field, or one left unfilled
  // inside it, can be seen.
  std::memset(&h, 'x', sizeof h);
  std::string subj72(72, 'S');
  // 76 characters go into 72 bytes: the field is then full and has no closing zero, so a reader
  // must stop at the field size and not look for a terminator.
  SetFidoMsgField(h.Subject, sizeof h.Subject, subj72 + "more");
  EXPECT_EQ('x', h.DateTime[0]);  // no zero spills into the next field
  EXPECT_EQ(subj72, FidoMsgField(h.Subject, sizeof h.Subject));
  SetFidoMsgField(h.ToName, sizeof h.ToName, "Bob");
  EXPECT_EQ("Bob", FidoMsgField(h.ToName, sizeof h.ToName));
  EXPECT_EQ(0, h.ToName[35]);  // the rest of the field is zero-filled
}

// The texts come in bit order, parted by one blank. 0xffff yields 15 texts for 16 bits, because
// 0x0400 adds neither a word nor a second blank.
TEST(FidoMsgHeader, AttributeTexts) {
  struct {
    uint16_t attr;
    const char* text;
  } cases[] = {
      {0, ""},
      {kMsgPrivate | kMsgCrash, "pvt cra"},
      {kMsgLocal, "loc"},
      {kMsgUnused, ""},  // 0x0400 has no text
      {0xffff, "pvt cra red snt fat fwd orp kms loc hld frq rrq cpt arq urq"},
      {kMsgKillSent | kMsgFileUpdateReq, "kms urq"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, FidoMsgAttrText(c.attr)) << c.attr;
}

class MakeFido : public ::testing::Test {
 protected:
  // The date field and the MSGID serial both depend on the clock, so exact comparison needs a
  // fixed time. TearDown takes the fake time away again, or it would stay in force for later tests
  // in the process.
  void SetUp() override { plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:34:56")); }
  void TearDown() override { plat::SetFakeTime(std::nullopt); }

  // The smallest set the tests start from: plain addresses in two zones, no text and no optional
  // lines. The target is 1.msg, so a test that writes twice must choose another name, as an
  // existing file is refused.
  TMakeFidoParams Basic() {
    TMakeFidoParams p;
    p.FromName = "Sysop";
    p.ToName = "Areafix";
    p.Subject = "secret";
    p.OrigAddrText = "2:280/5555";
    p.DestAddrText = "1:105/42";
    p.MsgFileName = dir / "1.msg";
    return p;
  }

  // What follows the header, the closing zero byte included. The file must be at least as long as
  // the header, since substr throws when its start lies past the end.
  std::string Body(const std::string& file) { return ReadFile(file).substr(kFidoMsgHeaderSize); }

  TempDir dir;
};

// Turns on nearly every optional line at once to pin their order: INTL, MSGID, FLAGS, PID, the
// text, the trailer, the tear line and the origin line. The file is checked twice, through
// ReadFidoMsg and as raw bytes.
TEST_F(MakeFido, WholeMessage) {
  TMakeFidoParams p = Basic();
  p.DestAddrText = "1:105/42.7@fidonet";
  p.OrigAddrText = "2:280/5555";
  std::string longLine;
  for (int i = 0; i < 20; ++i) longLine += "word56789 ";  // 200 characters
  // Mixes line ends on purpose: CR LF, LF alone, and a last line without an end. In the result
  // each of them is expected to end in CR LF.
  WriteFile(dir / "text.txt", "first\r\n" + longLine + "\nlast");
  p.TextFileName = dir / "text.txt";
  p.WrapWidth = 80;
  p.PidText = "KZ/Win v3.0pr";
  p.TrailerText = "tagline";
  p.TearText = "KZ";
  p.Origin = "Home";
  p.EchoStyle = true;
  p.WriteIntl = p.WriteMsgId = p.WriteFlags = true;
  p.Direct = p.KillFile = true;
  p.Private = p.Crash = p.KillSent = true;
  p.ReplyTo = 12;
  ASSERT_EQ(kFidoMsgWritten, MakeFidoMsg(p));

  TFidoMsg m;
  ASSERT_EQ(0u, ReadFidoMsg(p.MsgFileName, m));
  const TFidoMsgHeader& h = m.Header;
  EXPECT_EQ("Sysop", FidoMsgField(h.FromName, 36));
  EXPECT_EQ("Areafix", FidoMsgField(h.ToName, 36));
  EXPECT_EQ("secret", FidoMsgField(h.Subject, 72));
  EXPECT_EQ("01 Mar 26  12:34:56", FidoMsgField(h.DateTime, 20));
  EXPECT_EQ(MsgDateStr(h.DateWritten), "01 Mar 26  12:34:56");
  EXPECT_EQ(h.DateWritten, h.DateArrived);
  EXPECT_EQ(105, +h.DestNet);
  EXPECT_EQ(42, +h.DestNode);
  EXPECT_EQ(280, +h.OrigNet);
  EXPECT_EQ(5555, +h.OrigNode);
  EXPECT_EQ(12, +h.ReplyTo);
  // kMsgLocal was not asked for; the writer sets it by itself. Direct and KillFile do not appear
  // here, as they travel in the FLAGS line.
  EXPECT_EQ(kMsgLocal | kMsgPrivate | kMsgCrash | kMsgKillSent, +h.Attribute);
  EXPECT_EQ(0, +h.TimesRead);
  EXPECT_EQ(0, +h.Cost);
  EXPECT_EQ(0, +h.NextReply);

  // The serial is made from the texts as stored, with the date in its header form, so the same
  // four texts give the same serial.
  const std::string serial = FidoMsgIdSerial("Areafix", "Sysop", "secret", "01 Mar 26  12:34:56");
  // "\x01" stands apart from "FLAGS" because a hex escape swallows following hex digits: "\x01F"
  // would be the single character 0x1F. The 200-character line breaks after 80, and the remainder
  // is expected as one piece of 119, from 80 up to 199, without its last blank.
  const std::string want = std::string("\x01INTL 1:105/42.7@fidonet 2:280/5555\r\n") +
                           "\x01MSGID: 2:280/5555 " + serial + "\r\n" +
                           "\x01" "FLAGS DIR KFS\r\n" +
                           "\x01PID: KZ/Win v3.0pr\r\n" +
                           "first\r\n" + longLine.substr(0, 80) + "\r\n" + longLine.substr(80, 119) + "\r\n" +
                           "last\r\n" +
                           "\r\n... tagline\r\n" +
                           "--- KZ\r\n" +
                           " * Origin: Home\r\n";
  // The file ends in one zero byte, which the reader reports through Terminated and leaves out of
  // Text.
  EXPECT_EQ(want + std::string(1, '\0'), Body(p.MsgFileName));
  EXPECT_TRUE(m.Terminated);
  EXPECT_EQ(want, m.Text);
  EXPECT_TRUE(m.Kludges.HasIntl);
  // The domain is written to the INTL line as given but is not part of the parsed address; the
  // point 7 is.
  EXPECT_EQ("1:105/42.7", AddrToStr(m.Kludges.IntlDest));
  EXPECT_TRUE(m.Kludges.Direct);
  EXPECT_TRUE(m.Kludges.KillFile);
  EXPECT_FALSE(m.Kludges.Immediate);
  EXPECT_EQ("2:280/5555 " + serial, m.Kludges.MsgId);
  // INTL, MSGID, FLAGS and PID: the scan stops at "first", the first line of the text.
  EXPECT_EQ(4u, m.Kludges.Lines.size());
}

TEST_F(MakeFido, MsgIdSerialIsTheUncomplementedCrc32) {
  // CRC-32 of "abc" is 0x352441c2; without the final complement 0xcadbbe3d.
  EXPECT_EQ("cadbbe3d", FidoMsgIdSerial("a", "b", "c", ""));
  // The date text counts up to 255 characters, so 300 and 255 equal ones give the same serial.
  EXPECT_EQ(FidoMsgIdSerial("", "", "", std::string(300, 'x')), FidoMsgIdSerial("", "", "", std::string(255, 'x')));
}

// Hold is both a header bit and a reason to write a FLAGS line, even one without words. It also
// suppresses IMM. With WriteFlags off, or with no option set, no such line is expected.
TEST_F(MakeFido, FlagsLineCases) {
  struct {
    bool hold, imm, dir, kfs, writeFlags;
    const char* line;  // empty: no FLAGS line
    uint16_t holdBit;
  } cases[] = {
      {true, true, false, false, true, "\x01" "FLAGS\r\n", kMsgHold},  // Hold drops IMM
      {true, false, false, false, true, "\x01" "FLAGS\r\n", kMsgHold},
      {false, true, true, true, true, "\x01" "FLAGS DIR IMM KFS\r\n", 0},
      {false, false, false, false, true, "", 0},
      {false, true, false, false, false, "", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    TMakeFidoParams p = Basic();
    // A new file name for each case, because MakeFidoMsg does not overwrite the message of the
    // case before.
    p.MsgFileName = dir / (std::to_string(++n) + ".msg");
    p.WriteFlags = c.writeFlags;
    p.Hold = c.hold;
    p.Immediate = c.imm;
    p.Direct = c.dir;
    p.KillFile = c.kfs;
    ASSERT_EQ(kFidoMsgWritten, MakeFidoMsg(p));
    EXPECT_EQ(std::string(c.line) + std::string(1, '\0'), Body(p.MsgFileName)) << n;
    TFidoMsgHeader h;
    int64_t textSize = 0;
    ASSERT_TRUE(ReadMsgHeader(p.MsgFileName, h, textSize));
    EXPECT_EQ(kMsgLocal | c.holdBit, +h.Attribute) << n;
    // The size counts the text after the header with its zero byte: 8 + 1 = 9 for the bare FLAGS
    // line, 1 when there is none.
    EXPECT_EQ(static_cast<int64_t>(std::strlen(c.line) + 1), textSize);
  }
}

// With ViaZoneGate the header names the gate and not the receiver: from zone 2 to zone 1 it
// becomes net 2, node 1. The overlong name is cut from 40 to 36 characters, without a closing
// zero.
TEST_F(MakeFido, ZoneGateAndCutFields) {
  TMakeFidoParams p = Basic();
  p.ViaZoneGate = true;
  p.FromName = std::string(40, 'F');
  p.Subject = std::string(72, 'S');
  ASSERT_EQ(kFidoMsgWritten, MakeFidoMsg(p));
  TFidoMsg m;
  ASSERT_EQ(0u, ReadFidoMsg(p.MsgFileName, m));
  EXPECT_EQ(2, +m.Header.DestNet);   // origin zone
  EXPECT_EQ(1, +m.Header.DestNode);  // destination zone
  EXPECT_EQ(std::string(36, 'F'), FidoMsgField(m.Header.FromName, 36));
  EXPECT_EQ(std::string(72, 'S'), FidoMsgField(m.Header.Subject, 72));
  EXPECT_EQ('0', m.Header.DateTime[0]);  // the date follows the full subject directly
}

// An empty text file is no error and adds no line, not even a blank one. The origin line is left
// out although its text is set, while the tear line does not need EchoStyle.
TEST_F(MakeFido, EmptyTextFileAndNoTextFile) {
  TMakeFidoParams p = Basic();
  WriteFile(dir / "empty.txt", "");
  p.TextFileName = dir / "empty.txt";
  p.WriteIntl = true;
  p.TearText = "KZ";
  p.Origin = "not written without EchoStyle";
  ASSERT_EQ(kFidoMsgWritten, MakeFidoMsg(p));
  EXPECT_EQ(std::string("\x01INTL 1:105/42 2:280/5555\r\n--- KZ\r\n") + '\0', Body(p.MsgFileName));
}

// A stored message holds mail: its owner's alone from its making, whatever
// the umask, whether written by MakeFidoMsg (kzsend) or as a tossed copy.
TEST_F(MakeFido, AStoredMessageIsItsOwnersAloneFromItsMaking) {
  // With mask 022 a file created with mode 0666 would become 0644, readable by others. The
  // expected 0600 must therefore come from the writers themselves.
  const mode_t mask = ::umask(022);
  // Restores the old mask from a destructor, because a failing ASSERT leaves the function early
  // and the mask belongs to the whole process.
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{mask};
  ASSERT_EQ(MakeFidoMsg(Basic()), kFidoMsgWritten);
  TFidoMsgHeader h{};
  uint32_t counter = 1;
  std::string copy;
  ASSERT_EQ(WriteFidoMsgNew(dir.path(), counter, h, "hi", 2, copy), 0u);
  for (const std::string& file : {dir / "1.msg", copy}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

// Takes the failures in turn: a text file that does not exist (error 2, and no message file is
// left), a target that exists (error 80, its content kept) and a target directory that does not
// exist.
TEST_F(MakeFido, FailuresCreateNothingAndReplaceNothing) {
  TMakeFidoParams p = Basic();
  p.TextFileName = dir / "missing.txt";
  EXPECT_EQ(kFidoMsgNoTextFile, MakeFidoMsg(p));
  EXPECT_EQ(2u, plat::GetLastError());
  EXPECT_FALSE(std::filesystem::exists(p.MsgFileName));

  // An existing message file is never replaced.
  WriteFile(p.MsgFileName, "earlier message");
  p.TextFileName.clear();
  EXPECT_EQ(kFidoMsgNotCreated, MakeFidoMsg(p));
  EXPECT_EQ(80u, plat::GetLastError());
  EXPECT_EQ("earlier message", ReadFile(p.MsgFileName));

  p.MsgFileName = dir / "nodir/1.msg";
  EXPECT_EQ(kFidoMsgNotCreated, MakeFidoMsg(p));
}

TEST_F(MakeFido, LongPidTrailerAndTearAreCut) {
  TMakeFidoParams p = Basic();
  p.PidText = std::string(80, 'P');
  p.TrailerText = std::string(80, 'T');
  p.TearText = std::string(80, 'X');
  ASSERT_EQ(kFidoMsgWritten, MakeFidoMsg(p));
  const std::string want = "\x01PID: " + std::string(80, 'P') + "\r\n" +           // 86 with the prefix
                           "\r\n... " + std::string(80, 'T') + "\r\n" +            // 84 < 90
                           "--- " + std::string(80, 'X') + "\r\n" + std::string(1, '\0');
  EXPECT_EQ(want, Body(p.MsgFileName));
}

TEST(FidoMsgReader, KludgeForms) {
  // Input text first, then the expected result. An empty intlDest means that no INTL line is to be
  // found; lines counts the kludge lines kept, including those whose value could not be read, such
  // as "TOPT x". A lone \x01 ends the scan like an empty line, so the TOPT after it is not seen.
  struct {
    const char* text;
    const char* intlDest;
    const char* intlOrig;
    uint16_t toPoint, fromPoint;
    bool dir, kfs, imm;
    size_t lines;
  } cases[] = {
      {"\x01INTL 99:1/10 99:1/1\r\n\x01TOPT 3\r\nHello", "99:1/10", "99:1/1", 3, 0, false, false, false, 2},
      {"\x01" "FLAGS KFS DIR\rbody", "", "", 0, 0, true, true, false, 1},   // editor's order, CR alone
      {"\x01" "FLAGS IMM\n\x01" "FMPT: 9\nbody", "", "", 0, 9, false, false, true, 2},  // LF alone
      {"\x01TOPT x\r\n", "", "", 0, 0, false, false, false, 1},              // not a number: 0
      {"\x01" "flags dir\r\n\r\n\x01TOPT 5", "", "", 0, 0, true, false, false, 1},  // stops at the empty line
      {"body\r\n\x01INTL 1:1/1 2:2/2", "", "", 0, 0, false, false, false, 0},       // kludges only at the start
      {"\x01\r\n\x01TOPT 5", "", "", 0, 0, false, false, false, 0},
  };
  for (const auto& c : cases) {
    TFidoMsgKludges k;
    ScanFidoMsgKludges(c.text, k);
    EXPECT_EQ(c.lines, k.Lines.size()) << c.text;
    EXPECT_EQ(*c.intlDest != 0, k.HasIntl) << c.text;
    if (k.HasIntl) {
      EXPECT_EQ(c.intlDest, AddrToStr(k.IntlDest));
      EXPECT_EQ(c.intlOrig, AddrToStr(k.IntlOrig));
    }
    EXPECT_EQ(c.toPoint, +k.DestPoint) << c.text;
    EXPECT_EQ(c.fromPoint, +k.OrigPoint) << c.text;
    EXPECT_EQ(c.dir, k.Direct) << c.text;
    EXPECT_EQ(c.kfs, k.KillFile) << c.text;
    EXPECT_EQ(c.imm, k.Immediate) << c.text;
  }
}

TEST(FidoMsgReader, ShortUnterminatedAndLongFiles) {
  TempDir dir;
  TFidoMsg m;
  // One byte less than a header gives error 100, which differs from the 2 of a file that does not
  // exist.
  WriteFile(dir / "1.msg", std::string(189, 'x'));
  EXPECT_EQ(100u, ReadFidoMsg(dir / "1.msg", m));
  EXPECT_EQ(2u, ReadFidoMsg(dir / "9.msg", m));

  std::string hdr(190, '\0');
  WriteFile(dir / "2.msg", hdr + "no zero at the end");
  ASSERT_EQ(0u, ReadFidoMsg(dir / "2.msg", m));
  EXPECT_EQ("no zero at the end", m.Text);
  EXPECT_FALSE(m.Terminated);

  // The text ends at the first zero byte; what follows it in the file is not part of the message.
  WriteFile(dir / "3.msg", hdr + "text" + std::string(1, '\0') + "junk after the end");
  ASSERT_EQ(0u, ReadFidoMsg(dir / "3.msg", m));
  EXPECT_EQ("text", m.Text);
  EXPECT_TRUE(m.Terminated);

  WriteFile(dir / "4.msg", hdr + std::string(100, 'a'));
  // The last argument limits the text: 10 of 100 characters are kept, and TextCut tells the caller
  // that there was more.
  ASSERT_EQ(0u, ReadFidoMsg(dir / "4.msg", m, 10));
  EXPECT_EQ(std::string(10, 'a'), m.Text);
  EXPECT_TRUE(m.TextCut);
}

// The header is rewritten in place. The length stays 190 + 5 = 195, and sent plus local, 0x0108,
// lands as 08 01 at offset 186.
TEST(FidoMsgHeaderIO, RewriteKeepsTheText) {
  TempDir dir;
  std::string hdr(190, '\0');
  WriteFile(dir / "5.msg", hdr + "text" + std::string(1, '\0'));
  TFidoMsgHeader h;
  int64_t size = 0;
  ASSERT_TRUE(ReadMsgHeader(dir / "5.msg", h, size));
  EXPECT_EQ(5, size);
  h.Attribute = kMsgSent | kMsgLocal;
  ASSERT_TRUE(WriteMsgHeader(dir / "5.msg", h));
  const std::string back = ReadFile(dir / "5.msg");
  ASSERT_EQ(195u, back.size());
  EXPECT_EQ(0x08, static_cast<uint8_t>(back[186]));
  EXPECT_EQ(0x01, static_cast<uint8_t>(back[187]));
  EXPECT_EQ("text", back.substr(190, 4));
  EXPECT_FALSE(ReadMsgHeader(dir / "missing.msg", h, size));
  EXPECT_FALSE(WriteMsgHeader(dir / "missing.msg", h));
  WriteFile(dir / "6.msg", "short");
  EXPECT_FALSE(ReadMsgHeader(dir / "6.msg", h, size));
}

TEST(FidoMsgCopy, NumbersContinueAndNeverReplace) {
  TempDir dir;
  TFidoMsgHeader h;
  std::memset(&h, 0, sizeof h);
  SetFidoMsgField(h.ToName, 36, "Bob");
  WriteFile(dir / "3.MSG", "earlier");  // another writer's case: the number is taken all the same
  // The counter holds the last number used and is moved on by the call: starting from 1, the first
  // message becomes 2.msg.
  uint32_t counter = 1;
  std::string path;
  ASSERT_EQ(0u, WriteFidoMsgNew(dir.path(), counter, h, "hi", 2, path));
  EXPECT_EQ(2u, counter);
  EXPECT_EQ(dir / "2.msg", path);
  ASSERT_EQ(0u, WriteFidoMsgNew(dir.path(), counter, h, "hi", 2, path));
  EXPECT_EQ(4u, counter);  // 3.MSG was there: skipped, not replaced
  EXPECT_EQ("earlier", ReadFile(dir / "3.MSG"));
  EXPECT_FALSE(std::filesystem::exists(dir / "3.msg"));
  const std::string written = ReadFile(dir / "4.msg");
  // 190 bytes of header, 2 of text and the closing zero; the receiver's name starts at offset 36,
  // behind the sender's.
  ASSERT_EQ(193u, written.size());
  EXPECT_EQ("Bob", std::string(written.c_str() + 36));
  EXPECT_EQ(std::string("hi") + '\0', written.substr(190));

  // No text: the header and the zero byte.
  ASSERT_EQ(0u, WriteFidoMsgNew(dir.path(), counter, h, nullptr, 0, path));
  EXPECT_EQ(191u, ReadFile(path).size());

  // Past the last 16-bit number the free numbers from 1 on are used.
  WriteFile(dir / "65535.msg", "top");
  WriteFile(dir / "1.msg", "one");
  // The next number, 65535, is taken, so the search starts again at 1. By now 1 to 5 exist, 3 as
  // 3.MSG, and 6 is the first free one.
  counter = 65534;
  ASSERT_EQ(0u, WriteFidoMsgNew(dir.path(), counter, h, "x", 1, path));
  EXPECT_EQ(6u, counter);  // 1 to 5 are taken
  EXPECT_EQ("top", ReadFile(dir / "65535.msg"));

  // A directory that does not exist ends with error 3 and not in a search for further numbers.
  uint32_t c = 0;
  EXPECT_EQ(3u, WriteFidoMsgNew(dir / "nodir", c, h, "x", 1, path));
}

}  // namespace

// An INTL line is read the same whatever an earlier parse on the thread left
// as the default zone and net; a packet reader gives them back when it goes.
TEST(FidoMsgKludges, IntlDoesNotDependOnTheThreadsDefaults) {
  for (uint16_t zone : {0, 2}) {
    SCOPED_TRACE(zone);
    // Stands for what an earlier parse may have left: no defaults in the first round, 2:5020 in
    // the second. The unreadable address must come out as all zeros both times, not filled up from
    // the defaults.
    TDefaultAddrScope left(zone, zone ? 5020 : 0);
    TFidoMsgKludges k;
    ScanFidoMsgKludges("\x01INTL nowhere 2:5020/1\r", k);
    EXPECT_TRUE(k.HasIntl);
    EXPECT_EQ(k.IntlDest, (TFtnAddr{0, 0, 0, 0}));
    EXPECT_EQ(k.IntlOrig, (TFtnAddr{2, 5020, 1, 0}));
  }
  // Taken before the inner block, whose end destroys the packet reader; the defaults are compared
  // with these values afterwards.
  const uint16_t zone = DefaultZone, net = DefaultNet;
  {
    const std::string dir = ::testing::TempDir() + "kzintl";
    std::filesystem::create_directories(dir);
    TPktHeader h{};
    MakePktHeader(TFtnAddr{3, 7, 1, 0}, TFtnAddr{3, 7, 2, 0}, h);
    const std::string pkt = dir + "/a.pkt";
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    // The fixed part of a packed message: seven 16-bit numbers, low byte first, beginning with the
    // type 2. The date, receiver, sender, subject and text follow, each closed by a zero byte, and
    // two more zero bytes end the packet.
    const uint8_t msg[14] = {2, 0, 2, 0, 1, 0, 7, 0, 7, 0, 0, 0, 0, 0};
    bytes.append(reinterpret_cast<const char*>(msg), sizeof msg);
    bytes += std::string("01 Mar 26  10:00:00") + '\0' + "To" + '\0' + "From" + '\0' + "Subj" + '\0' + "Text\r" +
             '\0' + std::string(2, '\0');
    kztest::WriteFile(pkt, bytes);
    TPktFile r(pkt, 0, 0);
    int32_t st = 0;
    ASSERT_TRUE(r.ReadMsg(st));
    // While the reader lives, the default zone is that of the packet. Without this check the test
    // would also pass if the reader had left the defaults alone.
    EXPECT_EQ(DefaultZone, 3);
    std::filesystem::remove_all(dir);
  }
  EXPECT_EQ(DefaultZone, zone);
  EXPECT_EQ(DefaultNet, net);
}

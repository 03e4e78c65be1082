// EMSI packets: golden images, escaping, the parser table, CRCs, the receipt
// of EMSI_DAT from a port (good, bad CRC with its debug copy, time-outs) and
// the identity and password routines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/crclib.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/emsifunc.h"
#include "mailer/sessline.h"
#include "sesslink.h"

namespace {

// One identity shared by the golden image and the receive tests. The expected length 00C8 and CRC
// FB34 are written out in those tests, so changing a single character here means working out both
// again. The system name holds both kinds of brackets so that the image also covers escaping.
TEmsiData GoldenIdentity() {
  TEmsiData e{};
  e.Kind = 5;
  e.AddressList = "2:280/5555 2:280/5556";
  e.Password = "Secret";
  e.LinkCodes = "8N1,PUA";
  e.CompatCodes = "ZAP,ZMO,ARC,XMA,FNC";
  e.ProductCode = "KZ";
  e.MailerName = kOwnMailerName;
  e.MailerVersion = "3.0pr";
  e.MailerSerial = "Linux";
  e.SystemName = "Brakken [Main] {HQ}";
  e.City = "Tarnhaven";
  e.Sysop = "Ada Lovelace";
  e.Phone = "49-30-55512";
  e.Baud = "33600";
  e.Flags = "CM,XA";
  return e;
}

// Returns a fresh directory with a trailing slash, so callers append a file name directly, or an
// empty string when none could be made. The template has to be a writable array because mkdtemp
// fills in the X characters in place. Removing the directory is left to the caller.
std::string TempDir() {
  char dir[] = "/tmp/kzemsiXXXXXX";
  if (::mkdtemp(dir) == nullptr) return "";
  return std::string(dir) + "/";
}

}  // namespace

TEST(EmsiCrc, FixedSequencesCarryTheirPublishedCrcs) {
  EXPECT_EQ(EmsiCrc("EMSI_INQ"), 0xC816);
  EXPECT_EQ(EmsiCrc("EMSI_REQ"), 0xA77E);
  EXPECT_EQ(EmsiCrc("EMSI_ACK"), 0xA490);
  EXPECT_EQ(EmsiCrc("EMSI_NAK"), 0xEEC3);
  // Building a sequence from its name must give the same bytes as its constant, so the two cannot
  // drift apart.
  EXPECT_EQ(EmsiSequence("EMSI_INQ"), kEmsiInq);
  EXPECT_EQ(EmsiSequence("EMSI_REQ"), kEmsiReq);
  EXPECT_EQ(EmsiSequence("EMSI_ACK"), kEmsiAck);
  EXPECT_EQ(EmsiSequence("EMSI_NAK"), kEmsiNak);
}

// In the system name only the closers are doubled: "Brakken [Main] {HQ}" goes out as "Brakken
// [Main]] {HQ}}", and the single ] after it ends the field. The openers stay as they are.
TEST(EmsiDat, GoldenImageOfAFixedIdentity) {
  // Length and CRC as Python's binascii.crc_hqx gives them for this text.
  const std::string expected =
      "**EMSI_DAT00C8{EMSI}{2:280/5555 2:280/5556}{Secret}{8N1,PUA}{ZAP,ZMO,ARC,XMA,FNC}{KZ}"
      "{Vantorim Ravelo/Win/Brakken5!}{3.0pr}{Linux}{IDENT}"
      "{[Brakken [Main]] {HQ}}][Tarnhaven][Ada Lovelace][49-30-55512][33600][CM,XA]}FB34\r";
  EXPECT_EQ(MakeEmsiDatPacket(GoldenIdentity()), expected);
}

TEST(EmsiDat, LengthAndCrcCoverTheEscapedDataButNotTheStars) {
  const std::string p = MakeEmsiDatPacket(GoldenIdentity());
  ASSERT_EQ(p.substr(0, 14), "**EMSI_DAT00C8");
  // 14 is two stars, eight letters of EMSI_DAT and four length digits; 5 is four CRC digits and
  // the carriage return. What remains is the escaped data, 200 bytes or hex C8.
  const size_t dataLen = p.size() - 14 - 5;
  EXPECT_EQ(dataLen, 200u);
  const std::string crcText = p.substr(p.size() - 5, 4);
  // The CRC starts at the E of EMSI_DAT, so it covers the name and the length digits as well as
  // the data. The next check shows that including the stars gives another value.
  EXPECT_EQ(WordToHex(Crc16OfBuffer(p.data() + 2, p.size() - 2 - 5)), crcText);
  EXPECT_NE(WordToHex(Crc16OfBuffer(p.data(), p.size() - 5)), crcText);
}

TEST(EmsiDat, EscapingOfBracesBracketsBackslashesAndControlBytes) {
  EXPECT_EQ(EmsiEscape("a}b]c\\d"), "a}}b]]c\\\\d");
  // Control bytes and bytes from 7F up become a backslash and two upper-case hex digits, so the
  // carriage return turns into \0D and cannot be taken for the one that ends the packet.
  EXPECT_EQ(EmsiEscape(std::string("x\ry\x7f\xe9", 5)), "x\\0Dy\\7F\\E9");
  EXPECT_EQ(EmsiEscape("{[plain]"), "{[plain]]");
  // Everything escaped comes back.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(EmsiUnescape(EmsiEscape(all)), all);
}

TEST(EmsiDat, RoundTripKeepsAwkwardFieldsAndTheWholePassword) {
  TEmsiData e = GoldenIdentity();
  e.SystemName = std::string("Sys}]\\\x01\xff name]", 13);
  e.Sysop = "}}}";
  e.Flags = "]";
  // Longer than the ten characters the record's Password holds, so it travels beside the record:
  // passed by pointer when building and handed back by pointer when parsing. The record itself
  // keeps only "LongerThan".
  const std::string full = "LongerThanTen-20chars";
  const std::string p = MakeEmsiDatPacket(e, &full);
  TEmsiData got{};
  std::string gotFull;
  // The parser gets the data alone: the 14 bytes of stars, name and length are skipped, and the
  // count also leaves out the 5 bytes of CRC and carriage return.
  ParseEmsiDat(p.data() + 14, p.size() - 19, got, &gotFull);
  EXPECT_EQ(got.Kind, 5);
  EXPECT_EQ(got.SystemName.str(), e.SystemName.str());
  EXPECT_EQ(got.Sysop.str(), "}}}");
  EXPECT_EQ(got.Flags.str(), "]");
  EXPECT_EQ(got.City.str(), "Tarnhaven");
  EXPECT_EQ(got.AddressList.str(), "2:280/5555 2:280/5556");
  EXPECT_EQ(gotFull, full);
  EXPECT_EQ(got.Password.str(), full.substr(0, 10));
  EXPECT_EQ(got.MailerName.str(), kOwnMailerName);
}

// One row of the parser table: the raw data and the decoded fields expected from it. The password
// is compared with both the record's field and the full copy, so a row's password must fit in ten
// characters.
struct ParseCase {
  const char* name;
  std::string data;
  std::string system, city, password, compat, flags, addresses, mailer;
};

TEST(EmsiDat, ParserTable) {
  // The eight fields after {EMSI} are known by position: addresses, password, link codes,
  // compatibility codes, product code, mailer name, version and serial. The rows add the {IDENT}
  // part or fields before it.
  const std::string head = "{EMSI}{1:2/3}{pw}{8N1}{ZMO}{ab}{Mailer}{1.0}{}";
  // Closers are paired from the left: in "F]]]" the first two give a literal ] and the third ends
  // the field, leaving "F]". A backslash without two hex digits after it stays as text, as in
  // "c\zz". Named fields before {IDENT} are passed over, and blanks at the end of a password are
  // dropped.
  const std::vector<ParseCase> cases = {
      {"plain", head + "{IDENT}{[Sys][City][Op][Ph][9600][CM]}", "Sys", "City", "pw", "ZMO", "CM", "1:2/3", "Mailer"},
      {"doubled closers", head + "{IDENT}{[A]]B}}C][C}}][Op][Ph][9600][F]]]}", "A]B}C", "C}", "pw", "ZMO", "F]",
       "1:2/3", "Mailer"},
      {"hex escapes upper case", head + "{IDENT}{[S\\7DX\\5DY\\5C][\\E9t\\E9][Op][Ph][9600][]}", "S}X]Y\\",
       "\xe9t\xe9", "pw", "ZMO", "", "1:2/3", "Mailer"},
      {"hex escapes lower case", head + "{IDENT}{[s\\7dx\\5d][\\e9\\0a][Op][Ph][9600][]}", "s}x]", "\xe9\n", "pw",
       "ZMO", "", "1:2/3", "Mailer"},
      {"doubled backslash and a lone one", head + "{IDENT}{[a\\\\b][c\\zz][Op][Ph][9600][]}", "a\\b", "c\\zz", "pw",
       "ZMO", "", "1:2/3", "Mailer"},
      {"extra field before IDENT", head + "{TRX#}{[5F00AB12]}{MOH#}{[1A2B]}{IDENT}{[S][C][O][P][B][F]}", "S", "C",
       "pw", "ZMO", "F", "1:2/3", "Mailer"},
      {"escaped password with trailing blanks",
       "{EMSI}{1:2/3 1:2/4@net}{p\\7Dw  }{8N1}{ZAP,NRQ}{x}{M}{2}{}{IDENT}{[S][C][O][P][B][F]}", "S", "C", "p}w",
       "ZAP,NRQ", "F", "1:2/3 1:2/4@net", "M"},
      {"missing terminator ends at the data's end", head + "{IDENT}{[S][C][O][P][B][Flags", "S", "C", "pw", "ZMO",
       "Flags", "1:2/3", "Mailer"},
      {"no EMSI field", "{IDENT}{[S][C][O][P][B][F]}", "S", "C", "", "", "F", "", ""},
      {"empty", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEmsiData e = GoldenIdentity();  // parsing starts from a cleared record
    std::string full;
    ParseEmsiDat(c.data.data(), c.data.size(), e, &full);
    // Kind is 5 for the empty row too, so it does not tell whether any field was present.
    EXPECT_EQ(e.Kind, 5);
    EXPECT_EQ(e.SystemName.str(), c.system);
    EXPECT_EQ(e.City.str(), c.city);
    EXPECT_EQ(e.Password.str(), c.password);
    EXPECT_EQ(full, c.password);
    EXPECT_EQ(e.CompatCodes.str(), c.compat);
    EXPECT_EQ(e.Flags.str(), c.flags);
    EXPECT_EQ(e.AddressList.str(), c.addresses);
    EXPECT_EQ(e.MailerName.str(), c.mailer);
  }
}

TEST(EmsiDat, OverlongFieldsAreCutAtTheirCapacity) {
  const std::string longText(300, 'x');
  // The product code stands behind two overlong fields and is still found in its place: cutting a
  // value does not make the parser lose count of the fields.
  const std::string data = "{EMSI}{" + longText + "}{" + longText + "}{}{}{ABCDEFGH}{}{}{}{IDENT}{[" + longText + "]}";
  TEmsiData e{};
  std::string full;
  ParseEmsiDat(data.data(), data.size(), e, &full);
  EXPECT_EQ(e.AddressList.size(), 255u);
  EXPECT_EQ(e.Password.size(), 10u);
  EXPECT_EQ(full.size(), 255u);
  EXPECT_EQ(e.ProductCode.str(), "ABCDE");
  EXPECT_EQ(e.SystemName.size(), 80u);
}

TEST(EmsiText, TimeoutTextsAndProductNames) {
  EXPECT_EQ(EmsiTimeoutText(12923), "! Timeout: Receiving Remote EMSI Data");
  EXPECT_EQ(EmsiTimeoutText(12926), "! Timeout (12926) Receiving Remote EMSI Data");
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "FTSCPROD.DAT";
  {
    std::ofstream f(file);
    // A code may carry a leading $ as in the second row. The rows 111 and FE are there to be
    // ignored: looking up 0x111 must give the fixed name and 0xFE the unknown text, whatever the
    // file says.
    f << "00,Fido,MS-DOS\r\n$1B,BinkleyTerm,MS-DOS\r\n111,Impostor\r\nFE,Never\r\n";
  }
  EXPECT_EQ(FtscProductNameFrom(file, 0x1B), "BinkleyTerm");
  EXPECT_EQ(FtscProductNameFrom(file, 0x00), "Fido");
  EXPECT_EQ(FtscProductNameFrom(file, 0x111), "Vantorim Ravelo");
  EXPECT_EQ(FtscProductNameFrom(file, 0xFE), "(UnKnown FTSC Product Code 00FE)");
  EXPECT_EQ(FtscProductNameFrom(file, 0x42), "(UnKnown FTSC Product Code 0042)");
  EXPECT_EQ(FtscProductNameFrom(dir + "missing", 0x1B), "(UnKnown FTSC Product Code 001B)");
  std::filesystem::remove_all(dir);
}

// ---- the line routines -----------------------------------------------------------

class EmsiLineTest : public ::testing::Test {
 protected:
  // The order matters: the memory driver is installed before the port is opened through
  // PortDriverTable, and the pair exists under the test's name before an open with that same name.
  // A failed assertion here skips the test body, but TearDown still runs.
  void SetUp() override {
    InstallMemoryPortDriver();
    CharReadySleep = 5;
    pair_ = TMemPortPair::Create(Name());
    ASSERT_TRUE(pair_);
    pair_->SetDceLines(msDCD | msDSR | msCTS);
    ASSERT_EQ(PortDriverTable.DrvOpen(port_, Name(), 19200, 0, 8, 1, 8192, 8192, ptDefaultOptions + ptBufferedInput),
              0);
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
    line_.Port = port_;
    line_.Sink = &sink_;
    line_.Directory = &dirs_;
    line_.Cfg.WorkPath = dir_;
    SetIdentity(line_, "2:280/5555", "Brakken", "Ada Lovelace", "Tarnhaven");
  }
  // The port is still null when SetUp stopped before the open succeeded, hence the check.
  void TearDown() override {
    if (port_ != nullptr) PortDriverTable.DrvClose(port_);
    std::filesystem::remove_all(dir_);
  }
  // Gives each test its own pair name. It may be called only while a test is running, since there
  // is no current test info otherwise.
  static std::string Name() {
    return std::string("EMSI-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // What the remote sends after "**EMSI_DAT" (the matcher took those).
  void FromRemote(const std::string& s) { ASSERT_EQ(pair_->DceWrite(s.data(), s.size()), s.size()); }

  std::shared_ptr<TMemPortPair> pair_;
  // Opened in SetUp and closed in TearDown; line_ holds the same pointer and does not own it.
  TPortRec* port_ = nullptr;
  std::string dir_;
  CollectSink sink_;
  FakeDirectory dirs_;
  TSessionLine line_;
};

TEST_F(EmsiLineTest, ReceivesAndParsesAGoodPacket) {
  const std::string p = MakeEmsiDatPacket(GoldenIdentity());
  // Drops the ten characters "**EMSI_DAT". The CRC still covers the name, so the receiver has to
  // count it in although it does not read it from the port.
  FromRemote(p.substr(10));
  ASSERT_TRUE(ReceiveEmsiDat(line_)) << sink_.All();
  EXPECT_EQ(line_.RemoteEmsi.SystemName.str(), "Brakken [Main] {HQ}");
  EXPECT_EQ(line_.RemotePassword, "Secret");
  DeriveRemoteFields(line_);
  EXPECT_EQ(line_.RemoteAddrText, "2:280/5555");
  // Net and node as four hex digits each: 280 is 0118 and 5555 is 15B3. Only the first of the two
  // addresses is used.
  EXPECT_EQ(line_.RemoteHexName, "011815B3");
  EXPECT_TRUE(line_.RemoteZedZap);
  EXPECT_TRUE(line_.RemoteAcceptsFreq);
  EXPECT_TRUE(line_.RemoteSameProduct);
}

// A packet that reads whole but names no address (no {EMSI} field, or an
// empty list) is refused: the session ends rather than go on without one.
TEST_F(EmsiLineTest, APacketWithoutAnAddressIsRefused) {
  for (const char* body : {"EMSI 2:280/5555 Secret", "{EMSI}{}{}{8N1}{}{FE}{x}{1}{1}", "{EMSI}{   }{pw}"}) {
    SCOPED_TRACE(body);
    const std::string text(body);
    // Length and CRC are made to fit each body, so receiving succeeds and the refusal can come
    // only from RemoteEmsiUsable. The first body has 22 characters, giving "0016".
    const std::string len = WordToHex(static_cast<uint16_t>(text.size()));
    const std::string packet = len + text + WordToHex(EmsiCrc("EMSI_DAT" + len + text)) + "\r";
    PortDiscardInput(port_);
    FromRemote(packet);
    ASSERT_TRUE(ReceiveEmsiDat(line_)) << sink_.All();
    EXPECT_FALSE(RemoteEmsiUsable(line_));
    EXPECT_TRUE(sink_.Has("! Remote EMSI Data Refused: no address (an {EMSI} field is missing or empty)"))
        << sink_.All();
  }
  // A good packet on the same line is accepted afterwards, so a refusal leaves nothing behind that
  // blocks the next one.
  FromRemote(MakeEmsiDatPacket(GoldenIdentity()).substr(10));
  ASSERT_TRUE(ReceiveEmsiDat(line_));
  EXPECT_TRUE(RemoteEmsiUsable(line_));
}

TEST_F(EmsiLineTest, BadCrcIsReportedAndTheDebugCopyMasksThePassword) {
  line_.VerboseLog = true;
  std::string p = MakeEmsiDatPacket(GoldenIdentity());
  p.replace(p.size() - 5, 4, "0000");
  // A marker: a packet with a bad CRC must not be parsed into the record, so this name has to
  // survive the call.
  line_.RemoteEmsi.SystemName = "kept";
  FromRemote(p.substr(10));
  EXPECT_FALSE(ReceiveEmsiDat(line_));
  EXPECT_EQ(line_.RemoteEmsi.SystemName.str(), "kept");
  EXPECT_TRUE(sink_.Has("! BAD CRC IN REMOTE EMSI DATA"));
  EXPECT_TRUE(sink_.Has("! EXPECTED: FB34 REMOTE: 0000")) << sink_.All();
  std::string copy;
  for (const auto& l : sink_.Lines())
    if (l.rfind("! DEBUG BACKUP: ", 0) == 0) copy = l.substr(16);
  ASSERT_FALSE(copy.empty()) << sink_.All();
  EXPECT_EQ(copy.rfind(dir_, 0), 0u);
  EXPECT_EQ(copy.substr(copy.size() - 4), ".red");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // Readable and writable by the owner only, since the copy holds what the remote sent.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(copy, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string content = ss.str();
  // The mask has eight stars although "Secret" has six letters, so it does not give away the
  // length. The copy begins at the name without the stars and ends with the CRC digits as
  // received.
  EXPECT_EQ(content.rfind("EMSI_DAT00C8{EMSI}{2:280/5555 2:280/5556}{********}{8N1,PUA}", 0), 0u) << content;
  EXPECT_EQ(content.find("Secret"), std::string::npos);
  EXPECT_EQ(content.substr(content.size() - 4), "0000");
  for (const auto& l : sink_.Lines()) EXPECT_EQ(l.find("Secret"), std::string::npos) << l;
}

TEST_F(EmsiLineTest, WithoutVerboseLogNoCopyIsWritten) {
  std::string p = MakeEmsiDatPacket(GoldenIdentity());
  p.replace(p.size() - 5, 4, "ABCD");
  FromRemote(p.substr(10));
  EXPECT_FALSE(ReceiveEmsiDat(line_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Each row stops inside another step: two of the four length digits; 6 of the 16 bytes that 0010
// announces; all 4 data bytes but only two of the four CRC digits.
TEST_F(EmsiLineTest, TimeOutsNameTheirStep) {
  struct Case {
    std::string sent, line;
  } cases[] = {
      {"00", "! Timeout: Receiving Remote EMSI Data [1]"},
      {"0010{EMSI}", "! Timeout: Receiving Remote EMSI Data [2]"},
      {"0004{}{}AB", "! Timeout: Receiving Remote EMSI Data [3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PortDiscardInput(port_);
    FromRemote(c.sent);
    EXPECT_FALSE(ReceiveEmsiDat(line_));
    EXPECT_TRUE(sink_.Has(c.line)) << sink_.All();
  }
  // A length that is no number fails without a message.
  const size_t before = sink_.Lines().size();
  FromRemote("zzzz");
  EXPECT_FALSE(ReceiveEmsiDat(line_));
  EXPECT_EQ(sink_.Lines().size(), before);
}

TEST_F(EmsiLineTest, LocalIdentityFollowsTheSwitches) {
  dirs_.Akas = "2:280/5556 1:2/3";
  line_.SessionPassword = "A-Password-Of-20-chr";
  // ZAP is offered only with this switch on and RemoteZedZap set. Further down the switch stays
  // on, RemoteZedZap is cleared, and ZAP disappears from the codes. NRQ appears while file
  // requests are not allowed.
  line_.Cfg.Zmodem8K = 1;  // ZedZap
  line_.RemoteZedZap = true;
  line_.FreqAllowed = false;
  BuildLocalEmsi(line_, "1:2/9", false);
  const TEmsiData& e = line_.LocalEmsi;
  EXPECT_EQ(e.AddressList.str(), "2:280/5555 2:280/5556 1:2/3");
  EXPECT_EQ(e.Password.str(), "A-Password");
  EXPECT_EQ(e.CompatCodes.str(), "ZAP,ZMO,ARC,XMA,FNC,NRQ");
  EXPECT_EQ(e.ProductCode.str(), "KZ");
  EXPECT_EQ(e.MailerVersion.str(), "3.0pr");
  EXPECT_EQ(e.Baud.str(), "33600");
  EXPECT_EQ(e.SystemName.str(), "Brakken");

  line_.PresentAkas = false;
  line_.RemoteZedZap = false;
  line_.FreqAllowed = true;
  const std::string packet = BuildEmsiDat(line_, false, "1:2/9");
  EXPECT_EQ(line_.LocalEmsi.AddressList.str(), "2:280/5555");
  EXPECT_EQ(line_.LocalEmsi.CompatCodes.str(), "ZMO,ARC,XMA,FNC");
  // The record keeps ten characters of the session password, but the packet must carry the whole
  // of it.
  EXPECT_NE(packet.find("{A-Password-Of-20-chr}"), std::string::npos);  // whole on the wire

  // The true flag asks for the bad-password identity: the system name is replaced and the password
  // field goes out empty. The address stands alone because PresentAkas is still off.
  const std::string bad = BuildEmsiDat(line_, true, "1:2/9");
  EXPECT_EQ(line_.LocalEmsi.SystemName.str(), kBadPasswordName);
  EXPECT_NE(bad.find("{2:280/5555}{}{8N1,PUA}"), std::string::npos);
}

TEST_F(EmsiLineTest, MismatchLinesAreMaskedAndCountTheSwitch) {
  LogPasswordMismatch(line_, "Expected1", "Presented2");
  ASSERT_EQ(sink_.Lines().size(), 3u);
  EXPECT_EQ(sink_.Lines()[0], "! Session Level Password Mismatch");
  EXPECT_EQ(sink_.Lines()[1], "  Expected Password: \"********\"");
  EXPECT_EQ(sink_.Lines()[2], "  Remote Password  : \"********\"");
  line_.Cfg.ForceSessionPwd = 1;
  LogPasswordMismatch(line_, "Expected1", "");
  // The second call adds four lines to the first three, as ForceSessionPwd brings the termination
  // line. An empty password is shown as empty quotes, not masked, so the log tells a missing
  // password from a wrong one.
  ASSERT_EQ(sink_.Lines().size(), 7u);
  EXPECT_EQ(sink_.Lines()[5], "  Remote Password  : \"\"");
  EXPECT_EQ(sink_.Lines()[6], "! Session Terminated");
  LogPasswordPair(line_, "x", "");
  EXPECT_TRUE(sink_.Has("Caller Password  : \"********\""));
  EXPECT_TRUE(sink_.Has("Expected Password: \"\""));
}

TEST_F(EmsiLineTest, RemoteIdentLinesAndAkaWrapping) {
  TEmsiData& e = line_.RemoteEmsi;
  e.MailerName = "ifcico";
  e.MailerVersion = "3.0";
  // Four addresses, of which two go on each Akas line. The Address line and RemoteAddrText take
  // the first one, the latter without its domain.
  e.AddressList = "2:5020/1042.1@fidonet 2:5020/1042.2@fidonet 2:5020/1042.3@fidonet 2:5020/1042.4@fidonet";
  e.Phone = "7-095-555";
  e.Sysop = "Op";
  e.CompatCodes = "ZMO,NRQ";
  e.SystemName = "Sys";
  LogRemoteIdent(line_, true, kClWhite);
  const auto l = sink_.Lines();
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[0], "Mailer : ifcico V3.0");
  EXPECT_EQ(l[1], "Address: 2:5020/1042.1@fidonet, 7-095-555, Op");
  EXPECT_EQ(l[2], "Options: {ZMO,NRQ}");
  EXPECT_EQ(l[3], "Sys, ");
  EXPECT_EQ(l[4], "Akas: 2:5020/1042.1@fidonet 2:5020/1042.2@fidonet");
  EXPECT_EQ(l[5], "Akas: 2:5020/1042.3@fidonet 2:5020/1042.4@fidonet");
  DeriveRemoteFields(line_);
  EXPECT_EQ(line_.RemoteAddrText, "2:5020/1042.1");
  EXPECT_FALSE(line_.RemoteAcceptsFreq);
  EXPECT_FALSE(line_.RemoteZedZap);
  EXPECT_FALSE(line_.RemoteSameProduct);
}

TEST_F(EmsiLineTest, SessionTypesAndPreset) {
  uint8_t types = 0;
  // The argument is read and written: 0 stands for no restriction and comes back as 31, with the
  // four session kinds allowed.
  SetSessionTypes(line_, types);
  EXPECT_EQ(types, 31);
  EXPECT_TRUE(line_.EmsiAllowed && line_.WazooAllowed && line_.FtsAllowed && line_.DietIfnaAllowed);
  line_.Cfg.BatchMode3 = 1;
  line_.Cfg.XferOption2 = 1;
  types = kStFts;
  SetSessionTypes(line_, types);
  EXPECT_FALSE(line_.EmsiAllowed || line_.WazooAllowed || line_.DietIfnaAllowed);
  EXPECT_TRUE(line_.FtsAllowed);
  // Both options are on in the configuration, yet the line's own flags stay off when only kStFts
  // is allowed.
  EXPECT_FALSE(line_.BatchMode3 || line_.XferOption2);
  types = kStDietIfna;
  SetSessionTypes(line_, types);
  // Allowing kStDietIfna alone switches WaZOO on as well.
  EXPECT_TRUE(line_.WazooAllowed);

  line_.NodelistEntry.SystemName = "Remote BBS";
  line_.NodelistEntry.Phone = "1-555";
  // Fills the remote's identity from the nodelist entry, without a packet. Kind is 2 here and 5
  // after parsing, which tells the two sources apart.
  PresetRemoteEmsi(line_, "1:2/3", "pw");
  EXPECT_EQ(line_.RemoteEmsi.Kind, 2);
  EXPECT_EQ(line_.RemoteEmsi.MailerName.str(), "Unknown Mailer");
  EXPECT_EQ(line_.RemoteEmsi.SystemName.str(), "Remote BBS");
  EXPECT_EQ(line_.RemoteEmsi.Baud.str(), "33600");
  EXPECT_EQ(line_.RemoteAddrText, "1:2/3");
  ClearSessionData(line_);
  EXPECT_EQ(line_.RemoteEmsi.Kind, 0);
  EXPECT_TRUE(line_.RemoteAddrText.empty());
  // Clearing goes back to accepting file requests, the state that holds until a remote sends NRQ.
  EXPECT_TRUE(line_.RemoteAcceptsFreq);
}

/*
 * Checks the rules that decide what happens to incoming mail packets: whether a packet is
 * accepted, how a refusal is numbered and named, and how its messages are matched, aged, trimmed
 * and copied. The tests feed literal values, often as a table of cases, and compare return values,
 * changed arguments and log lines. Packet headers come from one local helper, and the ban list
 * test alone writes a file, in a temporary directory. No test leaves state for another, so they
 * can run in any order.
 */
#include "engine/tosslib.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/tests/test_util.h"

namespace {

// Takes the origin first, while MakePktHeaderStr takes the destination first, so the two are
// swapped in the call. The password goes in after the header is normalized, and without one the
// header gets an empty password.
TPktHeader Header(const char* orig, const char* dest, const char* password = "") {
  TPktHeader h;
  MakePktHeaderStr(dest, orig, h);
  NormalizePktHeader(h);
  SetPktPassword(h, password);
  return h;
}

TEST(TossChecks, DupeKey) {
  EXPECT_EQ(0x5C7CFCB7u, EchoDupeKey("a", "b", "c", "", ""));  // the text "abc", upper-cased
  EXPECT_EQ(EchoDupeKey("Bob", "All", "Hi", "01 Mar 26  12:00:00", "TEST"),
            EchoDupeKey("BOB", "ALL", "HI", "01 MAR 26  12:00:00", "test"));
  // The date text is part of the key: one second of difference is enough to make two messages
  // distinct.
  EXPECT_NE(EchoDupeKey("Bob", "All", "Hi", "01 Mar 26  12:00:00", "TEST"),
            EchoDupeKey("Bob", "All", "Hi", "01 Mar 26  12:00:01", "TEST"));
  // Only the first 255 characters count.
  EXPECT_EQ(EchoDupeKey(std::string(255, 'x'), "a", "", "", ""), EchoDupeKey(std::string(255, 'x'), "b", "", "", ""));
  // The second check reads the same text the same way, and tells apart what
  // the key does not.
  EXPECT_EQ(EchoDupeCheck("Bob", "All", "Hi", "01 Mar 26  12:00:00", "TEST"),
            EchoDupeCheck("BOB", "ALL", "HI", "01 MAR 26  12:00:00", "test"));
  // The differing letter is character 256 of the joined text, one past the 255 that count, so both
  // calls must give the same value.
  EXPECT_EQ(EchoDupeCheck(std::string(255, 'x'), "a", "", "", ""), EchoDupeCheck(std::string(255, 'x'), "b", "", "", ""));
  EXPECT_NE(EchoDupeCheck("Bob", "All", "Hi", "01 Mar 26  12:00:00", "TEST"),
            EchoDupeCheck("Bob", "All", "Hi", "01 Mar 26  12:00:01", "TEST"));
  // Even five empty fields must give a nonzero check value.
  EXPECT_NE(EchoDupeCheck("", "", "", "", ""), 0u);
}

TEST(TossChecks, PacketPassword) {
  // Passwords are compared only when the node is known and has one of its own. An empty packet
  // password then counts as a mismatch, not as "nothing to check".
  struct {
    bool known;
    const char* nodePw;
    const char* pktPw;
    bool ok;
  } cases[] = {
      {true, "SECRET", "secret", true},   // case does not count
      {true, "SECRET", "SECRET  ", true}, // trimmed
      {true, "SECRET", "OTHER", false},
      {true, "SECRET", "", false},
      {true, "", "ANY", true},            // the node has no password
      {false, "SECRET", "WRONG", true},   // not in the node book
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.ok, PktPasswordAccepted(c.known, c.nodePw, Header("2:280/1", "2:280/2", c.pktPw)))
        << c.nodePw << "/" << c.pktPw;
  for (const std::string& l : PktPasswordMismatchLines()) EXPECT_EQ(std::string::npos, l.find("SECRET")) << l;
  EXPECT_EQ("! UNSECURED MAIL PKT. PKT PASSWORD MISMATCH", PktPasswordMismatchLines()[0]);
}

TEST(TossChecks, ZonesAndAddressTexts) {
  TPktHeader h = Header("2:280/1.5", "2:280/2");
  // Only a zone of 0 is replaced by the default zone 3. The destination already has zone 2, so it
  // stays as it is and adds no log line.
  h.OrigZone = 0;
  std::vector<std::string> log;
  AdjustPktZones(h, 3, log);
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("! Originating zone adjusted to zone 3", log[0]);
  EXPECT_EQ("3:280/1.5", PktOrigText(h));
  EXPECT_EQ("2:280/2", PktDestText(h));
  // The origin zone is 3 from the first call, so this time the destination line must be the only
  // one.
  h.DestZone = 0;
  log.clear();
  AdjustPktZones(h, 3, log);
  EXPECT_EQ(std::vector<std::string>{"! Destination zone adjusted to zone 3"}, log);

  TPktHeader p = Header("2:280/1", "2:280/2", "PW");
  std::vector<std::string> lines = PktHeaderLogLines(p);
  ASSERT_EQ(2u, lines.size());
  // A position of 0 means that the line starts with this text.
  EXPECT_EQ(0u, lines[1].find("- Orig "));
  EXPECT_EQ(std::string::npos, lines[1].find("PW"));
}

TEST(TossChecks, PacketSecurity) {
  TFullAddr main = StrToFullAddr("2:280/5555@fidonet");
  // The trailing blank of the extra addresses must not reach the joined list.
  const std::string own = OwnAddressList(main, "1:105/42 ");
  EXPECT_EQ("2:280/5555@fidonet 1:105/42", own);
  // The first row has a destination of our own, so its refusal can come only from the unknown
  // origin. The last two rows share a foreign destination and differ only in ownOnly, which turns
  // the destination check on.
  struct {
    bool bookOnly, known, ownOnly;
    const char* dest;
    TTossResultKind kind;
  } cases[] = {
      {true, false, true, "2:280/5555", TTossResultKind::OriginUnknown},
      {true, true, true, "2:280/5555", TTossResultKind::Tossed},
      {false, false, true, "1:105/42", TTossResultKind::Tossed},
      {false, false, true, "1:105/43", TTossResultKind::DestNotOwn},
      {false, false, false, "1:105/43", TTossResultKind::Tossed},
  };
  for (const auto& c : cases) {
    // A fresh log for each case, since a refusal must write exactly two lines and an accepted
    // packet none.
    std::vector<std::string> log;
    TTossResult r = PktSecurityCheck(c.bookOnly, c.known, c.ownOnly, Header("2:280/1", c.dest), own, log);
    EXPECT_EQ(c.kind, r.Kind) << c.dest;
    EXPECT_EQ(r.Kind == TTossResultKind::Tossed ? 0u : 2u, log.size());
  }
  std::vector<std::string> log;
  PktSecurityCheck(false, false, true, Header("2:280/1", "1:105/43"), own, log);
  EXPECT_EQ("! PKT DEST ADDRESS (1:105/43) DOES NOT MATCH YOUR ADDRESS(S)", log[1]);
}

TEST(TossChecks, ResultsKeepRefusalsApartFromReaderErrors) {
  // A reader error 2 (file not found) is not "origin unknown".
  TTossResult notFound{TTossResultKind::HeaderError, 2};
  EXPECT_FALSE(TossResultUnsecured(notFound));
  EXPECT_EQ("BAD", TossResultExtension(notFound));
  EXPECT_EQ(2, TossResultNumber(notFound));
  // A header error that carries code 0 is still numbered 1, so it never comes out as 0.
  EXPECT_EQ(1, TossResultNumber({TTossResultKind::HeaderError, 0}));
  EXPECT_EQ("BPO", TossResultExtension({TTossResultKind::OriginUnknown, 0}));
  EXPECT_EQ("BPD", TossResultExtension({TTossResultKind::DestNotOwn, 0}));
  EXPECT_EQ("BPP", TossResultExtension({TTossResultKind::PasswordMismatch, 0}));
  EXPECT_TRUE(TossResultUnsecured({TTossResultKind::PasswordMismatch, 0}));
  EXPECT_EQ("", TossResultExtension({}));
}

TEST(TossChecks, OldMail) {
  TDosDateTime d{2026, 3, 1, 12, 0, 0};
  // The stamp holds the packed DOS date and time with its two 16-bit words swapped, so a packed
  // value must pass through SwapWords first.
  const TMsgStamp stamp = SwapWords(PackDosDateTime(d));
  const TDayNum day = StampToDayNum(stamp);
  int32_t age = 0;
  EXPECT_FALSE(IsOldMail(static_cast<TDayNum>(day + 30), stamp, 30, age));  // exactly 30 days: tossed
  EXPECT_EQ(30, age);
  EXPECT_TRUE(IsOldMail(static_cast<TDayNum>(day + 31), stamp, 30, age));
  EXPECT_FALSE(IsOldMail(static_cast<TDayNum>(day + 300), stamp, 0, age));  // no check
  // A date in the future is a negative age, never old (no 16-bit wrap).
  EXPECT_FALSE(IsOldMail(static_cast<TDayNum>(day - 5), stamp, 30, age));
  EXPECT_EQ(-5, age);
  EXPECT_EQ(0, OldMailAge(day, 0));  // no valid date
}

TEST(TossChecks, MsgIdSerial) {
  // The result is 64 bits wide so that -1 can mean "no serial" while 0xabcdef01 (2882400001) stays
  // positive. FFFFFFFF gives -1 as well. Fewer than eight digits are accepted, nine are not, and a
  // word after the serial is ignored.
  struct {
    const char* msgId;
    int64_t v;
  } cases[] = {
      {"2:280/1 1a2b3c4d", 0x1a2b3c4d}, {"2:280/1 1A2B", 0x1a2b},    {"2:280/1 FFFFFFFF", -1},
      {"2:280/1 xyz", -1},              {"2:280/1", -1},             {"2:280/1 123456789", -1},
      {"2:280/1 00000000", 0},          {"2:280/1@fidonet abcdef01 extra", 0xabcdef01},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v, MsgIdSerialOf(c.msgId)) << c.msgId;
}

TEST(TossChecks, BanList) {
  // Six lines with mixed line ends give three entries: both comment forms and the empty line are
  // skipped. Tag and name are stored trimmed and in upper case.
  const auto list = ParseBanList("; comment\r\n: also\n\n  TEST   John Doe  \r\n* spammer\nONLYTAG\n");
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("TEST", list[0].Tag);
  EXPECT_EQ("JOHN DOE", list[0].Name);
  EXPECT_EQ("", list[2].Name);
  EXPECT_TRUE(IsBannedUser(list, "test", "john doe"));
  EXPECT_FALSE(IsBannedUser(list, "OTHER", "John Doe"));
  EXPECT_TRUE(IsBannedUser(list, "ANY", "Spammer"));     // "*" holds for every echo
  EXPECT_TRUE(IsBannedUser(list, "ONLYTAG", ""));        // a tag alone filters empty From names
  EXPECT_FALSE(IsBannedUser(list, "ONLYTAG", "Someone"));
  kztest::TempDir dir;
  // A missing file gives an empty list, so this must run before the file is written.
  EXPECT_TRUE(LoadBanList(dir / "KZUSRBAN.TXT").empty());
  kztest::WriteFile(dir / "KZUSRBAN.TXT", "* x\n");
  EXPECT_EQ(1u, LoadBanList(dir / "KZUSRBAN.TXT").size());
}

TEST(TossChecks, SeenByAndPathCuts) {
  // The marker counts only at the start of a line, and the line break before it goes too. Text
  // without a marker keeps its final break.
  struct {
    const char* in;
    const char* out;
  } seen[] = {
      {"SEEN-BY: 280/1\r\n", ""},
      {"Hello\rSEEN-BY: 280/1\r", "Hello"},
      {"Hello\r\nSEEN-BY: 280/1\r\n", "Hello"},
      {"Hello\nSEEN-BY: 280/1\n", "Hello"},
      {"talk about SEEN-BY: lines\rSEEN-BY: 1/1\r", "talk about SEEN-BY: lines"},
      {"no marker\r", "no marker\r"},
  };
  for (const auto& c : seen) {
    std::string t = c.in;
    CutSeenByLines(t);
    EXPECT_EQ(c.out, t) << c.in;
  }
  // Unlike the SEEN-BY cut, this one keeps the line break before the marker. The escape \x01 ends
  // where it does because P is not a hex digit; a letter from A to F there would be read as part
  // of it.
  std::string t = "text\r\x01PATH: 280/1\r";
  CutPathLines(t);
  EXPECT_EQ("text\r", t);
}

TEST(TossChecks, PrivateAndAttachChoices) {
  // The first argument decides unless it is 0, then the second, then the third. The numbering is
  // reversed in the second: 1 gives false and 2 gives true. The first four calls set a deciding
  // argument against a later one or leave the later one 0.
  EXPECT_TRUE(EchoMsgPrivate(1, 1, 0));
  EXPECT_FALSE(EchoMsgPrivate(2, 2, 1));
  EXPECT_TRUE(EchoMsgPrivate(0, 2, 0));
  EXPECT_FALSE(EchoMsgPrivate(0, 1, 1));
  EXPECT_TRUE(EchoMsgPrivate(0, 0, 1));
  EXPECT_FALSE(EchoMsgPrivate(0, 0, 2));
  EXPECT_TRUE(EchoAttachAllowed(1, 0));
  EXPECT_FALSE(EchoAttachAllowed(2, 1));
  // With 0 first, the second argument decides, and any nonzero value such as 5 allows the
  // attachment.
  EXPECT_TRUE(EchoAttachAllowed(0, 5));
  EXPECT_FALSE(EchoAttachAllowed(0, 0));
}

TEST(TossChecks, BadMailPlacesAndNames) {
  EXPECT_EQ("BDC", BadMailPlaceOf(TBadMailReason::DupeCrc).Ext);
  EXPECT_EQ(TBadMailPlace::UnSecure, BadMailPlaceOf(TBadMailReason::AreafixSecurity).Where);
  EXPECT_EQ("BRO", BadMailPlaceOf(TBadMailReason::NoImport).Ext);
  EXPECT_EQ(TBadMailPlace::EchoIn, BadMailPlaceOf(TBadMailReason::HeldEchomail).Where);
  EXPECT_EQ("BNM", BadMailPlaceOf(TBadMailReason::NetmailRefused).Ext);
  EXPECT_EQ("0000ABCD", PktBaseName(0xabcd));
  // The tag takes part in the name, so two echoes with the same number do not collide; its case
  // does not matter.
  EXPECT_NE(EchoBadMailBase("ECHO1", 5), EchoBadMailBase("ECHO2", 5));
  EXPECT_EQ(EchoBadMailBase("echo1", 5), EchoBadMailBase("ECHO1", 5));
}

TEST(TossChecks, BundleNamesAndOrder) {
  for (const char* n : {"0000FFFF.SU0", "abc.mo1", "x.TUZ", "x.we9", "x.TH0", "x.FR1", "x.sa0"})
    EXPECT_TRUE(IsBundleName(n)) << n;
  // Rejected in turn: a wrong extension, one too short, one too long, a name without a dot, and an
  // unknown day.
  for (const char* n : {"x.PKT", "x.SU", "x.SU00", "SU0", "x.XX0"}) EXPECT_FALSE(IsBundleName(n)) << n;
  // Older first, 1999 before 2026; the same time goes by path.
  const TDosPacked y1999 = PackDosDateTime({1999, 12, 31, 23, 59, 58});
  const TDosPacked y2026 = PackDosDateTime({2026, 1, 1, 0, 0, 0});
  // Ordering by path alone would put a.MO0 first, so this shows that the time outranks the path.
  EXPECT_LT(BundleSortKey(y1999, "/in/b.SU0"), BundleSortKey(y2026, "/in/a.MO0"));
  EXPECT_LT(BundleSortKey(y2026, "/in/a.MO0"), BundleSortKey(y2026, "/in/b.MO0"));
  TPktHeader a = Header("2:280/1", "2:280/2");
  TPktHeader b = a;
  // Packet header months count from 0, so Month 0 appears as 01 in the key, whereas the DOS dates
  // above count from 1.
  a.Year = 2026; a.Month = 0; a.Day = 2; a.Hour = 1; a.Minute = 0; a.Second = 0;
  b.Year = 2026; b.Month = 0; b.Day = 1; b.Hour = 23; b.Minute = 0; b.Second = 0;
  EXPECT_EQ("20260102010000/x/1.PKS", PktDateSortKey(a, "/x/1.PKS"));
  EXPECT_LT(PktDateSortKey(b, "/z/2.PKS"), PktDateSortKey(a, "/a/1.PKS"));
}

TEST(TossChecks, MsgCopyOfAPacketMessage) {
  // The order is type, origin node, destination node, origin net, destination net, attributes,
  // cost.
  TPackedMsgHeader mh{2, 1, 2, 280, 105, static_cast<uint16_t>(kMsgPrivate | kMsgLocal | kMsgFileAttach), 7};
  const TMsgStamp arrived = SwapWords(PackDosDateTime({2026, 3, 2, 8, 0, 0}));
  TFidoMsgHeader c;
  // Filling the record with 0xee first proves that the zeros expected below were written by
  // FillMsgCopy and not simply left there.
  std::memset(&c, 0xee, sizeof c);
  ASSERT_TRUE(FillMsgCopy(mh, "01 Mar 26  12:34:56", "To", "From", "file.zip", false, arrived, c));
  EXPECT_EQ("From", FidoMsgField(c.FromName, 36));
  EXPECT_EQ("To", FidoMsgField(c.ToName, 36));
  EXPECT_EQ("file.zip", FidoMsgField(c.Subject, 72));
  EXPECT_EQ("01 Mar 26  12:34:56", FidoMsgField(c.DateTime, 20));
  EXPECT_EQ("01 Mar 26  12:34:56", MsgDateStr(c.DateWritten));
  EXPECT_EQ(arrived, c.DateArrived);
  // The unary plus hands EXPECT_EQ a promoted copy instead of a reference to the field.
  EXPECT_EQ(2, +c.DestNode);
  EXPECT_EQ(1, +c.OrigNode);
  EXPECT_EQ(280, +c.OrigNet);
  EXPECT_EQ(105, +c.DestNet);
  EXPECT_EQ(0, +c.Cost);  // the packed cost is not copied
  EXPECT_EQ(kMsgPrivate | kMsgFileAttach, +c.Attribute);  // local cleared
  EXPECT_EQ(0, +c.TimesRead);
  EXPECT_EQ(0, +c.ReplyTo);
  EXPECT_EQ(0, +c.NextReply);
  ASSERT_TRUE(FillMsgCopy(mh, "01 Mar 26  12:34:56", "To", "From", "", true, arrived, c));
  EXPECT_EQ(kMsgPrivate | kMsgLocal | kMsgFileAttach, +c.Attribute);
  // An unreadable date returns false but still fills the record: the arrival stamp replaces the
  // written date, and the original text is kept.
  EXPECT_FALSE(FillMsgCopy(mh, "not a date at all", "To", "From", "", false, arrived, c));
  EXPECT_EQ(arrived, c.DateWritten);
  EXPECT_EQ("not a date at all", FidoMsgField(c.DateTime, 20));
}

}  // namespace

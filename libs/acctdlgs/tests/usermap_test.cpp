// The user editor's field map: record to control values and back, offset by
// offset, with the rules for dates, counters, combo boxes and the security block.
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libs/acctdlgs/accthost.h"
#include "libs/acctdlgs/usermap.h"
#include "tests/support/kztest.h"

namespace {

// A FILETIME (UTC) of a calendar moment, computed apart from the code under test.
TFileTime Ft(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  // A tm counts years from 1900 and months from 0, and timegm reads it as UTC whatever zone a
  // TzGuard has set.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // 11644473600 is the number of seconds from 1601 to 1970 and a unit is 100 ns, so Ft(1970, 1, 1)
  // is 116444736000000000. The sum is signed, as timegm gives a negative number for 1955.
  return TFileTime((int64_t(timegm(&tm)) + 11644473600LL) * 10000000LL);
}

int32_t I32(const TUserRecord& r, size_t at) {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + at, 4);
  return v;
}
// Copies the bytes because the dates lie at offsets such as 756, which is no multiple of 8, and a
// direct 64-bit read could be misaligned.
TFileTime F64(const TUserRecord& r, size_t at) {
  TFileTime v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + at, 8);
  return v;
}
std::string Str(const TUserRecord& r, size_t at, size_t width) {
  return FieldText(reinterpret_cast<const char*>(&r) + at, width);
}

// A record with a value in every field and a pattern in every byte the map does
// not name.
TUserRecord Sample() {
  TUserRecord r;
  // The pattern makes a write to an unnamed byte visible; ControlsToEveryOffset looks for 0x77 at
  // the gaps afterwards.
  std::memset(static_cast<void*>(&r), 0x77, sizeof r);
  r.User.UserId = 5;
  SetFieldText(r.User.Name, sizeof r.User.Name, "Jane Doe");
  SetFieldText(r.User.Title, sizeof r.User.Title, "Miss");
  SetFieldText(r.From, sizeof r.From, "Oslo");
  std::memset(r.Password, 0, sizeof r.Password);  // the host never sends it
  // Clears the ten 24-byte slots first, or the unused ones would hold the pattern and be read as
  // security names.
  std::memset(r.Security, 0, sizeof r.Security);
  SetFieldText(r.Security[0], 24, "User");
  SetFieldText(r.Security[1], 24, "Guest");
  SetFieldText(r.Security[2], 24, "Uploader");
  r.MultipleLogins = 0;
  SetFieldText(r.FullName, sizeof r.FullName, "Jane Q. Doe");
  SetFieldText(r.VoicePhone, sizeof r.VoicePhone, "555-0100");
  SetFieldText(r.Company, sizeof r.Company, "Acme");
  SetFieldText(r.Address1, sizeof r.Address1, "1 Main St");
  SetFieldText(r.Address2, sizeof r.Address2, "Suite 2");
  SetFieldText(r.City, sizeof r.City, "Springfield");
  SetFieldText(r.State, sizeof r.State, "IL");
  SetFieldText(r.PostalCode, sizeof r.PostalCode, "62701");
  SetFieldText(r.Country, sizeof r.Country, "USA");
  r.Sex = 2;
  r.Editor = 1;
  r.HelpLevel = 2;
  r.ScreenDisplay = 0;
  r.FileListDisplay = 3;
  r.MessageDisplay = 2;
  r.LinesPerPage = 24;
  r.HotKeys = -1;
  r.QuoteOnReply = 0;
  r.SortedListings = 1;  // any non-zero value is set
  r.ChatAvailable = 0;
  r.EraseMore = -1;
  SetFieldText(r.Language, sizeof r.Language, "English");
  r.LastCall = Ft(2024, 3, 9, 14, 30, 17);
  r.NewFilesSince = Ft(2024, 3, 1, 6, 5, 4);
  r.Expiry = 0;
  r.FirstCall = Ft(1999, 12, 31, 23, 0, 0);
  // The form's text holds less than this value: it shows as 07/08/55, which read afresh would be
  // 2055 at midnight.
  r.BirthDate = Ft(1955, 7, 8, 12, 34, 56);
  r.Conference = 3;
  r.MessagesWritten = 101;
  r.UploadFiles = 7;
  r.UploadKb = 700;
  r.DownloadFiles = 9;
  r.DownloadKb = 900;
  r.DownloadFilesToday = 1;
  r.DownloadKbToday = 10;
  r.TotalCalls = 42;
  r.TimeLeft = 59;
  r.MinutesLogged = 1234;
  r.SubscriptionBalance = -5;
  r.NetmailBalance = 25;
  r.LockedOut = 0;
  return r;
}

class FieldMap : public ::testing::Test {
 protected:
  // The form shows local time, and in UTC that equals what Ft builds. The guard lasts as long as
  // the test.
  kztest::TzGuard tz{"UTC"};
};

TEST_F(FieldMap, RecordToControls) {
  // The two extra arguments end up in DPhone and FPhone, while VPhone is the record's own
  // VoicePhone.
  const TUserFormValues v = RecordToForm(Sample(), "555-0101", "555-0102");
  const std::vector<std::pair<std::string, std::string>> texts = {
      {v.Username, "Jane Doe"}, {v.Title, "Miss"}, {v.From, "Oslo"}, {v.Password, ""},
      {v.RealName, "Jane Q. Doe"}, {v.VPhone, "555-0100"}, {v.DPhone, "555-0101"}, {v.FPhone, "555-0102"},
      {v.Company, "Acme"}, {v.Address1, "1 Main St"}, {v.Address2, "Suite 2"}, {v.City, "Springfield"},
      {v.State, "IL"}, {v.Zip, "62701"}, {v.Country, "USA"}, {v.Security, "User"}, {v.Lines, "24"},
      {v.Language, "English"}, {v.LastDate, "03/09/24"}, {v.LastTime, "14:30"}, {v.FilesDate, "03/01/24"},
      {v.FilesTime, "06:05"}, {v.ExpireDate, "  /  /  "}, {v.FirstDate, "12/31/99"}, {v.BirthDate, "07/08/55"},
      {v.Conf, "3"}, {v.MsgsWrt, "101"}, {v.Uplds, "7"}, {v.UpldsK, "700"}, {v.Dnlds, "9"}, {v.DnldsK, "900"},
      {v.TDnldCount, "1"}, {v.TDnldK, "10"}, {v.TimesOn, "42"}, {v.TimeLeft, "59"}, {v.MinsLog, "1234"},
      {v.SubCredit, "-5"}, {v.NetCredit, "25"}};
  for (const auto& [got, want] : texts) EXPECT_EQ(got, want);
  EXPECT_EQ(v.Secondary, (std::vector<std::string>{"Guest", "Uploader"}));
  EXPECT_EQ(v.Sex, 2);
  EXPECT_EQ((std::vector<int>{v.Editor, v.HelpLevel, v.Screen, v.FileDisp, v.MsgDisp}),
            (std::vector<int>{1, 2, 0, 3, 2}));
  // Any non-zero number is a ticked box: SortedListings at 1 and HotKeys at -1 both read as true.
  EXPECT_EQ((std::vector<bool>{v.Logins, v.Hotkeys, v.Quote, v.SortList, v.Chat, v.Prompt, v.LockOut}),
            (std::vector<bool>{false, true, false, true, false, true, false}));
}

TEST_F(FieldMap, UnchangedControlsGiveTheRecordBackByteForByte) {
  const TUserRecord r = Sample();
  const TUserFormValues shown = RecordToForm(r, "", "");
  TUserRecord back = r;
  // The second argument is the form as it was first shown. A date text equal to it leaves the
  // record's time alone; otherwise LastCall would lose its 17 seconds and the birth year 1955
  // would turn into 2055.
  FormToRecord(shown, shown, back);
  // Check boxes are written -1 / 0: the one stored as 1 reads back as -1.
  TUserRecord want = r;
  want.SortedListings = -1;
  EXPECT_EQ(std::memcmp(&back, &want, sizeof want), 0);
}

// The kind picks the reader, and with it whether text or number holds the expected value.
struct OffsetCase {
  size_t at;
  std::string kind;  // "text:W", "i32", "ft"
  std::string text;
  int64_t number;
};

TEST_F(FieldMap, ControlsToEveryOffset) {
  TUserRecord r = Sample();
  const TUserFormValues shown = RecordToForm(r, "", "");
  TUserFormValues v = shown;
  v.Username = "John Smith";
  v.Title = "Mr";
  v.From = "Bergen";
  v.Password = "newpass";
  v.Security = "Sysop";
  v.Secondary = {"Uploader", "Guest", "Moderator"};
  v.Logins = true;
  v.RealName = "John Q. Smith";
  v.VPhone = "555-0199";
  v.Company = "Initech";
  v.Address1 = "2 Side St";
  v.Address2 = "";
  v.City = "Shelbyville";
  v.State = "TX";
  v.Zip = "75001";
  v.Country = "Norway";
  v.Sex = 1;
  v.Editor = 2, v.HelpLevel = 0, v.Screen = 2, v.FileDisp = 1, v.MsgDisp = 0;
  v.Lines = "30";
  v.Hotkeys = false, v.Quote = true, v.SortList = false, v.Chat = true, v.Prompt = false;
  v.Language = "Norsk";
  v.LastDate = "01/02/03", v.LastTime = "04:05";
  v.FilesDate = "12/31/99", v.FilesTime = "23:59";
  v.ExpireDate = "06/30/2030";
  v.FirstDate = "3/4/05";
  v.BirthDate = "07/08/1956";
  v.Conf = "4", v.MsgsWrt = "102", v.Uplds = "8", v.UpldsK = "800", v.Dnlds = "10", v.DnldsK = "1000";
  // Blanks around a number are allowed, and so is the plus sign in "+26" below.
  v.TDnldCount = "2", v.TDnldK = "20", v.TimesOn = "43", v.TimeLeft = "60", v.MinsLog = " 1300 ";
  v.SubCredit = "-6", v.NetCredit = "+26";
  v.LockOut = true;
  FormToRecord(v, shown, r);

  // The offsets are spelled out as numbers, so a field that moves in the record fails even if its
  // name still compiles. The securities lie 24 bytes apart from 156, with 252 as the first slot
  // left empty. A ticked box is -1 and a cleared one 0. A date typed into a control that has no
  // time beside it falls on midnight.
  const std::vector<OffsetCase> cases = {
      {8, "text:72", "John Smith", 0},      {80, "text:12", "Mr", 0},
      {92, "text:32", "Bergen", 0},         {124, "text:32", "newpass", 0},
      {156, "text:24", "Sysop", 0},         {180, "text:24", "Uploader", 0},
      {204, "text:24", "Guest", 0},         {228, "text:24", "Moderator", 0},
      {252, "text:24", "", 0},              {400, "i32", "", -1},
      {408, "text:72", "John Q. Smith", 0}, {480, "text:16", "555-0199", 0},
      {496, "text:32", "Initech", 0},       {528, "text:32", "2 Side St", 0},
      {560, "text:32", "", 0},              {592, "text:32", "Shelbyville", 0},
      {624, "text:16", "TX", 0},            {640, "text:12", "75001", 0},
      {652, "text:32", "Norway", 0},        {684, "i32", "", 1},
      {688, "i32", "", 2},                  {692, "i32", "", 0},
      {700, "i32", "", 2},                  {704, "i32", "", 1},
      {708, "i32", "", 0},                  {716, "i32", "", 30},
      {720, "i32", "", 0},                  {724, "i32", "", -1},
      {728, "i32", "", 0},                  {732, "i32", "", -1},
      {736, "i32", "", 0},                  {744, "text:12", "Norsk", 0},
      {756, "ft", "", int64_t(Ft(2003, 1, 2, 4, 5))},
      {764, "ft", "", int64_t(Ft(1999, 12, 31, 23, 59))},
      {772, "ft", "", int64_t(Ft(2030, 6, 30))},
      {780, "ft", "", int64_t(Ft(2005, 3, 4))},
      {788, "ft", "", int64_t(Ft(1956, 7, 8))},
      {796, "i32", "", 4},                  {800, "i32", "", 102},
      {804, "i32", "", 8},                  {808, "i32", "", 800},
      {812, "i32", "", 10},                 {816, "i32", "", 1000},
      {820, "i32", "", 2},                  {824, "i32", "", 20},
      {828, "i32", "", 43},                 {832, "i32", "", 60},
      {836, "i32", "", 1300},               {840, "i32", "", -6},
      {844, "i32", "", 26},                 {848, "i32", "", -1},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.at));
    if (c.kind.rfind("text:", 0) == 0) {
      const size_t width = std::stoul(c.kind.substr(5));
      EXPECT_EQ(Str(r, c.at, width), c.text);
      // Zero-filled to the field's end.
      const auto* p = reinterpret_cast<const uint8_t*>(&r) + c.at;
      // Starts right after the text, so a shorter text over a longer one is caught: "Mr" over
      // "Miss" would leave "ss" behind.
      for (size_t i = c.text.size(); i < width; ++i) ASSERT_EQ(p[i], 0) << i;
    } else if (c.kind == "i32") {
      EXPECT_EQ(I32(r, c.at), c.number);
    } else {
      EXPECT_EQ(int64_t(F64(r, c.at)), c.number);
    }
  }
  // The bytes the map does not name are as read.
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  // 0 and 895 are the first and the last byte of the record; the others lie between or after the
  // named fields.
  for (size_t at : {0u, 396u, 404u, 696u, 712u, 740u, 852u, 856u, 860u, 895u}) EXPECT_EQ(b[at], 0x77) << at;
}

TEST_F(FieldMap, SecurityBlockHoldsPrimaryAndSecondariesThenZeros) {
  TUserRecord r;
  // No text field ends in a zero here, so RecordToForm has to stop at each field's width.
  std::memset(static_cast<void*>(&r), 0x41, sizeof r);  // an old block full of letters
  TUserFormValues shown = RecordToForm(r, "", "");
  TUserFormValues v = shown;
  v.Security = "Sysop";
  // The slots follow the order of the list, not the alphabet: B goes to 24 and A to 48.
  v.Secondary = {"B", "A"};
  FormToRecord(v, shown, r);
  uint8_t want[240] = {};
  std::memcpy(want, "Sysop", 5);
  want[24] = 'B';
  want[48] = 'A';
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&r) + 156, want, 240), 0);
}

TEST_F(FieldMap, NoDateShowsBlanks) {
  TUserRecord r = Sample();
  r.Expiry = 0, r.NewFilesSince = 0, r.BirthDate = 0;
  const TUserFormValues v = RecordToForm(r, "", "");
  EXPECT_EQ(v.ExpireDate, "  /  /  ");
  EXPECT_EQ(v.FilesDate, "  /  /  ");
  EXPECT_EQ(v.BirthDate, "  /  /  ");
}

struct DateCase {
  const char* what;
  std::function<void(TUserFormValues&)> edit;
  size_t at;
  TFileTime want;  // as the record holds it afterwards
};

TEST_F(FieldMap, DateRules) {
  const TUserRecord base = Sample();
  // An unreadable birth date, first call or time keeps the old value, while an unreadable expiry
  // clears the field, which means no expiry. A part left alone is taken from the record and not
  // from the text: with a new files date the time stays 06:05:04, though the control shows 06:05.
  // A typed 09:15 starts at second 0.
  const std::vector<DateCase> cases = {
      {"a birth date of 1955 left alone stays, time of day and all", [](TUserFormValues&) {}, 788,
       Ft(1955, 7, 8, 12, 34, 56)},
      {"a two-digit year typed: 00-79 are 20xx", [](TUserFormValues& v) { v.BirthDate = "07/08/54"; }, 788,
       Ft(2054, 7, 8)},
      {"a four-digit year typed", [](TUserFormValues& v) { v.BirthDate = "07/08/1954"; }, 788, Ft(1954, 7, 8)},
      {"a birth date that is no date keeps the old one", [](TUserFormValues& v) { v.BirthDate = "13/40/99"; }, 788,
       Ft(1955, 7, 8, 12, 34, 56)},
      {"an expiry that is no date clears it", [](TUserFormValues& v) { v.ExpireDate = "xx"; }, 772, 0},
      {"new files 12/31/99 is 1999", [](TUserFormValues& v) { v.FilesDate = "12/31/99"; }, 764,
       Ft(1999, 12, 31, 6, 5, 4)},
      {"new files 01/02/03 is 2003", [](TUserFormValues& v) { v.FilesDate = "01/02/03"; }, 764,
       Ft(2003, 1, 2, 6, 5, 4)},
      {"a new time of day alone", [](TUserFormValues& v) { v.LastTime = "09:15"; }, 756, Ft(2024, 3, 9, 9, 15)},
      {"a time that is no time keeps the old one", [](TUserFormValues& v) {
         v.LastDate = "03/10/24";
         v.LastTime = "25:00";
       },
       756, Ft(2024, 3, 10, 14, 30, 17)},
      {"a first call that is no date keeps the old one", [](TUserFormValues& v) { v.FirstDate = ""; }, 780,
       Ft(1999, 12, 31, 23, 0, 0)},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.what);
    TUserRecord r = base;
    // Sample has no expiry, so a date is needed here for the clearing case to change anything.
    r.Expiry = Ft(2030, 1, 1);
    const TUserFormValues shown = RecordToForm(r, "", "");
    TUserFormValues v = shown;
    c.edit(v);
    FormToRecord(v, shown, r);
    EXPECT_EQ(F64(r, c.at), c.want);
  }
}

TEST(FieldMapZone, DatesAreLocalTime) {
  kztest::TzGuard tz("Europe/Berlin");
  TUserRecord r = Sample();
  r.BirthDate = Ft(1955, 7, 7, 23, 30);  // 00:30 in Berlin (summer time was not kept in 1955: +1)
  const TUserFormValues shown = RecordToForm(r, "", "");
  // In UTC the moment is still July 7, so this fails if the zone is left out.
  EXPECT_EQ(shown.BirthDate, "07/08/55");
  TUserFormValues v = shown;
  v.ExpireDate = "01/15/2020";
  FormToRecord(v, shown, r);
  EXPECT_EQ(F64(r, 772), Ft(2020, 1, 14, 23, 0));  // midnight in Berlin
}

TEST_F(FieldMap, CountersCombosAndLines) {
  TUserRecord r = Sample();
  r.Editor = 7;  // not in the list
  const TUserFormValues shown = RecordToForm(r, "", "");
  // 7 matches no entry, so the form has no selection, and the -1 that comes back must not
  // overwrite the 7.
  EXPECT_EQ(shown.Editor, -1);
  TUserFormValues v = shown;
  v.MsgsWrt = "abc";
  // A number followed by a letter is refused as a whole, not read as 12; the old 7 stays.
  v.Uplds = "12x";
  v.Dnlds = "99999999999";  // beyond 32 bits
  v.Lines = "abc";
  FormToRecord(v, shown, r);
  EXPECT_EQ(r.MessagesWritten, 101);
  EXPECT_EQ(r.UploadFiles, 7);
  EXPECT_EQ(r.DownloadFiles, 9);
  // Unlike the counters, an unreadable line count does not keep the old 24 but falls to 23.
  EXPECT_EQ(r.LinesPerPage, 23);
  EXPECT_EQ(r.Editor, 7) << "a combo without a selection keeps the value";
}

TEST(SecondarySecurities, TheTenthIsRefusedAndNoneTwice) {
  std::vector<std::string> list;
  // Round 1 adds p1; the later rounds find it listed and add P2 to P9, which makes nine. Together
  // with the primary security they fill the ten slots of the record's block.
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(AddSecondary(list, "p1"), i == 1 ? TAddSecondary::Added : TAddSecondary::AlreadyListed);
    if (i > 1) {
      EXPECT_EQ(AddSecondary(list, "P" + std::to_string(i)), TAddSecondary::Added);
    }
  }
  EXPECT_EQ(AddSecondary(list, "P10"), TAddSecondary::Full);
  EXPECT_EQ(AddSecondary(list, "P1"), TAddSecondary::Full);
  EXPECT_EQ(list.size(), 9u);
}

TEST(DateTexts, Parsing) {
  int y = 0, m = 0, d = 0, h = 0, mi = 0;
  EXPECT_TRUE(ParseDateText("02/29/2000", y, m, d));
  EXPECT_EQ(y * 10000 + m * 100 + d, 20000229);
  // 1900 is divisible by 100 but not by 400 and so is no leap year, unlike 2000.
  EXPECT_FALSE(ParseDateText("02/29/1900", y, m, d));
  EXPECT_FALSE(ParseDateText("  /  /  ", y, m, d));
  EXPECT_FALSE(ParseDateText("01/02/003", y, m, d));
  // Lies before 1601, where the record's time count starts.
  EXPECT_FALSE(ParseDateText("01/02/1600", y, m, d));
  EXPECT_TRUE(ParseDateText(" 1/2/80 ", y, m, d));
  // 80 is the first two-digit year of the 1900s; 79 would be 2079.
  EXPECT_EQ(y, 1980);
  EXPECT_TRUE(ParseTimeText("7:05", h, mi));
  // The hour may have one digit, the minutes need two.
  EXPECT_FALSE(ParseTimeText("7:5", h, mi));
  EXPECT_FALSE(ParseTimeText("24:00", h, mi));
  int32_t c = 0;
  EXPECT_TRUE(ParseCounter("-2147483648", c));
  EXPECT_EQ(c, INT32_MIN);
  // One above the largest 32-bit value; a refused text leaves a counter in the record as it was.
  EXPECT_FALSE(ParseCounter("2147483648", c));
  EXPECT_FALSE(ParseCounter("", c));
  EXPECT_FALSE(ParseCounter("-", c));
}

}  // namespace

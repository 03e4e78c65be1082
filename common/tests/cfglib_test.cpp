/*
 * Checks the configuration record byte by byte against images laid out here by offset,
 * independently of the record's own members. ListedFields ties offsets to members, so one loop can
 * fill a record and its expected image side by side. The ConfigTest cases get a new root directory
 * first, then write KZCFG.STD, read it back through the library and compare both the record in
 * memory and the bytes on disk. Root and system directory are state held by the library, which is
 * why the fixture sets the root before a test uses any path. The last test walks the library's own
 * field table.
 */
#include "common/cfglib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/tests/cfg_testdir.h"

namespace {

using Image = std::vector<uint8_t>;

// Returns the raw bytes with no conversion. A file that cannot be opened gives an empty image, so
// a caller that indexes the result must know its size first.
Image ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes the bytes exactly as given, replacing the old content. Unlike WriteConfigFile it sets no
// revision or closing mark, which lets tests store old, short or random records.
void WriteFile(const std::string& path, const Image& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Stores the lowest byte first whatever the host's own order: 512 in two bytes becomes 0, 2. The
// image must already reach off + width, as nothing is grown or checked.
void Put(Image& img, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) img[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One length byte, then the characters, with no terminator: "RING" takes five bytes starting with
// 4. Bytes after the text keep what they held, and the caller must keep the text within the field
// and within 255 characters.
void PutStr(Image& img, size_t off, const std::string& s) {
  img[off] = static_cast<uint8_t>(s.size());
  std::memcpy(&img[off + 1], s.data(), s.size());
}

// The reverse of Put: bytes 0, 2 give 512. Each byte is widened before the shift, since shifting
// the top byte of a 4-byte number as a plain int could overflow.
uint64_t Get(const Image& img, size_t off, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(img[off + i]) << (8 * i);
  return v;
}

// Takes the length from the byte at off and does not compare it with the field's capacity, so the
// image must hold that many bytes after it.
std::string GetStr(const Image& img, size_t off) {
  return std::string(reinterpret_cast<const char*>(&img[off + 1]), img[off]);
}

// One listed field of the record: where it is, how wide, and how the code names it.
enum Kind { kNum, kStr, kBytes, kAddr };
// Of the four functions only the one that matches kind is set. The others are empty, and calling
// an empty std::function throws, so switch on kind before using one.
struct Field {
  size_t off;
  Kind kind;
  // A string occupies one byte more than this for its length: HostMainDir at 29 with 50 characters
  // fills 29..79, and InboundPath starts at 80.
  int width;  // bytes of a number or byte range; capacity of a string
  std::function<void(TKZConfig&, uint64_t)> setNum;
  std::function<void(TKZConfig&, const std::string&)> setStr;
  std::function<uint8_t*(TKZConfig&)> bytes;
  // Gives the block inside the record itself, so the address is filled in place.
  std::function<TFullAddr*(TKZConfig&)> addr;
};

// The value always arrives as 64 bits and is cast to the member's own type, so one signature
// serves each width. Bits beyond that type are dropped, and the caller masks the value to w bytes
// first so that image and record agree.
#define NUM(f, off, w) Field{off, kNum, w, [](TKZConfig& c, uint64_t v) { c.f = static_cast<decltype(c.f)>(v); }, {}, {}, {}}
#define STR(f, off, n) Field{off, kStr, n, {}, [](TKZConfig& c, const std::string& v) { c.f = v; }, {}, {}}
// The member must be an array of uint8_t, which turns into a pointer to its first byte. The caller
// must stay within n bytes.
#define BYTES(f, off, n) Field{off, kBytes, n, {}, {}, [](TKZConfig& c) { return static_cast<uint8_t*>(c.f); }, {}}
// The width of 34 is four 2-byte numbers, the domain's length byte and its 25 characters.
#define ADDR(f, off) Field{off, kAddr, 34, {}, {}, {}, [](TKZConfig& c) { return &c.f; }}

// The offset table of the record, every listed row.
std::vector<Field> ListedFields() {
  // Rows give capacities for strings and byte counts for the rest. Some ranges have no row, such
  // as 2208..2295; the golden test expects those to stay zero. The position of a row feeds the
  // test values, so inserting one changes the values of those after it.
  return {
      NUM(FormatMark, 0, 4), BYTES(Reserved4, 4, 21), BYTES(Reserved25, 25, 4), STR(HostMainDir, 29, 50),
      STR(InboundPath, 80, 50), STR(EchoInPath, 131, 50), STR(EchoOutPath, 182, 50), STR(TicsInPath, 233, 50),
      STR(TicsOutPath, 284, 50), STR(PassThruPath, 335, 50), STR(PreTossPath, 386, 50),
      STR(BadMailPath, 437, 50), STR(BadTicsPath, 488, 50), STR(SemaphorePath, 539, 50), STR(WorkPath, 590, 50),
      STR(UnSecurePath, 641, 50), STR(NetmailPath, 692, 50), STR(NaNoPath, 743, 50), STR(FilesPath, 794, 50),
      BYTES(Setting845, 845, 102), STR(LogoFile, 947, 50), STR(WelcomeFile, 998, 50), STR(DownFile, 1049, 50),
      STR(MailerFile, 1100, 50), BYTES(Setting1151, 1151, 4), NUM(DetectNavigator, 1155, 1), NUM(Iemsi, 1156, 1),
      BYTES(Setting1157, 1157, 3), NUM(DetectAnsi, 1160, 1), NUM(DetectRip, 1161, 1),
      NUM(AutoDropSecs, 1162, 2), BYTES(Setting1164, 1164, 98), NUM(ModemFromHostProfile, 1262, 1), BYTES(Setting1263, 1263, 12),
      NUM(ModemSetting1275, 1275, 2), NUM(ModemSpeed, 1277, 4), STR(ModemReset, 1281, 10),
      STR(ModemInit, 1292, 60), STR(ModemAnswer, 1353, 60), STR(ModemOffHook, 1414, 60),
      STR(CallerIdPrefix, 1475, 60), NUM(RingWindowSecs, 1536, 2), NUM(ModemWaitSecs, 1538, 2),
      NUM(RingsToAnswer, 1540, 2), NUM(BusyLimit, 1542, 2), NUM(AnswerMode, 1544, 1), NUM(Setting1545, 1545, 1),
      NUM(Setting1546, 1546, 2), BYTES(Setting1548, 1548, 4), STR(RingText, 1552, 30),
      STR(ConnectText, 1583, 30), STR(BusyText, 1614, 30), STR(NoCarrierText, 1645, 30),
      STR(NoDialToneText, 1676, 30), STR(VoiceText, 1707, 30), NUM(Setting1738, 1738, 1),
      NUM(Setting1739, 1739, 1), STR(AreaCode, 1740, 10), STR(DialString, 1751, 30), STR(DialCommand, 1782, 30),
      NUM(DialRetrySecs, 1813, 2), BYTES(Setting1815, 1815, 7), NUM(AlwaysReopenPort, 1822, 1),
      NUM(CallerIdOn, 1823, 1), NUM(ReinitSecs, 1824, 2), NUM(DialFailLimit, 1826, 2),
      NUM(BadConnectLimit, 1828, 2), NUM(UnreliableLimit, 1830, 2), BYTES(Setting1832, 1832, 6),
      ADDR(MainAddr, 1838), ADDR(SecondAddr, 1872), STR(SysopName, 1906, 35), STR(SystemName, 1942, 50),
      STR(Location, 1993, 50), STR(Phone, 2044, 25), STR(OriginText, 2070, 60), STR(NodelistFlags, 2131, 50),
      NUM(EnableMailer, 2182, 1), NUM(AllowHumans, 2183, 1), NUM(SecuredSystem, 2184, 1),
      NUM(PresentAkas, 2185, 1), NUM(ForceAreafixPwd, 2186, 1), NUM(ForceFilefixPwd, 2187, 1),
      NUM(CreateResponseCopies, 2188, 1), NUM(Setting2189, 2189, 1), NUM(MatchAkas, 2190, 1), NUM(Zmodem8K, 2191, 1),
      NUM(ZmodemRecovery, 2192, 1), NUM(OverwriteNewer, 2193, 1), NUM(OverwriteDifferent, 2194, 1),
      NUM(TransferLogs, 2195, 1), NUM(PollQueueSecs, 2196, 2), NUM(SemaphoreSecs, 2198, 2),
      NUM(FatAttach, 2200, 1), NUM(HandshakeMethods, 2201, 1),
      NUM(BatchMode3, 2202, 1), NUM(XferOption2, 2203, 1), NUM(XferOption3, 2204, 1), NUM(UseUnknownWazooCode, 2205, 1),
      NUM(ForceSessionPwd, 2206, 1), NUM(CallerIdChecks, 2207, 1), STR(TermUpDir, 2296, 50),
      STR(TermDownDir, 2347, 50), NUM(Setting2398, 2398, 1), NUM(Setting2399, 2399, 1),
      STR(TermModemString, 2508, 149), NUM(NetmailConference, 2658, 2), NUM(ForcePrivate, 2660, 1),
      NUM(KillEmptyNetmail, 2661, 1), NUM(SetDeleteWhenSent, 2662, 1), NUM(ForwardAttach, 2663, 1),
      NUM(ForceIntl, 2664, 1), NUM(NetFlags, 2665, 2), NUM(DoorAskCrash, 2667, 1), NUM(ForwardNetmail, 2668, 1),
      NUM(DoorAskDest, 2669, 1), NUM(NetmailMsgCopy, 2670, 1), NUM(ForwardFlags, 2671, 2), NUM(MaxRouteCost, 2673, 2),
      NUM(NetmailLine, 2675, 2), NUM(DoorAskSubject, 2677, 1), NUM(BounceUnknown, 2678, 1), NUM(ConvertNetmailAttach, 2679, 1),
      NUM(SubjectAttach, 2680, 1), NUM(NetmailHeaderCase, 2681, 1),
      NUM(CapitalizeHeaders, 2682, 1), STR(FaxQueueDir, 2799, 50), STR(FaxBadDir, 2850, 50),
      STR(FaxHoldDir, 2901, 50), NUM(FaxSetting2952, 2952, 2), NUM(FaxSetting2954, 2954, 2),
      STR(FaxHeader, 2956, 150), STR(FaxCoverFile, 3107, 50), NUM(Setting3158, 3158, 1), STR(FaxReset, 3159, 50),
      STR(FaxString, 3210, 50), STR(FaxRcvdDir, 3261, 50), STR(FaxSetting3312, 3312, 3),
      STR(FaxSetting3316, 3316, 3), STR(Printer, 3320, 4), STR(FaxAnswer, 3325, 50), NUM(Setting3376, 3376, 1),
      NUM(Setting3386, 3386, 1), NUM(Setting3387, 3387, 1), STR(FaxDial, 3388, 36),
      NUM(AllowFileRequests, 3425, 1), NUM(FreqSessionFiles, 3426, 4), NUM(FreqSessionBytes, 3430, 4),
      NUM(FreqDailyFiles, 3434, 4), NUM(FreqDailyBytes, 3438, 4), NUM(FreqMinSpeed, 3442, 4),
      NUM(SendRequestReports, 3446, 1), NUM(SearchMultiplePaths, 3447, 1),
      NUM(AllowWildcardRequests, 3448, 1), NUM(AutoScan, 3499, 1), NUM(IncBundleExt, 3500, 1),
      NUM(ExportMinDisk, 3501, 4), NUM(MaxBundleSize, 3505, 4), NUM(MsgsPerPacket, 3509, 2),
      NUM(OutboundSampleMins, 3511, 2), NUM(BundleAgeDays, 3513, 1), NUM(Setting3514, 3514, 1),
      NUM(EchomailLine, 3515, 2), NUM(CapitalizeNewEchoes, 3517, 1), NUM(NoTimeZone, 3518, 1), NUM(StrictSeenBy, 3519, 1), NUM(TossAfterSessions, 3613, 1),
      NUM(KillOrphans, 3614, 1), NUM(KillUnreadable, 3615, 1), NUM(NodeBookOnly, 3616, 1),
      NUM(DetailLog, 3617, 1), NUM(DupeSwitches, 3618, 1), NUM(CorrectDates, 3619, 1), NUM(ImportMinDisk, 3620, 4),
      NUM(MaxDupes, 3624, 4), NUM(InboundSampleMins, 3628, 2), NUM(BackupPackets, 3630, 1),
      NUM(OldestMailDays, 3631, 2), NUM(OwnDestOnly, 3633, 1),
      NUM(KillBadDates, 3634, 1), NUM(KillOld, 3635, 1), NUM(KillDupes, 3636, 1), NUM(KillUnsecure, 3637, 1),
      NUM(KillRefused, 3638, 1), NUM(CheckPktPassword, 3639, 1), NUM(HeaderCaseOnImport, 3653, 1),
      STR(NodeListPath, 3730, 50), NUM(AutoCompile, 3781, 1), NUM(CreateSysopIndex, 3782, 1),
      STR(ExcludeZones, 3784, 60), STR(IntlPrefix, 3845, 30), STR(CountryPrefix, 3876, 30),
      NUM(NodeDiffCrcCheck, 3907, 1),
      NUM(TicKillBadTics, 4007, 1), NUM(TicKillBadPasswords, 4008, 1), NUM(TicKillOrphans, 4009, 1),
      NUM(TicKillDupeFiles, 4010, 1), NUM(TicCheckDupes, 4011, 1), NUM(TicMaxDupes, 4012, 4),
      NUM(TicAutoAdd, 4016, 1), NUM(TicAfterSessions, 4017, 1), STR(AutoAddPath, 4018, 50),
      NUM(TicDefaultLevel, 4071, 2), NUM(TicDefaultFlags, 4073, 4), NUM(TicSystemDate, 4077, 1),
      NUM(TicCheckAllTics, 4078, 1), NUM(TicCreateKztsLst, 4079, 1), STR(TicCommand, 4080, 25),
      NUM(TicLine, 4106, 2), NUM(TicUploaderName, 4109, 1), NUM(TicMsgAnnounce, 4110, 1),
      NUM(TicKillPassthruNoLinks, 4111, 1), NUM(LongDirNames, 4112, 1),
      STR(DialPrefix, 4117, 30), NUM(CapBit2Line, 4148, 2), NUM(CapBit4Line, 4150, 2),
      BYTES(Setting4152, 4152, 161), NUM(Revision, 4313, 2), NUM(ClosingMark, 4315, 2),
  };
}

// Gives each test its own directory as the library's root, and a path for the configuration file.
// The file itself is not created: each test writes the record it needs.
class ConfigTest : public ::testing::Test {
 protected:
  // The root is set before SystemDir is used, and the directory is created because the tests write
  // file straight into it. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(SetRootDir(dir.Root()));
    std::filesystem::create_directories(SystemDir());
    file = SystemDir() + "KZCFG.STD";
  }
  TestDir dir;
  std::string file;
};

// Puts the same value into the image by offset and into the record by member, then writes the
// record and compares the two. A member that is moved, resized or swapped with a neighbour shows
// up as a differing byte.
TEST_F(ConfigTest, GoldenBytesOfEveryListedField) {
  // Image and record both start as zeros, so a range without a row must come out of the writer as
  // zeros.
  Image want(kKZConfigSize, 0);
  TKZConfig cfg{};
  int n = 0;
  for (const Field& f : ListedFields()) {
    ++n;
    switch (f.kind) {
      case kNum: {
        // Mixes offset and row number so that neighbouring fields tend to differ, then keeps only
        // the bits that fit the width. The first row, at offset 0 with n = 1, gets the value 1; a
        // one-byte field keeps the lowest 8 bits.
        uint64_t v = (uint64_t(f.off) * 2654435761u + n) & ((f.width == 4 ? 0xFFFFFFFFull : (1ull << (8 * f.width)) - 1));
        if (f.off == 4313) v = 3;    // the writer sets the revision
        if (f.off == 4315) v = 512;  // and the closing mark
        Put(want, f.off, v, f.width);
        f.setNum(cfg, v);
        break;
      }
      case kStr: {
        // Made longer than the field on purpose, then cut to length below. HostMainDir is row 4 at
        // offset 29, so it gets "F29" followed by the letter 'e'.
        std::string v = "F" + std::to_string(f.off) + std::string(size_t(f.width), char('a' + n % 26));
        // Cuts by 0, 1 or 2 characters: row 4 has 4 % 3 = 1 and keeps 49 of 50, while row 6 fills
        // its field. The narrowest string holds 3, so at least one character remains.
        v.resize(size_t(f.width) - (n % 3));  // lengths vary, some fields full
        PutStr(want, f.off, v);
        f.setStr(cfg, v);
        break;
      }
      case kBytes:
        for (int i = 0; i < f.width; ++i) {
          // Only the low byte is kept. Row 2 starts at 2 * 31 + 1 = 63 and counts up, so a shift
          // by one inside the range is noticed.
          uint8_t b = static_cast<uint8_t>(n * 31 + i + 1);
          want[f.off + i] = b;
          f.bytes(cfg)[i] = b;
        }
        break;
      case kAddr: {
        // The four parts differ from each other, so swapped members are caught: at offset 1838 the
        // net is 1838 and the node 1839, while the point is the zone plus 7.
        uint16_t z = uint16_t(n), net = uint16_t(f.off), node = uint16_t(f.off + 1), point = uint16_t(n + 7);
        Put(want, f.off, z, 2);
        Put(want, f.off + 2, net, 2);
        Put(want, f.off + 4, node, 2);
        Put(want, f.off + 6, point, 2);
        std::string domain = "fidonet" + std::to_string(f.off);
        // The domain follows the four 2-byte numbers, hence + 8. "fidonet1838" has 11 characters,
        // well inside the 25 allowed.
        PutStr(want, f.off + 8, domain);
        MakeFullAddr(TFtnAddr{z, net, node, point}, domain, *f.addr(cfg));
        break;
      }
    }
  }
  cfg.Revision = 0;  // WriteConfigFile sets 3 and 512 itself
  cfg.ClosingMark = 0;
  ASSERT_TRUE(WriteConfigFile(file, cfg));
  Image got = ReadFile(file);
  // Must come before the loop, which would otherwise index past the end of a short file.
  ASSERT_EQ(got.size(), kKZConfigSize);
  for (size_t i = 0; i < kKZConfigSize; ++i)
    ASSERT_EQ(int(got[i]), int(want[i])) << "first difference at offset " << i;
}

// Spells out the expected defaults as offsets and literal values, so a changed default in the
// library fails here until the table is changed with it.
TEST_F(ConfigTest, DefaultColumn) {
  Image want(kKZConfigSize, 0);
  const std::string root = RootDir();
  Put(want, 0, 512, 4);
  const std::pair<size_t, const char*> paths[] = {
      {80, "INBOUND/"},        {131, "INBOUND/ECHO/"}, {182, "OUTBOUND/"},     {233, "INBOUND/TICS/"},
      {284, "OUTBOUND/"},      {335, "WORK/PASSTHRU/"}, {386, "WORK/PRETOSS/"}, {437, "BAD/MAIL/"},
      {488, "BAD/TICS/"},      {539, "INBOUND/SEMA/"}, {590, "WORK/"},         {641, "BAD/UNSECURE/"},
      {692, "NETSDM/"},        {743, "NANO/"},         {794, "FILES/"},        {2296, "TERM/UP/"},
      {2347, "TERM/DOWN/"},    {2799, "FAX/QUE/"},     {2850, "FAX/BAD/"},     {2901, "FAX/HOLD/"},
      {3261, "FAX/RCVD/"},     {3730, "NODELIST/"},    {4018, "FILES/"},
  };
  // The root is joined without a separator, so it must end in one. PutStr does not check capacity:
  // the longest part, "WORK/PASSTHRU/", has 14 characters, which leaves 36 for the root in a
  // 50-character field.
  for (const auto& [off, sub] : paths) PutStr(want, off, root + sub);
  const std::pair<size_t, const char*> texts[] = {
      {947, "LOGO.TXT"}, {998, "WELCOME.TXT"}, {1049, "DOWN.TXT"}, {1100, "MAILER.TXT"}, {1281, "~~ATH0Z|"},
      {1292, "ATE0V1Q0M0&D2&C1X4|"}, {1353, "ATA|"}, {1414, "ATM0H1|"}, {1475, "NMBR ="}, {1552, "RING"},
      {1583, "CONNECT"}, {1614, "BUSY"}, {1645, "NO CARRIER"}, {1676, "NO DIAL"}, {1707, "VOICE"},
      {1751, "|"}, {1782, "ATDT"}, {2131, "CM,XX,H16,V32B,V34,V42B,V32T,VFC,UKZ"},
      {2508, "ATZ|~~ATE1M1&D2&C1|"},
      {2956, "$D  $T   From: $S  $I                            Page $P of $N"}, {3107, "FAXCOVER.TXT"},
      {3159, "ATZ"}, {3210, "FAX"}, {3312, "1"}, {3316, "1"}, {3320, "PRN"}, {3325, "AT+FCLASS=1;+FAA=1;A"},
      {3388, "ATDT"}, {3845, "011-"}, {3876, "1-"}, {4117, "ATDT"},
  };
  for (const auto& [off, text] : texts) PutStr(want, off, text);
  const struct {
    size_t off;
    // Unsigned, so a field holding -1 is written as 0xFFFF, as for NetmailConference at 2658. The
    // address parts are separate rows: 1838, 1840 and 1842 give 99:1/999, with the point left at
    // zero.
    uint64_t v;
    int w;
  } nums[] = {
      {1155, 1, 1}, {1156, 1, 1}, {1160, 1, 1}, {1161, 1, 1}, {1275, 1, 2}, {1277, 38400, 4}, {1536, 10, 2},
      {1538, 45, 2}, {1540, 1, 2}, {1542, 6, 2}, {1546, 2047, 2}, {1738, 4, 1}, {1813, 5, 2}, {1824, 300, 2},
      {1826, 3, 2}, {1828, 2, 2}, {1830, 5, 2}, {1838, 99, 2}, {1840, 1, 2}, {1842, 999, 2}, {1872, 99, 2},
      {1874, 1, 2}, {1876, 1, 2}, {2182, 1, 1}, {2183, 1, 1}, {2185, 1, 1}, {2186, 1, 1}, {2187, 1, 1},
      {2190, 1, 1}, {2191, 1, 1}, {2193, 1, 1}, {2194, 1, 1}, {2195, 1, 1}, {2196, 10, 2}, {2198, 60, 2},
      {2206, 1, 1}, {2658, 0xFFFF, 2}, {2660, 1, 1}, {2661, 1, 1}, {2664, 1, 1}, {2665, 1044, 2},
      {2669, 1, 1}, {2671, 1040, 2}, {2680, 1, 1}, {2681, 1, 1}, {2682, 1, 1}, {2952, 30, 2},
      {2954, 0xFFFF, 2}, {3158, 1, 1}, {3386, 3, 1}, {3387, 1, 1}, {3425, 1, 1}, {3442, 2400, 4},
      {3446, 1, 1}, {3447, 1, 1}, {3448, 1, 1}, {3499, 1, 1}, {3500, 1, 1}, {3501, 5000000, 4}, {3517, 1, 1},
      {3613, 1, 1}, {3616, 1, 1}, {3618, 15, 1}, {3619, 1, 1}, {3620, 5000000, 4}, {3624, 16000, 4},
      {3631, 45, 2}, {3639, 1, 1}, {3653, 1, 1}, {3781, 1, 1}, {3782, 1, 1}, {4010, 1, 1}, {4011, 1, 1},
      {4012, 16000, 4}, {4017, 1, 1}, {4078, 1, 1}, {4109, 1, 1}, {4110, 1, 1}, {4313, 3, 2}, {4315, 512, 2},
  };
  for (const auto& x : nums) Put(want, x.off, x.v, x.w);

  TKZConfig cfg;
  std::string why;
  ASSERT_TRUE(FillConfigDefaults(cfg, root, &why)) << why;
  Image got(reinterpret_cast<const uint8_t*>(&cfg), reinterpret_cast<const uint8_t*>(&cfg) + sizeof cfg);
  // Covers the ranges not named in the tables too, so the fill must leave each of them zero. The
  // casts to int print numbers instead of characters.
  for (size_t i = 0; i < kKZConfigSize; ++i) ASSERT_EQ(int(got[i]), int(want[i])) << "offset " << i;
}

// The root here has 42 characters. With "INBOUND/" it makes exactly 50 and still fits; with
// "INBOUND/ECHO/" it makes 55, so EchoInPath is the first to be reported.
TEST_F(ConfigTest, DefaultPathThatDoesNotFitIsRefused) {
  TKZConfig cfg;
  std::string why;
  EXPECT_FALSE(FillConfigDefaults(cfg, "/" + std::string(40, 'r') + "/", &why));
  EXPECT_NE(why.find("EchoInPath does not fit its 50-character field"), std::string::npos) << why;

  ShortStr<50> field = "kept";
  // One character too many is refused and the old text stays; the value is not cut to fit. Exactly
  // 50 is accepted below.
  EXPECT_FALSE(SetConfigPath(field, std::string(51, 'p'), "WorkPath", &why));
  EXPECT_EQ(field.str(), "kept");
  EXPECT_TRUE(SetConfigPath(field, std::string(50, 'p'), "WorkPath", &why));
}

// The main address block is an address and a domain of up to 25 characters,
// its last bytes (1870, 1871) included: no alias number hides there.
TEST_F(ConfigTest, MainAddressDomainFillsItsWholeBlock) {
  Image img(kKZConfigSize, 0);
  // Revision 3 and closing mark 512 are what the writer sets, so the reader takes the image as a
  // current record and does not upgrade it.
  Put(img, 4313, 3, 2);
  Put(img, 4315, 512, 2);
  const std::string domain = "fidonet.example.domain.xy";  // 25 characters
  ASSERT_EQ(domain.size(), 25u);
  // The block starts at 1838 and its numbers take 8 bytes, so the length byte is at 1846 and the
  // 25 characters fill 1847..1871.
  PutStr(img, 1846, domain);
  WriteFile(file, img);
  TKZConfig cfg;
  ASSERT_TRUE(ReadConfigRec(file, cfg));
  EXPECT_EQ(cfg.MainAddr.domain.str(), domain);
  EXPECT_EQ(img[1870], 'x');
  EXPECT_EQ(img[1871], 'y');
}

TEST_F(ConfigTest, UnlistedBytesSurviveReadAndWrite) {
  Image img(kKZConfigSize);
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& b : img) b = static_cast<uint8_t>(rng());
  // Set after the random fill. Another revision could start an upgrade, and the writer stores 3
  // and 512 itself, so random values here would make the copy differ.
  Put(img, 4313, 3, 2);
  Put(img, 4315, 512, 2);
  WriteFile(file, img);
  TKZConfig cfg;
  ASSERT_TRUE(ReadConfigRec(file, cfg));
  std::string other = dir.Path("KZCFG.1");
  ASSERT_TRUE(WriteConfigFile(other, cfg));
  // Compares whole images, so bytes in ranges without a name, and those behind the end of a text,
  // must pass through the record untouched.
  EXPECT_EQ(ReadFile(other), img);
}

// Blanks the fields that the upgrade from revision 0 fills, stores the record and reads it once.
// Both the returned record and the file must then be at revision 3.
TEST_F(ConfigTest, RevisionZeroUpgradesAndIsWrittenBack) {
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
  cfg.Revision = 0;
  cfg.DialPrefix = "";
  cfg.DialCommand = "ATDT";
  cfg.HandshakeMethods = 0;
  cfg.DialFailLimit = cfg.BadConnectLimit = cfg.UnreliableLimit = 0;
  cfg.CapitalizeHeaders = 0;
  cfg.CapitalizeNewEchoes = 0;
  cfg.AutoAddPath = "";  // revision 0 never takes the revision-2 step
  Image img(reinterpret_cast<uint8_t*>(&cfg), reinterpret_cast<uint8_t*>(&cfg) + sizeof cfg);
  // Written raw, because WriteConfigFile would store revision 3 and there would be nothing to
  // upgrade.
  WriteFile(file, img);
  ASSERT_EQ(chmod(std::string(file).c_str(), 0600), 0);

  TKZConfig got;
  ASSERT_TRUE(ReadConfigRec(file, got));
  // Read from disk after the call, so the checks below prove that the upgrade was saved and not
  // just applied in memory.
  Image disk = ReadFile(file);
  struct stat st {};
  ASSERT_EQ(stat(std::string(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the rewritten record keeps its mode";
  EXPECT_EQ(Get(disk, 4313, 2), 3u);
  EXPECT_EQ(GetStr(disk, 4117), "ATDT");
  // 31 is 1 + 2 + 4 + 8 + 16, all five method bits, in place of the stored 0.
  EXPECT_EQ(disk[2201], 31);
  EXPECT_EQ(Get(disk, 1826, 2), 3u);
  EXPECT_EQ(Get(disk, 1828, 2), 2u);
  EXPECT_EQ(Get(disk, 1830, 2), 5u);
  EXPECT_EQ(disk[2682], 1);
  EXPECT_EQ(disk[3517], 1);
  EXPECT_EQ(GetStr(disk, 4018), "");
  EXPECT_EQ(got.Revision, 3);
  EXPECT_EQ(got.DialPrefix.str(), "ATDT");
}

// The step from revision 2 differs from the one for revision 0: it sets the file directories and
// leaves the dialling fields alone. The empty DialPrefix is there to show that.
TEST_F(ConfigTest, RevisionTwoTakesTheAutoAddDirectory) {
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
  cfg.Revision = 2;
  cfg.AutoAddPath = "";
  cfg.DialPrefix = "";
  Image img(reinterpret_cast<uint8_t*>(&cfg), reinterpret_cast<uint8_t*>(&cfg) + sizeof cfg);
  WriteFile(file, img);
  TKZConfig got;
  ASSERT_TRUE(ReadConfigRec(file, got));
  Image disk = ReadFile(file);
  EXPECT_EQ(GetStr(disk, 4018), "./Files/");
  // FilesPath held the root followed by "FILES/" before the read, so the step replaces a path that
  // was already set, not just an empty one.
  EXPECT_EQ(GetStr(disk, 794), "./Files/");
  EXPECT_EQ(GetStr(disk, 4117), "");  // the revision-0 step is not taken
  EXPECT_EQ(Get(disk, 4313, 2), 3u);
}

TEST_F(ConfigTest, CurrentRecordIsNotRewrittenAndShortFileIsRefused) {
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
  ASSERT_TRUE(WriteConfigFile(file, cfg));
  struct stat before{}, after{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  TKZConfig got;
  ASSERT_TRUE(ReadConfigRec(file, got));
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // The same inode means that no new file was put in place of the old one by the read.
  EXPECT_EQ(before.st_ino, after.st_ino);

  Image shortImg(4000, 0);  // revision 0 at every offset: it would upgrade if read
  WriteFile(file, shortImg);
  std::string why;
  EXPECT_FALSE(ReadConfigRec(file, got, &why));
  EXPECT_NE(why.find("4000 bytes"), std::string::npos) << why;
  // The refusal must come before any upgrade is written back, so the 4000 bytes stay as they were.
  EXPECT_EQ(ReadFile(file), shortImg);
  EXPECT_FALSE(ReadConfigRec(dir.Path("missing.cfg"), got, &why));
  EXPECT_NE(why.find("missing.cfg"), std::string::npos);
}

// A FIFO or a device where the configuration file belongs is refused with a
// clear reason at once, never read or waited on.
TEST_F(ConfigTest, AConfigurationThatIsNoRegularFileIsRefused) {
  struct Case {
    const char* what;
    // Creates the object at the path in file, which must be free when this runs.
    std::function<void()> make;
    const char* said;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
      {"a device", [&] { ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0); }, "is a device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left. For a symbolic link this removes the link and not the
    // device it points to.
    std::filesystem::remove(file);
    c.make();
    // Runs on a thread of its own so that the test can give up waiting; a direct call that blocked
    // on the FIFO would hang the whole run.
    auto read = std::async(std::launch::async, [&] {
      TKZConfig got;
      std::string why;
      const bool ok = ReadConfigRec(file, got, &why);
      return std::make_pair(ok, why);
    });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Free the waiting reader so the test ends, then fail.
      const int fd = open(file.c_str(), O_WRONLY | O_NONBLOCK);
      // More than the 4317 bytes of a record, so a reader stuck on the FIFO gets enough to finish;
      // closing the descriptor then gives it the end of the data.
      const std::string bytes(8192, 0);
      if (fd >= 0) {
        (void)!write(fd, bytes.data(), bytes.size());
        close(fd);
      }
      ADD_FAILURE() << "the read waited on " << c.what;
    }
    // Waits for the thread to end, which is why a blocked reader has to be released first.
    const auto [ok, why] = read.get();
    EXPECT_FALSE(ok);
    EXPECT_NE(why.find(file + " " + c.said), std::string::npos) << why;
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::is_regular_file(file, ec)) << "nothing was written in its place";
  }
}

// Stores paths with macros, prefixes and relative parts, loads them, and expects full paths in
// memory while the file keeps the text as entered.
TEST_F(ConfigTest, LoadConfigExpandsMacrosInMemoryOnly) {
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
  cfg.InboundPath = "%ROOT%Inbound";
  cfg.BadMailPath = "kzs:bad";
  cfg.AutoAddPath = "%Files%New/";  // refers to a field expanded after it
  cfg.FilesPath = "%root%FILES/";
  // Relative to the root, with "Temp/.." cancelled out, so the result is the root followed by
  // "Work/".
  cfg.WorkPath = "./Work/Temp/../";
  ASSERT_TRUE(WriteConfigFile(file, cfg));
  TKZConfig got;
  std::string why;
  ASSERT_TRUE(LoadConfig(file, got, &why)) << why;
  // The stored text had no separator at its end; loading adds one.
  EXPECT_EQ(got.InboundPath.str(), RootDir() + "Inbound/");
  EXPECT_EQ(got.BadMailPath.str(), SystemDir() + "bad/");
  EXPECT_EQ(got.FilesPath.str(), RootDir() + "FILES/");
  EXPECT_EQ(got.AutoAddPath.str(), RootDir() + "FILES/New/");
  EXPECT_EQ(got.WorkPath.str(), RootDir() + "Work/");
  EXPECT_EQ(GetStr(ReadFile(file), 80), "%ROOT%Inbound");
}

TEST_F(ConfigTest, LoadConfigRefusesSelfReferenceAndOverlongPaths) {
  struct Case {
    std::function<void(TKZConfig&)> edit;
    std::string want;
  } cases[] = {
      {[](TKZConfig& c) { c.InboundPath = "%inbound%x/"; }, "InboundPath refers to itself"},
      {[](TKZConfig& c) {
         // Each of the two fields is harmless alone, but expanding one leads to the other and back
         // again. The expected text leaves out the field's name, so either may be the one
         // reported.
         c.InboundPath = "%work%in/";
         c.WorkPath = "%INBOUND%w/";
       },
       "refers to itself"},
      {[](TKZConfig& c) { c.NaNoPath = "%root%" + std::string(45, 'n'); }, "NaNoPath does not fit"},
  };
  for (const auto& c : cases) {
    TKZConfig cfg;
    ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
    c.edit(cfg);
    // Writing must succeed with these paths in the record: the refusal belongs to LoadConfig,
    // which does the expanding.
    ASSERT_TRUE(WriteConfigFile(file, cfg));
    TKZConfig got;
    std::string why;
    EXPECT_FALSE(LoadConfig(file, got, &why));
    EXPECT_NE(why.find(c.want), std::string::npos) << why;
  }
}

TEST_F(ConfigTest, ResolveAndExpandPaths) {
  const std::string root = RootDir(), sys = SystemDir();
  // A relative path is put under the root, backslashes become slashes and a closing slash is
  // added. The prefixes match in any case while the rest keeps its case, and an empty path stays
  // empty instead of becoming the root.
  EXPECT_EQ(ResolveDirPath("./inbound/"), root + "inbound/");
  EXPECT_EQ(ResolveDirPath(".\\inbound\\"), root + "inbound/");
  EXPECT_EQ(ResolveDirPath("kzs:nodelist"), sys + "nodelist/");
  EXPECT_EQ(ResolveDirPath("KZS:/NodeList"), sys + "NodeList/");
  EXPECT_EQ(ResolveDirPath("Kz:Files"), root + "Files/");
  EXPECT_EQ(ResolveDirPath("/srv/Mixed/Case"), "/srv/Mixed/Case/");
  EXPECT_EQ(ResolveDirPath(""), "");

  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, root));
  EXPECT_EQ(ExpandConfigPath(cfg, "%ROOT%BAD/"), root + "BAD/");
  // A macro is replaced at its first place only, so the second "%inbound%" stays as text.
  EXPECT_EQ(ExpandConfigMacros(cfg, "%inbound%%inbound%"), root + "INBOUND/%inbound%");
  EXPECT_EQ(ExpandConfigMacros(cfg, "%SyStEm%x"), sys + "x");
  EXPECT_EQ(ExpandConfigMacros(cfg, "no macros"), "no macros");
  std::string longText = "%root%" + std::string(250, 'x');  // would pass 255: left as it is
  EXPECT_EQ(ExpandConfigMacros(cfg, longText), longText);
}

TEST_F(ConfigTest, BracketedMacros) {
  // TEMP is also read by the library's temp_directory_path: restore it afterwards.
  const char* oldTemp = std::getenv("TEMP");
  // Copied into a string because the setenv below may make the pointer from getenv invalid.
  // Afterwards oldTemp is only tested for null.
  std::string saved = oldTemp ? oldTemp : "";
  const std::string temp = dir.Root() + "/";
  setenv("TEMP", temp.c_str(), 1);
  setenv("KZ_SELF", "[KZ_SELF=]", 1);
  // The value of TEMP ends in a slash and the text brings another, yet only one remains. Without a
  // slash in the text, as in the next line, the value's own one serves.
  EXPECT_EQ(ExpandPathMacros("[TEMP]/x.tmp"), temp + "x.tmp");
  EXPECT_EQ(ExpandPathMacros("[TEMP]x.tmp"), temp + "x.tmp");
  EXPECT_EQ(ExpandPathMacros("[temp]"), temp);
  EXPECT_EQ(ExpandPathMacros("[NOSUCH]/x"), "[NOSUCH]/x");
  EXPECT_EQ(ExpandPathMacros("[kzsys]KZCFG.STD"), SystemDir() + "KZCFG.STD");
  EXPECT_EQ(ExpandPathMacros("run \"[KZ_SELF=]\""), "run \"[KZ_SELF=]\"");  // expands once, never loops
  std::string v;
  EXPECT_FALSE(ExpandPathMacro("[BOGUS]", v, 10));
  // The last argument limits the length of the result: the value is cut to 4 characters and the
  // call still succeeds.
  EXPECT_TRUE(ExpandPathMacro("[TEMP]", v, 4));
  EXPECT_EQ(v, temp.substr(0, 4));
  // Tests the pointer and not the saved text, so a TEMP that was set but empty is restored as
  // empty, and one that was not set is removed again.
  if (oldTemp)
    setenv("TEMP", saved.c_str(), 1);
  else
    unsetenv("TEMP");
}

TEST_F(ConfigTest, CheckConfigPathsCreatesAndReports) {
  std::vector<std::string> messages;
  // The hook refers to the local messages, so it must be cleared before that vector goes away.
  SetConfigMessageHook([&](const std::string& m) { messages.push_back(m); });
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
  EXPECT_TRUE(CheckConfigPaths(cfg));
  EXPECT_TRUE(std::filesystem::is_directory(RootDir() + "WORK/PASSTHRU"));
  EXPECT_TRUE(messages.empty());

  // The other directories exist from the call above, so the empty WorkPath must account for the
  // single message.
  cfg.WorkPath = "";
  EXPECT_FALSE(CheckConfigPaths(cfg));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "WorkPath IS NOT DEFINED!");

  std::ofstream(dir.Path("plainfile")) << "x";
  // A plain file stands where a parent directory is needed, so creating "sub" under it fails
  // whatever the user's rights.
  EXPECT_FALSE(CheckConfigPath("NaNoPath", dir.Path("plainfile/sub"), true));
  ASSERT_EQ(messages.size(), 2u);
  // Only the start is compared, because the text after it depends on the system's error. The list
  // still holds the earlier message, hence the index 1.
  EXPECT_EQ(messages[1].rfind("I/O ERROR ", 0), 0u) << messages[1];
  EXPECT_NE(messages[1].find(" Problem with creating NaNoPath [" + dir.Path("plainfile/sub") + "]"),
            std::string::npos);
  SetConfigMessageHook(nullptr);
}

TEST_F(ConfigTest, RootFollowsTheSystemDirectory) {
  ASSERT_TRUE(SetSystemDir(dir.Path("Other/SYSTEM")));
  // Derives the root from the system directory set just before, so the two calls must keep this
  // order.
  InitRootDir();
  EXPECT_EQ(RootDir(), dir.Path("Other/"));
  // A system path ending in ".." names its grandparent; the root is above that.
  for (const char* sys : {"Other/SYSTEM/sub/..", "Other/SYSTEM/sub/../", "Other/SYSTEM/./sub/../"}) {
    SCOPED_TRACE(sys);
    // "Other/SYSTEM/sub/.." is "Other/SYSTEM", whose parent is "Other/". Merely dropping the last
    // part of the text would give "Other/SYSTEM/sub/" instead.
    ASSERT_TRUE(SetSystemDir(dir.Path(sys)));
    InitRootDir();
    EXPECT_EQ(RootDir(), dir.Path("Other/"));
  }
  EXPECT_FALSE(SetRootDir("/" + std::string(100, 'x')));
}

}  // namespace

namespace {

// Each field must begin where the one before it ended, which rules out both gaps and overlaps and
// requires the table to be in offset order. MainAddr, at 1838 and 34 wide, has to be followed by a
// field at 1872.
TEST(ConfigFields, TableCoversTheRecordWithoutGaps) {
  size_t next = 0;
  for (size_t i = 0; i < kConfigFieldCount; ++i) {
    EXPECT_EQ(kConfigFields[i].offset, next) << kConfigFields[i].name;
    // Continues from the entry's actual offset and not the expected one, so a single misplaced
    // field does not make all later ones fail.
    next = kConfigFields[i].offset + kConfigFields[i].width;
  }
  // Catches fields missing at the end, which the loop alone would not notice.
  EXPECT_EQ(next, kKZConfigSize);
}

}  // namespace

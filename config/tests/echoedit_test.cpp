// The echo editors' and the mail processor options' record rules: every
// control into its bytes (golden images from the record tables), the dupe
// byte and fix flag bits, the passthru and conference rules, the OK checks.
#include <gtest/gtest.h>

#include <cstring>

#include "config/core/echoedit.h"
#include "config/core/mailproc.h"
#include "config/tests/setupfixture.h"

using namespace echomgr;
using setuptest::FirstDifference;
using setuptest::Image;

namespace {

// Checks the rules between the echo and mail processor editors' models and the stored records,
// without opening a window. A test loads a record into a model, sets the fields as an operator
// would, saves, and compares the record's raw bytes with an image built from literal offsets. A
// field that moves, or a reserved byte that gets lost, then shows up as a difference. Smaller
// tests cover the dupe byte, the passthru and conference rules, and the order of the checks made
// before saving.
template <typename Rec>
std::string BytesOf(const Rec& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof(Rec));
}

TEST(EchoDupeByte, BoxesAndBytes) {
  struct Case {
    uint8_t stored;
    bool crc, msgid, path;
    uint8_t saved;
  };
  // Remote dupes count 2, MSGID 4 and PATH 8; bit 0 is added only when the three are checked
  // together, 1 + 2 + 4 + 8 = 15. Unchecking one box drops its own bit and bit 0, so without MSGID
  // the byte is 15 - 1 - 4 = 10. A stored 1 is the one case here that does not come back
  // unchanged: it is saved as 15.
  const Case cases[] = {
      {1, true, true, true, 15},    // bit 0 stands for all three
      {15, true, true, true, 15},
      {0, false, false, false, 0},
      {6, true, true, false, 6},    // PATH unchecked: 15 - 1 - 8
      {10, true, false, true, 10},  // MSGID unchecked
      {12, false, true, true, 12},  // remote dupes unchecked
      {4, false, true, false, 4},
  };
  for (const Case& c : cases) {
    const TDupeBoxes b = DupeBoxesOf(c.stored);
    EXPECT_EQ(b.Crc, c.crc) << int(c.stored);
    EXPECT_EQ(b.Msgid, c.msgid) << int(c.stored);
    EXPECT_EQ(b.Path, c.path) << int(c.stored);
    EXPECT_EQ(DupeByteOf(b), c.saved) << int(c.stored);
  }
}

TEST(MailEchoEdit, EveryControlWritesItsBytes) {
  TMailEchoRec rec{};
  rec.Security.Password = "SECRET";  // never shown, kept
  // Byte 5 of the block at offset 203, expected again at 208. It has no control, so Save must
  // leave it as it found it.
  rec.Keep203[5] = 0x5A;
  rec.SelectMark = 0;
  MailEchoEditModel m;
  m.Load(rec, "", "", "");
  m.Active = false;
  m.Passthru = false;
  m.Network = "FIDO";
  m.Tag = "test.echo";
  m.ConfTextChanged("3");
  m.PrivateMail = 1;
  m.Attachments = 2;
  m.SecFlags = 0x00000005;
  m.AllowRescan = true;
  m.FixExclude = false;
  m.ForceFix = false;
  m.AllZones = true;
  m.Dupes = {true, false, true};  // MSGID unchecked: 10
  m.ImportPath = true;
  m.ImportSeenby = false;
  m.InCap = false;
  m.InUpper = true;
  m.ConvertPcb = true;
  m.AllowImport = false;
  m.Origin = std::string(62, 'o');
  m.AllowExport = false;
  m.OutCap = true;
  // The two numbers are not fields of the model; the image expects 30 at offset 178 and 2 at
  // offset 165.
  m.Save(rec, 30, 2);

  // The image is as long as the record, 291 bytes. A string takes one byte more than its stated
  // length, which gives the next offset: 7 + 16 = 23, 23 + 81 = 104, 104 + 61 = 165.
  Image want(291);
  // The flag at offset 4 means inactive, so an unchecked Active box stores 1. The tag is saved in
  // capitals and the 62 letters of the origin are cut to 60.
  want.U8(4, 1).U16(5, 3).Str(7, 15, "FIDO").Str(23, 80, "TEST.ECHO").Str(104, 60, std::string(60, 'o'));
  want.U16(165, 2).Str(167, 10, "SECRET").U16(178, 30).U32(180, 5);
  want.U8(184, 0).U8(185, 0).U8(186, 1).U8(187, 10).U8(188, 1).U8(189, 2).U8(190, 1).U8(191, 1).U8(192, 2);
  // Refusing import counts 1 and refusing export 2, together 3. Rescan is the only fix flag set
  // here, and its bit is 8.
  want.U16(193, 3).U32(195, 8).U32(199, 0).U8(208, 0x5A);
  EXPECT_EQ(BytesOf(rec), want.Bytes()) << FirstDifference(BytesOf(rec), want.Bytes());

  // The fix flag boxes one at a time, and the gating box as a cleared bit.
  struct Fix {
    bool rescan, force, exclude, allZones;
    uint32_t flags;
  };
  // Exclude is 1, force 2 and rescan 8. The zone box works the other way round: checked it sets
  // nothing, cleared it sets 4, so the other rows keep it checked to show their own bit alone.
  for (const Fix& f : {Fix{false, false, true, true, 1}, Fix{false, true, false, true, 2},
                       Fix{false, false, false, false, 4}, Fix{true, false, false, true, 8}}) {
    m.AllowRescan = f.rescan;
    m.ForceFix = f.force;
    m.FixExclude = f.exclude;
    m.AllZones = f.allZones;
    m.Dupes = {true, true, true};
    m.Save(rec, 30, 2);
    EXPECT_EQ(rec.FixFlags, f.flags);
    EXPECT_EQ(rec.DupeChecks, 15);
    MailEchoEditModel back;
    back.Load(rec, "", "", "");
    EXPECT_EQ(back.AllowRescan, f.rescan);
    EXPECT_EQ(back.ForceFix, f.force);
    EXPECT_EQ(back.FixExclude, f.exclude);
    EXPECT_EQ(back.AllZones, f.allZones);
  }
}

TEST(MailEchoEdit, LoadShowsTheRecord) {
  TMailEchoRec rec{};
  rec.PassThru = 1;
  rec.Conference = 12;  // a passthru echo has none, whatever is stored
  rec.Deny = 1;
  rec.ImportNames = 1;
  MailEchoEditModel m;
  m.Load(rec, "Normal", "2:201/7", "Name");
  // Passthru outranks the stored conference 12, and the conference name handed to Load is ignored
  // with it.
  EXPECT_EQ(m.Conference, kNoConference);
  EXPECT_EQ(m.ConfText, "");
  EXPECT_EQ(m.ConfLabel, "NO CONFERENCE SELECTED");
  EXPECT_FALSE(m.AllowImport);
  EXPECT_TRUE(m.AllowExport);
  EXPECT_TRUE(m.InCap);
  EXPECT_FALSE(m.InUpper);
  EXPECT_EQ(m.SecLabel, "Normal");
  EXPECT_EQ(m.Address, "2:201/7");
  // The 12 is still in the record, so clearing the passthru flag is enough for the next Load to
  // show it.
  rec.PassThru = 0;
  m.Load(rec, "", "", "General");
  EXPECT_EQ(m.ConfText, "12");
  EXPECT_EQ(m.ConfLabel, "General");
}

TEST(FileEchoEdit, EveryControlWritesItsBytes) {
  TFileEchoRec rec{};
  rec.Keep197[0] = 0x5A;
  FileEchoEditModel m;
  m.Load(rec, "", "", "");
  m.Active = true;
  m.Network = "FILENET";
  m.Tag = "nodediff";
  // Choosing passthru also drops the conference; the image expects 0xFFFF in its place at offset
  // 5.
  m.SetPassthru(true);
  // The first part has 16 characters, so the whole path has 56 and loses its last 6.
  m.PassthruPath = "/var/spool/pass/" + std::string(40, 'p');  // cut to 50
  m.SecFlags = 0x80000000u;
  m.FixExclude = true;
  m.ForceFix = true;
  m.AllZones = false;
  m.Save(rec, 12, 3);
  Image want(275);
  want.U8(4, 0).U16(5, 0xFFFF).Str(7, 15, "FILENET").Str(23, 80, "NODEDIFF");
  want.U16(115, 12).U32(117, 0x80000000u).U8(121, 1).Str(122, 50, m.PassthruPath.substr(0, 50));
  // Exclude, force and the cleared zone box add up to 1 + 2 + 4 = 7.
  want.U16(173, 3).U32(175, 7).U32(193, 0).U8(197, 0x5A);
  EXPECT_EQ(BytesOf(rec), want.Bytes()) << FirstDifference(BytesOf(rec), want.Bytes());
}

TEST(FileEchoEdit, PassthruAndAreaRules) {
  FileEchoEditModel m;
  TFileEchoRec rec{};
  rec.PassThru = 1;
  rec.Conference = 4;
  rec.PassThruDir = "/pass/";
  m.Load(rec, "", "", "");
  EXPECT_TRUE(m.Passthru);
  EXPECT_EQ(m.Conference, kNoConference);
  m.SetPassthru(false);  // the area field opens; the path stays for the operator
  EXPECT_FALSE(m.Passthru);
  EXPECT_EQ(m.PassthruPath, "/pass/");
  m.SetPassthru(true);
  // Picking an area ends passthru and, unlike SetPassthru(false) above, also clears the path.
  m.AreaPicked(2, "Uploads");
  EXPECT_FALSE(m.Passthru);
  EXPECT_EQ(m.PassthruPath, "");
  EXPECT_EQ(m.Conference, 2);
  EXPECT_EQ(m.ConfText, "2");
  EXPECT_EQ(m.ConfLabel, "Uploads");
  // Text that is not a number gives conference 0, not kNoConference.
  m.ConfTextChanged("x");
  EXPECT_EQ(m.Conference, 0);
  m.ConfTextChanged("");
  EXPECT_EQ(m.Conference, 0);  // an emptied field keeps the number
}

TEST(EchoEdit, ChecksInTheirOrder) {
  struct Case {
    std::string net, tag;
    bool passthru;
    uint16_t conf;
    TEditField field;
    std::string mail, file;
  };
  // The first row lacks all three entries and still reports only the network, so the checks run
  // network, tag, conference. A tag of blanks counts as missing. Conference 0 is a real choice and
  // passes; only kNoConference is refused, and passthru lifts even that.
  const Case cases[] = {
      {"", "", false, kNoConference, TEditField::Network, "No Network Selected", "No Network Selected"},
      {"FIDO", " ", false, kNoConference, TEditField::Tag, "No Echo Tag Defined", "No Echo Tag Defined"},
      {"FIDO", "T", false, kNoConference, TEditField::Conference, "No Brakken Conference Selected for NON-PASSTHRU",
       "No Brakken File Conference Selected for NON-PASSTHRU"},
      {"FIDO", "T", true, kNoConference, TEditField::None, "", ""},
      {"FIDO", "T", false, 0, TEditField::None, "", ""},
  };
  for (const Case& c : cases) {
    MailEchoEditModel m;
    FileEchoEditModel f;
    // Both models share the TEchoGeneral base, so one loop fills them alike and only the wording
    // of the conference message may differ.
    for (TEchoGeneral* g : {static_cast<TEchoGeneral*>(&m), static_cast<TEchoGeneral*>(&f)}) {
      g->Network = c.net;
      g->Tag = c.tag;
      g->Passthru = c.passthru;
      g->Conference = c.conf;
    }
    EXPECT_EQ(m.Check().Field, c.field) << c.mail;
    EXPECT_EQ(m.Check().Message, c.mail);
    EXPECT_EQ(f.Check().Message, c.file);
  }
}

// ---- Mail Processor Options -----------------------------------------------------------------

TEST(MailProcessorSetup, FieldsRoundTripAtTheirOffsets) {
  TKZConfig cfg{};
  cfg.DupeSwitches = 1;
  MailProcessorSetupModel m;
  m.Load(cfg);
  EXPECT_TRUE(m.Dupes.Crc && m.Dupes.Msgid && m.Dupes.Path);  // a stored 1 opens with all three
  for (auto& s : m.Switches) s = true;
  const char* numbers[] = {"100000", "5000", "15", "30", "200000", "-1", "500", "20", "7"};
  for (int i = 0; i < MailProcessorSetupModel::kNumberCount; ++i) m.Numbers[i] = numbers[i];
  m.InUpper = true;
  m.Origin = std::string(60, 'a') + "bc";
  ASSERT_EQ(m.Check(), "");
  m.Store(cfg);
  // The image starts from a fresh configuration, so a byte Store changes without being listed
  // below fails the comparison.
  Image want(BytesOf(TKZConfig{}));
  for (const auto& s : MailProcessorSetupModel::kSwitches) {
    // The offset is taken from the same member pointer that Store uses, so this loop alone would
    // not notice a moved field; the literal table further down does.
    const size_t at = reinterpret_cast<const char*>(&(cfg.*(s.Field))) - reinterpret_cast<const char*>(&cfg);
    want.U8(at, 1);
  }
  want.U32(3620, 100000).U32(3624, 5000).U16(3628, 15).U16(3631, 30);
  // A typed -1 is stored as a 32-bit value with its bits all set.
  want.U32(3501, 200000).U32(3505, 0xFFFFFFFFu).U16(3509, 500).U16(3511, 20).U8(3513, 7);
  // The dupe byte was loaded as 1 and is saved as 15, by the same rule as for echoes.
  want.U8(3618, 15).U8(3653, 2).Str(2070, 60, std::string(60, 'a'));
  EXPECT_EQ(BytesOf(cfg), want.Bytes()) << FirstDifference(BytesOf(cfg), want.Bytes());
  // The switches' offsets in the stored record.
  const size_t offsets[] = {3613, 3614, 3615, 3616, 3617, 3619, 3633, 3634, 3635,
                            3636, 3637, 3638, 3639, 3499, 3500, 3518, 3519, 3517};
  for (size_t i = 0; i < MailProcessorSetupModel::kSwitchCount; ++i) {
    const auto& s = MailProcessorSetupModel::kSwitches[i];
    EXPECT_EQ(size_t(reinterpret_cast<const char*>(&(cfg.*(s.Field))) - reinterpret_cast<const char*>(&cfg)),
              offsets[i])
        << s.Caption;
  }
}

TEST(MailProcessorSetup, NumbersAndDupeBoxes) {
  struct Case {
    bool crc, msgid, path;
    uint8_t dupes;
  };
  for (const Case& c : {Case{true, true, false, 6}, Case{true, true, true, 15}, Case{false, false, false, 0}}) {
    TKZConfig cfg{};
    MailProcessorSetupModel m;
    m.Load(cfg);
    m.Dupes = {c.crc, c.msgid, c.path};
    m.Store(cfg);
    EXPECT_EQ(cfg.DupeSwitches, c.dupes);
  }
  TKZConfig cfg{};
  cfg.MaxDupes = 9;
  cfg.OldestMailDays = 14;
  MailProcessorSetupModel m;
  m.Load(cfg);
  m.Numbers[MailProcessorSetupModel::nMaxDupes] = "lots";     // no number: 0
  // The value becomes 0 and is not wrapped to a byte, which would give 300 - 256 = 44.
  m.Numbers[MailProcessorSetupModel::nBundleAge] = "300";     // above a byte: 0
  m.Numbers[MailProcessorSetupModel::nOldestMail] = "abc";    // keeps the dialog open
  EXPECT_EQ(m.Check(), "'abc' is not a valid integer value");
  m.Numbers[MailProcessorSetupModel::nOldestMail] = "";
  EXPECT_EQ(m.Check(), "'' is not a valid integer value");
  m.Numbers[MailProcessorSetupModel::nOldestMail] = "45";
  // The check passes although "lots" and "300" are still in their fields: those two are turned
  // into 0 by Store, where a bad age for the oldest mail stops OK.
  EXPECT_EQ(m.Check(), "");
  m.Store(cfg);
  // The earlier 9 is not kept when the text is no number.
  EXPECT_EQ(cfg.MaxDupes, 0);
  EXPECT_EQ(cfg.BundleAgeDays, 0);
  EXPECT_EQ(cfg.OldestMailDays, 45);
}

}  // namespace

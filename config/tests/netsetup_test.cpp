// The network manager's decisions: the network files (golden bytes, repair,
// stamps), the rename cascade, the export, the node access list and the
// network deletion, over a system directory of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <map>
#include <string>
#include <vector>

#include "config/core/netsetup.h"
#include "config/tests/nodebookfixture.h"
#include "databases/masterdb.h"

namespace {

namespace fs = std::filesystem;
using namespace netsetup;
using cfgtest::Kind;

// A progress that keeps what it was told.
struct TRecordingProgress : TWalkProgress {
  std::vector<std::string> Titles, Infos, Errors;
  int Steps = 0, Ends = 0;
  // The integer argument is left unnamed and is not kept, so a test can check the titles but not
  // that number.
  void Begin(const std::string& title, int) override { Titles.push_back(title); }
  void Info(const std::string& text) override { Infos.push_back(text); }
  void Step() override { ++Steps; }
  void End() override { ++Ends; }
  void Error(const std::string& text) override { Errors.push_back(text); }
};

// Stores the low byte first, as the records do: 559 is 0x022F, so 0x2F goes to `at` and 0x02 to
// `at + 1`. Neither index is checked against the size of the image.
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}
// Writes a length byte and then the characters, without a terminator: "FIDO" at 127 puts 4 in byte
// 127 and the letters in 128 to 131. Bytes after the text keep what the image held, which is zero
// in the images built here.
void PutStr(std::string& b, size_t at, const std::string& s) {
  b[at] = char(s.size());
  std::memcpy(b.data() + at + 1, s.data(), s.size());
}
// Takes the whole record as raw memory, so a comparison also covers the reserved bytes and the
// unused tails of strings, which a check field by field would miss.
std::string RecBytes(const TNetworkRec& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); }

class NetSetup : public cfgtest::SystemDirTest {
 protected:
  // Takes the fixture's Kind, while the models take the unqualified kMail and kFile. That is why
  // both spellings appear side by side in the tests.
  std::string NetFile(Kind k) const { return sys + (k == cfgtest::kMail ? "KZMNET.DAT" : "KZFNET.DAT"); }
  // Keeps the two orphan fields consistent: a name in `orphan` means that vanished echoes move
  // there, and an empty one sets DeleteVanished.
  TNetworkRec Net(const std::string& name, const std::string& orphan = "") {
    TNetworkRec r = NewNetworkRec(1, "");
    r.Name = name;
    r.VanishedTo = orphan;
    r.DeleteVanished = orphan.empty();
    return r;
  }
  // The assertion returns from this helper only. A failed write marks the test as failed, but the
  // calling test still runs on.
  void WriteNets(Kind k, const std::vector<TNetworkRec>& nets) { ASSERT_TRUE(SaveRecordFile(NetFile(k), nets).Ok); }
  void AddMaster(TMasterEchoBase& db, const std::string& net, const std::string& tag, const std::string& desc,
                 bool no = false) {
    // Value initialisation zeroes the fields not set below, so no stray bytes reach the master
    // base. AddEcho must return a number above zero, or the helper reports the tag.
    TMasterEchoRec r{};
    r.NetName = net;
    r.Tag = tag;
    r.Description = desc;
    r.OnlyInNoFile = no;
    ASSERT_GT(db.AddEcho(r), 0) << tag;
  }
};

// ---- the network files -------------------------------------------------------------

TEST_F(NetSetup, NewRecordsAreTheDocumentedImage) {
  std::string mail(559, '\0');
  // Bytes 5 to 8 are the version mark, 0x12340200 with the low byte first. The record's own size
  // follows at 9.
  mail[5] = 0x00, mail[6] = 0x02, mail[7] = 0x34, mail[8] = 0x12;
  Put16(mail, 9, 559);
  // 391 is DefaultAka and 503 is ReportConference. Both start at 0xFFFF, which for the conference
  // is the value shown as an empty text. The 1 at 486 is DeleteVanished, so a new network deletes
  // vanished echoes unless told otherwise.
  Put16(mail, 391, 0xFFFF);
  mail[486] = 1;
  Put16(mail, 503, 0xFFFF);
  EXPECT_EQ(RecBytes(NewNetworkRec(kMail, "/bbs/files/")), mail);

  // Both kinds are given the same directory, but only the file network stores it, at 338. That
  // string is the sole difference between the two images.
  std::string file = mail;
  PutStr(file, 338, "/bbs/files/");
  EXPECT_EQ(RecBytes(NewNetworkRec(kFile, "/bbs/files/")), file);
}

TEST_F(NetSetup, EveryEditedFieldLandsAtItsOffsetAndReadersFindIt) {
  NetworkSetupModel m(sys, kMail, "");
  m.Load();
  TNetworkRec r = m.BeginNew();
  std::memset(r.Reserved70, 0x5A, sizeof r.Reserved70);  // kept as read
  r.NotInUse = 0;
  r.Name = "FIDO";
  r.Description = "FidoNet backbone";
  r.Uplink = StrToAddr("2:280/464");
  r.NaFile = "FIDO.NA";
  r.NoFile = "FIDO.NO";
  r.UplinkProgram = "AreaFix";
  r.UplinkPassword = "SECRET";
  r.UplinkRequests = 1;
  // The three bits add up to 1044, or 0x0414, so the image below expects 0x14 at 278 and 0x04 at
  // 279.
  r.UplinkFlags = 1024 | 4 | 16;
  r.NeedLevel = 300;
  // Sets the highest and the lowest bits, to show that all 32 survive: the image has 0x05 at 282,
  // zeros at 283 and 284, and 0x80 at 285.
  r.NeedFlags = 0x80000005;
  r.AutoUpdate = 1;
  r.Zone = 2;
  r.DefaultAka = 3;
  r.Origin = "Our BBS";
  r.MoveLists = 1;
  r.ExportNaFile = "OUT.NA";
  r.ExportNoFile = "OUT.NO";
  r.DeleteVanished = 0;
  r.VanishedTo = "ORPHANS";
  r.ReportConference = 12;
  r.PostReports = 1;
  // CommitNew changes only the model's list. The file is written by the Save that follows.
  m.CommitNew(r);
  ASSERT_TRUE(m.Save().Ok);

  const std::string b = kztest::ReadFile(NetFile(cfgtest::kMail));
  ASSERT_EQ(b.size(), 559u);
  std::string want(559, '\0');
  want[5] = 0x00, want[6] = 0x02, want[7] = 0x34, want[8] = 0x12;
  Put16(want, 9, 559);
  PutStr(want, 19, "FidoNet backbone");
  // The reserved block is 49 bytes long, 70 to 118, and ends right before the uplink's zone at
  // 119. The pattern proves that saving neither clears it nor shifts what comes after.
  std::memset(want.data() + 70, 0x5A, 49);
  Put16(want, 119, 2), Put16(want, 121, 280), Put16(want, 123, 464);
  PutStr(want, 127, "FIDO");
  PutStr(want, 143, "FIDO.NA");
  PutStr(want, 194, "FIDO.NO");
  PutStr(want, 245, "AreaFix");
  PutStr(want, 266, "SECRET");
  want[277] = 1;
  Put16(want, 278, 1044);
  Put16(want, 280, 300);
  want[282] = 0x05, want[285] = char(0x80);
  want[286] = 1;
  // This is the network's own zone, a separate field from the uplink's zone at 119, though both
  // hold 2 here.
  Put16(want, 389, 2);
  Put16(want, 391, 3);
  PutStr(want, 393, "Our BBS");
  want[459] = 1;
  PutStr(want, 460, "OUT.NA");
  PutStr(want, 473, "OUT.NO");
  // Byte 486, just before this name, is DeleteVanished. It was set to 0, so the zero-filled image
  // already has it right.
  PutStr(want, 487, "ORPHANS");
  Put16(want, 503, 12);
  want[505] = 1;
  EXPECT_EQ(b, want);
  // Passwords: the file is the operator's alone.
  EXPECT_EQ(fs::status(NetFile(cfgtest::kMail)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The lookup by name must give back the same 559 bytes, so the reader is checked against the
  // hand-built image and not only against the writer.
  TNetworkRec found{};
  ASSERT_TRUE(FindNetworkInFile(NetFile(cfgtest::kMail), "FIDO", found));
  EXPECT_EQ(RecBytes(found), want);
}

TEST_F(NetSetup, RecordsWithoutTheMarkAreRepairedInPlace) {
  std::vector<TNetworkRec> nets{Net("ONE"), Net("TWO"), Net("THREE")};
  for (TNetworkRec& n : nets) {
    n.VersionMark = 0;
    n.RecordSize = 0;
    n.NaTime = 0x11223344;  // written by the update: left alone
  }
  WriteNets(cfgtest::kMail, nets);
  const std::string before = kztest::ReadFile(NetFile(cfgtest::kMail));

  // The load returns the records with one message for each repair, and it also writes the repaired
  // records back, which the second read of the file shows.
  TNetLoad load = LoadNetworkFile(NetFile(cfgtest::kMail));
  EXPECT_EQ(load.Messages, (std::vector<std::string>{
                               "Adjusting Network Definition \"ONE\" with missing version information.",
                               "Adjusting Network Definition \"TWO\" with missing version information.",
                               "Adjusting Network Definition \"THREE\" with missing version information."}));
  ASSERT_EQ(load.Records.size(), 3u);
  const std::string after = kztest::ReadFile(NetFile(cfgtest::kMail));
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // The position within a record: byte 564 of the file is 564 - 559 = 5, the first mark byte of
    // the second record. Offsets 5 to 10 hold the four mark bytes and the two size bytes, the only
    // ones a repair may change.
    const size_t off = i % 559;
    if (off >= 5 && off < 11) continue;
    ASSERT_EQ(after[i], before[i]) << "byte " << i;
  }
  for (int i = 0; i < 3; ++i) {
    TNetworkRec r{};
    std::memcpy(&r, after.data() + i * 559, 559);
    EXPECT_EQ(r.VersionMark, kNetworkRecMark);
    EXPECT_EQ(r.RecordSize, 559);
  }
  // A second load has nothing to report, so the repair reached the disk and is not repeated at
  // each start.
  EXPECT_TRUE(LoadNetworkFile(NetFile(cfgtest::kMail)).Messages.empty());
}

TEST_F(NetSetup, APartialRecordStopsTheLoadOnce) {
  WriteNets(cfgtest::kMail, {Net("ONE"), Net("TWO"), Net("THREE")});
  {
    std::ofstream f(NetFile(cfgtest::kMail), std::ios::app | std::ios::binary);
    // The file is now 3 * 559 + 100 = 1777 bytes. The three whole records still load, and the 100
    // left over give a single message.
    f << std::string(100, 'x');
  }
  NetworkSetupModel m(sys, kMail, "");
  TNetLoad load = m.Load();
  EXPECT_EQ(load.Messages, std::vector<std::string>{"Wrong Format! Network Definition File. Call Quillbrook"});
  EXPECT_EQ(m.Count(), 3);
  EXPECT_EQ(m.Cells(3)[0], "THREE");

  // A record without the mark in such a file is not repaired: the load stops there.
  std::vector<TNetworkRec> nets{Net("ONE"), Net("TWO")};
  // Only the second record lacks the mark, and the three extra bytes make the size no multiple of
  // 559. The load then keeps the first record and gives one message, where a file of whole records
  // would have been repaired.
  nets[1].VersionMark = 0;
  WriteNets(cfgtest::kFile, nets);
  {
    std::ofstream f(NetFile(cfgtest::kFile), std::ios::app | std::ios::binary);
    f << "abc";
  }
  load = LoadNetworkFile(NetFile(cfgtest::kFile));
  EXPECT_EQ(load.Records.size(), 1u);
  EXPECT_EQ(load.Messages.size(), 1u);
}

TEST_F(NetSetup, RowsShowTheUplinksZoneForZoneZero) {
  TNetworkRec a = Net("FIDO");
  a.Uplink = StrToAddr("2:280/464");
  // Zone 0 means that none was set, so the row takes the 2 from 2:280/464. The second network has
  // a zone but no uplink: it shows 7 and an empty address cell.
  a.Zone = 0;
  a.NaFile = "FIDO.NA";
  TNetworkRec b = Net("OTHER");
  b.Zone = 7;
  WriteNets(cfgtest::kMail, {a, b});
  NetworkSetupModel m(sys, kMail, "");
  m.Load();
  EXPECT_EQ(m.Cells(1), (std::vector<std::string>{"FIDO", "2", "FIDO.NA", "", "2:280/464"}));
  EXPECT_EQ(m.Cells(2), (std::vector<std::string>{"OTHER", "7", "", "", ""}));
  EXPECT_EQ(m.EditCaption(1), "Edit Mail Network Definition: FIDO");
  EXPECT_EQ(NetworkSetupModel(sys, kFile, "").NewCaption(), "Create New File Network Definition");
}

TEST_F(NetSetup, StampsOfNetworksNotEditedComeFromTheFileAtSave) {
  TNetworkRec a = Net("FIDO"), b = Net("OTHER");
  a.NaTime = 1, b.NaTime = 2;
  WriteNets(cfgtest::kMail, {a, b});
  NetworkSetupModel m(sys, kMail, "");
  m.Load();
  // The network update writes OTHER's stamps while the manager is open.
  TNetworkRec b2 = b;
  b2.NaTime = 99, b2.NoTime = 98;
  TNetworkRec a2 = a;
  a2.NaTime = 55;
  // Rewrites the file behind the open model, which still holds the old stamps 1 and 2.
  WriteNets(cfgtest::kMail, {a2, b2});

  // BeginEdit hands out a copy with its stamps cleared, neither the 1 that was loaded nor the 55
  // now in the file.
  TNetworkRec e = m.BeginEdit(1);
  EXPECT_EQ(e.NaTime, 0u);
  e.Description = "edited";
  // The commit writes all records, so it has to fetch the stamps of the untouched ones from the
  // file first. OTHER keeps 99 and 98; saving the loaded 2 and 0 would undo what the update had
  // written.
  ASSERT_TRUE(m.CommitEdit(1, e).Saved.Ok);
  const auto recs = LoadRecordFile<TNetworkRec>(NetFile(cfgtest::kMail)).Records;
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].NaTime, 0u);  // edited: the update reads its lists again
  EXPECT_EQ(recs[0].Description.str(), "edited");
  EXPECT_EQ(recs[1].NaTime, 99u);
  EXPECT_EQ(recs[1].NoTime, 98u);
}

TEST_F(NetSetup, NamesAreCheckedAgainstTheOtherDefinitions) {
  WriteNets(cfgtest::kMail, {Net("FIDO"), Net("AMIGA")});
  NetworkSetupModel m(sys, kMail, "");
  m.Load();
  // The second argument is the row being edited, counted from 1, and that row is left out of the
  // comparison. FIDO may therefore keep its name in row 1, while 0, for a new definition, leaves
  // out no row and makes the same name a duplicate.
  EXPECT_EQ(m.CheckName("", 1), "Network Name not defined");
  EXPECT_EQ(m.CheckName("AMIGA", 1), "Network Name already defined");
  EXPECT_EQ(m.CheckName("FIDO", 1), "");
  EXPECT_EQ(m.CheckName("FIDO", 0), "Network Name already defined");
  EXPECT_EQ(m.CheckName("NEW", 0), "");
}

TEST_F(NetSetup, RenamingMovesTheOrphanNamesOfTheKind) {
  WriteNets(cfgtest::kMail, {Net("FIDO"), Net("AMIGA", "FIDO"), Net("OTHER", "AMIGA")});
  WriteNets(cfgtest::kFile, {Net("FILES", "FIDO")});
  NetworkSetupModel m(sys, kMail, "");
  m.Load();
  TNetworkRec e = m.BeginEdit(1);
  e.Name = "FIDONET";
  // Besides storing the record, the commit looks for the old name in VanishedTo of the other
  // records of this kind. AMIGA pointed to FIDO and follows to FIDONET; OTHER points to AMIGA and
  // stays.
  NetworkSetupModel::TCommit c = m.CommitEdit(1, e);
  ASSERT_TRUE(c.Saved.Ok);
  EXPECT_EQ(c.RenamedFrom, "FIDO");
  const auto recs = LoadRecordFile<TNetworkRec>(NetFile(cfgtest::kMail)).Records;
  EXPECT_EQ(recs[0].Name.str(), "FIDONET");
  EXPECT_EQ(recs[1].VanishedTo.str(), "FIDONET");
  EXPECT_EQ(recs[2].VanishedTo.str(), "AMIGA");
  // The other kind is another name space.
  EXPECT_EQ(LoadRecordFile<TNetworkRec>(NetFile(cfgtest::kFile)).Records[0].VanishedTo.str(), "FIDO");
  // An edit that keeps the name is no rename.
  e.Description = "again";
  // `e` still carries FIDONET, which is now the stored name, so RenamedFrom stays empty.
  EXPECT_EQ(m.CommitEdit(1, e).RenamedFrom, "");
}

TEST_F(NetSetup, DeletingTheOnlyNetworkLeavesABlankRow) {
  WriteNets(cfgtest::kMail, {Net("FIDO")});
  NetworkSetupModel m(sys, kMail, "");
  m.Load();
  // Move offers the kind's other networks only: none here.
  EXPECT_TRUE(m.MoveChoices(1).empty());
  ASSERT_TRUE(m.Delete(1));
  EXPECT_EQ(m.Count(), 0);
  // RowCount never drops to 0 here: an empty list still shows one blank row. Row 1 then has no
  // record behind it, so Record gives null and Delete refuses.
  EXPECT_EQ(m.RowCount(), 1);
  EXPECT_EQ(m.Record(1), nullptr);
  EXPECT_FALSE(m.Delete(1));
  // Saving an empty list cuts the file to zero bytes and does not leave the old record in place.
  ASSERT_TRUE(m.Save().Ok);
  EXPECT_EQ(fs::file_size(NetFile(cfgtest::kMail)), 0u);

  TNetworkRec n = m.BeginNew();
  n.Name = "NEW";
  // CommitNew returns the row of the new record. It takes the place of the blank row, so RowCount
  // stays at 1 while Count goes from 0 to 1.
  EXPECT_EQ(m.CommitNew(n), 1);
  EXPECT_EQ(m.Count(), 1);
  EXPECT_EQ(m.RowCount(), 1);
  // Not confirmed with the manager's OK: not in the file, not offered elsewhere.
  EXPECT_FALSE(FindNetworkInFile(NetFile(cfgtest::kMail), "NEW", n));
  NetworkSetupModel other(sys, kMail, "");
  other.Load();
  EXPECT_EQ(other.Count(), 0);
}

TEST_F(NetSetup, CloneEmptiesNameAndDescriptionAndSavesAtOnce) {
  TNetworkRec a = Net("FIDO");
  a.Description = "desc";
  a.UplinkPassword = "PW";
  a.NaTime = 5;
  WriteNets(cfgtest::kMail, {a, Net("AMIGA")});
  NetworkSetupModel m(sys, kMail, "");
  m.Load();
  EXPECT_EQ(m.MoveChoices(1), std::vector<std::string>{"AMIGA"});
  TNetworkRec c = m.BeginClone(1);
  EXPECT_TRUE(c.Name.empty());
  EXPECT_TRUE(c.Description.empty());
  EXPECT_EQ(c.UplinkPassword.str(), "PW");
  c.Name = "FIDO2";
  // Unlike CommitNew, this writes the file itself, so the records can be read back without a Save.
  ASSERT_TRUE(m.CommitClone(c).Saved.Ok);
  const auto recs = LoadRecordFile<TNetworkRec>(NetFile(cfgtest::kMail)).Records;
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].Name.str(), "FIDO2");
  // The source had the stamp 5, but the clone starts at 0, so its lists count as unread. It is
  // appended after the two existing networks and becomes the selected row, 3.
  EXPECT_EQ(recs[2].NaTime, 0u);
  EXPECT_EQ(m.Selected(), 3);
}

TEST(NetDefEdit, ControlsFollowTheKindAndEachOther) {
  NetDefEditModel mail(kMail), file(kFile);
  EXPECT_EQ(mail.ForwardingCaption(), "AreaFix &Forwarding Options");
  EXPECT_EQ(file.ForwardingCaption(), "FileFix &Forwarding Options");
  EXPECT_EQ(file.ManagerCaption(), "Uplink FileFix Manager");
  EXPECT_EQ(mail.PasswordCaption(), "Uplink AreaFix Password");
  EXPECT_TRUE(mail.MailOnly() && !mail.FileOnly());
  EXPECT_TRUE(file.FileOnly() && !file.MailOnly());
  EXPECT_EQ(file.FlagsTitle("FILES"), "File Network \"FILES\" Security Flags");

  // SetFlag changes one bit and leaves the others. Setting three flags and clearing kFwdHold gives
  // 1044, and the untouched 0x0100 makes it 1300.
  uint16_t f = NetDefEditModel::kFwdHold | 0x0100;  // a bit no control owns stays
  f = NetDefEditModel::SetFlag(f, NetDefEditModel::kFwdCrash, true);
  f = NetDefEditModel::SetFlag(f, NetDefEditModel::kFwdDirect, true);
  f = NetDefEditModel::SetFlag(f, NetDefEditModel::kFwdKill, true);
  f = NetDefEditModel::SetFlag(f, NetDefEditModel::kFwdHold, false);
  EXPECT_EQ(f, 1044 | 0x0100);
  EXPECT_FALSE(NetDefEditModel::CopyNaNoEnabled(false));
  EXPECT_FALSE(NetDefEditModel::OrphanEnabled(true));

  const struct {
    const char* text;
    // 0xFFFF means no conference, while 0 is a valid number and must stay distinct from it. 70000
    // does not fit 16 bits; cut down, it would become conference 4464, so it is refused like plain
    // text.
    uint16_t conf;
  } confs[] = {{"", 0xFFFF}, {"12", 12}, {"x1", 0xFFFF}, {"70000", 0xFFFF}, {"0", 0}};
  for (const auto& c : confs) EXPECT_EQ(NetDefEditModel::ConferenceOf(c.text), c.conf) << c.text;
  EXPECT_EQ(NetDefEditModel::ConferenceText(0xFFFF), "");
  EXPECT_EQ(NetDefEditModel::ConferenceText(7), "7");

  // The uplink's zone is taken only while the zone field is 0. A zone entered by hand, 3 here, is
  // not overwritten, and an empty uplink changes nothing.
  EXPECT_EQ(NetDefEditModel::ZoneAfterUplink("0", "2:280/464"), "2");
  EXPECT_EQ(NetDefEditModel::ZoneAfterUplink("0", ""), "0");
  EXPECT_EQ(NetDefEditModel::ZoneAfterUplink("3", "2:280/464"), "3");
  EXPECT_EQ(NetDefEditModel::ZoneOf("abc"), 0);
}

// ---- maintenance ---------------------------------------------------------------------

class NetMaint : public NetSetup {
 protected:
  std::string nano;
  void SetUp() override {
    NetSetup::SetUp();
    // The trailing slash is needed because the tests append file names directly to this path.
    nano = root.path() + "/NANO/";
    fs::create_directories(nano);
  }
  void Fill(const std::vector<std::tuple<std::string, std::string, std::string, bool>>& echoes) {
    // The base lives only for this call, so it is gone before the export or the deletion opens the
    // same file.
    TMasterEchoBase db(sys + "KZMNETDB.DAT");
    ASSERT_TRUE(db.IsOpen);
    for (const auto& [net, tag, desc, no] : echoes) AddMaster(db, net, tag, desc, no);
  }
  TExportNames Names(const std::string& na, const std::string& no) {
    TNetworkRec r = Net("FIDO");
    r.ExportNaFile = na;
    r.ExportNoFile = no;
    std::string why;
    // Goes through the real name check and expects no complaint. Names that should be refused have
    // to call ExportTargets directly.
    TExportNames n = ExportTargets(r, nano, why);
    EXPECT_EQ(why, "");
    return n;
  }
};

TEST_F(NetMaint, ExportWritesTheNetworksLinesAndOnlyThem) {
  Fill({{"FIDO", "ZED.ECHO", "Last one  ", false},
        {"FIDO", "A_VERY_LONG_ECHO_TAG_NAME", "Long", false},
        {"FIDO", "HIDDEN", "Not carried", true},
        {"AMIGA", "OTHER", "Other network", false}});
  TRecordingProgress p;
  // The bare name OUT gets .NA for one list and .NO for the other.
  const TExportNames n = Names("OUT", "OUT");
  EXPECT_EQ(n.Na, nano + "OUT.NA");
  EXPECT_EQ(n.No, nano + "OUT.NO");
  TExportResult r = NaNoExport(sys, kMail, "FIDO", n, p);
  ASSERT_TRUE(r.Ok) << r.Message;
  // Lines come in tag order, not in the order added. A tag is padded to 20 columns and followed by
  // a space; the 25 letters of the long tag are not cut and still get one space. The blanks after
  // "Last one" are trimmed, and lines end in CR LF.
  EXPECT_EQ(kztest::ReadFile(n.Na), "A_VERY_LONG_ECHO_TAG_NAME Long\r\nZED.ECHO             Last one\r\n");
  EXPECT_EQ(kztest::ReadFile(n.No), "HIDDEN               Not carried\r\n");
  EXPECT_EQ(p.Titles, std::vector<std::string>{"Exporting Network NANO files.."});
  EXPECT_EQ(p.Infos, (std::vector<std::string>{"A_VERY_LONG_ECHO_TAG_NAME", "HIDDEN", "ZED.ECHO"}));
  // Work files have $$$ in their names, so none may be left once the lists are in place.
  for (const auto& e : fs::directory_iterator(nano)) EXPECT_EQ(e.path().string().find("$$$"), std::string::npos);
}

TEST_F(NetMaint, ExportEdgeCases) {
  TRecordingProgress p;
  // No names.
  EXPECT_EQ(NaNoExport(sys, kMail, "FIDO", {}, p).Message, "No Export NA/NO files defined");
  // An empty list.
  EXPECT_EQ(NaNoExport(sys, kMail, "FIDO", Names("OUT.NA", ""), p).Message, "No Master Echos Defined");

  Fill({{"FIDO", "ONE", "first", false}, {"FIDO", "TWO", "second", false}, {"FIDO", "GONE", "no", true}});
  std::ofstream(nano + "ALL.NO") << "old\r\n";
  // Only an NO name: the NA lines are dropped and no NA file appears.
  TExportResult r = NaNoExport(sys, kMail, "FIDO", Names("", "ONLY.NO"), p);
  ASSERT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.NaLines, 0);
  EXPECT_EQ(kztest::ReadFile(nano + "ONLY.NO"), "GONE                 no\r\n");
  EXPECT_FALSE(fs::exists(nano + "ONLY.NA"));

  // A failure half-way keeps the old lists whole and leaves no work file.
  std::ofstream(nano + "KEEP.NA") << "old list\r\n";
  // The hook lets line numbers below 2 pass and stops the export at 2, after it has begun.
  g_exportLineHook = [](int line) { return line < 2; };
  r = NaNoExport(sys, kMail, "FIDO", Names("KEEP", ""), p);
  // The hook is global. It is reset before the checks because the export further down would
  // otherwise be stopped as well.
  g_exportLineHook = nullptr;
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Message, "");
  EXPECT_EQ(kztest::ReadFile(nano + "KEEP.NA"), "old list\r\n");
  for (const auto& e : fs::directory_iterator(nano)) EXPECT_EQ(e.path().string().find("$$$"), std::string::npos);

  // A network whose echoes are all NA: the old NO file is gone.
  {
    TMasterEchoBase db(sys + "KZMNETDB.DAT");
    TMasterEchoRec g{};
    const int32_t ref = db.FindEcho("GONE", g);
    ASSERT_GT(ref, 0);
    // DeleteEcho needs both the reference and the record that FindEcho filled in, and gives 0 on
    // success. With GONE deleted, no echo is left for the NO list.
    ASSERT_EQ(db.DeleteEcho(ref, g), 0);
  }
  r = NaNoExport(sys, kMail, "FIDO", Names("ALL", "ALL"), p);
  ASSERT_TRUE(r.Ok) << r.Message;
  // ALL.NO was written at the start of the test. With nothing to put in it, the export removes it,
  // so that it does not stay behind as an outdated list beside the new ALL.NA.
  EXPECT_FALSE(fs::exists(nano + "ALL.NO"));
  EXPECT_EQ(r.NaLines, 2);
}

TEST_F(NetMaint, ExportNamesMustBeBareFileNames) {
  // Names are joined to the export directory, so one that carries a path would land elsewhere. A
  // backslash counts as a separator too. A refusal gives a reason and leaves the target empty.
  for (const char* bad : {"../KZCONFIG.DAT", "/etc/passwd", "SUB/OUT.NA", "..", "A\\B"}) {
    TNetworkRec r = Net("FIDO");
    r.ExportNaFile = bad;
    std::string why;
    TExportNames n = ExportTargets(r, nano, why);
    EXPECT_NE(why, "") << bad;
    EXPECT_EQ(n.Na, "") << bad;
  }
}

TEST_F(NetMaint, NodeAccessFollowsTheKindsSecurity) {
  TNetworkRec r = Net("FILES");
  // With no nodes at all the message differs from the one for nodes that all lack access, checked
  // at the end.
  EXPECT_EQ(NodeAccessList(sys, kFile, r).Message, "No Nodes defined found");
  AddNode("2:200/1", 100, 0, 10, 0, "Ann");
  AddNode("2:200/2", 10, 0, 100, 1, "Bob");
  AddNode("2:200/3", 100, 1, 100, 0, "Cid");
  // The numbers after the address are mail level and flags, then file level and flags. For mail,
  // Ann and Cid have 100 and pass 50, while Bob's 10 does not.
  r.NeedLevel = 50;
  TNodeAccess mail = NodeAccessList(sys, kMail, r);
  EXPECT_EQ(mail.Caption, "Mail Network \"FILES\" Access Look");
  EXPECT_EQ(mail.Rows, (std::vector<std::pair<std::string, std::string>>{{"2:200/1", "Ann"}, {"2:200/3", "Cid"}}));
  EXPECT_EQ(mail.Total, "Total Nodes: 2");
  EXPECT_EQ(mail.Message, "");
  // For files Ann's level of 10 is too low. Cid has the level, but his flag 1 is on the mail side,
  // so only Bob has both.
  r.NeedFlags = 1;
  TNodeAccess file = NodeAccessList(sys, kFile, r);
  EXPECT_EQ(file.Rows, (std::vector<std::pair<std::string, std::string>>{{"2:200/2", "Bob"}}));
  r.NeedFlags = 4;  // no node has it
  file = NodeAccessList(sys, kFile, r);
  EXPECT_TRUE(file.Rows.empty());
  EXPECT_EQ(file.Message, "No nodes have access to this File Network");
}

TEST_F(NetMaint, DeletionRunsTheCheckedStepsOnly) {
  Fill({{"FIDO", "F.ONE", "", false}, {"AMIGA", "A.ONE", "", false}});
  AddEcho(cfgtest::kMail, "F.ONE", 0, 0, "FIDO");
  AddEcho(cfgtest::kMail, "A.ONE", 0, 0, "AMIGA");
  Link(cfgtest::kMail, "2:200/1", "F.ONE", "FIDO");
  Link(cfgtest::kMail, "2:200/1", "A.ONE", "AMIGA");
  const auto before = StoredFiles();

  std::vector<std::string> lines;
  auto console = [&](const std::string& s) { lines.push_back(s); };
  NetworkDeletion d(sys, kMail, "FIDO");
  // With no step checked, Start returns false and prints nothing, not even the closing line.
  EXPECT_FALSE(d.Start({}, console));
  EXPECT_TRUE(lines.empty());
  // The first step alone prints only the closing line and leaves the bytes of the stored files as
  // they were.
  ASSERT_TRUE(d.Start({true, false, false}, console));
  EXPECT_EQ(lines, std::vector<std::string>{"! Deletion Complete"});
  auto after = StoredFiles();
  for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;

  lines.clear();
  // The same object can run again. The order is fixed: master echoes, then the echoes, then the
  // node links, and the closing line comes last.
  ASSERT_TRUE(d.Start({true, true, true}, console));
  EXPECT_EQ(lines, (std::vector<std::string>{"Deleting Master Echos for network FIDO", "- Deleted FIDO.F.ONE",
                                             "Deleting Mail Echos for network FIDO", " - Deleted FIDO.F.ONE",
                                             "Deleting Node Links for network FIDO", "! Deletion Complete"}));
  TMasterEchoBase m(sys + "KZMNETDB.DAT");
  TMasterEchoRec mr{};
  EXPECT_LT(m.FindEcho("F.ONE", mr), 0);
  EXPECT_GT(m.FindEcho("A.ONE", mr), 0);
  // EchoLevel gives 0xFFFF for an echo that is not there. AMIGA's echo still has the 0 it was
  // added with, so the deletion kept to its own network.
  EXPECT_EQ(EchoLevel(cfgtest::kMail, "F.ONE"), 0xFFFF);
  EXPECT_EQ(EchoLevel(cfgtest::kMail, "A.ONE"), 0);
  EXPECT_FALSE(Linked(cfgtest::kMail, "2:200/1", "F.ONE"));
  EXPECT_TRUE(Linked(cfgtest::kMail, "2:200/1", "A.ONE"));
}

}  // namespace

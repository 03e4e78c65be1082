// "Define Security Values and Flags", the level re-application and the security
// flags picker: the files' bytes, what a renumbered level does to networks,
// nodes and echoes, and the picker's items, without a display and offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTableWidget>

#include <string>

#include "config/core/secflags.h"
#include "config/core/secsetup.h"
#include "config/core/walkpace.h"
#include "config/secflagsform.h"
#include "config/secsetupform.h"
#include "config/tests/nodebookfixture.h"
#include "gui/tests/guiapp.h"
#include "platform/clock.h"
#include "tests/support/guiseams.h"

namespace {

using cfgtest::kFile;
using cfgtest::kMail;
using kztest::GuiSeams;

// One KZDSECV.DAT record as the file holds it.
std::string ValueImage(const std::string& label, uint16_t level) {
  // The four bytes before the label stay zero, the label's length is at 4, its characters start at
  // 5 and the level is at 25. A label may have at most 20 characters, because a 21st would land on
  // offset 25 and be overwritten by the level.
  std::string r(77, '\0');
  r[4] = char(label.size());
  r.replace(5, label.size(), label);
  // The level is stored low byte first: 100 gives the bytes 100 and 0, and 300 would give 0x2C and
  // 0x01.
  r[25] = char(level & 0xFF);
  r[26] = char(level >> 8);
  return r;
}

// One KZDSECF.DAT record.
std::string FlagImage(const std::string& label, const std::string& comment) {
  // The label sits where a value record has it, but offset 25 holds the comment's length and its
  // characters follow from 26. That leaves 100 bytes for the comment. Replacing as many characters
  // as are inserted keeps the image at 126 bytes; a longer comment would make the string grow and
  // shift the records behind it.
  std::string r(126, '\0');
  r[4] = char(label.size());
  r.replace(5, label.size(), label);
  r[25] = char(comment.size());
  r.replace(26, comment.size(), comment);
  return r;
}

class SecuritySetup : public cfgtest::SystemDirTest {};

// One model is taken through add, cancel, rename, sort, save and delete, so each step starts from
// the rows the previous one left. The rows keep the file's order until Sort is called, which is
// why Sysop comes first after Load.
TEST_F(SecuritySetup, ValueRowsAndTheirFile) {
  WriteValues({{"Sysop", 100}, {"Regular", 10}});
  SecuritySetupModel m(sys);
  m.Load();
  ASSERT_EQ(m.Values.size(), 2u);
  EXPECT_EQ(m.Values[0].Label, "Sysop");
  EXPECT_EQ(m.Values[1].Level, "10");

  // New appends a row while every row has a label; Cancel takes it back.
  m.Selected = 1;
  // CancelNew has to restore the selection as well as the row count: New moves Selected from 1 to
  // 2, and the cancel brings it back to 1.
  ASSERT_TRUE(m.New());
  EXPECT_EQ(m.Selected, 2);
  m.CancelNew();
  EXPECT_EQ(m.Values.size(), 2u);
  EXPECT_EQ(m.Selected, 1);
  ASSERT_TRUE(m.New());
  m.StoreRow(m.Selected, "Guest", "5");
  // Edit: a new label, the same level: nothing to re-apply.
  SecuritySetupModel::TEditPlan plan = m.PlanEdit(1, "10");
  // Row 1 already has level 10, so planning an edit to "10" reports no change and a renamed label
  // needs no pass over the databases.
  EXPECT_FALSE(plan.LevelChanged);
  m.StoreRow(1, "Normal", "10");
  m.Sort();
  ASSERT_TRUE(m.SaveValues().Ok);
  // The sort by label decides the record order in the file: Guest, Normal, Sysop, whatever their
  // levels are.
  EXPECT_EQ(Bytes(kSecValueFile), ValueImage("Guest", 5) + ValueImage("Normal", 10) + ValueImage("Sysop", 100));

  // Delete moves the rows up and empties the last; New then picks that row.
  m.Delete(0);
  // Deleting Guest leaves Normal, Sysop and a blank row, so the row count stays at 3 while two
  // labels remain.
  ASSERT_EQ(m.Values.size(), 3u);
  EXPECT_EQ(m.Values[0].Label, "Normal");
  EXPECT_EQ(m.Values[2].Label, "");
  // New returns false when it reuses a blank row instead of appending one. It still moves the
  // selection there, so the caller can go on and edit row 2.
  EXPECT_FALSE(m.New());
  EXPECT_EQ(m.Selected, 2);
  EXPECT_EQ(m.Values.size(), 3u);
  // A label emptied between labelled rows sorts after them; only labelled rows are written.
  m.StoreRow(2, "Alpha", "10");
  m.StoreRow(0, "", "10");
  m.Sort();
  EXPECT_EQ(m.Values[0].Label, "Alpha");
  EXPECT_EQ(m.Values[1].Label, "Sysop");
  EXPECT_EQ(m.Values[2].Label, "");
  ASSERT_TRUE(m.SaveValues().Ok);
  EXPECT_EQ(Bytes(kSecValueFile), ValueImage("Alpha", 10) + ValueImage("Sysop", 100));
}

// PlanEdit only works out what an edit would do; the rows stay as loaded, so the cases can share
// one model and run in any order.
TEST_F(SecuritySetup, EditPlans) {
  WriteValues({{"Regular", 10}, {"Extra", 30}});
  SecuritySetupModel m(sys);
  m.Load();
  m.Values.push_back({});  // a row without a label
  struct Case {
    const char* what;
    int row;
    std::string level;
    bool changed;
    uint16_t from, to;
    std::string shared;
  } cases[] = {
      {"a new number", 0, "20", true, 10, 20, ""},
      {"the same number written otherwise", 0, "010", false, 10, 10, ""},
      {"not a number keeps the level", 0, "", false, 10, 10, ""},
      {"onto a level another label has", 0, "30", true, 10, 30, "Extra"},
      {"a row without a label renumbers nothing", 2, "10", false, 0, 10, ""},
  };
  // The plan compares numbers, not text: "010" equals the stored 10, and an empty text falls back
  // to the stored level. For the blank row the old level is 0 and the new one 10, yet LevelChanged
  // stays false, because no label owned the old number and nothing may be moved from level 0.
  for (const Case& c : cases) {
    const SecuritySetupModel::TEditPlan p = m.PlanEdit(c.row, c.level);
    EXPECT_EQ(p.LevelChanged, c.changed) << c.what;
    EXPECT_EQ(p.OldLevel, c.from) << c.what;
    EXPECT_EQ(p.NewLevel, c.to) << c.what;
    EXPECT_EQ(p.SharedWith, c.shared) << c.what;
  }
  // The level is a 16-bit word, so 65535 is the highest number accepted and 65536 the first
  // refused. Empty text is valid here because PlanEdit takes it as "keep the level".
  for (const char* bad : {"65536", "99999", "1x", "-1"}) EXPECT_FALSE(SecuritySetupModel::LevelTextValid(bad)) << bad;
  for (const char* good : {"", "0", "65535"}) EXPECT_TRUE(SecuritySetupModel::LevelTextValid(good)) << good;
}

// A flag's position in the file is its bit number, so unused flags must be written as blank
// records. Skipping one would move each later label to a different flag.
TEST_F(SecuritySetup, FlagFileAlwaysHoldsThirtyTwoRecords) {
  SecuritySetupModel m(sys);
  m.Load();
  // The three filled slots are the first, one in the middle with a label but no comment, and the
  // last, so a record written at the wrong index shows up in the comparison.
  m.Flags[0] = {"Fidonet", "Nodes of zone 2"};
  m.Flags[25] = {"Zeta", ""};
  m.Flags[31] = {"Six", "the last flag"};
  ASSERT_TRUE(m.SaveFlags().Ok);
  std::string want;
  for (int i = 0; i < kSecFlagCount; ++i)
    want += i == 0 ? FlagImage("Fidonet", "Nodes of zone 2")
            : i == 25 ? FlagImage("Zeta", "")
            : i == 31 ? FlagImage("Six", "the last flag")
                      : FlagImage("", "");
  // 32 records of 126 bytes make 4032. The size is compared on its own first, which keeps a wrong
  // record count apart from wrong contents.
  EXPECT_EQ(Bytes(kSecFlagFile).size(), 4032u);
  EXPECT_EQ(Bytes(kSecFlagFile), want);

  // Clearing the labels doesn't shorten the file: 32 blank records are still written, all of them
  // zero bytes.
  m.Flags = {};
  ASSERT_TRUE(m.SaveFlags().Ok);
  EXPECT_EQ(Bytes(kSecFlagFile), std::string(4032, '\0'));

  // A shorter file: the missing flags load empty.
  WriteFlagLabels({"One", "Two"});
  m.Load();
  // The file holds two records, so index 1 is the last one read and index 2 the first that has to
  // come up blank.
  EXPECT_EQ(m.Flags[1].Label, "Two");
  EXPECT_EQ(m.Flags[2].Label, "");
}

// ---- re-application -----------------------------------------------------------------

class Reapply : public cfgtest::SystemDirTest {
 protected:
  void SetUp() override {
    // The base SetUp must be called by hand, since this override replaces it, and it has to come
    // before the helpers that fill the system directory.
    SystemDirTest::SetUp();
    // Level 10 is the one the tests renumber. The records at 30, 100 and 0 are there to show that
    // a record with another level isn't touched.
    WriteValues({{"Regular", 10}, {"Extra", 30}, {"Sysop", 100}});
    WriteNetworks("KZMNET.DAT", {{"FIDONET", 10}, {"OTHERNET", 30}});
    WriteNetworks("KZFNET.DAT", {{"FILENET", 10}});
    AddNode("2:200/1", 10, 0, 10);
    AddNode("2:200/2", 30, 0, 10);
    AddNode("2:200/3", 100, 0, 30);
    AddEcho(kMail, "TEN.ECHO", 10);
    AddEcho(kMail, "THIRTY.ECHO", 30);
    AddEcho(kFile, "TEN.FILES", 10);
    AddEcho(kFile, "ZERO.FILES", 0);
  }
  // Returns the Areafix level first and the Filefix level second. A node that isn't found is
  // reported with its address, but the test goes on with what the record holds.
  std::vector<uint16_t> NodeLevels(const std::string& addr) {
    TNodeBookRec r{};
    EXPECT_TRUE(FindNode(addr, r)) << addr;
    return {uint16_t(r.AreafixSec.Level), uint16_t(r.FilefixSec.Level)};
  }
  // The dialog on the values page with row ROW current.
  std::unique_ptr<TDefineSecurityForm> Open(int row) {
    // Qt needs the application object before the first widget is made, so this call has to stay
    // ahead of the form.
    TestApp();
    auto form = std::make_unique<TDefineSecurityForm>(sys);
    // The Edit and Delete handlers take no row argument and act on the grid's current row, so it
    // has to be set before they are called.
    form->ValuesGrid->setCurrentCell(row, 0);
    return form;
  }
};

// Info opens a bracket and Position closes it, so the collected string proves order and pairing at
// once: a step that reported no percentage would leave its bracket open. Idle calls are counted
// apart, as their number depends on the records and not on the steps.
class RecordedProgress : public TReapplyProgress {
 public:
  void Info(const std::string& text) override { seen += "[" + text; }
  void Position(int percent) override { seen += " " + std::to_string(percent) + "]"; }
  void Idle() override { ++idles; }
  std::string seen;
  int idles = 0;
};

TEST_F(Reapply, FiveStepsMoveEveryLevel) {
  RecordedProgress p;
  // The result is a list of error texts, so an empty one means that all five steps succeeded.
  EXPECT_TRUE(SecurityReapply(sys, 10, 20, p).empty());
  EXPECT_EQ(p.seen,
            "[..Updating Mail Network.. 12][..Updating File Network.. 25][..Updating Node Book.. 50]"
            "[..Updating Mail Echos.. 75][..Updating File Echos.. 100]");
  // Three nodes, two mail echoes and two file echoes give 7. The three network records add nothing
  // to the count.
  EXPECT_EQ(p.idles, 3 + 2 + 2);  // once per record of the three databases
  EXPECT_EQ(NetworkLevels("KZMNET.DAT"), (std::vector<uint16_t>{20, 30}));
  EXPECT_EQ(NetworkLevels("KZFNET.DAT"), (std::vector<uint16_t>{20}));
  // A node's two levels are matched separately: 2:200/1 has 10 in both and both become 20, 2:200/2
  // has 30 and 10 and only the second moves, and 2:200/3 has neither and stays as it was.
  EXPECT_EQ(NodeLevels("2:200/1"), (std::vector<uint16_t>{20, 20}));
  EXPECT_EQ(NodeLevels("2:200/2"), (std::vector<uint16_t>{30, 20}));
  EXPECT_EQ(NodeLevels("2:200/3"), (std::vector<uint16_t>{100, 30}));
  EXPECT_EQ(EchoLevel(kMail, "TEN.ECHO"), 20);
  EXPECT_EQ(EchoLevel(kMail, "THIRTY.ECHO"), 30);
  EXPECT_EQ(EchoLevel(kFile, "TEN.FILES"), 20);
  EXPECT_EQ(EchoLevel(kFile, "ZERO.FILES"), 0);
}

TEST_F(Reapply, NetworkFilesMissingOrDamaged) {
  // A missing network file is no error, and the pass must not create it either.
  std::filesystem::remove(sys + "KZFNET.DAT");
  // A network file with a partial last record: the whole ones change, the rest stays.
  std::string bytes = Bytes("KZMNET.DAT") + std::string(100, 'x');
  kztest::WriteFile(sys + "KZMNET.DAT", bytes);
  RecordedProgress p;
  // This run moves 10 to 11, so the later run in this test has to start from 11 to find anything
  // to change.
  EXPECT_TRUE(SecurityReapply(sys, 10, 11, p).empty());
  const std::string after = Bytes("KZMNET.DAT");
  ASSERT_EQ(after.size(), bytes.size());
  // The 100 trailing bytes are no whole record. They must come back unchanged and the file must
  // keep its length, so the rewrite may neither cut the tail nor pad it.
  EXPECT_EQ(after.substr(after.size() - 100), std::string(100, 'x'));
  EXPECT_EQ(NetworkLevels("KZMNET.DAT"), (std::vector<uint16_t>{11, 30}));
  EXPECT_FALSE(std::filesystem::exists(sys + "KZFNET.DAT"));
  // A network file that cannot be written is said; the other steps still run.
  std::filesystem::permissions(sys + "KZMNET.DAT", std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  // Root can write a file whatever its permission bits say, so the failure can't be provoked when
  // the tests run as root and the block is skipped.
  if (::geteuid() != 0) {
    const std::vector<std::string> errors = SecurityReapply(sys, 11, 12, p);
    // One unwritable file gives exactly one error naming it, and the node at level 12 shows that
    // the steps after the failed one were still carried out.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("KZMNET.DAT"), std::string::npos) << errors[0];
    EXPECT_EQ(NodeLevels("2:200/1"), (std::vector<uint16_t>{12, 12}));
  }
}

TEST(WalkPacer, PumpsAtMostOncePerFiftyMilliseconds) {
  // The pacer is given no clock, so the manual one is set up before it and stays in place for the
  // pacer's whole life. Time then moves only through Advance.
  plat::ManualTickClock clock;
  int pumps = 0;
  TWalkPacer pacer([&pumps] { ++pumps; });
  // A thousand ticks without any time passing must not pump: the time elapsed decides, not the
  // number of calls.
  for (int i = 0; i < 1000; ++i) pacer.Tick();
  EXPECT_EQ(pumps, 0);
  clock.Advance(49);
  pacer.Tick();
  EXPECT_EQ(pumps, 0);
  clock.Advance(1);
  // The first tick at 50 ms pumps and restarts the wait, so the second tick at the same moment
  // does nothing.
  pacer.Tick();
  pacer.Tick();
  EXPECT_EQ(pumps, 1);
  // The wait of 120 ms covers two whole intervals but gives one pump; missed intervals aren't made
  // up for.
  clock.Advance(120);
  pacer.Tick();
  EXPECT_EQ(pumps, 2);
}

TEST_F(Reapply, RenumberingInTheDialogTakesEffectAtOnce) {
  auto form = Open(0);
  ASSERT_EQ(form->ValuesGrid->item(0, 0)->text(), "Regular");
  {
    // The seams answer the editor with OK after filling in the named fields. They are scoped to
    // the block so that their answers can't reach a later dialog.
    GuiSeams s("config", "OK", "eSecLabel=Regular;eSecValue=20");
    form->EditSecButtonClick();
    EXPECT_NE(s.Log().find("Edit Security Value | Regular = 20 | OK"), std::string::npos) << s.Log();
  }
  // Before the dialog closes: networks, nodes, echoes and the label file.
  EXPECT_EQ(NetworkLevels("KZMNET.DAT"), (std::vector<uint16_t>{20, 30}));
  EXPECT_EQ(NetworkLevels("KZFNET.DAT"), (std::vector<uint16_t>{20}));
  EXPECT_EQ(NodeLevels("2:200/1"), (std::vector<uint16_t>{20, 20}));
  EXPECT_EQ(EchoLevel(kMail, "TEN.ECHO"), 20);
  EXPECT_EQ(EchoLevel(kFile, "TEN.FILES"), 20);
  // The records stay in the grid's order, Regular before Extra, because the edit doesn't sort.
  const std::string written = ValueImage("Regular", 20) + ValueImage("Extra", 30) + ValueImage("Sysop", 100);
  EXPECT_EQ(Bytes(kSecValueFile), written);
  // The snapshot is taken after the edit took effect. Cancel, and the form's destruction after it,
  // must neither write again nor undo the renumbering.
  const auto files = Files();
  form->reject();  // Cancel
  form.reset();
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(Bytes(kSecValueFile), written);
}

TEST_F(Reapply, ARenameChangesNoFileUntilOk) {
  const auto before = Files();
  auto form = Open(0);
  {
    // The level is entered as the same 10, so this is a pure rename: it stays in the grid until
    // OK.
    GuiSeams s("config", "OK", "eSecLabel=Normal;eSecValue=10");
    form->EditSecButtonClick();
  }
  EXPECT_EQ(form->ValuesGrid->item(0, 0)->text(), "Normal");
  EXPECT_EQ(Files(), before);
  ASSERT_TRUE(form->OKButtonCheck());
  auto after = Files();
  EXPECT_EQ(after[kSecValueFile], ValueImage("Normal", 10) + ValueImage("Extra", 30) + ValueImage("Sysop", 100));
  // OK writes the flag file too, which SetUp never made, so it is removed from the later listing
  // alone. The value file exists in both and is removed from both; what is left must be identical.
  after.erase(kSecValueFile);
  after.erase(kSecFlagFile);
  auto unchanged = before;
  unchanged.erase(kSecValueFile);
  EXPECT_EQ(after, unchanged);
}

TEST_F(Reapply, RenumberingOntoAUsedLevelAsksFirst) {
  const auto before = Files();
  auto form = Open(0);
  {
    // The answers are used in order: OK closes the editor and No answers the question about the
    // shared level.
    GuiSeams s("config", "OK,No", "eSecLabel=Regular;eSecValue=30");
    form->EditSecButtonClick();
    EXPECT_NE(s.Log().find("Level 30 is already used by Extra. Nodes, echoes and networks of both labels will "
                           "share it. Continue? | No"),
              std::string::npos)
        << s.Log();
  }
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(form->ValuesGrid->item(0, 1)->text(), "10");
  {
    GuiSeams s("config", "OK,Yes", "eSecLabel=Regular;eSecValue=30");
    form->EditSecButtonClick();
  }
  // Once Yes merges the labels, records of both carry 30. Matching goes by number alone, so
  // renumbering 30 later would move the records of both.
  EXPECT_EQ(NetworkLevels("KZMNET.DAT"), (std::vector<uint16_t>{30, 30}));
  EXPECT_EQ(NodeLevels("2:200/1"), (std::vector<uint16_t>{30, 30}));
}

TEST_F(Reapply, DeletingAValueTouchesNoNetworkOrEcho) {
  const auto before = Files();
  auto form = Open(0);
  form->DeleteSecButtonClick();
  // The deleted row stays in the grid as a blank last row, and OK then leaves it out of the file.
  EXPECT_EQ(form->ValuesGrid->rowCount(), 3);
  EXPECT_EQ(form->ValuesGrid->item(2, 0)->text(), "");
  ASSERT_TRUE(form->OKButtonCheck());
  auto after = Files();
  EXPECT_EQ(after[kSecValueFile], ValueImage("Extra", 30) + ValueImage("Sysop", 100));
  // Networks, nodes and echoes at level 10 keep that number although no label stands for it any
  // more. The loop runs over the earlier listing, so a file that vanished would compare as empty.
  for (const auto& [name, bytes] : before) {
    if (name != kSecValueFile && name != kSecFlagFile) {
      EXPECT_EQ(after[name], bytes) << name;
    }
  }
}

TEST_F(Reapply, TwoValuesAreShownAndKept) {
  // This replaces the three values from SetUp before the form loads them. A file of two records,
  // 154 bytes, must show two rows and be written back byte for byte.
  WriteValues({{"Low", 1}, {"High", 2}});
  const std::string two = Bytes(kSecValueFile);
  ASSERT_EQ(two.size(), 154u);
  auto form = Open(0);
  ASSERT_EQ(form->ValuesGrid->rowCount(), 2);
  EXPECT_EQ(form->ValuesGrid->item(1, 0)->text(), "High");
  ASSERT_TRUE(form->OKButtonCheck());
  EXPECT_EQ(Bytes(kSecValueFile), two);
}

TEST_F(Reapply, NewValuesThroughTheDialogAndItsPictures) {
  const std::string shots = kztest::ShotsDir("config");
  WriteFlagLabels({"Fidonet", "Backbone", "Crash ok"});
  auto form = Open(2);
  {
    GuiSeams s("config", "OK", "eSecLabel=Guest;eSecValue=5");
    form->AddSecButtonClick();
    EXPECT_NE(s.Log().find("New Security Label/Value | Guest = 5 | OK"), std::string::npos) << s.Log();
  }
  ASSERT_EQ(form->ValuesGrid->rowCount(), 4);
  {
    // Cancel in the editor has to take back the row that New appended, so the count stays at 4.
    GuiSeams s("config", "Cancel", "eSecLabel=Nobody;eSecValue=7");
    form->AddSecButtonClick();
  }
  EXPECT_EQ(form->ValuesGrid->rowCount(), 4);
  // A value the word cannot hold is refused with the dialog's own check.
  {
    // 70000 is above 65535, the most a 16-bit level can hold. The first OK closes the editor and
    // the second one closes the message; no row may be left behind.
    GuiSeams s("config", "OK,OK", "eSecLabel=Huge;eSecValue=70000");
    form->AddSecButtonClick();
    EXPECT_NE(s.Log().find("'70000' is not a valid integer value"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(form->ValuesGrid->rowCount(), 4);
  form->SortSecButtonClick();
  EXPECT_EQ(form->ValuesGrid->item(0, 0)->text(), "Guest");
  // Row 3 is the flag D; column 1 holds its label and column 2 its comment.
  form->FlagsGrid->item(3, 1)->setText("Dial");
  form->FlagsGrid->item(3, 2)->setText("may be called");
  form->show();
  QApplication::processEvents();
  // Passes when save returns true, the same condition as for the second picture. Pending events
  // are processed before each grab so that the shown page is laid out and painted.
  EXPECT_FALSE(form->grab().save(QString::fromStdString(shots + "/Define_Security_Values.png"), "PNG") == false);
  form->PageControl1->setCurrentWidget(form->FlagsPage);
  QApplication::processEvents();
  EXPECT_TRUE(form->grab().save(QString::fromStdString(shots + "/Define_Security_Flags.png"), "PNG"));
  ASSERT_TRUE(form->OKButtonCheck());
  // Guest comes first in the file because the grid was sorted before OK.
  EXPECT_EQ(Bytes(kSecValueFile).substr(0, 77), ValueImage("Guest", 5));
  // Record 3 starts at byte 378, so an edit made in grid row 3 must end up in the fourth record.
  EXPECT_EQ(Bytes(kSecFlagFile).substr(3 * 126, 126), FlagImage("Dial", "may be called"));
  EXPECT_EQ(Bytes(kSecFlagFile).substr(0, 126), FlagImage("Fidonet", ""));
  // The value editor's picture comes from the seams.
  EXPECT_TRUE(std::filesystem::exists(shots + "/New_Security_Label_Value.png"));
}

// ---- the flags picker ------------------------------------------------------------------

class FlagsPicker : public cfgtest::SystemDirTest {};

TEST_F(FlagsPicker, ItemsBitsAndDefinedFlags) {
  SecurityFlagsModel m;
  m.Load(sys);  // no KZDSECF.DAT
  struct Bit {
    int bit;
    const char* item;
  } bits[] = {{0, "A"}, {1, "B"}, {25, "Z"}, {26, "1"}, {31, "6"}};
  // Bits 0 to 25 are the letters A to Z and bits 26 to 31 the digits 1 to 6. The value is reset in
  // each round so that it must equal the single bit just set.
  for (const Bit& b : bits) {
    EXPECT_EQ(m.Items()[size_t(b.bit)], b.item);
    m.SetValue(0);
    m.SetChecked(b.bit, true);
    EXPECT_EQ(m.Value(), 1u << b.bit) << b.item;
  }
  m.SetValue(0);
  m.CheckDefined(true);
  EXPECT_EQ(m.Value(), 0u);  // nothing is defined without the file
  m.CheckAll(true);
  EXPECT_EQ(m.Value(), 0xFFFFFFFFu);

  // A label of 25 characters (a damaged record) still gives 22.
  std::vector<TSecFlagLabelRec> recs(kSecFlagCount);
  recs[0].Label = "Backbone";
  recs[2].Label = "   ";
  // The length byte claims 25 characters where the field holds 20. The item must stop at the
  // field's end and not read on into the comment behind it.
  recs[3].Label.len = 25;
  std::memset(recs[3].Label.chars, 'x', 20);
  ASSERT_TRUE(SaveRecordFile(sys + kSecFlagFile, recs).Ok);
  m.Load(sys);
  EXPECT_EQ(m.Items()[0], "A Backbone");
  // A record with an empty label gives the character and a blank, while a flag without any record
  // gives the bare character, as F does further down.
  EXPECT_EQ(m.Items()[1], "B ");
  EXPECT_EQ(m.Items()[3], "D " + std::string(20, 'x'));
  EXPECT_EQ(m.Items()[3].size(), 22u);
  EXPECT_TRUE(m.Defined(0));
  EXPECT_FALSE(m.Defined(1));
  EXPECT_FALSE(m.Defined(2));  // a label of blanks
  // Flag B is set but has no label. Checking the defined flags adds A and D to it, giving 1 + 2 +
  // 8, and unchecking them takes away just those two, so B survives both.
  m.SetValue(1u << 1);
  m.CheckDefined(true);
  EXPECT_EQ(m.Value(), (1u << 0) | (1u << 1) | (1u << 3));
  m.CheckDefined(false);
  EXPECT_EQ(m.Value(), 1u << 1);

  // A file shorter than 32 records: the missing flags are bare characters.
  WriteFlagLabels({"Alpha"});
  m.Load(sys);
  EXPECT_EQ(m.Items()[0], "A Alpha");
  EXPECT_EQ(m.Items()[5], "F");
  // The filter list has its own format, with a colon after the character, and keeps it even for a
  // flag the file has no record for: index 27 is the digit 2.
  EXPECT_EQ(SecurityFlagsModel::FilterItems(sys)[0], "A: Alpha");
  EXPECT_EQ(SecurityFlagsModel::FilterItems(sys)[27], "2: ");
}

TEST(FlagsChange, EqualAddSubtractAndOthers) {
  const uint32_t A = 1u << 0, B = 1u << 1, C = 1u << 2, One = 1u << 26;
  const uint32_t have = A | C | One;
  struct Case {
    int mode;
    uint32_t want;
  } cases[] = {{kFlagsEqual, A | B}, {kFlagsAdd, A | B | C | One}, {kFlagsSubtract, C | One}, {7, have}, {-1, have}};
  // With A, C and 1 set and A, B picked, Equal replaces the set, Add joins the two, and Subtract
  // leaves C and 1; taking away B, which wasn't set, has no effect. An unknown mode changes
  // nothing.
  for (const Case& c : cases) EXPECT_EQ(ApplyFlagsChange(have, A | B, c.mode), c.want) << "mode " << c.mode;
}

TEST_F(FlagsPicker, TheDialogPlainAndGlobal) {
  TestApp();
  const std::string shots = kztest::ShotsDir("config");
  WriteFlagLabels({"Backbone", "Regional", "Crash ok", "", "Echomail"});
  uint32_t flags = 0x5;  // A and C
  {
    GuiSeams s("config", "Cancel");
    // Cancel returns 0 but must leave the caller's flags at 5, so the return value isn't the old
    // selection.
    EXPECT_EQ(EditSecurityFlags(nullptr, "Node 2:200/2 Areafix Security Flags", flags, 23000), 0u);
    EXPECT_NE(s.Log().find("Node 2:200/2 Areafix Security Flags | AC | Cancel"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(flags, 0x5u);
  {
    GuiSeams s("config", "OK");
    EXPECT_EQ(EditSecurityFlags(nullptr, "Node 2:200/2 Areafix Security Flags", flags, 23000), 0x5u);
  }
  // The mode goes in and comes back through the same variable, so it starts at a value that would
  // show if the dialog replaced it.
  int mode = kFlagsSubtract;
  {
    GuiSeams s("config", "Cancel");
    EXPECT_EQ(EditSecurityFlagsGlobal(nullptr, "Global Change Node Areafix Security Flags", flags, 0, mode), 0u);
  }
  EXPECT_EQ(mode, kFlagsSubtract);
  EXPECT_EQ(flags, 0x5u);
  {
    GuiSeams s("config", "OK");
    // The result is the picked flags themselves, not the outcome of the mode: taking A and C away
    // from 5 would give 0, yet 5 comes back. Applying the change is left to ApplyFlagsChange.
    EXPECT_EQ(EditSecurityFlagsGlobal(nullptr, "Global Change Node Areafix Security Flags", flags, 0, mode), 0x5u);
  }
  EXPECT_EQ(mode, kFlagsSubtract);
  EXPECT_TRUE(std::filesystem::exists(shots + "/Node_2_200_2_Areafix_Security_Flags.png"));
  EXPECT_TRUE(std::filesystem::exists(shots + "/Global_Change_Node_Areafix_Security_Flags.png"));

  // The form itself: the pop-up menu's commands, the double click, the modes.
  TSecurityFlagsForm form;
  // The form is never shown, so isVisible would be false in either case; isHidden tells whether
  // the group itself was hidden.
  EXPECT_FALSE(form.grpChange->isHidden());
  form.ShowChangeMode(false);
  EXPECT_TRUE(form.grpChange->isHidden());
  ASSERT_EQ(form.SecurityListBox->count(), 32);
  EXPECT_EQ(form.SecurityListBox->item(4)->text(), "E Echomail");
  form.SelectAllDefines1Click();
  // The fourth label is empty, so D is left out: 1 + 2 + 4 + 16 is 0x17.
  EXPECT_EQ(form.Flags(), 0x17u);  // A B C E
  // A double click turns a flag on whether or not it has a label. Unselecting the defined flags
  // afterwards leaves this one set.
  form.SecurityListBoxDblClick(form.SecurityListBox->item(31));
  EXPECT_EQ(form.Flags(), 0x17u | (1u << 31));
  form.Unselectalldefines1Click();
  EXPECT_EQ(form.Flags(), 1u << 31);
  form.SelectAll2Click();
  EXPECT_EQ(form.Flags(), 0xFFFFFFFFu);
  form.UnselectAll2Click();
  EXPECT_EQ(form.Flags(), 0u);
  for (int m : {kFlagsEqual, kFlagsAdd, kFlagsSubtract}) {
    form.SetChangeMode(m);
    EXPECT_EQ(form.ChangeMode(), m);
  }
  form.SecurityListBox->SetHorzScrollBar(true);
  EXPECT_EQ(form.SecurityListBox->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_TRUE(form.SecurityListBox->property("HorzScrollBar").toBool());
}

}  // namespace

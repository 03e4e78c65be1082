// "FidoNet Netmail Setup" and its "Route Rule" editor offscreen: the rule grid
// (new, edit, delete, drag, Cancel and OK), the editor's checks, the cost
// limit, the forwarding flag boxes, KZZONE.TXT, and the conference pick against
// a host server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "common/qoapi.h"
#include "common/kzfuncs.h"
#include "config/core/configdoc.h"
#include "config/netmailsetup.h"
#include "config/setupreg.h"
#include "config/tests/setupfixture.h"
#include "config/tests/setupwindowfixture.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "platform/lasterror.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

using kztest::GuiSeams;

namespace {

// The fields not passed in keep the values NewRouteRule() gives a new rule, so a test that needs a
// target, a day mask or a status sets it on the returned copy.
TRouteRec Rule(const char* spec, uint8_t kind) {
  TRouteRec r = NewRouteRule();
  r.Spec = spec;
  r.Kind = kind;
  return r;
}

// Joins the raw records with nothing before, between or after them, so the result can be written
// as KZROUTE.DAT and later compared with it byte for byte. Two rules give exactly 2 *
// sizeof(TRouteRec) bytes.
std::string RuleFile(std::initializer_list<TRouteRec> rules) {
  std::string b;
  for (const TRouteRec& r : rules) b.append(reinterpret_cast<const char*>(&r), sizeof r);
  return b;
}

// Delivers just the double-click event, aimed at the middle of the widget, without the press and
// release that a mouse would send first. sendEvent() returns after the widget has handled it, so
// the caller can check the new state at once.
void DoubleClick(QWidget* w) {
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent e(QEvent::MouseButtonDblClick, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// Path() and ConfigBytes() give the two things the window can change: the rule file on disk and
// the configuration record in memory. Tests take both before an action and compare them
// afterwards.
class NetmailForm : public SetupWindowTest {
 protected:
  // The file name is appended as it stands, so SystemDir() has to end with a separator.
  std::string Path() const { return SystemDir() + "KZROUTE.DAT"; }
  // Copies the whole record, so a snapshot taken before the form opens does not follow later
  // changes to doc->Config().
  std::string ConfigBytes() const {
    return std::string(reinterpret_cast<const char*>(&doc->Config()), sizeof(TKZConfig));
  }
};

}  // namespace

TEST_F(NetmailForm, EmptyTableNewEditDeleteAndOK) {
  kztest::WriteFile(Path(), "");
  TNetmailSetupForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "FidoNet Netmail Setup");
  EXPECT_EQ(form.PageControl1->currentWidget(), form.BasicSetup);
  ASSERT_EQ(form.StringGrid1->rowCount(), 1);
  EXPECT_EQ(Cell(form.StringGrid1, 0, 0), "");
  {
    // Neither button may open a dialog while the table has no rules. The two answers are there for
    // a dialog that opens all the same, which would then show in the log.
    GuiSeams s("config", "OK,Yes");
    form.EditButtonClick();
    form.DeleteButtonClick();
    EXPECT_EQ(s.Log(), "") << "nothing to edit or delete on the empty row";
  }
  {
    // The editor's checks, in their order; the editor stays open, nothing is added.
    GuiSeams s("config", "OK,OK,Cancel");
    // The answers are used up in order: OK on the editor with no specification, OK on the message
    // this brings up, then Cancel to leave the editor that stayed open.
    form.NewButtonClick();
    EXPECT_NE(s.Log().find("Address Specification Not Defined"), std::string::npos) << s.Log();
    EXPECT_EQ(form.Rules().Count(), 0);
  }
  {
    // The third argument fills fields by their object name before the answer is given, so this OK
    // finds a valid specification.
    GuiSeams s("config", "OK", "EAddressSpec=2:*");
    form.NewButtonClick();
    EXPECT_NE(s.Log().find("Route Rule |"), std::string::npos) << "a new rule keeps the editor's own title";
  }
  ASSERT_EQ(form.StringGrid1->rowCount(), 1) << "the first rule fills row 1";
  // The grid columns count from 0: the number, start, stop, days, specification, method and
  // route-to address.
  EXPECT_EQ(Cell(form.StringGrid1, 0, 4), "2:*");
  EXPECT_EQ(Cell(form.StringGrid1, 0, 5), "Default");
  EXPECT_EQ(Cell(form.StringGrid1, 0, 3), "SMTWTFS");
  {
    GuiSeams s("config", "OK", "EAddressSpec=1:*");
    form.NewButtonClick();
  }
  ASSERT_EQ(form.StringGrid1->rowCount(), 2);
  {
    // Two fields are filled, parted by a semicolon. 25:00 is no time of day, yet the editor
    // accepts it and closes.
    GuiSeams s("config", "OK", "EAddressSpec=3:*;eStartTime=25:00");
    form.StringGrid1->setCurrentCell(0, 1);
    form.EditButtonClick();
    EXPECT_NE(s.Log().find("Edit Route Rule |"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(Cell(form.StringGrid1, 0, 4), "3:*");
  // Rules count from 1 and grid rows from 0, so Row(1) is the rule just edited in grid row 0. The
  // time that did not parse is stored as -1.
  EXPECT_EQ(form.Rules().Row(1)->Data.Start, -1);
  // MoveRow() also counts from 1: the second rule, 1:*, goes above the first, 3:*. The number in
  // column 0 travels with its rule and is not dealt out again.
  ASSERT_TRUE(form.MoveRow(2, 1));
  EXPECT_EQ(Cell(form.StringGrid1, 0, 4), "1:*");
  EXPECT_EQ(Cell(form.StringGrid1, 0, 0), "2") << "a row keeps its number when dragged";
  EXPECT_FALSE(std::filesystem::exists(Path()) && kztest::ReadFile(Path()).size() > 0) << "nothing before OK";

  // FormCloseQuery() is the step that checks and stores. Calling it directly stands for closing
  // with OK, and its result tells whether the window may go.
  ASSERT_TRUE(form.FormCloseQuery());
  const std::string bytes = kztest::ReadFile(Path());
  ASSERT_EQ(bytes.size(), 2 * sizeof(TRouteRec));
  TRouteRec first;
  // The record is copied out of the string because the string's buffer need not be aligned for a
  // TRouteRec and holds no such object.
  std::memcpy(&first, bytes.data(), sizeof first);
  EXPECT_EQ(first.Spec.str(), "1:*") << "written in grid order";

  // Deleting the only rule leaves row 1 with its number.
  TNetmailSetupForm again(*doc);
  {
    GuiSeams s("config", "Yes,Yes");
    // The file now holds two rules, so two deletions, each with its own Yes, empty the table. The
    // second one removes the last rule and leads to the special row checked below.
    again.DeleteButtonClick();
    again.DeleteButtonClick();
    EXPECT_NE(s.Log().find("Delete this Route Rule?"), std::string::npos) << s.Log();
  }
  ASSERT_EQ(again.StringGrid1->rowCount(), 1);
  EXPECT_EQ(Cell(again.StringGrid1, 0, 0), "1");
  EXPECT_EQ(Cell(again.StringGrid1, 0, 4), "");
  ASSERT_TRUE(again.FormCloseQuery());
  EXPECT_EQ(kztest::ReadFile(Path()), "");
}

TEST_F(NetmailForm, MenuItemRunsTheDialog) {
  // The dialog is found in the registry by the name of its menu handler, so renaming the handler
  // in one place alone makes this lookup fail.
  const TSetupDialog* dialog = FindSetupDialog("NetMailSetup1Click");
  ASSERT_NE(dialog, nullptr);
  TSetupContext c{nullptr, *doc};
  {
    // The dialog's result tells whether the settings were taken: false for x1, which is no
    // integer, and true for 30 further down.
    GuiSeams s("config", "OK", "eDirectMinCost=x1");
    EXPECT_FALSE((*dialog)(c)) << "refused: " << s.Log();
  }
  GuiSeams s("config", "OK", "eDirectMinCost=30");
  EXPECT_TRUE((*dialog)(c)) << s.Log();
  EXPECT_EQ(doc->Config().MaxRouteCost, 30);
  EXPECT_TRUE(std::filesystem::exists(Path())) << "OK writes the rule file, even an empty one";
}

TEST_F(NetmailForm, CancelLeavesTheRuleFileAsItWas) {
  // This rule is both deleted and inactive. The form has to show it and carry it along, because
  // dropping it would change the file.
  TRouteRec dead = Rule("1:*", kRouteHold);
  dead.Status = -1;
  dead.Inactive = 1;
  const std::string before = RuleFile({dead, Rule("2:*", kRouteDirect), Rule("WORLD", kRouteToHub)});
  kztest::WriteFile(Path(), before);
  const std::string cfgBefore = ConfigBytes();
  {
    TNetmailSetupForm form(*doc);
    ASSERT_EQ(form.StringGrid1->rowCount(), 3);
    EXPECT_EQ(Cell(form.StringGrid1, 0, 4), "1:*") << "a deleted rule is shown like any other";
    EXPECT_EQ(Cell(form.StringGrid1, 2, 5), "Route to target hub");
    // One answer for each of the three actions that follow: OK for the new rule, OK for the edited
    // one and Yes to the question before deleting.
    GuiSeams s("config", "OK,OK,Yes", "EAddressSpec=4:*");
    form.NewButtonClick();
    form.StringGrid1->setCurrentCell(1, 1);
    form.EditButtonClick();
    form.DeleteButtonClick();
    form.show();
    form.PageControl1->setCurrentWidget(form.RoutingOptions);
    setuptest::Shot(&form, "netmail-routing-options");
    // The window goes without OK.
  }
  EXPECT_EQ(kztest::ReadFile(Path()), before);
  // The rule file alone would not show a setting written straight into the live configuration
  // record, so that is compared as well.
  EXPECT_EQ(ConfigBytes(), cfgBefore);

  // Through an editor and OK, the deleted, inactive and hub rules come back byte for byte.
  TNetmailSetupForm form(*doc);
  // Row 0 is the deleted rule and row 2 the hub rule. The editor has no button for the hub kind,
  // so storing must leave the kind alone, and the status and inactive bytes too.
  for (int row : {0, 2}) {
    GuiSeams s("config", "OK");
    form.StringGrid1->setCurrentCell(row, 1);
    form.EditButtonClick();
  }
  ASSERT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(kztest::ReadFile(Path()), before);
}

TEST_F(NetmailForm, DamagedOrUnreadableRuleFile) {
  // A last record cut short: the whole one is shown and the operator told.
  kztest::WriteFile(Path(), RuleFile({Rule("2:*", kRouteDirect)}) + std::string(40, 'x'));
  {
    // The seams must exist before the form, because the message about the damaged file comes up
    // while the form is being constructed.
    GuiSeams s("config", "OK");
    TNetmailSetupForm form(*doc);
    EXPECT_NE(s.Log().find("KZROUTE.DAT"), std::string::npos) << s.Log();
    EXPECT_FALSE(form.LoadProblem().empty());
    ASSERT_EQ(form.Rules().Count(), 1);
    EXPECT_EQ(Cell(form.StringGrid1, 0, 4), "2:*");
  }
  // A rule file that cannot be read is never written over with an empty table;
  // the settings are still stored.
  std::filesystem::remove(Path());
  // A directory under the rule file's name cannot be read as a file whatever rights the test runs
  // with, which taking away read permission would not ensure for root.
  std::filesystem::create_directory(Path());
  GuiSeams s("config", "OK");
  TNetmailSetupForm form(*doc);
  EXPECT_FALSE(form.LoadProblem().empty());
  // With the rules unread, a new one could not be saved without replacing what is on disk, so the
  // button is off.
  EXPECT_FALSE(form.NewButton->isEnabled());
  form.eDirectMinCost->setText("12");
  ASSERT_TRUE(form.FormCloseQuery());
  EXPECT_TRUE(std::filesystem::is_directory(Path()));
  EXPECT_EQ(doc->Config().MaxRouteCost, 12);
}

TEST_F(NetmailForm, CostLimitThatIsNoNumberKeepsTheWindowOpen) {
  const std::string rules = RuleFile({Rule("2:*", kRouteDirect)});
  kztest::WriteFile(Path(), rules);
  const std::string cfgBefore = ConfigBytes();
  TNetmailSetupForm form(*doc);
  {
    GuiSeams s("config", "OK", "EAddressSpec=3:*");
    form.NewButtonClick();
  }
  // A valid change made next to the bad cost limit. It must not reach the record while the limit
  // is refused, which shows that the check comes before the first field is written.
  form.cbSwitch[NetmailSetupModel::swBounce]->setChecked(true);
  form.eDirectMinCost->setText("abc");
  {
    GuiSeams s("config", "OK");
    EXPECT_FALSE(form.FormCloseQuery());
    EXPECT_NE(s.Log().find("'abc' is not a valid integer value"), std::string::npos) << s.Log();
  }
  // The form turns to the page that holds the refused field, so the operator sees what to correct.
  EXPECT_EQ(form.PageControl1->currentWidget(), form.RoutingOptions);
  EXPECT_EQ(kztest::ReadFile(Path()), rules);
  EXPECT_EQ(ConfigBytes(), cfgBefore);

  form.eDirectMinCost->setText("30");
  // The form still holds the added rule and the checked box from before the refusal, so correcting
  // the one field stores the limit, the switch and both rules.
  ASSERT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(doc->Config().MaxRouteCost, 30);
  EXPECT_EQ(doc->Config().BounceUnknown, 1);
  EXPECT_EQ(kztest::ReadFile(Path()).size(), 2 * sizeof(TRouteRec));
}

TEST_F(NetmailForm, ForwardingFlagBoxes) {
  doc->Config().ForwardFlags = 1024 | 32;  // Crash, Kill File When Sent
  TNetmailSetupForm form(*doc);
  using M = NetmailSetupModel;
  ASSERT_TRUE(form.cbFlag[M::fbFwdKillFile]->isChecked());
  // A click on the checked Crash keeps it; Hold takes its place.
  form.cbFlag[M::fbFwdCrash]->click();
  EXPECT_TRUE(form.cbFlag[M::fbFwdCrash]->isChecked());
  form.cbFlag[M::fbFwdHold]->click();
  EXPECT_FALSE(form.cbFlag[M::fbFwdCrash]->isChecked());
  // A double click on the checked "Kill File When Sent" clears it, and the group is empty.
  DoubleClick(form.cbFlag[M::fbFwdKillFile]);
  EXPECT_FALSE(form.cbFlag[M::fbFwdKillFile]->isChecked());
  EXPECT_FALSE(form.cbFlag[M::fbFwdTrunc]->isChecked());
  form.cbFlag[M::fbFwdDirect]->click();
  ASSERT_TRUE(form.FormCloseQuery());
  // Traced from 1024 | 32: Hold (1) replaced Crash (1024), the double click removed Kill File
  // (32), and the click on Direct added 4, which leaves 5.
  EXPECT_EQ(doc->Config().ForwardFlags, 1 | 4);

  form.show();
  // The page's object name becomes part of the picture's name. The routing page is missing here
  // because the Cancel test takes it.
  for (QWidget* page : {form.BasicSetup, form.ForwardingOptions, form.NetmailDoor}) {
    form.PageControl1->setCurrentWidget(page);
    setuptest::Shot(&form, "netmail-" + page->objectName().toStdString());
  }
}

TEST_F(NetmailForm, SecondaryConferencesFileIsWhatTheZoneLookupReads) {
  TNetmailSetupForm form(*doc);
  {
    // Each line gives a zone, its name and, last, the conference. The doubled backslash puts a
    // backslash and an n into the seam text, which stand for the line break between the two zones.
    GuiSeams s("config", "OK", "Memo1=ZONE 1 America 7\\nZONE 2 Europe 12");
    form.bOtherZonesClick();
  }
  // The lookup finds the zones although the form has not been closed with OK, so the button's own
  // dialog writes the file at once.
  EXPECT_EQ(GetZoneNetmailConference(2), 12);
  EXPECT_EQ(GetZoneNetmailConference(1), 7);
  // A zone without a line gives 65535, the value that stands for no conference.
  EXPECT_EQ(GetZoneNetmailConference(3), 65535);
}

TEST_F(NetmailForm, RuleEditorPagesAndDefault) {
  TRouteEditForm ed;
  TRouteRec r = Rule("2:*", kRouteToTarget);
  r.Target = TFtnAddr{2, 280, 1, 0};
  // No day is set here, just bit 7, which is not a weekday. It must still be there after the
  // default has set the seven day bits: 0x80 | 0x7F is 0xFF.
  r.DayMask = 0x80;
  ed.Load(r);
  EXPECT_TRUE(ed.eRouteAddress->isEnabled());
  ed.rbRoute[kRouteToHost]->click();
  EXPECT_FALSE(ed.eRouteAddress->isEnabled());
  EXPECT_EQ(ed.eRouteAddress->text(), "");
  // Going to the host method emptied the address, and coming back does not restore it. The editor
  // therefore refuses OK until an address is entered again.
  ed.rbRoute[kRouteToTarget]->click();
  {
    GuiSeams s("config", "OK");
    EXPECT_FALSE(ed.FormCloseQuery());
    EXPECT_NE(s.Log().find("For Target Routing, a Route Address is required"), std::string::npos) << s.Log();
  }
  {
    // Every part a wildcard: "*:*/*.*" from the address dialog.
    GuiSeams s("config", "OK", "eZone=*;eNet=*;eNode=*;ePoint=*");
    ed.EAddressSpecDblClick();
    EXPECT_NE(s.Log().find("Enter Route Address/Spec | *:*/*.* | OK"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(ed.EAddressSpec->text(), "WORLD");
  ed.eRouteAddress->setText("2:280/1");
  // The default resets the days and times but leaves the specification and method alone, which is
  // why the route address had to be filled in first.
  ed.DefaultClick();
  ASSERT_TRUE(ed.FormCloseQuery());
  ed.Store(r);
  EXPECT_EQ(r.DayMask, 0xFF);
  // The editor shows 23:59, but the stop time is stored as the last second of the day, 24 * 3600 -
  // 1, and not as 86340.
  EXPECT_EQ(r.Stop, 86399);
  EXPECT_EQ(r.Spec.str(), "WORLD");
  ed.show();
  setuptest::Shot(&ed, "route-rule-rule");
  ed.PageControl1->setCurrentWidget(ed.WhenToApply);
  setuptest::Shot(&ed, "route-rule-when-to-apply");
}

// The conference pick against a seeded host: 1 "Fido Netmail" (netmail), 2 "Fido Sysops" (public).
class NetmailConferencePick : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ASSERT_TRUE(inst.Start()) << inst.Why();
    // The host client runs inside this process, so the installation's settings must be in the
    // process environment before HostLogin() looks for the server.
    for (const auto& [k, v] : inst.Env()) setenv(k.c_str(), v.c_str(), 1);
    oldRoot = RootDir();
    ASSERT_TRUE(SetRootDir(inst.Root()));
    ASSERT_TRUE(HostLogin("KZConfig Startup")) << std::hex << plat::GetLastError();
    TConfigDocHost none;
    doc = std::make_unique<KZConfigDoc>(ui, none);
    ASSERT_TRUE(FillConfigDefaults(doc->Config(), RootDir()));
  }
  // Runs even when an assertion in SetUp() stopped it halfway, so each step has to cope with a
  // login that never happened. The logout needs the connection and therefore comes before the
  // disconnect.
  void TearDown() override {
    doc.reset();
    if (GetBrakkenThreadContext()) HostLogout("KZConfig ShutDown");
    QosrvDisconnect();
    SetRootDir(oldRoot);
    for (const auto& [k, v] : inst.Env()) unsetenv(k.c_str());
  }
  setuptest::NoUi ui;
  mailenv::Installation inst;
  std::string oldRoot;
  std::unique_ptr<KZConfigDoc> doc;
};

TEST_F(NetmailConferencePick, NetmailTakenSilentlyOtherTypeWithTheNote) {
  doc->Config().NetmailConference = 1;
  {
    TNetmailSetupForm form(*doc);
    EXPECT_EQ(form.eNetConf->text(), "(00001) Fido Netmail");
    // Nothing is selected in the dialog, so OK takes the conference it opens on, the one already
    // set.
    GuiSeams s("config", "OK");
    form.NetConfBrowseButtonClick();
    EXPECT_NE(s.Log().find("Select Brakken Netmail Conference"), std::string::npos) << s.Log();
    EXPECT_EQ(s.Log().find("NOTE:"), std::string::npos) << s.Log();
  }
  doc->Config().NetmailConference = 2;
  // A second form is needed because the first one loaded its conference when it was constructed
  // and does not follow the record.
  TNetmailSetupForm form(*doc);
  EXPECT_EQ(form.eNetConf->text(), "(00002) Fido Sysops");
  {
    GuiSeams s("config", "Cancel");
    form.NetConfBrowseButtonClick();
    EXPECT_EQ(s.Log().find("NOTE:"), std::string::npos) << "Cancel takes nothing: " << s.Log();
  }
  {
    // The first OK takes the conference and the second closes the note that follows, since
    // conference 2 is not of the netmail type.
    GuiSeams s("config", "OK,OK");
    form.NetConfBrowseButtonClick();
    EXPECT_NE(s.Log().find("NOTE: The selected Mail Conference is not a Brakken Netmail Conference"),
              std::string::npos)
        << s.Log();
    EXPECT_NE(s.Log().find("Run QOCONFIG and define a Conference Mail type of \"Fido Netmail\""), std::string::npos);
  }
  // The record is changed behind the form's back, so the 2 found after closing can only come from
  // the conference the form holds.
  doc->Config().NetmailConference = -1;
  ASSERT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(doc->Config().NetmailConference, 2) << "taken all the same";
}

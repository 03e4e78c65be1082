// The network manager's windows offscreen: both sheets, the definition editor
// (a record through every control and back, its rules), the deletion dialog,
// the export names dialog and the node access list, with their pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>

#include <cstring>
#include <string>

#include "common/ftnaddr.h"
#include "config/netsetupform.h"
#include "gui/helpservice.h"
#include "gui/helpwindow.h"
#include "gui/setup/setupforms.h"
#include "config/tests/nodebookfixture.h"
#include "databases/masterdb.h"
#include "gui/bconsole.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"

namespace {

using namespace netsetup;
using kztest::GuiSeams;

class NetForms : public cfgtest::SystemDirTest {
 protected:
  void SetUp() override {
    SystemDirTest::SetUp();
    // Qt needs the application object before the first widget is built, so this has to run ahead
    // of any form in the tests.
    TestApp();
    // These named levels fill the security combo in this order. The 20 and 50 used below are
    // values from this list, so each has an entry to select.
    WriteValues({{"Low", 10}, {"Regular", 20}, {"High", 50}});
    TNetworkRec fido = NewNetworkRec(kMail, "");
    fido.Name = "FIDO";
    fido.Description = "FidoNet backbone";
    fido.Uplink = StrToAddr("2:280/464");
    fido.Zone = 2;
    fido.NaFile = "FIDO.NA";
    fido.NoFile = "FIDO.NO";
    fido.UplinkPassword = "SECRET";
    fido.NeedLevel = 20;
    TNetworkRec amiga = NewNetworkRec(kMail, "");
    // Zone is left at 0, so the grid has to show the uplink's 39 in its place.
    amiga.Name = "AMIGANET";
    amiga.Uplink = StrToAddr("39:10/1");
    ASSERT_TRUE(SaveRecordFile(sys + "KZMNET.DAT", std::vector<TNetworkRec>{fido, amiga}).Ok);
    TNetworkRec files = NewNetworkRec(kFile, "/bbs/files/");
    files.Name = "FILENET";
    files.Uplink = StrToAddr("2:280/464");
    files.Zone = 2;
    ASSERT_TRUE(SaveRecordFile(sys + "KZFNET.DAT", std::vector<TNetworkRec>{files}).Ok);
    shots = kztest::ShotsDir("config");
  }
  // Showing the window and running the event loop lets layout and painting finish before the
  // picture is taken. A picture that can't be saved fails the test.
  void Shot(QWidget* w, const std::string& name) {
    w->show();
    QApplication::processEvents();
    EXPECT_TRUE(w->grab().save(QString::fromStdString(shots + "/" + name + ".png"), "PNG")) << name;
  }
  std::string shots;
};

TEST_F(NetForms, TheManagerShowsBothFiles) {
  TNetworkSetupForm form(sys, "/bbs/files/", root.path() + "/NANO/");
  EXPECT_EQ(form.windowTitle(), "Networks and Master Echos");
  EXPECT_EQ(form.PageControl->tabText(0), "Mail Networks");
  EXPECT_EQ(form.PageControl->tabText(1), "File Networks");
  ASSERT_EQ(form.MailNetGrid->rowCount(), 2);
  const char* want[2][5] = {{"FIDO", "2", "FIDO.NA", "FIDO.NO", "2:280/464"}, {"AMIGANET", "39", "", "", "39:10/1"}};
  // Grid rows count from 0, while the model's rows count from 1: FIDO is row 0 here and
  // BeginEdit(1) in the editor tests.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_EQ(form.MailNetGrid->item(r, c)->text().toStdString(), want[r][c]) << r << c;
  EXPECT_EQ(form.MailNetGrid->horizontalHeaderItem(4)->text(), "Uplink Address");
  EXPECT_EQ(form.FileNetGrid->item(0, 0)->text(), "FILENET");
  // No grid shows the uplink password.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_NE(form.MailNetGrid->item(r, c)->text(), "SECRET");
  // The first index is the sheet, 0 for mail and 1 for file, and the second is the button on it.
  EXPECT_EQ(form.Buttons[0][4]->text(), "E&xport");
  EXPECT_EQ(form.Buttons[1][6]->toolTip(), "Show list of nodes who have access to selected file network");
  Shot(&form, "Networks_Mail_Networks");
  form.PageControl->setCurrentIndex(1);
  Shot(&form, "Networks_File_Networks");
}

TEST_F(NetForms, TheEditorCarriesEveryFieldBothWays) {
  for (uint8_t kind : {kMail, kFile}) {
    NetworkSetupModel m(sys, kind, "/bbs/files/");
    m.Load();
    TNetworkRec rec = m.BeginEdit(1);
    // No control shows these bytes. The pattern reveals whether the editor leaves alone what it
    // does not own.
    std::memset(rec.Reserved287, 0x33, sizeof rec.Reserved287);
    // The check holds a reference to the model, so the model must outlive the editor. Row 1 is
    // passed because that is the record being edited, and its own name is no duplicate.
    TNetDefEditForm ed(kind, sys, [&m](const std::string& n) { return m.CheckName(n, 1); });
    ed.LoadRecord(rec);
    // The copy starts out equal to the record, so this comparison finds fields that the controls
    // distort. A field that ReadRecord never writes would pass unnoticed, which is what the
    // distinct values further down are for.
    TNetworkRec back = rec;
    ed.ReadRecord(back);
    EXPECT_EQ(std::memcmp(&back, &rec, sizeof rec), 0) << int(kind);
    EXPECT_EQ(ed.ePassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ed.PageControl->tabText(2).toStdString(),
              kind == kMail ? "AreaFix &Forwarding Options" : "FileFix &Forwarding Options");
    EXPECT_EQ(ed.eDefOrigin->isHidden(), kind == kFile);
    EXPECT_EQ(ed.ePassthru->isHidden(), kind == kMail);

    // A distinct value in the controls lands in its field.
    ed.rbFwdCrash->setChecked(true);
    ed.cbFwdDirect->setChecked(true);
    ed.cbFwdKill->setChecked(true);
    // Entry 2 is High, so the record must receive its value, 50, and not the index.
    ed.eNetSecurity->setCurrentIndex(2);
    ed.Flags = 0x81;
    ed.cbAutoAdd->setChecked(true);
    // This box is enabled only while cbAutoAdd is checked, so that one comes first. Likewise
    // rbMoveOrphan goes before the orphan's name, which the delete choice would clear.
    ed.cbCopyNaNo->setChecked(true);
    ed.rbMoveOrphan->setChecked(true);
    ed.eOrphanNet->setText("AMIGANET");
    ed.ePostConf->setText("12");
    ed.ReadRecord(back);
    // The three forwarding controls together give 1044, the same sum as in the model's test.
    EXPECT_EQ(back.UplinkFlags, 1044);
    EXPECT_EQ(back.NeedLevel, 50);
    EXPECT_EQ(back.NeedFlags, 0x81u);
    EXPECT_EQ(back.MoveLists, 1);
    EXPECT_EQ(back.DeleteVanished, 0);
    EXPECT_EQ(back.VanishedTo.str(), "AMIGANET");
    EXPECT_EQ(back.ReportConference, 12);
    EXPECT_EQ(std::memcmp(back.Reserved287, rec.Reserved287, sizeof rec.Reserved287), 0);

    const std::string word = kind == kMail ? "Mail" : "File";
    ed.setWindowTitle(QString::fromStdString(m.EditCaption(1)));
    ed.resize(640, 460);
    for (int i = 0; i < 4; ++i) {
      ed.PageControl->setCurrentIndex(i);
      Shot(&ed, "Network_Edit_" + word + "_" + std::to_string(i + 1));
    }
  }
}

TEST_F(NetForms, EditorRules) {
  NetworkSetupModel m(sys, kMail, "");
  m.Load();
  TNetDefEditForm ed(kMail, sys, [&m](const std::string& n) { return m.CheckName(n, 1); });
  ed.LoadRecord(m.BeginEdit(1));
  ed.cbAutoAdd->setChecked(false);
  EXPECT_FALSE(ed.cbCopyNaNo->isEnabled());
  ed.cbAutoAdd->setChecked(true);
  EXPECT_TRUE(ed.cbCopyNaNo->isEnabled());
  ed.rbMoveOrphan->setChecked(true);
  ed.eOrphanNet->setText("X");
  EXPECT_TRUE(ed.bPickOrphan->isEnabled());
  // Choosing deletion both disables the orphan field and empties it, so no leftover target can
  // reach the record.
  ed.rbKillEchoLinks->setChecked(true);
  EXPECT_FALSE(ed.eOrphanNet->isEnabled());
  EXPECT_EQ(ed.eOrphanNet->text(), "");

  ed.eZone->setText("0");
  ed.eAddress->setText("3:633/280");
  // The handler is called directly, without relying on a focus change. Zone 0 is replaced by the 3
  // of 3:633/280.
  ed.eAddressExit();
  EXPECT_EQ(ed.eZone->text(), "3");

  // Holds one prepared answer for each message box expected: the empty name and the name already
  // taken. FIDO, the record's own name, closes without a box.
  GuiSeams seams("config", "OK,OK");
  ed.eNetwork->setText("");
  EXPECT_FALSE(ed.FormCloseQuery());
  ed.eNetwork->setText("AMIGANET");
  EXPECT_FALSE(ed.FormCloseQuery());
  ed.eNetwork->setText("FIDO");
  EXPECT_TRUE(ed.FormCloseQuery());
  const std::string log = seams.Log();
  EXPECT_NE(log.find("Network Name not defined"), std::string::npos) << log;
  EXPECT_NE(log.find("Network Name already defined"), std::string::npos) << log;

  // The uplink: empty (none) or an address of the one parser, never one cut
  // to another node.
  for (const char* bad : {"1:65536/1", "2:200", "1:2/3.4.5"}) {
    GuiSeams s("config", "OK");
    ed.eAddress->setText(bad);
    EXPECT_FALSE(ed.FormCloseQuery()) << bad;
    // The log writes the line break as a backslash and an n, so the backslash is doubled here.
    EXPECT_NE(s.Log().find("Invalid Hub/Uplink FTN address. Format is ZONE:NET/ADDRESS\\n" + FtnAddrProblem(bad)),
              std::string::npos)
        << s.Log();
  }
  TNetworkRec r = m.BeginEdit(1);
  // An empty address is accepted and read back as zone 0, which stands for no uplink. The address
  // with a point, tried next, must keep its .1.
  ed.eAddress->setText("");
  EXPECT_TRUE(ed.FormCloseQuery());
  ed.ReadRecord(r);
  EXPECT_EQ(r.Uplink.zone, 0);
  ed.eAddress->setText("2:280/464.1");
  EXPECT_TRUE(ed.FormCloseQuery());
  ed.ReadRecord(r);
  EXPECT_EQ(AddrToStr(r.Uplink), "2:280/464.1");
}

// F1 and "Help" open the page of the sheet shown, wherever the focus is in
// the window (F1 asks the focused widget's context, found up its parents),
// never the main window's page.
TEST_F(NetForms, HelpFollowsTheSheetShown) {
  QWidget owner;
  // Gives the parent a page of its own. If a widget in the form had no context up to the form
  // itself, the search would climb on and find 10000, and the checks would fail.
  SetHelpContext(&owner, 10000);  // the main window's page
  TNetworkSetupForm form(sys, "/bbs/files/", root.path() + "/NANO/", &owner);
  form.show();
  const int pages[2] = {nethelp::kMailNetworks, nethelp::kFileNetworks};
  for (int i = 0; i < 2; ++i) {
    form.PageControl->setCurrentIndex(i);
    for (QWidget* focus : {static_cast<QWidget*>(form.OKbtn), static_cast<QWidget*>(form.HelpBtn),
                           static_cast<QWidget*>(form.PageControl->tabBar()),
                           static_cast<QWidget*>(i == 0 ? form.MailNetGrid : form.FileNetGrid)})
      EXPECT_EQ(HelpContextOf(focus), pages[i]) << focus->metaObject()->className();
    // The request counter is not reset between tests, so only the difference is compared.
    const int before = HelpRequestCount();
    form.HelpBtn->click();
    ASSERT_EQ(HelpRequestCount(), before + 1);
    EXPECT_EQ(LastHelpRequest().Topic, std::to_string(pages[i]));
    EXPECT_TRUE(HelpWindow() && HelpWindow()->isVisible());
  }
}

TEST_F(NetForms, DeletionDialogRunsAndClosesWithOK) {
  {
    TMasterEchoBase db(sys + "KZMNETDB.DAT");
    TMasterEchoRec r{};
    r.NetName = "FIDO";
    r.Tag = "FIDO.TAG";
    ASSERT_GT(db.AddEcho(r), 0);
  }
  TMasterDeleteForm dlg(kMail, sys, "FIDO");
  dlg.setWindowTitle("Delete Mail Network: FIDO");
  EXPECT_EQ(dlg.bClose->text(), "Close");
  dlg.cbDeleteNetdef->setChecked(true);
  dlg.cbDeleteMasterEchos->setChecked(true);
  dlg.cbDeleteEchos->setChecked(true);
  // Starting disables the start button, so the deletion can't run twice from one dialog. The other
  // button turns from Close to OK, and pressing it then gives Accepted, which tells the caller
  // that a deletion took place.
  dlg.bStartClick();
  EXPECT_FALSE(dlg.bStart->isEnabled());
  EXPECT_EQ(dlg.bClose->text(), "OK");
  std::string all;
  for (int r = 0; r < dlg.wcc->Rows(); ++r) all += dlg.wcc->Model().RowText(r) + "\n";
  // The line joins the network and the tag with a dot: FIDO and FIDO.TAG give FIDO.FIDO.TAG.
  EXPECT_NE(all.find("- Deleted FIDO.FIDO.TAG"), std::string::npos) << all;
  EXPECT_NE(all.find("! Deletion Complete"), std::string::npos) << all;
  Shot(&dlg, "Network_Delete_Complete");
  dlg.bClose->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(NetForms, ExportNamesAndNodeListDialogs) {
  // The empty second name means that no NO list is defined, so its field is disabled and comes
  // back empty.
  TExportNames names{"/bbs/nano/OUT.NA", ""};
  TNewNaNoEditForm ex(names);
  EXPECT_TRUE(ex.eNaFile->isEnabled());
  EXPECT_FALSE(ex.eNoFile->isEnabled());
  EXPECT_EQ(ex.Names().Na, "/bbs/nano/OUT.NA");
  EXPECT_EQ(ex.Names().No, "");
  Shot(&ex, "Network_Export_Names");

  // The network needs level 20: Ann's 50 passes and Bob's 5 does not, so one row is expected.
  AddNode("2:200/1", 50, 0, 0, 0, "Ann Arbor");
  AddNode("2:200/2", 5, 0, 0, 0, "Bob Low");
  TNetworkRec net = NewNetworkRec(kMail, "");
  net.Name = "FIDO";
  net.NeedLevel = 20;
  const TNodeAccess access = NodeAccessList(sys, kMail, net);
  TNetworkNodeListForm list(access);
  EXPECT_EQ(list.windowTitle(), "Mail Network \"FIDO\" Access Look");
  ASSERT_EQ(list.NetNodeList->rowCount(), 1);
  EXPECT_EQ(list.NetNodeList->item(0, 1)->text(), "Ann Arbor");
  EXPECT_EQ(list.lTotal->text(), "Total Nodes: 1");
  const int before = list.NetNodeList->font().pointSize();
  // Clicking the total changes the list's font size. The test checks only that the size differs,
  // not which one is chosen.
  list.lTotalClick();
  EXPECT_NE(list.NetNodeList->font().pointSize(), before);
  Shot(&list, "Network_Node_Access");
}

}  // namespace

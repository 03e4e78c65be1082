// The echo managers, their editors and "Mail Processor Options" offscreen:
// rows and marks as the browser shows them, the editor's controls into the
// stored record (a golden image per kind), the node links dialog, a manager
// whose database does not open (every button disabled), and the pictures.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include "config/core/configdoc.h"
#include "config/dbguilib.h"
#include "databases/masterdb.h"
#include "config/duallistdlg.h"
#include "config/echomgrform.h"
#include "config/tests/nodebookfixture.h"
#include "config/tests/runprogram.h"
#include "config/tests/setupfixture.h"
#include "databases/aliaslib.h"
#include "gui/isambrowser.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"

namespace {

using kztest::GuiSeams;
using namespace echomgr;

// Fixture for the real windows. It fills a system directory before any form exists, and the tests
// then replace the modal run of a dialog with a lambda that works its controls and returns the
// dialog result.
class EchoForms : public cfgtest::SystemDirTest {
 protected:
  void SetUp() override {
    SystemDirTest::SetUp();
    // Qt needs its application object before the first widget is made, so this comes ahead of
    // everything that builds a form.
    TestApp();
    doc = std::make_unique<KZConfigDoc>(ui, TConfigDocHost{});
    // Static state of each kind that would otherwise carry the network of one test into the next.
    EchoManagerModel<MailEchoTraits>::Remembered().clear();
    EchoManagerModel<FileEchoTraits>::Remembered().clear();
    // The first network listed is the one a manager shows when none is remembered: FIDO for mail,
    // FILENET for files.
    WriteNetworks("KZMNET.DAT", {{"FIDO", 10}, {"OTHERNET", 0}});
    WriteNetworks("KZFNET.DAT", {{"FILENET", 5}, {"FIDO", 0}});
    // Names for security levels, as the editors offer them: choosing "Sysop" stores 30 and
    // "Normal" stores 10.
    WriteValues({{"Twit", 0}, {"Normal", 10}, {"Sysop", 30}});
    // KZALIAS.DAT: 2:201/7 as AKA number 2.
    std::vector<TAliasRec> akas(2);
    akas[0].Addr = StrToFullAddr("2:201/5@fidonet");
    akas[0].AkaNumber = 1;
    akas[1].Addr = StrToFullAddr("2:201/7@fidonet");
    akas[1].AkaNumber = 2;
    ASSERT_TRUE(SaveRecordFile(sys + "KZALIAS.DAT", akas).Ok);
  }
  // The window is shown and the pending events are handled first, so that layout and painting are
  // done before the picture is taken.
  void Shot(QWidget* w, const std::string& name) {
    w->show();
    QApplication::processEvents();
    EXPECT_FALSE(setuptest::Shot(w, name).empty()) << name;
  }
  template <typename Form>
  static std::vector<std::string> Rows(Form& f) {
    std::vector<std::string> out;
    // Rows are padded to a fixed width. The trailing blanks are cut here so tests can compare
    // against the plain text.
    for (const auto& r : f.Browser->Browser()->Page()) out.push_back(StrTrimTrail(r.Text));
    return out;
  }
  // Marks a row the way the operator does, with the space bar. The key goes straight to the list
  // widget, so the test does not depend on which window has the focus, and sendEvent returns only
  // after the key was handled.
  template <typename Form>
  static void Space(Form& f, int row) {
    f.Browser->Browser()->SetCursorRow(row);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(f.Browser->template findChild<QListWidget*>(), &key);
  }
  void AddMail(const std::string& tag, const std::string& net, uint16_t conf, bool passthru = false,
               uint16_t level = 0) {
    TMailEchoBase db(sys);
    TMailEchoRec r{};
    r.Security.Level = level;
    r.Tag = tag;
    r.NetName = net;
    r.Conference = passthru ? kNoConference : conf;
    r.PassThru = passthru;
    int32_t ref = 0;
    // An ASSERT in a helper leaves only the helper. The calling test carries on, though it is
    // already marked as failed.
    ASSERT_GT(db.AddEcho(ref, r), 0);
  }
  void AddFile(const std::string& tag, const std::string& net, uint16_t area, bool passthru = false) {
    TFileEchoBase db(sys);
    TFileEchoRec r{};
    r.Tag = tag;
    r.NetName = net;
    r.Conference = passthru ? kNoConference : area;
    r.PassThru = passthru;
    if (passthru) r.PassThruDir = "/var/spool/pass/";
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, r), 0);
  }
  // Copies the raw memory of a record, so a comparison covers every byte, including fields a test
  // never names.
  static std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
  // kzdbtool finds the echo by tag, by network and tag, and by network and
  // number; not under another network.
  void FoundByKzdbtool(bool file, const std::string& tag, const std::string& net, int number) {
    // Checks the stored echo with a separate program that reads the same directory. Three searches
    // must succeed and one must fail, which proves that the network really takes part in the
    // search.
    struct Find {
      std::vector<std::string> args;
      bool found;
    };
    const Find finds[] = {{{"find", tag}, true},
                          {{"find", tag, "net=" + net}, true},
                          {{"find", "net=" + net, "conf=" + std::to_string(number)}, true},
                          {{"find", tag, "net=NOSUCHNET"}, false}};
    for (const Find& f : finds) {
      // The directory and the --file switch stand before the command "echoes"; the words of the
      // search follow it.
      std::vector<std::string> args{std::string(KZ_BIN_DIR) + "/kzdbtool", "--dir", sys};
      if (file) args.push_back("--file");
      args.push_back("echoes");
      args.insert(args.end(), f.args.begin(), f.args.end());
      std::string out;
      const int rc = cfgtest::RunProgram(root.path(), args, &out);
      EXPECT_EQ(rc == 0, f.found) << f.args.back() << ": " << out;
      if (f.found) {
        // The output must begin with the tag and a line end. Including the line end keeps a longer
        // tag with the same beginning from passing.
        EXPECT_EQ(out.substr(0, tag.size() + 1), tag + "\n") << f.args.back() << ": " << out;
      }
    }
  }

  // Declared ahead of doc, which is built with it, so it is destroyed after doc.
  setuptest::NoUi ui;
  std::unique_ptr<KZConfigDoc> doc;
};

TEST_F(EchoForms, MailManagerListsMarksAndKeepsItsNetwork) {
  AddMail("ALPHA", "FIDO", 3);
  AddMail("BETA", "FIDO", 1);
  AddMail("GAMMA", "FIDO", 0, true);
  AddMail("ELSEWHERE", "OTHERNET", 4);
  {
    // The block closes the first window before the second opening, which must then find its
    // network in the remembered state alone.
    TMailEchoMgrForm f(*doc);
    EXPECT_EQ(f.windowTitle(), "Mail Echo Manager");
    ASSERT_NE(f.Browser, nullptr);
    Shot(&f, "Mail_Echo_Manager_empty_marks");
    EXPECT_EQ(f.eNetwork->currentText(), "FIDO");
    // Three of the four echoes: ELSEWHERE belongs to OTHERNET.
    ASSERT_EQ(Rows(f).size(), 3u);
    EXPECT_EQ(Rows(f)[2], "  ----- " + std::string(30, ' ') + " GAMMA");
    // "By Conference" orders by number.
    f.rbSortConf->click();
    // Characters 2 to 6 of a row are the conference number. BETA has number 1 and comes first,
    // while by tag it stands behind ALPHA.
    EXPECT_EQ(Rows(f)[0].substr(2, 5), "00001");
    f.rbSortTAG->click();
    EXPECT_TRUE(f.ImportButton->isEnabled());
    EXPECT_FALSE(f.bGlobal->isEnabled());  // nothing marked
    for (int row = 0; row < 3; ++row) Space(f, row);
    EXPECT_EQ(f.Model.Selected(), 3);
    for (const std::string& r : Rows(f)) EXPECT_EQ(r[0], 'X') << r;
    f.Browser->Browser()->SetCursorRow(0);
    // The caption of the menu item is set when the menu is about to open, so that handler is
    // called before the text is read.
    f.SelectPopupMenuPopup();
    EXPECT_EQ(f.pmiToggleEchoSelect->text(), "UnSelect &Item");
    EXPECT_TRUE(f.bGlobal->isEnabled());
    EXPECT_FALSE(f.bGlobal->toolTip().isEmpty());
    EXPECT_EQ(f.Browser->toolTip(), "Right click to see Popup Menu options");
    Shot(&f, "Mail_Echo_Manager_three_marked");
    f.eNetwork->setCurrentText("OTHERNET");
    EXPECT_EQ(Rows(f).size(), 1u);
    EXPECT_EQ(f.Model.Selected(), 0);
    f.eNetwork->setCurrentText("FIDO");
    // Coming back to FIDO does not bring the marks back, because leaving the network voided them.
    EXPECT_EQ(Rows(f)[0][0], ' ');
    // Left on OTHERNET on purpose of the check below: the next window must start there and not on
    // the first network.
    f.eNetwork->setCurrentText("OTHERNET");
  }
  // A second opening shows the network shown last.
  TMailEchoMgrForm again(*doc);
  EXPECT_EQ(again.eNetwork->currentText(), "OTHERNET");
  // The file manager remembers separately, so it starts on its own first network in spite of the
  // mail manager's choice.
  TFileEchoMgrForm files(*doc);
  EXPECT_EQ(files.eNetwork->currentText(), "FILENET");
}

// The global button needs two things at once: at least one marked echo and a registered function
// that opens its window.
TEST_F(EchoForms, GlobalButtonFollowsTheMarksOnceItsWindowIsRegistered) {
  AddMail("ALPHA", "FIDO", 3);
  int opened = 0;
  // Global() hands out a slot shared by all mail managers. The test keeps its content and puts it
  // back at the end, since the replacement captures local variables and must not outlive this
  // test.
  const auto registered = TEchoMgrDialogs<MailEchoTraits>::Global();
  TEchoMgrDialogs<MailEchoTraits>::Global() = [&](TMailEchoMgrForm& m) {
    ++opened;
    EXPECT_EQ(m.Model.Selected(), 1);
  };
  {
    TMailEchoMgrForm f(*doc);
    EXPECT_FALSE(f.bGlobal->isEnabled());
    Space(f, 0);
    EXPECT_TRUE(f.bGlobal->isEnabled());
    f.bGlobal->click();
    // The second press takes the mark away again, and the button has to follow at once.
    Space(f, 0);
    EXPECT_FALSE(f.bGlobal->isEnabled());
  }
  TEchoMgrDialogs<MailEchoTraits>::Global() = nullptr;
  {
    TMailEchoMgrForm f(*doc);
    Space(f, 0);
    EXPECT_FALSE(f.bGlobal->isEnabled());  // marks, but no window to open
  }
  TEchoMgrDialogs<MailEchoTraits>::Global() = registered;
  EXPECT_EQ(opened, 1);
}

// Sets controls on every page of the editor, accepts it, and compares the stored record byte by
// byte with an image built from offsets. A field that moves or changes its size fails here.
TEST_F(EchoForms, MailEchoAddedThroughTheEditorIsTheRecordImage) {
  doc->Config().DupeSwitches = 0;
  TMailEchoMgrForm f(*doc);
  // Takes the place of the modal run. The return value is what the manager sees as the dialog's
  // result, so Accepted makes it store the record.
  f.ExecEditor = [&](TMailEchoEditForm& e) -> int {
    EXPECT_EQ(e.windowTitle(), "Edit Mail Echo");
    EXPECT_EQ(e.PageControl1->currentWidget(), e.General);
    // Every page's picture, as the operator first sees them.
    for (QWidget* page : {e.General, e.AccessSecurity, e.ImportOptions, e.ExportOptions}) {
      e.PageControl1->setCurrentWidget(page);
      Shot(&e, "Edit_Mail_Echo_" + e.PageControl1->tabText(e.PageControl1->currentIndex()).toStdString());
    }
    e.cbActive->setChecked(false);
    // Typed in small letters, but the record image below holds "TEST.ECHO".
    e.eEcho->setText("test.echo");
    e.eConf->setText("3");
    e.eConfChange();
    e.rbPrivYes->setChecked(true);
    e.rbAttNo->setChecked(true);
    e.eSecurity->setCurrentText("Sysop");
    // The flags are set directly in the member, without opening the dialog for them.
    e.SecFlags = 0x5;
    e.cbAllowRescan->setChecked(true);
    e.cbAllZones->setChecked(true);
    e.cbDupeMSGID->setChecked(false);
    e.cbDupePath->setChecked(true);
    e.cbDupeCRC->setChecked(true);
    e.cbPath->setChecked(true);
    e.rbInUpper->setChecked(true);
    e.cbConvertPCB->setChecked(true);
    e.cbAllowImport->setChecked(false);
    e.eAddress->setCurrentText("2:201/7@fidonet");
    e.eOrigin->setText("Made in KZCONFIG");
    e.cbAllowExport->setChecked(false);
    e.cbOutCap->setChecked(true);
    EXPECT_TRUE(e.FormCloseQuery());
    return int(QDialog::Accepted);
  };
  f.NewButtonClick();
  TMailEchoBase db(sys);
  TMailEchoRec r{};
  ASSERT_GT(db.FindEcho("TEST.ECHO", r), 0);
  setuptest::Image want(291);
  // A string field takes one byte more than its maximum length: the network at 7 with 15
  // characters ends before 23, the tag at 23 with 80 before 104, and the origin at 104 with 60
  // before 165.
  want.U8(4, 1).U16(5, 3).Str(7, 15, "FIDO").Str(23, 80, "TEST.ECHO").Str(104, 60, "Made in KZCONFIG");
  // The 2 is the AKA number of the address chosen, 30 the level behind "Sysop", and 5 the flags
  // set in SecFlags.
  want.U16(165, 2).U16(178, 30).U32(180, 5);
  want.U8(186, 1).U8(187, 10).U8(188, 1).U8(189, 2).U8(190, 1).U8(191, 1).U8(192, 2).U16(193, 3).U32(195, 8);
  const std::string got = Bytes(&r, sizeof r);
  EXPECT_EQ(got, want.Bytes()) << setuptest::FirstDifference(got, want.Bytes());
  FoundByKzdbtool(false, "TEST.ECHO", "FIDO", 3);
}

TEST_F(EchoForms, MailEditorChecksAndTheTemplate) {
  {
    // The template is stored before the manager opens; the block closes this handle first. The
    // editor then starts with its conference and origin, but with an empty tag.
    TMailEchoBase db(sys);
    TMailEchoRec t{};
    t.Tag = "%FIDO:DEFAULT";
    t.NetName = "FIDO";
    t.Conference = 9;
    t.Origin = "From the template";
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, t), 0);
  }
  TMailEchoMgrForm f(*doc);
  std::vector<std::string> said;
  f.ExecEditor = [&](TMailEchoEditForm& e) -> int {
    EXPECT_EQ(e.eEcho->text(), "");
    EXPECT_EQ(e.eOrigin->text(), "From the template");
    EXPECT_EQ(e.eConf->text(), "9");
    // One prepared OK for each of the three refusals below. The log ends with this lambda, so it
    // is copied into said and judged after the editor has closed.
    GuiSeams s("config", "OK,OK,OK");
    // Index -1 leaves no network selected, which is the first thing the check complains about.
    e.eNetwork->setCurrentIndex(-1);
    EXPECT_FALSE(e.FormCloseQuery());
    EXPECT_EQ(e.eNetwork->currentText(), "");
    e.eNetwork->setCurrentText("FIDO");
    EXPECT_FALSE(e.FormCloseQuery());
    e.eEcho->setText("X");
    e.eConf->setText("");
    // Each click flips the box: on disables the conference field, off enables it again. The empty
    // conference is refused only while passthru is off.
    e.cbPassthru->click();  // passthru: no conference
    EXPECT_FALSE(e.eConf->isEnabled());
    e.cbPassthru->click();
    EXPECT_TRUE(e.eConf->isEnabled());
    EXPECT_FALSE(e.FormCloseQuery());
    said.push_back(s.Log());
    e.cbPassthru->click();
    EXPECT_TRUE(e.FormCloseQuery());
    return int(QDialog::Accepted);
  };
  f.NewButtonClick();
  ASSERT_EQ(said.size(), 1u);
  const std::string& log = said[0];
  const size_t a = log.find("No Network Selected"), b = log.find("No Echo Tag Defined"),
               c = log.find("No Brakken Conference Selected for NON-PASSTHRU");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << log;
  // The position in the log gives the order of the messages: network, then tag, then conference,
  // each shown only after the earlier fault was mended.
  EXPECT_TRUE(a < b && b < c) << log;
  TMailEchoBase db(sys);
  TMailEchoRec r{};
  ASSERT_GT(db.FindEcho("X", r), 0);
  EXPECT_EQ(r.PassThru, 1);
  EXPECT_EQ(r.Origin.str(), "From the template");
  // The same tag again: refused, nothing added.
  f.ExecEditor = [](TMailEchoEditForm& e) -> int {
    e.eEcho->setText("X");
    e.cbPassthru->setChecked(true);
    return int(QDialog::Accepted);
  };
  // The refusal comes from the manager after the editor was accepted, so this time the prepared
  // answer must be in place outside the lambda.
  GuiSeams s("config", "OK");
  f.NewButtonClick();
  EXPECT_NE(s.Log().find("Echo already exist. Edit echo if you wish to change it."), std::string::npos) << s.Log();
}

// Edits an existing passthru echo. Conference and passthru directory exclude each other: whichever
// does not apply is disabled, and the stored conference is 0xFFFF.
TEST_F(EchoForms, FileEchoEditorImageAndPassthruRules) {
  AddFile("PASS.ECHO", "FILENET", 0, true);
  TFileEchoMgrForm f(*doc);
  EXPECT_EQ(f.windowTitle(), "File Echo Manager");
  ASSERT_EQ(Rows(f).size(), 1u);
  f.ExecEditor = [&](TFileEchoEditForm& e) -> int {
    EXPECT_EQ(e.windowTitle(), "Edit File Echo");
    EXPECT_FALSE(e.eConf->isEnabled());
    EXPECT_TRUE(e.ePassthru->isEnabled());
    for (QWidget* page : {e.General, e.AccessSecurity}) {
      e.PageControl1->setCurrentWidget(page);
      Shot(&e, "Edit_File_Echo_" + e.PageControl1->tabText(e.PageControl1->currentIndex()).toStdString());
    }
    // A letter typed into the area field is dropped.
    e.eConf->setEnabled(true);
    e.eConf->setFocus();
    QTest::keyClicks(e.eConf, "1a2");
    EXPECT_EQ(e.eConf->text(), "12");
    // Turns passthru off, which frees the area field and locks the directory and its button. The
    // click further down turns it on again, because the directory counts only then.
    e.cbPassthru->click();
    EXPECT_TRUE(e.eConf->isEnabled());
    EXPECT_FALSE(e.ePassthru->isEnabled());
    EXPECT_FALSE(e.bPassthruPath->isEnabled());
    e.cbPassthru->click();
    e.ePassthru->setText("/var/spool/pass/nodediff/");
    e.eAddress->setCurrentText("2:201/7@fidonet");
    e.eSecurity->setCurrentText("Normal");
    // The highest of the 32 flag bits. It would become a negative number in a signed type on the
    // way to the record.
    e.SecFlags = 0x80000000u;
    e.cbFixExclude->setChecked(true);
    e.cbForceFix->setChecked(true);
    e.cbAllZones->setChecked(false);
    EXPECT_TRUE(e.FormCloseQuery());
    return int(QDialog::Accepted);
  };
  f.EditButtonClick();
  TFileEchoBase db(sys);
  TFileEchoRec r{};
  ASSERT_GT(db.FindEcho("PASS.ECHO", r), 0);
  setuptest::Image want(275);
  // 0xFFFF is the conference of a passthru echo. The 12 typed into the area field must leave no
  // trace.
  want.U16(5, 0xFFFF).Str(7, 15, "FILENET").Str(23, 80, "PASS.ECHO").U16(115, 10).U32(117, 0x80000000u);
  want.U8(121, 1).Str(122, 50, "/var/spool/pass/nodediff/").U16(173, 2).U32(175, 7);
  const std::string got = Bytes(&r, sizeof r);
  // The first four bytes are not compared; everything after them must match.
  EXPECT_EQ(got.substr(4), want.Bytes().substr(4)) << setuptest::FirstDifference(got, want.Bytes());
  // 65535 is the stored 0xFFFF in decimal, so the tool can also find a passthru echo by number.
  FoundByKzdbtool(true, "PASS.ECHO", "FILENET", 65535);
}

TEST_F(EchoForms, DatabaseThatDoesNotOpenLeavesAnInertWindow) {
  std::filesystem::create_directory(sys + "KZFECHO.DAT");
  std::vector<std::string> shown;
  // The form opens its database in the constructor, so the display hook must be set before it. It
  // is removed right afterwards, because the lambda refers to a local variable.
  SetIsamErrorDisplay([&](const std::string& t) { shown.push_back(t); });
  TFileEchoMgrForm f(*doc);
  SetIsamErrorDisplay(nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].substr(0, 11), "Isam Error ");
  EXPECT_NE(shown[0].find("\rDatabase: " + sys + "KZFECHO.DAT"), std::string::npos) << shown[0];
  // No browser exists when the open failed; a plain list with one line stands in its place. Code
  // that uses Browser has to allow for null.
  EXPECT_EQ(f.Browser, nullptr);
  ASSERT_NE(f.NotOpenRows, nullptr);
  EXPECT_EQ(f.NotOpenRows->item(0)->text(), "** DATABASE NOT OPEN **");
  for (QPushButton* b : {f.EditButton, f.NewButton, f.DeleteButton, f.NodeLinkButton, f.ImportButton, f.bGlobal})
    EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
  // Calls the handlers directly, past the disabled buttons, so they too must return quietly
  // without a browser.
  f.NewButtonClick();  // does nothing
  f.pmiToggleEchoSelectClick();
}

TEST_F(EchoForms, FileManagerMarksAndTheTagPick) {
  AddFile("NODEDIFF", "FILENET", 2);
  AddFile("NODELIST", "FILENET", 2);
  AddFile("PASS.ECHO", "FILENET", 0, true);
  {
    // The block closes the master list before the editor reads it for the tag pick.
    TMasterEchoBase master(sys + "KZFNETDB.DAT");
    for (const char* tag : {"NODEDIFF", "NODELIST", "SNAPSHOT"}) {
      TMasterEchoRec r{};
      r.NetName = "FILENET";
      r.Tag = tag;
      ASSERT_GT(master.AddEcho(r), 0);
    }
  }
  TFileEchoMgrForm f(*doc);
  // Goes through the form and not the model alone, so the rows shown must also be drawn again with
  // their marks.
  f.SelectAll(true);
  EXPECT_EQ(f.Model.Selected(), 3);
  for (const std::string& r : Rows(f)) EXPECT_EQ(r[0], 'X') << r;
  Shot(&f, "File_Echo_Manager_three_marked");
  f.Browser->Browser()->SetCursorRow(0);
  f.ExecEditor = [&](TFileEchoEditForm& e) -> int {
    GuiSeams s("config", "OK");
    e.BrowseEchoButtonClick();
    EXPECT_NE(s.Log().find("Select Echo Tag from network FILENET"), std::string::npos) << s.Log();
    // Rejected, so the manager stores nothing. Only the title of the pick list matters here.
    return int(QDialog::Rejected);
  };
  f.EditButtonClick();
  f.SelectAll(false);
  EXPECT_EQ(f.Model.Selected(), 0);
  EXPECT_EQ(Rows(f)[0][0], ' ');
}

// The echo needs level 10. For mail, only a node's areafix level counts, so 2:200/2 stays out of
// both lists although its filefix level is 50.
TEST_F(EchoForms, NodeLinksDialogListsTheEntitledNodes) {
  AddNode("2:200/1", 10, 0, 0, 0, "Ann");
  AddNode("2:200/2", 0, 0, 50, 0, "Low Areafix");
  AddNode("2:200/3", 10, 0, 0, 0, "Cy");
  AddMail("ALPHA", "FIDO", 3, false, 10);
  Link(cfgtest::kMail, "2:200/1", "ALPHA", "FIDO");
  TMailEchoMgrForm f(*doc);
  f.ExecLinks = [&](TEditNodeDualLinkForm& d) -> int {
    EXPECT_EQ(d.windowTitle(), "Nodes with access to ALPHA");
    EXPECT_EQ(d.DstList->count(), 1);
    EXPECT_EQ(d.SrcList->count(), 1);  // 2:200/2's filefix security does not count
    if (d.SrcList->count() == 1) {
      EXPECT_EQ(d.SrcList->item(0)->text(), "2:200/3 (Cy)");
    }
    Shot(&d, "Nodes_with_access_to_ALPHA");
    // Moves the linked node back, so the left list holds 2:200/1 and 2:200/3 in order of address.
    // Row 1 is then 2:200/3, and the selection is cleared first so that nothing else moves with
    // it.
    d.ExcAllBtnClick();
    d.SrcList->clearSelection();
    // item(1) is null when the list is shorter, so the count is tested first. A wrong list then
    // fails at the checks below instead of crashing here.
    if (d.SrcList->count() > 1) d.SrcList->item(1)->setSelected(true);
    d.IncludeBtnClick();
    return int(QDialog::Accepted);
  };
  f.NodeLinkButtonClick();
  // The two nodes have changed places: accepting the dialog removes the old link as well as adding
  // the new one.
  EXPECT_FALSE(Linked(cfgtest::kMail, "2:200/1", "ALPHA"));
  EXPECT_TRUE(Linked(cfgtest::kMail, "2:200/3", "ALPHA"));
}

TEST_F(EchoForms, MailProcessorOptions) {
  doc->Config().DupeSwitches = 1;
  doc->Config().OldestMailDays = 14;
  TMailProcessorSetupForm f(*doc);
  EXPECT_EQ(f.windowTitle(), "Mail Processor Options");
  // With the value 1 stored, all three duplicate checks appear as chosen.
  EXPECT_TRUE(f.cbDupeCRC->isChecked() && f.cbDupeMSGID->isChecked() && f.cbDupePath->isChecked());
  Shot(&f, "Mail_Processor_Options_Import");
  f.PageControl1->setCurrentWidget(f.MailExport);
  Shot(&f, "Mail_Processor_Options_Export");
  f.cbDupePath->setChecked(false);
  // 62 characters go in. The configuration keeps the first 60, so the "bc" at the end is dropped.
  f.eOrigin->setText(QString(60, 'a') + "bc");
  f.eNumber[MailProcessorSetupModel::nOldestMail]->setText("abc");
  {
    GuiSeams s("config", "OK");
    EXPECT_FALSE(f.FormCloseQuery());
    EXPECT_NE(s.Log().find("'abc' is not a valid integer value"), std::string::npos) << s.Log();
  }
  // The refused number is on the Import page while Export was showing, so the form has to switch
  // to the page with the fault.
  EXPECT_EQ(f.PageControl1->currentWidget(), f.MailImport);
  // All fields are checked before one is stored. A bad number therefore leaves the configuration
  // as it was, including the boxes already changed.
  EXPECT_EQ(doc->Config().DupeSwitches, 1);  // nothing stored yet
  f.eNumber[MailProcessorSetupModel::nOldestMail]->setText("21");
  ASSERT_TRUE(f.FormCloseQuery());
  // Clearing the path box turns the 1 that meant all three into 6, which stands for the two that
  // remain.
  EXPECT_EQ(doc->Config().DupeSwitches, 6);
  EXPECT_EQ(doc->Config().OldestMailDays, 21);
  EXPECT_EQ(doc->Config().OriginText.str(), std::string(60, 'a'));
  // The saved KZCFG.STD holds them where the tosser reads them.
  ASSERT_TRUE(doc->Save(false));
  const std::string saved = kztest::ReadFile(sys + "KZCFG.STD");
  // An ASSERT, because the fixed offsets below would reach past the end of a shorter file.
  ASSERT_EQ(saved.size(), sizeof(TKZConfig));
  EXPECT_EQ(uint8_t(saved[3618]), 6);
  // Two bytes, the lower one first: 21 is stored as 21 and 0, and the shift puts the second byte
  // in the high half.
  EXPECT_EQ(uint8_t(saved[3631]) | uint8_t(saved[3632]) << 8, 21);
  // 61 bytes: one for the length, 60, followed by the text itself.
  EXPECT_EQ(saved.substr(2070, 61), char(60) + std::string(60, 'a'));
  // Reads the file a second time through the normal reader, so both the raw offsets and the record
  // type must agree on the value.
  TKZConfig back{};
  ASSERT_TRUE(ReadConfigRec(sys + "KZCFG.STD", back));
  EXPECT_EQ(back.DupeSwitches, 6);
}

}  // namespace

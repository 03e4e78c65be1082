// The echo managers' "&Import" and "&Global" windows offscreen: the import
// window run from each manager (console, status, IMPORT.LOG), the global
// change dialogs' gates and OK check, the run over the marked echoes, and
// the pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "config/core/configdoc.h"
#include "config/echoimportform.h"
#include "config/echomgrform.h"
#include "config/tests/nodebookfixture.h"
#include "config/tests/setupfixture.h"
#include "databases/masterdb.h"
#include "gui/isambrowser.h"
#include "gui/tests/guiapp.h"

namespace {

using kztest::GuiSeams;
using namespace echomgr;

// Fixture for the manager windows. Each test works on its own system directory and replaces the
// modal run of a dialog with a lambda in ExecEchoImportForm or ExecEchoGlobalForm, which plays the
// user and returns the dialog result.
class EchoImportForms : public cfgtest::SystemDirTest {
 protected:
  // The base SetUp comes first because the later steps write into the system directory. TestApp
  // must precede the windows: Qt allows no QWidget without a QApplication.
  void SetUp() override {
    SystemDirTest::SetUp();
    TestApp();
    doc = std::make_unique<KZConfigDoc>(ui, TConfigDocHost{});
    doc->Config().MainAddr = StrToFullAddr("2:201/1");
    // Remembered() belongs to the class, not to a form, so what one test leaves there would reach
    // the managers of the next.
    EchoManagerModel<MailEchoTraits>::Remembered().clear();
    EchoManagerModel<FileEchoTraits>::Remembered().clear();
    // Both mail networks matter: the import window offers FIDO at the start, and the global change
    // moves echoes to OTHERNET.
    WriteNetworks("KZMNET.DAT", {{"FIDO", 10}, {"OTHERNET", 0}});
    WriteNetworks("KZFNET.DAT", {{"FILENET", 5}});
    WriteValues({{"Twit", 0}, {"Normal", 10}, {"Sysop", 30}});
  }
  // The hooks are globals whose lambdas capture locals of the test by reference, so they must not
  // outlive it.
  void TearDown() override {
    ExecEchoImportForm = nullptr;
    ExecEchoGlobalForm = nullptr;
    SystemDirTest::TearDown();
  }
  // Handling the events between show and the picture lets layout and painting happen first. An
  // empty result counts as a failed picture.
  void Shot(QWidget* w, const std::string& name) {
    w->show();
    QApplication::processEvents();
    EXPECT_FALSE(setuptest::Shot(w, name).empty()) << name;
  }
  // Marks a row as a user would: cursor on the row, then the space bar sent to the list widget
  // itself. sendEvent delivers at once, so the stack-allocated key event is still alive when it is
  // handled.
  template <typename Form>
  static void Space(Form& f, int row) {
    f.Browser->Browser()->SetCursorRow(row);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(f.Browser->template findChild<QListWidget*>(), &key);
  }
  // Gives only the browser's current page, not the whole database, with trailing blanks cut. The
  // form must be shown first if all rows are to fit.
  template <typename Form>
  static std::vector<std::string> Rows(Form& f) {
    std::vector<std::string> out;
    for (const auto& r : f.Browser->Browser()->Page()) out.push_back(StrTrimTrail(r.Text));
    return out;
  }
  std::string WriteList(const std::string& name, const std::string& text) {
    const std::string p = root.path() + "/" + name;
    kztest::WriteFile(p, text);
    return p;
  }

  // doc is built over ui, so ui is declared first and destroyed last.
  setuptest::NoUi ui;
  std::unique_ptr<KZConfigDoc> doc;
};

TEST_F(EchoImportForms, MailImportFromTheManager) {
  {
    // Two echoes in the master base give the network import something to find. The block closes
    // the base before the manager opens.
    TMasterEchoBase master(sys + "KZMNETDB.DAT");
    for (const char* t : {"MASTER.ONE", "MASTER.TWO"}) {
      TMasterEchoRec r{};
      r.NetName = "FIDO";
      r.Tag = t;
      ASSERT_GT(master.AddEcho(r), 0);
    }
  }
  // The bare "3" takes over the zone and net of 2:200/2 and becomes 2:200/3. LOCAL.ECHO names no
  // node, so it writes no console line, yet it still adds a row to the manager.
  const std::string list = WriteList("AREAS.BBS", "Origin line\r\nP TEST.ECHO 2:200/2 3\r\n5 LOCAL.ECHO\r\n");
  TMailEchoMgrForm f(*doc);
  f.show();  // the browser pages by its height
  ASSERT_TRUE(f.ImportButton->isEnabled());
  // Without this count, a hook that is never called would silently skip the expectations inside
  // it.
  int ran = 0;
  ExecEchoImportForm = [&](TNetEchoImportForm& w) {
    ++ran;
    EXPECT_EQ(w.windowTitle(), "Network Echo Database Import");
    EXPECT_EQ(w.eNetwork->currentText(), "FIDO");
    // Neither source is preselected, and the path field stays off until its radio button is
    // chosen.
    EXPECT_FALSE(w.rbNetwork->isChecked());
    EXPECT_FALSE(w.rbAreasBBS->isChecked());
    EXPECT_FALSE(w.eAreasBBS->isEnabled());
    EXPECT_EQ(w.rbAreasBBS->text(), "Import from Standard AREAS.BBS File (see help for format)");
    w.rbNetwork->click();
    w.StartButton->click();
    EXPECT_EQ(w.lStatus->text(), "No Link required for this import");
    w.rbAreasBBS->click();
    EXPECT_TRUE(w.eAreasBBS->isEnabled());
    w.eAreasBBS->setText(QString::fromStdString(list));
    // The second import runs in the same window. Its lines are added below those of the first,
    // which is why "Import Completed" stands twice in the console.
    w.StartButton->click();
    EXPECT_TRUE(w.StartButton->isEnabled());
    EXPECT_EQ(w.ConsoleLines(),
              (std::vector<std::string>{"Searching for FIDO", "Passthru Echo MASTER.ONE added",
                                        "Passthru Echo MASTER.TWO added", "Import Completed",
                                        "Network: FIDO Echo TEST.ECHO Node 2:200/2",
                                        "Network: FIDO Echo TEST.ECHO Node 2:200/3", "Import Completed"}));
    Shot(&w, "Network_Echo_Database_Import_mail");
    // Start has already done the imports, so closing with Rejected undoes nothing and the manager
    // must still show the new echoes: two from the master base and two from the list, four rows.
    return int(QDialog::Rejected);
  };
  f.ImportButton->click();
  EXPECT_EQ(ran, 1);
  QApplication::processEvents();
  // The manager lists what came in.
  EXPECT_EQ(Rows(f).size(), 4u);
  const std::string log = kztest::ReadFile(root.path() + "/IMPORT.LOG");
  EXPECT_NE(log.find("Network: FIDO Echo TEST.ECHO Node 2:200/3\r\nImport Completed\r\n"), std::string::npos) << log;
  // 51 dashes plus CR and LF make the 53 characters compared.
  EXPECT_EQ(log.substr(0, 53), std::string(51, '-') + "\r\n");
}

TEST_F(EchoImportForms, FileImportFromTheManager) {
  // Here the node stands on its own line below the AREA line, with a password after it, and lines
  // end in a bare LF.
  const std::string list = WriteList("FILEFWD.CFG", "AREA /srv/files/nodelist NODELIST P\n2:200/2 secret\n");
  TFileEchoMgrForm f(*doc);
  ExecEchoImportForm = [&](TNetEchoImportForm& w) {
    EXPECT_EQ(w.rbAreasBBS->text(), "Import from Standard FILEFWD.CFG File (see help for format)");
    w.rbAreasBBS->click();
    w.eAreasBBS->setText(QString::fromStdString(list));
    w.StartButton->click();
    EXPECT_EQ(w.lStatus->text(), "No Link required for this import");
    EXPECT_EQ(w.ConsoleLines(), (std::vector<std::string>{"PASSTHRU NODELIST",
                                                          "Passthru Echo NODELIST added, link Added.... ",
                                                          "Import Completed"}));
    Shot(&w, "Network_Echo_Database_Import_file");
    return int(QDialog::Rejected);
  };
  f.ImportButton->click();
  // The link can only come from the import, so this also proves that the hook ran.
  EXPECT_TRUE(Linked(cfgtest::kFile, "2:200/2", "NODELIST"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/IMPORT.LOG"));
}

TEST_F(EchoImportForms, MailGlobalChecksTheNumberAndChangesTheMarkedEchoes) {
  {
    TMailEchoBase db(sys);
    // The old conferences 7, 3 and 9 do not rise with the tags, so the later 100, 101, 102 cannot
    // be mistaken for an order by old number.
    for (auto [tag, conf] : {std::pair{"A.ECHO", 7}, std::pair{"B.ECHO", 3}, std::pair{"C.ECHO", 9}}) {
      TMailEchoRec r{};
      r.Tag = tag;
      r.NetName = "FIDO";
      r.Conference = static_cast<uint16_t>(conf);
      r.ImportNames = 2;
      int32_t ref = 0;
      ASSERT_GT(db.AddEcho(ref, r), 0);
    }
  }
  TMailEchoMgrForm f(*doc);
  f.show();
  QApplication::processEvents();
  for (int row = 0; row < 3; ++row) Space(f, row);
  ASSERT_EQ(f.Model.Selected(), 3);
  ASSERT_TRUE(f.bGlobal->isEnabled());
  ExecEchoGlobalForm = [&](TEchoGlobalEditFormBase& base) {
    // The cast to a reference throws if the manager opened the other kind of dialog.
    auto& w = dynamic_cast<TMailEchoGlobalEditForm&>(base);
    EXPECT_EQ(w.windowTitle(), "Global Edit Mail Echos");
    EXPECT_EQ(w.PageControl1->count(), 4);
    EXPECT_EQ(w.cbActive->checkState(), Qt::PartiallyChecked);
    EXPECT_FALSE(w.eNetwork->isEnabled());
    EXPECT_FALSE(w.eConfSeq->isEnabled());
    w.cbConfSeq->click();
    EXPECT_TRUE(w.eConfSeq->isEnabled());
    // Passthru forced: the sequence is off and cannot be chosen.
    w.cbPassthru->click();
    EXPECT_FALSE(w.cbConfSeq->isChecked());
    EXPECT_FALSE(w.cbConfSeq->isEnabled());
    // This click lifts the forced passthru, which frees cbConfSeq. It was cleared meanwhile and
    // has to be clicked again.
    w.cbPassthru->click();
    w.cbConfSeq->click();
    w.eConfSeq->setText("abc");
    {
      // The seam answers the error message with OK and keeps its text. A failed check must refuse
      // the close and bring up the page that holds the bad field.
      GuiSeams s("config", "OK");
      EXPECT_FALSE(w.FormCloseQuery());
      EXPECT_NE(s.Log().find("'abc' is not a valid integer value"), std::string::npos) << s.Log();
      EXPECT_EQ(w.PageControl1->currentWidget(), w.General);
    }
    w.eConfSeq->setText("100");
    w.cbActive->setCheckState(Qt::Unchecked);
    w.cbNetwork->click();
    EXPECT_TRUE(w.eNetwork->isEnabled());
    w.eNetwork->setCurrentText("OTHERNET");
    w.cbAllowPrivate->click();
    w.rbPrivNo->setChecked(true);
    w.cbDupeMSGID->setCheckState(Qt::Checked);
    const char* names[] = {"General", "Access_Security", "Import_Options", "Export_Options"};
    for (int i = 0; i < 4; ++i) {
      w.PageControl1->setCurrentIndex(i);
      Shot(&w, std::string("Global_Edit_Mail_Echos_") + names[i]);
    }
    // The same check now meets a valid number. Should it refuse, the dialog counts as cancelled
    // and the record checks below fail.
    return w.FormCloseQuery() ? int(QDialog::Accepted) : int(QDialog::Rejected);
  };
  f.bGlobal->click();
  EXPECT_FALSE(f.ProgressBar->isVisible());
  TMailEchoBase db(sys);
  // The number typed goes to the first marked echo and rises by one for each further one: A.ECHO
  // 100, B.ECHO 101, C.ECHO 102.
  int expect = 100;
  for (const char* tag : {"A.ECHO", "B.ECHO", "C.ECHO"}) {
    TMailEchoRec r{};
    ASSERT_GT(db.FindEcho(tag, r), 0);
    EXPECT_EQ(r.Conference, expect++) << tag;
    EXPECT_EQ(r.Inactive, 1) << tag;
    EXPECT_EQ(r.NetName.str(), "OTHERNET") << tag;
    EXPECT_EQ(r.PrivateMail, 2) << tag;
    EXPECT_EQ(r.DupeChecks, 4) << tag;
    EXPECT_EQ(r.ImportNames, 2) << tag;  // its gate was left clear
  }
}

TEST_F(EchoImportForms, MailGlobalCancelChangesNothing) {
  {
    TMailEchoBase db(sys);
    TMailEchoRec r{};
    r.Tag = "A.ECHO";
    r.NetName = "FIDO";
    r.Conference = 1;
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, r), 0);
  }
  TMailEchoMgrForm f(*doc);
  Space(f, 0);
  // Taken after the marking, because the mark is itself written to disk.
  const auto before = StoredFiles();
  ExecEchoGlobalForm = [&](TEchoGlobalEditFormBase& w) {
    w.cbActive->setCheckState(Qt::Unchecked);
    return int(QDialog::Rejected);
  };
  f.bGlobal->click();
  // The mark itself is what the manager wrote before: nothing else moved.
  EXPECT_EQ(StoredFiles(), before);
}

TEST_F(EchoImportForms, FileGlobalPagesAndPassthruPath) {
  {
    TFileEchoBase db(sys);
    TFileEchoRec r{};
    r.Tag = "F.ECHO";
    r.NetName = "FILENET";
    r.Conference = 2;
    int32_t ref = 0;
    ASSERT_GT(db.AddEcho(ref, r), 0);
  }
  TFileEchoMgrForm f(*doc);
  Space(f, 0);
  ExecEchoGlobalForm = [&](TEchoGlobalEditFormBase& base) {
    auto& w = dynamic_cast<TFileEchoGlobalEditForm&>(base);
    EXPECT_EQ(w.PageControl1->count(), 2);
    EXPECT_FALSE(w.ePassthruPath->isEnabled());
    EXPECT_FALSE(w.bPick->isEnabled());
    w.cbPassThruPath->click();
    EXPECT_TRUE(w.bPick->isEnabled());
    w.ePassthruPath->setText("/srv/pass");
    w.cbPassthru->click();
    // The file dialog empties the starting number with its gate.
    w.cbConfSeq->setEnabled(true);
    w.cbConfSeq->click();
    w.eConfSeq->setText("12");
    w.cbConfSeq->click();
    EXPECT_EQ(w.eConfSeq->text(), "");
    w.cbPassthru->click();
    w.cbPassthru->click();
    w.PageControl1->setCurrentIndex(0);
    Shot(&w, "Global_Edit_File_Echos_General");
    w.PageControl1->setCurrentIndex(1);
    Shot(&w, "Global_Edit_File_Echos_Access_Security");
    return int(QDialog::Accepted);
  };
  f.bGlobal->click();
  TFileEchoBase db(sys);
  TFileEchoRec r{};
  ASSERT_GT(db.FindEcho("F.ECHO", r), 0);
  EXPECT_EQ(r.PassThruDir.str(), "/srv/pass");
  EXPECT_EQ(r.PassThru, 1);
  // The echo was stored with conference 2. Becoming passthru takes the conference away although no
  // starting number was given.
  EXPECT_EQ(r.Conference, kNoConference);
}

}  // namespace

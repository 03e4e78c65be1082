// "General Setup", "Directory Setup", the database error display, the about
// box's figures and the configuration names: the decisions without a display,
// then the two dialogs offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <filesystem>
#include <string>

#include "common/cfglib.h"
#include "config/core/aboutinfo.h"
#include "config/core/basicsetup.h"
#include "config/core/configdoc.h"
#include "common/isam/btferror.h"
#include "config/dbguilib.h"
#include "config/gensetup.h"
#include "config/helpedit.h"
#include "config/pathsetup.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Each case stores the model's texts into a fresh copy of the defaults. Store answers with the
// field it refuses, or None, and keeps to all or nothing: a refusal leaves both the home path and
// the configuration as they were.
TEST(GeneralSetup, HostPathDropTimeAndDisplayFiles) {
  TKZConfig cfg{};
  ASSERT_TRUE(FillConfigDefaults(cfg, "/kz/"));
  TGenSetupModel m;
  m.Load(cfg, "/srv/host/");
  EXPECT_EQ(m.DisplayFiles[0], "LOGO.TXT");
  EXPECT_EQ(m.DisplayFiles[3], "MAILER.TXT");
  EXPECT_EQ(m.AutoDropTime, "0");

  // The host path's limit counts the slash that Store adds: "/" and 89 letters are 90 characters
  // as typed, 91 with the slash, so refused; with 88 letters the stored path is exactly 90. A drop
  // time must fit 16 bits, and 70000 is past 65535. For a refused case the want columns are not
  // read.
  struct Case {
    const char* what;
    std::string host, drop, display0;
    TGenSetupModel::TField refused;
    std::string wantHost;
    uint16_t wantDrop;
  } cases[] = {
      {"a host path without its slash gets one", "/srv/host", "300", "LOGO.TXT", TGenSetupModel::TField::None,
       "/srv/host/", 300},
      {"an empty drop time is 0", "/srv/host/", "", "LOGO.TXT", TGenSetupModel::TField::None, "/srv/host/", 0},
      {"a drop time the word cannot hold", "/srv/host/", "70000", "LOGO.TXT", TGenSetupModel::TField::AutoDropTime,
       "", 0},
      {"a display file of 51 characters", "/srv/host/", "1", std::string(51, 'd'), TGenSetupModel::TField::Display0,
       "", 0},
      {"a display file of 50 characters fits", "/srv/host/", "1", std::string(50, 'd'),
       TGenSetupModel::TField::None, "/srv/host/", 1},
      {"a host path of 91 characters", "/" + std::string(89, 'h'), "1", "LOGO.TXT", TGenSetupModel::TField::HostPath,
       "", 0},
      {"a host path of 90 with its slash fits", "/" + std::string(88, 'h'), "2", "LOGO.TXT",
       TGenSetupModel::TField::None, "/" + std::string(88, 'h') + "/", 2},
  };
  for (const Case& c : cases) {
    TKZConfig edited = cfg;
    // No case wants 9 and none wants the home "unchanged", so either value still there after Store
    // shows that it wrote nothing.
    edited.AutoDropSecs = 9;
    std::string home = "unchanged", error;
    m.HostPath = c.host;
    m.AutoDropTime = c.drop;
    m.DisplayFiles[0] = c.display0;
    m.DetectRip = false;
    EXPECT_EQ(m.Store(edited, home, error), c.refused) << c.what;
    if (c.refused == TGenSetupModel::TField::None) {
      EXPECT_EQ(home, c.wantHost) << c.what;
      EXPECT_EQ(edited.AutoDropSecs, c.wantDrop) << c.what;
      EXPECT_EQ(edited.LogoFile.str(), c.display0) << c.what;
      EXPECT_EQ(edited.DetectRip, 0) << c.what;
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_EQ(home, "unchanged") << c.what;  // nothing stored
      EXPECT_EQ(edited.AutoDropSecs, 9) << c.what;
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
  m.DisplayFiles[0] = std::string(51, 'd');
  std::string home, error;
  m.Store(cfg, home, error);
  EXPECT_EQ(error, "Path too long (at most 50 characters): " + std::string(51, 'd'));
}

TEST(DirectorySetup, FifteenRowsAtTheirOffsets) {
  const char* labels[15] = {"Mailer Inbound Path", "Echo Import Path ", "Echo Export Path", "TIC Import Path",
                            "TIC Export Path", "Bad Mail Path", "Bad TICS Path", "Passthru Path", "Pretoss Path",
                            "TIC Passthru Base Path", "*.MSG Netmail Path", "Semaphore Path", "Unsecured Files",
                            "Work Path", "NANO Path"};
  // Grid order is not memory order: the seventh label lies at 488 and the eighth at 335. Sorted,
  // the offsets run from 80 to 794 in steps of 51, one length byte and 50 characters for each
  // path.
  const size_t offsets[15] = {80, 131, 182, 233, 284, 437, 488, 335, 386, 794, 692, 539, 641, 590, 743};
  TKZConfig cfg{};
  TPathSetupModel m;
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_STREQ(kPathRows[i].Label, labels[i]);
    m.Paths[i] = "/kz/row" + std::to_string(i) + "/";
  }
  m.Paths[13] = "";  // an empty cell stores an empty path
  std::string error;
  // -1 means stored; otherwise Store answers the refused row, counted from 0.
  ASSERT_EQ(m.Store(cfg, error), -1) << error;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&cfg);
  for (size_t i = 0; i < 15; ++i) {
    const std::string want = m.Paths[i];
    // A path is kept as a length byte and then its characters. For row 4 the byte at 284 is 9 and
    // "/kz/row4/" starts at 285.
    EXPECT_EQ(bytes[offsets[i]], want.size()) << labels[i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + offsets[i] + 1), want.size()), want) << labels[i];
  }
  // 51 characters: refused, nothing stored.
  TKZConfig before = cfg;
  m.Paths[4] = "/" + std::string(50, 'p');
  // Row 0 is valid and comes before the refused row 4. A Store that wrote each row as it checked
  // it would leave "/changed/" behind, which the comparison of the whole structure would catch.
  m.Paths[0] = "/changed/";
  EXPECT_EQ(m.Store(cfg, error), 4);
  EXPECT_EQ(error, "Path too long (at most 50 characters): /" + std::string(50, 'p'));
  EXPECT_EQ(std::memcmp(&before, &cfg, sizeof cfg), 0);
}

TEST(DatabaseErrors, ConsoleAndBoxTexts) {
  const std::string line0 = IsamErrorLine(0);
  EXPECT_EQ(line0, "Isam Error (0) " + IsamErrorText(0));  // the engine's text for 0
  EXPECT_EQ(IsamErrorLine(10070), "Isam Error (10070) " + IsamErrorText(10070));
  EXPECT_FALSE(IsamErrorText(10070).empty());
  // Without a context the text is the error line alone. With one, the box parts the two by a
  // carriage return, where the console uses a line feed.
  EXPECT_EQ(IsamErrorBoxText("", 10070), IsamErrorLine(10070));
  EXPECT_EQ(IsamErrorBoxText("KZMECHO.DAT", 10070), IsamErrorLine(10070) + "\rKZMECHO.DAT");

  // This part has to come before SetIsamErrorDisplay: with no display installed the text goes to
  // standard output, which is captured here.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ShowIsamError("KZMECHO.DAT", 10070));
  EXPECT_TRUE(ShowIsamError("", 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            IsamErrorLine(10070) + "\nKZMECHO.DAT\n" + line0 + "\n");  // two lines with a context
  std::string shown;
  // The display holds a reference to a local string, so it is taken out again before the test
  // returns; otherwise a later error would write to a string that is gone.
  SetIsamErrorDisplay([&shown](const std::string& text) { shown = text; });
  EXPECT_TRUE(ShowIsamError("KZFECHO.DAT", 10070));
  EXPECT_EQ(shown, IsamErrorLine(10070) + "\rKZFECHO.DAT");
  SetIsamErrorDisplay(nullptr);
}

TEST(AboutBox, MemoryFigures) {
  // Used is total less available, 16318464 - 9791079 = 6527385 kB, a hair under 40 %: cutting that
  // share to a whole number would give 39. MemFree is 1 kB here, so a load worked out from it
  // would come to about 100 %.
  const TMemoryInfo m = ParseMemInfo("MemTotal:       16318464 kB\nMemFree: 1 kB\nMemAvailable:    9791079 kB\n");
  ASSERT_TRUE(m.Ok);
  EXPECT_EQ(MemoryTotalText(m), "16,318,464 KB");
  EXPECT_EQ(MemoryLoadText(m), "40 %");
  EXPECT_EQ(ThousandsSeparated(999), "999");
  EXPECT_EQ(ThousandsSeparated(1000), "1,000");
  EXPECT_FALSE(ParseMemInfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n").Ok);
  EXPECT_EQ(MemoryLoadText(ParseMemInfo("")), "?");
  EXPECT_TRUE(ReadMemInfo().Ok);  // this machine's
}

// A name is one to three letters or digits, or STANDARD in upper or lower case, which gives
// KZCFG.STD. Letters are raised, so "a1" gives KZCFG.A1. A refused text gives no file name at all,
// so "../x" or "/" does not turn into a path.
TEST(ConfigurationNames, TheNameRule) {
  struct Case {
    const char* text;
    bool valid;
    const char* file;
  } cases[] = {
      {"", true, "KZCFG.STD"},       {"STANDARD", true, "KZCFG.STD"}, {"standard", true, "KZCFG.STD"},
      {"3", true, "KZCFG.3"},        {"a1", true, "KZCFG.A1"},        {"123", true, "KZCFG.123"},
      {"../x", false, ""},           {"3 4", false, ""},              {"1234", false, ""},
      {"*", false, ""},              {"3.", false, ""},               {"/", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KZConfigDoc::ValidNodeText(c.text), c.valid) << c.text;
    EXPECT_EQ(KZConfigDoc::FileNameOf(c.text), c.file) << c.text;
  }
}

// The two dialogs offscreen, over a document that is never written.
class NoUi : public TConfigDocUi {
 public:
  void Message(const std::string& t) override { said.push_back(t); }
  void Error(const std::string& t) override { said.push_back(t); }
  bool WarningIgnored(const std::string&) override { return true; }
  bool AskYesNo(const std::string&) override { return false; }
  int AskYesNoCancel(const std::string&) override { return 2; }
  std::vector<std::string> said;
};

class BasicForms : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    TConfigDocHost none;
    doc = std::make_unique<KZConfigDoc>(ui, none);
    ASSERT_TRUE(FillConfigDefaults(doc->Config(), "/kz/"));
    doc->SetHostHome("/srv/host/");
  }
  // doc is built on ui, and members are destroyed in reverse order, so ui has to be declared first
  // to outlive it.
  NoUi ui;
  std::unique_ptr<KZConfigDoc> doc;
};

TEST_F(BasicForms, GeneralSetupDialog) {
  TGenSetupForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "General Setup");
  EXPECT_EQ(form.PageControl1->tabText(0), "Brakken Options");
  EXPECT_EQ(form.PageControl1->tabText(1), "Presentation");
  EXPECT_EQ(form.eBrakkenPath->text(), "/srv/host/");
  EXPECT_TRUE(form.cbIemsi->isHidden());
  // Letters cannot be typed into "Auto Drop Time:".
  const int beeps = KeyFilterBeeps();
  form.eAutoDropTime->clear();
  // Sent as key presses because setText would go past the key filter. The x and the y are refused
  // with a beep each, which leaves 120. The beep counter runs on from earlier use, so only the
  // difference counts.
  QTest::keyClicks(form.eAutoDropTime, "1x2y0");
  EXPECT_EQ(form.eAutoDropTime->text(), "120");
  EXPECT_EQ(KeyFilterBeeps() - beeps, 2);
  form.eBrakkenPath->setText("/srv/tarnhaven");
  form.cbRip->setChecked(false);
  ASSERT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(doc->HostHome(), "/srv/tarnhaven/");
  EXPECT_EQ(form.eBrakkenPath->text(), "/srv/tarnhaven/");  // shown with its slash
  EXPECT_EQ(doc->Config().AutoDropSecs, 120);
  EXPECT_EQ(doc->Config().DetectRip, 0);
  // A display file too long for its field: refused on its page, focused.
  kztest::GuiSeams seams("config", "OK");
  form.eDisplay[2]->setText(QString(51, 'x'));
  // Page 0 is brought to the front first, so that the Presentation page found afterwards is
  // FormCloseQuery's doing.
  form.PageControl1->setCurrentIndex(0);
  EXPECT_FALSE(form.FormCloseQuery());
  EXPECT_EQ(form.PageControl1->currentWidget(), form.Presentation);
  EXPECT_EQ(doc->Config().DownFile.str(), "DOWN.TXT");
  EXPECT_NE(seams.Log().find("Path too long (at most 50 characters): " + std::string(51, 'x')), std::string::npos)
      << seams.Log();
}

TEST_F(BasicForms, DirectorySetupDialog) {
  TPathSetupForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "Directory Setup");
  ASSERT_EQ(form.PathGrid->rowCount(), 15);
  EXPECT_EQ(form.PathGrid->item(1, 0)->text(), "Echo Import Path ");
  EXPECT_EQ(form.PathGrid->item(0, 1)->text(), "/kz/INBOUND/");
  EXPECT_FALSE(form.PathGrid->item(0, 0)->flags() & Qt::ItemIsEditable);
  form.PathGrid->item(2, 1)->setText("");
  form.PathGrid->item(14, 1)->setText("/kz/nano2/");
  ASSERT_TRUE(form.FormClose());
  EXPECT_EQ(doc->Config().EchoOutPath.str(), "");
  EXPECT_EQ(doc->Config().NaNoPath.str(), "/kz/nano2/");
  kztest::GuiSeams seams("config", "OK");
  // A slash and 50 letters make 51 characters, one too many. Row 0 changes as well and is valid,
  // so the default inbound path still found below shows that one refused row holds back the whole
  // grid.
  form.PathGrid->item(5, 1)->setText(QString("/") + QString(50, 'b'));
  form.PathGrid->item(0, 1)->setText("/elsewhere/");
  EXPECT_FALSE(form.FormClose());
  EXPECT_EQ(form.PathGrid->currentRow(), 5);
  EXPECT_EQ(doc->Config().InboundPath.str(), "/kz/INBOUND/");  // nothing stored
}

}  // namespace

namespace {

// Every help request, by F1 or by a window's Help, shows in the help-debug
// window and then goes on to the help file.
TEST(HelpDebug, RequestsShowInTheWindow) {
  TestApp();
  kztest::TempDir docs("kzconfigdocs");  // no pages: the request only goes to standard error
  setenv("KZ_DOCS_DIR", docs.path().c_str(), 1);
  THelpEditForm help;
  // The window is a local installed by pointer, so it is taken out at the end. The checks are
  // EXPECT and not ASSERT: an early return would leave the pointer to a window that is gone.
  InstallConfigHelp(&help);
  ConfigHelp(kHelpCommandContext, 22000);
  EXPECT_EQ(help.lHelpIndex->text(), "22000");
  EXPECT_EQ(help.lCommand->text(), "1");
  ConfigHelp(kHelpCommandContents, 0);
  EXPECT_EQ(help.lCommand->text(), "3");
  EXPECT_EQ(help.lHelpIndex->text(), "0");
  // F1 on a window asks its context.
  QDialog window;
  window.setWindowTitle("F1");
  // The context belongs to the dialog but the key goes to the edit field, so F1 has to find its
  // way from the field to the window that holds it.
  SetHelpContext(&window, 21300);
  QLineEdit* edit = new QLineEdit(&window);
  window.show();
  window.activateWindow();
  edit->setFocus();
  QApplication::processEvents();
  QTest::keyClick(edit, Qt::Key_F1);
  EXPECT_EQ(help.lHelpIndex->text(), "21300");
  EXPECT_EQ(help.lForm->text(), "QDialog");
  // Three requests so far, a line for each: two line breaks, since none follows the last.
  EXPECT_EQ(help.Memo1->toPlainText().count('\n'), 2);
  InstallConfigHelp(nullptr);
  unsetenv("KZ_DOCS_DIR");
}

}  // namespace

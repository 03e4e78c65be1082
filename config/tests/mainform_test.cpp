// The configuration program's main window in this process, offscreen, in a
// kzinit installation against a seeded qoserver: choosing, loading, saving,
// deleting and resetting configurations, the setup warnings and the close.
// Its message boxes are answered through the test seams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <filesystem>
#include <memory>
#include <string>

#include "common/cfglib.h"
#include "common/hosthome.h"
#include "common/isam/btinit.h"
#include "common/qoapi.h"
#include "config/cfgnumform.h"
#include "config/core/configdoc.h"
#include "config/gensetup.h"
#include "config/helpedit.h"
#include "config/mainform.h"
#include "config/setupreg.h"
#include "databases/echochange.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "gui/tests/guiapp.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "platform/registry.h"
#include "tests/support/guiseams.h"
#include "tests/support/mailenv.h"

namespace fs = std::filesystem;
using kztest::GuiSeams;

namespace {

const std::string kWork = mailenv::WorkRoot();

// A picture of a window that is no modal dialog.
std::string SaveTestShotTo(QWidget* w, const std::string& dir, const std::string& name) {
  std::string file = name;
  for (char& c : file)
    if (c == ' ') c = '_';
  const std::string path = dir + "/" + file + ".png";
  return w->grab().save(QString::fromStdString(path), "PNG") ? path : std::string();
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ASSERT_TRUE(inst.Start()) << inst.Why();
    for (const auto& [k, v] : inst.Env()) setenv(k.c_str(), v.c_str(), 1);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd = cwd;
    // The installation's root is the program's current directory.
    ASSERT_EQ(chdir(inst.Root().c_str()), 0);
    ASSERT_TRUE(SetRootDir(inst.Root()));
    ASSERT_TRUE(BtInitStart()) << BtInitError;
    ASSERT_TRUE(HostLogin("KZConfig Startup")) << std::hex << plat::GetLastError();
    SetExpert(true);
  }
  void TearDown() override {
    form.reset();
    if (GetBrakkenThreadContext()) HostLogout("KZConfig ShutDown");
    QosrvDisconnect();
    BtInitStop();
    if (!oldCwd.empty()) chdir(oldCwd.c_str());
    for (const auto& [k, v] : inst.Env()) unsetenv(k.c_str());
  }
  // The window made and shown as the program does.
  void Open(const std::string& answers = "OK") {
    GuiSeams s("config", answers);
    form = std::make_unique<TKZConfigMainForm>();
    ASSERT_TRUE(form->FormCreate());
    form->show();
    log = s.Log();
  }
  std::string Sys(const std::string& name) const { return inst.Sys() + "/" + name; }
  KZConfigDoc& Doc() { return form->Doc(); }
  // The Open dialog answered with a typed name.
  std::string OpenNode(const std::string& text, const std::string& answers = "OK") {
    GuiSeams s("config", answers, "eCurrentNode=" + text);
    form->OpenConfiguration1Click();
    return s.Log();
  }
  void WriteStd(const std::function<void(TKZConfig&)>& change) {
    TKZConfig cfg{};
    ASSERT_TRUE(ReadConfigRec(Sys("KZCFG.STD"), cfg));
    change(cfg);
    ASSERT_TRUE(WriteConfigFile(Sys("KZCFG.STD"), cfg));
  }
  static void SetExpert(bool on) {
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZConfig", &key),
              0u);
    ASSERT_EQ(plat::RegSetDword(key, "Expert", on ? 1 : 0), 0u);
    plat::RegCloseKey(key);
  }
  static uint32_t Expert() {
    plat::HKEY key = nullptr;
    uint32_t v = 99;
    if (plat::RegOpenKey(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZConfig", &key) == 0) {
      plat::RegGetDword(key, "Expert", &v);
      plat::RegCloseKey(key);
    }
    return v;
  }
  // A standard record that passes the warnings.
  void MakeStdComplete() {
    WriteStd([](TKZConfig& c) {
      c.NetmailConference = 1;
      c.MainAddr = StrToFullAddr("2:5020/1234");
    });
  }

  mailenv::Installation inst;
  std::string oldCwd, log;
  std::unique_ptr<TKZConfigMainForm> form;
};

TEST_F(MainWindow, NamesAndTheirFiles) {
  MakeStdComplete();
  Open();
  EXPECT_EQ(form->windowTitle(), "Vantorim Ravelo Configuration");
  EXPECT_EQ(form->lNode->text(), "STANDARD");
  EXPECT_EQ(form->lFidoAddress->text(), "2:5020/1234");
  EXPECT_EQ(form->lSysopName->text(), "Sys Op");  // the host's
  EXPECT_FALSE(Doc().Changed());

  struct Case {
    const char* typed;
    const char* node;       // "Node:" afterwards
    const char* file;       // the file the configuration now names
    bool refused;
  } cases[] = {
      {"", "STANDARD", "KZCFG.STD", false},      {"STANDARD", "STANDARD", "KZCFG.STD", false},
      {"3", "3", "KZCFG.3", false},              {"../x", "3", "KZCFG.3", true},
      {"3 4", "3", "KZCFG.3", true},             {"standard", "STANDARD", "KZCFG.STD", false},
  };
  for (const Case& c : cases) {
    const std::string seen = OpenNode(c.typed);
    EXPECT_EQ(form->lNode->text().toStdString(), c.node) << "typed \"" << c.typed << "\"";
    EXPECT_EQ(fs::path(Doc().FilePath()).filename(), c.file) << c.typed;
    EXPECT_EQ(seen.find("Invalid Configuration Name") != std::string::npos, c.refused) << c.typed << ": " << seen;
    if (Doc().Changed()) {  // node 3 loaded the standard record: save it so the next step starts clean
      GuiSeams s("config", "OK");
      ASSERT_TRUE(Doc().Save(false));
    }
  }
  // Nothing but KZCFG.STD and the saved KZCFG.3: the refused names reached no file.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(inst.Sys()))
    if (e.path().filename().string().rfind("KZCFG", 0) == 0) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"KZCFG.3", "KZCFG.STD"}));
}

// The program killed in an echo manager's edit that renamed FIDO.A to
// FIDO.B: its echo record was changed, its links not yet. The next start
// finishes the change and says so.
TEST_F(MainWindow, TheNextStartFinishesAnEchoChangeThatWasKilled) {
  MakeStdComplete();
  const std::string sys = inst.Sys() + "/";
  {
    TMailEchoBase echoes(sys);
    TEchoLinkBase links(sys + "KZMLINK.DAT");
    ASSERT_TRUE(echoes.IsOpen && links.IsOpen);
    TMailEchoRec old{};
    old.Tag = "FIDO.A";
    old.NetName = "FIDO";
    old.Conference = 0xFFFF;
    old.PassThru = 1;
    int32_t ref = 0;
    ASSERT_GT(echoes.AddEcho(ref, old), 0);
    for (const char* node : {"2:5020/1", "2:5020/2"}) {
      TEchoLinkRec l{};
      l.Tag = "FIDO.A";
      l.NetName = "FIDO";
      l.Node = StrToAddr(node);
      ASSERT_GT(links.AddLink(l), 0);
    }
    TMailEchoRec now = old;
    now.Tag = "FIDO.B";
    TEchoChangeMarker marker(sys, 1);
    std::string why;
    ASSERT_TRUE(marker.Begin({EchoChangeItem(ref, old, now)}, false, why)) << why;
    ASSERT_EQ(echoes.ChangeEcho(ref, now), ref);
  }
  Open();
  EXPECT_NE(log.find("+ The Mail echo change is finished"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(EchoChangeMarkerPath(sys, 1)));
  TEchoLinkBase links(sys + "KZMLINK.DAT");
  std::vector<std::string> tags;
  ASSERT_TRUE(links.ForEach([&](int32_t, const TEchoLinkRec& r) {
    tags.push_back(r.Tag.str());
    return true;
  }));
  EXPECT_EQ(tags, (std::vector<std::string>{"FIDO.B", "FIDO.B"}));
}

TEST_F(MainWindow, ANodeWithoutItsOwnFileAndNoFileAtAll) {
  MakeStdComplete();
  Open();
  OpenNode("3");
  EXPECT_EQ(form->lNode->text(), "3");
  EXPECT_TRUE(Doc().Changed());  // the standard record, to be saved as the node's
  EXPECT_EQ(Doc().Config().MainAddr.address.net, 5020);
  {
    GuiSeams s("config", "OK");
    form->SaveConfiguration1Click();
    EXPECT_EQ(s.Log(), "");  // no warning: the record is complete
  }
  EXPECT_FALSE(Doc().Changed());
  ASSERT_TRUE(fs::exists(Sys("KZCFG.3")));
  EXPECT_EQ(fs::file_size(Sys("KZCFG.3")), kKZConfigSize);

  // Neither file: the defaults, marked changed, with the stored host home
  // directory as the host main directory.
  form.reset();
  fs::remove(Sys("KZCFG.STD"));
  fs::remove(Sys("KZCFG.3"));
  ASSERT_TRUE(WriteHostHomeDir("/srv/tarnhaven"));
  Open();
  ASSERT_TRUE(WriteHostHomeDir(""));
  EXPECT_NE(log.find("No Configuration File Found. New Setup"), std::string::npos) << log;
  EXPECT_TRUE(Doc().Changed());
  EXPECT_EQ(form->lFidoAddress->text(), "99:1/999");
  EXPECT_EQ(Doc().Config().InboundPath.str(), inst.Root() + "/INBOUND/");  // under the current directory
  EXPECT_EQ(form->lHostName->text(), "Tarnhaven test");  // the host's texts in the defaults
  EXPECT_EQ(Doc().Config().HostMainDir.str(), "/srv/tarnhaven/");
  // The host location the operator changed is the one the defaults take.
  Doc().SetHostHome("/srv/other/");
  {
    GuiSeams s("config", "Yes");
    form->ResetDefaults1Click();
  }
  EXPECT_EQ(Doc().Config().HostMainDir.str(), "/srv/other/");
}

TEST_F(MainWindow, SetupWarningsOnClose) {
  WriteStd([](TKZConfig& c) {
    c.NetmailConference = -1;
    c.MainAddr.address.zone = 0;
  });
  Open();
  Doc().MarkChanged();
  {
    // OK on the warning keeps the window open; only the netmail warning shows.
    GuiSeams s("config", "OK");
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());
    const std::string seen = s.Log();
    EXPECT_NE(seen.find("Warning | Netmail Conference not define. Goto Netmail Setup | OK"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("No Primary Address"), std::string::npos) << seen;
  }
  {
    // Ignore leads to the save question; Cancel stays.
    GuiSeams s("config", "Ignore,Cancel");
    EXPECT_FALSE(form->close());
    EXPECT_NE(s.Log().find("Save Configuration? | Cancel"), std::string::npos) << s.Log();
  }
  const auto before = fs::last_write_time(Sys("KZCFG.STD"));
  {
    // No closes without saving.
    GuiSeams s("config", "Ignore,No");
    EXPECT_TRUE(form->close());
  }
  EXPECT_EQ(fs::last_write_time(Sys("KZCFG.STD")), before);
  form->show();
  Doc().MarkChanged();
  Doc().Config().DetectRip = 0;
  {
    GuiSeams s("config", "Ignore,Yes");
    EXPECT_TRUE(form->close());
  }
  TKZConfig saved{};
  ASSERT_TRUE(ReadConfigRec(Sys("KZCFG.STD"), saved));
  EXPECT_EQ(saved.DetectRip, 0);

  // With the primary address missing alone, its own warning.
  WriteStd([](TKZConfig& c) { c.NetmailConference = 1; });
  form.reset();
  Open();
  {
    GuiSeams s("config", "OK");
    form->SaveConfiguration1Click();
    EXPECT_NE(s.Log().find("No Primary Address Defined. Goto Basic Fido Setup"), std::string::npos) << s.Log();
  }
  // "&Display Setup Warnings" unchecked: no warning, and "Expert" is 0.
  QAction* warnings = form->Item("DisplaySetupWarningClick");
  ASSERT_TRUE(warnings->isChecked());
  warnings->trigger();
  EXPECT_FALSE(warnings->isChecked());
  EXPECT_EQ(Expert(), 0u);
  Doc().MarkChanged();
  {
    GuiSeams s("config", "No");
    EXPECT_TRUE(form->close());
    EXPECT_EQ(s.Log().find("Warning"), std::string::npos) << s.Log();
  }
  // The next start reads it back.
  form.reset();
  Open();
  EXPECT_FALSE(form->Item("DisplaySetupWarningClick")->isChecked());
}

TEST_F(MainWindow, DeleteResetAndTheOpenList) {
  MakeStdComplete();
  fs::copy_file(Sys("KZCFG.STD"), Sys("kzcfg.3"));
  kztest::WriteFile(Sys("KZCFG.TOOLONG"), "not listed");
  fs::create_directories(Sys("KZCFG.9"));  // a directory, not a configuration
  Open();
  EXPECT_EQ(KZConfigDoc::ConfigurationNames(), (std::vector<std::string>{"STANDARD", "3"}));
  {
    TCfgNumberForm dialog;
    dialog.FormShow("STANDARD", KZConfigDoc::ConfigurationNames());
    ASSERT_EQ(dialog.eCurrentNode->count(), 2);
    EXPECT_EQ(dialog.eCurrentNode->itemText(0), "STANDARD");
    EXPECT_EQ(dialog.eCurrentNode->itemText(1), "3");
    EXPECT_EQ(dialog.eCurrentNode->currentText(), "STANDARD");
  }
  {
    GuiSeams s("config", "OK");
    form->DeleteConfiguration1Click();
    EXPECT_NE(s.Log().find("Cannot Delete Standard Configuration"), std::string::npos) << s.Log();
  }
  OpenNode("3");
  EXPECT_EQ(fs::path(Doc().FilePath()).filename(), "kzcfg.3");  // found in any case
  EXPECT_FALSE(Doc().Changed());
  {
    GuiSeams s("config", "No");
    form->DeleteConfiguration1Click();
    EXPECT_TRUE(fs::exists(Sys("kzcfg.3")));
  }
  {
    GuiSeams s("config", "Yes");
    form->DeleteConfiguration1Click();
    EXPECT_NE(s.Log().find("Delete this configuration for NODE 3? | Yes"), std::string::npos) << s.Log();
  }
  EXPECT_FALSE(fs::exists(Sys("kzcfg.3")));
  EXPECT_EQ(form->lNode->text(), "STANDARD");
  EXPECT_EQ(form->lFidoAddress->text(), "2:5020/1234");

  // Reset Defaults: the panel shows the defaults, nothing is written.
  const auto before = fs::last_write_time(Sys("KZCFG.STD"));
  {
    GuiSeams s("config", "Yes");
    form->ResetDefaults1Click();
    EXPECT_NE(s.Log().find("Reset Configuration Back to default settings? | Yes"), std::string::npos);
  }
  EXPECT_EQ(form->lFidoAddress->text(), "99:1/999");
  EXPECT_FALSE(Doc().Changed());
  EXPECT_EQ(fs::last_write_time(Sys("KZCFG.STD")), before);
}

TEST_F(MainWindow, SaveWritesTheRecordTheRegistryAndTheHostIni) {
  MakeStdComplete();
  Open();
  Doc().SetHostHome("/srv/tarnhaven/");
  {
    GuiSeams s("config", "OK");
    form->SaveConfiguration1Click();
    EXPECT_EQ(s.Log(), "");
  }
  std::string home;
  ASSERT_TRUE(ReadHostHomeDir("", home));
  EXPECT_EQ(home, "/srv/tarnhaven/");
  char buf[1024];
  uint32_t len = 0;
  ASSERT_EQ(GetText("QO:\\KZDATA\\KZ.INI", buf, sizeof buf, &len), 1) << std::hex << plat::GetLastError();
  const std::string ini(buf, len);
  EXPECT_EQ(ini.rfind("[Global]\r\nSYSPATH=" + SystemDir() + "\r\n", 0), 0u) << ini;
  EXPECT_NE(ini.find("ADDRESS=2:5020/1234\r\n"), std::string::npos) << ini;

  // A directory where KZCFG.3 belongs: the error box, the flag stays set, and
  // the registry and KZ.INI are written all the same.
  fs::create_directories(Sys("KZCFG.3"));
  OpenNode("3");
  ASSERT_TRUE(Doc().Changed());
  Doc().SetHostHome("/srv/other/");
  {
    GuiSeams s("config", "OK");
    form->SaveConfiguration1Click();
    EXPECT_NE(s.Log().find("Error Writing " + Sys("KZCFG.3")), std::string::npos) << s.Log();
  }
  EXPECT_TRUE(Doc().Changed());
  ASSERT_TRUE(ReadHostHomeDir("", home));
  EXPECT_EQ(home, "/srv/other/");
  // Closing then asks, and a failed save keeps the window open.
  {
    GuiSeams s("config", "Yes");
    EXPECT_FALSE(form->close());
  }
}

// Alt and a letter reaches one menu, and a letter one item of the menu open:
// no two share a mnemonic, and the captions read as the setup's own words.
TEST_F(MainWindow, MenuMnemonicsAreDistinct) {
  MakeStdComplete();
  Open();
  auto letter = [](const QString& caption) {
    const int at = caption.indexOf('&');
    return at >= 0 && at + 1 < caption.size() ? caption.at(at + 1).toUpper() : QChar();
  };
  QString titles;
  QStringList all;
  for (QAction* top : form->menuBar()->actions()) {
    const QChar t = letter(top->text());
    EXPECT_FALSE(t.isNull()) << top->text().toStdString();
    EXPECT_FALSE(titles.contains(t)) << top->text().toStdString() << " shares its mnemonic";
    titles += t;
    all << QString(top->text()).remove('&');
    if (!top->menu()) continue;
    QString items;
    for (QAction* a : top->menu()->actions()) {
      if (a->isSeparator()) continue;
      const QChar c = letter(a->text());
      EXPECT_FALSE(c.isNull()) << a->text().toStdString();
      EXPECT_FALSE(items.contains(c)) << top->text().toStdString() << " / " << a->text().toStdString()
                                       << " shares its mnemonic";
      items += c;
      all << QString(a->text()).remove('&');
    }
  }
  for (const char* caption : {"Fido Setup", "Nodelist Setup...", "Display Setup Warnings", "Technical Support", "About"})
    EXPECT_TRUE(all.contains(caption)) << caption;
}

TEST_F(MainWindow, MenuItemsWithoutTheirDialogsAreDisabled) {
  MakeStdComplete();
  Open();
  EXPECT_TRUE(form->Item("GeneralOptions1Click")->isEnabled());
  EXPECT_TRUE(form->Item("DirectoryPaths1Click")->isEnabled());
  for (const char* h : {"OpenConfiguration1Click", "SaveConfiguration1Click", "About1Click", "Help2Click"})
    EXPECT_TRUE(form->Item(h)->isEnabled()) << h;
  // Items whose dialogs no file registered (yet) stay disabled.
  for (const char* h : {"MailerSetup1Click", "NetMailSetup1Click", "NodeManager1Click", "TicProcessor1Click"})
    EXPECT_EQ(form->Item(h)->isEnabled(), FindSetupDialog(h) != nullptr) << h;
  // A dialog that closes with OK marks the configuration changed.
  {
    GuiSeams s("config", "OK");
    form->GeneralOptions1Click();
    EXPECT_NE(s.Log().find("General Setup |  | OK"), std::string::npos) << s.Log();
  }
  EXPECT_TRUE(Doc().Changed());
}

}  // namespace

namespace {

// Pictures of the program's windows (build/test-shots/config), as an operator
// sees them: the main window, the Open dialog, the about box, both pages of
// "General Setup", "Directory Setup" and the help-debug window.
TEST_F(MainWindow, PicturesOfTheWindows) {
  MakeStdComplete();
  Open();
  const std::string dir = kztest::ShotsDir("config");
  QApplication::processEvents();
  ASSERT_FALSE(SaveTestShotTo(form.get(), dir, "kzconfig main window").empty());
  {
    GuiSeams s("config", "Cancel", "eCurrentNode=3");
    form->OpenConfiguration1Click();
  }
  {
    GuiSeams s("config", "OK");
    form->About1Click();
    EXPECT_NE(s.Log().find("About KZCONFIG"), std::string::npos);
  }
  {
    GuiSeams s("config", "Cancel");
    form->DirectoryPaths1Click();
  }
  TGenSetupForm general(Doc());
  general.show();
  QApplication::processEvents();
  EXPECT_FALSE(SaveTestShotTo(&general, dir, "General Setup Brakken Options").empty());
  general.PageControl1->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_FALSE(SaveTestShotTo(&general, dir, "General Setup Presentation").empty());
  THelpEditForm help;
  help.ShowRequest(1, 10000, "TKZConfigMainForm");
  help.ShowRequest(3, 0, "TKZConfigMainForm");
  help.ShowRequest(1, 21200, "TGenSetupForm");
  help.show();
  QApplication::processEvents();
  EXPECT_EQ(help.lCommand->text(), "1");
  EXPECT_EQ(help.lHelpIndex->text(), "21200");
  EXPECT_EQ(help.lForm->text(), "TGenSetupForm");
  EXPECT_EQ(help.Memo1->toPlainText().count('\n'), 2);
  EXPECT_FALSE(SaveTestShotTo(&help, dir, "HelpEditForm").empty());
  // "Save" writes the memo to HELPDEBUG.TXT in the root.
  ASSERT_TRUE(help.Save());
  const std::string saved = kztest::ReadFile(inst.Root() + "/HELPDEBUG.TXT");
  EXPECT_NE(saved.find("Command 3  Help Index 0  Form TKZConfigMainForm\r\n"), std::string::npos) << saved;
}

}  // namespace

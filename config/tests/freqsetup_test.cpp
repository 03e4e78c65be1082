// "File Request Setup": KZFREQ.DAT as the window writes it (golden bytes, mode
// 0600, no password on screen), the request path editor's decisions, the
// request limits at their offsets, FREQRESP.TPL written only when edited, the
// window offscreen, and the request processor (kzfreq) answering from what was
// written: a request directory, a host file area of a host server, a
// secured-only path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "config/core/freqsetup.h"
#include "config/freqsetup.h"
#include "config/helpedit.h"
#include "config/magicedit.h"
#include "config/setupreg.h"
#include "config/tests/runprogram.h"
#include "gui/helpservice.h"
#include "config/tests/setupwindowfixture.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// The host of these tests has one file area, 3 "Public Files".
std::string AreaName(int32_t area) { return area == 3 ? "Public Files" : ""; }

class FileRequestSetup : public SetupWindowTest {
 protected:
  void SetUp() override {
    SetupWindowTest::SetUp();
    if (HasFatalFailure()) return;
    root = RootDir();
    if (root.back() != '/') root += "/";
    sys = SystemDir();
  }
  // A host file area record (group from the address dialog's full wildcard,
  // a 10-character password, secured and member only) and an open
  // specification record for 2:200/*.
  void WriteTwoPaths(FileRequestSetupModel& m) {
    FreqEditModel area = FreqEditModel::From(FileRequestSetupModel::NewPathRecord());
    area.SetSearchArea(true);
    area.AreaText = "3";
    area.GroupAddress = FreqEditModel::GroupFromDialog("*:*/*");
    area.Password = "Pw12345678";
    area.SecuredOnly = area.MemberOnly = true;
    std::string error;
    ASSERT_EQ(area.Check(AreaName, error), FreqEditModel::TField::None) << error;
    TFreqDirRec a = FileRequestSetupModel::NewPathRecord();
    area.StoreInto(a);
    m.Paths().Add(a);
    FreqEditModel spec = FreqEditModel::From(FileRequestSetupModel::NewPathRecord());
    spec.FileSpec = root + "PUB/*.*";
    spec.GroupAddress = "2:200/*";
    TFreqDirRec s = FileRequestSetupModel::NewPathRecord();
    spec.StoreInto(s);
    m.Paths().Add(s);
  }
  std::string root, sys;
};

TEST_F(FileRequestSetup, GoldenBytesModeAndRows) {
  FileRequestSetupModel m(sys);
  m.Open(doc->Config());
  ASSERT_EQ(m.Paths().RowCount(), 1);  // no file: one empty row
  EXPECT_EQ(m.PathRowTexts(1, AreaName), (std::array<std::string, 3>{}));
  WriteTwoPaths(m);
  EXPECT_EQ(m.PathRowTexts(1, AreaName), (std::array<std::string, 3>{"3", "YES", "Public Files"}));
  EXPECT_EQ(m.PathRowTexts(2, AreaName), (std::array<std::string, 3>{"---", "NO ", root + "PUB/*.*"}));
  ASSERT_TRUE(m.Save().Ok);

  std::string want(2 * 302, '\0');
  auto put = [&want](size_t at, const std::string& s) {
    want[at] = char(s.size());
    want.replace(at + 1, s.size(), s);
  };
  want[5] = want[6] = 1;
  put(7, "WORLD");
  put(33, "Pw12345678");
  want[44] = 3;
  put(302 + 7, "2:200/*");
  want[302 + 44] = want[302 + 45] = char(0xFF);
  put(302 + 46, root + "PUB/*.*");
  EXPECT_EQ(kztest::ReadFile(sys + "KZFREQ.DAT"), want);
  struct stat st{};
  ASSERT_EQ(stat((sys + "KZFREQ.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No magic names: an empty KZMAGIC.DAT, and no template was made.
  EXPECT_EQ(kztest::ReadFile(sys + "KZMAGIC.DAT"), "");
  EXPECT_FALSE(fs::exists(sys + "FREQRESP.TPL"));

  // A record another program marked keeps its skip mark through an edit.
  TFreqDirRec marked = m.Paths().Row(2)->Data;
  marked.Skip = 1;
  FreqEditModel e = FreqEditModel::From(marked);
  e.FileSpec = "/other/*.ZIP";
  e.StoreInto(marked);
  EXPECT_EQ(marked.Skip, 1);
  EXPECT_EQ(marked.FileArea, kFreqUseFileSpec);
}

// A table that cannot be read is named when the window opens, and OK then
// writes nothing at all: neither that table (its records were never shown)
// nor the other one.
TEST_F(FileRequestSetup, UnreadableTableStopsTheSave) {
  for (const char* unreadable : {"KZFREQ.DAT", "KZMAGIC.DAT"}) {
    SCOPED_TRACE(unreadable);
    for (const char* f : {"KZFREQ.DAT", "KZMAGIC.DAT"}) fs::remove_all(sys + f);
    fs::create_directories(sys + unreadable + "/kept");  // a name that cannot be read as a file
    FileRequestSetupModel m(sys);
    const TFreqOpenInfo info = m.Open(doc->Config());
    EXPECT_EQ((std::string(unreadable) == "KZFREQ.DAT" ? info.Paths : info.Magic).State,
              TRecordFileState::Unreadable);
    m.Paths().Add(FileRequestSetupModel::NewPathRecord());
    m.SetTemplateMemoText("edited");
    const TFreqSaveResult r = m.Save();
    EXPECT_FALSE(r.Ok);
    EXPECT_NE(r.Message.find(sys + unreadable), std::string::npos) << r.Message;
    EXPECT_TRUE(fs::is_directory(sys + unreadable + "/kept"));
    for (const char* f : {"KZFREQ.DAT", "KZMAGIC.DAT", "FREQRESP.TPL"})
      if (std::string(f) != unreadable) {
        EXPECT_FALSE(fs::exists(sys + f)) << f;
      }
  }
  // The window says so when it opens and keeps itself open on OK.
  kztest::GuiSeams s("config", "OK,OK");
  TFileRequestSetupForm form(*doc, sys, AreaName);
  EXPECT_NE(s.Log().find("Error Reading " + sys + "KZMAGIC.DAT"), std::string::npos) << s.Log();
  EXPECT_FALSE(form.FormClose());
  EXPECT_NE(s.Log().find("could not be read"), std::string::npos) << s.Log();
}

// The request path editor: defaults, modes, title lines, the group address
// dialog's answer and the OK's check.
TEST_F(FileRequestSetup, RequestPathEditorDecisions) {
  const TFreqDirRec fresh = FileRequestSetupModel::NewPathRecord();
  EXPECT_EQ(fresh.GroupAddr.str(), "WORLD");
  EXPECT_TRUE(fresh.Password.empty());
  EXPECT_EQ(fresh.FileArea, kFreqUseFileSpec);
  EXPECT_EQ(fresh.Skip, 0);

  struct Case {
    bool search;
    const char* area;
    const char* title;
    uint16_t stored;
    bool accepted;
  } cases[] = {
      {false, "", "Use File Specification", kFreqUseFileSpec, true},
      {true, "3", "(3) Public Files", 3, true},
      {true, "7", "Undefined File Conference", 7, false},
      {true, "", "Undefined File Conference", kFreqUseFileSpec, false},
      {true, "65535", "Undefined File Conference", kFreqUseFileSpec, false},
      {true, "99999", "Undefined File Conference", kFreqUseFileSpec, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.area) + (c.search ? " searched" : " not searched"));
    FreqEditModel e;
    e.SearchArea = c.search;
    e.AreaText = c.area;
    EXPECT_EQ(e.TitleLine(AreaName), c.title);
    EXPECT_EQ(e.Area(), c.stored);
    std::string error;
    EXPECT_EQ(e.Check(AreaName, error) == FreqEditModel::TField::None, c.accepted);
    EXPECT_EQ(error, c.accepted ? "" : "Invalid File Conference Number");
  }

  // Unchecking the area search on an area record makes it a specification record.
  TFreqDirRec r = fresh;
  r.FileArea = 3;
  FreqEditModel e = FreqEditModel::From(r);
  EXPECT_TRUE(e.SearchArea);
  EXPECT_EQ(e.AreaText, "3");
  e.SetSearchArea(false);
  EXPECT_EQ(e.AreaText, "");
  e.StoreInto(r);
  EXPECT_EQ(r.FileArea, kFreqUseFileSpec);

  for (auto [answer, stored] : {std::pair<const char*, const char*>{"*:*/*", "WORLD"},
                                {"*:*/*.*", "WORLD"},
                                {"2:*/*", "2:*/*"},
                                {"2:200/1", "2:200/1"}})
    EXPECT_EQ(FreqEditModel::GroupFromDialog(answer), stored);
}

TEST_F(FileRequestSetup, OptionsAtTheirOffsets) {
  FileRequestSetupModel m(sys);
  m.Open(doc->Config());
  m.Options.AllowRequests = true;
  m.Options.SessionFiles = "10";
  m.Options.SessionBytes = "2000000";
  m.Options.DailyFiles = "x7";  // no number: 0
  m.Options.DailyBytes = "";
  m.Options.MinSpeed = "33600";
  m.Options.SendReports = m.Options.MultiplePaths = m.Options.Wildcards = true;
  TKZConfig cfg = doc->Config();
  m.StoreOptions(cfg);
  const auto* b = reinterpret_cast<const uint8_t*>(&cfg);
  auto i32 = [b](size_t at) {
    int32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
  };
  EXPECT_EQ(b[3425], 1);
  EXPECT_EQ(i32(3426), 10);
  EXPECT_EQ(i32(3430), 2000000);
  EXPECT_EQ(i32(3434), 0);
  EXPECT_EQ(i32(3438), 0);
  EXPECT_EQ(i32(3442), 33600);
  EXPECT_EQ(b[3446], 1);
  EXPECT_EQ(b[3447], 1);
  EXPECT_EQ(b[3448], 1);
  // Saved to KZCFG.STD and read back as the options of the next opening.
  std::string why;
  ASSERT_TRUE(WriteConfigFile(sys + "KZCFG.STD", cfg, &why)) << why;
  const std::string file = kztest::ReadFile(sys + "KZCFG.STD");
  ASSERT_GE(file.size(), 3449u);
  EXPECT_EQ(file.substr(3425, 24), std::string(reinterpret_cast<const char*>(b) + 3425, 24));
  const TFreqOptions back = TFreqOptions::From(cfg);
  EXPECT_EQ(back.SessionFiles, "10");
  EXPECT_EQ(back.DailyFiles, "0");
  EXPECT_EQ(back.MinSpeed, "33600");
}

TEST_F(FileRequestSetup, TemplateWrittenOnlyWhenEdited) {
  const std::string tpl = sys + "FREQRESP.TPL";
  {
    FileRequestSetupModel m(sys);
    m.Open(doc->Config());
    ASSERT_TRUE(m.Save().Ok);
    EXPECT_FALSE(fs::exists(tpl)) << "created without an edit";
  }
  kztest::WriteFile(tpl, "Hello %rsysop\r\n%result\r\n");
  const auto old = fs::last_write_time(tpl) - std::chrono::hours(1);
  fs::last_write_time(tpl, old);
  {
    FileRequestSetupModel m(sys);
    m.Open(doc->Config());
    EXPECT_EQ(m.TemplateMemoText(), "Hello %rsysop\n%result");
    ASSERT_TRUE(m.Save().Ok);
    EXPECT_EQ(fs::last_write_time(tpl), old) << "touched without an edit";
    m.SetTemplateMemoText("Hello %rsysop\n%result\nBye");
    ASSERT_TRUE(m.Save().Ok);
  }
  EXPECT_EQ(kztest::ReadFile(tpl), "Hello %rsysop\r\n%result\r\nBye\r\n");
}

// The window offscreen: its pages, the grids (no password shown), the editors
// through the seams, Help by page, Cancel, and OK writing both tables.
TEST_F(FileRequestSetup, Window) {
  {
    FileRequestSetupModel m(sys);
    m.Open(doc->Config());
    WriteTwoPaths(m);
    TMagicRec hello{};
    MagicEditModel me;
    me.MagicName = "HELLO";
    me.FileSpec = root + "PUB/hello.txt";
    me.Password = "Secret1234";
    me.StoreInto(hello);
    m.Magic().Rows().Add(hello);
    ASSERT_TRUE(m.Save().Ok);
  }
  doc->Config().FreqMinSpeed = 31200;  // a rate the list does not have
  doc->Config().FreqSessionFiles = 25;
  EXPECT_NE(FindSetupDialog("FileRequest1Click"), nullptr);  // the menu item is enabled
  TFileRequestSetupForm form(*doc, sys, AreaName);
  EXPECT_EQ(form.windowTitle(), "File Request Setup");
  ASSERT_EQ(form.PageControl1->count(), 4);
  const char* pages[] = {"Options", "Request Paths", "Magic Names", "Response Template"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(form.PageControl1->tabText(i).toStdString(), pages[i]);
  EXPECT_EQ(form.PageControl1->currentWidget(), form.OptionsPage);
  EXPECT_EQ(form.eMinSpeed->currentText(), "31200");
  EXPECT_EQ(form.eSessionFiles->text(), "25");
  EXPECT_EQ(Cell(form.FreqGrid, 0, 2), "Public Files");
  EXPECT_EQ(Cell(form.FreqGrid, 1, 0), "---");
  EXPECT_EQ(Cell(form.MagicGrid, 0, 1), "********");
  for (QTableWidget* g : {form.FreqGrid, form.MagicGrid})
    for (int r = 0; r < g->rowCount(); ++r)
      for (int c = 0; c < g->columnCount(); ++c) {
        EXPECT_EQ(Cell(g, r, c).find("Pw12345678"), std::string::npos);
        EXPECT_EQ(Cell(g, r, c).find("Secret1234"), std::string::npos);
      }

  const std::string shots = kztest::ShotsDir("config");
  const char* files[] = {"File_Request_Setup_Options", "File_Request_Setup_Request_Paths",
                         "File_Request_Setup_Magic_Names", "File_Request_Setup_Response_Template"};
  form.TemplateMemo->setPlainText("Files requested by %rsysop (%raddr):\n%result\n-- Tarnhaven");
  form.TemplateMemo->document()->setModified(false);
  form.resize(700, 420);
  for (int i = 0; i < 4; ++i) {
    form.PageControl1->setCurrentIndex(i);
    ASSERT_TRUE(form.grab().save(QString::fromStdString(shots + "/" + files[i] + ".png"), "PNG"));
  }

  // Help opens the page shown, and each page exists.
  const int helps[] = {34100, 34200, 34300, 34400};
  for (int i = 0; i < 4; ++i) {
    form.PageControl1->setCurrentIndex(i);
    const int before = HelpRequestCount();
    form.HelpBtnClick();
    ASSERT_EQ(HelpRequestCount(), before + 1);
    EXPECT_EQ(LastHelpRequest().Topic, std::to_string(helps[i]));
  }
  for (int context : {34000, 34100, 34200, 34300, 34400})
    EXPECT_TRUE(ResolveHelp(HelpDocsDir(), kConfigHelpFile, std::to_string(context)).Exact) << context;

  {
    // A new request path typed into the editor; a new magic name without a
    // file specification is refused, then cancelled.
    kztest::GuiSeams s("config", "OK", "eFileSpec=/srv/files/*.ZIP;ePassword=abc");
    form.PathNewButtonClick();
    EXPECT_NE(s.Log().find("New File Request Record"), std::string::npos) << s.Log();
  }
  ASSERT_EQ(form.FreqGrid->rowCount(), 3);
  EXPECT_EQ(Cell(form.FreqGrid, 2, 0), "---");
  EXPECT_EQ(Cell(form.FreqGrid, 2, 2), "/srv/files/*.ZIP");
  {
    kztest::GuiSeams s("config", "OK,OK", "eMagicName=files;eFileSpec=");
    form.MagicNewButtonClick();
    EXPECT_NE(s.Log().find("No File Specification Defined"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(form.Model().Magic().Rows().Count(), 1);
  {
    // Enter on a row edits it, as a double click does; the password stays hidden there.
    kztest::GuiSeams s("config", "Cancel,Cancel");
    form.FreqGrid->setCurrentCell(0, 0);
    QTest::keyClick(form.FreqGrid, Qt::Key_Return);
    form.MagicGrid->setCurrentCell(0, 0);
    QTest::keyClick(form.MagicGrid, Qt::Key_Enter);
    EXPECT_NE(s.Log().find("Edit File Request Record"), std::string::npos) << s.Log();
    EXPECT_NE(s.Log().find("Edit Magic Name File Request Record"), std::string::npos) << s.Log();
  }
  {
    kztest::GuiSeams s("config", "Yes");
    form.FreqGrid->setCurrentCell(0, 0);
    form.PathDeleteButtonClick();
    EXPECT_NE(s.Log().find("Delete this File Request Record?"), std::string::npos) << s.Log();
  }
  form.eDailyFiles->setText("100");
  ASSERT_TRUE(form.FormClose());
  EXPECT_EQ(doc->Config().FreqDailyFiles, 100);
  EXPECT_EQ(doc->Config().FreqMinSpeed, 31200);
  EXPECT_FALSE(fs::exists(sys + "FREQRESP.TPL")) << "the memo was not edited";
  const std::string freq = kztest::ReadFile(sys + "KZFREQ.DAT");
  ASSERT_EQ(freq.size(), 2 * sizeof(TFreqDirRec));
  TFreqDirRec last;
  std::memcpy(&last, freq.data() + 302, sizeof last);
  EXPECT_EQ(last.FileSpec.str(), "/srv/files/*.ZIP");
  EXPECT_EQ(last.Password.str(), "abc");
  EXPECT_EQ(last.GroupAddr.str(), "WORLD");
  EXPECT_EQ(last.FileArea, kFreqUseFileSpec);

  // Cancel writes nothing.
  TFileRequestSetupForm again(*doc, sys, AreaName);
  {
    kztest::GuiSeams s("config", "Yes");
    again.PathDeleteButtonClick();
  }
  again.TemplateMemo->setPlainText("changed");
  again.reject();
  EXPECT_EQ(kztest::ReadFile(sys + "KZFREQ.DAT"), freq);
  EXPECT_FALSE(fs::exists(sys + "FREQRESP.TPL"));
}

// The request path editor offscreen: password echo, the two modes, the
// refused area number, the address dialog's WORLD.
TEST_F(FileRequestSetup, RequestPathEditor) {
  THostLists host;
  TFreqEditForm edit(AreaName, host);
  TFreqDirRec r = FileRequestSetupModel::NewPathRecord();
  r.FileArea = 3;
  r.Password = "Pw12345678";
  edit.setWindowTitle("Edit File Request Record");
  edit.Show(FreqEditModel::From(r));
  EXPECT_EQ(edit.ePassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(edit.lTitle->text(), "(3) Public Files");
  EXPECT_TRUE(edit.eArea->isEnabled());
  EXPECT_FALSE(edit.eFileSpec->isEnabled());
  const std::string shots = kztest::ShotsDir("config");
  edit.resize(edit.sizeHint());
  ASSERT_TRUE(edit.grab().save(QString::fromStdString(shots + "/Edit_File_Request_Record.png"), "PNG"));

  edit.eArea->setText("7");
  edit.eAreaChange();
  EXPECT_EQ(edit.lTitle->text(), "Undefined File Conference");
  {
    kztest::GuiSeams s("config", "OK");
    EXPECT_FALSE(edit.FormCloseQuery());
    EXPECT_NE(s.Log().find("Invalid File Conference Number"), std::string::npos) << s.Log();
  }
  edit.cbSearchArea->click();
  EXPECT_EQ(edit.eArea->text(), "");
  EXPECT_EQ(edit.lTitle->text(), "Use File Specification");
  EXPECT_TRUE(edit.eFileSpec->isEnabled());
  EXPECT_TRUE(edit.FormCloseQuery());
  {
    // The address dialog's full wildcard (its "WORLD" box) is stored as WORLD.
    kztest::GuiSeams s("config", "OK", "eZone=*;eNet=*;eNode=*");
    edit.eGroupAddress->setText("2:200/1");
    edit.eGroupAddressDblClick();
    EXPECT_NE(s.Log().find("Enter Group Address"), std::string::npos) << s.Log();
  }
  EXPECT_EQ(edit.eGroupAddress->text(), "WORLD");
  {
    // A mask longer than the record holds is refused, never cut.
    kztest::GuiSeams s("config", "OK,OK", "eZone=2;eNet=200;eNode=*;eDomain=averyverylongdomainname");
    edit.eGroupAddressDblClick();
    EXPECT_NE(s.Log().find("Group Address too long (at most 25 characters): 2:200/*.*@averyverylongdomainname"),
              std::string::npos)
        << s.Log();
  }
  EXPECT_EQ(edit.eGroupAddress->text(), "WORLD");
  edit.Fields().StoreInto(r);
  EXPECT_EQ(r.FileArea, kFreqUseFileSpec);
  EXPECT_EQ(r.GroupAddr.str(), "WORLD");
}

// ---- the request processor reads what was written ---------------------------------------

class FileRequestReadBack : public FileRequestSetup {
 protected:
  void SetUp() override {
    FileRequestSetup::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(root + "PUB");
    fs::create_directories(root + "WORK");
    kztest::WriteFile(root + "PUB/README.TXT", "read me\r\n");
    TKZConfig& cfg = doc->Config();
    cfg.MainAddr = StrToFullAddr("2:240/1");
    cfg.WorkPath.assign(root + "WORK/");
  }
  // The window's OK: the options into the configuration, which is saved.
  void Save(FileRequestSetupModel& m) {
    m.Options.AllowRequests = true;
    m.Options.Wildcards = true;
    ASSERT_TRUE(m.Save().Ok);
    m.StoreOptions(doc->Config());
    std::string why;
    ASSERT_TRUE(WriteConfigFile(sys + "KZCFG.STD", doc->Config(), &why)) << why;
  }
  int Kzfreq(std::vector<std::string> args, std::string& out) {
    args.insert(args.begin(), {std::string(KZ_BIN_DIR) + "/kzfreq", "--node", "1", "--from", "2:240/5"});
    return cfgtest::RunProgram(root, args, &out);
  }
};

// A request directory, and a path only secured sessions may use.
TEST_F(FileRequestReadBack, RequestDirectoryAndSecuredOnly) {
  FileRequestSetupModel m(sys);
  m.Open(doc->Config());
  FreqEditModel open = FreqEditModel::From(FileRequestSetupModel::NewPathRecord());
  open.FileSpec = root + "PUB/*.*";
  TFreqDirRec r = FileRequestSetupModel::NewPathRecord();
  open.StoreInto(r);
  m.Paths().Add(r);
  fs::create_directories(root + "SECRET");
  kztest::WriteFile(root + "SECRET/PRIVATE.ZIP", "for secured sessions");
  FreqEditModel secured = FreqEditModel::From(FileRequestSetupModel::NewPathRecord());
  secured.FileSpec = root + "SECRET/*.*";
  secured.SecuredOnly = true;
  TFreqDirRec s = FileRequestSetupModel::NewPathRecord();
  secured.StoreInto(s);
  m.Paths().Add(s);
  Save(m);

  std::string out;
  EXPECT_EQ(Kzfreq({"README.TXT"}, out), 0) << out;
  EXPECT_NE(out.find("file: " + root + "PUB/README.TXT\n"), std::string::npos) << out;
  EXPECT_EQ(Kzfreq({"PRIVATE.ZIP"}, out), 1) << out;
  EXPECT_EQ(out.find("file: "), std::string::npos) << "a secured-only path served an unsecured session: " << out;
  EXPECT_EQ(Kzfreq({"--secured", "PRIVATE.ZIP"}, out), 0) << out;
  EXPECT_NE(out.find("file: " + root + "SECRET/PRIVATE.ZIP\n"), std::string::npos) << out;
}

// A host file area chosen by number against a host server: the editor's check
// and the grid name come from the host, and kzfreq finds the file there.
TEST_F(FileRequestReadBack, HostFileArea) {
  hosttest::MakeHostTestDir();
  hosttest::SetRegistryText("SystemPassword", "tarn-secret");
  hosttest::LocalServer srv;
  std::string seed = hosttest::StandardSeed(srv.dir, qopw::HashPassword14(std::string("oldpass")));
  seed.insert(seed.rfind('}'), R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 0, "name": "Uploads", "dir": "areas/up", "group": 0},
                 {"number": 1, "name": "Nodelists", "dir": "areas/nl", "group": 0},
                 {"number": 2, "name": "Archives", "dir": "areas/arc", "group": 0},
                 {"number": 3, "name": "Public Files", "dir": "areas/pub", "group": 0}]
)");
  hosttest::WriteFile(srv.dir + "/seed.json", seed);
  ASSERT_EQ(srv.Start(), "");
  hosttest::AimAt(srv);
  struct Unaim {
    ~Unaim() {
      if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
      QosrvDisconnect();
      SetBrakkenThreadContext(nullptr);
      hosttest::Unaim();
    }
  } unaim;
  ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
  const std::string areaDir = srv.dir + "/data/files/areas/pub/";
  fs::create_directories(areaDir);
  kztest::WriteFile(areaDir + "HOSTFILE.ZIP", "from the host");
  TFullFileRecord full{};
  full.File.Area = 3;
  std::snprintf(full.File.FileName, sizeof full.File.FileName, "%s", "HOSTFILE.ZIP");
  full.File.Size = 13;
  ASSERT_EQ(AddFileRec(&full), 1) << std::hex << plat::GetLastError();

  const TFileAreaNamer host = [](int32_t a) { return HostFileAreaName(a); };
  FileRequestSetupModel m(sys);
  m.Open(doc->Config());
  FreqEditModel e = FreqEditModel::From(FileRequestSetupModel::NewPathRecord());
  e.SetSearchArea(true);
  e.AreaText = "9";
  std::string error;
  EXPECT_EQ(e.Check(host, error), FreqEditModel::TField::Area) << "the host has no area 9";
  e.AreaText = "3";
  EXPECT_EQ(e.TitleLine(host), "(3) Public Files");
  ASSERT_EQ(e.Check(host, error), FreqEditModel::TField::None) << error;
  TFreqDirRec r = FileRequestSetupModel::NewPathRecord();
  e.StoreInto(r);
  m.Paths().Add(r);
  EXPECT_EQ(m.PathRowTexts(1, host)[2], "Public Files");
  Save(m);

  {
    // "&Browse" lists the host's areas with the current one chosen.
    THostLists lists;
    TFreqEditForm edit(host, lists);
    edit.Show(FreqEditModel::From(r));
    edit.eArea->setText("1");
    kztest::GuiSeams s("config", "OK");
    edit.BrowseButtonClick();
    EXPECT_NE(s.Log().find("Select Brakken File Conference | (00001) Nodelists | OK"), std::string::npos)
        << s.Log();
    EXPECT_EQ(edit.eArea->text(), "1");
    EXPECT_EQ(edit.lTitle->text(), "(1) Nodelists");
    EXPECT_TRUE(edit.FormCloseQuery());
  }

  std::string out;
  EXPECT_EQ(Kzfreq({"HOSTFILE.ZIP"}, out), 0) << out;
  EXPECT_NE(out.find("file: qo:\\file\\area(3)\\HOSTFILE.ZIP\n"), std::string::npos) << out;
}

}  // namespace

// The node manager end to end: in a kzinit installation against qoserver, a
// node added and linked in the node manager's windows (in this process) is the
// node the real kzmail tosses for and answers areafix for: its packet password
// lets its mail into the host, a wrong one sets the packet aside, and its
// areafix level decides whether it may link an echo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTableView>

#include <filesystem>
#include <string>

#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "common/qoapi.h"
#include "config/core/secsetup.h"
#include "config/duallistdlg.h"
#include "config/nodeeditform.h"
#include "config/nodemgrform.h"
#include "databases/elinkdb.h"
#include "gui/tests/guiapp.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "tests/support/guiseams.h"
#include "tests/support/mailenv.h"

namespace fs = std::filesystem;
using hosttest::RunResult;
using kztest::GuiSeams;

namespace {

const std::string kWork = mailenv::WorkRoot();
const char* const kNode = "2:200/2";
const char* const kOurs = "99:1/999";

class TestNodeMgr : public TNodeMgrForm {
 public:
  using TNodeMgrForm::TNodeMgrForm;
  std::function<void(TNodeMgrEditForm&)> OnEditor;
  std::function<void(TEditNodeDualLinkForm&)> OnLinks;

 protected:
  int ExecEditor(TNodeMgrEditForm& e) override {
    if (OnEditor) OnEditor(e);
    return TNodeMgrForm::ExecEditor(e);
  }
  int ExecLinks(TEditNodeDualLinkForm& l) override {
    if (OnLinks) OnLinks(l);
    return TNodeMgrForm::ExecLinks(l);
  }
};

class NodeManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ASSERT_TRUE(inst.Start()) << inst.Why();
    for (const auto& [k, v] : inst.Env()) setenv(k.c_str(), v.c_str(), 1);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd = cwd;
    ASSERT_EQ(chdir(inst.Root().c_str()), 0);
    ASSERT_TRUE(SetRootDir(inst.Root()));
    ASSERT_TRUE(BtInitStart()) << BtInitError;
    ASSERT_NO_FATAL_FAILURE(inst.DbTools({
        {"echoes", "add", "TEST.ECHO", "conf=2", "level=10"},
        {"echoes", "add", "SECRET.ECHO", "conf=3", "level=50"}}));
    // The operator's names of the two levels.
    SecuritySetupModel labels(SystemDir());
    labels.Load();
    labels.Values = {{"Guest", "10"}, {"Trusted", "50"}};
    ASSERT_TRUE(labels.SaveValues().Ok);
  }
  void TearDown() override {
    BtInitStop();
    if (!oldCwd.empty()) chdir(oldCwd.c_str());
    for (const auto& [k, v] : inst.Env()) unsetenv(k.c_str());
  }
  // A packet from the node to us written by Debian's crashwrite.
  void WritePacket(const std::string& password, const std::string& area, const std::string& toName,
                   const std::string& subject, const std::string& text) {
    kztest::WriteFile(scratch / "text.txt", text + "\n");
    std::vector<std::string> argv{"/usr/bin/crashwrite", "DIR", inst.Path("INBOUND/ECHO"), "FROMNAME", "Node Sysop",
                                  "FROMADDR", kNode, "TONAME", toName, "TOADDR", kOurs, "SUBJECT", subject, "TEXT",
                                  scratch / "text.txt", "PASSWORD", password};
    if (!area.empty()) argv.insert(argv.end(), {"AREA", area, "ORIGIN", "Node 200/2"});
    RunResult r = hosttest::RunProgram(argv, {}, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  RunResult Toss() { return inst.Mail({"TOSS"}); }
  std::string Walk(int conf) {
    RunResult r = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "walk", std::to_string(conf)}, inst.Env());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }
  bool Linked(const std::string& tag) {
    TEchoLinkBase db(SystemDir() + "KZMLINK.DAT");
    TEchoLinkRec r{};
    r.Tag = tag;
    r.Node = StrToAddr(kNode);
    return db.FindLink(r) > 0;
  }
  int RowOf(const TNodeMgrForm& f) {
    for (size_t i = 0; i < f.Model.Rows().size(); ++i)
      if (f.Model.Rows()[i].Address == kNode) return int(i);
    return -1;
  }

  mailenv::Installation inst;
  std::string oldCwd;
  kztest::TempDir scratch{"kzcfgpkt"};
};

TEST_F(NodeManagerEndToEnd, TheNodeTheWindowsMakeIsTheNodeKzmailServes) {
  {
    TestNodeMgr form(SystemDir());
    form.show();
    QApplication::processEvents();
    form.OnEditor = [](TNodeMgrEditForm& e) {
      e.eAddress->setText(kNode);
      e.eSysopName->setText("Node Sysop");
      e.ePktPwd->setText("SECRET");
      e.eAfixPwd->setText("AFIX");
      e.eAfixSec->setCurrentText("Guest");
    };
    {
      GuiSeams s("config", "OK");
      form.NewButtonClick();
    }
    ASSERT_GE(RowOf(form), 0);
    form.Browser->setCurrentIndex(form.Rows->index(RowOf(form), 1));
    form.OnLinks = [](TEditNodeDualLinkForm& l) {
      // SECRET.ECHO needs level 50: only TEST.ECHO is offered.
      ASSERT_EQ(l.SrcList->count(), 1);
      ASSERT_EQ(l.SrcList->item(0)->text(), "TEST.ECHO");
      l.SrcList->setCurrentRow(0);
      l.IncludeBtnClick();
    };
    GuiSeams s("config", "OK");
    form.MailLinkButtonClick();
  }
  ASSERT_TRUE(Linked("TEST.ECHO"));

  // Its mail with the right packet password reaches the echo's conference.
  WritePacket("SECRET", "TEST.ECHO", "All", "Hello from 200/2", "First message");
  RunResult r = Toss();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(Walk(2).find("Hello from 200/2"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << "a password in the log: " << r.output;

  // The same packet with a wrong password is set aside.
  WritePacket("WRONG", "TEST.ECHO", "All", "Not to be tossed", "Second message");
  r = Toss();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Walk(2).find("Not to be tossed"), std::string::npos) << r.output;
  bool asideFound = false;
  for (const auto& e : fs::directory_iterator(inst.Path("BAD/UNSECURE"))) asideFound = asideFound || e.is_regular_file();
  EXPECT_TRUE(asideFound) << r.output;

  // Areafix: SECRET.ECHO is beyond level 10 ... (The installation has no
  // netmail conference: the request itself is kept for the operator, which
  // kzmail's exit code 5 says.)
  WritePacket("SECRET", "", "AreaFix", "AFIX", "+SECRET.ECHO");
  r = Toss();
  ASSERT_EQ(r.exitCode, 5) << r.output;
  EXPECT_FALSE(Linked("SECRET.ECHO")) << r.output;

  // ... until the node's areafix level is raised to 50 in the editor.
  {
    TestNodeMgr form(SystemDir());
    form.show();
    QApplication::processEvents();
    form.Browser->setCurrentIndex(form.Rows->index(RowOf(form), 1));
    form.OnEditor = [](TNodeMgrEditForm& e) { e.eAfixSec->setCurrentText("Trusted"); };
    GuiSeams s("config", "OK");
    form.EditButtonClick();
  }
  ASSERT_TRUE(Linked("TEST.ECHO"));
  WritePacket("SECRET", "", "AreaFix", "AFIX", "+SECRET.ECHO");
  r = Toss();
  ASSERT_EQ(r.exitCode, 5) << r.output;
  EXPECT_TRUE(Linked("SECRET.ECHO")) << r.output;
  RunResult links = inst.DbTool({"links", "list", "SECRET.ECHO"});
  EXPECT_NE(links.output.find(kNode), std::string::npos) << links.output;
}

}  // namespace

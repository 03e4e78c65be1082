// The mail echo manager end to end: in a kzinit installation against qoserver,
// an echo made and linked in the manager's windows (in this process) is the
// echo the real kzmail tosses into its conference and exports with its origin
// line and its own address, as Debian's crashmail, tossing what we send, reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/cfglib.h"
#include "common/crclib.h"
#include "common/kzfuncs.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "common/isam/btinit.h"
#include "common/qoapi.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "config/core/cfgfile.h"
#include "config/core/configdoc.h"
#include "config/core/netsetup.h"
#include "config/core/nodemgr.h"
#include "config/duallistdlg.h"
#include "config/echoimportform.h"
#include "config/echomgrform.h"
#include "config/tests/setupfixture.h"
#include "databases/aliaslib.h"
#include "ftn/tests/crashmail_util.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/mailenv.h"

namespace fs = std::filesystem;
using hosttest::RunResult;

namespace {

const std::string kWork = mailenv::WorkRoot();
// The one linked node: it sends the packets and the TIC, and crashmail later poses as it to read
// the export.
const char* const kNode = "2:200/2";
// An additional address given to the test echo, so that the origin line shows whether the echo's
// own choice was used.
const char* const kEchoAka = "2:201/7";

// Fixture that starts a real installation and joins this process to it as a client. The windows
// run here, the mail programs run as child processes, and both work on the same files.
class EchoManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    // The text opens with a comma because it continues a JSON object begun elsewhere, and it must
    // be set before Start. File area 2 is the one the file echo test fills.
    inst.SeedExtra = R"(,
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 0, "name": "Nodelists", "dir": "areas/nodelists", "group": 0},
                 {"number": 1, "name": "Utilities", "dir": "areas/utils", "group": 0},
                 {"number": 2, "name": "Nodediffs", "dir": "areas/nodediffs", "group": 0}])";
    ASSERT_TRUE(inst.Start()) << inst.Why();
    for (const char* d : {"nodelists", "utils", "nodediffs"})
      fs::create_directories(inst.Root() + "/../data/files/areas/" + d);
    // Child programs are handed inst.Env() explicitly. The code running in this process reads its
    // own environment, so the same values are set here and removed in TearDown.
    for (const auto& [k, v] : inst.Env()) setenv(k.c_str(), v.c_str(), 1);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Kept for TearDown. It stays empty when SetUp stops earlier, and then no directory change is
    // made on the way out.
    oldCwd = cwd;
    ASSERT_EQ(chdir(inst.Root().c_str()), 0);
    ASSERT_TRUE(SetRootDir(inst.Root()));
    // The database layer has to be up before the first base is opened, which the node manager does
    // below.
    ASSERT_TRUE(BtInitStart()) << BtInitError;
    echomgr::EchoManagerModel<echomgr::MailEchoTraits>::Remembered().clear();
    echomgr::EchoManagerModel<echomgr::FileEchoTraits>::Remembered().clear();
    // The network FIDO as the network manager makes it.
    for (uint8_t kind : {1, 2}) {
      TNetworkRec net = netsetup::NewNetworkRec(kind, SystemDir());
      net.Name = "FIDO";
      ASSERT_TRUE(SaveRecordFile(SystemDir() + (kind == 1 ? "KZMNET.DAT" : "KZFNET.DAT"),
                                 std::vector<TNetworkRec>{net}).Ok);
    }
    // The node as the node manager adds it.
    NodeManagerModel nodes(SystemDir());
    ASSERT_TRUE(nodes.Open()) << nodes.OpenError();
    TNodeBookRec node = NodeManagerModel::NewNodeRecord();
    node.Addr = StrToAddr(kNode);
    node.Sysop = "Node Sysop";
    // The passwords must agree with what the node sends later: SECRET in the packets, and ticpw in
    // the TIC, which differs from this one in case.
    node.PacketPwd = "SECRET";
    node.TicPwd = "TICPW";
    ASSERT_TRUE(nodes.AddNode(node).Ok);
    // The echo's own address.
    TAliasRec aka{};
    aka.Addr = StrToFullAddr(std::string(kEchoAka) + "@fidonet");
    aka.AkaNumber = 1;
    // Saved before the document and the windows exist, so the echo editor can offer 2:201/7 in its
    // address list.
    ASSERT_TRUE(SaveRecordFile(SystemDir() + "KZALIAS.DAT", std::vector<TAliasRec>{aka}).Ok);
    doc = std::make_unique<KZConfigDoc>(ui, TConfigDocHost{});
    // As the program: the host describes its conferences after the login.
    ASSERT_TRUE(HostLogin("KZConfig Startup")) << std::hex << plat::GetLastError();
  }
  // Undoes SetUp backwards. GoogleTest calls this even after a fatal failure in SetUp, so the
  // logout is made only if a thread context exists.
  void TearDown() override {
    doc.reset();
    if (GetBrakkenThreadContext()) HostLogout("KZConfig ShutDown");
    QosrvDisconnect();
    BtInitStop();
    if (!oldCwd.empty()) chdir(oldCwd.c_str());
    for (const auto& [k, v] : inst.Env()) unsetenv(k.c_str());
  }
  // "&Node Links" on the echo under the cursor: the node is offered and linked.
  template <typename Form>
  static void LinkTheNode(Form& form) {
    form.ExecLinks = [](TEditNodeDualLinkForm& l) -> int {
      EXPECT_EQ(l.SrcList->count(), 1);
      l.IncAllBtnClick();
      return int(QDialog::Accepted);
    };
    form.NodeLinkButtonClick();
  }
  // Runs the host's own tool as a separate process and returns its listing of the conference, so
  // callers see what the host has stored and not this process's view.
  std::string Walk(int conf) {
    RunResult r = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "walk", std::to_string(conf)}, inst.Env());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }

  setuptest::NoUi ui;
  std::unique_ptr<KZConfigDoc> doc;
  mailenv::Installation inst;
  std::string oldCwd;
  kztest::TempDir scratch{"kzcfgecho"};
};

// Follows one echo through the whole system: made and linked in the windows, filled by a packet
// from the node, then exported and read back by a foreign tosser.
TEST_F(EchoManagerEndToEnd, TheEchoTheManagerMakesIsTossedAndExportedWithItsOptions) {
  {
    TMailEchoMgrForm form(*doc);
    ASSERT_NE(form.Browser, nullptr);
    form.ExecEditor = [](TMailEchoEditForm& e) -> int {
      e.eEcho->setText("TEST.ECHO");
      e.eConf->setText("3");
      e.eConfChange();
      e.eOrigin->setText("Made in KZCONFIG");
      // The list entry may carry more than the address, hence the match on its start. Both a miss
      // (-1) and the first entry (0) fail the check that follows.
      const int aka = e.eAddress->findText(kEchoAka, Qt::MatchStartsWith);
      EXPECT_GT(aka, 0);
      e.eAddress->setCurrentIndex(aka);
      e.cbDupeCRC->setChecked(true);
      e.cbDupeMSGID->setChecked(true);
      e.cbDupePath->setChecked(true);
      {
        // The host's conferences, shown and left.
        kztest::GuiSeams s("config", "Cancel");
        e.BrowseConfButtonClick();
        EXPECT_NE(s.Log().find("Select Brakken Mail Conference"), std::string::npos) << s.Log();
      }
      EXPECT_EQ(e.eConf->text(), "3");
      return e.FormCloseQuery() ? int(QDialog::Accepted) : int(QDialog::Rejected);
    };
    form.NewButtonClick();
    // Works on the echo under the cursor, so it relies on the manager standing on the echo just
    // made. The block then closes the form before other programs read the bases.
    LinkTheNode(form);
  }
  RunResult found = inst.DbTool({"echoes", "find", "TEST.ECHO"});
  ASSERT_EQ(found.exitCode, 0) << found.output;
  RunResult links = inst.DbTool({"links", "list", "TEST.ECHO"});
  ASSERT_NE(links.output.find(kNode), std::string::npos) << links.output;

  // The node's echomail is tossed into conference 3.
  kztest::WriteFile(scratch / "text.txt", "From the node\n");
  // Crashwrite drops a packet straight into the inbound directory. PASSWORD repeats the node's
  // packet password, and AREA selects the echo and so conference 3.
  RunResult w = hosttest::RunProgram(
      {"/usr/bin/crashwrite", "DIR", inst.Path("INBOUND/ECHO"), "FROMNAME", "Node Sysop", "FROMADDR", kNode, "TONAME",
       "All", "TOADDR", "99:1/999", "SUBJECT", "Hello from 200/2", "TEXT", scratch / "text.txt", "PASSWORD", "SECRET",
       "AREA", "TEST.ECHO", "ORIGIN", "Node 200/2"},
      {}, 30000);
  ASSERT_EQ(w.exitCode, 0) << w.output;
  RunResult r = inst.Mail({"TOSS"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(Walk(3).find("Hello from 200/2"), std::string::npos) << r.output;

  // A message posted in the host goes out with the echo's origin and address.
  kztest::WriteFile(scratch / "post.txt", "Hello from the host\n");
  RunResult posted = hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "post", "3", scratch / "post.txt",
                                           "--from", "Sys Op", "--to", "All", "--subject", "From the host"},
                                          inst.Env(), 30000);
  ASSERT_EQ(posted.exitCode, 0) << posted.output;
  r = inst.Mail({"SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string unpacked = scratch / "unpacked";
  fs::create_directories(unpacked);
  int bundles = 0;
  for (const auto& e : fs::directory_iterator(inst.Path("OUTBOUND"))) {
    if (!e.is_regular_file()) continue;
    ++bundles;
    // -j drops paths stored in the archive, so the packets land directly in the unpacked
    // directory, and -o keeps unzip from stopping to ask about an existing file.
    RunResult u = hosttest::RunProgram({"/usr/bin/unzip", "-o", "-j", e.path().string(), "-d", unpacked}, {}, 30000);
    ASSERT_EQ(u.exitCode, 0) << u.output;
  }
  // One message to one linked node must give exactly one bundle.
  ASSERT_EQ(bundles, 1) << r.output;

  // Crashmail as 2:200/2 tosses the packet into its TEST.ECHO area.
  const std::string cm = scratch / "cm";
  for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad", "msg/echo"})
    fs::create_directories(cm + "/" + sub);
  std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
  ASSERT_FALSE(prefs.empty());
  // Turns the stock settings round to the node's side: crashmail's own address 2:5020/1 becomes
  // 2:200/2 and its peer 2:5020/9 becomes 2:201/7, the echo's address. The inner loop replaces
  // each occurrence and continues behind the inserted text, so it never searches what it has just
  // put in.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"@DIR@", cm}, {"2:5020/1", kNode}, {"2:5020/9", kEchoAka}, {"\"MY.ECHO\"", "\"TEST.ECHO\""},
           {"msg/myecho", "msg/echo"}})
    for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size())
      prefs.replace(at, from.size(), to);
  kztest::WriteFile(cm + "/crashmail.prefs", prefs);
  int n = 0;
  for (const auto& p : fs::directory_iterator(unpacked)) {
    char name[16];
    // Gives the packet a regular name such as 00000001.pkt. Its 12 characters and the closing zero
    // fit the 16 bytes.
    std::snprintf(name, sizeof name, "%08x.pkt", ++n);
    fs::copy_file(p.path(), cm + "/in/" + name);
  }
  ASSERT_EQ(n, 1);
  ASSERT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm, cm + "/run.log"), 0)
      << kztest::ReadFile(cm + "/run.log");
  const auto files = crashtest::MsgFiles(cm + "/msg/echo");
  ASSERT_EQ(files.size(), 1u) << kztest::ReadFile(cm + "/crashmail.log");
  const crashtest::StoredMsg m = crashtest::ParseMsgFile(files[0]);
  EXPECT_EQ(m.subject, "From the host");
  // The text searched for ends before the closing bracket, so whatever follows the address in the
  // line is left open.
  EXPECT_NE(m.text.find(" * Origin: Made in KZCONFIG (2:201/7"), std::string::npos) << m.text;
}

// The file counterpart: an echo bound to file area 2 must lead an incoming file into that area,
// with the description from its TIC.
TEST_F(EchoManagerEndToEnd, TheFileEchoTheManagerMakesTakesATicIntoItsArea) {
  {
    TFileEchoMgrForm form(*doc);
    ASSERT_NE(form.Browser, nullptr);
    form.ExecEditor = [](TFileEchoEditForm& e) -> int {
      e.eEcho->setText("NODEDIFF");
      e.eConf->setText("2");
      e.eConfChange();
      return e.FormCloseQuery() ? int(QDialog::Accepted) : int(QDialog::Rejected);
    };
    form.NewButtonClick();
    LinkTheNode(form);
  }
  RunResult found = inst.DbTool({"--file", "echoes", "find", "NODEDIFF"});
  ASSERT_EQ(found.exitCode, 0) << found.output;

  TKZConfig cfg{};
  ASSERT_TRUE(ReadConfigRec(inst.Sys() + "/KZCFG.STD", cfg));
  // The path gets its closing separator here because the file names are simply appended to it.
  const std::string ticIn = AddBackSlash(cfg.TicsInPath.view());
  fs::create_directories(ticIn);
  kztest::WriteFile(ticIn + "NODEDIFF.A12", "diff body");
  // The TIC names the file in lower case while it lies on disk in upper case. The ~ supplies the
  // final inversion of CRC-32 before the value is written as hex.
  kztest::WriteFile(ticIn + "IN1.TIC", "Area NODEDIFF\r\nOrigin 2:200/2\r\nFrom 2:200/2\r\nFile nodediff.a12\r\n"
                                       "Desc Weekly nodediff\r\nCrc " +
                                           LongToHex(~CrcOfStr(32, "diff body")) +
                                           "\r\nPath 2:200/2 1772366400 Sun Mar 01 12:00:00 2026 UTC\r\nPw ticpw\r\n");
  auto env = inst.Env();
  // The clock of kztic is set to the same instant as the Path line, so the result does not depend
  // on the day of the run.
  env["KZ_FAKE_TIME"] = "2026-03-01T12:00:00Z";
  env["TZ"] = "UTC0";
  // env -C starts kztic with the installation root as its current directory.
  RunResult r = hosttest::RunProgram({"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kztic", "TICS"},
                                     env, 60000);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  TFileRecord rec{};
  int32_t pos = 0;
  ASSERT_TRUE(GetFileRecByAreaName(2, "NODEDIFF.A12", &rec, &pos)) << r.output << kztest::ReadFile(inst.Path("KZTIC.LOG"));
  EXPECT_STREQ(rec.Description, "Weekly nodediff");
}

// An AREAS.BBS that Debian's crashexport writes, imported through "&Import"
// into FIDO: its echoes and links are the ones the real kzmail tosses by.
TEST_F(EchoManagerEndToEnd, AnAreasBbsFromCrashexportIsImportedAndTossedInto) {
  const std::string cm = scratch / "cmx";
  fs::create_directories(cm);
  // Three areas with different exports: BAD to nobody, TEST.ECHO to both nodes, OTHER.ECHO to
  // 2:200/3 only. The link checks below rest on these differences.
  kztest::WriteFile(cm + "/p.prefs", "SYSOP \"Test Sysop\"\nLOGFILE \"" + cm + "/log\"\nINBOUND \"" + cm +
                                         "\"\nOUTBOUND \"" + cm + "\"\nTEMPDIR \"" + cm + "\"\nAKA 2:201/1\n"
                                         "NODE 2:200/2 \"\" \"\"\nNODE 2:200/3 \"\" \"\"\n"
                                         "NETMAIL \"NETMAIL\" 2:201/1 MSG \"" + cm + "/net\"\n"
                                         "AREA \"BAD\" 2:201/1 MSG \"" + cm + "/bad\"\n"
                                         "AREA \"TEST.ECHO\" 2:201/1 MSG \"" + cm + "/test\"\nEXPORT 2:200/2 2:200/3\n"
                                         "AREA \"OTHER.ECHO\" 2:201/1 MSG \"" + cm + "/other\"\nEXPORT 2:200/3\n");
  RunResult ex = hosttest::RunProgram({"/usr/bin/crashexport", cm + "/p.prefs", cm + "/full.bbs", "AREASBBS"}, {}, 30000);
  ASSERT_EQ(ex.exitCode, 0) << ex.output;
  // Without its two comment lines and the empty line: the origin line is first.
  std::string bbs = kztest::ReadFile(cm + "/full.bbs");
  // Each pass cuts one line with its newline. With no newline left, npos + 1 wraps to 0 and
  // nothing is erased, and the check below stops the test if the origin line is not in front.
  for (int i = 0; i < 3; ++i) bbs.erase(0, bbs.find('\n') + 1);
  ASSERT_EQ(bbs.substr(0, 15), "Default origin ");
  kztest::WriteFile(cm + "/AREAS.BBS", bbs);
  {
    TMailEchoMgrForm form(*doc);
    ASSERT_TRUE(form.ImportButton->isEnabled());
    ExecEchoImportForm = [&](TNetEchoImportForm& w) {
      w.rbAreasBBS->click();
      w.eAreasBBS->setText(QString::fromStdString(cm + "/AREAS.BBS"));
      w.StartButton->click();
      return int(QDialog::Rejected);
    };
    form.ImportButtonClick();
    // This fixture's TearDown does not clear the hook, and the lambda refers to the local cm, so
    // it is removed here.
    ExecEchoImportForm = nullptr;
  }
  for (const char* tag : {"BAD", "TEST.ECHO", "OTHER.ECHO"}) {
    TMailEchoBase db(SystemDir());
    TMailEchoRec r{};
    ASSERT_GT(db.FindEcho(tag, r), 0) << tag;
    EXPECT_EQ(r.Conference, 0) << tag;  // the first word is a path
    EXPECT_EQ(r.NetName.str(), "FIDO");
  }
  RunResult links = inst.DbTool({"links", "list", "TEST.ECHO"});
  EXPECT_NE(links.output.find("2:200/2"), std::string::npos) << links.output;
  EXPECT_NE(links.output.find("2:200/3"), std::string::npos) << links.output;
  links = inst.DbTool({"links", "list", "OTHER.ECHO"});
  EXPECT_NE(links.output.find("2:200/3"), std::string::npos) << links.output;
  // The counterpart to the checks above: a node of one echo must not spill over into the next.
  EXPECT_EQ(links.output.find("2:200/2"), std::string::npos) << links.output;
  {
    TNBBase nodes(SystemDir());
    TNodeBookRec n{};
    EXPECT_GT(nodes.FindNode("2:200/2", n), 0);
    EXPECT_EQ(n.PacketPwd.str(), "SECRET");  // an existing node stays as it was
    // This node was not in the node book before, so the import itself must have added it.
    EXPECT_GT(nodes.FindNode("2:200/3", n), 0);
  }
  EXPECT_NE(kztest::ReadFile(inst.Root() + "/IMPORT.LOG").find("Network: FIDO Echo OTHER.ECHO Node 2:200/3"),
            std::string::npos);

  kztest::WriteFile(scratch / "text.txt", "Imported and tossed\n");
  RunResult w = hosttest::RunProgram(
      {"/usr/bin/crashwrite", "DIR", inst.Path("INBOUND/ECHO"), "FROMNAME", "Node Sysop", "FROMADDR", kNode, "TONAME",
       "All", "TOADDR", "99:1/999", "SUBJECT", "Into conference 0", "TEXT", scratch / "text.txt", "PASSWORD", "SECRET",
       "AREA", "TEST.ECHO", "ORIGIN", "Node 200/2"},
      {}, 30000);
  ASSERT_EQ(w.exitCode, 0) << w.output;
  RunResult r = inst.Mail({"TOSS"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The imported echo has conference 0, so that is where its message must turn up.
  EXPECT_NE(Walk(0).find("Into conference 0"), std::string::npos) << r.output;
}

}  // namespace

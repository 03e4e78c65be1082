// End to end with a real peer: a stored netmail queued in KZOBNET.DAT is edited
// from the queue manager to another node, and Debian's crashmail, whose NETMAIL
// area is the directory of that message, then routes and packs it as edited.
#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QCheckBox>
#include <QLineEdit>
#include <cstring>
#include <filesystem>

#include "common/attrlib.h"
#include "dataproc/queeditform.h"
#include "dataproc/quemgrform.h"
#include "engine/makefido.h"
#include "ftn/tests/crashmail_util.h"
#include "ftn/tests/ftn_test_util.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

class QuietQueMgr : public TQueMgrForm {
 public:
  using TQueMgrForm::TQueMgrForm;
  std::vector<std::string> shown;
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
  bool AskWarningYesNo(const std::string&) override { return false; }
};

struct ScriptGuard {
  explicit ScriptGuard(void (*s)(QDialog&)) { SetQueEditScript(s); }
  ~ScriptGuard() { SetQueEditScript(nullptr); }
};

bool g_scripted = false;

// The operator sends the message to 2:200/3 directly, the file killed when sent.
void RouteToNode3(QDialog& d) {
  g_scripted = true;
  d.findChild<QLineEdit*>("eToAddress")->setText("2:200/3");
  d.findChild<QCheckBox*>("cbDirect")->setChecked(true);
  d.findChild<QRadioButton*>("rbKillFile")->setChecked(true);
  for (auto* b : d.findChildren<QPushButton*>())
    if (b->text() == "OK") b->click();
}

}  // namespace

TEST(QueEditCrashmail, EditedNetmailIsRoutedByCrashmailToTheNewNode) {
  TestApp();
  ftntest::SysDir sys;
  ASSERT_TRUE(crashtest::RunPeer({"crashmail", "VERSION"}, sys.path(), sys / "v.log") >= 0)
      << "crashmail is missing: run scripts/deps.sh";

  // Crashmail is 2:200/1 here, with routes to both nodes: a message that kept its
  // old destination would go to 2:200/2.
  const std::string cm = sys / "cm";
  for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad", "msg/myecho"})
    fs::create_directories(cm + "/" + sub);
  std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
  ASSERT_FALSE(prefs.empty());
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size())
      prefs.replace(at, from.size(), to);
  };
  replaceAll("@DIR@", cm);
  replaceAll("2:5020/1", "2:200/1");
  replaceAll("2:5020/9", "2:200/2");
  prefs += "NODE 2:200/3 \"\" \"\"\n";
  prefs += "ROUTE \"2:200/2\" \"2:200/2\" 2:200/1\n";
  prefs += "ROUTE \"2:200/3\" \"2:200/3\" 2:200/1\n";
  kztest::WriteFile(cm + "/crashmail.prefs", prefs);
  const std::string netmail = cm + "/msg/netmail";
  kztest::WriteFile(netmail + "/1.msg", std::string(190, '\0'));  // crashmail's high-water mark

  // The stored message as the writer makes it, a normal one: INTL and MSGID.
  kztest::WriteFile(sys / "body.txt", "Routed by the editor.\r\n");
  TMakeFidoParams p;
  p.FromName = "Our Sysop";
  p.ToName = "Sysop";
  p.Subject = "Peer edit";
  p.OrigAddrText = "2:200/1";
  p.DestAddrText = "2:200/2";
  p.TextFileName = sys / "body.txt";
  p.MsgFileName = netmail + "/2.msg";
  p.WriteIntl = true;
  p.WriteMsgId = true;
  p.WriteFlags = true;
  p.Private = true;
  ASSERT_EQ(MakeFidoMsg(p), kFidoMsgWritten);
  const std::string before = kztest::ReadFile(netmail + "/2.msg");
  ASSERT_NE(before.find("\x01INTL 2:200/2 2:200/1\r\n"), std::string::npos);
  ASSERT_EQ(before.find("\x01" "FLAGS"), std::string::npos);

  // Its queue entry.
  TNetQueRec entry{};
  entry.MsgNum = 2;
  entry.Orig = TFtnAddr{2, 200, 1, 0};
  entry.Dest = TFtnAddr{2, 200, 2, 0};
  entry.Flags = 0;
  kztest::WriteFile(sys / kNetQueueFile, std::string(reinterpret_cast<const char*>(&entry), sizeof entry));

  // The queue manager's Edit on the netmail page, the editor scripted to OK.
  TKZConfig cfg{};
  QuietQueMgr form(sys.path(), cfg);
  TNetMsgAccess access;
  access.NetmailPath = netmail;
  TQueEditors editors;
  editors.Net = [&form, access](TNetQueRec& rec) { return EditNetQueRec(rec, access, &form); };
  form.SetEditors(editors);
  form.ShowQueue(kQueNet);
  ASSERT_EQ(form.Rows(kQueNet).size(), 1u);
  form.SelectRow(kQueNet, 0);
  {
    ScriptGuard g(RouteToNode3);
    g_scripted = false;
    form.EditClick();
  }
  ASSERT_TRUE(g_scripted);
  EXPECT_TRUE(form.shown.empty()) << form.shown.front();

  const std::string queue = kztest::ReadFile(sys / kNetQueueFile);
  ASSERT_EQ(queue.size(), sizeof(TNetQueRec));
  TNetQueRec now{};
  std::memcpy(&now, queue.data(), sizeof now);
  EXPECT_EQ(now.Dest, (TFtnAddr{2, 200, 3, 0}));
  EXPECT_EQ(now.Flags, uint32_t{kMailDirect | kMailKillFile});
  const std::string edited = kztest::ReadFile(netmail + "/2.msg");
  EXPECT_NE(edited.find("\x01INTL 2:200/3 2:200/1\r\n"), std::string::npos) << edited.substr(190);
  EXPECT_NE(edited.find("\x01" "FLAGS KFS DIR\r\n"), std::string::npos) << edited.substr(190);

  // The peer scans its NETMAIL area and routes the message as edited.
  ASSERT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "SCAN"}, cm, cm + "/run.log"), 0)
      << kztest::ReadFile(cm + "/run.log");
  const std::string log = kztest::ReadFile(cm + "/crashmail.log");
  EXPECT_NE(log.find("Routing message to 2:200/3.0"), std::string::npos) << log;
  EXPECT_EQ(log.find("Routing message to 2:200/2.0"), std::string::npos) << log;
  std::string pkt;
  for (const auto& e : fs::directory_iterator(cm + "/outbound"))
    if (e.path().filename().string().rfind("00c80003.", 0) == 0) pkt = e.path();
  ASSERT_FALSE(pkt.empty()) << log;
  const std::string data = kztest::ReadFile(pkt);
  EXPECT_NE(data.find("\x01INTL 2:200/3 2:200/1\r"), std::string::npos) << data;
  EXPECT_NE(data.find("\x01" "FLAGS KFS DIR\r"), std::string::npos) << data;
  EXPECT_NE(data.find(std::string("Sysop\0Our Sysop\0Peer edit\0", 26)), std::string::npos);
}

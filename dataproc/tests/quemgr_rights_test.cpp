// The queue manager window against a host server in this process, under the
// logins its programs use: the system login, the sysop, and an ordinary user (as
// in the tools program once its Editor command logged one in). The host refuses
// an ordinary user the kill or change of a netmail it did not write; the queue
// entry then stays as it was and the window and the log say why.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLineEdit>
#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>
#include <cstring>

#include "common/attrlib.h"
#include "common/querecs.h"
#include "dataproc/queeditform.h"
#include "dataproc/quemgrform.h"
#include "dataproc/tests/dphost.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "ftn/tests/ftn_test_util.h"
#include "gui/tests/guiapp.h"
#include "tests/support/kztest.h"

namespace {

constexpr int32_t kNetConf = 1;
constexpr int32_t kSysopId = 1;
constexpr int32_t kAnnId = 3;

enum Login { kSystem, kSysop, kAnn };
const char* LoginName(Login l) { return l == kSystem ? "system" : l == kSysop ? "sysop" : "ordinary user"; }

class TestQueMgr : public TQueMgrForm {
 public:
  using TQueMgrForm::TQueMgrForm;
  std::vector<std::string> shown;
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
  bool AskWarningYesNo(const std::string&) override { return true; }  // "Permanently Kill Message?"
};

// What the editor script does: the controls it sets, and what it saw.
struct EditPlan {
  std::string toAddress;  // empty: left alone
  bool lock = false;
  std::string refusal;  // the error a refused OK left; the script then cancels
};
EditPlan g_plan;

QPushButton* Button(QDialog& d, const char* text) {
  for (auto* b : d.findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

void RunPlan(QDialog& d) {
  if (!g_plan.toAddress.empty()) d.findChild<QLineEdit*>("eToAddress")->setText(QString::fromStdString(g_plan.toAddress));
  if (g_plan.lock) d.findChild<QCheckBox*>("cbLocked")->setChecked(true);
  Button(d, "OK")->click();
  if (d.result() == QDialog::Accepted) return;
  g_plan.refusal = QueEditLastError();
  Button(d, "Cancel")->click();
}

struct ScriptGuard {
  ScriptGuard() { SetQueEditScript(RunPlan); }
  ~ScriptGuard() { SetQueEditScript(nullptr); }
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class QueMgrRights : public dptest::HostTest {
 protected:
  void SetUp() override {
    TestApp();
    ASSERT_NO_FATAL_FAILURE(StartHost(R"([{"number": 0, "name": "General", "mail_type": 0, "group": 0},
                  {"number": 1, "name": "Netmail", "mail_type": 1, "group": 0}])",
                                      R"(,
    {"id": 3, "name": "Ann Other", "password": "annpass"})"));
    ctx_[kSystem] = GetBrakkenThreadContext();
    const std::pair<int32_t, const char*> users[] = {{kSysopId, "hello"}, {kAnnId, "annpass"}};
    for (int i = 0; i < 2; ++i) {
      SetBrakkenThreadContext(nullptr);
      ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
      TUserRecord rec{};
      ASSERT_EQ(LoginUser(users[i].first, users[i].second, &rec), 1) << std::hex << plat::GetLastError();
      ctx_[kSysop + i] = GetBrakkenThreadContext();
    }
    As(kSystem);
    cfg_.NetmailConference = kNetConf;
  }
  void TearDown() override {
    for (Login l : {kSysop, kAnn}) {
      if (!ctx_[l]) continue;
      SetBrakkenThreadContext(ctx_[l]);
      BrakkenServerDeleteContext();
    }
    SetBrakkenThreadContext(ctx_[kSystem]);
    HostTest::TearDown();
  }
  void As(Login l) { SetBrakkenThreadContext(ctx_[l]); }

  // A public netmail written by user FROMID (0: tossed, no user), posted by the
  // system login; its number.
  int32_t Post(int32_t fromId) {
    As(kSystem);
    TMsgHeader h = NewHeader(kNetConf, fromId == kAnnId ? "Ann Other" : "Sys Op", "Far Away", "netmail");
    h.From.UserId = fromId;
    h.FtnOrig = THostFtnAddr{2, 200, 1, 0};
    h.FtnDest = THostFtnAddr{2, 200, 2, 0};
    h.FidoFlags = kMailImmed;
    EXPECT_EQ(AddMessage(&h, "Text\r"), 1) << std::hex << plat::GetLastError();
    return h.MessageNumber;
  }
  // The host header of message NUMBER, read by the system login; false when gone.
  bool Header(int32_t number, TMsgHeader& h) {
    As(kSystem);
    const int32_t id = GetMsgIdFromNumber(kNetConf, number);
    return id > 0 && GetMessageById(kNetConf, id, &h) == 1;
  }
  // The queue of one entry for host message NUMBER; the window on it, on the netmail page.
  void Queue(int32_t number) {
    TNetQueRec rec{};
    rec.MsgNum = number;
    rec.InHost = 1;
    rec.Flags = kMailImmed;
    rec.Orig = TFtnAddr{2, 200, 1, 0};
    rec.Dest = TFtnAddr{2, 200, 2, 0};
    kztest::WriteFile(sys_ / kNetQueueFile, std::string(reinterpret_cast<const char*>(&rec), sizeof rec));
    form_ = std::make_unique<TestQueMgr>(sys_.path(), cfg_);
    log_.clear();
    InstallQueueEditors(*form_, cfg_, [] { return GetBrakkenThreadContext() != nullptr; },
                        [this](const std::string& line) { log_.push_back(line); });
    form_->ShowQueue(kQueNet);
    form_->SelectRow(kQueNet, 0);
  }
  std::string QueueBytes() { return kztest::ReadFile(sys_ / kNetQueueFile); }

  ftntest::SysDir sys_;
  TKZConfig cfg_{};
  std::unique_ptr<TestQueMgr> form_;
  std::vector<std::string> log_;
  THostContext ctx_[3] = {};
};

}  // namespace

// "Delete" answered Yes to "Permanently Kill Message?": the author, the sysop and
// the system login kill the message; an ordinary user who did not write it is
// refused, and then the entry is not removed (the message would stay unsent).
TEST_F(QueMgrRights, NetmailKillUnderEachLogin) {
  struct Case {
    Login login;
    int32_t writer;
    bool killed;
  };
  const Case cases[] = {
      {kAnn, kSysopId, false}, {kAnn, 0, false}, {kAnn, kAnnId, true}, {kSysop, kAnnId, true}, {kSystem, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(LoginName(c.login)) + " kills the message of user " + std::to_string(c.writer));
    const int32_t number = Post(c.writer);
    Queue(number);
    const std::string before = QueueBytes();
    As(c.login);
    form_->bNetDeleteClick();
    TMsgHeader h;
    if (c.killed) {
      EXPECT_TRUE(form_->shown.empty()) << form_->shown[0];
      EXPECT_TRUE(log_.empty());
      EXPECT_EQ(form_->Grid(kQueNet)->item(0, 4)->text().toStdString(), "Message Deleted");
      EXPECT_FALSE(Header(number, h));
      continue;
    }
    ASSERT_EQ(form_->shown.size(), 1u);
    EXPECT_EQ(form_->shown[0], "Message " + std::to_string(number) +
                                   " of conference 1 was not killed: the host answered ACCESS_DENIED\r"
                                   "The queue entry was left as it was.");
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_TRUE(Has(log_[0], "ACCESS_DENIED")) << log_[0];
    EXPECT_EQ(QueueBytes(), before);
    EXPECT_EQ(form_->Rows(kQueNet)[0].Status, kQueLive);
    EXPECT_EQ(form_->Grid(kQueNet)->item(0, 4)->text().toStdString(), "");
    EXPECT_TRUE(Header(number, h));
  }
}

// A message no longer in the host: the entry goes (nothing is left to send), the
// killed flag stays clear, and the window and the log say so.
TEST_F(QueMgrRights, NetmailKillOfAMessageThatIsGone) {
  const int32_t number = Post(kAnnId);
  As(kSystem);
  TMsgHeader h;
  ASSERT_TRUE(Header(number, h));
  ASSERT_EQ(DeleteMessage(&h), 1);
  Queue(number);
  As(kAnn);
  form_->bNetDeleteClick();
  ASSERT_EQ(form_->shown.size(), 1u);
  EXPECT_TRUE(Has(form_->shown[0], "RECORD_NOT_FOUND")) << form_->shown[0];
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(Has(log_[0], "RECORD_NOT_FOUND")) << log_[0];
  EXPECT_EQ(form_->Rows(kQueNet)[0].Status, kQueDeleted);
  EXPECT_EQ(form_->Grid(kQueNet)->item(0, 4)->text().toStdString(), "Removed");
}

// The netmail editor's OK: a new destination is written to the host first; when
// the host refuses, the dialog says why and stays open, and after Cancel the
// entry and the message are as they were. A change of the queue's own fields
// asks the host nothing and is written under any login.
TEST_F(QueMgrRights, NetmailEditUnderEachLogin) {
  struct Case {
    Login login;
    int32_t writer;
    bool newDest;  // else only "Locked"
    bool written;
  };
  const Case cases[] = {
      {kAnn, kSysopId, true, false}, {kAnn, kAnnId, true, true},  {kSysop, kAnnId, true, true},
      {kSystem, 0, true, true},      {kAnn, kSysopId, false, true},
  };
  ScriptGuard script;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(LoginName(c.login)) + (c.newDest ? " moves" : " locks") + " the message of user " +
                 std::to_string(c.writer));
    const int32_t number = Post(c.writer);
    Queue(number);
    const std::string before = QueueBytes();
    g_plan = EditPlan{};
    g_plan.toAddress = c.newDest ? "2:200/3" : "";
    g_plan.lock = !c.newDest;
    As(c.login);
    form_->EditClick();
    TMsgHeader h;
    ASSERT_TRUE(Header(number, h));
    TNetQueRec now{};
    std::memcpy(&now, QueueBytes().data(), sizeof now);
    if (c.written) {
      EXPECT_EQ(g_plan.refusal, "");
      EXPECT_TRUE(log_.empty());
      EXPECT_EQ(h.FtnDest.Node, c.newDest ? 3 : 2);
      EXPECT_EQ(now.Dest.node, c.newDest ? 3 : 2);
      EXPECT_EQ((now.Flags & kMailLocked) != 0, !c.newDest);
      continue;
    }
    EXPECT_EQ(g_plan.refusal, "Message " + std::to_string(number) +
                                  " of conference 1 was not changed in the host: ACCESS_DENIED\r"
                                  "The queue entry keeps its addresses and flags.");
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_TRUE(Has(log_[0], "ACCESS_DENIED")) << log_[0];
    EXPECT_EQ(QueueBytes(), before);
    EXPECT_EQ(h.FtnDest.Node, 2);
    EXPECT_EQ(form_->Grid(kQueNet)->item(0, 2)->text().toStdString(), "2:200/2");
  }
}

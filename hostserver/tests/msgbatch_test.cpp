// The batch procedures over messages against a host server in this process:
// GetMessages walks headers and texts many at a time as GetNextMessage and
// GetText would, MarkMessagesSent marks each message on its own, a caller
// sees and marks only what it may, and a host without the calls answers -1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace hosttest;

namespace {

constexpr uint32_t kAccessDenied = 0x20000015;
constexpr uint32_t kRecordNotFound = 0x20000014;
constexpr uint32_t kInvalidConference = 0x20000019;
constexpr int32_t kSent = 2048;

const std::string kWork = MakeHostTestDir();

class MsgBatch : public ::testing::Test {
 protected:
  void Start(std::vector<uint16_t> without = {}) {
    (void)kWork;
    WriteFile(s.dir + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
    {"id": 3, "name": "Bob User", "password": "bobpass", "security": "User"}
  ],
  "profiles": [{"name": "Sysop", "objects": []}, {"name": "User", "objects": []}],
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "General", "mail_type": 0, "attachments": false, "group": 0},
                  {"number": 2, "name": "Other", "mail_type": 1, "attachments": false, "group": 0}]
})");
    WriteFile(s.dir + "/secret.txt", "tarn-secret\n");
    SetRegistryText("SystemPassword", "tarn-secret");
    s.opt.withoutProcedures = std::move(without);
    ASSERT_EQ(s.Start(), "");
    const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(s.server->TcpPort()) + "]";
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
    SetBrakkenThreadContext(nullptr);
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
    system_ = GetBrakkenThreadContext();
  }
  void TearDown() override {
    for (THostContext c : {system_, user_}) {
      if (!c) continue;
      SetBrakkenThreadContext(c);
      BrakkenServerDeleteContext();
    }
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
  }
  void AsUser() {
    if (!user_) {
      SetBrakkenThreadContext(nullptr);
      ASSERT_EQ(BrakkenServerCreateContext(), 1);
      TUserRecord rec{};
      ASSERT_EQ(LoginUser(3, "bobpass", &rec), 1) << std::hex << plat::GetLastError();
      user_ = GetBrakkenThreadContext();
    }
    SetBrakkenThreadContext(user_);
  }
  void AsSystem() { SetBrakkenThreadContext(system_); }

  // FROMID: the author's user id (Bob is 3).
  TMsgHeader Post(int32_t conf, const std::string& text, bool priv = false, int32_t fromId = 0) {
    TMsgHeader h{};
    h.Conference = conf;
    std::strcpy(h.From.Name, fromId == 3 ? "Bob User" : "Sys Op");
    h.From.UserId = fromId;
    std::strcpy(h.To.Name, priv ? "Someone Else" : "All");
    std::snprintf(h.Subject, sizeof h.Subject, "message %d", ++posted_);
    h.MessageTime = 133000000000000000LL + posted_;
    h.Private = priv ? -1 : 0;
    EXPECT_EQ(AddMessage(&h, text.c_str()), 1) << std::hex << plat::GetLastError();
    return h;
  }

  // Every message GetMessages gives after AFTER, batch by batch of MAX, with
  // its text ("<left out>" when the batch did not carry it).
  struct Got {
    std::vector<int32_t> ids;
    std::vector<std::string> texts;
    int calls = 0;
  };
  Got Walk(int32_t conf, int32_t after, int32_t max, uint32_t textRoom) {
    Got g;
    std::vector<TMsgHeader> h(static_cast<size_t>(max));
    std::vector<uint32_t> lens(static_cast<size_t>(max));
    std::vector<char> texts(textRoom + 1);
    for (;;) {
      int32_t n = -5;
      ++g.calls;
      EXPECT_EQ(GetMessages(conf, after, max, 1, h.data(), texts.data(), textRoom, lens.data(), &n), 1)
          << std::hex << plat::GetLastError();
      if (n <= 0) break;
      size_t at = 0;
      for (int32_t i = 0; i < n; ++i) {
        g.ids.push_back(h[size_t(i)].MessageId);
        if (lens[size_t(i)] == qoproc::kTextNotSent) {
          g.texts.push_back("<left out>");
          continue;
        }
        g.texts.emplace_back(texts.data() + at, lens[size_t(i)]);
        at += lens[size_t(i)];
      }
      after = h[size_t(n - 1)].MessageId;
    }
    return g;
  }

  LocalServer s;
  THostContext system_ = nullptr;
  THostContext user_ = nullptr;
  int posted_ = 0;
};

TEST_F(MsgBatch, GetMessagesGivesWhatTheOneByOneWalkGives) {
  Start();
  std::vector<TMsgHeader> posted;
  std::vector<std::string> texts = {"first\r", std::string(3000, 'a') + "\r", "", "ends in Ctrl-Z\r\x1a", "last\r"};
  for (size_t i = 0; i < texts.size(); ++i) {
    posted.push_back(Post(0, texts[i]));
    Post(2, "other conference " + std::to_string(i));
  }
  texts[3] = "ends in Ctrl-Z\r";
  // Batches of two with room for every text; then a text room of 100 bytes:
  // the long text is left out, the others come whole.
  for (uint32_t room : {uint32_t(1) << 16, uint32_t(100)}) {
    SCOPED_TRACE(room);
    const Got g = Walk(0, 0, 2, room);
    ASSERT_EQ(g.ids.size(), posted.size());
    EXPECT_EQ(g.calls, 4);  // 2 + 2 + 1, then the empty answer
    for (size_t i = 0; i < posted.size(); ++i) {
      EXPECT_EQ(g.ids[i], posted[i].MessageId);
      EXPECT_EQ(g.texts[i], room == 100 && i == 1 ? "<left out>" : texts[i]) << i;
    }
  }
  // After the third message; headers without texts; the one-by-one walk agrees.
  TMsgHeader h[8];
  uint32_t lens[8];
  int32_t n = 0;
  ASSERT_EQ(GetMessages(0, posted[2].MessageId, 8, 0, h, nullptr, 0, lens, &n), 1);
  ASSERT_EQ(n, 2);
  TMsgHeader one{};
  one.Conference = 0;
  one.Key = posted[2].MessageId;
  ASSERT_EQ(GetNextMessage(&one), 1);
  EXPECT_EQ(std::memcmp(&one, &h[0], sizeof one), 0);
  EXPECT_EQ(lens[0], qoproc::kTextNotSent);
  // Refusals: an unknown conference, a count beyond the limit.
  EXPECT_EQ(GetMessages(42, 0, 8, 1, h, nullptr, 0, lens, &n), 0);
  EXPECT_EQ(plat::GetLastError(), kInvalidConference);
  EXPECT_EQ(GetMessages(0, 0, int32_t(qoproc::kGetBatchMessages) + 1, 0, h, nullptr, 0, lens, &n), 0);
  EXPECT_EQ(plat::GetLastError(), qoproc::kErrorInvalidParameter);
}

TEST_F(MsgBatch, MarkMessagesSentMarksEachOnItsOwnAndOnlyWhatTheCallerMay) {
  Start();
  const TMsgHeader a = Post(0, "a\r", false, 3), hidden = Post(0, "private to someone else\r", true),
                   b = Post(0, "b\r"), c = Post(0, "c\r", false, 3);
  TMsgHeader before{};
  ASSERT_EQ(GetMessageById(0, a.MessageId, &before), 1);
  // A plain user: its walk passes over the private message of others;
  // marking that one and another's public message is refused while its own
  // are marked.
  AsUser();
  const Got g = Walk(0, 0, 16, 4096);
  EXPECT_EQ(g.ids, (std::vector<int32_t>{a.MessageId, b.MessageId, c.MessageId}));
  const int32_t ids[5] = {a.MessageId, hidden.MessageId, 999999, b.MessageId, c.MessageId};
  uint32_t st[5] = {7, 7, 7, 7, 7};
  ASSERT_EQ(MarkMessagesSent(0, 5, ids, st), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(st[0], 0u);
  EXPECT_EQ(st[1], kAccessDenied);
  EXPECT_EQ(st[2], kRecordNotFound);
  EXPECT_EQ(st[3], kAccessDenied) << "the sysop's message";
  EXPECT_EQ(st[4], 0u);
  AsSystem();
  TMsgHeader h{};
  ASSERT_EQ(GetMessageById(0, a.MessageId, &h), 1);
  EXPECT_EQ(h.FidoFlags, before.FidoFlags | kSent);
  EXPECT_EQ(std::memcmp(&h.FtnOrig, &before.FtnOrig, sizeof h.FtnOrig), 0);
  for (const TMsgHeader* m : {&hidden, &b}) {
    ASSERT_EQ(GetMessageById(0, m->MessageId, &h), 1);
    EXPECT_EQ(h.FidoFlags & kSent, 0);
  }
  ASSERT_EQ(GetMessageById(0, c.MessageId, &h), 1);
  EXPECT_EQ(h.FidoFlags & kSent, kSent);
  AsUser();
  // Marking again changes nothing; an empty batch is no call.
  ASSERT_EQ(MarkMessagesSent(0, 1, ids, st), 1);
  EXPECT_EQ(st[0], 0u);
  ASSERT_EQ(GetMessageById(0, a.MessageId, &h), 1);
  EXPECT_EQ(h.FidoFlags, before.FidoFlags | kSent);
  EXPECT_EQ(MarkMessagesSent(0, 0, nullptr, nullptr), 1);
  EXPECT_EQ(MarkMessagesSent(0, int32_t(qoproc::kMarkBatchMessages) + 1, ids, st), 0);
  EXPECT_EQ(plat::GetLastError(), qoproc::kErrorInvalidParameter);
}

TEST_F(MsgBatch, AHostWithoutTheCallsAnswersMinusOne) {
  Start({203, 204});
  const TMsgHeader a = Post(0, "a\r");
  TMsgHeader h[2];
  uint32_t lens[2];
  int32_t n = 0;
  char texts[64];
  EXPECT_EQ(GetMessages(0, 0, 2, 1, h, texts, sizeof texts, lens, &n), -1);
  uint32_t st = 7;
  EXPECT_EQ(MarkMessagesSent(0, 1, &a.MessageId, &st), -1);
  TMsgHeader back{};
  ASSERT_EQ(GetMessageById(0, a.MessageId, &back), 1);
  EXPECT_EQ(back.FidoFlags & kSent, 0);
}

}  // namespace

namespace {

// --refuse-add: adds into the named conference are refused one by one and inside
// a batch, and nothing of them is stored; other conferences are untouched.
TEST_F(MsgBatch, RefusedConferenceTakesNoAdds) {
  s.opt.refuseAddConf = 2;
  Start();
  TMsgHeader h{};
  h.Conference = 2;
  std::strcpy(h.From.Name, "Sys Op");
  std::strcpy(h.To.Name, "All");
  std::strcpy(h.Subject, "refused");
  EXPECT_EQ(AddMessage(&h, "text\r"), 0);
  EXPECT_EQ(plat::GetLastError(), kAccessDenied);

  TMsgHeader batch[3] = {};
  const int32_t confs[3] = {0, 2, 0};
  const char* texts[3] = {"a\r", "b\r", "c\r"};
  uint32_t lens[3] = {2, 2, 2};
  for (int i = 0; i < 3; ++i) {
    batch[i].Conference = confs[i];
    std::strcpy(batch[i].From.Name, "Sys Op");
    std::strcpy(batch[i].To.Name, "All");
    std::snprintf(batch[i].Subject, sizeof batch[i].Subject, "batch %d", i);
  }
  uint32_t statuses[3] = {9, 9, 9};
  ASSERT_EQ(AddMessages(3, batch, texts, lens, statuses), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(statuses[0], 0u);
  EXPECT_EQ(statuses[1], kAccessDenied);
  EXPECT_EQ(statuses[2], 0u);
  EXPECT_EQ(Walk(2, 0, 10, 1 << 16).ids.size(), 0u);
  EXPECT_EQ(Walk(0, 0, 10, 1 << 16).ids.size(), 2u);
}

}  // namespace

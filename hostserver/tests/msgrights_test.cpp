// Who may post, delete and change a message through the qoserver program: the
// system login, the sysop, a holder of the right over every message (object
// 0x0100000B), the author (From user id), the addressee (To user id) and
// another reader, over a public message, a private one, the sysop's post and
// netmail, and a tossed message. A refusal answers the host's access-denied
// status (5 for a file) with a log line and changes nothing; a deleted
// message takes its attachment with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvsite.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace hosttest;

namespace {

constexpr uint32_t kAccessDenied = 0x20000015;
constexpr uint32_t kFileDenied = 5;
constexpr uint32_t kPathNotFound = 3;
constexpr int32_t kGenericRead = int32_t(0x80000000u);
constexpr int32_t kGenericWrite = 0x40000000;
constexpr int32_t kCreateAlways = 2;
constexpr int32_t kOpenExisting = 3;
constexpr int32_t kSent = 0x0800;
constexpr int32_t kImported = 0x0008;

const std::string kWork = MakeHostTestDir();

enum Actor { kSystem, kSysop, kModerator, kAnn, kBen, kCarl, kActors };
struct Person {
  const char* name;
  int32_t id;
  const char* password;
};
// Ann writes, Ben is written to, Carl only reads; Mo holds the right over
// every message without being a sysop.
const Person kPeople[kActors] = {{"the system", 0, nullptr},   {"Sys Op", 1, "hello"},   {"Mo Derator", 5, "mopass"},
                                 {"Ann Author", 2, "annpass"}, {"Ben Addressee", 3, "benpass"}, {"Carl Third", 4, "carlpass"}};

class MessageRights : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
    dir_ = MakeTempDir();
    WriteFile(dir_ + "/secret.txt", "tarn-secret\n");
    WriteFile(dir_ + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
    {"id": 2, "name": "Ann Author", "password": "annpass", "security": "Users"},
    {"id": 3, "name": "Ben Addressee", "password": "benpass", "security": "Users"},
    {"id": 4, "name": "Carl Third", "password": "carlpass", "security": "Users"},
    {"id": 5, "name": "Mo Derator", "password": "mopass", "security": "Moderators"}
  ],
  "profiles": [{"name": "Sysop", "objects": []},
               {"name": "Users", "objects": [{"id": 16777243, "flags": 1}]},
               {"name": "Moderators", "objects": [{"id": 16777227, "flags": 1}]}],
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [
    {"number": 0, "name": "General", "mail_type": 0, "attachments": true, "group": 0},
    {"number": 1, "name": "Fido Netmail", "mail_type": 3, "attachments": true, "group": 0}
  ]
})");
    SetRegistryText("SystemPassword", "tarn-secret");
    StartServer(true);
  }
  void TearDown() override {
    Disconnect();
    if (server_) server_->Term();
  }

  void StartServer(bool seed) {
    std::vector<std::string> argv = {std::string(KZ_BIN_DIR) + "/qoserver", "--data", dir_ + "/data", "--port", "0",
                                     "--discovery-port", "0", "--name", "rightstest", "--local-endpoint", ""};
    if (seed) argv.insert(argv.end(), {"--seed", dir_ + "/seed.json"});
    ServerPorts ports;
    std::string why;
    ASSERT_TRUE(StartServerProgram(argv, &server_, &ports, &why)) << why;
    ASSERT_EQ(QosrvConnectBinding(nullptr, ports.binding.c_str()), 1) << std::hex << plat::GetLastError();
    for (int a = 0; a < kActors; ++a) {
      SetBrakkenThreadContext(nullptr);
      ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
      if (a == kSystem) {
        ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
      } else {
        TUserRecord rec{};
        ASSERT_EQ(LoginUser(kPeople[a].id, kPeople[a].password, &rec), 1) << kPeople[a].name << std::hex << " "
                                                                           << plat::GetLastError();
      }
      ctx_[a] = GetBrakkenThreadContext();
    }
    As(kSystem);
  }
  void Disconnect() {
    for (auto& c : ctx_) {
      if (!c) continue;
      SetBrakkenThreadContext(c);
      BrakkenServerDeleteContext();
      c = nullptr;
    }
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
  }

 public:
  void As(int a) { SetBrakkenThreadContext(ctx_[a]); }

  // The kinds of message: who wrote it to whom, and how.
  struct Kind {
    const char* what;
    int32_t conf;
    const char* from;
    int32_t fromId;
    const char* to;
    int32_t toId;
    bool priv;
    bool tossed;
  };

  // A message of KIND posted by the system login, with an attachment.
  TMsgHeader Post(const Kind& k) {
    As(kSystem);
    TMsgHeader h{};
    h.Conference = k.conf;
    std::snprintf(h.From.Name, sizeof h.From.Name, "%s", k.from);
    h.From.UserId = k.fromId;
    std::snprintf(h.To.Name, sizeof h.To.Name, "%s", k.to);
    h.To.UserId = k.toId;
    std::snprintf(h.Subject, sizeof h.Subject, "message %d", ++posted_);
    h.MessageTime = 133000000000000000LL + posted_;
    h.Private = k.priv ? -1 : 0;
    if (k.conf == 1) h.FtnDest = {99, 1, 1, 0};
    if (k.tossed) {
      std::snprintf(h.Network, sizeof h.Network, "KZTOSS");
      h.FidoFlags = kImported;
      h.FtnOrig = {99, 1, 1, 0};
    }
    EXPECT_EQ(AddMessage(&h, "text\r"), 1) << std::hex << plat::GetLastError();
    EXPECT_EQ(WriteAttachment(h, "OLD"), 0u);
    return h;
  }
  static std::string AttachPath(const TMsgHeader& h) {
    return "qo:\\conf(" + std::to_string(h.Conference) + ")\\message(" + std::to_string(h.MessageId) + ")\\attach";
  }
  // Replaces the attachment: 0 or the status of the step that failed.
  static uint32_t WriteAttachment(const TMsgHeader& h, const std::string& text) {
    const int32_t f = QoCreateFile(AttachPath(h).c_str(), kGenericWrite, 0, kCreateAlways);
    if (f == -1) return plat::GetLastError();
    int32_t written = 0;
    uint32_t st = QoWriteFile(f, text.data(), int32_t(text.size()), &written) == 1 ? 0 : plat::GetLastError();
    if (QoCloseHandle(f) != 1 && st == 0) st = plat::GetLastError();
    return st;
  }
  // The attachment's file in the server's directory of attachments.
  bool AttachmentOnDisk(const TMsgHeader& h) const {
    struct stat st;
    return lstat((dir_ + "/data/attach/" + std::to_string(h.Conference) + "-" + std::to_string(h.MessageId)).c_str(),
                 &st) == 0;
  }
  // What the system sees of the message: its header fields a change touches
  // and its attachment, one text.
  std::string State(const TMsgHeader& m) {
    As(kSystem);
    TMsgHeader h{};
    if (GetMessageById(m.Conference, m.MessageId, &h) != 1) return "gone, attachment " + OnDisk(m);
    char buf[16];
    uint32_t len = 0;
    const std::string attach =
        GetText(AttachPath(m).c_str(), buf, sizeof buf, &len) == 1 ? std::string(buf, len) : "(none)";
    return "private " + std::to_string(h.Private) + ", exported " + std::to_string(h.Server344) + ", dest " +
           std::to_string(h.FtnDest.Zone) + ":" + std::to_string(h.FtnDest.Net) + "/" + std::to_string(h.FtnDest.Node) +
           ", ftn flags " + std::to_string(h.FidoFlags) + ", flags " + std::to_string(h.MessageFlags) + ", received " +
           std::to_string(h.Received) + ", replies " + std::to_string(h.Server312) + ", attachment " + attach + " " +
           OnDisk(m);
  }
  std::string OnDisk(const TMsgHeader& m) const { return AttachmentOnDisk(m) ? "on disk" : "not on disk"; }

  std::unique_ptr<Child> server_;
  std::string dir_;

 protected:
  THostContext ctx_[kActors] = {};
  int posted_ = 0;
};

// The answer of one call: 0 when it succeeded, else the last-error value.
uint32_t Status(int32_t result) { return result == 1 ? 0 : plat::GetLastError(); }

enum Act { kChange, kDelete, kReceive, kReply };

TEST_F(MessageRights, OnlyThoseNamedChangeOrDeleteEachKindOfMessage) {
  // Who may, per actor: the system, Sys Op, Mo, Ann, Ben, Carl ("y" may).
  struct Row {
    Kind kind;
    const char* may[4];  // change, delete, mark received, count a reply
  };
  const Row rows[] = {
      {{"Ann's public message to Ben", 0, "Ann Author", 2, "Ben Addressee", 3, false, false},
       {"yyyy--", "yyyyy-", "yyy-y-", "yyyyyy"}},
      // Mo holds the right but, as any reader, does not see a private message of others.
      {{"Ann's private message to Ben", 0, "Ann Author", 2, "Ben Addressee", 3, true, false},
       {"yy-y--", "yy-yy-", "yy--y-", "yy-yy-"}},
      {{"the sysop's public post", 0, "Sys Op", 1, "All", 0, false, false}, {"yyy---", "yyy---", "yyy---", "yyyyyy"}},
      {{"the sysop's netmail", 1, "Sys Op", 1, "Uplink Sysop", 0, false, false},
       {"yyy---", "yyy---", "yyy---", "yyyyyy"}},
      // Tossed mail has no author on this host; its addressee is Ben by the tosser's lookup.
      {{"a tossed message to Ben", 0, "Remote Person", 0, "Ben Addressee", 3, false, true},
       {"yyy---", "yyy-y-", "yyy-y-", "yyyyyy"}},
  };
  struct Op {
    const char* what;
    Act act;
    bool file;  // a remote-file call (refused with 5)
    std::function<uint32_t(MessageRights&, TMsgHeader&)> call;
  };
  auto fido = [](std::function<void(TMsgHeader&)> edit) {
    return [edit](MessageRights&, TMsgHeader& h) {
      edit(h);
      return Status(UpdateMessageFidoInfo(&h));
    };
  };
  const Op ops[] = {
      {"delete it", kDelete, false, [](MessageRights&, TMsgHeader& h) { return Status(DeleteMessage(&h)); }},
      {"flip its private flag", kChange, false,
       [](MessageRights&, TMsgHeader& h) { return Status(SetMessagePrivate(&h, h.Private ? 0 : -1)); }},
      {"mark it exported", kChange, false,
       [](MessageRights&, TMsgHeader& h) { return Status(SetMessageExported(&h, 1)); }},
      {"re-address it to 9:999/9", kChange, false, fido([](TMsgHeader& h) { h.FtnDest = {9, 999, 9, 0}; })},
      {"mark it sent", kChange, false, fido([](TMsgHeader& h) { h.FidoFlags |= kSent; })},
      {"mark it sent in a batch", kChange, false,
       [](MessageRights&, TMsgHeader& h) {
         uint32_t st = 7;
         if (MarkMessagesSent(h.Conference, 1, &h.MessageId, &st) != 1) return plat::GetLastError();
         return st;
       }},
      {"change its message flags", kChange, false,
       [](MessageRights&, TMsgHeader& h) {
         h.MessageFlags = 0x55;
         return Status(UpdateMessageFlags(&h));
       }},
      {"replace its attachment", kChange, true,
       [](MessageRights&, TMsgHeader& h) { return WriteAttachment(h, "NEW"); }},
      {"delete its attachment", kChange, true,
       [](MessageRights&, TMsgHeader& h) { return Status(QoDeleteFile(AttachPath(h).c_str())); }},
      {"mark it received", kReceive, false, [](MessageRights&, TMsgHeader& h) { return Status(MarkMessageRead(&h)); }},
      {"count a reply to it", kReply, false,
       [](MessageRights&, TMsgHeader& h) { return Status(IncrementReplyCount(&h)); }},
  };
  std::vector<std::string> lines;  // every refusal's log line
  for (const Row& r : rows) {
    for (const Op& op : ops) {
      for (int a = 0; a < kActors; ++a) {
        SCOPED_TRACE(std::string(r.kind.what) + ": " + op.what + " as " + kPeople[a].name);
        TMsgHeader m = Post(r.kind);
        const std::string before = State(m);
        ASSERT_NE(before.find("attachment OLD on disk"), std::string::npos) << before;
        As(a);
        TMsgHeader h = m;  // the caller's copy of the header, as a reader has it
        plat::SetLastError(0);
        const uint32_t st = op.call(*this, h);
        const std::string after = State(m);
        if (r.may[op.act][a] == 'y') {
          EXPECT_EQ(st, 0u) << std::hex << st;
          EXPECT_NE(after, before);
          if (op.act == kDelete) {
            EXPECT_EQ(after, "gone, attachment not on disk") << "the attachment goes with it";
          }
        } else {
          EXPECT_EQ(st, op.file ? kFileDenied : kAccessDenied) << std::hex << st;
          EXPECT_EQ(after, before) << "a refusal changes nothing";
          const std::string who = std::string(kPeople[a].name) + " (user " + std::to_string(kPeople[a].id) + ")";
          lines.push_back(op.file ? who + " may not change " + AttachPath(m)
                                  : who + " may not " +
                                        (op.act == kDelete    ? "delete"
                                         : op.act == kReceive ? "mark received"
                                         : op.act == kReply   ? "count a reply to"
                                                              : "change") +
                                        " message " + std::to_string(m.MessageId) + " of conference " +
                                        std::to_string(m.Conference));
        }
      }
    }
  }
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines)
    EXPECT_TRUE(server_->WaitFor("messages: " + line, 5000)) << line << "\n" << server_->Output();
  // A refusal of a message the caller sees names who may.
  EXPECT_TRUE(server_->WaitFor(
      ": only its author (user 1), its addressee, a holder of the right over every message and the system may", 5000));
  EXPECT_TRUE(server_->WaitFor(
      ": only its author, its addressee (user 3), a holder of the right over every message and the system may", 5000));
}

// An ordinary user posts as itself or as nobody (From user id 0, as the
// mail reader's return receipt does), never as another user; whatever name
// it gives as the author, the post is stored under its own (into a public
// conference and into netmail, as nobody and as itself). The system and the
// sysop post as they please. The batch call refuses such a message on its
// own and stores the others in order.
TEST_F(MessageRights, AUserPostsAsItselfOrNobody) {
  struct Case {
    int actor;
    int32_t conf;
    int32_t fromId;
    const char* name;    // the author's name given
    const char* stored;  // null: refused
  };
  const Case cases[] = {
      {kCarl, 0, 4, "Ann Author", "Carl Third"},
      {kCarl, 0, 0, "Ann Author", "Carl Third"},
      {kCarl, 0, 4, "Carl Third", "Carl Third"},
      {kCarl, 0, 0, "Sys Op", "Carl Third"},
      {kCarl, 1, 0, "Sys Op", "Carl Third"},
      {kCarl, 1, 4, "sys op", "Carl Third"},
      {kCarl, 0, 0, "", "Carl Third"},
      {kModerator, 0, 5, "Ann Author", "Mo Derator"},
      {kCarl, 0, 1, "Sys Op", nullptr},
      {kCarl, 0, 2, "Ann Author", nullptr},
      {kModerator, 0, 2, "Ann Author", nullptr},
      {kSysop, 0, 2, "Ann Author", "Ann Author"},
      {kSysop, 1, 0, "Grace Hopper", "Grace Hopper"},
      {kSystem, 0, 2, "Ann Author", "Ann Author"},
      {kSystem, 1, 0, "Sys Op", "Sys Op"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kPeople[c.actor].name) + " posting into conference " + std::to_string(c.conf) +
                 " as user " + std::to_string(c.fromId) + " named \"" + c.name + "\"");
    As(c.actor);
    TMsgHeader h{};
    h.Conference = c.conf;
    std::snprintf(h.From.Name, sizeof h.From.Name, "%s", c.name);
    h.From.UserId = c.fromId;
    std::snprintf(h.To.Name, sizeof h.To.Name, "All");
    std::snprintf(h.Subject, sizeof h.Subject, "post %d", ++posted_);
    h.MessageTime = 133000000000000000LL + posted_;
    if (c.conf == 1) h.FtnDest = {99, 1, 1, 0};
    plat::SetLastError(0);
    EXPECT_EQ(Status(AddMessage(&h, "text\r")), c.stored ? 0u : kAccessDenied);
    EXPECT_EQ(h.MessageId != 0, c.stored != nullptr);
    if (!c.stored) continue;
    EXPECT_STREQ(h.From.Name, c.stored) << "the header answered";
    EXPECT_EQ(h.From.UserId, c.fromId);
    As(kSystem);
    TMsgHeader got{};
    ASSERT_EQ(GetMessageById(c.conf, h.MessageId, &got), 1) << std::hex << plat::GetLastError();
    EXPECT_STREQ(got.From.Name, c.stored) << "the message stored";
  }
  EXPECT_TRUE(server_->WaitFor("messages: Carl Third (user 4) may not post a message into conference 0 as user 1: "
                               "only as itself or as nobody (user 0)",
                               5000))
      << server_->Output();
  EXPECT_TRUE(server_->WaitFor("messages: Carl Third (user 4) may not post a message into conference 1 in the name "
                               "\"Sys Op\": only in its own, under which it is stored",
                               5000))
      << server_->Output();

  As(kCarl);
  TMsgHeader batch[3] = {};
  const int32_t from[3] = {4, 1, 0};
  const char* names[3] = {"Carl Third", "Carl Third", "Sys Op"};
  for (int i = 0; i < 3; ++i) {
    std::snprintf(batch[i].From.Name, sizeof batch[i].From.Name, "%s", names[i]);
    batch[i].From.UserId = from[i];
    std::snprintf(batch[i].To.Name, sizeof batch[i].To.Name, "All");
    std::snprintf(batch[i].Subject, sizeof batch[i].Subject, "batch %d", i);
    batch[i].MessageTime = 134000000000000000LL + i;
  }
  const char* texts[3] = {"a\r", "b\r", "c\r"};
  const uint32_t lengths[3] = {2, 2, 2};
  uint32_t statuses[3] = {7, 7, 7};
  ASSERT_EQ(AddMessages(3, batch, texts, lengths, statuses), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(statuses[0], 0u);
  EXPECT_EQ(statuses[1], kAccessDenied);
  EXPECT_EQ(statuses[2], 0u);
  EXPECT_EQ(batch[2].MessageNumber, batch[0].MessageNumber + 1) << "the others stored in order";
  As(kSystem);
  TMsgHeader got{};
  ASSERT_EQ(GetMessageById(0, batch[2].MessageId, &got), 1) << std::hex << plat::GetLastError();
  EXPECT_STREQ(got.From.Name, "Carl Third") << "a batch post stored under the poster's own name";
  EXPECT_STREQ(batch[2].From.Name, "Carl Third");
}

// The mail reader's return receipt comes from the mail room (user 0), not
// from the reader: an ordinary user's receipt is stored as given when it is
// a true one (a private "Return Receipt" for a message in that conference
// addressed to it, to that message's author); anything else in the mail
// room's name is stored under the poster's own.
TEST_F(MessageRights, OnlyATrueReturnReceiptComesFromTheMailRoom) {
  auto post = [&](int actor, int32_t fromId, const char* fromName, int32_t toId, const char* toName, int32_t priv) {
    As(actor);
    TMsgHeader h{};
    h.Conference = 0;
    h.From.UserId = fromId;
    std::snprintf(h.From.Name, sizeof h.From.Name, "%s", fromName);
    h.To.UserId = toId;
    std::snprintf(h.To.Name, sizeof h.To.Name, "%s", toName);
    std::snprintf(h.Subject, sizeof h.Subject, "for you %d", ++posted_);
    h.Private = priv;
    h.ReceiptRequested = -1;
    h.MessageTime = 135000000000000000LL + posted_;
    EXPECT_EQ(AddMessage(&h, "text\r"), 1) << std::hex << plat::GetLastError();
    return h;
  };
  const TMsgHeader toCarl = post(kAnn, 2, "Ann Author", 4, "Carl Third", -1);
  const TMsgHeader toBen = post(kAnn, 2, "Ann Author", 3, "Ben Addressee", 0);
  struct Case {
    const char* what;
    int32_t reference;
    int32_t toId;
    const char* toName;
    const char* subject;
    int32_t priv;
    const char* stored;
  };
  const Case cases[] = {
      {"a true receipt", toCarl.MessageId, 2, "Ann Author", kReturnReceiptSubject, -1, kReturnReceiptFrom},
      {"for a message to another", toBen.MessageId, 2, "Ann Author", kReturnReceiptSubject, -1, "Carl Third"},
      {"to another than the author", toCarl.MessageId, 1, "Sys Op", kReturnReceiptSubject, -1, "Carl Third"},
      {"to the author's name only", toCarl.MessageId, 0, "Ann Author", kReturnReceiptSubject, -1, "Carl Third"},
      {"another subject", toCarl.MessageId, 2, "Ann Author", "Re: for you", -1, "Carl Third"},
      {"not private", toCarl.MessageId, 2, "Ann Author", kReturnReceiptSubject, 0, "Carl Third"},
      {"of no message", 0, 2, "Ann Author", kReturnReceiptSubject, -1, "Carl Third"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    As(kCarl);
    TMsgHeader r{};
    r.Conference = 0;
    std::snprintf(r.From.Name, sizeof r.From.Name, "%s", kReturnReceiptFrom);
    r.To.UserId = c.toId;
    std::snprintf(r.To.Name, sizeof r.To.Name, "%s", c.toName);
    std::snprintf(r.Subject, sizeof r.Subject, "%s", c.subject);
    r.Private = c.priv;
    r.Reference = c.reference;
    r.MessageTime = 136000000000000000LL + ++posted_;
    ASSERT_EQ(AddMessage(&r, "Your message was read\r"), 1) << std::hex << plat::GetLastError();
    As(kSystem);
    TMsgHeader got{};
    ASSERT_EQ(GetMessageById(0, r.MessageId, &got), 1) << std::hex << plat::GetLastError();
    EXPECT_STREQ(got.From.Name, c.stored);
    EXPECT_EQ(got.From.UserId, 0);
  }
}

// Once its message is deleted an attachment is gone, and nobody but the
// system may make or remove a file in its place.
TEST_F(MessageRights, ADeletedMessageTakesItsAttachmentAndLeavesNothingToTake) {
  const Kind toBen{"Ann's public message to Ben", 0, "Ann Author", 2, "Ben Addressee", 3, false, false};
  TMsgHeader m = Post(toBen);
  ASSERT_TRUE(AttachmentOnDisk(m));
  As(kBen);
  TMsgHeader h = m;
  ASSERT_EQ(DeleteMessage(&h), 1) << std::hex << plat::GetLastError();
  EXPECT_FALSE(AttachmentOnDisk(m));
  for (int a : {kAnn, kBen, kCarl, kModerator}) {
    SCOPED_TRACE(kPeople[a].name);
    As(a);
    plat::SetLastError(0);
    EXPECT_EQ(Status(QoDeleteFile(AttachPath(m).c_str())), kPathNotFound);
    EXPECT_EQ(WriteAttachment(m, "MINE"), kPathNotFound);
    EXPECT_EQ(QoCreateFile(AttachPath(m).c_str(), kGenericRead, 0, kOpenExisting), -1);
    EXPECT_FALSE(AttachmentOnDisk(m));
  }
}

// A delete cut between the message and its file (a kill) leaves the file:
// the next start removes it, and keeps the attachments of messages still
// there and any other file.
TEST_F(MessageRights, AttachmentsOfDeletedMessagesGoAtTheNextStart) {
  const Kind pub{"Ann's public message to Ben", 0, "Ann Author", 2, "Ben Addressee", 3, false, false};
  const TMsgHeader kept = Post(pub);
  const std::string attach = dir_ + "/data/attach/";
  WriteFile(attach + "0-999999", "left by a delete cut short");
  WriteFile(attach + "7-1", "of a conference the host does not have");
  WriteFile(attach + "notes.txt", "not an attachment");
  WriteFile(attach + "0-00" + std::to_string(kept.MessageId), "not a name the server writes");
  Disconnect();
  server_->Term();
  server_->Finish(20000);
  StartServer(false);
  EXPECT_TRUE(server_->WaitFor("removed 2 attachments of messages deleted before the start", 5000))
      << server_->Output();
  EXPECT_FALSE(std::filesystem::exists(attach + "0-999999"));
  EXPECT_FALSE(std::filesystem::exists(attach + "7-1"));
  EXPECT_TRUE(std::filesystem::exists(attach + "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(attach + "0-00" + std::to_string(kept.MessageId)));
  EXPECT_TRUE(AttachmentOnDisk(kept));
  EXPECT_NE(State(kept).find("attachment OLD on disk"), std::string::npos);
}

}  // namespace

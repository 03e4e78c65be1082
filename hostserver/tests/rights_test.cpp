// Who may do what through the qoserver program: the system login, a sysop,
// an uploader and a plain user over every message and remote-file operation.
// Refusals answer the host's access-denied status and leave a log line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>

#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvint.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace hosttest;

namespace {

constexpr uint32_t kAccessDenied = 0x20000015;
constexpr uint32_t kRecordNotFound = 0x20000014;
constexpr uint32_t kUserNotFound = 0x20000004;
constexpr uint32_t kFileDenied = 5;
constexpr int32_t kGenericRead = int32_t(0x80000000u);
constexpr int32_t kGenericWrite = 0x40000000;

const std::string kWork = MakeHostTestDir();

enum Actor { kSystem, kSysop, kUploader, kUser, kActors };
const char* const kActorNames[kActors] = {"system", "sysop", "uploader", "user"};

class Rights : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kWork;
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    WriteFile(dir_ + "/secret.txt", "tarn-secret\n");
    // Area 0 grants its upload right (flag 4 of object 0x03000000) to the
    // "Uploader" profile; the "User" profile may only read it.
    WriteFile(dir_ + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
    {"id": 2, "name": "Ann Uploader", "password": "annpass", "security": "Uploader"},
    {"id": 3, "name": "Bob User", "password": "bobpass", "security": "User"}
  ],
  "profiles": [{"name": "Sysop", "objects": []},
               {"name": "Uploader", "objects": [{"id": 50331648, "flags": 5}]},
               {"name": "User", "objects": [{"id": 50331648, "flags": 1}]}],
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [
    {"number": 0, "name": "General", "mail_type": 0, "attachments": true, "group": 0},
    {"number": 1, "name": "Fido Netmail", "mail_type": 3, "group": 0}
  ],
  "file_areas": [{"number": 0, "name": "Uploads", "dir": "areas/uploads"}]
})");
    SetRegistryText("SystemPassword", "tarn-secret");
    std::vector<std::string> argv = Launcher();
    const std::vector<std::string> own = {std::string(KZ_BIN_DIR) + "/qoserver", "--data", dir_ + "/data", "--seed",
                                          dir_ + "/seed.json", "--port", "0", "--no-discovery", "--name", "tarntest",
                                          "--local-endpoint", ""};
    argv.insert(argv.end(), own.begin(), own.end());
    for (const std::string& a : ServerArgs()) argv.push_back(a);
    server_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
    ASSERT_TRUE(server_->Started());
    ASSERT_TRUE(server_->WaitFor("TCP port ", 20000)) << server_->Output();
    ASSERT_TRUE(server_->WaitFor("\n", 5000));
    std::smatch m;
    std::string out = server_->Output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("TCP port ([0-9]+)"))) << out;
    std::string binding = "ncacn_ip_tcp:127.0.0.1[" + m[1].str() + "]";
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();

    const std::pair<int32_t, const char*> users[] = {{1, "hello"}, {2, "annpass"}, {3, "bobpass"}};
    for (int a = 0; a < kActors; ++a) {
      SetBrakkenThreadContext(nullptr);
      ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
      if (a == kSystem) {
        ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
      } else {
        TUserRecord rec{};
        ASSERT_EQ(LoginUser(users[a - 1].first, users[a - 1].second, &rec), 1) << std::hex << plat::GetLastError();
      }
      ctx_[a] = GetBrakkenThreadContext();
    }
    As(kSystem);
  }
  void TearDown() override {
    for (auto& c : ctx_) {
      if (!c) continue;
      SetBrakkenThreadContext(c);
      BrakkenServerDeleteContext();
    }
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
    if (server_) server_->Term();
  }
 public:
  void As(int a) { SetBrakkenThreadContext(ctx_[a]); }
  // What the server is started with besides the fixture's own arguments,
  // and a program that starts it (a limit of the system).
  virtual std::vector<std::string> ServerArgs() const { return {}; }
  virtual std::vector<std::string> Launcher() const { return {}; }

  // A message posted by the system login; FROMID: its author's user id.
  TMsgHeader Post(int32_t conf, const std::string& from, const std::string& to, bool priv, int32_t fromId = 0) {
    As(kSystem);
    TMsgHeader h{};
    h.Conference = conf;
    std::strncpy(h.From.Name, from.c_str(), sizeof h.From.Name - 1);
    h.From.UserId = fromId;
    std::strncpy(h.To.Name, to.c_str(), sizeof h.To.Name - 1);
    std::snprintf(h.Subject, sizeof h.Subject, "subject %d", ++posted_);
    h.MessageTime = 133000000000000000LL + posted_;
    h.Private = priv ? -1 : 0;
    EXPECT_EQ(AddMessage(&h, "text\r"), 1) << std::hex << plat::GetLastError();
    return h;
  }
  std::string Root() const { return dir_ + "/data/files"; }

 protected:
  std::string dir_;
  std::unique_ptr<Child> server_;
  THostContext ctx_[kActors] = {};
  int posted_ = 0;
};

// The answer of one call: 0 when it succeeded, else the last-error value.
uint32_t Status(int32_t result, int32_t failure = 0) { return result == failure ? plat::GetLastError() : 0; }

TEST_F(Rights, EachActorOverEveryMessageAndFileOperation) {
  // Posted once; each row makes what it changes or deletes afresh.
  const TMsgHeader pub = Post(0, "Sys Op", "All", false);
  const TMsgHeader annToSysop = Post(0, "Ann Uploader", "Sys Op", true);
  const TMsgHeader areafix = Post(1, "Sys Op", "AreaFix", true);  // an areafix request holds a password
  const TMsgHeader toBob = Post(0, "Sys Op", "bob user", true);   // names match without regard to case
  WriteFile(Root() + "/readme.txt", "read me\r\n");

  struct Row {
    const char* what;
    bool allowed[kActors];  // system, sysop, uploader, user
    std::function<uint32_t(Rights&, int actor)> call;
    uint32_t refusal;
  };
  auto get = [](const TMsgHeader& m) {
    return [m](Rights&, int) {
      TMsgHeader h{};
      return Status(GetMessageById(m.Conference, m.Key, &h));
    };
  };
  auto text = [](const TMsgHeader& m) {
    return [m](Rights&, int) {
      char buf[64];
      uint32_t len = 0;
      std::string path = "qo:\\conf(" + std::to_string(m.Conference) + ")\\message(" + std::to_string(m.Key) + ")";
      return Status(GetText(path.c_str(), buf, sizeof buf, &len));
    };
  };
  // A private message of others, posted afresh and then changed by the actor.
  auto changeOthers = [](std::function<int32_t(TMsgHeader*)> fn) {
    return [fn](Rights& t, int actor) {
      TMsgHeader h = t.Post(1, "Sys Op", "AreaFix", true);
      t.As(actor);
      return Status(fn(&h));
    };
  };
  auto createFile = [](const std::string& dir, int32_t access, int32_t disposition) {
    return [dir, access, disposition](Rights&, int actor) {
      std::string path = dir + "\\" + kActorNames[actor] + ".txt";
      int32_t h = QoCreateFile(path.c_str(), access, 0, disposition);
      if (h == -1) return plat::GetLastError();
      QoCloseHandle(h);
      return 0u;
    };
  };
  const std::vector<Row> rows = {
      {"read a public message", {1, 1, 1, 1}, get(pub), 0},
      {"read one's own private message", {1, 1, 1, 0}, get(annToSysop), kAccessDenied},
      {"read a private message to oneself", {1, 1, 0, 1}, get(toBob), kAccessDenied},
      {"read an areafix request", {1, 1, 0, 0}, get(areafix), kAccessDenied},
      {"read its text", {1, 1, 0, 0}, text(areafix), kFileDenied},
      {"read a public text", {1, 1, 1, 1}, text(pub), 0},
      {"find it by search", {1, 1, 0, 0},
       [](Rights&, int) {
         TMsgHeader h{};
         return Status(MessageSearch(1, 0, 0, "AreaFix", &h));
       },
       kRecordNotFound},
      {"walk to it", {1, 1, 0, 0},
       [](Rights&, int) {
         TMsgHeader h{};
         h.Conference = 1;
         return Status(GetNextMessage(&h));
       },
       kRecordNotFound},
      {"delete a private message of others", {1, 1, 0, 0}, changeOthers(DeleteMessage), kAccessDenied},
      {"mark it read", {1, 1, 0, 0}, changeOthers(MarkMessageRead), kAccessDenied},
      {"count a reply", {1, 1, 0, 0}, changeOthers(IncrementReplyCount), kAccessDenied},
      {"make it public", {1, 1, 0, 0}, changeOthers([](TMsgHeader* h) { return SetMessagePrivate(h, 0); }),
       kAccessDenied},
      {"mark it exported", {1, 1, 0, 0}, changeOthers([](TMsgHeader* h) { return SetMessageExported(h, 1); }),
       kAccessDenied},
      {"change its FTN fields", {1, 1, 0, 0}, changeOthers(UpdateMessageFidoInfo), kAccessDenied},
      {"delete one's own private message", {1, 1, 1, 1},
       [](Rights& t, int actor) {
         const char* self = actor == kUploader ? "Ann Uploader" : actor == kUser ? "Bob User" : "Sys Op";
         const int32_t id = actor == kUploader ? 2 : actor == kUser ? 3 : actor == kSysop ? 1 : 0;
         TMsgHeader h = t.Post(0, self, "Carl", true, id);
         t.As(actor);
         return Status(DeleteMessage(&h));
       },
       0},
      {"read a file of the root", {1, 1, 1, 1}, createFile("qo:", kGenericRead, 3), 0},  // readme: see below
      {"upload into the area", {1, 1, 1, 0}, createFile("qo:\\file\\area(0)", kGenericWrite, 2), kFileDenied},
      {"create a file in the root", {1, 1, 0, 0}, createFile("qo:", kGenericWrite, 1), kFileDenied},
      {"open a root file always", {1, 1, 0, 0}, createFile("qo:", kGenericRead, 4), kFileDenied},
      {"create a directory", {1, 1, 0, 0},
       [](Rights&, int actor) {
         std::string path = std::string("qo:\\dir-") + kActorNames[actor];
         return Status(QoCreateDirectory(path.c_str()));
       },
       kFileDenied},
      {"delete a file of the root", {1, 1, 0, 0},
       [](Rights& t, int actor) {
         WriteFile(t.Root() + "/victim-" + kActorNames[actor], "x");
         return Status(QoDeleteFile((std::string("qo:\\victim-") + kActorNames[actor]).c_str()));
       },
       kFileDenied},
      {"delete a file of the area", {1, 1, 1, 0},
       [](Rights& t, int actor) {
         WriteFile(t.Root() + "/areas/uploads/old-" + kActorNames[actor], "x");
         return Status(QoDeleteFile((std::string("qo:\\file\\area(0)\\old-") + kActorNames[actor]).c_str()));
       },
       kFileDenied},
      {"move within the area", {1, 1, 1, 0},
       [](Rights& t, int actor) {
         std::string name = std::string("mv-") + kActorNames[actor];
         WriteFile(t.Root() + "/areas/uploads/" + name, "x");
         std::string from = "qo:\\file\\area(0)\\" + name;
         return Status(QoMoveFile(from.c_str(), (from + ".done").c_str()));
       },
       kFileDenied},
      {"move out of the area into the root", {1, 1, 0, 0},
       [](Rights& t, int actor) {
         std::string name = std::string("out-") + kActorNames[actor];
         WriteFile(t.Root() + "/areas/uploads/" + name, "x");
         return Status(QoMoveFile(("qo:\\file\\area(0)\\" + name).c_str(), ("qo:\\" + name).c_str()));
       },
       kFileDenied},
      {"see a file's time", {1, 1, 1, 1},
       [](Rights&, int) {
         TFileTime t = 0;
         return Status(QoGetFileTimeByName("qo:\\readme.txt", &t));
       },
       0},
      // Bob's user record and pointers: Bob himself, the system and the sysop.
      {"read another user's record", {1, 1, 0, 1},
       [](Rights&, int) {
         TUserRecord u{};
         int32_t pos = 0;
         return Status(GetUserById(3, &u, &pos));
       },
       kAccessDenied},
      {"read it by name", {1, 1, 0, 1},
       [](Rights&, int) {
         TUserRecord u{};
         int32_t pos = 0;
         return Status(GetUserByName("bob user", &u, &pos));
       },
       kAccessDenied},
      {"find it by search", {1, 1, 0, 1},
       [](Rights&, int) {
         TUserRecord u{};
         int32_t pos = 0;
         if (!SearchUserByName("BOB", &u, &pos)) return plat::GetLastError();
         return u.User.UserId == 3 ? 0u : kUserNotFound;
       },
       kUserNotFound},
      {"walk to it", {1, 1, 0, 1},
       [](Rights&, int) {
         TUserRecord u{};
         int32_t pos = 0;
         for (bool more = GetFirstUser(0, &u, &pos); more; more = GetNextUser(0, &u, &pos))
           if (u.User.UserId == 3) return 0u;
         return plat::GetLastError();
       },
       kUserNotFound},
      {"read its last-read pointer", {1, 1, 0, 1}, [](Rights&, int) { return Status(GetUserLastRead(3, 0)); },
       kAccessDenied},
      {"read its first unread message", {1, 1, 0, 1},
       [](Rights&, int) { return Status(GetUserFirstUnread(3, 0)); }, kAccessDenied},
      {"read its conference flags", {1, 1, 0, 1}, [](Rights&, int) { return Status(GetUserConfFlags(3, 0)); },
       kAccessDenied},
      {"read its variables", {1, 1, 0, 1},
       [](Rights&, int) {
         char value[32];
         return Status(GetUserVariable(3, "profile", "DataNumber", "", value, sizeof value));
       },
       kAccessDenied},
      {"write its variables", {1, 1, 0, 1},
       [](Rights&, int actor) {
         return Status(SetUserVariable(3, "profile", "DataNumber", kActorNames[actor]));
       },
       kAccessDenied},
  };
  // The read row opens "qo:\<actor>.txt": the files exist for everyone.
  for (const char* a : kActorNames) WriteFile(Root() + "/" + a + ".txt", "x");

  for (const Row& r : rows) {
    for (int a = 0; a < kActors; ++a) {
      // "create a file in the root" needs a name that is not there yet.
      if (std::string(r.what) == "create a file in the root") unlink((Root() + "/" + kActorNames[a] + ".txt").c_str());
      As(a);
      plat::SetLastError(0);
      uint32_t st = r.call(*this, a);
      if (r.allowed[a]) {
        EXPECT_EQ(st, 0u) << r.what << " as " << kActorNames[a] << ": 0x" << std::hex << st;
      } else {
        EXPECT_EQ(st, r.refusal) << r.what << " as " << kActorNames[a] << ": 0x" << std::hex << st;
      }
    }
  }
  // Nothing refused changed the disk.
  struct stat st;
  EXPECT_EQ(lstat((Root() + "/victim-user").c_str(), &st), 0);
  EXPECT_EQ(lstat((Root() + "/dir-user").c_str(), &st), -1);
  EXPECT_EQ(lstat((Root() + "/areas/uploads/user.txt").c_str(), &st), -1);
  EXPECT_EQ(lstat((Root() + "/areas/uploads/uploader.txt").c_str(), &st), 0);

  // Every refusal left a line naming the user.
  for (const std::string& line :
       {"Bob User may not read message " + std::to_string(areafix.Key) + " of conference 1",
        std::string("Ann Uploader (user 2) may not delete message"),
        "Bob User may not read qo:\\conf(1)\\message(" + std::to_string(areafix.Key) + ")",
        std::string("Bob User may not change qo:\\file\\area(0)\\user.txt, no upload right in file area 0"),
        std::string("Ann Uploader may not change qo:\\uploader.txt, only a sysop may"),
        std::string("users: Ann Uploader may not reach user 3, another user's record")})
    EXPECT_TRUE(server_->WaitFor(line, 5000)) << line << "\n" << server_->Output();
}

}  // namespace

// An attachment is its message's author's: the author (by the message's From
// user id), a sysop and the system write, empty, delete or make it; any other
// reader, also one a private message is addressed to, is refused with 5 and
// a log line, and the attachment stays as it was. Reading it follows the
// message.
TEST_F(Rights, AnAttachmentIsChangedByItsAuthorASysopAndTheSystemAlone) {
  struct Kind {
    const char* what;
    const char* from;
    int32_t fromId;
    const char* to;
    int32_t toId;
    bool priv;
    bool allowed[kActors];  // system, sysop, uploader (Ann, user 2), user (Bob, user 3)
  };
  const Kind kinds[] = {
      {"Ann's public message", "Ann Uploader", 2, "All", 0, false, {1, 1, 1, 0}},
      {"Ann's private message to Bob", "Ann Uploader", 2, "Bob User", 3, true, {1, 1, 1, 0}},
      {"Bob's public message", "Bob User", 3, "All", 0, false, {1, 1, 0, 1}},
      {"a tossed message from Ann's name", "Ann Uploader", 0, "All", 0, false, {1, 1, 0, 0}},
  };
  enum Op { kWrite, kTruncate, kDelete, kCreate, kOps };
  const char* const opNames[kOps] = {"write", "truncate", "delete", "create"};
  auto path = [](const TMsgHeader& h) { return "qo:\\conf(0)\\message(" + std::to_string(h.Key) + ")\\attach"; };
  // The caller's change; 0 or the status of the step that failed.
  auto change = [](Op op, const std::string& p) -> uint32_t {
    if (op == kDelete) return Status(QoDeleteFile(p.c_str()));
    const int32_t disposition = op == kWrite ? 3 : op == kTruncate ? 5 : 2;  // OPEN_EXISTING, TRUNCATE_EXISTING, CREATE_ALWAYS
    const int32_t h = QoCreateFile(p.c_str(), kGenericWrite, 0, disposition);
    if (h == -1) return plat::GetLastError();
    const std::string text = op == kWrite ? "REPLACED" : op == kCreate ? "NEW" : "";
    int32_t written = 0;
    uint32_t st = text.empty() ? 0 : Status(QoWriteFile(h, text.data(), int32_t(text.size()), &written));
    if (QoCloseHandle(h) != 1 && st == 0) st = plat::GetLastError();
    return st;
  };
  // The attachment as the system reads it; "(none)" when there is none.
  auto content = [&](const TMsgHeader& h) -> std::string {
    As(kSystem);
    char buf[64];
    uint32_t len = 0;
    if (GetText(path(h).c_str(), buf, sizeof buf, &len) != 1)
      return plat::GetLastError() == 2 ? "(none)" : "error " + std::to_string(plat::GetLastError());
    return std::string(buf, len);
  };
  for (const Kind& k : kinds) {
    for (const bool attached : {true, false}) {
      for (int op = 0; op < kOps; ++op) {
        for (int a = 0; a < kActors; ++a) {
          SCOPED_TRACE(std::string(k.what) + (attached ? " with" : " without") + " an attachment: " + opNames[op] +
                       " as " + kActorNames[a]);
          As(kSystem);
          TMsgHeader h{};
          h.Conference = 0;
          std::snprintf(h.From.Name, sizeof h.From.Name, "%s", k.from);
          h.From.UserId = k.fromId;
          std::snprintf(h.To.Name, sizeof h.To.Name, "%s", k.to);
          h.To.UserId = k.toId;
          std::snprintf(h.Subject, sizeof h.Subject, "attachment %d", ++posted_);
          h.MessageTime = 133000000000000000LL + posted_;
          h.Private = k.priv ? -1 : 0;
          ASSERT_EQ(AddMessage(&h, "see attached\r"), 1) << std::hex << plat::GetLastError();
          if (attached) {
            ASSERT_EQ(change(kCreate, path(h)), 0u);
          }
          const std::string before = content(h);
          ASSERT_EQ(before, attached ? "NEW" : "(none)");
          As(a);
          if (attached && a == kUser) {
            char buf[8];
            uint32_t len = 0;
            EXPECT_EQ(GetText(path(h).c_str(), buf, sizeof buf, &len), 1) << "a reader reads it";
          }
          const uint32_t st = change(Op(op), path(h));
          if (!k.allowed[a]) {
            EXPECT_EQ(st, 5u);
            EXPECT_EQ(content(h), before) << "a refusal changes nothing";
            continue;
          }
          static const char* const withOne[kOps] = {"REPLACED", "", "(none)", "NEW"};
          if (attached || op == kCreate) {
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(content(h), withOne[op]);
          } else {
            EXPECT_EQ(st, 2u) << "nothing to change";
            EXPECT_EQ(content(h), "(none)");
          }
        }
      }
    }
  }
  for (const char* line :
       {"Bob User (user 3) may not change qo:\\conf(0)\\message(",
        "\\attach: only its author (user 2), a holder of the right over every message and the system may",
        "Ann Uploader (user 2) may not change qo:\\conf(0)\\message(",
        "\\attach: only its author (user 3), a holder of the right over every message and the system may",
        "\\attach: only its author, a holder of the right over every message and the system may"})
    EXPECT_TRUE(server_->WaitFor(line, 5000)) << line << "\n" << server_->Output();
}

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MicrosSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

constexpr int32_t kShareAll = 3;
constexpr int32_t kOpenExisting = 3;
constexpr uint32_t kTooManyOpenFiles = 4;

// Caps high enough that an open whose cost grew with the handles open would show.
class RightsManyFiles : public Rights {
 public:
  std::vector<std::string> ServerArgs() const override { return {"--max-open-files", "6000,8000"}; }
  void SetUp() override {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 10000)
      GTEST_SKIP() << "the server may open only " << rl.rlim_max << " descriptors";
    Rights::SetUp();
  }
};

}  // namespace

// One user opens remote files until refused: its context first, then the user
// as a whole. The refusal is 4 with a log line; other users and the system
// still open files and log in; and an open of the file that user holds
// thousands of times costs what an open of a file nobody holds costs at the
// same moment, at the end as at the start.
TEST_F(RightsManyFiles, OneUserOpensFilesUntilRefused) {
  WriteFile(Root() + "/crowded.txt", "x");
  WriteFile(Root() + "/quiet.txt", "y");
  As(kUser);
  std::vector<double> crowded, quiet;  // microseconds each, in order
  std::vector<size_t> quietAt;         // crowded handles open at each quiet sample
  uint32_t refusal = 0;
  for (int i = 0; i < 7000; ++i) {
    if (i % 5 == 0) {
      const auto t0 = std::chrono::steady_clock::now();
      const int32_t q = QoCreateFile("qo:\\quiet.txt", kGenericRead, kShareAll, kOpenExisting);
      if (q == -1) {
        refusal = plat::GetLastError();
        break;
      }
      quiet.push_back(MicrosSince(t0));
      quietAt.push_back(crowded.size());
      ASSERT_EQ(QoCloseHandle(q), 1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t h = QoCreateFile("qo:\\crowded.txt", kGenericRead, kShareAll, kOpenExisting);
    const double us = MicrosSince(t0);
    if (h == -1) {
      refusal = plat::GetLastError();
      break;
    }
    crowded.push_back(us);
  }
  EXPECT_EQ(crowded.size(), 6000u);
  EXPECT_EQ(refusal, kTooManyOpenFiles);
  EXPECT_EQ(QoCreateFile("qo:\\crowded.txt", kGenericRead, kShareAll, kOpenExisting), -1);
  EXPECT_EQ(plat::GetLastError(), kTooManyOpenFiles);
  EXPECT_TRUE(server_->WaitFor("refused for user 3: its context holds 6000 open files", 10000)) << server_->Output();

  // The same user in a second context: refused when the user as a whole holds 8,000.
  SetBrakkenThreadContext(nullptr);
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  THostContext second = GetBrakkenThreadContext();
  ASSERT_EQ(LoginUser(3, "bobpass", nullptr), 1) << std::hex << plat::GetLastError();
  int more = 0;
  while (more < 3000 && QoCreateFile("qo:\\crowded.txt", kGenericRead, kShareAll, kOpenExisting) != -1) ++more;
  EXPECT_EQ(more, 2000);
  EXPECT_EQ(plat::GetLastError(), kTooManyOpenFiles);
  EXPECT_TRUE(server_->WaitFor("refused for user 3: the user holds 8000 open files", 10000)) << server_->Output();

  // Others still open files and log in.
  for (int a : {kSystem, kSysop, kUploader}) {
    As(a);
    const int32_t h = QoCreateFile("qo:\\crowded.txt", kGenericRead, kShareAll, kOpenExisting);
    EXPECT_NE(h, -1) << kActorNames[a] << ": " << plat::GetLastError();
    EXPECT_EQ(QoCloseHandle(h), 1);
  }
  SetBrakkenThreadContext(nullptr);
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  EXPECT_EQ(LoginUser(2, "annpass", nullptr), 1) << std::hex << plat::GetLastError();
  BrakkenServerDeleteContext();
  SetBrakkenThreadContext(nullptr);
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  EXPECT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
  BrakkenServerDeleteContext();
  SetBrakkenThreadContext(second);
  BrakkenServerDeleteContext();

  // What an open costs, against an open of a file nobody holds at the same
  // moment (the machine's load moves both alike).
  ASSERT_GE(crowded.size(), 1000u);
  std::vector<double> quietStart, quietEnd;
  for (size_t i = 0; i < quiet.size(); ++i) {
    if (quietAt[i] < 200) quietStart.push_back(quiet[i]);
    if (quietAt[i] + 200 >= crowded.size()) quietEnd.push_back(quiet[i]);
  }
  const double start = Median({crowded.begin(), crowded.begin() + 200});
  const double end = Median({crowded.end() - 200, crowded.end()});
  const double ratioStart = start / std::max(1.0, Median(quietStart));
  const double ratioEnd = end / std::max(1.0, Median(quietEnd));
  EXPECT_LT(ratioEnd, 3 * std::max(1.0, ratioStart))
      << "an open took " << start << " us with few handles open, " << end << " us with " << crowded.size()
      << "; an open of a file nobody holds " << Median(quietStart) << " and " << Median(quietEnd) << " us";
}

// The server keeps descriptors for its connections and its database: remote
// files take only what is left, and beyond that an open answers 4 while
// clients still connect and log in.
class RightsFewDescriptors : public Rights {
 public:
  std::vector<std::string> Launcher() const override { return {"/usr/bin/prlimit", "--nofile=700:700", "--"}; }
  std::vector<std::string> ServerArgs() const override {
    return {"--max-connections", "100", "--max-open-files", "1000,1000"};
  }
  void SetUp() override {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    Rights::SetUp();
  }
};

TEST_F(RightsFewDescriptors, RemoteFilesLeaveDescriptorsForConnections) {
  WriteFile(Root() + "/any.txt", "x");
  As(kSystem);
  int opened = 0;
  while (opened < 1000 && QoCreateFile("qo:\\any.txt", kGenericRead, kShareAll, kOpenExisting) != -1) ++opened;
  // The limit less the connections served, those held until they bind and a reserve.
  const int left = 700 - 100 - int(plat::rpc::ServerOptions{}.maxUnbound) - 128;
  EXPECT_EQ(opened, left);
  EXPECT_EQ(plat::GetLastError(), kTooManyOpenFiles);
  EXPECT_TRUE(server_->WaitFor(
      "refused for the system login: the server holds " + std::to_string(left) + " open files, all it keeps", 10000))
      << server_->Output();
  // A message text holds no descriptor: it still opens.
  const TMsgHeader pub = Post(0, "Sys Op", "All", false);
  const std::string text = "qo:\\conf(0)\\message(" + std::to_string(pub.Key) + ")";
  const int32_t t = QoCreateFile(text.c_str(), kGenericRead, kShareAll, kOpenExisting);
  EXPECT_NE(t, -1) << plat::GetLastError();
  // New connections are taken, and contexts log in and work.
  std::vector<std::unique_ptr<plat::rpc::ClientConnection>> channels(20);
  for (auto& c : channels) {
    ASSERT_EQ(qosrv::CurrentBinding()->OpenChannel(c), 0u);
    qoproc::Transport tr = [&c](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
      return c->Call(op, req, reply);
    };
    TMakebrak mk{};
    qoproc::ArgRef a = qoproc::Out(&mk);
    EXPECT_EQ(qoproc::ClientCall(*qoproc::FindProc(13), tr, nullptr, std::span<const qoproc::ArgRef>(&a, 1)), 0u);
  }
  for (int i = 0; i < 20; ++i) {
    SetBrakkenThreadContext(nullptr);
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    EXPECT_EQ(LoginUser(2, "annpass", nullptr), 1) << std::hex << plat::GetLastError();
    BrakkenServerDeleteContext();
  }
  SetBrakkenThreadContext(nullptr);
}

// Adding and changing users carries the system's response: without the system
// password the refusal says why, never 0 with no error.
// What a context may do follows whoever is logged in on it now: the rights
// a login was given are kept for its calls, never for the next login.
TEST_F(Rights, RightsFollowEachLoginOnOneContext) {
  const TMsgHeader areafix = Post(1, "Sys Op", "AreaFix", true);
  const TMsgHeader toBob = Post(0, "Sys Op", "bob user", true);
  struct Step {
    int32_t user;
    const char* password;
    uint32_t areafixRead, toBobRead;
  };
  const Step steps[] = {
      {3, "bobpass", kAccessDenied, 0},  // Bob: his own mail only
      {1, "hello", 0, 0},                // the sysop sees both
      {3, "bobpass", kAccessDenied, 0},  // Bob again: the sysop's rights are gone
      {2, "annpass", kAccessDenied, kAccessDenied},
  };
  SetBrakkenThreadContext(nullptr);
  ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
  for (const Step& st : steps) {
    SCOPED_TRACE("user " + std::to_string(st.user));
    TUserRecord rec{};
    ASSERT_EQ(LoginUser(st.user, st.password, &rec), 1) << std::hex << plat::GetLastError();
    TMsgHeader h{};
    EXPECT_EQ(Status(GetMessageById(areafix.Conference, areafix.Key, &h)), st.areafixRead);
    EXPECT_EQ(Status(GetMessageById(toBob.Conference, toBob.Key, &h)), st.toBobRead);
    ASSERT_EQ(LogoutUser(), 1) << std::hex << plat::GetLastError();
  }
  BrakkenServerDeleteContext();
}

TEST_F(Rights, UserChangesWithoutTheSystemPasswordSayWhy) {
  for (int a : {kSystem, kUser}) {
    SCOPED_TRACE(kActorNames[a]);
    As(a);
    TUserRecord bob{};
    int32_t pos = 0;
    ASSERT_EQ(GetUserById(3, &bob, &pos), 1) << std::hex << plat::GetLastError();
    DeleteRegistryValue("SystemPassword");
    TUserRecord fresh{};
    std::strncpy(fresh.User.Name, "Carl New", sizeof fresh.User.Name - 1);
    plat::SetLastError(0);
    EXPECT_EQ(AddNewUser(&fresh), 0);
    EXPECT_EQ(plat::GetLastError(), 0x20000005u);
    plat::SetLastError(0);
    EXPECT_EQ(UpdateUser(&bob), 0);
    EXPECT_EQ(plat::GetLastError(), 0x20000005u);
    SetRegistryText("SystemPassword", "tarn-secret");
  }
}

// Deleting another user takes the system's rights over user records: the
// system login's and the sysop profile's, no other user's.
TEST_F(Rights, TheSysopMayDeleteOtherUsersAndNobodyElse) {
  for (int a : {kSystem, kSysop, kUploader, kUser}) {
    SCOPED_TRACE(kActorNames[a]);
    As(kSystem);
    TUserRecord leaving{};
    std::snprintf(leaving.User.Name, sizeof leaving.User.Name, "Leaving %s", kActorNames[a]);
    std::snprintf(leaving.Password, sizeof leaving.Password, "gone");
    ASSERT_EQ(AddNewUser(&leaving), 1) << std::hex << plat::GetLastError();
    As(a);
    plat::SetLastError(0);
    const bool may = a == kSystem || a == kSysop;
    EXPECT_EQ(DeleteOtherUser(&leaving), may ? 1 : 0) << std::hex << plat::GetLastError();
    if (!may) {
      EXPECT_EQ(plat::GetLastError(), kAccessDenied);
    }
    As(kSystem);
    TUserRecord found{};
    int32_t pos = 0;
    EXPECT_EQ(GetUserById(leaving.User.UserId, &found, &pos), may ? 0 : 1);
  }
}

// The system response that adding or changing a user carries is a guess at
// the system secret like a system login: wrong ones count against their
// source, which the fifth locks out of the system login too.
TEST_F(Rights, WrongSystemAnswersOfUserChangesCountAsFailedSystemLogins) {
  As(kSystem);
  SetRegistryText("SystemPassword", "not-the-secret");
  TUserRecord fresh{};
  std::strncpy(fresh.User.Name, "Carl New", sizeof fresh.User.Name - 1);
  for (int i = 1; i <= 6; ++i) {
    plat::SetLastError(0);
    EXPECT_EQ(AddNewUser(&fresh), 0) << i;
    EXPECT_EQ(plat::GetLastError(), i <= 5 ? 0x20000005u : 0x2000001Fu) << i;
  }
  SetRegistryText("SystemPassword", "tarn-secret");
  EXPECT_EQ(AddNewUser(&fresh), 0);
  EXPECT_EQ(plat::GetLastError(), 0x2000001Fu);
  SetBrakkenThreadContext(nullptr);
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  EXPECT_EQ(LoginSystem(), 0);
  EXPECT_EQ(plat::GetLastError(), 0x2000001Fu);
  BrakkenServerDeleteContext();
  EXPECT_TRUE(server_->WaitFor("system login locked for uid " + std::to_string(geteuid()), 5000)) << server_->Output();
}

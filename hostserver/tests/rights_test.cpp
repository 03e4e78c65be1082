// Who may do what through the qoserver program: the system login, a sysop,
// an uploader and a plain user over every message and remote-file operation.
// Refusals answer the host's access-denied status and leave a log line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>

#include "hostclient/qosrv.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace hosttest;

namespace {

constexpr uint32_t kAccessDenied = 0x20000015;
constexpr uint32_t kRecordNotFound = 0x20000014;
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
    server_ = std::make_unique<Child>(
        std::vector<std::string>{std::string(KZ_BIN_DIR) + "/qoserver", "--data", dir_ + "/data", "--seed",
                                 dir_ + "/seed.json", "--port", "0", "--no-discovery", "--name", "tarntest",
                                 "--local-endpoint", ""},
        std::map<std::string, std::string>{});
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

  // A message posted by the system login.
  TMsgHeader Post(int32_t conf, const std::string& from, const std::string& to, bool priv) {
    As(kSystem);
    TMsgHeader h{};
    h.Conference = conf;
    std::strncpy(h.From.Name, from.c_str(), sizeof h.From.Name - 1);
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
         TMsgHeader h = t.Post(0, self, "Carl", true);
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
        std::string("Ann Uploader may not delete message"),
        "Bob User may not read qo:\\conf(1)\\message(" + std::to_string(areafix.Key) + ")",
        std::string("Bob User may not change qo:\\file\\area(0)\\user.txt, no upload right in file area 0"),
        std::string("Ann Uploader may not change qo:\\uploader.txt, only a sysop may")})
    EXPECT_TRUE(server_->WaitFor(line, 5000)) << line << "\n" << server_->Output();
}

}  // namespace

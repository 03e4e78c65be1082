// The host stand-in's site, security, file record and connection procedures
// through libqosrv.so and through a bare RPC client.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

using namespace hosttest;

namespace {

constexpr uint32_t kInvalidIndex = 0x20000007;
constexpr uint32_t kNotLoggedIn = 0x20000006;
constexpr uint32_t kDuplicateRecord = 0x2000001D;
constexpr uint32_t kRecordNotFound = 0x20000014;
constexpr int32_t kEditorKind = 0x08000000;

std::string SiteSeed(const std::string& dir) {
  WriteFile(dir + "/secret.txt", "tarn-secret\n");
  return R"({
  "system": {"name": "Tarnhaven test", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
    {"id": 2, "name": "Plain User", "password": "plain", "security": "Users"},
    {"id": 3, "name": "Mo Derator", "password": "mod", "security": "Moderators"}
  ],
  "nodes": [
    {"number": 1, "flags": 32, "modem_profile": "USR Courier", "computer": "STATION1", "port": "/dev/ttyS1"},
    {"number": 2, "flags": 0},
    3
  ],
  "modem_profiles": [{"name": "USR Courier", "speed": 57600, "answer_mode": 2, "option52": 1, "option84": 0,
                      "init": "ATZ", "answer": "ATA", "offhook": "ATH1", "reset": "AT&F"}],
  "languages": ["English", {"name": "Deutsch"}],
  "doors": [{"name": "Tradewars"}],
  "profiles": [{"name": "Sysop", "objects": [{"id": 16777243, "flags": 7}, {"id": 300, "flags": 1}]},
               {"name": "Users", "objects": []},
               {"name": "Moderators", "objects": [{"id": 16777243, "flags": 7}, {"id": 300, "flags": 1}]}],
  "access_profiles": ["Local", "Remote"],
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 1, "name": "Files", "mail_type": 0, "attachments": true, "group": 0}],
  "file_areas": [{"number": 3, "name": "Nodelists", "dir": "areas/nl"}],
  "security_objects": [{"id": 300, "kind": 134217728, "name": "Sysop user editor"},
                       {"id": 16777243, "kind": 16777216, "name": "Accounts"},
                       {"id": 16777227, "kind": 16777216, "name": "Broadcast"}]
})";
}

class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBrakkenErrorMode(0);
    SetBrakkenThreadContext(nullptr);
    SetRegistryText("SystemPassword", "tarn-secret");
    WriteFile(srv.dir + "/seed.json", SiteSeed(srv.dir));
    ASSERT_EQ(srv.Start(), "");
    binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(srv.server->TcpPort()) + "]";
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
  }
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
  }
  void LoginAsUser(int32_t id, const char* password) {
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    TUserRecord u{};
    ASSERT_EQ(LoginUser(id, password, &u), 1) << std::hex << plat::GetLastError();
  }
  LocalServer srv{"site"};
  std::string binding;
};

}  // namespace

// What the mailer reads at start needs no context: the node count, the
// front-end node's configuration and its modem profile as seeded.
TEST_F(Site, NodeConfigurationAndModemProfileAsSeeded) {
  EXPECT_EQ(GetNodeCount(), 3);
  TNodeConfig cfg{};
  ASSERT_EQ(GetNodeConfig(1, &cfg), 1) << std::hex << plat::GetLastError();
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&cfg);
  int32_t flags;
  std::memcpy(&flags, raw, 4);
  EXPECT_EQ(flags & kNodeFrontEnd, kNodeFrontEnd);
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 4), "USR Courier");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 36), "STATION1");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 52), "/dev/ttyS1");
  // A node without configuration answers an empty one; an undefined node fails.
  ASSERT_EQ(GetNodeConfig(3, &cfg), 1);
  EXPECT_EQ(cfg.Flags, 0);
  EXPECT_EQ(cfg.Port[0], 0);
  EXPECT_EQ(GetNodeConfig(4, &cfg), 0);
  EXPECT_EQ(plat::GetLastError(), 0x20000003u);

  TModemProfile mp{};
  ASSERT_EQ(GetModemProfile("usr courier", &mp), 1) << std::hex << plat::GetLastError();
  const uint8_t* m = reinterpret_cast<const uint8_t*>(&mp);
  int32_t speed, mode, o52;
  std::memcpy(&speed, m + 40, 4);
  std::memcpy(&o52, m + 52, 4);
  std::memcpy(&mode, m + 80, 4);
  EXPECT_EQ(speed, 57600);
  EXPECT_EQ(o52, 1);
  EXPECT_EQ(mode, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(m + 88), "ATZ");
  EXPECT_STREQ(reinterpret_cast<const char*>(m + 152), "ATA");
  EXPECT_STREQ(reinterpret_cast<const char*>(m + 280), "ATH1");
  EXPECT_STREQ(reinterpret_cast<const char*>(m + 1344), "AT&F");
  EXPECT_EQ(GetModemProfile("", &mp), 0);
  EXPECT_EQ(plat::GetLastError(), 0x2000000Du);

  EXPECT_EQ(GetLanguageCount(), 2);
  TLanguageInfo l{};
  ASSERT_EQ(GetLanguage(1, &l), 1);
  EXPECT_STREQ(l.Name, "Deutsch");
  EXPECT_EQ(GetLanguage(2, &l), 0);
  EXPECT_EQ(plat::GetLastError(), kInvalidIndex);
}

// A node's state: idle until held; then the holder's status, user and activity.
TEST_F(Site, NodeStateFollowsItsHolder) {
  TNodeInfo n{};
  ASSERT_EQ(GetNodeInfo(1, &n), 1);
  EXPECT_EQ(n.Status, 0);
  LoginAsUser(1, "hello");
  EXPECT_EQ(SetNodeActivity("Reading mail"), 0);  // holds no node yet
  ASSERT_EQ(AllocateNode(2, 0, ""), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(SetNodeStatus(5), 1);
  ASSERT_EQ(SetNodeActivity("Reading mail"), 1);
  ASSERT_EQ(GetNodeInfo(2, &n), 1);
  EXPECT_EQ(n.Status, 5);
  EXPECT_EQ(n.User.UserId, 1);
  EXPECT_STREQ(n.User.Name, "Sys Op");
  EXPECT_STREQ(n.Activity, "Reading mail");
  TNodeInfo byName{}, byConn{};
  ASSERT_EQ(GetNodeInfoByName("sys op", &byName), 1);
  EXPECT_EQ(std::memcmp(&byName, &n, sizeof n), 0);
  ASSERT_EQ(GetNodeInfoByConnectionId(GetConnectionId(), &byConn), 1);
  EXPECT_EQ(std::memcmp(&byConn, &n, sizeof n), 0);
  TNodeInfo all[3];
  ASSERT_EQ(GetNodeInfos(1, 3, all), 1);
  EXPECT_EQ(all[0].Status, 0);
  EXPECT_EQ(all[1].Status, 5);
  EXPECT_EQ(GetNodeInfos(1, 0, nullptr), 1);
  EXPECT_EQ(GetNodeInfos(3, 2, all), 0);  // node 4 is not defined
}

// Flags come from the user's security profiles; what the seed does not grant is 0.
TEST_F(Site, SecurityObjectsAndProfiles) {
  LoginAsUser(3, "mod");
  plat::SetLastError(0);
  EXPECT_EQ(GetObjectFlags(0x0100001B), 7);
  EXPECT_EQ(GetObjectFlags(0x0100000B), 0);  // an object, but not granted
  EXPECT_EQ(plat::GetLastError(), 0u);
  EXPECT_EQ(GetObjectFlags(999), 0);  // no such object
  EXPECT_EQ(GetStringObjectFlags(kEditorKind, "Sysop user editor"), 1);
  EXPECT_EQ(GetStringObjectFlags(kEditorKind, "No such permission"), 0);
  EXPECT_EQ(GetStringObjectFlags(0x01000000, "Sysop user editor"), 0);  // another kind
  EXPECT_EQ(GetStringObjectId(kEditorKind, "SYSOP USER EDITOR"), 300);
  int32_t ids[3] = {0x0100000B, 300, 0x0100001B}, flags[3] = {-1, -1, -1};
  ASSERT_EQ(GetMultipleObjectFlags(ids, 3, flags), 1);
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 1);
  EXPECT_EQ(flags[2], 7);
  TSecurityObject objs[3];
  ASSERT_EQ(GetMultipleObjectsById(ids, 3, objs), 1);
  EXPECT_STREQ(objs[0].Name, "Broadcast");
  // Name order: Accounts, Broadcast, Sysop user editor.
  TSecurityObject o{};
  int32_t pos = -1;
  ASSERT_EQ(GetObjectByName(0, "accounts", &o, &pos), 1);
  EXPECT_EQ(pos, 0);
  ASSERT_EQ(GetNextObjectByName(&o, &pos), 1);
  EXPECT_STREQ(o.Name, "Broadcast");
  ASSERT_EQ(GetNextObjectByName(&o, &pos), 1);
  EXPECT_STREQ(o.Name, "Sysop user editor");
  EXPECT_EQ(GetNextObjectByName(&o, &pos), 0);

  EXPECT_EQ(GetSecurityProfileCount(), 3);
  char names[3 * 24];
  std::memset(names, 'x', sizeof names);
  ASSERT_EQ(GetSecurityProfileNames(2, names), 1);
  EXPECT_STREQ(names, "Sysop");
  EXPECT_STREQ(names + 24, "Users");
  TSecurityProfile p{};
  ASSERT_EQ(GetSecurityProfileByName("users", &p), 1);
  EXPECT_STREQ(p.Name, "Users");
  EXPECT_EQ(GetSecurityProfileByIndex(3, &p), 0);
  EXPECT_EQ(GetAccessProfileCount(), 2);
  char name[24];
  ASSERT_EQ(GetAccessProfileName(1, name), 1);
  EXPECT_STREQ(name, "Remote");
  EXPECT_EQ(GetDoorCount(), 1);
}

// The sysop profile (qoserver --sysop-profile, "Sysop" here) holds every
// flag of every object and named permission, what its seed grants or not:
// the rights over messages that the mail reader asks for (a conference's
// object, right 0x100000B) and the user editor among them.
TEST_F(Site, TheSysopProfileHoldsEveryRight) {
  LoginAsUser(1, "hello");
  plat::SetLastError(0);
  const int32_t conference1 = 0x02000001;
  for (int32_t object : {0x0100000B, 0x0100001B, conference1, 300, 999})
    EXPECT_EQ(GetObjectFlags(object), -1) << std::hex << object;
  EXPECT_EQ(GetStringObjectFlags(kEditorKind, "Sysop user editor"), -1);
  EXPECT_EQ(GetStringObjectFlags(kEditorKind, "No such permission"), -1);
  int32_t ids[2] = {0x0100000B, conference1}, flags[2] = {0, 0};
  ASSERT_EQ(GetMultipleObjectFlags(ids, 2, flags), 1);
  EXPECT_EQ(flags[0], -1);
  EXPECT_EQ(flags[1], -1);
  EXPECT_EQ(plat::GetLastError(), 0u);
  BrakkenServerDeleteContext();
  LoginAsUser(3, "mod");
  EXPECT_EQ(GetObjectFlags(conference1), 0) << "another profile: what its seed grants";
  EXPECT_EQ(GetObjectFlags(0x0100000B), 0);
}

TEST_F(Site, AnotherProfileAndTheSystemAreNotGranted) {
  LoginAsUser(2, "plain");
  EXPECT_EQ(GetObjectFlags(0x0100001B), 0);
  EXPECT_EQ(GetStringObjectFlags(kEditorKind, "Sysop user editor"), 0);
  BrakkenServerDeleteContext();
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  EXPECT_EQ(GetObjectFlags(0x0100001B), 0);
  EXPECT_EQ(plat::GetLastError(), kNotLoggedIn);
  ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
  plat::SetLastError(0);
  EXPECT_EQ(GetObjectFlags(0x0100001B), 0);
  EXPECT_EQ(plat::GetLastError(), 0u);
}

// The importer's round: add with a long description, find by area and name,
// count downloads, update (the counters stay), delete.
TEST_F(Site, FileRecordsKeepLongDescriptionsAndCounters) {
  LoginAsUser(1, "hello");
  TFullFileRecord full{};
  full.File.Area = 3;
  std::snprintf(full.File.FileName, sizeof full.File.FileName, "NODELIST.Z12");
  std::snprintf(full.File.Description, sizeof full.File.Description, "Weekly nodelist");
  std::snprintf(full.File.Uploader.Name, sizeof full.File.Uploader.Name, "Sys Op");
  full.File.Size = 123456;
  full.File.HasLongDescription = -1;
  for (int i = 0; i < 15; ++i) std::snprintf(full.LongDescription[i], 80, "line %02d %s", i + 1, std::string(70, 'a' + i).c_str());
  ASSERT_EQ(AddFileRec(&full), 1) << std::hex << plat::GetLastError();
  EXPECT_GT(full.File.RecordId, 0);
  EXPECT_EQ(full.File.Uploader.UserId, 1);
  const uint64_t uploaded = full.File.UploadTime;  // a packed field: compared by value
  EXPECT_NE(uploaded, 0u);
  TFullFileRecord dup = full;
  EXPECT_EQ(AddFileRec(&dup), 0);
  EXPECT_EQ(plat::GetLastError(), kDuplicateRecord);

  TFileRecord rec{};
  int32_t pos = 0;
  ASSERT_EQ(GetFileRecByAreaName(3, "nodelist.z12", &rec, &pos), 1);
  EXPECT_EQ(rec.RecordId, full.File.RecordId);
  TFileRecord idOnly{};
  idOnly.RecordId = rec.RecordId;
  TFullFileRecord back{};
  ASSERT_EQ(GetFullFileRec(&idOnly, &back), 1);
  EXPECT_EQ(std::memcmp(&back, &full, sizeof full), 0);  // whole, all 15 lines

  TFileRecord byName{};
  byName.Area = 3;
  std::snprintf(byName.FileName, sizeof byName.FileName, "NODELIST.Z12");
  ASSERT_EQ(IncrementDownloadCount(&byName), 1);
  ASSERT_EQ(IncrementDownloadCount(&byName), 1);
  EXPECT_EQ(byName.Server156, 2);

  // The importer's update: a fresh record from the lookup, new size and text.
  TFullFileRecord upd{};
  std::memcpy(&upd.File, &rec, sizeof rec);
  upd.File.Size = 999;
  upd.File.Server156 = 0;  // a caller cannot reset the server's counters
  std::snprintf(upd.LongDescription[0], 80, "replaced");
  ASSERT_EQ(UpdateFullFileRec(&upd), 1) << std::hex << plat::GetLastError();
  EXPECT_EQ(upd.File.Server156, 2);
  ASSERT_EQ(GetFullFileRec(&idOnly, &back), 1);
  EXPECT_EQ(back.File.Size, 999);
  EXPECT_EQ(back.File.Server156, 2);
  EXPECT_STREQ(back.LongDescription[0], "replaced");
  // A short update keeps the long description.
  back.File.Size = 5;
  TFileRecord shortRec = back.File;
  ASSERT_EQ(UpdateFileRec(&shortRec), 1);
  ASSERT_EQ(GetFullFileRec(&idOnly, &back), 1);
  EXPECT_EQ(back.File.Size, 5);
  EXPECT_STREQ(back.LongDescription[0], "replaced");

  EXPECT_EQ(GetTotalFiles(), 1);
  EXPECT_EQ(GetTotalFilesInArea(3), 1);
  ASSERT_EQ(DeleteFileRec(&rec, -1), 1);
  EXPECT_EQ(GetFileRecByAreaName(3, "NODELIST.Z12", &rec, &pos), 0);
  EXPECT_EQ(plat::GetLastError(), kRecordNotFound);
  EXPECT_EQ(DeleteFileRec(&rec, -1), 0);
}

// Walks by key: first, next, previous, last in area-and-name order.
TEST_F(Site, FileRecordWalks) {
  LoginAsUser(1, "hello");
  const struct {
    int32_t area;
    const char* name;
  } files[] = {{2, "b.zip"}, {1, "z.zip"}, {2, "A.ZIP"}, {1, "m.zip"}};
  for (auto& f : files) {
    TFullFileRecord r{};
    r.File.Area = f.area;
    std::snprintf(r.File.FileName, sizeof r.File.FileName, "%s", f.name);
    ASSERT_EQ(AddFileRec(&r), 1);
  }
  const char* order[] = {"m.zip", "z.zip", "A.ZIP", "b.zip"};
  TFileRecord r{};
  int32_t pos = 0;
  ASSERT_EQ(GetFirstFileRec(1, &r, &pos), 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(r.FileName, order[i]) << i;
    int ok = GetNextFileRec(1, &r, &pos);
    EXPECT_EQ(ok, i < 3 ? 1 : 0) << i;
  }
  ASSERT_EQ(GetLastFileRec(1, &r, &pos), 1);
  EXPECT_STREQ(r.FileName, "b.zip");
  ASSERT_EQ(GetPrevFileRec(1, &r, &pos), 1);
  EXPECT_STREQ(r.FileName, "A.ZIP");
  EXPECT_EQ(GetFirstFileRec(77, &r, &pos), 0);
  EXPECT_EQ(plat::GetLastError(), kInvalidIndex);
  ASSERT_EQ(SearchFileRecByAreaName(1, "n", &r, &pos), 1);
  EXPECT_STREQ(r.FileName, "z.zip");
  ASSERT_EQ(GetFileRecByNameArea("A.zip", 2, &r, &pos), 1);
  EXPECT_EQ(GetTotalFilesInArea(2), 2);
}

// A bare RPC client names its computer and program at creation; a walk of
// the connections as the startup utility does finds it, and ends after the last.
TEST_F(Site, ConnectionWalkFindsABareClient) {
  plat::rpc::ClientOptions opts;
  opts.interface = qoproc::kInterface;
  std::unique_ptr<plat::rpc::Binding> b;
  ASSERT_EQ(plat::rpc::Binding::Create(binding, opts, b), 0u);
  qoproc::Transport t = [&](uint16_t op, std::span<const uint8_t> req, plat::rpc::Reply& reply) {
    return b->Call(op, req, reply);
  };
  plat::rpc::ContextHandle bare;
  qoproc::ArgRef c[3];
  c[0].in = "";
  c[1].in = "station1";
  c[2].in = "/opt/h/QOONLINE.EXE";
  ASSERT_EQ(qoproc::ClientCall(*qoproc::FindProc(2), t, &bare, c), 0u);

  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
  bool found = false;
  int32_t index = 0;
  TConnectionInfo info{};
  for (;; ++index) {
    info.Values0[0] = index;
    if (!GetConnectionInfo(index, &info)) break;
    const char* raw = reinterpret_cast<const char*>(&info);
    std::string program = raw + 120;
    program = program.substr(program.find_last_of("/\\") + 1);
    if (strcasecmp(program.c_str(), "qoonline.exe") == 0 && strcasecmp(raw + 100, "STATION1") == 0) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(index, 2);  // the bare client and this thread
  EXPECT_EQ(plat::GetLastError(), kInvalidIndex);
  EXPECT_EQ(GetMaximumUserCount(), 3);
}

// What no program of the suite calls is not served: 120.
TEST_F(Site, UncalledProceduresAnswer120) {
  LoginAsUser(1, "hello");
  int32_t a = 5, b = 6;
  EXPECT_EQ(FileSearch("x", &a, &b), 0);
  EXPECT_EQ(plat::GetLastError(), 120u);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 6);
  EXPECT_EQ(GetTotalCalls(0), 0);
  EXPECT_EQ(plat::GetLastError(), 120u);
  EXPECT_EQ(CheckMailIntegrity(1, 2), 0);
  EXPECT_EQ(plat::GetLastError(), 120u);
}

// Files by their virtual paths: into a file area's directory and a message's
// attachment, read back, found by a case-insensitive pattern, and shared only
// as the first opener allows.
TEST_F(Site, FileAreaAndAttachmentPaths) {
  LoginAsUser(1, "hello");
  std::filesystem::create_directories(srv.dir + "/data/files/areas/nl");
  auto put = [](const std::string& path, const std::string& data) {
    int32_t h = QoCreateFile(path.c_str(), int32_t(0x40000000u), 0, 2);  // write, CREATE_ALWAYS
    ASSERT_NE(h, -1) << path << " " << plat::GetLastError();
    int32_t n = 0;
    ASSERT_EQ(QoWriteFile(h, data.data(), int32_t(data.size()), &n), 1);
    EXPECT_EQ(n, int32_t(data.size()));
    ASSERT_EQ(QoCloseHandle(h), 1);
  };
  auto get = [](const std::string& path) {
    char buf[64];
    uint32_t len = 0;
    EXPECT_EQ(GetText(path.c_str(), buf, sizeof buf, &len), 1) << path << " " << plat::GetLastError();
    return std::string(buf, len);
  };
  put("qo:\\file\\area(3)\\FILE.ZIP", std::string("PK\3\4zip", 7));
  EXPECT_EQ(get("qo:\\file\\area(3)\\FILE.ZIP"), std::string("PK\3\4zip", 7));

  int32_t id = 0;
  for (int i = 0; i < 5; ++i) {
    TMsgHeader h{};
    h.Conference = 1;
    std::snprintf(h.From.Name, sizeof h.From.Name, "Sys Op");
    std::snprintf(h.To.Name, sizeof h.To.Name, "All");
    std::snprintf(h.Subject, sizeof h.Subject, "file %d", i);
    ASSERT_EQ(AddMessage(&h, "see attached"), 1) << std::hex << plat::GetLastError();
    id = h.MessageId;
  }
  EXPECT_EQ(id, 5);  // the fifth message of the conference
  const std::string attach = "qo:\\conf(1)\\message(" + std::to_string(id) + ")\\attach";
  put(attach, "attached");
  EXPECT_EQ(get(attach), "attached");

  TQoFindData fd{};
  int32_t f = QoFindFirstFile("qo:\\file\\area(3)\\file.*", &fd);
  ASSERT_NE(f, -1) << plat::GetLastError();
  EXPECT_STREQ(fd.FileName, "FILE.ZIP");
  EXPECT_EQ(QoFindClose(f), 1);

  // The first opener shares reading only: a second opener for writing gets 32.
  int32_t first = QoCreateFile("qo:\\file\\area(3)\\FILE.ZIP", int32_t(0x80000000u), 1, 3);
  ASSERT_NE(first, -1);
  EXPECT_EQ(QoCreateFile("qo:\\file\\area(3)\\file.zip", int32_t(0x40000000u), 3, 3), -1);
  EXPECT_EQ(plat::GetLastError(), 32u);
  EXPECT_EQ(QoCloseHandle(first), 1);
}

// A bad site member refuses the whole seed before anything is kept, so the
// corrected seed loads into the same data directory.
TEST(SiteSeed, BadSiteMembersAreRefusedBeforeAnythingIsKept) {
  const struct {
    const char* member;
    const char* says;
  } cases[] = {
      {R"("modem_profiles": [{"name": "M", "answer_mode": 5}])", "\"answer_mode\" runs from 0 to 2"},
      {R"("modem_profiles": [{"speed": 9600}])", "needs a \"name\""},
      {R"("languages": ["English", "English with a long name"])", "a name of 1 to 11"},
      {R"("security_objects": [{"id": 0, "name": "X"}])", "\"id\" other than 0"},
      {R"("security_objects": [{"id": 1, "name": "X", "flags": 3}])", "unknown member \"flags\""},
      {R"("nodes": [{"number": 1, "port": "a-port-name-too-long"}])", "\"port\" is longer than 15"},
  };
  for (const auto& c : cases) {
    LocalServer srv{"seedcheck"};
    WriteFile(srv.dir + "/seed.json", std::string(R"({"users": [{"id": 1, "name": "A", "password": "x"}], )") +
                                          c.member + "}");
    std::string e = srv.Start();
    EXPECT_NE(e.find(c.says), std::string::npos) << c.member << ": " << e;
    srv.server.reset();
    WriteFile(srv.dir + "/seed.json", R"({"users": [{"id": 1, "name": "A", "password": "x"}]})");
    EXPECT_EQ(srv.Start(), "") << c.member;
  }
}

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
#include "platform/clock.h"
#include "platform/lasterror.h"

using namespace hosttest;

namespace {

constexpr uint32_t kInvalidIndex = 0x20000007;
constexpr uint32_t kNotLoggedIn = 0x20000006;
constexpr uint32_t kDuplicateRecord = 0x2000001D;
constexpr uint32_t kRecordNotFound = 0x20000014;
constexpr uint32_t kAccessDenied = 0x20000015;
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

// File records are the system's: the TIC processor files them and the file
// request processor trusts their password and offline flag. The system login
// and the sysop add, change and delete them and read the request password;
// the uploader and another user read them without it and are refused every
// change, logged.
TEST_F(Site, FileRecordsAreChangedAndTheirPasswordReadByTheSystemAndTheSysopAlone) {
  struct Actor {
    const char* what;
    int32_t id;  // 0: the system login
    const char* password;
    bool may;
  };
  const Actor actors[] = {{"the system login", 0, nullptr, true},
                          {"the sysop", 1, "hello", true},
                          {"the uploader", 2, "plain", false},
                          {"another user with rights of its own", 3, "mod", false}};
  ASSERT_EQ(BrakkenServerCreateContext(), 1);
  ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
  const THostContext system = GetBrakkenThreadContext();
  // Two records with request passwords, SYSOP.ZIP uploaded by Plain User.
  TFullFileRecord stored[2] = {};
  auto reset = [&] {
    SetBrakkenThreadContext(system);
    int32_t pos = 0;
    for (const char* name : {"A.ZIP", "SYSOP.ZIP", "NEW.ZIP"}) {
      TFileRecord old{};
      if (GetFileRecByAreaName(3, name, &old, &pos) == 1) {
        ASSERT_EQ(DeleteFileRec(&old, -1), 1);
      }
    }
    const char* names[2] = {"A.ZIP", "SYSOP.ZIP"};
    for (int i = 0; i < 2; ++i) {
      TFullFileRecord r{};
      r.File.Area = 3;
      std::snprintf(r.File.FileName, sizeof r.File.FileName, "%s", names[i]);
      std::snprintf(r.File.Description, sizeof r.File.Description, "file %s", names[i]);
      std::snprintf(r.File.Password, sizeof r.File.Password, "req-secret-%d", i);
      std::snprintf(r.File.Uploader.Name, sizeof r.File.Uploader.Name, "Plain User");
      ASSERT_EQ(AddFileRec(&r), 1) << std::hex << plat::GetLastError();
      stored[i] = r;
    }
  };
  // What the system reads of the area: each record's name, description,
  // password and offline flag.
  auto state = [&] {
    SetBrakkenThreadContext(system);
    std::string out;
    TFileRecord r{};
    int32_t pos = 0;
    for (int ok = GetFirstFileRec(1, &r, &pos); ok == 1; ok = GetNextFileRec(1, &r, &pos))
      out += std::string(r.FileName) + " '" + r.Description + "' '" + r.Password + "' offline " +
             std::to_string(r.Offline) + "; ";
    return out;
  };
  int32_t pos = 0;
  // Each read and the record it answers (-1: either, as both share the
  // uploader and may share the upload time).
  struct Read {
    const char* what;
    std::function<int32_t(TFileRecord&)> call;
    int want;  // index into stored
  };
  const Read reads[] = {
      {"GetFileRecAbsolute", [&](TFileRecord& r) { return GetFileRecAbsolute(stored[1].File.RecordId, &r); }, 1},
      {"GetFileRecByAreaName", [&](TFileRecord& r) { return GetFileRecByAreaName(3, "sysop.zip", &r, &pos); }, 1},
      {"GetFileRecByAreaDate",
       [&](TFileRecord& r) {
         const TFileTime t = stored[1].File.UploadTime;
         return GetFileRecByAreaDate(3, &t, &r, &pos);
       },
       -1},
      {"GetFileRecByNameArea", [&](TFileRecord& r) { return GetFileRecByNameArea("SYSOP.ZIP", 3, &r, &pos); }, 1},
      {"GetFileRecByUploader", [&](TFileRecord& r) { return GetFileRecByUploader(2, &r, &pos); }, -1},
      {"GetFirstFileRec", [&](TFileRecord& r) { return GetFirstFileRec(1, &r, &pos); }, 0},
      {"GetNextFileRec",
       [&](TFileRecord& r) {
         if (GetFirstFileRec(1, &r, &pos) != 1) return 0;
         return GetNextFileRec(1, &r, &pos);
       },
       1},
      {"GetLastFileRec", [&](TFileRecord& r) { return GetLastFileRec(1, &r, &pos); }, 1},
      {"GetPrevFileRec",
       [&](TFileRecord& r) {
         if (GetLastFileRec(1, &r, &pos) != 1) return 0;
         return GetPrevFileRec(1, &r, &pos);
       },
       0},
      {"GetFullFileRec",
       [&](TFileRecord& r) {
         TFileRecord idOnly{};
         idOnly.RecordId = stored[1].File.RecordId;
         TFullFileRecord full{};
         const int32_t ok = GetFullFileRec(&idOnly, &full);
         r = full.File;
         return ok;
       },
       1},
      {"IncrementDownloadCount",
       [&](TFileRecord& r) {
         r = TFileRecord{};
         r.Area = 3;
         std::snprintf(r.FileName, sizeof r.FileName, "SYSOP.ZIP");
         return IncrementDownloadCount(&r);
       },
       1},
      {"SearchFileRecByAreaName", [&](TFileRecord& r) { return SearchFileRecByAreaName(3, "SYSOP.ZIP", &r, &pos); }, 1},
      {"SearchFileRecByAreaDate",
       [&](TFileRecord& r) {
         const TFileTime t = stored[1].File.UploadTime;
         return SearchFileRecByAreaDate(3, &t, &r, &pos);
       },
       -1},
      {"SearchFileRecByNameArea", [&](TFileRecord& r) { return SearchFileRecByNameArea("SYSOP.ZIP", 3, &r, &pos); }, 1},
      {"SearchFileRecByUploader", [&](TFileRecord& r) { return SearchFileRecByUploader(2, &r, &pos); }, -1},
  };
  // Each change as the caller makes it, from the record it read.
  struct Change {
    const char* what;  // as the refusal says it
    std::function<int32_t()> call;
  };
  const Change changes[] = {
      {"adding NEW.ZIP",
       [&] {
         TFullFileRecord r{};
         r.File.Area = 3;
         std::snprintf(r.File.FileName, sizeof r.File.FileName, "NEW.ZIP");
         return AddFileRec(&r);
       }},
      {"changing SYSOP.ZIP",
       [&] {
         TFileRecord r = stored[1].File;
         std::snprintf(r.Description, sizeof r.Description, "rewritten");
         return UpdateFileRec(&r);
       }},
      {"changing SYSOP.ZIP",
       [&] {
         TFullFileRecord r = stored[1];
         r.File.Offline = 1;
         std::memset(r.File.Password, 0, sizeof r.File.Password);
         return UpdateFullFileRec(&r);
       }},
      {"deleting SYSOP.ZIP", [&] { return DeleteFileRec(&stored[1].File, -1); }},
  };

  testing::internal::CaptureStderr();
  std::vector<std::string> refusals;
  for (const Actor& a : actors) {
    SCOPED_TRACE(a.what);
    reset();
    SetBrakkenThreadContext(nullptr);
    ASSERT_EQ(BrakkenServerCreateContext(), 1);
    if (a.id == 0) {
      ASSERT_EQ(LoginSystem(), 1);
    } else {
      TUserRecord u{};
      ASSERT_EQ(LoginUser(a.id, a.password, &u), 1) << std::hex << plat::GetLastError();
    }
    const THostContext mine = GetBrakkenThreadContext();
    for (const Read& r : reads) {
      SetBrakkenThreadContext(mine);
      TFileRecord got{};
      ASSERT_EQ(r.call(got), 1) << r.what << std::hex << " " << plat::GetLastError();
      const int i = r.want >= 0 ? r.want : std::strcmp(got.FileName, "A.ZIP") == 0 ? 0 : 1;
      const TFileRecord& want = stored[i].File;
      EXPECT_STREQ(got.FileName, want.FileName) << r.what;
      EXPECT_STREQ(got.Description, want.Description) << r.what;
      EXPECT_EQ(got.Uploader.UserId, 2) << r.what;
      EXPECT_STREQ(got.Password, a.may ? want.Password : "") << r.what;
    }
    for (const Change& c : changes) {
      const std::string before = state();
      SetBrakkenThreadContext(mine);
      plat::SetLastError(0);
      const int32_t ok = c.call();
      const uint32_t st = plat::GetLastError();
      const std::string after = state();
      if (a.may) {
        EXPECT_EQ(ok, 1) << c.what << std::hex << " " << st;
        EXPECT_NE(after, before) << c.what;
      } else {
        EXPECT_EQ(ok, 0) << c.what;
        EXPECT_EQ(st, kAccessDenied) << c.what << std::hex << " " << st;
        EXPECT_EQ(after, before) << c.what << ": a refusal changes nothing";
        refusals.push_back("a change of file records refused to user " + std::to_string(a.id) + " (");
        refusals.push_back("): " + std::string(c.what) +
                           " in file area 3: only the system login and the sysop add, change and delete file "
                           "records\n");
      }
    }
    SetBrakkenThreadContext(mine);
    EXPECT_EQ(BrakkenServerDeleteContext(), 1);
  }
  SetBrakkenThreadContext(system);
  const std::string log = testing::internal::GetCapturedStderr();
  // Each refusal its own line: the two parts around the caller's peer.
  ASSERT_FALSE(refusals.empty());
  size_t at = 0;
  for (size_t i = 0; i < refusals.size(); i += 2) {
    at = log.find(refusals[i], at);
    ASSERT_NE(at, std::string::npos) << refusals[i] << "\n" << log;
    const size_t end = log.find('\n', at);
    EXPECT_NE(log.substr(at, end + 1 - at).find(refusals[i + 1]), std::string::npos) << refusals[i + 1] << "\n" << log;
    at = end;
  }
}

// One connection refused again and again cannot fill the log: of 20,000
// refused calls of three kinds, each kind's first refusals are said at once
// and the rest counted; the count is said with the kind's first line once
// the period is over, or by the next look over the held counts.
TEST_F(Site, RefusalsOfOneConnectionAreCountedNotEachLogged) {
  plat::ManualTickClock clock;
  LoginAsUser(1, "hello");
  TMsgHeader msg{};
  msg.Conference = 1;
  msg.From.UserId = 1;
  std::snprintf(msg.From.Name, sizeof msg.From.Name, "Sys Op");
  std::snprintf(msg.To.Name, sizeof msg.To.Name, "All");
  ASSERT_EQ(AddMessage(&msg, "text"), 1) << std::hex << plat::GetLastError();
  TFullFileRecord rec{};
  rec.File.Area = 3;
  std::snprintf(rec.File.FileName, sizeof rec.File.FileName, "SYSOP.ZIP");
  ASSERT_EQ(AddFileRec(&rec), 1) << std::hex << plat::GetLastError();
  ASSERT_EQ(BrakkenServerDeleteContext(), 1);
  LoginAsUser(2, "plain");

  struct Kind {
    std::string line;  // what each of its lines holds
    std::function<int32_t()> call;
    uint32_t status;
    size_t calls = 0;
  };
  Kind kinds[] = {
      {"messages: Plain User (user 2) may not change message " + std::to_string(msg.MessageId) + " of conference 1",
       [&] {
         TMsgHeader h = msg;
         return SetMessageExported(&h, 1);
       },
       kAccessDenied},
      {"remote files: Plain User may not change qo:\\file\\area(3)\\X.ZIP, no upload right in file area 3",
       [] { return QoCreateFile("qo:\\file\\area(3)\\X.ZIP", int32_t(0x40000000u), 0, 2) == -1 ? 0 : 1; }, 5},
      {"a change of file records refused to user 2 (", [&] { return DeleteFileRec(&rec.File, -1); }, kAccessDenied},
  };
  auto refuse = [](Kind& k) {
    plat::SetLastError(0);
    ASSERT_EQ(k.call(), 0) << k.line;
    ASSERT_EQ(plat::GetLastError(), k.status) << k.line;
    ++k.calls;
  };
  // Each kind's lines in LOG, and the refusals they account for: themselves
  // and the counts they carry.
  const std::string held = " more refused to uid " + std::to_string(getuid()) + " since the last such line)";
  auto lines = [&](const std::string& log, const Kind& k, size_t& accounted) {
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = log.substr(at, end - at);
      if (line.find(k.line) == std::string::npos) continue;
      out.push_back(line);
      ++accounted;
      const size_t count = line.rfind(" (");
      if (count != std::string::npos && line.compare(line.size() - held.size(), held.size(), held) == 0)
        accounted += std::stoul(line.substr(count + 2));
    }
    return out;
  };

  testing::internal::CaptureStderr();
  for (int i = 0; i < 20000; ++i) ASSERT_NO_FATAL_FAILURE(refuse(kinds[i % 3]));
  std::string log = testing::internal::GetCapturedStderr();
  size_t accounted[3] = {};
  for (size_t k = 0; k < 3; ++k) {
    // The first ones at once, the rest held.
    std::vector<std::string> said = lines(log, kinds[k], accounted[k]);
    EXPECT_EQ(said.size(), qohost::RefusalLog::kBurst) << kinds[k].line << "\n" << log.substr(0, 3000);
    EXPECT_EQ(accounted[k], said.size()) << "none counted yet";
  }

  // The next period: each kind's counts are said, by its own next line or
  // by the look over the table that a later refusal makes.
  testing::internal::CaptureStderr();
  clock.Advance(qohost::RefusalLog::kPeriodMs);
  for (Kind& k : kinds) ASSERT_NO_FATAL_FAILURE(refuse(k));
  for (size_t i = 0; i < qohost::RefusalLog::kBurst + 50; ++i) ASSERT_NO_FATAL_FAILURE(refuse(kinds[2]));
  clock.Advance(qohost::RefusalLog::kPeriodMs);
  ASSERT_NO_FATAL_FAILURE(refuse(kinds[0]));
  log = testing::internal::GetCapturedStderr();
  for (size_t k = 0; k < 3; ++k) {
    std::vector<std::string> said = lines(log, kinds[k], accounted[k]);
    EXPECT_LE(said.size(), qohost::RefusalLog::kBurst + 3) << kinds[k].line;
    EXPECT_EQ(accounted[k], kinds[k].calls) << kinds[k].line << "\n" << log.substr(0, 3000);
  }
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

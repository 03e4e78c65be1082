// User names an earlier build stored as they were typed, made one name each
// at the start: the sysop and the owner of a name keep it, a look-alike gets
// its id beside its name, nobody is left with the empty name; and the
// look-alike, logging in after the start, reads none of the owner's mail.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/hostdb.h"
#include "hostserver/tests/hosttest.h"
#include "hostserver/username.h"
#include "platform/lasterror.h"

using namespace hosttest;

namespace {

const std::string kWork = MakeHostTestDir();

struct Stored {
  int32_t id;
  std::string name;
  const char* profile = nullptr;  // its security profile; null: none
};

// Writes users into DIR/host.db as an earlier build kept them (names as
// typed, the record's name the same) and, when SYSOP is not null, the system
// record naming the sysop.
void StoreAsEarlierBuild(const std::string& dir, const std::vector<Stored>& users, const char* sysop) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/host.db").c_str(), &db), SQLITE_OK);
  auto run = [&](const char* sql, auto bind) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    bind(st);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  };
  if (sysop) {
    TMakebrak mk{};
    std::snprintf(mk.SysopName, sizeof mk.SysopName, "%s", sysop);
    run("INSERT OR REPLACE INTO meta(key, value) VALUES('makebrak', ?1)",
        [&](sqlite3_stmt* st) { sqlite3_bind_blob(st, 1, &mk, sizeof mk, SQLITE_TRANSIENT); });
  }
  for (const Stored& u : users) {
    TUserRecord rec{};
    rec.User.UserId = u.id;
    std::snprintf(rec.User.Name, sizeof rec.User.Name, "%s", u.name.c_str());
    if (u.profile) std::snprintf(rec.Security[0], sizeof rec.Security[0], "%s", u.profile);
    run("INSERT INTO users(id, name, password, password14, record) VALUES(?1, ?2, ?3, '', ?4)", [&](sqlite3_stmt* st) {
      sqlite3_bind_int(st, 1, u.id);
      sqlite3_bind_text(st, 2, u.name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, ("pw" + std::to_string(u.id)).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 4, &rec, sizeof rec, SQLITE_TRANSIENT);
    });
  }
  sqlite3_close(db);
}

}  // namespace

// Who keeps a name that several stored names are one of, and what each
// other user and a name of blanks alone become; each change logged with the
// user who kept the name, and the next start finds nothing to change.
TEST(StartNames, TheOwnerKeepsTheNameAndNobodyIsLeftEmpty) {
  struct Case {
    const char* what;
    const char* sysop;  // as the system record names the sysop; null: no system record
    std::vector<Stored> stored;
    std::vector<Stored> want;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"a look-alike made before the sysop",
       "Ada Lovelace",
       {{2, "ada  lovelace"}, {3, "Ada Lovelace"}},
       {{2, "ada lovelace (2)"}, {3, "Ada Lovelace"}},
       {"user 2: the name \"ada  lovelace\" differs only in blanks or case from user 3's, who keeps \"Ada Lovelace\" "
        "(the sysop of the system record); renamed \"ada lovelace (2)\""}},
      {"the sysop stored with blanks, the look-alike canonical",
       "Ada Lovelace",
       {{2, "ada lovelace"}, {3, " Ada  Lovelace"}},
       {{2, "ada lovelace (2)"}, {3, "Ada Lovelace"}},
       {"user 2: the name \"ada lovelace\" differs only in blanks or case from user 3's, who keeps \"Ada Lovelace\" "
        "(the sysop of the system record); renamed \"ada lovelace (2)\"",
        "user 3: the name \" Ada  Lovelace\" is now kept as \"Ada Lovelace\""}},
      {"no sysop among them: the name as stored already",
       "Sys Op",
       {{1, "Sys Op"}, {4, "bob  smith"}, {8, "Bob Smith"}},
       {{1, "Sys Op"}, {4, "bob smith (4)"}, {8, "Bob Smith"}},
       {"user 4: the name \"bob  smith\" differs only in blanks or case from user 8's, who keeps \"Bob Smith\" (stored "
        "so already); renamed \"bob smith (4)\""}},
      {"no system record, none stored canonical: the first made",
       nullptr,
       {{4, " Bob Smith"}, {8, "Bob Smith "}},
       {{4, "Bob Smith"}, {8, "Bob Smith (8)"}},
       {"user 8: the name \"Bob Smith \" differs only in blanks or case from user 4's, who keeps \"Bob Smith\" (the "
        "first made); renamed \"Bob Smith (8)\""}},
      {"blanks alone and the empty name",
       "Sys Op",
       {{4, "   "}, {5, ""}, {6, "User (4)"}},
       {{4, "User (4-2)"}, {5, "User (5)"}, {6, "User (4)"}},
       {"user 4: the name \"   \" is blanks only; renamed \"User (4-2)\"",
        "user 5: the name \"\" is empty; renamed \"User (5)\""}},
      {"the mirror case: the sysop's profile in another case, a look-alike spelt as the system record",
       "Ada Lovelace",
       {{2, "Ada  Lovelace"}, {3, "ada lovelace", "Sysop"}},
       {{2, "Ada Lovelace (2)"}, {3, "ada lovelace"}},
       {"user 2: the name \"Ada  Lovelace\" differs only in blanks or case from user 3's, who keeps \"ada lovelace\" "
        "(the holder of the sysop profile); renamed \"Ada Lovelace (2)\""}},
      {"the look-alike spelt exactly as the system record",
       "Ada Lovelace",
       {{2, "Ada Lovelace"}, {3, " ada  lovelace", "sysop"}},
       {{2, "Ada Lovelace (2)"}, {3, "ada lovelace"}},
       {"user 2: the name \"Ada Lovelace\" differs only in blanks or case from user 3's, who keeps \"ada lovelace\" "
        "(the holder of the sysop profile); renamed \"Ada Lovelace (2)\"",
        "user 3: the name \" ada  lovelace\" is now kept as \"ada lovelace\""}},
      {"two holders of the sysop profile: the spelling of the system record",
       "Ada Lovelace",
       {{2, "ada  lovelace", "Sysop"}, {3, "Ada Lovelace", "Sysop"}},
       {{2, "ada lovelace (2)"}, {3, "Ada Lovelace"}},
       {"user 2: the name \"ada  lovelace\" differs only in blanks or case from user 3's, who keeps \"Ada Lovelace\" "
        "(the sysop of the system record); renamed \"ada lovelace (2)\""}},
      {"a tab alone and other control characters with blanks",
       "Sys Op",
       {{4, "\t"}, {5, " \x1B\x07 "}, {6, "\x7F"}},
       {{4, "User (4)"}, {5, "User (5)"}, {6, "User (6)"}},
       {"user 4: the name \"\\x09\" holds only blanks and control characters; renamed \"User (4)\"",
        "user 5: the name \" \\x1B\\x07 \" holds only blanks and control characters; renamed \"User (5)\"",
        "user 6: the name \"\\x7F\" holds only blanks and control characters; renamed \"User (6)\""}},
      {"a stored name with control characters is logged as shown",
       "Sys Op",
       {{4, " Eve\x1B]0;owned\x07"}},
       {{4, "Eve\x1B]0;owned\x07"}},
       {"user 4: the name \" Eve\\x1B]0;owned\\x07\" is now kept as \"Eve\\x1B]0;owned\\x07\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeTempDir();
    {
      qohost::HostDb db;
      std::string error;
      ASSERT_TRUE(db.Open(dir, error)) << error;
    }
    StoreAsEarlierBuild(dir, c.stored, c.sysop);
    testing::internal::CaptureStderr();
    {
      qohost::HostDb db;
      std::string error;
      const bool opened = db.Open(dir, error);
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(opened) << error;
      for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::count_if(c.stored.begin(), c.stored.end(), [&](auto& s) {
                  for (const Stored& w : c.want)
                    if (w.id == s.id) return w.name != s.name;
                  return true;
                })) << log;
      for (const Stored& w : c.want) {
        const auto u = db.UserById(w.id);
        ASSERT_TRUE(u) << w.id;
        EXPECT_EQ(u->name, w.name) << w.id;
        EXPECT_NE(u->name.find_first_not_of(' '), std::string::npos) << w.id << ": empty or blanks only";
        EXPECT_EQ(qohost::CanonicalUserName(u->name), u->name) << w.id;
        ASSERT_GE(u->record.size(), sizeof(TUserRecord));
        const auto* rec = reinterpret_cast<const TUserRecord*>(u->record.data());
        EXPECT_EQ(std::string(rec->User.Name, strnlen(rec->User.Name, sizeof rec->User.Name)), w.name) << w.id;
        const auto byName = db.UserByName(w.name);
        ASSERT_TRUE(byName) << w.name;
        EXPECT_EQ(byName->id, w.id) << w.name;
      }
    }
    testing::internal::CaptureStderr();
    {
      qohost::HostDb db;
      std::string error;
      const bool opened = db.Open(dir, error);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the second start changes nothing";
      ASSERT_TRUE(opened) << error;
    }
  }
}

// Look-alikes against the running host: after the start the look-alike
// logs in under its own password and cannot read the sysop's private mail,
// the sysop logs in under the name and reads it, and the user whose name was
// blanks (or a control character) alone logs in as "User (ID)". Once with
// the sysop stored as the system record spells it, once the mirror: the
// sysop, holder of the sysop profile, stored in another case and the
// look-alike spelt as the system record but for blanks.
TEST(StartNames, ALookAlikeReadsNoneOfTheOwnersMail) {
  (void)kWork;
  SetRegistryText("SystemPassword", "tarn-secret");
  SetBrakkenErrorMode(0);
  struct Login {
    const char* lookup;  // the name typed at the login
    int32_t id;
    const char* password;
    const char* name;  // the name the login gets
    bool reads;        // the sysop's private message
  };
  struct Case {
    const char* what;
    const char* sysop;  // the sysop's user as seeded (id 3, password pw3)
    std::vector<Stored> earlier;
    std::vector<std::string> logged;
    std::vector<Login> logins;
  };
  const std::vector<Case> cases = {
      {"the sysop spelt as the system record",
       R"({"id": 3, "name": "Ada Lovelace", "password": "pw3"})",
       {{2, "ada  lovelace"}, {4, "  "}},
       {"user 2: the name \"ada  lovelace\" differs only in blanks or case from user 3's, who keeps \"Ada Lovelace\" "
        "(the sysop of the system record); renamed \"ada lovelace (2)\"",
        "user 4: the name \"  \" is blanks only; renamed \"User (4)\""},
       {{"Ada Lovelace", 3, "pw3", "Ada Lovelace", true},
        {"ada lovelace (2)", 2, "pw2", "ada lovelace (2)", false},
        {"User (4)", 4, "pw4", "User (4)", false}}},
      {"the mirror: the sysop in another case, the look-alike spelt as the system record",
       R"({"id": 3, "name": "ada lovelace", "password": "pw3", "security": "Sysop"})",
       {{2, "Ada  Lovelace"}, {4, "\t"}},
       {"user 2: the name \"Ada  Lovelace\" differs only in blanks or case from user 3's, who keeps \"ada lovelace\" "
        "(the holder of the sysop profile); renamed \"Ada Lovelace (2)\"",
        "user 4: the name \"\\x09\" holds only blanks and control characters; renamed \"User (4)\""},
       {{"Ada Lovelace", 3, "pw3", "ada lovelace", true},
        {"Ada Lovelace (2)", 2, "pw2", "Ada Lovelace (2)", false},
        {"User (4)", 4, "pw4", "User (4)", false}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LocalServer server("startnames");
    WriteFile(server.dir + "/seed.json", std::string(R"({
  "system": {"name": "Tarnhaven test", "sysop": "Ada Lovelace", "secret_file": "secret.txt"},
  "users": [)") + k.sysop + R"(],
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "General", "mail_type": 0, "group": 0}]
})");
    ASSERT_EQ(server.Start(), "");
    auto connect = [&] {
      const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(server.server->TcpPort()) + "]";
      ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
    };
    connect();
    ASSERT_EQ(BrakkenServerCreateContext(), 1);
    ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
    TMsgHeader h{};
    std::snprintf(h.From.Name, sizeof h.From.Name, "Grace Hopper");
    std::snprintf(h.To.Name, sizeof h.To.Name, "Ada Lovelace");
    std::snprintf(h.Subject, sizeof h.Subject, "for your eyes only");
    h.To.UserId = 3;
    h.Private = -1;
    const std::string text = "the key is under the mat\r";
    h.MsgSize = int32_t(text.size());
    ASSERT_EQ(AddMessage(&h, text.c_str()), 1) << std::hex << plat::GetLastError();
    const int32_t id = h.MessageId;
    BrakkenServerDeleteContext();
    QosrvDisconnect();
    server.server->Stop();
    server.server.reset();

    StoreAsEarlierBuild(server.opt.dataDir, k.earlier, nullptr);
    server.opt.seedFile.clear();
    testing::internal::CaptureStderr();
    const std::string started = server.Start();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(started, "");
    for (const std::string& line : k.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    connect();

    for (const Login& l : k.logins) {
      SCOPED_TRACE(l.name);
      ASSERT_EQ(BrakkenServerCreateContext(), 1);
      TUserNameRec found{};
      ASSERT_EQ(LookupName(l.lookup, &found), 1) << std::hex << plat::GetLastError();
      EXPECT_EQ(found.UserId, l.id);
      TUserRecord rec{};
      ASSERT_EQ(LoginUser(l.id, l.password, &rec), 1) << std::hex << plat::GetLastError();
      EXPECT_STREQ(rec.User.Name, l.name);
      TMsgHeader got{};
      EXPECT_EQ(GetMessageById(0, id, &got) == 1, l.reads) << std::hex << plat::GetLastError();
      if (l.reads) {
        EXPECT_STREQ(got.Subject, "for your eyes only");
      }
      BrakkenServerDeleteContext();
    }
    ASSERT_EQ(BrakkenServerCreateContext(), 1);
    TUserNameRec owner{};
    ASSERT_EQ(LookupName("ada  LOVELACE", &owner), 1) << std::hex << plat::GetLastError();
    EXPECT_EQ(owner.UserId, 3) << "the name is the sysop's whatever its blanks and case";
    BrakkenServerDeleteContext();
    QosrvDisconnect();
  }
}

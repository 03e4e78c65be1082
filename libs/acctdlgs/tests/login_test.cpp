// The login record, PrepareLoginData's presets and switches, and the login flow
// over a fake host with fake windows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/cmdlib.h"
#include "libs/acctdlgs/loginflow.h"
#include "libs/acctdlgs/logintyp.h"
#include "libs/acctdlgs/tests/acctenv.h"
#include "libs/acctdlgs/tests/fakehost.h"
#include "platform/registry.h"

using accttest::FakeHost;
using accttest::MakeUser;
using accttest::SetPresets;

namespace {

// Puts a program name in front, as CmdLineInit takes a whole argument list. PrepareLogin is handed
// no parameters and works from what was parsed here, so the switches stay in force until the next
// call.
void CommandLine(std::vector<std::string> params) {
  params.insert(params.begin(), "kztools");
  CmdLineInit(params);
}

std::string Name(const TLoginData& d) { return FieldText(d.UserName, sizeof d.UserName); }
std::string Password(const TLoginData& d) { return FieldText(d.Password, sizeof d.Password); }

// Looks at the whole width of a field, so text left behind a terminating zero is found too, which
// a comparison through FieldText would miss.
bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

FakeHost ThreeUsers() {
  FakeHost h;
  h.users = {MakeUser(1, "Sys Op", "Sysop"), MakeUser(2, "Mary Major", "User"), MakeUser(3, "John Smith", "User")};
  h.passwords = {{1, "hello"}, {2, "secret"}, {3, "smith"}};
  return h;
}

TEST(LoginData, GoldenBytes) {
  TLoginData d;
  std::memset(static_cast<void*>(&d), 0, sizeof d);
  d.Size = kLoginDataSize;
  SetFieldText(d.UserName, sizeof d.UserName, "JANE DOE");
  SetFieldText(d.Password, sizeof d.Password, "SECRET");
  SetFieldText(d.NodeText, sizeof d.NodeText, "LOCAL");
  d.KeepUserLogin = 1;
  d.UserNameRec.UserId = 0x01020304;
  SetFieldText(d.UserNameRec.Name, sizeof d.UserNameRec.Name, "JANE DOE");
  SetFieldText(d.UserNameRec.Title, sizeof d.UserNameRec.Title, "Miss");
  std::memset(static_cast<void*>(&d.UserRec), 0x5A, sizeof d.UserRec);
  d.MayEditUsers = 1;
  d.Right1B = 1;
  d.Right0B = 0;

  // The image from the offset table alone.
  std::vector<uint8_t> g(1325, 0);
  auto text = [&](size_t at, const std::string& s) { std::memcpy(&g[at], s.data(), s.size()); };
  g[0] = 0x2D;  // 1325 little-endian
  g[1] = 0x05;
  // The name's field runs from 4 to 54 and the password's from 55 to 105, 51 bytes each: 50
  // characters and a closing zero.
  text(4, "JANE DOE");
  text(55, "SECRET");
  text(106, "LOCAL");
  g[228] = 1;
  g[238] = 0x04, g[239] = 0x03, g[240] = 0x02, g[241] = 0x01;
  text(242, "JANE DOE");
  text(314, "Miss");
  // The user record takes the 896 bytes between the title's end at 326 and the first right at
  // 1222.
  for (size_t i = 326; i < 1222; ++i) g[i] = 0x5A;
  g[1222] = 1;
  g[1223] = 1;
  // Has to stop the test on a mismatch, as the memcmp below reads g.size() bytes from d.
  ASSERT_EQ(sizeof d, g.size());
  EXPECT_EQ(std::memcmp(&d, g.data(), g.size()), 0);
}

struct PrepareCase {
  std::vector<std::string> params;
  std::string name, password;
};

TEST(PrepareLoginData, PresetsAndSwitches) {
  SetPresets("Jane Doe", "secret");
  // /USER and /PWD take words up to the next switch. A leading ! is dropped from a name, while *
  // or bare digits give a place in the user list: "*2" and "2" both mean the second user, "7" ends
  // at the third of three, and "0" counts nobody and stays text. The 60 x's are cut to 50, which
  // is what a 51-byte field holds besides its zero.
  const std::vector<PrepareCase> cases = {
      {{}, "Jane Doe", "secret"},
      {{"/LOGIN"}, "", ""},
      {{"/login", "/USER", "John"}, "", ""},  // switches match whatever their case
      {{"/USER", "!John", "Smith"}, "John Smith", "secret"},
      {{"/USER", "*2"}, "Mary Major", "secret"},
      {{"/USER", "2"}, "Mary Major", "secret"},
      {{"/USER", "7"}, "John Smith", "secret"},  // fewer users: the last one
      {{"/USER", "0"}, "0", "secret"},
      {{"/USER", "John", "Q", "Public"}, "John Q Public", "secret"},
      {{"/PWD", "other"}, "Jane Doe", "other"},
      {{"/USER", "Mary", "Major", "/PWD", "two", "words"}, "Mary Major", "two words"},
      {{"/USER", std::string(60, 'x')}, std::string(50, 'x'), "secret"},
  };
  for (const PrepareCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params));
    CommandLine(c.params);
    FakeHost host = ThreeUsers();
    TLoginData d;
    // A byte that PrepareLogin leaves alone stays 0xAA, so the checks for zeros below prove that
    // it clears those fields itself.
    std::memset(static_cast<void*>(&d), 0xAA, sizeof d);
    PrepareLogin(d, true, host);
    EXPECT_EQ(d.Size, 1325);
    EXPECT_EQ(Name(d), c.name);
    EXPECT_EQ(Password(d), c.password);
    EXPECT_EQ(d.KeepUserLogin, 1);
    EXPECT_TRUE(AllZero(d.NodeText, sizeof d.NodeText));
    EXPECT_TRUE(AllZero(d.Reserved1225, sizeof d.Reserved1225));
  }
  // The parsed switches are shared by the whole process; without this the last case's /USER would
  // reach later code that sets no command line.
  CommandLine({});
}

TEST(PrepareLoginData, ANumberWalksByUserIdThroughTheRecord) {
  SetPresets("*3", "secret");
  CommandLine({});
  FakeHost host = ThreeUsers();
  std::reverse(host.users.begin(), host.users.end());  // the walk, not the storage order
  std::stable_sort(host.users.begin(), host.users.end(),
                   [](const TUserRecord& a, const TUserRecord& b) { return a.User.UserId < b.User.UserId; });
  TLoginData d{};
  PrepareLogin(d, false, host);
  EXPECT_EQ(Name(d), "John Smith");
  EXPECT_EQ(d.UserRec.User.UserId, 3);  // the walk's buffer is the record's user record
  // Number 3 takes one first step to user 1 and two next steps to users 2 and 3; the walk stops
  // there with no further call.
  const std::vector<std::string> want = {"GetFirstUser 0", "GetNextUser 0", "GetNextUser 0"};
  EXPECT_EQ(host.calls, want);

  // An empty user base leaves the number as it is; a failed step's record is not taken.
  FakeHost empty;
  PrepareLogin(d, false, empty);
  // The star is gone although the lookup found nobody: "*3" ends as "3".
  EXPECT_EQ(Name(d), "3");
  SetPresets("", "");
}

TEST(PrepareLoginData, MissingPresetsReadAsEmpty) {
  plat::RegDeleteTree(plat::HKEY_CURRENT_USER, kLoginPresetKey);
  CommandLine({});
  FakeHost host = ThreeUsers();
  TLoginData d{};
  PrepareLogin(d, false, host);
  EXPECT_EQ(Name(d), "");
  EXPECT_EQ(Password(d), "");
  EXPECT_TRUE(host.calls.empty());
}

// ---- the login flow ---------------------------------------------------------------

class FakeUi : public TLoginUi {
 public:
  std::vector<std::string> events;
  bool answer = false;
  std::string typedName, typedPassword;
  bool AskLogin(const std::string& Title, std::string& N, std::string& P) override {
    events.push_back("ask " + Title + " | " + N + " | " + (P.empty() ? "" : "(password)"));
    if (!answer) return false;
    N = typedName;
    P = typedPassword;
    return true;
  }
  void Beep() override { events.push_back("beep"); }
  void Message(const std::string& Text) override { events.push_back("message " + Text); }
  void HostError(const std::string& Context) override {
    char code[16];
    // Reads the status at the moment of the call, so an error that the flow overwrote before
    // reporting would show up here. 0x20000021 gives "20000021".
    std::snprintf(code, sizeof code, "%08X", plat::GetLastError());
    events.push_back("host error " + Context + " " + code);
  }
};

// Gives each test complete presets for Mary Major, an empty command line and a host in the system
// login. Flags are set for user 1 alone, so Mary ends up without rights and Sys Op with them.
class LoginFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPresets("Mary Major", "secret");
    CommandLine({});
    host = ThreeUsers();
    host.loggedInUser = -1;  // the caller's context: the system login
    host.stringFlags["1:Sysop user editor"] = 1;
    host.objectFlags[1 * 1000 + 0x1B] = 7;
    host.objectFlags[1 * 1000 + 0x0B] = 2;
  }
  FakeHost host;
  FakeUi ui;
  TLoginData d{};
};

TEST_F(LoginFlow, PresetsLogInWithoutADialogAndReturnToTheSystem) {
  ASSERT_TRUE(PerformLogin("Tarnhaven Login", d, false, host, ui));
  EXPECT_TRUE(ui.events.empty());
  // The rights are asked for while Mary is still logged in, before the second LogoutUser; the rest
  // gives the node back and restores the system login. In hex the two GetObjectFlags arguments are
  // 0x0100001B and 0x0100000B, whose low bytes are the object numbers set in the fixture.
  const std::vector<std::string> want = {
      "LogoutUser", "AllocateNode 0 1 ''", "LookupName MARY MAJOR", "LoginUser 2",
      "GetStringObjectFlags 134217728 Sysop user editor", "GetObjectFlags 16777243", "GetObjectFlags 16777227",
      "BrakkenLoggedIn", "LogoutUser", "GetNode", "RenewContext", "LoginSystem"};
  EXPECT_EQ(host.calls, want);
  EXPECT_EQ(host.lastPassword, "SECRET");  // upper-cased, as the host compares it
  EXPECT_EQ(Name(d), "MARY MAJOR");
  EXPECT_TRUE(AllZero(d.Password, sizeof d.Password));
  EXPECT_EQ(d.UserNameRec.UserId, 2);
  EXPECT_EQ(d.UserRec.User.UserId, 2);
  EXPECT_EQ(d.MayEditUsers + d.Right1B + d.Right0B, 0);
  EXPECT_EQ(host.loggedInUser, -1);
  EXPECT_EQ(host.node, 0);
}

TEST_F(LoginFlow, TheSysopsRightsAndAKeptLogin) {
  SetPresets("sys op", "hello");
  ASSERT_TRUE(PerformLogin("", d, true, host, ui));
  EXPECT_EQ(d.MayEditUsers, 1);
  // The flags 7 and 2 both become 1: the record tells whether a right is there, not which flags
  // were set.
  EXPECT_EQ(d.Right1B, 1);
  EXPECT_EQ(d.Right0B, 1);
  EXPECT_EQ(d.KeepUserLogin, 1);
  EXPECT_EQ(host.loggedInUser, 1);
  EXPECT_EQ(host.node, 1);
  // The last call is a rights query, so with the login kept there is no logout, renewal or system
  // login after it.
  EXPECT_EQ(host.calls.back(), "GetObjectFlags 16777227");
}

TEST_F(LoginFlow, TheDialogAsksForWhatIsMissing) {
  SetPresets("Mary Major", "");
  EXPECT_FALSE(PerformLogin("Tarnhaven Login", d, false, host, ui));
  ASSERT_EQ(ui.events.size(), 1u);
  EXPECT_EQ(ui.events[0], "ask Tarnhaven Login | Mary Major | ");
  EXPECT_TRUE(host.calls.empty()) << "a cancelled dialog touches no host";

  ui.events.clear();
  ui.answer = true;
  ui.typedName = "John Smith";
  ui.typedPassword = "smith";
  EXPECT_TRUE(PerformLogin("Tarnhaven Login", d, false, host, ui));
  EXPECT_EQ(Name(d), "JOHN SMITH");
  EXPECT_TRUE(AllZero(d.Password, sizeof d.Password));

  // "/LOGIN" asks even with complete presets.
  SetPresets("Mary Major", "secret");
  // The switch blanks both presets, hence the two empty parts in the expected event.
  CommandLine({"/LOGIN"});
  ui.events.clear();
  ui.answer = false;
  EXPECT_FALSE(PerformLogin("", d, false, host, ui));
  EXPECT_EQ(ui.events, std::vector<std::string>{"ask  |  | "});
}

struct RefusalCase {
  const char* what;
  std::function<void(FakeHost&)> setup;
  std::string shown;
  bool nodeTaken;  // the attempt got as far as a node
};

TEST_F(LoginFlow, EveryRefusalBeepsShowsItsTextAndGivesTheNodeBack) {
  const std::vector<RefusalCase> cases = {
      {"no local node", [](FakeHost& h) { h.allocateRefusal = 0x20000024; },
       "message No local nodes available for local login!", false},
      {"no local node, older status", [](FakeHost& h) { h.allocateRefusal = 0x20000003; },
       "message No local nodes available for local login!", false},
      {"unknown name", [](FakeHost& h) { h.users.erase(h.users.begin() + 1); },
       "message Login User Name \"MARY MAJOR\" Not found", true},
      {"wrong password", [](FakeHost& h) { h.passwords[2] = "other"; }, "message INCORRECT PASSWORD", true},
      {"logged in elsewhere", [](FakeHost& h) { h.loginRefusal = 0x2000000F; },
       "message USER \"MARY MAJOR\" ALREADY LOGGED", true},
      {"logged in elsewhere, other status", [](FakeHost& h) { h.loginRefusal = 0x20000017; },
       "message USER \"MARY MAJOR\" ALREADY LOGGED", true},
      {"locked out", [](FakeHost& h) { h.loginRefusal = 0x2000001F; },
       "message ACCOUNT LOCKED OUT.\r\rCAN NOT LOGIN AS THIS USER: \"MARY MAJOR\"", true},
      {"any other status", [](FakeHost& h) { h.loginRefusal = 0x20000021; }, "host error LOGIN 20000021", true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost h = ThreeUsers();
    h.loggedInUser = -1;
    c.setup(h);
    FakeUi u;
    TLoginData data{};
    EXPECT_FALSE(PerformLogin("", data, false, h, u));
    EXPECT_EQ(u.events, (std::vector<std::string>{"beep", c.shown}));
    EXPECT_EQ(h.node, 0) << "the context holds no node afterwards";
    // A refusal by AllocateNode leaves nothing to return; after that point one renewal gives the
    // node up.
    EXPECT_EQ(h.contextsRenewed, c.nodeTaken ? 1 : 0);
    EXPECT_TRUE(AllZero(data.Password, sizeof data.Password));
  }
}

TEST_F(LoginFlow, AFailedReturnToTheSystemLoginIsReported) {
  // Mary's login itself succeeds here and the step back to the system login is what fails, which
  // turns the whole call into a failure. Fail leaves the status where HostError picks it up.
  struct NoSystem : FakeHost {
    bool LoginSystem() override { return Fail(0x20000005); }
  } h;
  h.users = host.users;
  h.passwords = host.passwords;
  EXPECT_FALSE(PerformLogin("", d, false, h, ui));
  EXPECT_EQ(ui.events, std::vector<std::string>{"host error PostLogin 20000005"});
}

TEST(LoginRefusalText, OtherStatusesHaveNone) {
  EXPECT_EQ(LoginRefusalText(0x20000002, "X"), "");
  EXPECT_EQ(LoginRefusalText(5, "X"), "");
}

}  // namespace

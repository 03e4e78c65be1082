// The kztools program offscreen with the test seams on a kzinit installation:
// its start-up failures, the window and its host connection, one copy only,
// and the programs its buttons start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "common/cfglib.h"
#include "common/qoapi.h"
#include "ftn/tests/crashmail_util.h"
#include "gui/tests/guiapp.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "common/xmplib.h"
#include "libs/acctdlgs/binding/acctdlglib.h"
#include "libs/acctdlgs/loginflow.h"
#include "platform/lasterror.h"
#include "platform/names.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"
#include "tools/editglob.h"
#include "tools/createmailform.h"
#include "tools/editmail.h"
#include "tools/readmailcompose.h"
#include "tools/readmailmodel.h"

namespace fs = std::filesystem;
using hosttest::RunResult;

namespace {

// Polls for a condition for tens of seconds at most.
bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Control characters as "\\xNN", so that a failure shows where the lines break.
std::string Visible(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 32) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

// True while PID is a process that has not ended (a zombie has ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class KzToolsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    mailenv::SharedRuntimeDir();
    shots = scratch / "shots";
    fs::create_directories(shots);
    fs::create_directories(scratch / "tmp");
  }
  void TearDown() override {
    if (tools) {
      tools->Kill();
      tools->Finish(10000);
    }
  }
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& host) {
    auto env = host;
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["KZ_TEST_DIALOGS"] = scratch / "dialogs.txt";
    env["KZ_TEST_SHOTS"] = shots;
    env["XDG_RUNTIME_DIR"] = mailenv::SharedRuntimeDir();
    // Its private temporary directory goes with the scratch directory, also
    // when a test kills it.
    env["TEMP"] = env["TMPDIR"] = scratch / "tmp";
    return env;
  }
  std::vector<std::string> Argv(const std::string& root, const std::string& program,
                                const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"/usr/bin/env", "-C", root, program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> Argv(const std::vector<std::string>& args = {}) {
    return Argv(inst.Root(), std::string(KZ_BIN_DIR) + "/kztools", args);
  }
  std::string Dialogs() { return kztest::ReadFile(scratch / "dialogs.txt"); }
  bool Shot(const std::string& name) { return fs::exists(shots + "/" + name + ".png"); }
  // Starts kztools and waits for its window.
  void StartTools(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    tools = std::make_unique<hosttest::Child>(argv, env);
    ASSERT_TRUE(tools->Started());
    ASSERT_TRUE(WaitFor([this] { return Shot("kztools_ready"); })) << tools->Output() << Dialogs();
  }
  // Ends kztools as the session's end does; its result.
  RunResult EndTools() {
    tools->Term();
    RunResult r = tools->Finish(30000);
    tools.reset();
    return r;
  }
  // The programs of the host's connections that come from this computer.
  std::vector<std::string> ConnectedPrograms() {
    inst.Connect();
    std::vector<std::string> programs;
    const std::string me = plat::ComputerName();
    TConnectionInfo info{};
    for (int32_t index = 0;; ++index) {
      info.Values0[0] = index;
      if (!GetConnectionInfo(index, &info)) break;
      if (strncasecmp(info.ComputerName, me.c_str(), sizeof info.ComputerName) != 0) continue;
      std::string program(info.Path120, strnlen(info.Path120, sizeof info.Path120));
      programs.push_back(program.substr(program.find_last_of("/\\") + 1));
    }
    return programs;
  }

  mailenv::Installation inst;
  kztest::TempDir scratch{"kztools"};
  std::string shots;
  std::unique_ptr<hosttest::Child> tools;
};

TEST_F(KzToolsProgram, WithoutTheConfigurationItSaysSoAndEndsNonZero) {
  ASSERT_TRUE(inst.Start()) << inst.Why();
  fs::remove(inst.Sys() + "/KZCFG.STD");
  RunResult r = hosttest::RunProgram(Argv(), Env(inst.Env()), 60000);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(Dialogs().find("KZ CONFIGURATION FILE NOT FOUND. RUN KZCONFIG"), std::string::npos) << Dialogs();
  EXPECT_FALSE(Shot("kztools_ready"));
}

TEST_F(KzToolsProgram, WithoutTheHostItShowsTheLoginFailureAndEndsNonZero) {
  ASSERT_TRUE(inst.Start()) << inst.Why();
  inst.Stop();
  RunResult r = hosttest::RunProgram(Argv(), Env(inst.Env()), 60000);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(Dialogs().find("Brakkn! Server Login Failure."), std::string::npos) << Dialogs();
  EXPECT_NE(Dialogs().find("Check to see if QOSERVER is loaded"), std::string::npos) << Dialogs();
  EXPECT_FALSE(Shot("kztools_ready"));
}

// "/COMPILE" (what the configuration program's Compile button runs) is
// ignored like any parameter: the window, the host connection and the one
// copy are those of a plain start.
class KzToolsStart : public KzToolsProgram, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(KzToolsStart, ShowsItsWindowIsConnectedAndRunsOnce) {
  ASSERT_TRUE(inst.Start()) << inst.Why();
  StartTools(Argv(GetParam()), Env(inst.Env()));
  const auto programs = ConnectedPrograms();
  EXPECT_NE(std::find(programs.begin(), programs.end(), "kztools"), programs.end())
      << ::testing::PrintToString(programs);

  // A second copy brings the first forward and ends at once, quietly.
  RunResult second = hosttest::RunProgram(Argv(), Env(inst.Env()), 30000);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_TRUE(WaitFor([this] { return Shot("kztools_restored"); }));
  EXPECT_EQ(Dialogs(), "");

  RunResult r = EndTools();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Shot("kztools_closed"));
  // The host connection went with it.
  EXPECT_TRUE(WaitFor([this] {
    const auto left = ConnectedPrograms();
    return std::find(left.begin(), left.end(), "kztools") == left.end();
  }));
}

INSTANTIATE_TEST_SUITE_P(Switches, KzToolsStart,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"/COMPILE"}),
                         [](const auto& info) { return info.param.empty() ? std::string("Plain") : "Compile"; });

// A copy killed outright leaves nothing that stops the next one.
TEST_F(KzToolsProgram, AKilledCopyDoesNotBlockTheNext) {
  ASSERT_TRUE(inst.Start()) << inst.Why();
  StartTools(Argv(), Env(inst.Env()));
  tools->Kill();
  tools->Finish(30000);
  tools.reset();
  fs::remove(shots + "/kztools_ready.png");
  StartTools(Argv(), Env(inst.Env()));
  EXPECT_EQ(EndTools().exitCode, 0);
}

// The Editor command against the host, the user given by the login presets.
class KzToolsEditor : public KzToolsProgram {
 protected:
  void SetUp() override {
    KzToolsProgram::SetUp();
    inst.SeedUsers = R"(,
    {"id": 2, "name": "Jane Doe", "password": "secret", "security": "User"})";
    inst.SeedExtra = R"(,
  "nodes": [1, 2])";
    ASSERT_TRUE(inst.Start()) << inst.Why();
    ReaderSettings({});
  }
  void SetPresets(const std::string& name, const std::string& password) {
    plat::RegDeleteTree(plat::HKEY_CURRENT_USER, kLoginPresetKey);
    plat::HKEY k;
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_CURRENT_USER, kLoginPresetKey, &k), 0u);
    ASSERT_EQ(plat::RegSetString(k, "DefaultUserName", name), 0u);
    ASSERT_EQ(plat::RegSetString(k, "DefaultUserPassword", password), 0u);
    plat::RegCloseKey(k);
  }
  std::map<std::string, std::string> EditorEnv(const std::string& clicks, const std::string& libDir) {
    auto env = Env(inst.Env());
    env["KZ_TEST_CLICKS"] = clicks;
    env["KZ_LIB_DIR"] = libDir;
    return env;
  }
  std::string Nodes() {
    return hosttest::RunProgram({std::string(KZ_BIN_DIR) + "/qohost", "nodes"}, inst.Env(), 30000).output;
  }
  // TEST.ECHO (conference 2) linked to 99:1/5, and one echomail Debian's
  // crashwrite wrote with SUBJECT tossed into it by kzmail TOSS.
  void TossCrashwriteEcho(const std::string& subject) {
    ASSERT_NO_FATAL_FAILURE(inst.DbTools({
        {"echoes", "add", "TEST.ECHO", "conf=2"},
        {"nodes", "add", "99:1/5", "sysop=Crash Writer"},
        {"links", "add", "99:1/5", "TEST.ECHO"}}));
    kztest::WriteFile(scratch / "text.txt", "First line of the peer\nSecond line\n");
    RunResult cw = hosttest::RunProgram(
        {"/usr/bin/crashwrite", "DIR", inst.Path("INBOUND/ECHO"), "FROMNAME", "Crash Writer", "FROMADDR", "99:1/5",
         "TONAME", "All", "TOADDR", "99:1/999", "SUBJECT", subject, "ORIGIN", "Crash origin", "TEXT",
         scratch / "text.txt", "AREA", "TEST.ECHO"},
        {}, 30000);
    ASSERT_EQ(cw.exitCode, 0) << cw.output;
    RunResult toss = inst.Mail({"TOSS"});
    ASSERT_EQ(toss.exitCode, 0) << toss.output;
    ASSERT_EQ(inst.Messages(2).size(), 1u) << toss.output;
  }
  // The reader's settings of the system's sysop, in conference 2.
  static TEditorOptions SysopInEcho() {
    TEditorOptions opts;
    SetEditorDefaults(opts);
    opts.UserName.UserId = 1;
    opts.UserNameText = "Sys Op";
    opts.LastConference = 2;
    return opts;
  }
  // The reader's questions answered no; what it says kept.
  struct LoggingUi : TReaderUi {
    std::vector<std::string> log;
    void Beep() override { log.push_back("(beep)"); }
    void HostApiError(const std::string& c) override { log.push_back(c); }
    void Message(const std::string& t) override { log.push_back(t); }
    bool AskYesNo(const std::string&) override { return false; }
    bool AskInput(const std::string&, const std::string&, std::string&) override { return false; }
    void WaitCursor(bool) override {}
  };
  // The reader's settings of this test alone (the registry lives as long as the
  // test program): every other value at its default.
  void ReaderSettings(const std::map<std::string, uint32_t>& values) {
    const std::string key = "Software\\Quillbrook\\Vantorim Ravelo\\KZEdit";
    plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, key);
    plat::HKEY k;
    ASSERT_EQ(plat::RegCreateKey(plat::HKEY_LOCAL_MACHINE, key + "\\ReadOptions", &k), 0u);
    for (const auto& [name, value] : values) ASSERT_EQ(plat::RegSetDword(k, name, value), 0u);
    plat::RegCloseKey(k);
  }
  // Composing in the reader in this process, as in the installation: its
  // configuration in CFG, its system directory and a temporary directory of
  // this test's (LeaveInstallation undoes the two).
  void EnterInstallation(TKZConfig& cfg) {
    ASSERT_TRUE(LoadConfig(inst.Sys() + "/KZCFG.STD", cfg));
    systemBefore_ = SystemDir();
    ASSERT_TRUE(SetSystemDir(inst.Sys() + "/"));
    const std::string work = scratch / "temp";
    fs::create_directories(work);
    setenv("TEMP", work.c_str(), 1);
  }
  void LeaveInstallation() {
    unsetenv("TEMP");
    SetSystemDir(systemBefore_);
  }
  const std::string kLibDir = std::string(KZ_BIN_DIR) + "/../lib";

 private:
  std::string systemBefore_;
};

TEST_F(KzToolsEditor, TheFirstClickLogsTheUserInOnALocalNode) {
  SetPresets("Jane Doe", "secret");
  StartTools(Argv(), EditorEnv("Editor,Editor", kLibDir));
  EXPECT_TRUE(WaitFor([this] { return Nodes().find(": Jane Doe\n") != std::string::npos; })) << Nodes();
  RunResult r = EndTools();
  EXPECT_EQ(r.exitCode, 0) << r.output << Dialogs();
  EXPECT_EQ(Dialogs(), "") << "no box, no beep";
}

// The reader that Editor opens: the first unread message of the last conference,
// mail to the user received with its receipt, the node's activity, and what
// closing the program writes.
TEST_F(KzToolsEditor, TheReaderOpensAtTheFirstUnreadAndSavesAtTheEnd) {
  SetPresets("Jane Doe", "secret");
  inst.Connect();
  std::vector<int32_t> ids;
  for (int n = 1; n <= 3; ++n) {
    TMsgHeader h{};
    h.Conference = 2;
    std::strcpy(h.From.Name, "Sys Op");
    h.From.UserId = 1;
    std::strcpy(h.To.Name, n == 2 ? "Jane Doe" : "All");
    if (n == 2) h.To.UserId = 2, h.ReceiptRequested = 1;
    std::snprintf(h.Subject, sizeof h.Subject, "Message %d", n);
    h.MessageTime = TFileTime(0x01DA000000000000ull) + TFileTime(n) * 10000000ull;
    ASSERT_EQ(AddMessage(&h, "Text of the message\r"), 1) << std::hex << plat::GetLastError();
    ids.push_back(h.MessageId);
  }
  ASSERT_EQ(SetUserLastRead(2, 2, ids[0]), 1);
  ReaderSettings({{"LastConference", 2}});
  plat::HKEY k;

  StartTools(Argv(), EditorEnv("Editor", kLibDir));
  ASSERT_TRUE(WaitFor([this] { return Shot("reader_ready"); })) << tools->Output() << Dialogs();
  EXPECT_EQ(GetUserLastRead(2, 2), ids[1]) << "the first unread message is shown";
  auto activity = [] {
    TNodeInfo info{};
    return GetNodeInfo(1, &info) ? std::string(info.Activity, strnlen(info.Activity, sizeof info.Activity)) : "?";
  };
  EXPECT_EQ(activity(), "Reading Mail. Conf# 2");
  TMsgHeader read{};
  ASSERT_EQ(GetMessageById(2, ids[1], &read), 1);
  EXPECT_NE(read.Received, 0);
  TMsgHeader receipt{};
  ASSERT_EQ(GetMessageById(2, GetMsgIdFromNumber(2, GetHighMessageNumber(2)), &receipt), 1);
  EXPECT_STREQ(receipt.Subject, "Return Receipt");
  EXPECT_EQ(receipt.Reference, ids[1]);
  EXPECT_EQ(Dialogs(), "(beep)\n") << "the beep of mail to the user";

  RunResult r = EndTools();
  EXPECT_EQ(r.exitCode, 0) << r.output << Dialogs();
  const fs::path user = fs::path(inst.Root()) / "Users/JaneDoe";
  EXPECT_EQ(fs::file_size(user / "rm2.tag"), 12u) << "one received mark: the message shown";
  EXPECT_EQ(fs::file_size(user / "BOOKMARK.TAG"), 0u);
  EXPECT_EQ(fs::file_size(user / "MUSTREP.TAG"), 0u);
  EXPECT_TRUE(fs::exists(user / "user.ini"));
  EXPECT_TRUE(fs::is_directory(user / "Hold"));
  EXPECT_NE(activity(), "Reading Mail. Conf# 2") << "the reader left no activity behind";
  EXPECT_TRUE(Shot("reader_closed"));
  // The window's place and the settings are kept under the reader's key.
  ASSERT_EQ(plat::RegOpenKey(plat::HKEY_LOCAL_MACHINE, "Software\\Quillbrook\\Vantorim Ravelo\\KZEdit\\ReadOptions", &k),
            0u);
  uint32_t type = 0, size = 0;
  EXPECT_EQ(plat::RegQueryValueEx(k, "WindowPosition", &type, nullptr, &size), 0u);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(plat::RegQueryValueEx(k, "SnoopMode", &type, nullptr, &size), 0u) << "the settings written back";
  plat::RegCloseKey(k);
}

// With SnoopMode set the user reads mail addressed to them without marking it
// received and without a receipt.
TEST_F(KzToolsEditor, SnoopModeMarksNothingAndPostsNoReceipt) {
  SetPresets("Jane Doe", "secret");
  inst.Connect();
  TMsgHeader h{};
  h.Conference = 2;
  std::strcpy(h.From.Name, "Sys Op");
  h.From.UserId = 1;
  std::strcpy(h.To.Name, "Jane Doe");
  h.To.UserId = 2;
  h.ReceiptRequested = 1;
  std::strcpy(h.Subject, "Private words");
  ASSERT_EQ(AddMessage(&h, "Text\r"), 1) << std::hex << plat::GetLastError();
  ReaderSettings({{"LastConference", 2}, {"SnoopMode", 1}});

  StartTools(Argv(), EditorEnv("Editor", kLibDir));
  ASSERT_TRUE(WaitFor([this] { return Shot("reader_ready"); })) << tools->Output() << Dialogs();
  EXPECT_EQ(GetUserLastRead(2, 2), h.MessageId) << "shown";
  RunResult r = EndTools();
  EXPECT_EQ(r.exitCode, 0) << r.output << Dialogs();
  TMsgHeader read{};
  ASSERT_EQ(GetMessageById(2, h.MessageId, &read), 1);
  EXPECT_EQ(read.Received, 0);
  EXPECT_EQ(GetHighMessageNumber(2), h.MessageNumber) << "no receipt posted";
  EXPECT_EQ(Dialogs(), "(beep)\n") << "the beep of unread mail to the user";
}

// Against a real peer: echomail written by Debian's crashwrite and tossed by
// kzmail TOSS is displayed with its text and origin, its MSGID line hidden but
// kept, and "Next Reply Thread" follows that MSGID to the answer.
TEST_F(KzToolsEditor, TossedEchomailIsReadAndItsMsgIdLeadsToTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(TossCrashwriteEcho("Written by crash"));
  const auto tossed = inst.Messages(2);

  // The reader over this process's host connection (the system's).
  LoggingUi ui;
  auto host = MakeQoReaderHost();
  TEditorOptions opts = SysopInEcho();
  TReadMailModel reader(*host, ui, opts);
  reader.OpenConference();
  ASSERT_EQ(reader.Current().MessageId, tossed[0].id);
  const auto& lines = reader.Text().Lines;
  auto has = [&lines](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("First line of the peer"));
  EXPECT_TRUE(has(" * Origin: Crash origin"));
  EXPECT_FALSE(has("\x01")) << "control lines hidden";
  ASSERT_EQ(reader.Text().MsgId.rfind("\x01MSGID: ", 0), 0u) << "the packet's MSGID is kept";
  const std::string msgid = reader.Text().MsgId.substr(8);

  // An answer naming it, posted at the host.
  TMsgHeader answer{};
  answer.Conference = 2;
  std::strcpy(answer.From.Name, "Sys Op");
  std::strcpy(answer.To.Name, "Crash Writer");
  std::strcpy(answer.Subject, "Re: Written by crash");
  const std::string text = "\x01REPLY: " + msgid + "\rThanks\r";
  ASSERT_EQ(AddMessage(&answer, text.c_str()), 1) << std::hex << plat::GetLastError();
  reader.NextReplyThread();
  EXPECT_EQ(reader.Current().MessageId, answer.MessageId);
  reader.PrevReplyThread();
  EXPECT_EQ(reader.Current().MessageId, tossed[0].id);
  EXPECT_TRUE(ui.log.empty()) << ui.log.front();
}

// A quoted reply to echomail written by crashwrite, exported by kzmail SCAN to
// the downlink crashmail plays, keeps its control lines, the quoted lines and
// the tag line in the *.MSG file crashmail tosses it into.
TEST_F(KzToolsEditor, QuotedReplyReachesCrashmailWithItsControlLines) {
  TestApp();
  ASSERT_NO_FATAL_FAILURE(TossCrashwriteEcho("cw test"));

  // The reply, composed as the reader does over this process's host connection.
  LoggingUi ui;
  TKZConfig cfg{};
  ASSERT_NO_FATAL_FAILURE(EnterInstallation(cfg));
  auto host = MakeQoReaderHost();
  TEditorOptions opts = SysopInEcho();
  opts.AutoSaveConf = -1;
  opts.Signature.clear();
  opts.TagLine = "Tossed by a peer";
  opts.ShowKludges = true;
  TReadMailModel reader(*host, ui, opts);
  reader.OpenConference();
  TReaderCompose compose(reader, ui, &cfg, nullptr);
  compose.RunCompose = [](TCreateMailForm&) { return int(QDialog::Accepted); };
  compose.RunEditor = [](TEditMailForm& f) {
    f.MemoEdit->appendPlainText("Thanks for the lines");
    return int(QDialog::Accepted);
  };
  compose.ComposeMessage(false, true, false);
  LeaveInstallation();
  EXPECT_TRUE(ui.log.empty()) << ui.log.front();
  const auto stored = inst.Messages(2);
  ASSERT_EQ(stored.size(), 2u);
  std::vector<char> buf(1 << 16);
  uint32_t len = 0;
  ASSERT_EQ(GetText(HostMessagePath(2, uint32_t(stored[1].id)).c_str(), buf.data(), uint32_t(buf.size()), &len), 1);
  const std::string text(buf.data(), len);
  std::vector<std::string> kludges;
  for (size_t at = 0; (at = text.find('\x01', at)) != std::string::npos;) {
    const size_t end = text.find("\r\n", at);
    kludges.push_back(text.substr(at, end - at));
    at = end;
  }
  ASSERT_EQ(kludges.size(), 3u) << text;
  EXPECT_EQ(kludges[0].rfind("\x01MSGID: ", 0), 0u);
  EXPECT_EQ(kludges[1].rfind("\x01REPLY: 99:1/5", 0), 0u);
  EXPECT_EQ(kludges[2], "\x01TZUTC: " + kludges[2].substr(8));

  // Out to 99:1/5, and tossed there by crashmail.
  RunResult scan = inst.Mail({"SCAN"});
  ASSERT_EQ(scan.exitCode, 0) << scan.output;
  const std::string cm = scratch / "cm";
  for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad", "msg/echo"})
    fs::create_directories(cm + "/" + sub);
  std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
  ASSERT_FALSE(prefs.empty());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"@DIR@", cm}, {"2:5020/1", "99:1/5"}, {"2:5020/9", "99:1/999"}, {"DEFAULTZONE 2", "DEFAULTZONE 99"},
           {"\"MY.ECHO\"", "\"TEST.ECHO\""}, {"msg/myecho", "msg/echo"}})
    for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size()) prefs.replace(at, from.size(), to);
  kztest::WriteFile(cm + "/crashmail.prefs", prefs);
  int n = 0;
  for (const auto& e : fs::directory_iterator(inst.Path("OUTBOUND"))) {
    if (!e.is_regular_file()) continue;
    const std::string unpacked = scratch / ("unpacked" + std::to_string(n));
    RunResult unzip = hosttest::RunProgram({"/usr/bin/unzip", "-o", "-j", e.path().string(), "-d", unpacked}, {}, 30000);
    ASSERT_EQ(unzip.exitCode, 0) << unzip.output;
    for (const auto& p : fs::directory_iterator(unpacked)) {
      char name[16];
      std::snprintf(name, sizeof name, "%08x.pkt", ++n);
      fs::copy_file(p.path(), cm + "/in/" + name);
    }
  }
  ASSERT_GE(n, 1) << scan.output;
  ASSERT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm, cm + "/run.log"), 0)
      << kztest::ReadFile(cm + "/run.log");
  const auto files = crashtest::MsgFiles(cm + "/msg/echo");
  ASSERT_EQ(files.size(), 1u) << kztest::ReadFile(cm + "/crashmail.log");
  const crashtest::StoredMsg m = crashtest::ParseMsgFile(files[0]);
  EXPECT_EQ(m.subject, "RE: cw test");
  for (const std::string& k : kludges) EXPECT_NE(m.text.find(k + "\r"), std::string::npos) << k << "\n" << m.text;
  for (const char* line : {" CW> First line of the peer\r", " CW> Second line\r", "\r... Tossed by a peer\r"})
    EXPECT_NE(m.text.find(line), std::string::npos) << line << "\n" << Visible(m.text);
}

// The seed's sysop, whose profile ("Sysop") the seed grants nothing, logs in
// as KZTOOLS logs a user in (the account dialogs library, on a local node,
// where the reader asks the host for the user's rights), and in the reader
// writes a new message, replies to another author's and saves that one.
TEST_F(KzToolsEditor, TheSeedsSysopWritesRepliesAndSavesAnotherAuthorsMessage) {
  TestApp();
  inst.Connect();
  TMsgHeader other{};
  other.Conference = 2;
  std::strcpy(other.From.Name, "Jane Doe");
  other.From.UserId = 2;
  std::strcpy(other.To.Name, "All");
  std::strcpy(other.Subject, "Question");
  ASSERT_EQ(AddMessage(&other, "Who reads this?\r"), 1) << std::hex << plat::GetLastError();

  SetPresets("Sys Op", "hello");
  SetLibraryDir(kLibDir);
  TLoginData login{};
  const bool loggedIn = CallPerformUserLogin("Tarnhaven Login", login, true);
  SetLibraryDir("");
  ASSERT_TRUE(loggedIn) << GetAcctDlgsError();
  EXPECT_GT(GetNode(), 0);
  EXPECT_EQ(login.MayEditUsers, 1);
  EXPECT_EQ(login.Right1B, 1);
  EXPECT_EQ(login.Right0B, 1);

  // The reader with that login, as the reader window sets it up.
  LoggingUi ui;
  TKZConfig cfg{};
  ASSERT_NO_FATAL_FAILURE(EnterInstallation(cfg));
  auto host = MakeQoReaderHost();
  TEditorOptions opts = SysopInEcho();
  opts.UserName = login.UserNameRec;
  opts.UserRecord = login.UserRec;
  opts.Sysop = login.MayEditUsers != 0;
  opts.RightOne = login.Right1B != 0;
  opts.EditAny = login.Right0B != 0;
  opts.AutoSaveConf = -1;
  opts.Signature.clear();
  opts.TagLine.clear();
  TReadMailModel reader(*host, ui, opts);
  reader.OpenConference();
  ASSERT_EQ(reader.Current().MessageId, other.MessageId);
  const TReaderMenus& m = reader.Menus();
  EXPECT_TRUE(m.New && m.Reply && m.EditMessage && m.KillMessage && m.UserInformation);
  const std::string saved = scratch / "saved.txt";
  EXPECT_TRUE(reader.WriteMessageText(saved, true, false));
  EXPECT_NE(kztest::ReadFile(saved).find("SUBJECT: Question"), std::string::npos);

  TReaderCompose compose(reader, ui, &cfg, nullptr);
  compose.RunCompose = [](TCreateMailForm&) { return int(QDialog::Accepted); };
  compose.RunEditor = [](TEditMailForm& f) {
    if (f.eSubject->text().isEmpty()) {
      f.eToWhom->setEditText("All");
      f.eSubject->setText("Welcome");
    }
    f.MemoEdit->appendPlainText("Written by the sysop");
    return int(QDialog::Accepted);
  };
  compose.ComposeMessage(true, false, false);
  ASSERT_EQ(reader.Current().MessageId, other.MessageId) << "still on display";
  compose.ComposeMessage(false, true, false);
  LeaveInstallation();
  EXPECT_TRUE(ui.log.empty()) << ui.log.front();
  const auto stored = inst.Messages(2);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].from, "Sys Op");
  EXPECT_EQ(stored[1].subject, "Welcome");
  EXPECT_EQ(stored[2].subject, "RE: Question");
  TMsgHeader reply{};
  ASSERT_EQ(GetMessageById(2, stored[2].id, &reply), 1);
  EXPECT_EQ(reply.Reference, other.MessageId);
}

TEST_F(KzToolsEditor, AWrongPasswordBeepsAndTheNextClickAsksAgain) {
  SetPresets("Jane Doe", "wrong");
  StartTools(Argv(), EditorEnv("Editor,Editor", kLibDir));
  const std::string refusal = "(beep)\nKZTOOLS | INCORRECT PASSWORD | OK\n(beep)\n";
  EXPECT_TRUE(WaitFor([&] { return Dialogs() == refusal + refusal; })) << Dialogs();
  EXPECT_EQ(Nodes().find(": Jane Doe\n"), std::string::npos);
  EndTools();
}

// The program stays up after a cancelled login: a second copy finds it and
// brings it forward, which a program that had ended could not answer.
TEST_F(KzToolsEditor, ACancelledLoginLeavesTheProgramRunning) {
  SetPresets("Jane Doe", "");
  auto env = EditorEnv("Editor", kLibDir);
  env["KZ_TEST_ANSWERS"] = "Cancel";
  StartTools(Argv(), env);
  ASSERT_TRUE(WaitFor([&] { return Dialogs() == "Tarnhaven Login | User Name: Jane Doe | Cancel\n(beep)\n"; }))
      << Dialogs();
  // A second copy that finds nobody to restore stays; it is stopped then.
  hosttest::Child second(Argv(), Env(inst.Env()));
  const bool restored = WaitFor([this] { return Shot("kztools_restored"); });
  if (!restored) second.Kill();
  RunResult secondRun = second.Finish(30000);
  EXPECT_TRUE(restored) << "the program ended after the cancelled login";
  EXPECT_EQ(secondRun.exitCode, 0) << secondRun.output;
  EXPECT_FALSE(Shot("kztools_closed"));
  RunResult r = EndTools();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(Shot("kztools_closed"));
}

TEST_F(KzToolsEditor, WithoutTheLibraryItIsNamedAndNobodyLogsIn) {
  SetPresets("Jane Doe", "secret");
  kztest::TempDir empty{"kztoolsnolib"};
  StartTools(Argv(), EditorEnv("Editor", empty.path()));
  EXPECT_TRUE(WaitFor([&] { return Dialogs().find("DLL NOT FOUND: libacctdlgs.so") != std::string::npos; }))
      << Dialogs();
  EXPECT_EQ(Dialogs(), "(beep)\nKZTOOLS | DLL NOT FOUND: libacctdlgs.so | OK\n");
  EXPECT_EQ(Nodes().find(": Jane Doe\n"), std::string::npos);
  EndTools();
}

// The tool programs are found beside kztools: a copy of it in a directory of
// stand-ins only, so that the real programs cannot be reached. Each stand-in
// writes its argument count, working directory and process id; kzrepair then
// stays until the test lets it go, to show that it outlives kztools.
TEST_F(KzToolsProgram, ToolButtonsStartTheProgramsDetachedInRoot) {
  ASSERT_TRUE(inst.Start()) << inst.Why();
  kztest::TempDir bin{"kztoolsbin"};
  fs::copy_file(std::string(KZ_BIN_DIR) + "/kztools", bin / "kztools");
  const std::string standIn =
      "#!/bin/sh\n"
      "exec >/dev/null 2>&1 </dev/null\n"
      "me=$(basename \"$0\"); here=$(dirname \"$0\")\n"
      "echo \"$# $(pwd) $$\" > \"$here/$me.tmp\" && mv \"$here/$me.tmp\" \"$here/$me.ran\"\n"
      "n=0\n"
      "while [ -e \"$here/$me.hold\" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n";
  for (const char* name : {"kzrepair", "kznlist", "kzusered"}) {
    kztest::WriteFile(bin / name, standIn);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  kztest::WriteFile(bin / "kzrepair.hold", "");

  auto env = Env(inst.Env());
  env["KZ_TEST_CLICKS"] = "Repair,Compiler,User,Hatch";
  env["LD_LIBRARY_PATH"] = KZ_BIN_DIR;
  env["PATH"] = "/usr/bin:/bin";
  env["KZ_TOOL_DIR-"] = "";
  StartTools(Argv(inst.Root(), bin / "kztools"), env);

  auto ran = [&](const std::string& name) { return kztest::ReadFile(bin / (name + ".ran")); };
  pid_t pids[3] = {};
  int i = 0;
  for (const char* name : {"kzrepair", "kznlist", "kzusered"}) {
    ASSERT_TRUE(WaitFor([&] { return fs::exists(bin / (std::string(name) + ".ran")); })) << name;
    std::istringstream in(ran(name));
    int args = -1;
    std::string dir;
    in >> args >> dir >> pids[i++];
    EXPECT_EQ(args, 0) << name;
    EXPECT_EQ(fs::canonical(dir), fs::canonical(inst.Root())) << name;
  }
  // The ones that ended are reaped while kztools runs: no zombie is left.
  for (int k : {1, 2}) EXPECT_TRUE(WaitFor([&] { return !fs::exists("/proc/" + std::to_string(pids[k])); })) << k;

  RunResult r = EndTools();
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // No box for the missing hatcher: a beep and a line on standard error.
  EXPECT_NE(r.output.find("cannot start kzhatch: error 2 ("), std::string::npos) << r.output;
  EXPECT_EQ(Dialogs(), "(beep)\n");
  // kzrepair outlived kztools.
  EXPECT_TRUE(Alive(pids[0]));
  fs::remove(bin / "kzrepair.hold");
  EXPECT_TRUE(WaitFor([&] { return !Alive(pids[0]); }));
}

}  // namespace

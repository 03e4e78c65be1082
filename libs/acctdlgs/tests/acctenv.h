// What the account dialogs' tests share: the offscreen QApplication, the login
// presets in this program's registry, and a seeded qoserver on loopback with
// acctdlgrun runs against it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/tests/guiapp.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "libs/acctdlgs/loginflow.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"

namespace accttest {

// The registry and RPC directories of this test program (set before anything reads them).
inline const std::string& WorkDir() {
  static const std::string d = hosttest::MakeHostTestDir();
  return d;
}

// Set while the program starts, before any test can read the registry.
inline const std::string kWorkDir = WorkDir();

inline const std::string kBinDir = KZ_BIN_DIR;
inline const std::string kLibDir = std::string(KZ_BIN_DIR) + "/../lib";
inline const std::string kStandins = std::string(KZ_BIN_DIR) + "/../standins/acctdlgs";

inline void SetPresets(const std::string& name, const std::string& password) {
  WorkDir();
  plat::RegDeleteTree(plat::HKEY_CURRENT_USER, kLoginPresetKey);
  plat::HKEY k;
  ASSERT_EQ(plat::RegCreateKey(plat::HKEY_CURRENT_USER, kLoginPresetKey, &k), 0u);
  ASSERT_EQ(plat::RegSetString(k, "DefaultUserName", name), 0u);
  ASSERT_EQ(plat::RegSetString(k, "DefaultUserPassword", password), 0u);
  plat::RegCloseKey(k);
}

// PNGs of a test's directory copied to $KZ_GUI_SHOTS_DIR when set (for a look by eye).
inline void KeepShots(const std::string& dir) {
  const char* keep = getenv("KZ_GUI_SHOTS_DIR");
  if (!keep || !std::filesystem::is_directory(dir)) return;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png")
      std::filesystem::copy_file(e.path(), std::string(keep) + "/" + e.path().filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
}

// The host of most tests: the system, a sysop whose profile grants the user
// editor and the two rights objects, two plain users (Jane Doe not allowed to be
// logged in twice), two local nodes, access profiles of which three are also
// security profiles, and two languages.
inline std::string AcctSeed(const std::string& moreUsers = "") {
  return R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
    {"id": 2, "name": "Jane Doe", "password": "secret", "security": "User", "multiple_logins": false},
    {"id": 3, "name": "John Smith", "password": "smith", "security": "User"})" +
         moreUsers + R"(
  ],
  "nodes": [1, 2],
  "access_profiles": ["Sysop", "Guest", "User", "Uploader", "Moderator"],
  "security_objects": [{"id": 7001, "kind": 134217728, "name": "Sysop user editor"},
                       {"id": 16777243, "kind": 16777216, "name": "Tools right 1B"},
                       {"id": 16777227, "kind": 16777216, "name": "Tools right 0B"}],
  "profiles": [
    {"name": "Sysop", "objects": [{"id": 7001, "flags": 1}, {"id": 16777243, "flags": 7}, {"id": 16777227, "flags": 7}]},
    {"name": "User", "objects": []},
    {"name": "Guest", "objects": []}
  ],
  "languages": ["English", "Norsk"]
})";
}

class HostEnv {
 public:
  HostEnv() {
    WorkDir();
    dir_ = std::make_unique<kztest::TempDir>("accthost");
  }
  ~HostEnv() {
    DropConnection();
    if (server_) {
      server_->Term();
      // A server that does not stop fails the test instead of being waited for.
      const hosttest::RunResult r = server_->Finish(20000);
      if (r.timedOut)
        ADD_FAILURE() << "qoserver did not stop on SIGTERM: "
                      << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
    }
  }

  // Starts qoserver with SEED; extra qoserver arguments after it. False with Why().
  bool Start(const std::string& seed = AcctSeed(), const std::vector<std::string>& extra = {}) {
    hosttest::UseStandardDiscovery();
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    hosttest::WriteFile(Dir() + "/secret.txt", "tarn-secret\n");
    hosttest::WriteFile(Dir() + "/seed.json", seed);
    // Server names take at most 15 characters.
    name_ = "ad" + std::to_string(getpid() % 1000000) + "n" + std::to_string(++Counter());
    std::vector<std::string> argv{kBinDir + "/qoserver", "--data", Dir() + "/data", "--seed", Dir() + "/seed.json",
                                  "--port", "0", "--discovery-port", "0", "--name", name_, "--local-endpoint", ""};
    argv.insert(argv.end(), extra.begin(), extra.end());
    hosttest::ServerPorts ports;
    std::string why;
    if (!hosttest::StartServerProgram(argv, &server_, &ports, &why)) return Fail(why);
    binding_ = ports.binding;
    discovery_ = ports.discovery;
    return true;
  }
  const std::string& Why() const { return why_; }
  std::string Dir() const { return dir_->path(); }
  std::string DialogLog() const { return Dir() + "/dialogs.log"; }
  std::string Shots() const { return Dir() + "/shots"; }
  std::string Log() const { return kztest::ReadFile(DialogLog()); }
  void ClearLog() { std::filesystem::remove(DialogLog()); }

  // What a program needs to find this host, the library and the offscreen display.
  std::map<std::string, std::string> Env() const {
    std::filesystem::create_directories(Shots());
    return {{"BrakkenServer", name_},
            {"BrakkenServerIP", "127.0.0.1"},
            {"KZ_DISCOVERY_PORT", discovery_},
            {"KZ_LIB_DIR", kLibDir},
            {"QT_QPA_PLATFORM", "offscreen:configfile=" KZ_REPO_DIR "/gui/tests/offscreen.json"},
            {"KZ_TEST_DIALOGS", DialogLog()},
            {"KZ_TEST_SHOTS", Shots()},
            {"KZ_TEST_ANSWERS-", ""},
            {"KZ_TEST_FIELDS-", ""}};
  }

  // acctdlgrun with ARGS, and more environment (a name ending in "-" removes one).
  std::vector<std::string> RunArgv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kBinDir + "/acctdlgrun"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::map<std::string, std::string> RunEnv(const std::map<std::string, std::string>& more) const {
    auto env = Env();
    for (const auto& [k, v] : more) {
      env.erase(k + "-");  // what is set here is not taken away again
      env[k] = v;
    }
    return env;
  }
  hosttest::RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& more = {}) {
    hosttest::RunResult r = hosttest::RunProgram(RunArgv(args), RunEnv(more), 60000);
    Drain();
    return r;
  }

  // This process's own context, logged in as the system.
  void Connect() {
    if (connected_) return;
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding_.c_str()), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
    connected_ = true;
  }
  void DropConnection() {
    if (!connected_) return;
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    SetBrakkenThreadContext(nullptr);
    QosrvDisconnect();
    connected_ = false;
  }
  // Reads what the server logged, so that its pipe never fills.
  void Drain() {
    if (server_) server_->WaitFor("\x01never\x01", 0);
  }
  const std::string& Binding() const { return binding_; }

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  bool Fail(const std::string& why) {
    why_ = why;
    return false;
  }
  std::unique_ptr<kztest::TempDir> dir_;
  std::unique_ptr<hosttest::Child> server_;
  std::string name_, binding_, discovery_, why_;
  bool connected_ = false;
};

// A field of the acctdlgrun output: the rest of the line that starts with KEY + " ".
inline std::string Out(const std::string& output, const std::string& key) {
  const std::string k = "\n" + key + " ";
  const std::string all = "\n" + output;
  const size_t at = all.find(k);
  if (at == std::string::npos) return "<missing " + key + ">";
  const size_t from = at + k.size();
  return all.substr(from, all.find('\n', from) - from);
}

}  // namespace accttest

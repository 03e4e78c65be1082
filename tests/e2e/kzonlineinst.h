// What kzonline's end-to-end runs share: front-end lines on standalone virtual
// modems (vmodem --link) in an installation of qoserver and kzinit's ROOT,
// kzonline started in ROOT, the environment of its windowed form, and a
// semaphore definition whose script leaves a marker.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "hostserver/tests/hosttest.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace kzonlineinst {

namespace fs = std::filesystem;

// The seed members (SeedExtra) of one front-end node per name, numbered from 1,
// on any computer, each with the virtual modem's profile; node N's port is the
// link ROOT/modemN.
inline std::string VmodemLinesSeed(const std::vector<std::string>& names) {
  std::string seed = R"(,
  "modem_profiles": [{"name": "VMODEM", "speed": 38400, "answer_mode": 0, "option52": 0, "option84": 0,
                      "init": "ATE0V1|", "answer": "ATA|", "offhook": "ATH1|", "command408": "CONNECT",
                      "reset": "ATZ|"}],
  "nodes": [)";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    seed += (i ? ",\n            " : "");
    seed += "{\"number\": " + n + ", \"name\": \"" + names[i] +
            "\", \"flags\": 32, \"modem_profile\": \"VMODEM\", \"computer\": \"\", \"port\": \"modem" + n + "\"}";
  }
  return seed + "]";
}

// The registry key of a line's settings.
inline std::string NodeKey(int node) {
  return "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZOnline\\node" + std::to_string(node);
}

// Removes every kzonline setting from the registry, which all tests of a test
// program share, so that no earlier test's line values carry over.
inline void ForgetOnlineSettings() {
  const uint32_t rc = plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZOnline");
  ASSERT_TRUE(rc == 0 || rc == 2) << "registry error " << rc << " removing the KZOnline settings";
}

// Sets one of a line's registry values (the key is made when missing).
inline void SetLineValue(int node, const char* name, uint32_t value) {
  plat::RegKey k;
  ASSERT_EQ(0u, k.Create(plat::HKEY_LOCAL_MACHINE, NodeKey(node).c_str())) << NodeKey(node);
  ASSERT_EQ(0u, plat::RegSetDword(k.Handle(), name, value)) << NodeKey(node) << " " << name;
}

// Starts a standalone virtual modem linked at ROOT/NAME, EXTRA more options;
// its listening port, 0 (with a failure) when it did not get ready.
inline int StartVmodem(const mailenv::Installation& inst, std::unique_ptr<hosttest::Child>& modem,
                       const std::string& name, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/vmodem", "--link", inst.Path(name)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  modem = std::make_unique<hosttest::Child>(argv, std::map<std::string, std::string>{});
  EXPECT_TRUE(modem->Started()) << name;
  if (!modem->WaitFor("\n", 10000)) {
    ADD_FAILURE() << name << ": " << modem->Output();
    return 0;
  }
  const std::string out = modem->Output();
  const size_t at = out.find("READY ");
  if (at == std::string::npos) ADD_FAILURE() << name << " is not ready: " << out;
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
}

// Ends a child of the fixture (SIGTERM) if it runs.
inline void StopChild(std::unique_ptr<hosttest::Child>& child, int ms) {
  if (!child) return;
  child->Term();
  child->Finish(ms);
}

// kzonline with ROOT as its current directory.
inline std::vector<std::string> OnlineArgv(const mailenv::Installation& inst, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "-C", inst.Root(), std::string(KZ_BIN_DIR) + "/kzonline"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The environment of the windowed programs: the host's, offscreen windows,
// the dialog log DIALOGS, the pictures in SHOTS (none when empty), RUNTIME for
// their window messages and the build's dialogs library (splash, shutdown
// question).
inline std::map<std::string, std::string> WindowedEnv(const mailenv::Installation& inst, const std::string& dialogs,
                                                      const std::string& shots, const std::string& runtime) {
  auto env = inst.Env();
  env["QT_QPA_PLATFORM"] = "offscreen";
  env["KZ_TEST_DIALOGS"] = dialogs;
  if (!shots.empty()) env["KZ_TEST_SHOTS"] = shots;
  env["XDG_RUNTIME_DIR"] = runtime;
  env["KZ_LIB_DIR"] = fs::weakly_canonical(fs::path(KZ_BIN_DIR) / "../lib").string();
  return env;
}

// A runtime directory below DIR, owner only: the running-copy check and the
// window messages of another test's kzonline do not reach this one.
inline std::string PrivateRuntimeDir(const std::string& dir) {
  const std::string run = dir + "/run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  return run;
}

// PATH exists (PRESENT) or is gone (!PRESENT) within TIMEOUTMS.
inline bool WaitPath(const std::string& path, bool present, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fs::exists(path) != present) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A script in DIR that writes "ran\n" to DIR/MARKER, and its trigger file
// DIR/GO.FLG; the definition to run it on the first free line, waited for,
// deleting the trigger. DIR must be short: the record holds 79 characters of
// trigger and 50 of program.
struct MarkerScript {
  std::string script, marker, trigger;
  TEventSemaRec def{};
};
inline MarkerScript WriteMarkerScript(const std::string& dir) {
  MarkerScript m;
  m.script = dir + "/mark.sh";
  m.marker = dir + "/MARKER";
  m.trigger = dir + "/GO.FLG";
  kztest::WriteFile(m.script, "#!/bin/sh\necho ran > " + m.marker + "\n");
  ::chmod(m.script.c_str(), 0700);
  kztest::WriteFile(m.trigger, "go\n");
  m.def.Task = 0;  // the first free line waiting for calls
  m.def.TriggerFile = m.trigger;
  m.def.Process = m.script;
  m.def.Comment = "Marker script";
  m.def.Wait = 1;
  m.def.DeleteTrigger = 1;
  return m;
}

// DEF as the installation's only semaphore definition.
inline void WriteSemaDefinition(const mailenv::Installation& inst, const TEventSemaRec& def) {
  std::ofstream f(inst.Sys() + "/" + kEventSemaFile, std::ios::binary);
  f.write(reinterpret_cast<const char*>(&def), sizeof def);
  ASSERT_TRUE(f.good()) << inst.Sys() << "/" << kEventSemaFile;
}

// One front-end line, node 1, on a standalone virtual modem that is ready;
// the line takes its modem commands from the host's profile.
class KzonlineLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ForgetOnlineSettings());
    inst_.SeedExtra = VmodemLinesSeed({"Mailer line"});
    ASSERT_TRUE(inst_.Start()) << inst_.Why();
    ASSERT_NO_FATAL_FAILURE(SetLineValue(1, "QOModemProfile", 1));
    // Nothing scans here: the event start does not wait for scanners.
    ASSERT_NO_FATAL_FAILURE(SetLineValue(1, "NetScanWaitSecs", 0));
    ASSERT_NO_FATAL_FAILURE(SetLineValue(1, "EchoScanWaitSecs", 0));
    ASSERT_GT(StartVmodem(inst_, modem_, "modem1"), 0);
  }
  void TearDown() override { StopChild(modem_, 5000); }

  // The dispatcher (and the line's idle test) every SECS seconds; sema_ is
  // the semaphore directory, made, with its closing '/'.
  void UseSemaphoreSecs(uint16_t secs) {
    TKZConfig cfg{};
    std::string why;
    const std::string cfgFile = inst_.Sys() + "/KZCFG.STD";
    ASSERT_TRUE(ReadConfigRec(cfgFile, cfg, &why)) << why;
    cfg.SemaphoreSecs = secs;
    ASSERT_TRUE(WriteConfigFile(cfgFile, cfg, &why)) << why;
    sema_ = cfg.SemaphorePath.str();
    if (!sema_.empty() && sema_.back() != '/') sema_ += '/';
    if (!sema_.empty() && sema_.front() != '/') sema_ = inst_.Root() + "/" + sema_;
    fs::create_directories(sema_);
  }

  // The environment of kzonline --headless: the host's and a runtime
  // directory of its own.
  std::map<std::string, std::string> Env() const {
    auto env = inst_.Env();
    env["XDG_RUNTIME_DIR"] = PrivateRuntimeDir(scratch_.path());
    return env;
  }
  std::vector<std::string> Online(const std::vector<std::string>& args) const { return OnlineArgv(inst_, args); }

  mailenv::Installation inst_;
  kztest::TempDir scratch_{"kzonline"};
  // Short paths for semaphore definitions.
  kztest::TempDir short_{kztest::TempDir::Under{"/tmp"}, "kzs"};
  std::unique_ptr<hosttest::Child> modem_;
  std::string sema_;
};

}  // namespace kzonlineinst

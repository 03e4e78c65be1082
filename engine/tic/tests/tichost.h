// What the TIC tests against a host share: a host server in this process seeded
// with a file area and conferences, a temporary installation (system, TIC
// inbound, work and files directories) with the database engine started, and
// a processor whose log lines are kept.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tic/qoticlib.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"

namespace tictest {

// The directory is made at the first call and shared by the whole test process. TicHost::SetUp()
// calls this before it starts a server; a test then takes a Processor(), feeds it through
// Receive(), imports, and reads the result back from the host with ReadRecord().
inline const std::string& WorkRoot() {
  static const std::string d = hosttest::MakeHostTestDir();
  return d;
}

// Log lines are kept in memory in the order they were written. Logged() looks for a part of a
// line, so it cannot show that a line is complete or came only once; All() is meant for failure
// messages.
class TLogTic : public TQOTicProcessor {
 public:
  using TQOTicProcessor::TQOTicProcessor;
  void WriteLog(const std::string& text) override { Log.push_back(text); }
  std::string All() const {
    std::string s;
    for (const auto& l : Log) s += l + "\n";
    return s;
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : Log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> Log;
};

// These numbers have to match the seed in SetUp(). Conferences and file areas are numbered
// separately, so 0 is valid for both.
constexpr int32_t kAnnounceConf = 0;
constexpr int32_t kNetmailConf = 1;
constexpr int32_t kArea = 0;

class TicHost : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)WorkRoot();
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = hosttest::StandardSeed(s.dir, qopw::HashPassword14(std::string("oldpass")));
    // Inserted before the closing brace of the standard seed. The text starts with a comma because
    // it continues that object's members.
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "File Announcements", "mail_type": 1, "group": 0},
                  {"number": 1, "name": "Fido Netmail", "mail_type": 3, "group": 0}],
  "file_groups": [{"number": 0, "name": "Files"}],
  "file_areas": [{"number": 0, "name": "Nodelists", "dir": "areas/nodelists", "group": 0}]
)");
    hosttest::WriteFile(s.dir + "/seed.json", seed);
    // The server reads the seed when it starts, and its name and discovery port go into the
    // environment for the client. So the order is seed, start, environment, login.
    ASSERT_EQ(s.Start(), "");
    std::filesystem::create_directories(AreaDir());
    setenv("BrakkenServer", s.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(s.server->DiscoveryPort()).c_str(), 1);
    ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();

    root = tmp.path() + "/";
    for (const char* d : {"SYSTEM", "TICIN", "INBOUND", "WORK", "FILES", "TICOUT", "BADTIC", "PASS"})
      std::filesystem::create_directories(root + d);
    oldSys_ = SystemDir();
    ASSERT_TRUE(SetSystemDir(root + "SYSTEM/"));
    // The database engine stays up for the whole process, so only the first test starts it.
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    cfg.TicsInPath = root + "TICIN";
    cfg.InboundPath = root + "INBOUND";
    cfg.WorkPath = root + "WORK";
    cfg.FilesPath = root + "FILES";
    cfg.TicsOutPath = root + "TICOUT";
    cfg.BadTicsPath = root + "BADTIC";
    cfg.MainAddr.address = TFtnAddr{2, 250, 1, 0};
    cfg.SysopName = "Sys Op";
    cfg.SystemName = "Tarnhaven";
    cfg.Location = "Harbour Town";
    cfg.Phone = "-Unpublished-";
    cfg.NetmailConference = kNetmailConf;
  }
  void TearDown() override {
    SetSystemDir(oldSys_);
    // The thread's context is deleted while the connection still stands, and its pointer is
    // cleared last. Without a login there is none to delete.
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
  }
  // The area's directory on disk, the same one the seed gives as areas/nodelists, for looking at
  // stored files without asking the host.
  std::string AreaDir() const { return s.dir + "/data/files/areas/nodelists/"; }
  std::string Sys() const { return root + "SYSTEM/"; }
  std::string TicIn() const { return root + "TICIN/"; }

  // The configuration goes in as it is at this call. Tests set FileEchoRec and Options on the
  // result and end it with Destroy().
  std::unique_ptr<TLogTic> Processor(TTicBuild build = TTicBuild::KzTic) {
    return std::make_unique<TLogTic>(1, cfg, build);
  }

  // A received file and its TIC in the TIC inbound, read into the processor,
  // with File set to the file's full path as the processing does.
  void Receive(TLogTic& p, const std::string& name, const std::string& content, const std::string& tic) {
    kztest::WriteFile(TicIn() + name, content);
    kztest::WriteFile(TicIn() + "in.tic", tic);
    // in.tic is overwritten by each call, so a test has one received TIC at a time.
    ASSERT_EQ(p.ReadTicFile("in.tic"), 0);
    p.Tic.File = TicIn() + p.Tic.File.str();
  }

  // When the name is not found, full keeps its earlier contents, so look at it only after a true
  // answer.
  static bool ReadRecord(const std::string& name, TFullFileRecord& full) {
    TFileRecord rec{};
    int32_t pos = 0;
    if (!GetFileRecByAreaName(kArea, name.c_str(), &rec, &pos)) return false;
    std::memset(static_cast<void*>(&full), 0, sizeof full);
    return GetFullFileRec(&rec, &full) != 0;
  }

  hosttest::LocalServer s;
  kztest::TempDir tmp{"tichost"};
  std::string root;
  TKZConfig cfg{};
  std::string oldSys_;
};

// The messages of a conference, read back from the host.
using Posted = tosstest::HostMsg;
inline std::vector<Posted> Messages(int32_t conf) { return tosstest::HostMessages(conf); }

}  // namespace tictest

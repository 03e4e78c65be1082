// The controller's start-up against a host server in this process: which host
// nodes become lines, what each line reads from the registry, the host's modem
// profile and its configuration files, its line log, and its parked thread.
#include "mailer/tests/testwait.h"
#include "mailer/controller.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <tuple>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "common/cmdlib.h"
#include "common/hosthome.h"
#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "common/qscanlib.h"
#include "ftn/pktlib.h"
#include "hostclient/qosrv.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/apterm.h"
#include "platform/clock.h"
#include "mailer/apxmodem.h"
#include "mailer/ctlshutdown.h"
#include "mailer/lineport.h"
#include "platform/lasterror.h"
#include "platform/names.h"
#include "platform/registry.h"
#include "platform/winmsg.h"
#include "tests/support/kztest.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kWork = [] {
  std::string d = hosttest::MakeHostTestDir();
  unsetenv("BrakkenServer");
  unsetenv("BrakkenServerIP");
  return d;
}();

// Line threads of this process (they carry the name "kzline<n>").
int LineThreadsOfProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = kztest::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
      if (comm.rfind("kzline", 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

// A line thread another test stopped may still be on its way out (a thread
// that outlived its stop's wait ends on its own): counts start from none.
void WaitForNoLineThreads() {
  ASSERT_TRUE(testwait::Until([] { return LineThreadsOfProcess() == 0; }))
      << LineThreadsOfProcess() << " line threads of an earlier test are still running";
}

struct NodeSpec {
  int flags = 32;
  std::string profile = "Courier";
  std::string computer;  // "" none, "*" this computer
  std::string port;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, kControllerKey);
    root_ = hosttest::MakeTempDir();
    fs::create_directories(root_ + "/SYSTEM");
    TKZConfig cfg{};
    ASSERT_TRUE(FillConfigDefaults(cfg, root_ + "/"));
    cfg.ModemFromHostProfile = 1;
    for (const char* d : {"WORK", "SEMA", "INBOUND", "NANO"}) fs::create_directories(root_ + "/" + d);
    SetConfigPath(cfg.WorkPath, root_ + "/WORK/", "work");
    SetConfigPath(cfg.SemaphorePath, root_ + "/SEMA/", "semaphore");
    SetConfigPath(cfg.NaNoPath, root_ + "/NANO/", "nano");
    ASSERT_TRUE(WriteConfigFile(root_ + "/SYSTEM/KZCFG.STD", cfg));
    CmdLineInit(std::vector<std::string>{"kzonline"});
    savedDelay_ = ModemCharDelay.load();
    savedSleep_ = CharReadySleep.load();
    savedNoAbort_ = NoAbortSleep.load();
    savedOptions_ = DefProtocolOptions;
    // The instance lock lives in the runtime directory: a private one, so a
    // controller run elsewhere by this user does not count as another copy.
    if (const char* old = getenv("XDG_RUNTIME_DIR")) savedRuntime_ = old;
    runtime_ = std::make_unique<kztest::TempDir>("kzrun");
    setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
  }
  void TearDown() override {
    ctl_.reset();
    ClearLineArray();
    if (GetBrakkenThreadContext()) HostLogout("test done");
    QosrvDisconnect();
    server_.reset();
    unsetenv("BrakkenServer");
    unsetenv("BrakkenServerIP");
    unsetenv("KZ_DISCOVERY_PORT");
    ModemCharDelay = savedDelay_;
    CharReadySleep = savedSleep_;
    NoAbortSleep = savedNoAbort_;
    DefProtocolOptions = savedOptions_;
    if (savedRuntime_) setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    runtime_.reset();
    pairs_.clear();
    fs::remove_all(root_);
  }

  // Host nodes 1.. as given; the profile "Courier" exists.
  void StartHost(const std::vector<NodeSpec>& nodes) {
    server_ = std::make_unique<hosttest::LocalServer>("kzonline-host");
    std::string list;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const NodeSpec& n = nodes[i];
      if (!list.empty()) list += ",";
      list += "{\"number\": " + std::to_string(i + 1) + ", \"flags\": " + std::to_string(n.flags);
      if (!n.profile.empty()) list += ", \"modem_profile\": \"" + n.profile + "\"";
      const std::string comp = n.computer == "*" ? plat::ComputerName() : n.computer;
      if (!comp.empty()) list += ", \"computer\": \"" + comp + "\"";
      if (!n.port.empty()) list += ", \"port\": \"" + n.port + "\"";
      list += "}";
    }
    hosttest::WriteFile(server_->dir + "/secret.txt", "tarn-secret\n");
    hosttest::WriteFile(server_->dir + "/seed.json", R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [{"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"}],
  "profiles": [{"name": "Sysop", "objects": [{"id": 16777243, "flags": 7}]}],
  "modem_profiles": [{"name": "Courier", "speed": 57600, "answer_mode": 2, "option52": 1, "option84": 0,
                      "init": "TEXT88", "answer": "ATA", "offhook": "ATH1", "command408": "CONNECT",
                      "reset": "TEXT1344"}],
  "nodes": [)" + list + "]}");
    ASSERT_EQ(server_->Start(), "");
    setenv("BrakkenServer", server_->opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(server_->server->DiscoveryPort()).c_str(), 1);
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    ASSERT_TRUE(HostLogin("test")) << HostErrorText(plat::GetLastError());
  }

  // A memory port pair per name (the line's port).
  void Pairs(std::initializer_list<std::string> names) {
    for (const auto& n : names) pairs_.push_back(TMemPortPair::Create(n));
  }

  TController& Make(TLineProc proc = nullptr, bool memoryPorts = false) {
    TControllerHooks h;
    h.Message = [this](const std::string& m) { messages_.push_back(m); };
    h.LineProc = std::move(proc);
    if (memoryPorts) h.InstallPortDriver = InstallMemoryPortDriver;
    ctl_ = std::make_unique<TController>(h);
    ctl_->Root = root_;
    return *ctl_;
  }

  void SetLineValue(int node, const std::string& name, uint32_t value, const std::string& sub = "") {
    plat::RegKey k;
    ASSERT_EQ(k.Create(plat::HKEY_LOCAL_MACHINE, std::string(kControllerKey) + "\\node" + std::to_string(node) + sub), 0u);
    ASSERT_EQ(plat::RegSetDword(k.Handle(), name, value), 0u);
  }
  void SetControllerValue(const std::string& name, uint32_t value) {
    plat::RegKey k;
    ASSERT_EQ(k.Create(plat::HKEY_LOCAL_MACHINE, kControllerKey), 0u);
    ASSERT_EQ(plat::RegSetDword(k.Handle(), name, value), 0u);
  }
  void SetControllerText(const std::string& name, const std::string& value) {
    plat::RegKey k;
    ASSERT_EQ(k.Create(plat::HKEY_LOCAL_MACHINE, kControllerKey), 0u);
    ASSERT_EQ(plat::RegSetString(k.Handle(), name, value), 0u);
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& m : messages_)
      if (m == text) ++n;
    return n;
  }
  std::vector<int32_t> HostNodes() const {
    std::vector<int32_t> v;
    for (int l = 1; l <= LineCount.load(); ++l) v.push_back(LineRec(l).HostNode);
    return v;
  }

  std::string root_;
  std::unique_ptr<hosttest::LocalServer> server_;
  std::unique_ptr<TController> ctl_;
  std::vector<std::string> messages_;
  std::vector<std::shared_ptr<TMemPortPair>> pairs_;
  int32_t savedDelay_ = 10, savedSleep_ = 30, savedNoAbort_ = -1;
  uint16_t savedOptions_ = 0;
  std::optional<std::string> savedRuntime_;
  std::unique_ptr<kztest::TempDir> runtime_;
};

std::vector<NodeSpec> TheHost() {
  std::vector<NodeSpec> nodes;
  nodes.push_back({32, "Courier", "ANOTHERPC", "/dev/ttyS0"});  // another computer's node
  nodes.push_back({32, "Courier", "", ""});                     // no port
  nodes.push_back({32, "Courier", "*", "(TAPI)"});
  for (int i = 4; i <= 23; ++i) nodes.push_back({32, "Courier", "*", "/nox/tty" + std::to_string(i)});
  nodes.push_back({0, "Courier", "*", "/dev/ttyS9"});  // not a front-end node
  return nodes;
}

TEST_F(ControllerTest, SixteenLinesInHostOrderWithTheMessagesOfTheSkippedNodes) {
  StartHost(TheHost());
  TController& c = Make();
  ASSERT_TRUE(c.InitController());
  ASSERT_EQ(LineCount.load(), 16);
  std::vector<int32_t> expected{3};
  for (int n = 4; n <= 18; ++n) expected.push_back(n);
  EXPECT_EQ(HostNodes(), expected);
  const std::string only = "Only the first 16 Frontend Node(s) defined in QOCONFIG Node Settings will be used";
  EXPECT_EQ(Count(only), 1);
  EXPECT_EQ(Count("Com Port not defined for Node 1"), 1);  // the line it would have had
  EXPECT_EQ(messages_.size(), 2u);
  // The TAPI line: its log line, its row, no port and no thread.
  EXPECT_EQ(LineRec(1).Port, nullptr);
  EXPECT_FALSE(LineRec(1).LineActive);
  EXPECT_EQ(RowText(1, 3), "Inactive (TAPI not supported)");
  EXPECT_NE(kztest::ReadFile(root_ + "/KZW3.LOG").find("TAPI not supporting yet. Node InActive"), std::string::npos);
  // A port that does not open: its error line and row text.
  EXPECT_NE(kztest::ReadFile(root_ + "/KZW4.LOG").find("Open Port /nox/tty4 Error ("), std::string::npos);
  EXPECT_EQ(RowText(2, 3).rfind("Inactive (Open Port Error ", 0), 0u);
  EXPECT_EQ(RowText(2, 1), "4");
  EXPECT_EQ(c.ThreadCount(), 0);

  // Skip1 is written; a second start shows nothing.
  ctl_.reset();
  ClearLineArray();
  messages_.clear();
  TController& again = Make();
  ASSERT_TRUE(again.InitController());
  EXPECT_EQ(Count(only), 0);
  EXPECT_EQ(LineCount.load(), 16);
}

TEST_F(ControllerTest, StartNodesAndTheStartSwitchChooseTheHostNodes) {
  StartHost(TheHost());
  SetControllerText("StartNodes", "4 14");
  ASSERT_TRUE(Make().InitController());
  EXPECT_EQ(HostNodes(), (std::vector<int32_t>{4, 14}));

  ctl_.reset();
  ClearLineArray();
  SetControllerText("StartNodes", "5 6 7");
  CmdLineInit(std::vector<std::string>{"kzonline", "/START", "4", "14", "/MANUAL"});
  ASSERT_TRUE(Make().InitController());
  EXPECT_EQ(HostNodes(), (std::vector<int32_t>{4, 14}));
  EXPECT_FALSE(ctl_->AutoStart);

  // "1" does not match inside "14".
  ctl_.reset();
  ClearLineArray();
  CmdLineInit(std::vector<std::string>{"kzonline", "/start", "14", "1"});
  ASSERT_TRUE(Make().InitController());
  EXPECT_EQ(HostNodes(), (std::vector<int32_t>{14}));
}

// What the start leaves to the lines: [QO5PATH] of their commands is the host
// home directory this computer stored (nothing when none is), whatever the
// process held before; their packets carry revision 3.0 beside the mailer's
// product code; their polls and netmail routes read the nodelist.
TEST_F(ControllerTest, TheStartSetsTheHostHomeThePacketRevisionAndTheNodelist) {
  Pairs({"KZH1"});
  StartHost({{32, "Courier", "*", "KZH1"}});
  const struct {
    std::string stored, home;
  } cases[] = {{"/srv/qo5", "/srv/qo5/"}, {"", ""}, {"/opt/brakken/", "/opt/brakken/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("stored: \"" + c.stored + "\"");
    ASSERT_TRUE(WriteHostHomeDir(c.stored));
    SetHostHomeDir("/stale/");
    SetPktRevision(0);
    SetNodelistLookup(nullptr);
    ClearLineArray();
    TController& ctl = Make(nullptr, true);
    ASSERT_TRUE(ctl.InitController());
    EXPECT_EQ(ctl.HostHomeDir, c.home);
    EXPECT_EQ(ExpandPathMacros("[QO5PATH]QOLOCAL.EXE"), c.home + "QOLOCAL.EXE");
    TPktHeader hdr{};
    MakePktHeader(TFtnAddr{1, 153, 7715, 0}, TFtnAddr{2, 280, 5555, 0}, hdr);
    EXPECT_EQ(PktTypeStr(hdr), "FTSC Code 0111 Rev 3.0 Type 2+");
    EXPECT_TRUE(GetNodelistLookup());
    ctl_.reset();
  }
  ASSERT_TRUE(WriteHostHomeDir(""));
  SetPktRevision(0);
}

TEST_F(ControllerTest, AHostWithoutFrontEndNodesGivesTheMessageAndFalse) {
  StartHost({{0, "Courier", "*", "/dev/ttyS1"}, {0, "", "", ""}});
  bool beeped = false;
  TControllerHooks h;
  h.Message = [this](const std::string& m) { messages_.push_back(m); };
  h.Beep = [&] { beeped = true; };
  ctl_ = std::make_unique<TController>(h);
  ctl_->Root = root_;
  EXPECT_FALSE(ctl_->InitController());
  EXPECT_TRUE(beeped);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "NO BRAKKEN NODES ARE SETUP FOR FRONTEND OPERATIONS.\rCHECK QOCONFIG NODE SETTINGS");
}

TEST_F(ControllerTest, NoStandardConfigurationStopsTheStart) {
  fs::remove(root_ + "/SYSTEM/KZCFG.STD");
  EXPECT_FALSE(Make().InitController());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "No Standard Configuration File Found (" + root_ +
                              "/SYSTEM/KZCFG.STD). Please run KZCONFIG First");
}

TEST_F(ControllerTest, ModemProfileOrderBuffersAndSwitches) {
  Pairs({"KZP1", "KZP2", "KZP3", "KZP4"});
  StartHost({{32, "Courier", "*", "KZP1"}, {32, "Courier", "*", "KZP2"}, {32, "Nowhere", "*", "KZP3"},
             {32, "Courier", "*", "KZP4"}});
  SetControllerValue("MRIBUG", 0);
  for (int n : {1, 2, 3}) SetLineValue(n, "Zmodem8K", 0);  // the standard configuration has it on
  SetLineValue(1, "RXBuffer", 0);
  SetLineValue(1, "TXBuffer", 0);
  SetLineValue(2, "RXBuffer", 5000);
  SetLineValue(2, "TXBuffer", 1024);
  SetLineValue(4, "Zmodem8K", 1);
  SetLineValue(4, "PortRXBuffer", 0);
  SetLineValue(2, "ISDN", 1);
  SetLineValue(2, "MaxPktSize", 300);  // forced to 0: MaxMsgSize is 0
  SetLineValue(1, "FaxRecMode", 1, "\\Fax");
  hosttest::WriteFile(root_ + "/SEMA/KZONLINE.DWN", "down\n");
  CmdLineInit(std::vector<std::string>{"kzonline", "/MANUAL", "/MD", "25"});
  TController& c = Make(nullptr, true);
  ASSERT_TRUE(c.InitController());
  ASSERT_EQ(LineCount.load(), 4);
  EXPECT_FALSE(fs::exists(root_ + "/SEMA/KZONLINE.DWN"));
  EXPECT_EQ(ModemCharDelay.load(), 25);
  EXPECT_EQ(c.HostHomeDir, "");  // nothing stored: no home directory

  // MRIBUG off: profile text 88 resets, 1344 initialises.
  EXPECT_EQ(LineRec(1).Cfg.ModemReset.str(), "TEXT88");
  EXPECT_EQ(LineRec(1).Cfg.ModemInit.str(), "TEXT1344");
  EXPECT_EQ(LineRec(1).Cfg.ModemAnswer.str(), "ATA");
  EXPECT_EQ(LineRec(1).Cfg.ModemOffHook.str(), "ATH1");
  EXPECT_EQ(LineRec(1).Cfg.AnswerMode, 2);
  EXPECT_EQ(LineRec(1).Baud, 57600);
  EXPECT_TRUE(LineRec(1).BusyOnExit);
  EXPECT_EQ(LineRec(1).RxBufSize, 4096);
  EXPECT_EQ(LineRec(1).TxBufSize, 2048);
  EXPECT_EQ(LineRec(2).RxBufSize, 4096);
  EXPECT_EQ(LineRec(2).TxBufSize, 1024);
  EXPECT_EQ(LineRec(2).MaxPktSize, 0);
  // No profile: defaults and 19200.
  EXPECT_EQ(LineRec(3).Baud, 19200);
  EXPECT_NE(kztest::ReadFile(root_ + "/KZW3.LOG").find("Modem Profile not found. Using Defaults."), std::string::npos);
  // Zmodem8K: both port layer buffers 16414, the option word, queues back to 4096.
  EXPECT_EQ(LineRec(4).RxBufSize, 16414);
  EXPECT_EQ(LineRec(4).TxBufSize, 16414);
  EXPECT_EQ(DefProtocolOptions, 0x8000);
  EXPECT_EQ(LineRec(4).PortRxQueue, 4096);
  EXPECT_EQ(LineRec(4).PortTxQueue, 4096);
  // ISDN on one line: the others get 0.
  EXPECT_EQ(LineRec(2).IsdnMode, 1);
  EXPECT_EQ(LineRec(1).IsdnMode, 0);
  const std::string log1 = kztest::ReadFile(root_ + "/KZW1.LOG");
  EXPECT_NE(log1.find("Fax Answer Cmd  : AT+FCLASS=1;+FAA=1;A"), std::string::npos);
  EXPECT_NE(kztest::ReadFile(root_ + "/KZW2.LOG").find("ISDN Modem Polling Enabled"), std::string::npos);
  EXPECT_EQ(log1.find("ISDN Modem Polling Enabled"), std::string::npos);
  for (int l = 1; l <= 4; ++l) EXPECT_TRUE(LineRec(l).LineActive) << l;
  EXPECT_EQ(c.ThreadCount(), 4);

  // MRIBUG on (the default): the other way round.
  ctl_.reset();
  ClearLineArray();
  plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, kControllerKey);
  CmdLineInit(std::vector<std::string>{"kzonline", "/MANUAL", "/MD2"});
  ASSERT_TRUE(Make(nullptr, true).InitController());
  EXPECT_EQ(LineRec(1).Cfg.ModemReset.str(), "TEXT1344");
  EXPECT_EQ(LineRec(1).Cfg.ModemInit.str(), "TEXT88");
  EXPECT_EQ(ModemCharDelay.load(), 10);
}

// The window program's steps run through the hooks, and a line's log lines
// reach its window as queued copies.
TEST_F(ControllerTest, TheWindowHooksAndTheWindowQueue) {
  Pairs({"KZU1", "KZU2"});
  StartHost({{32, "Courier", "*", "KZU1"}, {32, "Courier", "*", "KZU2"}});
  std::array<TStatusSink, 3> windows;
  std::vector<int> lineWindows;
  int built = 0;
  std::vector<std::tuple<bool, bool, bool>> menus;
  TControllerHooks h;
  h.Message = [this](const std::string& m) { messages_.push_back(m); };
  h.InstallPortDriver = InstallMemoryPortDriver;
  h.LineWindow = [&](TNodeRec& rec) { lineWindows.push_back(rec.LineNo); };
  h.LinesBuilt = [&] { ++built; };
  h.MenuStates = [&](bool debug, bool suspend, bool resume) { menus.emplace_back(debug, suspend, resume); };
  h.WindowQueue = [&](int line) { return &windows.at(static_cast<size_t>(line)); };
  CmdLineInit(std::vector<std::string>{"kzonline", "/MANUAL"});
  ctl_ = std::make_unique<TController>(h);
  ctl_->Root = root_;
  ASSERT_TRUE(ctl_->InitController());
  EXPECT_EQ(lineWindows, (std::vector<int>{1, 2}));
  EXPECT_EQ(built, 1);
  ASSERT_FALSE(menus.empty());
  EXPECT_EQ(menus.back(), std::make_tuple(true, false, true));  // Debug shown, Resume Threads offered
  std::vector<TStatusMsgRec> recs;
  windows[2].Take(recs);
  std::vector<std::string> texts;
  for (const auto& r : recs)
    if (r.Kind == kStatusLog) texts.push_back(r.Text.str());
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Vantorim Ravelo/Win/Brakken5! 3.0pr");
  EXPECT_EQ(texts[1], "Tarnhaven Interface: 1.447");
  EXPECT_EQ(texts.back(), "Node: 2  Port: KZU2  Speed: 57600");
  ctl_->ResumeThreads();
  EXPECT_EQ(menus.back(), std::make_tuple(true, true, false));
  ctl_.reset();  // the lines end before their windows go
}

TEST_F(ControllerTest, ALineConfigurationFileAndItsNanoFallback) {
  Pairs({"KZQ1", "KZQ2"});
  StartHost({{32, "Courier", "*", "KZQ1"}, {32, "Courier", "*", "KZQ2"}});
  TKZConfig own{};
  ASSERT_TRUE(FillConfigDefaults(own, root_ + "/"));
  SetConfigPath(own.WorkPath, root_ + "/WORK/", "work");
  own.NaNoPath.assign("");
  own.SystemName.assign("Line two's own system");
  ASSERT_TRUE(WriteConfigFile(root_ + "/SYSTEM/KZCFG.2", own));
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a damaged KZCFG.1" : "no KZCFG.1");
    if (damaged) {
      ctl_.reset();
      ClearLineArray();
      hosttest::WriteFile(root_ + "/SYSTEM/KZCFG.1", "not a configuration record");
    }
    CmdLineInit(std::vector<std::string>{"kzonline", "/MANUAL"});
    ASSERT_TRUE(Make(nullptr, true).InitController());
    EXPECT_EQ(LineRec(1).Cfg.SystemName.str(), ctl_->Cfg.SystemName.str());  // the standard record
    EXPECT_EQ(LineRec(2).Cfg.SystemName.str(), "Line two's own system");
    EXPECT_EQ(LineRec(2).Cfg.NaNoPath.str(), ctl_->Cfg.NaNoPath.str());      // its empty %nano%: the standard one
    EXPECT_EQ(LineRec(1).Cfg.WorkPath.str(), root_ + "/WORK/NODE1/");
    EXPECT_EQ(LineRec(1).TTransferLine::WorkPath, root_ + "/WORK/NODE1/");  // where received packets go
    EXPECT_EQ(LineRec(1).LogDir, root_ + "/");
    EXPECT_TRUE(fs::is_directory(root_ + "/WORK/NODE2/"));
  }
}

TEST_F(ControllerTest, ManualLeavesTheThreadsParkedAndResumeRunsEachLineOnce) {
  ASSERT_NO_FATAL_FAILURE(WaitForNoLineThreads());
  Pairs({"KZR1", "KZR2", "KZR3"});
  StartHost({{32, "Courier", "*", "KZR1"}, {32, "Courier", "*", "KZR2"}, {32, "Courier", "*", "KZR3"}});
  std::atomic<int> runs{0};
  auto proc = [&](TNodeRec& rec) {
    ++runs;
    while (rec.StepBoundary()) rec.LineSleep(1000);
  };
  CmdLineInit(std::vector<std::string>{"kzonline", "/MANUAL"});
  TController& manual = Make(proc, true);
  ASSERT_TRUE(manual.InitController());
  EXPECT_EQ(manual.ThreadCount(), 3);
  EXPECT_EQ(LineThreadsOfProcess(), 3);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 0);
  for (int l = 1; l <= 3; ++l) EXPECT_TRUE(LineRec(l).Parked.load() || !LineRec(l).ThreadRunning.load());
  manual.ResumeThreads();
  EXPECT_TRUE(testwait::Until([&] { return runs.load() >= 3; }));
  EXPECT_EQ(runs.load(), 3);
  ctl_.reset();  // stops and joins
  EXPECT_EQ(runs.load(), 3);

  // Without /MANUAL the lines run at once.
  ClearLineArray();
  runs = 0;
  CmdLineInit(std::vector<std::string>{"kzonline"});
  TController& autoStart = Make(proc, true);
  ASSERT_TRUE(autoStart.InitController());
  EXPECT_TRUE(testwait::Until([&] { return runs.load() >= 3; }));
  EXPECT_EQ(runs.load(), 3);
  autoStart.StopLines();
  EXPECT_EQ(autoStart.ThreadCount(), 0);
  for (int l = 1; l <= 3; ++l) EXPECT_EQ(LineRec(l).Port, nullptr);
}

// The stop waits a limited time: a thread that does not end is reported and
// left running with its port; the others are joined and their ports closed.
TEST_F(ControllerTest, StopLinesWaitsALimitedTimeAndReportsAThreadThatDoesNotEnd) {
  Pairs({"KZT1", "KZT2"});
  StartHost({{32, "Courier", "*", "KZT1"}, {32, "Courier", "*", "KZT2"}});
  auto hold = std::make_shared<std::atomic<bool>>(true);
  TController& c = Make(
      [hold](TNodeRec& rec) {
        while (rec.StepBoundary()) rec.LineSleep(1000);
        // Line 2 goes on past the stop until the test lets it end.
        while (rec.LineNo == 2 && hold->load()) std::this_thread::sleep_for(5ms);
      },
      true);
  ASSERT_TRUE(c.InitController());
  EXPECT_TRUE(testwait::Until([] { return LineRec(1).ThreadRunning && LineRec(2).ThreadRunning; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.StopLines(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the held thread's time
  EXPECT_EQ(LineRec(1).Port, nullptr);
  EXPECT_NE(LineRec(2).Port, nullptr) << "the port of a running thread stays open";
  EXPECT_NE(kztest::ReadFile(root_ + "/KZW2.LOG").find("! The thread of node 2 did not end within 1 seconds"),
            std::string::npos);
  EXPECT_EQ(kztest::ReadFile(root_ + "/KZW1.LOG").find("did not end"), std::string::npos);
  hold->store(false);
  // Once it ended, a later stop closes its port.
  testwait::Until([&] {
    EXPECT_TRUE(c.StopLines(10ms));
    return LineRec(2).Port == nullptr;
  }, testwait::kLoaded, 10ms);
  EXPECT_EQ(LineRec(2).Port, nullptr);
  EXPECT_EQ(c.ThreadCount(), 0);
}

TEST_F(ControllerTest, AStartThatFailsAtTheThirdWorkDirectoryLeavesNoThreadAndNoPort) {
  ASSERT_NO_FATAL_FAILURE(WaitForNoLineThreads());
  Pairs({"KZS1", "KZS2", "KZS3"});
  StartHost({{32, "Courier", "*", "KZS1"}, {32, "Courier", "*", "KZS2"}, {32, "Courier", "*", "KZS3"}});
  // NODE3 cannot be made: a file stands in its place.
  hosttest::WriteFile(root_ + "/WORK/NODE3", "in the way");
  TController& c = Make([](TNodeRec& rec) { while (rec.StepBoundary()) rec.LineSleep(1000); }, true);
  EXPECT_FALSE(c.InitController());
  EXPECT_EQ(c.ThreadCount(), 0);
  EXPECT_EQ(LineThreadsOfProcess(), 0);
  EXPECT_EQ(OpenPortCount(), 0);
}

// The program block: a second copy ends at once; a failed host login ends the
// program with its message; otherwise the run happens between the host login
// and the host logout.
TEST_F(ControllerTest, TheProgramBlockChecksTheInstanceTheHostAndAlwaysLogsOut) {
  // The program starts the database engine itself: none may run before it.
  if (IsamEngineStarted()) IsamExitEngine();
  // Without a host: the login's message, and the run never starts.
  setenv("BrakkenServer", "nobody-here", 1);
  setenv("BrakkenServerIP", "127.0.0.1", 1);
  setenv("KZ_DISCOVERY_PORT", "9", 1);
  std::vector<std::string> said;
  bool ran = false;
  auto say = [&](const std::string& m) { said.push_back(m); };
  EXPECT_EQ(RunControllerProgram([&] { ran = true; return 0; }, say), 2);
  EXPECT_FALSE(ran);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("Brakkn! Server Login Failure.\r\rServer Error (", 0), 0u) << said[0];
  EXPECT_NE(said[0].find("\r\rCheck to see if QOSERVER is loaded"), std::string::npos);
  EXPECT_EQ(HostLoginFailureText(0x20000005).rfind("Brakkn! Server Login Failure.\r\rServer Error (20000005) ", 0), 0u);
  EXPECT_NE(HostLoginFailureText(0x20000005).find("\r\rCheck System Password"), std::string::npos);
  EXPECT_NE(HostLoginFailureText(5).find("Server Error (       5) "), std::string::npos);

  // With a host: the run's answer, and the thread's host context is gone after.
  StartHost({{32, "Courier", "*", "KZT1"}});
  HostLogout("test");
  said.clear();
  EXPECT_EQ(RunControllerProgram([&] {
              ran = GetBrakkenThreadContext() != nullptr;
              return 7;
            }, say), 7);
  EXPECT_TRUE(ran);
  EXPECT_EQ(GetBrakkenThreadContext(), nullptr);
  EXPECT_TRUE(said.empty());

  // Another copy holds the instance lock (a process of its own): this one ends.
  kztest::TempDir runtime;
  const char* old = getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  fs::create_directories(runtime / "kz");
  fs::permissions(runtime / "kz", fs::perms::owner_all);
  // The lock of this installation: the test's own folder is its root.
  const std::string lock =
      runtime / ("kz/" + std::string(kControllerClass) + "." + plat::RootTag(fs::current_path().string()) + ".lock");
  FILE* holder = popen(("exec /usr/bin/python3 -c \"import fcntl,sys,time; f=open(sys.argv[1],'a'); "
                        "fcntl.lockf(f, fcntl.LOCK_EX); print('held', flush=True); sys.stdin.read()\" '" +
                        lock + "'")
                           .c_str(),
                       "w");
  ASSERT_NE(holder, nullptr);
  // Held once a lock attempt of ours fails.
  EXPECT_TRUE(testwait::Until([&] {
    int fd = ::open(lock.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    const bool held = fd >= 0 && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    if (fd >= 0) ::close(fd);
    return held;
  }, testwait::kLoaded, 10ms));
  ran = false;
  EXPECT_EQ(RunControllerProgram([&] { ran = true; return 0; }, say), 1);
  EXPECT_FALSE(ran);
  pclose(holder);
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

// A line opened on the virtual modem's pseudo-terminal: its log on a fixed
// clock equals the golden file (the port's path written as @PORT@).
TEST_F(ControllerTest, TheLineLogOfALineOnTheVirtualModemMatchesTheGoldenFile) {
  char dir[] = "/tmp/kzXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/V";  // the node's port field holds 15 characters
  ASSERT_LE(link.size(), 15u);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string prog = std::string(KZ_BIN_DIR) + "/vmodem";
  std::vector<std::string> args = {prog, "--link", link, "--ring-ms", "200"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string ready;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') ready.push_back(ch);
  ::close(out[0]);
  ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready;

  StartHost({{32, "Courier", "*", link}});
  SetLineValue(1, "ShowPortInfo", 1);
  CmdLineInit(std::vector<std::string>{"kzonline", "/MANUAL"});
  plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:34:56"));
  TController& c = Make();
  const bool started = c.InitController();
  plat::SetFakeTime(std::nullopt);
  ctl_.reset();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(link.c_str());
  ::rmdir(dir);
  ASSERT_TRUE(started) << (messages_.empty() ? "" : messages_[0]);

  std::string log = kztest::ReadFile(root_ + "/KZW1.LOG");
  for (size_t at; (at = log.find(link)) != std::string::npos;) log.replace(at, link.size(), "@PORT@");
  const std::string golden = std::string(KZ_TEST_SOURCE_DIR) + "/data/kzw1.golden";
  if (getenv("KZ_UPDATE_GOLDEN")) kztest::WriteFile(golden, log);
  EXPECT_EQ(log, kztest::ReadFile(golden));
}

}  // namespace

// The shutdown order over the controller's own lines: a line that ignores the
// stop is left with its port, the other's port closes with its trace, and the
// down flag is written.
TEST_F(ControllerTest, ShutdownLeavesAStuckLineAndClosesTheOtherPortWithItsTrace) {
  Pairs({"KZS1", "KZS2"});
  StartHost({{32, "Courier", "*", "KZS1"}, {32, "Courier", "*", "KZS2"}});
  std::atomic<bool> release{false}, stuckDone{false}, stuckRunning{false}, traced{false};
  TControllerHooks h;
  h.Message = [this](const std::string& m) { messages_.push_back(m); };
  h.InstallPortDriver = InstallMemoryPortDriver;
  h.LineWindow = [](TNodeRec& rec) { rec.TraceEntries = 100; };
  h.LineProc = [&](TNodeRec& rec) {
    if (rec.LineNo == 2) {
      stuckRunning = true;
      while (!release) std::this_thread::sleep_for(5ms);
      stuckDone = true;
      return;
    }
    PortPutString(rec.Port, "ATZ\r");  // something for the trace
    traced = true;
    while (rec.StepBoundary()) rec.LineSleep(1000);
  };
  ctl_ = std::make_unique<TController>(h);
  ctl_->Root = root_;
  ASSERT_TRUE(ctl_->InitController());
  // Both lines under way (a loaded machine may start line 1 late).
  ASSERT_TRUE(testwait::Until([&] { return stuckRunning.load() && traced.load(); }));

  std::vector<std::unique_ptr<TNodeShutdownLine>> lines;
  std::vector<IShutdownLine*> ptrs;
  for (int l = 1; l <= 2; ++l) {
    lines.push_back(std::make_unique<TNodeShutdownLine>(*ctl_, LineRec(l)));
    ptrs.push_back(lines.back().get());
  }
  // Thirty seconds pass in three: each 50 ms step waits 5 ms. The half
  // minute runs only once line 1 has ended (or a real half minute has
  // passed), so a loaded machine never runs it out before line 1 could stop.
  uint64_t clock = 0;
  const auto realStart = std::chrono::steady_clock::now();
  TShutdownHooks sh;
  sh.NowMs = [&] { return clock; };
  sh.Sleep = [&](uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
    if (!LineRec(1).ThreadRunning.load() || std::chrono::steady_clock::now() - realStart > testwait::kLoaded)
      clock += ms;
  };
  sh.Message = [this](const std::string& m) { messages_.push_back(m); };
  TControllerShutdown sd(ptrs, root_ + "/SEMA/", sh);
  EXPECT_EQ(sd.Run(nullptr), 1);
  ASSERT_EQ(sd.LeftRunning().size(), 1u);
  EXPECT_EQ(sd.LeftRunning()[0], lines[1].get());
  EXPECT_TRUE(messages_.empty());

  EXPECT_EQ(LineRec(1).Port, nullptr);
  EXPECT_NE(LineRec(2).Port, nullptr);  // still the stuck thread's
  EXPECT_TRUE(fs::exists(root_ + "/COMTRACE.1"));
  EXPECT_FALSE(fs::exists(root_ + "/COMTRACE.2"));
  EXPECT_EQ(kztest::ReadFile(root_ + "/SEMA/KZONLINE.DWN"), "--\r\n");
  EXPECT_NE(kztest::ReadFile(root_ + "/KZW2.LOG").find("! Line 2 did not stop within 30 seconds; left running"),
            std::string::npos);
  EXPECT_EQ(ctl_->ThreadCount(), 0);

  // Once the stuck thread has ended, the controller's own stop closes the
  // port it left behind.
  release = true;
  EXPECT_TRUE(testwait::Until([&] { return stuckDone.load() && !LineRec(2).ThreadRunning.load(); }));
  ctl_.reset();
  EXPECT_EQ(LineRec(2).Port, nullptr);
  if (LineRec(2).Port != nullptr) CloseNodePort(LineRec(2));
}

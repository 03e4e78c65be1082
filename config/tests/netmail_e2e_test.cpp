// The netmail settings, rules and cost table as the other programs take them,
// against qoserver: kznlist compiles a list holding 2:280/5, the node lookup
// prices it by the imported cost table, and kznet /SCAN queues a netmail
// written by kzsend direct (cheap enough) or through the rule's target.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/btinit.h"
#include "common/kzfuncs.h"
#include "common/querecs.h"
#include "config/core/costdial.h"
#include "config/core/netmailsetup.h"
#include "databases/nldb.h"
#include "databases/nlfind.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"

namespace fs = std::filesystem;

namespace {

class NetmailEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inst.Start()) << inst.Why();
    sys = inst.Sys() + "/";
    ASSERT_TRUE(ReadConfigRec(sys + "KZCFG.STD", cfg));
    StrToFullAddr("2:280/9", cfg.MainAddr);
    cfg.NetmailConference = 1;
    cfg.NodeListPath = inst.Root() + "/NODELIST/";
    Save();
    ASSERT_TRUE(LoadConfig(sys + "KZCFG.STD", cfg));
    for (const std::string& d : {cfg.NetmailPath.str(), cfg.SemaphorePath.str(), cfg.WorkPath.str(),
                                cfg.NodeListPath.str(), inst.Root() + "/RAW"})
      fs::create_directories(d);
    ::chmod(runtime.path().c_str(), 0700);
    oldRoot = RootDir();
    ASSERT_TRUE(SetRootDir(inst.Root()));
    ASSERT_TRUE(BtInitStart()) << BtInitError;
  }
  void TearDown() override {
    CloseNodelistLookup();
    BtInitStop();
    SetRootDir(oldRoot);
  }
  void Save() { ASSERT_TRUE(WriteConfigFile(sys + "KZCFG.STD", cfg)); }
  hosttest::RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    const std::string path = program[0] == '/' ? program : std::string(KZ_BIN_DIR) + "/" + program;
    std::vector<std::string> argv{"/usr/bin/env", "-C", inst.Root(), path};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = inst.Env();
    env["XDG_RUNTIME_DIR"] = runtime.path();  // no other kznlist counts as running
    return hosttest::RunProgram(argv, env, 120000);
  }
  std::vector<TNetQueRec> Queue() const {
    const std::string data = kztest::ReadFile(sys + kNetQueueFile);
    std::vector<TNetQueRec> q(data.size() / sizeof(TNetQueRec));
    if (!q.empty()) std::memcpy(static_cast<void*>(q.data()), data.data(), q.size() * sizeof(TNetQueRec));
    return q;
  }
  // The cost limit as the netmail setup stores it.
  void SaveCostLimit(const char* text) {
    NetmailSetupModel m;
    m.Load(cfg, nullptr);
    m.MinCost = text;
    std::string error;
    ASSERT_TRUE(m.Store(cfg, error)) << error;
    Save();
  }

  mailenv::Installation inst;
  kztest::TempDir runtime{"netmaile2e"};
  std::string sys, oldRoot;
  TKZConfig cfg{};
};

}  // namespace

TEST_F(NetmailEndToEnd, CostTableNodelistAndRulesDecideHowKznetQueues) {
  // The cost table from fdnode.ctl, as "&Import" makes it.
  kztest::WriteFile(inst.Root() + "/fdnode.ctl", "COST 10 20\r\n33 25 ; France\r\nEND\r\n");
  std::vector<std::string> lines;
  std::string error;
  ASSERT_EQ(ReadImportLines(RootDir(), "fdnode.ctl", lines, error), TImportRead::Ok) << error;
  TFlatTable<TCostRec> costs(sys + "KZCOST.DAT");
  costs.SetRecords(CostImport(lines, cfg.CountryPrefix.str(), cfg.IntlPrefix.str()));
  ASSERT_TRUE(costs.Save().Ok);

  // A list holding the target 2:280/1 and the node 2:280/5, compiled by kznlist.
  TNlDefRec d{};
  d.NodelistName = "NODELIST";
  d.NetName = "FIDONET";
  d.Dir = inst.Root() + "/RAW/";
  kztest::WriteFile(sys + "KZNLDEF.DAT", std::string(reinterpret_cast<const char*>(&d), sizeof d));
  const std::string raw = inst.Root() + "/RAW/NODELIST.100";
  kztest::WriteFile(raw, ";A placeholder\r\n"
                         "Zone,2,Europe,Paris,Zone_Op,33-1-1000,9600,CM\r\n"
                         "Host,280,Net_280,Paris,Host_Op,33-1-2000,9600,CM\r\n"
                         ",1,Hub_One,Paris,Hub_Op,33-1-3000,9600,CM\r\n"
                         ",5,Node_Five,Paris,Five_Op,33-1-4444,9600,CM\r\n\x1a");
  const std::string gen = std::string(KZ_REPO_DIR) + "/testdata/nodelist/gen_nodelist.py";
  hosttest::RunResult r = Run("/usr/bin/python3", {gen, "crc", raw, "--day", "100"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = Run("kznlist", {"--compile", "--headless"});
  ASSERT_EQ(r.exitCode, 0) << r.output;

  TNodelistRec node{};
  ASSERT_TRUE(FindNodelistEntry(cfg.NodeListPath.str(), cfg.MainAddr.address, "2:280/5", node, false))
      << r.output << kztest::ReadFile(inst.Root() + "/KZNLIST.LOG");
  EXPECT_EQ(node.Cost, 25) << node.Phone.str();

  // Cheap enough: a crash netmail (not direct as it is written) goes direct.
  SaveCostLimit("30");
  r = Run("kzsend", {"2:280/5", "/D", "Five", "Op", "/S", "Direct by cost", "/F", "PC"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = Run("kznet", {"/SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<TNetQueRec> q = Queue();
  ASSERT_EQ(q.size(), 1u) << r.output;
  EXPECT_EQ(q[0].Flags & kMailDirect, uint32_t(kMailDirect)) << r.output;
  EXPECT_EQ(q[0].RouteTo.zone, 0);

  // Too dear: the rule "2:*" routes it through 2:280/1.
  SaveCostLimit("20");
  RouteTableModel rules(sys);
  rules.Load();
  TRouteRec rule = NewRouteRule();
  RouteEditModel e;
  e.Load(rule);
  e.Spec = "2:*";
  e.MethodClicked(kRouteToTarget);
  e.RouteAddress = "2:280/1";
  ASSERT_EQ(e.Validate(error), RouteEditModel::TField::None) << error;
  e.Store(rule);
  rules.Add(rule);
  ASSERT_TRUE(rules.Save().Ok);
  r = Run("kzsend", {"2:280/5", "/D", "Five", "Op", "/S", "Routed by rule", "/F", "PC"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = Run("kznet", {"/SCAN"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The scan queues the directory anew: both messages now go through the target.
  q = Queue();
  ASSERT_EQ(q.size(), 2u) << r.output;
  for (const TNetQueRec& entry : q) {
    EXPECT_EQ(AddrToStr(entry.RouteTo), "2:280/1") << r.output;
    EXPECT_EQ(entry.Flags & kMailDirect, 0u);
  }
}

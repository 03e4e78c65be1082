// Session mail against a host server in this process: uplink requests become
// netmail in the host's netmail conference, and with TossResponses a report is
// stored in the host as well as sent.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "engine/tests/hostmsgs.h"
#include "engine/tests/netscan_support.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/outfuncs.h"
#include "platform/lasterror.h"

using namespace hosttest;
using netscantest::NetSystem;
using tosstest::HostMessages;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kNetConf = 5;

class OutHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = StandardSeed(srv.dir, qopw::HashPassword14(std::string("oldpass")));
    // The new members go in just before the last closing brace, so they land in the outermost JSON
    // object; the leading comma joins them to the members already there.
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "Main Board", "mail_type": 1, "group": 0},
                  {"number": 5, "name": "Netmail", "mail_type": 3, "group": 0}]
)");
    WriteFile(srv.dir + "/seed.json", seed);
    ASSERT_EQ(srv.Start(), "");
    // The discovery port is taken from the running server, so these variables can only be set
    // after Start, and they must be in place before HostLogin.
    setenv("BrakkenServer", srv.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(srv.server->DiscoveryPort()).c_str(), 1);
    ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
    // The engine outlives a single test in the process, so a later test finds it started and skips
    // this.
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    sys.cfg.MainAddr = StrToFullAddr("99:9/9@testnet");
    sys.cfg.NetmailConference = kNetConf;
    for (const char* d : {"WORK", "SEMA"}) fs::create_directories(sys.root / d);
    line.LineNo = 1;
    line.HostNode = 5;
    line.Cfg = sys.cfg;
    line.Cfg.WorkPath.assign(sys.root / "WORK/");
    line.Cfg.SemaphorePath.assign(sys.root / "SEMA/");
    line.Cfg.SysopName.assign("Ola Sysop");
    line.AttachSink(&sink);
    line.RemoteAddrText = "99:1/1";
    line.RemoteEmsi.Sysop = "Far Sysop";
    line.OwnAddressText = "99:9/9";
  }
  // Runs before the fixture's members are destroyed, so the client disconnects while srv still
  // exists. The thread's context is deleted first, then its pointer cleared so that the next test
  // does not pick up a stale one.
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    ClearLineArray();
  }
  std::string Work(const std::string& n) const { return sys.root / ("WORK/" + n); }
  std::string All() {
    std::string s;
    for (const auto& t : sink.LogTexts()) s += t + "\n";
    return s;
  }

  LocalServer srv;
  NetSystem sys;
  TNodeRec& line = LineRec(1);
  TRecordingLineSink sink{1, ""};
};

TEST_F(OutHost, UplinkRequestsBecomeHostNetmail) {
  // The third field becomes the sender, the fifth the recipient, and 99:7/7 the destination, hence
  // Net 7 and Node 7 below.
  kztest::WriteFile(Work("0000ABCD.AFF"), "FIDONET,99:9/9,Ola Sysop,99:7/7,AreaFix,UPPW,4\r\n+SOME.ECHO\r\n");
  ProcessSpecialResponses(line, "*.AFF");
  const auto net = HostMessages(kNetConf);
  ASSERT_EQ(net.size(), 1u) << All();
  EXPECT_STREQ(net[0].hdr.To.Name, "AreaFix");
  EXPECT_STREQ(net[0].hdr.From.Name, "Ola Sysop");
  const THostFtnAddr d = net[0].hdr.FtnDest;
  EXPECT_EQ(d.Net, 7);
  EXPECT_EQ(d.Node, 7);
  EXPECT_NE(net[0].text.find("+SOME.ECHO"), std::string::npos) << net[0].text;
  EXPECT_FALSE(fs::exists(Work("0000ABCD.AFF")));
  // Neither the packet nor the text work file is left.
  for (const auto& e : fs::directory_iterator(sys.root / "WORK")) ADD_FAILURE() << e.path();
  // is_empty throws when the directory does not exist, so this also requires OUT5 to be there.
  EXPECT_TRUE(fs::is_empty(sys.root / "OUT5"));
}

TEST_F(OutHost, ResponsesAreTossedIntoTheHostWhenAsked) {
  kztest::WriteFile(Work("report.txt"), "The report\r\n");
  TStrList* list = nullptr;
  ASSERT_TRUE(CreateResponseNetmail(line, list, "", Work("report.txt"), "XMP Report"));
  EXPECT_TRUE(HostMessages(kNetConf).empty()) << "tossed without TossResponses";
  line.Cfg.CreateResponseCopies = 1;  // TossResponses
  // Same report again, now with the flag set: the host gains its first message, while the list
  // grows from one entry to two.
  ASSERT_TRUE(CreateResponseNetmail(line, list, "", Work("report.txt"), "XMP Report"));
  const auto net = HostMessages(kNetConf);
  ASSERT_EQ(net.size(), 1u) << All();
  EXPECT_STREQ(net[0].hdr.Subject, "XMP Report");
  EXPECT_STREQ(net[0].hdr.To.Name, "Far Sysop");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count, 2);  // both still go to the remote
  DisposeStrList(list);
}

}  // namespace

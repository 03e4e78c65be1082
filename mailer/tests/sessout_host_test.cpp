// The session packet and the after-send pass over host netmail, against a host
// server in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/qoapi.h"
#include "engine/tests/netscan_support.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/sessout.h"
#include "mailer/transfer.h"
#include "platform/lasterror.h"

using namespace hosttest;
using namespace netscantest;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kNetConf = 5;

THostFtnAddr HostAddr(const std::string& text) {
  TFtnAddr a = StrToAddr(text);
  return THostFtnAddr{int16_t(a.zone), int16_t(a.net), int16_t(a.node), int16_t(a.point)};
}

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class SessOutHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineArray();
    SetRegistryText("UpdWaitSecs", "1");
    SetRegistryText("SystemPassword", "tarn-secret");
    std::string seed = StandardSeed(srv.dir, qopw::HashPassword14(std::string("oldpass")));
    seed.insert(seed.rfind('}'), R"(,
  "conference_groups": [{"number": 0, "name": "Main"}],
  "conferences": [{"number": 0, "name": "Main Board", "mail_type": 1, "group": 0},
                  {"number": 5, "name": "Netmail", "mail_type": 3, "group": 0}]
)");
    WriteFile(srv.dir + "/seed.json", seed);
    ASSERT_EQ(srv.Start(), "");
    setenv("BrakkenServer", srv.opt.name.c_str(), 1);
    setenv("BrakkenServerIP", "127.0.0.1", 1);
    setenv("KZ_DISCOVERY_PORT", std::to_string(srv.server->DiscoveryPort()).c_str(), 1);
    ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
    sys.cfg.MainAddr = StrToFullAddr("99:9/9@testnet");
    sys.cfg.NetmailConference = kNetConf;
    for (const char* d : {"OUT", "FILES", "IN", "WORK", "SEMA"}) fs::create_directories(sys.root / d);
    line.LineNo = 1;
    line.HostNode = 5;
    line.Cfg = sys.cfg;
    line.Cfg.EchoOutPath.assign(sys.root / "OUT/");
    line.Cfg.FilesPath.assign(sys.root / "FILES/");
    line.Cfg.InboundPath.assign(sys.root / "IN/");
    line.Cfg.WorkPath.assign(sys.root / "WORK/");
    line.Cfg.SemaphorePath.assign(sys.root / "SEMA/");
    line.Cfg.ForceIntl = 1;
    line.RemoteAddrList = "99:1/1";
    line.OwnAkaList = "99:9/9";
    line.OwnAddress = StrToFullAddr("99:9/9@testnet");
    line.RemoteHexName = "00010001";
    line.SessionPassword = "pw";
    line.AttachSink(&sink);
  }
  void TearDown() override {
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    ClearLineArray();
  }

  int32_t Post(const std::string& dest, const std::string& orig, const std::string& subject, const std::string& text,
               const std::string& attachment = "", int32_t* id = nullptr) {
    TMsgHeader h{};
    std::strncpy(h.Attachment, attachment.c_str(), sizeof h.Attachment - 1);
    h.Conference = kNetConf;
    std::strncpy(h.From.Name, "Sys Op", sizeof h.From.Name - 1);
    std::strncpy(h.To.Name, "Far Away", sizeof h.To.Name - 1);
    std::strncpy(h.Subject, subject.c_str(), sizeof h.Subject - 1);
    h.FtnDest = HostAddr(dest);
    h.FtnOrig = HostAddr(orig);
    h.FidoFlags = int32_t(kMailCrash);
    h.MessageTime = 134000000000000000ULL + uint64_t(++posted_) * 10000000ULL;
    EXPECT_TRUE(AddMessage(&h, text.c_str())) << std::hex << plat::GetLastError();
    if (id != nullptr) *id = h.MessageId;
    return h.MessageNumber;
  }

  LocalServer srv;
  NetSystem sys;
  TNodeRec& line = LineRec(1);
  TRecordingLineSink sink{1, ""};
  int posted_ = 0;
};

TEST_F(SessOutHost, HostNetmailIsPackedAndMarkedSentOnce) {
  const int32_t own = Post("99:1/1.5", "99:9/9", "To a point", "No tear here\r");
  const int32_t torn = Post("99:1/1", "99:9/9", "Torn", "Has its own\r--- Other tosser\r");
  const int32_t transit = Post("99:1/1", "99:4/4", "Passing", "From afar\r");
  LoggedScanner scanner(1, sys.cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanNetmailConf(kNetConf, stats)) << scanner.All();
  ASSERT_EQ(sys.Queue().size(), 3u) << scanner.All();

  TStrList* list = nullptr;
  int32_t attaches = 0;
  ASSERT_EQ(PackSessionNetmail(list, line, attaches), 3);
  ASSERT_NE(list, nullptr);
  const std::string pkt = list->Head->KeyStr().substr(1);
  const std::string bytes = kztest::ReadFile(pkt);
  EXPECT_EQ(CountOf(bytes, "\x01MSGID: "), 3u);
  EXPECT_EQ(CountOf(bytes, "\x01INTL "), 3u);
  EXPECT_EQ(CountOf(bytes, "\x01TOPT 5"), 1u);
  EXPECT_EQ(CountOf(bytes, "\x01" "FMPT"), 0u);
  EXPECT_EQ(CountOf(bytes, "--- Vantorim Ravelo/Win/Brakken5! v3.0pr"), 2u);
  EXPECT_EQ(CountOf(bytes, "--- Other tosser"), 1u);
  EXPECT_EQ(CountOf(bytes, "\x01Via Vantorim Ravelo/Win/Brakken5! v3.0pr (99:9/9@testnet) "), 1u);
  EXPECT_GT(bytes.find("\x01Via"), bytes.find("From afar"));
  EXPECT_EQ(bytes.substr(26, 8), std::string("pw\0\0\0\0\0\0", 8));

  for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    n->Word2 = fsSent;
    n->Tag = 900;
  }
  FinishSessionOutbound(line, list);
  DisposeStrList(list);
  for (int32_t number : {own, torn, transit}) {
    TMsgHeader h{};
    ASSERT_TRUE(GetMessageById(kNetConf, GetMsgIdFromNumber(kNetConf, number), &h));
    EXPECT_NE(h.Received, 0) << number;
    EXPECT_NE(h.FidoFlags & int32_t(kMailSent), 0) << number;
  }
  for (const auto& r : sys.Queue()) EXPECT_EQ(r.Status, kQueDeleted);
  EXPECT_FALSE(fs::exists(pkt));
  EXPECT_EQ(PackSessionNetmail(list, line, attaches), 0);
}

}  // namespace

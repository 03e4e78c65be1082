// A toss run that kills itself at a chosen point, for the kill-safety tests.
//   engine_helper_tosskill ROOT [EVENT:N] [nodupes] [size:BYTES] [batch:N] [fat] [copies]
// tosses the bundles and *.PKT files of ROOT's echo inbound (the layout of
// tosstest::System) into the host named by the environment, and sends itself
// SIGKILL at the N-th EVENT: "echo" right after an echomail message was posted,
// "netpre" just before a netmail is posted, "netpost" right after it was,
// "packet" when a packet starts, "bundle" when a bundle starts, "attach" after
// a message was posted, before its attachment is copied into the host.
// size:BYTES gives the reader a text buffer of that size, so long texts come in
// pieces; batch:N posts echomail in batches of at most N (so several go to the
// host while the packet is read on); fat attaches the inbound files that FAT
// kludges name (both echoes allow attachments; the host refuses them in
// conference 2).
// copies writes every copy a message can have: pre-toss packets, *.MSG copies
// of netmail, echo PASS.ECHO passed through; "pass" kills right after a message
// started a pass-through packet, "orphan" right after one started an orphan packet.
// "postpre" kills as a batch is handed to the host (its journals' notes
// written), "postpost" as the host's answer comes back, before anything of it
// is noted; "settled" when a packet's journal entries and dupe keys are
// written, before it is deleted.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cfglib.h"
#include "common/qoapi.h"
#include "engine/tests/tosspkt_support.h"
#include "engine/tests/helpers/killpoint.h"
#include "platform/lasterror.h"

namespace {

class KillToss : public tosstest::TestToss, public KillPoint {
 public:
  using TestToss::TestToss;
  void WriteLog(const std::string& text) override {
    std::printf("%s\n", text.c_str());
    if (text.rfind("+ Msg #", 0) == 0) Hit("echo");
    if (text.rfind("+ New Netmail From", 0) == 0) Hit("netpre");
    if (text.rfind("# PASSTHRU ", 0) == 0) Hit("pass");
    if (text.find(". Saving echo msgs in ") != std::string::npos) Hit("orphan");
  }
  void AfterAddMessage() override { Hit("netpost"); }
  bool CopyAttachment(const std::string& target) override {
    Hit("attach");
    return TestToss::CopyAttachment(target);
  }
  void ShowPacket(const std::string& f) override {
    TestToss::ShowPacket(f);
    Hit("packet");
  }
  void ShowBundle(const std::string& f) override {
    TestToss::ShowBundle(f);
    Hit("bundle");
  }
  int32_t PostBatch(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                    uint32_t* statuses) override {
    Hit("postpre");
    const int32_t r = TestToss::PostBatch(count, headers, texts, lengths, statuses);
    Hit("postpost");
    return r;
  }
  void PacketSettled(const std::string& f) override {
    TestToss::PacketSettled(f);
    Hit("settled");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: engine_helper_tosskill ROOT [EVENT:N] [nodupes] [size:BYTES] [batch:N] [fat] [copies]\n");
    return argc < 2 ? 2 : 0;
  }
  tosstest::System sys(argv[1]);
  if (!SetSystemDir(sys.Sys())) return 3;
  std::string event;
  int at = 0;
  int32_t msgBuf = 0;
  int32_t batch = 0;
  bool fat = false;
  bool copies = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "nodupes") {
      sys.cfg.DupeSwitches = 0;
    } else if (a == "fat") {
      fat = true;
      sys.cfg.FatAttach = 1;  // attach files named by FAT kludges
    } else if (a == "copies") {
      copies = true;
      SetConfigPath(sys.cfg.PreTossPath, sys.root + "/PRETOSS/", "pre-toss");
      sys.cfg.NetmailMsgCopy = 1;
    } else if (a.rfind("size:", 0) == 0) {
      msgBuf = std::stoi(a.substr(5));
    } else if (a.rfind("batch:", 0) == 0) {
      batch = std::stoi(a.substr(6));
    } else if (size_t c = a.find(':'); c != std::string::npos) {
      event = a.substr(0, c);
      at = std::stoi(a.substr(c + 1));
    }
  }
  if (!HostLogin("")) {
    std::printf("host login failed: %08X\n", plat::GetLastError());
    return 4;
  }
  KillToss t(sys.Sys(), sys.cfg);
  t.event = event;
  t.at = at;
  if (copies) {
    TMailEchoRec pass = tosstest::EchoOf("PASS.ECHO", 0);
    pass.PassThru = 1;
    t.Echoes["PASS.ECHO"] = pass;
  }
  if (fat)
    for (auto& [tag, echo] : t.Echoes) echo.Attachments = 1;
  if (msgBuf > 0) {
    t.MsgBufSize = msgBuf;
    t.PktBufSize = 4096;
  }
  if (batch > 0) t.PostBatchSize = batch;
  t.TossBundles(true, true);
  t.TossPktDir(sys.EchoIn(), "*.PKT", true);
  t.Destroy();
  HostLogout("");
  std::printf("DONE\n");
  return 0;
}

// An echo scan that kills itself at a chosen point, for the kill-safety tests.
//   engine_helper_scankill ROOT MAIN ORIGIN [EVENT:N] [fsize:BYTES]
//                          [bundle:RUNS] [perpkt:N]
// scans the echoes of the installation ROOT (ROOT/SYSTEM/ the databases,
// ROOT/work/ the packets, ROOT/out/ the bundles; main address MAIN, origin
// ORIGIN) from the host the environment names, without bundling, and sends
// itself SIGKILL at the N-th EVENT: "step" when the walk comes to a message
// (the messages before it are in the packets, their Sent marks still to be
// sent), "mark" when a batch's Sent marks are about to go to the host.
// fsize:BYTES lets no file of the process grow beyond BYTES (a full disk).
// bundle:RUNS bundles the packets after the scan, RUNS archiver runs at once
// (the archiver itself may end the run); perpkt:N starts a new packet after N
// messages.
// Exits 0 after a whole scan, 1 when it could not start.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "engine/echoscan.h"
#include "engine/tests/helpers/killpoint.h"
#include "platform/lasterror.h"

namespace {

class KillScan : public TEchoScanner, public KillPoint {
 public:
  using TEchoScanner::TEchoScanner;
  void WriteLog(const std::string& text) override {
    std::printf("%s\n", text.c_str());
    if (text.rfind("- Marking ", 0) == 0) Hit("mark");
  }
  void WriteError(const std::string& text) override { std::printf("%s\n", text.c_str()); }
  void ConfProgressStep(int32_t) override { Hit("step"); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: engine_helper_scankill ROOT MAIN ORIGIN [EVENT:N]\n");
    return 1;
  }
  const std::string root = argv[1];
  TKZConfig cfg{};
  int32_t bundleRuns = 0;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("bundle:", 0) == 0) bundleRuns = std::atoi(arg.c_str() + 7);
    if (arg.rfind("perpkt:", 0) == 0) cfg.MsgsPerPacket = static_cast<uint16_t>(std::atoi(arg.c_str() + 7));
  }
  cfg.WorkPath = root + "/work/";
  cfg.EchoOutPath = root + "/out/";
  cfg.MainAddr.address = StrToAddr(argv[2]);
  cfg.OriginText = argv[3];
  if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!SetSystemDir(root + "/SYSTEM/") || !HostLogin("")) {
    std::fprintf(stderr, "scankill: no host login (%X)\n", plat::GetLastError());
    return 1;
  }
  KillScan scan(0, cfg);
  scan.CompressAfterScan = bundleRuns > 0;
  scan.PackRunsAtOnce = std::max<int32_t>(1, bundleRuns);
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t colon = arg.find(':');
    const int n = colon == std::string::npos ? 1 : std::atoi(arg.c_str() + colon + 1);
    if (arg.rfind("fsize:", 0) == 0) {
      signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG
      const rlimit lim{rlim_t(n), rlim_t(n)};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 1;
      continue;
    }
    if (arg.rfind("bundle:", 0) == 0 || arg.rfind("perpkt:", 0) == 0) continue;
    scan.event = arg.substr(0, colon);
    scan.at = n;
  }
  // The "mark" line is one of the verbose ones.
  if (scan.event == "mark") scan.Verbosity = 2;
  scan.ScanEchoMail("", "", "-1");
  std::printf("Msgs Packed: %d\n", scan.MsgsPacked);
  scan.Destroy();
  return 0;
}

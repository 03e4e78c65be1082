// A TIC run that kills itself inside the auto-add of a file echo, for the
// kill-safety tests:
//   tic_helper_autoaddkill ROOT KILLAT
// runs the TIC processor over the installation ROOT (ROOT/SYSTEM/KZCFG.STD
// names its directories; the current directory becomes ROOT) and sends itself
// SIGKILL at the KILLAT-th step of an auto-add (0: none; the stored copy
// written but not yet in place counts as a step). Log lines go to
// standard output; "steps N" when it ends whole (exit code 0, whether a TIC
// was accepted or not: a rerun may find nothing left to do).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "common/qofileio.h"
#include "engine/tic/ticlib.h"

namespace {

class TPrintTic : public TTicProcessor {
 public:
  using TTicProcessor::TTicProcessor;
  void WriteLog(const std::string& text) override { std::printf("%s\n", text.c_str()); }
};

// The copy into the echo's folder is a step too: written, not yet in place.
TPrintTic* g_tic = nullptr;
void CopyWritten(const std::string&) {
  if (g_tic && g_tic->StepHook) g_tic->StepHook("copy written");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tic_helper_autoaddkill ROOT KILLAT\n");
    return 2;
  }
  const std::string root = std::string(argv[1]) + "/";
  const int killAt = std::atoi(argv[2]);
  if (::chdir(root.c_str()) != 0 || !SetSystemDir(root + "SYSTEM/")) return 3;
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  TKZConfig cfg{};
  std::string why;
  if (!LoadConfig(root + "SYSTEM/KZCFG.STD", cfg, &why)) {
    std::fprintf(stderr, "no configuration: %s\n", why.c_str());
    return 3;
  }
  int steps = 0;
  bool accepted = false;
  {
    TPrintTic p(1, cfg);
    p.StepHook = [&](const char* step) {
      std::printf("step %d %s\n", ++steps, step);
      if (steps == killAt) {
        std::fflush(stdout);
        raise(SIGKILL);
      }
    };
    g_tic = &p;
    SetHostCopyHook(CopyWritten);
    accepted = p.ProcessTicFiles();
    SetHostCopyHook(nullptr);
    g_tic = nullptr;
  }
  IsamExitEngine();
  std::printf("steps %d%s\n", steps, accepted ? " accepted" : "");
  return 0;
}

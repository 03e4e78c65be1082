// One rename cascade of the network manager, for the kill tests:
//   config_helper_netrename SYSDIR KIND OLD NEW PAUSEUS
// writes the marker, then runs the database steps, printing "running" when they
// begin; PAUSEUS pauses at every record (so that a kill from outside lands
// inside a step). Prints "done" when the cascade ended whole.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "config/core/netsetup.h"

namespace {

struct TPausing : netsetup::TWalkProgress {
  int pauseUs = 0;
  bool said = false;
  void Begin(const std::string&, int) override {}
  void Info(const std::string&) override {}
  void Step() override {
    if (!said) {
      std::printf("running\n");
      std::fflush(stdout);
      said = true;
    }
    if (pauseUs > 0) usleep(useconds_t(pauseUs));
  }
  void End() override {}
  void Error(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: config_helper_netrename SYSDIR KIND OLD NEW PAUSEUS\n");
    return 2;
  }
  const std::string dir = argv[1];
  SetSystemDir(dir);
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  netsetup::RenameCascade cascade(dir, uint8_t(std::atoi(argv[2])));
  std::string why;
  if (!cascade.WriteMarker(argv[3], argv[4], why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  TPausing progress;
  progress.pauseUs = std::atoi(argv[5]);
  if (!cascade.Run(argv[3], argv[4], progress)) return 1;
  std::printf("done\n");
  return 0;
}

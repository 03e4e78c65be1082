// One node change of the node manager, for the kill tests:
//   config_helper_nodechange SYSDIR FROM TO AREAFIXLEVEL KILLAT PAUSEMS
// moves node FROM to address TO with the given areafix level (its links follow),
// printing "linking" when the link steps begin. With KILLAT > 0 it sends itself
// SIGKILL at that step of the change (the book step first, then the link
// steps, then the last before the change's marker goes); PAUSEMS pauses every
// link step (so that a kill from outside lands inside them). Prints "steps N"
// when it ends whole.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "config/core/nodemgr.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: config_helper_nodechange SYSDIR FROM TO AREAFIXLEVEL KILLAT PAUSEMS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int level = std::atoi(argv[4]), killAt = std::atoi(argv[5]), pauseMs = std::atoi(argv[6]);
  SetSystemDir(dir);
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  NodeManagerModel model(dir);
  if (!model.Open()) {
    std::fprintf(stderr, "%s\n", model.OpenError().c_str());
    return 1;
  }
  TNodeBookRec rec{};
  const int32_t ref = model.FindNode(argv[2], rec);
  if (ref < 0) {
    std::fprintf(stderr, "no node %s\n", argv[2]);
    return 1;
  }
  const TNodeBookRec old = rec;
  rec.Addr = StrToAddr(argv[3]);
  TSecurityRec af = rec.AreafixSec;
  af.Level = uint16_t(level);
  rec.AreafixSec = af;
  int steps = 0;
  bool linking = false;
  model.StepHook = [&](const char* step) {
    const bool link = std::string(step) == "link";
    if (link && !linking) {
      linking = true;
      std::printf("linking\n");
      std::fflush(stdout);
    }
    if (++steps == killAt) raise(SIGKILL);
    if (link && pauseMs > 0) usleep(useconds_t(pauseMs) * 1000);
  };
  const NodeManagerModel::TResult r = model.ChangeNode(ref, old, rec);
  if (!r.Ok) {
    std::fprintf(stderr, "%s\n", r.Message.c_str());
    return 1;
  }
  for (const std::string& e : r.Errors) std::fprintf(stderr, "%s\n", e.c_str());
  std::printf("steps %d\n", steps);
  return r.Errors.empty() ? 0 : 1;
}

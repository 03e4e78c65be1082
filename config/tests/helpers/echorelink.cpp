// One change of mail echoes whose links follow, for the kill tests:
//   config_helper_echorelink SYSDIR MODE KILLAT
// MODE "global": the global change of the echoes marked 4242 to network
// OTHERNET and level 20, the security question answered No (nodes below 20
// lose their links). MODE "rename": the echo manager's edit of echo A to
// A.NEW. With KILLAT > 0 it sends itself SIGKILL at that step of the change
// (its marker written, an echo record changed, each link written or
// deleted, its marker removed). Prints "steps N" when it ends whole.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "config/core/echoglobal.h"

using namespace echomgr;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: config_helper_echorelink SYSDIR global|rename KILLAT\n");
    return 2;
  }
  const std::string dir = argv[1], mode = argv[2];
  const int killAt = std::atoi(argv[3]);
  SetSystemDir(dir);
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  EchoLinkMaintenance<MailEchoTraits> links(dir, [](const std::string&) { return false; });
  int steps = 0;
  links.StepHook = [&] {
    if (++steps == killAt) {
      std::fflush(stdout);
      raise(SIGKILL);
    }
  };
  std::vector<std::string> failures;
  if (mode == "global") {
    TMailEchoBase db(dir);
    if (!db.IsOpen) {
      std::fprintf(stderr, "echo database not open: %d\n", IsamError);
      return 1;
    }
    TGlobalChoices c;
    c.ChangeNetwork = true;
    c.Network = "OTHERNET";
    c.ChangeSecurity = true;
    c.Level = 20;
    failures = RunGlobalChange<MailEchoTraits>(db, 4, 4242, c, links).Failures;
  } else if (mode == "rename") {
    MailEchoManagerModel model(dir);
    TIsamFailure f;
    if (!model.Open(f)) {
      std::fprintf(stderr, "%s: %d\n", f.Context.c_str(), f.Code);
      return 1;
    }
    TMailEchoRec old{};
    const int32_t ref = model.Echoes()->FindEcho("A", old);
    if (ref < 1) {
      std::fprintf(stderr, "no echo A\n");
      return 1;
    }
    TMailEchoRec rec = old;
    rec.Tag = "A.NEW";
    if (!model.Change(ref, old, rec, links, f) || f.Failed) failures.push_back(f.Context);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  for (const std::string& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
  std::printf("steps %d\n", steps);
  return failures.empty() ? 0 : 1;
}

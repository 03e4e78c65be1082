// beginrename: a program that begins a mail network rename in SYSDIR, for the
// test of two renames begun at once.
//   beginrename SYSDIR OLD NEW [KILLAT]
// With KILLAT it kills itself (SIGKILL) at that step of its begin (1 before
// its work file is made, 2 before the marker is written, 3 before it is
// flushed, 4 before it is named the marker, 5 before the folder is flushed).
// It prints "ready", waits for the line "go" on standard input and begins;
// then prints "yes mine" when it may go on and the marker on disk is its own
// rename ("yes other" when it is not), or "no " and the reason it was told.
// A program told yes then waits for "done" (the cascade runs and ends: the
// marker goes, "done" is printed) or for the end of its input or a kill (the
// marker stays, as after a kill).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/cfglib.h"
#include "common/isam/filer.h"
#include "config/core/netsetup.h"

namespace {

struct TQuiet : netsetup::TWalkProgress {
  void Begin(const std::string&, int) override {}
  void Info(const std::string&) override {}
  void Step() override {}
  void End() override {}
  void Error(const std::string& text) override { std::cerr << text << "\n"; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: beginrename SYSDIR OLD NEW [KILLAT]\n";
    return 2;
  }
  const std::string dir = argv[1], oldName = argv[2], newName = argv[3];
  SetSystemDir(dir);
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  std::cout << "ready" << std::endl;
  std::string line;
  if (!std::getline(std::cin, line) || line != "go") return 2;
  netsetup::RenameCascade cascade(dir, netsetup::kMail);
  const int killAt = argc == 5 ? std::atoi(argv[4]) : 0;
  int steps = 0;
  cascade.Step = [&] {
    if (++steps == killAt) ::raise(SIGKILL);
  };
  std::string why;
  if (!cascade.WriteMarker(oldName, newName, why)) {
    std::cout << "no " << why << std::endl;
    return 0;
  }
  netsetup::TRenameMarker mk;
  const bool mine = netsetup::ReadRenameMarker(dir, mk) && mk.Kind == netsetup::kMail && mk.OldName == oldName &&
                    mk.NewName == newName;
  std::cout << (mine ? "yes mine" : "yes other") << std::endl;
  if (std::getline(std::cin, line) && line == "done") {
    TQuiet progress;
    std::cout << (cascade.Run(oldName, newName, progress) ? "done" : "failed") << std::endl;
  }
  return 0;
}

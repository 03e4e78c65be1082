// beginchange: a program that begins a node change in SYSDIR, for the test of
// two changes begun at once.
//   beginchange SYSDIR NET [KILLAT]
// Its plan moves node 1:NET/1 to 1:NET/2. With KILLAT it kills itself
// (SIGKILL) at that step of its begin (1 before its work file is made, 2
// before the plan is written, 3 before it is flushed, 4 before it is named
// the marker, 5 before the folder is flushed). It prints "ready", waits for the
// line "go" on standard input and begins; then prints "yes mine" when it may
// go on and the marker on disk is its own plan ("yes other" when it is not),
// or "no " and the reason it was told. A program told yes then waits for
// "done" (the change ends: the marker goes, "done" is printed) or for the
// end of its input or a kill (the marker stays, as after a kill).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>

#include "common/ftnaddr.h"
#include "databases/echochange.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: beginchange SYSDIR NET [KILLAT]\n";
    return 2;
  }
  const std::string dir = argv[1];
  const uint16_t net = static_cast<uint16_t>(std::atoi(argv[2]));
  TNodeBookRec was{}, will{};
  was.Addr = TFtnAddr{1, net, 1, 0};
  will.Addr = TFtnAddr{1, net, 2, 0};
  std::cout << "ready" << std::endl;
  std::string line;
  if (!std::getline(std::cin, line) || line != "go") return 2;
  TEchoChangeMarker marker(dir, kNodeChangeKind);
  const int killAt = argc == 4 ? std::atoi(argv[3]) : 0;
  int steps = 0;
  marker.Step = [&] {
    if (++steps == killAt) ::raise(SIGKILL);
  };
  std::string why;
  if (!marker.Begin({EchoChangeItem(1, was, will)}, false, why)) {
    std::cout << "no " << why << std::endl;
    return 0;
  }
  const TFtnAddr from = was.Addr, to = will.Addr;
  const bool mine = PendingNodeChangeAddrs(dir) == std::set<std::string>{AddrToStr(from), AddrToStr(to)};
  std::cout << (mine ? "yes mine" : "yes other") << std::endl;
  if (std::getline(std::cin, line) && line == "done") {
    marker.Done();
    std::cout << "done" << std::endl;
  }
  return 0;
}

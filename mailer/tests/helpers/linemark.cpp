// linemark: another process of an installation, for the line mark tests.
//   linemark look SYSDIR COUNTS LOOK HELD FREE
//     looks without end whether lines LOOK, HELD and FREE run and whether any
//     line runs, as a dispatcher does; COUNTS is a file of three 64-bit words
//     shared with the test: looks made (counted up), wrong answers (HELD must
//     run, FREE must not, some line must) and a stop word set by the test.
//   linemark line SYSDIR NODE
//     runs line NODE as far as the poll queue sees it: takes the line's mark,
//     then the poll the line would call, prints "took ADDRESS" (or "none"),
//     and waits until it is killed, as a line in the middle of its call.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/querecs.h"
#include "ftn/polllib.h"
#include "mailer/linemark.h"

namespace {

int Usage() {
  std::cerr << "usage: linemark look SYSDIR COUNTS LOOK HELD FREE\n"
               "       linemark line SYSDIR NODE\n";
  return 2;
}

int Look(const std::string& sys, const std::string& counts, int32_t look, int32_t held, int32_t free) {
  const int fd = ::open(counts.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror(counts.c_str());
    return 2;
  }
  void* map = ::mmap(nullptr, 3 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 2;
  }
  auto* words = static_cast<std::atomic<uint64_t>*>(map);
  std::atomic<uint64_t>& looks = words[0];
  std::atomic<uint64_t>& wrong = words[1];
  std::atomic<uint64_t>& stop = words[2];
  while (stop.load() == 0) {
    (void)LineRunning(sys, look);
    if (!LineRunning(sys, held) || LineRunning(sys, free) || !AnyLineRunning(sys)) wrong.fetch_add(1);
    looks.fetch_add(1);
  }
  return 0;
}

int Line(const std::string& sys, int32_t node) {
  TLineRunMark mark;
  std::string why;
  if (!mark.Take(sys, node, why)) {
    std::cout << "refused: " << why << std::endl;
    return 1;
  }
  TKZConfig cfg{};
  TPollLine line;
  line.Line = static_cast<int16_t>(node);
  line.Cfg = &cfg;
  TPollQueRec poll{};
  if (PollGetNext(line, poll))
    std::cout << "took " << AddrToStr(poll.Addr) << std::endl;
  else
    std::cout << "none" << std::endl;
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const std::string sys = argv[2];
  if (!SetSystemDir(sys)) {
    std::cerr << "linemark: no system directory " << sys << "\n";
    return 2;
  }
  if (mode == "look" && argc == 7)
    return Look(sys, argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  if (mode == "line" && argc == 4) return Line(sys, std::atoi(argv[3]));
  return Usage();
}

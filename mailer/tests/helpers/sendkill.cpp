// sendkill: a mailer line that sends its session's mail to the peer on a
// port and kills itself (SIGKILL) at a given step of its bookkeeping of what
// went, as a line's process dies between any two of its writes.
//   sendkill SYSDIR CFGFILE PORT KILLAT
// CFGFILE holds the line's configuration record as raw bytes; PORT is a
// pseudo-terminal with the peer behind it. Each step is printed ("step N
// NAME") before it is taken; at step KILLAT (0: never) the line dies.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "mailer/linesink.h"
#include "mailer/outfuncs.h"
#include "mailer/tests/sessmailline.h"

namespace {

class TPrintingSink : public TLineSink {
 public:
  using TLineSink::TLineSink;

 protected:
  void Deliver(const TStatusMsgRec& rec) override {
    if (rec.Kind == kStatusLog) std::cout << rec.Text.str() << std::endl;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::puts("usage: sendkill SYSDIR CFGFILE PORT KILLAT\n"
              "Sends the session mail of line 1 (host node 5) to 99:1/1 on PORT and kills\n"
              "itself with SIGKILL at step KILLAT of the after-send bookkeeping (0: never).\n"
              "Exit codes: 0 sent, 1 nothing sent, 2 usage or set-up error.");
    return argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) ? 0 : 2;
  }
  std::ifstream f(argv[2], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  TKZConfig cfg{};
  if (bytes.size() != sizeof cfg || !SetSystemDir(argv[1])) {
    std::fprintf(stderr, "sendkill: no configuration record in %s or bad system directory\n", argv[2]);
    return 2;
  }
  std::memcpy(&cfg, bytes.data(), sizeof cfg);
  TNodeRec& line = LineRec(1);
  kztest::SetUpCalledLine(line, cfg);
  TPrintingSink sink(1, "", nullptr);
  line.AttachSink(&sink);
  const int killAt = std::atoi(argv[4]);
  int steps = 0;
  line.StepHook = [&](const char* step) {
    std::cout << "step " << ++steps << " " << step << std::endl;
    if (steps == killAt) raise(SIGKILL);
  };
  InstallTermiosPortDriver();
  TPortRec* port = nullptr;
  if (const uint16_t st = OpenComPort(port, argv[3], 115200, 16414, 16414, 0); st != 0) {
    std::fprintf(stderr, "sendkill: cannot open %s (%u)\n", argv[3], st);
    return 2;
  }
  line.SetPort(port);
  const bool sent = SendSessionMail(line);
  line.SetPort(nullptr);
  ClosePort(port);
  return sent ? 0 : 1;
}

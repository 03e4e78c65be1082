// vmodem: the virtual modem on a pseudo-terminal, for tests and demonstrations.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailer/tests/vmodem/vmodem.h"

namespace {

// Turns the command line into modem options, then runs a virtual modem on a pseudo-terminal until
// a signal ends it. Arguments are checked strictly, and a wrong one exits with 2 before a modem
// exists. The modem works on its own thread, while the main thread blocks the stop signals,
// announces the listen port and sleeps until SIGTERM or SIGINT arrives. Stopping joins that
// thread, and an error it recorded turns the exit code into 1.
void Usage(FILE* out) {
  std::fputs(
      "usage: vmodem --link PATH [options]\n"
      "Serves a virtual modem on a new pseudo-terminal whose slave is linked at PATH.\n"
      "  --link PATH          where the pty's slave is reachable (replaced when carrier drops)\n"
      "  --dial NUMBER=PORT   ATDT NUMBER connects to 127.0.0.1:PORT (repeatable)\n"
      "  --no-number-port     do not dial an unknown number as a port number\n"
      "  --ring-ms N          milliseconds between RING texts (default 1000)\n"
      "  --caller-id TEXT     caller-ID sent after the first RING as \"NMBR = TEXT\"\n"
      "  --rate N             connect rate reported (default 33600)\n"
      "  --guard-ms N         escape guard time around +++ (default 1000)\n"
      "  --help               this text\n"
      "Prints \"READY <listen port>\" once serving; calls to that loopback port ring.\n"
      "Runs until SIGTERM or SIGINT.\n"
      "Exit codes: 0 stopped by SIGTERM or SIGINT, 1 the modem failed (the reason on\n"
      "standard error), 2 a wrong command line.\n",
      out);
}

// Takes the whole string or fails: "80x" leaves end on the x, and an empty string leaves end at s.
// Clearing errno first lets an overflow be told from an older error. v is overwritten even on
// failure.
bool ParseInt(const char* s, long lo, long hi, long& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtol(s, &end, 10);
  return errno == 0 && end != s && *end == 0 && v >= lo && v <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  TVirtualModem::Options opt;
  std::string link;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value is not parsed as an option next.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vmodem: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    long v = 0;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--link") {
      link = value("--link");
    } else if (a == "--dial") {
      std::string d = value("--dial");
      size_t eq = d.find('=');
      // "555=2300" gives eq 3, number "555" and port 2300. Dial keeps only digits, * and # before
      // its lookup, so a NUMBER with other characters is never matched.
      if (eq == std::string::npos || eq == 0 || !ParseInt(d.c_str() + eq + 1, 1, 65535, v)) {
        std::fprintf(stderr, "vmodem: --dial wants NUMBER=PORT, got \"%s\"\n", d.c_str());
        return 2;
      }
      opt.Numbers[d.substr(0, eq)] = static_cast<uint16_t>(v);
    } else if (a == "--no-number-port") {
      opt.NumberIsPort = false;
    } else if (a == "--ring-ms" && ParseInt(value("--ring-ms"), 1, 600000, v)) {
      opt.RingIntervalMs = static_cast<int>(v);
    } else if (a == "--caller-id") {
      opt.CallerId = value("--caller-id");
    } else if (a == "--rate" && ParseInt(value("--rate"), 1, 100000000, v)) {
      opt.ConnectRate = static_cast<uint32_t>(v);
    } else if (a == "--guard-ms" && ParseInt(value("--guard-ms"), 1, 60000, v)) {
      opt.GuardMs = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "vmodem: bad argument \"%s\" (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (link.empty()) {
    std::fprintf(stderr, "vmodem: --link PATH is required (see --help)\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // New threads inherit this mask, so the signals stay pending for sigwait instead of killing the
  // process before the link is removed.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the modem's thread starts
  try {
    auto modem = TVirtualModem::OnPty(link, opt);
    std::printf("READY %u\n", modem->ListenPort());
    // Into a pipe stdout is fully buffered, and a waiting reader would not see READY while sigwait
    // blocks.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    modem->Stop();
    // Read after the join, so the loop can no longer change it. A failed socket call during a dial
    // counts too, though the modem ran on.
    std::string err = modem->LastError();
    if (!err.empty()) {
      std::fprintf(stderr, "vmodem: %s\n", err.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

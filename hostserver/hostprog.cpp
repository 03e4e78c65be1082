// The host's own resident programs as KZSTART meets them: the online front end
// (qoonline), the mail gateways (qomail, qouucp) and the SMTP gateway (qosmtp).
// What they do inside the host is outside the suite; what the suite relies on
// is that each one starts, connects to the host server, holds a context under
// its own program name (the online program is waited for in the server's
// connection list) and stays until it is told to stop or its server is gone:
// a copy left behind by a server that stopped would keep the next start of the
// suite waiting for a connection it never makes. One source, built once per
// program name.
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostclient/qosrv.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

#ifndef KZ_HOST_PROGRAM
#error "KZ_HOST_PROGRAM names the program (qoonline, qomail, qouucp, qosmtp)"
#endif

namespace {

const char* const kName = KZ_HOST_PROGRAM;

void Usage() {
  std::printf(
      "Usage: %s\n"
      "Stand-in of the host's resident program %s: connects to the host server\n"
      "(found as every program of the suite finds it: $BrakkenServer, discovery,\n"
      "the local endpoint), logs in as the system (SystemPassword in the registry),\n"
      "stays connected until SIGTERM, SIGINT or SIGHUP, then logs off. It ends by\n"
      "itself as soon as the host server is gone (stopped, or started anew).\n"
      "\n"
      "Exit code 0 after a stop signal, 1 when the host could not be reached,\n"
      "refused the login or went away, 2 for arguments.\n",
      kName, kName);
}

int Fail(const char* what) {
  const uint32_t st = plat::GetLastError();
  std::fprintf(stderr, "%s: %s failed: %s 0x%08X\n", kName, what, st >= 0x20000000 ? "host status" : "error", st);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string a = argv[1];
    if (a == "--help" || a == "-h" || a == "/?" || a == "-?") {
      Usage();
      return 0;
    }
    std::fprintf(stderr, "%s: unknown argument %s (see --help)\n", kName, argv[1]);
    return 2;
  }
  // Stop signals are taken by sigwait; the library's threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!BrakkenServerConnect(nullptr)) return Fail("connecting to the host server");
  if (!BrakkenServerCreateContext()) return Fail("creating a host context");
  // Logged in, the connection is one the server keeps however long it idles.
  if (!LoginSystem()) {
    const int rc = Fail("the system login");
    BrakkenServerDeleteContext();
    return rc;
  }
  const int signals = signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) {
    plat::SetLastErrorFromErrno(errno);
    const int rc = Fail("waiting for stop signals (signalfd)");
    BrakkenServerDeleteContext();
    return rc;
  }
  std::fprintf(stderr, "%s: connected to the host server; running until SIGTERM\n", kName);
  const int32_t waited = QosrvWaitServerGone(signals);
  if (waited == 1) {
    std::fprintf(stderr, "%s: the host server is gone; ending\n", kName);
    QosrvDisconnect();
    return 1;
  }
  if (waited < 0) {
    const int rc = Fail("waiting on the host server");
    BrakkenServerDeleteContext();
    return rc;
  }
  signalfd_siginfo info{};
  const ssize_t n = ::read(signals, &info, sizeof info);
  std::fprintf(stderr, "%s: stopping (%s)\n", kName, n == ssize_t(sizeof info) ? strsignal(int(info.ssi_signo)) : "a signal");
  BrakkenServerDeleteContext();
  QosrvDisconnect();
  return 0;
}

// kzonline: the mailer's controller. Until its windows exist it runs only
// headless: every line of this computer runs its thread, every log line is
// also written to standard output as "[node] hh:mm:ss text", and SIGTERM,
// SIGINT or SIGHUP stops the lines and ends the program.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/cmdlib.h"
#include "mailer/controller.h"
#include "mailer/linerec.h"
#include "mailer/linethread.h"
#include "platform/clock.h"

namespace {

constexpr int kStopSecs = 30;

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: kzonline --headless [/START n ...] [/MD n] [/MD2] [--trace]\n"
               "  --headless  run every mailer line of this computer without windows;\n"
               "              log lines also go to standard output; SIGTERM, SIGINT or\n"
               "              SIGHUP stops the lines\n"
               "  /START n .. the host nodes to run (instead of the StartNodes setting)\n"
               "  /MD n, /MD2 the modem character delay in milliseconds (n, or 10)\n"
               "  --trace     keep each line's port trace and write it to COMTRACE.<node>\n"
               "The controller windows are not available yet: --headless is required.\n");
}

// Prints the log records the lines post (one queue per line).
void PrintRecords(std::array<std::unique_ptr<TStatusSink>, kMaxLines + 1>& sinks) {
  std::vector<TStatusMsgRec> recs;
  for (int l = 1; l <= kMaxLines; ++l) {
    if (!sinks[static_cast<size_t>(l)]) continue;
    recs.clear();
    sinks[static_cast<size_t>(l)]->Take(recs);
    for (const TStatusMsgRec& r : recs) {
      if (r.Kind != 1) continue;
      std::tm tm = plat::LocalNow();
      char stamp[16];
      std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
      std::printf("[%d] %s %s\n", LineRec(l).HostNode, stamp, r.Text.str().c_str());
    }
  }
  std::fflush(stdout);
}

constexpr uint32_t kTraceEntries = 30000;
bool TraceLines = false;

int RunHeadless() {
  std::array<std::unique_ptr<TStatusSink>, kMaxLines + 1> sinks;
  TControllerHooks hooks;
  hooks.WindowQueue = [&sinks](int line) -> TStatusSink* {
    if (line < 1 || line > kMaxLines) return nullptr;
    auto& s = sinks[static_cast<size_t>(line)];
    if (!s) s = std::make_unique<TStatusSink>();
    return s.get();
  };
  hooks.LineProc = [](TNodeRec& rec) { NodeLineThread(rec); };
  if (TraceLines)
    hooks.LineWindow = [](TNodeRec& rec) {
      // A traced line keeps its port open between calls, so the trace is one.
      rec.TraceEntries = kTraceEntries;
      rec.Cfg.AlwaysReopenPort = 0;
    };
  TController ctl(hooks);
  if (!ctl.InitController()) return 1;
  if (ctl.ThreadCount() == 0) {
    std::cerr << "kzonline: no line could be started" << std::endl;
    return 1;
  }
  ctl.ResumeThreads();

  sigset_t stopSet;
  sigemptyset(&stopSet);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSet, s);
  const int sfd = ::signalfd(-1, &stopSet, SFD_CLOEXEC);
  if (sfd < 0) {
    std::cerr << "kzonline: signalfd: " << std::strerror(errno) << std::endl;
    return 1;
  }
  std::vector<pollfd> fds;
  fds.push_back({sfd, POLLIN, 0});
  for (auto& s : sinks)
    if (s) fds.push_back({s->Fd(), POLLIN, 0});
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), 1000);
    PrintRecords(sinks);
    if (n > 0 && (fds[0].revents & POLLIN)) break;
  }
  signalfd_siginfo info{};
  if (::read(sfd, &info, sizeof info) > 0)
    std::printf("kzonline: signal %u, stopping the lines\n", info.ssi_signo);
  ::close(sfd);

  // Every wait of a line ends on the stop; a thread that is still running
  // after the grace time is reported and the program ends without it (the
  // controller cannot be taken down under a running thread).
  if (!ctl.StopLines(std::chrono::seconds(kStopSecs))) {
    PrintRecords(sinks);
    std::fprintf(stderr, "kzonline: a line thread did not end within %d seconds\n", kStopSecs);
    std::fflush(nullptr);
    ::_exit(3);
  }
  PrintRecords(sinks);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  std::vector<std::string> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    }
    if (a == "--headless") {
      headless = true;
      continue;
    }
    if (a == "--trace") {
      TraceLines = true;
      continue;
    }
    args.push_back(a);
  }
  if (!headless) {
    Usage(stderr);
    return 2;
  }
  // The stop signals are taken by the main thread alone (signalfd); every
  // thread started from here on inherits the blocked mask.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSet, s);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  CmdLineInit(args);
  uint8_t idx = 0;
  if (FindParam("/MANUAL", 0, idx)) {
    std::cerr << "kzonline: /MANUAL is refused without windows: nothing could resume the lines" << std::endl;
    return 2;
  }
  return RunControllerProgram(RunHeadless, nullptr);
}

// kzonline: the mailer's controller. Until its windows exist it runs only
// headless: every line of this computer runs its thread, every log line is
// also written to standard output as "[node] hh:mm:ss text", the dispatcher
// hands file semaphores (KZEFSEMA.DAT) to the lines, and SIGTERM, SIGINT,
// SIGHUP or the EXIT.ALL semaphore stops the lines and ends the program.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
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
#include "mailer/ctlshutdown.h"
#include "mailer/dispatcher.h"
#include "mailer/linerec.h"
#include "mailer/linethread.h"
#include "platform/clock.h"

namespace {

constexpr int kStopSecs = 30;

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: kzonline --headless [/START n ...] [/MD n] [/MD2] [--trace]\n"
               "  --headless  run every mailer line of this computer without windows;\n"
               "              log lines also go to standard output; file semaphores\n"
               "              (KZEFSEMA.DAT) run on the lines; SIGTERM, SIGINT, SIGHUP or\n"
               "              the EXIT.ALL semaphore stops the lines and appends \"--\" to\n"
               "              KZONLINE.DWN\n"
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

  // The dispatcher: file semaphores become line requests; EXIT.ALL ends the run.
  std::vector<std::unique_ptr<TNodeDispatchLine>> dispatchLines;
  std::vector<IDispatchLine*> dispatchPtrs;
  for (int l = 1; l <= LineCount.load(); ++l) {
    dispatchLines.push_back(std::make_unique<TNodeDispatchLine>(LineRec(l)));
    dispatchPtrs.push_back(dispatchLines.back().get());
  }
  const std::string semaphoreDir = ctl.Cfg.SemaphorePath.str();
  TSemaphoreDispatcher dispatcher(dispatchPtrs, semaphoreDir, SystemDir());
  const uint32_t dispatchMs = DispatcherIntervalMs(ctl.Cfg.SemaphoreSecs);
  uint64_t nextDispatch = plat::GetTickCount64() + dispatchMs;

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
  bool exitAll = false;
  for (;;) {
    const uint64_t now = plat::GetTickCount64();
    const int wait = now >= nextDispatch ? 0 : static_cast<int>(std::min<uint64_t>(1000, nextDispatch - now));
    const int n = ::poll(fds.data(), fds.size(), wait);
    PrintRecords(sinks);
    if (n > 0 && (fds[0].revents & POLLIN)) break;
    if (plat::GetTickCount64() >= nextDispatch) {
      if (dispatcher.Tick() == TDispatchTick::ExitAll) {
        exitAll = true;
        break;
      }
      nextDispatch = plat::GetTickCount64() + dispatchMs;
    }
  }
  if (exitAll) {
    std::printf("kzonline: EXIT.ALL, stopping the lines\n");
  } else {
    signalfd_siginfo info{};
    if (::read(sfd, &info, sizeof info) > 0)
      std::printf("kzonline: signal %u, stopping the lines\n", info.ssi_signo);
  }
  std::fflush(stdout);
  ::close(sfd);

  // The shutdown order without windows: the lines stop (a line still running
  // after 30 s is logged and left), the ports close with their traces, and
  // KZONLINE.DWN tells the other programs.
  std::vector<std::unique_ptr<TNodeShutdownLine>> shutdownLines;
  std::vector<IShutdownLine*> shutdownPtrs;
  for (int l = 1; l <= LineCount.load(); ++l) {
    shutdownLines.push_back(std::make_unique<TNodeShutdownLine>(ctl, LineRec(l)));
    shutdownPtrs.push_back(shutdownLines.back().get());
  }
  TShutdownHooks shutdownHooks;
  shutdownHooks.Pump = [&sinks] { PrintRecords(sinks); };
  TControllerShutdown shutdown(shutdownPtrs, semaphoreDir, shutdownHooks);
  const int left = shutdown.Run(nullptr);
  PrintRecords(sinks);
  if (left != 0) {
    for (IShutdownLine* line : shutdown.LeftRunning())
      std::fprintf(stderr, "kzonline: the thread of node %d did not end within %d seconds\n", line->HostNode(),
                   kStopSecs);
    std::fflush(nullptr);
    // The threads left still use the line records; the process ends without
    // running the destructors under them.
    ::_exit(3);
  }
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

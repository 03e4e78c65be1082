// kzonline: the mailer's controller. With --headless every line of this
// computer runs its thread without windows, every log line is also written to
// standard output as "[node] hh:mm:ss text", the dispatcher hands file
// semaphores (KZEFSEMA.DAT) to the lines, and SIGTERM, SIGINT, SIGHUP, KZCMD's
// stop request or the EXIT.ALL semaphore stops the lines and ends the program. Without it, it is
// the window program: the main window with one row per line, the line
// windows, the menus; KZCMD's stop messages, SIGTERM/SIGHUP as the end of the
// session and a wall-clock step as a time change reach the main window.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QAction>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/cmdlib.h"
#include "common/isam/btferror.h"
#include "common/isam/btinit.h"
#include "common/kzdlglib.h"
#include "common/qoapi.h"
#include "controller/ctlform.h"
#include "controller/nodewin.h"
#include "gui/asklib.h"
#include "gui/displaycheck.h"
#include "gui/qoerrapi.h"
#include "gui/qtwinmsg.h"
#include "gui/testseams.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "mailer/controller.h"
#include "mailer/ctlshutdown.h"
#include "mailer/dispatcher.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linethread.h"
#include "platform/clock.h"
#include "platform/winmsg.h"

namespace {

void StartTestMenu(TKZOnlineControllerForm& form);

constexpr int kStopSecs = 30;

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: kzonline --headless [/START n ...] [/MD n] [/MD2] [--trace]\n"
               "  --headless  run every mailer line of this computer without windows;\n"
               "              log lines also go to standard output; file semaphores\n"
               "              (KZEFSEMA.DAT) run on the lines; SIGTERM, SIGINT, SIGHUP,\n"
               "              kzcmd /STOPALL (or /STOP KZONLINE) in the root or the\n"
               "              EXIT.ALL semaphore stops the lines and appends \"--\" to\n"
               "              KZONLINE.DWN\n"
               "  /START n .. the host nodes to run (instead of the StartNodes setting)\n"
               "  /MD n, /MD2 the modem character delay in milliseconds (n, or 10)\n"
               "  --trace     keep each line's port trace and write it to COMTRACE.<node>\n"
               "usage: kzonline [/MANUAL] [/START n ...] [/MD n] [/MD2]\n"
               "  the controller's windows: one row per line, the line windows and menus;\n"
               "  /MANUAL keeps the lines parked until Debug > Resume Threads.\n"
               "Run it with the installation's root as the current directory.\n"
               "Exit codes: 0 ended, 1 another copy runs, the lines could not start or a\n"
               "switch is none of these,\n"
               "2 the database system or the host login failed, 4 no display for the\n"
               "windows (kzonline --headless runs without one).\n");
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

// KZCMD's two stop messages, which the controller window answers.
constexpr uint32_t kStopRequest = 0x857;   // WM_USER + 1111
constexpr uint32_t kCloseRequest = 0x858;  // WM_USER + 1112

// KZCMD reaches the mailer without windows as it reaches the controller window
// (by its class, in this installation's root): the query is logged on every
// line and answered 1, and the stop that follows ends the lines as a stop
// signal does. While the lines stop, both are answered 1 again.
class THeadlessStopWindow {
 public:
  THeadlessStopWindow() {
    window_ = plat::MessageWindow::Create(kControllerClass, [this](uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
      if (msg == kStopRequest) {
        for (int l = 1; l <= LineCount.load(); ++l)
          if (TLineSink* sink = LineRec(l).LineSink)
            sink->LogLine(kLogWindowAndFile, 0x0000FF, "Application Shut Down Request");
        return 1;
      }
      if (msg == kCloseRequest) {
        stop_ = true;
        return 1;
      }
      return 0;
    });
    if (!window_)
      std::cerr << "kzonline: kzcmd cannot reach this mailer: " << plat::WinMsgProblemText() << std::endl;
  }
  // Readable while messages wait; -1 without a window.
  int Fd() const { return window_ ? window_->WaitFd() : -1; }
  // Answers what waits; true once the stop was asked for.
  bool Process() {
    if (window_) window_->ProcessMessages();
    return stop_;
  }

 private:
  std::unique_ptr<plat::MessageWindow> window_;
  bool stop_ = false;
};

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
  THeadlessStopWindow stopWindow;
  std::vector<pollfd> fds;
  fds.push_back({sfd, POLLIN, 0});
  fds.push_back({stopWindow.Fd(), POLLIN, 0});
  for (auto& s : sinks)
    if (s) fds.push_back({s->Fd(), POLLIN, 0});
  bool exitAll = false, stopAsked = false;
  for (;;) {
    const uint64_t now = plat::GetTickCount64();
    const int wait = now >= nextDispatch ? 0 : static_cast<int>(std::min<uint64_t>(1000, nextDispatch - now));
    const int n = ::poll(fds.data(), fds.size(), wait);
    if (n > 0 && (fds[1].revents & POLLIN)) stopAsked = stopWindow.Process();
    PrintRecords(sinks);
    if (n > 0 && (fds[0].revents & POLLIN)) break;
    if (stopAsked) break;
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
  } else if (stopAsked) {
    std::printf("kzonline: stop request (kzcmd), stopping the lines\n");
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
  shutdownHooks.Pump = [&sinks, &stopWindow] {
    stopWindow.Process();
    PrintRecords(sinks);
  };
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

// ---- the window program ----------------------------------------------------------------

int sessionPipe[2] = {-1, -1};

void OnSessionSignal(int) {
  const char b = 1;
  const ssize_t n = ::write(sessionPipe[1], &b, 1);
  (void)n;
}

int RunWindows(int argc, char** argv) {
  const char* const noDisplay = "kzonline --headless runs the lines without windows";
  if (!RequireDisplay("kzonline", noDisplay)) return kExitNoDisplay;
  TDisplayGuard guard("kzonline", noDisplay);
  QApplication app(argc, argv);
  guard.Release();
  QApplication::setApplicationName("KZONLINE");
  if (!WindowSwitchesKnown("kzonline", argc, argv,
                           {{"/MANUAL"}, {"/START"}, {"/MD"}, {"/MD2"}, {"--TRACE"}, {"--HEADLESS"}}))
    return 1;
  ShowConfigMessagesInBoxes();
  // 1. One copy: a second one brings the first forward and ends.
  TSingleInstance instance(kControllerClass);
  if (!instance.Check()) return 1;
  if (!instance.Problem().empty()) std::fprintf(stderr, "kzonline: %s\n", instance.Problem().c_str());
  // 2. The database engine.
  TBtInit engine;
  if (!BtInitOK) {
    ShowMessage("Database System Initialization Error: " + std::to_string(BtInitError) + "\r" +
                IsamErrorText(BtInitError));
    return 2;
  }
  // 3. The dialogs library with the splash.
  if (!SplashAvailable()) {
    ShowMessage("Missing DLL Module: " + DlgLibFileName());
    return 2;
  }
  CreateSplash();
  ActionSplash("Loading...Wait!");
  DisplaySplash(false, "");
  // 4. The host.
  if (!HostLogin("KZOnline Startup")) {
    ShowHostLoginError(plat::GetLastError());
    EndSplash();
    return 2;
  }
  int rc = 0;
  bool linesLeft = false;
  // Whatever fails from here on, the program logs out of the host before it ends.
  try {
    TKZOnlineControllerForm form([](TNodeRec& rec) { NodeLineThread(rec); });
    ControllerCore& core = form.Core();
    instance.Register(&form, [&](uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
      if (msg == kStopRequest) return core.StopRequest();
      if (msg == kCloseRequest) {
        // Answered first; the close runs from the event loop.
        QTimer::singleShot(0, &form, [&core] { core.CloseRequest(); });
        return 1;
      }
      return 0;
    });
    if (instance.MessageWindow() == nullptr) std::fprintf(stderr, "kzonline: %s\n", instance.Problem().c_str());

    bool endSession = false;
    std::unique_ptr<QSocketNotifier> sessionNotifier;
    if (::pipe2(sessionPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      struct sigaction sa {};
      sa.sa_handler = OnSessionSignal;
      ::sigaction(SIGTERM, &sa, nullptr);
      ::sigaction(SIGHUP, &sa, nullptr);
      sessionNotifier = std::make_unique<QSocketNotifier>(sessionPipe[0], QSocketNotifier::Read);
      QObject::connect(sessionNotifier.get(), &QSocketNotifier::activated, &form, [&] {
        char buf[16];
        while (::read(sessionPipe[0], buf, sizeof buf) > 0) {
        }
        if (endSession) return;
        endSession = true;
        core.QueryEndSession();
        form.RunShutdown();
        HostLogout("KZOnline END SESSION Shutdown");
        QApplication::quit();
      });
    }
    // A step of the wall clock is a time change; the small ones a machine's
    // clock keeping makes are not (TClockStepWatch).
    plat::TClockStepWatch clockWatch;
    std::unique_ptr<QSocketNotifier> clockNotifier;
    if (clockWatch.Fd() >= 0) {
      clockNotifier = std::make_unique<QSocketNotifier>(clockWatch.Fd(), QSocketNotifier::Read);
      QObject::connect(clockNotifier.get(), &QSocketNotifier::activated, &form, [&] {
        if (clockWatch.Stepped()) core.TimeChange();
      });
    }

    // 5. The window and the lines.
    if (!form.StartController()) {
      rc = 1;
    } else {
      if (!core.MinimizeStartup) form.show();
      QApplication::processEvents();
      SaveTestShot(&form, "kzonline ready");
      for (int l = 1; l <= LineCount.load(); ++l)
        if (TNodeWinForm* w = form.LineWindow(l); w != nullptr && w->isVisible())
          SaveLineWindowShot(w, "kzonline line " + std::to_string(l));
      StartTestMenu(form);
      QObject::connect(&app, &QApplication::lastWindowClosed, &app, [&form] {
        if (form.ShutdownDone()) QApplication::quit();
      });
      app.exec();
      form.RunShutdown();
    }
    linesLeft = core.LinesLeft;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzonline: stopped by an error: %s\n", e.what());
    EndSplash();
    rc = 1;
  }
  if (GetBrakkenThreadContext()) HostLogout("KZOnline Shutdown");
  if (linesLeft) {
    // A line thread that did not stop is left: nothing may wait for it.
    std::fflush(nullptr);
    ::_exit(rc == 0 ? 3 : rc);
  }
  return rc;
}

// Test runs: KZ_TEST_MENU="<line>:<item>" chooses the item of that line's
// window (its caption without '&') once the line runs, as the operator would.
void StartTestMenu(TKZOnlineControllerForm& form) {
  const char* choice = std::getenv("KZ_TEST_MENU");
  if (choice == nullptr || *choice == '\0') return;
  const std::string s = choice;
  const size_t colon = s.find(':');
  const int line = colon == std::string::npos ? 0 : std::atoi(s.substr(0, colon).c_str());
  TNodeWinForm* w = form.LineWindow(line);
  if (w == nullptr) {
    std::fprintf(stderr, "KZ_TEST_MENU: no window of line %d in \"%s\"\n", line, choice);
    return;
  }
  const QString item = QString::fromStdString(s.substr(colon + 1));
  auto* timer = new QTimer(w);
  timer->setInterval(200);
  QObject::connect(timer, &QTimer::timeout, w, [w, timer, item] {
    if (w->Line == nullptr || !w->Line->LineActive) return;
    timer->stop();
    timer->deleteLater();
    for (QAction* a : w->findChildren<QAction*>())
      if (QString(a->text()).remove('&') == item) {
        a->trigger();
        return;
      }
    std::fprintf(stderr, "KZ_TEST_MENU: the line window has no item \"%s\"\n", item.toStdString().c_str());
  });
  timer->start();
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  std::vector<std::string> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "/?" || a == "-?") {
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
    CmdLineInit(args);
    return RunWindows(argc, argv);
  }
  // The stop signals are taken by the main thread alone (signalfd); every
  // thread started from here on inherits the blocked mask.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSet, s);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  CmdLineInit(args);
  if (const std::string problem = UnknownSwitchProblem({{"/MANUAL"}, {"/START"}, {"/MD"}, {"/MD2"}});
      !problem.empty()) {
    std::cerr << "kzonline: " << problem << " (see kzonline --help)" << std::endl;
    return 1;
  }
  uint8_t idx = 0;
  if (FindParam("/MANUAL", 0, idx)) {
    std::cerr << "kzonline: /MANUAL is refused without windows: nothing could resume the lines" << std::endl;
    return 2;
  }
  return RunControllerProgram(RunHeadless, nullptr);
}

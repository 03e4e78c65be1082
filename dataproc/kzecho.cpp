// kzecho: the resident data processor. Run it with the installation's root as
// the current directory; it answers the semaphore files of the other
// programs, watches the echo inbound and the host's message count, and stops
// on the stop request of the window messages, "$EXIT.ALL", or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "common/cmdlib.h"
#include "common/dbglob.h"
#include "common/isam/btferror.h"
#include "common/isam/btinit.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "databases/nlfind.h"
#include "dataproc/dpwindows.h"
#include "dataproc/procform.h"
#include "ftn/pktlib.h"
#include "gui/asklib.h"
#include "gui/displaycheck.h"
#include "gui/qoerrapi.h"
#include "gui/qtwinmsg.h"
#include "gui/testseams.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"

namespace {

constexpr const char* kClassName = "TProcessServerForm";
constexpr uint32_t kStopRequest = 0x857;   // WM_USER + 1111
constexpr uint32_t kCloseRequest = 0x858;  // WM_USER + 1112

int signalPipe[2] = {-1, -1};

void OnSessionSignal(int) {
  const char b = 1;
  const ssize_t n = ::write(signalPipe[1], &b, 1);
  (void)n;
}

void Usage() {
  std::printf(
      "kzecho - the resident data processor\n\n"
      "Usage: kzecho [/DBLOG] [/MEMLOG]\n\n"
      "Run it with the installation's root as the current directory: the\n"
      "configuration is ROOT/SYSTEM/KZCFG.STD and the log ROOT/KZECHO.LOG.\n"
      "It answers the semaphore files ($TOSS, $SCAN, $NET, $TIC ...) in the\n"
      "configured semaphore directory, and stops on $EXIT.ALL, on the stop\n"
      "requests of the suite's stop utility, or on SIGTERM.\n\n"
      "  /DBLOG   log database opens and closes to DB.LOG\n"
      "  /MEMLOG  trace the heap in use around each semaphore command\n\n"
      "Without a display it runs unseen with QT_QPA_PLATFORM=offscreen.\n\n"
      "Exit codes: 0 ended normally, 1 it could not start (the reason is shown),\n"
      "4 no display.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "/?") == 0) {
      Usage();
      return 0;
    }
  }
  CmdLineInit(argc, argv);
  const char* const noDisplay = "QT_QPA_PLATFORM=offscreen kzecho runs it unseen";
  if (!RequireDisplay("kzecho", noDisplay)) return kExitNoDisplay;
  TDisplayGuard guard("kzecho", noDisplay);
  QApplication app(argc, argv);
  guard.Release();
  QApplication::setApplicationName("KZECHO");
  if (!WindowSwitchesKnown("kzecho", argc, argv, {{"/DBLOG"}, {"/MEMLOG"}})) return 1;
  ShowConfigMessagesInBoxes();

  // 1. One copy: a second one asks the first to show itself and ends quietly.
  TSingleInstance instance(kClassName);
  if (!instance.Check()) return 0;
  if (!instance.Problem().empty()) std::fprintf(stderr, "kzecho: %s\n", instance.Problem().c_str());

  // 2. The database engine.
  if (!BtInitStart()) {
    ShowMessage("Database System Initialization Error: " + std::to_string(BtInitError) + "\r" +
                IsamErrorText(BtInitError));
    return 1;
  }
  DbLogEnabled = HasParam("/DBLOG");
  SetPktRevision(kPktSuiteRevision);
  // The netmail router and the polls of the queue scans read the nodelist.
  InstallNodelistLookup();

  // 3. The installation root is the current directory; nothing changes it.
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) {
    std::fprintf(stderr, "kzecho: the current directory cannot be read\n");
    return 1;
  }

  InitSystemDir();

  // 4. The host.
  if (!HostLogin("KZEcho Startup")) {
    ShowHostLoginError(plat::GetLastError());
    return 1;
  }
  int rc = 0;
  bool endSession = false;
  // Whatever fails from here on, the program logs out of the host before it ends.
  try {
    // 5. The scanner's account.
    if (!HostUserExists(TDataProcessor::kScannerUser)) {
      // The refusal as the operator knows it, then how this system adds the
      // account to a running host.
      ShowMessage(
          "Vantorim Ravelo User Account Z!KZ Z!LASTREAD Not Found. Please Create Special KZ User Account Before "
          "Continuing.\r\r"
          "To add it to the running host: qohost user add \"Z!KZ Z!LASTREAD\" --password-file FILE "
          "(the first line of FILE is its password).");
      rc = 1;
    } else {
      // 6. The window.
      TProcessServerForm form([&](TDataProcView& view) { return std::make_unique<TDataProcessor>(view, cwd); });
      if (!form.FormCreate()) {
        const uint32_t why = form.Processor().LogOpenError;
        if (why == 5 || why == 32)
          std::fprintf(stderr, "kzecho: %s%s is %s\n", cwd, "/KZECHO.LOG",
                       why == 5 ? "not writable (access denied)" : "held by another process");
        rc = 1;
      } else {
        TDataProcessor& dp = form.Processor();
        TDpWindows windows(dp, &form);
        form.SetWindowFactory(&windows);
        // Stop requests are answered when the running work is done.
        TGuiMessageWindow* win = nullptr;
        instance.Register(&form, [&](uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
          if (msg == kStopRequest && win) {
            // Answered at once when idle; else once the run ends, after this handler returned.
            struct Pending {
              bool inHandler = true, answered = false;
              intptr_t value = 0;
              uint64_t token = 0;
            };
            auto pending = std::make_shared<Pending>();
            dp.StopRequest([pending, win](intptr_t answer) {
              if (pending->inHandler) {
                pending->answered = true;
                pending->value = answer;
              } else {
                win->Reply(pending->token, answer);
              }
            });
            pending->inHandler = false;
            if (pending->answered) return pending->value;
            pending->token = win->DeferReply();
            return 0;
          }
          if (msg == kCloseRequest) {
            dp.CloseConfirmed = true;
            form.CloseWindow();
            return 1;
          }
          return 0;
        });
        win = instance.MessageWindow();
        if (!win) std::fprintf(stderr, "kzecho: %s\n", instance.Problem().c_str());

        // The end of the session: SIGTERM and SIGHUP through a pipe to this thread.
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
          struct sigaction sa {};
          sa.sa_handler = OnSessionSignal;
          ::sigaction(SIGTERM, &sa, nullptr);
          ::sigaction(SIGHUP, &sa, nullptr);
        }
        QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &form, [&] {
          char buf[16];
          while (::read(signalPipe[0], buf, sizeof buf) > 0) {
          }
          if (endSession) return;
          endSession = true;
          dp.QueryEndSession([&](intptr_t) {
            dp.CloseConfirmed = true;
            form.SetTerminating();
            form.close();
            HostLogout("! Data Process END SESSION Shutdown");
            QApplication::quit();
          });
        });

        // 7. Start-up completion, then the message loop.
        if (dp.Menu.MinimizeStartup)
          form.showMinimized();
        else
          form.show();
        dp.CompleteStartup();
        QApplication::processEvents();
        SaveTestShot(&form, "kzecho ready");
        QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
        app.exec();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kzecho: stopped by an error: %s\n", e.what());
    rc = 1;
  }
  // 8. Every way out after the login.
  if (GetBrakkenThreadContext()) HostLogout("KZEcho Shutdown");
  BtInitStop();
  return rc;
}

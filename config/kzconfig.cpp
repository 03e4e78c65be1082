// kzconfig: the configuration program. Run it with the installation's root as
// the current directory: it edits ROOT/SYSTEM/KZCFG.STD (or a node's KZCFG.<n>)
// and the configuration data files beside it, and writes the host's KZ.INI.
// One copy runs; a second one brings the first forward and ends. SIGTERM and
// SIGHUP end the session: nothing is written that the operator did not save.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/cmdlib.h"
#include "common/isam/btferror.h"
#include "common/isam/btinit.h"
#include "common/qoapi.h"
#include "config/dbguilib.h"
#include "config/helpedit.h"
#include "config/mainform.h"
#include "gui/asklib.h"
#include "gui/displaycheck.h"
#include "gui/qoerrapi.h"
#include "gui/qtwinmsg.h"
#include "gui/sessionend.h"
#include "gui/testseams.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"

namespace {

constexpr const char* kClassName = "TKZConfigMainForm";

void Usage() {
  std::printf(
      "kzconfig - the configuration program\n\n"
      "Usage: kzconfig [/HELPDEBUG]\n\n"
      "Run it with the installation's root as the current directory: it edits the\n"
      "main configuration ROOT/SYSTEM/KZCFG.STD (or a node's own KZCFG.<n>, chosen\n"
      "with File, Open Configuration), the configuration data files beside it, and\n"
      "writes the host's QO:\\KZDATA\\KZ.INI when it saves. It needs a running host\n"
      "server (BrakkenServer names it) and the host's system password.\n\n"
      "  /HELPDEBUG  show each help request in a window beside the main window\n\n"
      "SIGTERM or SIGHUP end the session: nothing is written that was not saved (a\n"
      "configuration changed but not saved is named on standard error), the host is\n"
      "logged out and the program ends.\n\n"
      "Exit codes: 0 ended normally or another copy runs, 1 it could not start (the\n"
      "reason is shown), 4 no display (kzcfg and kzdbtool work without one).\n");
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
  const char* const noDisplay = "kzcfg and kzdbtool change the configuration without one";
  if (!RequireDisplay("kzconfig", noDisplay)) return kExitNoDisplay;
  TDisplayGuard guard("kzconfig", noDisplay);
  QApplication app(argc, argv);
  guard.Release();
  QApplication::setApplicationName("KZCONFIG");
  if (!WindowSwitchesKnown("kzconfig", argc, argv, {{"/HELPDEBUG"}})) return 1;
  ShowConfigMessagesInBoxes();

  // 1. The database engine (its failure is shown once this is the only copy).
  const bool engine = BtInitStart();
  // 2. One copy: a second one asks the first to show itself and ends.
  TSingleInstance instance(kClassName);
  if (!instance.Check()) return 0;
  if (!instance.Problem().empty()) std::fprintf(stderr, "kzconfig: %s\n", instance.Problem().c_str());
  // 3.
  if (!engine) {
    ShowMessage("Database System Initialization Error: " + std::to_string(BtInitError) + "\r" +
                IsamErrorText(BtInitError));
    return 1;
  }
  // 4. The installation root stays the current directory (ROOT/SYSTEM).
  InitSystemDir();
  // 5. The host.
  if (!HostLogin("KZConfig Startup")) {
    ShowHostLoginError(plat::GetLastError());
    BtInitStop();
    return 1;
  }
  // 6. Title, help, the window.
  SetIsamErrorDisplay([](const std::string& text) { ShowErrorBox(text); });
  std::unique_ptr<THelpEditForm> helpDebug;
  if (HasParam("/HELPDEBUG")) helpDebug = std::make_unique<THelpEditForm>();
  InstallConfigHelp(helpDebug.get());
  int rc = 0;
  bool loggedOut = false;
  {
    TKZConfigMainForm form;
    if (!form.FormCreate()) {
      rc = 1;
    } else {
      instance.Register(&form);
      // The end of the session: SIGTERM and SIGHUP, seen on this thread.
      TSessionEnd sessionEnd([&] {
        if (const std::string unsaved = form.EndSession(); !unsaved.empty())
          std::fprintf(stderr, "kzconfig: session ended: %s\n", unsaved.c_str());
        HostLogout("KZCONFIG END SESSION SHUTDOWN");
        loggedOut = true;
        form.close();
        QApplication::quit();
      });
      if (!sessionEnd.Active())
        std::fprintf(stderr, "kzconfig: no end-of-session handling: SIGTERM and SIGHUP end the program at once\n");
      form.show();
      if (helpDebug) {
        helpDebug->move(form.frameGeometry().topRight() + QPoint(8, 0));
        helpDebug->show();
      }
      QApplication::processEvents();
      SaveTestShot(&form, "kzconfig ready");
      RunTestClicks(&form);
      QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
      // The help-debug window is no reason to stay once the main window closed.
      if (helpDebug) helpDebug->setAttribute(Qt::WA_QuitOnClose, false);
      app.exec();
    }
  }
  // 7.
  if (!loggedOut && GetBrakkenThreadContext()) HostLogout("KZConfig ShutDown");
  BtInitStop();
  return rc;
}

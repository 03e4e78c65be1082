// kztools: the operator's workbench. Run it with the installation's root as
// the current directory: it logs in to the host as the system and shows its
// tool bar, from which the operator reads and writes mail (after logging in
// as a user), opens the queue manager and starts the repair program, the
// nodelist compiler, the user manager and the hatcher. It reads no switch.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "common/cfglib.h"
#include "common/cmdlib.h"
#include "common/isam/btferror.h"
#include "common/isam/btinit.h"
#include "common/progstart.h"
#include "common/qoapi.h"
#include "gui/asklib.h"
#include "gui/displaycheck.h"
#include "gui/helpservice.h"
#include "gui/qoerrapi.h"
#include "gui/qtwinmsg.h"
#include "gui/serverchoice.h"
#include "gui/sessionend.h"
#include "gui/testseams.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "tools/kyras.h"
#include "tools/maintbar.h"
#include "tools/readmail.h"

namespace {

void Usage() {
  std::printf(
      "kztools - the operator's tool bar\n\n"
      "Usage: kztools\n\n"
      "Run it with the installation's root as the current directory: the\n"
      "configuration is ROOT/SYSTEM/KZCFG.STD. It logs in to the host as the\n"
      "system and shows the tool bar: Editor (the mail reader, after a user's\n"
      "login), Queue (the queue manager), Repair, User, Compiler and Hatch (the\n"
      "programs kzrepair, kzusered, kznlist and kzhatch), Help and Exit.\n"
      "Parameters other than --help and /? are ignored. One copy runs at a time.\n"
      "User and Hatch start kzusered and kzhatch, which this suite does not ship:\n"
      "they work once such programs are installed beside kztools or on the PATH.\n\n"
      "Exit codes: 0 closed normally, 1 it could not start (the reason is shown),\n"
      "4 no display.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "/?") == 0) {
      Usage();
      return 0;
    }
  CmdLineInit(argc, argv);
  if (!RequireDisplay("kztools")) return kExitNoDisplay;
  // Dial-up networking, when a backend is installed; a missing export is named
  // on standard output.
  BindRasApi();
  TDisplayGuard guard("kztools");
  QApplication app(argc, argv);
  guard.Release();
  QApplication::setApplicationName("KZTOOLS");

  // 1. One copy: a second one brings the first forward and ends quietly.
  TSingleInstance instance(TKZToolsMainForm::kClassName);
  if (!instance.Check()) return 0;
  if (!instance.Problem().empty()) std::fprintf(stderr, "kztools: %s\n", instance.Problem().c_str());

  // 2. The database engine.
  if (!BtInitStart()) {
    ShowMessage("Database System Initialization Error: " + std::to_string(BtInitError) + "\r" +
                IsamErrorText(BtInitError));
    return 1;
  }
  // 3. The installation root is the current directory; nothing changes it.
  InitSystemDir();
  // 4. The configuration.
  TKZConfig cfg{};
  if (!LoadConfig(SystemDir() + "KZCFG.STD", cfg)) {
    ShowMessage("KZ CONFIGURATION FILE NOT FOUND. RUN KZCONFIG");
    BtInitStop();
    return 1;
  }
  // 5. The host, as the system.
  RegisterHostDisplayHooks();
  if (!HostLogin("")) {
    ShowHostLoginError(plat::GetLastError());
    BtInitStop();
    return 1;
  }
  int rc = 0;
  // Whatever ends the window, the program logs out of the host.
  try {
    // 6. The window, and the private directory of the work files.
    SetProgramHelpFile("KZTOOLS.HLP");
    std::string why;
    if (!InitProgramTemp("kztools", &why)) {
      ShowMessage("KZTOOLS: " + why);
      rc = 1;
    } else {
      TKZToolsMainForm form(SystemDir(), cfg);
      TReadMailWindows readers(&cfg);
      form.SetReaderWindows(&readers);
      instance.OnRestore = [&form] { SaveTestShot(&form, "kztools restored"); };
      instance.Register(&form);
      QuitWithToolBar(app, form);
      // The end of the session closes the tool bar as its Exit does.
      TSessionEnd sessionEnd([&form] { form.close(); });
      form.show();
      QApplication::processEvents();
      SaveTestShot(&form, "kztools ready");
      RunTestClicks(&form);
      app.exec();
      // Windows closed at the end (the reader among them) are freed now, while the
      // host login they save through is still there.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kztools: stopped by an error: %s\n", e.what());
    rc = 1;
  }
  // 7. Every way out after the login.
  HostLogout("");
  RemoveProgramTemp();
  BtInitStop();
  ReleaseRasApi();
  return rc;
}

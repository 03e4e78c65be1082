// kzrepair without switches: the program block of the repair window.
#include <QApplication>
#include <cstdio>
#include <string>

#include "common/cfglib.h"
#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/logapi.h"
#include "gui/asklib.h"
#include "gui/displaycheck.h"
#include "gui/helpservice.h"
#include "gui/qtwinmsg.h"
#include "gui/testseams.h"
#include "nodelist/kzrepair/repairform.h"

int RunWindow(int argc, char** argv) {
  // A display that is named but cannot be reached ends as no display does.
  TDisplayGuard guard("kzrepair", "use the command-line switches (kzrepair --help)");
  QApplication app(argc, argv);
  guard.Release();
  QApplication::setApplicationName("KZREPAIR");
  SetProgramHelpFile("KZTOOLS.HLP");
  // The lines go to the window and the log, not to standard output.
  SetLogConsole(false);

  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!IsamOK) {
    ShowMessage("Database System Initialization Error: " + std::to_string(IsamError) + "\rMessage: " +
                IsamErrorText(IsamError));
    return 3;
  }
  // One copy: a second one brings the first forward and ends.
  TSingleInstance instance(TKZRepairMainForm::kClassName);
  if (!instance.Check()) {
    IsamExitEngine();
    return 0;
  }
  if (!instance.Problem().empty()) std::fprintf(stderr, "kzrepair: %s\n", instance.Problem().c_str());
  // The installation root is the current directory; nothing changes it.
  if (!CheckSystemDir()) {
    ShowMessage("The system directory " + SystemDir() + " cannot be used.");
    IsamExitEngine();
    return 3;
  }
  {
    TKZRepairMainForm form(RootDir(), SystemDir());
    instance.OnRestore = [&form] { SaveTestShot(&form, "kzrepair restored"); };
    instance.Register(&form);
    form.show();
    SaveTestShot(&form, "kzrepair ready");
    app.exec();
  }
  IsamExitEngine();
  return 0;
}

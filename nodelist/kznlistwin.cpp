// kznlist with its window: the program block of the compiler's window.
#include <QApplication>
#include <cstdio>
#include <string>

#include "common/isam/btferror.h"
#include "common/isam/btinit.h"
#include "common/cfglib.h"
#include "gui/asklib.h"
#include "gui/helpservice.h"
#include "gui/qtwinmsg.h"
#include "gui/testseams.h"
#include "nodelist/nlform.h"

int RunWindow(int argc, char** argv, bool autoMode, int delaySecs, int32_t adjustedHigh, int32_t showWindow) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("KZNLIST");
  SetProgramHelpFile("KZTOOLS.HLP");

  // 1. One copy: a second one brings the first forward and ends.
  TSingleInstance instance(TCompileForm1::kClassName);
  if (!instance.Check()) return 0;
  if (!instance.Problem().empty()) std::fprintf(stderr, "kznlist: %s\n", instance.Problem().c_str());

  // 2. The database engine.
  if (!BtInitStart()) {
    ShowMessage("Database System Initialization Error: " + std::to_string(BtInitError) + "\r" +
                IsamErrorText(BtInitError));
    return 3;
  }

  // 3. The window; the installation root is the current directory.
  InitSystemDir();
  int rc = 0;
  {
    TCompileForm1 form(RootDir(), autoMode, delaySecs);
    form.Run().AdjustedHigh = adjustedHigh;
    form.Run().ShowWindow = showWindow;
    instance.OnRestore = [&form] { SaveTestShot(&form, "kznlist restored"); };
    instance.Register(&form);
    form.show();
    // Photographed before any event runs, so an /AUTO delay of 0 has not fired.
    SaveTestShot(&form, "kznlist ready");
    app.exec();
    rc = form.ExitCode();
  }
  BtInitStop();
  return rc;
}

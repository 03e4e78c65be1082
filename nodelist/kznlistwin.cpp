// kznlistw: the nodelist compiler with its window, started by kznlist when a
// window can be shown (the parameters are kznlist's: /AUTO, --delay N, /AH n,
// /XW).
#include <QApplication>
#include <cstdio>
#include <string>

#include "common/isam/btferror.h"
#include "common/isam/btinit.h"
#include "common/cfglib.h"
#include "common/cmdlib.h"
#include "gui/asklib.h"
#include "gui/displaycheck.h"
#include "gui/helpservice.h"
#include "gui/qtwinmsg.h"
#include "gui/testseams.h"
#include "nodelist/nlform.h"
#include "nodelist/nlrun.h"

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  if (HelpRequested(false)) {
    std::printf("kznlistw: %s, with its window (kznlist starts it when a display is there)\n\n"
                "  kznlistw [/AUTO [--delay N]] [/AH n] [/XW]   see kznlist --help\n\n"
                "Exit codes: those of kznlist --help; 7 no display.\n",
                kCompilerTitle);
    return 0;
  }
  if (const std::string problem = CompilerSwitchProblem(); !problem.empty()) {
    std::fprintf(stderr, "kznlistw: %s (see kznlist --help)\n", problem.c_str());
    return 2;  // kznlist's usage
  }
  const char* const noDisplay = "kznlist --compile and kznlist --diff run without one";
  // kznlist's 4 is a failed compile and 6 a cancelled run: the window's "no display" is 7.
  constexpr int kNoDisplay = 7;
  if (!RequireDisplay("kznlistw", noDisplay)) return kNoDisplay;
  const bool autoMode = HasParam("/AUTO");
  const int delaySecs = NumberAfterSwitch("--DELAY", 10);
  const int32_t adjustedHigh = NumberAfterSwitch("/AH", -1);
  const int32_t showWindow = HasParam("/XW") ? 2 : 0;
  TDisplayGuard guard("kznlistw", noDisplay, kNoDisplay);
  QApplication app(argc, argv);
  guard.Release();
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

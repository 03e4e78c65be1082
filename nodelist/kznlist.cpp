// kznlist: the nodelist compiler. Run with the installation's root as the
// current directory:
//   kznlist [/AUTO [--delay N]]  the window TCompileForm1; with /AUTO it waits
//                                N seconds (10), applies new nodediffs,
//                                compiles when something changed and closes
//   kznlist --compile           compile every definition's newest raw list
//   kznlist --diff [/AH n]      apply the nodediffs
// --compile, --diff, --headless or no display run without a window, on the
// console. One copy runs at a time; Ctrl-C asks the running pass to stop.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <cstdio>
#include <iostream>

#include "common/cmdlib.h"
#include "common/isam/btferror.h"
#include "common/isam/btinit.h"
#include "common/strlib.h"
#include "common/wmrunlib.h"
#include "gui/displaycheck.h"
#include "platform/names.h"
#include "nodelist/nlrun.h"
#include "nodelist/nodediff.h"
#include "platform/files.h"

namespace {

enum : int {
  kExitDone = 0,
  kExitNoConfig = 1,
  kExitUsage = 2,
  kExitDatabase = 3,
  kExitFailed = 4,
  kExitCrcError = 5,
  kExitCancelled = TCompileRun::kAutoCancelled,
};

TCompileRun* g_run = nullptr;

void OnInterrupt(int) {
  if (g_run) g_run->RequestCancel();
}

// The console shows the log lines and the message boxes; the rest of a
// window's state is not drawn here.
class TConsoleSink : public TCompileSink {
 public:
  void LogLine(const std::string& text) override { std::cout << text << '\n' << std::flush; }
  void DiffLine(const std::string& text) override { std::cout << text << '\n' << std::flush; }
  void Message(const std::string& text) override {
    std::string t = text;
    for (char& c : t)
      if (c == '\r') c = ' ';
    std::cerr << t << '\n' << std::flush;
  }
  void AutoNotice(const std::string& text) override {
    if (!text.empty()) std::cout << text << '\n' << std::flush;
  }
};

void Usage() {
  std::cout << "kznlist: " << kCompilerTitle << "\n\n"
            << "  kznlist                            the compiler's window (Start, Diff Update, browser)\n"
            << "  kznlist /AUTO [--delay N] [/AH n]  wait N seconds (default 10), apply new nodediffs,\n"
            << "                                     then compile when a list changed\n"
            << "  kznlist --compile                  compile the newest raw list of every definition\n"
            << "  kznlist --diff [/AH n]             apply the nodediffs (/AH n: look for day n first)\n"
            << "  --headless                         /AUTO (or nothing) on the console, without a window\n\n"
            << "The window is shown unless --compile, --diff or --headless is given or no display\n"
            << "exists (none of DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM is set).\n"
            << "Run with the installation's root as the current directory: the configuration is\n"
            << "ROOT/SYSTEM/KZCFG.STD, the definitions ROOT/SYSTEM/KZNLDEF.DAT, the log ROOT/KZNLIST.LOG.\n"
            << "Ctrl-C stops a run; the installed nodelist is then kept. /XW is accepted (no effect).\n"
            << "Exit codes: 0 done, 1 no configuration, 2 usage, 3 database engine, 4 the compile\n"
            << "failed, 5 damage: a nodediff (CRC error or cut short; it is set aside and its list\n"
            << "not made) or a raw nodelist (its first line's CRC does not match, or it holds no\n"
            << "line, or its last line has no line end: nothing is compiled and the installed\n"
            << "nodelist is kept; KZNLIST.LOG names the list and both CRCs), 6 cancelled (Esc or\n"
            << "Close during the /AUTO wait, Cancel or Ctrl-C during a run): the update did not\n"
            << "finish; 7 the window's display could not be reached.\n";
}

// The window is its own program: this process becomes it, with the same
// parameters (and pid, for whoever waits on it).
int RunWindow(char** argv) {
  const std::string prog = plat::ProgramDir() + kCompilerWindowProgram;
  std::vector<char*> args{const_cast<char*>(prog.c_str())};
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::execv(prog.c_str(), args.data());
  std::cerr << "kznlist: cannot start the window program " << prog << ": " << std::strerror(errno) << '\n';
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  const bool autoMode = HasParam("/AUTO");
  const bool compile = HasParam("--COMPILE");
  const bool diff = HasParam("--DIFF");
  const bool headless = HasParam("--HEADLESS");
  if (HelpRequested(false)) {
    Usage();
    return kExitDone;
  }
  if (const std::string problem = CompilerSwitchProblem(); !problem.empty()) {
    Usage();
    std::cout << "\nkznlist: " << problem << '\n';
    return kExitUsage;
  }
  if (!compile && !diff && !headless && DisplayAvailable())
    return RunWindow(argv);
  // Nothing to do but "--headless": the usage, as for no parameters at all.
  const bool bare = CmdParamCount() == (headless ? 1 : 0);
  if (bare || (!autoMode && !compile && !diff)) {
    Usage();
    return bare ? kExitDone : kExitUsage;
  }

  const TRunningInstance inst = CheckRunningInstance(kCompilerClass, true);
  if (inst.AnotherCopy) return kExitDone;  // the running copy does the work
  if (inst.Error != 0) {
    std::cerr << "kznlist: single-instance check failed: " << plat::WinMsgProblemText() << '\n';
    return kExitFailed;
  }

  // The nodediff update alone needs no database engine.
  const bool needEngine = autoMode || compile;
  if (needEngine && !BtInitStart()) {
    std::cerr << "Database System Initialization Error: " << BtInitError << '\n'
              << IsamErrorText(BtInitError) << '\n';
    return kExitDatabase;
  }

  TConsoleSink sink;
  InitSystemDir();
  TCompileRun run(RootDir(), sink, autoMode);
  run.AdjustedHigh = NumberAfterSwitch("/AH", -1);
  run.ShowWindow = HasParam("/XW") ? 2 : 0;
  g_run = &run;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const bool haveConfig = run.Create();
  run.ResetCompileForm();
  int rc = kExitDone;
  if (autoMode) {
    if (!haveConfig) return kExitNoConfig;
    rc = run.AutoStart(NumberAfterSwitch("--DELAY", 10));
  } else if (diff) {
    run.RunNodeDiffUpdate();
    rc = run.DamagedDiffs() > 0 ? kExitCrcError : kExitDone;
    if (run.CancelRequested()) rc = run.RunCancelled();
  } else {
    if (!haveConfig) return kExitNoConfig;
    rc = run.CompileNodelists() ? kExitDone : run.DamagedLists() > 0 ? kExitCrcError : kExitFailed;
    if (run.CancelRequested()) rc = run.RunCancelled();
  }
  g_run = nullptr;
  if (needEngine) BtInitStop();
  return rc;
}

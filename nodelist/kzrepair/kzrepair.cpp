// kzrepair: rebuilds the suite's databases of ROOT/SYSTEM (ROOT is the
// current directory): with switches from the command line, without any in
// its window; every line also goes to ROOT/kzrepair.log.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "common/cfglib.h"
#include "common/cmdlib.h"
#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/logapi.h"
#include "common/verlib.h"
#include "gui/displaycheck.h"
#include "nodelist/kzrepair/repair.h"
#include "platform/names.h"

namespace {

constexpr const char* kVersion = "3.0pr";
constexpr int kExitDone = 0;      // every chosen database rebuilt, or not in use yet
constexpr int kExitFailed = 1;    // a chosen rebuild could not be done: its old files are kept
constexpr int kExitDamaged = 2;   // rebuilt, but damaged records were dropped or mended (each named)
constexpr int kExitUsage = 4;     // no switches and no display for the window, or an unknown one
constexpr int kExitNoSystem = 3;  // engine or system directory

void Usage() {
  std::cout << "Vantorim Ravelo/Win Repair Utility v" << kVersion
            << " Build: " << FileVersionText(plat::ProgramPath()) << "\n"
            << "\n"
            << "syntax: kzrepair [options]\n"
            << "Starting KZREPAIR with no options runs in interactive mode.\n"
            << "\n"
            << "options:\n"
            << "\n"
            << "/ALL           repair all databases, then set aside a change marker\n"
            << "               (SYSTEM/KZ*CHG.TMP) that cannot be read\n"
            << "/MAIL          repair all mail echo/link databases\n"
            << "/FILE          repair all file echo/link databases\n"
            << "/MASTER        repair all master databases\n"
            << "/NODE          repair node book database\n"
            << "/V             Verbose output\n"
            << "/KILLLOG       Delete repair log before starting.\n"
            << "\n"
            << "Exit codes: 0 repaired (or not in use yet), 1 a repair could not be done (its\n"
            << "database is kept as it was), 2 repaired but damaged records were dropped or\n"
            << "mended (each is named in kzrepair.log), 3 no database engine or system directory,\n"
            << "4 no switches and no display for the window, or a switch it does not take.\n";
}

}  // namespace

// The window (kzrepairwin.cpp).
int RunWindow(int argc, char** argv);

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  if (HelpRequested(false)) {
    Usage();
    return kExitDone;
  }
  if (const std::string problem = UnknownSwitchProblem(
          {{"/ALL"}, {"/MAIL"}, {"/FILE"}, {"/MASTER"}, {"/NODE"}, {"/V"}, {"/KILLLOG"}, {"/?"}, {"--HELP"}});
      !problem.empty()) {
    Usage();
    std::cout << "\nkzrepair: " << problem << "\n";
    return kExitUsage;
  }
  if (CmdParamCount() == 0) {
    if (DisplayAvailable()) return RunWindow(argc, argv);
    Usage();
    std::cout << "\nno display: use the command-line switches\n";
    return kExitUsage;
  }
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!IsamOK) {
    std::cerr << "Database System Initialization Error: " << IsamError << "\nMessage: " << IsamErrorText(IsamError)
              << std::endl;
    return kExitNoSystem;
  }
  if (!CheckSystemDir()) {
    IsamExitEngine();
    return kExitNoSystem;
  }
  const std::string logFile = RootDir() + "kzrepair.log";
  SetLogFileName(logFile);
  SetLogConsole(true);  // each line also on standard output, without the time
  TRepair repair(SystemDir(), nullptr);
  repair.Verbose = HasParam("/V");
  const bool all = HasParam("/ALL");
  repair.RepairNote("# Vantorim Ravelo/Win Repair Utility " + std::string(kVersion));
  repair.RepairNote("# System Directory: " + SystemDir());
  if (HasParam("/KILLLOG")) repair.DeleteLog(logFile, std::string("Vantorim Ravelo/Win Repair Utility ") + kVersion);
  bool ok = repair.RecoverInterruptedReplaces();
  // An echo change a killed program left is finished now when its databases
  // open; otherwise after the rebuilds below made them whole.
  repair.FinishEchoChanges();
  bool any = false;
  const auto run = [&](bool chosen, auto rebuild) {
    if (!chosen) return;
    any = true;
    if (!rebuild()) ok = false;
  };
  run(HasParam("/NODE") || all, [&] { return repair.RebuildNodeBook(); });
  run(HasParam("/MAIL") || all, [&] { return repair.RebuildMailEchoes(); });
  run(HasParam("/MAIL") || all, [&] { return repair.RebuildEchoLinks(1); });
  run(HasParam("/FILE") || all, [&] { return repair.RebuildFileEchoes(); });
  run(HasParam("/FILE") || all, [&] { return repair.RebuildEchoLinks(2); });
  run(HasParam("/MASTER") || all, [&] { return repair.RebuildMasterList(1); });
  run(HasParam("/MASTER") || all, [&] { return repair.RebuildMasterList(2); });
  // After every rebuild a marker that cannot be read holds nothing the
  // rebuilt links lack: it is set aside, so that changes can begin again.
  if (!repair.FinishEchoChanges(all && ok)) ok = false;
  if (!any && !HasParam("/KILLLOG")) {
    std::cerr << "kzrepair: nothing to repair: give /ALL, /MAIL, /FILE, /MASTER or /NODE (see --help)\n";
    ok = false;
  }
  IsamExitEngine();
  if (!ok) return kExitFailed;
  return repair.DamagedRecords > 0 ? kExitDamaged : kExitDone;
}

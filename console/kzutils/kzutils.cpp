// kzutils: one echo maintenance command per run, over the databases of
// ROOT/SYSTEM (ROOT is the current directory). See kzutils.txt.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/shipfile.h"
#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/logapi.h"
#include "common/strlib.h"
#include "console/kzutils/utils.h"
#include "engine/netdbupd.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;    // the command could not be done
constexpr int kExitCmdLine = 2;   // the command line is wrong
constexpr int kExitNoSystem = 3;  // engine, system directory or configuration

// The help text lives in ROOT; an installation not yet given it reads the
// copy shipped with the program.
std::string HelpFile() { return ShippedTextFile("kzutils.txt"); }

bool IsHelpSwitch(const std::string& a) {
  return a == "--help" || a == "-h" || a == "/?" || a == "-?" || a == "/h" || a == "/H";
}

int RunCommand(const TKZConfig& cfg, const TUtilsCommand& cmd) {
  const std::string& net = cmd.NetName;
  if (cmd.Command == "IMPORT") {
    if (cmd.Fourth == "NANO") {
      std::cout << "Network " << net << " not found \n";
      return kExitFailed;
    }
    const bool ok = cmd.Fourth == "AREASBBS" ? ImportAreasBbs(cfg, net, cmd.FileNameAsGiven)
                                             : ImportFileFwd(cfg, net, cmd.FileNameAsGiven);
    return ok ? kExitDone : kExitFailed;
  }
  if (cmd.Command == "EXPORT") {
    if (cmd.Fourth == "NANO") return kExitDone;
    const bool ok = cmd.Fourth == "AREASBBS" ? ExportAllAreasBbs(net, cmd.FileNameAsGiven)
                                             : ExportFileFwd(net, cmd.FileNameAsGiven);
    return ok ? kExitDone : kExitFailed;
  }
  if (cmd.Command == "UPDATE") {
    bool nothing = false;
    RunNetworkUpdate(cfg, cmd.Kind, net, false, [](const std::string& line) { ConLogLine(line); }, &nothing);
    return nothing ? kExitFailed : kExitDone;
  }
  // A mistyped network would filter every line away: a report of nothing.
  TNetworkRec known{};
  if (net != "*" && !FindUtilsNetwork(cmd.Kind, net, known)) {
    ConLogLine("! " + std::string(cmd.Kind == 1 ? "Mail" : "File") + " Network " + net + " not defined in " +
               SystemDir() + (cmd.Kind == 1 ? "KZMNET.DAT" : "KZFNET.DAT"));
    return kExitFailed;
  }
  const std::string key = cmd.FileName.empty() ? "*" : cmd.FileName;
  // A node that is no address would report on another node, or on none.
  if (cmd.Fourth == "BYNODE" && key != "*") {
    if (const std::string why = FtnAddrProblem(key); !why.empty()) {
      ConLogLine("! " + why);
      return kExitCmdLine;
    }
  }
  bool opened;
  if (cmd.Fourth == "BYNODE")
    opened = cmd.Kind == 1 ? ReportMailByNode(net, key, std::cout) : ReportFileByNode(net, key, std::cout);
  else
    opened = cmd.Kind == 1 ? ReportMailByTag(net, key, std::cout) : ReportFileByTag(net, key, std::cout);
  std::cout.flush();
  if (!opened) {
    std::cerr << "kzutils: the " << (cmd.Kind == 1 ? "mail" : "file") << " echo databases in " << SystemDir()
              << " could not be opened\n";
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  InitSystemDir();  // ROOT is the current directory
  const bool pause = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  if (!args.empty() && IsHelpSwitch(args[0])) {
    ShowUtilsError(0, HelpFile(), std::cin, std::cout, pause);
    return kExitDone;
  }
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!IsamOK) {
    std::cout << "BTInitIsam Error : " << IsamError << " " << IsamErrorText(IsamError) << std::endl;
    return kExitNoSystem;
  }
  TUtilsCommand cmd;
  const int code = ParseUtilsCommandLine(args, cmd);
  if (code >= 0) {
    ShowUtilsError(code, HelpFile(), std::cin, std::cout, pause);
    IsamExitEngine();
    return code == 0 ? kExitDone : kExitCmdLine;
  }
  SetLogFileName(RootDir() + "KZUTILS.LOG");
  SetLogConsole(true);
  ConLogBanner(std::string("KZUTILS v") + kUtilsVersion);
  int rc = kExitDone;
  TKZConfig cfg{};
  if (!CheckSystemDir()) {
    rc = kExitNoSystem;
  } else if (!LoadConfig(SystemDir() + "KZCFG.STD", cfg)) {
    std::cout << "Missing KZCFG.STD configuration File. Run KZCONFIG" << std::endl;
    rc = kExitNoSystem;
  } else {
    rc = RunCommand(cfg, cmd);
  }
  IsamExitEngine();
  return rc;
}

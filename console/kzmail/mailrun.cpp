/*
 * Carries one run from the command line to its exit code: settings, configuration, host login,
 * database engine, databases, then the requested commands in the fixed order toss, scan,
 * pass-through. A stage that fails ends the run with its own code, after what was already set up
 * has been undone. The databases belong to local owners in KzMailMain; TMailRun only borrows
 * pointers to them, valid while the commands run.
 */
#include "console/kzmail/mailrun.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "common/cmdlib.h"
#include "common/isam/btferror.h"
#include "common/isam/btinit.h"
#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "console/kzmail/maillog.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "databases/nlfind.h"
#include "ftn/pktlib.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"

namespace {

constexpr const char* kConfigName = "KZCFG.STD";

// Writes to standard output only, unlike MailConsoleLog. KzMailMain uses it up to the loading of
// the configuration, so a usage request or a refused command line adds nothing to KZMAIL.LOG.
void Console(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The command's own lines when it fails outside the engine's logging.
void LogCommandFailure(const char* command, const std::string& what) {
  // This call covers the console and KZMAIL.LOG; the next one adds the same line to KZERROR.LOG.
  MailConsoleLog(std::string("! ") + command + " Exception Error: " + what);
  WriteErrorLog(std::string("! ") + command + " Exception Error: " + what);
}

// Keeps a command's exception from leaving KzMailMain, so later commands still run and the
// databases, engine and login are still closed in order. An exception is logged here and becomes
// false; a plain false from fn is passed on without a line of its own.
template <typename Fn>
bool Guarded(const char* command, Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    LogCommandFailure(command, e.what());
  } catch (...) {
    LogCommandFailure(command, "unknown exception");
  }
  return false;
}

// Opens the program's three databases; false with the reason said.
bool OpenDatabases(TMailRun& run, std::unique_ptr<TNBBase>& nodes, std::unique_ptr<TMailEchoBase>& echoes,
                   std::unique_ptr<TEchoLinkBase>& links) {
  // Reads IsamError when called, so each failed open is reported before the next database is
  // tried.
  auto failed = [](const char* what, const std::string& file) {
    MailConsoleLog(std::string("! Error Opening ") + what + " DataBase: " + file);
    MailConsoleLog("! IsamError (" + std::to_string(IsamError) + ") " + IsamErrorText(IsamError));
    return false;
  };
  nodes = std::make_unique<TNBBase>(run.SysDir);
  if (!nodes->IsOpen) return failed("Node Book", run.SysDir + "KZNODE.DAT");
  echoes = std::make_unique<TMailEchoBase>(run.SysDir);
  if (!echoes->IsOpen) return failed("Mail Echo", run.SysDir + "KZMECHO.DAT");
  links = std::make_unique<TEchoLinkBase>(run.SysDir + "KZMLINK.DAT");
  if (!links->IsOpen) return failed("Echo Link", run.SysDir + "KZMLINK.DAT");
  // The pointers are set only when all three are open. After a failure the caller's owners still
  // free whatever was created.
  run.NodeBook = nodes.get();
  run.EchoBase = echoes.get();
  run.LinkBase = links.get();
  return true;
}

}  // namespace

// Tries the cheapest way first: a standing context, then a login for this thread, then a full
// login. False means all of them failed and the reason was logged.
bool EnsureHostContext() {
  if (GetBrakkenThreadContext()) return true;
  // The connection normally stands; only a lost one is made anew.
  if (HostThreadLogin("")) return true;
  // A context whose login failed is not kept.
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  if (HostLogin("")) return true;
  // The error code is fetched while the argument is built, before the logging itself can make
  // system calls.
  MailConsoleLog("! Host login failed: " + HostErrorText(plat::GetLastError()));
  return false;
}

int KzMailMain(int argc, char** argv) {
  // Must come first: the usage test and the settings both read the list recorded here.
  CmdLineInit(argc, argv);
  SetPktRevision(kPktSuiteRevision);
  if (MailUsageRequested()) {
    for (const std::string& line : MailUsageLines()) Console(line);
    Console("");
    Console("Run with the installation's root as the current directory: the");
    Console("configuration is ROOT/SYSTEM/KZCFG.STD, the logs KZMAIL.LOG and KZERROR.LOG");
    Console("are written in ROOT. Switches may also start with \"-\" (-nd is /ND).");
    Console("Exit codes: 0 done, 1 no configuration, 2 no host login, 3 database engine");
    Console("or databases, 4 a command ended in an error or the command line was refused,");
    Console("5 done, but netmail was kept");
    Console("for the operator because no netmail conference is defined.");
    return kMailExitDone;
  }

  TMailRun run;
  run.Opt = ParseMailSettings();
  if (!run.Opt.Error.empty()) {
    // Refused before the configuration, the host or a database is touched.
    Console("! " + run.Opt.Error);
    return kMailExitCommand;
  }
  InitSystemDir();
  run.SysDir = SystemDir();
  std::string why;
  if (!LoadConfig(run.SysDir + kConfigName, run.Cfg, &why)) {
    Console("No Configuration File Found in " + run.SysDir);
    if (!why.empty()) Console("  (" + why + ")");
    return kMailExitNoConfig;
  }

  // From here on the failures also go to KZMAIL.LOG, where a scheduler's
  // operator looks for them.
  if (!HostLogin("")) {
    MailConsoleLog("! No host login: " + HostLoginReason(plat::GetLastError()));
    return kMailExitNoHost;
  }

  int rc = kMailExitDone;
  if (!BtInitStart()) {
    MailConsoleLog("BTInitIsam Error : " + std::to_string(BtInitError));
    // The login already stands here, so this early return has to end it itself.
    HostLogout("");
    return kMailExitDatabase;
  }

  PktDebugEnabled = run.Opt.PktTrace;
  // The polls the scan queues take their cost and line from the nodelist.
  InstallNodelistLookup();

  {
    // The inner block ends the life of the databases before BtInitStop is called for the engine
    // they use.
    std::unique_ptr<TNBBase> nodes;
    std::unique_ptr<TMailEchoBase> echoes;
    std::unique_ptr<TEchoLinkBase> links;
    if (!OpenDatabases(run, nodes, echoes, links)) {
      // No return here: the cleanup below serves this path too, including databases that did open.
      rc = kMailExitDatabase;
    } else {
      // A failed command does not stop the next, and a later success does not reset rc: TOSS
      // failing and SCAN succeeding still exits with kMailExitCommand.
      if (run.Opt.Toss && !Guarded("TOSS", [&] { return RunToss(run); })) rc = kMailExitCommand;
      if (run.Opt.Scan && !Guarded("SCAN", [&] { return RunScan(run); })) rc = kMailExitCommand;
      if (run.Opt.PassThru && !Guarded("PASSTHRU", [&] { return RunPassthru(run); })) rc = kMailExitCommand;
      // A scheduler learns that mail waits for the operator.
      if (rc == kMailExitDone && run.NetmailKept > 0) rc = kMailExitMailKept;
    }
    // Freed in the reverse order of their creation.
    run.LinkBase = nullptr;
    // The borrowed pointers are cleared before their objects go, so run never points at a freed
    // database.
    run.EchoBase = nullptr;
    run.NodeBook = nullptr;
    links.reset();
    echoes.reset();
    nodes.reset();
  }
  BtInitStop();
  // The context can be gone by now, for instance when EnsureHostContext could not renew it; then
  // there is nothing to log out.
  if (GetBrakkenThreadContext()) HostLogout("");
  return rc;
}

// mailrun: one kzmail run: start-up (configuration, host, database engine,
// databases), the commands TOSS, SCAN and PASSTHRU in that order, and the
// shut-down that also runs when a command fails.
#pragma once
#include <memory>
#include <string>

#include "common/cfglib.h"
#include "console/kzmail/mailopts.h"

class TNBBase;
class TMailEchoBase;
class TEchoLinkBase;

// Exit codes of kzmail. A command whose engine ran to its end is done, whatever
// it found in the mail (bad packets go to bad mail as usual).
enum : int {
  kMailExitDone = 0,
  kMailExitNoConfig = 1,   // no readable KZCFG.STD in ROOT/SYSTEM
  kMailExitNoHost = 2,     // the host login failed
  kMailExitDatabase = 3,   // the database engine or a database did not open
  kMailExitCommand = 4,    // a command ended in an error
  kMailExitMailKept = 5,   // done, but netmail was kept for the operator (no netmail conference)
};

// What the commands share during one run.
struct TMailRun {
  TMailSettings Opt;
  std::string SysDir;  // ROOT/SYSTEM/
  TKZConfig Cfg{};
  TNBBase* NodeBook = nullptr;
  TMailEchoBase* EchoBase = nullptr;
  TEchoLinkBase* LinkBase = nullptr;
  int32_t NetmailKept = 0;  // netmail TOSS could not post and kept for the operator
};

// The three commands; false when the command ended in an error (said in the log).
bool RunToss(TMailRun& run);
bool RunScan(TMailRun& run);
bool RunPassthru(TMailRun& run);

// A command that goes on using the host after an earlier one left the thread
// without a host context (a post may log it out) logs it in again. False,
// with the reason on the console and in the log, when that fails.
bool EnsureHostContext();

// The whole program; returns the exit code.
int KzMailMain(int argc, char** argv);

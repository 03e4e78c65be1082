/*
 * Carries out the command line of a tool that lists or stops a fixed set of programs through their
 * windows. Run picks one command and turns its outcome into an exit code. The stop commands go
 * through StopAndReport to StopApp, which asks the program's window for agreement and only then
 * tells it to shut down. Programs are found by window class within this process's own installation
 * root, so copies in another root are not reached.
 */
#include "startup/kzcmd.h"

#include <cctype>
#include <cstdio>

#include "common/cmdlib.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace kzcmd {

// The row with the empty program name ends every loop over this table, so it must stay last and
// new programs go above it.
const TExecClass TExecClassTable[3] = {
    {"TKZOnlineControllerForm", "KZONLINE"},
    {"TProcessServerForm", "KZECHO"},
    {"", ""},
};

namespace {

const char* const kUsage =
    "KZCMD v1.1 - KZ/WIN Command Notification\n"
    "syntax: KZCMD /command [exename]\n"
    "\n"
    "commands:\n"
    "\n"
    "/LIST                - display names of kz applications\n"
    "/STOP [exename]      - send shutdown command to exename\n"
    "/STOPALL             - send shutdown to kz applications\n"
    "/Q                   - quiet mode\n"
    "\n"
    "exit codes: 0 done (the list, every program asked agreed to stop, or this\n"
    "text asked for); 1 a program did not agree or does not run (its line says\n"
    "FALSE); 2 parameters without a command, or a switch it does not take (this\n"
    "text).\n";

enum ExitCode { kAccepted = 0, kRefused = 1, kUnknownCommand = 2 };

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast keeps bytes above 127 from reaching toupper as negative values, for which its
    // behavior is undefined.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Stops one program and writes its result line; false when it did not agree.
bool StopAndReport(const std::string& className, const std::string& programName, bool quiet, std::ostream& out,
                   std::ostream& err) {
  std::string problem;
  const bool ok = StopApp(className, &problem);
  // Problems go to err even in quiet mode, which drops only the result line.
  if (!problem.empty()) err << "kzcmd: " << (programName.empty() ? "(no name)" : programName) << ": " << problem << "\n";
  if (!quiet) out << "App \"" << programName << "\" Shutdown = " << (ok ? "TRUE" : "FALSE") << "\n";
  return ok;
}

}  // namespace

plat::HWND FindAppWindow(const std::string& className) { return plat::FindWindow(className); }

bool StopApp(const std::string& className, std::string* problem) {
  if (className.empty()) return false;  // a program KZCMD does not know
  plat::HWND window = FindAppWindow(className);
  if (!window) {
    // No window of that class: the program is not running. Anything else
    // (a runtime directory refused, a window of another user) is said.
    if (problem && plat::GetLastError() != plat::ERROR_INVALID_WINDOW_HANDLE) *problem = plat::WinMsgProblemText();
    return false;
  }
  intptr_t answer = 0;
  // The query has no time limit, so a living window that never answers holds up this call and the
  // rest of a /STOPALL run. The shutdown message further down waits at most 10 seconds.
  if (!plat::SendMessageTimeout(window, WM_SHUTDOWNQUERY, 0, 0, plat::kInfiniteTimeout, &answer)) {
    if (problem) *problem = "no answer to the shutdown query: " + plat::WinMsgProblemText();
    return false;
  }
  // Only exactly 1 is agreement: after 0 or 2 no shutdown message is sent and problem stays empty.
  if (answer != 1) return false;
  // The program may close while it handles this; it agreed, which is the result.
  plat::SendMessage(window, WM_SHUTDOWNNOW, 0, 0);
  return true;
}

// Ignores case, so "kzecho" gives "TProcessServerForm". An unlisted name gives an empty class,
// which StopApp turns into false, ending in a FALSE line and exit code 1.
std::string ClassOfApp(std::string_view programName) {
  for (const TExecClass* e = TExecClassTable; e->programName[0]; ++e) {
    if (EqualsNoCase(e->programName, programName)) return e->className;
  }
  return {};
}

int Run(std::ostream& out, std::ostream& err) {
  if (HelpRequested(true)) {
    out << kUsage;
    return kAccepted;
  }
  if (const std::string problem = UnknownSwitchProblem({{"/?"}, {"--HELP"}, {"/Q"}, {"/LIST"}, {"/STOPALL"}, {"/STOP"}});
      !problem.empty()) {
    err << "kzcmd: " << problem << "\n";
    out << kUsage;
    return kUnknownCommand;
  }
  const bool quiet = HasParam("/Q");
  uint8_t index = 0;
  if (FindParam("/LIST", 0, index)) {
    for (const TExecClass* e = TExecClassTable; e->programName[0]; ++e) {
      char line[128];
      std::snprintf(line, sizeof line, "%-20s %s\n", e->programName, e->className);
      out << line;
    }
    return kAccepted;
  }
  if (FindParam("/STOPALL", 0, index)) {
    bool all = true;
    for (const TExecClass* e = TExecClassTable; e->programName[0]; ++e) {
      // A refusal is remembered but does not end the loop, so the remaining programs are still
      // asked.
      if (!StopAndReport(e->className, e->programName, quiet, out, err)) all = false;
    }
    return all ? kAccepted : kRefused;
  }
  if (FindParam("/STOP", 0, index)) {
    const std::string name = JoinParams(static_cast<uint8_t>(index + 1));
    return StopAndReport(ClassOfApp(name), name, quiet, out, err) ? kAccepted : kRefused;
  }
  out << kUsage;
  return kUnknownCommand;
}

}  // namespace kzcmd

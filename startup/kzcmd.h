// kzcmd: asks the suite's resident programs to shut down, for batch files,
// schedulers and installers. A program is found by the window class of its
// main window among the windows of this installation, the one whose root is
// the current directory (a window of another user or of another installation
// is never found; kzonline --headless registers the class without a window);
// it is asked with
// WM_SHUTDOWNQUERY, and only when it answers 1 is it told WM_SHUTDOWNNOW.
// The data processor answers the query only when its active run has ended,
// so the question waits for as long as the window lives.
//
// Exit codes: 0 when every requested stop was accepted (and for /LIST and the
// usage text asked for), 1 when any program refused or was not running, 2 for
// a command line without a known command.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/winmsg.h"

namespace kzcmd {

// May the program shut down? The answer 1 means yes.
constexpr uint32_t WM_SHUTDOWNQUERY = plat::WM_USER + 1111;  // 0x857
// Shut down now; sent only after the answer 1.
constexpr uint32_t WM_SHUTDOWNNOW = plat::WM_USER + 1112;  // 0x858

struct TExecClass {
  const char* className;
  const char* programName;
};
// The programs KZCMD knows, in /STOPALL order; ended by the entry whose
// program name is empty.
extern const TExecClass TExecClassTable[3];

// The top-level window of CLASSNAME, or an empty handle.
plat::HWND FindAppWindow(const std::string& className);
// Asks the window of CLASSNAME to shut down: true when it answered 1 and was
// then told to shut down now. A missing window or any other answer gives false.
// PROBLEM (when given) receives what went wrong beyond "not running".
bool StopApp(const std::string& className, std::string* problem = nullptr);
// The class of the first table entry whose program name equals PROGRAMNAME
// without regard to case; empty when none does.
std::string ClassOfApp(std::string_view programName);

// The program: reads the command line recorded by CmdLineInit, writes the
// usage, list or result lines to OUT and problems to ERR; the exit code.
int Run(std::ostream& out, std::ostream& err);

}  // namespace kzcmd

// cmdlib: how the suite's programs read their command-line switches.
//
// The unit works on the process's parameter list, recorded once by CmdLineInit
// from main's argc/argv (parameter 0, the program itself, is never examined).
// Switches are compared upper-cased, so "/auto" matches "/AUTO"; callers give
// their switch texts in upper case with "/" as written. On Linux a parameter
// that starts with "-" followed by a letter is read as the same switch with
// "/" ("-auto" is "/AUTO"), the usual form on this platform.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Records the process's parameters (argv[0] included). Programs call it first
// thing in main; tests call it to set up a command line.
void CmdLineInit(int argc, const char* const* argv);
void CmdLineInit(const std::vector<std::string>& argv);

// Number of parameters after the program name, and parameter I (0 = the
// program, empty when out of range), as typed.
int CmdParamCount();
std::string CmdParamStr(int index);

// True when the parameter is a switch: it starts with "/", or with "-" and a
// letter or "?".
bool IsSwitchParam(std::string_view param);

// True when parameter 1 is exactly "-?", "/?" or "?" (as typed) or "--help", or
// when NoParamsMeansHelp is set and there are no parameters.
bool HelpRequested(bool noParamsMeansHelp);

// True when any parameter, upper-cased (a leading "-" read as "/"), equals Switch.
bool HasParam(std::string_view switchText);

// Index := 0, then for each parameter 1 .. ParamCount (at most 255): the
// parameter upper-cased (a leading "-" read as "/") and cut to its first
// MatchLength characters (0 means 80) is compared with Switch; the first equal
// one gives Index := its position and true. A caller that wants the value after
// a switch reads parameter Index + 1.
bool FindParam(std::string_view switchText, uint8_t matchLength, uint8_t& index);

// An on/off switch such as "/SS", "/SS+", "/SS-": the first parameter whose
// first MatchLength characters (0 means 80), upper-cased, equal Switch
// (upper-cased) gives true, or false when the character after them is "-". No
// such parameter gives Default.
bool FindParamOnOff(std::string_view switchText, uint8_t matchLength, bool defaultValue);

// One switch a program takes, for UnknownSwitchProblem: its text as FindParam
// compares it (upper case: "/Q", "--COMPILE"), and the parameters after it that
// are its value as typed even when they look like a switch (a path starts with
// "/"): Values of them, or with Values -1 every one, either way ending at the
// next known switch. Prefix: Text may be followed by more characters ("/SS" for "/SS+").
struct TKnownSwitch {
  std::string_view Text;
  int Values = 0;
  bool Prefix = false;
};

// "unknown switch /X" for the first parameter that looks like a switch
// (IsSwitchParam) and is none of Known, named as typed; empty when every switch
// is known. A program that reads its switches with FindParam passes the ones
// it reads and refuses the command line with this text, so a mistyped switch
// never runs the program as if it were absent.
std::string UnknownSwitchProblem(const std::vector<TKnownSwitch>& known);
// For the window programs, once QApplication has taken its own options out of
// argc/argv: records what is left (CmdLineInit) and answers true when every
// switch is known; otherwise says "<Program>: unknown switch X (see <Program>
// --help)" on standard error and answers false.
bool WindowSwitchesKnown(const char* program, int argc, char** argv, const std::vector<TKnownSwitch>& known);

// The parameters from StartIndex on, separated by one blank, up to (not
// including) the first switch parameter. No parameters give an empty text.
std::string JoinParams(uint8_t startIndex);
void JoinParams(uint8_t startIndex, std::string& text);
// The name the mail engine's programs use for JoinParams.
void JoinParamsFrom(uint8_t startIndex, std::string& text);

// Takes the values of SWITCH (each parameter after it up to the next switch, as
// JoinParams reads them; every time the switch is given) out of the process's
// argument memory, which /proc shows every local user: ARGV's entries then point
// at copies that only this process sees, and this unit's own record of the
// parameters is kept. For secrets given on the command line ("/PWD"). The number
// of parameters taken out.
int ConcealSwitchValues(std::string_view switchText, int argc, char** argv);

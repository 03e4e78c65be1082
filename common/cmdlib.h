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

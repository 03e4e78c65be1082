/*
 * Keeps one process-wide copy of the command line and answers every question about switches from
 * it. CmdLineInit fills the copy; until it has run, the list is empty, so counts are 0 and lookups
 * find nothing. The lookups take a snapshot through Params and bring each parameter into one
 * spelling with SwitchForm before comparing. ConcealSwitchValues is the exception: it walks the
 * argv it is given, because that memory is what it has to change.
 */
#include "common/cmdlib.h"

#include <cstdio>
#include <mutex>

#include "common/strlib.h"
#include "platform/process.h"

namespace {

// Set once at program start; the mutex makes a test's re-initialisation safe
// against a reader on another thread.
std::mutex gMutex;
std::vector<std::string> gParams;  // [0] is the program

// Returns a copy, so callers can walk the list without holding the lock while another thread
// replaces it.
std::vector<std::string> Params() {
  std::lock_guard lock(gMutex);
  return gParams;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The form a parameter is compared in: upper-cased, a "-" switch read as "/".
std::string SwitchForm(std::string_view param) {
  std::string s = StrUpCase(param);
  // "-auto" becomes "/AUTO", but "-", "-5" and "--help" keep their dashes, so a negative number is
  // not taken for a switch.
  if (s.size() > 1 && s[0] == '-' && (IsAsciiLetter(s[1]) || s[1] == '?')) s[0] = '/';
  return s;
}

// FindParam reports the position in a uint8_t, and 255 is the last one that fits.
constexpr size_t kMaxParamsLooked = 255;
constexpr size_t kDefaultMatchLength = 80;

}  // namespace

void CmdLineInit(int argc, const char* const* argv) {
  std::vector<std::string> p;
  // A null entry is stored as an empty text so that later positions still match argv.
  for (int i = 0; i < argc; ++i) p.emplace_back(argv[i] ? argv[i] : "");
  // The other overload takes the lock; taking it here as well would deadlock, as std::mutex is not
  // recursive.
  CmdLineInit(p);
}

void CmdLineInit(const std::vector<std::string>& argv) {
  std::lock_guard lock(gMutex);
  gParams = argv;
}

int CmdParamCount() {
  std::lock_guard lock(gMutex);
  // The empty test comes first because size() - 1 would wrap around on an unsigned zero.
  return gParams.empty() ? 0 : static_cast<int>(gParams.size() - 1);
}

std::string CmdParamStr(int index) {
  std::lock_guard lock(gMutex);
  if (index < 0 || static_cast<size_t>(index) >= gParams.size()) return {};
  return gParams[static_cast<size_t>(index)];
}

bool IsSwitchParam(std::string_view param) {
  if (param.empty()) return false;
  if (param[0] == '/') return true;
  return param[0] == '-' && param.size() > 1 && (IsAsciiLetter(param[1]) || param[1] == '?' || param[1] == '-');
}

bool HelpRequested(bool noParamsMeansHelp) {
  std::vector<std::string> p = Params();
  if (p.size() < 2) return noParamsMeansHelp;
  const std::string& first = p[1];
  return first == "-?" || first == "/?" || first == "?" || first == "--help";
}

bool HasParam(std::string_view switchText) {
  std::vector<std::string> p = Params();
  // The switch text is compared as given, so a lower-case one never matches. The whole parameter
  // must be equal, and there is no limit of 255 here.
  for (size_t i = 1; i < p.size(); ++i)
    if (SwitchForm(p[i]) == switchText) return true;
  return false;
}

bool FindParam(std::string_view switchText, uint8_t matchLength, uint8_t& index) {
  index = 0;
  std::vector<std::string> p = Params();
  const size_t len = matchLength == 0 ? kDefaultMatchLength : matchLength;
  for (size_t i = 1; i < p.size() && i <= kMaxParamsLooked; ++i) {
    std::string s = SwitchForm(p[i]);
    // With a match length of 3, "/ssx" is cut to "/SS" and matches "/SS"; a switch text longer
    // than the cut can never match.
    if (s.size() > len) s.resize(len);
    if (s == switchText) {
      index = static_cast<uint8_t>(i);
      return true;
    }
  }
  return false;
}

bool FindParamOnOff(std::string_view switchText, uint8_t matchLength, bool defaultValue) {
  const std::string wanted = StrUpCase(switchText);
  const size_t len = matchLength == 0 ? kDefaultMatchLength : matchLength;
  std::vector<std::string> p = Params();
  for (size_t i = 1; i < p.size() && i <= kMaxParamsLooked; ++i) {
    const std::string s = SwitchForm(p[i]);
    if (s.substr(0, len) != wanted) continue;
    // With "/SS" and length 3, "/SS-" has "-" at index 3 and gives false, while "/SS" and "/SS+"
    // give true. With length 0 the text is compared up to 80 characters, so "/SS-" does not match
    // "/SS" at all.
    return !(s.size() > len && s[len] == '-');
  }
  return defaultValue;
}

std::string UnknownSwitchProblem(const std::vector<TKnownSwitch>& known) {
  // The first fitting entry wins, so a short prefix entry placed early also claims longer switches
  // that start with it.
  auto find = [&](const std::string& param) -> const TKnownSwitch* {
    const std::string s = SwitchForm(param);
    for (const TKnownSwitch& k : known)
      if (s == k.Text || (k.Prefix && s.starts_with(k.Text))) return &k;
    return nullptr;
  };
  std::vector<std::string> p = Params();
  for (size_t i = 1; i < p.size(); ++i) {
    if (!IsSwitchParam(p[i])) continue;
    const TKnownSwitch* k = find(p[i]);
    if (!k) return "unknown switch " + p[i];
    // Its value, taken as typed up to the next known switch.
    for (int n = 0; (k->Values < 0 || n < k->Values) && i + 1 < p.size(); ++n) {
      // For a switch with one value, "/F /tmp/x /Q" takes "/tmp/x" although it looks like a
      // switch, because it is not a known one; "/Q" is then checked in its turn.
      if (IsSwitchParam(p[i + 1]) && find(p[i + 1])) break;
      ++i;
    }
  }
  return {};
}

bool WindowSwitchesKnown(const char* program, int argc, char** argv, const std::vector<TKnownSwitch>& known) {
  CmdLineInit(argc, argv);
  const std::string problem = UnknownSwitchProblem(known);
  if (problem.empty()) return true;
  std::fprintf(stderr, "%s: %s (see %s --help)\n", program, problem.c_str(), program);
  return false;
}

void JoinParams(uint8_t startIndex, std::string& text) {
  text.clear();
  std::vector<std::string> p = Params();
  // Index 0 is raised to 1, so the program name is never joined.
  for (size_t i = startIndex < 1 ? 1 : startIndex; i < p.size(); ++i) {
    if (IsSwitchParam(p[i])) break;
    text += p[i];
    text += ' ';
  }
  if (!text.empty()) text.pop_back();
}

std::string JoinParams(uint8_t startIndex) {
  std::string s;
  JoinParams(startIndex, s);
  return s;
}

void JoinParamsFrom(uint8_t startIndex, std::string& text) { JoinParams(startIndex, text); }

int ConcealSwitchValues(std::string_view switchText, int argc, char** argv) {
  int concealed = 0;
  bool inValue = false;
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    if (IsSwitchParam(argv[i])) {
      // Each switch decides anew whether the parameters after it are values to conceal, so a
      // repeated switch is handled every time.
      inValue = SwitchForm(argv[i]) == switchText;
    } else if (inValue && plat::ConcealArgument(argv[i])) {
      ++concealed;
    }
  }
  return concealed;
}

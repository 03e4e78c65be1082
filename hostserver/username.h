// The host's rule for a user name, kept by every way a user is made or
// renamed (the seed, AddNewUser and UpdateUser, `qohost user add`): a name is
// what a login dialog can type, so it holds something other than blanks and
// no control character (a TAB is one). Names that differ only in blanks or
// in case are one name: the host keeps a name in its canonical form and looks
// every name up in that form, without regard to case.
#pragma once
#include <cctype>
#include <string>

namespace qohost {

// NAME without leading and trailing blanks, each run of blanks inside one blank.
inline std::string CanonicalUserName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Whether two texts name the same user.
inline bool SameUserName(const std::string& a, const std::string& b) {
  const std::string x = CanonicalUserName(a), y = CanonicalUserName(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i]))) return false;
  return true;
}

// Empty when NAME may name a user, else why it may not.
inline std::string UserNameProblem(const std::string& name) {
  if (name.empty()) return "a user name may not be empty";
  if (name.find_first_not_of(' ') == std::string::npos) return "a user name may not be blanks only";
  for (char c : name) {
    if (c == '\t') return "a user name may not hold a TAB";
    if (static_cast<unsigned char>(c) < 32 || c == 127) return "a user name may not hold a control character";
  }
  return {};
}

}  // namespace qohost

// The host's rule for a user name, kept by every way a user is made or
// renamed (the seed, AddNewUser and UpdateUser, `qohost user add`): a name is
// what a login dialog can type, so it holds something other than blanks and
// no control character (a TAB is one).
#pragma once
#include <string>

namespace qohost {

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

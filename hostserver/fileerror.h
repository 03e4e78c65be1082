// The text of a failed file operation of the message store: what was done,
// the file and the system's reason (errno as the call left it).
#pragma once
#include <cerrno>
#include <cstring>
#include <string>

namespace qohost {

inline std::string FileError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace qohost

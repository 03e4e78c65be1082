/*
 * Asks the system for the host, user and executable names, and derives directories from the
 * executable's path. Nothing is cached, so each call asks afresh. A failed host or executable
 * lookup yields an empty string with the thread's last error set, and the directory functions pass
 * that emptiness on.
 */
#include "platform/names.h"

#include <sys/stat.h>

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/errors.h"
#include "platform/lasterror.h"

namespace plat {

namespace {
constexpr size_t kComputerNameLen = 15;
}

std::string ComputerNameOf(const std::string& hostName) {
  std::string name = hostName.substr(0, hostName.find('.'));
  if (name.size() > kComputerNameLen) name.resize(kComputerNameLen);
  return name;
}

std::string ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so a truncated name is still terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) {
    SetLastErrorFromErrno(errno);
    return {};
  }
  return ComputerNameOf(buf);
}

std::string UserName() {
  uid_t uid = getuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes serve then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  // A missing entry also returns 0, but with res null, so both are tested.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name && *res->pw_name) {
    return res->pw_name;
  }
  return "uid " + std::to_string(uid);
}

std::string ProgramPath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      return {};
    }
    // readlink reports no truncation, so a completely filled buffer may hold a cut path and is
    // doubled for another try.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramDir() {
  std::string p = ProgramPath();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

std::string ProgramName() {
  std::string p = ProgramPath();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {
// "/opt/kz/bin/" + SUB -> "/opt/kz/SUB" when that folder exists; empty when it
// does not, or when the program's directory is unknown or "/".
std::string BesideProgramDir(const char* sub) {
  std::string dir = ProgramDir();
  if (dir.size() < 2) return {};
  // With the trailing slash gone, "/opt/kz/bin" splits before "bin" and leaves "/opt/kz/".
  dir.pop_back();
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string path = dir.substr(0, slash + 1) + sub;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return path;
}
}  // namespace

std::string InstalledShareDir() { return BesideProgramDir("share/kz/"); }

std::string ProgramLibraryDir() { return BesideProgramDir("lib/"); }

std::string HashName(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  // Unsigned, so bytes above 127 don't sign-extend into the hash's upper bits.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return name;
}

}  // namespace plat

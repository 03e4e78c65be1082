#include "startup/proclist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The file name after the last '/'.
std::string_view LeafOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable's file name of process DIR (a directory of /proc, opened
// relative to PROCFD), else that of its first argument; empty when neither
// can be read (a zombie, or a process that ended meanwhile).
std::string NameOf(int procFd, const char* dir) {
  std::string link = std::string(dir) + "/exe";
  char buf[4096];
  ssize_t n = readlinkat(procFd, link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    std::string_view path(buf, static_cast<size_t>(n));
    // A program file replaced or removed while it runs still names the program.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return std::string(LeafOf(path));
  }
  std::string cmdline = std::string(dir) + "/cmdline";
  int fd = openat(procFd, cmdline.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return {};
  buf[n] = 0;
  return std::string(LeafOf(std::string_view(buf, std::strlen(buf))));
}

// The working directory of process DIR; empty when it cannot be read.
std::string CwdOf(int procFd, const char* dir) {
  const std::string link = std::string(dir) + "/cwd";
  char buf[4096];
  const ssize_t n = readlinkat(procFd, link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// DIR with symbolic links resolved and no trailing "/"; as given when it
// cannot be resolved.
std::string CanonicalDir(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf)) return buf;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

}  // namespace

std::string ProcessNameKey(std::string_view name) {
  size_t dot = name.find('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

TProcessMonitor::TProcessMonitor() {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(proc, closedir);
  const int procFd = dirfd(proc);
  const uid_t me = geteuid();
  while (dirent* e = readdir(proc)) {
    const char* d = e->d_name;
    if (!std::isdigit(static_cast<unsigned char>(d[0]))) continue;
    char* end = nullptr;
    long pid = std::strtol(d, &end, 10);
    if (*end || pid <= 0) continue;
    // The owner of /proc/PID is the process's effective user.
    struct stat st;
    if (fstatat(procFd, d, &st, 0) != 0 || st.st_uid != me) continue;
    std::string name = NameOf(procFd, d);
    if (name.empty()) continue;
    entries_.push_back({static_cast<pid_t>(pid), std::move(name), CwdOf(procFd, d)});
  }
}

TProcessMonitor::TProcessMonitor(std::vector<Entry> entries) : entries_(std::move(entries)) {}

bool TProcessMonitor::IsRunning(std::string_view programName) { return IsRunning(programName, ""); }

bool TProcessMonitor::IsRunning(std::string_view programName, const std::string& dir) {
  if (programName.empty()) return false;
  const std::string want = ProcessNameKey(programName);
  if (want.empty()) return false;  // ".EXE" names no program
  const std::string root = dir.empty() ? std::string() : CanonicalDir(dir);
  for (const Entry& e : entries_) {
    if (!root.empty() && e.cwd != root) continue;
    if (ProcessNameKey(e.name) == want) {
      current_ = e.name;
      return true;
    }
  }
  return false;
}

std::vector<std::string> CommandLineOf(pid_t pid) {
  std::vector<std::string> args;
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    args.emplace_back(bytes, at, end - at);
    at = end + 1;
  }
  return args;
}

bool IsProgramRunning(std::string_view programName, const std::string& dir) {
  TProcessMonitor monitor;
  return monitor.IsRunning(programName, dir);
}

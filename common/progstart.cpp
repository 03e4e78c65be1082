#include "common/progstart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/execlib.h"
#include "common/qoserror.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

bool TProgramHandle::Wait(int TimeoutMs) {
  if (!proc_.Started()) return false;
  if (proc_.Ended()) return true;
  return proc_.Wait(TimeoutMs) == 0;
}

bool TProgramHandle::GetExitCode(int& Code) const {
  if (!proc_.Started() || !proc_.Ended() || proc_.ExitCode() < 0) return false;
  Code = proc_.ExitCode();
  return true;
}

TProgramHandle StartProgram(const std::string& CommandLine, const std::vector<std::string>& Parameters,
                            bool Detached, int32_t /*ShowCommand*/, const std::string& WorkDir) {
  TProgramHandle h;
  std::vector<std::string> argv{CommandLine};
  argv.insert(argv.end(), Parameters.begin(), Parameters.end());
  std::vector<std::string> resolved;
  if (const uint32_t rc = plat::ResolveCommand(argv, ExecSearch(), &resolved)) {
    h.startError_ = rc;
    plat::SetLastError(rc);
    return h;
  }
  h.path_ = resolved[0] == "/bin/sh" && resolved.size() > 1 ? resolved[1] : resolved[0];
  plat::SpawnOptions options;
  options.detached = Detached;
  options.workDir = WorkDir;
  h.startError_ = h.proc_.Start(resolved, options);
  plat::SetLastError(h.startError_);
  return h;
}

std::string StartErrorText(uint32_t Error) {
  return "error " + std::to_string(Error) + " (" + Win32ErrorText(Error) + ")";
}

// ---- the private temporary directory -----------------------------------------

std::string TempBaseDir() {
  for (const char* name : {"TEMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "/tmp";
}

namespace {

std::string BaseWithoutSlash() {
  std::string base = TempBaseDir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// Holds the base directory's lock: a directory is made and locked, or swept,
// under it, so a sweep never takes one between its making and its lock.
class TBaseLock {
 public:
  explicit TBaseLock(const std::string& base) : fd_(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~TBaseLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TBaseLock(const TBaseLock&) = delete;
  TBaseLock& operator=(const TBaseLock&) = delete;

 private:
  int fd_;
};

}  // namespace

bool TPrivateTempDir::Create(const std::string& Stem, std::string* Why) {
  Remove();
  const std::string base = BaseWithoutSlash();
  std::string tmpl = base + "/" + Stem + ".XXXXXX";
  TBaseLock held(base);
  // mkdtemp makes the directory mode 0700 and never takes an existing name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    if (Why) *Why = "cannot make a private directory in " + base + ": " + plat::WinErrorText(plat::WinErrorFromErrno(errno));
    return false;
  }
  // Locked for as long as this run has it (the lock ends with the process):
  // the mark by which the next run tells a killed run's directory.
  lockFd_ = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    ::rmdir(tmpl.c_str());
    if (Why) *Why = "cannot lock the private directory " + tmpl + ": " + plat::WinErrorText(plat::WinErrorFromErrno(err));
    return false;
  }
  path_ = tmpl + "/";
  return true;
}

bool TPrivateTempDir::Remove() {
  if (path_.empty()) return true;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  const bool gone = !std::filesystem::exists(path_, ec);
  path_.clear();
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  return gone;
}

int TPrivateTempDir::RemoveDeadDirs(const std::string& Stem) {
  const std::string base = BaseWithoutSlash();
  const std::string prefix = Stem + ".";
  TBaseLock held(base);
  int removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    // mkdtemp's names only: the stem, a dot and six characters.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = base + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Its run holds the lock while it lives.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rec;
      std::filesystem::remove_all(path, rec);
      if (!rec) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

namespace {

TPrivateTempDir& ProgramTemp() {
  static TPrivateTempDir dir;
  return dir;
}

}  // namespace

// The static's destructor removes the directory at exit (a return from main
// or exit()).
bool InitProgramTemp(const std::string& Stem, std::string* Why) { return ProgramTemp().Create(Stem, Why); }

const std::string& ProgramTempDir() { return ProgramTemp().Path(); }

void RemoveProgramTemp() { ProgramTemp().Remove(); }

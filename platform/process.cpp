#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/sanitizers.h"

extern char** environ;

namespace plat {
namespace {

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the system calls are direct.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

uint32_t Fail(uint32_t code) noexcept {
  SetLastError(code);
  return code;
}

// The extension of the last path element, with its dot ("" when none).
std::string_view ExtensionOf(std::string_view path) noexcept {
  size_t slash = path.find_last_of('/');
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = leaf.find_last_of('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : leaf.substr(dot);
}

bool Usable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return IsShellScript(path) || access(path.c_str(), X_OK) == 0;
}

// Looks for the relative name REL (which may hold directories) below DIR: exact
// first, then each element without regard to case.
std::optional<std::string> FindBelow(const std::string& dir, std::string_view rel) {
  std::string cur = dir;
  while (!cur.empty() && cur.size() > 1 && cur.back() == '/') cur.pop_back();
  std::string exact = cur + "/" + std::string(rel);
  if (Usable(exact)) return exact;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (!part.empty()) {
      auto found = FindNameNoCase(cur, part);
      if (!found) return std::nullopt;
      cur += "/" + *found;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (Usable(cur)) return cur;
  return std::nullopt;
}

// The names a configured program name may stand for, in the order tried.
std::vector<std::string> Candidates(std::string_view name) {
  std::vector<std::string> out{std::string(name)};
  std::string_view ext = ExtensionOf(name);
  if (NameEqualsNoCase(ext, ".exe") || NameEqualsNoCase(ext, ".com")) {
    out.emplace_back(name.substr(0, name.size() - ext.size()));
  } else if (ext.empty()) {
    for (const char* e : {".BAT", ".CMD", ".sh"}) out.push_back(std::string(name) + e);
  }
  return out;
}

// What the child does before it runs the program: posix_spawn's file
// actions and attributes as Process::Start sets them.
struct ChildSetup {
  int devnull = -1;       // becomes standard input
  int out = -1;           // becomes standard output and error
  int inheritFd = -1;     // kept at its number
  int closeFrom = 3;      // every other descriptor from here on is closed
  const char* workDir = nullptr;
  bool detached = false;  // a session of its own
  int umask = -1;
};

struct ChildStart {
  char* const* args;
  const ChildSetup* setup;
  int report;  // the write end of the report pipe
};

// The child's side of ForkExec, on a stack of its own in the parent's memory:
// only system calls, nothing the parent could see changed.
int ChildMain(void* arg) {
  const ChildStart& a = *static_cast<const ChildStart*>(arg);
  const ChildSetup& setup = *a.setup;
  const auto fail = [&] {
    const int e = errno;
    ssize_t ignored = write(a.report, &e, sizeof e);
    (void)ignored;
    _exit(127);
  };
  if (setup.detached && setsid() < 0) fail();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Onto itself a descriptor only loses its close-on-exec, as in a spawn.
  const auto place = [&](int from, int to) {
    if ((from == to ? fcntl(to, F_SETFD, 0) : dup2(from, to)) < 0) fail();
  };
  if (setup.devnull >= 0) place(setup.devnull, 0);
  if (setup.out >= 0) {
    place(setup.out, 1);
    place(setup.out, 2);
  }
  if (setup.inheritFd >= 0) {
    if (fcntl(setup.inheritFd, F_SETFD, 0) < 0) fail();
    for (int fd = 3; fd < setup.inheritFd; ++fd)
      if (fd != a.report) close(fd);
  }
  // Every other descriptor goes; the report pipe closes itself at the exec.
  const auto closeRange = [](int lo, unsigned hi) {
    if (syscall(SYS_close_range, lo, hi, 0) == 0) return;
    struct rlimit lim {};
    const unsigned top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 1u << 20 ? unsigned(lim.rlim_cur) : 1u << 16;
    for (unsigned fd = unsigned(lo); fd <= std::min(hi, top); ++fd) close(int(fd));
  };
  if (setup.closeFrom < a.report) closeRange(setup.closeFrom, unsigned(a.report - 1));
  closeRange(std::max(setup.closeFrom, a.report + 1), ~0U);
  if (setup.workDir && chdir(setup.workDir) < 0) fail();
  if (setup.umask >= 0) umask(static_cast<mode_t>(setup.umask));
  execve(a.args[0], a.args, environ);
  fail();
  return 127;
}

// The sanitizers' run-time libraries keep state of their own in the
// process's memory and update it in the calls a child makes before its exec
// (closing descriptors, setting handlers): a child that shares that memory
// would change the parent's. Their trees start children by fork.
constexpr bool kShareMemoryUntilExec = !plat::kAddressSanitizer && !plat::kThreadSanitizer;

// The child of START on a stack of its own in this process's memory; the
// calling thread waits until its exec or end. The PID, or -1 with errno set.
pid_t CloneUntilExec(ChildStart& start) {
  constexpr size_t kChildStack = 64 * 1024;
  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, keep;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &keep);
  const pid_t pid = clone(ChildMain, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &keep, nullptr);
  munmap(stack, kChildStack);
  errno = cloneErr;
  return pid;
}

// Starts ARGS[0] with SETUP, for what posix_spawn cannot set (the umask). As
// posix_spawn does, the child shares the parent's memory until its exec
// (the calling thread waits for that; by fork in the sanitizers' trees): a fork would copy the page tables and
// make every page written meanwhile by the parent's other threads a copy.
// Signals stay blocked until the child has set every handler back, so that
// none of the parent's runs in the child. A step that fails sends its errno
// through a pipe. 0 and PID set, or the errno.
int ForkExec(char* const* args, const ChildSetup& setup, pid_t& pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0) return errno;
  // Above the standard descriptors, which the child replaces.
  for (int& fd : report) {
    if (fd >= 3) continue;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    close(fd);
    fd = high;
    if (high < 0) {
      for (int other : report)
        if (other >= 0) close(other);
      return e;
    }
  }
  ChildStart start{args, &setup, report[1]};
  if (!kShareMemoryUntilExec) {
    pid = fork();
    if (pid == 0) ChildMain(&start);
  } else {
    pid = CloneUntilExec(start);
  }
  const int startErr = errno;
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return startErr;
  }
  close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n <= 0) return 0;  // the exec closed the pipe: the program runs
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return err != 0 ? err : ECHILD;
}

uint32_t SpawnError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD: return ERROR_BAD_EXE_FORMAT;
    default: return WinErrorFromErrno(err);
  }
}

bool NeedsQuotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t") != std::string::npos;
}

}  // namespace

// ---- lookup -----------------------------------------------------------------

bool IsShellScript(std::string_view path) noexcept {
  std::string_view ext = ExtensionOf(path);
  return NameEqualsNoCase(ext, ".bat") || NameEqualsNoCase(ext, ".cmd") || NameEqualsNoCase(ext, ".sh");
}

std::optional<std::string> FindProgram(std::string_view name, const ProgramSearch& search) {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  auto candidates = Candidates(name);
  if (name.front() == '/') {
    for (auto& c : candidates)
      if (Usable(c)) {
        SetLastError(ERROR_SUCCESS);
        return c;
      }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  std::vector<std::string> dirs;
  if (!search.programDir.empty()) dirs.push_back(search.programDir);
  if (!search.toolDir.empty()) dirs.push_back(search.toolDir);
  if (search.usePath) {
    const char* path = getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view d = rest.substr(0, colon);
      // An empty or relative PATH entry would mean the current directory.
      if (!d.empty() && d.front() == '/') dirs.emplace_back(d);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto& dir : dirs) {
    if (dir.front() != '/') continue;  // never relative to the current directory
    for (auto& c : candidates)
      if (auto hit = FindBelow(dir, c)) {
        SetLastError(ERROR_SUCCESS);
        return hit;
      }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return std::nullopt;
}

uint32_t ResolveCommand(const std::vector<std::string>& argv, const ProgramSearch& search,
                        std::vector<std::string>* resolved) {
  resolved->clear();
  if (argv.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  auto program = FindProgram(argv[0], search);
  if (!program) return Fail(ERROR_FILE_NOT_FOUND);
  if (IsShellScript(*program)) resolved->push_back("/bin/sh");
  resolved->push_back(*program);
  resolved->insert(resolved->end(), argv.begin() + 1, argv.end());
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

// ---- command templates -------------------------------------------------------

size_t CommandLineLength(const std::vector<std::string>& argv) noexcept {
  size_t len = argv.empty() ? 0 : argv.size() - 1;
  for (auto& a : argv) len += a.size() + (NeedsQuotes(a) ? 2 : 0);
  return len;
}

uint32_t SplitCommandTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values,
                              std::vector<std::string>* argv, size_t maxLen) {
  argv->clear();
  std::string word;
  bool started = false;  // some part of an argument was seen
  bool keep = false;     // it holds text or quotes, so it stays even when empty
  bool quoted = false;
  auto finish = [&] {
    if (started && (keep || !word.empty())) argv->push_back(word);
    word.clear();
    started = keep = false;
  };
  size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      finish();
      ++i;
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < tmpl.size() && tmpl[i + 1] == '"') {
        word += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      started = keep = true;
      ++i;
      continue;
    }
    if (c == '%') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
        word += '%';
        started = keep = true;
        i += 2;
        continue;
      }
      const std::pair<const std::string, std::string>* best = nullptr;
      for (auto& kv : values) {
        if (kv.first.empty() || kv.first.size() > tmpl.size() - i - 1) continue;
        if (NameEqualsNoCase(tmpl.substr(i + 1, kv.first.size()), kv.first) &&
            (!best || kv.first.size() > best->first.size()))
          best = &kv;
      }
      if (best) {
        word += best->second;
        started = true;
        keep = keep || quoted;
        i += 1 + best->first.size();
        continue;
      }
    }
    word += c;
    started = keep = true;
    ++i;
  }
  if (quoted) {
    argv->clear();
    return Fail(ERROR_INVALID_PARAMETER);
  }
  finish();
  if (maxLen && CommandLineLength(*argv) > maxLen) {
    argv->clear();
    return Fail(ERROR_FILENAME_EXCED_RANGE);
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

// ---- Process -----------------------------------------------------------------

Process::~Process() { Reset(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    outFd_ = other.outFd_;
    ended_ = other.ended_;
    exitCode_ = other.exitCode_;
    termSignal_ = other.termSignal_;
    other.pid_ = other.pidfd_ = other.outFd_ = -1;
    other.ended_ = false;
    other.exitCode_ = -1;
    other.termSignal_ = 0;
  }
  return *this;
}

void Process::Reset() noexcept {
  if (outFd_ >= 0) close(outFd_);
  if (pidfd_ >= 0) close(pidfd_);
  if (pid_ > 0 && !ended_) {
    // Still running: it keeps running, and a background thread collects its end.
    pid_t pid = pid_;
    try {
      std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      // No thread to be had: the child stays a zombie until this process ends.
    }
  }
  pid_ = pidfd_ = outFd_ = -1;
  ended_ = false;
  exitCode_ = -1;
  termSignal_ = 0;
}

uint32_t Process::Start(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty() || (pid_ > 0 && !ended_)) return Fail(ERROR_INVALID_PARAMETER);
  if (options.detached && (options.inheritStdin || options.inheritFd >= 0)) return Fail(ERROR_INVALID_PARAMETER);
  Reset();
  int out[2] = {-1, -1};
  if (options.captureOutput && pipe2(out, O_CLOEXEC) < 0) return SetLastErrorFromErrno(errno);
  int devnull = -1;
  if (!options.inheritStdin) {
    devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
      int e = errno;
      if (out[0] >= 0) close(out[0]), close(out[1]);
      return SetLastErrorFromErrno(e);
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (devnull >= 0) posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  if (out[1] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  }
  int closeFrom = 3;
  if (options.inheritFd >= 0) {
    // dup2 onto itself clears close-on-exec in the child only.
    posix_spawn_file_actions_adddup2(&fa, options.inheritFd, options.inheritFd);
    // Below it nothing else may pass either (a close of a free number is ignored).
    for (int fd = 3; fd < options.inheritFd; ++fd) posix_spawn_file_actions_addclose(&fa, fd);
    closeFrom = std::max(3, options.inheritFd + 1);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, closeFrom);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = 0;
  if (options.childUmask >= 0) {
    ChildSetup setup;
    setup.devnull = devnull;
    setup.out = out[1];
    setup.inheritFd = options.inheritFd;
    setup.closeFrom = closeFrom;
    setup.workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
    setup.detached = options.detached;
    setup.umask = options.childUmask & 0777;
    rc = ForkExec(args.data(), setup, pid);
  } else {
    rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (devnull >= 0) close(devnull);
  if (out[1] >= 0) close(out[1]);
  if (rc != 0) {
    if (out[0] >= 0) close(out[0]);
    // A working directory that cannot be entered fails the start like a missing program.
    return Fail(SpawnError(rc));
  }
  pid_ = pid;
  outFd_ = out[0];
  pidfd_ = PidfdOpen(pid);
  if (pidfd_ < 0) {
    // Without a pidfd (old kernel) Wait falls back to polling waitpid.
    pidfd_ = -1;
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

uint32_t Process::Wait(int timeoutMs, const std::function<void(std::string_view)>& onOutput) {
  if (pid_ <= 0) return Fail(ERROR_INVALID_HANDLE);
  uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : GetTickCount64() + static_cast<uint64_t>(timeoutMs);
  char buf[4096];
  auto readOutput = [&]() -> bool {  // false at end of output
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      close(outFd_);
      outFd_ = -1;
      return false;
    }
    if (onOutput) onOutput(std::string_view(buf, static_cast<size_t>(n)));
    return true;
  };
  auto reap = [&](int options) -> bool {
    int st = 0;
    pid_t r = waitpid(pid_, &st, options);
    if (r < 0 && errno == ECHILD) {
      // Someone else collected it (SIGCHLD ignored): it has ended, status unknown.
      ended_ = true;
      return true;
    }
    if (r != pid_) return false;
    ended_ = true;
    if (WIFEXITED(st)) {
      exitCode_ = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      termSignal_ = WTERMSIG(st);
      exitCode_ = 128 + termSignal_;
    }
    return true;
  };
  while (!ended_) {
    if (reap(WNOHANG)) break;
    uint64_t now = GetTickCount64();
    if (now >= deadline) return Fail(ERROR_TIMEOUT);
    int slice = deadline == UINT64_MAX ? -1 : static_cast<int>(std::min<uint64_t>(deadline - now, 1 << 30));
    if (pidfd_ < 0) slice = slice < 0 ? 50 : std::min(slice, 50);
    pollfd fds[2];
    int n = 0;
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    int pr = poll(fds, static_cast<nfds_t>(n), slice);
    if (pr < 0 && errno != EINTR) return SetLastErrorFromErrno(errno);
    if (outFd_ >= 0 && pr > 0 && (fds[n - 1].revents & (POLLIN | POLLHUP | POLLERR))) readOutput();
  }
  // The child has ended: take the rest of its output. A grandchild that keeps
  // the pipe open does not hold the caller beyond a short grace.
  while (outFd_ >= 0) {
    pollfd p{outFd_, POLLIN, 0};
    int pr = poll(&p, 1, 100);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      close(outFd_);
      outFd_ = -1;
      break;
    }
    readOutput();
  }
  if (pidfd_ >= 0) {
    close(pidfd_);
    pidfd_ = -1;
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

uint32_t Process::Kill(bool hard) {
  if (pid_ <= 0 || ended_) return Fail(ERROR_INVALID_HANDLE);
  int sig = hard ? SIGKILL : SIGTERM;
  int rc = pidfd_ >= 0 ? PidfdSignal(pidfd_, sig) : kill(pid_, sig);
  if (rc < 0) return SetLastErrorFromErrno(errno);
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

uint32_t RunAndWait(const std::vector<std::string>& argv, const SpawnOptions& options, int timeoutMs,
                    int* exitCode, std::string* output) {
  *exitCode = -1;
  SpawnOptions opts = options;
  if (output) {
    output->clear();
    opts.captureOutput = true;
  }
  Process p;
  if (uint32_t rc = p.Start(argv, opts)) return rc;
  uint32_t rc = p.Wait(timeoutMs, [&](std::string_view s) {
    if (output) output->append(s);
  });
  if (rc == ERROR_SUCCESS) *exitCode = p.ExitCode();
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;  // the start succeeded; a wait that ended early shows as exit code -1
}

namespace {

// Start and end of the argument memory: fields 48 and 49 of /proc/self/stat.
bool ArgumentMemory(uintptr_t& start, uintptr_t& end) {
  FILE* f = std::fopen("/proc/self/stat", "re");
  if (!f) return false;
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The program name (field 2) is in parentheses and may hold blanks of its own.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  ++p;
  unsigned long long values[2] = {0, 0};
  for (int field = 3; field <= 49; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    char* after = nullptr;
    const unsigned long long v = std::strtoull(p, &after, 10);
    if (field == 48) values[0] = v;
    if (field == 49) values[1] = v;
    p = after && after != p ? after : p + std::strcspn(p, " ");
  }
  start = uintptr_t(values[0]);
  end = uintptr_t(values[1]);
  return start != 0 && end > start;
}

}  // namespace

bool InArgumentMemory(const char* text) {
  uintptr_t start = 0, end = 0;
  if (!text || !ArgumentMemory(start, end)) return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(text);
  return at >= start && at < end;
}

bool ConcealArgument(char*& arg) {
  if (!InArgumentMemory(arg)) return false;
  char* copy = strdup(arg);  // the process's for good: argv may be read at any time
  if (!copy) return false;
  std::memset(arg, '*', std::strlen(arg));
  arg = copy;
  return true;
}

}  // namespace plat

// Temporary folders of the benchmarks. A benchmark removes its folders itself
// when it ends normally; one interrupted at the terminal, stopped by a runner
// or piped into a reader that left (SIGINT, SIGTERM, SIGHUP, SIGPIPE) would
// leave them behind, often hundreds of megabytes. The folders made by BenchMkdtemp, or named to BenchTrackDir, are
// removed with everything in them when one of those signals ends the program
// (the program then ends by that signal as before), or when it ends by exit
// with its folders still there (a benchmark giving up on an error).
//
// The removal runs inside the signal handler, so it uses system calls only (no
// allocation, no locks): a fixed table of paths, filled outside the handler.
// A signal whose disposition is not the default (ignored, or handled by the
// benchmark itself) is left as it was.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace benchtemp_detail {

constexpr size_t kSlots = 64;
constexpr size_t kPathMax = 4096;
// Deeper trees are left (each level holds a buffer on the handler's stack).
constexpr int kMaxDepth = 24;
// Passes over one directory while its entries go; a writer that keeps adding
// cannot hold the handler.
constexpr int kMaxPasses = 8;

struct Slot {
  std::atomic<bool> used{false};
  char path[kPathMax] = {};
};

inline Slot g_slots[kSlots];
inline std::mutex g_lock;

inline bool IsDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Removes everything DIRFD holds.
inline void EmptyDir(int dirFd, int depth) {
  alignas(8) char buf[1024];
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool removed = false;
    if (lseek(dirFd, 0, SEEK_SET) < 0) return;
    for (;;) {
      const ssize_t n = getdents64(dirFd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        if (IsDotOrDotDot(d->d_name)) continue;
        if (unlinkat(dirFd, d->d_name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR || depth >= kMaxDepth) continue;
        const int sub = openat(dirFd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          EmptyDir(sub, depth + 1);
          close(sub);
        }
        if (unlinkat(dirFd, d->d_name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    if (!removed) return;
  }
}

inline void RemoveTree(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  EmptyDir(fd, 0);
  close(fd);
  rmdir(path);
}

inline void OnSignal(int sig) {
  const int savedErrno = errno;
  for (Slot& s : g_slots)
    if (s.used.load(std::memory_order_acquire)) RemoveTree(s.path);
  // End by the same signal, as without the handler.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = savedErrno;
}

// A benchmark that gives up (std::exit from its error path) removes its
// folders too; a forked child's exit leaves its parent's alone.
inline pid_t g_owner = 0;
inline void OnExit() {
  if (getpid() != g_owner) return;
  for (Slot& s : g_slots)
    if (s.used.load(std::memory_order_acquire)) RemoveTree(s.path);
}

inline void InstallHandlers() {
  g_owner = getpid();
  std::atexit(OnExit);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigfillset(&sa.sa_mask);  // one removal at a time
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace benchtemp_detail

// Registers DIR (made by the benchmark) for removal on SIGINT, SIGTERM,
// SIGHUP and SIGPIPE, and at exit. False, with a line on standard error, when it cannot be kept.
inline bool BenchTrackDir(const std::string& dir) {
  using namespace benchtemp_detail;
  char full[kPathMax];
  if (dir.empty() || (dir[0] != '/' && realpath(dir.c_str(), full) == nullptr) ||
      (dir[0] == '/' && dir.size() >= kPathMax)) {
    std::fprintf(stderr, "bench: temporary folder \"%s\" is not removed on a signal (no usable path)\n", dir.c_str());
    return false;
  }
  if (dir[0] == '/') std::memcpy(full, dir.c_str(), dir.size() + 1);
  std::lock_guard<std::mutex> guard(g_lock);
  static const bool installed = (InstallHandlers(), true);
  (void)installed;
  Slot* slot = nullptr;
  for (Slot& s : g_slots) {
    if (!s.used.load(std::memory_order_acquire)) {
      if (slot == nullptr) slot = &s;
      continue;
    }
    if (std::strcmp(s.path, full) == 0) return true;
    // A folder the benchmark has removed itself frees its slot.
    struct stat st;
    if (slot == nullptr && lstat(s.path, &st) != 0 && errno == ENOENT) {
      s.used.store(false, std::memory_order_release);
      slot = &s;
    }
  }
  if (slot == nullptr) {
    std::fprintf(stderr, "bench: temporary folder \"%s\" is not removed on a signal (more than %zu kept)\n", full,
                 kSlots);
    return false;
  }
  std::memcpy(slot->path, full, std::strlen(full) + 1);
  slot->used.store(true, std::memory_order_release);
  return true;
}

// Takes DIR off the list: the benchmark leaves it behind on purpose (kept for
// a profiler's run).
inline void BenchKeepDir(const std::string& dir) {
  using namespace benchtemp_detail;
  std::lock_guard<std::mutex> guard(g_lock);
  for (Slot& s : g_slots)
    if (s.used.load(std::memory_order_acquire) && dir == s.path) s.used.store(false, std::memory_order_release);
}

// At a benchmark's end: with KZ_BENCH_KEEP set DIR stays (and is named on
// standard output) for a profiler's run; otherwise it goes.
inline void BenchKeepOrRemove(const std::string& dir) {
  if (std::getenv("KZ_BENCH_KEEP") != nullptr) {
    BenchKeepDir(dir);
    std::printf("kept: %s\n", dir.c_str());
  } else {
    benchtemp_detail::RemoveTree(dir.c_str());
  }
}

// DIR as given, registered with BenchTrackDir unless empty (a failed make).
inline std::string BenchTracked(std::string dir) {
  if (!dir.empty()) BenchTrackDir(dir);
  return dir;
}

// mkdtemp that also registers the new folder with BenchTrackDir.
inline char* BenchMkdtemp(char* tmpl) {
  char* made = mkdtemp(tmpl);
  if (made != nullptr) BenchTrackDir(made);
  return made;
}

#include "common/fiolib.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

thread_local uint16_t t_lastError = 0;
thread_local bool t_success = false;
std::atomic<uint32_t> g_lockCount{0};
std::atomic<uint32_t> g_retryCount{1500};

std::mutex g_traceMu;
std::function<void(const std::string&)> g_trace;
uint16_t g_traceNumber = 0;

// A change of the file at the path after locking is retried this often at most.
constexpr int kMaxReopens = 100;

uint16_t Result(uint32_t code) {
  t_lastError = static_cast<uint16_t>(code);
  return t_lastError;
}

void Trace(const char* fmt, auto... args) {
  std::lock_guard<std::mutex> lock(g_traceMu);
  if (!g_trace) return;
  char buf[600];
  std::snprintf(buf, sizeof buf, fmt, static_cast<int>(g_traceNumber), args...);
  g_trace(buf);
}

void ModeToShare(int mode, uint32_t& access, uint32_t& share) {
  if (mode < 0) mode = kFileModeDefault;
  switch (mode & 3) {
    case 0: access = plat::kAccessRead; break;
    case 1: access = plat::kAccessWrite; break;
    default: access = plat::kAccessReadWrite; break;
  }
  switch ((mode >> 4) & 7) {
    case 2: share = plat::kShareRead; break;
    case 3: share = plat::kShareWrite; break;
    case 4: share = plat::kShareReadWrite; break;
    default: share = plat::kShareNone; break;  // compatibility mode and deny-all are exclusive
  }
}

bool IsLockConflict(uint32_t e) {
  return e == plat::ERROR_ACCESS_DENIED || e == plat::ERROR_SHARING_VIOLATION || e == plat::ERROR_LOCK_VIOLATION ||
         e == plat::ERROR_LOCK_FAILED;
}

// True when PATH still names the file open in F.
bool StillThePath(const plat::File& f, const std::string& path) {
  plat::FileId id;
  if (f.Id(&id) != 0) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return id.dev == static_cast<uint64_t>(st.st_dev) && id.ino == static_cast<uint64_t>(st.st_ino);
}

}  // namespace

uint16_t FioLastIOError() { return t_lastError; }
bool FioSuccess() { return t_success; }
uint32_t FioLockCount() { return g_lockCount.load(); }
uint32_t FioLockRetryCount() { return g_retryCount.load(); }
void SetFioLockRetryCount(uint32_t count) { g_retryCount.store(count == 0 ? 1 : count); }

void SetFioTrace(std::function<void(const std::string&)> hook, uint16_t traceNumber) {
  std::lock_guard<std::mutex> lock(g_traceMu);
  g_trace = std::move(hook);
  g_traceNumber = traceNumber;
}

void FileIODelay(uint32_t ms) { plat::SleepMs(ms); }

uint16_t OpenUntypedFile(plat::File& f, const std::string& name, int mode) {
  uint32_t access, share;
  ModeToShare(mode, access, share);
  uint16_t rc = Result(f.Open(name, access, share, plat::FileCreate::OpenExisting));
  t_success = rc == 0;
  return rc;
}

uint16_t CloseUntypedFile(plat::File& f) {
  uint16_t rc = Result(f.IsOpen() ? f.Close() : plat::ERROR_INVALID_HANDLE);
  t_success = rc == 0;
  return rc;
}

bool LockFileRegion(plat::File& f, bool unlock, uint64_t offset, uint64_t length) {
  uint32_t rc = unlock ? f.Unlock(offset, length) : f.Lock(offset, length);
  Result(rc);
  return rc == 0;
}

uint16_t OpenLockedFile(plat::File& f, const std::string& name, bool lock, bool create) {
  for (int reopen = 0;; ++reopen) {
    // Shared files are plain files: a FIFO or device of the name is refused
    // rather than waited on.
    uint32_t rc = f.OpenRegular(name, plat::kAccessReadWrite, plat::kShareReadWrite, plat::FileCreate::OpenExisting);
    // A file another process creates meanwhile is opened, never truncated.
    if (rc == plat::ERROR_FILE_NOT_FOUND && create)
      rc = f.OpenRegular(name, plat::kAccessReadWrite, plat::kShareReadWrite, plat::FileCreate::OpenAlways);
    t_success = rc == 0;
    if (rc != 0 || !lock) return Result(rc);

    uint32_t attempts = FioLockRetryCount();
    for (uint32_t i = 0; i < attempts; ++i) {
      rc = f.Lock(0, 1);
      if (rc == 0) break;
      if (IsLockConflict(rc) && i + 1 < attempts) FileIODelay(10);
    }
    if (rc != 0) {
      Trace("%2d ! I/O ERR# %d FAILED TO LOCK %s", static_cast<int>(rc), name.c_str());
      f.Close();
      t_success = false;
      plat::SetLastError(rc);
      return Result(rc);
    }
    if (StillThePath(f, name)) {
      uint32_t held = ++g_lockCount;
      Trace("%2d +L %4d %3d %s", static_cast<int>(held), f.Fd(), name.c_str());
      return Result(0);
    }
    f.Close();
    if (reopen >= kMaxReopens) {  // replaced again and again: give up as a lock failure
      Trace("%2d ! I/O ERR# %d FAILED TO LOCK %s", static_cast<int>(plat::ERROR_LOCK_VIOLATION), name.c_str());
      t_success = false;
      plat::SetLastError(plat::ERROR_LOCK_VIOLATION);
      return Result(plat::ERROR_LOCK_VIOLATION);
    }
    // Another writer replaced the file (a pack renamed its work file over it): the
    // lock guarded the old inode; the loop takes the file now at the path instead.
  }
}

uint16_t CloseLockedFile(plat::File& f, bool unlock) {
  if (unlock && f.IsOpen()) {
    uint32_t rc = f.Unlock(0, 1);
    if (rc == 0) {
      uint32_t held = --g_lockCount;
      Trace("%2d -U %4d %3d %s", static_cast<int>(held), f.Fd(), f.Path().c_str());
    } else {
      Trace("%2d ! I/O ERR# %d FAILED TO UNLOCK %s", static_cast<int>(rc), f.Path().c_str());
    }
  }
  return CloseUntypedFile(f);
}

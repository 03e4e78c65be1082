/*
 * Reports changes in one directory by turning inotify events into a list of kinds and names. Open
 * creates an inotify descriptor with a single watch, and Wait drains the queued events, sleeping
 * in poll until something arrives or the time is up. The object owns the descriptor: moving hands
 * it over, and Close, the destructor or the loss of the directory ends the watch. Results are
 * returned as error codes and also set as the last error.
 */
#include "platform/dirwatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace plat {
namespace {

uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

uint32_t MaskFor(uint32_t filter) {
  // Deletion and moving of the directory itself are watched whatever the filter, as Wait needs
  // them to report Gone. IN_ONLYDIR makes adding the watch fail for a plain file.
  uint32_t m = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (filter & kWatchCreated) m |= IN_CREATE;
  if (filter & kWatchChanged) m |= IN_MODIFY | IN_CLOSE_WRITE;
  if (filter & kWatchMovedIn) m |= IN_MOVED_TO;
  if (filter & kWatchRemoved) m |= IN_DELETE | IN_MOVED_FROM;
  return m;
}

}  // namespace

DirWatch::~DirWatch() { Close(); }

DirWatch::DirWatch(DirWatch&& other) noexcept { *this = std::move(other); }

DirWatch& DirWatch::operator=(DirWatch&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    wd_ = other.wd_;
    filter_ = other.filter_;
    dir_ = std::move(other.dir_);
    // The source must forget the descriptor, or its destructor would close the one now owned here.
    other.fd_ = other.wd_ = -1;
  }
  return *this;
}

void DirWatch::Close() {
  if (fd_ >= 0) close(fd_);  // drops the watch with it
  fd_ = wd_ = -1;
  dir_.clear();
}

uint32_t DirWatch::Open(const std::string& dir, uint32_t filter) {
  // An earlier watch ends even if the new one then fails; the members are set only after success.
  Close();
  if (dir.empty() || (filter & kWatchAll) == 0) return Fail(ERROR_INVALID_PARAMETER);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return SetLastErrorFromErrno(errno);
  int wd = inotify_add_watch(fd, dir.c_str(), MaskFor(filter));
  if (wd < 0) {
    int e = errno;
    close(fd);
    if (e == ENOENT || e == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    if (e == ENOSPC) return Fail(ERROR_TOO_MANY_OPEN_FILES);  // the watch limit
    return SetLastErrorFromErrno(e);
  }
  fd_ = fd;
  wd_ = wd;
  filter_ = filter;
  dir_ = dir;
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

uint32_t DirWatch::Wait(int timeoutMs, std::vector<DirChange>* changes) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : GetTickCount64() + static_cast<uint64_t>(timeoutMs);
  // Duplicates are looked for only from here on, so entries the caller already had do not hide new
  // ones.
  size_t firstNew = changes->size();
  auto add = [&](DirChangeKind kind, std::string name) {
    DirChange c{kind, std::move(name)};
    if (std::find(changes->begin() + static_cast<ptrdiff_t>(firstNew), changes->end(), c) == changes->end())
      changes->push_back(std::move(c));
  };
  // Room for 16 events with the longest names, aligned for the cast below.
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool gone = false;
  for (;;) {
    // Take everything that is queued now.
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return SetLastErrorFromErrno(errno);
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // len includes the padding after the name, so it gives the step to the next event, while
        // the string ends at the first null.
        p += sizeof(inotify_event) + ev->len;
        std::string name = ev->len ? std::string(ev->name) : std::string();
        uint32_t m = ev->mask;
        // Tested before the watch is compared, because an overflow event carries no watch
        // descriptor of ours.
        if (m & IN_Q_OVERFLOW) add(DirChangeKind::Overflow, "");
        if (m & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone = true;
        if (ev->wd != wd_) continue;
        if (m & IN_CREATE) add(DirChangeKind::Created, name);
        if (m & (IN_MODIFY | IN_CLOSE_WRITE)) add(DirChangeKind::Changed, name);
        if (m & IN_MOVED_TO) add(DirChangeKind::MovedIn, name);
        if (m & (IN_DELETE | IN_MOVED_FROM)) add(DirChangeKind::Removed, name);
      }
    }
    // Handled after the queue is drained, so Gone follows the changes that came before it.
    if (gone) {
      add(DirChangeKind::Gone, "");
      Close();
    }
    if (changes->size() > firstNew) {
      SetLastError(ERROR_SUCCESS);
      return ERROR_SUCCESS;
    }
    uint64_t now = GetTickCount64();
    // Checked only after a drain, so a time-out of 0 still delivers what was queued.
    if (now >= deadline) return Fail(ERROR_TIMEOUT);
    // poll takes an int; a longer wait is cut to INT_MAX and the loop continues with the rest.
    int slice = deadline == UINT64_MAX ? -1 : static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    pollfd pfd{fd_, POLLIN, 0};
    int pr = poll(&pfd, 1, slice);
    if (pr < 0 && errno != EINTR) return SetLastErrorFromErrno(errno);
  }
}

}  // namespace plat

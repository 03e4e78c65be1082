// Directory change notification (FindFirstChangeNotification's job) over inotify:
// a watch on one directory that reports files created, written, moved in and
// removed, and a wait with a time-out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

enum class DirChangeKind {
  Created,   // a new entry appeared
  Changed,   // a file was written to (reported once per wait, also when closed)
  MovedIn,   // an entry was renamed or moved into the directory
  Removed,   // an entry was deleted or moved away
  Overflow,  // the kernel dropped events: look at the whole directory again
  Gone,      // the watched directory itself was deleted or moved away
};

struct DirChange {
  DirChangeKind kind;
  std::string name;  // the entry's name, without directory ("" for Overflow and Gone)
  bool operator==(const DirChange&) const = default;
};

// Which kinds to report (bits, combined with |).
enum DirWatchFilter : uint32_t {
  kWatchCreated = 1,
  kWatchChanged = 2,
  kWatchMovedIn = 4,
  kWatchRemoved = 8,
  kWatchArrivals = kWatchCreated | kWatchChanged | kWatchMovedIn,
  kWatchAll = 15,
};

class DirWatch {
 public:
  DirWatch() = default;
  ~DirWatch();
  DirWatch(DirWatch&& other) noexcept;
  DirWatch& operator=(DirWatch&& other) noexcept;
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Starts watching DIR (only the directory itself, not its subdirectories).
  // 0, or 3 when DIR is missing or no directory, 5 when it may not be read,
  // 4 when the system's watch limit is reached.
  uint32_t Open(const std::string& dir, uint32_t filter = kWatchArrivals);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Dir() const { return dir_; }
  // The descriptor to poll for readiness beside others (readable when events wait).
  int Fd() const { return fd_; }

  // Waits up to TIMEOUTMS (negative: no limit; 0: only what is there) for
  // changes and appends them to *CHANGES in the order they happened, each
  // (kind, name) pair once per call. 0 when there were changes; 1460 when the
  // time ran out first; 6 when not open. After Gone the watch is closed.
  uint32_t Wait(int timeoutMs, std::vector<DirChange>* changes);

 private:
  int fd_ = -1;
  int wd_ = -1;
  uint32_t filter_ = 0;
  std::string dir_;
};

}  // namespace plat

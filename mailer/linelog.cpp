/*
 * Decides where a line's log record goes and does the writing to the log file. Both writers build
 * the complete bytes first and hand them to Append, which opens, writes and closes the file for
 * each record. Writers and trims of one file meet on the mutex that LineLogLock keeps for its
 * name, so the same file must be named the same way everywhere.
 */
#include "mailer/linelog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "common/semalib.h"
#include "platform/clock.h"
#include "platform/errors.h"

bool NodeLogRoute(int32_t level, uint32_t colour, TLogRoute& route) {
  route = TLogRoute{};
  switch (level) {
    case kLogWindowOnly:
      route.Window = true;
      route.Colour = colour;
      return true;
    case kLogWindowAndFile:
      route.Window = route.File = true;
      route.Colour = colour;
      return true;
    case kLogYellow:
      route.Window = route.File = true;
      route.Colour = kColYellow;
      return true;
    case kLogError:
    case kLogError2:
      route.Window = route.File = route.Error = true;
      route.Colour = kColRed;
      return true;
    default:
      return false;
  }
}

std::string LineLogName(int32_t hostNode) { return "KZW" + std::to_string(hostNode) + ".LOG"; }

// The table's own lock covers the lookup, not the use of the file. Entries are not removed, so the
// reference stays valid after the guard is gone.
std::mutex& LineLogLock(const std::string& fileName) {
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(tableLock);
  auto& m = locks[fileName];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

namespace {

std::string Stamp(const char* fmt) {
  std::tm tm = plat::LocalNow();
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// One write of whole lines under the file's lock.
bool Append(const std::string& fileName, const std::string& bytes) {
  std::lock_guard<std::mutex> g(LineLogLock(fileName));
  int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    plat::SetLastErrorFromErrno(errno);
    return false;
  }
  size_t done = 0;
  // A write may take fewer bytes than asked: if 40 of 100 go out, done is 40 and the next pass
  // sends the last 60.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      plat::SetLastErrorFromErrno(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

bool WriteNodeLog(const std::string& FileName, const std::string& Text) {
  if (FileName.empty()) return true;
  return Append(FileName, Stamp("%H:%M:%S") + " " + Text + "\r\n");
}

bool WrtLogSeparator(const std::string& FileName) {
  if (FileName.empty()) return true;
  return Append(FileName, "\r\n" + std::string(65, '-') + " " + Stamp("%m/%d/%y") + "\r\n");
}

// The mutex is not recursive, so a caller that already holds LineLogLock for this name must not
// come here.
int32_t TrimLineLog(const std::string& FileName, int32_t days, int32_t minSize) {
  std::lock_guard<std::mutex> g(LineLogLock(FileName));
  return TrimLogFile(FileName, days, minSize);
}

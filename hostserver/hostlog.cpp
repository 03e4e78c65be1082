/*
 * Appends cleaned lines to two fixed log files in a private directory, which Open must set first;
 * each append opens and closes its file under one lock.
 */
#include "hostserver/hostlog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostserver/hostdb.h"
#include "hostserver/visibletext.h"
#include "platform/errors.h"

namespace qohost {

std::string CleanLogLine(const std::string& line) {
  std::string s;
  s.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    // A control character of several bytes is skipped whole: two bytes in, one blank out.
    const size_t n = ControlAt(line, i);
    s += n ? ' ' : line[i];
    i += n ? n : 1;
  }
  return s;
}

bool HostLog::Open(const std::string& dir, std::string& error) {
  if (!OpenPrivateDir(dir, error)) {
    error = "the log directory: " + error;
    return false;
  }
  dir_ = dir;
  return true;
}

uint32_t HostLog::Append(const char* name, const std::string& line) {
  std::string text = CleanLogLine(line) + "\n";
  std::lock_guard lk(mu_);
  // Opened anew for each line, so a log moved away is created again; a symbolic link in its place
  // fails the open.
  int fd = open(Path(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return plat::WinErrorFromErrno(errno);
  // One write per line, so lines of several writers never interleave.
  ssize_t n = write(fd, text.data(), text.size());
  // Saved first, as close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n != ssize_t(text.size())) return n < 0 ? plat::WinErrorFromErrno(e) : 112;  // ERROR_DISK_FULL
  return 0;
}

uint32_t HostLog::Write(const std::string& logName, const std::string& line) {
  // Case is ignored, but the file keeps one spelling: "brakken.log" also lands in BRAKKEN.LOG.
  if (strcasecmp(logName.c_str(), "BRAKKEN.LOG") != 0) return 5;
  return Append("BRAKKEN.LOG", line);
}

uint32_t HostLog::WriteActivity(const std::string& line) { return Append("ACTIVITY.LOG", line); }

}  // namespace qohost

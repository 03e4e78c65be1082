#include "console/kzmail/maillog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"

namespace {

std::string Stamp(const std::tm& tm, const char* fmt) {
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

TMailLogFiles::TMailLogFiles(std::string dir) : dir_(std::move(dir)) {
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
}

std::string TMailLogFiles::MailLogPath() const { return dir_ + kMailLogName; }
std::string TMailLogFiles::ErrorLogPath() const { return dir_ + kErrorLogName; }

TMailLogFiles::~TMailLogFiles() {
  for (TOpenLog* log : {&mail_, &error_})
    if (log->fd >= 0) ::close(log->fd);
}

bool TMailLogFiles::Append(const std::string& path, TOpenLog& log, const std::string& bytes) {
  std::string why;
  // Still the file of that name? A stat per line costs far less than an
  // open and a close.
  if (log.fd >= 0) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != log.dev || st.st_ino != log.ino) {
      ::close(log.fd);
      log.fd = -1;
    }
  }
  if (log.fd < 0) {
    // O_APPEND and one write per line, so lines of programs running side by
    // side never mix. Mail logs name what only the sysop may see: owner-only,
    // also when an earlier version made them readable by others.
    log.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    struct stat st;
    if (log.fd < 0) {
      why = std::strerror(errno);
    } else if (::fchmod(log.fd, 0600) != 0 || ::fstat(log.fd, &st) != 0) {
      why = std::strerror(errno);
      ::close(log.fd);
      log.fd = -1;
    } else {
      log.dev = st.st_dev;
      log.ino = st.st_ino;
    }
  }
  if (log.fd >= 0) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
      ssize_t w = ::write(log.fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        why = w < 0 ? std::strerror(errno) : "nothing written";
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  if (why.empty()) return true;
  if (!warned_) std::fprintf(stderr, "kzmail: cannot write %s: %s\n", path.c_str(), why.c_str());
  warned_ = true;
  return false;
}

bool TMailLogFiles::WriteMailLog(std::string_view text) {
  const std::tm now = plat::LocalNow();
  std::string bytes;
  if (firstLinePending_) bytes = "\r\n" + std::string(70, '-') + " " + Stamp(now, "%m/%d/%y") + "\r\n";
  bytes += Stamp(now, "%H:%M:%S") + " ";
  bytes.append(text);
  bytes += "\r\n";
  if (!Append(MailLogPath(), mail_, bytes)) return false;
  firstLinePending_ = false;
  return true;
}

bool TMailLogFiles::WriteErrorLog(std::string_view text) {
  std::string bytes(text);
  bytes += "\r\n";
  return Append(ErrorLogPath(), error_, bytes);
}

TMailLogFiles& MailLogs() {
  static TMailLogFiles logs;
  return logs;
}

void MailConsoleLog(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  WriteMailLog(text);
}

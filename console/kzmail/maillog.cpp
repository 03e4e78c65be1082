#include "console/kzmail/maillog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"

namespace {

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TMailLogFiles::TMailLogFiles(std::string dir, int recheckMs) : dir_(std::move(dir)), recheckMs_(recheckMs) {
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
}

std::string TMailLogFiles::MailLogPath() const { return dir_ + kMailLogName; }
std::string TMailLogFiles::ErrorLogPath() const { return dir_ + kErrorLogName; }

TMailLogFiles::~TMailLogFiles() {
  held_ = 0;
  Release();
  for (TOpenLog* log : {&mail_, &error_})
    if (log->fd >= 0) ::close(log->fd);
}

bool TMailLogFiles::Append(const std::string& path, TOpenLog& log, const std::string& bytes) {
  std::string why;
  // Still the file of that name? Looked at now and then: a rotation takes
  // effect within the interval, and lines meanwhile go to the renamed file.
  if (log.fd >= 0) {
    const int64_t now = MonotonicMs();
    if (now - log.checkedMs >= recheckMs_) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || st.st_dev != log.dev || st.st_ino != log.ino) {
        ::close(log.fd);
        log.fd = -1;
      }
      log.checkedMs = now;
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
      log.checkedMs = MonotonicMs();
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

bool TMailLogFiles::Put(const std::string& path, TOpenLog& log, std::string&& bytes) {
  if (held_ > 0) {
    log.held += bytes;
    return true;
  }
  return Append(path, log, bytes);
}

void TMailLogFiles::Stamp() {
  const int64_t second = plat::UnixNow();
  if (second == stampSecond_) return;
  const std::tm now = plat::LocalTimeOf(second);
  std::strftime(time_, sizeof time_, "%H:%M:%S ", &now);
  std::strftime(date_, sizeof date_, "%m/%d/%y", &now);
  stampSecond_ = second;
}

bool TMailLogFiles::WriteMailLog(std::string_view text) {
  Stamp();
  std::string bytes;
  const bool separator = firstLinePending_;
  if (separator) {
    bytes = "\r\n";
    bytes.append(70, '-');
    bytes += ' ';
    bytes += date_;
    bytes += "\r\n";
  }
  bytes.reserve(bytes.size() + 9 + text.size() + 2);
  bytes += time_;
  bytes.append(text);
  bytes += "\r\n";
  firstLinePending_ = false;
  if (Put(MailLogPath(), mail_, std::move(bytes))) return true;
  // The separator goes with the next line that is written.
  firstLinePending_ = separator;
  return false;
}

bool TMailLogFiles::WriteErrorLog(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 2);
  bytes.append(text);
  bytes += "\r\n";
  return Put(ErrorLogPath(), error_, std::move(bytes));
}

void TMailLogFiles::Hold() { ++held_; }

bool TMailLogFiles::Release() {
  if (held_ > 0 && --held_ > 0) return true;
  bool ok = true;
  for (auto [path, log] : {std::pair{MailLogPath(), &mail_}, std::pair{ErrorLogPath(), &error_}}) {
    if (log->held.empty()) continue;
    const std::string bytes = std::move(log->held);
    log->held.clear();
    if (!Append(path, *log, bytes)) {
      ok = false;
      // A run separator among the lost lines goes with the next line.
      if (log == &mail_ && bytes.rfind("\r\n-", 0) == 0) firstLinePending_ = true;
    }
  }
  return ok;
}

TMailLogFiles& MailLogs() {
  static TMailLogFiles logs;
  return logs;
}

namespace {
int g_consoleHeld = 0;
std::string g_console;  // console lines waiting for the end of a hold
}  // namespace

void MailConsoleLog(std::string_view text) {
  if (g_consoleHeld > 0) {
    g_console.append(text);
    g_console += '\n';
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  WriteMailLog(text);
}

void HoldMailLines() {
  ++g_consoleHeld;
  MailLogs().Hold();
}

void ReleaseMailLines() {
  if (g_consoleHeld > 0 && --g_consoleHeld == 0 && !g_console.empty()) {
    std::fwrite(g_console.data(), 1, g_console.size(), stdout);
    std::fflush(stdout);
    g_console.clear();
  }
  MailLogs().Release();
}

/*
 * Writes timed log lines to a console and to an append-only file that is locked while it is open.
 * fd_ carries the state: -1 means closed, and WriteFileLine, through which all text reaches the
 * file, then refuses. OpenLogFile and FlushLogFile share Open, and only the former asks for the
 * separator. A failed open comes back as a code, a failed write in LogLine as an extra console
 * line.
 */
#include "dataproc/echolog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/clock.h"

namespace {

// The system's errors as the Windows codes the suite reports.
uint32_t OpenErrorCode(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;
    case EAGAIN:
      return 32;
    case ENOENT:
      return 3;  // the directory is missing: a plain missing file is created
    default:
      return static_cast<uint32_t>(err);
  }
}

}  // namespace

TEchoLog::TEchoLog(TLogConsole& console, std::string dir) : console_(console) {
  // Both "/kz" and "/kz/" give "/kz/KZECHO.LOG"; an empty dir leaves the bare name, relative to
  // the current directory.
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  path_ = dir + kFileName;
}

TEchoLog::~TEchoLog() { CloseLogFile(); }

std::string TEchoLog::TimeText() {
  const std::tm t = plat::LocalNow();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string TEchoLog::SeparatorLine() {
  const std::tm t = plat::LocalNow();
  char buf[48];
  // tm_year counts from 1900, so 125 gives 25; the added 100 keeps earlier years in range, -5
  // giving 95.
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", t.tm_mon + 1, t.tm_mday, (t.tm_year % 100 + 100) % 100);
  return std::string(65, '-') + " " + buf;
}

bool TEchoLog::WriteFileLine(const std::string& line) {
  if (fd_ < 0 || FailWrites) return false;
  std::string out = line;
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  // write may take only part of the line, so the loop goes on from where it stopped and repeats a
  // call broken by a signal.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void TEchoLog::LogLine(const std::string& text) {
  if (!text.empty()) console_.Write(TimeText() + " " + text + "\r\n");
  if (!WriteFileLine(text.empty() ? std::string() : TimeText() + " " + text))
    console_.Write("! Exception error writing to log file\r\n");
}

void TEchoLog::ConsoleLine(const std::string& text) { console_.Write(TimeText() + " " + text + "\r\n"); }

uint32_t TEchoLog::Open(bool separatorAfterBlank) {
  // Asked before the open, because O_CREAT makes a missing file and the answer would then always
  // be yes.
  const bool existed = ::access(path_.c_str(), F_OK) == 0;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return OpenErrorCode(errno);
  // Held by another process: the open fails as a sharing violation would.
  struct flock lk {};
  // l_start and l_len stay 0, which covers the whole file. The lock belongs to this open
  // description and ends when it is closed.
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    const int err = errno;
    ::close(fd);
    return (err == EAGAIN || err == EACCES) ? 32u : OpenErrorCode(err);
  }
  fd_ = fd;
  if (separatorAfterBlank) {
    if (existed) WriteFileLine("");
    WriteFileLine(SeparatorLine());
  }
  return 0;
}

uint32_t TEchoLog::OpenLogFile() {
  if (fd_ >= 0) return 0;
  return Open(true);
}

uint32_t TEchoLog::CloseLogFile() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0u : static_cast<uint32_t>(errno);
}

void TEchoLog::FlushLogFile() {
  if (CloseLogFile() != 0) return;
  const uint32_t rc = Open(false);
  if (rc != 0) ConsoleLine("! Error (" + std::to_string(rc) + ") Flushing log file");
}

void TEchoLog::WriteLogSeparator() {
  if (!WriteFileLine(SeparatorLine())) console_.Write("! Exception error writing to log file\r\n");
}

void TEchoLog::WriteBanner() {
  LogLine(kBanner1);
  LogLine(kBanner2);
}

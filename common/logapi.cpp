/*
 * Turns a text into a classified log line, shows it through the sink or the console, and appends
 * it with a time stamp to the log file. One mutex guards the settings and stays held during
 * output, so lines from several threads do not mix. The file is opened and closed again for each
 * write, and a line logged before a file name is set reaches only the sink or console.
 */
#include "common/logapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/strlib.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace {

std::mutex g_mu;
std::string g_file;
bool g_console = false;
std::function<void(const std::string&)> g_sink;
// Dashes of the run separator.
constexpr size_t kSeparatorWidth = 70;
bool g_runStarted = false;  // the first line of this run was written to g_file
// Set once a write failure has been reported; a successful write or a new call to set the file
// name clears it, so a row of failures gives one message.
bool g_warned = false;

std::string Stamp(const std::tm& tm, const char* fmt) {
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Loops because write may take only part of the bytes. On failure some of them may already be in
// the file, and why holds the first error met.
bool AppendAll(const std::string& path, const std::string& bytes, std::string& why) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  const char* p = bytes.data();
  size_t n = bytes.size();
  bool ok = true;
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      why = w < 0 ? std::strerror(errno) : "nothing written";
      ok = false;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  // A close error counts only when the writes went well, so it cannot replace an earlier reason.
  if (close(fd) != 0 && ok) {
    why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace

void SetLogFileName(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Setting the same name again does not start a new run, so no second separator is written.
  if (path != g_file) g_runStarted = false;
  g_file = path;
  g_warned = false;
}

std::string LogFileName() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_file;
}

void SetLogConsole(bool on) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_console = on;
}

void SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = std::move(sink);
}

std::string LogLineText(std::string_view text) {
  static constexpr std::string_view kClasses = "-=*$#|<>+^&!?";
  // "? lost" stays as it is, "lost" becomes "- lost", and an empty text becomes "- ".
  if (!text.empty() && kClasses.find(text.front()) != std::string_view::npos) return std::string(text);
  return "- " + std::string(text);
}

bool WriteLogLine(std::string_view text) {
  // Both error values are saved before any output call can change them and put back at the end, so
  // a caller can log first and examine its error later.
  const uint32_t lastError = plat::GetLastError();
  const int savedErrno = errno;
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    std::string line = LogLineText(text);
    if (g_sink) {
      // The sink runs with the lock held, so it must not log or change the log settings itself.
      g_sink(line);
    } else if (g_console) {
      std::string out = line + "\n";
      fwrite(out.data(), 1, out.size(), stdout);
      fflush(stdout);
    }
    if (!g_file.empty()) {
      std::string bytes;
      const std::tm now = plat::LocalNow();
      struct stat st;
      // Checked on each line, so a log deleted or emptied during the run gets a separator again.
      bool fresh = stat(g_file.c_str(), &st) != 0 || st.st_size == 0;
      if (!g_runStarted || fresh) {
        bytes += "\r\n";
        bytes += std::string(kSeparatorWidth, '-') + " " + Stamp(now, "%m/%d/%y") + "\r\n";
      }
      bytes += Stamp(now, "%H:%M:%S") + " " + line + "\r\n";
      std::string why;
      if (AppendAll(g_file, bytes, why)) {
        // Set only after success: if the first write fails, the next line tries the separator
        // again.
        g_runStarted = true;
        g_warned = false;
      } else {
        ok = false;
        if (!g_warned) std::fprintf(stderr, "cannot write the log %s: %s\n", g_file.c_str(), why.c_str());
        g_warned = true;
      }
    }
  }
  errno = savedErrno;
  plat::SetLastError(lastError);
  return ok;
}

bool WriteErrorLogLine(std::string_view text) { return WriteLogLine("? " + std::string(text)); }

void ConLogInit() {
  SetLogFileName(ForceExtension(plat::ProgramPath(), "LOG"));
  SetLogConsole(true);
}

bool ConLogLine(std::string_view text) { return WriteLogLine(text); }
bool ConLogQuery(std::string_view text) { return WriteLogLine("? " + std::string(text)); }
bool ConLogBanner(std::string_view text) { return WriteLogLine("$ " + std::string(text)); }

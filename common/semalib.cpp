/*
 * Signals between programs through small files, and maintains line-based list and log files. The
 * semaphore calls build their path with SemaphoreFileName, so writer and tester must pass the same
 * directory, task and name to meet. Writers append in one place that also cleans up after a
 * failure. The list append reads, compares and writes under one file lock, while the log trim
 * copies the part to keep into a work file and renames that over the log. Failures reach callers
 * mostly through the thread's last error.
 */
#include "common/semalib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/cfgio.h"
#include "common/fiolib.h"
#include "common/strlib.h"
#include "common/tpdate.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

// Takes errno as an argument because any later system call, such as close, may overwrite it.
uint32_t ErrnoCode(int err) { return plat::SetLastErrorFromErrno(err); }

// Sets rc on failure and leaves it alone on success, so callers start it at 0.
bool WriteAll(int fd, const char* p, size_t n, uint32_t& rc) {
  while (n > 0) {
    // write may take fewer bytes than asked for; the loop goes on from where it stopped.
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A result of 0 carries no errno and would repeat forever, so it is reported as EIO.
      rc = ErrnoCode(w < 0 ? errno : EIO);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool AppendSemaphoreLine(const std::string& path, const std::string& line) {
  struct stat st;
  // Has to be asked before open, since O_CREAT makes the file and the answer would then be yes in
  // every case.
  bool existed = stat(path.c_str(), &st) == 0;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    ErrnoCode(errno);
    return false;
  }
  std::string bytes = line + "\r\n";
  uint32_t rc = 0;
  bool ok = WriteAll(fd, bytes.data(), bytes.size(), rc);
  // close can report a delayed write error; it counts when the write itself went well, so the
  // first error is the one kept.
  if (close(fd) != 0 && ok) {
    ErrnoCode(errno);
    ok = false;
  }
  if (!ok && !existed) unlink(path.c_str());  // a failed write leaves no semaphore behind
  return ok;
}

// Takes the 8 characters after the first blank as the date: "--- 03/15/24 start" gives "03/15/24".
// A line of dashes without a blank fails the test for '/' at the third place.
bool IsStartLine(const std::string& raw, int32_t oldest) {
  std::string line = raw.substr(0, 255);
  if (line.empty() || line[0] != '-') return false;
  size_t blank = line.find(' ');
  std::string date = line.substr(blank == std::string::npos ? 0 : blank + 1, 8);
  if (date.size() < 3 || date[2] != '/') return false;
  // An invalid date reads as 0xFFFF, above every valid day: it counts as recent.
  return static_cast<int32_t>(ParseDatePic("mm/dd/yy", date)) >= oldest;
}

}  // namespace

std::string SemaphoreFileName(const std::string& dir, uint16_t task, const std::string& name) {
  std::string path = AddBackSlash(dir) + "$" + name;
  size_t sep = path.find_last_of("/\\");
  // The search starts behind the last separator, so a dot in a directory name does not count:
  // "/kz.d", task 3 and "TRIMLOG" give "/kz.d/$TRIMLOG.3".
  size_t dot = path.find('.', sep == std::string::npos ? 0 : sep + 1);
  if (dot == std::string::npos) path += "." + std::to_string(task);
  return path;
}

bool WriteSemaphore(const std::string& dir, uint16_t task, const std::string& name) {
  return AppendSemaphoreLine(SemaphoreFileName(dir, task, name), "-Empty-");
}

bool WriteSemaphoreText(const std::string& dir, uint16_t task, const std::string& name, const std::string& text) {
  return AppendSemaphoreLine(SemaphoreFileName(dir, task, name), text);
}

bool TestSemaphore(const std::string& dir, uint16_t task, const std::string& name, bool del) {
  std::string path = SemaphoreFileName(dir, task, name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // A failed removal still returns true but leaves its cause in the last error.
  if (del && unlink(path.c_str()) != 0) ErrnoCode(errno);
  return true;
}

bool TestRegularSemaphore(const std::string& dir, uint16_t task, const std::string& name, std::string& ignored) {
  ignored.clear();
  const std::string path = SemaphoreFileName(dir, task, name);
  struct stat st;
  // lstat looks at the link itself, where stat would report the file it points to.
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  ignored = path;
  return false;
}

bool AppendLineToFile(const std::string& fileName, const std::string& line) {
  plat::File f;
  if (uint16_t rc = OpenLockedFile(f, fileName, true, true)) {
    plat::SetLastError(rc);
    return false;
  }
  // The whole list is read into memory while the lock is held; its size is also the offset for the
  // append.
  std::string data;
  std::vector<char> buf(64 * 1024);
  uint32_t rc = 0;
  for (uint64_t off = 0;;) {
    size_t got = 0;
    if ((rc = f.ReadAt(off, buf.data(), buf.size(), &got)) != 0 || got == 0) break;
    data.append(buf.data(), got);
    off += got;
  }
  if (rc == 0) {
    std::string want = StrUpCase(line);
    bool found = false;
    for (size_t start = 0; start < data.size() && !found;) {
      size_t nl = data.find('\n', start);
      size_t end = nl == std::string::npos ? data.size() : nl;
      std::string l = data.substr(start, end - start);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      // Lines are compared without their CR, so a list with bare LF ends matches too.
      found = StrUpCase(l) == want;
      start = nl == std::string::npos ? data.size() : nl + 1;
    }
    if (!found) {
      // A last line without its end gets one first, so two entries never run together.
      std::string bytes = (!data.empty() && data.back() != '\n' ? "\r\n" : "") + line + "\r\n";
      // For a file holding "a.zip" with no line end, adding "b.zip" writes CR LF, "b.zip", CR LF
      // at offset 5.
      rc = f.WriteAt(data.size(), bytes.data(), bytes.size());
    }
  }
  uint16_t closeRc = CloseLockedFile(f, true);
  if (rc == 0) rc = closeRc;
  // Set after the close, which could itself change the last error.
  if (rc != 0) plat::SetLastError(rc);
  return rc == 0;
}

// Skips lines until the first start line that is recent enough, then copies everything from there
// on without looking at further dates. If no run qualifies, nothing is copied and the log ends up
// empty.
int32_t TrimLogFile(const std::string& fileName, int32_t days, int32_t minSize) {
  if (minSize > 0) {
    struct stat st;
    // A missing log counts as -1 and so falls below any positive minimum.
    int64_t size = stat(fileName.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    if (size < minSize) return 0;
  }
  int in = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return static_cast<int32_t>(ErrnoCode(errno));
  // The trimmed copy keeps the log's mode and owner (a log may be private).
  std::string work, why;
  int out = cfgio::OpenWorkFile(fileName, work, why);
  if (out < 0) {
    uint32_t rc = ErrnoCode(errno);
    close(in);
    return static_cast<int32_t>(rc);
  }
  // With days = 30 a run dated exactly 30 days ago is still kept, because the comparison is >=.
  const int32_t oldest = static_cast<int32_t>(TodayNum()) - days;
  bool keeping = false;
  uint32_t rc = 0;
  std::string pending;  // a line not yet ended
  std::vector<char> buf(20000);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = ErrnoCode(errno);
      break;
    }
    if (n == 0) break;
    size_t start = 0;
    const size_t len = static_cast<size_t>(n);
    while (start < len) {
      const char* nl = static_cast<const char*>(memchr(buf.data() + start, '\n', len - start));
      size_t end = nl ? static_cast<size_t>(nl - buf.data()) + 1 : len;
      // Once copying has begun, bytes go straight through; before that, lines are gathered in
      // pending, as one may be split across two reads.
      if (keeping && pending.empty()) {
        // The break leaves the inner loop alone; the test of rc after it ends the outer one.
        if (!WriteAll(out, buf.data() + start, end - start, rc)) break;
      } else {
        pending.append(buf.data() + start, end - start);
        if (nl) {
          std::string line = pending.substr(0, pending.size() - 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (!keeping) keeping = IsStartLine(line, oldest);
          if (keeping && !WriteAll(out, pending.data(), pending.size(), rc)) break;
          pending.clear();
        }
      }
      start = end;
    }
    if (rc != 0) break;
  }
  // A last line without LF was never judged in the loop, and it may itself be the start of a
  // recent run.
  if (rc == 0 && !pending.empty()) {
    std::string line = pending;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!keeping) keeping = IsStartLine(line, oldest);
    if (keeping) WriteAll(out, pending.data(), pending.size(), rc);
  }
  close(in);
  // The data must reach the disk before the rename, or a crash could leave a cut-off file under
  // the log's name.
  if (rc == 0 && fsync(out) != 0) rc = ErrnoCode(errno);
  if (close(out) != 0 && rc == 0) rc = ErrnoCode(errno);
  if (rc == 0 && rename(work.c_str(), fileName.c_str()) != 0) rc = ErrnoCode(errno);
  if (rc != 0) unlink(work.c_str());  // the log stays as it was
  return static_cast<int32_t>(rc);
}

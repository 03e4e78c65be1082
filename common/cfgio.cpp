#include "common/cfgio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fiolib.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/random.h"

namespace cfgio {

std::string ErrnoWhy(const std::string& what, const std::string& name, int err) {
  return what + " " + name + ": " + std::strerror(err);
}

bool LockedFile::Open(const std::string& name, bool create, std::string& why) {
  Close();
  uint16_t rc = OpenLockedFile(file_, name, true, create);
  if (rc == 0) return true;
  std::string text = plat::WinErrorText(rc);
  const std::string what = plat::NotRegularFileWhy(name);
  why = "cannot open " + name + " locked: " + (what.empty() ? std::string() : what + "; ") +
        (text.empty() ? "error" : text) + " (" + std::to_string(rc) + ")";
  return false;
}

void LockedFile::Close() {
  if (file_.IsOpen()) CloseLockedFile(file_, true);
}

long ReadAt(int fd, void* buf, size_t len, uint64_t offset, std::string& why, const std::string& name) {
  size_t got = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (got < len) {
    ssize_t n = pread(fd, p + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = ErrnoWhy("cannot read", name, errno);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

bool WriteAt(int fd, const void* buf, size_t len, uint64_t offset, std::string& why, const std::string& name) {
  size_t put = 0;
  auto* p = static_cast<const unsigned char*>(buf);
  while (put < len) {
    ssize_t n = pwrite(fd, p + put, len - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = ErrnoWhy("cannot write", name, errno);
      return false;
    }
    put += static_cast<size_t>(n);
  }
  return true;
}

long long FileSize(int fd, std::string& why, const std::string& name) {
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    why = ErrnoWhy("cannot read", name, errno);
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

namespace {

// A new file gets 0644 less the umask from the system; one that replaces a file
// starts private and then takes that file's mode (and, for root, its owner).
mode_t CreateModeFor(bool exists) { return exists ? 0600 : 0644; }

bool TakeModeOf(int fd, const struct stat& st, const std::string& name, std::string& why) {
  const bool chown = geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0);
  if (fchmod(fd, st.st_mode & 0666) != 0 || (chown && fchown(fd, st.st_uid, st.st_gid) != 0)) {
    why = ErrnoWhy("cannot give the work file the mode of", name, errno);
    return false;
  }
  return true;
}

// Writes BUF to the open work file, flushes and closes it and renames it over
// NAME; on any failure the work file is removed. 0 or the errno of the failed step.
int FinishWorkFile(int fd, const std::string& work, const std::string& name, const void* buf, size_t len,
                   std::string& why) {
  int err = 0;
  if (!WriteAt(fd, buf, len, 0, why, work)) {
    err = errno;
  } else if (fsync(fd) != 0) {
    err = errno;
    why = ErrnoWhy("cannot write", work, err);
  }
  if (close(fd) != 0 && err == 0) {
    err = errno;
    why = ErrnoWhy("cannot write", work, err);
  }
  if (err == 0 && rename(work.c_str(), name.c_str()) != 0) {
    err = errno;
    why = ErrnoWhy("cannot replace", name, err);
  }
  if (err != 0) unlink(work.c_str());
  return err;
}

}  // namespace

int OpenWorkFile(const std::string& name, std::string& workPath, std::string& why) {
  struct stat st{};
  const bool exists = stat(name.c_str(), &st) == 0;
  int fd = -1;
  std::string work;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    const std::string suffix = plat::RandomHex(4, why);
    if (suffix.empty()) {
      why = "cannot name a work file for " + name + ": " + why;
      return -1;
    }
    work = name + "." + suffix;
    fd = open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, CreateModeFor(exists));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    why = ErrnoWhy("cannot create a work file for", name, errno);
    return -1;
  }
  if (exists && !TakeModeOf(fd, st, name, why)) {
    const int err = errno;
    close(fd);
    unlink(work.c_str());
    errno = err;
    return -1;
  }
  workPath = work;
  return fd;
}

namespace {

// ReplaceFile with the errno of the step that failed.
bool Replace(const std::string& name, const void* buf, size_t len, std::string& why, int& err) {
  std::string work;
  int fd = OpenWorkFile(name, work, why);
  if (fd < 0) {
    err = errno;
    return false;
  }
  err = FinishWorkFile(fd, work, name, buf, len, why);
  return err == 0;
}

}  // namespace

bool ReplaceFile(const std::string& name, const void* buf, size_t len, std::string& why) {
  int err = 0;
  return Replace(name, buf, len, why, err);
}

bool ReplaceFilePieces(const std::string& name, const std::function<size_t(unsigned char* buf, size_t cap)>& next,
                       std::string& why) {
  std::string work;
  const int fd = OpenWorkFile(name, work, why);
  if (fd < 0) return false;
  std::vector<unsigned char> buf(64 * 1024);
  uint64_t off = 0;
  for (size_t n; (n = next(buf.data(), buf.size())) > 0; off += n) {
    if (!WriteAt(fd, buf.data(), n, off, why, work)) {
      close(fd);
      unlink(work.c_str());
      return false;
    }
  }
  return FinishWorkFile(fd, work, name, nullptr, 0, why) == 0;
}

uint32_t ReplaceFileThrough(const std::string& name, const std::string& work, const void* buf, size_t len,
                            std::string& why) {
  struct stat st{};
  const bool exists = stat(name.c_str(), &st) == 0;
  // A work file left by a killed writer goes first; anything else in its place (a
  // directory) stops the write before the old file is touched.
  if (unlink(work.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    why = ErrnoWhy("cannot remove the old work file", work, err);
    return plat::WinErrorFromErrno(err);
  }
  const int fd = open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, CreateModeFor(exists));
  if (fd < 0) {
    const int err = errno;
    why = ErrnoWhy("cannot create the work file", work, err);
    return plat::WinErrorFromErrno(err);
  }
  if (exists && !TakeModeOf(fd, st, name, why)) {
    const int err = errno;
    close(fd);
    unlink(work.c_str());
    return plat::WinErrorFromErrno(err);
  }
  const int err = FinishWorkFile(fd, work, name, buf, len, why);
  return err == 0 ? 0 : plat::WinErrorFromErrno(err);
}

ReplaceResult ReplaceFileLocked(const std::string& name, std::string bytes, bool secret, const CarryOver& carry) {
  ReplaceResult r;
  auto fail = [&](uint32_t error, std::string why) {
    r.error = error == 0 ? plat::ERROR_WRITE_FAULT : error;
    r.why = std::move(why);
    return r;
  };
  // A new file is made here with its final mode, so that the work file (which
  // takes the target's mode) never widens a file that holds passwords.
  const int made = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, secret ? 0600 : 0666);
  if (made >= 0) {
    close(made);
  } else if (errno != EEXIST) {
    const int err = errno;
    return fail(plat::WinErrorFromErrno(err), ErrnoWhy("cannot create", name, err));
  }
  plat::File lock;
  const uint16_t rc = OpenLockedFile(lock, name, true, false);
  if (rc != 0) {
    std::string text = plat::WinErrorText(rc);
    return fail(rc, "cannot open " + name + " locked: " + (text.empty() ? "error" : text) + " (" + std::to_string(rc) + ")");
  }
  struct Unlock {
    plat::File& f;
    ~Unlock() { CloseLockedFile(f, true); }
  } unlock{lock};
  if (carry) {
    std::string why;
    const long long size = FileSize(lock.Fd(), why, name);
    if (size < 0) return fail(plat::WinErrorFromErrno(errno), why);
    std::string current(static_cast<size_t>(size), '\0');
    const long got = ReadAt(lock.Fd(), current.data(), current.size(), 0, why, name);
    if (got < 0) return fail(plat::WinErrorFromErrno(errno), why);
    current.resize(static_cast<size_t>(got));
    carry(bytes, current);
  }
  std::string why;
  int err = 0;
  if (!Replace(name, bytes.data(), bytes.size(), why, err)) return fail(plat::WinErrorFromErrno(err), why);
  r.ok = true;
  return r;
}

bool ReadWholeFile(const std::string& name, std::vector<unsigned char>& out, std::string& why) {
  // Not waiting on a FIFO or device of the name: only a plain file is read.
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    why = ErrnoWhy("cannot open", name, errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    close(fd);
    why = "cannot read " + plat::NotRegularFileWhy(name);
    // Callers turn errno into their error code: never "not found" for a thing that is there.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  long long size = FileSize(fd, why, name);
  if (size < 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  out.resize(static_cast<size_t>(size));
  long got = ReadAt(fd, out.data(), out.size(), 0, why, name);
  const int err = errno;
  close(fd);
  if (got < 0) {
    errno = err;  // callers turn it into their error code
    return false;
  }
  out.resize(static_cast<size_t>(got));
  return true;
}

int ReadPlainFile(const std::string& name, size_t limit, std::string& out) {
  out.clear();
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  int err = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (err == 0 && static_cast<unsigned long long>(st.st_size) >= limit) err = EFBIG;
  char buf[16384];
  while (err == 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // It may have grown since fstat.
    if (out.size() >= limit) err = EFBIG;
  }
  close(fd);
  if (err != 0) out.clear();
  return err;
}

namespace {

std::string NoTrailingSlash(const std::string& dir) {
  // "dir/" would let the checks follow a link in its place.
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Opened without following a link: a directory of this user, narrowed to
// its owner when it was wider (one an earlier version made, open to reading
// or to its group). One every user may write into is refused as it is: what
// it holds may have been put there by anyone, and narrowing it would make
// that look like our own.
int TakePrivateDir(const std::string& d, bool narrow) {
  const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? kNotOurDir : errno;
  struct stat st {};
  int rc = 0;
  if (fstat(fd, &st) != 0)
    rc = errno;
  else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    rc = kNotOurDir;
  else if ((st.st_mode & S_IWOTH) != 0)
    rc = kOpenToEveryone;
  else if (narrow && (st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 07700) != 0)
    rc = errno;
  close(fd);
  return rc;
}

}  // namespace

int MakePrivateDir(const std::string& dir) {
  const std::string d = NoTrailingSlash(dir);
  if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return TakePrivateDir(d, true);
}

int CheckPrivateDir(const std::string& dir) { return TakePrivateDir(NoTrailingSlash(dir), false); }

std::string PrivateDirProblem(const std::string& dir, int err) {
  if (err == kOpenToEveryone)
    return dir + " is open to every user's writing: refused (see what it holds, then make it 0700 or remove it)";
  if (err < 0)
    return dir + " is not a folder of this user (a link, a file or another user's): refused (set it aside; "
                 "this user's own is made in its place)";
  return "Cannot create or open " + dir + ": " + std::strerror(err);
}

}  // namespace cfgio

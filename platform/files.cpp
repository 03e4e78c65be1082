/*
 * Gives POSIX files Windows behaviour: share modes, byte-range locks, wildcard and case-blind
 * names, FILETIME and DOS times, and moves and copies with Windows error codes. An open goes
 * through File::OpenAs(), which opens the descriptor, announces the share mode as locks on bytes
 * from kShareLockBase upward, and only then truncates. Those locks belong to the open file
 * description (OFD locks), so they travel with fd_ and end when the description is closed. Ranges
 * taken by Lock() stay below that base and are also kept in locks_, guarded by locksMu_. Functions
 * that return a code set the last error through Ok(), Fail() or FailErrno().
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace plat {
namespace {

// Share announcement bytes (offsets from kShareLockBase). The order puts what
// the usual modes announce, and what they check, next to each other, so that
// most opens take one lock call for each: read with deny-write announces {0,1}
// and checks {2,3}, read-write with deny-all announces and checks [0,4).
constexpr uint64_t kHasRead = 0;
constexpr uint64_t kDeniesWrite = 1;
constexpr uint64_t kHasWrite = 2;
constexpr uint64_t kDeniesRead = 3;
// Lies outside the four announcement bytes, so neither the four-byte unlock in AnnounceShare() nor
// the query in OpenedByOther() touches the gate.
constexpr uint64_t kGate = 4;

uint32_t Fail(uint32_t code) noexcept {
  SetLastError(code);
  return code;
}
uint32_t FailErrno(int err) noexcept { return SetLastErrorFromErrno(err); }
uint32_t Ok() noexcept {
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

// Returns what fcntl returns, with errno left for the caller. An interrupted wait (F_OFD_SETLKW)
// starts again; F_OFD_SETLK does not wait and its result is handed back as it is.
int OfdLock(int fd, int cmd, short type, uint64_t offset, uint64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // must be 0 for OFD locks
  int rc;
  do {
    rc = fcntl(fd, cmd, &fl);
  } while (rc < 0 && errno == EINTR && cmd != F_OFD_SETLK);
  return rc;
}

// True when another open file description holds a lock on any of the bytes
// (this description's own locks never conflict with it).
// Returns -1 (errno set) when the question fails.
int OtherHolds(int fd, uint64_t offset, uint64_t length) {
  struct flock fl {};
  // A write lock conflicts with read and write locks alike, so asking for one also finds the
  // shared announcements. The kernel sets l_type to F_UNLCK when nothing stands in the way.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &fl) < 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

// Calls F(first, count) for each run of set bits in the four-bit MASK, until
// F answers false.
template <class F>
bool ForEachRun(unsigned mask, F f) {
  // Mask 0b1011 gives f(0, 2) and then f(3, 1). Joined bits save lock calls, because one call
  // covers a whole run.
  for (unsigned i = 0; i < 4;) {
    if (!((mask >> i) & 1)) {
      ++i;
      continue;
    }
    unsigned j = i;
    while (j < 4 && ((mask >> j) & 1)) ++j;
    if (!f(i, j - i)) return false;
    i = j;
  }
  return true;
}

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in FILETIME units

timespec TimespecFromFileTime(FileTime ft) {
  int64_t ns = UnixNsFromFileTime(ft);
  timespec ts{};
  ts.tv_sec = ns / 1000000000;
  ts.tv_nsec = ns % 1000000000;
  // Division rounds toward zero, but tv_nsec must not be negative. For -100 ns it gives 0 s and
  // -100 ns, which becomes -1 s and 999999900 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

int64_t NsOf(const statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

uint32_t TimesFromStatx(const struct statx& sx, FileTimes* times) {
  times->lastAccess = FileTimeFromUnixNs(NsOf(sx.stx_atime));
  times->lastWrite = FileTimeFromUnixNs(NsOf(sx.stx_mtime));
  // Not every file system records a birth time; stx_mask tells whether the field was filled.
  // Without it the last write time stands in for the creation time.
  times->creation = (sx.stx_mask & STATX_BTIME) ? FileTimeFromUnixNs(NsOf(sx.stx_btime))
                                                : times->lastWrite;
  return Ok();
}

// Serves paths and open files: with a null path, dirfd is the file's own descriptor and flags is
// not used. A time that is not given stays as it is through UTIME_OMIT.
uint32_t SetTimesAt(int dirfd, const char* path, int flags, std::optional<FileTime> lastAccess,
                    std::optional<FileTime> lastWrite) {
  timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1] = ts[0];
  if (lastAccess) ts[0] = TimespecFromFileTime(*lastAccess);
  if (lastWrite) ts[1] = TimespecFromFileTime(*lastWrite);
  int rc = path ? utimensat(dirfd, path, ts, flags) : futimens(dirfd, ts);
  if (rc < 0) return FailErrno(errno);
  return Ok();
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. After a
// failure, part of the data may already be in the file.
bool WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Copies every byte of IN (from its start) to OUT (at its position); errno on failure.
bool CopyData(int in, int out) {
  bool tryRange = true;
  for (;;) {
    if (tryRange) {
      // Null offsets make the kernel use and advance both file positions. If a later call fails
      // with one of the errors below, the plain loop therefore goes on at the right place and
      // copies nothing twice.
      ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      // These errors say that the call cannot serve this pair of files; other errors are real
      // failures of the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EPERM)
        return false;
      tryRange = false;  // not between these two: plain reads and writes
    }
    char buf[64 * 1024];
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(out, buf, static_cast<size_t>(n))) return false;
  }
}

// Closes its descriptor at the end of the scope. A function that needs the result of close sets fd
// to -1 first and closes the descriptor itself, so that it is not closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Copies the open regular file SRC (with stat ST) into the new descriptor DST:
// data, mode, access and write times, then flushes. errno on failure.
bool CopyInto(int src, const struct stat& st, int dst) {
  if (!CopyData(src, dst)) return false;
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  if (fchmod(dst, st.st_mode & 07777) < 0) return false;
  timespec ts[2] = {st.st_atim, st.st_mtim};
  // Has to follow the data, since writing would move the modification time on to now.
  if (futimens(dst, ts) < 0) return false;
  // Flushing here brings late write errors to light while the caller can still remove the copy.
  return fsync(dst) == 0;
}

// Opens FROM for copying; the error when it is no regular file (directories: 17).
uint32_t OpenSource(const std::string& from, int* fd, struct stat* st) {
  *fd = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (*fd < 0) return FailErrno(errno);
  if (fstat(*fd, st) < 0) {
    // close may change errno, so the cause is saved first. The same pattern recurs wherever
    // cleanup comes before the report.
    int e = errno;
    close(*fd);
    return FailErrno(e);
  }
  if (!S_ISREG(st->st_mode)) {
    close(*fd);
    // The caller gets a descriptor only together with success; here it is closed already.
    return Fail(S_ISDIR(st->st_mode) ? ERROR_NOT_SAME_DEVICE : ERROR_ACCESS_DENIED);
  }
  return Ok();
}

// Copies FROM to the new file TO (created exclusively). 80 when TO exists.
// A failed copy removes what it created.
uint32_t CopyToNew(const std::string& from, const std::string& to) {
  int in;
  struct stat st;
  if (uint32_t rc = OpenSource(from, &in, &st)) return rc;
  Fd src(in);
  // Mode 0600 keeps others from reading the half-made copy; CopyInto() sets the source's mode once
  // the data is in. O_EXCL makes the test for an existing file and the creation one step.
  Fd dst(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (dst.fd < 0) return errno == EEXIST ? Fail(ERROR_FILE_EXISTS) : FailErrno(errno);
  if (!CopyInto(src.fd, st, dst.fd)) {
    int e = errno;
    unlink(to.c_str());
    return FailErrno(e);
  }
  // The descriptor is taken out of dst so that the result of close can be checked, as some file
  // systems report a failed write only there.
  int d = dst.fd;
  dst.fd = -1;
  if (close(d) < 0) {
    int e = errno;
    unlink(to.c_str());
    return FailErrno(e);
  }
  return Ok();
}

// Folds ASCII letters only and ignores the locale; the bytes of multi-byte UTF-8 characters pass
// unchanged.
char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Matches with '*' and '?' without recursion: after a mismatch it returns to the last '*' and lets
// that star swallow one more character. For "a*bc" against "abbc" the star first takes nothing,
// 'c' fails on the second 'b', then the star takes one 'b' and the rest fits. Only the last star
// needs retrying, since an earlier one taking more cannot open up a new match.
bool GlobNoCase(std::string_view p, std::string_view s) noexcept {
  size_t pi = 0, si = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starS = si;
    } else if (pi < p.size() && (p[pi] == '?' || Lower(p[pi]) == Lower(s[si]))) {
      ++pi;
      ++si;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // What is left of the pattern once the name is used up may only be stars, which match nothing.
  return pi == p.size();
}

}  // namespace

// ---- File -------------------------------------------------------------------

File::~File() { Reset(); }

File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Reset() locks locksMu_ itself, so it has to run before the scoped_lock takes it.
    Reset();
    // scoped_lock takes the two mutexes without risk of deadlock, even when two threads move in
    // opposite directions.
    std::scoped_lock lk(locksMu_, other.locksMu_);
    fd_ = other.fd_;
    writable_ = other.writable_;
    access_ = other.access_;
    path_ = std::move(other.path_);
    locks_ = std::move(other.locks_);
    other.fd_ = -1;
    other.locks_.clear();
  }
  return *this;
}

// Closing the last descriptor of an open file description drops its OFD locks, so neither ranges
// nor announcements are unlocked one by one. The result of close is lost here; Close() is the way
// to learn it.
void File::Reset() noexcept {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  writable_ = false;
  access_ = 0;
  path_.clear();
  std::lock_guard lk(locksMu_);
  locks_.clear();
}

// Takes over a descriptor opened elsewhere and closes it from now on. No share mode is announced
// for it, and access is believed as given, while writable_ comes from the descriptor's real mode.
// Only O_RDWR counts there, so Lock() refuses a write-only descriptor.
void File::Adopt(int fd, uint32_t access, const std::string& path) {
  Reset();
  const int fl = fcntl(fd, F_GETFL);
  fd_ = fd;
  writable_ = fl >= 0 && (fl & O_ACCMODE) == O_RDWR;
  access_ = access;
  path_ = path;
}

uint32_t File::Close() {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  int rc = close(fd_);
  int e = errno;
  // Linux releases the descriptor even when close fails, so it is forgotten before Reset() could
  // close the number again. For the same reason EINTR counts as success below.
  fd_ = -1;
  Reset();
  return rc < 0 && e != EINTR ? FailErrno(e) : Ok();
}

uint32_t File::Open(const std::string& path, uint32_t access, uint32_t share, FileCreate create,
                    mode_t perm) {
  return OpenAs(path, access, share, create, perm, false);
}

uint32_t File::OpenRegular(const std::string& path, uint32_t access, uint32_t share, FileCreate create,
                           mode_t perm) {
  return OpenAs(path, access, share, create, perm, true);
}

uint32_t File::OpenAs(const std::string& path, uint32_t access, uint32_t share, FileCreate create, mode_t perm,
                      bool regularOnly) {
  Reset();
  if (path.empty() || access > kAccessReadWrite || share > kShareReadWrite)
    return Fail(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
  // Without waiting: opening a FIFO for reading waits for a writer, a serial
  // device for its carrier.
  int flags = O_CLOEXEC | O_NOCTTY | (regularOnly ? O_NONBLOCK : 0);
  // No case adds O_TRUNC, although two of them empty the file: that waits until the share check
  // has passed.
  switch (create) {
    case FileCreate::OpenExisting:
    case FileCreate::TruncateExisting: break;
    case FileCreate::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case FileCreate::CreateAlways:
    case FileCreate::OpenAlways: flags |= O_CREAT; break;
  }
  // Read-write underneath so that locks can be exclusive; a reader of a file it
  // may not write falls back to read-only.
  int fd = open(path.c_str(), flags | O_RDWR, perm);
  // Recorded before the fallback, so a file opened read-only below gets writable_ false.
  bool writable = fd >= 0;
  // The two truncating modes have no fallback, because ftruncate later needs a writable
  // descriptor.
  if (fd < 0 && !(access & kAccessWrite) && create != FileCreate::CreateAlways &&
      create != FileCreate::TruncateExisting && (errno == EACCES || errno == EROFS || errno == ETXTBSY))
    fd = open(path.c_str(), flags | O_RDONLY, perm);
  if (fd < 0) {
    int e = errno;
    // The errno table would answer 183 here; an exclusive create reports 80.
    if (e == EEXIST) return Fail(ERROR_FILE_EXISTS);
    if (e == ENOENT) {
      // Windows tells a missing file from a missing directory.
      std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos
                                           ? 0
                                           : path.find_last_of('/'));
      // For "/a/b/c.txt" the folder is "/a/b": 3 when it cannot be reached, otherwise 2. A bare
      // name or a file directly under the root leaves dir empty and gives 2.
      struct stat st;
      if (!dir.empty() && stat(dir.c_str(), &st) < 0) return Fail(ERROR_PATH_NOT_FOUND);
    }
    return FailErrno(e);
  }
  if (regularOnly) {
    struct stat st {};
    // Asks about the opened descriptor and not the path, so the answer holds even if the name has
    // been given to another file meanwhile.
    if (fstat(fd, &st) != 0) {
      const int e = errno;
      close(fd);
      return FailErrno(e);
    }
    if (!S_ISREG(st.st_mode)) {
      close(fd);
      return Fail(ERROR_CANT_ACCESS_FILE);
    }
    // O_NONBLOCK was only meant for the open itself; later reads and writes run in the normal
    // mode.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  // The members are set before the share check because AnnounceShare() works on fd_ and writable_.
  // From here on a failure goes through Reset(), which closes the file.
  fd_ = fd;
  writable_ = writable;
  access_ = access;
  path_ = path;
  if (uint32_t rc = AnnounceShare(access, share)) {
    Reset();
    return Fail(rc);
  }
  // Emptying the file comes after the share check; done earlier, a refused opener would have wiped
  // a file that others have open.
  if (create == FileCreate::CreateAlways || create == FileCreate::TruncateExisting) {
    if (ftruncate(fd_, 0) < 0) {
      int e = errno;
      Reset();
      return FailErrno(e);
    }
  }
  return Ok();
}

// Each open sets shared locks on the bytes for what it does and denies, then looks for others on
// the opposite bytes. A writer that shares reading announces bytes 1 and 2 and checks the same
// two, so a second such writer gets 32. Two readers that deny writing announce 0 and 1 and check 2
// and 3, so both get in. The locks stay set after success and hold until the file is closed.
uint32_t File::AnnounceShare(uint32_t access, uint32_t share) {
  // As on Windows, an open without read or write access neither conflicts nor denies.
  if (access == kAccessNone) return ERROR_SUCCESS;
  const uint64_t base = kShareLockBase;
  auto bit = [](bool on, uint64_t byte) { return on ? 1u << byte : 0u; };
  const unsigned announce = bit(access & kAccessRead, kHasRead) | bit(access & kAccessWrite, kHasWrite) |
                            bit(!(share & kShareRead), kDeniesRead) | bit(!(share & kShareWrite), kDeniesWrite);
  // Someone denies what we do, or does what we deny.
  const unsigned check = bit(access & kAccessRead, kDeniesRead) | bit(access & kAccessWrite, kDeniesWrite) |
                         bit(!(share & kShareRead), kHasRead) | bit(!(share & kShareWrite), kHasWrite);
  // Announces, then looks at the others'. Of two openers doing this at once,
  // at least one sees the other.
  auto attempt = [&]() -> uint32_t {
    uint32_t rc = ERROR_SUCCESS;
    ForEachRun(announce, [&](unsigned first, unsigned count) {
      // A read lock lets any number of openers make the same announcement, and a descriptor opened
      // read-only can take it as well.
      if (OfdLock(fd_, F_OFD_SETLK, F_RDLCK, base + first, count) == 0) return true;
      rc = errno == EAGAIN || errno == EACCES ? ERROR_SHARING_VIOLATION : WinErrorFromErrno(errno);
      return false;
    });
    if (rc == ERROR_SUCCESS)
      ForEachRun(check, [&](unsigned first, unsigned count) {
        const int held = OtherHolds(fd_, base + first, count);
        if (held == 0) return true;
        rc = held < 0 ? WinErrorFromErrno(errno) : ERROR_SHARING_VIOLATION;
        return false;
      });
    // A refused opener's announcement must not refuse the next.
    if (rc != ERROR_SUCCESS) OfdLock(fd_, F_OFD_SETLK, F_UNLCK, base, 4);
    return rc;
  };
  // Most opens meet no conflict and are done here.
  if (attempt() == ERROR_SUCCESS) return ERROR_SUCCESS;
  // A conflict may be another opener passing at the same moment, which may
  // itself give way: decided again under the gate, one opener at a time, so
  // that of two conflicting openers one gets the file.
  if (OfdLock(fd_, F_OFD_SETLKW, writable_ ? F_WRLCK : F_RDLCK, base + kGate, 1) < 0)
    return WinErrorFromErrno(errno);
  // The second answer is final. The gate is given back whatever it was, while a successful
  // announcement stays.
  const uint32_t rc = attempt();
  OfdLock(fd_, F_OFD_SETLK, F_UNLCK, base + kGate, 1);
  return rc;
}

// Reads until len bytes are there or the file ends, so a short count with success means end of
// file: 4096 bytes asked of a 100-byte file give *got = 100. After an error *got still counts the
// bytes read before it.
uint32_t File::Read(void* buf, size_t len, size_t* got) {
  *got = 0;
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  char* p = static_cast<char*>(buf);
  while (*got < len) {
    ssize_t n = read(fd_, p + *got, len - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return Ok();
}

uint32_t File::Write(const void* buf, size_t len) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  // Tests the access asked for and not writable_, since a file opened for reading may have a
  // read-write descriptor underneath.
  if (!(access_ & kAccessWrite)) return Fail(ERROR_ACCESS_DENIED);
  if (!WriteAll(fd_, static_cast<const char*>(buf), len)) return FailErrno(errno);
  return Ok();
}

// Like Read(), but at a given offset: pread neither uses nor moves the position that Read(),
// Write() and Seek() share.
uint32_t File::ReadAt(uint64_t offset, void* buf, size_t len, size_t* got) {
  *got = 0;
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  char* p = static_cast<char*>(buf);
  while (*got < len) {
    ssize_t n = pread(fd_, p + *got, len - *got, static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return Ok();
}

// Has its own loop because WriteAll() writes at the file position. Here a short write goes on at
// offset + done and the position stays put.
uint32_t File::WriteAt(uint64_t offset, const void* buf, size_t len) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  if (!(access_ & kAccessWrite)) return Fail(ERROR_ACCESS_DENIED);
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd_, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Moving past the end is allowed and does not grow the file; a target before the start fails with
// 87 and leaves the position alone. newPos may be null.
uint32_t File::Seek(int64_t offset, SeekFrom from, uint64_t* newPos) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
  off_t pos = lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return FailErrno(errno);
  if (newPos) *newPos = static_cast<uint64_t>(pos);
  return Ok();
}

uint32_t File::Size(uint64_t* size) const {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (fstat(fd_, &st) < 0) return FailErrno(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return Ok();
}

// Can also grow the file, the new part reading as zeros. The file position does not move, even if
// it then lies beyond the end.
uint32_t File::Truncate(uint64_t size) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  if (!(access_ & kAccessWrite)) return Fail(ERROR_ACCESS_DENIED);
  if (ftruncate(fd_, static_cast<off_t>(size)) < 0) return FailErrno(errno);
  return Ok();
}

uint32_t File::Flush() {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  if (fsync(fd_) < 0) return FailErrno(errno);
  return Ok();
}

// Device and inode together name a file, so two paths to it, hard links for instance, give equal
// ids. GetFileIdByPath() fills the same fields, which lets an open file be compared with a path.
uint32_t File::Id(FileId* id) const {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (fstat(fd_, &st) < 0) return FailErrno(errno);
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return Ok();
}

uint32_t File::Lock(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  // A range has to end at or below kShareLockBase, or it would cover the share bytes. Length 0 is
  // refused because fcntl reads it as "to the end of the file", which would reach them too.
  // Subtracting on the right avoids the overflow that offset + length could have.
  if (length == 0 || offset >= kShareLockBase || length > kShareLockBase - offset)
    return Fail(ERROR_INVALID_PARAMETER);
  // The kernel grants an exclusive lock only on a descriptor that is open for writing.
  if (!writable_) return Fail(ERROR_ACCESS_DENIED);
  // The kernel never sees a conflict between two locks of one description, so overlaps within this
  // File have to be found in locks_.
  std::lock_guard lk(locksMu_);
  // The first held range ending after OFFSET is the only one that can overlap.
  auto it = locks_.upper_bound(offset);
  if (it != locks_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second > offset) return Fail(ERROR_LOCK_VIOLATION);
  }
  if (it != locks_.end() && it->first < offset + length) return Fail(ERROR_LOCK_VIOLATION);
  if (OfdLock(fd_, F_OFD_SETLK, F_WRLCK, offset, length) < 0)
    return Fail(errno == EAGAIN || errno == EACCES ? ERROR_LOCK_VIOLATION : WinErrorFromErrno(errno));
  // Entered only once the kernel has granted the lock, so locks_ never lists a range that is not
  // held.
  locks_.emplace(offset, length);
  return Ok();
}

// Takes back only a range with exactly the offset and length given to Lock(); a part of one, or
// two neighbours at once, gives 158. The entry goes after the kernel has let go, so a failed call
// can be repeated.
uint32_t File::Unlock(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard lk(locksMu_);
  auto it = locks_.find(offset);
  if (it == locks_.end() || it->second != length) return Fail(ERROR_NOT_LOCKED);
  if (OfdLock(fd_, F_OFD_SETLK, F_UNLCK, offset, length) < 0) return FailErrno(errno);
  locks_.erase(it);
  return Ok();
}

// Only the locks of other opens count, not those of this File. *held is false after an error too,
// so the return code has to be looked at first.
uint32_t File::LockedByOther(uint64_t offset, uint64_t length, bool* held) const {
  *held = false;
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  if (length == 0 || offset >= kShareLockBase || length > kShareLockBase - offset)
    return Fail(ERROR_INVALID_PARAMETER);
  const int rc = OtherHolds(fd_, offset, length);
  if (rc < 0) return FailErrno(errno);
  *held = rc == 1;
  return Ok();
}

// Answers from the share announcements, so an open with kAccessNone, which announces nothing, goes
// unnoticed.
uint32_t File::OpenedByOther(bool* held) const {
  *held = false;
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  // Every open with access announces at least one of these four bytes.
  const int rc = OtherHolds(fd_, kShareLockBase + kHasRead, 4);
  if (rc < 0) return FailErrno(errno);
  *held = rc == 1;
  return Ok();
}

// Counts the ranges taken by Lock() on this object; the share announcements are not among them.
size_t File::LockCount() const {
  std::lock_guard lk(locksMu_);
  return locks_.size();
}

uint32_t File::GetTimes(FileTimes* times) const {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  struct statx sx;
  // AT_EMPTY_PATH with an empty path makes statx describe the descriptor itself.
  if (statx(fd_, "", AT_EMPTY_PATH, STATX_ATIME | STATX_MTIME | STATX_BTIME, &sx) < 0)
    return FailErrno(errno);
  return TimesFromStatx(sx, times);
}

uint32_t File::SetTimes(std::optional<FileTime> lastAccess, std::optional<FileTime> lastWrite) {
  if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
  return SetTimesAt(fd_, nullptr, 0, lastAccess, lastWrite);
}

uint32_t File::GetDosTime(uint32_t* dosTime) const {
  FileTimes t;
  if (uint32_t rc = GetTimes(&t)) return rc;
  int64_t ns = UnixNsFromFileTime(t.lastWrite);
  // Rounds down and not toward zero, so a time before 1970 falls into the right second: -100 ns
  // gives -1.
  int64_t secs = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  auto d = DosTimeFromUnix(secs);
  if (!d) return Fail(ERROR_INVALID_PARAMETER);
  *dosTime = *d;
  return Ok();
}

uint32_t File::SetDosTime(uint32_t dosTime) {
  auto u = UnixFromDosTime(dosTime);
  if (!u) return Fail(ERROR_INVALID_PARAMETER);
  // DOS dates end in 2107, about 4.4e9 seconds after 1970, so the product in nanoseconds fits into
  // 64 bits.
  FileTime ft = FileTimeFromUnixNs(*u * 1000000000);
  return SetTimes(ft, ft);
}

uint32_t GetFileIdByPath(const std::string& path, FileId* id) {
  struct stat st;
  // stat follows symbolic links, so the id is that of the target.
  if (stat(path.c_str(), &st) < 0) return FailErrno(errno);
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return Ok();
}

// ---- names ------------------------------------------------------------------

bool WildcardMatch(std::string_view pattern, std::string_view name) noexcept {
  if (pattern.empty()) return false;
  if (GlobNoCase(pattern, name)) return true;
  // The tail ".*" may also stand for no extension at all: "*.*" is tried again as "*" and matches
  // "README", and "foo.*" matches "foo".
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
    return GlobNoCase(pattern.substr(0, pattern.size() - 2), name);
  return false;
}

bool HasWildcards(std::string_view pattern) noexcept {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

// Compares byte by byte with ASCII folding, so accented letters have to agree exactly.
bool NameEqualsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Looks for one entry of dir and returns it as the folder spells it. An exact match is taken
// without reading the folder; otherwise the whole folder is scanned. An empty dir means the
// current directory.
std::optional<std::string> FindNameNoCase(const std::string& dir, std::string_view name) {
  // The explicit length 2 brings the NUL into the search set. A name holding one would be cut
  // short by c_str() below.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  std::string base = dir.empty() ? std::string(".") : dir;
  struct stat st;
  std::string exact = base + (base.back() == '/' ? "" : "/") + std::string(name);
  // lstat does not follow links, so a symbolic link counts as found even when its target is
  // missing.
  if (lstat(exact.c_str(), &st) == 0) {
    SetLastError(ERROR_SUCCESS);
    return std::string(name);
  }
  DIR* d = opendir(base.c_str());  // glibc opens it O_CLOEXEC
  if (!d) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                     : WinErrorFromErrno(errno));
    return std::nullopt;
  }
  std::optional<std::string> best;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells the
  // two apart.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n(e->d_name);
    // When several spellings fit, the smallest in byte order wins, whatever order the folder lists
    // them in: "readme" finds "README" before "ReadMe".
    if (NameEqualsNoCase(n, name) && (!best || n < *best)) best = std::string(n);
  }
  int e = errno;
  closedir(d);
  if (e != 0 && !best) {
    SetLastError(WinErrorFromErrno(e));
    return std::nullopt;
  }
  SetLastError(best ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return best;
}

// ---- times ------------------------------------------------------------------

FileTime FileTimeFromUnixNs(int64_t unixNs) noexcept {
  // Rounds down to whole 100 ns ticks: -150 ns gives -2 and not -1, so times before 1970 are not
  // moved forward.
  int64_t ticks = unixNs / 100 - (unixNs % 100 < 0 ? 1 : 0);
  int64_t ft = ticks + kFileTimeUnixEpoch;
  return ft < 0 ? 0 : static_cast<FileTime>(ft);
}

int64_t UnixNsFromFileTime(FileTime ft) noexcept {
  return (static_cast<int64_t>(ft) - kFileTimeUnixEpoch) * 100;
}

std::optional<uint32_t> DosTimeFromUnix(int64_t unixSeconds) noexcept {
  std::tm tm = LocalTimeOf(unixSeconds);
  int year = tm.tm_year + 1900;
  // The year has seven bits counted from 1980, hence 1980 + 127 = 2107 as the last one.
  if (year < 1980 || year > 2107) return std::nullopt;
  uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Two-second steps fit the seconds into five bits. A leap second of 60 is held at 59, since it
  // would give 30, which UnixFromDosTime() refuses. As a whole, local time 2024-03-15 10:30:45
  // gives date 0x586F and time 0x53D6, so 0x586F53D6.
  uint32_t time = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) |
                                        (std::min(tm.tm_sec, 59) / 2));
  return (date << 16) | time;
}

std::optional<int64_t> UnixFromDosTime(uint32_t dosTime) noexcept {
  int year = static_cast<int>(dosTime >> 25) + 1980;
  int month = static_cast<int>((dosTime >> 21) & 15);
  int day = static_cast<int>((dosTime >> 16) & 31);
  int hour = static_cast<int>((dosTime >> 11) & 31);
  int minute = static_cast<int>((dosTime >> 5) & 63);
  int second = static_cast<int>(dosTime & 31) * 2;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A field can hold more than is valid: month 0 or 13 to 15, or seconds 30 and 31, meaning 60 and
  // 62. The value 0 is refused too, its month and day being 0.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // mktime would quietly turn 30 February into a day in March, so the day is checked against the
  // month first.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets the C library decide whether summer time applied on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // No valid result is lost: -1 is the last second before 1970, and DOS dates begin in 1980.
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

uint32_t GetFileTimesByPath(const std::string& path, FileTimes* times) {
  struct statx sx;
  // Flags 0 make statx follow a symbolic link, so the times are the target's; SetFileTimesByPath()
  // follows links in the same way.
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_ATIME | STATX_MTIME | STATX_BTIME, &sx) < 0)
    return FailErrno(errno);
  return TimesFromStatx(sx, times);
}

uint32_t SetFileTimesByPath(const std::string& path, std::optional<FileTime> lastAccess,
                            std::optional<FileTime> lastWrite) {
  return SetTimesAt(AT_FDCWD, path.c_str(), 0, lastAccess, lastWrite);
}

// ---- rename and copy --------------------------------------------------------

uint32_t RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks for an existing TO and renames in one step, so no other process can slip a
  // file in between.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int e = errno;
  if (e == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (e == EINVAL || e == ENOSYS) {
    // The file system knows no RENAME_NOREPLACE: a hard link is just as exclusive.
    if (link(from.c_str(), to.c_str()) == 0) {
      // Both names exist until this succeeds. If the old one cannot be removed, the new one goes
      // again and the file stays where it was.
      if (unlink(from.c_str()) == 0) return Ok();
      int ue = errno;
      unlink(to.c_str());
      return FailErrno(ue);
    }
    e = errno;
    if (e == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    // These errors say that a hard link is not possible here, so the copy below is tried; other
    // errors end the move.
    if (e != EPERM && e != EXDEV && e != EMLINK && e != ENOTSUP) return FailErrno(e);
  } else if (e != EXDEV) {
    return FailErrno(e);
  }
  // Another file system: copy, refusing an existing destination, and delete the
  // source only once the copy is complete. When the source cannot be deleted the
  // copy goes again, so the move either happened or did not.
  if (uint32_t rc = CopyToNew(from, to)) return Fail(rc == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : rc);
  if (unlink(from.c_str()) < 0) {
    int ue = errno;
    unlink(to.c_str());
    return FailErrno(ue);
  }
  return Ok();
}

// With failIfExists the copy is created directly under its final name. Otherwise a work file is
// filled and renamed over TO, so that TO shows either its old content or the complete new one, and
// a failed copy leaves the old file alone.
uint32_t CopyFileWhole(const std::string& from, const std::string& to, bool failIfExists) {
  if (failIfExists) return CopyToNew(from, to);
  int in;
  struct stat st;
  if (uint32_t rc = OpenSource(from, &in, &st)) return rc;
  Fd src(in);
  size_t slash = to.find_last_of('/');
  // Keeps the slash, so the parts can simply be joined: "/data/a.txt" gives the pattern
  // "/data/.a.txt.XXXXXX", and a bare "a.txt" gives ".a.txt.XXXXXX" in the current directory.
  std::string dir = slash == std::string::npos ? std::string() : to.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? to : to.substr(slash + 1);
  // The work file lies beside TO so that the final rename stays on one file system.
  std::string work = dir + "." + leaf + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
  // From then on tmpl holds the real name for rename and unlink.
  std::vector<char> tmpl(work.begin(), work.end());
  tmpl.push_back('\0');
  Fd dst(mkostemp(tmpl.data(), O_CLOEXEC));
  if (dst.fd < 0) return FailErrno(errno);
  if (!CopyInto(src.fd, st, dst.fd)) {
    int e = errno;
    unlink(tmpl.data());
    return FailErrno(e);
  }
  int d = dst.fd;
  dst.fd = -1;
  // The rename is tried only after close has succeeded; a copy whose last writes failed never
  // replaces TO.
  if (close(d) < 0 || rename(tmpl.data(), to.c_str()) < 0) {
    int e = errno;
    unlink(tmpl.data());
    return FailErrno(e);
  }
  return Ok();
}

std::string NotRegularFileWhy(const std::string& path) {
  struct stat st {};
  // An empty answer means either a regular file or a path that stat could not reach, so it does
  // not prove that the file exists.
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  const char* what = S_ISDIR(st.st_mode)                             ? "a directory"
                     : S_ISFIFO(st.st_mode)                          ? "a FIFO"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)    ? "a device"
                     : S_ISSOCK(st.st_mode)                          ? "a socket"
                                                                     : "no file";
  return path + " is " + what + ", not a regular file";
}

}  // namespace plat

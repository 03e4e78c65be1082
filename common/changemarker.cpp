#include "common/changemarker.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace changemark {

namespace {

bool TakeLock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// FD is still the file PATH names (not removed or replaced meanwhile).
bool StillNamed(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Gives WORK the name PATH unless PATH exists (errno EEXIST then): never
// over another change's marker. A file system without the no-replace rename
// gets a hard link, just as exclusive. Never a copy: the marker must be the
// very file its writer holds locked.
bool NameMarker(const std::string& work, const std::string& path) {
  if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(work.c_str(), path.c_str()) != 0) return false;
  ::unlink(work.c_str());
  return true;
}

// The work files of a marker's texts: "<marker>.<unique>.new" (and the one
// name of older versions, "<marker>.new").
bool IsWorkFileOf(const std::string& name, const std::string& marker) {
  const std::string prefix = marker + ".";
  return name.size() > prefix.size() + 3 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - 3, 3, "new") == 0 &&
         (name.size() == prefix.size() + 3 || name[name.size() - 4] == '.');
}

// The folder of PATH with its slash ("./" for a bare name).
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

int MarkerHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  if (rc != 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

bool FsyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void RemoveDeadWorkFiles(const std::string& path) {
  const std::string dir = DirOf(path);
  const std::string marker = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (IsWorkFileOf(e->d_name, marker)) names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string work = dir + name;
    const int fd = ::open(work.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && TakeLock(fd) && StillNamed(fd, work))
      ::unlink(work.c_str());
    ::close(fd);
  }
}

TChangeMarker::TChangeMarker(std::string path) : path_(std::move(path)), dir_(DirOf(path_)) {}

TChangeMarker::~TChangeMarker() { Release(); }

TChangeMarker::TBegin TChangeMarker::Begin(const std::string& text, std::string& why) {
  Release();
  // Never over a change that did not finish: it is completed first.
  if (::access(path_.c_str(), F_OK) == 0) return TBegin::Present;
  // The text is written whole under a name of its own, locked from its
  // making, and only then named as the marker, a name that is never taken
  // over: of two programs beginning at once one gets the marker and the
  // other is told, and the marker is always the text of the program that
  // holds it (a take-over never gets it while that program works).
  static std::atomic<uint32_t> serial{0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    char unique[32];
    std::snprintf(unique, sizeof unique, ".%08X%04X.new", unsigned(::getpid()), unsigned(serial++ & 0xFFFF));
    const std::string work = path_ + unique;
    if (Step) Step();
    const int fd = ::open(work.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // a dead program's of the same number
      why = work + " cannot be made: " + std::strerror(errno);
      return TBegin::Failed;
    }
    // A take-over removing dead programs' work files took it first: another name.
    if (!TakeLock(fd)) {
      ::close(fd);
      continue;
    }
    if (Step) Step();
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += size_t(n);
    }
    if (ok && Step) Step();
    if (!ok || ::fsync(fd) != 0) {
      why = path_ + " cannot be written: " + std::strerror(errno);
      ::unlink(work.c_str());
      ::close(fd);
      return TBegin::Failed;
    }
    if (Step) Step();
    if (!NameMarker(work, path_)) {
      const int err = errno;
      ::unlink(work.c_str());
      ::close(fd);
      if (err == ENOENT) continue;  // removed meanwhile as a dead program's
      if (err == EEXIST) return TBegin::Present;
      why = path_ + " cannot be written: " + std::strerror(err);
      return TBegin::Failed;
    }
    if (Step) Step();
    if (!FsyncDir(dir_)) {
      // Not known to be on disk: a kill now could lose it, so nothing begins.
      why = path_ + " cannot be written: the folder " + dir_ + " cannot be flushed: " + std::strerror(errno);
      ::unlink(path_.c_str());
      ::close(fd);
      return TBegin::Failed;
    }
    fd_ = fd;
    return TBegin::Begun;
  }
  why = path_ + " cannot be written: no work file of its own could be kept in " + dir_ +
        " (each name was taken, or removed by another program)";
  return TBegin::Failed;
}

TTake TChangeMarker::Take(std::string& why) {
  Release();
  RemoveDeadWorkFiles(path_);
  struct stat lst {};
  if (::lstat(path_.c_str(), &lst) != 0) return TTake::None;
  // Never followed or read through: a link or a special file is no marker
  // a change wrote (a FIFO would hold the reader for ever).
  if (!S_ISREG(lst.st_mode)) {
    why = path_ + " is " + (S_ISLNK(lst.st_mode) ? "a symbolic link" : "no file") + ", not a change marker";
    return TTake::NotAFile;
  }
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = fd < 0 ? errno : EINVAL;
    if (fd >= 0) ::close(fd);
    if (err == ENOENT) return TTake::None;  // finished meanwhile by its program
    why = path_ + " cannot be opened: " + std::strerror(err);
    return TTake::CannotOpen;
  }
  // Held by the program whose change it is (or by another take-over): never
  // taken from it.
  if (!TakeLock(fd)) {
    ::close(fd);
    return TTake::Busy;
  }
  // Its change ended (and a new one may have begun) between the open and
  // the lock: nothing of this marker is left.
  if (!StillNamed(fd, path_)) {
    ::close(fd);
    return TTake::None;
  }
  fd_ = fd;
  return TTake::Taken;
}

bool TChangeMarker::Done() {
  if (fd_ < 0) return true;
  // Moved away meanwhile: the name may be another change's marker now.
  if (!StillNamed(fd_, path_)) {
    Release();
    return true;
  }
  const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  FsyncDir(dir_);
  Release();
  return removed;
}

std::string TChangeMarker::SetAside() {
  struct stat before {};
  if (fd_ >= 0) {
    if (::fstat(fd_, &before) != 0) {
      const int err = errno;
      Release();
      errno = err;
      return {};
    }
    if (!StillNamed(fd_, path_)) {
      Release();
      errno = ENOENT;
      return {};
    }
  } else {
    if (::lstat(path_.c_str(), &before) != 0) return {};
    if (S_ISREG(before.st_mode)) {
      errno = ENOLCK;
      return {};
    }
  }
  const auto same = [&](const struct stat& st) { return st.st_dev == before.st_dev && st.st_ino == before.st_ino; };
  for (int n = 0; n < 100; ++n) {
    const std::string aside = path_ + ".BAD" + (n == 0 ? std::string() : std::to_string(n));
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      const int err = errno;
      Release();
      errno = err;
      return {};
    }
    struct stat moved {};
    if (::lstat(aside.c_str(), &moved) == 0 && same(moved)) {
      Release();
      return aside;
    }
    // Another took the name between the look and the rename (a change begun
    // meanwhile): its marker goes back where it was.
    ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    Release();
    errno = EBUSY;
    return {};
  }
  Release();
  errno = EEXIST;
  return {};
}

void TChangeMarker::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace changemark

#include "common/cfgio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace cfgio {

namespace {
constexpr int kLockTries = 1500;
constexpr uint32_t kLockWaitMs = 10;

int LockByteZero(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (int i = 0; i < kLockTries; ++i) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    plat::SleepMs(kLockWaitMs);
  }
  return EAGAIN;
}
}  // namespace

std::string ErrnoWhy(const std::string& what, const std::string& name, int err) {
  return what + " " + name + ": " + std::strerror(err);
}

bool LockedFile::Open(const std::string& name, bool create, std::string& why) {
  Close();
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(name.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
      why = ErrnoWhy("cannot open", name, errno);
      return false;
    }
    int err = LockByteZero(fd);
    if (err != 0) {
      why = ErrnoWhy("cannot lock", name, err);
      close(fd);
      return false;
    }
    struct stat a{}, b{};
    if (fstat(fd, &a) == 0 && stat(name.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      fd_ = fd;
      return true;
    }
    close(fd);  // replaced while we waited: take the new file
  }
  why = "cannot lock " + name + ": the file keeps being replaced";
  return false;
}

void LockedFile::Close() {
  if (fd_ >= 0) {
    close(fd_);  // closing the descriptor releases its lock
    fd_ = -1;
  }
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

bool ReplaceFile(const std::string& name, const void* buf, size_t len, std::string& why) {
  std::string work = name + ".tmp";
  int fd = open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = ErrnoWhy("cannot create", work, errno);
    return false;
  }
  if (!WriteAt(fd, buf, len, 0, why, work)) {
    close(fd);
    unlink(work.c_str());
    return false;
  }
  if (fsync(fd) != 0) {
    why = ErrnoWhy("cannot write", work, errno);
    close(fd);
    unlink(work.c_str());
    return false;
  }
  close(fd);
  if (rename(work.c_str(), name.c_str()) != 0) {
    why = ErrnoWhy("cannot replace", name, errno);
    unlink(work.c_str());
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& name, std::vector<unsigned char>& out, std::string& why) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = ErrnoWhy("cannot open", name, errno);
    return false;
  }
  long long size = FileSize(fd, why, name);
  if (size < 0) {
    close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(size));
  long got = ReadAt(fd, out.data(), out.size(), 0, why, name);
  close(fd);
  if (got < 0) return false;
  out.resize(static_cast<size_t>(got));
  return true;
}

}  // namespace cfgio

#include "common/isam/isamio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace isamio {

namespace {

uint32_t Win(int e) { return plat::WinErrorFromErrno(e); }

// Share modes: each handle holds a shared OFD read lock on a byte far above
// any data while it is open; an exclusive open needs a write lock there.
constexpr off_t kShareByte = off_t{1} << 62;

bool ShareLock(int fd, bool exclusive) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareByte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

int CreateFile(const std::string& path, uint32_t& err) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = Win(errno);
    return -1;
  }
  ShareLock(fd, false);
  return fd;
}

int OpenFile(const std::string& path, bool write, bool shared, uint32_t& err) {
  int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    err = Win(errno);
    return -1;
  }
  bool ok;
  if (shared) {
    ok = ShareLock(fd, false);
  } else if (write) {
    ok = ShareLock(fd, true);
  } else {
    // A read-only descriptor cannot take a write lock: test for other holders, then share.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareByte;
    fl.l_len = 1;
    ok = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK && ShareLock(fd, false);
  }
  if (!ok) {
    ::close(fd);
    err = plat::ERROR_SHARING_VIOLATION;
    return -1;
  }
  return fd;
}

bool ReadAt(int fd, int64_t off, void* buf, size_t n, size_t& done, uint32_t& err) {
  done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = Win(errno);
      return false;
    }
    if (r == 0) return false;  // short read; err left to the caller
    done += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAt(int fd, int64_t off, const void* buf, size_t n, size_t& done, uint32_t& err) {
  done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = Win(errno);
      return false;
    }
    if (r == 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

int64_t FileSize(int fd, uint32_t& err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = Win(errno);
    return -1;
  }
  return st.st_size;
}

bool Truncate(int fd, int64_t size, uint32_t& err) {
  if (::ftruncate(fd, size) != 0) {
    err = Win(errno);
    return false;
  }
  return true;
}

bool Flush(int fd, uint32_t& err) {
  if (::fdatasync(fd) != 0) {
    err = Win(errno);
    return false;
  }
  return true;
}

bool Close(int fd, uint32_t& err) {
  if (::close(fd) != 0) {
    err = Win(errno);
    return false;
  }
  return true;
}

void Delete(const std::string& path) { ::unlink(path.c_str()); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool ParentExists(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LockRange(int fd, uint64_t off, uint64_t len, uint32_t& err) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    err = (errno == EAGAIN || errno == EACCES) ? plat::ERROR_LOCK_VIOLATION : Win(errno);
    return false;
  }
  return true;
}

bool UnlockRange(int fd, uint64_t off, uint64_t len, uint32_t& err) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    err = Win(errno);
    return false;
  }
  return true;
}

}  // namespace isamio

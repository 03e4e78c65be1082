// The host server's hold on its data folder. A server takes an exclusive lock
// on the lock file in the folder before it opens or creates anything else
// there, and keeps it while it runs; a second server on the same folder is
// refused before it touches the host. The lock is an open-file-description
// lock: it ends with the descriptor, so a server that was killed leaves nothing
// that keeps the next one out, and the lock file itself is never removed.
// The holder writes its pid into the file for whoever is refused or looks.
//
// Header only: the server takes the lock, and KZSTART looks at it (without
// taking it) before it starts a server, without linking the server's library.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"

namespace qohost {

// The lock file inside the data folder.
inline constexpr const char* kDataLockName = "qoserver.lock";

inline std::string DataLockPath(const std::string& dir) { return dir + "/" + kDataLockName; }

namespace datalock_detail {

// Opens the lock file, creating it 0600 when WRITE, never through a link nor
// anything but a plain file (a FIFO is not waited on). -1 with *ERROR set;
// with WRITE false, also -1 and no error when the file is missing.
inline int OpenLockFile(const std::string& path, bool write, std::string* error) {
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (write ? O_RDWR | O_CREAT : O_RDONLY);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (!write && errno == ENOENT) return -1;
    *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "the lock file " + path + " is no plain file";
    ::close(fd);
    return -1;
  }
  if (write && (st.st_mode & 077) && ::fchmod(fd, 0600) != 0) {
    *error = "cannot close the lock file " + path + " to other users: " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pid the holder wrote; 0 when there is none to read.
inline pid_t WrittenPid(int fd) {
  char buf[24] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    pid = pid * 10 + (buf[i] - '0');
    if (pid > 0x7FFFFFFF) return 0;
  }
  return pid_t(pid);
}

}  // namespace datalock_detail

// A server's hold on its data folder, kept while the object lives.
class DataFolderLock {
 public:
  enum class Result { Taken, HeldByOther, Failed };
  // Takes the lock of the folder DIR (which must exist). HeldByOther with
  // *HOLDER the holder's pid (0 when unknown); Failed with *ERROR.
  Result Take(const std::string& dir, pid_t* holder, std::string* error) {
    *holder = 0;
    const std::string path = DataLockPath(dir);
    const int fd = datalock_detail::OpenLockFile(path, true, error);
    if (fd < 0) return Result::Failed;
    file_.Adopt(fd, plat::kAccessReadWrite, path);
    const uint32_t rc = file_.Lock(0, 1);
    if (rc == plat::ERROR_LOCK_VIOLATION) {
      *holder = datalock_detail::WrittenPid(fd);
      file_.Close();
      return Result::HeldByOther;
    }
    if (rc != 0) {
      *error = "cannot lock " + path + ": " + plat::WinErrorText(rc);
      file_.Close();
      return Result::Failed;
    }
    // Written over the last holder's pid and cut to its length.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()) ||
        ::ftruncate(fd, off_t(pid.size())) != 0) {
      *error = "cannot write this server's pid into " + path + ": " + std::strerror(errno);
      file_.Close();
      return Result::Failed;
    }
    return Result::Taken;
  }

 private:
  plat::File file_;
};

// Whether a server holds the data folder DIR, asked without taking the lock
// (a look never makes a starting server's lock fail). Held with *HOLDER the
// holder's pid (0 when unknown); Free also when the folder has no lock file;
// Failed with *ERROR.
enum class DataFolderLook { Free, Held, Failed };
inline DataFolderLook LookAtDataFolder(const std::string& dir, pid_t* holder, std::string* error) {
  *holder = 0;
  const std::string path = DataLockPath(dir);
  error->clear();
  const int fd = datalock_detail::OpenLockFile(path, false, error);
  if (fd < 0) return error->empty() ? DataFolderLook::Free : DataFolderLook::Failed;
  plat::File file;
  file.Adopt(fd, plat::kAccessRead, path);
  bool held = false;
  if (const uint32_t rc = file.LockedByOther(0, 1, &held)) {
    *error = "cannot tell whether " + path + " is locked: " + plat::WinErrorText(rc);
    return DataFolderLook::Failed;
  }
  if (!held) return DataFolderLook::Free;
  *holder = datalock_detail::WrittenPid(fd);
  return DataFolderLook::Held;
}

}  // namespace qohost

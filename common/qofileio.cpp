#include "common/qofileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hostclient/qosrvdata.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

// Local files live in this table; THostFile carries the table's number.
std::mutex g_mutex;
std::map<int32_t, std::shared_ptr<plat::File>> g_local;
int32_t g_nextHandle = 1;

std::shared_ptr<plat::File> Local(int32_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_local.find(handle);
  return it == g_local.end() ? nullptr : it->second;
}

plat::FileCreate CreateOf(uint32_t disposition, bool& ok) {
  ok = true;
  switch (disposition) {
    case kCreateNew: return plat::FileCreate::CreateNew;
    case kCreateAlways: return plat::FileCreate::CreateAlways;
    case kOpenExisting: return plat::FileCreate::OpenExisting;
    case kOpenAlways: return plat::FileCreate::OpenAlways;
    case kTruncateExisting: return plat::FileCreate::TruncateExisting;
    default: ok = false; return plat::FileCreate::OpenExisting;
  }
}

// Seconds east of UTC of the local zone at Unix time T.
int64_t ZoneOffset(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm lt{};
  localtime_r(&tt, &lt);
  return lt.tm_gmtoff;
}

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

int64_t UnixOfFileTime(uint64_t ft) { return (static_cast<int64_t>(ft) - kUnixEpochTicks) / kTicksPerSecond; }

bool AbsoluteTime(const THostFile& f, uint64_t& ft) {
  if (f.Handle == -1) return false;
  if (f.IsHost) {
    TFileTime t = 0;
    if (!QoGetFileTime(f.Handle, &t)) return false;
    ft = t;
    return true;
  }
  auto file = Local(f.Handle);
  if (!file) {
    plat::SetLastError(plat::ERROR_INVALID_HANDLE);
    return false;
  }
  plat::FileTimes times;
  if (file->GetTimes(&times) != 0) return false;
  ft = times.lastWrite;
  return true;
}

bool SetAbsoluteTime(const THostFile& f, uint64_t ft) {
  if (f.Handle == -1 || f.IsHost) return false;
  auto file = Local(f.Handle);
  if (!file) {
    plat::SetLastError(plat::ERROR_INVALID_HANDLE);
    return false;
  }
  return file->SetTimes(std::nullopt, ft) == 0;
}

// Closes F keeping the thread's last error as it was.
void CloseKeeping(THostFile& f) {
  const uint32_t keep = plat::GetLastError();
  HostFileClose(f);
  plat::SetLastError(keep);
}

// F takes FILE as its open local file.
void Register(std::shared_ptr<plat::File> file, THostFile& f) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int32_t handle = g_nextHandle++;
  if (g_nextHandle <= 0) g_nextHandle = 1;
  g_local[handle] = std::move(file);
  f.Handle = handle;
}

// F closed, named NAME (cut to its field).
void Clear(const std::string& name, THostFile& f) {
  std::memset(static_cast<void*>(&f), 0, sizeof f);
  f.Handle = -1;
  std::memcpy(f.Name, name.data(), std::min(name.size(), sizeof f.Name - 1));
}

// Opens the local file NAME for reading only when it is a regular file at
// that name itself: the open does not follow a symbolic link, and it does
// not wait on a FIFO or a device, which are refused as well.
bool OpenLocalPlain(const std::string& name, THostFile& f) {
  Clear(name, f);
  plat::SetLastError(0);
  if (name.size() > 255) {
    plat::SetLastError(plat::ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    plat::SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    plat::SetLastError(plat::ERROR_CANT_ACCESS_FILE);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto file = std::make_shared<plat::File>();
  file->Adopt(fd, plat::kAccessRead, name);
  Register(std::move(file), f);
  return true;
}

// The work file's first byte is locked by the copy that writes it and by a
// run removing it as a leftover, so that a removal never meets a copy that
// is making the file at the same moment. WAIT: until the remover is done.
bool LockWorkByte(int fd, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && wait && errno == EINTR);
  return rc == 0;
}

// FD is still the file PATH names (not removed or replaced meanwhile).
bool StillNamed(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Makes the local work file NAME anew (never through what is there) for
// writing, shared with nobody, with the permission bits MODE from its first
// byte, and held by this copy: open with no sharing, and its first byte
// locked. A leftover's removal that took the new file in the moment before
// it was held makes it once more.
bool CreateLocalNew(const std::string& name, mode_t mode, THostFile& f) {
  Clear(name, f);
  plat::SetLastError(0);
  if (name.size() > 255) {
    plat::SetLastError(plat::ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto file = std::make_shared<plat::File>();
    if (file->Open(name, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateNew, mode) != 0)
      return false;
    if (!LockWorkByte(file->Fd(), true)) {
      const int err = errno;
      ::unlink(name.c_str());
      plat::SetLastErrorFromErrno(err);
      return false;
    }
    if (!StillNamed(file->Fd(), name)) continue;  // removed as a leftover before it was held
    // The umask may have narrowed it: what is shared stays shared.
    ::fchmod(file->Fd(), mode);
    Register(std::move(file), f);
    return true;
  }
  plat::SetLastError(plat::ERROR_SHARING_VIOLATION);
  return false;
}

// Whether a running copy holds the work file at PATH: it is open with no
// sharing for as long as the copy writes it. Only asked, never opened
// through a share mode: a look that announced itself as an opener would
// refuse a copy starting at that moment, and while the copy gave way the
// look would see nobody there.
bool WorkFileHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;  // none, or a link or what no copy makes
  plat::File look;
  look.Adopt(fd, plat::kAccessNone, path);
  bool held = false;
  // What cannot be asked counts as held: nothing is removed on a guess.
  return look.OpenedByOther(&held) != 0 || held;
}

THostCopyHook g_copyHook = nullptr;

}  // namespace

bool IsHostPath(const std::string& name) {
  return name.size() >= 4 && (name[0] == 'q' || name[0] == 'Q') && (name[1] == 'o' || name[1] == 'O') &&
         name[2] == ':' && name[3] == '\\';
}

bool HostFileOpen(const std::string& name, uint32_t access, uint32_t share, THostFile& f, uint32_t disposition) {
  Clear(name, f);
  plat::SetLastError(0);
  if (name.size() > 255) {
    plat::SetLastError(plat::ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  f.IsHost = IsHostPath(name) ? 1 : 0;
  if (f.IsHost) {
    f.Handle = QoCreateFile(name.c_str(), static_cast<int32_t>(access), static_cast<int32_t>(share),
                            static_cast<int32_t>(disposition));
    return f.Handle != -1;
  }
  bool known = false;
  const plat::FileCreate create = CreateOf(disposition, known);
  if (!known) {
    plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t acc = 0;
  if (access & kGenericRead) acc |= plat::kAccessRead;
  if (access & kGenericWrite) acc |= plat::kAccessWrite;
  auto file = std::make_shared<plat::File>();
  if (file->Open(name, acc, share & 3, create) != 0) return false;
  Register(std::move(file), f);
  return true;
}

bool HostFileClose(THostFile& f) {
  if (f.Handle == -1) return true;
  const int32_t handle = f.Handle;
  f.Handle = -1;
  if (f.IsHost) return QoCloseHandle(handle) != 0;
  std::shared_ptr<plat::File> file;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_local.find(handle);
    if (it == g_local.end()) {
      plat::SetLastError(plat::ERROR_INVALID_HANDLE);
      return false;
    }
    file = std::move(it->second);
    g_local.erase(it);
  }
  return file->Close() == 0;
}

int32_t HostFileRead(const THostFile& f, void* buffer, int32_t count) {
  if (f.Handle == -1 || count < 0) return -1;
  if (f.IsHost) {
    int32_t got = 0;
    if (!QoReadFile(f.Handle, buffer, count, &got)) return -1;
    return got;
  }
  auto file = Local(f.Handle);
  if (!file) {
    plat::SetLastError(plat::ERROR_INVALID_HANDLE);
    return -1;
  }
  size_t got = 0;
  if (file->Read(buffer, static_cast<size_t>(count), &got) != 0) return -1;
  return static_cast<int32_t>(got);
}

bool HostFileWrite(const THostFile& f, const void* buffer, int32_t count, int32_t& written) {
  written = 0;
  if (f.Handle == -1 || count < 0) return false;
  if (f.IsHost) {
    int32_t n = 0;
    if (!QoWriteFile(f.Handle, buffer, count, &n)) return false;
    written = n;
    if (n != count) {
      plat::SetLastError(plat::ERROR_WRITE_FAULT);
      return false;
    }
    return true;
  }
  auto file = Local(f.Handle);
  if (!file) {
    plat::SetLastError(plat::ERROR_INVALID_HANDLE);
    return false;
  }
  if (file->Write(buffer, static_cast<size_t>(count)) != 0) return false;
  written = count;
  return true;
}

int64_t HostFileSize(const THostFile& f) {
  if (f.Handle == -1) return -1;
  if (f.IsHost) {
    int64_t size = -1;
    return QoGetFileSizeEx(f.Handle, &size) && size >= 0 ? size : -1;
  }
  auto file = Local(f.Handle);
  if (!file) {
    plat::SetLastError(plat::ERROR_INVALID_HANDLE);
    return -1;
  }
  uint64_t size = 0;
  if (file->Size(&size) != 0) return -1;
  return static_cast<int64_t>(size);
}

int64_t HostFileSeek(const THostFile& f, int64_t offset, int origin) {
  if (f.Handle == -1) return -1;
  if (origin < 0 || origin > 2) {
    plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (f.IsHost) {
    int64_t pos = -1;
    return QoSetFilePointerEx(f.Handle, offset, &pos, origin) && pos >= 0 ? pos : -1;
  }
  auto file = Local(f.Handle);
  if (!file) {
    plat::SetLastError(plat::ERROR_INVALID_HANDLE);
    return -1;
  }
  const plat::SeekFrom from =
      origin == 0 ? plat::SeekFrom::Begin : origin == 1 ? plat::SeekFrom::Current : plat::SeekFrom::End;
  uint64_t pos = 0;
  if (file->Seek(offset, from, &pos) != 0) return -1;
  return static_cast<int64_t>(pos);
}

bool HostFileGetTime(const THostFile& f, uint64_t& ft) {
  uint64_t t = 0;
  if (!AbsoluteTime(f, t)) return false;
  if (!f.IsHost) t += static_cast<uint64_t>(ZoneOffset(UnixOfFileTime(t)) * kTicksPerSecond);
  ft = t;
  return true;
}

bool HostFileSetTime(const THostFile& f, uint64_t ft) {
  if (f.Handle == -1 || f.IsHost) return false;
  return SetAbsoluteTime(f, ft - static_cast<uint64_t>(ZoneOffset(UnixOfFileTime(ft)) * kTicksPerSecond));
}

uint32_t HostFileLastError() { return plat::GetLastError(); }

std::string CopyWorkFile(const std::string& dst) { return dst + ".kzcopy"; }

bool RemoveCopyLeftover(const std::string& dst) {
  if (IsHostPath(dst)) return false;
  const std::string work = CopyWorkFile(dst);
  struct stat st {};
  if (::lstat(work.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    // A link or what else no copy makes is never held: it goes itself, as
    // long as it is what was looked at.
    struct stat now {};
    return ::lstat(work.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
           ::unlink(work.c_str()) == 0;
  }
  const int fd = ::open(work.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  plat::File leftover;
  leftover.Adopt(fd, plat::kAccessNone, work);
  // Its byte first, which a copy takes before it works in the file: neither
  // a copy that has just made it nor another removal is at it then; only
  // then whether a copy holds it open, and whether it still has the name.
  bool held = true;
  if (!LockWorkByte(leftover.Fd(), false) || leftover.OpenedByOther(&held) != 0 || held ||
      !StillNamed(leftover.Fd(), work))
    return false;
  return ::unlink(work.c_str()) == 0;
}

void SetHostCopyHook(THostCopyHook hook) { g_copyHook = hook; }

bool HostFileCopy(const std::string& src, const std::string& dst, THostCopySource from) {
  plat::SetLastError(0);
  THostFile in;
  const bool plain = from == THostCopySource::PlainFile && !IsHostPath(src);
  if (!(plain ? OpenLocalPlain(src, in) : HostFileOpen(src, kGenericRead, kFileShareRead, in, kOpenExisting)))
    return false;
  uint64_t time = 0;
  const bool haveTime = AbsoluteTime(in, time);

  // A local destination is built in a work file beside it, made anew (never
  // written through whatever is there) and held with no sharing while it is
  // written: one nobody holds is what a killed copy left.
  const bool hostDst = IsHostPath(dst);
  const std::string target = hostDst ? dst : CopyWorkFile(dst);
  auto discard = [&] {
    const uint32_t keep = plat::GetLastError();
    if (hostDst) {
      QoDeleteFile(dst.c_str());
    } else {
      ::unlink(target.c_str());
    }
    plat::SetLastError(keep);
  };
  // A host file (an attachment) stays its owner's; a local one is shared as
  // it always was, whatever the umask.
  const mode_t mode = IsHostPath(src) ? 0600 : 0644;
  THostFile out;
  bool made = hostDst ? HostFileOpen(target, kGenericRead | kGenericWrite, 0, out, kCreateAlways)
                      : CreateLocalNew(target, mode, out);
  // A work file nobody holds is a killed copy's: taken over (another run
  // may be removing it at the same moment).
  for (int attempt = 0; !made && !hostDst && plat::GetLastError() == plat::ERROR_FILE_EXISTS && attempt < 8;
       ++attempt) {
    if (WorkFileHeld(target)) {
      plat::SetLastError(plat::ERROR_SHARING_VIOLATION);  // another copy writes it now
      CloseKeeping(in);
      return false;
    }
    RemoveCopyLeftover(dst);
    made = CreateLocalNew(target, mode, out);
  }
  if (!made) {
    CloseKeeping(in);
    return false;
  }
  std::vector<char> buffer(30000);
  const int64_t srcSize = HostFileSize(in);
  const int32_t chunk = srcSize >= 0 && srcSize < 30000 ? static_cast<int32_t>(srcSize) : 30000;
  bool ok = true;
  if (chunk > 0) {
    for (;;) {
      const int32_t got = HostFileRead(in, buffer.data(), chunk);
      if (got < 0) {
        ok = false;
        break;
      }
      if (got == 0) break;
      int32_t written = 0;
      if (!HostFileWrite(out, buffer.data(), got, written)) {
        ok = false;
        break;
      }
    }
  }
  if (ok && haveTime && !hostDst) SetAbsoluteTime(out, time);
  if (ok && !hostDst && g_copyHook) g_copyHook(target);
  // The work file stays held until it has its final name (through a second
  // descriptor of the same open file: the close still reports what the
  // file system could not write): a work file nobody holds is taken for a
  // killed copy's and removed.
  int keep = -1;
  if (!hostDst) {
    if (auto file = Local(out.Handle)) keep = ::fcntl(file->Fd(), F_DUPFD_CLOEXEC, 0);
    if (keep < 0 && ok) {
      plat::SetLastErrorFromErrno(errno);
      ok = false;
    }
  }
  if (!HostFileClose(out) && ok) ok = false;
  CloseKeeping(in);
  if (ok && !hostDst && ::rename(target.c_str(), dst.c_str()) != 0) {
    plat::SetLastErrorFromErrno(errno);
    ok = false;
  }
  if (!ok) discard();
  if (keep >= 0) ::close(keep);
  return ok;
}

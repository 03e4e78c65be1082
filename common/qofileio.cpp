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

// Makes the local file NAME anew (never through what is there) for writing,
// shared with nobody, with the permission bits MODE from its first byte.
bool CreateLocalNew(const std::string& name, mode_t mode, THostFile& f) {
  Clear(name, f);
  plat::SetLastError(0);
  if (name.size() > 255) {
    plat::SetLastError(plat::ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  auto file = std::make_shared<plat::File>();
  if (file->Open(name, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateNew, mode) != 0) return false;
  // The umask may have narrowed it: what is shared stays shared.
  ::fchmod(file->Fd(), mode);
  Register(std::move(file), f);
  return true;
}

// Whether a running copy holds the work file at PATH (it is open with no
// sharing for as long as the copy writes it).
bool WorkFileHeld(const std::string& path) {
  plat::File probe;
  return probe.Open(path, plat::kAccessRead, plat::kShareReadWrite) == plat::ERROR_SHARING_VIOLATION;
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
  if (::lstat(work.c_str(), &st) != 0 || WorkFileHeld(work)) return false;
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
  if (!made && !hostDst && plat::GetLastError() == plat::ERROR_FILE_EXISTS) {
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
  if (!HostFileClose(out) && ok) ok = false;
  CloseKeeping(in);
  if (!ok) {
    discard();
    return false;
  }
  if (!hostDst && ::rename(target.c_str(), dst.c_str()) != 0) {
    plat::SetLastErrorFromErrno(errno);
    discard();
    return false;
  }
  return true;
}

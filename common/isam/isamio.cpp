/*
 * Maps positioned reads, writes, size changes and flushes onto plat::File and reports failures as
 * Windows error codes, 0 meaning success. Two process-wide callbacks sit beside these calls: the
 * fault hook runs before a write and can stop it, while the observer runs after a write, truncate
 * or sync has succeeded. No lock here guards either of them. The path helpers at the end go
 * straight to the system calls.
 */
#include "common/isam/isamio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace isamio {

uint32_t Create(plat::File& f, const std::string& path, mode_t perm) {
  return f.OpenRegular(path, plat::kAccessReadWrite, plat::kShareReadWrite, plat::FileCreate::CreateAlways, perm);
}

uint32_t Open(plat::File& f, const std::string& path, bool write, bool shared) {
  return f.OpenRegular(path, write ? plat::kAccessReadWrite : plat::kAccessRead,
                       shared ? plat::kShareReadWrite : plat::kShareNone);
}

bool ReadAt(plat::File& f, int64_t off, void* buf, size_t n, uint32_t& err) {
  // Checked before the cast below, where -1 would turn into a huge unsigned offset.
  if (off < 0) {
    err = 87;
    return false;
  }
  size_t got = 0;
  err = f.ReadAt(static_cast<uint64_t>(off), buf, n, &got);
  return err == 0 && got == n;
}

namespace {
// A function-local static is built at its first use, so a hook can be set even from another file's
// static initializer.
WriteFaultHook& Hook() {
  static WriteFaultHook hook;
  return hook;
}

IoObserver& Observer() {
  static IoObserver observer;
  return observer;
}
}  // namespace

void SetWriteFaultHook(WriteFaultHook hook) { Hook() = std::move(hook); }
void SetIoObserver(IoObserver observer) { Observer() = std::move(observer); }

bool WriteAt(plat::File& f, int64_t off, const void* buf, size_t n, uint32_t& err) {
  if (off < 0) {
    err = 87;
    return false;
  }
  // err takes the hook's answer inside the condition; a nonzero one is returned without touching
  // the file or telling the observer.
  if (Hook() && (err = Hook()(f.Path(), off, n)) != 0) return false;
  err = f.WriteAt(static_cast<uint64_t>(off), buf, n);
  if (err == 0 && Observer()) Observer()(IoEvent::Write, f.Path(), off, buf, n);
  return err == 0;
}

int64_t FileSize(plat::File& f, uint32_t& err) {
  uint64_t size = 0;
  err = f.Size(&size);
  return err == 0 ? static_cast<int64_t>(size) : -1;
}

bool Truncate(plat::File& f, int64_t size, uint32_t& err) {
  err = f.Truncate(static_cast<uint64_t>(size));
  if (err == 0 && Observer()) Observer()(IoEvent::Truncate, f.Path(), size, nullptr, 0);
  return err == 0;
}

bool SyncData(plat::File& f, uint32_t& err) {
  if (!f.IsOpen()) {
    err = plat::ERROR_INVALID_HANDLE;
    return false;
  }
  if (::fdatasync(f.Fd()) != 0) {
    err = plat::WinErrorFromErrno(errno);
    return false;
  }
  err = 0;
  if (Observer()) Observer()(IoEvent::Sync, f.Path(), 0, nullptr, 0);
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
  // For "/X.DAT" the part before the slash is empty, so the root is named outright.
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace isamio

/*
 * Wraps POSIX calls, plat::File and the dirlib search in small functions that report failure by a
 * code, a bool or a special value. Functions taking a mask go through a dirlib search; those
 * taking a plain name call the system or plat::File directly. Text appends read the whole source
 * into lines and rebuild it with CR LF ends before they write. The copy and the file-date pair
 * leave their last codes in two separate per-thread variables.
 */
#include "common/dosextra.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/bitset.h"
#include "common/dirlib.h"
#include "common/strlib.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

thread_local uint16_t t_dosExtraError = 0;
thread_local uint16_t t_dosLibError = 0;

constexpr size_t kCopyBlock = 16384;

// Stores the code of the step just made, success included, so a later good step clears an earlier
// error. The code is cut to 16 bits, and callers test the cut value.
uint16_t Step(uint32_t code) {
  t_dosExtraError = static_cast<uint16_t>(code);
  return t_dosExtraError;
}

uint32_t ErrnoCode(int err) { return plat::SetLastErrorFromErrno(err); }

// Appends bytes to a file (created when missing) with one write, so appends of
// several processes never interleave inside a line.
uint32_t AppendBytes(const std::string& name, const std::string& bytes) {
  int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoCode(errno);
  uint32_t rc = 0;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands for it and the loop ends.
    if (n <= 0) {
      rc = ErrnoCode(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && rc == 0) rc = ErrnoCode(errno);
  return rc;
}

// Every line of a text file (LF or CR LF ends), or the open error.
uint32_t ReadLines(const std::string& name, std::vector<std::string>& lines) {
  plat::File f;
  if (uint32_t rc = f.Open(name, plat::kAccessRead, plat::kShareReadWrite)) return rc;
  std::string data, cur;
  char buf[kCopyBlock];
  for (;;) {
    size_t got = 0;
    if (uint32_t rc = f.Read(buf, sizeof buf, &got)) return rc;
    if (got == 0) break;
    data.append(buf, got);
  }
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    // A last line without an LF still counts, and an LF at the very end adds no empty line.
    size_t end = nl == std::string::npos ? data.size() : nl;
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl == std::string::npos ? data.size() : nl + 1;
  }
  return 0;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

void ScanNumbers(std::span<uint8_t> map, const std::string& mask, uint32_t& low, uint32_t& high, uint32_t& count) {
  for (auto& b : map) b = 0;
  count = 0, low = 9999, high = 0;
  bool numbered = false;
  // Names only: the numbers are in them, and a look at each file would cost
  // a system call per stored message every time the range is wanted.
  for (const std::string& name : DirNames(mask, kFaFilesOnly)) {
    ++count;
    std::string base = name.substr(0, name.find('.'));
    // Nine digits keep the value at 999999999 or less, which fits 32 bits; ten could overflow.
    // Names turned away here, such as README.MSG, are already in count but stay out of the range.
    if (base.empty() || base.size() > 9 || base.find_first_not_of("0123456789") != std::string::npos) continue;
    uint32_t n = static_cast<uint32_t>(std::stoul(base));
    high = std::max(high, n);
    // The flag lets the first number replace the starting 9999: a lone 12000.MSG gives low 12000,
    // where a plain minimum would stay at 9999.
    low = numbered ? std::min(low, n) : n;
    numbered = true;
    SetBitOn(map, n);
  }
}

}  // namespace

uint16_t DosExtraLastIOError() { return t_dosExtraError; }
uint16_t DosLibLastIOError() { return t_dosLibError; }

bool DelFile(const std::string& name) {
  if (name.empty()) return false;
  if (unlink(name.c_str()) != 0) {
    ErrnoCode(errno);
    return false;
  }
  return true;
}

bool FileFound(const std::string& mask) {
  TKYFindData f;
  bool found = DirFindFirst(mask, kFaFilesOnly, f) == 0;
  DirFindClose(f);
  return found;
}

uint32_t FileTimeByName(const std::string& mask) {
  TKYFindData f;
  // The search sorts by name without regard to case, so the time is that of the first name, not of
  // the newest file.
  uint32_t t = DirFindFirst(mask, kFaFilesOnly, f) == 0 ? f.Time : 0;
  DirFindClose(f);
  return t;
}

int64_t FileSizeByName(const std::string& mask) {
  TKYFindData f;
  // FindData.size holds all 64 bits; f.Size keeps the low 32 and would show a 5 GB file as 1 GB.
  int64_t size = DirFindFirst(mask, kFaFilesOnly, f) == 0 ? static_cast<int64_t>(f.FindData.size) : -1;
  DirFindClose(f);
  return size;
}

uint32_t FileDateByName(const std::string& name) {
  plat::File f;
  if (f.Open(name, plat::kAccessRead, plat::kShareReadWrite) != 0) return 0;
  uint32_t dos = 0;
  if (f.GetDosTime(&dos) != 0) return 0;
  return dos;
}

bool DirExists(const std::string& path) {
  if (path.empty()) return true;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ErrnoCode(errno);
    return false;
  }
  // Cleared whenever the path exists, so a false answer with last error 0 means that something
  // other than a directory is there.
  plat::SetLastError(0);
  return S_ISDIR(st.st_mode);
}

uint32_t MakeDir(const std::string& path) {
  std::string p = path;
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  if (p.empty()) return 0;
  if (mkdir(p.c_str(), 0755) == 0) return 0;
  int err = errno;
  struct stat st;
  // A directory already there counts as success, so two processes making the same one both get 0.
  if (err == EEXIST) {
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    plat::SetLastError(plat::ERROR_ALREADY_EXISTS);
    return plat::ERROR_ALREADY_EXISTS;
  }
  if (err == ENOENT) {  // the parent is missing
    plat::SetLastError(plat::ERROR_PATH_NOT_FOUND);
    return plat::ERROR_PATH_NOT_FOUND;
  }
  return ErrnoCode(err);
}

uint32_t ForceDirs(const std::string& path) {
  if (path.empty()) return 0;
  std::string p = path;
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  if (p == "/" || p == "." || p == "..") return 0;
  struct stat st;
  if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  size_t sep = p.find_last_of("/\\");
  // With only /a present, /a/b/c first calls itself for /a/b, which finds /a and makes /a/b; then
  // /a/b/c is made. A separator at position 0 means the parent is the root, which needs no making.
  if (sep != std::string::npos && sep > 0) {
    std::string parent = p.substr(0, sep);
    if (parent != p)
      if (uint32_t rc = ForceDirs(parent)) return rc;
  }
  return MakeDir(p);
}

bool EnoughDiskSpace(int64_t bytes, const std::string& path) {
  if (bytes < 1) return true;
  std::string p = path.empty() ? "." : path;
  struct statvfs vfs;
  // The nearest existing directory of the path tells its file system.
  while (statvfs(p.c_str(), &vfs) != 0) {
    // For /data/new/sub with only /data present, the loop asks about sub, then new, then /data. A
    // relative name with no slash left falls back to the current directory.
    size_t sep = p.find_last_of('/');
    if (sep == std::string::npos) {
      p = ".";
    } else if (sep == 0) {
      if (p == "/") return true;  // cannot be asked: do not block the caller
      p = "/";
    } else {
      p.resize(sep);
    }
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The product is
  // taken in 128 bits so that it cannot overflow.
  return static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize >= static_cast<unsigned __int128>(bytes);
}

bool LoadFileBuf(const std::string& name, std::vector<char>& buf, size_t& bufSize, size_t& count) {
  plat::File f;
  if (f.Open(name, plat::kAccessRead, plat::kShareReadWrite) != 0) return false;
  uint64_t size = 0;
  if (f.Size(&size) != 0) return false;
  // A 10-byte file gives bufSize 11 and count 10. If the file shrinks before the read, count is
  // smaller and the rest stays 0. The caller's buffer is replaced only after a good read.
  std::vector<char> data(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  if (f.Read(data.data(), static_cast<size_t>(size), &got) != 0) return false;
  buf = std::move(data);
  bufSize = buf.size();
  count = got;
  return true;
}

int64_t CopyFileBlocks(const std::string& src, const std::string& dst, mode_t perm) {
  plat::File in;
  if (Step(in.Open(src, plat::kAccessRead, plat::kShareReadWrite)) != 0) return -2;
  plat::FileTimes times;
  if (Step(in.GetTimes(&times)) != 0) return -3;
  // The source is open and its time read by now, so a missing source leaves an existing
  // destination as it was.
  plat::File out;
  bool toStdout = dst.empty();
  if (!toStdout && Step(out.Open(dst, plat::kAccessWrite, plat::kShareNone, plat::FileCreate::CreateAlways, perm)) != 0)
    return -4;
  std::vector<char> buf(kCopyBlock);
  int64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (Step(in.Read(buf.data(), buf.size(), &got)) != 0) return -5;
    if (got == 0) break;
    if (toStdout) {
      size_t done = 0;
      while (done < got) {
        ssize_t n = write(STDOUT_FILENO, buf.data() + done, got - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          Step(plat::WinErrorFromErrno(n < 0 ? errno : EIO));
          return -6;
        }
        done += static_cast<size_t>(n);
      }
    } else if (Step(out.Write(buf.data(), got)) != 0) {
      return -6;
    }
    total += static_cast<int64_t>(got);
  }
  if (!toStdout) {
    // A time that cannot be set does not fail the copy. Close is checked because a delayed write
    // error may show up only there.
    Step(out.SetTimes(std::nullopt, times.lastWrite));
    if (Step(out.Close()) != 0) return -6;
  }
  // Rounded down: 1500 bytes give 1 and a file under 1024 bytes gives 0, so callers must take 0 as
  // success.
  return total / 1024;
}

int64_t FileCopyKB(const std::string& src, const std::string& dst) {
  int64_t kb = CopyFileBlocks(src, dst);
  if (kb >= 0) Step(0);
  return kb;
}

uint32_t MoveFileTo(const std::string& src, const std::string& dst, bool forceCopy) {
  // The same file under both names ("x" and "sub/../x", or a hard link): it is
  // where it should be, and a copy over itself followed by removing the source
  // would lose it.
  struct stat a, b;
  // stat follows symbolic links, so a link to the source counts as the same file too.
  if (stat(src.c_str(), &a) == 0 && stat(dst.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return 0;
  if (!forceCopy) return plat::RenameNoReplace(src, dst);
  if (uint32_t rc = plat::CopyFileWhole(src, dst, false)) return rc;
  if (unlink(src.c_str()) != 0) ErrnoCode(errno);  // the copy is in place; a source left behind is not an error
  return 0;
}

bool AppendLine(const std::string& name, const std::string& line) { return AppendBytes(name, line + "\r\n") == 0; }

uint32_t AppendTextFile(const std::string& src, const std::string& dst) {
  std::vector<std::string> lines;
  if (uint32_t rc = ReadLines(src, lines)) return rc;
  // With nothing to append, the destination is still opened so that it exists afterwards, as it
  // would after a real append.
  if (lines.empty()) {
    int fd = open(dst.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoCode(errno);
    close(fd);
    return 0;
  }
  return AppendBytes(dst, JoinLines(lines));
}

uint32_t AppendFileToText(plat::File& t, const std::string& src) {
  std::vector<std::string> lines;
  if (uint32_t rc = ReadLines(src, lines)) return rc;
  std::string bytes = JoinLines(lines);
  // The source is read completely before the seek, so a read error leaves the position and content
  // of the open file alone.
  if (uint32_t rc = t.Seek(0, plat::SeekFrom::End)) return rc;
  return t.Write(bytes.data(), bytes.size());
}

void MsgNumberRange(const std::string& mask, uint32_t& low, uint32_t& high, uint32_t& count) {
  ScanNumbers({}, mask, low, high, count);
}

// Here count comes before high, the reverse of MsgNumberRange; all are uint32_t references, so the
// compiler does not catch a swap.
void MsgNumberMap(std::span<uint8_t> map, const std::string& mask, uint32_t& low, uint32_t& count, uint32_t& high) {
  ScanNumbers(map, mask, low, high, count);
}

bool ShortFileExists(const std::string& name) {
  struct stat st;
  // Anything but a directory passes, a device or pipe included, whereas FileFound accepts regular
  // files only and takes wildcards.
  return !name.empty() && stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FileExistsShort(const std::string& name) { return ShortFileExists(name); }

bool GetFileDateIO(plat::File& f, uint32_t& date) {
  t_dosLibError = static_cast<uint16_t>(f.GetDosTime(&date));
  return t_dosLibError == 0;
}

bool SetFileDateIO(plat::File& f, uint32_t date) {
  t_dosLibError = static_cast<uint16_t>(f.SetDosTime(date));
  return t_dosLibError == 0;
}

void DelayMs(uint32_t ms) { plat::SleepMs(ms); }

bool DeleteFilesExcept(const std::string& dir, const std::string& mask, const std::string& keepName) {
  std::string keep = StrUpCase(keepName);
  std::string base = dir.empty() ? std::string() : AddBackSlash(dir);
  std::vector<std::string> doomed;
  TKYFindData f;
  // The search drops dot names only when directories are asked for, so with this mask they come
  // through and the loop has to skip them.
  for (uint32_t rc = DirFindFirst(base + mask, kFaFilesOnly, f); rc == 0; rc = DirFindNext(f))
    if (!f.Name.empty() && f.Name[0] != '.' && f.Name != keep) doomed.push_back(f.Name);
  DirFindClose(f);
  bool all = true;
  // DelFile stands before the && so that one failed delete does not keep the remaining files from
  // being tried.
  for (const auto& name : doomed) all = DelFile(base + name) && all;
  return all;
}

bool EmptyFile(const std::string& name) {
  if (name.empty()) return false;
  plat::File f;
  if (f.Open(name, plat::kAccessWrite, plat::kShareReadWrite) != 0) return false;
  return f.Truncate(0) == 0;
}

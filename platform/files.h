// Files as the suite's Windows-minded units expect them: an open file handle with
// share modes and byte-range locks, case-insensitive name lookup, Windows
// wildcards, FILETIME and DOS date-time of files, and the rename that never
// replaces an existing file.
//
// Every call reports failure with a Windows error code (platform/errors.h): the
// code is returned and also left in the thread's last-error value.
//
// Locks. `File::Lock` takes an exclusive open-file-description lock (F_OFD_SETLK,
// F_WRLCK) on the handle's own descriptor, which is opened read-write underneath
// whenever the file permits it, so a read-only opener can still lock. Locks
// belong to the handle, not to the process: two handles of one process exclude
// each other as two processes do, and closing a handle drops its locks. Each
// handle keeps a table of the ranges it holds:
//   - a lock overlapping a range this handle holds fails with 33 (lock violation),
//     as does a lock another handle holds;
//   - an unlock must name a held range exactly (same offset and length), else 158.
// fcntl locks are advisory: only code that takes them is excluded.
//
// Share modes. Windows refuses an open whose access or share mode conflicts with
// another open of the same file (error 32). Each handle here announces its access
// and what it denies with shared OFD locks on four bytes at kShareLockBase (2^62),
// far beyond any byte a caller locks, then checks the others' announcements; on
// a conflict it withdraws and tries once more while holding an exclusive "gate"
// byte there, so two openers never pass each other and, of two that conflict,
// one gets the file.
// Only opens through `File` take part.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Access wanted (Windows GENERIC_READ / GENERIC_WRITE as two bits).
enum FileAccess : uint32_t {
  kAccessNone = 0,  // attributes only: takes part in no share conflict
  kAccessRead = 1,
  kAccessWrite = 2,
  kAccessReadWrite = 3,
};

// What other openers may do meanwhile (Windows FILE_SHARE_READ / FILE_SHARE_WRITE).
// kShareNone denies everything; kShareReadWrite denies nothing.
enum FileShare : uint32_t {
  kShareNone = 0,
  kShareRead = 1,
  kShareWrite = 2,
  kShareReadWrite = 3,
};

// What to do when the file does or does not exist (CreateFile's dispositions).
enum class FileCreate {
  OpenExisting,      // 2 when missing
  CreateNew,         // 80 when it exists
  CreateAlways,      // created, or truncated to 0 when it exists
  OpenAlways,        // created when missing
  TruncateExisting,  // 2 when missing; truncated to 0
};

// Origin of File::Seek.
enum class SeekFrom { Begin, Current, End };

// Offsets at and above this value are reserved for the share-mode announcements.
constexpr uint64_t kShareLockBase = uint64_t{1} << 62;

// 100-nanosecond intervals since 1601-01-01 UTC.
using FileTime = uint64_t;

// The times of a file as FILETIMEs. Linux keeps no settable creation time: it is
// the birth time when the file system reports one, else the last-write time.
struct FileTimes {
  FileTime creation = 0;
  FileTime lastAccess = 0;
  FileTime lastWrite = 0;
};

// Identity of an open file (device and inode), to see whether a path still names it.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// An open file: one descriptor (always O_CLOEXEC) and the table of byte ranges
// it holds locked. Movable, not copyable; the destructor closes it. A handle may
// be used by several threads; its lock table is guarded, the file position is
// shared as with a Windows handle.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens PATH; closes what this handle held first. New files get mode PERM
  // (less the umask). 0 on success, else the Windows error: 2 missing file,
  // 3 missing directory, 5 access denied, 32 sharing violation, 80 exists
  // (CreateNew) ...
  uint32_t Open(const std::string& path, uint32_t access, uint32_t share,
                FileCreate create = FileCreate::OpenExisting, mode_t perm = 0644);
  // As Open, for a file that must be a plain file (a database, a configuration
  // or queue file): a FIFO, device or socket at PATH is refused with 1920
  // (ERROR_CANT_ACCESS_FILE) without waiting on it or reading from it.
  uint32_t OpenRegular(const std::string& path, uint32_t access, uint32_t share,
                       FileCreate create = FileCreate::OpenExisting, mode_t perm = 0644);

  // Takes FD, opened by the caller, as this handle's descriptor with ACCESS
  // (closing what the handle held first). Nothing is announced: a caller
  // that shares files among its own handles keeps its own account of it.
  void Adopt(int fd, uint32_t access, const std::string& path);

  // Closes the descriptor (dropping every lock) and empties the lock table.
  // 0, or the error the close reported (the handle is closed anyway).
  uint32_t Close();

  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor, for calls this class does not wrap; -1 when closed.
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  uint32_t Access() const { return access_; }

  // Reads up to LEN bytes at the file position; *GOT receives the count read
  // (0 at the end of the file). Retries interrupted and short reads until LEN
  // bytes or the end. 0 or the error.
  uint32_t Read(void* buf, size_t len, size_t* got);
  // Writes LEN bytes at the file position (all of them, or an error).
  uint32_t Write(const void* buf, size_t len);
  // The same at an explicit offset, leaving the file position alone.
  uint32_t ReadAt(uint64_t offset, void* buf, size_t len, size_t* got);
  uint32_t WriteAt(uint64_t offset, const void* buf, size_t len);
  // Moves the file position; *NEWPOS (when given) receives the new one.
  uint32_t Seek(int64_t offset, SeekFrom from, uint64_t* newPos = nullptr);
  // Size in bytes; sets *SIZE. 0 or the error.
  uint32_t Size(uint64_t* size) const;
  // Sets the size (SetEndOfFile at an explicit length).
  uint32_t Truncate(uint64_t size);
  // Writes the file's data and metadata to the device (FlushFileBuffers).
  uint32_t Flush();
  // Device and inode of the open file.
  uint32_t Id(FileId* id) const;

  // LockFile: exclusive lock of LEN bytes at OFFSET, one attempt. 0 when held;
  // 33 when this handle already holds an overlapping range or another handle
  // holds any of it; 87 for a zero length or a range reaching kShareLockBase;
  // 5 when the file could only be opened read-only; 6 when closed.
  uint32_t Lock(uint64_t offset, uint64_t length);
  // UnlockFile: releases a range held by exactly this (offset, length); 158 when
  // no such range is held.
  uint32_t Unlock(uint64_t offset, uint64_t length);
  // Number of ranges this handle holds.
  size_t LockCount() const;
  // Whether another handle (of this process or another) holds any of LEN
  // bytes at OFFSET, asked without taking them (F_OFD_GETLK): a look that
  // never makes a holder's Lock fail as a lock taken for a moment would.
  // This handle's own ranges do not count. 0 with *HELD set; 87 for a range
  // Lock refuses, 6 when closed.
  uint32_t LockedByOther(uint64_t offset, uint64_t length, bool* held) const;
  // Whether another handle (of this process or another) has the file open
  // through Open with read or write access: its share announcement, asked
  // the same way, without taking or announcing anything (a look that opened
  // the file through Open would itself be an opener another one conflicts
  // with). Open through Adopt to look. 0 with *HELD set; 6 when closed.
  uint32_t OpenedByOther(bool* held) const;

  // FILETIMEs of the open file.
  uint32_t GetTimes(FileTimes* times) const;
  // Sets last access and last write; an empty value leaves that time alone. The
  // creation time cannot be set on Linux and is not asked for.
  uint32_t SetTimes(std::optional<FileTime> lastAccess, std::optional<FileTime> lastWrite);
  // Last-write time as a packed local DOS date-time (date in the high word).
  uint32_t GetDosTime(uint32_t* dosTime) const;
  // Sets last access and last write from a packed local DOS date-time; 87 when
  // the value is no valid date-time.
  uint32_t SetDosTime(uint32_t dosTime);

 private:
  uint32_t OpenAs(const std::string& path, uint32_t access, uint32_t share, FileCreate create, mode_t perm,
                  bool regularOnly);
  uint32_t AnnounceShare(uint32_t access, uint32_t share);
  void Reset() noexcept;

  int fd_ = -1;
  bool writable_ = false;  // descriptor opened read-write underneath
  uint32_t access_ = 0;
  std::string path_;
  mutable std::mutex locksMu_;
  std::map<uint64_t, uint64_t> locks_;  // offset -> length, never overlapping
};

// "" when PATH is a regular file or does not exist; else what it is instead,
// for a message ("/x/KZNODE.DAT is a FIFO, not a regular file").
std::string NotRegularFileWhy(const std::string& path);

// Device and inode of the file at PATH (symbolic links followed): compared with
// File::Id it tells whether PATH still names an open file or was replaced.
uint32_t GetFileIdByPath(const std::string& path, FileId* id);

// ---- file names -----------------------------------------------------------

// Windows wildcard match of a bare file name: '*' any run of characters, '?'
// exactly one, everything else itself without regard to ASCII case (bytes
// 128-255 compare as they are). A pattern ending in ".*" also matches the name
// without that part, as on Windows: "*.*" matches every name, "README.*"
// matches "README". An empty pattern matches nothing.
bool WildcardMatch(std::string_view pattern, std::string_view name) noexcept;

// True when PATTERN holds '*' or '?'.
bool HasWildcards(std::string_view pattern) noexcept;

// ASCII case-insensitive equality of two names.
bool NameEqualsNoCase(std::string_view a, std::string_view b) noexcept;

// The name under which NAME exists in DIR, compared without regard to ASCII case
// (a name stored exactly as given wins; among several case variants the first in
// byte order). nullopt when none: the last error is then 2, or 3 when DIR cannot
// be read, or 123 when NAME is not a bare name (empty, "." or "..", or holding a
// '/' or a NUL).
std::optional<std::string> FindNameNoCase(const std::string& dir, std::string_view name);

// ---- times ------------------------------------------------------------------

// FILETIME <-> Unix time in nanoseconds.
FileTime FileTimeFromUnixNs(int64_t unixNs) noexcept;
int64_t UnixNsFromFileTime(FileTime ft) noexcept;
// Unix seconds <-> packed local DOS date-time (years 1980-2107, 2-second steps).
// The conversion to DOS time gives nullopt outside those years; the one from DOS
// time gives nullopt for an invalid field (month 0, day 31 of April ...).
std::optional<uint32_t> DosTimeFromUnix(int64_t unixSeconds) noexcept;
std::optional<int64_t> UnixFromDosTime(uint32_t dosTime) noexcept;

// Times of the file at PATH (symbolic links followed), without opening it.
uint32_t GetFileTimesByPath(const std::string& path, FileTimes* times);
uint32_t SetFileTimesByPath(const std::string& path, std::optional<FileTime> lastAccess,
                            std::optional<FileTime> lastWrite);

// ---- rename and copy --------------------------------------------------------

// Renames FROM to TO and never replaces an existing TO: 183 when TO exists. When
// the two lie on different file systems the file is copied (data, mode, times)
// to TO, created exclusively so that an existing TO is still refused, flushed,
// and only then is FROM deleted; a failed copy removes its partial TO and leaves
// FROM alone. A directory is not copied across file systems (17).
uint32_t RenameNoReplace(const std::string& from, const std::string& to);

// Copies the regular file FROM to TO with its mode and times. With failIfExists
// an existing TO gives 80; otherwise the copy is written to a work file beside TO
// and renamed over it, so TO is either the old file or the whole new one.
uint32_t CopyFileWhole(const std::string& from, const std::string& to, bool failIfExists);

}  // namespace plat

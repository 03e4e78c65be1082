// Small file helpers shared by cfglib, DupeLib, Archlib and the readers of the
// configuration program's data files: a shared file opened under the suite's
// one-byte region lock, whole reads and writes, and a replace through a work file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace cfgio {

// A file opened with OpenLockedFile (read-write, locked at byte 0, waiting for
// another holder, reopened when a writer renamed a new file over it meanwhile),
// closed and unlocked with the object.
class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile() { Close(); }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // False with why set ("cannot open X: No such file or directory").
  bool Open(const std::string& name, bool create, std::string& why);
  void Close();
  int fd() const { return file_.Fd(); }
  bool IsOpen() const { return file_.IsOpen(); }

 private:
  plat::File file_;
};

// Reads up to len bytes at offset; the count read, or -1 with why set.
long ReadAt(int fd, void* buf, size_t len, uint64_t offset, std::string& why, const std::string& name);
// Writes all bytes at offset; false with why set.
bool WriteAt(int fd, const void* buf, size_t len, uint64_t offset, std::string& why, const std::string& name);
// Size of an open file, or -1 with why set.
long long FileSize(int fd, std::string& why, const std::string& name);

// Makes a work file of its own beside name (created exclusively, never
// through a link) that will replace name: it has name's mode (never wider)
// and, for root, name's owner; a name not there yet gives mode 0644 less the
// umask. The descriptor, or -1 with why set; workPath receives its path.
int OpenWorkFile(const std::string& name, std::string& workPath, std::string& why);

// Writes bytes to a work file beside name, flushes it and renames it over name.
bool ReplaceFile(const std::string& name, const void* buf, size_t len, std::string& why);
// The same with the bytes made piece by piece, so that a large file is never
// held whole: NEXT fills up to CAP bytes at BUF and answers how many, 0 at the end.
bool ReplaceFilePieces(const std::string& name, const std::function<size_t(unsigned char* buf, size_t cap)>& next,
                       std::string& why);
// The same through a work file of a fixed name (for a directory that one process
// owns, so a file left by a killed writer is simply replaced next time): a file of
// that name goes first, anything else there stops the write. 0, or the Windows
// error of the failed step with why set; the old file stays whole on failure.
uint32_t ReplaceFileThrough(const std::string& name, const std::string& work, const void* buf, size_t len,
                            std::string& why);

// The whole-file rewrite of the configuration program's data and text files,
// for readers that take the lock and readers that do not: takes the target's
// lock (OpenLockedFile; a missing target is first created empty, mode 0600 when
// secret), writes a work file of its own beside it, flushes it and renames it
// over the target, then releases the lock. A waiting reader's reopen check finds
// the new file; a reader without the lock sees the old or the new file whole.
// An existing target keeps its mode. Carry, when given, runs under the lock with
// the bytes to write and the target's current content (fields other programs
// write meanwhile are taken from there). False with the Windows error code and
// the reason; the old file is then left as it was.
struct ReplaceResult {
  bool ok = false;
  uint32_t error = 0;
  std::string why;
};
using CarryOver = std::function<void(std::string& bytes, const std::string& current)>;
ReplaceResult ReplaceFileLocked(const std::string& name, std::string bytes, bool secret,
                                const CarryOver& carry = nullptr);

// Reads a whole file opened read-only (no lock); false when it cannot be opened
// or read, with why set and errno kept from the failed step.
bool ReadWholeFile(const std::string& name, std::vector<unsigned char>& out, std::string& why);

// Reads the whole of NAME when it is a regular file at that name itself (no
// link followed, no wait on a FIFO or a device) of fewer than LIMIT bytes.
// 0, or the errno of the failed step: ENOENT missing, ELOOP a link, EINVAL not
// a regular file, EFBIG LIMIT bytes or more.
int ReadPlainFile(const std::string& name, size_t limit, std::string& out);

// What the two below answer for a folder they refuse (errno values are >0).
constexpr int kNotOurDir = -1;       // a link, a file, another user's
constexpr int kOpenToEveryone = -2;  // this user's, but every user may write into it

// Makes DIR (mode 0700) when missing and checks that it is a directory of
// this user, not a link or another user's, and not one every user may write
// into; one of this user's that others may enter (or its group write into)
// is narrowed to 0700. 0; the errno of the failed step; or one of the
// negative answers above.
int MakePrivateDir(const std::string& dir);
// The same check without making or narrowing anything: 0 a directory of
// this user, ENOENT none there, a negative answer above, or the errno of the
// failed step.
int CheckPrivateDir(const std::string& dir);
// The log text for a result ERR of the two above that is not 0.
std::string PrivateDirProblem(const std::string& dir, int err);

// "name: text of errno".
std::string ErrnoWhy(const std::string& what, const std::string& name, int err);

}  // namespace cfgio

/*
 * Rebuilds a database by copying its live records into a new one in a work directory, then
 * renaming the result over the old files. Begin checks that the database is not open elsewhere,
 * writes back its journal and makes the directory; CopyRecords passes live records to a callback;
 * Replace swaps the files in once the new database is closed. IsamRebuildDatabase drives these
 * steps with a callback that adds a record and its keys through the engine. Records the callback
 * refuses go through Drop to a side file, and the job's destructor clears the work directory
 * however the rebuild ends.
 */
#include "common/isam/isamrebuild.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/isam/filer_impl.h"
#include "common/isam/isamcheck.h"
#include "common/isam/isamio.h"
#include "platform/errors.h"

using isam_internal::Get32;

namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so a byte above 127 cannot give a negative index; 0x4F becomes "4F".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Errno(int e) { return std::strerror(e); }

// Keeps the trailing slash so that a file name can be appended directly: "db/X.DAT" gives "db/", a
// bare name gives "".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when a program holds the database: its dialog area or its data file.
bool InUse(const TIsamPaths& p) {
  if (isamio::Exists(p.dia)) {
    plat::File dia;
    if (isamio::Open(dia, p.dia, true, true) == 0) {
      // Asked, not taken: a station registering meanwhile is not refused.
      bool held = true;
      // held starts true and a failing query counts as held, so doubt refuses the rebuild.
      if (dia.LockedByOther(isam_internal::kExclusiveOffset, isam_internal::kExclusiveLength, &held) != 0 || held)
        return true;
    }
  }
  plat::File dat;
  // An exclusive open is the test: a sharing violation means another handle has the file. Other
  // open errors do not count as in use.
  return isamio::Open(dat, p.dat, false, false) == plat::ERROR_SHARING_VIOLATION;
}

// The flags let the same code flush a regular file or, with O_DIRECTORY, the directory entries
// that a rename changed.
bool SyncPath(const std::string& path, int flags, std::string& why) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open " + path + " to flush it: " + Errno(errno);
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  if (!ok) why = "cannot flush " + path + ": " + Errno(errno);
  ::close(fd);
  return ok;
}

// Gives a new file the mode (never wider than the old one's read and write
// bits) and, for root, the owner of the file it replaces, so the programs
// that used the old file can use the new one and nobody else can read it.
bool TakeModeOf(const struct stat& old, const std::string& path, std::string& why) {
  // The mask drops execute and set-id bits: 0755 becomes 0644, 0640 stays as it is.
  if (::chmod(path.c_str(), old.st_mode & 0666) != 0) {
    why = "cannot set the mode of " + path + ": " + Errno(errno);
    return false;
  }
  if (::geteuid() == 0 && ::chown(path.c_str(), old.st_uid, old.st_gid) != 0) {
    why = "cannot give " + path + " the owner of the old file: " + Errno(errno);
    return false;
  }
  return true;
}

// Sets the in-use byte of a data file and flushes it: a database whose files
// are half replaced then refuses to open until it is rebuilt again.
bool SetInUseByte(const std::string& path, uint8_t value, uint8_t* was, std::string& why) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = "cannot open " + path + ": " + Errno(errno);
    return false;
  }
  bool ok = true;
  uint8_t b = 0;
  ssize_t n = ::pread(fd, &b, 1, 20);
  if (n == 1) {
    // Handed back before the write, so Replace can restore the old value if it backs out.
    if (was) *was = b;
    ok = ::pwrite(fd, &value, 1, 20) == 1 && ::fdatasync(fd) == 0;
    if (!ok) why = "cannot mark " + path + ": " + Errno(errno);
  } else if (n < 0) {
    ok = false;
    why = "cannot read " + path + ": " + Errno(errno);
  }
  ::close(fd);
  return ok;
}

}  // namespace

TIsamRebuildJob::TIsamRebuildJob(TIsamRebuildResult& result, TIsamRebuildLog log)
    : r_(result), log_(std::move(log)) {
  // r_ refers to the caller's object, which must outlive the job; one reused from an earlier
  // rebuild starts again with zero counts and no messages.
  r_ = TIsamRebuildResult{};
}

// After a successful Replace the new files have already been moved out, so this removes what
// remains; errors in doing so are ignored.
TIsamRebuildJob::~TIsamRebuildJob() {
  if (dropFd_ >= 0) ::close(dropFd_);
  if (!work_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
  }
}

void TIsamRebuildJob::Note(const std::string& line) {
  r_.messages.push_back(line);
  if (log_) log_(line);
}

bool TIsamRebuildJob::Fail(const std::string& why) {
  Note(why);
  return false;
}

bool TIsamRebuildJob::Begin(const std::string& name) {
  if (!IsamSplitFileBlockName(name, old_)) return Fail("name does not give paths of at most 64 characters: " + name);
  struct stat st {};
  if (::stat(old_.dat.c_str(), &st) != 0) return Fail("cannot find " + old_.dat + ": " + Errno(errno));
  if (InUse(old_)) return Fail("the database " + old_.dat + " is open in another program");
  // Committed batches still in the journal belong to the records copied.
  if (isam_internal::JournalNeedsRecovery(old_.jnl)) {
    int replayed = 0;
    // Held for this block alone; the engine calls made later in the rebuild run after it is
    // released.
    std::lock_guard<std::mutex> g(isam_internal::E().mu);
    if (!isam_internal::RecoverJournal(old_, replayed))
      return Fail("cannot write back the journal " + old_.jnl + ": " +
                  (IsamErrorReason().empty() ? "engine error " + std::to_string(IsamError) : IsamErrorReason()));
  }
  plat::File dat;
  uint8_t h[isam_internal::kDataHeaderLen];
  uint32_t err = 0;
  // An unreadable header is not a failure here: headerRecLen_ stays 0 and the caller can test it.
  if (isamio::Open(dat, old_.dat, false, false) == 0 && isamio::ReadAt(dat, 0, h, sizeof h, err))
    headerRecLen_ = Get32(h + 12);
  // A private directory: the new files are unreadable to others whatever
  // mode the engine makes them with, until they take the old files' modes.
  std::string tmpl = DirOf(old_.dat) + "$RB.XXXXXX";
  // mkdtemp fills in the X's inside tmpl itself. The directory lies beside the data file because
  // rename cannot move a file between file systems.
  if (!::mkdtemp(tmpl.data())) return Fail("cannot make a work directory beside " + old_.dat + ": " + Errno(errno));
  work_ = tmpl + "/";
  return true;
}

bool TIsamRebuildJob::Drop(const uint8_t* rec, size_t len, int64_t block, const std::string& why) {
  ++r_.recordsDropped;
  // Opened at the first dropped record and kept open, so a rebuild that drops nothing makes no
  // side file. A data file X.DAT gives X.DRP.
  if (dropFd_ < 0) {
    std::string path = old_.dat;
    size_t dot = path.find_last_of('.');
    path = path.substr(0, dot) + ".DRP";
    // Appended to, never followed through a link; it may hold passwords.
    dropFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dropFd_ < 0) return Fail("cannot open the side file " + path + ": " + Errno(errno));
    r_.droppedFile = path;
  }
  // A short write counts as a failure too, so the note below says "kept" only of a record written
  // whole.
  if (::write(dropFd_, rec, len) != static_cast<ssize_t>(len))
    return Fail("cannot write to the side file " + r_.droppedFile + ": " + Errno(errno));
  Note("record " + std::to_string(block) + " dropped (kept in " + BaseOf(r_.droppedFile) + "): " + why);
  return true;
}

bool TIsamRebuildJob::CopyRecords(int32_t recLen, const AddFunc& add) {
  // Block 0 of the file holds the header, so a block cannot be shorter than that.
  if (recLen < isam_internal::kDataHeaderLen) return Fail("record length " + std::to_string(recLen) + " is too short");
  plat::File dat;
  uint32_t err = isamio::Open(dat, old_.dat, false, false);
  if (err != 0) return Fail("cannot open " + old_.dat + " (" + plat::WinErrorText(err) + ")");
  const int64_t size = isamio::FileSize(dat, err);
  if (size < 0) return Fail("cannot take the size of " + old_.dat + " (" + plat::WinErrorText(err) + ")");
  std::vector<uint8_t> rec(static_cast<size_t>(recLen));
  // Whole blocks only. With recLen 100 and a file of 1050 bytes this is 10: the loop reads blocks
  // 1 to 9, and the 50 bytes from offset 1000 are the tail handled below.
  const int64_t blocks = size / recLen;
  for (int64_t b = 1; b < blocks; ++b) {
    if (!isamio::ReadAt(dat, b * recLen, rec.data(), rec.size(), err))
      return Fail("record " + std::to_string(b) + " of " + old_.dat + " cannot be read (" +
                  (err != 0 ? plat::WinErrorText(err) : std::string("short read")) + "): rebuild stopped");
    // A nonzero value in the first four bytes marks a block that is not a live record; it is
    // passed over uncounted.
    if (Get32(rec.data()) != 0) continue;
    ++r_.recordsRead;
    std::string why;
    bool fatal = false;
    if (add(rec.data(), static_cast<int32_t>(std::min<int64_t>(b, INT32_MAX)), why, fatal)) {
      ++r_.recordsAdded;
      continue;
    }
    // Tested before Drop, so a failure that ends the rebuild does not also send the record to the
    // side file.
    if (fatal) return Fail("record " + std::to_string(b) + ": " + why + ": rebuild stopped");
    if (!Drop(rec.data(), rec.size(), b, why)) return false;
  }
  if (const int64_t tail = size - (blocks > 0 ? blocks : 1) * recLen; blocks > 0 && tail > 0) {
    // A record cut short by a crash: nothing to index, but not thrown away.
    std::vector<uint8_t> part(static_cast<size_t>(tail));
    if (!isamio::ReadAt(dat, blocks * recLen, part.data(), part.size(), err))
      return Fail("the last " + std::to_string(tail) + " bytes of " + old_.dat + " cannot be read: rebuild stopped");
    if (!Drop(part.data(), part.size(), blocks, "cut short at the end of the file (" + std::to_string(tail) + " bytes)"))
      return false;
  }
  return true;
}

bool TIsamRebuildJob::Replace(const TIsamPaths& fresh, bool hasIndex) {
  // Nothing was locked during the copy, so the check made in Begin is repeated before the old
  // files are touched.
  if (InUse(old_)) return Fail("the database " + old_.dat + " was opened during the rebuild; it is left as it was");
  struct stat datSt {}, ixSt {};
  if (::stat(old_.dat.c_str(), &datSt) != 0) return Fail("cannot stat " + old_.dat + ": " + Errno(errno));
  // A lost index file takes the data file's mode.
  if (::stat(old_.ix.c_str(), &ixSt) != 0) ixSt = datSt;
  std::string why;
  if (!TakeModeOf(datSt, fresh.dat, why)) return Fail(why);
  if (hasIndex && !TakeModeOf(ixSt, fresh.ix, why)) return Fail(why);
  // Flushed before the renames, so that a crash cannot leave the old names on contents that never
  // reached the disk.
  if (!SyncPath(fresh.dat, O_RDONLY, why) || (hasIndex && !SyncPath(fresh.ix, O_RDONLY, why))) return Fail(why);
  uint8_t was = 0;
  // The two renames are not one atomic step. With the mark set first, a crash between them leaves
  // the new index beside a data file that refuses to open.
  if (!SetInUseByte(old_.dat, 1, &was, why)) return Fail(why);
  // Valid only while neither file has been moved: it puts the in-use byte back to the value found.
  auto undo = [&](const std::string& what) {
    std::string ignored;
    SetInUseByte(old_.dat, was, nullptr, ignored);
    return Fail(what + "; the old files are left as they were");
  };
  if (hasIndex && std::rename(fresh.ix.c_str(), old_.ix.c_str()) != 0)
    return undo("cannot move the new index file to " + old_.ix + ": " + Errno(errno));
  // This replaces the marked file, so the mark goes away together with the old data.
  if (std::rename(fresh.dat.c_str(), old_.dat.c_str()) != 0) {
    // The old data file is marked: it refuses to open with the new index.
    return Fail("cannot move the new data file to " + old_.dat + ": " + Errno(errno) +
                "; the database stays marked for a rebuild");
  }
  // An old index would refer to record positions of the data file just replaced.
  if (!hasIndex) isamio::Delete(old_.ix);
  // The dialog file and journal belong to the replaced files; Begin wrote the journal's committed
  // batches into the old data before the copy.
  isamio::Delete(old_.dia);
  isamio::Delete(old_.jnl);
  isamio::Delete(fresh.dia);
  isamio::Delete(fresh.jnl);
  // The renames and deletions live in the directory, which needs its own flush; an empty directory
  // part means the current one.
  if (!SyncPath(DirOf(old_.dat).empty() ? "." : DirOf(old_.dat), O_RDONLY | O_DIRECTORY, why)) return Fail(why);
  return true;
}

bool IsamRebuildDatabase(const std::string& name, const TIsamShape* given, const TIsamKeyFunc& keyFunc,
                         TIsamRebuildResult& r, const TIsamRebuildLog& log) {
  TIsamRebuildJob job(r, log);
  if (!job.Begin(name)) return false;
  TIsamShape shape;
  if (given) {
    shape = *given;
  } else {
    std::string why;
    if (!IsamReadShape(name, shape, why))
      return job.Fail(why + " (give the record length and key definitions to rebuild without it)");
  }
  if (shape.numKeys < 0 || shape.numKeys > kIsamMaxKeys) return job.Fail("invalid number of indexes");
  // The length fixes where blocks begin, so a wrong one would cut the file into false records.
  if (job.HeaderRecordLength() != shape.recordLength)
    return job.Fail(job.OldPaths().dat + " states records of " + std::to_string(job.HeaderRecordLength()) +
                    " bytes, not " + std::to_string(shape.recordLength));
  const std::string temp = job.WorkDir() + "$DBTEMP";
  TIsamPaths tp;
  if (!IsamSplitFileBlockName(temp, tp)) return job.Fail("work path too long: " + temp);
  // The engine reports through the globals IsamOK and IsamError, which is why they are tested
  // right after a call, before another can change them.
  IsamMakeFileBlock(temp, shape.recordLength, static_cast<int16_t>(shape.numKeys), shape.keys);
  if (!IsamOK) return job.Fail("cannot make " + tp.dat + " (engine error " + std::to_string(IsamError) + ")");
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, temp, false, false, false, false);
  if (!IsamOK) return job.Fail("cannot open " + tp.dat + " (engine error " + std::to_string(IsamError) + ")");
  const size_t recSize = static_cast<size_t>(shape.recordLength);
  // The record goes in first because its keys must carry the reference IsamAddRec hands back; the
  // old block number is ignored.
  bool copied = job.CopyRecords(shape.recordLength, [&](const uint8_t* rec, int32_t, std::string& why, bool& fatal) {
    int32_t ref = 0;
    IsamAddRec(fb, ref, rec, recSize);
    if (!IsamOK) {
      why = "cannot be added (engine error " + std::to_string(IsamError) + ")";
      fatal = true;
      return false;
    }
    std::string key;
    for (int k = 1; k <= shape.numKeys; ++k) {
      // No key, or an empty one, leaves the record out of this index without dropping it.
      if (!keyFunc(rec, k, key) || key.empty()) continue;
      IsamAddKey(fb, k, ref, key);
      if (IsamOK) continue;
      const int32_t e = IsamError;
      why = "its key " + Hex(key) + " of index " + std::to_string(k) + " cannot be added (engine error " +
            std::to_string(e) + ")";
      // These two engine errors let the record be dropped and the copy go on; other codes stop the
      // rebuild.
      fatal = e != 10230 && e != 10125;
      // Takes back what already went in: if index 3 fails, the keys of 1 and 2 are computed again
      // and deleted, then the record. keyFunc must therefore give the same key for the same bytes.
      for (int j = 1; j < k; ++j)
        if (keyFunc(rec, j, key) && !key.empty()) {
          IsamDeleteKey(fb, j, ref, key);
          // A key left behind would point at a record about to be deleted, so a failed undo ends
          // the rebuild.
          if (!IsamOK) fatal = true;
        }
      IsamDeleteRec(fb, ref);
      if (!IsamOK) fatal = true;
      return false;
    }
    return true;
  });
  // Closed even when the copy failed, before the destructor removes the files or Replace renames
  // them.
  IsamCloseFileBlock(fb);
  if (!IsamOK) return job.Fail("cannot close " + tp.dat + " (engine error " + std::to_string(IsamError) + ")");
  if (!copied) return job.Fail("rebuild abandoned; the old files are unchanged");
  return job.Replace(tp, shape.numKeys > 0);
}

// cfgfile: the configuration data files of the system directory (KZEVTS.DAT,
// KZTRANS.DAT ... fixed records without a header) as the setup windows read
// and write them.
//
// LoadRecordFile reads every whole record under the file's lock and tells a
// missing file, one that cannot be read, and a last record that is not whole
// apart (the whole records before it are loaded, the part is reported).
// SaveRecordFile rewrites the whole file through cfgio::ReplaceFileLocked: the
// target's lock, a work file of its own beside it, a flush and a rename; a
// waiting reader then reads the new file and a reader without the lock the old
// or the new one whole; a new file that holds passwords is made mode 0600, an
// existing one keeps its mode. A failed save leaves the old file whole and
// answers the Windows error code; the window shows SaveErrorText and stays open.
// A carry-over hook runs under the lock with the file as it is at save time, so
// that fields other programs write while the window is open are taken from there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/cfgio.h"

enum class TRecordFileState {
  Loaded,      // read (perhaps empty)
  Missing,     // no such file: an empty table
  Unreadable,  // it exists but could not be opened or read; Error tells why
};

struct TRecordLoadInfo {
  TRecordFileState State = TRecordFileState::Missing;
  uint32_t Error = 0;        // the Windows error of an unreadable file
  size_t PartialBytes = 0;   // bytes of a last record that is not whole (not loaded)
  std::string Why;
  bool Partial() const { return PartialBytes != 0; }
};

template <typename Rec>
struct TRecordLoad : TRecordLoadInfo {
  std::vector<Rec> Records;
};

struct TRecordSaveResult {
  bool Ok = false;
  uint32_t Error = 0;  // the Windows error code of a failed save
  std::string Why;
};

// Reads the whole records of path into bytes (a multiple of recSize).
TRecordLoadInfo LoadRecordBytes(const std::string& path, size_t recSize, std::string& bytes);

template <typename Rec>
TRecordLoad<Rec> LoadRecordFile(const std::string& path) {
  static_assert(std::is_trivially_copyable_v<Rec>);
  TRecordLoad<Rec> out;
  std::string bytes;
  static_cast<TRecordLoadInfo&>(out) = LoadRecordBytes(path, sizeof(Rec), bytes);
  out.Records.resize(bytes.size() / sizeof(Rec));
  if (!out.Records.empty()) std::memcpy(static_cast<void*>(out.Records.data()), bytes.data(), bytes.size());
  return out;
}

// The data files that hold passwords: made mode 0600 when new.
bool RecordFileHoldsPasswords(const std::string& fileName);

// The records as written, and the records as the file holds them at save time.
template <typename Rec>
using TCarryOver = std::function<void(std::vector<Rec>& toWrite, const std::vector<Rec>& onDisk)>;

// Secret: a new file is made mode 0600 (RecordFileHoldsPasswords of its name
// is used when not given).
template <typename Rec>
TRecordSaveResult SaveRecordFile(const std::string& path, const std::vector<Rec>& records,
                                 const TCarryOver<Rec>& carry = nullptr, int secret = -1) {
  static_assert(std::is_trivially_copyable_v<Rec>);
  std::string bytes(records.size() * sizeof(Rec), '\0');
  if (!records.empty()) std::memcpy(bytes.data(), static_cast<const void*>(records.data()), bytes.size());
  cfgio::CarryOver hook;
  if (carry) {
    hook = [&carry](std::string& toWrite, const std::string& current) {
      std::vector<Rec> write(toWrite.size() / sizeof(Rec)), disk(current.size() / sizeof(Rec));
      if (!write.empty()) std::memcpy(static_cast<void*>(write.data()), toWrite.data(), write.size() * sizeof(Rec));
      if (!disk.empty()) std::memcpy(static_cast<void*>(disk.data()), current.data(), disk.size() * sizeof(Rec));
      carry(write, disk);
      toWrite.assign(write.size() * sizeof(Rec), '\0');
      if (!write.empty()) std::memcpy(toWrite.data(), static_cast<const void*>(write.data()), toWrite.size());
    };
  }
  const bool isSecret = secret < 0 ? RecordFileHoldsPasswords(path) : secret != 0;
  cfgio::ReplaceResult r = cfgio::ReplaceFileLocked(path, std::move(bytes), isSecret, hook);
  return {r.ok, r.error, r.why};
}

// The save of a window whose file could not be read when it opened: refused,
// so that the records it never showed are not replaced by what it did show.
TRecordSaveResult UnreadFileSaveRefusal(const TRecordLoadInfo& load);

// "Error (%d) Writing %s": what the window shows after a failed save.
std::string SaveErrorText(const TRecordSaveResult& result, const std::string& path);

/*
 * Keeps a database of fixed-length records and their indexes in step on top of the Isam engine.
 * Create opens or makes the files and checks their shape, the thin wrappers each run one engine
 * call, and the record-level methods combine those calls under Lock and Unlock. Outcomes travel in
 * the shared IsamOK and IsamError, which a later engine call can overwrite, so code here saves
 * them before cleaning up. The wrappers loop until HandleIsamResult returns true, which means
 * finished, not succeeded. Derived classes supply DescribeFile and BuildKey, and the record
 * methods need an open file.
 */
#include "common/dbglob.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"

bool DbLogEnabled = false;
// Shared by all file blocks in the process: Create raises it and Destroy lowers it.
int32_t DbOpenCount = 0;

namespace {

// The give-up text in HandleIsamResult spells out 50 by hand, so change both together.
constexpr int kMaxRetries = 50;

// Keys are cut before they are stored, sought or compared. Two keys that differ only after byte 80
// therefore count as the same key.
std::string Cut80(const std::string& key) { return key.size() > 80 ? key.substr(0, 80) : key; }

// DB.LOG in the current directory: one line appended per call, time first.
void AppendDbLog(const std::string& text) {
  // Binary append keeps the written \r\n as it is on every platform. If the log cannot be opened
  // the line is dropped, so logging cannot stop database work.
  std::FILE* f = std::fopen("DB.LOG", "ab");
  if (!f) return;
  std::tm t = plat::LocalNow();
  std::fprintf(f, "%02d:%02d:%02d %s\r\n", t.tm_hour, t.tm_min, t.tm_sec, text.c_str());
  std::fclose(f);
}

// Gives 500 to 999 ms: a draw of 1234 leaves 234 and so a pause of 734. The random part keeps
// programs waiting for the same lock from retrying in step.
uint32_t RetryPauseMs() {
  static thread_local std::mt19937 rng(static_cast<uint32_t>(plat::GetTickCount64()));
  return 500 + rng() % 500;
}

}  // namespace

TFileBlock::~TFileBlock() { Destroy(); }

void TFileBlock::DescribeFile(uint16_t&, int32_t&, TIsamKeyDescs&) {}
void TFileBlock::ReportError(const std::string&) {}
void TFileBlock::WriteConsole(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
}
void TFileBlock::ShowRetry(const std::string&) {}
bool TFileBlock::ConfirmDelete() { return true; }
void TFileBlock::AfterCreate() {}
void TFileBlock::RecordIdle() {}
void TFileBlock::Hook8() {}
void TFileBlock::Hook9() {}
void TFileBlock::Hook10() {}
void TFileBlock::WriteDbLog(const std::string& text) {
  if (DbLogEnabled) AppendDbLog(text);
}
// An empty key means the record has no entry in that index; the add, update and delete loops skip
// it.
void TFileBlock::BuildKey(const void*, int32_t, std::string& key) { key.clear(); }
void TFileBlock::RetrySleep(uint32_t ms) { plat::SleepMs(ms); }

// Tells the calling loop whether to stop. False means a pause has been taken and the same call
// should run again; true covers both success and a final failure, so callers must still look at
// IsamOK.
bool TFileBlock::HandleIsamResult(const std::string& section) {
  if (IsamOK) {
    RetryCount = 0;
    return true;
  }
  switch (IsamErrorClass()) {
    case 2:
      // A conflict the system says no wait can cure (a missing file, a
      // directory, access refused by the file's mode) is not retried.
      if (IsamOsError != 0 && IsamOsErrorIsLasting(IsamOsError)) {
        ReportError("Fatal Error: Section: \"" + section + "\"");
        return true;
      }
      // The count runs from 0 to 49, giving 50 pauses, or about 25 to 50 seconds in all. The next
      // conflict is reported and ends the loop.
      if (RetryCount < kMaxRetries) {
        ShowRetry("Lock retry #" + std::to_string(RetryCount));
        ++RetryCount;
        RetrySleep(RetryPauseMs());
        return false;
      }
      ReportError("Unable lock database after 50 retries!");
      return true;
    case 3:
    case 4:
      ReportError("Fatal Error: Section: \"" + section + "\"");
      return true;
    // Other failures end the loop without a report; the caller finds them in IsamOK and IsamError.
    default:
      return true;
  }
}

// Leaves the block either open, or closed with CreateFailed set and the reason in IsamError. A
// recordLength of 0 means the length is taken from the file.
void TFileBlock::Create(const std::string& fileName, bool saveMode, bool net, int32_t primaryKey,
                        uint16_t recordLength) {
  LockCount = 0;
  RetryCount = 0;
  CreateFailed = false;
  PrimaryKey = primaryKey;
  RecordLength = recordLength;
  TIsamPaths paths;
  if (!IsamSplitFileBlockName(fileName, paths)) {
    IsamOK = false;
    IsamError = 9900;
    CreateFailed = true;
    return;
  }
  uint16_t recLen = 0;
  int32_t numKeys = 0;
  TIsamKeyDescs keys{};
  DescribeFile(recLen, numKeys, keys);
  // Only a data file that is not there is made anew: one that cannot be read
  // (another user's, a damaged disk) is reported by the open below and kept.
  struct stat st {};
  CreatedNew = false;
  // errno must be read directly after stat, before another call can change it.
  if (::stat(paths.dat.c_str(), &st) != 0 && errno == ENOENT) {
    IsamMakeFileBlock(fileName, recLen, static_cast<int16_t>(numKeys), keys, CreateMode);
    if (!IsamOK) {
      CreateFailed = true;
      return;
    }
    CreatedNew = true;
  }
  // The number is logged before it is raised, while Destroy lowers it before logging. A lone
  // database thus logs 0 both on opening and on closing.
  WriteDbLog("Opening: " + std::to_string(DbOpenCount) + " " + fileName);
  ++DbOpenCount;
  do {
    IsamOpenFileBlock(FileBlock, fileName, false, false, saveMode, net);
  } while (!HandleIsamResult("open"));
  // The loop also ends on a final failure, so IsamOK decides whether the file is open.
  IsOpen = IsamOK;
  if (!IsOpen) {
    CreateFailed = true;
    FileBlock = nullptr;
    // Lock conflicts have said their own text; a lasting cause is named, and
    // so is a damaged file the engine refused.
    if (IsamOsErrorIsLasting(IsamOsError) || IsamErrorClass() >= 3) ReportOpenFailure(fileName, paths.dat);
    return;
  }
  // This must come before RecordLength is filled in from the file, or the length would be compared
  // with itself.
  std::string foreign = ShapeMismatch(recLen, numKeys, keys);
  if (!foreign.empty()) {
    // Another database's files (or damaged ones): every record read would
    // overrun or misread this class's records.
    Destroy();
    CreateFailed = true;
    FileBlock = nullptr;
    ReportError("Unable to open database " + fileName + ": " + foreign + " (IsamError 10170 " +
                IsamErrorText(10170) + ")");
    WriteDbLog("Refused: " + fileName + ": " + foreign);
    // Set last, because closing the file and reporting may have changed the status the caller is
    // to see.
    IsamOK = false;
    IsamError = 10170;
    IsamOsError = 0;
    return;
  }
  // The cast loses nothing: ShapeMismatch has already refused a file whose records exceed 65535
  // bytes.
  if (RecordLength == 0) RecordLength = static_cast<uint16_t>(IsamRecordLength(FileBlock));
  // Runs last so that the hook finds an open file with its record length set.
  if (CreatedNew) AfterCreate();
}

// Returns an empty string when the file fits, otherwise the reason in words for the report. A
// length given to Create takes precedence over the one from DescribeFile.
std::string TFileBlock::ShapeMismatch(uint16_t recLen, int32_t numKeys, const TIsamKeyDescs& keys) {
  const int32_t fileRecLen = IsamRecordLength(FileBlock);
  const uint16_t want = RecordLength != 0 ? RecordLength : recLen;
  if (want == 0) {
    // A tool that takes the file as it is: its buffers follow the file, which
    // they can only do up to the class's 16-bit record length.
    if (fileRecLen > UINT16_MAX)
      return "its records are " + std::to_string(fileRecLen) + " bytes long, more than " +
             std::to_string(UINT16_MAX);
    return "";
  }
  if (fileRecLen != want)
    return "its records are " + std::to_string(fileRecLen) + " bytes long, this database's " + std::to_string(want);
  if (recLen == 0) return "";  // the class does not describe its indexes
  const int fileKeys = IsamNumberOfKeys(FileBlock);
  if (fileKeys != numKeys)
    return "it has " + std::to_string(fileKeys) + " indexes, this database " + std::to_string(numKeys);
  for (int k = 1; k <= numKeys; ++k) {
    // Index numbers start at 1, the descriptor array at 0.
    const TIsamKeyDesc& d = keys[static_cast<size_t>(k - 1)];
    if (IsamKeyLength(FileBlock, k) != d.KeyLen || IsamKeyAllowsDups(FileBlock, k) != (d.AllowDups != 0))
      return "its index " + std::to_string(k) + " is not this database's (key length " +
             std::to_string(IsamKeyLength(FileBlock, k)) + ", expected " + std::to_string(d.KeyLen) + ")";
  }
  return "";
}

void TFileBlock::ReportOpenFailure(const std::string& fileName, const std::string& dataPath) {
  // The status is kept here and put back at the end, so the caller of Create sees the open error
  // whatever the lookups and the report do.
  const bool ok = IsamOK;
  const int32_t err = IsamError;
  const uint32_t os = IsamOsError;
  // What was wrong, in the engine's words where it found the fault itself;
  // the system's where the system refused.
  std::string why;
  TIsamPaths paths;
  const std::string ixPath = IsamSplitFileBlockName(fileName, paths) ? paths.ix : std::string();
  // The data file is looked at first, and the index file only if the data file gave no reason.
  for (const std::string& p : {dataPath, ixPath})
    if (!p.empty() && why.empty()) why = plat::NotRegularFileWhy(p);
  std::string detail = IsamErrorReason();
  if (detail.empty() && os != 0) {
    detail = plat::WinErrorText(os);
    if (detail.empty()) detail = "system error " + std::to_string(os);
  }
  if (!why.empty() && !detail.empty()) why += "; ";
  why += detail;
  if (why.empty()) why = IsamErrorText(err);
  ReportError("Unable to open database " + fileName + ": " + why + " (IsamError " + std::to_string(err) + " " +
              IsamErrorText(err) + ")");
  IsamOK = ok;
  IsamError = err;
  IsamOsError = os;
}

// Calling it again does nothing, so an explicit Destroy followed by the destructor closes the file
// once.
void TFileBlock::Destroy() {
  if (!IsOpen) return;
  --DbOpenCount;
  WriteDbLog("Closing: " + std::to_string(DbOpenCount) + " " + IsamFileBlockName(FileBlock));
  do {
    IsamCloseFileBlock(FileBlock);
  } while (!HandleIsamResult("close"));
  IsOpen = false;
}

// Returns 0 for a closed file, so loops over the indexes do nothing.
int32_t TFileBlock::NumKeys() { return IsOpen ? IsamNumberOfKeys(FileBlock) : 0; }

// Locks nest: only the outermost Lock and its matching Unlock reach the engine. A caller already
// holding the lock goes from 1 to 2 and back to 1 around AddRecord, and the file stays locked
// throughout.
void TFileBlock::Lock() {
  if (LockCount == 0) {
    do {
      IsamLockFileBlock(FileBlock);
    } while (!HandleIsamResult("lock"));
  }
  ++LockCount;
}

void TFileBlock::Unlock() {
  --LockCount;
  if (LockCount == 0) {
    do {
      IsamUnlockFileBlock(FileBlock);
    } while (!HandleIsamResult("unlock"));
  }
}

void TFileBlock::AddKey(int32_t keyNr, int32_t ref, const std::string& key) {
  std::string k = Cut80(key);
  do {
    IsamAddKey(FileBlock, keyNr, ref, k);
  } while (!HandleIsamResult("key write"));
}

void TFileBlock::DeleteKey(int32_t keyNr, int32_t ref, const std::string& key) {
  std::string k = Cut80(key);
  do {
    IsamDeleteKey(FileBlock, keyNr, ref, k);
  } while (!HandleIsamResult("write"));
}

bool TFileBlock::FindKey(int32_t keyNr, int32_t& ref, const std::string& key) {
  std::string k = Cut80(key);
  do {
    IsamFindKey(FileBlock, keyNr, ref, k);
  } while (!HandleIsamResult("write"));
  return IsamOK;
}

int32_t TFileBlock::UsedKeys(int32_t keyNr) {
  int32_t n;
  do {
    n = IsamUsedKeys(FileBlock, keyNr);
  } while (!HandleIsamResult("read"));
  return n;
}

void TFileBlock::ClearKey(int32_t keyNr) {
  do {
    IsamClearKey(FileBlock, keyNr);
  } while (!HandleIsamResult("read"));
}

bool TFileBlock::NextKey(int32_t keyNr, int32_t& ref, std::string& key) {
  do {
    IsamNextKey(FileBlock, keyNr, ref, key);
  } while (!HandleIsamResult("read"));
  return IsamOK;
}

void TFileBlock::SearchKey(int32_t keyNr, int32_t& ref, std::string& key) {
  do {
    IsamSearchKey(FileBlock, keyNr, ref, key);
  } while (!HandleIsamResult("read"));
}

// The buffer must have room for RecordLength bytes.
void TFileBlock::GetRec(int32_t ref, void* rec) {
  do {
    IsamGetRec(FileBlock, ref, rec, RecordLength, false);
  } while (!HandleIsamResult("read"));
}

void TFileBlock::GetRecRO(int32_t ref, void* rec) {
  do {
    IsamGetRec(FileBlock, ref, rec, RecordLength, true);
  } while (!HandleIsamResult("read"));
}

void TFileBlock::AddRec(int32_t& ref, const void* rec) {
  do {
    IsamAddRec(FileBlock, ref, rec, RecordLength);
  } while (!HandleIsamResult("write"));
}

void TFileBlock::PutRec(int32_t ref, const void* rec) {
  do {
    IsamPutRec(FileBlock, ref, rec, RecordLength, false);
  } while (!HandleIsamResult("write"));
}

void TFileBlock::DeleteRec(int32_t ref) {
  do {
    IsamDeleteRec(FileBlock, ref);
  } while (!HandleIsamResult("write"));
}

// Refuses a record whose primary key exists, handing back the existing record's number in ref with
// IsamError 10231. The lock spans the check and the write, so no other program can add the same
// key in between.
bool TFileBlock::AddRecord(int32_t& ref, const void* rec) {
  Lock();
  std::string key;
  BuildKey(rec, PrimaryKey, key);
  int32_t existing = 0;
  if (FindKey(PrimaryKey, existing, key)) {
    ref = existing;
    Unlock();
    IsamError = 10231;
    return false;
  }
  // The record goes in first because the keys need the number it receives.
  AddRec(ref, rec);
  if (!IsamOK) {
    // Saved because unlocking and reporting may replace it.
    int32_t err = IsamError;
    Unlock();
    ReportError("Unable to add record to database!");
    IsamOK = false;
    IsamError = err;
    return false;
  }
  const int32_t n = NumKeys();
  for (int32_t i = 1; i <= n; ++i) {
    BuildKey(rec, i, key);
    key = Cut80(key);
    if (key.empty()) continue;
    AddKey(i, ref, key);
    if (!IsamOK) {
      int32_t err = IsamError;
      ReportError("Unable to add key to index!");
      // Take back what this add put in: the keys added so far and the record.
      for (int32_t j = 1; j < i; ++j) {
        std::string k;
        BuildKey(rec, j, k);
        k = Cut80(k);
        if (!k.empty()) DeleteKey(j, ref, k);
      }
      DeleteRec(ref);
      Unlock();
      IsamOK = false;
      IsamError = err;
      return false;
    }
  }
  Unlock();
  return IsamOK;
}

// Works in two passes around the record write, touching only indexes whose cut key changed. For a
// key going from "A" to "B", "A" is deleted, the record written, then "B" added; from empty to "B"
// there is only the add. A key failure is reported and the work goes on, with the first error
// kept. oldRec must match what is stored, or the old keys are not found.
void TFileBlock::UpdateFrom(int32_t firstIndex, int32_t ref, const void* oldRec, const void* newRec) {
  Lock();
  const int32_t n = NumKeys();
  int32_t firstErr = 0;
  std::string oldKey, newKey;
  for (int32_t i = firstIndex; i <= n; ++i) {
    BuildKey(oldRec, i, oldKey);
    BuildKey(newRec, i, newKey);
    oldKey = Cut80(oldKey);
    newKey = Cut80(newKey);
    if (!oldKey.empty() && oldKey != newKey) {
      DeleteKey(i, ref, oldKey);
      if (!IsamOK) {
        if (firstErr == 0) firstErr = IsamError;
        ReportError("Unable to delete key!");
      }
    }
  }
  PutRec(ref, newRec);
  if (!IsamOK) {
    // The record still holds the old data: adding the new keys would point
    // them at it.
    int32_t err = IsamError;
    ReportError("Unable to delete record!");
    Unlock();
    IsamOK = false;
    IsamError = err;
    return;
  }
  for (int32_t i = firstIndex; i <= n; ++i) {
    BuildKey(oldRec, i, oldKey);
    BuildKey(newRec, i, newKey);
    oldKey = Cut80(oldKey);
    newKey = Cut80(newKey);
    if (!newKey.empty() && oldKey != newKey) {
      AddKey(i, ref, newKey);
      if (!IsamOK) {
        if (firstErr == 0) firstErr = IsamError;
        ReportError("Unable to add key to index!");
      }
    }
  }
  Unlock();
  // Later successful calls would hide an earlier key failure, so it is put back here.
  if (firstErr != 0 && IsamOK) {
    IsamOK = false;
    IsamError = firstErr;
  }
}

void TFileBlock::UpdateRecord(int32_t ref, const void* oldRec, const void* newRec) {
  UpdateFrom(1, ref, oldRec, newRec);
}

// Index 1 is left alone, so both records must give the same key there; otherwise that index keeps
// the old key.
void TFileBlock::UpdateRecordSkipFirstKey(int32_t ref, const void* oldRec, const void* newRec) {
  UpdateFrom(2, ref, oldRec, newRec);
}

// Keys are rebuilt from rec, which must hold the stored contents. They are removed before the
// record so that no index is left pointing at a deleted one. Failures do not stop the run; the
// first is returned in IsamError.
void TFileBlock::DeleteRecord(int32_t ref, const void* rec) {
  Lock();
  const int32_t n = NumKeys();
  int32_t firstErr = 0;
  std::string key;
  for (int32_t i = 1; i <= n; ++i) {
    BuildKey(rec, i, key);
    key = Cut80(key);
    if (key.empty()) continue;
    DeleteKey(i, ref, key);
    if (!IsamOK) {
      if (firstErr == 0) firstErr = IsamError;
      ReportError("Unable to delete key from index!");
    }
  }
  DeleteRec(ref);
  if (!IsamOK) {
    if (firstErr == 0) firstErr = IsamError;
    ReportError("Unable to delete record from database!");
  }
  Unlock();
  if (firstErr != 0) {
    IsamOK = false;
    IsamError = firstErr;
  }
}

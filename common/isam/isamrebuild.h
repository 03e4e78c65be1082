// Rebuilding a database from the records in use of its data file: a fresh
// database is filled in a private work directory beside the old one, then
// replaces it with the old files' modes. Needs the engine started.
//
// IsamRebuildDatabase builds keys from raw key functions (isamtool). A caller
// that has its own database class (the suite's databases) uses
// TIsamRebuildJob, lets the class make the new database in WorkDir() and adds
// every record through it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/isam/filer.h"

struct TIsamRebuildResult {
  int32_t recordsRead = 0;     // live records found in the old data file
  int32_t recordsAdded = 0;    // records in the new database
  int32_t recordsDropped = 0;  // records left out, each written to droppedFile
  std::string droppedFile;     // the side file of dropped records ("" when none)
  std::vector<std::string> messages;  // records dropped and why, or the failure
};

// Where progress lines go as they happen ("" sink: only result.messages).
using TIsamRebuildLog = std::function<void(const std::string& line)>;

// Key of index `index` (1-based) for a record; false when the record has no
// key in that index (it is then not added to it).
using TIsamKeyFunc = std::function<bool(const uint8_t* rec, int index, std::string& key)>;

// Record length and index definitions of a database, for a rebuild whose
// index file is lost or not to be trusted.
struct TIsamShape {
  int32_t recordLength = 0;
  int numKeys = 0;
  TIsamKeyDescs keys{};
};

class TIsamRebuildJob {
 public:
  // A live record of the old data file for the new database: true when it
  // was added with all its keys; false when it is dropped (why says it, and
  // it goes to the side file); fatal stops the rebuild and keeps the old files.
  using AddFunc = std::function<bool(const uint8_t* rec, int32_t slot, std::string& why, bool& fatal)>;

  TIsamRebuildJob(TIsamRebuildResult& result, TIsamRebuildLog log);
  ~TIsamRebuildJob();  // removes the work directory and whatever is left in it
  TIsamRebuildJob(const TIsamRebuildJob&) = delete;
  TIsamRebuildJob& operator=(const TIsamRebuildJob&) = delete;

  // Refuses a database any program has open, then makes the private work
  // directory beside its data file.
  bool Begin(const std::string& name);
  // The work directory, with a trailing "/".
  const std::string& WorkDir() const { return work_; }
  const TIsamPaths& OldPaths() const { return old_; }
  // The record length the old data file's header states (0 when unreadable).
  int32_t HeaderRecordLength() const { return headerRecLen_; }
  // Reads the old data file in blocks of recLen bytes from its first byte and
  // hands every live record to add. A read error stops the copy (false); a
  // short last block is reported and written to the side file.
  bool CopyRecords(int32_t recLen, const AddFunc& add);
  // Puts the new database (closed; its files named by fresh) in place of the
  // old one, with the old files' modes (never wider) and owner.
  bool Replace(const TIsamPaths& fresh, bool hasIndex);
  // Says a failure (as a message and a log line); always false.
  bool Fail(const std::string& why);

 private:
  bool Drop(const uint8_t* rec, size_t len, int64_t block, const std::string& why);
  void Note(const std::string& line);

  TIsamRebuildResult& r_;
  TIsamRebuildLog log_;
  TIsamPaths old_;
  std::string work_;
  int32_t headerRecLen_ = 0;
  int dropFd_ = -1;
};

// Rebuilds database `name` with keys from keyFunc. shape gives the record
// length and indexes when the index file is gone (nullptr: read them from the
// data header and the index file). False on failure; the old files are then
// left as they were.
bool IsamRebuildDatabase(const std::string& name, const TIsamShape* shape, const TIsamKeyFunc& keyFunc,
                         TIsamRebuildResult& result, const TIsamRebuildLog& log = {});

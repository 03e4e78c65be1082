// TFileBlock: the base class of every keyed database of the suite. It makes
// the database on first use from the description its subclass gives, opens it
// for network sharing, retries engine calls that meet a lock conflict, nests
// the write lock, and keeps every index in step with the records.
#pragma once
#include <cstdint>
#include <string>

#include "common/isam/filer.h"

// Passed by every database constructor of the suite to TFileBlock::Create.
constexpr bool DbSaveMode = false;
constexpr bool DbNetMode = true;
// DB.LOG tracing of database opens and closes (the data processor's /DBLOG).
extern bool DbLogEnabled;
// Number of databases open, printed in the DB.LOG lines.
extern int32_t DbOpenCount;

class TFileBlock {
 public:
  TFileBlock() = default;
  TFileBlock(const TFileBlock&) = delete;
  TFileBlock& operator=(const TFileBlock&) = delete;
  // Closes the database when the subclass did not (with the base hooks).
  virtual ~TFileBlock();

  // Makes the database when its data file is missing, then opens it. A
  // subclass constructor calls it, so DescribeFile and AfterCreate reach the
  // subclass. Afterwards IsOpen or CreateFailed tell the outcome.
  virtual void Create(const std::string& fileName, bool saveMode, bool net, int32_t primaryKey,
                      uint16_t recordLength);
  // Closes the database (the Destroy step); a subclass destructor calls it.
  void Destroy();

  virtual void DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys);
  virtual void ReportError(const std::string& text);
  virtual void WriteConsole(const std::string& text);
  virtual void ShowRetry(const std::string& text);
  virtual bool ConfirmDelete();
  virtual void AfterCreate();
  virtual void RecordIdle();
  virtual void Hook8();
  virtual void Hook9();
  virtual void Hook10();
  virtual void WriteDbLog(const std::string& text);
  virtual void BuildKey(const void* rec, int32_t keyNr, std::string& key);
  virtual void GetRec(int32_t ref, void* rec);
  virtual void GetRecRO(int32_t ref, void* rec);
  virtual void AddRec(int32_t& ref, const void* rec);
  virtual void PutRec(int32_t ref, const void* rec);
  virtual void DeleteRec(int32_t ref);
  virtual bool AddRecord(int32_t& ref, const void* rec);
  virtual void UpdateRecord(int32_t ref, const void* oldRec, const void* newRec);
  virtual void UpdateRecordSkipFirstKey(int32_t ref, const void* oldRec, const void* newRec);
  virtual void DeleteRecord(int32_t ref, const void* rec);

  void Lock();
  void Unlock();
  void AddKey(int32_t keyNr, int32_t ref, const std::string& key);
  void DeleteKey(int32_t keyNr, int32_t ref, const std::string& key);
  bool FindKey(int32_t keyNr, int32_t& ref, const std::string& key);
  int32_t UsedKeys(int32_t keyNr);
  void ClearKey(int32_t keyNr);
  bool NextKey(int32_t keyNr, int32_t& ref, std::string& key);
  void SearchKey(int32_t keyNr, int32_t& ref, std::string& key);

  TIsamFileBlock* FileBlock = nullptr;
  bool IsOpen = false;
  int32_t LockCount = 0;
  int32_t RetryCount = 0;
  int32_t PrimaryKey = 0;
  uint16_t RecordLength = 0;
  bool CreatedNew = false;
  bool CreateFailed = false;

 protected:
  // Permission bits of files Create makes (less the umask); a database that
  // holds passwords sets 0600 before it calls Create.
  uint32_t CreateMode = 0644;
  // True: stop; false: retry the engine call (after a pause for a lock conflict).
  bool HandleIsamResult(const std::string& section);
  // The pause between lock retries; tests replace it.
  virtual void RetrySleep(uint32_t ms);

 private:
  // Says through ReportError why the open failed (the system's cause, or that
  // the data file is a directory); the engine's answer stays.
  void ReportOpenFailure(const std::string& fileName, const std::string& dataPath);
  // Why the open files are not this class's database (record length, indexes),
  // or "" when they are; taken from the class's description.
  std::string ShapeMismatch(uint16_t recLen, int32_t numKeys, const TIsamKeyDescs& keys);
  void UpdateFrom(int32_t firstIndex, int32_t ref, const void* oldRec, const void* newRec);
  int32_t NumKeys();
};

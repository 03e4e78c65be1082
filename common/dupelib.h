// DupeLib: the dupe base CRC.DUP, a bounded list of 32-bit values (one CRC-32 per
// echomail message the tosser has seen), oldest first; when full the oldest goes.
// File: N little-endian 32-bit values, no header; 0 is an unused entry and every
// unused entry follows the used ones. One list per process.
//
// Lookups go through a hash index (O(1)); the file order stays the one above.
// Saving merges: under the file's lock the file is read again, the values this
// process added since its load are added to what is there now, and the result is
// written through a work file renamed over CRC.DUP, so two processes that add at
// the same time keep each other's entries.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t kMaxDupeListSize = 65535;  // the position counter is 16-bit

// One list, for a caller that keeps its own across a run (the tosser); the
// functions below keep the process's list in one of these.
class TDupeList {
 public:
  TDupeList();
  ~TDupeList();
  TDupeList(const TDupeList&) = delete;
  TDupeList& operator=(const TDupeList&) = delete;

  // Reads at most capacity (clamped to kMaxDupeListSize) entries of the file,
  // creating it when missing. 0 loaded; -1 the file cannot be opened; -3 no memory.
  int32_t Load(const std::string& fileName, uint32_t capacity);
  // As DupeCheck below; false while no list is loaded.
  bool Check(uint32_t value, bool add);
  // Merges and writes the list, which stays loaded and continues from what
  // was written (Added() is empty then). False with Error() set.
  bool Flush(const std::string& fileName);
  void Free();

  bool Loaded() const;
  uint32_t Capacity() const;
  // Used entries, oldest first.
  std::vector<uint32_t> Entries() const;
  // The values added since the load or the last flush, in the order added:
  // what a flush merges into the file.
  const std::vector<uint32_t>& Added() const;
  // Text of the last load or flush failure ("" after success).
  const std::string& Error() const { return error_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

// Capacity used by the next load, check and save (clamped to kMaxDupeListSize).
void SetDupeListSize(uint32_t n);
uint32_t DupeListSize();

// 0 loaded; -1 the file cannot be opened (created when missing); -3 no memory.
int32_t LoadDupeList(const std::string& fileName);

// True when value is in the list; otherwise false, and value is added when add
// is set (dropping the oldest entry of a full list). A value of 0 is found
// whenever the list has an unused entry.
bool DupeCheck(uint32_t value, bool add);

// Merges and writes the list, then frees it (also when writing failed; the
// result says whether the file was written). Nothing happens without a list.
bool SaveDupeList(const std::string& fileName);

// Merges and writes the list and keeps it loaded (for saving during a run).
bool FlushDupeList(const std::string& fileName);

// Frees the list without writing it.
void FreeDupeList();

// Whether a list is loaded, and its used entries oldest first (for tools and tests).
bool DupeListLoaded();
std::vector<uint32_t> DupeListEntries();

// Text of the last load or save failure ("" after success).
std::string DupeListError();

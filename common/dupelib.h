// DupeLib: the dupe base CRC.DUP, a bounded list of 32-bit values (one CRC-32 per
// echomail message the tosser has seen), oldest first; when full the oldest goes.
// File: N little-endian 32-bit values, no header; 0 is an unused entry and every
// unused entry follows the used ones. One list per process.
//
// Lookups go through a hash index (O(1)); the file order stays the one above.
// Saving merges: under the file's lock the file is read again, the values this
// process added since its load are added behind what is there now (each the
// newest, as in the list that added it), and the result is written through a
// work file renamed over CRC.DUP, so two processes that add at the same time
// keep each other's entries. Of the values added between two saves only the
// newest list's worth is kept: no older one could outlive the merge, and a
// packet of a million messages costs no more memory than one of 65,535.
//
// A 32-bit value alone lets unlike things match (one in some 65,000 messages
// against a full list of CRCs). A caller may keep a second, independent check
// of what each value was made from in a file beside the list (named at the
// load): a value then matches only an entry with the same check, or an entry
// whose check is not known (one of an older list, or added by a program that
// keeps none). The list's own file keeps its format, so every reader of it
// goes on reading it as before.
#pragma once
#include <cstdint>
#include <deque>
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
  // creating it when missing, and their checks from checksName when one is
  // named (a missing file of checks: none known). 0 loaded; -1 the file cannot
  // be opened; -3 no memory. Clears Failed().
  int32_t Load(const std::string& fileName, uint32_t capacity, const std::string& checksName = std::string());
  // As DupeCheck below; false while no list is loaded. A value that cannot
  // be added for want of memory gives up the list: Failed() then.
  bool Check(uint32_t value, bool add);
  // The same with the value's second check (not 0): true only when an entry
  // of the value has that check or none known; otherwise the pair is added
  // when add is set (a value may then stand in the list more than once).
  bool Check(uint32_t value, uint64_t check, bool add);
  // Merges and writes the list, which stays loaded and continues from what
  // was written (Added() is empty then). False with Error() set; the list
  // stays loaded with its additions when the files could not be written, and
  // is gone (Failed()) when there was no memory for the merge.
  bool Flush(const std::string& fileName);
  void Free();

  bool Loaded() const;
  uint32_t Capacity() const;
  // Used entries, oldest first, and their checks (0: not known).
  std::vector<uint32_t> Entries() const;
  std::vector<uint64_t> Checks() const;
  // The values added since the load or the last flush, in the order added:
  // what a flush merges into the file; and their checks. At most Capacity()
  // of them, the newest: only those can outlive the merge into a list of that
  // size. AddedBefore() counts those added before them that are gone.
  const std::deque<uint32_t>& Added() const;
  const std::deque<uint64_t>& AddedChecks() const;
  uint64_t AddedBefore() const;
  uint64_t AddedTotal() const { return AddedBefore() + Added().size(); }
  // Text of the last load or flush failure ("" after success).
  const std::string& Error() const { return error_; }
  // The list was given up for want of memory since the last load: a check
  // answers nothing until the list is loaded again.
  bool Failed() const { return failed_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  std::string checksName_;
  bool failed_ = false;
};

// Tests: while set, a list cannot grow, as when memory runs out (a load
// answers -3, an addition gives the list up, a save fails with Failed()).
void SetDupeListGrowthFails(bool fails);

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

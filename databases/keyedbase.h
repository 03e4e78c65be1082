// TKeyedBase: what the echo, link, master echo and node databases share on top
// of TFileBlock: exact key probes that tell "absent" from a failing engine, and
// adds, changes and deletions that keep a record and all of its keys together.
//
// An add looks up every unique key before the record is written, so a refused
// add writes nothing. A change or deletion that fails part-way puts the record
// and every key back as they were before it returns.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/dbglob.h"

class TKeyedBase : public TFileBlock {
 public:
  // Result of a probe: the key is there, is not there, or the engine failed.
  enum class Probe { Found, Absent, Failed };

  // The write lock for one operation (nested locks only count).
  class TLockScope {
   public:
    explicit TLockScope(TFileBlock& db);
    ~TLockScope();
    TLockScope(const TLockScope&) = delete;
    TLockScope& operator=(const TLockScope&) = delete;
    bool Held() const { return held_; }

   private:
    TFileBlock& db_;
    bool held_;
  };

  // Exact lookup of key in index keyNr; ref receives the reference when found.
  Probe ProbeKey(int32_t keyNr, const std::string& key, int32_t& ref);
  // The key of rec for index keyNr, cut to the engine's 80 bytes.
  std::string KeyOf(const void* rec, int32_t keyNr);
  bool IsUniqueIndex(int32_t keyNr);

 protected:
  // Adds rec and its keys in the given index order. The caller has looked up
  // the unique keys. On any failure what was added is taken back; failedKey
  // tells which step failed (0: the record). IsamOK/IsamError tell the cause.
  bool AddWithKeys(int32_t& ref, const void* rec, std::initializer_list<int32_t> order, int32_t& failedKey);
  // Rewrites record ref from oldRec to newRec and moves the keys that change.
  // Unique keys that change are looked up first: 0 done; the index whose new
  // key another record holds (IsamError 10230, nothing written); -1 an engine
  // failure, after which record and keys are as they were.
  int32_t ChangeWithKeys(int32_t ref, const void* oldRec, const void* newRec);
  // Deletes the keys built from rec (in the given order; a key already missing
  // counts as deleted) and then the record. On a failure the keys deleted so
  // far are put back: false, with IsamError of the failure.
  bool DeleteWithKeys(int32_t ref, const void* rec, std::initializer_list<int32_t> order);

  // Record count of the data file (used records).
  int32_t NumberOfKeys();

  // Reads every record of index keyNr in key order and hands it to fn, which
  // returns false to stop. A key that cannot be read or a record that cannot be
  // read stops the walk: it is said through WriteConsole and the answer is false
  // with IsamOK / IsamError of the failure. True when the index was walked to
  // its end or fn stopped.
  template <typename Rec, typename Fn>
  [[nodiscard]] bool WalkIndex(int32_t keyNr, Fn& fn);
  // Says a failed walk step ("ISAM ERROR n (STEP number) text") through
  // WriteConsole; IsamOK / IsamError stay as the failure left them.
  void ReportWalkFailure(const char* step, int32_t number);

 private:
  void KeepError(int32_t& err);
};

template <typename Rec, typename Fn>
bool TKeyedBase::WalkIndex(int32_t keyNr, Fn& fn) {
  ClearKey(keyNr);
  if (!IsamOK) {
    ReportWalkFailure("CLEARKEY", keyNr);
    return false;
  }
  int32_t ref = 0;
  std::string key;
  while (NextKey(keyNr, ref, key)) {
    Rec r{};
    GetRecRO(ref, &r);
    if (!IsamOK) {
      ReportWalkFailure("GETREC", ref);
      return false;
    }
    if (!fn(ref, static_cast<const Rec&>(r))) return true;
  }
  // Class 1 is the end of the index; anything else is a failure.
  if (IsamErrorClass() == 1) return true;
  ReportWalkFailure("NEXTKEY", keyNr);
  return false;
}

// tossdupes: the tosser's dupe base for a whole run. CRC.DUP is read once
// and written once at the end of the run (and on the way when many keys or
// much time have gathered), not after every packet.
//
// What keeps a key that is not in CRC.DUP yet safe from a kill: while a
// packet is tossed, its journal (engine/tossjournal.h) holds the key of every
// handled message; before that journal goes with its packet, the packet's
// keys are appended to the run's key journal in SysDir + "TOSSJRN/" (one
// write per packet, a few for a large one). Each run has a journal of its
// own (DUPESpppppppnnnnnnnn.JNL), held under a lock while the run lives. A run that finds a journal nobody
// holds (its run was killed, or could not write CRC.DUP) takes its keys into
// CRC.DUP and removes it. Taking keys in twice is harmless: a key already
// there is not added again.
//
// Every key has its second check (EchoDupeCheck), kept in CRC.DUX beside
// CRC.DUP (common/dupelib.h): a key matches only with its check, or an entry
// of an older dupe base whose check is not known.
//
// Journal: "KZDC", then records of a 32-bit count, that many keys (32 bits,
// then the 64-bit check) and the CRC-32 of both; little-endian. A record cut
// short by a kill, or one that fails its CRC, ends what is read. A journal
// left by an older run ("KZDK") holds 32-bit keys alone.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/dupelib.h"

// The second checks of CRC.DUP's keys, beside it in the system directory.
inline constexpr const char* kDupeChecksFile = "CRC.DUX";

// A dupe key with its second check (0: not known).
struct TDupeKey {
  uint32_t Key = 0;
  uint64_t Check = 0;
  bool operator==(const TDupeKey&) const = default;
};

class TTossDupeBase {
 public:
  TTossDupeBase() = default;
  ~TTossDupeBase();  // an unwritten journal stays for the next run
  TTossDupeBase(const TTossDupeBase&) = delete;
  TTossDupeBase& operator=(const TTossDupeBase&) = delete;

  // Reads SysDir + "CRC.DUP" (created when missing) and takes over the
  // journals nobody holds; Notes receives the log lines of that. 0 loaded,
  // else LoadDupeList's code.
  int32_t Load(const std::string& sysDir, uint32_t capacity, std::vector<std::string>& notes);
  bool Loaded() const { return list_.Loaded(); }
  uint32_t Capacity() const { return list_.Capacity(); }
  // True when the key is known with this check (or with none known);
  // otherwise false, and it is added when Add is set.
  bool Check(uint32_t key, uint64_t check, bool add) { return list_.Check(key, check, add); }
  // The list was given up for want of memory (a check or a write could not
  // get it): its answers mean nothing until the next Load. Why: Error().
  bool Failed() const { return list_.Failed(); }
  const std::string& Error() const { return list_.Error(); }

  // How many keys this run has added so far: a packet's keys are those
  // added between the marks taken at its start and at its end.
  uint64_t Mark() const { return flushedCount_ + list_.AddedTotal(); }
  // Appends the keys added since the last call to the journal;
  // with UpTo only those added before that mark (the keys behind it belong to
  // packets not finished yet). False with Why set (nothing of them is in the
  // journal then). Of a run of more keys than the list holds only the newest
  // list's worth is kept (TDupeList::Added): the older ones could not outlive
  // CRC.DUP's merge either.
  bool Journal(std::string& why, uint64_t upTo = UINT64_MAX);
  // True when every key added is in the journal or in CRC.DUP: a flush then
  // writes no key of an unfinished message.
  bool AllJournaled() const { return !list_.Loaded() || journaledCount_ >= list_.AddedTotal(); }
  // Whether enough has gathered in the journal to write CRC.DUP now.
  bool FlushDue() const;
  // Writes CRC.DUP (merged with what other runs wrote meanwhile) and empties
  // the journal. False with Why set; the journal keeps its keys then.
  bool Flush(std::string& why);
  // Forgets the keys added since the last Journal call: they belong to
  // messages that are not finished. The next Load reads CRC.DUP again.
  void Drop();
  // Flush, then the journal is removed and the list freed. On failure the
  // journal stays for the next run.
  bool Close(std::string& why);

  // The journal's path ("" before its first key), for tests and log lines.
  const std::string& JournalPath() const { return path_; }

  // Journals gather one record per packet; a run writes CRC.DUP once this
  // many keys wait in its journal, or once this much time has gone by since
  // the last write, so that other runs see its keys.
  static constexpr std::chrono::seconds kFlushAfter{60};

 private:
  bool OpenJournal(std::string& why);
  void CloseJournal(bool remove);

  TDupeList list_;
  std::string sysDir_, file_;
  uint32_t capacity_ = 0;
  size_t journaled_ = 0;              // keys in the journal, not yet in CRC.DUP
  uint64_t journaledCount_ = 0;      // how many of list_.AddedTotal() are in the journal
  uint64_t flushedCount_ = 0;        // keys added before list_.AddedTotal() began (for Mark)
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;                // of the journal's whole records
  std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
};

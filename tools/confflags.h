// TConfFlagGrid: the "Selected Forums" page of the Editor Options dialog without its
// window: the user's conferences of the host with their selection marks.
//
// Only the low four bits of a conference's flag word count (any of them set: the
// conference is selected); what other bits mean is the host's, so they are never
// interpreted. Filling stores a word of 15 as 3 at once; OK writes 3 for a marked
// conference, else 1 or 2 when it was read so, else 0.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostclient/qorecords.h"
#include "tools/confnames.h"
#include "tools/eventpump.h"

struct TConfFlagEntry {
  int32_t Row = 0;  // from 1
  int32_t Conference = 0;
  int32_t SelectedFlags = 0;  // as read (15 already changed to 3)
  bool Marked = false;
  bool WasOne = false;
  bool WasTwo = false;
};

// A host call of the write-back that the host refused.
struct TConfFlagFailure {
  int32_t Conference;
  uint32_t Status;
};

class TConfFlagGrid {
 public:
  // Every conference of the user's effective list (every group), with its flags.
  // Failures of the immediate 15 -> 3 write are kept for WriteBack's report.
  void Fill(int32_t userId, TEventPump* pump = nullptr);
  const std::vector<TConfFlagEntry>& Entries() const { return entries_; }
  int Count() const { return int(entries_.size()); }
  // Toggles the mark of the entry at index (from 0).
  void Toggle(int index);
  void SetMarked(int index, bool marked);
  // The flags OK writes for an entry.
  static int32_t FlagsToWrite(const TConfFlagEntry& e);
  // Writes every entry's flags; the conferences the host refused.
  std::vector<TConfFlagFailure> WriteBack(int32_t userId) const;
  // The conference's name (asked once); nullopt when the host does not describe it.
  std::optional<std::string> Name(int index);

  // The typed-number search: a digit is appended (at most 15) and the first
  // entry whose number begins with the text becomes current (its index); when
  // none does the text is cleared. Any other key clears the text. -1: no match.
  int TypeKey(char key);
  const std::string& SearchText() const { return search_; }

 private:
  std::vector<TConfFlagEntry> entries_;
  TConfNameCache names_;
  std::vector<TConfFlagFailure> fillFailures_;
  std::string search_;
};

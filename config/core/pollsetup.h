// pollsetup: what "Automatic Poll Setup" (TAutoPollForm) and its editor
// (TPollEditForm) decide, without Qt.
//
// KZPOLL.DAT is a flat table of TPollDefRec: the mailer queues a poll for each
// active definition of an event when that event starts on a line that suits
// it. The dialog writes exactly the bytes the mailer reads: 4 inactive, 6 the
// address, 76 the event number (a word), 78 the line, 80 send hold, 81
// priority, 82 ignore cost; the reserved bytes are 0 in a new record and kept
// otherwise, and a definition whose zone is 0 (a blank row) is written back as
// it was read.
//
// The editor's event list holds the active events ("[" + number + "] " +
// title). A stored event that is not among them selects no entry and keeps its
// number until another event is chosen; 0xFFFF shows the first entry and stays
// 0xFFFF unless the choice changes.
#pragma once
#include <array>
#include <map>
#include <string>
#include <vector>

#include "config/core/flattable.h"
#include "ftn/polllib.h"

class AutoPollModel {
 public:
  static constexpr int kColumnCount = 6;
  static constexpr const char* kColumns[kColumnCount] = {"Node",     "Poll Address", "Event",
                                                         "SendHold", "Priority",     "Ignore Cost"};
  // The last column takes the rest of the grid's width.
  static constexpr int kColumnWidths[kColumnCount - 1] = {40, 95, 160, 66, 51};
  static constexpr const char* kDeleteQuestion = "Delete this Automatic Poll?";

  explicit AutoPollModel(const std::string& systemDir);

  // The definitions and the event titles. A file that exists but cannot be read
  // leaves the list empty and read-only: OK then writes nothing.
  TRecordLoadInfo Load();
  bool Writable() const { return writable_; }
  TFlatTable<TPollDefRec>& Table() { return table_; }
  const TFlatTable<TPollDefRec>& Table() const { return table_; }

  // Six blank cells for a row without a record or whose zone is 0.
  std::array<std::string, kColumnCount> RowTexts(int row) const;
  std::string EventTitle(uint16_t number) const;

  // New: a zeroed record for node 1, event 0, sending mail on hold.
  static TPollDefRec NewRecord();
  TRecordSaveResult Save() const;

 private:
  std::string systemDir_;
  TFlatTable<TPollDefRec> table_;
  std::map<uint16_t, std::string> titles_;
  bool writable_ = true;
};

class PollEditModel {
 public:
  static constexpr const char* kInvalidAddress = "Error with FTN address. Format is ZONE:NET/ADDRESS";
  static constexpr const char* kNewCaption = "New Automatic Poll";
  static constexpr const char* kEditCaption = "Edit Poll";

  std::string Address, Task;
  int EventIndex = -1;  // in EventEntries; -1 none
  bool SendHold = false, Priority = false, IgnoreCost = false, Inactive = false;
  std::vector<std::string> EventEntries;  // FillEventList

  void Load(const TPollDefRec& rec, std::vector<std::string> eventEntries);
  // The number between the brackets of an entry; -1 when it has none.
  static int32_t EntryNumber(const std::string& entry);
  // The address check: a zone of 0 (or no text) is no address.
  bool AddressValid() const;
  // The check on leaving the field: an empty field is left alone.
  bool AddressExitOk() const { return Address.empty() || AddressValid(); }
  // Writes the controls into rec; false (rec untouched) when the address is invalid.
  bool Store(TPollDefRec& rec) const;

 private:
  uint16_t storedEvent_ = 0;
  int initialEventIndex_ = -1;
};

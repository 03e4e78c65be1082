// eventsetup: what the "Event Manager" (TEventSetupForm) and "Edit Event"
// (TEventEditForm) decide, without Qt.
//
// EventSetupModel holds every record of KZEVTS.DAT, one row each; a missing or
// empty file is replaced by the 101 default events first. Rows are shown in
// file order and re-sorted after an edit or a clear: events that are active or
// described first, by start time and number, free events last. OK writes the
// rows in display order under the file's lock (the lock the mailer's event
// readers take). While the manager is open the mailer may store an event's last
// run and working fields (81, 85, 178, 182, 236); those are taken, by event
// number, from the file as it is at save time, unless this dialog changed them
// for that event (Clear, Clone, "Clear Last Run", an edited last run), so that
// a last run stored meanwhile is not lost and a once-only event does not run
// again.
//
// EventEditModel is the editor's four pages as texts and switches: times and
// dates by the pictures "hh:mm" and "mm/dd" (the year of a typed date is this
// year), the last run as "mm/dd/yyyy" and "hh:mm"; 23:59 is stored as 86399 and
// a rate of 0 as 1200; the alias list's first entry is the primary address.
// Event 0, the default event, keeps its time, kind and housekeeping controls
// locked. A time, date or number that cannot be read keeps the editor open with
// its page shown and the field named.
#pragma once
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "config/core/cfgfile.h"
#include "ftn/eventlib.h"

enum class TEventColour { Black, Navy, Green, Red, Silver, Yellow };

class EventSetupModel {
 public:
  static constexpr int kColumnCount = 7;
  static constexpr const char* kColumns[kColumnCount] = {"#", "Active", "Start", "Stop", "Days", "Node",
                                                         "Type/Comment"};
  // The last column takes the rest of the grid's width.
  static constexpr int kColumnWidths[kColumnCount - 1] = {25, 47, 44, 44, 58, 37};

  static constexpr const char* kDefaultNotCleared = "Default Event cannot be cleared";
  static constexpr const char* kCloneInactive = "Can not clone an inactive event";
  static constexpr const char* kNoEmptyEvents = "No More Empty Events";

  EventSetupModel(std::string systemDir, const TKZConfig& cfg);
  const std::string& Path() const { return path_; }

  // Creates the defaults when the file is missing or empty, then reads it. ""
  // when loaded; else "Event AssignFile I/O Error %d" or "Event Reset I/O Error
  // %d", and the list stays empty (and OK writes nothing).
  std::string Load();
  bool Loaded() const { return loaded_; }
  // Bytes of a last record that is not whole (not shown; a save drops them).
  size_t PartialBytes() const { return partial_; }

  int RowCount() const { return static_cast<int>(rows_.size()); }
  // Rows count from 0 here (the grid's first data row).
  const TEventRec& Record(int row) const { return rows_.at(size_t(row)); }
  std::array<std::string, kColumnCount> RowTexts(int row) const { return RowTextsOf(Record(row)); }
  static std::array<std::string, kColumnCount> RowTextsOf(const TEventRec& rec);
  static TEventColour CellColour(const TEventRec& rec, int column, bool selected);
  // "0"/"1" (active or described / free) + "hh:mm" + the number in three digits.
  static std::string SortKey(const TEventRec& rec);
  static bool IsFree(const TEventRec& rec);
  int RowOfEvent(uint16_t number) const;

  // Edit: the row's record, a free event prepared as a new active one (redial
  // limits of the configuration, rate 1200).
  TEventRec PrepareEdit(int row) const;
  // The editor's OK: the record replaces the row's, the rows are re-sorted;
  // the event's new row. runFieldsChanged: the editor cleared or edited the
  // last run.
  int CommitEdit(int row, const TEventRec& rec, bool runFieldsChanged);

  // Clear: false with kDefaultNotCleared for event 0; else true with the question.
  bool ClearQuestion(int row, std::string& text) const;
  // Resets the row's event with its own number; its new row.
  int Clear(int row);

  // Clone: -1 with the message; else the row that received the copy (its own
  // number, last run 0, no description). The copy stays when its edit is cancelled.
  int Clone(int row, std::string& message);

  // The OK: every row in display order, the mailer's fields carried over.
  TRecordSaveResult Save() const;

 private:
  void Sort();

  std::string path_;
  TKZConfig cfg_;
  std::vector<TEventRec> rows_;
  std::set<uint16_t> ownRunFields_;  // events whose run fields this dialog set
  bool loaded_ = false;
  size_t partial_ = 0;
};

class EventEditModel {
 public:
  enum TPage { pgType, pgFlags, pgWhen, pgLimits };
  static constexpr const char* kPageCaptions[4] = {"Type", "Flags", "When", "Limits"};
  static constexpr int kPageHelp[4] = {28100, 28200, 28300, 28400};

  // Every control the model speaks of (enabling, the field a refusal names).
  enum class TControl {
    Active, Description, Task, Alias, KindMailer, KindExternal, Command, Minimize, FreePort, MakeBusy, Wait,
    FlagBox, ShutDown, KeepDays, CmOnly, NonCmOnly,
    StartTime, StopTime, StartDate, StopDate, Daily, Hourly, Monthly, Days, HourStep, Once, Slide,
    LastRunDate, LastRunTime, ClearLastRun,
    MinCost, MaxCost, MinRate, BusyRedials, TimeoutRedials, BadConnRedials, UnreliableLimit,
  };

  // The check boxes of the "Flags" page, one per flag bit, in the order shown.
  struct TFlagBox {
    int32_t Bit;
    const char* Caption;
    const char* Name;
    bool LockedForDefault;  // disabled for event 0
    bool Hidden;            // shown nowhere; written back as read
  };
  static const std::array<TFlagBox, 19> kFlagBoxes;
  static constexpr int32_t kMinimizeBit = 0x80000;
  static constexpr int32_t kMakeBusyBit = 0x8000;

  enum TKindChoice { kcNone, kcMailer, kcExternal };
  enum TRepeatChoice { rcNone, rcDaily, rcHourly, rcMonthly };

  static constexpr const char* kPrimaryAlias = "Use Primary Address";
  static constexpr const char* kStopBeforeStart = "Stop Time can not be less than Start Time";
  static constexpr const char* kDateError = "Error With date";
  static constexpr const char* kTimePicture = "hh:mm";
  static constexpr const char* kDatePicture = "mm/dd";
  static constexpr const char* kLastRunDatePicture = "mm/dd/yyyy";

  // ---- "Type" ----
  bool Active = false;
  std::string Description, Task;
  int AliasIndex = 0;  // in AliasEntries; -1 none (the stored number stays)
  TKindChoice Kind = kcMailer;
  std::string Command;
  bool Minimize = false, FreePort = false, MakeBusy = false, Wait = false;
  // ---- "Flags" ----
  std::array<bool, 19> FlagChecks{};
  bool ShutDown = false;
  std::string KeepDays;
  bool CmOnly = false, NonCmOnly = false;
  // ---- "When" ----
  std::string StartTime, StopTime, StartDate, StopDate;
  TRepeatChoice Repeat = rcDaily;
  std::array<bool, 7> Days{};  // Sunday first
  std::string HourStep;
  bool Once = false, Slide = false;
  std::string LastRunDate, LastRunTime;
  // ---- "Limits" ----
  std::string MinCost, MaxCost;
  int RateIndex = -1;  // in RateEntries; -1 none (the stored rate stays)
  std::string BusyRedials, TimeoutRedials, BadConnRedials, UnreliableLimit;

  // The lists of the two drop-downs: "Use Primary Address" and the live own
  // addresses (FillAkaList); the connect rates (FillBaudList).
  std::vector<std::string> AliasEntries, RateEntries;

  // Shows rec. A stored date or time that cannot be shown leaves its field
  // empty and sets DateError (the form says kDateError); the rest is shown.
  void Load(const TEventRec& rec, std::vector<std::string> aliasEntries, std::vector<std::string> rateEntries);
  bool DateError() const { return dateError_; }
  bool IsDefaultEvent() const { return number_ == 0; }
  // "Edit Event #%d : %s" with the description as typed.
  std::string Caption() const;

  bool Enabled(TControl control, int flagBox = -1) const;

  void ChooseKind(TKindChoice kind);
  void ChooseRepeat(TRepeatChoice repeat);
  // The two radio pairs: a click checks one and clears the other; a
  // double-click clears the one clicked.
  void ClickFreePort();
  void ClickMakeBusy();
  void ClickCmOnly();
  void ClickNonCmOnly();
  void DoubleClick(TControl radio);
  void ClearLastRun();
  // The last run was cleared or its texts changed: it is the dialog's, not the mailer's.
  bool RunFieldsChanged() const;

  struct TRefusal {
    TPage Page = pgType;
    TControl Field = TControl::Active;
    std::string Message;
  };
  // The OK: writes the controls into rec (which holds what was loaded); false
  // with the refusal, rec untouched.
  bool Store(TEventRec& rec, TRefusal& why) const;

 private:
  uint16_t number_ = 0;
  int16_t storedAka_ = 0;
  int initialAliasIndex_ = 0;
  int32_t storedRate_ = 1200;
  bool dateError_ = false, lastRunCleared_ = false;
  std::string shownLastRunDate_, shownLastRunTime_;
};

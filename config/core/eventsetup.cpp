/*
 * Keeps the event records as a sorted list of rows and turns one record at a time into the
 * editor's texts and switches and back. A record goes from the list's Load through PrepareEdit
 * into the editor's Load; Store checks the controls and fills a record, which CommitEdit puts back
 * before Save writes the whole list. The list's Load has to succeed first, or Save writes nothing.
 * Row indexes hold only until the next sort, so callers go on with the index an edit or clear
 * returns. ownRunFields_ links the steps: it tells Save which events keep their last run from
 * memory instead of from the disk.
 */
#include "config/core/eventsetup.h"

#include <algorithm>
#include <map>

#include "common/strlib.h"
#include "common/tpdate.h"
#include "config/core/setupfields.h"
#include "databases/aliaslib.h"
#include "databases/kzinit.h"
#include "platform/lasterror.h"

namespace {

constexpr int32_t kDayLast = 86399;
// 23 * 3600 + 59 * 60 = 86340. A stop time typed as 23:59 is stored as kDayLast instead, so that
// the event covers the last minute too.
constexpr int32_t kMinuteLast = 86340;  // 23:59 as typed

// A kind outside the table is shown as its number, so 7 gives "7" and a damaged record cannot
// index past the names.
std::string RepeatName(uint8_t kind) {
  static const char* const names[4] = {"Daily", "Monthly", "Hourly", "Yearly"};
  return kind < 4 ? names[kind] : std::to_string(kind);
}

std::string KindName(uint8_t kind) {
  static const char* const names[5] = {"ErrorLevel", "Mailer", "Exec", "ExecWait", "KZCode"};
  return kind < 5 ? names[kind] : std::to_string(kind);
}

// Both ends count: 0 is midnight and 86399 is 23:59:59.
bool ShowableTime(int32_t secs) { return secs >= 0 && secs <= kDayLast; }
// Day 0 passes this test, so a caller to whom 0 means "not set" has to handle it first.
bool ShowableDate(uint16_t day) { return day <= kMaxDayNum; }

std::string TimeText(int32_t secs) { return ShowableTime(secs) ? FormatTimePic("hh:mm", secs) : std::string(); }

// Store adds this year to the typed "mm/dd" dates, which carry none.
int CurrentYear() {
  int d, m, y;
  SplitDayNum(TodayNum(), d, m, y);
  return y;
}

// Blanks where the mask has no digit count as no text.
bool Blank(const std::string& s) { return s.find_first_of("0123456789") == std::string::npos; }

}  // namespace

// ---- the list ----------------------------------------------------------------------

EventSetupModel::EventSetupModel(std::string systemDir, const TKZConfig& cfg)
    : path_(AddBackSlash(systemDir) + kEventFile), cfg_(cfg) {}

std::string EventSetupModel::Load() {
  // Everything is reset before the file is touched, so a failed load leaves an empty list with
  // loaded_ false, which Save checks.
  rows_.clear();
  ownRunFields_.clear();
  loaded_ = false;
  partial_ = 0;
  std::string why;
  if (!CreateDefaultEvents(path_, cfg_, &why)) {
    // Taken right after the failed call, before other work can replace the last error. A code of 0
    // is reported as 5, so the message never names error 0.
    uint32_t code = plat::GetLastError();
    return "Event AssignFile I/O Error " + std::to_string(code == 0 ? 5 : code);
  }
  const TRecordLoad<TEventRec> load = LoadRecordFile<TEventRec>(path_);
  if (load.State != TRecordFileState::Loaded)
    return "Event Reset I/O Error " + std::to_string(load.State == TRecordFileState::Missing ? 2 : load.Error);
  rows_ = load.Records;
  partial_ = load.PartialBytes;
  // Set only once the rows are in place; this is what lets Save write.
  loaded_ = true;
  return {};
}

// Strings start out empty, so a column that gets no text below stays blank. An event other than 0
// without a description has an empty last column.
std::array<std::string, EventSetupModel::kColumnCount> EventSetupModel::RowTextsOf(const TEventRec& rec) {
  std::array<std::string, kColumnCount> t;
  const uint16_t number = rec.EventNr;
  const int16_t line = rec.Line;
  t[0] = std::to_string(number);
  t[1] = rec.Active ? "YES" : "NO ";
  t[2] = TimeText(rec.StartTime);
  t[3] = TimeText(rec.StopTime == kMinuteLast ? kDayLast : rec.StopTime);
  t[4] = DayMaskToStr(rec.DayMask, 0);
  // 0 and -1 both mean every line.
  t[5] = (line == 0 || line == -1) ? "ALL" : std::to_string(line);
  const std::string title = rec.Title.str();
  // The default event shows its description alone; the others are prefixed, as in "Daily, Exec,
  // Backup".
  if (number == 0)
    t[6] = title;
  else if (!title.empty())
    t[6] = RepeatName(rec.RepeatKind) + ", " + KindName(rec.Kind) + ", " + title;
  return t;
}

// The order of the tests is the priority: selection wins over the default event, that over
// inactive, and only active ordinary events get colours by column.
TEventColour EventSetupModel::CellColour(const TEventRec& rec, int column, bool selected) {
  if (selected) return TEventColour::Yellow;
  if (rec.EventNr == 0) return TEventColour::Red;
  if (!rec.Active) return TEventColour::Silver;
  if (column >= 2 && column <= 4) return TEventColour::Navy;
  if (column == 5) return TEventColour::Green;
  return TEventColour::Black;
}

// Both conditions count: an inactive event with a description is still in use, and so is an active
// one without. Clone relies on the latter, since its copy has no description but is active.
bool EventSetupModel::IsFree(const TEventRec& rec) { return !rec.Active && rec.Title.empty(); }

// The parts have fixed widths, so comparing text gives the wanted order. An active event 12
// starting at 08:30 gets "008:30012", and a free event 5 starting at 00:00 gets "100:00005" and
// comes after it. Seconds are not in the key, so events within one minute are ordered by number.
std::string EventSetupModel::SortKey(const TEventRec& rec) {
  std::string start = TimeText(rec.StartTime);
  if (start.empty()) start = "99:99";  // a time no clock shows goes after the others
  return std::string(IsFree(rec) ? "1" : "0") + start + IntToStrZero(static_cast<uint16_t>(rec.EventNr), 3);
}

void EventSetupModel::Sort() {
  // Stable, so rows with equal keys, such as two records with the same number and start, keep
  // their order.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const TEventRec& a, const TEventRec& b) { return SortKey(a) < SortKey(b); });
}

// Finds an event again after a sort has moved it. With duplicate numbers the first row wins; -1 if
// there is none.
int EventSetupModel::RowOfEvent(uint16_t number) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].EventNr == number) return static_cast<int>(i);
  return -1;
}

// Works on a copy: the row changes only at CommitEdit, so a cancelled edit leaves a free event
// free.
TEventRec EventSetupModel::PrepareEdit(int row) const {
  TEventRec rec = Record(row);
  if (IsFree(rec)) {
    rec.Active = 1;
    rec.BusyRedials = cfg_.BusyLimit;
    rec.TimeoutRedials = cfg_.DialFailLimit;
    rec.BadConnRedials = cfg_.BadConnectLimit;
    rec.UnreliableLimit = cfg_.UnreliableLimit;
    rec.MinRate = 1200;
  }
  return rec;
}

// The record must carry the number of the row it replaces, because the new row is looked up by
// that number. Store leaves EventNr alone, so a record from PrepareEdit meets this. An invalid row
// throws from at().
int EventSetupModel::CommitEdit(int row, const TEventRec& rec, bool runFieldsChanged) {
  rows_.at(size_t(row)) = rec;
  // Numbers are only added here. A later edit that leaves the last run alone does not hand it back
  // to the disk, and the set is emptied only by Load.
  if (runFieldsChanged) ownRunFields_.insert(rec.EventNr);
  Sort();
  return RowOfEvent(rec.EventNr);
}

bool EventSetupModel::ClearQuestion(int row, std::string& text) const {
  const TEventRec& rec = Record(row);
  if (rec.EventNr == 0) {
    text = kDefaultNotCleared;
    return false;
  }
  text = "Clear Event #" + std::to_string(static_cast<uint16_t>(rec.EventNr)) + " " + rec.Title.str() + " ?";
  return true;
}

int EventSetupModel::Clear(int row) {
  TEventRec& rec = rows_.at(size_t(row));
  // Kept aside because InitEventRec resets the record in place and needs the number handed back to
  // it.
  const uint16_t number = rec.EventNr;
  InitEventRec(static_cast<int16_t>(number), rec, cfg_);
  // Without this, Save would put the old last run from the disk back into the cleared event.
  ownRunFields_.insert(number);
  Sort();
  return RowOfEvent(number);
}

int EventSetupModel::Clone(int row, std::string& message) {
  // A copy, since rows_ is written to below.
  const TEventRec source = Record(row);
  if (!source.Active) {
    message = kCloneInactive;
    return -1;
  }
  // Every row is searched: free events sort last, so the last row is the likeliest.
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (!IsFree(rows_[i])) continue;
    const uint16_t number = rows_[i].EventNr;
    TEventRec copy = source;
    copy.EventNr = number;
    copy.LastRunDate = 0;
    copy.LastRunTime = 0;
    copy.Title = "";
    // No sort here: the returned index is valid as it stands, and the row moves to its place by
    // start time when its edit is committed or another change sorts the list.
    rows_[i] = copy;
    ownRunFields_.insert(number);
    message.clear();
    return static_cast<int>(i);
  }
  message = kNoEmptyEvents;
  return -1;
}

TRecordSaveResult EventSetupModel::Save() const {
  // A file that was not read is never written from an empty list.
  if (!loaded_) return {true, 0, "not read, left alone"};
  const std::set<uint16_t> own = ownRunFields_;
  // Changes only the records about to be written; rows_ keeps the values from Load. The set is
  // captured by value, so the callback does not depend on this object.
  TCarryOver<TEventRec> carry = [own](std::vector<TEventRec>& toWrite, const std::vector<TEventRec>& onDisk) {
    std::map<uint16_t, const TEventRec*> disk;
    // Matched by number and not by position, because the rows may have been re-sorted since they
    // were read. If a number occurs twice on disk, the first record counts.
    for (const TEventRec& r : onDisk) disk.try_emplace(r.EventNr, &r);
    for (TEventRec& r : toWrite) {
      // Events this dialog changed keep all five fields from memory, the working fields as well as
      // the last run.
      if (own.count(r.EventNr)) continue;
      auto it = disk.find(r.EventNr);
      // The event is no longer on disk, so the values from memory stay.
      if (it == disk.end()) continue;
      r.LastRunTime = it->second->LastRunTime;
      r.LastRunDate = it->second->LastRunDate;
      r.RunStart = it->second->RunStart;
      r.RunEnd = it->second->RunEnd;
      r.WorkWord = it->second->WorkWord;
    }
  };
  return SaveRecordFile<TEventRec>(path_, rows_, carry);
}

// ---- the editor --------------------------------------------------------------------

const std::array<EventEditModel::TFlagBox, 19> EventEditModel::kFlagBoxes = {{
    {0x1, "Scan for Mail at Event Startup", "cbScan", false, false},
    {0x2, "Toss Mail When Received", "cbToss", false, false},
    {0x4, "Do Not Send AKAs", "cbNoAkas", false, false},
    {0x8, "Mailer Only (ZMH). No Human Callers. ", "cbMailerOnly", false, false},
    {0x10, "Do Not Send File Attaches", "cbNoAttaches", false, false},
    {0x20, "Do Not Send Mail Bundles", "cbNoBundles", false, false},
    {0x40, "Allow File Requesting", "cbFreq", false, false},
    {0x80, "Allow File Requesting During Your Calls.", "cbFreqOut", false, false},
    {0x400, "Do Not Answer Modem", "cbNoAnswer", false, false},
    {0x800, "Beep When Modem Rings", "cbBeep", false, false},
    {0x2000, "Reset Exhausted Redials", "cbResetRedials", true, false},
    {0x4000, "Clear Statistics", "cbClearStats", true, true},
    {0x10000, "Pack Bundle Queue", "cbPackBundles", true, false},
    {0x20000, "Pack Poll Queue", "cbPackPolls", true, false},
    {0x40000, "Pack TIC Queue", "cbPackTics", true, false},
    {0x100000, "Check File Announcements", "cbAnnounce", true, false},
    {0x200000, "Trim Logs", "cbTrimLogs", true, false},
    {0x400000, "Send AreaFix Notification", "cbAreaFixNotify", true, false},
    {0x800000, "Send FileFix Notification", "cbFileFixNotify", true, false},
}};

namespace {

// Kept out of kFlagBoxes because these two exclude each other and are shown as a radio pair, not
// as check boxes.
constexpr int32_t kCmBit = 0x1000000;
constexpr int32_t kNonCmBit = 0x2000000;

}  // namespace

void EventEditModel::Load(const TEventRec& rec, std::vector<std::string> aliasEntries,
                          std::vector<std::string> rateEntries) {
  AliasEntries = std::move(aliasEntries);
  RateEntries = std::move(rateEntries);
  dateError_ = false;
  lastRunCleared_ = false;
  number_ = rec.EventNr;
  const int32_t flags = rec.Flags;

  Active = rec.Active != 0;
  Description = rec.Title.str();
  // The raw signed number is shown, so -1 stays "-1" here where the list says "ALL".
  Task = std::to_string(static_cast<int16_t>(rec.Line));
  storedAka_ = rec.Aka;
  AliasIndex = -1;
  // Both values show the first entry; Store writes either back as -1.
  if (storedAka_ == 0 || storedAka_ == -1) {
    AliasIndex = 0;
  } else {
    const std::string text = AliasAddrText(static_cast<uint16_t>(storedAka_));
    // Starts at 1 because entry 0 is the primary address caption. An address without text or not
    // in the list leaves the index at -1, and Store then keeps the stored number.
    for (size_t i = 1; i < AliasEntries.size() && !text.empty(); ++i)
      if (AliasEntries[i] == text) {
        AliasIndex = static_cast<int>(i);
        break;
      }
  }
  initialAliasIndex_ = AliasIndex;
  // Other kinds, such as 4 (KZCode), select no radio button. Store leaves rec.Kind alone for
  // kcNone, so such an event keeps its kind through an edit.
  Kind = rec.Kind == 1 ? kcMailer : (rec.Kind == 2 || rec.Kind == 3) ? kcExternal : kcNone;
  Wait = rec.Kind == 3;
  Command = rec.Command.str();
  Minimize = (flags & kMinimizeBit) != 0;
  FreePort = rec.FreePort != 0;
  MakeBusy = (flags & kMakeBusyBit) != 0;

  for (size_t i = 0; i < kFlagBoxes.size(); ++i) FlagChecks[i] = (flags & kFlagBoxes[i].Bit) != 0;
  ShutDown = rec.ShutDown != 0;
  KeepDays = std::to_string(static_cast<int16_t>(rec.TrimDays));
  CmOnly = (flags & kCmBit) != 0;
  NonCmOnly = (flags & kNonCmBit) != 0;

  // A value that cannot be shown sets the error and gives an empty text instead of stopping, so
  // the other fields still load. Store refuses an empty start or stop time until one is typed.
  auto time = [this](int32_t secs) {
    if (ShowableTime(secs)) return FormatTimePic(kTimePicture, secs);
    dateError_ = true;
    return std::string();
  };
  // A stored 0 is shown as the first and last day of 1996, the defaults' year.
  auto date = [this](uint16_t day, int month, int dayOfMonth, const char* picture) {
    if (day == 0) day = DayNumOf(dayOfMonth, month, 1996);
    if (ShowableDate(day)) return FormatDatePic(picture, day);
    dateError_ = true;
    return std::string();
  };
  StartTime = time(rec.StartTime);
  StopTime = time(rec.StopTime == kMinuteLast ? kDayLast : rec.StopTime);
  StartDate = date(rec.StartDate, 1, 1, kDatePicture);
  StopDate = date(rec.StopDate, 12, 31, kDatePicture);
  // Yearly and unknown kinds become rcNone, for which Store keeps the stored kind.
  Repeat = rec.RepeatKind == kRepeatDaily     ? rcDaily
           : rec.RepeatKind == kRepeatHourly  ? rcHourly
           : rec.RepeatKind == kRepeatMonthly ? rcMonthly
                                              : rcNone;
  // Bit 0 is Sunday, so a mask of 65 (1 + 64) checks Sunday and Saturday.
  for (int d = 0; d < 7; ++d) Days[size_t(d)] = (rec.DayMask & (1u << d)) != 0;
  const uint16_t step = rec.HourStep;
  // A 0 is hidden unless the event is hourly, where the field is in use; a step other than 0 is
  // shown for every repeat kind.
  HourStep = (step == 0 && Repeat != rcHourly) ? std::string() : std::to_string(step);
  Once = (flags & kEvOnce) != 0;
  Slide = rec.Slide != 0;
  LastRunDate.clear();
  LastRunTime.clear();
  if (rec.LastRunDate != 0) {
    // The month and day arguments are not used here, since 0 was ruled out above and means that
    // the event has not run.
    LastRunDate = date(rec.LastRunDate, 0, 0, kLastRunDatePicture);
    LastRunTime = time(rec.LastRunTime);
  }
  // Remembered as shown, so that RunFieldsChanged compares texts with texts. A field left empty by
  // a bad value then does not count as changed.
  shownLastRunDate_ = LastRunDate;
  shownLastRunTime_ = LastRunTime;

  MinCost = std::to_string(static_cast<int16_t>(rec.MinCost));
  MaxCost = std::to_string(static_cast<int16_t>(rec.MaxCost));
  storedRate_ = rec.MinRate;
  RateIndex = -1;
  for (size_t i = 0; i < RateEntries.size(); ++i)
    if (RateEntries[i] == std::to_string(storedRate_)) {
      RateIndex = static_cast<int>(i);
      break;
    }
  BusyRedials = std::to_string(static_cast<uint16_t>(rec.BusyRedials));
  TimeoutRedials = std::to_string(static_cast<uint16_t>(rec.TimeoutRedials));
  BadConnRedials = std::to_string(static_cast<uint16_t>(rec.BadConnRedials));
  UnreliableLimit = std::to_string(static_cast<uint16_t>(rec.UnreliableLimit));
}

std::string EventEditModel::Caption() const {
  return "Edit Event #" + std::to_string(number_) + " : " + Description;
}

bool EventEditModel::Enabled(TControl control, int flagBox) const {
  using C = TControl;
  // The locks of event 0 come first. Controls not named here fall through to the second switch and
  // follow the same rules as in other events.
  if (IsDefaultEvent()) {
    switch (control) {
      case C::Active: case C::Description: case C::KindMailer: case C::KindExternal: case C::Command:
      case C::Minimize: case C::FreePort: case C::MakeBusy: case C::Wait: case C::Slide: case C::ShutDown:
      case C::Once: case C::Daily: case C::Hourly: case C::Monthly: case C::Days: case C::HourStep:
      case C::StartTime: case C::StopTime: case C::StartDate: case C::StopDate: case C::KeepDays:
        return false;
      case C::FlagBox:
        if (flagBox >= 0 && flagBox < int(kFlagBoxes.size()) && kFlagBoxes[size_t(flagBox)].LockedForDefault)
          return false;
        break;
      default:
        break;
    }
  }
  switch (control) {
    case C::Command: case C::Minimize: case C::FreePort: case C::MakeBusy: case C::Wait:
      return Kind == kcExternal;
    case C::HourStep:
      return Repeat == rcHourly;
    default:
      return true;
  }
}

// Choosing the mailer drops the command and both port choices, so Store does not write leftovers
// of an external program. Choosing external later starts with these empty.
void EventEditModel::ChooseKind(TKindChoice kind) {
  Kind = kind;
  if (kind == kcMailer) {
    Command.clear();
    FreePort = false;
    MakeBusy = false;
  }
}

// Leaving hourly empties the step, which Store writes as 0. Going from hourly with "3" to daily
// and back therefore gives "1", not "3".
void EventEditModel::ChooseRepeat(TRepeatChoice repeat) {
  Repeat = repeat;
  if (repeat == rcHourly) {
    if (HourStep.empty()) HourStep = "1";
  } else {
    HourStep.clear();
  }
}

void EventEditModel::ClickFreePort() {
  FreePort = true;
  MakeBusy = false;
}

void EventEditModel::ClickMakeBusy() {
  MakeBusy = true;
  FreePort = false;
}

void EventEditModel::ClickCmOnly() {
  CmOnly = true;
  NonCmOnly = false;
}

void EventEditModel::ClickNonCmOnly() {
  NonCmOnly = true;
  CmOnly = false;
}

// A click can only move the choice within a pair; this is the way to get back to neither one
// checked.
void EventEditModel::DoubleClick(TControl radio) {
  switch (radio) {
    case TControl::FreePort: FreePort = false; break;
    case TControl::MakeBusy: MakeBusy = false; break;
    case TControl::CmOnly: CmOnly = false; break;
    case TControl::NonCmOnly: NonCmOnly = false; break;
    default: break;
  }
}

void EventEditModel::ClearLastRun() {
  LastRunDate.clear();
  LastRunTime.clear();
  // The flag is needed besides the texts: if they were empty already, comparing them would show no
  // change, and Save would take over a last run stored in the meantime.
  lastRunCleared_ = true;
}

bool EventEditModel::RunFieldsChanged() const {
  return lastRunCleared_ || LastRunDate != shownLastRunDate_ || LastRunTime != shownLastRunTime_;
}

// Checks the pages in the order of the tabs and stops at the first bad field. Disabled controls
// are read like the others, so their texts have to be valid too.
bool EventEditModel::Store(TEventRec& out, TRefusal& why) const {
  using C = TControl;
  auto refuse = [&why](TPage page, C field, std::string message) {
    why = {page, field, std::move(message)};
    return false;
  };
  auto integer = [](const std::string& text, int64_t lo, int64_t hi, int64_t& v) {
    return ParseFieldInt(text, lo, hi, v);
  };
  // All changes go into this copy, and out is assigned only at the end, so a refusal on the last
  // page leaves out as it was.
  TEventRec rec = out;
  int64_t v = 0;

  // ---- "Type" ----
  if (!integer(Task, -32768, 32767, v)) return refuse(pgType, C::Task, NotValidIntegerText(Task));
  rec.Line = static_cast<int16_t>(v);
  rec.Active = Active ? 1 : 0;
  rec.Title = Description;
  if (AliasIndex == 0)
    rec.Aka = -1;
  else if (AliasIndex > 0 && size_t(AliasIndex) < AliasEntries.size())
    rec.Aka = static_cast<int16_t>(GetAkaNumber(AliasEntries[size_t(AliasIndex)]));
  else
    rec.Aka = storedAka_;  // no entry was chosen: the stored number stays
  if (Kind == kcMailer)
    rec.Kind = 1;
  else if (Kind == kcExternal)
    rec.Kind = Wait ? 3 : 2;
  rec.Command = StrUpCase(Command);
  rec.FreePort = FreePort ? 1 : 0;
  // Starts from the stored flags and changes single bits, so bits without a control survive the
  // edit.
  int32_t flags = rec.Flags;
  auto setBit = [&flags](int32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); };
  setBit(kMinimizeBit, Minimize);
  setBit(kMakeBusyBit, MakeBusy);

  // ---- "Flags" ----
  for (size_t i = 0; i < kFlagBoxes.size(); ++i) setBit(kFlagBoxes[i].Bit, FlagChecks[i]);
  setBit(kCmBit, CmOnly);
  setBit(kNonCmBit, NonCmOnly);
  rec.ShutDown = ShutDown ? 1 : 0;
  // No refusal here: a text that is not a number in range falls back to 0.
  rec.TrimDays = static_cast<int16_t>(FieldIntOrDefault(KeepDays, -32768, 32767, 0));

  // ---- "When" ----
  const int32_t start = ParseTimePic(kTimePicture, StartTime);
  if (start < 0 || Blank(StartTime)) return refuse(pgWhen, C::StartTime, NotValidTimeText(StartTime));
  int32_t stop = ParseTimePic(kTimePicture, StopTime);
  if (stop < 0 || Blank(StopTime)) return refuse(pgWhen, C::StopTime, NotValidTimeText(StopTime));
  // Start and stop may be equal, but an event cannot run past midnight: 23:00 to 06:00 is refused.
  // The test comes before 23:59 is widened, so both times are still whole minutes.
  if (stop < start) return refuse(pgWhen, C::StopTime, kStopBeforeStart);
  if (stop == kMinuteLast) stop = kDayLast;
  const std::string year = "/" + std::to_string(CurrentYear());
  // Blank looks at the typed text before the year is added, whose digits would hide an empty
  // field. "03/15" is read as "03/15/" plus this year, so a date stored in an earlier year moves
  // to this one.
  const uint16_t startDate = Blank(StartDate) ? kBadDate : ParseDatePic("mm/dd/yyyy", StartDate + year);
  if (startDate == kBadDate) return refuse(pgWhen, C::StartDate, NotValidDateText(StartDate));
  const uint16_t stopDate = Blank(StopDate) ? kBadDate : ParseDatePic("mm/dd/yyyy", StopDate + year);
  if (stopDate == kBadDate) return refuse(pgWhen, C::StopDate, NotValidDateText(StopDate));
  uint16_t lastDate = 0;
  int32_t lastTime = 0;
  // A blank date means never run and stores 0 for both, whatever the time field holds. A date with
  // a blank time stores midnight.
  if (!Blank(LastRunDate)) {
    lastDate = ParseDatePic(kLastRunDatePicture, LastRunDate);
    if (lastDate == kBadDate) return refuse(pgWhen, C::LastRunDate, NotValidDateText(LastRunDate));
    if (!Blank(LastRunTime)) {
      lastTime = ParseTimePic(kTimePicture, LastRunTime);
      if (lastTime < 0) return refuse(pgWhen, C::LastRunTime, NotValidTimeText(LastRunTime));
    }
  }
  rec.StartTime = start;
  rec.StopTime = stop;
  rec.StartDate = startDate;
  rec.StopDate = stopDate;
  rec.LastRunDate = lastDate;
  // Seconds are lost, as 08:30:45 is shown and read back as 08:30. When the last run was not
  // changed, Save replaces it with the exact value from the disk.
  rec.LastRunTime = lastTime;
  if (Repeat == rcDaily) rec.RepeatKind = kRepeatDaily;
  if (Repeat == rcHourly) rec.RepeatKind = kRepeatHourly;
  if (Repeat == rcMonthly) rec.RepeatKind = kRepeatMonthly;
  // The top bit belongs to none of the seven days and is carried over as stored.
  uint8_t mask = rec.DayMask & 0x80;
  for (int d = 0; d < 7; ++d)
    if (Days[size_t(d)]) mask |= static_cast<uint8_t>(1u << d);
  rec.DayMask = mask;
  rec.HourStep = static_cast<uint16_t>(FieldIntOrDefault(HourStep, 0, 0xFFFF, 0));
  setBit(kEvOnce, Once);
  rec.Slide = Slide ? 1 : 0;
  rec.Flags = flags;

  // ---- "Limits" ----
  if (!integer(MinCost, -32768, 32767, v)) return refuse(pgLimits, C::MinCost, NotValidIntegerText(MinCost));
  rec.MinCost = static_cast<int16_t>(v);
  if (!integer(MaxCost, -32768, 32767, v)) return refuse(pgLimits, C::MaxCost, NotValidIntegerText(MaxCost));
  rec.MaxCost = static_cast<int16_t>(v);
  // Used when no entry is selected, so a rate missing from the list is not lost.
  int32_t rate = storedRate_;
  if (RateIndex >= 0 && size_t(RateIndex) < RateEntries.size()) {
    const std::string& text = RateEntries[size_t(RateIndex)];
    if (!integer(text, INT32_MIN, INT32_MAX, v)) return refuse(pgLimits, C::MinRate, NotValidIntegerText(text));
    rate = static_cast<int32_t>(v);
  }
  rec.MinRate = rate == 0 ? 1200 : rate;
  // Each text is paired with its control, so that a refusal names the right field. The order must
  // match the assignments from counts below.
  const std::pair<const std::string*, C> redials[4] = {{&BusyRedials, C::BusyRedials},
                                                       {&TimeoutRedials, C::TimeoutRedials},
                                                       {&BadConnRedials, C::BadConnRedials},
                                                       {&UnreliableLimit, C::UnreliableLimit}};
  uint16_t counts[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!integer(*redials[i].first, 0, 0xFFFF, v))
      return refuse(pgLimits, redials[i].second, NotValidIntegerText(*redials[i].first));
    counts[i] = static_cast<uint16_t>(v);
  }
  rec.BusyRedials = counts[0];
  rec.TimeoutRedials = counts[1];
  rec.BadConnRedials = counts[2];
  rec.UnreliableLimit = counts[3];
  out = rec;
  return true;
}

// The "Event Manager" and "Edit Event": the default file, the rows, their
// order and colours, Edit, Clear and Clone, the save with what the mailer
// wrote meanwhile, the editor's record bytes and rules, what the mailer's
// event readers make of an edited schedule, and the windows offscreen.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <filesystem>

#include "common/tpdate.h"
#include "config/core/eventsetup.h"
#include "config/core/fidosetup.h"
#include "config/eventsetup.h"
#include "config/tests/setupfixture.h"
#include "gui/setup/setupforms.h"
#include "platform/clock.h"

namespace fs = std::filesystem;
using setuptest::Image;
using setuptest::SetupDir;
using C = EventEditModel::TControl;

namespace {

// The platform clock fixed for one test.
class FixedClock {
 public:
  // Sets the fake time for the whole process, not just for this object, so every reader of the
  // platform clock sees it until the destructor runs.
  explicit FixedClock(const char* iso) { plat::SetFakeTime(plat::ParseIsoTime(iso)); }
  // Clears the fake time instead of putting back an earlier one, so two of these must not overlap.
  // TheMailerReadsTheEditedSchedule ends the block of its first clock before it makes the second.
  ~FixedClock() { plat::SetFakeTime(std::nullopt); }
};

// A system directory with a configuration whose four limits all differ, and helpers that act as
// the operator. Because the limits are 7, 8, 9 and 10, a limit copied into the wrong field of a
// new event shows up in the asserts.
class EventSetup : public SetupDir {
 protected:
  // The base class must run first: it makes the document whose configuration is changed here.
  void SetUp() override {
    SetupDir::SetUp();
    TKZConfig& cfg = doc->Config();
    cfg.BusyLimit = 7;
    cfg.DialFailLimit = 8;
    cfg.BadConnectLimit = 9;
    cfg.UnreliableLimit = 10;
  }
  // Opens a manager on the file as it stands now. Each call gives a manager with its own rows, so
  // a test can save through one and look at the result through the next. The check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  EventSetupModel Loaded() {
    EventSetupModel m(Sys(), doc->Config());
    EXPECT_EQ(m.Load(), "");
    return m;
  }
  // The editor on a record, the lists as the form fills them.
  static EventEditModel Editor(const TEventRec& rec) {
    // The alias list holds the primary entry alone, so a test that needs another alias must
    // replace AliasEntries itself before it sets AliasIndex.
    EventEditModel e;
    e.Load(rec, {EventEditModel::kPrimaryAlias}, {"300", "1200", "2400", "33600"});
    return e;
  }
  // Edits event number in a manager as the operator would, and commits it.
  void Edit(EventSetupModel& m, uint16_t number, const std::function<void(EventEditModel&)>& change) {
    // The row is looked up from the event number on every edit, because a commit sorts the rows
    // again and an index kept from before may then point at another event.
    const int row = m.RowOfEvent(number);
    ASSERT_GE(row, 0);
    // The editor works on a copy. The manager's row changes in CommitEdit only, so a refused Store
    // leaves it as it was.
    TEventRec rec = m.PrepareEdit(row);
    EventEditModel e = Editor(rec);
    change(e);
    EventEditModel::TRefusal why;
    // A failed ASSERT here leaves this helper only; the calling test runs on with the event
    // unedited.
    ASSERT_TRUE(e.Store(rec, why)) << why.Message;
    // The last argument tells the manager whether the operator touched the last run. Save uses it
    // to choose between the dialog's run fields and those the mailer has stored in the file
    // meanwhile.
    m.CommitEdit(row, rec, e.RunFieldsChanged());
  }
};

// The editor's decisions, in a system directory of their own (the alias lookups read it).
class EventEditor : public SetupDir {};

TEST_F(EventSetup, MissingAndEmptyFilesBecomeTheDefaults) {
  for (const bool empty : {false, true}) {
    fs::remove(Sys() + "KZEVTS.DAT");
    if (empty) kztest::WriteFile(Sys() + "KZEVTS.DAT", "");
    EventSetupModel m = Loaded();
    // 24038 is 101 records of 238 bytes: events 0 to 100. The file already has this size after
    // Load, before any Save.
    EXPECT_EQ(fs::file_size(Sys() + "KZEVTS.DAT"), 24038u) << empty;
    ASSERT_EQ(m.RowCount(), 101);
    for (int r = 0; r <= 100; ++r) EXPECT_EQ(m.Record(r).EventNr, r);  // file order
    EXPECT_EQ(m.RowTexts(0), (std::array<std::string, 7>{"0", "YES", "00:00", "23:59", "SMTWTFS", "ALL",
                                                           "Default Event"}));
    EXPECT_EQ(m.RowTexts(1), (std::array<std::string, 7>{"1", "NO ", "00:00", "23:59", "SMTWTFS", "ALL", ""}));
    EXPECT_EQ(m.Record(1).BusyRedials, 7);  // from the configuration
  }
}

TEST_F(EventSetup, AFileThatCannotBeReadIsNeverReplaced) {
  // A directory under the file's name exists but cannot be opened as a file, whatever rights the
  // test runs with. This separates "cannot be read" from "missing", which would be replaced by the
  // defaults.
  fs::create_directory(Sys() + "KZEVTS.DAT");
  EventSetupModel m(Sys(), doc->Config());
  const std::string error = m.Load();
  // rfind with position 0 tests for a prefix. What follows it is left open, as it is the part that
  // depends on the error.
  EXPECT_EQ(error.rfind("Event AssignFile I/O Error ", 0), 0u) << error;
  EXPECT_EQ(m.RowCount(), 0);
  // With nothing loaded, Save reports success but writes nothing. Otherwise an OK after a failed
  // Load would put an empty schedule in place of the one on disk.
  EXPECT_TRUE(m.Save().Ok);
  EXPECT_TRUE(fs::is_directory(Sys() + "KZEVTS.DAT"));
}

TEST(EventRows, TextsKeysAndColours) {
  TKZConfig cfg{};
  TEventRec base;
  InitEventRec(5, base, cfg);
  // One row of the table: a change to a free event 5, then the seven cell texts and the sort key
  // expected from it. The key is compared as text, so both parts are padded with zeros: 08:00 on
  // event 5 gives "008:00005". A free event gets 100 in front, above any hour of the day, and so
  // sorts last. An event that is active or has a title is not free, even if it lacks the other.
  struct Case {
    const char* what;
    std::function<void(TEventRec&)> set;
    std::array<std::string, 7> texts;
    std::string key;
  } cases[] = {
      {"a free event", [](TEventRec&) {},
       {"5", "NO ", "00:00", "23:59", "SMTWTFS", "ALL", ""}, "100:00005"},
      {"described, inactive, hourly exec on line 2",
       [](TEventRec& r) {
         r.Title = "Hub poll";
         r.RepeatKind = kRepeatHourly;
         r.Kind = 2;
         r.Line = 2;
         r.StartTime = 8 * 3600;
         r.StopTime = 86340;  // 23:59 as stored by older writers
         // Bit 0 is Sunday and bit 6 Saturday. 0x3E sets bits 1 to 5, which reads "-MTWTF-".
         r.DayMask = 0x3E;
       },
       {"5", "NO ", "08:00", "23:59", "-MTWTF-", "2", "Hourly, Exec, Hub poll"}, "008:00005"},
      {"task -1 is every line too", [](TEventRec& r) { r.Line = -1; r.Active = 1; },
       {"5", "YES", "00:00", "23:59", "SMTWTFS", "ALL", ""}, "000:00005"},
      {"kinds 0 and 4 are shown by name",
       [](TEventRec& r) {
         r.Title = "Legacy";
         r.Kind = 0;
         r.RepeatKind = kRepeatYearly;
       },
       {"5", "NO ", "00:00", "23:59", "SMTWTFS", "ALL", "Yearly, ErrorLevel, Legacy"}, "000:00005"},
      {"KZCode",
       [](TEventRec& r) {
         r.Title = "Script";
         r.Kind = 4;
         r.RepeatKind = kRepeatMonthly;
       },
       {"5", "NO ", "00:00", "23:59", "SMTWTFS", "ALL", "Monthly, KZCode, Script"}, "000:00005"},
      {"event 0 shows its description alone",
       [](TEventRec& r) {
         r.EventNr = 0;
         r.Title = "Default Event";
         r.Active = 1;
       },
       {"0", "YES", "00:00", "23:59", "SMTWTFS", "ALL", "Default Event"}, "000:00000"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy, so no change leaks into the next one.
    TEventRec r = base;
    c.set(r);
    EXPECT_EQ(EventSetupModel::RowTextsOf(r), c.texts) << c.what;
    EXPECT_EQ(EventSetupModel::SortKey(r), c.key) << c.what;
  }
  // Colours: event 0 red, inactive silver, an active event's times and days
  // navy and its node green; the selected row yellow.
  TEventRec active = base, inactive = base, zero = base;
  // The record named inactive stays as InitEventRec made it, which is why nothing is set on it
  // here.
  active.Active = 1;
  zero.EventNr = 0;
  zero.Active = 1;
  using K = TEventColour;
  const K activeWant[7] = {K::Black, K::Black, K::Navy, K::Navy, K::Navy, K::Green, K::Black};
  for (int c = 0; c < 7; ++c) {
    EXPECT_EQ(EventSetupModel::CellColour(active, c, false), activeWant[c]) << c;
    EXPECT_EQ(EventSetupModel::CellColour(inactive, c, false), K::Silver) << c;
    EXPECT_EQ(EventSetupModel::CellColour(zero, c, false), K::Red) << c;
    // Selection wins over the cell's own colour: the navy and green columns turn yellow as well.
    EXPECT_EQ(EventSetupModel::CellColour(active, c, true), K::Yellow) << c;
  }
}

TEST_F(EventSetup, EditClearCloneAndTheSaveOrder) {
  EventSetupModel m = Loaded();
  // A free event left with OK unchanged is active with the configuration's limits.
  doc->Config().BusyLimit = 21;  // what the open dialog was given counts, not a later change
  // The empty change stands for opening the editor and pressing OK at once. That alone takes event
  // 40 out of the free ones.
  Edit(m, 40, [](EventEditModel&) {});
  Edit(m, 50, [](EventEditModel& e) {
    e.Description = "Early";
    e.StartTime = "01:00";
  });
  Edit(m, 3, [](EventEditModel& e) {
    e.Description = "Morning";
    e.StartTime = "05:00";
  });
  // Defined events first by start time and number, free ones last.
  const uint16_t order[6] = {0, 40, 50, 3, 1, 2};
  // Event 40 still starts at 00:00, so it comes right after event 0, which has the same start and
  // a lower number. Event 50 follows at 01:00 and event 3 at 05:00. Events 1 and 2 head the free
  // ones, although their numbers are lower than 40.
  for (int r = 0; r < 6; ++r) EXPECT_EQ(m.Record(r).EventNr, order[r]) << r;
  EXPECT_EQ(m.Record(m.RowCount() - 1).EventNr, 100);

  std::string text;
  // The result says what the text is: false means a refusal to show, true a question to ask. The
  // model itself clears nothing here.
  EXPECT_FALSE(m.ClearQuestion(0, text));
  EXPECT_EQ(text, "Default Event cannot be cleared");
  ASSERT_TRUE(m.ClearQuestion(m.RowOfEvent(3), text));
  EXPECT_EQ(text, "Clear Event #3 Morning ?");

  // Clone an inactive event: refused; an active one goes to the first free row.
  EXPECT_EQ(m.Clone(m.RowOfEvent(99), text), -1);
  EXPECT_EQ(text, "Can not clone an inactive event");
  const int copyRow = m.Clone(m.RowOfEvent(50), text);
  // The result is the row that now holds the copy. The copy takes the number of the free event it
  // fills, not that of its source, and starts without title or last run.
  ASSERT_GE(copyRow, 0);
  const TEventRec copy = m.Record(copyRow);
  EXPECT_EQ(copy.EventNr, 1);  // the first free event
  EXPECT_TRUE(copy.Title.empty());
  EXPECT_EQ(copy.StartTime, 3600);
  EXPECT_EQ(copy.LastRunDate, 0);

  // Clear keeps the number and gives the default dates.
  const int cleared = m.Clear(m.RowOfEvent(3));
  // Clear returns the row where the event now stands. It is free again and sorts behind the
  // defined ones, so the row passed in no longer fits.
  EXPECT_EQ(m.Record(cleared).EventNr, 3);
  EXPECT_TRUE(EventSetupModel::IsFree(m.Record(cleared)));
  // DayNumOf takes day, month, year, in that order, unlike the month-first texts of the editor.
  EXPECT_EQ(m.Record(cleared).StartDate, DayNumOf(1, 1, 1996));
  EXPECT_EQ(m.Record(cleared).StopDate, DayNumOf(31, 12, 1996));

  ASSERT_TRUE(m.Save().Ok);
  const auto saved = ReadRecords<TEventRec>("KZEVTS.DAT");
  ASSERT_EQ(saved.size(), 101u);
  // The file is written in display order, so after a save a record's position is its row and no
  // longer its event number.
  for (int r = 0; r < m.RowCount(); ++r) EXPECT_EQ(saved[size_t(r)].EventNr, m.Record(r).EventNr) << r;
  const TEventRec& e40 = saved[1];
  EXPECT_EQ(e40.EventNr, 40);
  EXPECT_EQ(e40.Active, 1);
  // 7, not 21: the manager took its limits when it was made, before the configuration was changed
  // above.
  EXPECT_EQ(e40.BusyRedials, 7);
  EXPECT_EQ(e40.TimeoutRedials, 8);
  EXPECT_EQ(e40.BadConnRedials, 9);
  EXPECT_EQ(e40.UnreliableLimit, 10);
  EXPECT_EQ(e40.MinRate, 1200);
  // Event 50 is not at position 50 in the saved file, so the title must be found by the number
  // inside the record.
  EXPECT_EQ(GetEventTitle(50), "Early");

  // No free event left.
  std::vector<TEventRec> full(101);
  for (int i = 0; i <= 100; ++i) {
    InitEventRec(int16_t(i), full[size_t(i)], doc->Config());
    // A title is enough to make an event count as taken, even while it is inactive.
    full[size_t(i)].Title = "Busy " + std::to_string(i);
  }
  // Event 0 is the source of both clones below. It must be active, or Clone would refuse it for
  // that reason before the lack of free events could show.
  full[0].Active = 1;
  WriteRecords("KZEVTS.DAT", full);
  EventSetupModel busy = Loaded();
  EXPECT_EQ(busy.Clone(0, text), -1);
  EXPECT_EQ(text, "No More Empty Events");
  // The last row is searched too.
  full[100].Title = "";
  WriteRecords("KZEVTS.DAT", full);
  EventSetupModel one = Loaded();
  // The only free event is 100, in the last row. As a copy of event 0 it also starts at 00:00, so
  // its number keeps it behind the other hundred and the result is row 100.
  EXPECT_EQ(one.Clone(0, text), 100);
}

// The mailer stores event 5's last run while the manager is open; OK keeps it.
// "Clear Last Run" on event 5 and OK clears it.
TEST_F(EventSetup, TheMailersLastRunSurvivesTheSave) {
  EventSetupModel m = Loaded();
  Edit(m, 5, [](EventEditModel& e) {
    e.Description = "Once a day";
    e.Once = true;
  });
  Edit(m, 6, [](EventEditModel& e) { e.Description = "Other"; });
  TEventRec ran;
  // The file still has its default order here, so position 5 holds event 5. After the save the
  // position has to come from RowOfEvent.
  ASSERT_TRUE(ReadEventRec(5, ran));
  ran.LastRunDate = DayNumOf(10, 5, 2026);
  ran.LastRunTime = 6 * 3600;
  ran.WorkWord = 0x1234;
  ASSERT_TRUE(WriteEventRec(ran));  // the mailer, meanwhile
  // For an event whose last run was left alone in the dialog, Save takes the last run date and
  // time and WorkWord from the file and all edited fields from the dialog. Writing the dialog's
  // copy whole would lose the run, and a once-a-day event could then run again.
  ASSERT_TRUE(m.Save().Ok);
  TEventRec after;
  ASSERT_TRUE(ReadEventRec(uint16_t(m.RowOfEvent(5)), after));
  EXPECT_EQ(after.EventNr, 5);
  // The record the mailer wrote had no title yet, so this also shows that the merge does not take
  // over the whole stored record.
  EXPECT_EQ(after.Title.str(), "Once a day");  // the dialog's edit
  EXPECT_EQ(after.LastRunDate, DayNumOf(10, 5, 2026));
  EXPECT_EQ(after.LastRunTime, 6 * 3600);
  EXPECT_EQ(after.WorkWord, 0x1234);

  EventSetupModel again = Loaded();
  Edit(again, 5, [](EventEditModel& e) {
    EXPECT_EQ(e.LastRunDate, "05/10/2026");
    EXPECT_EQ(e.LastRunTime, "06:00");
    // This counts as a change to the run fields, which Edit hands on to CommitEdit. From then on
    // the dialog's zeros stand against anything the file holds.
    e.ClearLastRun();
  });
  ran.LastRunTime = 7 * 3600;
  ASSERT_TRUE(WriteEventRec(ran));  // stored again before the OK: the dialog's clear wins
  ASSERT_TRUE(again.Save().Ok);
  ASSERT_TRUE(ReadEventRec(uint16_t(again.RowOfEvent(5)), after));
  EXPECT_EQ(after.LastRunDate, 0);
  EXPECT_EQ(after.LastRunTime, 0);

  // Cleared events are the dialog's too.
  EventSetupModel third = Loaded();
  // Puts a last run back into the file after the third manager has loaded, so the zero expected
  // below can only come from the Clear.
  ASSERT_TRUE(WriteEventRec(ran));
  third.Clear(third.RowOfEvent(5));
  ASSERT_TRUE(third.Save().Ok);
  // Searches by number, since clearing has moved event 5 away from its old place in the file.
  for (const TEventRec& r : ReadRecords<TEventRec>("KZEVTS.DAT")) {
    if (r.EventNr == 5) {
      EXPECT_EQ(r.LastRunDate, 0);
    }
  }
}

// A record edited with a distinct value in every control, against an image
// made from the offset table; bytes no control edits are kept as read.
TEST_F(EventEditor, RecordBytes) {
  // Start and stop dates are typed without a year, and Store adds the current one. Without a fixed
  // clock the expected bytes would change each year.
  FixedClock clock("2026-05-10T12:00:00");
  TKZConfig cfg{};
  TEventRec rec;
  InitEventRec(9, rec, cfg);
  // Each reserved block gets a pattern of its own, so the comparison shows a block that was
  // cleared, moved or swapped.
  std::memset(rec.Reserved0, 0xE0, sizeof rec.Reserved0);
  std::memset(rec.Reserved45, 0xE4, sizeof rec.Reserved45);
  std::memset(rec.Reserved67, 0xE6, sizeof rec.Reserved67);
  std::memset(rec.Reserved192, 0xE9, sizeof rec.Reserved192);
  rec.RunStart = 111;
  rec.RunEnd = 222;
  rec.WorkWord = 0xBEEF;
  rec.Aka = 4;
  rec.Flags = 0x100 | 0x4000 | 0x1;  // no fax and clear statistics are kept; scan is cleared below

  EventEditModel e;
  // Alias 4 of the record does not match either entry, which leads to the index -1 checked next.
  e.Load(rec, {EventEditModel::kPrimaryAlias, "2:201/7"}, {"0", "2400", "33600"});
  EXPECT_EQ(e.AliasIndex, -1);  // alias 4 is in no list here
  e.Active = true;
  e.Description = "Nightly hub poll";
  e.Task = "3";
  e.AliasIndex = 0;  // "Use Primary Address"
  e.ChooseKind(EventEditModel::kcExternal);
  e.Wait = true;
  e.Command = "run nightly.sh";
  e.Minimize = true;
  e.ClickFreePort();
  e.FlagChecks.fill(false);
  e.FlagChecks[1] = true;   // toss
  e.FlagChecks[16] = true;  // trim logs
  e.FlagChecks[11] = true;  // clear statistics, hidden, as read
  e.ShutDown = true;
  e.KeepDays = "7";
  e.ClickNonCmOnly();
  e.StartTime = "08:00";
  e.StopTime = "23:59";
  e.StartDate = "03/01";
  e.StopDate = "11/30";
  e.ChooseRepeat(EventEditModel::rcHourly);
  // Choosing hourly filled the empty step with "1"; the test then replaces it with 3 to tell it
  // from that default.
  EXPECT_EQ(e.HourStep, "1");
  e.HourStep = "3";
  e.Days = {false, true, false, true, false, true, false};
  e.Once = true;
  e.Slide = true;
  e.LastRunDate = "02/14/2026";
  e.LastRunTime = "06:30";
  e.MinCost = "5";
  e.MaxCost = "250";
  e.RateIndex = 0;  // "0" is stored as 1200
  e.BusyRedials = "11";
  e.TimeoutRedials = "12";
  e.BadConnRedials = "13";
  e.UnreliableLimit = "14";
  EventEditModel::TRefusal why;
  TEventRec out = rec;
  ASSERT_TRUE(e.Store(out, why)) << why.Message;

  // The expected record is built by byte offset, not through TEventRec. A field that moves or
  // changes size in the struct therefore fails here, even if Load and Store still agree with each
  // other. 238 is the record size on disk.
  Image want(238);
  for (size_t i = 0; i < 4; ++i) want.U8(i, 0xE0);
  for (size_t i = 45; i < 49; ++i) want.U8(i, 0xE4);
  for (size_t i = 67; i < 81; ++i) want.U8(i, 0xE6);
  for (size_t i = 192; i < 236; ++i) want.U8(i, 0xE9);
  want.U8(4, 1).U16(5, 3).U16(7, 9).U16(9, 0xFFFF).Str(11, 25, "Nightly hub poll");
  want.U8(37, 3).U8(38, 1).U8(39, 1).U8(40, 1);
  // Toss and trim logs account for 0x2 and 0x200000, clear statistics for 0x4000, once for 0x1000,
  // minimize for 0x80000 and non-CM for 0x2000000. 0x100 was in the record and is carried over,
  // while the scan bit 0x1 is gone because its box was unchecked.
  want.U32(41, 0x2 | 0x100 | 0x1000 | 0x4000 | 0x80000 | 0x200000 | 0x2000000);
  // Monday, Wednesday and Friday are bits 1, 3 and 5, together 0x2A; bit 7 is no weekday. The stop
  // time "23:59" is stored as 86399, or 23:59:59, so that the last minute belongs to the event.
  want.U8(49, 0x80 | 0x2A).U16(50, DayNumOf(1, 3, 2026)).U32(52, 8 * 3600).U32(56, 86399);
  want.U8(60, 2).U16(61, DayNumOf(30, 11, 2026)).U16(63, 7).U16(65, 3);
  // 06:30 is 23400 seconds. The command was typed in small letters and is stored in capitals.
  want.U32(81, 6 * 3600 + 30 * 60).U16(85, DayNumOf(14, 2, 2026)).Str(87, 80, "RUN NIGHTLY.SH");
  // The rate "0" arrives as 1200. 111 and 222 are the RunStart and RunEnd set before loading,
  // which no control edits.
  want.U16(168, 5).U16(170, 250).U32(172, 1200).U16(176, 11).U32(178, 111).U32(182, 222);
  want.U16(186, 12).U16(188, 13).U16(190, 14).U16(236, 0xBEEF);
  // Compares the raw memory of the struct, which works only as long as it is packed without
  // padding.
  const std::string got(reinterpret_cast<const char*>(&out), sizeof out);
  EXPECT_EQ(got, want.Bytes()) << setuptest::FirstDifference(got, want.Bytes());
  EXPECT_TRUE(e.RunFieldsChanged());
}

TEST_F(EventEditor, EachFlagOnItsOwn) {
  TKZConfig cfg{};
  TEventRec rec;
  InitEventRec(9, rec, cfg);
  // With no flag set at the start, the stored value must equal the one bit of the switch under
  // test, and any side effect on another flag shows.
  rec.Flags = 0;
  struct Switch {
    const char* what;
    std::function<void(EventEditModel&)> on;
    int32_t bit;
  };
  std::vector<Switch> switches;
  // The boxes come from the model's own table, so a box added there is tested without a change
  // here. The index is captured by value because the lambda runs after the loop has ended.
  for (size_t i = 0; i < EventEditModel::kFlagBoxes.size(); ++i)
    switches.push_back({EventEditModel::kFlagBoxes[i].Caption, [i](EventEditModel& e) { e.FlagChecks[i] = true; },
                        EventEditModel::kFlagBoxes[i].Bit});
  switches.push_back({"Run Event Once Only.", [](EventEditModel& e) { e.Once = true; }, 0x1000});
  switches.push_back({"Minimize Execute Window", [](EventEditModel& e) { e.Minimize = true; }, 0x80000});
  switches.push_back({"Make Modem Busy Before Execution", [](EventEditModel& e) { e.ClickMakeBusy(); }, 0x8000});
  switches.push_back({"CM only", [](EventEditModel& e) { e.ClickCmOnly(); }, 0x1000000});
  switches.push_back({"non-CM only", [](EventEditModel& e) { e.ClickNonCmOnly(); }, 0x2000000});
  // Collects the bits seen so far, so two controls that share a bit are caught even when each
  // works alone.
  int32_t all = 0;
  for (const Switch& s : switches) {
    EventEditModel e;
    e.Load(rec, {EventEditModel::kPrimaryAlias}, {"1200"});
    s.on(e);
    EventEditModel::TRefusal why;
    TEventRec out = rec;
    ASSERT_TRUE(e.Store(out, why)) << why.Message;
    EXPECT_EQ(out.Flags, s.bit) << s.what;
    EXPECT_EQ(all & s.bit, 0) << s.what << ": a bit of its own";
    all |= s.bit;
  }
}

TEST_F(EventEditor, TimesDatesAndRefusals) {
  // 2026 is not a leap year, which is what makes "02/29" an invalid date in the table below.
  FixedClock clock("2026-05-10T12:00:00");
  TKZConfig cfg{};
  TEventRec rec;
  InitEventRec(9, rec, cfg);
  rec.StartDate = 0;
  rec.StopDate = 0;
  EventEditModel shown;
  shown.Load(rec, {EventEditModel::kPrimaryAlias}, {"1200"});
  // A zero start or stop date is shown as the whole year, and a zero last run date as blank.
  // Neither counts as a date error.
  EXPECT_EQ(shown.StartDate, "01/01");
  EXPECT_EQ(shown.StopDate, "12/31");
  EXPECT_EQ(shown.StopTime, "23:59");
  EXPECT_EQ(shown.LastRunDate, "");
  EXPECT_FALSE(shown.DateError());

  // Each case spoils one field and names the page, the control and the message that Store must
  // report; the form uses them to open the right page and focus the control. 40000 is refused
  // because a cost must fit a signed 16-bit field, whose largest value is 32767.
  struct Case {
    const char* what;
    std::function<void(EventEditModel&)> set;
    EventEditModel::TPage page;
    C field;
    std::string message;
  } cases[] = {
      {"stop before start", [](EventEditModel& e) { e.StartTime = "10:00"; e.StopTime = "09:00"; },
       EventEditModel::pgWhen, C::StopTime, "Stop Time can not be less than Start Time"},
      {"no such time", [](EventEditModel& e) { e.StartTime = "25:00"; }, EventEditModel::pgWhen, C::StartTime,
       "'25:00' is not a valid time"},
      {"a blank time", [](EventEditModel& e) { e.StopTime = "  :  "; }, EventEditModel::pgWhen, C::StopTime,
       "'  :  ' is not a valid time"},
      {"no such date this year", [](EventEditModel& e) { e.StopDate = "02/29"; }, EventEditModel::pgWhen, C::StopDate,
       "'02/29' is not a valid date"},
      {"a last run date that is none", [](EventEditModel& e) { e.LastRunDate = "13/01/2026"; }, EventEditModel::pgWhen,
       C::LastRunDate, "'13/01/2026' is not a valid date"},
      {"a task that is no number", [](EventEditModel& e) { e.Task = "two"; }, EventEditModel::pgType, C::Task,
       "'two' is not a valid integer value"},
      {"an empty redial count", [](EventEditModel& e) { e.TimeoutRedials = ""; }, EventEditModel::pgLimits,
       C::TimeoutRedials, "'' is not a valid integer value"},
      {"a cost the field cannot hold", [](EventEditModel& e) { e.MaxCost = "40000"; }, EventEditModel::pgLimits,
       C::MaxCost, "'40000' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    EventEditModel e = shown;
    c.set(e);
    EventEditModel::TRefusal why;
    TEventRec out = rec;
    EXPECT_FALSE(e.Store(out, why)) << c.what;
    EXPECT_EQ(why.Page, c.page) << c.what;
    EXPECT_EQ(why.Field, c.field) << c.what;
    EXPECT_EQ(why.Message, c.message) << c.what;
    // Store must check everything before it writes. A caller that shows the message and lets the
    // operator go on still holds the record as it was.
    EXPECT_EQ(std::memcmp(&out, &rec, sizeof rec), 0) << c.what << ": nothing written";
  }
  // The keep days and hour step fall back to 0; the year of a date is this year.
  EventEditModel e = shown;
  // These two fields are lenient, unlike the task and the redial counts, where the same kind of
  // text is refused.
  e.KeepDays = "x";
  e.HourStep = "";
  e.StartDate = "02/28";
  e.StartTime = " 8:00";  // the mask's first digit may be blank
  e.MinCost = "-5";
  EventEditModel::TRefusal why;
  TEventRec out = rec;
  ASSERT_TRUE(e.Store(out, why)) << why.Message;
  EXPECT_EQ(out.TrimDays, 0);
  EXPECT_EQ(out.HourStep, 0);
  EXPECT_EQ(out.StartDate, DayNumOf(28, 2, 2026));
  EXPECT_EQ(out.StartTime, 8 * 3600);
  EXPECT_EQ(out.MinCost, -5);

  // A stored date that cannot be shown: "Error With date", the rest shown.
  rec.StopDate = 0xFFFF;
  rec.LastRunDate = 65400;  // past the last day
  // 90000 seconds would be 25:00, past the end of a day.
  rec.LastRunTime = 90000;
  rec.Title = "Still shown";
  EventEditModel bad;
  bad.Load(rec, {EventEditModel::kPrimaryAlias}, {"1200"});
  EXPECT_TRUE(bad.DateError());
  // Only the field with the bad date is left blank. The load goes on, so the rest can still be
  // seen and corrected.
  EXPECT_EQ(bad.StopDate, "");
  EXPECT_EQ(bad.StartDate, "01/01");
  EXPECT_EQ(bad.Description, "Still shown");
}

TEST_F(EventEditor, DefaultEventKindsRepeatsAndRadios) {
  TKZConfig cfg{};
  TEventRec zero;
  InitEventRec(0, zero, cfg);
  EventEditModel e;
  e.Load(zero, {EventEditModel::kPrimaryAlias}, {"1200"});
  // Event 0 is the fallback at all times, so its schedule, type and description are locked. What
  // remains open, in the next list, are the task, alias, limits, CM choice and last run.
  for (C c : {C::Active, C::Description, C::KindMailer, C::KindExternal, C::Command, C::Minimize, C::FreePort,
              C::MakeBusy, C::Wait, C::Slide, C::ShutDown, C::Once, C::Daily, C::Hourly, C::Monthly, C::Days,
              C::StartTime, C::StopTime, C::StartDate, C::StopDate, C::KeepDays})
    EXPECT_FALSE(e.Enabled(c)) << int(c);
  for (C c : {C::Task, C::Alias, C::MinCost, C::MaxCost, C::MinRate, C::BusyRedials, C::TimeoutRedials,
              C::BadConnRedials, C::UnreliableLimit, C::CmOnly, C::NonCmOnly, C::LastRunDate, C::ClearLastRun})
    EXPECT_TRUE(e.Enabled(c)) << int(c);
  // The flag boxes share one control id and are told apart by the index. Their lock comes from the
  // table that also holds caption and bit.
  for (size_t i = 0; i < EventEditModel::kFlagBoxes.size(); ++i)
    EXPECT_EQ(e.Enabled(C::FlagBox, int(i)), !EventEditModel::kFlagBoxes[i].LockedForDefault)
        << EventEditModel::kFlagBoxes[i].Caption;

  TEventRec rec;
  InitEventRec(9, rec, cfg);
  e.Load(rec, {EventEditModel::kPrimaryAlias}, {"1200"});
  // The title is empty, so the caption ends in the colon and a space. It follows the text being
  // typed, not the stored record.
  EXPECT_EQ(e.Caption(), "Edit Event #9 : ");
  e.Description = "Typed";
  EXPECT_EQ(e.Caption(), "Edit Event #9 : Typed");
  // Hourly puts 1 into an empty step and enables it; daily empties it.
  EXPECT_FALSE(e.Enabled(C::HourStep));
  e.ChooseRepeat(EventEditModel::rcHourly);
  EXPECT_EQ(e.HourStep, "1");
  EXPECT_TRUE(e.Enabled(C::HourStep));
  // A step already typed survives a second click on hourly; only an empty one is filled with "1".
  e.HourStep = "4";
  e.ChooseRepeat(EventEditModel::rcHourly);
  EXPECT_EQ(e.HourStep, "4");
  e.ChooseRepeat(EventEditModel::rcDaily);
  EXPECT_EQ(e.HourStep, "");
  // "Mailer" empties the command and clears both radio buttons.
  e.ChooseKind(EventEditModel::kcExternal);
  EXPECT_TRUE(e.Enabled(C::Command));
  e.Command = "X";
  e.ClickMakeBusy();
  e.ClickFreePort();
  // The two buttons exclude each other, so the later click wins.
  EXPECT_TRUE(e.FreePort);
  EXPECT_FALSE(e.MakeBusy);
  e.DoubleClick(C::FreePort);
  EXPECT_FALSE(e.FreePort);
  e.ClickCmOnly();
  e.ClickNonCmOnly();
  EXPECT_FALSE(e.CmOnly);
  e.DoubleClick(C::NonCmOnly);
  EXPECT_FALSE(e.NonCmOnly);
  // Sets a button again so that choosing "Mailer" has something to clear.
  e.ClickMakeBusy();
  e.ChooseKind(EventEditModel::kcMailer);
  EXPECT_EQ(e.Command, "");
  EXPECT_FALSE(e.MakeBusy || e.FreePort);
  EXPECT_FALSE(e.Enabled(C::Command));
  // Kinds 0 and 4: neither type chosen, the kind kept.
  for (uint8_t kind : {uint8_t(0), uint8_t(4)}) {
    rec.Kind = kind;
    e.Load(rec, {EventEditModel::kPrimaryAlias}, {"1200"});
    // With kcNone shown, Store has no choice to write and leaves the kind alone. An OK without a
    // new choice therefore does not turn such an event into one of the two offered types.
    EXPECT_EQ(e.Kind, EventEditModel::kcNone);
    EventEditModel::TRefusal why;
    TEventRec out = rec;
    ASSERT_TRUE(e.Store(out, why)) << why.Message;
    EXPECT_EQ(out.Kind, kind);
  }
}

// The mailer's readers on a fixed clock pick the events as the dialogs saved them.
TEST_F(EventSetup, TheMailerReadsTheEditedSchedule) {
  {
    // The alias must be on disk before the checks below, because AliasAddrText reads it from the
    // system directory.
    FidoSetupModel aliases;
    aliases.LoadAliases(Sys());
    aliases.AddAlias({"2:201/7", "", true});
    ASSERT_TRUE(aliases.SaveAliases().Ok);
  }
  EventSetupModel m = Loaded();
  Edit(m, 12, [](EventEditModel& e) {
    e.Description = "Evening";
    e.StartTime = "08:00";
    e.StopTime = "23:59";
    // Replaces the list from the Editor helper, which has no second entry. Index 1 is stored as
    // alias 1.
    e.AliasEntries = {EventEditModel::kPrimaryAlias, "2:201/7"};
    e.AliasIndex = 1;
  });
  ASSERT_TRUE(m.Save().Ok);
  {
    // 23:59:30 is second 86370. With a stop time of 86340, which is 23:59:00, event 12 would
    // already be over; stored as 86399 it still runs.
    FixedClock clock("2026-05-10T23:59:30");
    TEventRec cur;
    ASSERT_TRUE(GetCurrentEvent(1, cur));
    // Event 0 covers this time too, but an event that is due goes before the default one.
    EXPECT_EQ(cur.EventNr, 12);
    EXPECT_EQ(cur.RunEnd, 86399);
    EXPECT_EQ(cur.Aka, 1);
    EXPECT_EQ(AliasAddrText(uint16_t(cur.Aka)), "2:201/7");
  }
  EventSetupModel hourly = Loaded();
  Edit(hourly, 12, [](EventEditModel& e) {
    e.StartTime = "06:00";
    e.StopTime = "22:00";
    e.ChooseRepeat(EventEditModel::rcHourly);
    e.HourStep = "3";
  });
  ASSERT_TRUE(hourly.Save().Ok);
  FixedClock clock("2026-05-10T10:30:00");
  TEventRec cur, next;
  ASSERT_TRUE(GetCurrentEvent(1, cur));
  EXPECT_EQ(cur.EventNr, 12);
  // The window starts at the full hour of the clock, 10:00 at 10:30, and not at 09:00 as steps of
  // three counted from 06:00 would give. It ends one step later, at 13:00.
  EXPECT_EQ(cur.RunStart, 10 * 3600);
  EXPECT_EQ(cur.RunEnd, 13 * 3600);
  ASSERT_TRUE(GetNextEvent(1, 0, next));
  // The next event is the same one again: its new window starts where the current one ends.
  EXPECT_EQ(next.EventNr, 12);
  EXPECT_EQ(next.RunStart, 13 * 3600);
}

TEST_F(EventSetup, ManagerAndEditorWindows) {
  // Three events defined besides the default: an active one, an inactive
  // described one and one on line 2.
  EventSetupModel seed = Loaded();
  Edit(seed, 1, [](EventEditModel& e) {
    e.Description = "Hub poll";
    e.StartTime = "02:00";
    e.StopTime = "04:00";
  });
  Edit(seed, 2, [](EventEditModel& e) {
    e.Description = "Paused maintenance";
    // With its title kept, the event stays defined and holds its place by start time, but is drawn
    // in silver.
    e.Active = false;
    e.ChooseKind(EventEditModel::kcExternal);
    e.Command = "maint";
    e.StartTime = "05:00";
  });
  Edit(seed, 3, [](EventEditModel& e) {
    e.Description = "Line two only";
    e.Task = "2";
    e.Days = {false, true, true, true, true, true, false};
    e.StartTime = "18:00";
  });
  // The form reads the file itself, so the seed has to be saved before the form is made.
  ASSERT_TRUE(seed.Save().Ok);

  TEventSetupForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "Event Manager");
  ASSERT_EQ(form.StringGrid1->columnCount(), 7);
  const char* columns[7] = {"#", "Active", "Start", "Stop", "Days", "Node", "Type/Comment"};
  for (int c = 0; c < 7; ++c) EXPECT_EQ(form.StringGrid1->horizontalHeaderItem(c)->text(), columns[c]);
  for (int c = 0; c < 6; ++c)
    EXPECT_GE(form.StringGrid1->columnWidth(c), EventSetupModel::kColumnWidths[c]) << columns[c];
  // The rows follow the start times 02:00, 05:00 and 18:00, so here rows 0 to 3 hold events 0 to
  // 3.
  EXPECT_EQ(form.StringGrid1->item(0, 0)->foreground().color(), QColor(255, 0, 0));
  EXPECT_EQ(form.StringGrid1->item(1, 2)->foreground().color(), QColor(0, 0, 128));
  EXPECT_EQ(form.StringGrid1->item(1, 5)->foreground().color(), QColor(0, 128, 0));
  EXPECT_EQ(form.StringGrid1->item(2, 6)->foreground().color(), QColor(192, 192, 192));
  form.show();
  form.StringGrid1->selectRow(1);
  EXPECT_FALSE(setuptest::Shot(&form, "Event Manager").empty());

  {
    // The seams answer the message boxes and dialogs and log their texts, so nothing waits for a
    // user. Each block makes its own, which gives it a fresh log and its own answer.
    kztest::GuiSeams seams("config", "OK");
    form.StringGrid1->selectRow(0);
    form.DeleteButtonClick();
    EXPECT_NE(seams.Log().find("Default Event cannot be cleared"), std::string::npos) << seams.Log();
  }
  {
    // Clone the active event 1; the editor cancelled, the copy stays.
    kztest::GuiSeams seams("config", "Cancel");
    form.StringGrid1->selectRow(form.Model().RowOfEvent(1));
    form.bCloneClick();
    // Events 1 to 3 are taken, so the copy becomes event 4. Its title is empty, as for every
    // clone.
    EXPECT_NE(seams.Log().find("Edit Event #4 : "), std::string::npos) << seams.Log();
  }
  const int copy = form.Model().RowOfEvent(4);
  EXPECT_EQ(form.Model().Record(copy).StartTime, 2 * 3600);
  EXPECT_TRUE(form.Model().Record(copy).Active);
  {
    kztest::GuiSeams seams("config", "OK");
    form.StringGrid1->selectRow(form.Model().RowOfEvent(2));
    form.bCloneClick();
    EXPECT_NE(seams.Log().find("Can not clone an inactive event"), std::string::npos) << seams.Log();
  }
  {
    // Edit through Enter in the grid, answered OK with a new description.
    kztest::GuiSeams seams("config", "OK", "eDescrib=Renamed");
    form.StringGrid1->selectRow(form.Model().RowOfEvent(3));
    form.StringGrid1->setFocus();
    QTest::keyClick(form.StringGrid1, Qt::Key_Return);
    // The log holds the caption from the moment the editor opened, so it shows the old title.
    EXPECT_NE(seams.Log().find("Edit Event #3 : Line two only"), std::string::npos) << seams.Log();
  }
  EXPECT_EQ(form.Model().Record(form.Model().RowOfEvent(3)).Title.str(), "Renamed");
  {
    kztest::GuiSeams seams("config", "Yes");
    form.StringGrid1->selectRow(form.Model().RowOfEvent(4));
    form.DeleteButtonClick();
    // The two spaces are where the title would be; the clone has none.
    EXPECT_NE(seams.Log().find("Clear Event #4  ?"), std::string::npos) << seams.Log();
  }
  // Closing the manager writes the file, and the title is then read back from disk instead of from
  // the form's model.
  ASSERT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(GetEventTitle(3), "Renamed");

  // The editor's four pages, for event 0 and for another event.
  for (const uint16_t number : {uint16_t(0), uint16_t(2)}) {
    TEventEditForm editor(form.Model().Record(form.Model().RowOfEvent(number)), &form);
    editor.show();
    for (int p = 0; p < 4; ++p) {
      editor.PageControl1->setCurrentIndex(p);
      EXPECT_EQ(editor.PageControl1->tabText(p), EventEditModel::kPageCaptions[p]);
      EXPECT_EQ(HelpContextOf(editor.PageControl1->currentWidget()), EventEditModel::kPageHelp[p]);
      EXPECT_FALSE(setuptest::Shot(&editor, "Edit Event " + std::to_string(number) + " " +
                                                EventEditModel::kPageCaptions[p])
                       .empty());
    }
    EXPECT_EQ(editor.eStartTime->isEnabled(), number != 0);
    EXPECT_EQ(editor.cbActive->isEnabled(), number != 0);
    EXPECT_TRUE(editor.eTask->isEnabled());
    // Event 0 is locked, while event 2 was saved as an external process and so has an editable
    // command.
    EXPECT_EQ(editor.eBatchFile->isEnabled(), number == 2);  // an external process
  }
}

TEST_F(EventSetup, EditorWindowRules) {
  TEventRec rec;
  InitEventRec(8, rec, doc->Config());
  rec.Active = 1;
  TEventEditForm editor(rec);
  // In a Qt input mask 9 demands a digit and 0 lets it stay blank. A time may thus lack its first
  // digit, and a date may be left empty altogether, as it is when the stored one cannot be shown.
  EXPECT_EQ(editor.eStartTime->inputMask(), "09:99;_");
  EXPECT_EQ(editor.eStartDate->inputMask(), "00/00;_");
  EXPECT_EQ(editor.eStartTime->text(), "00:00");
  EXPECT_EQ(editor.eStopDate->text(), "12/31");
  // Hourly puts "1" into the empty step; Daily empties it.
  EXPECT_FALSE(editor.eHourInc->isEnabled());
  QTest::mouseClick(editor.rbHourly, Qt::LeftButton);
  EXPECT_EQ(editor.eHourInc->text(), "1");
  EXPECT_TRUE(editor.eHourInc->isEnabled());
  QTest::mouseClick(editor.rbDaily, Qt::LeftButton);
  EXPECT_EQ(editor.eHourInc->text(), "");
  EXPECT_TRUE(editor.rbDaily->isChecked() && !editor.rbHourly->isChecked());
  // A double-click clears a radio button of the two pairs.
  QTest::mouseClick(editor.rbExternal, Qt::LeftButton);
  QTest::mouseClick(editor.rbMakeBusy, Qt::LeftButton);
  EXPECT_TRUE(editor.rbMakeBusy->isChecked());
  // A plain click cannot uncheck a radio button, so the double-click is the only way back to
  // neither of the pair.
  QTest::mouseDClick(editor.rbMakeBusy, Qt::LeftButton);
  EXPECT_FALSE(editor.rbMakeBusy->isChecked());
  // 10:00-09:00 refused on "When", the stop time focused.
  kztest::GuiSeams seams("config", "OK");
  editor.PageControl1->setCurrentIndex(0);
  editor.eStartTime->setText("10:00");
  editor.eStopTime->setText("09:00");
  // False keeps the window open, with the texts as typed, so the operator can correct them.
  EXPECT_FALSE(editor.FormCloseQuery());
  EXPECT_EQ(editor.PageControl1->currentIndex(), EventEditModel::pgWhen);
  // focusWidget gives the control chosen for focus even though this window was never shown;
  // hasFocus would need an active window.
  EXPECT_EQ(editor.focusWidget(), editor.eStopTime);
  EXPECT_NE(seams.Log().find("Stop Time can not be less than Start Time"), std::string::npos) << seams.Log();
  editor.eStopTime->setText("23:59");
  // The second try also shows that a refusal leaves nothing behind that blocks a later close.
  ASSERT_TRUE(editor.FormCloseQuery());
  EXPECT_EQ(editor.Record().StopTime, 86399);

  // A date that cannot be shown: the message, and the rest still shown.
  rec.StartDate = 0xFFFF;
  rec.Title = "Damaged";
  TEventEditForm damaged(rec);
  kztest::GuiSeams more("config", "OK");
  // The message comes when the form is shown, not when it is made, so the seams must exist before
  // this call.
  damaged.FormShow();
  EXPECT_NE(more.Log().find("Error With date"), std::string::npos) << more.Log();
  EXPECT_EQ(damaged.eDescrib->text(), "Damaged");
}

}  // namespace

// "Automatic Poll Setup" and its editor: the bytes of KZPOLL.DAT, the rows,
// the event list's choices, the address check, what the mailer queues from
// the definitions and how pollshow lists it, and the windows offscreen.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include <cstring>
#include <filesystem>

#include "common/querecs.h"
#include "config/core/eventsetup.h"
#include "config/core/pollsetup.h"
#include "config/pollsetup.h"
#include "config/tests/setupfixture.h"
#include "ftn/polllib.h"
#include "gui/entrylib.h"
#include "utils/tests/view_util.h"

namespace fs = std::filesystem;
using setuptest::Image;
using setuptest::SetupDir;

namespace {

class PollSetup : public SetupDir {
 protected:
  // Events 0 to 4; 3 and 4 active and titled.
  void Events() {
    std::vector<TEventRec> events(5);
    for (int i = 0; i < 5; ++i) InitEventRec(int16_t(i), events[size_t(i)], doc->Config());
    events[0].Active = 1;
    events[0].Title = "Default Event";
    events[3].Active = 1;
    events[3].Title = "Night";
    events[4].Active = 1;
    events[4].Title = "Morning";
    WriteRecords("KZEVTS.DAT", events);
  }
  static std::vector<std::string> Entries() { return {"[0] Default Event", "[3] Night", "[4] Morning"}; }
  static TPollDefRec Def(const char* addr, uint16_t event, int16_t line) {
    TPollDefRec d = AutoPollModel::NewRecord();
    d.Addr = StrToAddr(addr);
    d.EventNr = event;
    d.Line = line;
    return d;
  }
};

// A new record with inactive, send hold, priority and ignore cost set one at a time.
TEST_F(PollSetup, RecordBytes) {
  struct Flag {
    const char* what;
    size_t at;
    std::function<void(PollEditModel&)> on;
  } flags[] = {
      {"Inactive Poll", 4, [](PollEditModel& e) { e.Inactive = true; }},
      {"Send Mail on Hold", 80, [](PollEditModel& e) { e.SendHold = true; }},
      {"Priority Poll", 81, [](PollEditModel& e) { e.Priority = true; }},
      {"Ignore Event Cost", 82, [](PollEditModel& e) { e.IgnoreCost = true; }},
  };
  for (const Flag& f : flags) {
    PollEditModel e;
    TPollDefRec rec = AutoPollModel::NewRecord();
    e.Load(rec, Entries());
    EXPECT_EQ(e.EventIndex, 0);  // event 0: its entry
    EXPECT_EQ(e.Task, "1");
    EXPECT_TRUE(e.SendHold);
    e.SendHold = false;
    e.Address = "1:153/7715";
    e.Task = "2";
    e.EventIndex = 1;  // "[3] Night"
    f.on(e);
    ASSERT_TRUE(e.Store(rec)) << f.what;
    Image want(130);
    want.U16(6, 1).U16(8, 153).U16(10, 7715).U16(12, 0);
    want.U16(76, 3).U16(78, 2).U8(f.at, 1);
    const std::string got(reinterpret_cast<const char*>(&rec), sizeof rec);
    EXPECT_EQ(got, want.Bytes()) << f.what << ": " << setuptest::FirstDifference(got, want.Bytes());
  }
  // The reserved bytes of a stored record are kept by an edit.
  TPollDefRec stored = Def("2:200/1", 3, 1);
  std::memset(stored.Reserved0, 0xA0, sizeof stored.Reserved0);
  stored.NoQueue = 1;
  std::memset(stored.Reserved14, 0xA1, sizeof stored.Reserved14);
  std::memset(stored.Reserved83, 0xA2, sizeof stored.Reserved83);
  TPollDefRec edited = stored;
  PollEditModel e;
  e.Load(stored, Entries());
  e.Address = "2:200/2";
  ASSERT_TRUE(e.Store(edited));
  edited.Addr = stored.Addr;
  EXPECT_EQ(std::memcmp(&edited, &stored, sizeof stored), 0);
}

TEST_F(PollSetup, RowsEventChoicesAndAddresses) {
  Events();
  TPollDefRec blank = Def("0:0/0", 3, 1);
  std::memset(blank.Reserved14, 0x5A, sizeof blank.Reserved14);
  blank.Addr.net = 77;  // zone 0: still a blank row
  WriteRecords<TPollDefRec>("KZPOLL.DAT", {Def("2:200/1", 3, 2), blank, Def("2:200/3", 9, 0), Def("2:200/4", 0xFFFF, -1)});
  const std::string before = Read("KZPOLL.DAT");
  AutoPollModel m(Sys());
  ASSERT_EQ(m.Load().State, TRecordFileState::Loaded);
  EXPECT_EQ(m.RowTexts(1), (std::array<std::string, 6>{"2", "2:200/1", "Night", "YES", "NO ", "NO "}));
  EXPECT_EQ(m.RowTexts(2), (std::array<std::string, 6>{}));
  EXPECT_EQ(m.RowTexts(3)[2], "");  // event 9 does not exist
  EXPECT_EQ(m.RowTexts(4)[0], "-1");
  ASSERT_TRUE(m.Save().Ok);
  EXPECT_EQ(Read("KZPOLL.DAT"), before);  // the blank row too, byte for byte

  // An event that no longer exists: no entry chosen, the number stays.
  PollEditModel gone;
  gone.Load(m.Table().Row(3)->Data, Entries());
  EXPECT_EQ(gone.EventIndex, -1);
  TPollDefRec rec = m.Table().Row(3)->Data;
  ASSERT_TRUE(gone.Store(rec));
  EXPECT_EQ(rec.EventNr, 9);
  gone.EventIndex = 2;
  ASSERT_TRUE(gone.Store(rec));
  EXPECT_EQ(rec.EventNr, 4);
  // 0xFFFF shows the first entry and stays unless the choice changes.
  PollEditModel any;
  any.Load(m.Table().Row(4)->Data, Entries());
  EXPECT_EQ(any.EventIndex, 0);
  rec = m.Table().Row(4)->Data;
  ASSERT_TRUE(any.Store(rec));
  EXPECT_EQ(rec.EventNr, 0xFFFF);
  any.EventIndex = 1;
  ASSERT_TRUE(any.Store(rec));
  EXPECT_EQ(rec.EventNr, 3);
  EXPECT_EQ(PollEditModel::EntryNumber("[42] x"), 42);
  EXPECT_EQ(PollEditModel::EntryNumber("42] x"), -1);

  struct Addr {
    const char* text;
    bool exitOk, valid;
  } addrs[] = {{"", true, false}, {"1/2", false, false}, {"2:200/1", true, true}, {"0:1/2", false, false}};
  for (const Addr& a : addrs) {
    PollEditModel e;
    e.Load(AutoPollModel::NewRecord(), Entries());
    e.Address = a.text;
    EXPECT_EQ(e.AddressExitOk(), a.exitOk) << a.text;
    TPollDefRec r = AutoPollModel::NewRecord();
    EXPECT_EQ(e.Store(r), a.valid) << a.text;
  }

  // Deleting every definition leaves one blank row; OK writes an empty file.
  while (m.Table().Count() > 0) ASSERT_TRUE(m.Table().Delete(1));
  EXPECT_EQ(m.Table().RowCount(), 1);
  EXPECT_EQ(m.RowTexts(1), (std::array<std::string, 6>{}));
  ASSERT_TRUE(m.Save().Ok);
  EXPECT_EQ(fs::file_size(Sys() + "KZPOLL.DAT"), 0u);

  // A file that cannot be read is left alone.
  fs::remove(Sys() + "KZPOLL.DAT");
  fs::create_directory(Sys() + "KZPOLL.DAT");
  AutoPollModel blind(Sys());
  EXPECT_EQ(blind.Load().State, TRecordFileState::Unreadable);
  EXPECT_TRUE(blind.Save().Ok);
  EXPECT_TRUE(fs::is_directory(Sys() + "KZPOLL.DAT"));
}

// What the mailer queues for the definitions of an event, read back with the
// queue reader and listed by pollshow.
TEST_F(PollSetup, TheMailerQueuesTheDefinitions) {
  Events();
  ASSERT_TRUE(WriteConfigFile(Sys() + "KZCFG.STD", doc->Config()));
  auto define = [this](const char* addr, int16_t line, const std::function<void(PollEditModel&)>& set) {
    AutoPollModel m(Sys());
    m.Load();
    PollEditModel e;
    TPollDefRec rec = AutoPollModel::NewRecord();
    e.Load(rec, Entries());
    e.Address = addr;
    e.Task = std::to_string(line);
    e.EventIndex = 1;  // "[3] Night"
    set(e);
    ASSERT_TRUE(e.Store(rec));
    m.Table().Add(rec);
    ASSERT_TRUE(m.Save().Ok);
  };
  define("2:200/1", 1, [](PollEditModel& e) { e.Priority = true; });
  define("2:200/2", 0, [](PollEditModel& e) {
    e.IgnoreCost = true;
    e.SendHold = false;
  });
  define("2:200/3", 1, [](PollEditModel& e) { e.Inactive = true; });
  define("2:200/4", 2, [](PollEditModel&) {});  // another line's
  TEventRec night;
  ASSERT_TRUE(ReadEventRec(3, night));
  TPollLine line;
  line.Line = 1;
  line.Cfg = &doc->Config();
  ASSERT_TRUE(PollQueueFromEvent(line, night));

  const auto queue = ReadRecords<TPollQueRec>(kPollQueueFile);
  ASSERT_EQ(queue.size(), 2u);
  const TFtnAddr first = queue[0].Addr, second = queue[1].Addr;
  EXPECT_EQ(AddrToStr(first), "2:200/1");
  EXPECT_EQ(queue[0].Flags & (kPollServeFirst | kPollPriority | kPollImmed), kPollServeFirst | kPollPriority);
  EXPECT_EQ(queue[0].MailWaiting, 1);
  EXPECT_EQ(AddrToStr(second), "2:200/2");
  EXPECT_EQ(queue[1].Flags & (kPollServeFirst | kPollPriority | kPollImmed), kPollServeFirst | kPollImmed);
  EXPECT_EQ(queue[1].MailWaiting, 0);

  const viewtest::RunResult shown = viewtest::RunIn(dir.path(), "pollshow", {});
  ASSERT_EQ(shown.rc, 0) << shown.out;
  bool sawP = false, sawI = false;
  for (const std::string& l : {std::string("----P!"), std::string("----I!")}) {
    const bool seen = shown.out.find(l) != std::string::npos;
    (l[4] == 'P' ? sawP : sawI) = seen;
  }
  EXPECT_TRUE(sawP) << shown.out;
  EXPECT_TRUE(sawI) << shown.out;
  EXPECT_EQ(shown.out.find("2:200/3"), std::string::npos) << shown.out;  // inactive
  EXPECT_EQ(shown.out.find("2:200/4"), std::string::npos) << shown.out;  // line 2's

  // Another event's start queues nothing of these.
  fs::remove(Sys() + kPollQueueFile);
  TEventRec morning;
  ASSERT_TRUE(ReadEventRec(4, morning));
  EXPECT_FALSE(PollQueueFromEvent(line, morning));
  EXPECT_FALSE(fs::exists(Sys() + kPollQueueFile) && fs::file_size(Sys() + kPollQueueFile) > 0);
}

TEST_F(PollSetup, ManagerAndEditorWindows) {
  Events();
  WriteRecords<TPollDefRec>("KZPOLL.DAT", {Def("2:200/1", 3, 2), Def("1:153/7715", 9, 1)});
  TAutoPollForm form(*doc);
  EXPECT_EQ(form.windowTitle(), "Automatic Poll Setup");
  const char* columns[6] = {"Node", "Poll Address", "Event", "SendHold", "Priority", "Ignore Cost"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(form.StringGrid1->horizontalHeaderItem(c)->text(), columns[c]);
  EXPECT_EQ(form.StringGrid1->item(0, 2)->text(), "Night");
  EXPECT_EQ(form.StringGrid1->item(1, 2)->text(), "");
  form.show();
  EXPECT_FALSE(setuptest::Shot(&form, "Automatic Poll Setup").empty());

  {
    // The editor of the second row: no event chosen; OK keeps event 9.
    TPollEditForm editor(form.Model().Table().Row(2)->Data, &form);
    editor.setWindowTitle(PollEditModel::kEditCaption);
    EXPECT_EQ(editor.eEvent->currentIndex(), -1);
    EXPECT_EQ(editor.eEvent->count(), 3);
    editor.show();
    EXPECT_FALSE(setuptest::Shot(&editor, "Edit Poll").empty());
    // Every key typed into the address stays; OK names what is wrong.
    editor.eAddress->clear();
    QTest::keyClicks(editor.eAddress, "2a:2x00/5");
    EXPECT_EQ(editor.eAddress->text(), "2a:2x00/5");
    {
      kztest::GuiSeams s("config", "OK");
      EXPECT_FALSE(editor.FormCloseQuery());
      EXPECT_NE(s.Log().find(FtnAddrProblem("2a:2x00/5")), std::string::npos) << s.Log();
    }
    editor.eAddress->setText("2:200/5");
    ASSERT_TRUE(editor.FormCloseQuery());
    EXPECT_EQ(editor.Record().EventNr, 9);
    // Leaving an empty address asks nothing; OK with it does.
    kztest::GuiSeams seams("config", "OK");
    editor.eAddress->clear();
    editor.eAddressExit();
    EXPECT_EQ(seams.Log(), "");
    EXPECT_FALSE(editor.FormCloseQuery());
    EXPECT_NE(seams.Log().find("Error with FTN address. Format is ZONE:NET/ADDRESS"), std::string::npos)
        << seams.Log();
  }
  {
    kztest::GuiSeams seams("config", "OK", "eAddress=2:280/5;eTask=3");
    form.NewButtonClick();
    EXPECT_NE(seams.Log().find("New Automatic Poll"), std::string::npos) << seams.Log();
  }
  ASSERT_EQ(form.StringGrid1->rowCount(), 3);
  EXPECT_EQ(form.StringGrid1->item(2, 1)->text(), "2:280/5");
  EXPECT_EQ(form.StringGrid1->item(2, 2)->text(), "Default Event");
  {
    kztest::GuiSeams seams("config", "Yes");
    form.StringGrid1->selectRow(0);
    form.DeleteButtonClick();
    EXPECT_NE(seams.Log().find("Delete this Automatic Poll?"), std::string::npos) << seams.Log();
  }
  ASSERT_TRUE(form.FormCloseQuery());
  const auto saved = ReadRecords<TPollDefRec>("KZPOLL.DAT");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].EventNr, 9);
  EXPECT_EQ(saved[1].Line, 3);
}

// A write cut short left part of a definition: the window says so, shows the
// whole ones, and OK writes them without the rest.
TEST_F(PollSetup, ACutShortLastDefinitionIsToldAndLeftOut) {
  Events();
  WriteRecords<TPollDefRec>("KZPOLL.DAT", {Def("2:200/1", 3, 2)});
  const std::string whole = Read("KZPOLL.DAT");
  kztest::WriteFile(Sys() + "KZPOLL.DAT", whole + std::string(10, '\x07'));
  kztest::GuiSeams seams("config", "OK");
  TAutoPollForm form(*doc);
  EXPECT_NE(seams.Log().find("the last 10 bytes are no whole record"), std::string::npos) << seams.Log();
  ASSERT_EQ(form.StringGrid1->rowCount(), 1);
  EXPECT_EQ(form.StringGrid1->item(0, 1)->text(), "2:200/1");
  ASSERT_TRUE(form.FormCloseQuery());
  EXPECT_EQ(Read("KZPOLL.DAT"), whole);
}

}  // namespace

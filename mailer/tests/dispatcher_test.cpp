// The dispatcher over fake lines: which definition reaches which line, what the
// request holds, EXIT.ALL and the period.
#include "mailer/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "common/querecs.h"
#include "common/semalib.h"
#include "mailer/linemark.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "tests/support/kztest.h"

namespace {

struct FakeLine : IDispatchLine {
  FakeLine(int32_t node, bool busy, bool waiting, bool queued = false)
      : Node(node), IsBusy(busy), IsWaiting(waiting), Queued(queued) {}
  int32_t HostNode() const override { return Node; }
  bool Busy() const override { return IsBusy; }
  bool WaitingForCall() const override { return IsWaiting; }
  bool RequestQueued() const override { return Queued; }
  void PostRequest(const TProcessRequest& r) override { Posted.push_back(r); }
  void Log(const std::string& text, uint32_t) override { Logged.push_back(text); }

  int32_t Node;
  bool IsBusy, IsWaiting, Queued;
  std::vector<TProcessRequest> Posted;
  std::vector<std::string> Logged;
};

TEventSemaRec Def(int16_t task, const std::string& trigger, const std::string& process = "RUN.SH") {
  TEventSemaRec d{};
  d.Task = task;
  d.TriggerFile = trigger;
  d.Process = process;
  d.ModemBusy = d.Minimised = d.Wait = d.OnlyWhenLineFree = 1;
  return d;
}

void WriteDefs(const std::string& file, const std::vector<TEventSemaRec>& defs, size_t extraBytes = 0) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  for (const auto& d : defs) f.write(reinterpret_cast<const char*>(&d), sizeof d);
  if (extraBytes != 0) {
    const TEventSemaRec more = Def(0, "/unused");
    f.write(reinterpret_cast<const char*>(&more), static_cast<std::streamsize>(extraBytes));
  }
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/SEMA");
    std::filesystem::create_directories(dir.path() + "/SYS");
    std::filesystem::create_directories(dir.path() + "/trig");
  }
  std::string Trigger(const std::string& name) { return dir.path() + "/trig/" + name; }
  void Touch(const std::string& name) { kztest::WriteFile(Trigger(name), "x"); }
  std::string DefsFile() { return dir.path() + "/SYS/KZEFSEMA.DAT"; }
  TSemaphoreDispatcher Make(std::vector<FakeLine>& lines) {
    std::vector<IDispatchLine*> ptrs;
    for (auto& l : lines) ptrs.push_back(&l);
    return TSemaphoreDispatcher(ptrs, dir.path() + "/SEMA", dir.path() + "/SYS");
  }
  kztest::TempDir dir{"dispatch"};
};

// Which line gets a definition, by the lines' states; -1: none.
TEST_F(Dispatcher, ChoosesTheLineOfEachDefinition) {
  struct Line {
    int32_t node;
    bool busy, waiting, queued;
  };
  struct Case {
    const char* what;
    std::vector<Line> lines;
    int16_t task;
    bool onlyWhenFree;
    int expect;  // index of the line posted to
  };
  const std::vector<Case> cases = {
      {"line 0: the first free waiting line", {{5, true, false, false}, {6, false, false, false}, {7, false, true, false}},
       0, true, 2},
      {"line 0: none waits, so line 1", {{5, false, false, false}, {6, true, false, false}}, 0, true, 0},
      {"line 0: a waiting line that is busy is passed over", {{5, true, true, false}, {6, false, true, false}},
       0, true, 1},
      {"a line number names the line of that host node", {{5, false, true, false}, {9, true, false, false}},
       9, false, 1},
      {"only when a line is free, every line busy: skipped", {{5, true, false, false}, {6, true, false, false}},
       5, true, -1},
      {"every line busy without the option: posted", {{5, true, false, false}, {6, true, false, false}},
       6, false, 1},
      {"the line's request is still pending: skipped", {{5, false, true, true}}, 5, true, -1},
      {"line 0 falls on line 1 whose request is pending: skipped", {{5, true, false, true}, {6, true, false, false}},
       0, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FakeLine> lines;
    for (const Line& l : c.lines) lines.emplace_back(l.node, l.busy, l.waiting, l.queued);
    Touch("GO.FLG");
    TEventSemaRec d = Def(c.task, Trigger("GO.FLG"));
    d.OnlyWhenLineFree = c.onlyWhenFree;
    WriteDefs(DefsFile(), {d});
    auto disp = Make(lines);
    EXPECT_EQ(disp.DispatchSemaphoreEvents(), c.expect < 0 ? 0 : 1);
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].Posted.size(), static_cast<int>(i) == c.expect ? 1u : 0u) << "line " << i + 1;
  }
}

// Definitions that never reach a line.
TEST_F(Dispatcher, SkipsDefinitionsThatDoNotApply) {
  Touch("HERE.FLG");
  struct Case {
    const char* what;
    TEventSemaRec def;
  };
  TEventSemaRec inactive = Def(0, Trigger("HERE.FLG"));
  inactive.Inactive = 1;
  const std::vector<Case> cases = {
      {"inactive", inactive},
      {"no trigger file", Def(0, "")},
      {"no file matches", Def(0, Trigger("GONE.FLG"))},
      {"a wildcard that matches nothing", Def(0, Trigger("*.NOT"))},
      {"a trigger in a missing directory", Def(0, dir.path() + "/nowhere/HERE.FLG")},
      {"a directory is no trigger", Def(0, dir.path() + "/tri?")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FakeLine> lines{{1, false, true}};
    WriteDefs(DefsFile(), {c.def});
    auto disp = Make(lines);
    EXPECT_EQ(disp.DispatchSemaphoreEvents(), 0);
    EXPECT_TRUE(lines[0].Posted.empty());
  }
}

TEST_F(Dispatcher, RequestCarriesTheDefinition) {
  Touch("Night.Flg");
  struct Case {
    const char* what;
    std::string trigger;
    std::string comment;
    bool deleteTrigger;
    std::string title, handedOver;
  };
  const std::vector<Case> cases = {
      {"comment as title, trigger kept", Trigger("Night.Flg"), "Nightly run", false, "Nightly run", ""},
      {"no comment: the program is the title", Trigger("Night.Flg"), "", false, "NIGHT.SH --all", ""},
      // The name found is handed over, so the line deletes the file that exists.
      {"delete: the file found", Trigger("NIGHT.FLG"), "x", true, "x", Trigger("Night.Flg")},
      {"delete with a wildcard: the file found", Trigger("n*.f?g"), "x", true, "x", Trigger("Night.Flg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TEventSemaRec d = Def(0, c.trigger, "NIGHT.SH --all");
    d.Comment = c.comment;
    d.DeleteTrigger = c.deleteTrigger;
    d.FreePort = 1;
    d.ModemBusy = 0;
    d.Minimised = 1;
    d.Wait = 0;
    std::vector<FakeLine> lines{{1, false, true}};
    WriteDefs(DefsFile(), {d});
    auto disp = Make(lines);
    ASSERT_EQ(disp.DispatchSemaphoreEvents(), 1);
    const TProcessRequest& r = lines[0].Posted.at(0);
    EXPECT_EQ(r.Pending, 1);
    EXPECT_EQ(r.Running, 0);
    EXPECT_EQ(r.Command.str(), "NIGHT.SH --all");
    EXPECT_EQ(r.Title.str(), c.title);
    EXPECT_EQ(r.TriggerFile.str(), c.handedOver);
    EXPECT_EQ(r.FreePort, 1);
    EXPECT_EQ(r.ModemBusy, 0);
    EXPECT_EQ(r.Minimised, 1);
    EXPECT_EQ(r.Wait, 0);
    EXPECT_EQ(r.WaitFile.str(), "");
  }
}

TEST_F(Dispatcher, OneRequestPerLineAndTick) {
  Touch("A.FLG");
  Touch("B.FLG");
  std::vector<FakeLine> lines{{1, false, true}, {2, false, false}};
  // Two definitions for line 0 land on the same waiting line: only the first
  // is queued; the second definition names line 2 and is queued there.
  WriteDefs(DefsFile(), {Def(0, Trigger("A.FLG"), "ONE"), Def(0, Trigger("B.FLG"), "TWO"),
                         Def(2, Trigger("B.FLG"), "THREE")});
  auto disp = Make(lines);
  EXPECT_EQ(disp.DispatchSemaphoreEvents(), 2);
  ASSERT_EQ(lines[0].Posted.size(), 1u);
  EXPECT_EQ(lines[0].Posted[0].Command.str(), "ONE");
  ASSERT_EQ(lines[1].Posted.size(), 1u);
  EXPECT_EQ(lines[1].Posted[0].Command.str(), "THREE");
}

TEST_F(Dispatcher, UnknownNodeIsSkippedAndReportedOnce) {
  Touch("X.FLG");
  std::vector<FakeLine> lines{{3, false, true}, {4, false, true}};
  WriteDefs(DefsFile(), {Def(77, Trigger("X.FLG")), Def(77, Trigger("X.FLG")), Def(4, Trigger("X.FLG"))});
  auto disp = Make(lines);
  EXPECT_EQ(disp.DispatchSemaphoreEvents(), 1);
  EXPECT_EQ(disp.DispatchSemaphoreEvents(), 1);
  EXPECT_EQ(lines[0].Posted.size(), 0u);
  EXPECT_EQ(lines[1].Posted.size(), 2u);
  EXPECT_EQ(lines[0].Logged, std::vector<std::string>{"! File Semaphore for unknown node 77 skipped"});
  EXPECT_TRUE(lines[1].Logged.empty());
}

TEST_F(Dispatcher, ReadsWholeRecordsOnly) {
  Touch("A.FLG");
  Touch("B.FLG");
  std::vector<FakeLine> lines{{1, false, true}, {2, false, true}};
  // The short last record (it names line 2) ends the read.
  WriteDefs(DefsFile(), {Def(1, Trigger("A.FLG"))}, 200);
  std::vector<TEventSemaRec> read;
  ASSERT_TRUE(TSemaphoreDispatcher::ReadDefinitions(DefsFile(), read));
  EXPECT_EQ(read.size(), 1u);
  auto disp = Make(lines);
  EXPECT_EQ(disp.DispatchSemaphoreEvents(), 1);
  // No file: nothing, and no complaint.
  std::filesystem::remove(DefsFile());
  EXPECT_FALSE(TSemaphoreDispatcher::ReadDefinitions(DefsFile(), read));
  EXPECT_EQ(disp.DispatchSemaphoreEvents(), 0);
  EXPECT_TRUE(lines[0].Logged.empty());
}

TEST_F(Dispatcher, ExitAllStopsItAndStaysInPlace) {
  Touch("A.FLG");
  WriteDefs(DefsFile(), {Def(0, Trigger("A.FLG"))});
  std::vector<FakeLine> lines{{1, false, true}, {2, true, false}};
  auto disp = Make(lines);
  ASSERT_TRUE(WriteSemaphore(dir.path() + "/SEMA", 0, "EXIT.ALL"));
  EXPECT_EQ(disp.Tick(), TDispatchTick::ExitAll);
  EXPECT_TRUE(disp.Stopped());
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/SEMA/$EXIT.ALL"));
  for (auto& l : lines) {
    EXPECT_EQ(l.Logged, std::vector<std::string>{"System Shutdown"});
    EXPECT_TRUE(l.Posted.empty());  // no definition looked at on that tick
  }
  // Stopped: a later tick does nothing, even when the file is gone.
  std::filesystem::remove(dir.path() + "/SEMA/$EXIT.ALL");
  EXPECT_EQ(disp.Tick(), TDispatchTick::Stopped);
  EXPECT_TRUE(lines[0].Posted.empty());
}

// Only regular files of the directory are semaphores: a directory named
// $EXIT.ALL (logged once) stops nothing, and a link triggers no request.
TEST_F(Dispatcher, OnlyRegularFilesAreSemaphores) {
  kztest::WriteFile(dir.path() + "/elsewhere.flg", "x");
  std::filesystem::create_symlink(dir.path() + "/elsewhere.flg", Trigger("A.FLG"));
  WriteDefs(DefsFile(), {Def(0, Trigger("A.FLG"))});
  std::vector<FakeLine> lines{{1, false, true}};
  auto disp = Make(lines);
  std::filesystem::create_directory(dir.path() + "/SEMA/$EXIT.ALL");
  EXPECT_EQ(disp.Tick(), TDispatchTick::Dispatched);
  EXPECT_EQ(disp.Tick(), TDispatchTick::Dispatched);
  EXPECT_FALSE(disp.Stopped());
  EXPECT_TRUE(lines[0].Posted.empty());
  EXPECT_EQ(lines[0].Logged,
            std::vector<std::string>{"! Semaphore ignored (not a regular file): " + dir.path() + "/SEMA/$EXIT.ALL"});
}

TEST_F(Dispatcher, TickWithoutExitAllDispatches) {
  Touch("A.FLG");
  WriteDefs(DefsFile(), {Def(0, Trigger("A.FLG"))});
  std::vector<FakeLine> lines{{1, false, true}};
  auto disp = Make(lines);
  EXPECT_EQ(disp.Tick(), TDispatchTick::Dispatched);
  EXPECT_EQ(lines[0].Posted.size(), 1u);
  EXPECT_FALSE(disp.Stopped());
}

// A poll entry left Locked by a line that no process runs any more (its
// kzonline killed during a call or between a session and the poll update) is
// released by the next tick, and said once; one whose line runs (its mark
// held) stays Locked. The line is the one that took the entry, also for an
// entry queued for any line (line 0). A line releases its own at its start.
// An entry locked before holders were recorded, for line 0, is released only
// once no line runs at all.
TEST_F(Dispatcher, PollLocksOfLinesNoProcessRunsAreReleased) {
  const std::string sys = dir.path() + "/SYS/";
  ASSERT_TRUE(SetSystemDir(sys));
  const struct {
    int16_t line, holder;
    int32_t flags;
  } rows[] = {
      {7, 0, kPollLocked},  // 0: line 7 (holder not recorded), runs nowhere
      {3, 0, kPollLocked},  // 1: line 3 runs
      {7, 0, 0},            // 2: not locked
      {5, 0, kPollLocked},  // 3: line 5 runs
      {0, 7, kPollLocked},  // 4: any line, taken by line 7
      {0, 3, kPollLocked},  // 5: any line, taken by line 3
      {0, 5, kPollLocked},  // 6: any line, taken by line 5
      {0, 0, kPollLocked},  // 7: any line, holder not recorded
  };
  std::vector<TPollQueRec> polls(std::size(rows));
  for (size_t i = 0; i < polls.size(); ++i) {
    polls[i].Line = rows[i].line;
    polls[i].Holder = rows[i].holder;
    polls[i].Flags = rows[i].flags;
    polls[i].EntryId = static_cast<int32_t>(i + 1);
    polls[i].Mark = 0x1234;
  }
  kztest::WriteFile(sys + kPollQueueFile,
                    std::string(reinterpret_cast<const char*>(polls.data()), polls.size() * sizeof(TPollQueRec)));
  auto locked = [&] {
    const std::string data = kztest::ReadFile(sys + kPollQueueFile);
    std::vector<TPollQueRec> out(data.size() / sizeof(TPollQueRec));
    std::memcpy(static_cast<void*>(out.data()), data.data(), out.size() * sizeof(TPollQueRec));
    std::vector<size_t> rows;
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i].Flags & kPollLocked) rows.push_back(i);
    return rows;
  };
  TLineRunMark running3, running5;
  std::string why;
  ASSERT_TRUE(running3.Take(sys, 3, why)) << why;
  ASSERT_TRUE(running5.Take(sys, 5, why)) << why;
  TLineRunMark again;
  EXPECT_FALSE(again.Take(sys, 3, why)) << "two holders of one line";
  EXPECT_TRUE(AnyLineRunning(sys));
  std::vector<FakeLine> fake = {FakeLine(3, false, true)};
  TSemaphoreDispatcher d = Make(fake);
  EXPECT_EQ(d.Tick(), TDispatchTick::Dispatched);
  EXPECT_EQ(locked(), (std::vector<size_t>{1, 3, 5, 6, 7})) << "line 7 runs nowhere";
  ASSERT_EQ(fake[0].Logged.size(), 1u);
  EXPECT_EQ(fake[0].Logged[0], "! Poll Entries of a Stopped Line Released: 2");
  EXPECT_EQ(d.Tick(), TDispatchTick::Dispatched);
  EXPECT_EQ(fake[0].Logged.size(), 1u) << "said again with nothing released";

  running3.Drop();
  EXPECT_EQ(d.ReleaseAbandonedPolls(), 2);
  EXPECT_EQ(locked(), (std::vector<size_t>{3, 6, 7}));
  // Line 5 at its start: its own locks are its leftovers.
  EXPECT_EQ(ReleaseOwnPollLocks(5), 2);
  EXPECT_EQ(locked(), (std::vector<size_t>{7})) << "the holder of the last one is not known while a line runs";
  running5.Drop();
  EXPECT_FALSE(AnyLineRunning(sys));
  EXPECT_EQ(d.ReleaseAbandonedPolls(), 1);
  EXPECT_TRUE(locked().empty());
  const std::string data = kztest::ReadFile(sys + kPollQueueFile);
  TPollQueRec untouched{};
  std::memcpy(static_cast<void*>(&untouched), data.data() + 2 * sizeof(TPollQueRec), sizeof untouched);
  EXPECT_EQ(untouched.Flags, 0) << "an entry nobody held was changed";
}

TEST(DispatcherInterval, IdleSecondsOrAMinute) {
  const std::vector<std::pair<int32_t, uint32_t>> cases = {{0, 60000}, {-5, 60000}, {1, 1000}, {90, 90000}};
  for (const auto& [secs, ms] : cases) EXPECT_EQ(DispatcherIntervalMs(secs), ms) << secs;
}

// The line's side: a posted request is queued until the line has run it.
TEST(NodeDispatchLine, RequestQueuedUntilTheLineRanIt) {
  ClearLineArray();
  TNodeRec& rec = LineRec(1);
  TRecordingLineSink sink(1);
  rec.AttachSink(&sink);
  rec.LineSink = &sink;
  rec.HostNode = 12;
  rec.State = nsWaiting;
  TNodeDispatchLine line(rec);
  EXPECT_EQ(line.HostNode(), 12);
  EXPECT_TRUE(line.WaitingForCall());
  EXPECT_FALSE(line.Busy());
  EXPECT_FALSE(line.RequestQueued());

  TEventSemaRec d = Def(0, "/x");
  d.Process = "";  // nothing to start: the request only passes through
  line.PostRequest(TSemaphoreDispatcher::RequestOf(d, ""));
  EXPECT_TRUE(line.RequestQueued());
  rec.ApplyCommands();
  EXPECT_TRUE(GetProcessRequest(rec).Pending);
  EXPECT_TRUE(line.RequestQueued());
  RunProcessRequest(nsReinit, rec);
  EXPECT_FALSE(line.RequestQueued());

  line.Log("System Shutdown", 0x0000FF);
  EXPECT_EQ(sink.LogTexts().back(), "System Shutdown");
  rec.AttachSink(nullptr);
  rec.LineSink = nullptr;
  ClearLineArray();
}

}  // namespace

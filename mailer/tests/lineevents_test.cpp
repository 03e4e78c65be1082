// The line's event engine: timers, switches and limits of the current event,
// the start actions with their semaphores and programs, process requests and
// the event log, on a fixed clock.
#include "mailer/lineevents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/semalib.h"
#include "ftn/polllib.h"
#include "ftn/tests/ftn_test_util.h"
#include "mailer/linerec.h"
#include "mailer/linethread.h"
#include "mailer/linesink.h"
#include "platform/clock.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;
using ftntest::FakeClock;
using ftntest::SysDir;

namespace {

constexpr int32_t H = 3600;

TEventRec Ev(int nr, int32_t start, int32_t stop, uint8_t kind = 1, int32_t flags = 0) {
  TKZConfig cfg{};
  TEventRec r;
  InitEventRec(static_cast<int16_t>(nr), r, cfg);
  r.Active = 1;
  r.StartTime = start;
  r.StopTime = stop;
  r.Kind = kind;
  r.Flags = flags;
  r.Title = "Event " + std::to_string(nr);
  r.StartDate = 0;
  r.StopDate = 0;
  return r;
}

// Runs the test in a directory of its own (the event log is written to the
// current directory).
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

struct LineEvents : ::testing::Test {
  SysDir sys;
  kztest::TempDir tmp;
  CwdGuard cwd{tmp.path()};
  TNodeRec rec;
  TRecordingLineSink sink{1, ""};
  std::string sema = tmp / "SEMA";

  void SetUp() override {
    fs::create_directories(sema);
    rec.LineNo = 1;
    rec.HostNode = 1;
    rec.Cfg.SemaphorePath = sema + "/";
    rec.Cfg.AllowFileRequests = 1;
    rec.Cfg.PresentAkas = 1;
    rec.NetScanWaitSecs = 0;
    rec.EchoScanWaitSecs = 0;
    rec.AttachSink(&sink);
  }
  void Save(const std::vector<TEventRec>& recs) { ftntest::WriteEntries(sys / kEventFile, recs); }
  bool Logged(const std::string& text) {
    for (const auto& t : sink.LogTexts())
      if (t == text) return true;
    return false;
  }
  std::string Logs() {
    std::string all;
    for (const auto& t : sink.LogTexts()) all += t + "\n";
    return all;
  }
};

}  // namespace

TEST(ProcessRequestRecord, GoldenBytes) {
  TProcessRequest r{};
  r.Pending = 1;
  r.Title = "T";
  r.Command = "CMD";
  r.TriggerFile = "TRG";
  r.FreePort = 1;
  r.Wait = 1;
  r.WaitFile = "W";
  std::vector<uint8_t> b = ftntest::BytesOf(r);
  ASSERT_EQ(826u, b.size());
  EXPECT_EQ(1, b[0]);
  EXPECT_EQ(1, b[3]);
  EXPECT_EQ('T', b[4]);
  EXPECT_EQ(3, b[54]);
  EXPECT_EQ('C', b[55]);
  EXPECT_EQ(3, b[310]);
  EXPECT_EQ(1, b[566]);
  EXPECT_EQ(0, b[567]);
  EXPECT_EQ(1, b[569]);
  EXPECT_EQ(1, b[570]);
  EXPECT_EQ('W', b[571]);
}

namespace {

// Sets the local time zone of the process for a scope (TZ, read again).
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

TEST_F(LineEvents, EventEndSecs) {
  struct Case {
    const char* now;
    int32_t stop;
    int32_t want;
  } cases[] = {
      {"2026-04-15T00:50:00", 1 * H, 660},             // 600 left + the 60-second margin
      {"2026-04-15T12:00:00", 86399, 86400 - 12 * H},  // the end of the day is midnight, no margin
      {"2026-04-15T23:59:59", 86399, 1},               // never 0: that would start it again
  };
  for (const Case& c : cases) {
    FakeClock clock(c.now);
    Save({Ev(1, 0, c.stop)});
    SelectEvents(rec);
    EXPECT_EQ(1, rec.CurEvent.EventNr) << c.now;
    EXPECT_EQ(c.want, rec.EventCheckSecs) << c.now;
    EXPECT_LE(rec.EventCheckSecs, rec.EventEndSecs) << c.now;
  }
  {
    // A window over midnight ends tomorrow.
    FakeClock late("2026-04-15T23:00:30");
    Save({Ev(1, 22 * H, 1 * H)});
    SelectEvents(rec);
    EXPECT_EQ(1, rec.CurEvent.EventNr);
    EXPECT_EQ(2 * H - 30 + 60, rec.EventCheckSecs);
  }
  // A next event starting sooner shortens the check time.
  FakeClock clock("2026-04-15T00:50:00");
  Save({Ev(1, 0, 2 * H), Ev(2, 1 * H, 2 * H)});
  SelectEvents(rec);
  EXPECT_EQ(2, rec.NextEvent.EventNr);
  EXPECT_EQ(600, rec.EventEndSecs);
  EXPECT_EQ(600, rec.EventCheckSecs);
  // No event: the default event 0.
  Save({Ev(1, 2 * H, 3 * H)});
  SelectEvents(rec);
  EXPECT_EQ(0, rec.CurEvent.EventNr);
  EXPECT_EQ(1, rec.NextEvent.EventNr);
}

// Timers across the changes to and from daylight time: real seconds to the
// moment the local clock reads the event's end (or the next event's start).
// Times are given in UTC, so that an hour the clock passes twice is clear.
TEST_F(LineEvents, TimersCountRealTimeAcrossDaylightChanges) {
  struct Case {
    const char* zone;
    const char* nowUtc;
    int32_t stop;
    int32_t nextStart;  // -1: no next event
    int32_t wantCheck;
    int32_t wantEnd;
  } cases[] = {
      // Europe/Berlin, 29 March 2026: 02:00 becomes 03:00.
      {"Europe/Berlin", "2026-03-28T22:59:59Z", 86399, -1, 1, 1},
      {"Europe/Berlin", "2026-03-29T00:50:00Z", 6 * H, -1, 11400 + 60, 11400 + 60},   // 01:50 to 06:00
      {"Europe/Berlin", "2026-03-29T00:50:00Z", 2 * H + 1800, -1, 600 + 60, 600 + 60},  // 02:30 never comes: 03:00
      {"Europe/Berlin", "2026-03-29T00:50:00Z", 86399, -1, 76200, 76200},
      {"Europe/Berlin", "2026-03-29T00:50:00Z", 86399, 4 * H, 4200, 4200},            // the next event at 04:00
      // Europe/Berlin, 25 October 2026: 03:00 becomes 02:00 again.
      {"Europe/Berlin", "2026-10-24T23:50:00Z", 6 * H, -1, 18600 + 60, 18600 + 60},
      {"Europe/Berlin", "2026-10-24T23:50:00Z", 86399, -1, 83400, 83400},
      {"Europe/Berlin", "2026-10-24T23:50:00Z", 2 * H + 1800, -1, 2400 + 60, 2400 + 60},  // the first 02:30
      {"Europe/Berlin", "2026-10-25T01:10:00Z", 2 * H + 1800, -1, 1200 + 60, 1200 + 60},  // 02:10 the second time
      {"Europe/Berlin", "2026-10-25T11:00:00Z", 86399, -1, 43200, 43200},
      // America/New_York, 8 March 2026: 02:00 becomes 03:00.
      {"America/New_York", "2026-03-08T04:59:59Z", 86399, -1, 1, 1},
      {"America/New_York", "2026-03-08T06:50:00Z", 6 * H, -1, 11400 + 60, 11400 + 60},
      // America/New_York, 1 November 2026: 02:00 becomes 01:00 again.
      {"America/New_York", "2026-11-01T04:50:00Z", 6 * H, -1, 22200 + 60, 22200 + 60},
      {"America/New_York", "2026-11-01T04:00:30Z", 86399, -1, 89970, 89970},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.nowUtc);
    ZoneGuard zone(c.zone);
    FakeClock clock(c.nowUtc);
    std::vector<TEventRec> evs{Ev(1, 0, c.stop)};
    if (c.nextStart >= 0) evs.push_back(Ev(2, c.nextStart, 86399));
    Save(evs);
    SelectEvents(rec);
    EXPECT_EQ(1, rec.CurEvent.EventNr);
    EXPECT_EQ(c.wantCheck, rec.EventCheckSecs);
    EXPECT_EQ(c.wantEnd, rec.EventEndSecs);
  }
}

// Start actions run once per event window: again at the last second of the
// day, after a clock change or a reset they are not run twice, while a new
// window (the next day, another event, event 0 standing in again) runs them.
TEST_F(LineEvents, StartActionsRunOncePerWindow) {
  const std::string post = sema + "/$POSTMSG.0";
  auto start = [&](const char* nowUtc) {
    fs::remove(post);
    FakeClock clock(nowUtc);
    SelectAndStartEvents(rec);
    return fs::exists(post);
  };
  ZoneGuard zone("Europe/Berlin");
  Save({Ev(1, 0, 86399, 1, kEvPostMsg)});
  EXPECT_TRUE(start("2026-04-15T21:00:00Z"));
  EXPECT_FALSE(start("2026-04-15T21:59:59Z"));  // 23:59:59, the same window
  EXPECT_TRUE(Logged("EVENT: Event 1")) << Logs();
  EXPECT_TRUE(start("2026-04-15T22:00:00Z"));  // midnight: a new day, a new window

  // 01:00 to 02:30 across the night the clock goes back: the second 02:00 to
  // 02:30 is still the window that began at 01:00.
  Save({Ev(1, H, 2 * H + 1800, 1, kEvPostMsg)});
  EXPECT_TRUE(start("2026-10-24T23:10:00Z"));   // 01:10 CEST
  EXPECT_FALSE(start("2026-10-25T01:05:00Z"));  // 02:05 CET

  // Event 0 stands in while no event is current: once for each stretch.
  TEventRec zero = Ev(0, 0, 86399, 1, kEvPostMsg);
  zero.Active = 0;  // read as the defaults only, never current by itself
  Save({zero, Ev(1, 10 * H, 11 * H, 1, 0)});
  EXPECT_TRUE(start("2026-04-16T06:00:00Z"));   // 08:00, event 0
  EXPECT_FALSE(start("2026-04-16T07:00:00Z"));  // 09:00, still event 0
  EXPECT_FALSE(start("2026-04-16T08:30:00Z"));  // 10:30, event 1 (it posts nothing)
  EXPECT_EQ(1, rec.CurEvent.EventNr);
  EXPECT_TRUE(start("2026-04-16T09:30:00Z"));   // 11:30, event 0 again
}

// A waiting line selects its events again when the clock is set or the zone
// offset changes; its timers were counted against the old ones.
TEST_F(LineEvents, ClockOrZoneChangeSelectsAgain) {
  plat::ManualTickClock ticks;
  ZoneGuard zone("Europe/Berlin");
  FakeClock clock("2026-04-15T10:00:00Z");
  Save({Ev(1, 0, 86399)});
  SelectEvents(rec);
  EXPECT_FALSE(EventClockChanged(rec));
  ticks.Advance(11000);
  EXPECT_FALSE(EventClockChanged(rec)) << "nothing changed";
  clock.Set("2026-04-15T13:00:00Z");  // the clock is set
  ticks.Advance(11000);
  EXPECT_TRUE(EventClockChanged(rec));
  SelectEvents(rec);
  ticks.Advance(11000);
  EXPECT_FALSE(EventClockChanged(rec));
  zone.Set("America/New_York");
  EXPECT_FALSE(EventClockChanged(rec)) << "looked at only every few seconds";
  ticks.Advance(11000);
  EXPECT_TRUE(EventClockChanged(rec));
}

TEST_F(LineEvents, FlagTable) {
  struct Case {
    int32_t flags;
    bool freqCfg, akasCfg;
    int32_t faxMode;
    bool mailerOnly, freq, pickUp, toss, beep, noAnswer, fax, echos, attaches, akas;
  } cases[] = {
      {0, true, true, 0, false, false, false, false, false, false, false, true, true, true},
      {kEvNoHuman | kEvFreq | kEvPickUp | kEvToss, true, true, 0, true, true, true, true, false, false, false, true,
       true, true},
      {kEvFreq | kEvPickUp, false, true, 0, false, false, false, false, false, false, false, true, true, true},
      {kEvMusic | kEvNoAnswer | kEvNoEchos | kEvNoFAT | kEvNoAkas, true, true, 1, false, false, false, false, true,
       true, true, false, false, false},
      {kEvNoFax, true, false, 1, false, false, false, false, false, false, false, true, true, false},
  };
  FakeClock clock("2026-04-15T12:00:00");
  int row = 0;
  for (const Case& c : cases) {
    Save({Ev(1, 0, 86399, 1, c.flags)});
    rec.Cfg.AllowFileRequests = c.freqCfg;
    rec.Cfg.PresentAkas = c.akasCfg;
    rec.FaxRecMode = c.faxMode;
    SelectEvents(rec);
    SCOPED_TRACE(row++);
    EXPECT_EQ(c.mailerOnly, rec.MailerOnly);
    EXPECT_EQ(c.freq, rec.FreqAllowed);
    EXPECT_EQ(c.pickUp, rec.PickUpMail);
    EXPECT_EQ(c.toss, rec.TossInSession);
    EXPECT_EQ(c.beep, rec.RingBeep);
    EXPECT_EQ(c.noAnswer, rec.NoAnswer);
    EXPECT_EQ(c.fax, rec.FaxAllowed);
    EXPECT_EQ(c.echos, rec.SendEchoMail);
    EXPECT_EQ(c.attaches, rec.SendAttaches);
    EXPECT_EQ(c.akas, rec.PresentAkas);
  }
}

TEST_F(LineEvents, LimitTable) {
  struct Case {
    uint16_t cfgBusy, cfgDial;
    bool event0;  // an event 0 in the file with busy 9, dial failures 8, session errors 4, unreliable 5
    uint8_t kind;
    uint16_t busy, dial, errs, unreliable;
    uint16_t wantBusy, wantNoConn, wantErrs, wantUnreliable;
  } cases[] = {
      {7, 5, false, 1, 4, 2, 1, 3, 4, 2, 1, 3},    // the mailer event's own limits
      {7, 5, false, 1, 0, 0, 0, 0, 7, 5, 2, 0},    // zeros: event 0's, which took the configuration's
      {0, 0, false, 1, 0, 0, 0, 0, 6, 3, 2, 0},    // zeros everywhere: 6, 3 and 2
      {7, 5, false, 2, 4, 2, 1, 3, 7, 5, 2, 0},    // a program event: event 0's limits
      {7, 5, true, 1, 0, 0, 0, 0, 9, 8, 4, 0},     // event 0 from the file
      {0, 0, true, 2, 0, 0, 0, 0, 9, 8, 4, 5},     // not a mailer event: event 0's unreliable limit
  };
  FakeClock clock("2026-04-15T12:00:00");
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    rec.Cfg.BusyLimit = c.cfgBusy;
    rec.Cfg.DialFailLimit = c.cfgDial;
    TEventRec cur = Ev(1, 0, 86399, c.kind);
    cur.BusyRedials = c.busy;
    cur.TimeoutRedials = c.dial;
    cur.BadConnRedials = c.errs;
    cur.UnreliableLimit = c.unreliable;
    std::vector<TEventRec> recs;
    if (c.event0) {
      TEventRec zero = Ev(0, 0, 0);
      zero.Active = 0;
      zero.BusyRedials = 9;
      zero.TimeoutRedials = 8;
      zero.BadConnRedials = 4;
      zero.UnreliableLimit = 5;
      recs.push_back(zero);
    }
    recs.push_back(cur);
    Save(recs);
    SelectEvents(rec);
    EXPECT_EQ(c.wantBusy, rec.MaxBusy);
    EXPECT_EQ(c.wantNoConn, rec.MaxNoConnect);
    EXPECT_EQ(c.wantErrs, rec.MaxSessionErrors);
    EXPECT_EQ(c.wantUnreliable, rec.UnreliableLimit);
    EXPECT_EQ(c.wantBusy + c.wantNoConn + c.wantErrs, rec.MaxDialTries);
  }
}

TEST_F(LineEvents, StartActionSemaphores) {
  struct Case {
    int32_t flags;
    bool shutdown;
    const char* file;
    const char* firstLine;
    const char* logged;
  } cases[] = {
      {kEvTrimLogs, false, "$TRIMLOG.0", "7", "Trimming Logs"},
      {0, true, "$EXIT.ALL", "-Empty-", "! Event Critical Shutdown Requested"},
      {kEvAreaFixNotify, false, "$ANOTIFY.0", "-Empty-", "Sending Areafix Notification Signal"},
      {kEvFileFixNotify, false, "$FNOTIFY.0", "-Empty-", "Sending Filefix Notification Signal"},
      {kEvPostMsg, false, "$POSTMSG.0", "-Empty-", nullptr},
      {kEvScan, false, "$SCAN.0", "-Empty-", nullptr},
      {kEvScan, false, "$NET.0", "-Empty-", nullptr},
  };
  FakeClock clock("2026-04-15T12:00:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (const auto& e : fs::directory_iterator(sema)) fs::remove(e.path());
    TEventRec ev = Ev(1, 0, 86399, 4, c.flags);
    ev.TrimDays = 7;
    ev.ShutDown = c.shutdown;
    Save({ev});
    rec.StartedWindows.clear();  // each start here stands for a window of its own
    SelectAndStartEvents(rec);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(sema)) files.push_back(e.path().filename().string());
    ASSERT_TRUE(fs::exists(fs::path(sema) / c.file)) << ::testing::PrintToString(files);
    std::istringstream in(kztest::ReadFile((fs::path(sema) / c.file).string()));
    std::string first;
    std::getline(in, first);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    EXPECT_EQ(c.firstLine, first);
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << Logs();
    }
    // Only the semaphores of the flags: scan writes two, any other one.
    EXPECT_EQ((c.flags & kEvScan) ? 2u : 1u, files.size()) << ::testing::PrintToString(files);
  }
}

TEST_F(LineEvents, ScanWaitsForScannersUnlessTheProcessorIsDown) {
  FakeClock clock("2026-04-15T12:00:00");
  Save({Ev(1, 0, 86399, 4, kEvScan)});
  rec.NetScanWaitSecs = 1;
  rec.EchoScanWaitSecs = 1;
  kztest::WriteFile(sema + "/KZECHO.DWN", "");
  rec.StartedWindows.clear();  // each start here stands for a window of its own
  SelectAndStartEvents(rec);
  EXPECT_FALSE(Logged("Waiting for Netmail Scanner to complete...")) << Logs();
  EXPECT_TRUE(fs::exists(sema + "/$NET.0"));
  EXPECT_TRUE(fs::exists(sema + "/$SCAN.0"));

  // Up: the semaphores stay (nothing scans here), so each wait runs its second out.
  fs::remove(sema + "/KZECHO.DWN");
  rec.StartedWindows.clear();  // each start here stands for a window of its own
  SelectAndStartEvents(rec);
  EXPECT_TRUE(Logged("Waiting for Netmail Scanner to complete...")) << Logs();
  EXPECT_TRUE(Logged("Waiting for Echo Scanner to complete...")) << Logs();

  // A stop ends the start at once: no shutdown semaphore after the wait.
  TEventRec ev = Ev(1, 0, 86399, 4, kEvScan);
  ev.ShutDown = 1;
  Save({ev});
  rec.NetScanWaitSecs = 600;
  rec.TerminateThread = true;
  rec.StartedWindows.clear();  // each start here stands for a window of its own
  SelectAndStartEvents(rec);
  EXPECT_FALSE(fs::exists(sema + "/$EXIT.ALL"));
  rec.TerminateThread = false;
}

TEST_F(LineEvents, StartRecordsTheLastRun) {
  FakeClock clock("2026-04-15T12:34:56");
  Save({Ev(1, 0, 86399, 4)});
  SelectAndStartEvents(rec);
  TEventRec back;
  ASSERT_TRUE(ReadEventRec(0, back));
  EXPECT_EQ(12 * H + 34 * 60 + 56, back.LastRunTime);
  EXPECT_EQ(TodayNum(), back.LastRunDate);
  EXPECT_TRUE(Logged("EVENT: Event 1")) << Logs();
}

// Polls that wait for the files their last call could not send are called
// again once an event starts; a second selection in the same window does not
// say it again.
TEST_F(LineEvents, AnEventStartReleasesWaitingPolls) {
  FakeClock clock("2026-04-15T12:34:56");
  Save({Ev(1, 0, 86399, 1)});
  rec.PollWaits.push_back(TPollWait{7, TFtnAddr{2, 5020, 10, 0}, "2:5020/10", true, {}, {}});
  SelectAndStartEvents(rec);
  EXPECT_TRUE(rec.PollWaits.empty());
  EXPECT_TRUE(Logged("Waiting Polls Released")) << Logs();
  rec.PollWaits.push_back(TPollWait{7, TFtnAddr{2, 5020, 10, 0}, "2:5020/10", true, {}, {}});
  const size_t logged = sink.LogTexts().size();
  SelectAndStartEvents(rec);
  EXPECT_EQ(1u, rec.PollWaits.size());
  const auto texts = sink.LogTexts();
  for (size_t i = logged; i < texts.size(); ++i) EXPECT_NE("Waiting Polls Released", texts[i]);
}

TEST_F(LineEvents, ProgramEvents) {
  kztest::TempDir bin;
  const std::string marker = bin / "ran";
  // A program named without extension, and a ".BAT" script found for a bare name.
  kztest::WriteFile(bin / "evprog", "#!/bin/sh\necho prog >> '" + marker + "'\n");
  ::chmod((bin / "evprog").c_str(), 0755);
  kztest::WriteFile(bin / "job.BAT", "echo bat >> '" + marker + "'\n");
  FakeClock clock("2026-04-15T12:00:00");
  struct Case {
    uint8_t kind;
    std::string command, logged, ran;
  } cases[] = {
      {3, bin / "evprog", "Subprocess Complete", "prog\n"},
      {3, bin / "job", "Subprocess Complete", "bat\n"},
      {3, bin / "none", "! Subprocess Not Found: " + (bin / "none.BAT"), ""},
      {3, "", "Subprocess Not Defined", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove(marker);
    TEventRec ev = Ev(1, 0, 86399, c.kind);
    ev.Command = c.command;
    Save({ev});
    rec.StartedWindows.clear();  // each start here stands for a window of its own
    SelectAndStartEvents(rec);
    EXPECT_TRUE(Logged(c.logged)) << Logs();
    EXPECT_EQ(c.ran, fs::exists(marker) ? kztest::ReadFile(marker) : "");
  }
  // Kind 2 does not wait: the start is logged, the program runs on its own.
  fs::remove(marker);
  TEventRec ev = Ev(1, 0, 86399, 2);
  ev.Command = bin / "evprog";
  Save({ev});
  rec.StartedWindows.clear();  // each start here stands for a window of its own
  SelectAndStartEvents(rec);
  EXPECT_TRUE(Logged("Start Subprocess/Nowait: " + (bin / "evprog"))) << Logs();
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i) usleep(10000);  // up to 30 s: a loaded machine
  EXPECT_TRUE(fs::exists(marker)) << Logs();
}

TEST_F(LineEvents, EventLogLines) {
  FakeClock clock("2026-04-15T12:34:56");
  TEventRec cur = Ev(1, 0, 86399);
  cur.Title = std::string(25, 'C');
  TEventRec next = Ev(2, 0, 86399);
  next.Title = "Night mail";
  ASSERT_TRUE(WriteEventLog(3, cur, next));
  ASSERT_TRUE(WriteEventLog(3, next, cur));
  const std::string log = kztest::ReadFile(tmp / "KZEVT3.LOG");
  EXPECT_EQ("04/15/26 12:34:56 CURRENT: " + std::string(25, 'C') + "\r\n04/15/26 12:34:56 NEXT   : Night mail\r\n\r\n" +
                "04/15/26 12:34:56 CURRENT: Night mail\r\n04/15/26 12:34:56 NEXT   : " + std::string(25, 'C') +
                "\r\n\r\n",
            log);
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 56u) << line;  // 55 and the CR
}

TEST_F(LineEvents, ProcessRequests) {
  kztest::TempDir bin;
  const std::string marker = bin / "ran";
  kztest::WriteFile(bin / "req.BAT", "echo req >> '" + marker + "'\n");
  kztest::WriteFile(bin / "TRIGGER", "");
  kztest::WriteFile(bin / "DONE", "");
  TProcessRequest req{};
  req.Pending = 1;
  req.Command = bin / "req";
  req.TriggerFile = bin / "TRIGGER";
  req.Wait = 1;
  req.WaitFile = bin / "DONE";
  SetProcessRequest(rec, req);
  EXPECT_EQ(1, RunProcessRequest(1, rec));
  EXPECT_EQ("req\n", kztest::ReadFile(marker));
  EXPECT_FALSE(fs::exists(bin / "TRIGGER"));
  TProcessRequest after = GetProcessRequest(rec);
  EXPECT_FALSE(after.Pending);
  EXPECT_FALSE(after.Running);
  EXPECT_TRUE(after.Succeeded);
  // Not pending: nothing runs.
  EXPECT_EQ(1, RunProcessRequest(1, rec));
  EXPECT_EQ("req\n", kztest::ReadFile(marker));
  // A missing command, and a script without the script library.
  req.Command = bin / "gone";
  req.WaitFile = "";
  SetProcessRequest(rec, req);
  RunProcessRequest(1, rec);
  EXPECT_TRUE(Logged("! Process Not Found: " + (bin / "gone.BAT"))) << Logs();
  kztest::WriteFile(bin / "RUN.KZC", "script\n");
  req.Command = bin / "RUN.KZC";
  SetProcessRequest(rec, req);
  RunProcessRequest(1, rec);
  EXPECT_FALSE(GetProcessRequest(rec).Succeeded);
  // A wait file that never comes ends on a stop.
  req.Command = "";
  req.WaitFile = bin / "NEVER";
  SetProcessRequest(rec, req);
  rec.TerminateThread = true;
  EXPECT_EQ(1, RunProcessRequest(1, rec));
  rec.TerminateThread = false;
}

TEST_F(LineEvents, TrimNodeLogsKeepsRecentRuns) {
  ClearLineArray();
  TNodeRec& line = LineRec(1);
  line.LogFileName = tmp / "KZW1.LOG";
  line.LogTrimDays = 2;
  LineCount = 1;
  kztest::WriteFile(line.LogFileName, "\r\n" + std::string(65, '-') + " 01/01/20\r\n10:00:00 old\r\n");
  TrimNodeLogs();
  const std::string log = kztest::ReadFile(line.LogFileName);
  EXPECT_EQ(std::string::npos, log.find("old"));
  EXPECT_NE(std::string::npos, log.find(std::string(65, '-')));
  ClearLineArray();
}

TEST_F(LineEvents, MailerEventQueuesItsPolls) {
  FakeClock clock("2026-04-15T12:00:00");
  TPollDefRec def{};
  def.Addr = TFtnAddr{2, 5020, 10, 0};
  def.EventNr = 1;
  TPollDefRec other = def;
  other.Addr = TFtnAddr{2, 5020, 20, 0};
  other.EventNr = 2;
  ftntest::WriteEntries(sys / kPollDefFile, std::vector<TPollDefRec>{def, other});
  Save({Ev(1, 0, 86399, 1), Ev(2, 0, 1 * H, 1)});
  rec.StartedWindows.clear();  // each start here stands for a window of its own
  SelectAndStartEvents(rec);
  auto q = ftntest::ReadEntries<TPollQueRec>(sys / kPollQueueFile);
  ASSERT_EQ(1u, q.size());
  EXPECT_EQ(10, q[0].Addr.node);
  // A program event queues nothing.
  fs::remove(sys / kPollQueueFile);
  Save({Ev(1, 0, 86399, 2)});
  rec.StartedWindows.clear();  // each start here stands for a window of its own
  SelectAndStartEvents(rec);
  EXPECT_FALSE(fs::exists(sys / kPollQueueFile));
}

// A Once event is selected again at the next step; any other leaves the
// selection to the event timer.
TEST_F(LineEvents, OnceEventSelectsAgainAtOnce) {
  FakeClock clock("2026-04-15T12:00:00");
  for (const int32_t flags : {int32_t{kEvOnce}, int32_t{0}}) {
    SCOPED_TRACE(flags);
    Save({Ev(1, 0, 86399, 4, flags)});
    TLineThreadVars v;
    rec.State = nsSelectEvents;
    NodeLineStep(rec, v);
    const bool once = flags == kEvOnce;
    EXPECT_EQ(once ? nsSelectEvents : nsReinit, rec.State);
    EXPECT_EQ(once, RemainingTicks(rec.EventCheckTimer) <= 0);
  }
}

/*
 * Keeps a mailer line in step with its event schedule and runs the programs that events and
 * process requests ask for. SelectAndStartEvents drives an event change: SelectEvents picks the
 * current and next event, arms the timers and derives the session settings, and then the new
 * event's jobs run once per window. EventClockChanged compares the clock with the zone offset and
 * step count stored at that selection, so it has nothing to say before the first one.
 * RunProcessRequest handles a request kept as raw bytes in the line record and shares the program
 * search, the script call and the port release with the events. The state lives in TNodeRec, and
 * output for the operator goes through its LineSink, which may be null.
 */
#include "mailer/lineevents.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/aptimer.h"
#include "common/execlib.h"
#include "common/fiolib.h"
#include "common/semalib.h"
#include "common/tpdate.h"
#include "ftn/kzquelib.h"
#include "ftn/polllib.h"
#include "ftn/routelib.h"
#include "mailer/comlib.h"
#include "mailer/frontapi.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/linethread.h"
#include "mailer/modemlib.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/process.h"

namespace {

constexpr int32_t kDaySecs = 86400;
// How often a waiting line looks whether the clock or its zone changed.
constexpr int32_t kClockCheckSecs = 10;

void Log(TNodeRec& rec, uint32_t colour, const std::string& text) {
  if (rec.LineSink != nullptr) rec.LineSink->LogLine(kLogWindowAndFile, colour, text);
}

void Status(TNodeRec& rec, const std::string& text) {
  if (rec.LineSink != nullptr) rec.LineSink->StatusText(0, text);
}

std::string SemaDir(const TNodeRec& rec) { return rec.Cfg.SemaphorePath.str(); }

// Wraps any value into one day first, so 86400 gives "00:00" and -60 gives "23:59"; seconds are
// cut off, not rounded. The wrap also keeps the text within the buffer.
std::string HhMm(int32_t secs) {
  char buf[8];
  secs = ((secs % kDaySecs) + kDaySecs) % kDaySecs;
  std::snprintf(buf, sizeof buf, "%02d:%02d", secs / 3600, secs / 60 % 60);
  return buf;
}

// A trailing dot counts as an extension: neither "RUN." nor "RUN.1" gets ".BAT" added by the
// callers.
bool HasExtension(const std::string& name) {
  return std::filesystem::path(name).has_extension();
}

bool IsScriptFile(const std::string& name) {
  std::string ext = std::filesystem::path(name).extension().string();
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext == ".KZC";
}

// A file of the semaphore directory whose name starts with PREFIX (case ignored).
bool SemaphoreLike(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec);
  // A directory that cannot be read counts as holding no semaphore, so WaitForScanner goes on at
  // once instead of using up its time.
  if (ec) return false;
  for (const auto& e : it) {
    const std::string n = e.path().filename().string();
    if (n.size() >= prefix.size() && strncasecmp(n.c_str(), prefix.c_str(), prefix.size()) == 0) return true;
  }
  return false;
}

// Waits up to SECS while a "$NAME.*" semaphore exists; false when the line was stopped.
bool WaitForScanner(TNodeRec& rec, int32_t secs, const std::string& text, const std::string& prefix) {
  if (secs <= 0) return true;
  Status(rec, text);
  Log(rec, kColAqua, text);
  // One directory scan per second. Running out of time is not a failure: the result is still true
  // and the event goes on, while false is kept for a line that is stopping.
  for (int32_t waited = 0; waited < secs && SemaphoreLike(SemaDir(rec), prefix); ++waited) {
    if (rec.Stopping()) return false;
    rec.LineSleep(1000);
  }
  return !rec.Stopping();
}

// Sends the off-hook command and waits up to 5 seconds for "OK".
void ModemOffHook(TNodeRec& rec) {
  const std::string cmd = rec.Cfg.ModemOffHook.str();
  if (cmd.empty() || rec.Port == nullptr) return;
  SendModemString(rec.Port, cmd);
  WaitForPortString(rec.Port, "OK", 5, false);
}

// Runs PATH (found by FindEventProgram): a ".KZC" goes to the script library.
// 0 or the error of the start.
int32_t RunFound(TNodeRec& rec, const std::string& path, bool wait, bool minimised) {
  if (IsScriptFile(path)) {
    // The script gets a copy of the request bytes, so nothing it writes there reaches the line's
    // own request.
    std::array<uint8_t, 826> req = rec.ProcessRequest;
    int32_t rc = ProcessKZCScript(path, rec.HostNode, req.data());
    if (rc == kScriptNotInstalled) Log(rec, kColRed, "! Script library not installed: " + path);
    // Callers treat 0 as success and log other values as an error number; a negative script result
    // is folded into 2.
    return rc == 0 ? 0 : (rc < 0 ? 2 : rc);
  }
  TRunProcess proc;
  const int32_t rc = ExecArgs(proc, {path}, wait, false, minimised ? 7 : 10);
  proc.Destroy();
  return rc;
}

void RunEventProgram(TNodeRec& rec, int32_t flags) {
  const std::string name = rec.CurEvent.Command.str();
  if (name.empty()) {
    Log(rec, kColRed, "Subprocess Not Defined");
    return;
  }
  const bool wait = rec.CurEvent.Kind == 3;
  const std::string path = FindEventProgram(name);
  const std::string shown = !path.empty() ? path : HasExtension(name) ? name : name + ".BAT";
  rec.ActivityText = std::string("Start Subprocess") + (wait ? "/Wait: " : "/Nowait: ") + shown;
  Log(rec, kColAqua, rec.ActivityText);
  rec.StateTime = static_cast<double>(plat::UnixNow());
  // Published before the start, because a Kind 3 event holds this thread until the program ends
  // and the row would otherwise show the old activity all that time.
  rec.PublishRow();
  if (path.empty()) {
    Log(rec, kColRed, "! Subprocess Not Found: " + shown);
    return;
  }
  const int32_t rc = RunFound(rec, path, wait, (flags & kEvMinimised) != 0);
  if (rc != 0) {
    Log(rec, kColRed, "! Error " + std::to_string(rc) + " running " + path);
  } else if (wait) {
    Log(rec, kColAqua, "Subprocess Complete");
  }
}

// True the first time the current event's window is started on this line
// (and remembered); the event 0 that stands in while no event is current
// starts again after any other event and on each new day.
bool FirstStartInWindow(TNodeRec& rec) {
  const TNodeRec::TEventWindow& w = rec.CurWindow;
  auto& started = rec.StartedWindows;
  // Windows that began two days ago or more cannot come back.
  std::erase_if(started, [&](const TNodeRec::TEventWindow& s) { return s.Day + 2 <= w.Day; });
  const bool seen = std::find(started.begin(), started.end(), w) != started.end();
  // A stand-in start counts only until another window starts.
  std::erase_if(started, [](const TNodeRec::TEventWindow& s) { return s.Fallback; });
  if (seen) {
    if (w.Fallback) started.push_back(w);
    return false;
  }
  started.push_back(w);
  return true;
}

}  // namespace

// True when the zone offset or the count of clock steps differs from what SelectEvents stored. It
// looks at most once per kClockCheckSecs and does not store the new values, so it reports the
// change again at each later check until the events are selected anew.
bool EventClockChanged(TNodeRec& rec) {
  if (!rec.EventsSelected || !TimerExpired(rec.EventClockTimer)) return false;
  NewTimerSecs(rec.EventClockTimer, kClockCheckSecs);
  // A zone changed by the operator is read again here.
  tzset();
  const long offset = plat::LocalNow().tm_gmtoff;
  return offset != rec.EventZoneOffset || plat::WallClockSteps() != rec.EventClockSteps;
}

// The request is held as bytes and copied in and out whole; a change to the returned struct has no
// effect on the line until SetProcessRequest stores it.
TProcessRequest GetProcessRequest(const TNodeRec& rec) {
  TProcessRequest r;
  std::memcpy(&r, rec.ProcessRequest.data(), sizeof r);
  return r;
}

void SetProcessRequest(TNodeRec& rec, const TProcessRequest& req) {
  std::memcpy(rec.ProcessRequest.data(), &req, sizeof req);
}

std::string FindEventProgram(const std::string& name) {
  if (name.empty()) return {};
  if (IsScriptFile(name)) {
    // Scripts are read by the script library, never run: any regular file.
    std::error_code ec;
    return std::filesystem::is_regular_file(name, ec) ? name : std::string();
  }
  const plat::ProgramSearch search = ExecSearch();
  if (auto p = plat::FindProgram(name, search)) return *p;
  if (!HasExtension(name))
    if (auto p = plat::FindProgram(name + ".BAT", search)) return *p;
  return {};
}

// The record drops the port before the port is closed, so it never points to a closed one. Calling
// this with no open port does nothing.
void ReleaseLinePort(TNodeRec& rec) {
  TPortRec* port = rec.Port;
  if (port == nullptr) return;
  rec.SetPort(nullptr);
  ClosePort(port);
}

std::string EventLabelText(const TEventRec& ev) {
  return HhMm(ev.RunStart) + " " + HhMm(ev.RunEnd) + " [" + std::to_string(ev.EventNr) + "] " + ev.Title.str();
}

void ShowCurrentEvent(TNodeRec& rec) {
  if (rec.LineSink != nullptr) rec.LineSink->CurrentEvent(EventLabelText(rec.CurEvent));
}

void ShowNextEvent(TNodeRec& rec) {
  if (rec.LineSink != nullptr) rec.LineSink->NextEventLabel(EventLabelText(rec.NextEvent));
}

void ClearEventLabels(TNodeRec& rec) {
  if (rec.LineSink == nullptr) return;
  rec.LineSink->CurrentEvent("");
  rec.LineSink->NextEventLabel("");
}

// Expects CurEvent, NextEvent and DefaultEvent to be set already, so SelectEvents calls it last.
// File requests and pickup need both the configuration and the event flag; a flag alone cannot
// turn them on.
void ApplyEventSettings(TNodeRec& rec) {
  const int32_t f = rec.CurEvent.Flags;
  const bool freqs = rec.Cfg.AllowFileRequests != 0;
  rec.MailerOnly = (f & kEvNoHuman) != 0;
  rec.FreqAllowed = freqs && (f & kEvFreq) != 0;
  rec.PickUpMail = freqs && (f & kEvPickUp) != 0;
  rec.TossInSession = (f & kEvToss) != 0;
  rec.RingBeep = (f & kEvMusic) != 0;
  rec.NoAnswer = (f & kEvNoAnswer) != 0;
  rec.FaxAllowed = (f & kEvNoFax) == 0 && rec.FaxRecMode > 0;
  rec.NextEventSlides = rec.NextEvent.Slide != 0;
  rec.SendEchoMail = (f & kEvNoEchos) == 0;
  rec.SendAttaches = (f & kEvNoFAT) == 0;
  rec.PresentAkas = (f & kEvNoAkas) == 0 && rec.Cfg.PresentAkas != 0;

  // The mailer event's limits; a zero redial limit falls back to event 0,
  // whose own zeros took the configuration's, so no poll is refused for a 0.
  const TEventRec& def = rec.DefaultEvent;
  const bool mailer = rec.CurEvent.Kind == 1;
  const TEventRec& src = mailer ? rec.CurEvent : def;
  rec.MinConnectRate = src.MinRate;
  rec.PollCostMin = src.MinCost;
  rec.PollCostMax = src.MaxCost;
  rec.UnreliableLimit = src.UnreliableLimit;
  // Only a mailer event (Kind 1) can override event 0, and only with a value other than zero. With
  // BusyRedials 4 in event 0, a mailer event with 0 gets 4, one with 8 gets 8, and a Kind 2 event
  // with 8 still gets 4.
  auto limit = [&](uint16_t TEventRec::*field) {
    return (mailer && rec.CurEvent.*field != 0) ? rec.CurEvent.*field : def.*field;
  };
  rec.MaxBusy = limit(&TEventRec::BusyRedials);
  rec.MaxNoConnect = limit(&TEventRec::TimeoutRedials);
  rec.MaxSessionErrors = limit(&TEventRec::BadConnRedials);
  if (rec.MaxNoConnect == 0) rec.MaxNoConnect = 3;
  if (rec.MaxSessionErrors == 0) rec.MaxSessionErrors = 2;
  if (rec.MaxBusy == 0) rec.MaxBusy = 6;
  // The sum lets each kind of failure reach its own limit; with the three fallbacks above it is 6
  // + 2 + 3 = 11.
  rec.MaxDialTries = static_cast<uint16_t>(rec.MaxBusy + rec.MaxSessionErrors + rec.MaxNoConnect);
}

// Event 0 is built from the configuration first, so a usable default remains when its stored
// record cannot be read or carries another number. That default then stands in for the current
// event, the next event or both when the schedule names none.
void SelectEvents(TNodeRec& rec) {
  InitEventRec(0, rec.DefaultEvent, rec.Cfg);
  TEventRec zero;
  if (ReadEventRec(0, zero) && zero.EventNr == 0) rec.DefaultEvent = zero;
  if (rec.DefaultEvent.BusyRedials == 0) rec.DefaultEvent.BusyRedials = rec.Cfg.BusyLimit;
  if (rec.DefaultEvent.TimeoutRedials == 0) rec.DefaultEvent.TimeoutRedials = rec.Cfg.DialFailLimit;

  const int16_t line = static_cast<int16_t>(rec.HostNode);
  const bool fallback = !GetCurrentEvent(line, rec.CurEvent);
  if (fallback) rec.CurEvent = rec.DefaultEvent;
  ShowCurrentEvent(rec);
  rec.LogTrimDays.store(rec.CurEvent.TrimDays);

  // The end as a moment of real time: the local day and second it reads,
  // across a change to or from daylight time as the clock does it.
  const int64_t now = plat::UnixNow();
  const std::tm tm = plat::LocalTimeOf(now);
  const TDayNum today = DayNumOf(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  const int32_t minute = RoundTimeToMinute(JoinSeconds(tm.tm_hour, tm.tm_min, tm.tm_sec), true);
  const int32_t end = rec.CurEvent.RunEnd;
  int64_t endAt;
  if (end == 86399) {
    endAt = LocalWallInstant(today, kDaySecs, now);  // the end of the day: midnight
  } else {
    // The selection compares whole minutes, so the event is current until the
    // minute after its end has begun; a window that runs over midnight ends tomorrow.
    endAt = LocalWallInstant(end > minute ? today : static_cast<TDayNum>(today + 1), end, now) + 60;
  }
  // A current event never gets a timer of 0 or less, which would select it
  // again at once.
  const int32_t left = static_cast<int32_t>(std::clamp<int64_t>(endAt - now, 1, INT32_MAX));
  rec.EventEndSecs = left;
  rec.EventCheckSecs = left;
  rec.CurWindow.EventNr = rec.CurEvent.EventNr;
  rec.CurWindow.Fallback = fallback;
  rec.CurWindow.Start = fallback ? 0 : rec.CurEvent.RunStart;
  // The window belongs to the day it began. For one from 22:00 to 06:00, a selection at 01:00
  // finds RunStart 79200 above 3600 and takes yesterday, the same day as a selection at 23:00, so
  // FirstStartInWindow does not start it again after midnight.
  rec.CurWindow.Day = (fallback || rec.CurEvent.RunStart <= minute) ? today : static_cast<TDayNum>(today - 1);
  rec.EventZoneOffset = tm.tm_gmtoff;
  rec.EventClockSteps = plat::WallClockSteps();
  NewTimerSecs(rec.EventClockTimer, kClockCheckSecs);
  rec.EventsSelected = true;

  rec.NextEvent = rec.DefaultEvent;
  TEventRec next;
  if (GetNextEvent(line, static_cast<int16_t>(rec.CurEvent.EventNr), next)) {
    rec.NextEvent = next;
    ShowNextEvent(rec);
    // The next event may begin before the current one ends. With 3600 seconds left and a start in
    // 900, both timers are set to 900; a start later than the end leaves the check timer at the
    // current event's end.
    rec.EventEndSecs = SecsToEventStart(rec.EventEndSecs, next);
    if (rec.EventEndSecs < rec.EventCheckSecs) rec.EventCheckSecs = rec.EventEndSecs;
  }
  NewTimerSecs(rec.EventCheckTimer, rec.EventCheckSecs);
  NewTimerSecs(rec.EventEndTimer, rec.EventEndSecs);
  ApplyEventSettings(rec);
}

std::string EventLogName(int32_t hostNode) { return "KZEVT" + std::to_string(hostNode) + ".LOG"; }

bool WriteEventLog(int32_t hostNode, const TEventRec& cur, const TEventRec& next) {
  std::tm tm = plat::LocalNow();
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &tm);
  auto line = [&](const char* label, const TEventRec& ev) {
    std::string s = std::string(stamp) + label + ev.Title.str();
    // Stamp and label take 17 + 10 characters, which leaves 28 for the title; the line end is
    // added after the cut.
    if (s.size() > 55) s.resize(55);
    return s + "\r\n";
  };
  const std::string text = line(" CURRENT: ", cur) + line(" NEXT   : ", next) + "\r\n";
  plat::File f;
  if (OpenLockedFile(f, EventLogName(hostNode), true, true) != 0) return false;
  bool ok = f.Seek(0, plat::SeekFrom::End) == 0 && f.Write(text.data(), text.size()) == 0;
  // The close stands first so that it runs even after a failed write; the other way round, the
  // file would stay open and locked.
  return CloseLockedFile(f, true) == 0 && ok;
}

// Trims the logs of all lines, each by the days its own current event set, not by those of the
// event that asked for it.
void TrimNodeLogs() {
  const int lines = LineCount.load();
  for (int i = 1; i <= lines && i <= kMaxLines; ++i) {
    TNodeRec& line = LineRec(i);
    const std::string& log = line.LogFileName;
    if (log.empty()) continue;
    TrimLineLog(log, line.LogTrimDays.load(), 0);
    WrtLogSeparator(log);
  }
}

// Labels are cleared first because SelectEvents writes the next one only when there is a next
// event. Timers, settings and labels are renewed at each call, but the jobs after the window check
// run only at the first start. Their order matters: the modem command needs the port that FreePort
// gives up.
void SelectAndStartEvents(TNodeRec& rec) {
  ClearEventLabels(rec);
  SelectEvents(rec);
  WriteEventLog(rec.HostNode, rec.CurEvent, rec.NextEvent);
  TEventRec& ev = rec.CurEvent;
  const int32_t f = ev.Flags;
  const std::string sema = SemaDir(rec);

  rec.ActivityText = "EVENT: " + ev.Title.str().substr(0, 32);
  Log(rec, kColWhite, rec.ActivityText);
  if (rec.LineSink != nullptr) rec.LineSink->RowText(4, rec.ActivityText);
  SetHostNodeStatus(rec, false, 0, "KZ " + rec.ActivityText);
  Log(rec, kColAqua, "Flags: " + EventFlagsToStr(f));

  // Reached, for example, when a changed clock or zone led to a new selection inside the same
  // window; running the jobs again would repeat signals, polls and programs.
  if (!FirstStartInWindow(rec)) {
    if (rec.VerboseLog) Log(rec, kColAqua, "Event already started in this window");
    return;
  }

  // Polls that waited for their files are called again in the new event.
  if (!rec.PollWaits.empty()) {
    Log(rec, kColAqua, "Waiting Polls Released");
    rec.PollWaits.clear();
  }
  rec.DialLimitSaid.clear();  // the new event's limits hold; each poll past them is said again
  ev.LastRunTime = NowSeconds();
  ev.LastRunDate = TodayNum();
  if (ev.EventNr != 0 || ev.Active) WriteEventRec(ev);

  if ((f & kEvModemCommand) && !rec.Cfg.ModemOffHook.str().empty()) {
    rec.MakeBusyRequest = false;
    ModemOffHook(rec);
  }
  if (ev.FreePort) {
    ReleaseLinePort(rec);
    rec.ReopenPort = true;
    Log(rec, kColAqua, "Port Released");
    Status(rec, "Port Released/Node Idle");
  }
  if (f & kEvTrimLogs) {
    Log(rec, kColAqua, "Trimming Logs");
    if (!WriteSemaphoreText(sema, 0, "TRIMLOG", std::to_string(ev.TrimDays)))
      Log(rec, kColRed, "! Cannot write " + SemaphoreFileName(sema, 0, "TRIMLOG"));
    TrimNodeLogs();
  }
  if (f & kEvPackBundles) {
    const std::string out = rec.Cfg.EchoOutPath.str();
    PackMailQue(out, "", false);
    Log(rec, kColAqua, "Bundle Queue Packed");
    if (rec.Cfg.BundleAgeDays > 0 && KillOldMailQue(out, rec.Cfg.BundleAgeDays) == 0)
      Log(rec, kColAqua, "Old Bundles Killed");
  }
  if (f & kEvPackPolls) {
    PackPollQue("", false);
    Log(rec, kColAqua, "Poll Queue Packed");
  }
  if (f & kEvPackAttaches) {
    PackFatQue("", false);
    Log(rec, kColAqua, "Tic Queue Packed");
  }
  if ((f & kEvReset) && ResetPollQue("", false)) Log(rec, kColAqua, "Exhausted Dials Cleared");
  auto signal = [&](const char* name) {
    if (!WriteSemaphore(sema, 0, name)) Log(rec, kColRed, "! Cannot write " + SemaphoreFileName(sema, 0, name));
  };
  if (f & kEvAreaFixNotify) {
    Log(rec, kColAqua, "Sending Areafix Notification Signal");
    signal("ANOTIFY");
  }
  if (f & kEvFileFixNotify) {
    Log(rec, kColAqua, "Sending Filefix Notification Signal");
    signal("FNOTIFY");
  }
  if (f & kEvPostMsg) signal("POSTMSG");
  if (f & kEvScan) {
    signal("SCAN");
    signal("NET");
    // With this file present neither scanner is waited for. A false result means the line is
    // stopping, so the routing, the program and the shutdown signal below are skipped too.
    if (!std::filesystem::exists(std::filesystem::path(sema.empty() ? "." : sema) / "KZECHO.DWN")) {
      if (!WaitForScanner(rec, rec.NetScanWaitSecs, "Waiting for Netmail Scanner to complete...", "$NET."))
        return;
      if (!WaitForScanner(rec, rec.EchoScanWaitSecs, "Waiting for Echo Scanner to complete...", "$SCAN."))
        return;
    }
  }
  if (ev.Kind == 1) {
    // Routing comes after the scanner waits and before the polls are queued, and the polls carry
    // this event's own cost limits.
    TNetRouter router;
    router.RouteNetQue(rec.Cfg.MaxRouteCost, rec.Cfg.NodeListPath.str(), rec.Cfg.MainAddr);
    TPollLine pl;
    pl.Line = static_cast<int16_t>(rec.HostNode);
    pl.MinCost = ev.MinCost;
    pl.MaxCost = ev.MaxCost;
    pl.EventFlags = ev.Flags;
    pl.Cfg = &rec.Cfg;
    PollQueueFromEvent(pl, ev);
  } else if (ev.Kind == 2 || ev.Kind == 3) {
    RunEventProgram(rec, f);
  }
  // Comes last, so a program that is waited for has ended before the shutdown is signalled.
  if (ev.ShutDown) {
    Log(rec, kColRed, "! Event Critical Shutdown Requested");
    signal("EXIT.ALL");
  }
}

// Serves a pending request once and hands RESULT back unchanged. Pending is cleared and Running
// set in the record before any work, so a call made meanwhile returns at the check above; the
// final state is stored only at the end.
int16_t RunProcessRequest(int16_t result, TNodeRec& rec) {
  TProcessRequest req = GetProcessRequest(rec);
  if (!req.Pending || req.Running) return result;
  req.Pending = 0;
  req.Running = 1;
  req.Succeeded = 1;
  SetProcessRequest(rec, req);

  const std::string trigger = req.TriggerFile.str();
  if (!trigger.empty()) {
    std::error_code ec;
    // A trigger file that is already gone is no error here; a failed delete is logged and the
    // request still runs.
    std::filesystem::remove(trigger, ec);
    if (ec) Log(rec, kColRed, "! Cannot delete " + trigger + ": " + ec.message());
  }
  // The off-hook command is only an alternative to the release, since without a port there is no
  // modem to send it to.
  if (req.FreePort) {
    ReleaseLinePort(rec);
    rec.ReopenPort = true;
    Log(rec, kColAqua, "Port Released");
    Status(rec, "Port Released");
  } else if (req.ModemBusy) {
    ModemOffHook(rec);
  }
  const std::string cmd = req.Command.str();
  if (!cmd.empty()) {
    const std::string shown = HasExtension(cmd) ? cmd : cmd + ".BAT";
    const std::string path = FindEventProgram(cmd);
    if (path.empty()) {
      Log(rec, kColRed, "! Process Not Found: " + shown);
    } else {
      const int32_t rc = RunFound(rec, path, req.Wait != 0, req.Minimised != 0);
      req.Succeeded = rc == 0;
      if (rc != 0) {
        char buf[300];
        std::snprintf(buf, sizeof buf, "! Error (%d) Running %s ", rc, path.c_str());
        Log(rec, kColRed, buf);
      }
    }
  }
  // This wait has no time limit; it ends when the file appears or the line is stopped, and the
  // request counts as running until then.
  const std::string waitFile = req.WaitFile.str();
  while (!waitFile.empty() && !rec.Stopping() && !std::filesystem::exists(waitFile)) rec.LineSleep(250);
  req.Pending = 0;
  req.Running = 0;
  SetProcessRequest(rec, req);
  rec.ProcessPending.store(false);
  return result;
}

// lineevents: the line's event engine. A line works under an event of the
// schedule (KZEVTS.DAT): the event says whether calls are answered, whether
// humans reach the host, what is sent and which polls are served, and what
// housekeeping starts when it begins. The line thread runs SelectAndStartEvents
// whenever the event timers run out; the same unit runs the line's process
// requests and keeps the per-line event log KZEVT<n>.LOG.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/strlib.h"
#include "ftn/eventlib.h"

struct TNodeRec;

// Event flag bits acted on at an event's start (beside those of eventlib).
enum : int32_t {
  kEvModemCommand = 0x8000,
  kEvPackBundles = 0x10000,
  kEvPackPolls = 0x20000,
  kEvPackAttaches = 0x40000,
  kEvMinimised = 0x80000,
  kEvPostMsg = 0x100000,
};

#pragma pack(push, 1)
// A line's process request (the dispatcher's file-semaphore jobs), 826 bytes.
struct TProcessRequest {
  uint8_t Pending;           // 0: a request waits to be run
  uint8_t Running;           // 1
  uint8_t Succeeded;         // 2: the program started
  ShortStr<50> Title;        // 3: shown while it runs
  ShortStr<255> Command;     // 54: program, batch file or script
  ShortStr<255> TriggerFile; // 310: deleted when the request starts; empty keeps it
  uint8_t FreePort;          // 566: close the port first
  uint8_t ModemBusy;         // 567: take the modem off hook first
  uint8_t Minimised;         // 568
  uint8_t Wait;              // 569: wait for the program to end
  ShortStr<255> WaitFile;    // 570: after the run, wait until it exists
};
static_assert(sizeof(TProcessRequest) == 826);
static_assert(offsetof(TProcessRequest, Title) == 3);
static_assert(offsetof(TProcessRequest, Command) == 54);
static_assert(offsetof(TProcessRequest, TriggerFile) == 310);
static_assert(offsetof(TProcessRequest, FreePort) == 566);
static_assert(offsetof(TProcessRequest, ModemBusy) == 567);
static_assert(offsetof(TProcessRequest, Minimised) == 568);
static_assert(offsetof(TProcessRequest, Wait) == 569);
static_assert(offsetof(TProcessRequest, WaitFile) == 570);
#pragma pack(pop)

TProcessRequest GetProcessRequest(const TNodeRec& rec);
void SetProcessRequest(TNodeRec& rec, const TProcessRequest& req);

// Chooses the current and next events, starts the event timers and copies the
// current event's switches into the record. The timers count real seconds to
// the moments the local clock reads the event's end and the next event's
// start (so a change to or from daylight time is counted as the clock makes
// it); a current event never gets a timer of 0 or below.
void SelectEvents(TNodeRec& rec);
// True (at most every few seconds) when the wall clock was set or the local
// zone offset changed since the last selection: the event timers no longer
// hold and the events are to be selected again.
bool EventClockChanged(TNodeRec& rec);
// The current event's switches and limits into the record.
void ApplyEventSettings(TNodeRec& rec);
// SelectEvents, the event log, and the current event's start actions. The
// start actions run once per event window on a line: a second selection in the
// same window (the clock changed, the operator reset the event) logs the event
// and applies its switches only. Ends early, doing nothing more, when the line
// is stopped while it waits for the scanners.
void SelectAndStartEvents(TNodeRec& rec);

// The event labels of the line window: "hh:mm hh:mm [n] title".
std::string EventLabelText(const TEventRec& ev);
void ShowCurrentEvent(TNodeRec& rec);
void ShowNextEvent(TNodeRec& rec);
void ClearEventLabels(TNodeRec& rec);

// "KZEVT" + n + ".LOG" in the current directory.
std::string EventLogName(int32_t hostNode);
// Appends the three lines of an event change to KZEVT<n>.LOG under the file's
// lock; false when the log could not be opened or written.
bool WriteEventLog(int32_t hostNode, const TEventRec& cur, const TEventRec& next);

// Runs the line's pending request (nothing when none is pending or one runs);
// answers Result.
int16_t RunProcessRequest(int16_t result, TNodeRec& rec);

// Trims the log of every line to its current event's trim days, each under its
// own lock, and writes a separator into each.
void TrimNodeLogs();

// The program of an event or a request: NAME as given, else NAME.BAT (scripts
// and executables, as the program search finds them); "" when not found.
std::string FindEventProgram(const std::string& name);
// Releases the line's port (nothing when none is open).
void ReleaseLinePort(TNodeRec& rec);

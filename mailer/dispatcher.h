// dispatcher: the controller's dispatcher. Each tick it looks for the EXIT.ALL
// semaphore (which closes the controller and is left in place for the other
// programs), else turns the file semaphores of KZEFSEMA.DAT into process
// requests for the lines: a definition whose trigger file exists hands its
// program to a line, which runs it in its own thread between its steps. It
// also releases poll entries left Locked by a line no process runs.
//
// The dispatcher never writes a running line's fields: it sees a line through
// IDispatchLine, and a request reaches the line through its mailbox. The
// window program (a timer of the main window) and `kzonline --headless` (its
// main loop) drive the same TSemaphoreDispatcher; tests drive it with fake
// lines.
//
//   TSemaphoreDispatcher disp(lines, semaphoreDir, systemDir);
//   every disp.IntervalMs(idleSecs) ms, while !disp.Stopped():
//     if (disp.Tick() == TDispatchTick::ExitAll) close the controller;
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/kzfuncs.h"
#include "mailer/lineevents.h"

// What the dispatcher sees of a line and may do to it.
class IDispatchLine {
 public:
  virtual ~IDispatchLine() = default;
  virtual int32_t HostNode() const = 0;
  // In a session or any other work (LineBusy).
  virtual bool Busy() const = 0;
  // Waiting for a call (state 5).
  virtual bool WaitingForCall() const = 0;
  // A process request was handed to the line and has not ended yet.
  virtual bool RequestQueued() const = 0;
  // Hands a request to the line (through its mailbox).
  virtual void PostRequest(const TProcessRequest& request) = 0;
  // A line of the line's log (window and file).
  virtual void Log(const std::string& text, uint32_t colour) = 0;
};

enum class TDispatchTick {
  Dispatched,  // definitions looked at; the timer runs on
  ExitAll,     // EXIT.ALL seen: every line logged "System Shutdown"; close the controller
  Stopped,     // the dispatcher stopped before (after EXIT.ALL); nothing done
};

// The dispatcher's period: the IDLE seconds of the global configuration, or
// 60 s when they are 0 (or negative), so that EXIT.ALL and the file
// semaphores are still seen.
uint32_t DispatcherIntervalMs(int32_t idleSecs);

class TSemaphoreDispatcher {
 public:
  // Lines in controller order (line 1 first). SemaphoreDir holds EXIT.ALL,
  // SystemDir KZEFSEMA.DAT ("" means the current directory for both).
  TSemaphoreDispatcher(std::vector<IDispatchLine*> lines, std::string semaphoreDir, std::string systemDir);

  // One dispatcher tick (the timer is stopped while it runs).
  TDispatchTick Tick();
  // True when EXIT.ALL (task 0) is a regular file of the semaphore directory;
  // anything else under its name is ignored (logged to the lines once).
  bool ExitAllPending() const;
  // Looks at every definition of KZEFSEMA.DAT and posts the requests;
  // answers how many were posted. A file that cannot be opened posts none.
  int DispatchSemaphoreEvents();
  // Releases the poll entries Locked by lines that no process runs (each
  // tick does); the number released.
  int32_t ReleaseAbandonedPolls();
  // After EXIT.ALL the dispatcher stays stopped.
  bool Stopped() const { return stopped_; }

  // The request a definition gives (Trigger: the file found, handed over
  // when the definition deletes its trigger).
  static TProcessRequest RequestOf(const TEventSemaRec& def, const std::string& trigger);
  // The first regular file (links not followed) of the trigger's directory whose name matches the
  // trigger's name part (wildcards, any case); "" when none.
  static std::string FindTrigger(const std::string& trigger);
  // Every whole record of KZEFSEMA.DAT, read under its lock; a short last
  // record ends the read. False when the file cannot be opened.
  static bool ReadDefinitions(const std::string& fileName, std::vector<TEventSemaRec>& out);

 private:
  IDispatchLine* LineFor(int32_t task);

  std::vector<IDispatchLine*> lines_;
  std::string semaphoreDir_;
  std::string systemDir_;
  bool stopped_ = false;
  mutable std::string ignoredLogged_;  // the non-file EXIT.ALL already logged
  std::set<int32_t> reportedUnknown_;  // nodes reported once per run
  std::set<std::string> reportedLong_;
};

struct TNodeRec;
// A line of the controller as the dispatcher sees it.
class TNodeDispatchLine : public IDispatchLine {
 public:
  explicit TNodeDispatchLine(TNodeRec& rec);
  int32_t HostNode() const override;
  bool Busy() const override;
  bool WaitingForCall() const override;
  // ProcessPending: set when a request is posted, cleared when the line has run it.
  bool RequestQueued() const override;
  void PostRequest(const TProcessRequest& request) override;
  void Log(const std::string& text, uint32_t colour) override;

 private:
  TNodeRec& rec_;
};

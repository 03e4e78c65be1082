/*
 * Turns files that appear in directories into work for the controller's lines. A tick tests for
 * EXIT.ALL first, and only when it is absent reads the definitions, matches their trigger files,
 * picks a line for each and posts a request; then it releases abandoned poll locks. Once EXIT.ALL
 * has been seen, stopped_ keeps later ticks from doing anything. The sets of reported nodes and
 * names outlive a tick, so a lasting problem is logged once. TNodeDispatchLine joins this to a
 * real line record, reading its state and copying requests into its mailbox.
 */
#include "mailer/dispatcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "common/fiolib.h"
#include "common/semalib.h"
#include "mailer/linelog.h"
#include "mailer/linemark.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "platform/files.h"

namespace {

constexpr uint32_t kIdleDispatchMs = 60000;

// An empty directory stays empty, so the file name appended to it is relative to the current
// directory; adding a slash would point at the root instead.
std::string WithSlash(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return dir;
  return dir + "/";
}

}  // namespace

uint32_t DispatcherIntervalMs(int32_t idleSecs) {
  if (idleSecs <= 0) return kIdleDispatchMs;
  return static_cast<uint32_t>(idleSecs) * 1000u;
}

TSemaphoreDispatcher::TSemaphoreDispatcher(std::vector<IDispatchLine*> lines, std::string semaphoreDir,
                                           std::string systemDir)
    : lines_(std::move(lines)), semaphoreDir_(std::move(semaphoreDir)), systemDir_(std::move(systemDir)) {}

bool TSemaphoreDispatcher::ExitAllPending() const {
  std::string ignored;
  const bool exitAll = TestRegularSemaphore(semaphoreDir_, 0, "EXIT.ALL", ignored);
  if (!ignored.empty() && ignored != ignoredLogged_)
    for (IDispatchLine* line : lines_) line->Log("! Semaphore ignored (not a regular file): " + ignored, kColRed);
  // Assigned even when empty: once the odd entry disappears the memory is cleared, and a later
  // reappearance is logged again.
  ignoredLogged_ = ignored;
  return exitAll;
}

TDispatchTick TSemaphoreDispatcher::Tick() {
  if (stopped_) return TDispatchTick::Stopped;
  // Tested before the definitions, so that no new program is handed to a line when the controller
  // is about to close.
  if (ExitAllPending()) {
    // Left in place: the data processor closes on the same file.
    for (IDispatchLine* line : lines_) line->Log("System Shutdown", kColRed);
    stopped_ = true;
    return TDispatchTick::ExitAll;
  }
  DispatchSemaphoreEvents();
  ReleaseAbandonedPolls();
  return TDispatchTick::Dispatched;
}

int32_t TSemaphoreDispatcher::ReleaseAbandonedPolls() {
  // A poll entry Locked by a line that no process runs any more (its kzonline
  // was killed between a session and the poll update) would not be dialled
  // again until that line starts.
  const int32_t released = ReleaseAbandonedPollLocks(systemDir_);
  if (released > 0 && !lines_.empty())
    lines_.front()->Log("! Poll Entries of a Stopped Line Released: " + std::to_string(released), kColRed);
  return released;
}

bool TSemaphoreDispatcher::ReadDefinitions(const std::string& fileName, std::vector<TEventSemaRec>& out) {
  out.clear();
  plat::File f;
  if (OpenLockedFile(f, fileName, true, false) != 0) return false;
  for (;;) {
    TEventSemaRec rec;
    size_t got = 0;
    if (f.Read(&rec, sizeof rec, &got) != 0 || got != sizeof rec) break;
    out.push_back(rec);
  }
  CloseLockedFile(f, true);
  return true;
}

std::string TSemaphoreDispatcher::FindTrigger(const std::string& trigger) {
  const size_t sep = trigger.find_last_of("/\\");
  // The separator stays in the directory part: "in/x*.go" gives directory "in/" and mask "x*.go",
  // so a match is returned as "in/x1.go". A trigger without a separator is searched in "." but
  // returned as the bare name.
  const std::string dir = sep == std::string::npos ? std::string(".") : trigger.substr(0, sep + 1);
  const std::string mask = sep == std::string::npos ? trigger : trigger.substr(sep + 1);
  if (mask.empty()) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {};
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !plat::WildcardMatch(mask, name)) continue;
    const std::string path = sep == std::string::npos ? name : dir + name;
    struct stat st;
    // Links are not followed: only the directory's own regular files trigger.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

TProcessRequest TSemaphoreDispatcher::RequestOf(const TEventSemaRec& def, const std::string& trigger) {
  TProcessRequest req;
  // Clears the whole record, padding included, because PostRequest copies it byte for byte.
  std::memset(static_cast<void*>(&req), 0, sizeof req);
  req.Command = def.Process.str();
  req.Title = def.Comment.size() != 0 ? def.Comment.str() : def.Process.str();
  req.FreePort = def.FreePort;
  req.ModemBusy = def.ModemBusy;
  req.Minimised = def.Minimised;
  req.Wait = def.Wait;
  if (def.DeleteTrigger != 0) req.TriggerFile = trigger;
  req.Pending = 1;
  return req;
}

// A definition naming a task gets that line even when it is busy, or nullptr when no line has the
// number. Task 0 takes the first line that is not busy and waits for a call, else simply the first
// line.
IDispatchLine* TSemaphoreDispatcher::LineFor(int32_t task) {
  if (task != 0) {
    for (IDispatchLine* line : lines_)
      if (line->HostNode() == task) return line;
    return nullptr;
  }
  for (IDispatchLine* line : lines_)
    if (!line->Busy() && line->WaitingForCall()) return line;
  return lines_.empty() ? nullptr : lines_.front();
}

TNodeDispatchLine::TNodeDispatchLine(TNodeRec& rec) : rec_(rec) {}

int32_t TNodeDispatchLine::HostNode() const { return rec_.HostNode; }

// The line writes LineBusy and State plainly from its own thread; these loads
// only look, and a stale value delays a request by one tick at most.
bool TNodeDispatchLine::Busy() const { return std::atomic_ref<bool>(rec_.LineBusy).load(std::memory_order_relaxed); }

bool TNodeDispatchLine::WaitingForCall() const {
  return std::atomic_ref<int16_t>(rec_.State).load(std::memory_order_relaxed) == nsWaiting;
}

bool TNodeDispatchLine::RequestQueued() const { return rec_.ProcessPending.load(); }

void TNodeDispatchLine::PostRequest(const TProcessRequest& request) {
  // The request must fit in these 826 bytes; a larger record would be copied past the end of the
  // array.
  std::array<uint8_t, 826> bytes;
  std::memcpy(bytes.data(), &request, sizeof request);
  rec_.PostProcessRequest(bytes);
}

void TNodeDispatchLine::Log(const std::string& text, uint32_t colour) {
  if (rec_.LineSink != nullptr) rec_.LineSink->LogLine(kLogWindowAndFile, colour, text);
}

int TSemaphoreDispatcher::DispatchSemaphoreEvents() {
  std::vector<TEventSemaRec> defs;
  if (lines_.empty() || !ReadDefinitions(WithSlash(systemDir_) + kEventSemaFile, defs)) return 0;
  std::set<IDispatchLine*> posted;  // one request per line and tick
  int count = 0;
  for (const TEventSemaRec& def : defs) {
    if (def.Inactive != 0 || def.TriggerFile.size() == 0) continue;
    if (def.OnlyWhenLineFree != 0) {
      bool anyFree = false;
      for (IDispatchLine* line : lines_)
        if (!line->Busy()) anyFree = true;
      if (!anyFree) continue;
    }
    const std::string found = FindTrigger(def.TriggerFile.str());
    if (found.empty()) continue;
    const int32_t task = def.Task;
    IDispatchLine* line = LineFor(task);
    if (line == nullptr) {
      if (reportedUnknown_.insert(task).second) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "! File Semaphore for unknown node %d skipped", static_cast<int>(task));
        lines_.front()->Log(buf, kColRed);
      }
      continue;
    }
    // The posted set is needed beside RequestQueued: a line could finish a short request within
    // this tick and look free again. A skipped definition gets its next chance at a later tick.
    if (posted.count(line) != 0 || line->RequestQueued()) continue;
    // Only a trigger to be deleted travels with the request. Names over 255 characters are
    // refused, because a cut name could denote another file.
    if (def.DeleteTrigger != 0 && found.size() > 255) {
      if (reportedLong_.insert(found).second)
        line->Log("! File Semaphore trigger name too long to hand over: " + found.substr(0, 200), kColRed);
      continue;
    }
    line->PostRequest(RequestOf(def, found));
    posted.insert(line);
    ++count;
  }
  return count;
}

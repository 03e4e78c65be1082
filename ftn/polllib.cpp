/*
 * Serialises this process's poll queue work and turns stored poll definitions into queue entries.
 * The short functions take g_pollMu and hand straight on to the queue library. Queueing a system
 * goes through a temporary TQueScanner, and when that declines, the queue file is read back to
 * learn why. An event start walks the definition file and queues its matches the same way.
 */
#include "ftn/polllib.h"

#include <mutex>

#include "common/fiolib.h"
#include "common/qscanlib.h"
#include "ftn/kzquelib.h"

namespace {
// The poll queue lock of this process.
std::mutex g_pollMu;
}  // namespace

bool PollGetNext(TPollLine& line, TPollQueRec& rec) {
  // std::mutex is not recursive: a PassOver callback that calls back into a function taking
  // g_pollMu would lock it twice on one thread.
  std::lock_guard<std::mutex> lock(g_pollMu);
  return PickNextPoll(line.Line, line.MinCost, line.MaxCost, rec, line.MailWaiting,
                      (line.EventFlags & kEvNonCM) != 0, (line.EventFlags & kEvCM) != 0, line.LineKind, line.PassOver);
}

bool PollUpdateEntry(const TPollQueRec& rec) {
  std::lock_guard<std::mutex> lock(g_pollMu);
  return WritePollEntry(rec);
}

bool PollKillNodes(const std::string& addrList) {
  std::lock_guard<std::mutex> lock(g_pollMu);
  return KillPollEntries(addrList);
}

std::string PollQueueSystem(const TKZConfig& cfg, int16_t line, const TFtnAddr& addr, bool mailWaiting, bool immed,
                            bool priority, bool serveFirst) {
  std::lock_guard<std::mutex> lock(g_pollMu);
  TQueScanner scanner(AddBackSlash(SystemDir()), cfg);
  const bool queued = scanner.QueuePoll(line, addr, false, mailWaiting, immed, priority, serveFirst);
  scanner.Destroy();
  if (queued) return {};
  // Not written: queued live already, marked bad, or the file failed.
  const std::string path = AddBackSlash(SystemDir()) + kPollQueueFile;
  plat::File f;
  if (const uint16_t rc = OpenLockedFile(f, path, true, false); rc != 0)
    return "cannot open " + path + ": error " + std::to_string(rc);
  // Stands as the answer when the scan finds no live or bad entry for the address.
  std::string why = "cannot write " + path;
  TPollQueRec rec;
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    // Deleted entries of the address don't end the scan, so a live one further on still counts as
    // success.
    if (!SameAddr(rec.Addr, addr)) continue;
    if ((rec.Flags & (kPollBadNode | kPollBadPwd)) != 0) {
      why = "the system is marked bad in " + path;
      break;
    }
    if (rec.Status != kQueDeleted) {
      why.clear();
      break;
    }
  }
  CloseLockedFile(f, true);
  return why;
}

int32_t PollReleaseStaleLocks(const std::function<bool(const TPollQueRec&)>& stale) {
  std::lock_guard<std::mutex> lock(g_pollMu);
  return ReleaseStalePollLocks(stale);
}

bool PollQueueFromEvent(const TPollLine& line, const TEventRec& event) {
  if (!line.Cfg) return false;
  const std::string sysDir = AddBackSlash(SystemDir());
  plat::File f;
  if (OpenLockedFile(f, sysDir + kPollDefFile, true, false) != 0) return false;
  bool matched = false;
  TPollDefRec def;
  const uint16_t eventNr = event.EventNr;
  for (uint64_t i = 0; ReadQueEntry(f, i, def); ++i) {
    const int16_t dl = def.Line;
    if (def.Inactive != 0 || (dl != -1 && dl != 0 && dl != line.Line) || def.EventNr != eventNr) continue;
    // Set before the NoQueue test, so a definition that queues nothing still makes the result
    // true.
    matched = true;
    if (def.NoQueue) continue;
    TQueScanner scanner(sysDir, *line.Cfg);
    // Passes the definition's own line number, so 0 or -1 is not narrowed to the calling line.
    scanner.QueuePoll(dl, def.Addr, false, def.SendHold != 0, def.IgnoreCost != 0, def.Priority != 0, true);
    scanner.Destroy();
  }
  CloseLockedFile(f, true);
  return matched;
}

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
    matched = true;
    if (def.NoQueue) continue;
    TQueScanner scanner(sysDir, *line.Cfg);
    scanner.QueuePoll(dl, def.Addr, false, def.SendHold != 0, def.IgnoreCost != 0, def.Priority != 0, true);
    scanner.Destroy();
  }
  CloseLockedFile(f, true);
  return matched;
}

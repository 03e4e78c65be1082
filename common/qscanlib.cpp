/*
 * Finds systems that should be called and records them in the poll queue file. Each scan walks one
 * outbound queue, passes its live entries through QueueFromEntry, which drops those on hold or
 * without urgency, and hands the rest to QueuePoll. QueuePoll searches and writes under one file
 * lock, so its duplicate check still holds at the moment of writing. Nodelist data comes through a
 * function object copied from a mutex-guarded global when a scanner is built.
 */
#include "common/qscanlib.h"

#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/datelib.h"
#include "common/fiolib.h"
#include "platform/clock.h"

namespace {

std::mutex g_lookupMu;
TNodelistLookup g_lookup;

constexpr size_t kSysPathMax = 79;

int32_t PollFlagsOf(bool priority, bool immed, bool serveFirst) {
  return (priority ? kPollPriority : 0) | (immed ? kPollImmed : 0) | (serveFirst ? kPollServeFirst : 0);
}

// Scans one queue file read-only with full sharing; Fn(entry) for every entry read.
template <class T, class Fn>
bool ForEachQueued(const std::string& path, Fn fn) {
  plat::File f;
  if (OpenUntypedFile(f, path, 64) != 0) return false;
  T rec;
  // Stops at the first entry that is not read whole, which covers both the end of the file and a
  // cut-off tail.
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) fn(rec);
  CloseUntypedFile(f);
  return true;
}

}  // namespace

void SetNodelistLookup(TNodelistLookup lookup) {
  std::lock_guard<std::mutex> lock(g_lookupMu);
  g_lookup = std::move(lookup);
}

TNodelistLookup GetNodelistLookup() {
  // The binding is copied out under the lock, so callers run it without holding the mutex.
  std::lock_guard<std::mutex> lock(g_lookupMu);
  return g_lookup;
}

int32_t NewPollEntryId(plat::File& queue) {
  std::unordered_set<int32_t> used;
  TPollQueRec rec;
  for (uint64_t i = 0; ReadQueEntry(queue, i, rec); ++i) used.insert(rec.EntryId);
  // With a tick count of 5000 and ids 5000 and 5001 in the file, the result is 5002. The queue has
  // to stay locked until the id is written, or another process could pick the same one.
  int32_t id = static_cast<int32_t>(plat::GetTickCount());
  while (id == 0 || used.count(id)) ++id;
  return id;
}

TQueScanner::TQueScanner(const std::string& sysPath, const TKZConfig& cfg)
    : Lookup(GetNodelistLookup()) {
  SysPath = sysPath.size() > kSysPathMax ? sysPath.substr(0, kSysPathMax) : sysPath;
  SysPath = AddBackSlash(SysPath);
  NodelistPath = cfg.NodeListPath.str();
  MainAddr = cfg.MainAddr;
  PollLineA = static_cast<int16_t>(cfg.CapBit2Line);
  PollLineB = static_cast<int16_t>(cfg.CapBit4Line);
}

bool TQueScanner::QueuePoll(int16_t line, const TFtnAddr& addr, bool updateExisting, bool mailWaiting, bool immed,
                            bool priority, bool serveFirst) {
  if (addr.zone == 0) return false;
  plat::File f;
  if (OpenLockedFile(f, SysPath + kPollQueueFile, true, true) != 0) return false;

  bool result = false;
  bool decided = false;
  TPollQueRec rec;
  // Doubles as the index for an append: 200 bytes give 200 / 98 = 2, so a new entry starts at byte
  // 196 and overwrites the 4-byte tail.
  uint64_t count = QueEntryCount<TPollQueRec>(f);
  for (uint64_t i = 0; i < count && !decided; ++i) {
    if (!ReadQueEntry(f, i, rec)) {
      decided = true;  // unreadable queue: write nothing
      break;
    }
    if (!SameAddr(rec.Addr, addr)) continue;
    // Tested before the status, so a deleted entry that still bears a bad mark blocks the address
    // as well.
    if (rec.Flags & (kPollBadNode | kPollBadPwd)) {
      decided = true;  // a system marked bad waits until the mark is cleared
      break;
    }
    if (rec.Status == kQueDeleted) continue;
    decided = true;
    if (!updateExisting) break;  // already queued
    rec.Line = line;
    rec.QueuedLine = line;
    rec.DialAttempts = 0;
    rec.Cycle58 = rec.Cycle60 = rec.Cycle64 = 0;
    rec.PassOver = 0;
    rec.Flags = PollFlagsOf(priority, immed, serveFirst);
    // The old id is still in the file during the search, so the entry gets a different one.
    rec.EntryId = NewPollEntryId(f);
    rec.MailWaiting = mailWaiting ? 1 : 0;
    rec.QueuedAt = NowDosStamp();
    result = WriteQueEntry(f, i, rec);
  }

  if (!decided) {
    rec = TPollQueRec{};
    rec.Line = line;
    rec.Addr = addr;
    rec.EntryId = NewPollEntryId(f);
    rec.MailWaiting = mailWaiting ? 1 : 0;
    rec.QueuedAt = NowDosStamp();
    rec.Flags = PollFlagsOf(priority, immed, serveFirst);
    TNodelistInfo info;
    if (Lookup && Lookup(NodelistPath, MainAddr.address, AddrToStr(addr), info)) {
      rec.Cost = info.Cost;
      rec.ContinuousMail = (info.Flags & kNodeFlagCM) ? 1 : 0;
      rec.CapBit2 = (info.Caps & kNodeCapBit2) ? 1 : 0;
      if (rec.CapBit2) rec.Line = PollLineA;
      rec.CapBit4 = (info.Caps & kNodeCapBit4) ? 1 : 0;
      // Checked second, so a system with both capabilities (Caps 6) ends up on PollLineB.
      if (rec.CapBit4) rec.Line = PollLineB;
    }
    // Copied after the capability checks, so a reset returns the entry to the line chosen here,
    // not to the caller's.
    rec.QueuedLine = rec.Line;
    result = WriteQueEntry(f, count, rec);
  }
  CloseLockedFile(f, true);
  return result;
}

bool TQueScanner::QueueFromEntry(int16_t line, uint32_t flags, const TFtnAddr& dest, const TFtnAddr& routeTo) {
  if (flags & 1) return false;                   // Hold: the node calls us
  if (!(flags & (1024 | 2))) return false;       // neither Crash nor Immed
  TFtnAddr to = routeTo.zone != 0 ? routeTo : dest;
  // Existing polls are not updated, so ten bundles for one system still make one poll. Flags 2
  // gives Priority and Immed (32 + 64 = 96), flags 1024 Priority alone (32).
  return QueuePoll(line, to, false, false, (flags & 2) != 0, true, false);
}

bool TQueScanner::ScanBundleQueue() {
  if (Verbose) WriteLog("+ Scanning Bundle Database For Polling");
  bool queued = false;
  // A bundle file that cannot be opened gives false, the same as one with nothing to queue.
  ForEachQueued<TMailQueRec>(SysPath + kMailQueueFile, [&](const TMailQueRec& r) {
    if (r.Status != kQueDeleted && QueueFromEntry(r.Line, r.Flags, r.Dest, r.RouteTo)) queued = true;
  });
  return queued;
}

bool TQueScanner::ScanNetmailQueue() {
  if (Verbose) WriteLog("+ Scanning Netmail Database For Polling");
  bool queued = false;
  ForEachQueued<TNetQueRec>(SysPath + kNetQueueFile, [&](const TNetQueRec& r) {
    if (r.Status != kQueDeleted && QueueFromEntry(r.Line, r.Flags, r.Dest, r.RouteTo)) queued = true;
  });
  return queued;
}

bool TQueScanner::ScanAttachQueue() {
  if (Verbose) WriteLog("+ Scanning Attach Database For Polling");
  bool queued = false;
  ForEachQueued<TFatQueRec>(SysPath + kFatQueueFile, [&](const TFatQueRec& r) {
    if (r.Status != kQueDeleted && QueueFromEntry(r.Line, r.Flags, r.Dest, r.RouteTo)) queued = true;
  });
  return queued;
}

/*
 * Edits the poll queue in place and packs the poll, mail and fat queues by rewriting them. The
 * in-place operations open the queue locked, step through its records with ReadQueEntry, put
 * changed ones back at the same index with WriteQueEntry and close it. The packs run through
 * PackQueue, which takes two callbacks: one marks the entries to keep before anything is written,
 * the other deletes files or reports once the new queue has its name. The callbacks share the
 * index of the list as first read, so what the first works out for an entry can be used by the
 * second. Apart from the files, the only shared state is the old-mail hook and the pack observer,
 * both under g_hookMu.
 */
#include "ftn/kzquelib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/fiolib.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/logapi.h"
#include "common/strlib.h"
#include "common/tpdate.h"
#include "ftn/bundlib.h"

namespace {

// Guards the two function objects below. Users copy them out under the lock and call the copy
// after letting go, so a callback may itself install or replace a hook without deadlocking.
std::mutex g_hookMu;
TOldMailHook g_oldMailHook;
std::function<void(QuePackStage)> g_observer;

void Observe(QuePackStage stage) {
  std::function<void(QuePackStage)> obs;
  {
    std::lock_guard<std::mutex> lock(g_hookMu);
    obs = g_observer;
  }
  if (obs) obs(stage);
}

std::string PollQueuePath() { return AddBackSlash(SystemDir()) + kPollQueueFile; }

// Makes the directory entry of a rename durable; a failure here loses nothing
// that a crash of the machine would not also lose, so it is not reported.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Packs the queue DIR/QUEUE (entries of type T) through DIR/WORK. Decide(entries,
// keep) marks the entries to keep; AfterCommit runs once the packed queue is in
// place (the file deletes), still under the queue lock.
template <class T, class Decide, class After>
int32_t PackQueue(const std::string& dir, const char* queue, const char* work, bool checkMark, Decide decide,
                  After afterCommit) {
  const std::string qpath = AddBackSlash(dir) + queue;
  const std::string wpath = AddBackSlash(dir) + work;
  plat::File f;
  // Every failure to open gives this one result, so a queue that does not exist is an error for a
  // pack and not an empty success.
  if (OpenLockedFile(f, qpath, true, false) != 0) return kPackNoQueueFile;
  Observe(QuePackStage::Locked);

  // Every exit after the open goes through here, so the queue lock is released whatever the
  // result.
  auto finish = [&](int32_t rc) {
    CloseLockedFile(f, true);
    return rc;
  };

  uint64_t size = 0;
  // A size that is not a whole number of records fails the pack before anything is touched. An
  // empty queue passes and is rewritten as an empty file.
  if (f.Size(&size) != 0 || size % sizeof(T) != 0) return finish(kPackReadError);
  std::vector<T> entries(size / sizeof(T));
  size_t got = 0;
  if (size > 0 && (f.ReadAt(0, entries.data(), size, &got) != 0 || got != size)) return finish(kPackReadError);
  if (checkMark) {
    // One bad mark stops the pack while the queue is still as it was; no entry is dropped on this
    // ground here.
    for (const T& e : entries) {
      uint16_t mark = e.Mark;
      if (!ValidQueMark(mark)) return finish(kPackCorrupted);
    }
  }

  // Entries start out as dropped, so the decide callback has to set true for each one that must
  // survive.
  std::vector<bool> keep(entries.size(), false);
  decide(entries, keep);

  // The work file is made fresh: a leftover of a killed pack is discarded, and a
  // name planted there (a link) is removed, never written through.
  if (::unlink(wpath.c_str()) != 0 && errno != ENOENT) return finish(kPackNoWorkFile);
  struct stat st;
  // The rename puts a new file in the queue's place, so the old permission bits are carried over
  // to it; 0644 serves only when they cannot be read.
  mode_t mode = (::fstat(f.Fd(), &st) == 0) ? (st.st_mode & 07777) : 0644;
  plat::File w;
  if (w.Open(wpath, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateNew, mode) != 0)
    return finish(kPackNoWorkFile);
  ::fchmod(w.Fd(), mode);  // the umask must not narrow the queue's mode
  std::vector<T> kept;
  kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (keep[i]) kept.push_back(entries[i]);
  // With nothing kept the write is skipped, and the freshly created empty file becomes the queue.
  bool ok = kept.empty() || w.WriteAt(0, kept.data(), kept.size() * sizeof(T)) == 0;
  // The contents are flushed before the rename, so that the queue's name is not given to data
  // still waiting to be written. On failure the work file goes and the old queue stays.
  if (ok) ok = w.Flush() == 0;
  w.Close();
  if (!ok) {
    ::unlink(wpath.c_str());
    return finish(kPackWriteError);
  }
  Observe(QuePackStage::WorkWritten);

  if (::rename(wpath.c_str(), qpath.c_str()) != 0) {
    ::unlink(wpath.c_str());
    return finish(kPackRewriteError);
  }
  SyncDir(DelBackSlash(dir));
  Observe(QuePackStage::Renamed);
  // The callback gets the full list as read, not the packed one, because it needs the dropped
  // entries and their original indexes. The descriptor still holds the lock on the replaced file.
  afterCommit(entries, keep);
  return finish(kPackOk);
}

// An address selection is a mask or a list of masks (as the viewers take it): a
// list read as one mask would match nothing, and a pack would drop every entry.
bool Matches(const std::string& addrSpec, const TFtnAddr& addr) {
  return addrSpec.empty() || AddrInMaskList(AddrToStr(addr), addrSpec);
}

// A delivered bundle its node keeps (mail flags without Kill File or Truncate)
// that the echo scan may still pick: the entry marked Sent is the only sign that
// it went, so a pack that keeps files keeps the entry while the file may be
// picked; without it the scan would refill the bundle and send its old packets
// again.
bool SentBundleStillPickable(const std::string& outDir, const TMailQueRec& rec, TDayNum today) {
  if (rec.Status != kQueDeleted || (rec.Flags & kMailSent) == 0) return false;
  const std::string path = MailBundlePath(outDir, rec);
  struct stat st;
  // With no regular file there, nothing can be refilled, so the Sent entry has no more use and may
  // be dropped.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return BundleMayTakePackets(rec.BundleName.str(), st, today);
}

bool DeleteBundle(const std::string& outDir, const TMailQueRec& rec) {
  std::string path = MailBundlePath(outDir, rec);
  if (path.empty()) {
    WriteLogLine("! Bundle name \"" + rec.BundleName.str() + "\" in the queue is not a bare file name: not deleted");
    return false;
  }
  return DeleteRegularFile(path);
}

// Applies Fn to the live entries of the poll queue in place; Fn returns true when
// it changed the entry. True when any entry was written.
template <class Fn>
bool UpdatePollEntries(Fn fn) {
  plat::File f;
  if (OpenLockedFile(f, PollQueuePath(), true, false) != 0) return false;
  bool any = false;
  TPollQueRec rec;
  // The loop ends at the first record that cannot be read, which is also how the end of the file
  // shows. Deleted entries are passed over without asking Fn.
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    if (rec.Status == kQueDeleted) continue;
    if (!fn(rec)) continue;
    if (!WriteQueEntry(f, i, rec)) break;
    any = true;
  }
  CloseLockedFile(f, true);
  return any;
}

}  // namespace

// The name is tested before it is joined to a directory, so a name holding a separator never
// becomes a path. Callers must treat the empty result as a refusal, as DeleteBundle and
// SentBundleStillPickable do.
std::string MailBundlePath(const std::string& outDir, const TMailQueRec& rec) {
  std::string name = rec.BundleName.str();
  if (!IsBareFileName(name)) return {};
  std::string dir = rec.BundleDir.str();
  return AddBackSlash(dir.empty() ? outDir : dir) + name;
}

// A pack fetches the hook only after its queue is in place, so a hook set while a KillOld pack is
// still writing is the one that pack calls.
void SetOldMailHook(TOldMailHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMu);
  g_oldMailHook = std::move(hook);
}

void SetQuePackObserver(std::function<void(QuePackStage)> observer) {
  std::lock_guard<std::mutex> lock(g_hookMu);
  g_observer = std::move(observer);
}

bool IsBareFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The cast keeps bytes from 128 up out of the control range: where char is signed they would be
  // negative and so below 32, and names with such letters would be refused.
  for (char c : name)
    if (IsPathSep(c) || static_cast<unsigned char>(c) < 32 || c == 127) return false;
  return true;
}

bool DeleteRegularFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

int16_t PollHolder(const TPollQueRec& rec) {
  const int16_t holder = rec.Holder;
  if (holder > 0) return holder;
  const int16_t line = rec.Line;
  return line > 0 ? line : 0;
}

int32_t PollQueErrorCount(const TPollQueRec& rec, bool includeBusy) {
  int32_t n = int32_t{rec.NoConnect} + rec.TimeOut + rec.Failures + rec.FailuresBH;
  if (includeBusy) n += rec.Busy;
  return n;
}

void ResetPollQueRec(TPollQueRec& rec, bool clearStats) {
  rec.DialAttempts = 0;
  rec.Cycle58 = rec.Cycle60 = rec.Cycle64 = 0;
  // PickNextPoll writes the taking line over a Line of -1; copying QueuedLine back undoes that, so
  // the entry is not left tied to the line that last tried it.
  rec.Line = rec.QueuedLine;
  if (clearStats) rec.Busy = rec.NoConnect = rec.TimeOut = rec.Failures = rec.FailuresBH = 0;
}

bool ResetPollQue(const std::string& addrSpec, bool clearStats) {
  return UpdatePollEntries([&](TPollQueRec& rec) {
    if (!Matches(addrSpec, rec.Addr)) return false;
    // Locked and Holder are cleared together, as a holder has meaning only for a locked entry. The
    // Sent, BadNode and BadPwd flags stay, and PickNextPoll goes on refusing entries that carry
    // them.
    rec.Flags &= ~(kPollLocked | kPollMaxDials);
    rec.Holder = 0;
    ResetPollQueRec(rec, clearStats);
    return true;
  });
}

bool KillPollEntries(const std::string& addrList) {
  // An empty list selects nothing here, unlike in Matches, where it selects every address; a blank
  // argument therefore cannot delete the whole poll queue.
  if (StrTrimBoth(addrList).empty()) return false;
  return UpdatePollEntries([&](TPollQueRec& rec) {
    if (!AddrInMaskList(AddrToStr(rec.Addr), addrList)) return false;
    // Only the status changes; the record keeps its place in the file until PackPollQue runs
    // without keepDeleted.
    rec.Status = kQueDeleted;
    return true;
  });
}

int32_t ReleaseStalePollLocks(const std::function<bool(const TPollQueRec&)>& stale) {
  plat::File f;
  const uint16_t rc = OpenLockedFile(f, PollQueuePath(), true, false);
  if (rc == 2) return 0;  // no queue, no locks
  if (rc != 0) return -1;
  int32_t released = 0;
  TPollQueRec rec;
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    // Stale is asked only about live, locked entries, and it runs while the queue lock is held, so
    // other users of the queue wait for its answer.
    if (rec.Status == kQueDeleted || (rec.Flags & kPollLocked) == 0 || !stale(rec)) continue;
    rec.Flags &= ~kPollLocked;
    rec.Holder = 0;
    if (!WriteQueEntry(f, i, rec)) {
      // The count gives way to -1, though entries released before the failed write stay released
      // in the file.
      released = -1;
      break;
    }
    ++released;
  }
  CloseLockedFile(f, true);
  return released;
}

bool WritePollEntry(const TPollQueRec& entry) {
  plat::File f;
  if (OpenLockedFile(f, PollQueuePath(), true, false) != 0) return false;
  bool ok = false;
  TPollQueRec rec;
  // The entry is looked up by its id and not by a remembered index, because a pack may have moved
  // it since the caller read it. The caller's whole record replaces the stored one; the result is
  // false when the id is gone.
  const int32_t id = entry.EntryId;
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    if (rec.EntryId != id) continue;
    ok = WriteQueEntry(f, i, entry);
    break;
  }
  CloseLockedFile(f, true);
  return ok;
}

bool ReleasePollEntry(bool& held, TPollQueRec& rec) {
  if (!held) return false;
  rec.Flags &= ~kPollLocked;
  rec.Holder = 0;
  bool ok = WritePollEntry(rec);
  // The claim is given up even when the write failed, so a second call does nothing and returns
  // false. An entry left locked in the file that way is a case for ReleaseStalePollLocks.
  held = false;
  return ok;
}

// Reading, choosing and marking happen under one hold of the queue lock, so two lines cannot pick
// the same entry. Urgent entries are looked for first, then the rest in file order.
bool PickNextPoll(int16_t line, int16_t minCost, int16_t maxCost, TPollQueRec& out, bool& mailWaiting, bool nonCM,
                  bool cm, int16_t lineKind, const std::function<bool(const TPollQueRec&)>& passOver) {
  plat::File f;
  if (OpenLockedFile(f, PollQueuePath(), true, false) != 0) return false;

  std::vector<TPollQueRec> entries(QueEntryCount<TPollQueRec>(f));
  size_t n = 0;
  while (n < entries.size() && ReadQueEntry(f, n, entries[n])) ++n;
  entries.resize(n);

  // A line of -1 or 0 is open to every line. With lineKind 1 the entry needs CapBit2, with 0 it
  // must lack it, and -1 takes both. With cm alone only ContinuousMail entries pass, with nonCM
  // alone only the others, and with both or neither set the test drops out. PassOver comes last,
  // so it sees only entries that passed everything else.
  auto eligible = [&](const TPollQueRec& e) {
    if (e.Status == kQueDeleted) return false;
    int16_t el = e.Line;
    if (el != -1 && el != 0 && el != line) return false;
    if (e.Flags & (kPollLocked | kPollSent | kPollBadNode | kPollMaxDials | kPollBadPwd)) return false;
    if (!(lineKind == -1 || (lineKind == 1 && e.CapBit2) || (lineKind == 0 && !e.CapBit2))) return false;
    if (cm && !e.ContinuousMail && !nonCM) return false;
    if (nonCM && e.ContinuousMail && !cm) return false;
    return !passOver || !passOver(e);
  };
  // Immed, Priority and ServeFirst entries ignore cost. Otherwise both limits are inclusive: with
  // 10 to 50 a cost of 50 passes and 51 does not. A maximum of -1 means no limit, and any other
  // negative maximum lets nothing through.
  auto costOk = [&](const TPollQueRec& e) {
    if (e.Flags & (kPollImmed | kPollPriority | kPollServeFirst)) return true;
    int16_t cost = e.Cost;
    return minCost <= cost && (maxCost == -1 || (maxCost >= 0 && cost <= maxCost));
  };

  long chosen = -1;
  bool ioError = false;
  // The whole queue is searched for ServeFirst before Priority is considered, so a ServeFirst
  // entry at index 5 beats a Priority entry at index 0.
  for (int32_t wanted : {kPollServeFirst, kPollPriority}) {
    for (size_t i = 0; i < entries.size() && chosen < 0; ++i)
      if ((entries[i].Flags & wanted) && eligible(entries[i])) chosen = static_cast<long>(i);
    if (chosen >= 0) break;
  }
  if (chosen < 0) {
    // An unmarked entry ends the search at once. A marked one loses its mark in the file and is
    // only held as a candidate while the search goes on. With A and B marked and C unmarked, C is
    // chosen and A and B are free for the next call; with only A and B, both marks go and B, the
    // later one, is chosen.
    for (size_t i = 0; i < entries.size(); ++i) {
      TPollQueRec& e = entries[i];
      if (!eligible(e) || !costOk(e)) continue;
      if (e.PassOver == 0) {
        chosen = static_cast<long>(i);
        break;
      }
      // Passed over once: its turn comes only when no unmarked system is waiting.
      e.PassOver = 0;
      if (!WriteQueEntry(f, i, e)) {
        ioError = true;
        break;
      }
      chosen = static_cast<long>(i);
    }
  }

  bool result = false;
  if (chosen >= 0 && !ioError) {
    TPollQueRec rec;
    if (ReadQueEntry(f, chosen, rec)) {
      if (rec.Line == -1) rec.Line = line;
      rec.PassOver = 0;
      mailWaiting = rec.MailWaiting != 0;
      rec.Flags |= kPollLocked;
      // An entry for any line keeps line 0: only this tells whose it is if
      // the line dies holding it.
      rec.Holder = line;
      // The caller gets the entry only after the lock mark is in the file; if the write fails the
      // result is false and out is left alone.
      if (WriteQueEntry(f, chosen, rec)) {
        out = rec;
        result = true;
      }
    }
  }
  CloseLockedFile(f, true);
  return result;
}

// Live entries outside addrSpec are dropped too, so a non-empty selection names what to keep, not
// what to clean. Poll entries own no files, hence the empty second callback.
int32_t PackPollQue(const std::string& addrSpec, bool keepDeleted) {
  return PackQueue<TPollQueRec>(
      SystemDir(), kPollQueueFile, kPollWorkFile, true,
      [&](const std::vector<TPollQueRec>& e, std::vector<bool>& keep) {
        for (size_t i = 0; i < e.size(); ++i)
          keep[i] = (e[i].Status != kQueDeleted || keepDeleted) && Matches(addrSpec, e[i].Addr);
      },
      [](const std::vector<TPollQueRec>&, const std::vector<bool>&) {});
}

// The selection works the other way round from PackPollQue: matching entries go, whatever their
// status, and they leave the file at once instead of being marked deleted.
int32_t KillPollQue(const std::string& addrSpec) {
  return PackQueue<TPollQueRec>(
      SystemDir(), kPollQueueFile, kPollWorkFile, true,
      [&](const std::vector<TPollQueRec>& e, std::vector<bool>& keep) {
        for (size_t i = 0; i < e.size(); ++i) keep[i] = !Matches(addrSpec, e[i].Addr);
      },
      [](const std::vector<TPollQueRec>&, const std::vector<bool>&) {});
}

int32_t PackMailQue(const std::string& outDir, const std::string& addrSpec, bool killFiles) {
  TMailPackOptions opt;
  opt.OutDir = outDir;
  opt.AddrSpec = addrSpec;
  opt.KillFiles = killFiles;
  return PackMailQue(opt);
}

int32_t KillOldMailQue(const std::string& outDir, uint16_t maxDays) {
  // Returning before the queue is opened means a limit of 0 succeeds even when there is no queue
  // file.
  if (maxDays == 0) return kPackOk;
  TMailPackOptions opt;
  opt.Rule = TMailPackRule::KillOld;
  opt.OutDir = outDir;
  opt.MaxDays = maxDays;
  return PackMailQue(opt);
}

int32_t PackMailQue(const TMailPackOptions& opt) {
  const TDayNum today = TodayNum();
  // The decide callback fills age and sentKept by entry index, and the callback after the rename
  // reads them. They live here because both callbacks capture them by reference.
  std::vector<int32_t> age;
  // Sent entries kept for their bundle's sake. With KillFiles the bundle is
  // deleted all the same, but only after the queue is in place: a pack killed
  // in between must not leave the bundle without its mark.
  std::vector<bool> sentKept;
  auto damaged = [](const TMailQueRec& r) {
    const int32_t st = r.Status;
    const uint16_t mark = r.Mark;
    return (st != kQueLive && st != kQueDeleted) || !ValidQueMark(mark);
  };
  // With DropDamaged the general mark check is switched off, since it would fail the pack before
  // the rule could drop the damaged entry.
  return PackQueue<TMailQueRec>(
      SystemDir(), kMailQueueFile, kMailWorkFile, !opt.DropDamaged,
      [&](const std::vector<TMailQueRec>& e, std::vector<bool>& keep) {
        age.assign(e.size(), 0);
        sentKept.assign(e.size(), false);
        for (size_t i = 0; i < e.size(); ++i) {
          const TMailQueRec& r = e[i];
          switch (opt.Rule) {
            case TMailPackRule::DropDeleted:
              sentKept[i] = SentBundleStillPickable(opt.OutDir, r, today);
              keep[i] = (r.Status != kQueDeleted || sentKept[i]) && Matches(opt.AddrSpec, r.Dest) &&
                        !(opt.DropDamaged && damaged(r));
              break;
            case TMailPackRule::KillSpec:
              // Deleted entries stay even when their address matches; they are left to a
              // DropDeleted pack.
              keep[i] = !(r.Status == kQueLive && Matches(opt.AddrSpec, r.Dest));
              break;
            case TMailPackRule::KillOld: {
              TDayNum day = StampToDayNum(r.EntryDate);
              // An entry date that cannot be read counts as age 0, so such an entry is never
              // dropped for age. The limit itself is still kept: with MaxDays 7, an entry 7 days
              // old stays and one 8 days old goes.
              age[i] = day == kBadDate ? 0 : today - day;
              keep[i] = opt.MaxDays == 0 || age[i] <= opt.MaxDays;
              break;
            }
          }
        }
      },
      [&](const std::vector<TMailQueRec>& e, const std::vector<bool>& keep) {
        TOldMailHook hook;
        if (opt.Rule == TMailPackRule::KillOld) {
          std::lock_guard<std::mutex> lock(g_hookMu);
          hook = g_oldMailHook;
        }
        for (size_t i = 0; i < e.size(); ++i) {
          const TMailQueRec& r = e[i];
          if (keep[i] && sentKept[i]) {
            if (opt.KillFiles) DeleteBundle(opt.OutDir, r);
            continue;
          }
          // An entry kept by KillSpec or KillOld in spite of damage is reported but loses nothing;
          // the hook and the deletion below are for dropped entries only.
          if (keep[i] && !damaged(r)) continue;
          if (opt.Report) opt.Report(i, r);
          if (keep[i]) continue;
          if (hook) hook(r, age[i]);
          // Under DropDeleted a live entry dropped for its address or for damage keeps its bundle
          // on disk even with KillFiles; only entries already marked deleted lose theirs.
          const bool kill = opt.Rule != TMailPackRule::DropDeleted || (opt.KillFiles && r.Status == kQueDeleted);
          if (kill) DeleteBundle(opt.OutDir, r);
        }
      });
}

int32_t PackFatQue(const std::string& addrSpec, bool killFiles) {
  TFatPackOptions opt;
  opt.AddrSpec = addrSpec;
  opt.KillFiles = killFiles;
  return PackFatQue(opt);
}

int32_t PackFatQue(const TFatPackOptions& opt) {
  auto incomplete = [](const TFatQueRec& r) {
    // Zone and net must both be 0 to count as no address; a file list of blanks counts as empty.
    return (r.Dest.zone == 0 && r.Dest.net == 0) || StrTrimBoth(r.Files.str()).empty();
  };
  return PackQueue<TFatQueRec>(
      SystemDir(), kFatQueueFile, kFatWorkFile, true,
      [&](const std::vector<TFatQueRec>& e, std::vector<bool>& keep) {
        for (size_t i = 0; i < e.size(); ++i) {
          const TFatQueRec& r = e[i];
          if (opt.KillSpec)
            keep[i] = !Matches(opt.AddrSpec, r.Dest);
          else
            keep[i] = r.Status != kQueDeleted && Matches(opt.AddrSpec, r.Dest) && !(opt.DropIncomplete && incomplete(r));
        }
      },
      [&](const std::vector<TFatQueRec>& e, const std::vector<bool>& keep) {
        const uint32_t doneBits = kMailSent | kMailKillFile;
        auto remove = [&](const TFatQueRec& r, const std::string& path) {
          if (DeleteRegularFile(path) && opt.Deleted) opt.Deleted(r, path);
        };
        for (size_t i = 0; i < e.size(); ++i) {
          const TFatQueRec& r = e[i];
          const uint32_t flags = r.Flags;
          const int32_t group = r.Group;
          bool groupDone = true;
          if (opt.KillSpec) {
            if (keep[i]) continue;
            // A file shared with an entry that stays queued stays with it.
            for (size_t j = 0; j < e.size() && groupDone && group >= 1; ++j)
              if (j != i && keep[j] && e[j].Group == group && e[j].Status != kQueDeleted) groupDone = false;
          } else {
            // Live entries dropped for their address or as incomplete keep their files; only
            // deleted entries go further.
            if (r.Status != kQueDeleted) continue;
            if (!opt.KillFiles && !(flags & kMailSent)) continue;
            // A shared file stays while another entry of its group still needs it:
            // a later entry not yet sent with KillFile, or an earlier one still queued.
            for (size_t j = 0; j < e.size() && groupDone && group >= 1; ++j) {
              // Earlier deleted partners are ignored because they had their own turn. Say entries
              // 0 and 2 of group 5 are both deleted with KillFile, but only 0 was Sent. At 0,
              // entry 2 lacks Sent, so the shared file stays. At 2, entry 0 is skipped, so with
              // KillFiles the file goes then; without KillFiles entry 2 is passed over and the
              // file remains.
              if (j == i || e[j].Group != group) continue;
              if (j < i && e[j].Status == kQueDeleted) continue;
              if ((e[j].Flags & doneBits) != doneBits) groupDone = false;
            }
          }
          std::string list = r.Files.str();
          for (;;) {
            std::string path = StrCutWord(list, 255);
            if (path.empty()) break;
            // TIC files are removed whatever the KillFile flag or the group says; the sharing test
            // protects only the other files.
            if (StrUpCase(FileExtOf(path)) == "TIC") {
              remove(r, path);
              continue;
            }
            if (!(flags & kMailKillFile)) continue;
            // A group below 1 means the file is not shared, so groupDone matters only from 1 up.
            if (group < 1 || groupDone) remove(r, path);
          }
        }
      });
}

// Each reason starts with the bracket that closes the number: queue name Mail, kPackReadError and
// number 3 give "Pack Mail Que Error (3): Cannot Read Record".
void QuePackErrorText(const std::string& queueName, int32_t code, int32_t number, std::string& text) {
  const char* reason = nullptr;
  switch (code) {
    case kPackOk: text.clear(); return;
    case kPackNoWorkFile: reason = "): Cannot Open Tmp File"; break;
    case kPackNoQueueFile: reason = "): Cannot Open Que File"; break;
    case kPackReadError: reason = "): Cannot Read Record"; break;
    case kPackWriteError: reason = "): Cannot Write Record"; break;
    case kPackCorrupted: reason = "): Corrupted Record."; break;
    case kPackRewriteError: reason = "): Rewriting Queue."; break;
    default: return;
  }
  text = "Pack " + queueName + " Que Error (" + std::to_string(number) + reason;
}

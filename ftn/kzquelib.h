// kzquelib: the rules every flat queue file follows, the poll queue operations of
// the mailer lines (pick, release, update, reset, remove) and the packing of the
// queues.
//
// Every operation holds the one-byte lock of OpenLockedFile from open to close.
// A pack writes the entries it keeps into a work file beside the queue and renames
// that over the queue while still holding the old file's lock; a writer that was
// waiting for the lock finds the path renamed and opens the new queue (the reopen
// check of OpenLockedFile), so its entry lands in the packed file. A pack killed at
// any point leaves either the old queue or the new one; its leftover work file is
// replaced by the next pack. Files are deleted only after the new queue is in place.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/querecs.h"

// Pack results.
constexpr int32_t kPackOk = 0;
constexpr int32_t kPackNoWorkFile = -20;
constexpr int32_t kPackNoQueueFile = -30;
constexpr int32_t kPackReadError = -35;
constexpr int32_t kPackWriteError = -40;
constexpr int32_t kPackCorrupted = -50;
constexpr int32_t kPackRewriteError = -60;

inline constexpr const char* kPollWorkFile = "$QPOLL.$$$";
inline constexpr const char* kMailWorkFile = "$QBUND.$$$";
inline constexpr const char* kFatWorkFile = "$QTIC.$$$";

// NC + TO + the failures at 42 + BH, plus BS with IncludeBusy.
int32_t PollQueErrorCount(const TPollQueRec& rec, bool includeBusy);
// Dial attempts and the poll-cycle counters to 0, the line back to the line as
// queued; with ClearStats the busy, no-connect, time-out and failure counts too.
void ResetPollQueRec(TPollQueRec& rec, bool clearStats);

// Poll queue operations on the system directory's KZQUEUE.DAT (SystemDir()).
// False on any open or I/O failure, with nothing changed.
bool ResetPollQue(const std::string& addrSpec, bool clearStats);
bool ReleasePollEntry(bool& held, TPollQueRec& rec);
bool WritePollEntry(const TPollQueRec& rec);
bool KillPollEntries(const std::string& addrList);
// The line holding a Locked entry: the one that took it, or, for an entry
// locked before holders were recorded, the line it names; 0 when not known.
int16_t PollHolder(const TPollQueRec& rec);
// Clears Locked on every live entry that Stale picks (an entry left locked by
// a line whose process ended before it released it); the number released, -1
// when the queue cannot be opened.
int32_t ReleaseStalePollLocks(const std::function<bool(const TPollQueRec&)>& stale);
// Chooses the line's next poll and marks it Locked in the file (so no other line
// or process takes it). An entry that PassOver picks is left for now, as if
// it were not there.
bool PickNextPoll(int16_t line, int16_t minCost, int16_t maxCost, TPollQueRec& rec, bool& mailWaiting, bool nonCM,
                  bool cm, int16_t lineKind, const std::function<bool(const TPollQueRec&)>& passOver = nullptr);

int32_t PackPollQue(const std::string& addrSpec, bool keepDeleted);
// Deletes the entries matching the address masks from the poll queue (every
// entry when none is given), deleted ones too, and keeps every other entry as
// it is; a pack result.
int32_t KillPollQue(const std::string& addrSpec);
// Bundle files of deleted entries (KillFiles) are OutDir + the entry's bundle name;
// a name that is not a bare file name is refused with a log line.
int32_t PackMailQue(const std::string& outDir, const std::string& addrSpec, bool killFiles);
int32_t PackFatQue(const std::string& addrSpec, bool killFiles);
// Drops bundle entries queued more than MaxDays days ago and deletes their bundles.
int32_t KillOldMailQue(const std::string& outDir, uint16_t maxDays);

// The rules a pack of KZOBMAIL.DAT can follow; PackMailQue and KillOldMailQue are
// two of them. A damaged entry has a status other than live and deleted.
enum class TMailPackRule {
  DropDeleted,  // keep the live entries of the address list, and each entry marked
                // Sent whose kept bundle the echo scan may still pick
                // (BundleMayTakePackets), so that the bundle is never refilled; with
                // KillFiles such a bundle is deleted once the queue is in place and
                // its entry goes with the next pack
  KillSpec,     // drop the live entries of the address list, keep everything else
  KillOld,      // drop the entries queued more than MaxDays days ago
};
struct TMailPackOptions {
  TMailPackRule Rule = TMailPackRule::DropDeleted;
  std::string OutDir;    // where bundles without a directory of their own live
  std::string AddrSpec;  // empty = every address
  uint16_t MaxDays = 0;  // KillOld; 0 drops nothing
  // Deletes the bundles of the dropped entries (for DropDeleted: of the deleted
  // ones; KillSpec and KillOld always delete).
  bool KillFiles = false;
  // Damaged entries, and entries whose closing mark is damaged, are dropped
  // (DropDeleted) instead of failing the pack with kPackCorrupted.
  bool DropDamaged = false;
  // Called in file order, once the packed queue is in place, for every entry that
  // was dropped or is damaged (before its bundle is deleted); Index counts from 0.
  std::function<void(uint64_t index, const TMailQueRec& rec)> Report;
};
int32_t PackMailQue(const TMailPackOptions& opt);

// The rules a pack of KZOBFAT.DAT can follow; PackFatQue(addresses, killFiles) is the
// first with DropIncomplete off.
struct TFatPackOptions {
  std::string AddrSpec;  // empty = every address
  // Pack: deleted entries are dropped (their files deleted when Sent, or always
  // with KillFiles) and live entries outside the address list too.
  bool KillFiles = false;
  // Pack: a live entry without zone and net or without files is dropped as well.
  bool DropIncomplete = false;
  // Kill instead of pack: every entry of the address list, live or deleted, is dropped
  // with its TIC files, and with KillFile in its flags all its files; every
  // other entry stays.
  bool KillSpec = false;
  // Called for every file deleted, after the packed queue is in place.
  std::function<void(const TFatQueRec& rec, const std::string& path)> Deleted;
};
int32_t PackFatQue(const TFatPackOptions& opt);

// "Pack " + QueueName + " Que Error (" + Number + the reason of Code; code 0 gives
// an empty text; other codes leave Text unchanged.
void QuePackErrorText(const std::string& queueName, int32_t code, int32_t number, std::string& text);

// Called for every bundle entry dropped for age, with its age in days.
using TOldMailHook = std::function<void(const TMailQueRec& rec, int32_t ageDays)>;
void SetOldMailHook(TOldMailHook hook);

// Deletes PATH when lstat finds a regular file there (never through a symbolic
// link, never a directory). True when it was deleted.
bool DeleteRegularFile(const std::string& path);
// Where the bundle of an entry lives: the entry's own directory, or OutDir when
// it has none. Empty when the bundle name is not a bare file name.
std::string MailBundlePath(const std::string& outDir, const TMailQueRec& rec);
// A name with no directory part, no "..", no control character, not empty.
bool IsBareFileName(const std::string& name);

// Stages of a pack, for observers (tests hold a pack between two stages).
enum class QuePackStage { Locked, WorkWritten, Renamed };
void SetQuePackObserver(std::function<void(QuePackStage)> observer);

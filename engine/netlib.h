// netlib: the netmail scanner. TNetScanner fills the netmail queue KZOBNET.DAT
// (TNetQueRec, common/querecs.h) from the two places where outbound netmail
// waits: the stored-message directory (*.MSG files numbered 0 to 65535) and the
// host's netmail conferences. The netmail router then sets route addresses, the
// queue scanner makes polls and the mailer or KZNET packs and sends the messages.
//
// The queue is rebuilt from nothing on every netmail run. Nothing is written in
// place: each change builds the whole new queue in a work file beside it and
// renames that over KZOBNET.DAT while the queue's lock is held, so a run killed
// at any point leaves either the old queue or the new one, never a torn file.
//   ScanMsgDir       the queue becomes the stored messages found (a new run);
//   ScanNetmailConf  the conference's messages are added to the queue as it is;
//   RebuildNetQueue  the whole run (stored messages, the main netmail conference
//                    and the KZZONE.TXT conferences) under one lock, one rename.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/basclass.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/querecs.h"

// Scan statistics, added to by every scan; the caller owns and clears them.
enum : int {
  kNetStatQueued = 0,    // entries queued
  kNetStatRouted = 1,    // not touched by the scans (KZNET: entries minus direct ones)
  kNetStatDirect = 2,    // Direct entries
  kNetStatCrash = 3,     // Crash or Immed entries that are not Hold
  kNetStatHold = 4,      // Hold entries
  kNetStatRequest = 5,   // file request or file update request entries
  kNetStatAttach = 6,    // file attach entries
  kNetStatCount = 8,
};
struct TNetScanStats {
  uint16_t Count[kNetStatCount] = {};
};

// Work file of the queue rebuild, beside KZOBNET.DAT; only the holder of the
// queue's lock writes it, and a leftover of a killed run is replaced.
inline constexpr const char* kNetWorkFile = "$QNETSCN.$$$";

// The host conferences of KZZONE.TXT (system directory): every line whose first
// word is "ZONE" (any case) and whose fourth word is a number, in file order;
// comment lines are passed over. Empty when the file is missing.
std::vector<int32_t> ZoneNetmailConferences();

// The stored-message directory is scanned and its messages packed only when it
// is this user's alone: a *.MSG another user put there would go out as the
// operator's netmail. "" when DIR may be read (or is missing), else the log
// text saying why not and what to do.
std::string NetmailDirProblem(const std::string& dir);
// The same check for a writer of *.MSG there: a message written into a folder
// not ours alone is read or altered by another user. "" when DIR may be
// written (or is missing: each writer makes it or fails as before).
std::string NetmailDirWriteProblem(const std::string& dir);

// Stages of a queue rebuild, for observers (tests stop a run between two stages).
enum class NetScanStage { Locked, WorkWritten, Renamed };
void SetNetScanObserver(std::function<void(NetScanStage)> observer);

class TNetScanner : public TBasicProcessClass {
 public:
  // Takes the main address, the stored-message directory (NetmailPath), the
  // netmail node number (NetmailLine), the primary netmail conference and the
  // nodelist directory from the configuration record.
  TNetScanner(int16_t task, const TKZConfig& cfg);
  ~TNetScanner() override;

  // Queues the Local, unsent, not orphaned *.MSG files of the stored-message
  // directory (none from a refused one); the queue becomes exactly these
  // entries. True when at least one entry was written.
  bool ScanMsgDir(TNetScanStats& stats);

  // Adds the netmail of host conference Conf to the queue. A Conf of 65535 or
  // below 0 does nothing. Messages to zone 0 are marked Orphan in the host (and
  // reported once). Needs the thread's host login. True when at least one entry
  // was written.
  bool ScanNetmailConf(int32_t conf, TNetScanStats& stats);

  // One whole netmail run: ScanMsgDir, then ScanNetmailConf for the primary
  // netmail conference and every KZZONE.TXT conference (each conference once),
  // committed together. True when the new queue is in place (even when empty);
  // false when the queue could not be opened or the new one not written, with
  // the old queue left as it was.
  bool RebuildNetQueue(TNetScanStats& stats);

  bool Verbose = false;  // ScanNetmailConf logs every message it looks at
  // The last scan passed over the stored-message directory: not this user's
  // alone (NetmailDirProblem), said in the log.
  bool MsgDirRefused = false;

  int16_t Task;
  TFullAddr MainAddr;
  std::string MsgDir;         // stored-message directory
  int16_t NetmailLine;        // node (line) number written into every entry
  int32_t NetmailConference;  // primary netmail conference; 65535 none
  std::string NodeListDir;    // kept for the programs; not used by the scans

 private:
  struct TQueueRun;
  // Locks the queue; KeepEntries starts from the entries it holds, else from none.
  bool BeginRun(bool keepEntries);
  // Writes the entries into the work file and renames it over the queue.
  bool CommitRun();
  // Unlocks the queue, leaving it as it is.
  void EndRun();
  void ScanMsgDirInto(TNetScanStats& stats);
  // OwnRun: the scan opens and commits the queue itself.
  bool ScanConfInto(int32_t conf, TNetScanStats& stats, bool ownRun);
  std::string OwnAddressList() const;

  TQueueRun* run_ = nullptr;
};

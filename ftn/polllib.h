// polllib: the mailer's door to the poll queue. The poll queue operations run under
// one process-wide lock so that the line threads never work on KZQUEUE.DAT at the
// same time (processes are kept apart by the file's lock); the poll definitions of
// KZPOLL.DAT become poll queue entries when an event starts on a line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/querecs.h"
#include "ftn/eventlib.h"

inline constexpr const char* kPollDefFile = "KZPOLL.DAT";

#pragma pack(push, 1)
// KZPOLL.DAT, 130 bytes.
struct TPollDefRec {
  uint8_t Reserved0[4];     // 0: written 0
  uint8_t Inactive;         // 4
  uint8_t NoQueue;          // 5: matches, but queues nothing
  TFtnAddr Addr;            // 6
  uint8_t Reserved14[62];   // 14
  uint16_t EventNr;         // 76
  int16_t Line;             // 78: 0 or -1 any line
  uint8_t SendHold;         // 80: the poll also carries mail on hold
  uint8_t Priority;         // 81
  uint8_t IgnoreCost;       // 82
  uint8_t Reserved83[47];   // 83
};
static_assert(sizeof(TPollDefRec) == 130);
static_assert(offsetof(TPollDefRec, Inactive) == 4);
static_assert(offsetof(TPollDefRec, NoQueue) == 5);
static_assert(offsetof(TPollDefRec, Addr) == 6);
static_assert(offsetof(TPollDefRec, EventNr) == 76);
static_assert(offsetof(TPollDefRec, Line) == 78);
static_assert(offsetof(TPollDefRec, SendHold) == 80);
static_assert(offsetof(TPollDefRec, Priority) == 81);
static_assert(offsetof(TPollDefRec, IgnoreCost) == 82);
#pragma pack(pop)

// What the poll routines use of a mailer line.
struct TPollLine {
  int16_t Line = 0;
  int16_t MinCost = 0;        // of the current event
  int16_t MaxCost = -1;       // of the current event; -1 no maximum
  int16_t LineKind = -1;      // -1 any, 1, 0 (compared with the entry's byte 56)
  int32_t EventFlags = 0;     // of the current event (CM, NonCM)
  bool MailWaiting = false;   // of the entry taken last
  const TKZConfig* Cfg = nullptr;  // the line's configuration record
  // Entries the line leaves for now (PollGetNext passes them over); called
  // under the poll queue lock.
  std::function<bool(const TPollQueRec&)> PassOver;
};

// Under the poll queue lock: PickNextPoll for the line.
bool PollGetNext(TPollLine& line, TPollQueRec& rec);
// Under the poll queue lock: WritePollEntry.
bool PollUpdateEntry(const TPollQueRec& rec);
// Under the poll queue lock: KillPollEntries.
bool PollKillNodes(const std::string& addrList);
// Under the poll queue lock: the queue scanner's QueuePoll of a system not
// queued live (a live entry is left as it is). Empty when the system is
// queued live now, else why not.
std::string PollQueueSystem(const TKZConfig& cfg, int16_t line, const TFtnAddr& addr, bool mailWaiting, bool immed,
                            bool priority, bool serveFirst);
// Under the poll queue lock: ReleaseStalePollLocks.
int32_t PollReleaseStaleLocks(const std::function<bool(const TPollQueRec&)>& stale);
// Queues the polls that the definitions of KZPOLL.DAT attach to the event (served
// first). True when any active definition matched, queued or not.
bool PollQueueFromEvent(const TPollLine& line, const TEventRec& event);

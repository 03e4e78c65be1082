// querecs: the records of the outbound queue files in the system directory, through
// which the processors hand work to the mailer. Every file is a flat run of fixed
// entries without a header; an entry starts with its int32 status (0 live, -1
// deleted) and deleted entries stay until a pack rewrites the file.
//
//   KZQUEUE.DAT   TPollQueRec     98   systems a line should call
//   KZOBMAIL.DAT  TMailQueRec    133   bundles waiting for a node
//   KZOBHIST.DAT  TBundleHistRec  66   last bundle day and sequence per node
//   KZOBFAT.DAT   TFatQueRec     380   file attaches waiting for a node
//   KZOBNET.DAT   TNetQueRec     246   outbound netmail
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/ftnaddr.h"
#include "common/strlib.h"

static_assert(std::endian::native == std::endian::little, "queue records are little-endian");

inline constexpr const char* kPollQueueFile = "KZQUEUE.DAT";
inline constexpr const char* kMailQueueFile = "KZOBMAIL.DAT";
inline constexpr const char* kBundleHistFile = "KZOBHIST.DAT";
inline constexpr const char* kFatQueueFile = "KZOBFAT.DAT";
inline constexpr const char* kNetQueueFile = "KZOBNET.DAT";

constexpr int32_t kQueLive = 0;
constexpr int32_t kQueDeleted = -1;
// Closing mark of an entry: 0 or this value; anything else is a damaged entry.
constexpr uint16_t kQueMark = 0x1234;
constexpr bool ValidQueMark(uint16_t mark) { return mark == 0 || mark == kQueMark; }

// Poll flags (TPollQueRec.Flags).
enum : int32_t {
  kPollLocked = 1,      // taken by a line
  kPollSent = 2,
  kPollBadNode = 4,
  kPollMaxDials = 8,
  kPollBadPwd = 16,
  kPollPriority = 32,
  kPollImmed = 64,
  kPollServeFirst = 128,
};

#pragma pack(push, 1)
// KZQUEUE.DAT entry. Times are TMsgStamp (packed DOS date-time, halves exchanged).
struct TPollQueRec {
  int32_t Status;          // 0
  int32_t Flags;           // 4: kPoll...
  int16_t Holder;          // 8: the line whose session holds the Locked entry (0 not known)
  int16_t Line;            // 10: line that is to call; -1 any
  uint8_t Unused12[2];     // 12
  TFtnAddr Addr;           // 14
  uint32_t QueuedAt;       // 22
  uint32_t SentAt;         // 26: 0 never
  uint32_t LastPollAt;     // 30: 0 never
  uint16_t DialAttempts;   // 34: DA, this poll cycle
  uint16_t Busy;           // 36: BS
  uint16_t NoConnect;      // 38: NC
  uint16_t TimeOut;        // 40: TO
  uint16_t Failures;       // 42
  uint16_t FailuresBH;     // 44: BH
  uint8_t Unused46[2];     // 46
  uint8_t MailWaiting;     // 48
  int16_t Cost;            // 49: nodelist call cost, 0 when not listed
  uint8_t PassOver;        // 51
  int32_t EntryId;         // 52: unique within the file
  uint8_t CapBit2;         // 56: entry for lines of that kind only
  uint8_t CapBit4;         // 57
  uint16_t Cycle58;        // 58: poll-cycle counters of the mailer
  uint16_t Cycle60;        // 60
  int16_t QueuedLine;      // 62: the line goes back to it on reset
  uint16_t Cycle64;        // 64
  uint8_t ContinuousMail;  // 66
  uint8_t Unused67[29];    // 67
  uint16_t Mark;           // 96
};
static_assert(sizeof(TPollQueRec) == 98);
static_assert(offsetof(TPollQueRec, Flags) == 4);
static_assert(offsetof(TPollQueRec, Holder) == 8);
static_assert(offsetof(TPollQueRec, Line) == 10);
static_assert(offsetof(TPollQueRec, Addr) == 14);
static_assert(offsetof(TPollQueRec, QueuedAt) == 22);
static_assert(offsetof(TPollQueRec, SentAt) == 26);
static_assert(offsetof(TPollQueRec, LastPollAt) == 30);
static_assert(offsetof(TPollQueRec, DialAttempts) == 34);
static_assert(offsetof(TPollQueRec, Busy) == 36);
static_assert(offsetof(TPollQueRec, NoConnect) == 38);
static_assert(offsetof(TPollQueRec, TimeOut) == 40);
static_assert(offsetof(TPollQueRec, Failures) == 42);
static_assert(offsetof(TPollQueRec, FailuresBH) == 44);
static_assert(offsetof(TPollQueRec, MailWaiting) == 48);
static_assert(offsetof(TPollQueRec, Cost) == 49);
static_assert(offsetof(TPollQueRec, PassOver) == 51);
static_assert(offsetof(TPollQueRec, EntryId) == 52);
static_assert(offsetof(TPollQueRec, CapBit2) == 56);
static_assert(offsetof(TPollQueRec, CapBit4) == 57);
static_assert(offsetof(TPollQueRec, Cycle58) == 58);
static_assert(offsetof(TPollQueRec, Cycle60) == 60);
static_assert(offsetof(TPollQueRec, QueuedLine) == 62);
static_assert(offsetof(TPollQueRec, Cycle64) == 64);
static_assert(offsetof(TPollQueRec, ContinuousMail) == 66);
static_assert(offsetof(TPollQueRec, Mark) == 96);

// KZOBMAIL.DAT entry.
struct TMailQueRec {
  int32_t Status;           // 0
  ShortStr<12> BundleName;  // 4: bare file name in the outbound directory
  TFtnAddr Dest;            // 17
  uint32_t EntryDate;       // 25: TMsgStamp; its day decides the age
  uint32_t Flags;           // 29: outbound flag word
  uint8_t Reserved33[4];    // 33
  uint32_t SentDate;        // 37
  int16_t Line;             // 41
  TFtnAddr RouteTo;         // 43: zone 0 = none
  ShortStr<40> BundleDir;   // 51: ends in a separator
  uint8_t Reserved92[39];   // 92
  uint16_t Mark;            // 131
};
static_assert(sizeof(TMailQueRec) == 133);
static_assert(offsetof(TMailQueRec, BundleName) == 4);
static_assert(offsetof(TMailQueRec, Dest) == 17);
static_assert(offsetof(TMailQueRec, EntryDate) == 25);
static_assert(offsetof(TMailQueRec, Flags) == 29);
static_assert(offsetof(TMailQueRec, SentDate) == 37);
static_assert(offsetof(TMailQueRec, Line) == 41);
static_assert(offsetof(TMailQueRec, RouteTo) == 43);
static_assert(offsetof(TMailQueRec, BundleDir) == 51);
static_assert(offsetof(TMailQueRec, Reserved92) == 92);
static_assert(offsetof(TMailQueRec, Mark) == 131);

// KZOBHIST.DAT entry.
struct TBundleHistRec {
  uint8_t Reserved0[4];    // 0
  TFtnAddr Addr;           // 4
  int16_t Day;             // 12: TDayNum of the last bundle
  int16_t Seq;             // 14: its sequence index, 0..35
  uint8_t Reserved16[50];  // 16
};
static_assert(sizeof(TBundleHistRec) == 66);
static_assert(offsetof(TBundleHistRec, Addr) == 4);
static_assert(offsetof(TBundleHistRec, Day) == 12);
static_assert(offsetof(TBundleHistRec, Seq) == 14);
static_assert(offsetof(TBundleHistRec, Reserved16) == 16);

// KZOBFAT.DAT entry.
struct TFatQueRec {
  int32_t Status;           // 0
  TFtnAddr Dest;            // 4
  uint32_t Flags;           // 12
  uint32_t EntryDate;       // 16
  uint32_t SentDate;        // 20
  ShortStr<255> Files;      // 24: blank-separated paths
  int16_t Line;             // 280
  ShortStr<3> AppTag;       // 282: "TIC", "KZE"
  TFtnAddr RouteTo;         // 286
  int32_t Group;            // 294: entries sharing attached files; below 1 = none
  uint8_t Reserved298[80];  // 298
  uint16_t Mark;            // 378
};
static_assert(sizeof(TFatQueRec) == 380);
static_assert(offsetof(TFatQueRec, Dest) == 4);
static_assert(offsetof(TFatQueRec, Flags) == 12);
static_assert(offsetof(TFatQueRec, EntryDate) == 16);
static_assert(offsetof(TFatQueRec, SentDate) == 20);
static_assert(offsetof(TFatQueRec, Files) == 24);
static_assert(offsetof(TFatQueRec, Line) == 280);
static_assert(offsetof(TFatQueRec, AppTag) == 282);
static_assert(offsetof(TFatQueRec, RouteTo) == 286);
static_assert(offsetof(TFatQueRec, Group) == 294);
static_assert(offsetof(TFatQueRec, Reserved298) == 298);
static_assert(offsetof(TFatQueRec, Mark) == 378);

// KZOBNET.DAT entry.
struct TNetQueRec {
  int32_t Status;            // 0
  int32_t MsgNum;            // 4: *.MSG number or host message number
  uint32_t Flags;            // 8
  TFtnAddr Dest;             // 12
  TFtnAddr Orig;             // 20
  uint32_t SentDate;         // 28
  ShortStr<72> Files;        // 32: subject of an attach or request
  uint8_t InHost;            // 105
  int16_t Line;              // 106
  TFtnAddr RouteTo;          // 108: written by the router; zone 0 = not routed
  ShortStr<79> PktFile;      // 116
  uint8_t Reserved196;       // 196
  ShortStr<12> ReqFile;      // 197
  uint8_t HasConference;     // 210
  int32_t Conference;        // 211
  uint8_t Reserved215[31];   // 215
};
static_assert(sizeof(TNetQueRec) == 246);
static_assert(offsetof(TNetQueRec, MsgNum) == 4);
static_assert(offsetof(TNetQueRec, Flags) == 8);
static_assert(offsetof(TNetQueRec, Dest) == 12);
static_assert(offsetof(TNetQueRec, Orig) == 20);
static_assert(offsetof(TNetQueRec, SentDate) == 28);
static_assert(offsetof(TNetQueRec, Files) == 32);
static_assert(offsetof(TNetQueRec, InHost) == 105);
static_assert(offsetof(TNetQueRec, Line) == 106);
static_assert(offsetof(TNetQueRec, RouteTo) == 108);
static_assert(offsetof(TNetQueRec, PktFile) == 116);
static_assert(offsetof(TNetQueRec, ReqFile) == 197);
static_assert(offsetof(TNetQueRec, HasConference) == 210);
static_assert(offsetof(TNetQueRec, Conference) == 211);
static_assert(offsetof(TNetQueRec, Reserved215) == 215);
#pragma pack(pop)

// ---------------------------------------------------------------------------
// Entry I/O at byte positions (entry index x entry size) on an open queue file.

#include "platform/files.h"

// Entries in the file; a short tail (a write cut off) is not counted.
template <class T>
uint64_t QueEntryCount(const plat::File& f) {
  uint64_t size = 0;
  if (f.Size(&size) != 0) return 0;
  return size / sizeof(T);
}

// True when the whole entry was read.
template <class T>
bool ReadQueEntry(plat::File& f, uint64_t index, T& rec) {
  size_t got = 0;
  return f.ReadAt(index * sizeof(T), &rec, sizeof(T), &got) == 0 && got == sizeof(T);
}

template <class T>
bool WriteQueEntry(plat::File& f, uint64_t index, const T& rec) {
  return f.WriteAt(index * sizeof(T), &rec, sizeof(T)) == 0;
}

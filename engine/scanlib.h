// scanlib: the echo scanner's building blocks that need neither the host nor the
// databases: the SEEN-BY and PATH lists of an exported echo message (read from
// its text, merged with the downlinks and our own address, written back in 2D
// form), and the naming of the bundles its packets are compressed into.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "common/tpdate.h"
#include "ftn/bundlib.h"

// ---------------------------------------------------------------------------
// The downlink list "$edl" + task + ".tmp": one record per node that receives
// mail in a scan. It holds packet passwords: the file is created mode 0600.

#pragma pack(push, 1)
struct DownlinkRec {
  uint16_t InUse;              // 0: always 1
  TFtnAddr Addr;               // 2: the node
  TFtnAddr OrigAddr;           // 10: origin used toward it; zone 0 = none yet
  int32_t MsgCount;            // 18: messages exported to it in this run
  int32_t PktMsgCount;         // 22: messages in its current packet
  uint32_t Flags;              // 26: outbound flags (low 16 bits) and the kDl* bits
  ShortStr<8> PktPassword;     // 30
  uint16_t PktCount;           // 39: packets opened, 0..10
  ShortStr<12> PktNames[10];   // 41: slot 1 first
  ShortStr<12> BundleName;     // 171
  ShortStr<3> ArcTag;          // 184
  uint8_t Reserved188;         // 188: written 0
  TFtnAddr AltAddr;            // 189: alternate address; zone 0 = none
  // 197: the node's own export directory as the node book gives it (at most
  // 40 characters, the separator added when it is read); empty: the echo
  // outbound, whatever its length. A longer directory is never cut into it.
  ShortStr<40> OutDir;
};
#pragma pack(pop)
static_assert(sizeof(DownlinkRec) == 238);
static_assert(offsetof(DownlinkRec, Addr) == 2);
static_assert(offsetof(DownlinkRec, OrigAddr) == 10);
static_assert(offsetof(DownlinkRec, MsgCount) == 18);
static_assert(offsetof(DownlinkRec, PktMsgCount) == 22);
static_assert(offsetof(DownlinkRec, Flags) == 26);
static_assert(offsetof(DownlinkRec, PktPassword) == 30);
static_assert(offsetof(DownlinkRec, PktCount) == 39);
static_assert(offsetof(DownlinkRec, PktNames) == 41);
static_assert(offsetof(DownlinkRec, BundleName) == 171);
static_assert(offsetof(DownlinkRec, ArcTag) == 184);
static_assert(offsetof(DownlinkRec, Reserved188) == 188);
static_assert(offsetof(DownlinkRec, AltAddr) == 189);
static_assert(offsetof(DownlinkRec, OutDir) == 197);

// The scanner's bits of DownlinkRec.Flags.
constexpr uint32_t kDlExcluded = 0x10000;      // not a downlink of the current echo, or the packet's sender
constexpr uint32_t kDlHasPackets = 0x20000;    // a message went into a packet for it in this run
constexpr uint32_t kDlWrittenInConf = 0x40000; // a message of the current conference went to it
constexpr uint32_t kDlPacketFull = 0x80000;    // its current packet reached the messages-per-packet limit
constexpr int kDlMaxPackets = 10;

// ---------------------------------------------------------------------------
// SEEN-BY and PATH

// The SEEN-BY list of one message: unique net/node/point entries in ascending
// order of net, node and point. The zone takes no part in the order nor in the
// uniqueness: the same net/node of two zones is one entry, the first one added.
class TSeenByList {
 public:
  // False when an entry with the same net, node and point is present.
  bool Add(const TFtnAddr& addr);
  bool Contains(const TFtnAddr& addr) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  const std::vector<TFtnAddr>& entries() const { return entries_; }

 private:
  std::vector<TFtnAddr> entries_;
};

// The PATH list of one message: unique addresses in the order they were added.
class TPathList {
 public:
  // False when the address (zone, net, node and point) is present.
  bool Add(const TFtnAddr& addr);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  const std::vector<TFtnAddr>& entries() const { return entries_; }

 private:
  std::vector<TFtnAddr> entries_;
};

// Add one address given as text ("zone:net/node.point"; missing parts come from
// the thread's DefaultZone and DefaultNet). False when it was already present.
bool AddSeenByAddr(TSeenByList& list, std::string_view addrText);
bool AddPathAddr(TPathList& list, std::string_view addrText);

// Where the SEEN-BY and PATH lines of a text were found (-1: none): the offset
// of the line's first character.
struct TSeenByPathPos {
  int32_t SeenBy = -1;
  int32_t Path = -1;
};

// Reads the SEEN-BY lines (from the first "SEEN-BY: " at a line start up to the
// first NUL or ^A) and the ^APATH lines (up to a NUL, another kludge or a SEEN-BY
// line) of Text into the lists. Entries are net/node pairs: any character but a
// digit or "/" ends one, a zone or a point written with it is dropped. An entry
// without a net takes the net of the entry before it; the first entry of each kind
// takes zone and net from Gate, every entry the zone of Gate. Answers the length the
// text is cut to: the start of the SEEN-BY line, else of the PATH line; with
// neither, the text without its last character when that is a NUL or a CR.
int32_t ReadSeenByPathLines(const char* text, int32_t len, const TFtnAddr& gate, TSeenByList& seenBy,
                            TPathList& path, TSeenByPathPos* pos = nullptr);

// True when an entry of zone EntryZone is written for an origin in OrigZone: the
// same zone, both 6 or below, or both above 6.
bool SeenByZoneFits(uint16_t entryZone, uint16_t origZone);

// Appends the lines ("SEEN-BY:" / ^A"PATH:" and blank-separated entries, net/node
// when the net changes, else node alone; no points; at most 79 characters a line,
// a continuation line starting with a full net/node), each closed by CR, with a CR
// before the first when Text does not end in one. Only entries whose zone fits
// OrigZone are written; nothing is appended when none is.
void WriteSeenByLines(std::string& text, const TSeenByList& list, uint16_t origZone);
void WritePathLines(std::string& text, const TPathList& list, uint16_t origZone);

// The longest SEEN-BY or PATH line written.
constexpr size_t kSeenByLineMax = 79;

// ---------------------------------------------------------------------------
// Bundle names: HHHHHHHH.DDS
//   HHHHHHHH  CRC-32 (CrcOfStr width 32) of the downlink's address text followed
//             by the text of the origin address used toward it, 8 hex digits
//   DD        today's weekday: SU MO TU WE TH FR SA
//   S         a character of the bundle sequence alphabet (kBundleSeqAlphabet)

std::string BundleBaseName(const TFtnAddr& downlink, const TFtnAddr& origin);

// A bundle file's standing in the bundle queue KZOBMAIL.DAT.
enum class TBundleQueued {
  Waiting,  // a live entry, not Locked: it goes with the next session
  Locked,   // a live entry Locked by a mailer line: it is being sent
  Offered,  // a live entry whose file went out as it is now, unconfirmed: the
            // remote may hold it, so it goes again unchanged
  Sent,     // no live entry; one marked Sent when the file was as it is now
  None,     // the queue names it nowhere (a run stopped before it queued it)
  Unknown,  // the queue cannot be read
};

// The standing of the bundle named by BundlePath (its file name, any case),
// whose file was last written at Written (packed DOS date-time).
TBundleQueued BundleQueueState(const std::string& bundlePath, uint32_t written);

// Where the bundle search of one downlink stands: its directory, base name, day
// code and today, the size limit, and the sequence index it is at.
struct TBundleSearch {
  std::string OutDir;          // the downlink's outbound directory, with its trailing separator
  std::string BaseName;        // BundleBaseName
  std::string DayCode;         // BundleDayCode(Today)
  TDayNum Today = 0;
  int32_t MaxBundleSize = 0;   // 0 or less: no limit
  int16_t Seq = 0;             // index into the sequence alphabet, 0..35
  // False ends the search at the current candidate (the scanner's abort test).
  std::function<bool()> CanContinue;
  // Where the bundle stands in the bundle queue (default: BundleQueueState).
  std::function<TBundleQueued(const std::string& bundlePath, uint32_t written)> QueueState;
  // Why PickBundleName found no name it may use (it then answers "").
  std::string Error;
};

// The index the search of a downlink starts at: the highest sequence character
// among OutDir + BaseName + "." + DayCode + "?"; with none, the index after the
// one KZOBHIST.DAT holds for Addr today (when UseHistory; wrapping 36 to 0), else 0.
int16_t FirstBundleSeq(const TBundleSearch& s, bool useHistory, const TFtnAddr& addr);

// Chooses the bundle for the next packet and answers its name (BaseName + "." +
// DayCode + sequence character). A candidate is taken when it does not exist, or
// when it was written today or later, is not empty, is within the size limit and
// has not gone: its queue entry waits (neither Locked nor Sent), or the queue
// names it nowhere (a bundle a stopped run made before it could queue it: it
// holds only packets still listed for the downlink, which the archiver
// replaces). A bundle that went and stays, because its node kills and
// truncates nothing, never takes more packets, or the old ones would go again.
// Else the search steps on (deleting an empty one). After "Z" every packet goes
// into the "Z" bundle; a "Z" that went is deleted first, so it starts anew;
// when that fails, or the queue cannot be read, the answer is "" with S.Error
// saying why. S.Seq is left at the chosen index, so the next packet of the
// downlink starts there.
std::string PickBundleName(TBundleSearch& s);

class TRunProcess;
struct TArchiverRec;

// Runs the archiver's compress command over one packet ("%f" the bundle, "%s" the
// packet) and judges the run: it failed when the archiver could not start, ended
// with a non-zero exit, or left no bundle (missing or empty; logged through
// Proc.WriteLog as "! Archiver left no bundle: " + path). Answers 0 or the error,
// which is also left as the thread's last error. The packet is never touched: on
// failure it stays for the next run.
int32_t CompressPacketToBundle(TRunProcess& proc, const TArchiverRec& archiver, const std::string& bundlePath,
                               const std::string& packetPath, bool show);

// A line of the packing list "$PACK" + task + ".BAT": address, bundle path and
// packet path, blank-separated.
std::string PackListLine(const TFtnAddr& downlink, const std::string& bundlePath, const std::string& packetPath);

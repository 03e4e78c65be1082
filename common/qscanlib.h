// qscanlib: the queue scanner. TQueScanner writes entries into the poll queue
// KZQUEUE.DAT: single polls for callers (poll definitions, queue editors, queue
// tools) and, from the bundle, netmail and attach queues, one poll for each
// destination with crash or immediate mail waiting.
//
// The compiled nodelist is reached through TNodelistLookup, a function object:
// the scanner and the netmail router take the process-wide binding (none until a
// program installs one: every system then counts as not listed) or one of their own.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/basclass.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/querecs.h"

// What the queue tools need of a nodelist entry.
struct TNodelistInfo {
  int16_t Cost = 0;    // mailer cost of a call to the node's number
  uint16_t Flags = 0;  // flag word; 16 = continuous mail
  uint16_t Caps = 0;   // capability word; bits 2 and 4 pick the polling line
};
constexpr uint16_t kNodeFlagCM = 16;
constexpr uint16_t kNodeCapBit2 = 2;
constexpr uint16_t kNodeCapBit4 = 4;

// Looks a system up: the nodelist directory, the default address for short
// address texts, the address text. True when listed, with Info filled.
using TNodelistLookup =
    std::function<bool(const std::string& nodelistDir, const TFtnAddr& defaultAddr, const std::string& addrText,
                       TNodelistInfo& info)>;

// The process-wide binding (empty = nothing is listed).
void SetNodelistLookup(TNodelistLookup lookup);
TNodelistLookup GetNodelistLookup();

class TQueScanner : public TBasicProcessClass {
 public:
  // Keeps SysPath (79 characters; a closing separator is added), the nodelist
  // path, the main address and the two polling lines of the configuration.
  TQueScanner(const std::string& sysPath, const TKZConfig& cfg);
  // Pascal-style virtual constructor.
  static TQueScanner* Create(const std::string& sysPath, const TKZConfig& cfg) {
    return new TQueScanner(sysPath, cfg);
  }

  // True when an entry was written. A system already queued live is updated in
  // place only with UpdateExisting; one marked BadNode or BadPwd is never queued.
  bool QueuePoll(int16_t line, const TFtnAddr& addr, bool updateExisting, bool mailWaiting, bool immed,
                 bool priority, bool serveFirst);

  // Queue a Priority poll for each live, not Hold, Crash or Immed entry (to its
  // route-to address when that has a zone). True when any poll was queued.
  bool ScanBundleQueue();
  bool ScanNetmailQueue();
  bool ScanAttachQueue();

  std::string SysPath;
  std::string NodelistPath;
  TFullAddr MainAddr{};
  int16_t PollLineA = 0;
  int16_t PollLineB = 0;
  bool Verbose = false;
  TNodelistLookup Lookup;  // the process-wide binding at construction

 private:
  bool QueueFromEntry(int16_t line, uint32_t flags, const TFtnAddr& dest, const TFtnAddr& routeTo);
};

// A poll entry id not used by any entry of the file (ids are found by
// WritePollEntry): the tick count, moved on past any id already there; never 0.
int32_t NewPollEntryId(plat::File& queue);

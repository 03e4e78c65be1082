// routelib: the netmail router. TNetRouter decides for every netmail of KZOBNET.DAT
// whether it goes directly to its destination, waits on hold, or is routed through
// another system, by the rules of KZROUTE.DAT (applied in file order, every
// matching rule in turn) and by the call cost of the compiled nodelist, which makes
// cheap destinations direct. Both files are in the system directory (SystemDir())
// and held locked for the whole run.
//
// The nodelist is reached through TNodelistLookup (common/qscanlib.h): the
// process-wide binding, or the router's own Lookup.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/basclass.h"
#include "common/ftnaddr.h"
#include "common/qscanlib.h"
#include "common/strlib.h"

inline constexpr const char* kRouteFile = "KZROUTE.DAT";

// Rule kinds.
enum : uint8_t {
  kRouteDefault = 0,      // Hold and Direct
  kRouteHold = 1,         // hold for the target
  kRouteDirect = 2,       // direct to the target
  kRouteToTarget = 3,     // through the rule's target
  kRouteToHost = 4,       // through the destination's host (node 0)
  kRouteToHub = 5,        // as kind 4
};

#pragma pack(push, 1)
// KZROUTE.DAT, 117 bytes.
struct TRouteRec {
  int32_t Status;           // 0: -1 deleted
  uint8_t Inactive;         // 4
  ShortStr<50> Spec;        // 5: address masks the destination must match
  TFtnAddr Target;          // 56: kind 3
  uint8_t Kind;             // 64
  uint8_t Reserved65[2];    // 65
  uint8_t DayMask;          // 67: bit 0 Sunday
  int32_t Start;            // 68: seconds of the day
  int32_t Stop;             // 72: included
  uint8_t Reserved76[41];   // 76
};
static_assert(sizeof(TRouteRec) == 117);
static_assert(offsetof(TRouteRec, Inactive) == 4);
static_assert(offsetof(TRouteRec, Spec) == 5);
static_assert(offsetof(TRouteRec, Target) == 56);
static_assert(offsetof(TRouteRec, Kind) == 64);
static_assert(offsetof(TRouteRec, DayMask) == 67);
static_assert(offsetof(TRouteRec, Start) == 68);
static_assert(offsetof(TRouteRec, Stop) == 72);
static_assert(offsetof(TRouteRec, Reserved76) == 76);
#pragma pack(pop)

// True when the rule's day and time window hold NOW (seconds of the day) on the
// weekday (0 Sunday): start <= now <= stop; a window whose stop lies before its
// start runs over midnight; one whose stop equals its start is empty.
bool RouteRuleInTime(const TRouteRec& rule, int weekday, int32_t now);

class TNetRouter : public TBasicProcessClass {
 public:
  TNetRouter();

  // Routes the whole netmail queue. MaxCost >= 0: a destination listed with a call
  // cost up to MaxCost is made Direct and no rule is looked at.
  void RouteNetQue(int32_t maxCost, const std::string& nodelistDir, const TFullAddr& mainAddr);

  bool Verbose = false;
  TNodelistLookup Lookup;  // the process-wide binding at construction
};

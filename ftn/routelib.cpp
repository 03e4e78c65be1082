/*
 * Makes one pass over the locked netmail queue and stores a routing decision in the entries that
 * get one. RouteNetQue takes the time and weekday once and loads the rules into memory. An entry
 * already marked Direct is left alone, a cheap nodelist hit is made Direct, and the rest run
 * through the rules, with RouteRuleInTime and the address mask as filters. Flags and RouteTo
 * gather over the matching rules and are written back in place once, after the last rule.
 */
#include "ftn/routelib.h"

#include <cstdio>
#include <vector>

#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/fiolib.h"
#include "common/kzfuncs.h"
#include "common/querecs.h"
#include "common/tpdate.h"

namespace {

// The arguments go straight to snprintf, so they must be plain printf types (c_str(), not a
// std::string) that fit the format. Text beyond 511 characters is cut.
std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

bool RouteRuleInTime(const TRouteRec& rule, int weekday, int32_t now) {
  if (!(rule.DayMask & (1u << weekday))) return false;
  const int32_t start = rule.Start;
  const int32_t stop = rule.Stop;
  if (start < stop) return start <= now && now <= stop;
  // 22:00 to 02:00 is 79200 to 7200: 23:00 (82800) passes the first test, 01:00 (3600) the second.
  // The day bit is that of the weekday passed in, so 01:00 needs the bit of the new day.
  if (start > stop) return now >= start || now <= stop;
  return false;
}

TNetRouter::TNetRouter() : Lookup(GetNodelistLookup()) {}

void TNetRouter::RouteNetQue(int32_t maxCost, const std::string& nodelistDir, const TFullAddr& mainAddr) {
  const int32_t now = NowSeconds();
  const int weekday = DayNumToWeekday(TodayNum());
  const std::string sysDir = AddBackSlash(SystemDir());

  plat::File net, route;
  if (OpenLockedFile(net, sysDir + kNetQueueFile, true, false) != 0) return;
  // Without the rule file no entry is changed, not even by call cost.
  if (OpenLockedFile(route, sysDir + kRouteFile, true, false) != 0) {
    CloseLockedFile(net, true);
    return;
  }
  std::vector<TRouteRec> rules;
  TRouteRec rule;
  // Deleted and inactive rules are kept too, so that r + 1 in the log is the record's place in the
  // file.
  for (uint64_t i = 0; ReadQueEntry(route, i, rule); ++i) rules.push_back(rule);

  TNetQueRec rec;
  for (uint64_t i = 0; ReadQueEntry(net, i, rec); ++i) {
    if (rec.Status == kQueDeleted) continue;
    const std::string dest = AddrToStr(rec.Dest);
    uint32_t flags = rec.Flags;
    if (Verbose)
      WriteLog(Format("- Node: %s  Task: %d  Flags: %d", dest.c_str(), int{rec.Line}, static_cast<int>(flags)));
    if (flags & kMailDirect) continue;

    TNodelistInfo info;
    // A negative maxCost turns the lookup off, and a node that is not found goes on to the rules.
    // With maxCost 10, a cost of 10 is made Direct and 11 is not.
    if (maxCost >= 0 && Lookup && Lookup(nodelistDir, mainAddr.address, dest, info) && info.Cost <= maxCost) {
      rec.Flags = flags | kMailDirect;
      WriteQueEntry(net, i, rec);
      continue;
    }

    bool changed = false;
    // A match does not end the loop: flags add up while RouteTo holds the latest choice. A target
    // rule followed by a Direct rule ends with RouteTo cleared and Direct set.
    for (size_t r = 0; r < rules.size(); ++r) {
      const TRouteRec& ru = rules[r];
      const std::string mask = ru.Spec.str();
      if (ru.Status == kQueDeleted || ru.Inactive) {
        if (Verbose) WriteLog("- Inactive Rule: " + mask);
        continue;
      }
      if (!RouteRuleInTime(ru, weekday, now)) {
        if (Verbose) WriteLog(Format("- Not in Time Range: %s", mask.c_str()));
        continue;
      }
      if (!AddrMaskMatch(dest, mask)) continue;
      WriteLog("- Applying Route #" + std::to_string(r + 1) + " spec: " + mask);
      const TFtnAddr zero{};
      switch (ru.Kind) {
        case kRouteDefault:
          flags |= kMailDirect | kMailHold;
          rec.RouteTo = zero;
          WriteLog("- " + dest + " Hold/Direct");
          changed = true;
          break;
        case kRouteHold:
          flags = (flags | kMailDirect | kMailHold) & ~uint32_t{kMailImmed | kMailCrash};
          rec.RouteTo = zero;
          WriteLog("- " + dest + " Hold Mail " + MailFlagsToStr(flags));
          changed = true;
          break;
        case kRouteDirect:
          flags |= kMailDirect;
          rec.RouteTo = zero;
          WriteLog("- " + dest + " Send Direct " + MailFlagsToStr(flags));
          changed = true;
          break;
        case kRouteToTarget: {
          TFtnAddr target = ru.Target;
          TFtnAddr d = rec.Dest;
          // A target without a zone counts as unset, and mail for the target itself is not routed
          // through it. Either way the choice of an earlier rule stands.
          if (target.zone != 0 && !SameAddr(target, d)) {
            rec.RouteTo = target;
            WriteLog("- " + dest + " Route To Target " + AddrToStr(target) + " " + MailFlagsToStr(flags));
            changed = true;
          }
          break;
        }
        case kRouteToHost:
        case kRouteToHub: {
          TFtnAddr host = rec.Dest;
          host.node = 0;  // the point stays, as the route-to address has always been made
          rec.RouteTo = host;
          WriteLog("- " + dest + " Route To Host " + AddrToStr(host) + " " + MailFlagsToStr(flags));
          changed = true;
          break;
        }
        default:
          break;
      }
    }
    if (changed) {
      rec.Flags = flags;
      WriteQueEntry(net, i, rec);
    }
  }
  CloseLockedFile(route, true);
  CloseLockedFile(net, true);
}

// The soak's probes of mail queued during a call: while a call with the
// uplink runs (ours, or the uplink's to us), one crash item for it is queued
// by the ordinary tool, and then nothing at all happens for minutes: no more
// mail, no call of the uplink, no restart, no file taken away or put back.
// Nothing but the item itself can then get it a call, so a call that settles
// its poll as done without it leaves it behind, and the probe sees that: the
// item must be at the uplink within a bound after the call it came during.
#pragma once
#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace soak {

enum class ProbeItem { Hatch, Echo, CrashNetmail };
enum class ProbeCall { Ours, Theirs };  // whose call runs while the item is queued

struct ProbePlan {
  ProbeItem item;
  ProbeCall call;
};

// The probes of a run, in rounds of six: each item during a call of ours,
// then each during the uplink's call to us. The order within each half comes
// from the seed alone, so a seed gives the same probes whatever the calls'
// timing, and a short run already has every item once during a call of ours.
class ProbeSchedule {
 public:
  explicit ProbeSchedule(uint64_t seed) : rng_(seed) {}
  ProbePlan Next() {
    if (round_.empty()) {
      for (ProbeCall call : {ProbeCall::Theirs, ProbeCall::Ours}) {
        std::vector<ProbeItem> items{ProbeItem::Hatch, ProbeItem::Echo, ProbeItem::CrashNetmail};
        std::shuffle(items.begin(), items.end(), rng_);
        for (ProbeItem i : items) round_.push_back({i, call});
      }
    }
    const ProbePlan p = round_.back();
    round_.pop_back();
    return p;
  }
  // Draws for the probe's own choices (the size of the file that makes its
  // call long): from the same seed, after the plan.
  std::mt19937_64& Rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<ProbePlan> round_;  // what is left of the round, the next last
};

// How long after the end of the call an item came during it may take to reach
// the uplink: the line's look at the poll queue, one more call, and a margin
// for a loaded machine.
inline double ProbeBoundSecs(double pollSecs, double callSecs, double marginSecs) {
  return pollSecs + callSecs + marginSecs;
}

enum class ProbeVerdict { Waiting, OnTime, Late };

// A probe's item at time NOW: the call it came during ended at CALLEND (< 0:
// it runs still), the item arrived at ARRIVED (< 0: not yet).
inline ProbeVerdict JudgeProbe(double callEnd, double arrived, double boundSecs, double now) {
  if (callEnd < 0) return arrived >= 0 ? ProbeVerdict::OnTime : ProbeVerdict::Waiting;
  const double due = callEnd + boundSecs;
  if (arrived >= 0) return arrived <= due ? ProbeVerdict::OnTime : ProbeVerdict::Late;
  return now > due ? ProbeVerdict::Late : ProbeVerdict::Waiting;
}

}  // namespace soak

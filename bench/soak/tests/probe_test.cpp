#include "bench/soak/probe.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

using soak::ProbeCall;
using soak::ProbeItem;
using soak::ProbeVerdict;

std::vector<std::pair<ProbeItem, ProbeCall>> Draw(uint64_t seed, int n) {
  soak::ProbeSchedule s(seed);
  std::vector<std::pair<ProbeItem, ProbeCall>> out;
  for (int i = 0; i < n; ++i) {
    const soak::ProbePlan p = s.Next();
    out.emplace_back(p.item, p.call);
  }
  return out;
}

// Each round of six probes has every item once during a call of ours first,
// then once during the uplink's call; a seed always gives the same probes,
// and the seeds do not all give one order.
TEST(SoakProbes, EachRoundMeetsEveryItemInEitherCallOursFirst) {
  std::set<std::vector<std::pair<ProbeItem, ProbeCall>>> orders;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const auto probes = Draw(seed, 18);
    EXPECT_EQ(probes, Draw(seed, 18));
    for (size_t round = 0; round < 3; ++round) {
      std::set<std::pair<ProbeItem, ProbeCall>> seen;
      for (size_t i = 0; i < 6; ++i) {
        const auto& p = probes[round * 6 + i];
        EXPECT_EQ(p.second, i < 3 ? ProbeCall::Ours : ProbeCall::Theirs) << "probe " << round * 6 + i;
        seen.insert(p);
      }
      EXPECT_EQ(seen.size(), 6u) << "round " << round;
    }
    orders.insert(std::vector<std::pair<ProbeItem, ProbeCall>>(probes.begin(), probes.begin() + 6));
  }
  EXPECT_GT(orders.size(), 1u) << "every seed gives the same order";
}

// An item is late only once the bound after the end of its call has passed
// without it, or when it came after that; one that came while the call still
// ran (it went with the call) is on time.
TEST(SoakProbes, AnItemIsLateOnlyPastTheBoundAfterItsCall) {
  const double bound = soak::ProbeBoundSecs(2, 60, 60);
  EXPECT_EQ(bound, 122);
  struct Case {
    double callEnd, arrived, now;
    ProbeVerdict want;
  } cases[] = {
      {-1, -1, 500, ProbeVerdict::Waiting},  // the call runs still
      {-1, 40, 41, ProbeVerdict::OnTime},    // it went with the call
      {100, -1, 222, ProbeVerdict::Waiting}, // at the bound
      {100, -1, 222.5, ProbeVerdict::Late},  // past it, not there
      {100, 150, 300, ProbeVerdict::OnTime},
      {100, 222, 300, ProbeVerdict::OnTime},
      {100, 223, 300, ProbeVerdict::Late},   // there, but after the bound
      {100, 90, 100, ProbeVerdict::OnTime},  // there before the end was seen
  };
  for (const Case& c : cases)
    EXPECT_EQ(soak::JudgeProbe(c.callEnd, c.arrived, bound, c.now), c.want)
        << "call ended " << c.callEnd << ", arrived " << c.arrived << ", now " << c.now;
}

}  // namespace

// What the tests of a change begun by two programs at once share: which
// ending each round plays, starting the two so that they begin together, and
// which one was told to proceed.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tests/test_util.h"

namespace kztest {

enum class RaceEnding { kWinnerEnds, kWinnerKilled, kOneKilledInItsBegin };

// Round after round the three endings take turns; a kill in a begin takes
// each of the two programs and each of the five steps of its begin in turn.
struct RaceRound {
  explicit RaceRound(int round)
      : ending(static_cast<RaceEnding>(round % 3)), killedIndex((round / 3) % 2), killAt((round / 6) % 5 + 1) {}
  bool KillInBegin() const { return ending == RaceEnding::kOneKilledInItsBegin; }
  RaceEnding ending;
  int killedIndex;  // which of the two is killed in its begin
  int killAt;       // at which step of it
};

// The two programs of a round (the one killed in its begin is also given its
// step), started at once; Go() lets them begin together once both are ready.
class RacePair {
 public:
  RacePair(const RaceRound& round, std::vector<std::string> argvA, std::vector<std::string> argvB) {
    if (round.KillInBegin()) (round.killedIndex == 0 ? argvA : argvB).push_back(std::to_string(round.killAt));
    a_ = std::make_unique<Child>(argvA);
    b_ = std::make_unique<Child>(argvB);
  }
  // False (and a failure) when either did not say it was ready.
  bool Go() {
    const std::string readyA = a_->ReadLine(), readyB = b_->ReadLine();
    EXPECT_EQ(readyA, "ready");
    EXPECT_EQ(readyB, "ready");
    if (readyA != "ready" || readyB != "ready") return false;
    a_->Send("go");
    b_->Send("go");
    return true;
  }
  Child& operator[](int i) { return i == 0 ? *a_ : *b_; }

 private:
  std::unique_ptr<Child> a_, b_;
};

// Which of the two was told to proceed ("yes ..."), by the lines they said:
// 0 or 1, or -1 (and a failure) unless exactly one was.
inline int TheOneToldYes(const std::string& saidA, const std::string& saidB) {
  const bool aYes = saidA.rfind("yes", 0) == 0, bYes = saidB.rfind("yes", 0) == 0;
  EXPECT_NE(aYes, bYes) << "exactly one proceeds: " << saidA << " | " << saidB;
  return aYes == bYes ? -1 : (aYes ? 0 : 1);
}

}  // namespace kztest

// The hold-back of refusal lines: bounded in lines and in memory however
// many callers are refused, and no count lost.
#include <gtest/gtest.h>

#include <string>

#include "hostserver/refusals.h"
#include "platform/clock.h"

namespace {

using qohost::RefusalLog;

size_t Lines(const std::string& log, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    if (log.substr(at, end - at).find(part) != std::string::npos) ++n;
  return n;
}

// Callers beyond the table share one count: a flood from many sources says
// no more lines in a period than the table holds callers, and its count is
// said once the period is over.
TEST(RefusalHoldBack, CallersBeyondTheTableShareOneCount) {
  plat::ManualTickClock clock;
  RefusalLog refusals;
  const size_t callers = RefusalLog::kCallers + 2000;
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < callers; ++i)
    for (int again = 0; again < 3; ++again)
      refusals.Say("node " + std::to_string(i), "source " + std::to_string(i),
                   "a node refused to caller " + std::to_string(i));
  std::string log = testing::internal::GetCapturedStderr();
  // Each caller with a place once; the first without one once, for all of them.
  EXPECT_EQ(Lines(log, "a node refused to caller "), RefusalLog::kCallers + 1);
  EXPECT_EQ(Lines(log, " more refused to "), 0u);

  testing::internal::CaptureStderr();
  clock.Advance(RefusalLog::kPeriodMs);
  refusals.Say("node late", "a late source", "a node refused to a late caller");
  log = testing::internal::GetCapturedStderr();
  // Those held of the callers with a place, and the others' shared count.
  const size_t others = 3 * (callers - RefusalLog::kCallers) - 1;
  EXPECT_NE(log.find("a node refused to caller " + std::to_string(callers - 1) + " (" + std::to_string(others - 1) +
                     " more refused to other callers since the last such line)\n"),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_EQ(Lines(log, " more refused to source "), RefusalLog::kCallers);
  EXPECT_NE(log.find("a node refused to a late caller\n"), std::string::npos) << log.substr(0, 2000);
}

// Callers that each stay within their own burst still say no more than so
// many lines together in a period; the rest are counted with each caller's,
// and said once it is over.
TEST(RefusalHoldBack, AllCallersTogetherSayABoundedNumberOfLines) {
  plat::ManualTickClock clock;
  RefusalLog refusals;
  const size_t callers = 2 * RefusalLog::kLinesAtOnce / RefusalLog::kBurst + 1;
  testing::internal::CaptureStderr();
  for (size_t i = 0; i < callers; ++i)
    for (size_t n = 0; n < RefusalLog::kBurst; ++n)
      refusals.Say("files " + std::to_string(i), "source " + std::to_string(i), "files refused to caller " + std::to_string(i),
                   RefusalLog::kBurst);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(log, "files refused to caller "), RefusalLog::kLinesAtOnce);

  testing::internal::CaptureStderr();
  clock.Advance(RefusalLog::kPeriodMs);
  refusals.Say("files late", "a late source", "files refused to a late caller", RefusalLog::kBurst);
  log += testing::internal::GetCapturedStderr();
  // Every refusal said or counted, each caller's count with its own line.
  size_t accounted = 0;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    if (line.find("files refused to caller ") == std::string::npos) continue;
    ++accounted;
    const size_t more = line.find(" (");
    if (more != std::string::npos) {
      const std::string caller = line.substr(line.find("caller ") + 7, more - line.find("caller ") - 7);
      EXPECT_NE(line.find(" more refused to source " + caller + " since the last such line)"), std::string::npos) << line;
      accounted += std::stoul(line.substr(more + 2));
    }
  }
  EXPECT_EQ(accounted, callers * RefusalLog::kBurst);
}

// What is held when the server stops is said then.
TEST(RefusalHoldBack, FlushSaysWhatIsHeld) {
  plat::ManualTickClock clock;
  RefusalLog refusals;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) refusals.Say("kind a", "source a", "refusal " + std::to_string(i));
  refusals.Say("kind b", "source b", "refusal of b");
  refusals.Flush();
  refusals.Flush();  // nothing held any more
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("refusal 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("refusal 4 (3 more refused to source a since the last such line)\n"), std::string::npos) << log;
  EXPECT_EQ(Lines(log, "refusal of b"), 1u) << log;
  EXPECT_EQ(Lines(log, "refusal "), 3u) << log;
}

}  // namespace

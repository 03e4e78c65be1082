// The child programs of the shared test helpers: Finish holds its time-out
// whatever the child writes, so a program that never ends fails its test instead
// of hanging it.
#include <gtest/gtest.h>

#include <string>

#include "hostserver/tests/hosttest.h"

namespace {

// A child that sleeps silently, one that wrote a line first and one that closed
// its output are each killed at the time-out and reported so, after their output
// so far; one that ends in time gives its exit code and output.
TEST(HostTestChild, FinishHoldsItsTimeOut) {
  const struct {
    const char* name;
    const char* script;
    const char* before;  // output to wait for before Finish
    bool timedOut;
    int exitCode;
    const char* output;
  } cases[] = {
      {"silent", "exec sleep 60", "", true, -1, ""},
      {"wrote first", "echo started; exec sleep 60", "started\n", true, -1, "started\n"},
      {"closed its output", "exec >&- 2>&-; exec sleep 60", "", true, -1, ""},
      {"ends in time", "echo done; exit 3", "", false, 3, "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hosttest::Child child({"/bin/sh", "-c", c.script}, {});
    ASSERT_TRUE(child.Started());
    if (*c.before) {
      ASSERT_TRUE(child.WaitFor(c.before, 30000)) << child.Output();
    }
    // The sleeping children outlast a short time-out on any machine.
    const int timeoutMs = c.timedOut ? 200 : 30000;
    const hosttest::RunResult r = child.Finish(timeoutMs);
    EXPECT_EQ(r.timedOut, c.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_EQ(r.output, c.timedOut ? std::string(c.output) + "\n[killed: still running after the time-out of 200 ms]\n"
                                   : std::string(c.output));
  }
}

}  // namespace

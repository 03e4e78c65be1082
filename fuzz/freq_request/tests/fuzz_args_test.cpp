// The libFuzzer command line of the targets that change the current directory:
// every path it names is made absolute against the starting directory, so the
// corpus is read and new finds are written where the operator meant.
#include "fuzz/fuzz_args.h"

#include <gtest/gtest.h>

TEST(FuzzArgs, RelativePathsBecomeAbsoluteAgainstTheStartingFolder) {
  const std::string cwd = "/home/op/kz";
  struct Case {
    std::vector<std::string> args, want;
  } cases[] = {
      // The documented run: a new-finds folder and the kept corpus, relative.
      {{"build-fuzz/bin/fuzz_freq_request", "/tmp/freqfuzz", "fuzz/freq_request/corpus", "-max_total_time=60"},
       {"build-fuzz/bin/fuzz_freq_request", "/tmp/freqfuzz", "/home/op/kz/fuzz/freq_request/corpus",
        "-max_total_time=60", "-artifact_prefix=/home/op/kz/"}},
      // Path flags; a prefix keeps its trailing "/", other flags stay as given.
      {{"f", "-artifact_prefix=crashes/", "-dict=d.txt", "-seed_inputs=a,/b,c/d", "-runs=5", "one.req"},
       {"f", "-artifact_prefix=/home/op/kz/crashes/", "-dict=/home/op/kz/d.txt",
        "-seed_inputs=/home/op/kz/a,/b,/home/op/kz/c/d", "-runs=5", "/home/op/kz/one.req"}},
      {{"f", "-seed_inputs=@list.txt", "-exact_artifact_path=/x/crash", "-artifact_prefix=/y/"},
       {"f", "-seed_inputs=@/home/op/kz/list.txt", "-exact_artifact_path=/x/crash", "-artifact_prefix=/y/"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kzfuzz::AbsoluteArgs(c.args, cwd), c.want) << c.args[1];
}

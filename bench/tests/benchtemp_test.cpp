#include "bench/benchtemp.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// A benchmark ended by SIGINT, SIGTERM or SIGPIPE, or giving up on an error
// (std::exit; signal 0 below), leaves no temporary folder, follows no link out
// of it, and still ends as it would have.
TEST(BenchTemp, FolderGoesWhenASignalOrAnErrorEndsTheBenchmark) {
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, 0}) {
    SCOPED_TRACE(sig);
    kztest::TempDir base("kzbenchtemp");
    const std::string outside = base / "outside";
    fs::create_directories(outside);
    kztest::WriteFile(outside + "/keep", "kept");
    plat::Process holder;
    plat::SpawnOptions o;
    o.captureOutput = true;
    std::vector<std::string> argv{std::string(KZ_BIN_DIR) + "/bench_helper_tempholder", base.path(), outside};
    if (sig == 0) argv.push_back("exit");
    ASSERT_EQ(holder.Start(argv, o), 0u);
    std::string out;
    const auto more = [&](std::string_view s) { out.append(s); };
    if (sig == 0) {
      ASSERT_EQ(holder.Wait(20000, more), 0u);
      EXPECT_EQ(holder.ExitCode(), 1);
    }
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i)
      if (holder.Wait(100, more) == 0) break;
    ASSERT_NE(out.find('\n'), std::string::npos) << "the holder said nothing: " << out;
    const std::string dir = out.substr(0, out.find('\n'));
    if (sig != 0) {
      ASSERT_TRUE(fs::exists(dir + "/a/b/c/last")) << dir;
      ASSERT_EQ(holder.Wait(0), plat::ERROR_TIMEOUT) << "the holder ended early";
      // The holder is this test's own live child.
      ASSERT_EQ(kill(holder.Pid(), sig), 0);
      ASSERT_EQ(holder.Wait(10000), 0u);
      EXPECT_EQ(holder.TermSignal(), sig);
    }
    EXPECT_FALSE(fs::exists(dir)) << dir;
    EXPECT_EQ(kztest::ReadFile(outside + "/keep"), "kept");
  }
}

// A folder the benchmark was asked to keep (KZ_BENCH_KEEP) stays at its end.
TEST(BenchTemp, AFolderKeptOnPurposeStays) {
  kztest::TempDir base("kzbenchtemp");
  const std::string outside = base / "outside";
  fs::create_directories(outside);
  plat::Process holder;
  plat::SpawnOptions o;
  o.captureOutput = true;
  ASSERT_EQ(holder.Start({std::string(KZ_BIN_DIR) + "/bench_helper_tempholder", base.path(), outside, "keep"}, o), 0u);
  std::string out;
  ASSERT_EQ(holder.Wait(20000, [&](std::string_view s) { out.append(s); }), 0u);
  EXPECT_EQ(holder.ExitCode(), 0);
  const std::string dir = out.substr(0, out.find('\n'));
  EXPECT_TRUE(fs::exists(dir + "/a/b/c/last")) << dir;
}

}  // namespace

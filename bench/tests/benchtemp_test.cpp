#include "bench/benchtemp.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/process.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// A benchmark ended by SIGINT, SIGTERM or SIGPIPE leaves no temporary folder, follows
// no link out of it, and still ends by that signal.
TEST(BenchTemp, FolderGoesWhenASignalEndsTheBenchmark) {
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    SCOPED_TRACE(sig);
    kztest::TempDir base("kzbenchtemp");
    const std::string outside = base / "outside";
    fs::create_directories(outside);
    kztest::WriteFile(outside + "/keep", "kept");
    plat::Process holder;
    plat::SpawnOptions o;
    o.captureOutput = true;
    ASSERT_EQ(holder.Start({std::string(KZ_BIN_DIR) + "/bench_helper_tempholder", base.path(), outside}, o), 0u);
    std::string out;
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i)
      if (holder.Wait(100, [&](std::string_view s) { out.append(s); }) == 0) break;
    ASSERT_NE(out.find('\n'), std::string::npos) << "the holder said nothing: " << out;
    const std::string dir = out.substr(0, out.find('\n'));
    ASSERT_TRUE(fs::exists(dir + "/a/b/c/last")) << dir;
    ASSERT_EQ(holder.Wait(0), plat::ERROR_TIMEOUT) << "the holder ended early";
    // The holder is this test's own live child.
    ASSERT_EQ(kill(holder.Pid(), sig), 0);
    ASSERT_EQ(holder.Wait(10000), 0u);
    EXPECT_EQ(holder.TermSignal(), sig);
    EXPECT_FALSE(fs::exists(dir)) << dir;
    EXPECT_EQ(kztest::ReadFile(outside + "/keep"), "kept");
  }
}

// A benchmark that gives up on an error (std::exit) leaves no temporary
// folder either, and follows no link out of it.
TEST(BenchTemp, FolderGoesWhenTheBenchmarkGivesUp) {
  kztest::TempDir base("kzbenchtemp");
  const std::string outside = base / "outside";
  fs::create_directories(outside);
  kztest::WriteFile(outside + "/keep", "kept");
  plat::Process holder;
  plat::SpawnOptions o;
  o.captureOutput = true;
  ASSERT_EQ(holder.Start({std::string(KZ_BIN_DIR) + "/bench_helper_tempholder", base.path(), outside, "exit"}, o), 0u);
  std::string out;
  ASSERT_EQ(holder.Wait(20000, [&](std::string_view s) { out.append(s); }), 0u);
  EXPECT_EQ(holder.ExitCode(), 1);
  ASSERT_NE(out.find('\n'), std::string::npos) << out;
  const std::string dir = out.substr(0, out.find('\n'));
  EXPECT_FALSE(fs::exists(dir)) << dir;
  EXPECT_EQ(kztest::ReadFile(outside + "/keep"), "kept");
}

}  // namespace

// kzonline --headless as an installation runs it: qoserver with a front-end
// node whose port is a standalone virtual modem (vmodem --link), kzinit's ROOT
// as the current directory. The line initialises its modem and waits for calls;
// SIGTERM stops it and the program ends 0, leaving the port trace with --trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/e2e/kzonlineinst.h"

namespace {

namespace fs = std::filesystem;

const std::string& kWork = mailenv::WorkRoot();

class KzonlineHeadless : public kzonlineinst::KzonlineLine {};

}  // namespace

TEST_F(KzonlineHeadless, ALineWaitsForCallsAndSigtermStopsItWithItsTrace) {
  hosttest::Child online(Online({"--headless", "--trace"}), Env());
  ASSERT_TRUE(online.Started());
  ASSERT_TRUE(online.WaitFor("[1] ", 30000)) << online.Output();
  ASSERT_TRUE(online.WaitFor("Waiting for call", 90000)) << online.Output();
  online.Term();
  const hosttest::RunResult r = online.Finish(40000);
  EXPECT_FALSE(r.timedOut) << r.output;
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("kzonline: signal 15, stopping the lines")) << r.output;

  // What crossed the port: the reset and the modem's answer, owner only.
  const std::string trace = inst_.Path("COMTRACE.1");
  ASSERT_TRUE(fs::exists(trace)) << r.output;
  const std::string text = kztest::ReadFile(trace);
  EXPECT_NE(std::string::npos, text.find("Transmit: AT")) << text;
  EXPECT_NE(std::string::npos, text.find("OK")) << text;
  struct stat st {};
  ASSERT_EQ(0, ::stat(trace.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The line log in ROOT has the line's start.
  EXPECT_NE(std::string::npos, kztest::ReadFile(inst_.Path("KZW1.LOG")).find("Waiting for call"));
}

TEST_F(KzonlineHeadless, ManualIsRefusedWithoutWindows) {
  const hosttest::RunResult manual = hosttest::RunProgram(Online({"--headless", "/MANUAL"}), Env(), 30000);
  EXPECT_EQ(2, manual.exitCode) << manual.output;
  EXPECT_NE(std::string::npos, manual.output.find("/MANUAL is refused")) << manual.output;
}

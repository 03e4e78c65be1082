// KZMAIL.LOG and KZERROR.LOG: the run separator before the run's first line
// only, time stamps, CR LF line ends, and lines appended to earlier runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "console/kzmail/maillog.h"
#include "platform/clock.h"
#include "tests/support/kztest.h"

namespace {

class MailLog : public ::testing::Test {
 protected:
  void SetUp() override { plat::SetFakeTime(plat::ParseIsoTime("2026-03-01T12:34:56")); }
  void TearDown() override { plat::SetFakeTime(std::nullopt); }
  kztest::TempDir dir{"kzmaillog"};
};

const std::string kSeparator = "\r\n" + std::string(70, '-') + " 03/01/26\r\n";

TEST_F(MailLog, SeparatorOncePerRunThenTimedLines) {
  {
    TMailLogFiles logs(dir.path());
    EXPECT_TRUE(logs.WriteMailLog("BEGIN MAIL ECHO TOSSER ---"));
    EXPECT_TRUE(logs.WriteMailLog("* Processing Mail Packet: X.PKT"));
  }
  EXPECT_EQ(kztest::ReadFile(dir / "KZMAIL.LOG"),
            kSeparator + "12:34:56 BEGIN MAIL ECHO TOSSER ---\r\n12:34:56 * Processing Mail Packet: X.PKT\r\n");
  // A second run appends its own separator.
  TMailLogFiles again(dir.path());
  EXPECT_TRUE(again.WriteMailLog("next"));
  EXPECT_EQ(kztest::ReadFile(dir / "KZMAIL.LOG"),
            kSeparator + "12:34:56 BEGIN MAIL ECHO TOSSER ---\r\n12:34:56 * Processing Mail Packet: X.PKT\r\n" +
                kSeparator + "12:34:56 next\r\n");
}

TEST_F(MailLog, ErrorLogHasNoStampNorSeparator) {
  TMailLogFiles logs(dir.path());
  EXPECT_TRUE(logs.WriteErrorLog("! NODE \"2:250/9\" NOT FOUND"));
  EXPECT_TRUE(logs.WriteErrorLog("! second"));
  EXPECT_EQ(kztest::ReadFile(dir / "KZERROR.LOG"), "! NODE \"2:250/9\" NOT FOUND\r\n! second\r\n");
}

// Both logs are the owner's only, also one an earlier version left readable.
TEST_F(MailLog, LogsAreOwnerOnly) {
  kztest::WriteFile(dir / "KZERROR.LOG", "old\r\n");
  ASSERT_EQ(::chmod((dir / "KZERROR.LOG").c_str(), 0644), 0);
  TMailLogFiles logs(dir.path());
  EXPECT_TRUE(logs.WriteMailLog("line"));
  EXPECT_TRUE(logs.WriteErrorLog("! line"));
  for (const char* name : {"KZMAIL.LOG", "KZERROR.LOG"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(MailLog, UnwritableLogLosesTheLineAndKeepsTheSeparatorPending) {
  // A directory in the log's place cannot be opened for appending, even by root.
  const std::string log = dir / "KZMAIL.LOG";
  ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
  TMailLogFiles logs(dir.path());
  EXPECT_FALSE(logs.WriteMailLog("lost"));
  ASSERT_EQ(rmdir(log.c_str()), 0);
  EXPECT_TRUE(logs.WriteMailLog("kept"));
  EXPECT_EQ(kztest::ReadFile(log), kSeparator + "12:34:56 kept\r\n");
}

// The log stays open between lines; one renamed away meanwhile (a rotation)
// keeps what it had, and the next line starts a new file under the name.
TEST_F(MailLog, RotatedLogIsOpenedAfreshUnderItsName) {
  const std::string log = dir / "KZMAIL.LOG";
  TMailLogFiles logs(dir.path(), 0);
  EXPECT_TRUE(logs.WriteMailLog("before"));
  ASSERT_EQ(::rename(log.c_str(), (dir / "KZMAIL.OLD").c_str()), 0);
  EXPECT_TRUE(logs.WriteMailLog("after"));
  EXPECT_EQ(kztest::ReadFile(dir / "KZMAIL.OLD"), kSeparator + "12:34:56 before\r\n");
  EXPECT_EQ(kztest::ReadFile(log), "12:34:56 after\r\n");
  ASSERT_EQ(::unlink(log.c_str()), 0);
  EXPECT_TRUE(logs.WriteMailLog("again"));
  EXPECT_EQ(kztest::ReadFile(log), "12:34:56 again\r\n");
}

// The name is looked at once per interval, not for every line: lines right
// after a rotation may still go to the renamed file, and once the interval
// has passed they go to a new file under the name.
TEST_F(MailLog, RotationIsSeenWithinTheRecheckInterval) {
  const std::string log = dir / "KZMAIL.LOG";
  TMailLogFiles logs(dir.path(), 300);
  EXPECT_TRUE(logs.WriteMailLog("before"));
  ASSERT_EQ(::rename(log.c_str(), (dir / "KZMAIL.OLD").c_str()), 0);
  EXPECT_TRUE(logs.WriteMailLog("soon after"));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_TRUE(logs.WriteMailLog("later"));
  EXPECT_TRUE(logs.WriteMailLog("and on"));
  const std::string old = kztest::ReadFile(dir / "KZMAIL.OLD"), now = kztest::ReadFile(log);
  // "soon after" lands in one of the two, once (where depends on how long the
  // rename and the line took); the later lines are in the new file.
  EXPECT_EQ(old.rfind(kSeparator + "12:34:56 before\r\n", 0), 0u) << old;
  EXPECT_EQ((old + now).find("soon after"), (old + now).rfind("soon after"));
  EXPECT_NE((old + now).find("soon after"), std::string::npos);
  EXPECT_EQ(now.substr(now.find("12:34:56 later")), "12:34:56 later\r\n12:34:56 and on\r\n") << now;
}

// Held lines come out at the release, in order, each as when written alone.
TEST_F(MailLog, HeldLinesComeOutTogetherAtTheRelease) {
  const std::string log = dir / "KZMAIL.LOG", errors = dir / "KZERROR.LOG";
  TMailLogFiles logs(dir.path());
  logs.Hold();
  EXPECT_TRUE(logs.WriteMailLog("one"));
  EXPECT_TRUE(logs.WriteErrorLog("! two"));
  logs.Hold();  // holds nest
  EXPECT_TRUE(logs.WriteMailLog("three"));
  EXPECT_TRUE(logs.Release());
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(errors));
  EXPECT_TRUE(logs.Release());
  EXPECT_EQ(kztest::ReadFile(log), kSeparator + "12:34:56 one\r\n12:34:56 three\r\n");
  EXPECT_EQ(kztest::ReadFile(errors), "! two\r\n");
  EXPECT_TRUE(logs.WriteMailLog("four"));
  EXPECT_EQ(kztest::ReadFile(log), kSeparator + "12:34:56 one\r\n12:34:56 three\r\n12:34:56 four\r\n");
}

// Held lines that cannot be written are lost like single ones, and the run
// separator they carried goes with the next line that is written.
TEST_F(MailLog, HeldLinesLostKeepTheSeparatorPending) {
  const std::string log = dir / "KZMAIL.LOG";
  ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
  TMailLogFiles logs(dir.path());
  logs.Hold();
  EXPECT_TRUE(logs.WriteMailLog("lost"));
  EXPECT_FALSE(logs.Release());
  ASSERT_EQ(rmdir(log.c_str()), 0);
  EXPECT_TRUE(logs.WriteMailLog("kept"));
  EXPECT_EQ(kztest::ReadFile(log), kSeparator + "12:34:56 kept\r\n");
}

}  // namespace

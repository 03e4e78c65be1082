// The line mark between processes: a line takes its mark while another
// process looks whether lines run; a line whose mark another process holds
// does not run; and a line killed while another line of the system keeps
// running releases what it held at its own start, with no controller around.
#include "mailer/linemark.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/querecs.h"
#include "ftn/tests/ftn_test_util.h"
#include "hostserver/tests/hosttest.h"
#include "mailer/apmem.h"
#include "mailer/comlib.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/linethread.h"
#include "mailer/modemlib.h"
#include "mailer/tests/fakedce.h"
#include "mailer/tests/testwait.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

std::string Helper() { return std::string(KZ_BIN_DIR) + "/mailer_helper_linemark"; }

class LineMark : public ::testing::Test {
 protected:
  std::string Sys() const { return sys_.path() + "/"; }

  // Polls for lines 3 and 5, nobody's yet.
  void QueuePolls() {
    std::vector<TPollQueRec> polls(2);
    const char* addrs[] = {"2:280/3", "2:280/5"};
    for (size_t i = 0; i < polls.size(); ++i) {
      polls[i].Line = polls[i].QueuedLine = static_cast<int16_t>(i == 0 ? 3 : 5);
      polls[i].Addr = StrToAddr(addrs[i]);
      polls[i].Flags = kPollPriority;
      polls[i].EntryId = static_cast<int32_t>(i + 1);
      polls[i].Mark = 0x1234;
    }
    kztest::WriteFile(Sys() + kPollQueueFile,
                      std::string(reinterpret_cast<const char*>(polls.data()), polls.size() * sizeof(TPollQueRec)));
  }
  std::vector<TPollQueRec> Polls() const {
    const std::string data = kztest::ReadFile(Sys() + kPollQueueFile);
    std::vector<TPollQueRec> out(data.size() / sizeof(TPollQueRec));
    std::memcpy(static_cast<void*>(out.data()), data.data(), out.size() * sizeof(TPollQueRec));
    return out;
  }
  // A process that runs line NODE and holds the poll it took, until killed.
  std::unique_ptr<hosttest::Child> RunLineElsewhere(int node, const std::string& took) {
    auto c = std::make_unique<hosttest::Child>(
        std::vector<std::string>{Helper(), "line", Sys(), std::to_string(node)}, std::map<std::string, std::string>{});
    EXPECT_TRUE(c->Started());
    EXPECT_TRUE(c->WaitFor(took + "\n", testwait::kLoaded.count())) << c->Output();
    return c;
  }

  ftntest::SysDir sys_;
};

// The line thread of line 3 in this process, on a modem that answers OK.
class LineStart : public LineMark {
 protected:
  void SetUp() override {
    ClearLineArray();
    // The line writes its event log where it runs (the installation's root).
    oldCwd_ = fs::current_path();
    fs::current_path(tmp_.path());
    InstallMemoryPortDriver();
    CharReadySleep = 30;
    ModemCharDelay = 0;
    DefModemCharDelay = 0;
    pair_ = TMemPortPair::Create(Name());
    ASSERT_TRUE(pair_);
    dce_ = std::make_unique<FakeDce>(pair_, [](const std::string&) { return std::string("\r\nOK\r\n"); });
    fs::create_directories(tmp_ / "SEMA");
    fs::create_directories(tmp_ / "WORK");
    rec_.LineNo = 1;
    rec_.HostNode = 3;
    rec_.PortName = Name();
    std::string why;
    ASSERT_TRUE(SetConfigPath(rec_.Cfg.SemaphorePath, tmp_ / "SEMA/", "semaphore", &why)) << why;
    ASSERT_TRUE(SetConfigPath(rec_.Cfg.WorkPath, tmp_ / "WORK/", "work", &why)) << why;
    // No scanner runs here to take the semaphores of the default event.
    rec_.NetScanWaitSecs = rec_.EchoScanWaitSecs = 0;
    rec_.AttachSink(&sink_);
    FillModemStrings(rec_);
    ASSERT_EQ(OpenComPort(rec_.Port, Name(), 38400, 4096, 2048, 10), 0);
  }
  void TearDown() override {
    Stop();
    dce_.reset();
    ClosePort(rec_.Port);
    rec_.AttachSink(nullptr);
    ModemCharDelay = 10;
    DefModemCharDelay = 10;
    ClearLineArray();
    fs::current_path(oldCwd_);
  }
  static std::string Name() {
    return std::string("MARK-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void Start() {
    rec_.Resume();
    thread_ = std::thread([this] {
      NodeLineThread(rec_);
      ended_ = true;
    });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    rec_.RequestStop();
    thread_.join();
  }
  bool LoggedStart(const std::string& text) {
    for (const auto& t : sink_.LogTexts())
      if (t.rfind(text, 0) == 0) return true;
    return false;
  }
  std::string Logs() {
    std::string all;
    for (const auto& t : sink_.LogTexts()) all += t + "\n";
    return all;
  }

  kztest::TempDir tmp_;
  fs::path oldCwd_;
  std::shared_ptr<TMemPortPair> pair_;
  std::unique_ptr<FakeDce> dce_;
  TNodeRec rec_;
  TRecordingLineSink sink_{1, ""};
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

}  // namespace

// A dispatcher looks whether lines run over and over while line 3 takes and
// drops its mark: no take is refused, and every look answers right (line 5,
// held here throughout, runs; line 7 does not).
TEST_F(LineMark, ATakeIsNeverRefusedWhileAnotherProcessLooks) {
  const std::string counts = Sys() + "counts";
  kztest::WriteFile(counts, std::string(3 * sizeof(uint64_t), '\0'));
  const int fd = ::open(counts.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 3 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  auto* words = static_cast<std::atomic<uint64_t>*>(map);
  TLineRunMark five;
  std::string why;
  ASSERT_TRUE(five.Take(Sys(), 5, why)) << why;

  hosttest::Child looker({Helper(), "look", Sys(), counts, "3", "5", "7"}, {});
  ASSERT_TRUE(looker.Started());
  // Takes until the looker has looked often enough to have met many of them.
  constexpr uint64_t kLooks = 20000;
  uint64_t takes = 0, refused = 0;
  std::string firstWhy;
  bool lookerEnded = false;
  while (words[0].load() < kLooks) {
    TLineRunMark three;
    if (!three.Take(Sys(), 3, why)) {
      if (refused++ == 0) firstWhy = why;
    } else if (!LineRunning(Sys(), 3)) {
      ADD_FAILURE() << "line 3 is held here but not seen running";
      break;
    }
    ++takes;
    if (takes % 1000 == 0 && ::waitpid(looker.Pid(), nullptr, WNOHANG) != 0) {
      lookerEnded = true;
      break;
    }
  }
  words[2].store(1);
  const hosttest::RunResult r = looker.Finish(testwait::kLoaded.count());
  EXPECT_FALSE(lookerEnded) << "the looker ended early:\n" << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(refused, 0u) << refused << " of " << takes << " takes refused, the first: " << firstWhy;
  EXPECT_EQ(words[1].load(), 0u) << "wrong answers among " << words[0].load() << " looks";
  EXPECT_GE(words[0].load(), kLooks);
  ::munmap(map, 3 * sizeof(uint64_t));
}

// Line 3 runs in another process: the line thread of line 3 here takes no
// poll and does not run; it says why and what to do, and its thread ends.
TEST_F(LineStart, ALineWhoseMarkAnotherProcessHoldsDoesNotRun) {
  QueuePolls();
  auto elsewhere = RunLineElsewhere(3, "took 2:280/3");
  {
    // A second poll line 3 could take.
    std::vector<TPollQueRec> polls = Polls();
    TPollQueRec more = polls[0];
    more.Flags = kPollPriority;
    more.Line = more.QueuedLine = 3;
    more.Holder = 0;
    more.Addr = StrToAddr("2:280/33");
    more.EntryId = 3;
    polls.push_back(more);
    kztest::WriteFile(Sys() + kPollQueueFile,
                      std::string(reinterpret_cast<const char*>(polls.data()), polls.size() * sizeof(TPollQueRec)));
  }
  Start();
  ASSERT_TRUE(testwait::Until([&] { return ended_.load(); })) << Logs();
  thread_.join();
  EXPECT_TRUE(LoggedStart("! This line does not run here: line 3 runs in another process (" + Sys() + kLineMarkFile +
                          "); end that process, then start the line again"))
      << Logs();
  EXPECT_FALSE(LoggedStart("Waiting for call")) << Logs();
  const std::vector<TPollQueRec> polls = Polls();
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[2].Flags & kPollLocked, 0) << "the line that does not run took a poll";
  EXPECT_EQ(polls[0].Flags & kPollLocked, kPollLocked) << "the other process's poll was released";
}

// A mark file this program cannot open (here a folder in its place): the
// line does not run unmarked either, and says what it needs.
TEST_F(LineStart, ALineThatCannotOpenItsMarkFileDoesNotRun) {
  QueuePolls();
  fs::create_directory(Sys() + kLineMarkFile);
  Start();
  ASSERT_TRUE(testwait::Until([&] { return ended_.load(); })) << Logs();
  thread_.join();
  EXPECT_TRUE(LoggedStart("! This line does not run here: cannot open " + Sys() + kLineMarkFile + " (error "))
      << Logs();
  EXPECT_NE(Logs().find("; the line runs once this program may open and lock that file"), std::string::npos) << Logs();
  for (const TPollQueRec& p : Polls()) EXPECT_EQ(p.Flags & kPollLocked, 0) << "a poll was taken";
}

// Line 3's process is killed in the middle of its call while line 5 of the
// same system keeps running in another. Nothing else releases line 3's poll
// here (no controller starts, no dispatcher runs): line 3 does at its start,
// and line 5's poll stays its own.
TEST_F(LineStart, ALineKilledWhileAnotherRunsReleasesItsPollAtItsOwnStart) {
  QueuePolls();
  auto three = RunLineElsewhere(3, "took 2:280/3");
  auto five = RunLineElsewhere(5, "took 2:280/5");
  three->Kill();
  three->Finish(testwait::kLoaded.count());
  std::vector<TPollQueRec> polls = Polls();
  ASSERT_EQ(polls.size(), 2u);
  ASSERT_EQ(polls[0].Flags & kPollLocked, kPollLocked);
  ASSERT_EQ(polls[0].Holder, 3);
  ASSERT_EQ(polls[1].Holder, 5);
  EXPECT_FALSE(LineRunning(Sys(), 3));
  EXPECT_TRUE(LineRunning(Sys(), 5));

  Start();
  ASSERT_TRUE(testwait::Until([&] { return LoggedStart("Waiting for call") || ended_.load(); })) << Logs();
  EXPECT_FALSE(ended_.load()) << Logs();
  EXPECT_TRUE(LoggedStart("! Poll Entries Left Locked by this Line Released: 1")) << Logs();
  polls = Polls();
  EXPECT_EQ(polls[0].Flags & kPollLocked, 0) << "line 3's own poll is still locked";
  EXPECT_EQ(polls[0].Status, kQueLive);
  EXPECT_EQ(polls[1].Flags & kPollLocked, kPollLocked) << "line 5 runs and holds its poll";
  EXPECT_EQ(polls[1].Holder, 5);
  Stop();
}

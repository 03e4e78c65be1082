// kzonline with its windows (offscreen) against Debian's ifcico, on the
// installation of kzonline_ifcico_test: what a line's activity window shows of
// a real session, read from the pictures and texts the test seams save.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ifcicoinst.h"

namespace {

namespace fs = std::filesystem;
using namespace ifcicoinst;

const std::string& kWork = mailenv::WorkRoot();

// The lines of a text, without their CR.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

class KzonlineWindowsIfcico : public IfcicoInstallation {
 protected:
  void SetUp() override {
    (void)kWork;
    IfcicoInstallation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int node : {1, 2}) ASSERT_NO_FATAL_FAILURE(kzonlineinst::SetLineValue(node, "ShowWindow", 1));
    fs::create_directories(shots_);
  }
  void TearDown() override {
    if (online_) {
      online_->Kill();
      online_->Finish(5000);
    }
    IfcicoInstallation::TearDown();
  }

  std::map<std::string, std::string> Env() {
    auto env = kzonlineinst::WindowedEnv(inst_, dialogs_, shots_, RuntimeDir());
    env.insert(extraEnv_.begin(), extraEnv_.end());
    return env;
  }
  std::string LineLog(int line) { return kztest::ReadFile(inst_.Path("KZW" + std::to_string(line) + ".LOG")); }
  bool WaitLog(int line, const std::string& text, size_t from, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
      if (LineLog(line).find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The windowed kzonline in ROOT, with both lines waiting for calls.
  void StartOnline() {
    online_ = std::make_unique<hosttest::Child>(kzonlineinst::OnlineArgv(inst_, {}), Env());
    ASSERT_TRUE(online_->Started());
    for (int line : {1, 2})
      ASSERT_TRUE(WaitLog(line, "Waiting for call", 0, 90000)) << LineLog(line) << online_->Output();
  }
  // The end of the session: the program closes in order and ends 0.
  void StopOnline() {
    online_->Term();
    const hosttest::RunResult r = online_->Finish(60000);
    online_.reset();
    EXPECT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  // The dialogs log: "caption | text | answer" lines.
  std::string Dialogs() const { return kztest::ReadFile(dialogs_); }
  std::string Shot(const std::string& name) const { return shots_ + "/" + name; }

  std::string dialogs_ = scratch_.path() + "/dialogs.txt";
  std::string shots_ = scratch_.path() + "/shots";
  std::map<std::string, std::string> extraEnv_;
  std::unique_ptr<hosttest::Child> online_;
};

// The names of files closed after writing in one directory, as they happen.
class WrittenFiles {
 public:
  explicit WrittenFiles(const std::string& dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~WrittenFiles() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // Waits until NAME was written (true) or MS passed.
  bool Wait(const std::string& name, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (names_.find("/" + name + "/") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0) names_ += "/" + std::string(e->name) + "/";
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return true;
  }
  const std::string& Names() const { return names_; }

 private:
  int fd_ = -1;
  std::string names_;
};

}  // namespace

TEST_F(KzonlineWindowsIfcico, IfcicoSessionShowsInLineOnesWindow) {
  IfcicoHoldMail("From the far side");
  ASSERT_FALSE(HasFatalFailure());
  const int port = StartModem(modem1_, "modem1");
  ASSERT_GT(port, 0);
  ASSERT_GT(StartModem(modem2_, "modem2"), 0);
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(IfcicoCalls(port, std::chrono::seconds(120)), 0) << peer_->Log() << LineLog(1);
  ASSERT_TRUE(WaitLog(1, "CONNECT", 0, 30000)) << LineLog(1);
  const size_t connect = LineLog(1).find("CONNECT");
  ASSERT_TRUE(WaitLog(1, "Waiting for call", connect, 60000)) << LineLog(1);
  bool tossed = false;
  for (const auto& m : inst_.Messages(kNetConf)) tossed |= m.subject == "From the far side";
  EXPECT_TRUE(tossed) << LineLog(1);
  StopOnline();

  // The main window and line 1's window, both pages, were photographed.
  EXPECT_TRUE(fs::exists(Shot("kzonline_ready.png")));
  EXPECT_TRUE(fs::exists(Shot("kzonline_line_1.png")));
  ASSERT_TRUE(fs::exists(Shot("kzonline_closing_line_1.png")));
  EXPECT_TRUE(fs::exists(Shot("kzonline_closing_line_1_transfer.png")));
  const std::string shown = kztest::ReadFile(Shot("kzonline_closing_line_1.txt"));
  // A long line wraps over rows of the console, and a row keeps no trailing
  // blank: lines are compared without their blanks and line breaks.
  const auto squeeze = [](std::string t) {
    t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '\n' || c == ' '; }), t.end());
    return t;
  };
  const std::string flat = squeeze(shown);

  // Every line the session wrote to KZW1.LOG, from CONNECT to the next wait,
  // is in the window's log as well.
  const std::string file = LineLog(1);
  const size_t from = file.rfind('\n', file.find("CONNECT")) + 1;
  const size_t to = file.find("Waiting for call", file.find("CONNECT"));
  const std::vector<std::string> session = Lines(file.substr(from, to - from));
  ASSERT_GT(session.size(), 3u) << file;
  for (const std::string& l : session) {
    // "hh:mm:ss text"; the separator between days is the file's own.
    if (l.size() < 10 || l[2] != ':' || l[5] != ':' || l[8] != ' ') continue;
    EXPECT_NE(flat.find(squeeze(l.substr(9))), std::string::npos) << "not in the window: " << l << "\n" << shown;
  }
  // The transfer page names a file of the session.
  const size_t at = shown.find("Transfer File: ");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string name = fs::path(shown.substr(at + 15, shown.find('\n', at) - at - 15)).filename().string();
  ASSERT_FALSE(name.empty()) << shown;
  EXPECT_FALSE(ifcicotest::FindNoCase(inst_.Root(), name).empty()) << name << " did not arrive";
}

TEST_F(KzonlineWindowsIfcico, ManualPollThroughLineTwosWindowRequestsAFile) {
  kztest::WriteFile(peer_->Public() + "/hello.txt", "Hello from the far side\n");
  const int ifPort = StartAnswerer();
  ASSERT_GT(answerer_, 0);
  ASSERT_NO_FATAL_FAILURE(StartModemsDialing(ifPort));
  // The operator chooses "Manual Poll" in line 2's window, types ifcico's
  // address and a file to request, and presses OK.
  extraEnv_["KZ_TEST_MENU"] = "2:Manual Poll";
  extraEnv_["KZ_TEST_FIELDS"] = std::string("eAddress=") + kIfcicoAddr + ";meRequest=hello.txt";
  // The nodelist entry has no request flags: the window asks whether to poll
  // all the same.
  extraEnv_["KZ_TEST_ANSWERS"] = "OK,Yes";
  // The line's work directory, watched from before the start: the request
  // file is sent and removed during the session.
  const std::string work = Abs(cfg_.WorkPath.str()) + "/NODE2";
  fs::create_directories(work);
  WrittenFiles written(work);
  ASSERT_TRUE(written.Ok()) << work;
  StartOnline();
  ASSERT_FALSE(HasFatalFailure());

  char hex[16];
  std::snprintf(hex, sizeof hex, "%04X%04X.REQ", 153, 7715);
  ASSERT_TRUE(written.Wait(hex, 60000)) << written.Names() << "\n" << Dialogs() << LineLog(2);
  EXPECT_NE(Dialogs().find("Manual Poll | "), std::string::npos) << Dialogs();
  EXPECT_NE(Dialogs().find("Node " + std::string(kIfcicoAddr) + " indicates no file requesting capabilities."),
            std::string::npos)
      << Dialogs();
  bool queued = false;
  for (const TPollQueRec& e : Polls()) queued |= e.Addr == StrToAddr(kIfcicoAddr) && e.Line == 2;
  EXPECT_TRUE(queued) << "no poll entry of line 2 in " << kPollQueueFile;

  // Line 2 dials, and ifcico answers the request.
  ASSERT_TRUE(WaitLog(2, "Cost of Call To 1:153/7715 is ", 0, 180000))
      << LineLog(2) << peer_->Log() << kztest::ReadFile(scratch_.path() + "/socat.err");
  const std::string in = ifcicotest::FindNoCase(Abs(cfg_.InboundPath.str()), "hello.txt");
  ASSERT_FALSE(in.empty()) << LineLog(2) << peer_->Log();
  EXPECT_EQ(kztest::ReadFile(in), "Hello from the far side\n");
  EXPECT_EQ(LineLog(1).find("Try #"), std::string::npos) << "the poll was line 2's:\n" << LineLog(1);
  StopOnline();
  EXPECT_TRUE(fs::exists(Shot("Manual_Poll.png"))) << "the dialog was photographed";
}

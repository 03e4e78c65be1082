// The windows beside running line threads: two lines cycle as fast as their
// modems let them (RING, ATA, NO CARRIER, re-initialise) while the GUI thread
// runs the row timer, opens the popup and the line window's Options menu,
// posts commands and runs test file requests. The windows read only the
// copies the lines publish; built with -DKZ_TSAN=ON, this test shows that no
// field of a running line is read or written from the GUI thread.
#include <unistd.h>

#include <QListWidget>
#include <QPlainTextEdit>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "controller/ctlcore.h"
#include "controller/tests/freqfiles.h"
#include "controller/freqwin.h"
#include "controller/nodewin.h"
#include "gui/tests/guiapp.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/comlib.h"
#include "mailer/freqlib.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/linethread.h"
#include "mailer/modemlib.h"
#include "mailer/tests/fakedce.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class TQuietView : public TControllerView {
 public:
  void ShowRow(int line, const std::array<std::string, kRowColumns>& texts) override {
    if (line >= 1 && line <= 2) rows[line] = texts;
  }
  bool QueryShutDown(const std::string&, const std::string&, int32_t) override { return true; }
  void Message(const std::string&) override {}
  void CloseWindow() override {}
  bool HasLineWindow(int) override { return true; }
  bool LineWindowVisible(int) override { return false; }
  std::string LineWindowCaption(int) override { return ""; }
  std::array<std::string, kRowColumns> rows[3];
};

bool IsElapsedText(const std::string& t) {
  return t.size() >= 8 && t[t.size() - 3] == ':' && t[t.size() - 6] == ':' &&
         t.find_first_not_of("0123456789:") == std::string::npos;
}

class LiveLines : public ::testing::Test {
 protected:
  static constexpr int kLines = 2;

  void SetUp() override {
    TestApp();
    ClearLineArray();
    InstallMemoryPortDriver();
    savedSleep_ = CharReadySleep;
    savedDelay_ = ModemCharDelay;
    savedDefDelay_ = DefModemCharDelay;
    CharReadySleep = 30;
    ModemCharDelay = 0;
    DefModemCharDelay = 0;
    oldSystem_ = SystemDir();
    oldRoot_ = RootDir();
    const fs::path r(root_.path());
    ASSERT_TRUE(SetRootDir(r.string() + "/"));
    oldCwd_ = fs::current_path();
    fs::current_path(r);  // the lines' event logs (KZEVT<node>.LOG) go to the current directory
    for (const char* d : {"SYSTEM", "SEMA", "PUB", "WORK1", "WORK2"}) fs::create_directories(r / d);
    SetSystemDir((r / "SYSTEM/").string());
    WriteTestRequestFiles(r);

    LineCount.store(kLines);
    for (int l = 1; l <= kLines; ++l) {
      const std::string name = "LIVE" + std::to_string(::getpid()) + "-" + std::to_string(l);
      pairs_[l] = TMemPortPair::Create(name);
      ASSERT_TRUE(pairs_[l]);
      // The modem: OK to every command, NO CARRIER to the answer.
      modems_[l] = std::make_unique<FakeDce>(pairs_[l], [](const std::string& line) -> std::string {
        if (line.empty()) return "";
        return line.rfind("ATA", 0) == 0 ? "\r\nNO CARRIER\r\n" : "\r\nOK\r\n";
      });
      TNodeRec& rec = LineRec(l);
      rec.LineNo = static_cast<uint16_t>(l);
      rec.HostNode = 20 + l;
      rec.LineActive = true;
      rec.PortName = name;
      rec.Cfg.SemaphorePath = (r / "SEMA/").string();
      rec.Cfg.WorkPath = (r / ("WORK" + std::to_string(l) + "/")).string();
      rec.Cfg.AllowFileRequests = 1;
      rec.Cfg.ModemReset = "ATZ|";
      rec.Cfg.ModemInit = "ATE0V1|";
      rec.Cfg.ModemAnswer = "ATA|";
      rec.Cfg.RingsToAnswer = 1;
      rec.Cfg.RingWindowSecs = 8;
      rec.Cfg.ModemWaitSecs = 2;
      rec.Cfg.AnswerMode = 0;
      rec.NetScanWaitSecs = rec.EchoScanWaitSecs = 0;  // no scanner runs here
      sinks_[l] = std::make_unique<TRecordingLineSink>(l);
      rec.AttachSink(sinks_[l].get());
      FillModemStrings(rec);
      rec.Modem.ConnectWaitSecs = 2;
      ASSERT_EQ(OpenComPort(rec.Port, name, 38400, 4096, 2048, 10), 0);
      rec.Publish();  // as the controller does before the thread starts
    }
    for (int l = 1; l <= kLines; ++l) {
      TNodeRec& rec = LineRec(l);
      threads_.emplace_back([&rec] { NodeLineThread(rec); });
      rec.Resume();
    }
    ringer_ = std::thread([this] {
      while (!stopRinging_.load()) {
        for (int l = 1; l <= kLines; ++l) modems_[l]->Send("\r\nRING\r\n");
        std::this_thread::sleep_for(15ms);
      }
    });
  }

  void TearDown() override {
    stopRinging_ = true;
    if (ringer_.joinable()) ringer_.join();
    for (int l = 1; l <= kLines; ++l) LineRec(l).RequestStop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (int l = 1; l <= kLines; ++l) {
      TNodeRec& rec = LineRec(l);
      if (rec.Port != nullptr) ClosePort(rec.Port);
      rec.AttachSink(nullptr);
      modems_[l].reset();
    }
    ClearLineArray();
    SetSystemDir(oldSystem_);
    SetRootDir(oldRoot_);
    if (!oldCwd_.empty()) fs::current_path(oldCwd_);
    CharReadySleep = savedSleep_;
    ModemCharDelay = savedDelay_;
    DefModemCharDelay = savedDefDelay_;
  }

  int Count(int line, const std::string& text) {
    int n = 0;
    for (const std::string& t : sinks_[line]->LogTexts())
      if (t == text) ++n;
    return n;
  }

  std::string Log(int line) {
    std::string all;
    for (const std::string& t : sinks_[line]->LogTexts()) all += t + "\n";
    return all;
  }

  kztest::TempDir root_{"kzlivelines"};
  std::string oldSystem_, oldRoot_;
  fs::path oldCwd_;
  int32_t savedSleep_ = 30, savedDelay_ = 10, savedDefDelay_ = 10;
  std::shared_ptr<TMemPortPair> pairs_[kLines + 1];
  std::unique_ptr<FakeDce> modems_[kLines + 1];
  std::unique_ptr<TRecordingLineSink> sinks_[kLines + 1];
  std::vector<std::thread> threads_;
  std::thread ringer_;
  std::atomic<bool> stopRinging_{false};
};

TEST_F(LiveLines, RowTimerPopupAndTestRequestReadOnlyWhatTheLinesPublish) {
  TQuietView view;
  ControllerCore core(view);
  core.NodeInfo = [](int32_t, TNodeInfo&) { return false; };
  TNodeWinForm window(&LineRec(1), nullptr);
  TFileRequestForm request(&LineRec(2));
  request.meRequest->setPlainText("HELLO.TXT");

  const auto end = std::chrono::steady_clock::now() + 40s;
  int ticks = 0, requests = 0, found = 0;
  // Until each line has answered and dropped two calls (its row state and
  // StateTime written at each step), at least a second and at most forty
  // (a sanitizer's build on a busy machine is slow).
  const auto least = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    core.TimerTick();
    ++ticks;
    for (int l = 1; l <= kLines; ++l) {
      TRowWindowState win;
      const TPopupState s = PopupStateOf(RowCopy(l).State, LineRec(l).LineActive, win);
      EXPECT_TRUE(s.ActiveItemsVisible);
    }
    window.Options1Click();
    if (ticks % 4 == 0) {
      // Commands the line takes between its steps; each changes what it publishes.
      core.Command(1 + ticks % kLines, TRowCommand::BackupPackets);
      core.Command(1 + ticks % kLines, TRowCommand::VerboseLog);
    }
    if (ticks % 8 == 0) {
      ASSERT_TRUE(request.Button1Click());
      ++requests;
      if (request.LastResult().Found) ++found;
    }
    if (std::chrono::steady_clock::now() >= least && Count(1, "NO CARRIER") >= 2 && Count(2, "NO CARRIER") >= 2 &&
        requests >= 3)
      break;
    std::this_thread::sleep_for(2ms);
  }
  for (int l = 1; l <= kLines; ++l) EXPECT_GE(Count(l, "NO CARRIER"), 2) << "line " << l << " did not cycle:\n" << Log(l);
  EXPECT_GE(requests, 3);
  EXPECT_EQ(found, requests) << "every test request finds HELLO.TXT in the published configuration";
  for (int l = 1; l <= kLines; ++l) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(IsElapsedText(view.rows[l][1])) << view.rows[l][1];
  }
}

}  // namespace

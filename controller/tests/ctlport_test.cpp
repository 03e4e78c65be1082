// The port of a running line through the main window's popup: the trace
// opened, paused and closed into COMTRACE.<node>; the terminal window and
// Comm Properties on the line parked at a step boundary (and the line running
// on afterwards, or staying parked when the operator had suspended it); and
// the wait for a line that does not park, which the operator cancels.
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QProgressDialog>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/cfglib.h"
#include "controller/ctlform.h"
#include "controller/portprop.h"
#include "controller/termwin.h"
#include "controller/tracewin.h"
#include "gui/tests/guiapp.h"
#include "gui/testseams.h"
#include "mailer/apmem.h"
#include "mailer/apport.h"
#include "mailer/comlib.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Notes whether the line was parked when a window of the port was shown, and
// types into Comm Properties as the operator would.
class TShowWatch : public QObject {
 public:
  // Filtering at the application catches windows that the form creates itself inside trigger(), to
  // which the test has no pointer beforehand.
  explicit TShowWatch(TNodeRec& rec) : rec_(rec) { qApp->installEventFilter(this); }
  ~TShowWatch() override { qApp->removeEventFilter(this); }
  // Returns false in every case, so the window still gets its event. The fields are changed while
  // the dialog is being shown, before the prepared answer closes it, so an OK takes up these
  // values.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Show) return false;
    if (qobject_cast<TTermWinForm*>(o) != nullptr) {
      ++terminals;
      terminalParked = rec_.Parked.load();
    } else if (auto* f = qobject_cast<TPortPropForm*>(o)) {
      ++properties;
      propertiesParked = rec_.Parked.load();
      shownReceiveSleep = f->eRXFERSleep->text().toStdString();
      f->eRXFERSleep->setText("45");
      f->eRBuf->setText("lots");
      f->eTBuf->setText("1024");
    }
    return false;
  }
  int terminals = 0, properties = 0;
  bool terminalParked = false, propertiesParked = false;
  std::string shownReceiveSleep;

 private:
  TNodeRec& rec_;
};

// Fixture with a real line thread over an in-memory port. The test's thread drives the form while
// the other one steps through StartLine's loop, so the two meet at the step boundary, in atomics
// and under the port's lock.
class ControllerPort : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ClearLineArray();
    // Must come before OpenComPort, which then opens one end of the memory pair by its name and
    // needs no hardware.
    InstallMemoryPortDriver();
    oldRoot_ = RootDir();
    ASSERT_TRUE(SetRootDir(root_.path() + "/"));
    setenv("KZ_TEST_DIALOGS", (fs::path(root_.path()) / "dialogs.log").c_str(), 1);
    form_ = std::make_unique<TKZOnlineControllerForm>(nullptr);
    form_->Core().SemaphoreDir = root_.path();  // KZONLINE.DWN of the shutdown
    const std::string name = "CTLPORT" + std::to_string(::getpid());
    pair_ = TMemPortPair::Create(name);
    ASSERT_TRUE(pair_);
    LineCount.store(1);
    TNodeRec& rec = LineRec(1);
    rec.LineNo = 1;
    rec.HostNode = 5;
    rec.LineActive = true;
    rec.State = nsWaiting;
    rec.ReceiveSleep = 30;
    // Starts at 1 so that the trace test can see it become 0.
    rec.Cfg.AlwaysReopenPort = 1;
    ASSERT_EQ(OpenComPort(rec.Port, name, 38400, 4096, 2048, 10), 0);
    sink_ = std::make_unique<TLineSink>(1, "", form_->LineQueue(1));
    rec.AttachSink(sink_.get());
    form_->AddLineWindow(rec);
    rec.Publish();
  }
  void TearDown() override {
    // The thread is joined first, because it still uses the record whose sink and port are taken
    // away below.
    StopLine();
    form_->Core().ForceClose = true;
    form_->close();
    form_.reset();
    TNodeRec& rec = LineRec(1);
    rec.AttachSink(nullptr);
    if (rec.Port != nullptr) ClosePort(rec.Port);
    ClearLineArray();
    setenv("KZ_TEST_ANSWERS", "-", 1);  // the seam reads its list again next time
    NextTestAnswer();
    unsetenv("KZ_TEST_ANSWERS");
    unsetenv("KZ_TEST_DIALOGS");
    SetRootDir(oldRoot_);
  }

  // The line's thread: steps until stopped; while `stuck_` is set a step does
  // not end (a session that runs on).
  void StartLine() {
    TNodeRec& rec = LineRec(1);
    rec.Resume();
    TLineProc proc = form_->Core().WrapLineProc([this](TNodeRec& r) {
      // The loop can park only here, so a step that does not end keeps the line from parking. It
      // also ends here, once a stop has been requested.
      while (r.StepBoundary()) {
        steps_.fetch_add(1);
        // Stopping is checked as well, so a stop request gets out of a stuck step and the join
        // cannot hang.
        while (stuck_.load() && !r.Stopping()) {
          inStuckStep_ = true;
          std::this_thread::sleep_for(1ms);
        }
        r.LineSleep(2);
      }
    });
    thread_ = std::thread([proc, &rec] { proc(rec); });
    ASSERT_TRUE(StepsGo());
  }
  void StopLine() {
    stuck_ = false;
    // Makes a second call harmless: some tests stop the line themselves and TearDown does it
    // again.
    if (!thread_.joinable()) return;
    LineRec(1).RequestStop();
    thread_.join();
  }
  // True when the line takes steps again within Limit (long enough for a
  // loaded machine; a test that expects no steps gives a shorter one).
  bool StepsGo(std::chrono::milliseconds limit = 30s) {
    const int before = steps_.load();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Asks for at least three new steps, from 10 to 13 for instance, because a step already
      // under way may still be counted after the line was told to park.
      if (steps_.load() > before + 2) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  kztest::TempDir root_{"kzctlport"};
  std::string oldRoot_;
  std::unique_ptr<TKZOnlineControllerForm> form_;
  std::shared_ptr<TMemPortPair> pair_;
  std::unique_ptr<TLineSink> sink_;
  // Destroying a std::thread that is still joinable ends the process, so StopLine has to run
  // before the fixture goes.
  std::thread thread_;
  std::atomic<int> steps_{0};
  std::atomic<bool> stuck_{false};
  std::atomic<bool> inStuckStep_{false};  // the line is inside a step that does not end
};

TEST_F(ControllerPort, TerminalAndCommPropertiesWorkOnTheParkedLineThatThenRunsOn) {
  StartLine();
  TNodeRec& rec = LineRec(1);
  TShowWatch watch(rec);
  setenv("KZ_TEST_ANSWERS", "OK", 1);
  form_->PreparePopup(1);
  ASSERT_TRUE(form_->TerminalWindow1->isEnabled());
  ASSERT_TRUE(form_->CommProperties1->isEnabled());

  form_->TerminalWindow1->trigger();
  EXPECT_EQ(watch.terminals, 1);
  EXPECT_TRUE(watch.terminalParked) << "the terminal works on a parked line only";
  EXPECT_FALSE(rec.ParkRequest.load());
  EXPECT_TRUE(StepsGo()) << "the line runs on after the terminal";

  form_->CommProperties1->trigger();
  EXPECT_EQ(watch.properties, 1);
  EXPECT_TRUE(watch.propertiesParked);
  EXPECT_EQ(watch.shownReceiveSleep, "30");
  EXPECT_TRUE(StepsGo()) << "the line runs on after Comm Properties";
  // ReceiveSleep and the buffer sizes are read only after the join, when the line's thread can no
  // longer touch the record.
  StopLine();
  EXPECT_EQ(rec.ReceiveSleep, 45);
  EXPECT_EQ(rec.RxBufSize, 4096) << "a field that is not a number takes its default";
  EXPECT_EQ(rec.TxBufSize, 1024);
  EXPECT_TRUE(rec.ReopenPort) << "a line waiting for calls reopens its port with the new values";
}

TEST_F(ControllerPort, ALineTheOperatorSuspendedStaysSuspended) {
  StartLine();
  TNodeRec& rec = LineRec(1);
  TShowWatch watch(rec);
  rec.Park();
  // Park only asks; the line counts as parked once its thread reaches the next boundary, hence the
  // wait.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!rec.Parked.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(rec.Parked.load());
  setenv("KZ_TEST_ANSWERS", "Cancel", 1);
  form_->PreparePopup(1);
  form_->CommProperties1->trigger();
  form_->TerminalWindow1->trigger();
  EXPECT_EQ(watch.properties, 1);
  EXPECT_EQ(watch.terminals, 1);
  EXPECT_TRUE(rec.ParkRequest.load()) << "closing the windows resumed a suspended line";
  // No steps are expected, so this call runs its full limit; two seconds replace the default
  // thirty.
  EXPECT_FALSE(StepsGo(2s));
}

TEST_F(ControllerPort, TheWaitForALineThatDoesNotParkCanBeCancelled) {
  StartLine();
  TNodeRec& rec = LineRec(1);
  TShowWatch watch(rec);
  setenv("KZ_TEST_ANSWERS", "OK", 1);
  stuck_ = true;
  // Clearing it after stuck_ is set loses nothing, as the stuck loop sets it again every
  // millisecond.
  inStuckStep_ = false;
  const auto inside = std::chrono::steady_clock::now() + 30s;
  while (!inStuckStep_.load() && std::chrono::steady_clock::now() < inside) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(inStuckStep_.load()) << "the line never entered its step";
  bool sawWait = false;
  // trigger() does not return while it waits for the line, so the cancel has to come from a timer
  // that fires during that wait.
  QTimer::singleShot(700, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QProgressDialog*>(w)) {
        sawWait = sawWait || d->isVisible();
        d->cancel();
      }
  });
  const auto start = std::chrono::steady_clock::now();
  form_->PreparePopup(1);
  form_->TerminalWindow1->trigger();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(sawWait) << "the operator sees the wait";
  EXPECT_EQ(watch.terminals, 0) << "no terminal on a line that did not park";
  EXPECT_FALSE(rec.ParkRequest.load()) << "the line runs on";
  stuck_ = false;
  EXPECT_TRUE(StepsGo());
}

TEST_F(ControllerPort, TraceOpensPausesAndClosesIntoItsFile) {
  StartLine();
  TNodeRec& rec = LineRec(1);
  // The items' states are refreshed when the popup is prepared, so this is repeated before each
  // look at them.
  form_->PreparePopup(1);
  ASSERT_TRUE(form_->OpenTrace1->isEnabled());
  EXPECT_FALSE(form_->CloseTrace1->isEnabled());
  form_->OpenTrace1->trigger();
  form_->PreparePopup(1);
  EXPECT_FALSE(form_->OpenTrace1->isEnabled());
  EXPECT_TRUE(form_->CloseTrace1->isEnabled());
  EXPECT_EQ(form_->PauseTrace1->text().toStdString(), "&Pause Trace");
  {
    // The line's thread is running and shares the port, so entries are added under its lock.
    std::lock_guard<std::mutex> g(rec.PortLock);
    for (char c : std::string("ATZ\r")) AddTraceEntry(rec.Port, 'T', static_cast<uint8_t>(c));
  }
  form_->PauseTrace1->trigger();
  form_->PreparePopup(1);
  EXPECT_EQ(form_->PauseTrace1->text().toStdString(), "&Resume Trace");
  form_->PauseTrace1->trigger();
  form_->PreparePopup(1);
  EXPECT_EQ(form_->PauseTrace1->text().toStdString(), "&Pause Trace");
  form_->CloseTrace1->trigger();
  // The extension is the node number, 5, not the line number, 1.
  const fs::path trace = fs::path(root_.path()) / "COMTRACE.5";
  ASSERT_TRUE(fs::exists(trace));
  const std::string text = kztest::ReadFile(trace.string());
  EXPECT_NE(text.find("Transmit: "), std::string::npos) << text;
  // The carriage return that ends "ATZ" is written as its hex code in brackets.
  EXPECT_NE(text.find("[0D]"), std::string::npos) << text;
  form_->PreparePopup(1);
  EXPECT_TRUE(form_->OpenTrace1->isEnabled());
  StopLine();
  EXPECT_EQ(rec.Cfg.AlwaysReopenPort, 0) << "a traced line keeps its port between calls";
}

}  // namespace

// The main window offscreen, over a processor whose runs record themselves.
#include "dataproc/procform.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>

#include "common/cfglib.h"
#include "dataproc/dprocs.h"
#include "dataproc/tests/dpfakes.h"
#include "engine/tests/tosspkt_support.h"
#include "gui/bconsole.h"
#include "gui/tests/guiapp.h"

using namespace dptest;

namespace {

// The window's view with the modal boxes answered by the test.
class TestForm : public TProcessServerForm {
 public:
  using TProcessServerForm::TProcessServerForm;
  std::vector<std::string> shown;
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
  bool AskYesNo(const std::string&) override { return true; }
};

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    form = std::make_unique<TestForm>([this](TDataProcView& view) {
      auto p = std::make_unique<TFakeProcessor>(view, dir.Path());
      fake = p.get();
      return p;
    });
    ASSERT_TRUE(fake->OpenLogFile());
    form->resize(760, 480);
    form->show();
    fake->CompleteStartup();
    QApplication::processEvents();
  }
  void TearDown() override { form.reset(); }

  TempDir dir;
  TFakeProcessor* fake = nullptr;
  std::unique_ptr<TestForm> form;
};

TEST_F(FormTest, HoldSemaphoreShowsTheBanner) {
  EXPECT_EQ(form->windowTitle().toStdString(), "Vantorim Ravelo Data Processor");
  EXPECT_EQ(form->objectName().toStdString(), "ProcessServerForm");
  WriteFile(fake->SemaphorePath + "$TOSS.0", "-Empty-\r\n");
  WriteFile(fake->SemaphorePath + "$HOLD.0", "-Empty-\r\n");
  form->SemaphoreTimer.setInterval(10);
  form->SemaphoreTimer.start();
  for (int i = 0; i < 100 && !fake->HoldActive; ++i) {
    QApplication::processEvents();
    ::usleep(10000);
  }
  ASSERT_TRUE(fake->HoldActive);
  QApplication::processEvents();
  EXPECT_EQ(form->lHold->text().toStdString(), "SEMAPHORE PROCESSING DISABLED");
  EXPECT_TRUE(form->miHoldSemaProcessing->isChecked());
  const QImage shot = form->grab().toImage();
  const char* shots = std::getenv("KZ_DATAPROC_SHOTS");
  if (shots) shot.save(QString(shots) + "/kzecho_hold.png", "PNG");
  // The red banner is painted.
  bool red = false;
  for (int y = 0; y < shot.height() / 4 && !red; ++y)
    for (int x = 0; x < shot.width() && !red; ++x) {
      const QColor c = shot.pixelColor(x, y);
      red = c.red() > 180 && c.green() < 80 && c.blue() < 80;
    }
  EXPECT_TRUE(red);
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(FormTest, ManagersWaitForTheirWindows) {
  EXPECT_FALSE(form->miBadMailFileManager->isEnabled());
  EXPECT_FALSE(form->miPollQueue->isEnabled());
  struct Factory : TDpWindowFactory {
    int shown = 0;
    bool ShowQueueManager(int) override { return true; }
    bool CreateBadMailManager() override { return true; }
    void ShowBadMailManager() override { ++shown; }
    void FreeBadMailManager() override {}
  } f;
  form->SetWindowFactory(&f);
  EXPECT_TRUE(form->miBadMailFileManager->isEnabled());
  // Opened during a run: refused.
  fake->during = [&] { form->miBadMailFileManager->trigger(); };
  fake->TossRun(true, true);
  ASSERT_EQ(form->shown.size(), 1u);
  EXPECT_EQ(form->shown[0], "Can not start Bad Data Manager\r\n\r\nMail Echo Tosser currently active.");
  // Opened idle: the timers come back as they were.
  const bool sema = form->SemaphoreTimer.isActive();
  form->InboundTimer.stop();
  form->OutboundTimer.start(60000);
  form->miBadMailFileManager->trigger();
  EXPECT_EQ(f.shown, 1);
  EXPECT_EQ(form->SemaphoreTimer.isActive(), sema);
  EXPECT_FALSE(form->InboundTimer.isActive());
  EXPECT_TRUE(form->OutboundTimer.isActive());
  form->SetWindowFactory(nullptr);
}

TEST_F(FormTest, AbortItemOnlyDuringARun) {
  EXPECT_FALSE(form->miAbort->isVisible());
  bool visible = false;
  fake->during = [&] {
    visible = form->miAbort->isVisible();
    form->miAbort->setChecked(true);
    EXPECT_TRUE(fake->AbortRequested());
  };
  fake->EchoScanRun();
  EXPECT_TRUE(visible);
  EXPECT_FALSE(form->miAbort->isVisible());
  EXPECT_FALSE(form->miAbort->isChecked());
}

// The tosser's bar in the information panel: a packet read to its end leaves it
// at 100 % (its last message is stepped before the packet's closing bytes), a
// toss stopped part way leaves it where the reading stopped.
TEST_F(FormTest, TossProgressBarEndsWherePacketsEnd) {
  EnsureIsam();
  tosstest::System sys(dir.Path() + "toss");
  struct SystemDirBack {
    std::string dir = SystemDir();
    ~SystemDirBack() { SetSystemDir(dir); }
  } back;
  SetSystemDir(sys.Sys());
  fake->Cfg = sys.cfg;
  fake->SysDir = sys.Sys();
  // Echomail of an echo nobody has: set aside as orphans, no host needed.
  std::vector<tosstest::Msg> msgs;
  for (int i = 0; i < 40; ++i) {
    tosstest::Msg m;
    m.area = "NO.SUCH.ECHO";
    m.subject = "orphan " + std::to_string(i);
    msgs.push_back(m);
  }
  std::vector<int> shown;
  QObject::connect(form->TossProgressBar, &QProgressBar::valueChanged, [&](int v) { shown.push_back(v); });

  // A tosser that stops once the bar has passed STOPAT.
  class Toss : public TmyTossPacket {
   public:
    Toss(TDataProcessor& dp, const QProgressBar& bar, int stopAt) : TmyTossPacket(dp), bar_(bar), stopAt_(stopAt) {}
    bool CanContinue() override { return bar_.value() < stopAt_ && TmyTossPacket::CanContinue(); }

   private:
    const QProgressBar& bar_;
    int stopAt_;
  };
  struct Case {
    const char* packet;
    int stopAt;
    int low, high;  // the bar at the end, both included
  } cases[] = {{"00000001.PKT", 101, 100, 100}, {"00000002.PKT", 50, 50, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    ASSERT_TRUE(tosstest::WritePacket(sys.EchoIn() + c.packet, msgs));
    shown.clear();
    Toss t(*fake, *form->TossProgressBar, c.stopAt);
    t.ProcessPacket(sys.EchoIn() + c.packet);
    t.Destroy();
    ASSERT_GT(shown.size(), 2u);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_GE(form->TossProgressBar->value(), c.low);
    EXPECT_LE(form->TossProgressBar->value(), c.high);
  }
}

}  // namespace

// The terminal window on the in-memory port driver: lamps, typed keys, received
// text through the emulator, and closing with a carrier.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <QApplication>
#include <QImage>

#include "controller/termwin.h"
#include "gui/bconsole.h"
#include "gui/testseams.h"
#include "gui/tests/guiapp.h"
#include "mailer/apmem.h"
#include "mailer/apport.h"

namespace {

// Runs the event loop until Done or 30 seconds (a loaded machine).
bool WaitFor(const std::function<bool()>& Done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Done is called after each pass, so it may collect input piece by piece, as the callers of
    // ToModem do.
    if (Done()) return true;
  }
  return Done();
}

// port_ is the window's end of an in-memory pair and pair_ the modem's end: DceRead sees what the
// window sent, DceWrite and SetDceLines play the modem.
class TermWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    InstallMemoryPortDriver();
    pair_ = TMemPortPair::Create(Name());
    ASSERT_TRUE(pair_);
    ASSERT_EQ(PortDriverTable.DrvOpen(port_, Name(), 19200, 0, 8, 1, 1024, 1024, ptDefaultOptions + ptBufferedInput),
              0);
    char dir[] = "/tmp/kz_termwin_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // A failed ASSERT in SetUp skips the test body but not this, so port_ can still be null. The
    // windows are locals of the test bodies and are gone before the port closes.
    if (port_ != nullptr) PortDriverTable.DrvClose(port_);
    // The seam starts its list again only when the variable changes: leave it reset.
    setenv("KZ_TEST_ANSWERS", "-", 1);
    NextTestAnswer();
    unsetenv("KZ_TEST_DIALOGS");
    unsetenv("KZ_TEST_ANSWERS");
    std::system(("rm -rf " + dir_).c_str());
  }
  // Each test has its own port name, for example MEM-term-ExitWithCarrierAsksToHangUp.
  static std::string Name() {
    return std::string("MEM-term-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Takes what has arrived, up to 4096 bytes; the result is empty when there is nothing. Output
  // can come in pieces, so callers append.
  std::string ToModem() {
    std::string out(4096, '\0');
    out.resize(pair_->DceRead(out.data(), out.size()));
    return out;
  }
  // A missing log reads as an empty string, which is how ExitWithoutCarrierClosesAtOnce shows that
  // no dialog came up.
  std::string Dialogs() {
    std::ifstream in(dir_ + "/dialogs.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::shared_ptr<TMemPortPair> pair_;
  TPortRec* port_ = nullptr;
  std::string dir_;
};

std::string Trim(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

}  // namespace

TEST_F(TermWinTest, LampsFollowCarrierCtsAndDsr) {
  TTermWinForm w(port_);
  w.show();
  struct Case {
    uint8_t lines;
    TTermLamps lamps;
  } cases[] = {
      {0, {false, false, false}},
      {msDCD, {true, false, false}},
      {msCTS, {false, true, false}},
      {msDSR, {false, false, true}},
      {msDCD | msCTS | msDSR, {true, true, true}},
  };
  for (const auto& c : cases) {
    // One window goes through all the cases, so lamps must go off as well as on: DCD gives way to
    // CTS, and CTS to DSR.
    pair_->SetDceLines(c.lines);
    EXPECT_TRUE(WaitFor([&] { return w.Lamps() == c.lamps; })) << int(c.lines);
  }
  pair_->SetDceLines(0);
  w.close();
  EXPECT_FALSE(w.ReaderRunning());
}

TEST_F(TermWinTest, TypedKeysGoToThePortAndRepliesAreShown) {
  TTermWinForm w(port_);
  w.show();
  for (char c : std::string("ATZ\r")) w.QOC->KeyTyped(c);
  std::string sent;
  EXPECT_TRUE(WaitFor([&] {
    sent += ToModem();
    return sent == "ATZ\r";
  })) << sent;
  // The first CR LF leaves row 0, so OK lands on row 1 and the last three bytes on row 2. These
  // are 196, 200 and 250, shown as -, + and #. They leave the cursor at row 3, column 4 counted
  // from 1, which is the report expected below.
  const std::string reply = "\r\nOK\r\n\x1b[1;31m\xC4\xC8\xFA";
  ASSERT_EQ(pair_->DceWrite(reply.data(), reply.size()), reply.size());
  EXPECT_TRUE(WaitFor([&] { return Trim(w.QOC->Model().RowText(1)) == "OK"; }));
  EXPECT_TRUE(WaitFor([&] { return Trim(w.QOC->Model().RowText(2)) == "-+#"; }));
  EXPECT_EQ(w.Emulator().TextColor(), 0x0000FFu);
  // The position report goes back to the port.
  const std::string ask = "\x1b[6n";
  pair_->DceWrite(ask.data(), ask.size());
  sent.clear();
  EXPECT_TRUE(WaitFor([&] {
    sent += ToModem();
    return sent == "\x1b[3;4R";
  })) << sent;
  if (const char* dir = std::getenv("KZ_CONTROLLER_SHOTS")) {
    setenv("KZ_TEST_SHOTS", dir, 1);
    SaveTestShot(&w, "termwin");
    unsetenv("KZ_TEST_SHOTS");
  }
  w.close();
}

TEST_F(TermWinTest, FloodWaitsInThePortWhileTheWindowIsBehind) {
  TTermWinForm w(port_);
  w.show();
  // END has no line break after it, so the cursor stays on its row and WhereY finds it once all
  // 60005 bytes are through.
  const std::string flood = std::string(60000, 'x') + "\r\nEND";
  ASSERT_EQ(pair_->DceWrite(flood.data(), flood.size()), flood.size());
  // No events run: the window is behind, and the reader stops handing blocks over.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Only the reader can raise the count here, as this thread runs no events.
  while (w.QueuedBlocks() < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(w.QueuedBlocks(), 1);
  // Gives the reader time to go past the limit if it did not stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LE(w.QueuedBlocks(), TTermWinForm::kMaxQueued);
  // Once the window catches up, everything arrives.
  EXPECT_TRUE(WaitFor([&] { return Trim(w.QOC->Model().RowText(w.QOC->WhereY())) == "END"; }));
  EXPECT_EQ(w.QueuedBlocks(), 0);
  w.close();
}

TEST_F(TermWinTest, ExitWithCarrierAsksToHangUp) {
  setenv("KZ_TEST_DIALOGS", (dir_ + "/dialogs.log").c_str(), 1);
  // The answers are used in order: the first Exit gets No and the second Yes.
  setenv("KZ_TEST_ANSWERS", "No,Yes", 1);
  TTermWinForm w(port_);
  w.show();
  pair_->SetDceLines(msDCD);
  // The window must have noticed the carrier before Exit is triggered, or it could close without
  // asking.
  ASSERT_TRUE(WaitFor([&] { return w.Lamps().Dcd; }));
  w.Exit1->trigger();
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.ReaderRunning());
  w.Exit1->trigger();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.ReaderRunning());
  const std::string log = Dialogs();
  EXPECT_NE(log.find("Terminal Window.  Active Port. Hangup? | No"), std::string::npos) << log;
  EXPECT_NE(log.find("Terminal Window.  Active Port. Hangup? | Yes"), std::string::npos) << log;
}

TEST_F(TermWinTest, ConsoleFillsTheWindowAtEightyByTwentyFiveInBlack) {
  TTermWinForm w(port_);
  w.show();
  QApplication::processEvents();
  const TCellMetrics& cell = w.QOC->Model().Cell();
  ASSERT_GT(cell.Width, 0);
  // The console takes the window's whole width and the rest of its height.
  EXPECT_EQ(w.QOC->geometry().left(), 0);
  EXPECT_EQ(w.QOC->geometry().width(), w.width());
  EXPECT_EQ(w.QOC->geometry().bottom(), w.height() - 1);
  const QWidget* view = w.QOC->viewport();
  // The view holds 80 by 25 whole cells but not one more: with cells of 8 by 16 and no overhang,
  // 640 to 647 wide and 400 to 415 high.
  EXPECT_GE(view->width(), 80 * cell.Width + cell.Overhang);
  EXPECT_LT(view->width(), 81 * cell.Width + cell.Overhang);
  EXPECT_GE(view->height(), 25 * cell.Height);
  EXPECT_LT(view->height(), 26 * cell.Height);
  // Wider than the screen's columns: what lies beyond them is black as well.
  w.resize(w.width() + 5 * cell.Width, w.height());
  QApplication::processEvents();
  const QImage shot = w.QOC->grab().toImage();
  // Three pixels from the right edge lies within the five added columns.
  for (int y : {shot.height() / 4, shot.height() / 2, shot.height() - 3})
    EXPECT_EQ(shot.pixelColor(shot.width() - 3, y), QColor(Qt::black)) << y;
  w.close();
}

TEST_F(TermWinTest, ExitWithoutCarrierClosesAtOnce) {
  // The log is on so that a dialog would leave a trace; this test never raises the modem lines.
  setenv("KZ_TEST_DIALOGS", (dir_ + "/dialogs.log").c_str(), 1);
  TTermWinForm w(port_);
  w.show();
  w.Exit1->trigger();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.ReaderRunning());
  EXPECT_EQ(Dialogs(), "");
}

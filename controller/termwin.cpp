/*
 * Lets an operator talk to a port by hand through a console. One thread reads and maps the port's
 * bytes and posts them with the lamp states to the GUI thread, where TermChars paints the lamps
 * and feeds the emulator, which draws back through this window's own console methods. Keys go the
 * other way: a timer collects them from the console and writes them to the port. The reader starts
 * when the window is first shown and has to be joined before a hang-up or the window's end.
 */
#include "controller/termwin.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/asklib.h"
#include "gui/bconsole.h"
#include "gui/qtformpos.h"
#include "mailer/apcom.h"
#include "mailer/comlib.h"

// ---- the reader thread ----

void TermReaderThread::Start() {
  // A second Start does nothing while the thread exists; after Stop has joined it, Start may be
  // used again.
  if (thread_.joinable()) return;
  // Cleared before the thread is made, or a restarted Run would see the old flag and leave at
  // once.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void TermReaderThread::Stop() {
  // The flag has to be set before the join, which would otherwise wait for a loop that does not
  // end.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

namespace {
// A device whose modem lines cannot be read (a pseudo-terminal): only the carrier
// lamp means something there, as "the peer has it open".
bool HasNoModemLines(TPortRec* p) {
  // Without a descriptor the answer is false, and the lamps are then read in the normal way.
  const int fd = PortDescriptor(p);
  int bits = 0;
  return fd >= 0 && ::ioctl(fd, TIOCMGET, &bits) != 0;
}
}  // namespace

void TermReaderThread::Run() {
  // Asked once per start, so a restart after a hang-up looks at the reopened device again.
  const bool noLines = HasNoModemLines(port_);
  std::string block;
  block.reserve(kBlock);
  TTermLamps shown;
  bool first = true;
  while (!stop_) {
    // The stop flag is still tested every 5 ms while the window is behind, so Stop does not depend
    // on the queue emptying.
    if (full_ && full_()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const TTermLamps lamps = noLines ? TTermLamps{PortCarrier(port_), false, false}
                                     : TTermLamps{PortCarrier(port_), PortCTS(port_), PortDSR(port_)};
    // The wait ends at a byte or after 50 ms, so the stop flag is seen soon.
    if (PortIdleWaitInput(port_, 50)) {
      // A wait of 0 takes just what has already arrived, so a lone typed echo is handed over
      // without waiting for a full block.
      while (block.size() < kBlock && PortIdleWaitInput(port_, 0)) {
        uint8_t c = 0;
        PortDriverTable.DrvTakeByte(port_, c);
        // On an error the byte is dropped and the status cleared, but the characters gathered
        // before it are still delivered.
        if (port_->Status != 0) {
          port_->Status = 0;
          break;
        }
        block += TermMapByte(c);
      }
    }
    // The first pass delivers even with no text and all lamps off; after that an idle port sends
    // nothing.
    if (!block.empty() || first || !(lamps == shown)) {
      out_(block, lamps);
      block.clear();
      shown = lamps;
      first = false;
    }
  }
}

// ---- the window ----

namespace {
constexpr uint32_t kLampOff = 0xFFFFFF, kLampOn = 0x0000FF;  // white, red
constexpr uint32_t kTermText = 0x00FFFF;                        // yellow
constexpr int kScreenCols = 80, kScreenRows = 25;

QLabel* Lamp(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setFixedSize(14, 14);
  return l;
}
}  // namespace

// The emulator keeps a reference to this window as its console, and those methods use QOC, so
// nothing may be run through emu_ until the body has made QOC.
TTermWinForm::TTermWinForm(TPortRec* Port, QWidget* Parent)
    : QWidget(Parent), port_(Port), emu_(*this, [this](const std::string& s) {
        if (port_) PortPutString(port_, s);
      }) {
  setWindowTitle(QString::fromStdString("Terminal " + (Port ? Port->Name : std::string())));
  new TFormPlaceKeeper(this, kTermWinPlace);
  auto* menu = new QMenuBar(this);
  Exit1 = menu->addAction("&Exit");
  QMenu* options = menu->addMenu("&Options");
  Hangup1 = options->addAction("&Hangup");
  ClearScreen1 = options->addAction("&Clear Screen");

  auto* panel1 = new QWidget(this);
  auto* lamps = new QHBoxLayout(panel1);
  lamps->setContentsMargins(4, 2, 4, 2);
  iDTR = Lamp(panel1);
  iRTS = Lamp(panel1);
  iCTS = Lamp(panel1);
  for (auto [lamp, text] : {std::pair{iDTR, "DCD"}, std::pair{iRTS, "RTS"}, std::pair{iCTS, "CTS"}}) {
    lamps->addWidget(lamp);
    lamps->addWidget(new QLabel(text, panel1));
  }
  lamps->addStretch();

  QOC = new TBColorConsole(this);
  QOC->SetRows(400);
  QOC->SetOptions(OptionBit(coAutoTracking) | OptionBit(coCheckBreak) | OptionBit(coFulltimeCursor) |
                  OptionBit(coLazyWrite) | OptionBit(coFixedPitchOnly));
  TBFixedFont font = QOC->Font();
  font.Name = "Courier";
  font.Color = kTermText;
  font.BkColor = clBlack;
  QOC->SetFont(font);
  QOC->ClearScreen();
  QOC->SetLineBreak(TBConsoleLineBreak::CRLF);
  QOC->SetScrollBars(TBScrollBarOption::sbNone);
  // The control itself is black too: a window wider than the screen's columns shows
  // black beyond them.
  QPalette black = QOC->palette();
  black.setColor(QPalette::Window, QColorOf(clBlack));
  QOC->setPalette(black);

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  lay->setMenuBar(menu);
  lay->addWidget(panel1);
  lay->addWidget(QOC, 1);

  connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });
  connect(Hangup1, &QAction::triggered, this, [this] { Hangup1Click(); });
  connect(ClearScreen1, &QAction::triggered, this, [this] { ClearScreen1Click(); });
  Timer1 = new QTimer(this);
  Timer1->setInterval(50);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  // TermChars repaints on a change alone, so the "off" state has to be painted once here.
  ShowLamps();
  // Opens at a modem screen of 80 x 25 cells.
  const QSize screen = QOC->SizeForCells(kScreenCols, kScreenRows);
  // Margins and spacing of the layout are 0, so the three heights add up to the window's height.
  resize(std::max(screen.width(), menu->sizeHint().width()),
         menu->sizeHint().height() + panel1->sizeHint().height() + screen.height());
}

// Joins the reader while the members still exist. Unlike closeEvent, this does not hang up.
TTermWinForm::~TTermWinForm() {
  if (reader_) reader_->Stop();
}

void TTermWinForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  QOC->setFocus();
  Timer1->start();
  if (reader_ || port_ == nullptr) return;
  // Blocks and lamps reach the window as queued copies; those still queued when
  // the window is gone do nothing. The count of copies in the queue holds the
  // reader back when the window falls behind.
  QPointer<TTermWinForm> self(this);
  // The lambdas share the counter, so it outlives the window for copies still in the queue.
  auto queued = queued_;
  reader_ = std::make_unique<TermReaderThread>(
      port_,
      [self, queued](std::string block, TTermLamps lamps) {
        // Counted before posting; otherwise the GUI thread could take the copy first and bring the
        // count below 0.
        ++*queued;
        QMetaObject::invokeMethod(
            QApplication::instance(),
            [self, queued, block = std::move(block), lamps] {
              // The copy is addressed to the application, not the window, so the count goes down
              // even when the window is gone.
              --*queued;
              if (self) self->TermChars(block, lamps);
            },
            Qt::QueuedConnection);
      },
      [queued] { return *queued >= kMaxQueued; });
  reader_->Start();
}

void TTermWinForm::TermChars(const std::string& Block, const TTermLamps& Lamps) {
  if (!(Lamps == lamps_)) {
    lamps_ = Lamps;
    ShowLamps();
  }
  if (!Block.empty()) emu_.TermProcess(Block.data(), Block.size());
}

void TTermWinForm::ShowLamps() {
  auto paint = [](QLabel* l, bool on) {
    l->setStyleSheet(QString("border: 1px solid gray; border-radius: 7px; background: %1;")
                         .arg(QColorOf(on ? kLampOn : kLampOff).name()));
  };
  paint(iDTR, lamps_.Dcd);
  paint(iCTS, lamps_.Cts);
  paint(iRTS, lamps_.Rts);
}

void TTermWinForm::Timer1Timer() {
  // Without a port the keys are left in the console untouched.
  if (port_ == nullptr || !QOC->Model().KeysWaiting()) return;
  std::string keys;
  char c;
  while (QOC->Model().TakeKey(c)) keys += c;
  PortPutString(port_, keys);
}

void TTermWinForm::Hangup1Click() {
  if (port_ == nullptr) return;
  // On a pseudo-terminal the hang-up closes and reopens the device: the reader
  // must not be waiting on it meanwhile.
  const bool reading = ReaderRunning();
  // Start follows only if the reader was running before, and the new run delivers the lamps
  // afresh.
  if (reading) reader_->Stop();
  PortHangup(port_);
  if (reading) reader_->Start();
}

void TTermWinForm::ClearScreen1Click() { QOC->ClearScreen(); }

bool TTermWinForm::FormCloseQuery() {
  // Without a carrier there is no call to lose, so the window closes unasked.
  if (port_ == nullptr || !PortCarrier(port_)) return true;
  return AskMessageBox(kConfirmCaption, "Terminal Window.  Active Port. Hangup?", MB_YESNO | MB_ICONQUESTION) ==
         IDYES;
}

void TTermWinForm::closeEvent(QCloseEvent* Event) {
  // A further close event is accepted without asking or hanging up a second time.
  if (closed_) {
    Event->accept();
    return;
  }
  if (!FormCloseQuery()) {
    Event->ignore();
    return;
  }
  closed_ = true;
  // No typed keys may reach the port once the hang-up begins.
  Timer1->stop();
  if (reader_) reader_->Stop();  // before the hang-up touches the device
  if (port_) PortHangup(port_);
  Event->accept();
}

// ---- the emulator's console ----

void TTermWinForm::Write(const std::string& Text) { QOC->WriteStr(Text); }
// The emulator counts from 1 and the console from 0: row 1, column 1 becomes 0, 0.
void TTermWinForm::GotoXY(int Col, int Row) { QOC->GotoXY(Col - 1, Row - 1); }
int TTermWinForm::WhereX() const { return QOC->WhereX() + 1; }
int TTermWinForm::WhereY() const { return QOC->WhereY() + 1; }
int TTermWinForm::Cols() const { return QOC->Cols(); }
int TTermWinForm::Rows() const { return QOC->Rows(); }
void TTermWinForm::ClearScreen() { QOC->ClearScreen(); }
void TTermWinForm::ClrEol() { QOC->ClrEol(); }
// Works on a copy of the current font, so the name and the other settings stay as they are.
void TTermWinForm::SetColors(uint32_t Text, uint32_t Back) {
  TBFixedFont f = QOC->Font();
  f.Color = Text;
  f.BkColor = Back;
  QOC->SetFont(f);
}
void TTermWinForm::Beep() { QApplication::beep(); }

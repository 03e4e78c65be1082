/*
 * Polls a port's trace ring on a timer and shows it as coloured text. Each tick passes the port to
 * the formatter, which copies the entries it has not shown yet and calls back into the form
 * through the output interface. The form then hands colours and text to the console. Between ticks
 * the formatter keeps the ring index to go on from and the last colour it set.
 */
#include "controller/tracewin.h"

#include <cstdio>
#include <vector>

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/bconsole.h"
#include "gui/qtformpos.h"

void TraceFormatter::Color(uint32_t c) {
  if (c == color_) return;
  color_ = c;
  out_.SetTextColor(c);
}

void TraceFormatter::TraceWriteByte(uint8_t Byte) {
  if (Byte == 10 || Byte == 13 || Byte >= 33) {
    out_.Write(std::string(1, static_cast<char>(Byte)));
    return;
  }
  // The direction's colour is put back after the hex text, so a received blank writes green "[20]"
  // and then returns to white.
  const uint32_t was = color_;
  char hex[8];
  std::snprintf(hex, sizeof hex, "[%02X]", Byte);
  Color(kTraceHexColor);
  out_.Write(hex);
  Color(was);
}

void TraceFormatter::TraceReceived(uint8_t Byte) {
  Color(kTraceReceivedColor);
  TraceWriteByte(Byte);
}

void TraceFormatter::TraceSent(uint8_t Byte) {
  Color(kTraceSentColor);
  TraceWriteByte(Byte);
}

void TraceFormatter::Show(TPortRec* Port) {
  if (Port == nullptr || !Port->Tracing) return;
  std::vector<TTraceEntry> entries;
  uint32_t index = 0;
  // next_ starts at 65535, above the ring's index, so the first copy begins at entry 0. A wrap
  // works the same way: with 5 shown and the ring now at 2, entries 0 and 1 are shown.
  if (!CopyTraceEntries(Port, next_, entries, index)) {
    out_.Write("*** INDEX ERROR ***");
    return;
  }
  for (const TTraceEntry& e : entries) {
    if (e.Kind == 'R')
      TraceReceived(e.Byte);
    else if (e.Kind == 'T')
      TraceSent(e.Byte);
  }
  next_ = static_cast<uint16_t>(index);
}

TTraceWinForm::TTraceWinForm(TPortRec* Port, QWidget* Parent) : QWidget(Parent), port_(Port), fmt_(*this) {
  setWindowTitle(QString::fromStdString("Trace " + (Port ? Port->Name : std::string())));
  new TFormPlaceKeeper(this, kTraceWinPlace);
  auto* panel1 = new QWidget(this);
  auto* legend = new QHBoxLayout(panel1);
  auto* tx = new QLabel("Transmit - Yellow ", panel1);
  auto* rx = new QLabel("Receive - White", panel1);
  tx->setStyleSheet("color: #FFFF00; background: black;");
  rx->setStyleSheet("color: #FFFFFF; background: black;");
  legend->addWidget(tx);
  legend->addWidget(rx);
  legend->addStretch();
  QOC = new TBColorConsole(this);
  // The console's starting colour must equal the formatter's initial color_: a first sent byte
  // causes no colour change.
  SetUpLogConsole(QOC, 400, 80, kTraceSentColor, clBlack, TBConsoleLineBreak::CR);
  QPalette black = QOC->palette();  // beyond the columns too
  black.setColor(QPalette::Window, QColorOf(clBlack));
  QOC->setPalette(black);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(2, 2, 2, 2);
  lay->setSpacing(2);
  lay->addWidget(panel1);
  lay->addWidget(QOC, 1);
  Timer1 = new QTimer(this);
  Timer1->setInterval(300);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();
  // 80 columns and 25 rows of trace.
  const QSize cells = QOC->SizeForCells(80, 25);
  // The added 4 is the two margins of 2 pixels, and the single 2 is the spacing between legend and
  // console.
  resize(cells.width() + 4, panel1->sizeHint().height() + 2 + cells.height() + 4);
}

TTraceWinForm::~TTraceWinForm() { Timer1->stop(); }

void TTraceWinForm::Timer1Timer() { fmt_.Show(port_); }

void TTraceWinForm::SetTextColor(uint32_t Color) {
  TBFixedFont font = QOC->Font();
  font.Color = Color;
  QOC->SetFont(font);
}

void TTraceWinForm::Write(const std::string& Text) { QOC->WriteStr(Text); }

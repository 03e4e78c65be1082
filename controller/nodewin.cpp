/*
 * Turns one line's status records into coloured log rows and label texts, and the operator's menu
 * clicks into commands for that line. Records come in when the queue's descriptor turns readable:
 * DrainQueue takes the batch and NodeStatus sorts each record by kind. A transfer record is only a
 * signal; the figures are fetched from the line's sink, and a timer repeats the fetch until the
 * transfer is inactive. Going out, the handlers call Command and the other replaceable function
 * members, which the constructor fills with working defaults. WrtConsole and ShownText share one
 * lock around the console.
 */
#include "controller/nodewin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "common/aptimer.h"
#include "common/cfglib.h"
#include "common/qscanlib.h"
#include "controller/freqwin.h"
#include "controller/manualpoll.h"
#include "databases/nlfind.h"
#include "gui/asklib.h"
#include "gui/bconsole.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/testseams.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "platform/clock.h"

namespace {

// Record texts are Windows-1252 bytes, so they pass through here before a label shows them.
// QStringToCp1252 is the way back for what the operator types.
QString Q(const std::string& s) { return Cp1252ToQString(s); }

// One lock for the consoles of every line window, as for the file writers.
std::mutex& ConsoleLock() {
  // A function static is built on first use, and the language makes that safe between threads. The
  // mutex is not recursive, so code that holds it must not call WrtConsole or ShownText.
  static std::mutex m;
  return m;
}

std::string ClockText() {
  std::tm tm = plat::LocalNow();
  char buf[16];
  // "HH:MM:SS" takes eight characters and the closing zero, well within the 16 bytes.
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string WithSlash(std::string dir) {
  // An empty path has to be replaced before back() is called, which needs at least one character.
  // So "" gives "./", "nl" gives "nl/" and "nl/" stays as it is.
  if (dir.empty()) dir = "./";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Splits at line feeds and drops one carriage return from each end, so both line endings read
// alike. "a\r\n\r\nb" gives "a", "" and "b"; empty text gives no lines at all, and a final line
// end adds no empty one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// "Files to request" and the files to send: an empty list deletes the file an
// earlier poll left; a list with any text replaces it.
bool WriteListFile(const std::string& path, const std::string& text, std::string& error) {
  const std::vector<std::string> lines = Lines(text);
  // Three cases follow. No lines at all deletes the file, blank lines alone leave an existing file
  // untouched and count as success, and any text rewrites the file with the blank lines in between
  // kept.
  bool any = false;
  for (const std::string& l : lines)
    if (!l.empty()) any = true;
  std::error_code ec;
  if (lines.empty()) {
    // A file that does not exist is no error for remove: ec stays clear and the answer is true, so
    // a poll without a list succeeds when nothing was left behind.
    std::filesystem::remove(path, ec);
    if (ec) error = "Cannot delete " + path + ": " + ec.message();
    return !ec;
  }
  if (!any) return true;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const std::string& l : lines) f << l << "\r\n";
  // Closing before the test pushes the buffered text out, so a failure at that late point also
  // shows in the stream's state and reaches the caller.
  f.close();
  if (!f) error = "Cannot write " + path;
  return static_cast<bool>(f);
}

}  // namespace

// The order is a contract with the labels array in ShowTransferPanel, which pairs the two by
// index: entry 0 is the title, entry 6 the bytes done, entry 11 the status text. A change here
// needs the same change there.
std::array<std::string, 12> TransferPanelTexts(const TTransferStatus& s) {
  return {s.Title,        s.FileName,    s.FileSizeText, s.ActualCps, s.ExpectedCps,   s.Efficiency,
          s.BytesDoneText, s.BytesLeftText, s.EstimateFile, s.Elapsed,   s.EstimateLeft, s.StatusText};
}

TNodeWinForm::TNodeWinForm(TNodeRec* LineRec_, TStatusSink* Queue, QWidget* Parent)
    : QMainWindow(Parent), Line(LineRec_), queue_(Queue) {
  // Widgets made below get a parent or are handed to a layout, so Qt deletes them with the window.
  // The line record and the queue are only pointed to, and either may be null.
  setObjectName("TNodeWinForm");
  setProperty("HelpContext", kHelpContext);
  auto* back = new QWidget(this);
  back->setObjectName("BackPanel");
  auto* v = new QVBoxLayout(back);
  v->setContentsMargins(2, 2, 2, 2);

  // The panel above the pages: last caller, last poll, events, the line's setup.
  auto* top = new QWidget(back);
  top->setObjectName("Panel2");
  auto* g = new QGridLayout(top);
  g->setContentsMargins(4, 2, 4, 2);
  auto label = [&](const char* name, const char* text, int row, int col) {
    auto* l = new QLabel(QString::fromLatin1(text), top);
    l->setTextFormat(Qt::PlainText);  // callers' and remotes' texts are never markup
    l->setObjectName(name);
    g->addWidget(l, row, col);
    return l;
  };
  label("Label11", "Last Caller:", 0, 0);
  lLastCaller = label("lLastCaller", "", 0, 1);
  label("Label12", "Last Poll:", 1, 0);
  lLastPoll = label("lLastPoll", "", 1, 1);
  label("Label13", "Current Event:", 0, 2);
  lCurrentEvt = label("lCurrentEvt", "", 0, 3);
  label("Label14", "Next Event:", 1, 2);
  lNextEvt = label("lNextEvt", "", 1, 3);
  lNodeSetup = label("lNodeSetup", "", 2, 0);
  // The helper has already put this label into a single cell; adding it again moves it so that it
  // spans all four columns.
  g->addWidget(lNodeSetup, 2, 0, 1, 4);
  g->setColumnStretch(1, 1);
  g->setColumnStretch(3, 1);
  v->addWidget(top);

  PageControl1 = new QTabWidget(back);
  PageControl1->setObjectName("PageControl1");
  ConsolePanel = new QWidget(PageControl1);
  ConsolePanel->setObjectName("ConsolePanel");
  auto* cv = new QVBoxLayout(ConsolePanel);
  cv->setContentsMargins(0, 0, 0, 0);
  qoc = new TBColorConsole(ConsolePanel);
  qoc->setObjectName("qoc");
  SetUpLogConsole(qoc, kConsoleRows, 80, kNodeYellow, clBlack);
  cv->addWidget(qoc);
  PageControl1->addTab(ConsolePanel, "Node Log");

  TransferStatusPanel = new QWidget(PageControl1);
  TransferStatusPanel->setObjectName("TransferStatusPanel");
  auto* tg = new QGridLayout(TransferStatusPanel);
  auto xfer = [&](const char* name, const char* caption, int row, int col) {
    // The caption goes into the given column and the value into the next one, so a pair at column
    // 2 fills columns 2 and 3. A null caption leaves its cell empty.
    if (caption != nullptr) tg->addWidget(new QLabel(QString::fromLatin1(caption), TransferStatusPanel), row, col);
    auto* l = new QLabel(TransferStatusPanel);
    l->setTextFormat(Qt::PlainText);  // received file names are the remote's
    l->setObjectName(name);
    tg->addWidget(l, row, col + 1);
    return l;
  };
  lTransferType = xfer("lTransferType", nullptr, 0, 0);
  tg->addWidget(lTransferType, 0, 0, 1, 4);
  lFileName = xfer("lFileName", "File:", 1, 0);
  tg->addWidget(lFileName, 1, 1, 1, 3);  // a long path takes the whole row
  lSize = xfer("lSize", "Size:", 2, 0);
  lBytesSent = xfer("lBytesSent", "Bytes:", 3, 0);
  lBytesLeft = xfer("lBytesLeft", "Left:", 4, 0);
  lTime = xfer("lTime", "Est. Time:", 2, 2);
  lElapse = xfer("lElapse", "Elapsed:", 3, 2);
  lTLeft = xfer("lTLeft", "Time Left:", 4, 2);
  lCPS = xfer("lCPS", "CPS:", 5, 0);
  lECPS = xfer("lECPS", "Expected CPS:", 5, 2);
  lEFF = xfer("lEFF", "Efficiency %:", 6, 0);
  lXferStatus = xfer("lXferStatus", "Status:", 6, 2);
  XferProgressBar = new QProgressBar(TransferStatusPanel);
  XferProgressBar->setObjectName("XferProgressBar");
  XferProgressBar->setRange(0, 100);
  tg->addWidget(XferProgressBar, 7, 0, 1, 4);
  bXferCancel = new QPushButton("Cancel", TransferStatusPanel);
  bXferCancel->setObjectName("bXferCancel");
  tg->addWidget(bXferCancel, 8, 3);
  tg->setRowStretch(9, 1);
  // Captions as wide as they are, values right beside them; the two halves part
  // where the value columns take the room.
  tg->setColumnStretch(1, 1);
  tg->setColumnStretch(3, 1);
  tg->setHorizontalSpacing(12);
  connect(bXferCancel, &QPushButton::clicked, this, [this] { bXferCancelClick(); });
  PageControl1->addTab(TransferStatusPanel, "Transfer Status");
  v->addWidget(PageControl1, 1);
  setCentralWidget(back);

  FileXferTimer = new QTimer(this);
  FileXferTimer->setObjectName("FileXferTimer");
  // Only the interval is set here. ShowTransferPanel starts the timer at the first active status,
  // and FileXferTimerTimer stops it.
  FileXferTimer->setInterval(1000);
  connect(FileXferTimer, &QTimer::timeout, this, [this] { FileXferTimerTimer(); });

  BuildMenu();
  // Has to come after the labels and the progress bar are created, since it writes to them.
  ClearTransferPanel();
  const TCellMetrics& c = qoc->Model().Cell();
  // Room for 80 columns and 20 rows of the console font, plus a fixed allowance for what surrounds
  // the console. A cell of 8 by 16 pixels gives a window of 680 by 480.
  resize(c.Width * 80 + 40, c.Height * 20 + 160);

  // Defaults: the real nodelist, queue and boxes.
  Command = [this](TRowCommand c) {
    // False means that nothing was handed to the line. True means only that the command was passed
    // on, not that the line has carried it out.
    if (Line == nullptr) return false;
    switch (c) {
      case TRowCommand::NoAnswer: Line->PostCommand(TLineCommand::NoAnswer); return true;
      case TRowCommand::MailerOnly:
        // The one command that can be refused although there is a line: without a host it is not
        // posted.
        if (!Line->HostAvailable) return false;
        Line->PostCommand(TLineCommand::MailerOnly);
        return true;
      case TRowCommand::ResetEvent: Line->PostCommand(TLineCommand::ResetEvent); return true;
      case TRowCommand::MakeModemBusy: Line->PostCommand(TLineCommand::MakeBusy); return true;
      case TRowCommand::ResetModem: Line->PostCommand(TLineCommand::ResetModem); return true;
      // Hanging up goes through its own request call instead of PostCommand like the others.
      case TRowCommand::HangupModem: Line->RequestHangup(); return true;
      case TRowCommand::VerboseLog: Line->PostCommand(TLineCommand::VerboseLog); return true;
      case TRowCommand::BackupPackets: Line->PostCommand(TLineCommand::BackupPackets); return true;
      case TRowCommand::ReleasePort: Line->PostCommand(TLineCommand::ReleasePort); return true;
      case TRowCommand::CheckNextPoll: Line->PostCommand(TLineCommand::ExpirePollTimer); return true;
      case TRowCommand::TossPacket: Line->PostCommand(TLineCommand::TossPackets); return true;
    }
    return false;
  };
  FindNode = [this](const std::string& address, TNodelistRec& e) {
    if (Line == nullptr) return false;
    // One snapshot supplies both the nodelist path and the main address, so the two belong to the
    // same configuration. It is taken anew at each lookup and therefore follows later changes.
    const TLineSnapshot snap = Line->Snapshot();
    return FindNodelistEntry(WithSlash(snap.Cfg.NodeListPath.str()), snap.Cfg.MainAddr.address, address, e, false);
  };
  QueuePoll = [this](int16_t line, const TFtnAddr& a, bool rewrite, bool mail, bool immed, bool prio, bool first) {
    if (Line == nullptr) return false;
    // The scanner lives for this one call and works with the configuration as it is at that
    // moment.
    TQueScanner q(SystemDir(), Line->Snapshot().Cfg);
    return q.QueuePoll(line, a, rewrite, mail, immed, prio, first);
  };
  RunPollForm = [](TManualPollForm& form) { return form.Run() == QDialog::Accepted; };
  Message = [](const std::string& text) { ShowMessage(text); };
  AskYesNo = [](const std::string& text) { return ::AskYesNo(text); };
  Beep = [] { QApplication::beep(); };

  // The notifier fires in the window's own event loop, so the records it announces are applied to
  // the widgets there. Without a queue there is no notifier, and DrainQueue answers 0.
  if (queue_ != nullptr) {
    notifier_ = new QSocketNotifier(queue_->Fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { DrainQueue(); });
  }
}

// The timer and the notifier are children of the window and go with it. Neither the line nor the
// queue is deleted here.
TNodeWinForm::~TNodeWinForm() = default;

void TNodeWinForm::BuildMenu() {
  Options1 = menuBar()->addMenu("&Options");
  // The handler pointer is captured by value because the connection outlives this function. An
  // empty key leaves the action without a shortcut.
  auto item = [this](const char* caption, void (TNodeWinForm::*fn)(), const QKeySequence& key = {}) {
    QAction* a = Options1->addAction(QString::fromLatin1(caption));
    if (!key.isEmpty()) a->setShortcut(key);
    connect(a, &QAction::triggered, this, [this, fn] { (this->*fn)(); });
    return a;
  };
  MailerOnly1 = item("&Mailer Only", &TNodeWinForm::MailerOnly1Click);
  // A checkable action flips its own mark when clicked, whether or not the line obeys.
  // Options1Click therefore sets the marks from the line's state each time the menu is about to
  // open.
  MailerOnly1->setCheckable(true);
  NoAnswer1 = item("&No Answer", &TNodeWinForm::NoAnswerClick);
  NoAnswer1->setCheckable(true);
  ResetEvent1 = item("Reset &Event", &TNodeWinForm::ResetEvent1Click);
  MakeModemBusy1 = item("Make Modem &Busy", &TNodeWinForm::MakeModemBusy1Click);
  ResetModem1 = item("&Reset Modem", &TNodeWinForm::ResetModemClick, QKeySequence("Ctrl+R"));
  HangupModem1 = item("&Hangup Modem", &TNodeWinForm::HangupModem1Click, QKeySequence("Ctrl+H"));
  ReleasePort1 = item("Release &Port", &TNodeWinForm::ReleasePort1Click, QKeySequence("Ctrl+P"));
  ReleasePort1->setCheckable(true);
  N3 = Options1->addSeparator();
  Poll1 = item("&Manual Poll", &TNodeWinForm::Poll1Click);
  PollBossAddress1 = item("Poll &Boss Address", &TNodeWinForm::PollBossAddress1Click);
  CheckforNextPoll1 = item("Check for &Next Poll", &TNodeWinForm::CheckforNextPoll1Click);
  Options1->addSeparator();
  TestFileRequest1 = item("&Test File Request", &TNodeWinForm::TestFileRequest1Click);
  SetWindowTitle1 = item("&Set Window Title", &TNodeWinForm::SetWindowTitle1Click);
  TossPacket1 = item("&Toss Packet", &TNodeWinForm::TossPacket1Click);
  ClearLog1 = item("&Clear Log", &TNodeWinForm::ClearLog1Click);
  connect(Options1, &QMenu::aboutToShow, this, [this] { Options1Click(); });
  Help1 = menuBar()->addAction("&Help");
  connect(Help1, &QAction::triggered, this, [this] { Help1Click(); });
}

// Tests the pointer first, so callers may use a true answer as proof that Line is not null.
bool TNodeWinForm::LineActive() const { return Line != nullptr && Line->LineActive; }

// ---- what arrives from the line ------------------------------------------------------

void TNodeWinForm::NodeStatus(const TStatusMsgRec& r) {
  const std::string text = r.Text.str();
  switch (r.Kind) {
    case kStatusLog:
      // The line wrote its log file already; the window shows its copy.
      switch (r.Value) {
        // For these two values SecondValue carries the text colour; the cases below use fixed
        // colours, and any other value is not shown.
        case kLogWindowOnly:
        case kLogWindowAndFile: WrtConsole(static_cast<uint32_t>(r.SecondValue), text); break;
        case kLogYellow: WrtConsole(kNodeYellow, text); break;
        case kLogError:
        case kLogError2: WrtConsole(kNodeRed, text); break;
        default: break;
      }
      break;
    case kStatusTransfer:
      // The record itself holds no figures. They are taken from the line's sink at this moment, so
      // several queued signals simply show what is current when each is handled.
      if (Line != nullptr && Line->LineSink != nullptr) ShowTransferPanel(Line->LineSink->TakeTransfer());
      break;
    case kStatusLastCaller: lLastCaller->setText(Q(text)); break;
    case kStatusLastPoll: lLastPoll->setText(Q(text)); break;
    case kStatusCurEvent: lCurrentEvt->setText(Q(text)); break;
    case kStatusNextEvent: lNextEvt->setText(Q(text)); break;
    default:
      // Kind 5 (the host's node status) is the line's own work; row texts
      // reach the main window through its timer.
      break;
  }
}

void TNodeWinForm::NodeLog(const std::string& Text) { WrtConsole(kNodeYellow, Text); }

size_t TNodeWinForm::DrainQueue() {
  if (queue_ == nullptr) return 0;
  // The batch is moved into a local list first and applied afterwards, so the queue is not being
  // read while widgets are updated.
  std::vector<TStatusMsgRec> recs;
  queue_->Take(recs);
  // Keeps the largest batch seen, which DeepestQueue reports.
  if (recs.size() > deepest_) deepest_ = recs.size();
  for (const TStatusMsgRec& r : recs) NodeStatus(r);
  // A full queue drops the line's records rather than stall the line; the
  // log file has them, and the window says so.
  const size_t dropped = queue_->Dropped();
  if (dropped > dropped_) {
    WrtConsole(kNodeRed, "! " + std::to_string(dropped - dropped_) + " log line(s) not shown here (see " +
                             (LogFileName.empty() ? std::string("the line log") : LogFileName) + ")");
    dropped_ = dropped;
  }
  return recs.size();
}

std::string TNodeWinForm::ShownText() const {
  std::string out;
  {
    // The lock covers only the console rows; it is released before the labels are read.
    std::lock_guard<std::mutex> g(ConsoleLock());
    const auto& m = qoc->Model();
    // The cursor's row is the last one with content, limited to the final row of the buffer so
    // that RowText is not asked for a row beyond it.
    const int last = std::min(m.WhereY(), m.Rows() - 1);
    for (int r = 0; r <= last; ++r) {
      std::string row = m.RowText(r);
      while (!row.empty() && (row.back() == ' ' || row.back() == '\0')) row.pop_back();
      // Each log line ends with a line break, so the cursor usually rests on a fresh empty row.
      // That row is left out, while empty rows further up are kept.
      if (r == last && row.empty()) break;
      out += row + "\n";
    }
  }
  const std::pair<const char*, QLabel*> labels[] = {
      {"Type", lTransferType}, {"File", lFileName},   {"Size", lSize},        {"CPS", lCPS},
      {"Expected CPS", lECPS}, {"Efficiency", lEFF},  {"Sent", lBytesSent},   {"Left", lBytesLeft},
      {"Time", lTime},         {"Elapsed", lElapse},  {"Time Left", lTLeft},  {"Status", lXferStatus}};
  for (const auto& [name, label] : labels)
    if (!label->text().isEmpty()) out += std::string("Transfer ") + name + ": " + QStringToCp1252(label->text()) + "\n";
  return out;
}

std::string SaveLineWindowShot(TNodeWinForm* w, const std::string& Name) {
  const char* dir = std::getenv("KZ_TEST_SHOTS");
  // An unset or empty variable turns the whole function off, before the window is touched.
  if (w == nullptr || dir == nullptr || *dir == '\0') return {};
  // Applies the waiting records first, so that the pictures and the text include them.
  w->DrainQueue();
  // The page in view is remembered and put back after both pictures, leaving the operator's choice
  // of page unchanged.
  QWidget* was = w->PageControl1->currentWidget();
  w->PageControl1->setCurrentWidget(w->ConsolePanel);
  const std::string png = SaveTestShot(w, Name);
  w->PageControl1->setCurrentWidget(w->TransferStatusPanel);
  SaveTestShot(w, Name + " transfer");
  w->PageControl1->setCurrentWidget(was);
  // Swaps the four characters of the extension, so "log.png" becomes "log.txt". An empty path, as
  // from a picture that was not saved, gets no text file.
  if (png.size() > 4) {
    const std::string txt = png.substr(0, png.size() - 4) + ".txt";
    std::ofstream f(txt, std::ios::binary | std::ios::trunc);
    f << w->ShownText();
    if (!f.flush()) std::fprintf(stderr, "KZ_TEST_SHOTS: cannot write %s\n", txt.c_str());
  }
  return png;
}

// ---- writers --------------------------------------------------------------------------

void TNodeWinForm::WrtConsole(uint32_t Colour, const std::string& Text) {
  // The lock is held over the colour change, the write and the change back. Otherwise another
  // writer could slip in between and have its text shown in this colour, or restore the wrong one.
  std::lock_guard<std::mutex> g(ConsoleLock());
  TBFixedFont f = qoc->Font();
  const uint32_t was = f.Color;
  f.Color = Colour;
  qoc->SetFont(f);
  qoc->WriteStr(ClockText() + " " + Text + "\r\n");
  f.Color = was;
  qoc->SetFont(f);
}

// For messages that start in the window itself: they are not in the log file yet, so they go to
// both places. Records from the queue use WrtConsole alone, or they would be logged twice.
void TNodeWinForm::WrtStatus(uint32_t Colour, const std::string& Text) {
  WrtConsole(Colour, Text);
  WriteNodeLog(LogFileName, Text);
}

// Despite the name this also empties the last caller and last poll labels above the pages. The
// event labels and the line's setup text are kept.
void TNodeWinForm::ClearTransferPanel() {
  for (QLabel* l : {lLastCaller, lLastPoll, lFileName, lSize, lCPS, lECPS, lEFF, lBytesSent, lBytesLeft, lTime,
                    lElapse, lTLeft, lXferStatus})
    l->clear();
  lTransferType->setText("No Activity");
  XferProgressBar->setValue(0);
}

void TNodeWinForm::ShowTransferPanel(const TTransferStatus& s) {
  const std::array<std::string, 12> t = TransferPanelTexts(s);
  // Same order as TransferPanelTexts, entry by entry.
  QLabel* labels[12] = {lTransferType, lFileName, lSize,  lCPS,  lECPS, lEFF,
                        lBytesSent,    lBytesLeft, lTime, lElapse, lTLeft, lXferStatus};
  // The numbers come padded for fixed columns: shown trimmed, each starts where
  // the values of its column start.
  for (size_t i = 0; i < 12; ++i) labels[i]->setText(Q(t[i]).trimmed());
  // QProgressBar ignores a value outside its range and would keep the old one, so the percentage
  // is clamped first: -5 shows as 0 and 130 as 100.
  XferProgressBar->setValue(s.PercentDone < 0 ? 0 : s.PercentDone > 100 ? 100 : s.PercentDone);
  // A running timer is left alone because start() would begin its second anew, and statuses
  // arriving faster than that would keep it from ever firing.
  if (s.Active != 0 && !FileXferTimer->isActive()) FileXferTimer->start();
}

void TNodeWinForm::FileXferTimerTimer() {
  // Catches the last status when the line stopped announcing.
  if (Line == nullptr || Line->LineSink == nullptr) return;
  const TTransferStatus s = Line->LineSink->TakeTransfer();
  ShowTransferPanel(s);
  // The inactive status has been shown by now, so the final figures stay on the page. The next
  // active status starts the timer again.
  if (s.Active == 0) FileXferTimer->stop();
}

// ---- commands -------------------------------------------------------------------------

void TNodeWinForm::ResetEvent() { Command(TRowCommand::ResetEvent); }

void TNodeWinForm::ClearLog1Click() { qoc->ClearScreen(); }

void TNodeWinForm::Help1Click() { ShowHelp("KZONLINE.HLP", kHelpContext); }

void TNodeWinForm::Options1Click() {
  if (Line == nullptr) return;
  // Works on a copy of the line's row, so all four settings below come from the same state.
  const TRowState st = RowCopy(Line->LineNo).State;
  MailerOnly1->setChecked(st.MailerOnly);
  NoAnswer1->setChecked(st.NoAnswer);
  HangupModem1->setEnabled(st.LineBusy);
  ReleasePort1->setChecked(st.ReleasedByOperator);
}

void TNodeWinForm::bXferCancelClick() {
  // Sent straight to the line instead of through Command. The page is not changed here; it follows
  // with the next status the line gives.
  if (Line != nullptr) Line->CancelTransfer();
  WrtError("** Signal File Transfer Cancel **");
}

void TNodeWinForm::keyPressEvent(QKeyEvent* e) {
  // F1 is used up here, and other keys go on to the base class.
  if (e->key() == Qt::Key_F1) {
    Help1Click();
    return;
  }
  QMainWindow::keyPressEvent(e);
}

void TNodeWinForm::SetWindowTitle() {
  QInputDialog d(this);
  d.setWindowTitle("Customized Node Window Title");
  d.setLabelText("Enter Title");
  d.setTextValue(windowTitle());
  const int rc = ExecModal(d, "Customized Node Window Title", "Enter Title",
                           {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (rc != QDialog::Accepted) return;
  const QString t = d.textValue().trimmed();
  // A title of nothing but spaces is trimmed to empty and brings back the default title.
  setWindowTitle(t.isEmpty() ? Q(DefaultTitle) : t);
}

void TNodeWinForm::TestFileRequest() {
  if (Line == nullptr) return;
  TFileRequestForm form(Line, this);
  form.Run();
}

bool TNodeWinForm::ManualPollDialog() {
  if (!LineActive()) return false;
  const TLineSnapshot snap = Line->Snapshot();
  // The form gets a pointer into snap, so snap must live longer. Being declared first, it is
  // destroyed after the form.
  TManualPollForm form(&snap.Cfg, this);
  form.eAddress->clear();
  form.cbSendAllMail->setChecked(true);
  form.cbPriority->setChecked(true);
  form.meRequest->clear();
  form.meSendFiles->clear();
  // A cancelled dialog ends here with nothing queued or written.
  if (!RunPollForm(form)) return false;
  TManualPollChoice c;
  c.Address = QStringToCp1252(form.eAddress->text().trimmed());
  c.Request = QStringToCp1252(form.meRequest->toPlainText());
  c.SendFiles = QStringToCp1252(form.meSendFiles->toPlainText());
  c.SendAllMail = form.cbSendAllMail->isChecked();
  c.Priority = form.cbPriority->isChecked();
  return ManualPollAccepted(c);
}

bool TNodeWinForm::ManualPollAccepted(const TManualPollChoice& c) {
  // The checks run from cheap to final: the form of the address, the nodelist entry, its flags,
  // then the operator's consent. Each failure returns before the queue or a file is touched, so a
  // refused poll leaves nothing behind.
  if (const std::string why = NodelistSearchProblem(c.Address, Line->Snapshot().Cfg.MainAddr.address); !why.empty()) {
    Message(why);
    return false;
  }
  TNodelistRec e{};
  if (!FindNode(c.Address, e)) {
    Message("Node Entry Not Found : \"" + c.Address + "\"");
    return false;
  }
  if ((e.NodeFlags & kNlHold) != 0) {
    Beep();
    Message("Node marked as hold/down. Cannot poll");
    return false;
  }
  bool wantsFiles = false;
  for (const std::string& l : Lines(c.Request))
    if (!l.empty()) wantsFiles = true;
  // Asks only when both no-request flags are set; a node that lacks either one is polled without a
  // question. Blank lines in the list do not count as a wish for files.
  if (wantsFiles && (e.NodeFlags & kNlNoWazooFreq) != 0 && (e.NodeFlags & kNlNoBarkFreq) != 0) {
    Beep();
    if (!AskYesNo("Node " + c.Address + " indicates no file requesting capabilities.\r\r" +
                  "Do you wish to continue with the poll?"))
      return false;
  }
  // The address comes from the entry found, not from the typed text, and its last part is always
  // 0.
  const TFtnAddr addr{e.Zone, e.Net, e.Node, 0};
  // The priority choice is passed twice, as the priority and as the wish to be served first.
  if (!QueuePoll(static_cast<int16_t>(Line->HostNode), addr, true, c.SendAllMail, true, c.Priority, c.Priority)) {
    Beep();
    Message("Poll Entry Not Created for Address: " + c.Address);
    return false;
  }
  char hex[9];
  // The base name is net and node as four hex digits each: net 100 and node 10 give "0064000A".
  // Eight digits and the closing zero fill the buffer exactly, provided both numbers fit in 16
  // bits.
  std::snprintf(hex, sizeof hex, "%04X%04X", e.Net, e.Node);
  const std::string base = WithSlash(Line->Snapshot().Cfg.WorkPath.str()) + hex;
  std::string error;
  // The poll is already queued at this point, so a list file that fails is reported in red but
  // does not take the poll back or change the answer.
  if (!WriteListFile(base + ".REQ", c.Request, error)) WrtErrorText("! " + error);
  error.clear();
  if (!WriteListFile(base + ".FAT", c.SendFiles, error)) WrtErrorText("! " + error);
  // Comes last, so that the poll entry and the list files are dealt with before the line is told
  // to look for its next poll.
  Command(TRowCommand::CheckNextPoll);
  return true;
}

void TNodeWinForm::PollBossAddress() {
  if (!LineActive()) return;
  const TFtnAddr boss = Line->Snapshot().Cfg.SecondAddr.address;
  // Zone 0 stands for an address that was not set. The red line alone would go unseen in a hidden
  // window, so only then is a message box shown as well.
  if (boss.zone == 0) {
    WrtErrorText("No Boss Address Defined");
    if (!isVisible()) Message("No Boss Address Defined\r\rCheck CONFIGURATION");
    return;
  }
  // The configured address is queued directly, with every option on and without the nodelist and
  // flag checks of a manual poll.
  if (QueuePoll(static_cast<int16_t>(Line->HostNode), boss, true, true, true, true, true)) {
    WrtStatus(kNodeAqua, "Poll Boss Node");
    Command(TRowCommand::CheckNextPoll);
  } else {
    WrtErrorText("Cannot Poll Boss. Check Poll Queue");
  }
}

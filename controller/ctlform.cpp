/*
 * Builds the operator's main window, with a row of four labels per line, and turns clicks, timer
 * ticks and close events into calls on core_, ctl_ and the line records. The constructor makes the
 * widgets and gives the controller its hooks; StartController then brings it up and starts both
 * timers. Row texts return through ShowRow. Row commands go through core_.Command for
 * SelectedLine, which PreparePopup sets before the shared menu opens. Port work holds PortLock or
 * first parks the line with ParkLine. Closing passes through RunShutdown, whose work is done once.
 */
#include "controller/ctlform.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/apmisc.h"
#include "common/cfglib.h"
#include "common/cmdlib.h"
#include "common/kzdlglib.h"
#include "common/semalib.h"
#include "controller/nodewin.h"
#include "controller/portprop.h"
#include "controller/termwin.h"
#include "controller/tracewin.h"
#include "gui/asklib.h"
#include "gui/cmptrayicon.h"
#include "gui/colwidths.h"
#include "gui/dsgnapp.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"
#include "mailer/apcom.h"
#include "mailer/apport.h"
#include "mailer/linelog.h"
#include "mailer/lineport.h"
#include "mailer/linesink.h"
#include "platform/clock.h"

namespace {

// The core and the line records hold their texts as Windows-1252 bytes, so text from them is
// converted here before a widget gets it; QStringToCp1252 is the way back.
QString Q(const std::string& s) { return Cp1252ToQString(s); }

// Red sits in the low byte and blue in the high one: kRed is 0x0000FF, and kAqua, green plus blue,
// is 0xFFFF00.
constexpr uint32_t kAqua = 0xFFFF00, kYellow = 0x00FFFF, kWhite = 0xFFFFFF, kLime = 0x00FF00, kRed = 0x0000FF;
constexpr uint32_t kTraceEntries = 30000;
constexpr int kParkWaitSecs = 30;

// Takes the bytes low end first, because a style sheet wants red first: kYellow, 0x00FFFF, gives
// "color: #ffff00;".
QString CssColour(uint32_t c) {
  return QString::asprintf("color: #%02x%02x%02x;", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// The key under which a line window's position is kept, "KZOnline\node3" for host node 3. It
// follows the host node and not the line number, so a line moved to another slot finds its place
// again, while a renumbered node starts without one.
std::string LinePlace(const TNodeRec& rec) { return "KZOnline\\node" + std::to_string(rec.HostNode); }

// The header over the rows: one text line high. A scroll area's own least size
// would make a laid-out header several lines high.
class TOneLineHeader : public QHeaderView {
 public:
  explicit TOneLineHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}
  QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

// The widgets come first and the controller last, because its hooks reach menus, rows and core_
// through this. Nothing runs yet: both timers are only connected, and StartController sets them
// going. The base core_ gets is a form still under construction, so core_ can do no more than keep
// the reference at that point.
TKZOnlineControllerForm::TKZOnlineControllerForm(TLineProc Lines, QWidget* Parent)
    : QMainWindow(Parent), core_(*this) {
  setObjectName("TKZOnlineControllerForm");
  setWindowTitle(kCaption);
  setProperty("HelpContext", kHelpContext);
  InstallHelpKey(this, "KZONLINE.HLP");
  auto* central = new QWidget(this);
  auto* v = new QVBoxLayout(central);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  Panel1 = new QWidget(central);
  Panel1->setObjectName("Panel1");
  auto* ph = new QHBoxLayout(Panel1);
  ph->setContentsMargins(2, 2, 2, 2);
  SpeedButton1 = new QToolButton(Panel1);
  SpeedButton1->setObjectName("SpeedButton1");
  SpeedButton1->setText("Shutdown");
  SpeedButton1->setToolTip("Shutdown");
  SpeedButton2 = new QToolButton(Panel1);
  SpeedButton2->setObjectName("SpeedButton2");
  SpeedButton2->setText("Local Login");
  SpeedButton2->setToolTip("Local Login");
  ph->addWidget(SpeedButton1);
  ph->addWidget(SpeedButton2);
  ph->addStretch(1);
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { close(); });
  connect(SpeedButton2, &QToolButton::clicked, this, [this] { core_.LocalLogin(); });
  v->addWidget(Panel1);

  HeaderControl1 = new TOneLineHeader(central);
  HeaderControl1->setObjectName("HeaderControl1");
  auto* model = new QStandardItemModel(0, kRowColumns, HeaderControl1);
  const char* titles[kRowColumns] = {"#", "Time", "Status", "Activity"};
  for (int i = 0; i < kRowColumns; ++i) model->setHorizontalHeaderItem(i, new QStandardItem(titles[i]));
  HeaderControl1->setModel(model);
  HeaderControl1->setSectionsClickable(false);
  // One text line high, and "Activity" takes the width the others leave.
  HeaderControl1->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  HeaderControl1->setStretchLastSection(true);
  v->addWidget(HeaderControl1);

  ScrollBox1 = new QScrollArea(central);
  ScrollBox1->setObjectName("ScrollBox1");
  ScrollBox1->setFrameShape(QFrame::NoFrame);  // the rows line up with the header
  ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  RowArea = new QWidget();
  QPalette black = RowArea->palette();
  black.setColor(QPalette::Window, Qt::black);
  RowArea->setPalette(black);
  RowArea->setAutoFillBackground(true);
  ScrollBox1->setPalette(black);
  ScrollBox1->setWidget(RowArea);
  // LayoutRows gives RowArea its size from the viewport width and the number of rows, so the
  // scroll area must not resize it as well.
  ScrollBox1->setWidgetResizable(false);
  RowArea->resize(640, 4);
  // A resize of the viewport reaches eventFilter this way, which lays the rows out again for the
  // new width.
  ScrollBox1->viewport()->installEventFilter(this);
  v->addWidget(ScrollBox1, 1);
  // The first columns: their least widths, and wide enough for their header and
  // their widest usual text in the rows' font.
  const int least[kRowColumns - 1] = {20, 60, 250};
  const char* typical[kRowColumns - 1] = {"16", "00:00:00", "Waiting for call"};
  const QFontMetrics rowFont(RowArea->font());
  // Each fixed column takes the largest of its least width, its title and its typical text. The
  // inset is added to the text because LayoutRows starts a label kLabelInset into the section and
  // makes it that much narrower; without it "00:00:00" could be cut off.
  for (int i = 0; i + 1 < kRowColumns; ++i)
    HeaderControl1->resizeSection(i, std::max({least[i], HeaderTextWidth(HeaderControl1, i),
                                               rowFont.horizontalAdvance(QString::fromLatin1(typical[i])) +
                                                   kLabelInset + 2}));
  // Connected after the loop above, so the first widths are set without a layout for each. From
  // here on, dragging a header border moves the labels with it.
  connect(HeaderControl1, &QHeaderView::sectionResized, this, [this] { LayoutRows(); });
  setCentralWidget(central);
  BuildMenus();
  resize(640, 240);

  // The application's properties, and the tray icon whose double click
  // shows the application's window (the first item of its menu).
  DesignApp1 = new TDesignApp(this);
  DesignApp1->Values.HelpFile = "KZONLINE.HLP";
  DesignApp1->Values.Title = "KZONLINE";
  DesignApp1->Loaded();
  TrayMenu = new QMenu(this);
  connect(TrayMenu->addAction("&Show KZONLINE"), &QAction::triggered, this, [this] {
    // show() leaves a minimised window minimised, so that case needs showNormal().
    if (isMinimized()) showNormal();
    else show();
    raise();
  });
  connect(TrayMenu->addAction("&Exit"), &QAction::triggered, this, [this] { close(); });
  TrayIcon1 = new TTrayIcon(this);
  TrayIcon1->SetIcon(QApplication::windowIcon());
  TrayIcon1->SetHint("Vantorim Ravelo");
  TrayIcon1->PopupMenu = TrayMenu;
  TrayIcon1->SetEnabled(true);

  ControllerTimer.setInterval(1000);
  connect(&ControllerTimer, &QTimer::timeout, this, [this] { ControllerTimerTimer(); });
  connect(&Dispatcher, &QTimer::timeout, this, [this] { DispatcherTimer(); });

  // The hooks capture this and are called by the controller, so the form has to outlive ctl_; the
  // destructor sees to that.
  TControllerHooks hooks;
  hooks.Message = [this](const std::string& t) { Message(t); };
  hooks.Beep = [] { QApplication::beep(); };
  hooks.WindowQueue = [this](int line) { return LineQueue(line); };
  hooks.LineWindow = [this](TNodeRec& rec) { BuildLineWindow(rec); };
  hooks.LinesBuilt = [this] { LinesBuilt(); };
  hooks.MenuStates = [this](bool debugVisible, bool suspendOn, bool resumeOn) {
    Debug1->menuAction()->setVisible(debugVisible);
    SuspendThreads1->setEnabled(suspendOn);
    ResumeThreads1->setEnabled(resumeOn);
  };
  // The line procedure is wrapped before the controller gets it, because core_.LineRuns answers
  // from what the wrapper records. ParkLine depends on that answer to avoid waiting for a line
  // whose thread is not running.
  hooks.LineProc = core_.WrapLineProc(std::move(Lines));
  ctl_ = std::make_unique<TController>(std::move(hooks));
  core_.Ctl = ctl_.get();
}

// Ends the controller in the body, while the members and child widgets its hooks can reach still
// exist. When a line was left running, release() gives up ownership without running the
// controller's destructor.
TKZOnlineControllerForm::~TKZOnlineControllerForm() {
  ControllerTimer.stop();
  Dispatcher.stop();
  // A line left running at shutdown must not be joined here (it never ends);
  // the program leaves without destroying the controller then.
  if (!core_.LinesLeft) ctl_.reset();
  else (void)ctl_.release();
}

// A checkable action flips its own mark before triggered arrives, so the option handlers read
// isChecked() as the new state. The marks in the row popup are set again from the line's published
// state by PreparePopup at each opening, so a flip there does not outlast the click. The helper
// copies fn into the connection, as the local one is gone when the click comes.
void TKZOnlineControllerForm::BuildMenus() {
  auto add = [this](QMenu* m, const char* caption, std::function<void()> fn, bool checkable = false) {
    QAction* a = m->addAction(QString::fromLatin1(caption));
    a->setCheckable(checkable);
    connect(a, &QAction::triggered, this, [fn] { fn(); });
    return a;
  };
  File1 = menuBar()->addMenu("&File");
  Exit1 = add(File1, "&Exit", [this] { close(); });
  Options1 = menuBar()->addMenu("&Options");
  Toolbar1 = add(Options1, "&Toolbar", [this] { ToolbarClick(); }, true);
  StayOnTop1 = add(Options1, "&Stay on Top", [this] {
    core_.StayOnTop = StayOnTop1->isChecked();
    setWindowFlag(Qt::WindowStaysOnTopHint, core_.StayOnTop);
    // Changing a window flag makes Qt hide the window, so it must be shown again or it would
    // vanish on this click.
    show();
  }, true);
  MinimizeOnStartup1 = add(Options1, "&Minimize on Startup", [this] {
    core_.MinimizeStartup = MinimizeOnStartup1->isChecked();
  }, true);
  Debug1 = menuBar()->addMenu("&Debug");
  SuspendThreads1 = add(Debug1, "&Suspend Threads", [this] { ctl_->SuspendThreads(); });
  ResumeThreads1 = add(Debug1, "&Resume Threads", [this] {
    ctl_->ResumeThreads();
  });
  SendTossMessage1 = add(Debug1, "&Send Toss Message", [this] {
    if (!core_.WriteSemaphore("TOSS")) Message("Cannot write the semaphore TOSS in " + core_.SemaphoreDir);
  });
  ScanNetmail1 = add(Debug1, "Scan &Netmail", [this] {
    if (!core_.WriteSemaphore("NET")) Message("Cannot write the semaphore NET in " + core_.SemaphoreDir);
  });
  Windows1 = menuBar()->addMenu("&Windows");
  Help1 = menuBar()->addMenu("&Help");
  UsingKZONLINE1 = add(Help1, "Using KZONLINE", [] { ShowHelp("KZONLINE.HLP", kHelpContext); });
  TechnicalSupport1 = add(Help1, "Technical &Support", [] { ShowHelp("KZONLINE.HLP", 60300); });
  AboutKZONLINE1 = add(Help1, "&About KZONLINE", [this] {
    core_.About(QStringToCp1252(QApplication::applicationFilePath()));
  });

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  ActivityWindow1 = add(PopupMenu1, "&Activity window", [this] { ActivityWindowClick(); }, true);
  NoAnswer1 = add(PopupMenu1, "&No Answer", [this] { Popup(TRowCommand::NoAnswer); }, true);
  MailerOnly1 = add(PopupMenu1, "&Mailer Only", [this] { Popup(TRowCommand::MailerOnly); }, true);
  // The window is looked up at the click and not when the menu is built, since the selected line
  // changes and its window may have been freed.
  ManualPoll1 = add(PopupMenu1, "Manual &Poll", [this] {
    if (TNodeWinForm* w = LineWindow(core_.SelectedLine)) w->ManualPollDialog();
  });
  PollBossAddress1 = add(PopupMenu1, "Poll &Boss Address", [this] {
    if (TNodeWinForm* w = LineWindow(core_.SelectedLine)) w->PollBossAddress();
  });
  ResetEvent1 = add(PopupMenu1, "Reset &Event", [this] { Popup(TRowCommand::ResetEvent); });
  MakeModemBusy1 = add(PopupMenu1, "Make Modem &Busy", [this] { Popup(TRowCommand::MakeModemBusy); });
  ResetModem1 = add(PopupMenu1, "&Reset Modem/Abort", [this] { Popup(TRowCommand::ResetModem); });
  HangupModem1 = add(PopupMenu1, "&Hangup Modem", [this] { Popup(TRowCommand::HangupModem); });
  PopupSep1 = PopupMenu1->addSeparator();
  DebugOptions1 = PopupMenu1->addMenu("&Debug Options");
  DebugOptionsItem = DebugOptions1->menuAction();
  TraceLog1 = DebugOptions1->addMenu("&Trace Log");
  OpenTrace1 = add(TraceLog1, "&Open Trace", [this] { OpenTraceClick(); });
  TraceWindow1 = add(TraceLog1, "Trace &Window", [this] { TraceWindowClick(); }, true);
  CloseTrace1 = add(TraceLog1, "&Close Trace", [this] { CloseTraceClick(); });
  PauseTrace1 = add(TraceLog1, "&Pause Trace", [this] { PauseTraceClick(); });
  TerminalWindow1 = add(DebugOptions1, "Terminal &Window", [this] { TerminalWindowClick(); });
  VerboseLog1 = add(DebugOptions1, "&Verbose Log", [this] { Popup(TRowCommand::VerboseLog); }, true);
  CommProperties1 = add(DebugOptions1, "Comm &Properties", [this] { CommPropertiesClick(); });
  BackupPackets1 = add(DebugOptions1, "&Backup Packets", [this] { Popup(TRowCommand::BackupPackets); }, true);
  ReleasePort1 = add(PopupMenu1, "&Release Port (IDLE)", [this] { Popup(TRowCommand::ReleasePort); }, true);
}

// ---- the window steps of the start-up ---------------------------------------------------

TStatusSink* TKZOnlineControllerForm::LineQueue(int line) {
  // Lines count from 1 to kMaxLines; any other number gets no queue. The queue is made at the
  // first request and the same one is returned later. FreeLineWindow leaves it in place, so a
  // pointer handed out here stays good after the window has gone.
  if (line < 1 || line > kMaxLines) return nullptr;
  TLineUi& u = Ui(line);
  if (!u.Queue) u.Queue = std::make_unique<TStatusSink>();
  return u.Queue.get();
}

// The queue must exist first: BuildLineWindow passes u.Queue.get() to the window without making
// one, and would pass null.
void TKZOnlineControllerForm::AddLineWindow(TNodeRec& rec) {
  LineQueue(rec.LineNo);
  BuildLineWindow(rec);
}

// Makes the hidden activity window, its item in the Windows menu and the four labels of the row.
// The window stays hidden until StartController or the first restore applies ShowWindow. The
// handlers capture the line number by value, because rec and the loop variables are out of reach
// when they run. Column one shows the host node, which may differ from the line number.
void TKZOnlineControllerForm::BuildLineWindow(TNodeRec& rec) {
  const int L = rec.LineNo;
  TLineUi& u = Ui(L);
  auto* w = new TNodeWinForm(&rec, u.Queue.get(), this);
  w->setWindowFlag(Qt::Window, true);
  w->hide();
  const std::string title = "Node " + std::to_string(rec.HostNode) + " Activity Window";
  w->DefaultTitle = title;
  w->setWindowTitle(Q(title));
  w->LogFileName = rec.LogFileName;
  w->lNodeSetup->setText(Q(FullAddrToStr(rec.Cfg.MainAddr) + ", " + rec.Cfg.SystemName.str()));
  w->Command = [this, L](TRowCommand c) { return core_.Command(L, c); };
  u.Window = w;
  new TFormPlaceKeeper(w, LinePlace(rec));

  u.MenuItem = Windows1->addAction(Q("Node &" + std::to_string(rec.HostNode) + " Activity Window"));
  connect(u.MenuItem, &QAction::triggered, this, [this, L] { ShowLineWindow(L); });

  const uint32_t colours[kRowColumns] = {kAqua, kYellow, kWhite, kLime};
  const char* texts[kRowColumns] = {"", "00:00:00", "Inactive", "None"};
  for (int c = 0; c < kRowColumns; ++c) {
    auto* l = new QLabel(RowArea);
    // Texts come from remote systems and callers: never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QString("Row%1Col%2").arg(L).arg(c + 1));
    l->setText(c == 0 ? QString::number(rec.HostNode) : QString::fromLatin1(texts[c]));
    l->setStyleSheet(CssColour(colours[c]));
    // eventFilter reads this property on a double click to learn which line's window to open.
    l->setProperty("Line", L);
    l->setContextMenuPolicy(Qt::CustomContextMenu);
    l->installEventFilter(this);
    connect(l, &QLabel::customContextMenuRequested, this, [this, L, l](const QPoint& p) {
      // Must come before popup(): the menu is shared by all rows, and its actions act on the
      // SelectedLine set here.
      PreparePopup(L);
      PopupMenu1->popup(l->mapToGlobal(p));
    });
    l->show();
    u.Labels[static_cast<size_t>(c)] = l;
  }
  LayoutRows();
}

void TKZOnlineControllerForm::LayoutRows() {
  int lines = 0;
  for (int L = 1; L <= kMaxLines; ++L)
    if (Ui(L).Labels[0] != nullptr) lines = L;
  // The rows are as wide as the view: nothing to scroll sideways.
  const int width = ScrollBox1->viewport()->width();
  RowArea->resize(width, lines * kRowHeight + 8);
  for (int L = 1; L <= lines; ++L) {
    for (int c = 0; c < kRowColumns; ++c) {
      QLabel* l = Ui(L).Labels[static_cast<size_t>(c)];
      if (l == nullptr) continue;
      const int left = HeaderControl1->sectionPosition(c) + kLabelInset;
      const int w = std::min(HeaderControl1->sectionSize(c) - kLabelInset, width - left);
      l->setGeometry(left, (L - 1) * kRowHeight + 4, std::max(0, w), kRowHeight - 2);
    }
  }
}

// The main window's place is restored first because CascadeLineWindow works from its height. The
// counter advances for windows without a saved place alone, so the first of those takes the first
// step, whatever its line number.
void TKZOnlineControllerForm::LinesBuilt() {
  RestoreFormPosition(this, "KZOnline");
  int cascade = 0;
  for (int l = 1; l <= LineCount.load(); ++l) {
    TNodeRec& rec = LineRec(l);
    if (TNodeWinForm* w = LineWindow(l)) {
      // The start-up read the operator's own title by now.
      w->setWindowTitle(Q(rec.Title));
      if (!RestoreFormPosition(w, LinePlace(rec))) CascadeLineWindow(w, cascade++);
    }
  }
}

void TKZOnlineControllerForm::CascadeLineWindow(QWidget* w, int n) {
  // Line windows without a place of their own step down and right from below
  // where the main window first opens (the top of the screen), one title bar
  // apart, so that neither the main window nor another line window is hidden.
  // Where the screen ends, the steps start again from the first place.
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const int step = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this) + 8;
  // With a free area of 1920 by 1040 at 0,0, a step of 32 and a main window 240 high, the first
  // place is x 32, y 304.
  const QPoint first(area.left() + step, area.top() + height() + 2 * step);
  // Counts the steps that fit; right() is the last pixel inside, hence the + 1. For a window of
  // 600 by 400 in that area, across is 1288 / 32 + 1 = 41 and down is 336 / 32 + 1 = 11. The lower
  // bound of 1 keeps the remainders below from dividing by zero when the window is larger than the
  // space.
  const int across = std::max(1, (area.right() + 1 - w->width() - first.x()) / step + 1);
  const int down = std::max(1, (area.bottom() + 1 - w->height() - first.y()) / step + 1);
  // Across and down wrap separately: with down at 11, window 11 is back at y 304 but stands at x
  // 384, so it does not cover window 0.
  QPoint at(first.x() + step * (n % across), first.y() + step * (n % down));
  // Pulls a window back inside the area. The left and top bounds are applied last, so a window
  // larger than the screen keeps its top left corner and title bar in view.
  at.setX(std::max(area.left(), std::min(at.x(), area.right() + 1 - w->width())));
  at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - w->height())));
  w->move(at);
}

// Runs the controller's start-up, copies its settings into core_ and the menus, then starts the
// timers. Once it has succeeded, a further call returns true without doing it again, though it has
// stopped the dispatcher timer by then. If InitController fails, started_ stays false and the
// timers are not started.
bool TKZOnlineControllerForm::StartController() {
  EndSplash();
  Dispatcher.stop();
  if (started_) return true;
  if (!ctl_->InitController()) return false;
  core_.AutoStart = ctl_->AutoStart;
  core_.ToolBar = ctl_->ToolBar;
  core_.MinimizeStartup = ctl_->MinimizeStartup;
  core_.LocalCmd = ctl_->LocalCmd;
  core_.SemaphoreDir = ctl_->Cfg.SemaphorePath.str();
  uint8_t idx = 0;
  core_.ManualStart = FindParam("/MANUAL", 0, idx);
  Toolbar1->setChecked(core_.ToolBar);
  Panel1->setVisible(core_.ToolBar);
  MinimizeOnStartup1->setChecked(core_.MinimizeStartup);

  // The dispatcher gets plain pointers; dispatchLines_ owns the objects and must live as long as
  // dispatcher_ uses them. Growth of that vector moves the owners, not the objects, so the
  // pointers taken in the loop stay valid.
  std::vector<IDispatchLine*> lines;
  for (int l = 1; l <= LineCount.load(); ++l) {
    dispatchLines_.push_back(std::make_unique<TNodeDispatchLine>(LineRec(l)));
    lines.push_back(dispatchLines_.back().get());
  }
  dispatcher_ = std::make_unique<TSemaphoreDispatcher>(std::move(lines), core_.SemaphoreDir, SystemDir());
  // A DispatchTick set before the start is kept, so the source of the ticks can be replaced.
  if (!DispatchTick) DispatchTick = [this] { return dispatcher_->Tick(); };

  ControllerTimer.start();
  Dispatcher.setInterval(static_cast<int>(DispatcherIntervalMs(ctl_->Cfg.SemaphoreSecs)));
  Dispatcher.start();
  if (core_.MinimizeStartup) {
    // Set before minimising, so that changeEvent knows the line windows are still to be shown. The
    // change to minimised does not use it up, because isMinimized() is true then.
    restoreOnce_ = true;
    showMinimized();
  } else {
    for (int l = 1; l <= LineCount.load(); ++l)
      if (TNodeWinForm* w = LineWindow(l)) w->setVisible(LineRec(l).ShowWindow);
  }
  started_ = true;
  return true;
}

void TKZOnlineControllerForm::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  // Minimised at start: the first restore brings the windows the lines want.
  if (e->type() == QEvent::WindowStateChange && restoreOnce_ && !isMinimized()) {
    restoreOnce_ = false;
    for (int l = 1; l <= LineCount.load(); ++l)
      if (TNodeWinForm* w = LineWindow(l)) w->setVisible(LineRec(l).ShowWindow);
  }
}

// ---- timers -----------------------------------------------------------------------------

void TKZOnlineControllerForm::ControllerTimerTimer() { core_.TimerTick(); }

// The timer is stopped for the length of the tick and started again after Dispatched alone, so a
// slow tick, or one that lets events run, is not entered a second time. After ExitAll or Stopped
// no further tick comes.
void TKZOnlineControllerForm::DispatcherTimer() {
  Dispatcher.stop();
  if (!DispatchTick) return;
  switch (DispatchTick()) {
    case TDispatchTick::ExitAll:
      // The dispatcher stays stopped; the file stays for the other programs.
      core_.CloseRequest();
      return;
    case TDispatchTick::Stopped: return;
    case TDispatchTick::Dispatched: Dispatcher.start(); return;
  }
}

// ---- rows and line windows ---------------------------------------------------------------

TNodeWinForm* TKZOnlineControllerForm::LineWindow(int line) const {
  // Null also stands for a line whose window was freed, so callers test the result before using
  // it.
  if (line < 1 || line > kMaxLines) return nullptr;
  return ui_[static_cast<size_t>(line)].Window.data();
}

// Both numbers count from 1, while the label array starts at 0: column 1 is Labels[0]. The result
// is null for a number out of range and for a row already freed.
QLabel* TKZOnlineControllerForm::RowLabel(int line, int column) const {
  if (line < 1 || line > kMaxLines || column < 1 || column > kRowColumns) return nullptr;
  return ui_[static_cast<size_t>(line)].Labels[static_cast<size_t>(column - 1)];
}

void TKZOnlineControllerForm::ShowLineWindow(int line) {
  TNodeWinForm* w = LineWindow(line);
  if (w == nullptr) return;
  if (w->isMinimized()) w->showNormal();
  else w->show();
  w->raise();
  w->DrainQueue();
}

// Runs for the rows at each timer tick, so a label whose text is unchanged is left alone. Rows
// without labels are skipped, which lets a tick pass over a line whose window has gone.
void TKZOnlineControllerForm::ShowRow(int line, const std::array<std::string, kRowColumns>& texts) {
  for (int c = 1; c <= kRowColumns; ++c) {
    QLabel* l = RowLabel(line, c);
    if (l == nullptr) continue;
    const QString t = Q(texts[static_cast<size_t>(c - 1)]);
    if (l->text() != t) l->setText(t);
  }
}

// Serves two kinds of object: the viewport, where a resize lays out the rows and is passed on, and
// the row labels, where a double click opens the line window and is consumed. Objects without a
// "Line" property fall through.
bool TKZOnlineControllerForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == ScrollBox1->viewport() && e->type() == QEvent::Resize) LayoutRows();
  if (e->type() == QEvent::MouseButtonDblClick) {
    const QVariant line = watched->property("Line");
    if (line.isValid()) {
      ShowLineWindow(line.toInt());
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, e);
}

// Remembers the line and sets the shared menu to its present state. SelectedLine is stored before
// the range check, so the port handlers check it again themselves.
void TKZOnlineControllerForm::PreparePopup(int line) {
  core_.SelectedLine = line;
  if (line < 1 || line > LineCount.load()) return;
  TNodeRec& rec = LineRec(line);
  TRowWindowState win;
  TNodeWinForm* w = LineWindow(line);
  win.WindowVisible = w != nullptr && w->isVisible();
  {
    // The port is looked at under its lock, and what the menu needs is copied into win, so the
    // lock is free again before the widgets are touched.
    std::lock_guard<std::mutex> g(rec.PortLock);
    win.HasPort = rec.Port != nullptr;
    if (win.HasPort) {
      win.Tracing = static_cast<bool>(rec.Port->TraceBuffer);
      win.TracePaused = rec.Port->Tracing.load() == 0;
    }
  }
  win.TraceWindowVisible = Ui(line).Trace && Ui(line).Trace->isVisible();
  // The row's state comes from the published copy, not from the fields the running line works
  // with.
  const TPopupState s = PopupStateOf(RowCopy(line).State, rec.LineActive, win);
  ActivityWindow1->setChecked(s.ActivityChecked);
  NoAnswer1->setChecked(s.NoAnswerChecked);
  MailerOnly1->setChecked(s.MailerOnlyChecked);
  HangupModem1->setEnabled(s.HangupEnabled);
  for (QAction* a : {PopupSep1, DebugOptionsItem, ResetModem1, MakeModemBusy1}) a->setVisible(s.ActiveItemsVisible);
  OpenTrace1->setEnabled(s.OpenTraceEnabled);
  TraceWindow1->setEnabled(s.TraceWindowEnabled);
  CloseTrace1->setEnabled(s.CloseTraceEnabled);
  PauseTrace1->setEnabled(s.PauseTraceEnabled);
  TraceWindow1->setChecked(s.TraceWindowChecked);
  PauseTrace1->setText(QString::fromLatin1(s.PauseTraceCaption.c_str()));
  TerminalWindow1->setEnabled(win.HasPort);
  CommProperties1->setEnabled(win.HasPort);
  VerboseLog1->setChecked(s.VerboseChecked);
  BackupPackets1->setChecked(s.BackupChecked);
  ReleasePort1->setEnabled(s.ReleaseEnabled);
  ReleasePort1->setChecked(s.ReleaseChecked);
}

void TKZOnlineControllerForm::Popup(TRowCommand c) { core_.Command(core_.SelectedLine, c); }

void TKZOnlineControllerForm::ActivityWindowClick() {
  TNodeWinForm* w = LineWindow(core_.SelectedLine);
  if (w == nullptr) return;
  if (w->isVisible()) w->hide();
  else ShowLineWindow(core_.SelectedLine);
}

// The window grows or shrinks by the height of the panel, so the rows keep their space: with a
// panel 30 high, a window of 240 becomes 270 when the toolbar is shown and 240 again when it is
// hidden.
void TKZOnlineControllerForm::ToolbarClick() {
  core_.ToolBar = Toolbar1->isChecked();
  const int h = Panel1->sizeHint().height();
  Panel1->setVisible(core_.ToolBar);
  resize(width(), height() + (core_.ToolBar ? h : -h));
}

// ---- the port of a line: trace, terminal, properties ------------------------------------

void TKZOnlineControllerForm::OpenTraceClick() {
  const int L = core_.SelectedLine;
  if (L < 1 || L > LineCount.load()) return;
  TNodeRec& rec = LineRec(L);
  // Held from the null test until the trace window has been built, since both the trace and the
  // window work on this same rec.Port.
  std::lock_guard<std::mutex> g(rec.PortLock);
  if (rec.Port == nullptr) return;
  if (!InitPortTrace(rec.Port, kTraceEntries)) {
    const uint16_t st = PortStatusOf(rec.Port);
    Message("Init Trace Error (" + std::to_string(st) + ")\r" + ApStatusText(st));
    return;
  }
  // The line keeps this port between calls while it is traced.
  rec.PostCommand(TLineCommand::KeepPortOpen);
  try {
    auto* t = new TTraceWinForm(rec.Port, this);
    t->setWindowFlag(Qt::Window, true);
    t->setWindowTitle(Q("Node " + std::to_string(rec.HostNode) + " Trace Window"));
    Ui(L).Trace = t;
    t->show();
  } catch (const std::exception&) {
    delete Ui(L).Trace.data();
    Message("Critical Error Opening trace Window");
  }
}

void TKZOnlineControllerForm::TraceWindowClick() {
  TTraceWinForm* t = Ui(core_.SelectedLine).Trace.data();
  if (t == nullptr) return;
  t->setVisible(!t->isVisible());
}

// The window goes first, because it was built on the port whose trace is about to be freed; it
// goes even when the port has already closed. Then recording stops, the buffer is written to the
// node's trace file, and last it is freed. Freeing before saving would lose the trace.
void TKZOnlineControllerForm::CloseTraceClick() {
  const int L = core_.SelectedLine;
  if (L < 1 || L > LineCount.load()) return;
  TNodeRec& rec = LineRec(L);
  delete Ui(L).Trace.data();
  std::lock_guard<std::mutex> g(rec.PortLock);
  if (rec.Port == nullptr) return;
  StopPortTrace(rec.Port);
  SavePortTrace(rec.Port, NodeTraceFileName(rec));
  FreePortTrace(rec.Port);
}

void TKZOnlineControllerForm::PauseTraceClick() {
  const int L = core_.SelectedLine;
  if (L < 1 || L > LineCount.load()) return;
  TNodeRec& rec = LineRec(L);
  std::lock_guard<std::mutex> g(rec.PortLock);
  // Switches recording between 1 and 0 and keeps the buffer, so a resumed trace goes on in the
  // same one. Without a buffer nothing changes.
  if (rec.Port != nullptr && rec.Port->TraceBuffer) rec.Port->Tracing.store(rec.Port->Tracing.load() ? 0 : 1);
}

// Asks the line to pause and returns its port, which the caller may then use without PortLock.
// After a port was returned, the caller must call UnparkLine. After null nothing is left to undo:
// either no request was made, or it has been withdrawn here. The reasons for null are no port, a
// cancelled wait and a wait that ran out.
TPortRec* TKZOnlineControllerForm::ParkLine(TNodeRec& rec, const std::string& what) {
  {
    std::lock_guard<std::mutex> g(rec.PortLock);
    if (rec.Port == nullptr) return nullptr;
  }
  // A line already suspended by the operator stays suspended afterwards.
  parkedByUs_.at(rec.LineNo) = !rec.ParkRequest.exchange(true);
  // The port is read again after the line has parked, since the line may have closed or replaced
  // it between the first test and its pause.
  auto port = [&rec]() {
    std::lock_guard<std::mutex> g(rec.PortLock);
    return rec.Port;
  };
  TPortRec* p = nullptr;
  // A line without a running procedure will not report Parked, so waiting for it would use up the
  // whole time; its port can be taken at once.
  if (!core_.LineRuns(rec.LineNo) || rec.Parked.load()) {
    if ((p = port()) == nullptr) UnparkLine(rec);
    return p;
  }
  QProgressDialog wait(Q("Waiting for node " + std::to_string(rec.HostNode) + " to pause for the " + what + "..."),
                       "Cancel", 0, kParkWaitSecs * 10, this);
  wait.setWindowTitle(kCaption);
  wait.setMinimumDuration(500);
  // Runs 300 steps that each sleep 100 ms, so it gives up after 30 seconds plus the time spent on
  // events. Parked is tested before Cancel, so a line that pauses in the same step is still used.
  // The thread ending also counts, as nothing changes the port from there then.
  for (int i = 0; i < kParkWaitSecs * 10; ++i) {
    if (rec.Parked.load() || !core_.LineRuns(rec.LineNo)) {
      // Parked: the port no longer changes until the line runs on.
      if ((p = port()) == nullptr) UnparkLine(rec);
      return p;
    }
    if (wait.wasCanceled()) break;
    wait.setValue(i);
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    plat::SleepMs(100);
  }
  UnparkLine(rec);
  return nullptr;
}

// Lifts the pause only if ParkLine asked for it, then clears the mark, so a second call does
// nothing and a line the operator suspended stays suspended.
void TKZOnlineControllerForm::UnparkLine(TNodeRec& rec) {
  bool& ours = parkedByUs_.at(rec.LineNo);
  if (ours) rec.Resume();
  ours = false;
}

void TKZOnlineControllerForm::TerminalWindowClick() {
  const int L = core_.SelectedLine;
  if (L < 1 || L > LineCount.load()) return;
  TNodeRec& rec = LineRec(L);
  TPortRec* port = ParkLine(rec, "terminal window");
  if (port == nullptr) return;
  {
    // The inner block destroys the terminal before UnparkLine below, so the line does not run on
    // while the window still holds its port.
    TTermWinForm t(port, this);
    t.setWindowFlag(Qt::Window, true);
    t.setWindowModality(Qt::ApplicationModal);
    t.setWindowTitle(Q("Node " + std::to_string(rec.HostNode) + " Terminal Window"));
    t.show();
    QEventLoop loop;
    connect(&t, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer poll;
    // The window lives on the stack, so closing it may just hide it and destroyed would not fire;
    // looking at its visibility every 100 ms ends the loop in that case.
    connect(&poll, &QTimer::timeout, &loop, [&] {
      if (!t.isVisible()) loop.quit();
    });
    poll.start(100);
    if (!TestAnswersActive()) loop.exec();
  }
  UnparkLine(rec);
}

void TKZOnlineControllerForm::CommPropertiesClick() {
  const int L = core_.SelectedLine;
  if (L < 1 || L > LineCount.load()) return;
  TNodeRec& rec = LineRec(L);
  // The line stays parked while the dialog is open, so its record does not move under the values
  // shown, and ApplyCommProps works on a paused line. Cancel skips that step but still reaches
  // UnparkLine at the end.
  if (ParkLine(rec, "port properties") == nullptr) return;
  TPortPropForm f(this);
  f.setWindowTitle(Q("Node " + std::to_string(rec.HostNode) + " Port Properties"));
  const TCommPropsText t = CommPropsTextOf(rec);
  f.eCharReadySleep->setText(Q(t.CharReadySleep));
  f.eNoAbortSleep->setText(Q(t.NoAbortSleep));
  f.eRXFERSleep->setText(Q(t.ReceiveSleep));
  f.eTXFERSleep->setText(Q(t.TransmitSleep));
  f.eRBuf->setText(Q(t.RxBuffer));
  f.eTBuf->setText(Q(t.TxBuffer));
  f.ePortRBuf->setText(Q(t.PortRxBuffer));
  f.ePortTBuf->setText(Q(t.PortTxBuffer));
  f.cbShowInfo->setChecked(t.ShowPortInfo);
  const int rc = ExecModal(f, QStringToCp1252(f.windowTitle()), "",
                           {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 1);
  if (rc == QDialog::Accepted) {
    TCommPropsText back;
    back.CharReadySleep = QStringToCp1252(f.eCharReadySleep->text());
    back.NoAbortSleep = QStringToCp1252(f.eNoAbortSleep->text());
    back.ReceiveSleep = QStringToCp1252(f.eRXFERSleep->text());
    back.TransmitSleep = QStringToCp1252(f.eTXFERSleep->text());
    back.RxBuffer = QStringToCp1252(f.eRBuf->text());
    back.TxBuffer = QStringToCp1252(f.eTBuf->text());
    back.PortRxBuffer = QStringToCp1252(f.ePortRBuf->text());
    back.PortTxBuffer = QStringToCp1252(f.ePortTBuf->text());
    back.ShowPortInfo = f.cbShowInfo->isChecked();
    core_.ApplyCommProps(L, ReadCommProps(back));
  }
  UnparkLine(rec);
}

// ---- closing ----------------------------------------------------------------------------

void TKZOnlineControllerForm::closeEvent(QCloseEvent* e) {
  // The question is asked before the shutdown alone. A close that arrives once it has begun is
  // accepted without asking, and RunShutdown then returns at once.
  if (!shutdownDone_ && !core_.CloseQuery()) {
    e->ignore();
    return;
  }
  SaveTestShot(this, "kzonline closed");
  RunShutdown();
  e->accept();
}

void TKZOnlineControllerForm::RunShutdown() {
  if (shutdownDone_) return;
  // Set before the work starts, because events can run during the wait for the lines and bring
  // another close event; with the mark set late, that one would start a second shutdown inside the
  // first.
  shutdownDone_ = true;
  // Both timers stop before the lines do, so no tick refreshes rows or dispatches work while
  // windows and lines are being taken down.
  ControllerTimer.stop();
  Dispatcher.stop();
  // Test runs keep what the line windows showed before the lines stop.
  for (int l = 1; l <= LineCount.load(); ++l)
    if (TNodeWinForm* w = LineWindow(l); w != nullptr && w->isVisible())
      SaveLineWindowShot(w, "kzonline closing line " + std::to_string(l));
  core_.Shutdown();
}

// ---- TControllerView --------------------------------------------------------------------

bool TKZOnlineControllerForm::QueryShutDown(const std::string& text, const std::string& caption, int32_t colour) {
  // The leading :: picks the dialogs library's function; without it the name would find this
  // method, which would call itself without end.
  return ::QueryShutDown(text, caption, colour);
}

void TKZOnlineControllerForm::Message(const std::string& text) { ShowMessage(text); }

void TKZOnlineControllerForm::CloseWindow() { close(); }

// Handles user input as well as repaints, so a click on close can arrive in the middle of a wait;
// shutdownDone_ covers that case.
void TKZOnlineControllerForm::ProcessMessages() { QApplication::processEvents(); }

bool TKZOnlineControllerForm::HasLineWindow(int line) { return LineWindow(line) != nullptr; }

bool TKZOnlineControllerForm::LineWindowVisible(int line) {
  TNodeWinForm* w = LineWindow(line);
  return w != nullptr && w->isVisible();
}

std::string TKZOnlineControllerForm::LineWindowCaption(int line) {
  TNodeWinForm* w = LineWindow(line);
  return w == nullptr ? std::string() : QStringToCp1252(w->windowTitle());
}

// Takes down everything a line shows. The trace window is deleted by itself because its parent is
// the main form, so it would not go with the line window. Labels and menu item are set to null,
// since LayoutRows and RowLabel test for that; a second call finds nothing left to delete.
void TKZOnlineControllerForm::FreeLineWindow(int line) {
  if (line < 1 || line > kMaxLines) return;
  TLineUi& u = Ui(line);
  delete u.Trace.data();
  delete u.Window.data();
  delete u.MenuItem;
  u.MenuItem = nullptr;
  for (QLabel*& lab : u.Labels) {
    delete lab;
    lab = nullptr;
  }
}

void TKZOnlineControllerForm::FreeTraceWindow(int line) {
  if (line >= 1 && line <= kMaxLines) delete Ui(line).Trace.data();
}

// Writes to the same keys LinesBuilt restores from. It must run before the line windows are freed,
// as a line without a window is skipped and its position would not be saved.
void TKZOnlineControllerForm::SaveWindowPositions() {
  SaveFormPosition(this, "KZOnline");
  for (int l = 1; l <= LineCount.load(); ++l)
    if (TNodeWinForm* w = LineWindow(l)) SaveFormPosition(w, LinePlace(LineRec(l)));
}

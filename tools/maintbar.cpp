/*
 * Builds a small window of nine tool buttons from one table and sends each click either to work in
 * this process or to a separate program. The button's index ties the table, the pictures and the
 * named pointers together, so their orders must agree. The Editor command logs in until it
 * succeeds once, then creates one reader window or shows it again through the object given to
 * SetReaderWindows. The pop-up menu reads its marks from the widgets each time it opens. Closing
 * cleans up once and emits Closed, which QuitWithToolBar turns into the end of the program.
 */
#include "tools/maintbar.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/progstart.h"
#include "dataproc/queeditform.h"
#include "dataproc/quemgrform.h"
#include "gui/asklib.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"
#include "hostclient/qosrv.h"
#include "libs/acctdlgs/binding/acctdlglib.h"
#include "tools/readerwin.h"

namespace {

// The drawing coordinates in ToolIcon are fixed for a square of 20 pixels, so changing this number
// alone crops the pictures or leaves space around them instead of scaling them.
constexpr int kIcon = 20;

// The buttons' pictures, drawn here: an envelope, a stack of queue entries,
// a wrench, a person, a listed page, an egg, a cog, a question mark and a
// door with its arrow.
QIcon ToolIcon(int which) {
  QPixmap pm(kIcon, kIcon);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(40, 40, 40);
  p.setPen(QPen(ink, 1.2));
  switch (which) {
    case 0:  // Editor: an envelope
      p.setBrush(QColor(255, 250, 220));
      p.drawRect(QRectF(2.5, 5.5, 15, 10));
      p.drawLine(QPointF(2.5, 5.5), QPointF(10, 11.5));
      p.drawLine(QPointF(17.5, 5.5), QPointF(10, 11.5));
      break;
    case 1:  // Queue: entries waiting in line
      for (int i = 0; i < 3; ++i) {
        p.setBrush(i == 0 ? QColor(90, 150, 220) : QColor(200, 220, 245));
        p.drawRoundedRect(QRectF(3.5, 3.5 + i * 5, 13, 3.5), 1, 1);
      }
      break;
    case 2: {  // Repair: a wrench
      p.setBrush(QColor(160, 160, 170));
      QPainterPath w;
      // QPainterPath fills by the odd-even rule, so the smaller circle inside the larger one stays
      // open as a hole.
      w.addEllipse(QPointF(6, 6), 4, 4);
      w.addEllipse(QPointF(6, 6), 1.8, 1.8);
      p.drawPath(w);
      p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8.5, 8.5), QPointF(17, 17));
      break;
    }
    case 3:  // User: head and shoulders
      p.setBrush(QColor(230, 180, 120));
      p.drawEllipse(QPointF(10, 6.5), 3.5, 3.5);
      p.setBrush(QColor(70, 110, 180));
      // Qt counts angles in sixteenths of a degree, so 180 * 16 is the upper half. The rectangle
      // runs down to y = 23, outside the pixmap, but the half that is drawn ends at its middle, y
      // = 17.
      p.drawChord(QRectF(3.5, 11, 13, 12), 0, 180 * 16);
      break;
    case 4:  // Compiler: a listed page
      p.setBrush(Qt::white);
      p.drawRect(QRectF(4.5, 2.5, 11, 15));
      for (int i = 0; i < 4; ++i) p.drawLine(QPointF(6.5, 6 + i * 3), QPointF(13.5, 6 + i * 3));
      break;
    case 5:  // Hatch: an egg with its crack
      p.setBrush(QColor(250, 240, 200));
      p.drawEllipse(QRectF(5, 2.5, 10, 15));
      p.drawPolyline(QPolygonF({QPointF(5.5, 10), QPointF(8, 8), QPointF(10, 11), QPointF(12, 8), QPointF(14.5, 10)}));
      break;
    case 6: {  // Options: a cog
      p.setBrush(QColor(150, 150, 150));
      // With the origin in the centre, each turn of 45 degrees places the next tooth. Eight turns
      // make 360 degrees, so the circles after the loop are drawn in the starting direction.
      p.translate(10, 10);
      for (int i = 0; i < 8; ++i) {
        p.drawRect(QRectF(-1.5, -8.5, 3, 4));
        p.rotate(45);
      }
      p.drawEllipse(QPointF(0, 0), 5.5, 5.5);
      p.setBrush(Qt::white);
      p.drawEllipse(QPointF(0, 0), 2, 2);
      break;
    }
    case 7: {  // Help: a question mark in a ring
      p.setBrush(QColor(60, 120, 200));
      p.drawEllipse(QRectF(1.5, 1.5, 17, 17));
      QFont f = p.font();
      f.setBold(true);
      f.setPixelSize(13);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QRectF(1.5, 1.5, 17, 17), Qt::AlignCenter, "?");
      break;
    }
    default:  // Exit: a door and the way out
      p.setBrush(QColor(170, 110, 60));
      p.drawRect(QRectF(3.5, 2.5, 8, 15));
      p.setPen(QPen(QColor(200, 40, 40), 2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(10, 10), QPointF(18, 10));
      p.drawLine(QPointF(15, 7), QPointF(18, 10));
      p.drawLine(QPointF(15, 13), QPointF(18, 10));
      break;
  }
  return QIcon(pm);
}

struct TButtonSpec {
  const char* Name;
  const char* Caption;
  const char* Hint;
};

// The position in this table is also the case number in ToolIcon and the index used for the named
// pointers in the constructor. Moving an entry means moving it in all three places.
constexpr TButtonSpec kButtons[9] = {
    {"bSysop", "Editor", "Read and Create Mail"},
    {"bQueue", "Queue", "Vantorim Ravelo Queue Manager"},
    {"bDBRepair", "Repair", "Vantorim Ravelo Database Repair"},
    {"bUserEditor", "User", "Brakken User Manager"},
    {"bCompiler", "Compiler", "Vantorim Ravelo Nodelist Compiler"},
    {"bHatcher", "Hatch", "Vantorim Ravelo TIC Hatcher"},
    {"bOptions", "Options", "Tool Bar Options"},
    {"bHelp", "Help", "So you need help? Click Here!"},
    {"bExit", "Exit", "Quit KZTOOLS"},
};

}  // namespace

TKZToolsMainForm::TKZToolsMainForm(std::string SysDir, const TKZConfig& Cfg, QWidget* Parent)
    : QWidget(Parent), sysDir_(std::move(SysDir)), cfg_(Cfg) {
  setObjectName("KZToolsMainForm");
  setWindowTitle(kCaption);
  setProperty("HelpContext", kHelpContext);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(2, 2, 2, 2);
  ToolBar1 = new QWidget(this);
  ToolBar1->setObjectName("ToolBar1");
  auto* rows = new QVBoxLayout(ToolBar1);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(1);
  QHBoxLayout* row[2] = {new QHBoxLayout, new QHBoxLayout};
  for (QHBoxLayout* r : row) {
    r->setSpacing(1);
    rows->addLayout(r);
  }
  QFont small = font();
  // The captions are 1.5 points smaller than the form's font but not below 6: a font of 9 gives
  // 7.5, and one of 7 gives 6. A font set in pixels reports -1 and so gets 6 as well.
  small.setPointSizeF(std::max(6.0, small.pointSizeF() - 1.5));
  for (int i = 0; i < 9; ++i) {
    auto* b = new QToolButton(ToolBar1);
    b->setObjectName(kButtons[i].Name);
    b->setText(kButtons[i].Caption);
    b->setToolTip(kButtons[i].Hint);
    b->setStatusTip(kButtons[i].Hint);
    b->setIcon(ToolIcon(i));
    b->setIconSize(QSize(kIcon, kIcon));
    b->setFont(small);
    // The buttons take the focus by the Tab key but not by a click.
    b->setFocusPolicy(Qt::TabFocus);
    // The fifth button ends the first row.
    row[i < 5 ? 0 : 1]->addWidget(b);
    Buttons[i] = b;
  }
  // The stretch takes up the spare width, so both rows stay packed to the left although the second
  // holds fewer buttons.
  for (QHBoxLayout* r : row) r->addStretch(1);
  bSysop = Buttons[0];
  bQueue = Buttons[1];
  bDBRepair = Buttons[2];
  bUserEditor = Buttons[3];
  bCompiler = Buttons[4];
  bHatcher = Buttons[5];
  bOptions = Buttons[6];
  bHelp = Buttons[7];
  bExit = Buttons[8];
  v->addWidget(ToolBar1);
  connect(bSysop, &QToolButton::clicked, this, [this] { bSysopClick(); });
  connect(bQueue, &QToolButton::clicked, this, [this] { bQueueClick(); });
  connect(bDBRepair, &QToolButton::clicked, this, [this] { bDBRepairClick(); });
  connect(bUserEditor, &QToolButton::clicked, this, [this] { bUserEditorClick(); });
  connect(bCompiler, &QToolButton::clicked, this, [this] { bCompilerClick(); });
  connect(bHatcher, &QToolButton::clicked, this, [this] { bHatcherClick(); });
  connect(bHelp, &QToolButton::clicked, this, [this] { Help1Click(); });
  connect(bExit, &QToolButton::clicked, this, [this] { bExitClick(); });

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  ShowCaptions1 = PopupMenu1->addAction("Show Captions");
  TopBar1 = PopupMenu1->addAction("Top Bar");
  LeftBar1 = PopupMenu1->addAction("Left Bar");
  FlatButtons1 = PopupMenu1->addAction("Flat Buttons");
  ShowTitle1 = PopupMenu1->addAction("Show Title");
  for (QAction* a : {ShowCaptions1, FlatButtons1, ShowTitle1}) a->setCheckable(true);
  connect(ShowCaptions1, &QAction::triggered, this, [this] { ShowCaptions1Click(); });
  connect(FlatButtons1, &QAction::triggered, this, [this] { FlatButtons1Click(); });
  connect(ShowTitle1, &QAction::triggered, this, [this] { ShowTitle1Click(); });
  // The menu on the form and on the tool bar.
  for (QWidget* w : {static_cast<QWidget*>(this), ToolBar1}) {
    // This policy makes Qt report the request as a signal instead of calling the event handler.
    // Each connection keeps its own widget, because the point arrives in that widget's coordinates
    // and has to be mapped to the screen from there.
    w->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(w, &QWidget::customContextMenuRequested, this, [this, w](const QPoint& at) { ShowPopup(w->mapToGlobal(at)); });
  }
  InstallHelpKey(this, "KZTOOLS.HLP");
  // The look is set before FormCreate, because the button sizes and the window flags must be final
  // when the form is sized and its saved position restored. The form is still hidden here, so
  // SetTitleShown does not show it early.
  SetTitleShown(true);
  SetCaptionsShown(true);
  SetFlat(true);
  FormCreate();
}

TKZToolsMainForm::~TKZToolsMainForm() = default;

void TKZToolsMainForm::FormCreate() {
  // Options has no command.
  bOptions->hide();
  loginNeeded_ = true;
  std::memset(static_cast<void*>(&login_), 0, sizeof login_);
  adjustSize();
  RestoreFormPosition(this, kPositionKey);
}

// ---- the buttons ------------------------------------------------------------------

bool TKZToolsMainForm::PerformUserLogin() { return CallPerformUserLogin(kLoginTitle, login_, true); }

// The first click logs in and opens the reader; later clicks go straight to the reader with the
// login kept in login_. A failed login leaves loginNeeded_ set, so the next click asks again.
void TKZToolsMainForm::bSysopClick() {
  if (loginNeeded_) {
    if (!PerformUserLogin()) {
      DefaultBeep();
      // A refused or cancelled login said why itself; a library that could
      // not be used is named here.
      const std::string message = AcctDlgsErrorText(GetAcctDlgsError());
      if (!message.empty()) ShowMessage(message);
      return;
    }
    loginNeeded_ = false;
  }
  if (!readers_) return;
  // reader_ is a QPointer and becomes null when the window is deleted. A reader that still exists
  // is shown again; after its deletion the next click creates a new one without another login.
  if (reader_) {
    readers_->Show(reader_);
    return;
  }
  QWidget* reader = readers_->Create(this, login_);
  // Without a window reader_ stays null, so the next click tries again.
  if (!reader) return;
  reader_ = reader;
  readers_->Show(reader);
}

// The form is local to this call, so the editors' callbacks capture nothing that could end before
// it.
void TKZToolsMainForm::bQueueClick() {
  TQueMgrForm form(sysDir_, cfg_, this);
  // A key apart from kPositionKey, so the queue window's place does not overwrite the tool bar's.
  form.SetPlaceKey("KZTools\\QueMgr");
  // The netmail editor reaches the host through this thread's login: the system's,
  // or the user's once the Editor command logged one in (it keeps that login). The
  // program has no log of its own: what the host did not do goes to standard error,
  // as its other failures do.
  InstallQueueEditors(
      form, cfg_, [] { return GetBrakkenThreadContext() != nullptr; },
      [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
      });
  form.ShowQueue(kQuePoll);
  ExecModal(form, "Queue Manager", "", {{"Close", QDialog::Accepted}}, 0);
}

void TKZToolsMainForm::StartTool(const std::string& Name) {
  // The handle is local: once the program has started, nothing here waits for it or asks for its
  // exit code.
  const TProgramHandle started = StartProgram(Name, {}, true, 1);
  if (started.Started()) return;
  DefaultBeep();
  std::fprintf(stderr, "cannot start %s: %s\n", Name.c_str(), StartErrorText(started.StartError()).c_str());
  std::fflush(stderr);
}

void TKZToolsMainForm::bDBRepairClick() { StartTool("kzrepair"); }
void TKZToolsMainForm::bUserEditorClick() { StartTool("kzusered"); }
void TKZToolsMainForm::bCompilerClick() { StartTool("kznlist"); }
void TKZToolsMainForm::bHatcherClick() { StartTool("kzhatch"); }

void TKZToolsMainForm::Help1Click() { ShowHelpContents("KZTOOLS.HLP"); }

void TKZToolsMainForm::bExitClick() { close(); }

// ---- the pop-up menu ----------------------------------------------------------------

void TKZToolsMainForm::ShowPopup(const QPoint& Global) {
  // popup returns at once without waiting for a choice, so the marks must be right before it is
  // called.
  PopupMenu1Popup();
  PopupMenu1->popup(Global);
}

void TKZToolsMainForm::PopupMenu1Popup() {
  // setChecked emits toggled but not triggered, so bringing the marks up to date does not run the
  // click handlers.
  FlatButtons1->setChecked(flat());
  ShowCaptions1->setChecked(captionsShown());
  ShowTitle1->setChecked(titleShown());
}

// Choosing the entry flips its own mark too, but the handlers go by the widgets' state, and that
// is what the next opening shows.
void TKZToolsMainForm::ShowCaptions1Click() { SetCaptionsShown(!captionsShown()); }
void TKZToolsMainForm::FlatButtons1Click() { SetFlat(!flat()); }
void TKZToolsMainForm::ShowTitle1Click() { SetTitleShown(!titleShown()); }

// The first button answers for all nine, because the setters change the whole array together. A
// button styled on its own would break this.
bool TKZToolsMainForm::captionsShown() const { return bSysop->toolButtonStyle() == Qt::ToolButtonTextUnderIcon; }
bool TKZToolsMainForm::flat() const { return bSysop->autoRaise(); }
bool TKZToolsMainForm::titleShown() const { return !(windowFlags() & Qt::FramelessWindowHint); }

void TKZToolsMainForm::SetCaptionsShown(bool Shown) {
  for (QToolButton* b : Buttons) {
    b->setToolButtonStyle(Shown ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
    // With captions the five buttons of the first row and their four gaps of 1 pixel take 5 * 47 +
    // 4 = 239 pixels, without them 5 * 30 + 4 = 154.
    b->setFixedSize(Shown ? QSize(47, 36) : QSize(30, 28));
  }
  // The layout does not shrink the window by itself when the buttons get smaller.
  adjustSize();
}

void TKZToolsMainForm::SetFlat(bool Flat) {
  for (QToolButton* b : Buttons) b->setAutoRaise(Flat);
}

void TKZToolsMainForm::SetTitleShown(bool Shown) {
  // setWindowFlags hides a visible window, so the state is read first and the window shown again
  // afterwards. Both sets of flags keep Qt::Tool, on which the quit rule in the header rests.
  const bool visible = isVisible();
  // A tool window with a title and no border icons, or no border at all.
  setWindowFlags(Shown ? Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                       : Qt::Tool | Qt::FramelessWindowHint);
  if (visible) show();
}

// ---- closing -----------------------------------------------------------------------

void TKZToolsMainForm::FormClose() {
  // Saved before the readers are closed, so an exception from them cannot cost the position.
  SaveFormPosition(this, kPositionKey);
  // The program ends whatever goes wrong with the readers.
  try {
    if (readers_) readers_->CloseAll();
  } catch (...) {
    ShowMessage("Exception in KZTOOLS FormClose");
  }
}

void TKZToolsMainForm::closeEvent(QCloseEvent* Event) {
  // A window can be closed more than once, by Exit and by the end of the session for example. The
  // flag is set before the work, so even a close arriving during FormClose neither repeats the
  // clean-up nor emits Closed again.
  if (!closed_) {
    closed_ = true;
    FormClose();
    SaveTestShot(this, "kztools closed");
    emit Closed();
  }
  QWidget::closeEvent(Event);
}

void QuitWithToolBar(QApplication& App, TKZToolsMainForm& Form) {
  App.setQuitOnLastWindowClosed(false);
  // The queued call runs from the event loop, after closeEvent has finished. It also covers a form
  // closed before exec starts, when a direct call to quit would have no effect.
  QObject::connect(&Form, &TKZToolsMainForm::Closed, &App, &QApplication::quit, Qt::QueuedConnection);
}

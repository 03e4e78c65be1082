/*
 * Builds the mail reader's window and turns its clicks, keys and menu items into calls on a model
 * that holds the conference and the current message. A typical command makes one model call and
 * then runs ShowState, which copies the model's header, rights and text onto the controls.
 * Composing, file commands, searching and marks go to helper objects created after the model they
 * work on. EditorOptions carries the settings: FormCreate loads them, the view commands change
 * them and FormClose saves them. TReadMailWindows hands the tool bar one such window at a time.
 */
#include "tools/readmail.h"
#include "tools/readmailfields.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/progstart.h"
#include "common/strlib.h"
#include "controller/nlbrowse.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/qoerrapi.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"
#include "libs/acctdlgs/logintyp.h"
#include "libs/holdsvc/holdsvc.h"
#include "tools/abooklib.h"
#include "tools/editglobqt.h"
#include "tools/editoptions.h"
#include "tools/joinconf.h"
#include "tools/msgtext/msggrid.h"
#include "tools/msgtext/msgtext.h"
#include "tools/readmailmarks.h"
#include "tools/readmailsearch.h"
#include "tools/readmailsearchform.h"
#include "tools/readmailcompose.h"
#include "tools/readmailfilecmds.h"
#include "tools/selmail.h"
#include "tools/toolforms.h"
#include "tools/userini.h"

namespace {

// The model, the settings and the status panels hold CP1252 bytes, so their text passes through
// here on its way to a Qt control. QStringToCp1252 is the way back.
QString Q(const std::string& s) { return Cp1252ToQString(s); }

using readmail::Field;

// A label that reports the mouse button released over it.
class TClickLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // May stay empty: the release handler tests it first, because calling an empty std::function
  // throws.
  std::function<void(Qt::MouseButton)> OnRelease;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A release outside the label does not count, so a user who pressed by mistake can drag off it
    // and let go.
    if (OnRelease && rect().contains(e->position().toPoint())) OnRelease(e->button());
    QLabel::mouseReleaseEvent(e);
  }
};

// A button that also reports a right-button release.
class TRightButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  std::function<void(Qt::MouseButton)> OnRelease;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A release of another button is reported through OnRelease and kept from QPushButton; the
    // left button goes to the base class, which emits clicked. One click therefore never runs both
    // handlers.
    if (e->button() != Qt::LeftButton) {
      if (OnRelease && rect().contains(e->position().toPoint())) OnRelease(e->button());
      return;
    }
    QPushButton::mouseReleaseEvent(e);
  }
};

// The icons of the status bar, drawn here: 0 tagged (a tick), 1 bookmark (a
// ribbon), 4 must reply (an exclamation mark), 5 new mail (an envelope), 6 direct
// mail (a red envelope).
void DrawStatusIcon(QPainter& p, int icon, const QRect& r) {
  // Saved because the icon changes pen, brush and antialiasing on the status bar's own painter. A
  // brush left behind would fill the box that paintEvent draws for the next panel.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Each icon is drawn in a box 16 wide and 14 high, 2 pixels in from the left and centred
  // vertically: in a panel 20 high it starts 3 pixels down. The text beside an icon is shifted by
  // 20, past the box's end at 18.
  QRect b(r.left() + 2, r.top() + (r.height() - 14) / 2, 16, 14);
  switch (icon) {
    case 5:
    case 6: {
      p.setPen(QPen(Qt::black, 1));
      p.setBrush(icon == 6 ? QColor(230, 40, 40) : QColor(250, 240, 200));
      p.drawRect(b.adjusted(0, 2, 0, -1));
      // These two lines run from the upper corners to just below the middle and make the
      // envelope's flap.
      p.drawLine(b.left(), b.top() + 2, b.center().x(), b.center().y() + 1);
      p.drawLine(b.right(), b.top() + 2, b.center().x(), b.center().y() + 1);
      break;
    }
    case 0:
      p.setPen(QPen(QColor(0, 128, 0), 2));
      p.drawLine(b.left() + 2, b.center().y(), b.left() + 6, b.bottom() - 2);
      p.drawLine(b.left() + 6, b.bottom() - 2, b.right() - 2, b.top() + 1);
      break;
    case 1: {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0, 0, 200));
      QPainterPath path;
      path.moveTo(b.left() + 4, b.top());
      path.lineTo(b.right() - 4, b.top());
      path.lineTo(b.right() - 4, b.bottom());
      // The middle of the lower edge is pulled up 4 pixels, which gives the ribbon its notched
      // end.
      path.lineTo(b.center().x(), b.bottom() - 4);
      path.lineTo(b.left() + 4, b.bottom());
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case 4:
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(220, 120, 0));
      p.drawEllipse(b.adjusted(1, 0, -1, 0));
      p.setPen(QPen(Qt::white, 2));
      p.drawLine(b.center().x(), b.top() + 3, b.center().x(), b.bottom() - 5);
      p.drawPoint(b.center().x(), b.bottom() - 2);
      break;
    default:
      break;
  }
  p.restore();
}

}  // namespace

// ---- status bar ----------------------------------------------------------------------

TReaderStatusBar::TReaderStatusBar(QWidget* parent) : QWidget(parent) { setObjectName("StatusBar"); }

// paintEvent takes 2 pixels off the top and 2 off the bottom for the frame and its margin, so the
// 8 leaves the text 4 pixels to spare.
QSize TReaderStatusBar::sizeHint() const { return QSize(600, fontMetrics().height() + 8); }

// Adds up the widths of the panels to the left: panel 2 starts at 50 + 140 = 190 and is 60 wide.
// The last panel has no fixed width. It takes what remains of the bar, but at least 40 pixels, so
// in a narrow window it runs past the right edge instead of getting a negative width.
QRect TReaderStatusBar::PanelRect(int panel) const {
  static constexpr int kWidths[kStatusPanels - 1] = {50, 140, 60, 30, 50, 50, 60};
  int x = 0;
  for (int i = 0; i < panel && i < kStatusPanels - 1; ++i) x += kWidths[i];
  int w = panel < kStatusPanels - 1 ? kWidths[panel] : std::max(40, width() - x);
  return QRect(x, 0, w, height());
}

void TReaderStatusBar::SetPanel(int panel, const std::string& text) {
  // An unknown panel number is ignored, which keeps the array access below in range.
  if (panel < 0 || panel >= kStatusPanels) return;
  texts_[size_t(panel)] = text;
  // Just this panel's rectangle is queued for repainting. PanelRect serves both here and in
  // paintEvent, so the area refreshed matches the area drawn.
  update(PanelRect(panel));
}

void TReaderStatusBar::ClearPanels() {
  texts_.fill("");
  update();
}

void TReaderStatusBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  for (int i = 0; i < kStatusPanels; ++i) {
    QRect r = PanelRect(i).adjusted(1, 1, -1, -1);
    p.setPen(palette().mid().color());
    p.drawRect(r);
    // The inner rectangle keeps icon and text clear of the frame drawn just before.
    StatusBarDrawPanel(p, i, r.adjusted(2, 1, -2, -1));
  }
}

void TReaderStatusBar::StatusBarDrawPanel(QPainter& p, int panel, const QRect& r) {
  const std::string& text = texts_[size_t(panel)];
  // An empty text means the panel is off: neither icon nor words are drawn. The tagged panel
  // relies on this, as its text is not shown and merely switches the tick on.
  if (text.empty()) return;
  const QPen saved = p.pen();
  const QFont savedFont = p.font();
  QString upper = Q(text).toUpper();
  switch (panel) {
    case SP_NEWMAIL:
      // The text picks the envelope: "DM" gets the red one of direct mail, any other text the pale
      // one of new mail. The text itself is drawn beside it unchanged.
      DrawStatusIcon(p, text == "DM" ? 6 : 5, r);
      p.setPen(palette().windowText().color());
      p.drawText(r.adjusted(20, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, Q(text));
      break;
    case SP_ATTACH: {
      QFont f = p.font();
      f.setBold(true);
      p.setFont(f);
      p.setPen(QColor(0, 0, 255));
      p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, upper);
      break;
    }
    case SP_TAGGED:
      DrawStatusIcon(p, 0, r);
      break;
    case SP_BOOKMARK:
    case SP_MUSTREPLY:
      DrawStatusIcon(p, panel == SP_BOOKMARK ? 1 : 4, r);
      p.setPen(palette().windowText().color());
      p.drawText(r.adjusted(20, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, Q(text));
      break;
    default:  // SNOOP, the extra panel and the flag words
      p.setPen(QColor(255, 0, 0));
      p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, upper);
      break;
  }
  // The caller goes on to the next panel with the same painter. Without this the attachment
  // panel's bold font would carry over to the panels after it.
  p.setPen(saved);
  p.setFont(savedFont);
}

// ---- per-conference settings ---------------------------------------------------------

TLearnConfForm::TLearnConfForm(QWidget* parent) : QDialog(parent) {
  // The dialog holds no settings of its own. miConferenceOptionsClick fills the fields before
  // showing it and reads them back after OK.
  setWindowTitle("Conference Options");
  auto* top = new QVBoxLayout(this);
  Pages = new QTabWidget(this);
  PageOptions = new QWidget;
  auto* form = new QFormLayout(PageOptions);
  eReplyFrom = new QLineEdit;
  eReplyFrom->setObjectName("eReplyFrom");
  eReplyFrom->setMaxLength(80);
  cbViewFTNKludges = new QCheckBox("View FTN Control Lines");
  cbViewFTNKludges->setObjectName("cbViewFTNKludges");
  cbUseBrowser = new QCheckBox("Use Web Browser");
  cbUseBrowser->setObjectName("cbUseBrowser");
  cbUseBrowser->setVisible(false);  // the browser page is never shown
  MemoSignature = new QPlainTextEdit;
  MemoSignature->setObjectName("MemoSignature");
  eModerator = new QLineEdit;
  eModerator->setObjectName("eModerator");
  form->addRow("Reply From:", eReplyFrom);
  form->addRow("", cbViewFTNKludges);
  form->addRow("", cbUseBrowser);
  form->addRow("Signature:", MemoSignature);
  form->addRow("Moderator:", eModerator);
  Pages->addTab(PageOptions, "Options");
  top->addWidget(Pages);
  bOK = new QPushButton("OK");
  bCancel = new QPushButton("Cancel");
  bHelp = new QPushButton("&Help");
  top->addLayout(ClosingButtons(this, bOK, bCancel, bHelp, [] { ShowHelp(kToolsHelpFile, kReadMailHelp); }));
  resize(420, 320);
}

// ---- the reader window --------------------------------------------------------------

TReadMailForm::TReadMailForm(const TLoginData& login, const TKZConfig* cfg, QWidget* parent)
    : QMainWindow(parent), host_(MakeQoReaderHost()), cfg_(cfg) {
  // Closing must not free a window that is still being set up. The factory turns the attribute on
  // once the creation has succeeded.
  setAttribute(Qt::WA_DeleteOnClose, false);
  // Step 7's login values, before the settings are read in FormCreate.
  EditorOptions.UserName = login.UserNameRec;
  EditorOptions.UserRecord = login.UserRec;
  // The model comes first because search, marks and compose are built on a reference to it. Marks
  // is also given the search object, so search has to exist before it. The form passes itself as
  // the interface through which they beep, ask and show messages.
  model_ = std::make_unique<TReadMailModel>(*host_, *this, EditorOptions);
  progress_ = std::make_unique<TReaderProgressWindow>(this);
  search_ = std::make_unique<TReaderSearch>(*model_, *host_, *this, *progress_);
  marks_ = std::make_unique<TReaderMarks>(*model_, *host_, *this, *progress_, *search_);
  compose_ = std::make_unique<TReaderCompose>(*model_, *this, cfg, this);
  files_ = std::make_unique<TReaderFileCommands>(*this);
  // The controls are made before the menus, then come the wiring and FormCreate, which already
  // writes to the status bar, the tabs and the grid. Moving FormCreate up would make it use
  // pointers that are not set yet.
  BuildControls();
  BuildMenus();
  WireSearchAndMarks();
  FormCreate();
  // Assigned a second time because FormCreate has loaded the settings into the same structure. The
  // values of this login must hold after that, whatever the load put there.
  EditorOptions.UserName = login.UserNameRec;
  EditorOptions.UserRecord = login.UserRec;
  EditorOptions.Sysop = login.MayEditUsers != 0;
  EditorOptions.RightOne = login.Right1B != 0;
  EditorOptions.EditAny = login.Right0B != 0;
  // The name is cut to kUserNameCap characters; a shorter one is kept whole.
  EditorOptions.UserNameText = Field(login.UserNameRec.Name).substr(0, kUserNameCap);
  // Steps 8 to 15: the user's directories and files.
  if (!model_->Create()) return;
  // Replaces the temporary address-book path set in FormCreate. It is reached after the model's
  // Create has succeeded, since the user's directory comes from the model. A window whose creation
  // failed keeps the temporary path until the factory deletes it.
  InitABPath(model_->UserDir());
}

// The cleanup runs in the destructor's body, while the model and the helper objects still exist.
TReadMailForm::~TReadMailForm() { FormDestroy(); }

// Stacks the tool bar, a vertical splitter and the status bar. The splitter's upper part is the
// result list, its lower part the message header above the tabs with the message grid. Controls
// that depend on a message or on rights start disabled or hidden, and ShowState turns them on
// later.
void TReadMailForm::BuildControls() {
  setObjectName("ReadMailForm");
  setWindowTitle("Mail Reader");
  auto* central = new QWidget(this);
  auto* v = new QVBoxLayout(central);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  ToolBarPanel = new QWidget(central);
  ToolBarPanel->setObjectName("ToolBarPanel");
  // Without tracking, Qt sends mouse moves just while a button is held. The event filter needs the
  // plain moves too, to learn that the pointer has left the grid for the tool bar.
  ToolBarPanel->setMouseTracking(true);
  ToolBarPanel->installEventFilter(this);
  auto* tb = new QHBoxLayout(ToolBarPanel);
  tb->setContentsMargins(4, 3, 4, 3);
  // Adds the button to the row at once, so the order of the calls below is the order on screen.
  // The stretch added after Attach pushes Prev and Next to the right edge.
  auto button = [&](QPushButton* b, const char* name, const char* hint) {
    b->setObjectName(name);
    b->setToolTip(hint);
    b->setMinimumWidth(64);
    tb->addWidget(b);
    return b;
  };
  bForums = button(new QPushButton("&Join"), "bForums", "Join Message Conference");
  bListMail = button(new QPushButton("&List"), "bListMail", "List All Messages");
  bNewMail = button(new QPushButton("&New"), "bNewMail", "Create new message");
  bReplyMail = button(new QPushButton("&Reply"), "bReplyMail", "Reply to current message");
  connect(bNewMail, &QPushButton::clicked, this, [this] { bNewMailClick(); });
  connect(bReplyMail, &QPushButton::clicked, this, [this] { bReplyMailClick(); });
  bDirect = button(new QPushButton("&Direct"), "bDirect", "Search Direct Mail");
  bDirect->setStyleSheet("color: red; font-weight: bold;");
  bAttach = button(new QPushButton("&Attach"), "bAttach", "Save Attached File to Disk");
  tb->addStretch(1);
  // Kept in variables of the derived type because the members are plain QPushButton pointers,
  // which have no OnRelease to set.
  auto* prev = new TRightButton("Prev");
  auto* next = new TRightButton("Next");
  bPrevMsg = button(prev, "bPrevMsg", "Go to previous message");
  bNextMsg = button(next, "bNextMsg", "Go to next message");
  prev->OnRelease = [this](Qt::MouseButton b) { bPrevMsgMouseUp(b); };
  next->OnRelease = [this](Qt::MouseButton b) { bNextMsgMouseUp(b); };
  connect(bForums, &QPushButton::clicked, this, [this] { bForumsClick(); });
  connect(bListMail, &QPushButton::clicked, this, [this] { bListMailClick(); });
  connect(bDirect, &QPushButton::clicked, this, [this] { bDirectClick(); });
  connect(bAttach, &QPushButton::clicked, this, [this] { files_->bAttachClick(); });
  connect(bPrevMsg, &QPushButton::clicked, this, [this] { bPrevMsgClick(); });
  connect(bNextMsg, &QPushButton::clicked, this, [this] { bNextMsgClick(); });
  // These start off because no conference is open yet. ShowState enables them from the model's
  // rights.
  bNewMail->setEnabled(false);
  bReplyMail->setEnabled(false);
  bDirect->setVisible(false);
  bAttach->setVisible(false);
  v->addWidget(ToolBarPanel);

  Splitter1 = new QSplitter(Qt::Vertical, central);
  ListPanel = new QWidget;
  ListPanel->setObjectName("ListPanel");
  auto* lp = new QVBoxLayout(ListPanel);
  lp->setContentsMargins(0, 0, 0, 0);
  ListView1 = new QTreeWidget;
  ListView1->setObjectName("ListView1");
  ListView1->setRootIsDecorated(false);
  ListView1->setHeaderLabels({"Msg#", "Date", "From", "Subject"});
  lp->addWidget(ListView1);
  Splitter1->addWidget(ListPanel);

  auto* lower = new QWidget;
  auto* lv = new QVBoxLayout(lower);
  lv->setContentsMargins(0, 0, 0, 0);
  lv->setSpacing(0);
  MsgHeaderPanel = new QFrame;
  MsgHeaderPanel->setObjectName("MsgHeaderPanel");
  MsgHeaderPanel->setFrameShape(QFrame::StyledPanel);
  MsgHeaderPanel->installEventFilter(this);
  auto* g = new QGridLayout(MsgHeaderPanel);
  g->setContentsMargins(6, 4, 6, 4);
  g->setVerticalSpacing(2);
  // Returns the base pointer for the member variable. The local variable keeps the TClickLabel
  // type, which is needed to set OnRelease.
  auto label = [](QLabel* l, const char* name) {
    l->setObjectName(name);
    return l;
  };
  auto* from = new TClickLabel("From:");
  auto* to = new TClickLabel("To:");
  lFrom = label(from, "lFrom");
  lTo = label(to, "lTo");
  from->OnRelease = [this](Qt::MouseButton b) {
    if (b == Qt::LeftButton) files_->lFromClick();
  };
  to->OnRelease = [this](Qt::MouseButton b) {
    if (b == Qt::LeftButton) files_->lToClick();
  };
  auto* subj = new QLabel("Subj:");
  auto* fromWhom = new TClickLabel;
  auto* toWhom = new TClickLabel;
  auto* subject = new TClickLabel;
  lFromWhom = label(fromWhom, "lFromWhom");
  lToWhom = label(toWhom, "lToWhom");
  lSubject = label(subject, "lSubject");
  // These three labels pass the button on, since left and right mean different things to
  // SameFieldClick. The From, To and reference labels react to the left button alone.
  fromWhom->OnRelease = [this](Qt::MouseButton b) { lFromWhomMouseUp(b); };
  toWhom->OnRelease = [this](Qt::MouseButton b) { lToWhomMouseUp(b); };
  subject->OnRelease = [this](Qt::MouseButton b) { lSubjectMouseUp(b); };
  lDate = label(new QLabel, "lDate");
  lMsgNum = label(new QLabel, "lMsgNum");
  auto* ref = new TClickLabel;
  auto* upRef = new TClickLabel;
  lRefNum = label(ref, "lRefNum");
  lupRefNum = label(upRef, "lupRefNum");
  ref->setCursor(Qt::PointingHandCursor);
  upRef->setCursor(Qt::PointingHandCursor);
  ref->OnRelease = [this](Qt::MouseButton b) {
    if (b == Qt::LeftButton) lRefNumClick();
  };
  upRef->OnRelease = [this](Qt::MouseButton b) {
    if (b == Qt::LeftButton) lupRefNumClick();
  };
  for (QLabel* l : {lFromWhom, lToWhom, lSubject}) l->setTextInteractionFlags(Qt::NoTextInteraction);
  QFont bold = lFromWhom->font();
  bold.setBold(true);
  for (QLabel* l : {lFromWhom, lToWhom, lSubject}) l->setFont(bold);
  g->addWidget(lFrom, 0, 0);
  g->addWidget(lFromWhom, 0, 1);
  g->addWidget(lDate, 0, 2, Qt::AlignRight);
  g->addWidget(lTo, 1, 0);
  g->addWidget(lToWhom, 1, 1);
  g->addWidget(lMsgNum, 1, 2, Qt::AlignRight);
  g->addWidget(subj, 2, 0);
  g->addWidget(lSubject, 2, 1);
  auto* refs = new QHBoxLayout;
  refs->addWidget(lRefNum);
  refs->addWidget(lupRefNum);
  g->addLayout(refs, 2, 2, Qt::AlignRight);
  // The names and the subject take the spare width; the date, number and reference columns keep
  // their natural size.
  g->setColumnStretch(1, 1);

  SrchPanel = new QFrame;
  SrchPanel->setObjectName("SrchPanel");
  auto* sp = new QHBoxLayout(SrchPanel);
  sp->setContentsMargins(0, 0, 0, 0);
  lSrchTitle = new QLabel("Search Results");
  lsrchHits = new QLabel;
  bPrevSrch = new QPushButton("<");
  bNextSrch = new QPushButton(">");
  bPrevSrch->setEnabled(false);
  bNextSrch->setEnabled(false);
  sp->addWidget(lSrchTitle);
  sp->addWidget(lsrchHits);
  sp->addWidget(bPrevSrch);
  sp->addWidget(bNextSrch);
  // The search panel spans all three header rows in a column of its own. While it is hidden it
  // takes no room from the header.
  g->addWidget(SrchPanel, 0, 3, 3, 1);
  SrchPanel->setVisible(false);
  lv->addWidget(MsgHeaderPanel);

  PageControl1 = new QTabWidget;
  PageControl1->setObjectName("PageControl1");
  PageMessage = new QWidget;
  auto* pm = new QVBoxLayout(PageMessage);
  pm->setContentsMargins(0, 0, 0, 0);
  mgrid = new TMessageGrid(PageMessage);
  mgrid->setObjectName("mgrid");
  pm->addWidget(mgrid);
  PageBrowser = new QWidget;
  PageControl1->addTab(PageMessage, "Message");
  PageControl1->addTab(PageBrowser, "Browser");
  lv->addWidget(PageControl1, 1);
  Splitter1->addWidget(lower);
  // Extra height goes to the message part, so enlarging the window does not stretch the result
  // list.
  Splitter1->setStretchFactor(1, 1);
  v->addWidget(Splitter1, 1);

  StatusPanel = new QWidget(central);
  StatusPanel->setObjectName("StatusPanel");
  auto* st = new QHBoxLayout(StatusPanel);
  st->setContentsMargins(0, 0, 0, 0);
  StatusBar = new TReaderStatusBar(StatusPanel);
  st->addWidget(StatusBar);
  v->addWidget(StatusPanel);
  setCentralWidget(central);
  resize(760, 560);

  connect(mgrid, &TMessageGrid::nextMessageRequested, this, [this] { bNextMsgClick(); });
  // autoPopup_ remembers where the pointer moved last: the grid sets it, the tool bar clears it.
  // The context menu opens just while it is set.
  connect(mgrid, &TMessageGrid::mouseMovedOverGrid, this, [this] { autoPopup_ = true; });
  mgrid->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(mgrid, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    if (!autoPopup_) return;
    PopupMenu2Popup();
    // The position is taken in viewport coordinates and mapped to the screen, as QMenu::popup
    // expects global ones.
    PopupMenu2->popup(mgrid->viewport()->mapToGlobal(pos));
  });
  // "+" and "-" anywhere in the window.
  qApp->installEventFilter(this);
}

// Creates the menu bar and the grid's context menu. Commands found in both share one handler, so a
// change to a handler affects both places.
void TReadMailForm::BuildMenus() {
  QMenuBar* bar = menuBar();
  // Makes one menu item. With a handler it is connected and enabled; without one it is left
  // disabled and unconnected at this point. The object name is set from NAME, so it can be found
  // apart from its caption.
  auto item = [this](QMenu* m, const char* name, const char* caption, std::function<void()> fn = {},
                     QKeySequence key = {}) {
    QAction* a = m->addAction(caption);
    a->setObjectName(name);
    if (!key.isEmpty()) a->setShortcut(key);
    if (fn)
      connect(a, &QAction::triggered, this, fn);
    else
      a->setEnabled(false);  // its command is not built yet
    return a;
  };
  QMenu* file = bar->addMenu("&File");
  SaveinFolder1 = item(file, "SaveinFolder1", "&Save in Folder", [this] { files_->SaveinFolder1Click(); });
  SaveAs1 = item(file, "SaveAs1", "Save &Text File", [this] { files_->SaveAs1Click(); });
  QMenu* addName = file->addMenu("Add &Name to Address Book");
  AddFromName1 = item(addName, "AddFromName1", "Current Message &From Whom", [this] { files_->AddFromName1Click(); });
  AddToName1 = item(addName, "AddToName1", "Current Message &To Whom", [this] { files_->AddToName1Click(); });
  AddressBook1 = item(file, "AddressBook1", "Address &Book ...", [this] { files_->AddressBook1Click(); });
  QMenu* attach = file->addMenu("&Attach");
  miSaveAttachment = item(attach, "miSaveAttachment", "&Save Attachment", [this] { files_->miSaveAttachmentClick(); });
  miOpenAttachment = item(attach, "miOpenAttachment", "&Open Attachment", [this] { files_->miOpenAttachmentClick(); });
  PrintMessage1 = item(file, "PrintMessage1", "&Print Message", [this] { files_->PrintMessage1Click(); });
  file->addSeparator();
  Exit1 = item(file, "Exit1", "&Exit", [this] { Exit1Click(); });

  QMenu* mail = bar->addMenu("&Mail");
  CreateMessage1 = item(mail, "CreateMessage1", "Create &New Message", [this] { CreateMessage1Click(); });
  ForwardMessage1 = item(mail, "ForwardMessage1", "&Forward Message", [this] { ForwardMessage1Click(); });
  ReplyMessage1 =
      item(mail, "ReplyMessage1", "&Reply to Message", [this] { bReplyMailClick(); }, QKeySequence("Ctrl+R"));
  miSearchforHeldMail =
      item(mail, "miSearchforHeldMail", "Edit &Held Mail", [this] { miSearchforHeldMailClick(); });
  mail->addSeparator();
  MarkAllMailAsRead1 = item(mail, "MarkAllMailAsRead1", "Mark &All Mail As Read");
  MarkAllMailAsUnRead1 = item(mail, "MarkAllMailAsUnRead1", "Mark All Mail As &Unread");
  CopytoClipboard1 = item(mail, "CopytoClipboard1", "&Copy to Clipboard", [this] { files_->CopytoClipboard1Click(); });
  Edit1 = item(mail, "Edit1", "&Edit Message", [this] { Edit1Click(); });
  Delete1 = item(mail, "Delete1", "&Kill Message", [this] { Delete1Click(); });

  QMenu* go = bar->addMenu("&Goto");
  NextMessage1 = item(go, "NextMessage1", "&Next Message", [this] { bNextMsgClick(); });
  PrevMessage1 = item(go, "PrevMessage1", "&Previous Message", [this] { bPrevMsgClick(); });
  miDirectPersonalMail = item(go, "miDirectPersonalMail", "Next &Direct Message",
                              [this] { miDirectPersonalMailClick(); }, QKeySequence("Ctrl+D"));
  pmiPrevReplyThread = item(go, "pmiPrevReplyThread", "Prev Reply Thread", [this] { pmiPrevReplyThreadClick(); },
                            QKeySequence("Ctrl+P"));
  pmiNextReplyThread = item(go, "pmiNextReplyThread", "Next Reply Thread", [this] { pmiNextReplyThreadClick(); },
                            QKeySequence("Ctrl+N"));
  miGotoMessage = item(go, "miGotoMessage", "&Go to Message #", [this] { miGotoMessageClick(); },
                       QKeySequence("Ctrl+G"));
  miGotoHighestRead = item(go, "miGotoHighestRead", "Go to &Highest Read", [this] { miGotoHighestReadClick(); },
                           QKeySequence("Ctrl+H"));

  QMenu* search = bar->addMenu("&Search");
  miFindMail = item(search, "miFindMail", "&Find", {}, QKeySequence("Ctrl+F"));
  miFindPrev = item(search, "miFindPrev", "Find &Previous", {}, QKeySequence("F2"));
  miFindNext = item(search, "miFindNext", "Find &Next", {}, QKeySequence("F3"));
  miSearchUnreadMail = item(search, "miSearchUnreadMail", "Read &Unread Mail", {}, QKeySequence("Ctrl+U"));
  miSearchforMustReplyMail = item(search, "miSearchforMustReplyMail", "Read &Must Reply Mail");
  miResetSearch = item(search, "miResetSearch", "&Reset Search");

  QMenu* view = bar->addMenu("&View");
  Nodelist1 = item(view, "Nodelist1", "&Nodelist", [this] { Nodelist1Click(); });
  // The node list needs the configuration, which may be null. Nodelist1Click tests it again before
  // it dereferences the pointer.
  Nodelist1->setEnabled(cfg_ != nullptr);
  Forums1 = item(view, "Forums1", "&Conferences", [this] { Forums1Click(); });
  MessageList1 = item(view, "MessageList1", "Message &List", [this] { MessageList1Click(); });
  Folders1 = item(view, "Folders1", "&Folders", [this] { files_->Folders1Click(); });
  UserInformation1 = item(view, "UserInformation1", "&User Information", [this] { files_->UserInformation1Click(); });
  view->addSeparator();
  miViewToolBarPanel = item(view, "miViewToolBarPanel", "View ToolBar Panel", [this] { miViewToolBarPanelClick(); });
  miViewMsgHeaderPanel =
      item(view, "miViewMsgHeaderPanel", "View Msg Header Panel", [this] { miViewMsgHeaderPanelClick(); });
  miViewStatusPanel = item(view, "miViewStatusPanel", "View Status Bar", [this] { miViewStatusPanelClick(); });
  // A click on a checkable item flips its tick by itself. The handlers then change the setting and
  // set the tick from it, so the setting decides. They are connected to triggered, which
  // setChecked does not emit, so setting a tick from code does not run the command again.
  for (QAction* a : {miViewToolBarPanel, miViewMsgHeaderPanel, miViewStatusPanel}) a->setCheckable(true);
  QMenu* viewOptions = view->addMenu("&View Options");
  pmiViewFidoControlLines = item(viewOptions, "pmiViewFidoControlLines", "View Fido Control Lines",
                                 [this] { pmiViewFidoControlLinesClick(); });
  pmiViewInternetHeaderLines = item(viewOptions, "pmiViewInternetHeaderLines", "View Internet Header Lines",
                                    [this] { pmiViewInternetHeaderLinesClick(); });
  pmiViewFidoControlLines->setCheckable(true);
  pmiViewInternetHeaderLines->setCheckable(true);

  QMenu* options = bar->addMenu("&Options");
  miEditorOptions = item(options, "miEditorOptions", "&Editor", [this] { miEditorOptionsClick(); });
  miConferenceOptions = item(options, "miConferenceOptions", "&Conference", [this] { miConferenceOptionsClick(); });

  QMenu* marks = bar->addMenu("&Bookmarks");
  pmiAddToBookMarks = item(marks, "pmiAddToBookMarks", "&Add to bookmarks");
  pmiGotoBookmark = item(marks, "pmiGotoBookmark", "&Goto Bookmarks");
  pmiGotoLastBookmark = item(marks, "pmiGotoLastBookmark", "Goto &Last Bookmark");
  pmiRemoveBookmark = item(marks, "pmiRemoveBookmark", "&Remove Bookmark");

  QMenu* web = bar->addMenu("&Web");
  miGotoAddressURL1 = item(web, "miGotoAddressURL1", "&Goto Web/FTP Site", [this] { files_->miGotoAddressURL1Click(); });
  miDownloadFile1 = item(web, "miDownloadFile1", "&Download File", [this] { files_->miDownloadFile1Click(); });
  miDialInternet1 = item(web, "miDialInternet1", "&Dial Internet", [this] { files_->miDialInternet1Click(); });
  miHangup1 = item(web, "miHangup1", "&Hangup", [this] { files_->miHangup1Click(); });
  // Runs just before the menu opens, so the state of its items can be brought up to date each time
  // and not merely when a message changes.
  connect(web, &QMenu::aboutToShow, this, [this] { files_->Web1Click(); });

  QMenu* help = bar->addMenu("&Help");
  HelpContent1 = item(help, "HelpContent1", "&Help Content", [this] { HelpContent1Click(); });
  QuillbrookWebSite1 = item(help, "QuillbrookWebSite1", "&Quillbrook Web Site", [this] { files_->QuillbrookWebSite1Click(); });

  PopupMenu2 = new QMenu(this);
  PopupMenu2->setObjectName("PopupMenu2");
  ppReply = item(PopupMenu2, "ppReply", "&Reply", [this] { bReplyMailClick(); });
  ppNew = item(PopupMenu2, "ppNew", "&New", [this] { bNewMailClick(); });
  ppForward = item(PopupMenu2, "ppForward", "&Forward", [this] { ForwardMessage1Click(); });
  PopupMenu2->addSeparator();
  ppPrevThread = item(PopupMenu2, "ppPrevThread", "&Prev Reply Thread", [this] { pmiPrevReplyThreadClick(); });
  ppNextThread = item(PopupMenu2, "ppNextThread", "&Next Reply Thread", [this] { pmiNextReplyThreadClick(); });
  ppCopy = item(PopupMenu2, "ppCopy", "&Copy to ClipBoard", [this] { files_->CopytoClipboard1Click(); });
  QMenu* ppMarks = PopupMenu2->addMenu("&Bookmarks");
  ppAddBookmark = item(ppMarks, "ppAddBookmark", "&Add To Bookmarks");
  ppGotoBookmark = item(ppMarks, "ppGotoBookmark", "&Goto Bookmarks");
  ppGotoLastBookmark = item(ppMarks, "ppGotoLastBookmark", "Goto &Last Bookmark");
  ppRemoveBookmark = item(ppMarks, "ppRemoveBookmark", "&Remove Bookmark");
  pmiMarkMustReply = item(PopupMenu2, "pmiMarkMustReply", "Mark as &Must Reply Mail");
  QMenu* ppView = PopupMenu2->addMenu("&View Options");
  ppViewFido = item(ppView, "ppViewFido", "View &Fido Control Lines", [this] { pmiViewFidoControlLinesClick(); });
  ppViewInternet =
      item(ppView, "ppViewInternet", "View &Internet Header Lines", [this] { pmiViewInternetHeaderLinesClick(); });
  ppViewFido->setCheckable(true);
  ppViewInternet->setCheckable(true);
  PopupMenu2->addSeparator();
  pmiQuickKillMessage =
      item(PopupMenu2, "pmiQuickKillMessage", "Delete (Warning! No Prompt)", [this] { pmiQuickKillMessageClick(); });
  // The context menu's items are refreshed at each opening, because ShowState does not set all of
  // them: the ticks and bookmark items get their state here.
  connect(PopupMenu2, &QMenu::aboutToShow, this, [this] { PopupMenu2Popup(); });
}

// ---- creation, showing, closing ------------------------------------------------------

void TReadMailForm::FormCreate() {
  PageControl1->tabBar()->setVisible(false);
  // The browser page stays in the tab widget but cannot be reached: its tab is hidden, and so is
  // the whole tab bar.
  PageControl1->setTabVisible(1, false);
  ListPanel->setVisible(false);
  ClearStatusPanels();
  // The program's temporary directory is used when there is one, otherwise the general one with a
  // closing backslash added. The constructor puts the user's directory in its place later.
  InitABPath(ProgramTempDir().empty() ? AddBackSlash(TempBaseDir()) : ProgramTempDir());
  setProperty("HelpContext", kReadMailHelp);
  InstallHelpKey(this, kToolsHelpFile);
  // Loaded before ApplyGridLook, which builds the grid's look from these settings.
  LoadEditorOptions(EditorOptions);
  ApplyGridLook();
}

void TReadMailForm::ApplyGridLook() { mgrid->SetLook(MsgGridLookOf(EditorOptions)); }

// Brings the three panels and their ticks in line with EditorOptions. Code that changes one of
// these settings calls this afterwards, so panel and tick cannot drift apart.
void TReadMailForm::ApplyPanels() {
  MsgHeaderPanel->setVisible(EditorOptions.MsgPanel);
  ToolBarPanel->setVisible(EditorOptions.ToolPanel);
  StatusPanel->setVisible(EditorOptions.StatusPanel);
  miViewMsgHeaderPanel->setChecked(EditorOptions.MsgPanel);
  miViewToolBarPanel->setChecked(EditorOptions.ToolPanel);
  miViewStatusPanel->setChecked(EditorOptions.StatusPanel);
}

// Panels and position are settled first, then the conference is opened and its state shown.
// Opening waits until the window is shown, so a reader that is created but not shown opens no
// conference.
void TReadMailForm::FormShow() {
  ApplyPanels();
  RestoreFormPosition(this, kReadPositionKey);
  model_->OpenConference();
  ShowState();
}

// Stores the window's position and the settings. A failure to save the settings is reported and
// goes no further, so it does not keep the window from closing.
void TReadMailForm::FormClose() {
  model_->SetActivityText("");
  SaveFormPosition(this, kReadPositionKey);
  try {
    SaveEditorOptions(EditorOptions, HeaderFilters);
  } catch (const std::exception& e) {
    Message(std::string("Error Saving Settings: ") + e.what());
  }
}

// Also runs for a window whose creation failed, since the factory deletes that one. The join
// dialog goes first, then the application-wide event filter, so that no key event reaches a window
// being taken down. The tag lists are saved last, while the model is still alive.
void TReadMailForm::FormDestroy() {
  if (join_) {
    join_->close();
    delete join_;
    join_ = nullptr;
  }
  qApp->removeEventFilter(this);
  model_->SaveTagLists();
}

void TReadMailForm::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // A window gets a show event each time it is shown again, for example after being minimised. The
  // flag keeps FormShow to the first one; otherwise the conference would be opened anew and the
  // user's place lost.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TReadMailForm::closeEvent(QCloseEvent* e) {
  if (!closed_) {
    // Set before FormClose, which may open an error box. A second close event arriving meanwhile
    // then does not save twice or emit Closed twice.
    closed_ = true;
    FormClose();
    SaveTestShot(this, "reader closed");
    emit Closed();
  }
  e->accept();
}

void TReadMailForm::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  FormResize();
}

void TReadMailForm::FormResize() { SetResultColumns(); }

// As a filter on the application it sees the events of all widgets, so the key part first checks
// that the target belongs to this window; dialogs are left alone. "+" and "-" step through the
// messages from whichever control has the focus, except a line edit, where they are ordinary text.
// Returning true stops the key there, so the focused control does not act on it as well.
bool TReadMailForm::eventFilter(QObject* watched, QEvent* e) {
  auto* target = qobject_cast<QWidget*>(watched);
  if (e->type() == QEvent::KeyPress && target && target->window() == this) {
    auto* k = static_cast<QKeyEvent*>(e);
    if ((k->text() == "+" || k->text() == "-") && !qobject_cast<QLineEdit*>(target)) {
      FormKeyPress(k->text()[0].toLatin1());
      return true;
    }
  }
  if (watched == ToolBarPanel && e->type() == QEvent::MouseMove) ToolBarPanelMouseMove();
  if (watched == MsgHeaderPanel && e->type() == QEvent::MouseButtonRelease) MsgHeaderPanelClick();
  return QMainWindow::eventFilter(watched, e);
}

// ---- the model's state on screen -----------------------------------------------------

void TReadMailForm::ShowState() {
  // Copies the model's whole visible state onto the controls and changes nothing in the model.
  // Handlers call it after a model call, even one that did not move, because the panels or rights
  // may have changed all the same.
  const TReadMailModel& m = *model_;
  setWindowTitle(Q(m.Caption()));
  const TReaderHeader& h = m.Header();
  lDate->setText(Q(h.Date));
  lMsgNum->setText(Q(h.MsgNum));
  lRefNum->setText(Q(h.RefNum));
  lupRefNum->setText(Q(h.UpRefNum));
  lFromWhom->setText(Q(h.FromWhom));
  lToWhom->setText(Q(h.ToWhom));
  lSubject->setText(Q(h.Subject));
  QPalette pal = lToWhom->palette();
  // Red marks a message to the user. The normal colour is set explicitly for the others, or the
  // label would stay red after moving on from such a message.
  pal.setColor(QPalette::WindowText, h.ToUser ? QColor(255, 0, 0) : palette().windowText().color());
  lToWhom->setPalette(pal);
  for (int i = 0; i < kStatusPanels; ++i) StatusBar->SetPanel(i, m.Panels()[size_t(i)]);

  const TReaderMenus& mn = m.Menus();
  bNextMsg->setEnabled(mn.Next);
  bPrevMsg->setEnabled(mn.Prev);
  bListMail->setEnabled(mn.List);
  NextMessage1->setEnabled(mn.Next);
  PrevMessage1->setEnabled(mn.Prev);
  MessageList1->setEnabled(mn.List);
  Delete1->setEnabled(mn.KillMessage);
  bNewMail->setEnabled(mn.New);
  CreateMessage1->setEnabled(mn.New);
  ppNew->setEnabled(mn.New);
  // Reply and Forward need both the right to reply and a message on screen; a MessageId of 0 means
  // there is none. In an empty conference New can thus be enabled while Reply and Forward are not.
  const bool answerable = mn.Reply && m.Current().MessageId != 0;
  bReplyMail->setEnabled(answerable);
  ReplyMessage1->setEnabled(answerable);
  ppReply->setEnabled(answerable);
  ForwardMessage1->setEnabled(answerable);
  ppForward->setEnabled(answerable);
  Edit1->setEnabled(mn.EditMessage);
  miSearchforHeldMail->setEnabled(mn.EditHeld);
  pmiQuickKillMessage->setEnabled(mn.KillMessage);
  pmiViewFidoControlLines->setChecked(mn.ViewFidoKludges);
  // This tick means that the header lines are shown, whereas the setting behind it, InetFilterOn,
  // means that they are filtered. The two are opposites, as PopupMenu2Popup shows.
  pmiViewInternetHeaderLines->setChecked(mn.ViewInternetHeaders);
  bAttach->setVisible(m.AttachVisible());
  bAttach->setText(Q(m.AttachCaption()));
  bDirect->setVisible(m.DirectVisible());

  // The grid takes its own structure, so the lines and the end of the header are copied over from
  // the model's text.
  TPreparedText shown;
  shown.Lines = m.Text().Lines;
  shown.HeaderEnd = m.Text().HeaderEnd;
  mgrid->SetLook(MsgGridLookOf(EditorOptions));
  mgrid->SetText(shown, m.Text().Internet);
  // These two come last: they set the controls of searching, marks and file commands, which the
  // code above leaves alone.
  ShowSearchAndMarks();
  files_->UpdateCommands();
}

void TReadMailForm::SetStatusPanel(int panel, const std::string& text) { StatusBar->SetPanel(panel, text); }
void TReadMailForm::ClearStatusPanels() { StatusBar->ClearPanels(); }

// ---- TReaderUi -------------------------------------------------------------------------

void TReadMailForm::Beep() { DefaultBeep(); }
void TReadMailForm::HostApiError(const std::string& context) { ShowHostApiError(context); }
void TReadMailForm::Message(const std::string& text) { ShowMessage(text); }
// The leading :: calls the free function. Without it the method would call itself without end.
bool TReadMailForm::AskYesNo(const std::string& text) { return ::AskYesNo(text); }
bool TReadMailForm::AskInput(const std::string& caption, const std::string& prompt, std::string& text) {
  return AskInputText(caption, prompt, text);
}
// Wait periods may be nested, and Qt keeps its override cursors on a stack, so each switch-on
// needs one switch-off. After on, on, off the depth is 1 and the wait cursor still shows. An off
// without an on is ignored, which keeps it from removing a cursor that other code has set.
void TReadMailForm::WaitCursor(bool on) {
  if (on) {
    ++waitDepth_;
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  } else if (waitDepth_ > 0) {
    --waitDepth_;
    QApplication::restoreOverrideCursor();
  }
}

// ---- commands ----------------------------------------------------------------------------

void TReadMailForm::Exit1Click() { close(); }

// The Next button, its menu item, the "+" key and the grid's own request all end here. The
// handlers after it have the same shape: one model call, then ShowState.
void TReadMailForm::bNextMsgClick() {
  model_->NextMessage();
  ShowState();
}
void TReadMailForm::bPrevMsgClick() {
  model_->PrevMessage();
  ShowState();
}
void TReadMailForm::bNextMsgMouseUp(Qt::MouseButton b) {
  // The left button has its own way through clicked, so it is not handled here. A release of the
  // middle button is reported as well and ignored.
  if (b != Qt::RightButton) return;
  model_->LastOrFirst(true);
  ShowState();
}
void TReadMailForm::bPrevMsgMouseUp(Qt::MouseButton b) {
  if (b != Qt::RightButton) return;
  model_->LastOrFirst(false);
  ShowState();
}
void TReadMailForm::miDirectPersonalMailClick() {
  model_->DirectMail();
  ShowState();
}
void TReadMailForm::pmiPrevReplyThreadClick() {
  model_->PrevReplyThread();
  ShowState();
}
void TReadMailForm::pmiNextReplyThreadClick() {
  model_->NextReplyThread();
  ShowState();
}
void TReadMailForm::miGotoMessageClick() {
  model_->GotoMessage();
  ShowState();
}
void TReadMailForm::miGotoHighestReadClick() {
  model_->GotoHighestRead();
  ShowState();
}
void TReadMailForm::lRefNumClick() {
  model_->GotoReference();
  ShowState();
}
void TReadMailForm::lupRefNumClick() {
  model_->GotoUpReference();
  ShowState();
}
void TReadMailForm::lFromWhomMouseUp(Qt::MouseButton b) {
  // Both flags are false for a middle button, so the model can tell that neither meaning applies.
  // The To and Subject labels do the same with another field constant.
  model_->SameFieldClick(kSameFrom, b == Qt::LeftButton, b == Qt::RightButton);
  ShowState();
}
void TReadMailForm::lToWhomMouseUp(Qt::MouseButton b) {
  model_->SameFieldClick(kSameTo, b == Qt::LeftButton, b == Qt::RightButton);
  ShowState();
}
void TReadMailForm::lSubjectMouseUp(Qt::MouseButton b) {
  model_->SameFieldClick(kSameSubject, b == Qt::LeftButton, b == Qt::RightButton);
  ShowState();
}
void TReadMailForm::Delete1Click() {
  // True for the ordinary Kill command, false for the context menu's quick delete, whose caption
  // warns that there is no prompt.
  model_->KillMessage(true);
  ShowState();
}
void TReadMailForm::pmiQuickKillMessageClick() {
  model_->KillMessage(false);
  ShowState();
}
void TReadMailForm::FormKeyPress(char key) {
  if (key == '+') bNextMsgClick();
  if (key == '-') bPrevMsgClick();
}

void TReadMailForm::Nodelist1Click() {
  if (!cfg_) return;
  auto form = std::make_unique<TNLBrowseForm>(*cfg_, this);
  // The browser is run just when its data could be opened. The unique_ptr frees the form on both
  // paths.
  if (form->Opened()) form->Run();
}

void TReadMailForm::JoinConference() {
  // The dialog is made at the first use and kept for later ones until FormDestroy deletes it. It
  // therefore has to be told the current conference at every showing.
  if (!join_) join_ = new TJoinConfForm(EditorOptions, this);
  // The command can arrive again while the dialog is up; showing the same form modally a second
  // time is avoided here.
  if (join_->isVisible()) return;
  join_->SetCurrentConference(model_->ConferenceNumber());
  const int rc = ExecModal(*join_, "Select Brakken! Conference", "",
                           {{"OK", QDialog::Accepted}, {"Close", QDialog::Rejected}}, 0);
  // A negative choice means that no conference was selected. Conference 0 passes the test and can
  // be opened.
  if (rc != QDialog::Accepted || join_->ChosenConference() < 0) return;
  // Stored before the call because OpenConference takes no argument. Together with the other
  // settings it is also written when the window closes.
  EditorOptions.LastConference = join_->ChosenConference();
  model_->OpenConference();
  ShowState();
}

void TReadMailForm::MessageList1Click() {
  TSelectMailForm list(model_->UserId(), this);
  list.SetConference(model_->ConferenceNumber());
  list.SetCurrentNumber(model_->Current().MessageNumber);
  // Conference 3 with the name "General" gives the title "Conference 3 : General".
  list.setWindowTitle(Q("Conference " + std::to_string(model_->ConferenceNumber()) + " : " +
                        Field(model_->Conference().Name)));
  const int rc = ExecModal(list, "Select Message", "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (rc != QDialog::Accepted) return;
  const int32_t number = list.SelectedNumber();
  // Zero or less means that no message was picked. If the model cannot show the chosen number, the
  // screen is left as it was.
  if (number > 0 && model_->ShowNumber(number)) ShowState();
}

void TReadMailForm::miViewToolBarPanelClick() {
  // The tool bar and status bar commands need ApplyPanels alone. The header panel's command also
  // has the message laid out again, since its text depends on that setting.
  EditorOptions.ToolPanel = !EditorOptions.ToolPanel;
  ApplyPanels();
}
void TReadMailForm::miViewMsgHeaderPanelClick() {
  EditorOptions.MsgPanel = !EditorOptions.MsgPanel;
  ApplyPanels();
  // The header moves into the text when its panel is hidden.
  model_->DisplayMessage();
  ShowState();
}
void TReadMailForm::miViewStatusPanelClick() {
  EditorOptions.StatusPanel = !EditorOptions.StatusPanel;
  ApplyPanels();
}
void TReadMailForm::pmiViewFidoControlLinesClick() {
  EditorOptions.ShowKludges = !EditorOptions.ShowKludges;
  // The control lines are part of the prepared text, so the model has to build the message again
  // before ShowState can pass it to the grid. ShowState alone would show the old lines.
  model_->DisplayMessage();
  ShowState();
}
void TReadMailForm::pmiViewInternetHeaderLinesClick() {
  EditorOptions.InetFilterOn = !EditorOptions.InetFilterOn;
  model_->DisplayMessage();
  ShowState();
}

void TReadMailForm::miEditorOptionsClick() {
  // The form is given the settings and the header filters themselves. After OK the current message
  // is built again with them, and FormClose saves both when the window closes.
  TEditOptionsForm form(EditorOptions, HeaderFilters, this);
  const int rc = ExecModal(form, "Editor Options", "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (rc != QDialog::Accepted) return;
  // The join dialog reads its conference-list choice from the settings at each showing.
  ApplyGridLook();
  model_->DisplayMessage();
  ShowState();
}

void TReadMailForm::miConferenceOptionsClick() {
  const std::string file = UserIniPath();
  // File and conference number are taken once, before the dialog opens, so that reading and
  // writing concern the same conference.
  const int32_t conf = model_->ConferenceNumber();
  TUserConfInfo info;
  ReadUserConfInfo(file, conf, info);
  TLearnConfForm form(this);
  form.eReplyFrom->setText(Q(info.ReplyName));
  form.cbViewFTNKludges->setChecked(info.ViewKludges);
  form.cbUseBrowser->setChecked(info.UseBrowser);
  form.MemoSignature->setPlainText(Q(info.Signature));
  form.eModerator->setText(Q(info.Moderator));
  const int rc = ExecModal(form, "Conference Options", "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (rc != QDialog::Accepted) return;
  // The structure read above is reused, so anything in it that the dialog does not show keeps its
  // stored value. The name comes from the open conference and not from a field, which refreshes it
  // at each save.
  info.ConfName = Field(model_->Conference().Name);
  info.ReplyName = QStringToCp1252(form.eReplyFrom->text());
  info.ViewKludges = form.cbViewFTNKludges->isChecked();
  // The box is hidden, so this hands back the value that was read: a setting stored earlier is
  // kept, not reset.
  info.UseBrowser = form.cbUseBrowser->isChecked();
  info.Signature = QStringToCp1252(form.MemoSignature->toPlainText());
  info.Moderator = QStringToCp1252(form.eModerator->text());
  try {
    WriteUserConfInfo(file, conf, info);
  } catch (const std::exception& e) {
    Message(std::string("Error Saving Conference Options: ") + e.what());
  }
}

// ---- composing --------------------------------------------------------------------------

void TReadMailForm::AfterCompose() {
  // Every compose command ends here, cancelled or not. The held-mail item is set after ShowState
  // on purpose, because ShowState sets the same item from the model's earlier count and would
  // overwrite it.
  ShowState();
  // A hold or an edited held message changes the list after the display counted it.
  miSearchforHeldMail->setEnabled(HoldCountList() > 0);
}
void TReadMailForm::bNewMailClick() {
  // The three flags stand for new, reply and forward. Each of the three compose commands sets
  // exactly one of them.
  compose_->ComposeMessage(true, false, false);
  AfterCompose();
}
void TReadMailForm::bReplyMailClick() {
  compose_->ComposeMessage(false, true, false);
  AfterCompose();
}
void TReadMailForm::ForwardMessage1Click() {
  compose_->ComposeMessage(false, false, true);
  AfterCompose();
}
void TReadMailForm::Edit1Click() {
  compose_->EditMessageCommand();
  AfterCompose();
}
void TReadMailForm::miSearchforHeldMailClick() {
  compose_->EditHeldMail();
  AfterCompose();
}

void TReadMailForm::HelpContent1Click() { ShowHelp(kToolsHelpFile, kReadMailHelp); }

void TReadMailForm::MsgHeaderPanelClick() {
  QFont f = font();
  f.setPointSize(f.pointSize() == 10 ? 8 : 10);
  setFont(f);
  // The result list's numbers and dates are measured in the new font.
  SetResultColumns();
}

void TReadMailForm::PopupMenu2Popup() {
  // The filter hides the Internet header lines, so the tick is its opposite: filter on, no tick.
  // The Fido setting says directly whether its lines are shown and is used as it is.
  ppViewInternet->setChecked(!EditorOptions.InetFilterOn);
  ppViewFido->setChecked(EditorOptions.ShowKludges);
  // Add and Remove copy the state of the items on the Bookmarks menu, so the rule for them is kept
  // in one place. The two Goto items ask the model instead: a last bookmark with MessageId 0 has
  // not been set.
  ppRemoveBookmark->setEnabled(pmiRemoveBookmark->isEnabled());
  ppAddBookmark->setEnabled(pmiAddToBookMarks->isEnabled());
  ppGotoLastBookmark->setEnabled(model_->LastBookmark().MessageId != 0);
  ppGotoBookmark->setEnabled(model_->Bookmarks().Count() > 0);
  // The caption names what a click will do, so it changes with the mark of the current message.
  pmiMarkMustReply->setText(model_->MustReply() ? "Clear &Must Reply Mail" : "Mark as &Must Reply Mail");
  pmiQuickKillMessage->setEnabled(Delete1->isEnabled());
}

// The pointer is over the tool bar now, so a context-menu request on the grid is refused until the
// mouse moves over the grid again.
void TReadMailForm::ToolBarPanelMouseMove() { autoPopup_ = false; }

// ---- the factory ---------------------------------------------------------------------------

QWidget* TReadMailWindows::Create(QWidget* Owner, const TLoginData& Login) {
  // There is one reader at a time: while it exists, a further call returns it and LOGIN is not
  // looked at.
  if (reader_) return reader_;
  // The window gets no Qt parent, so destroying OWNER does not destroy the reader. Its life ends
  // by closing or through CloseAll.
  auto* form = new TReadMailForm(Login, cfg_, nullptr);
  (void)Owner;
  if (form->CreationFailed()) {
    // The window has not been shown or handed out yet, so it can be deleted directly. Its
    // destructor still runs FormDestroy.
    delete form;
    return nullptr;
  }
  form->setAttribute(Qt::WA_DeleteOnClose, true);
  // Remembered just after a successful creation, so a failed attempt leaves the way open for
  // another one.
  reader_ = form;
  return form;
}

void TReadMailWindows::Show(QWidget* Reader) {
  // The events run here may close the program (the end of the session) and
  // free the reader with it.
  QPointer<QWidget> reader(Reader);
  reader->showNormal();
  // The pointer is tested again after each step, since showing the window can already run events.
  // QPointer turns null when the reader is deleted, and the remaining steps are then skipped.
  if (reader) reader->raise();
  if (reader) reader->activateWindow();
  QApplication::processEvents();
  if (reader) SaveTestShot(reader, "reader ready");
}

void TReadMailWindows::CloseAll() {
  if (!reader_) return;
  // Closing comes first so that the settings are saved and Closed is emitted through closeEvent
  // while the window is still whole.
  reader_->close();
  // Freed once control is back in the event loop, never under a box the reader
  // itself has open; the program frees what is left when its loop ends.
  reader_->deleteLater();
}

/*
 * Builds the message editor window and carries a message from opening to the final choice to save,
 * hold or abandon it. The form is prepared for a conference first, since that step clears the text
 * and sets which fields can be used; the caller then fills the fields and runs the dialog. Texts
 * pass between the widgets and the program as Windows-1252. Save and hold note their choice, clear
 * the modified mark and accept, while the other ways out pass through a question when the text has
 * changed. Shared settings are copied under SettingsLock before they are used, and the netmail
 * flag state is kept outside the menu that shows it.
 */
#include "tools/editmail.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/dosextra.h"
#include "common/strlib.h"
#include "databases/nlfind.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/fontcells.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "gui/setup/setupforms.h"
#include "gui/stddlgs.h"
#include "gui/testseams.h"
#include "tools/abooklib.h"
#include "tools/editglob.h"
#include "tools/editglobqt.h"
#include "tools/editmailrules.h"
#include "tools/editoptions.h"
#include "tools/getfileattach.h"
#include "tools/kzspelllib.h"
#include "tools/saveprompt.h"
#include "tools/selectfolders.h"
#include "tools/toolforms.h"
#include "controller/nlbrowse.h"

namespace {

constexpr int kEditMailHelp = 25100;
constexpr const char* kPlaceKey = "KZEdit\\EditOptions";

// One byte is one character in Windows-1252, so cutting by bytes never splits a character.
// Cut("abcdef", 4) gives "abcd"; a text of n bytes or fewer comes back unchanged.
std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// For an editable combo box currentText is what stands in its edit line, so a typed name that is
// not in the list is read as well.
std::string Text(const QComboBox* b) { return QStringToCp1252(b->currentText()); }
std::string Text(const QLineEdit* e) { return QStringToCp1252(e->text()); }

// A netmail address field as the strict reader takes it; empty or refused
// texts give no address (saving and holding refuse those first).
TFtnAddr NetAddress(const std::string& text) {
  // The parser fills a, but on a refusal a fresh zero address is returned instead, so a
  // half-parsed value can't get out.
  TFtnAddr a{};
  return ParseFtnAddr(text, a) ? a : TFtnAddr{};
}

// The nodelist writes blanks in names as "_".
std::string NodelistName(const std::string& s) {
  // Works on a copy, so the nodelist record keeps its own spelling: "Ann_Example" is shown as "Ann
  // Example".
  std::string r = s;
  std::replace(r.begin(), r.end(), '_', ' ');
  return r;
}

// The text edit of the editor: what is pasted is put in as Windows-1252 holds it,
// so that the text shown is the text stored (typed keys are filtered before).
class TMemoEdit : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

 protected:
  // Qt calls this for pasted and for dropped content alike, and ImportText1Click relies on it too
  // because it pastes. Content without text, such as a picture, is ignored. Inserting through the
  // cursor replaces a selection and can be undone.
  void insertFromMimeData(const QMimeData* Source) override {
    if (!Source->hasText()) return;
    textCursor().insertText(Cp1252ToQString(QStringToCp1252(Source->text())));
    ensureCursorVisible();
  }
};

}  // namespace

TEditMailForm::TEditMailForm(QWidget* Parent) : QDialog(Parent) {
  setObjectName("EditMailForm");
  setWindowTitle("Message Editor");
  setProperty("HelpContext", kEditMailHelp);
  InstallHelpKey(this, kToolsHelpFile);
  // A larger screen gets the larger text of the labels and fields.
  if (const QScreen* screen = QGuiApplication::primaryScreen(); screen && screen->geometry().width() > 640) {
    QFont f = font();
    f.setPointSize(10);
    setFont(f);
  }

  auto* menus = new QMenuBar(this);
  QMenu* file = menus->addMenu("&File");
  file->addAction("&Save", this, &TEditMailForm::bSaveClick);
  file->addAction("Save/&Hold Message", this, &TEditMailForm::HoldMessage1Click);
  file->addAction("&Import Text...", this, &TEditMailForm::ImportText1Click);
  file->addSeparator();
  Folders1 = file->addAction("View &Folders", this, &TEditMailForm::Folders1Click);
  file->addSeparator();
  // Exit and Cancel are both connected to QDialog::reject. It is virtual, so the override in this
  // class runs and can ask about a changed text before the window closes.
  file->addAction("E&xit", this, &QDialog::reject);
  QMenu* edit = menus->addMenu("&Edit");
  // The states of the Edit entries are worked out each time the menu opens. The entries themselves
  // are added further down, because they are bound to MemoEdit, which does not exist yet.
  connect(edit, &QMenu::aboutToShow, this, &TEditMailForm::Edit2Click);
  menus->addAction("S&pell", this, &TEditMailForm::bSpellClick);
  Options1 = menus->addAction("&Options", this, &TEditMailForm::Options1Click);
  QMenu* help = menus->addMenu("&Help");
  help->addAction("&Contents", this, &TEditMailForm::bHelpClick);

  auto label = [&](const char* text, QWidget* buddy) {
    auto* l = new QLabel(text, this);
    l->setBuddy(buddy);
    return l;
  };
  eFrom = new QComboBox(this);
  eFrom->setEditable(true);
  eFrom->setObjectName("eFrom");
  eToWhom = new QComboBox(this);
  eToWhom->setEditable(true);
  eToWhom->setObjectName("eToWhom");
  // Both the combo box and its inner edit line are watched, since either may be the object that
  // reports the loss of focus. eventFilter turns that into eToWhomExit, which does no harm when it
  // runs twice.
  eToWhom->installEventFilter(this);
  eToWhom->lineEdit()->installEventFilter(this);
  bToWhom = new QPushButton("To:", this);
  eSubject = new QLineEdit(this);
  eSubject->setObjectName("eSubject");
  // This limit is tighter than the cut to 80 in Result, so as long as it stands that cut has no
  // effect on the subject.
  eSubject->setMaxLength(71);
  lSubject = label("Subject:", eSubject);
  cbPrivate = new QCheckBox("Private", this);
  cbQOReceipt = new QCheckBox("Receipt", this);
  cbAttach = new QCheckBox("Attach", this);
  cbAttach->setToolTip("Brakken! Style File Attachment");
  lQOAttach = new QLabel(this);
  lQOAttach->setObjectName("lQOAttach");
  eToNet = new QLineEdit(this);
  eToNet->setObjectName("eToNet");
  eToNet->setMaxLength(30);
  lAddress1 = label("Address", eToNet);
  bGetToNet = new QPushButton("Address", this);
  eFromNet = new QComboBox(this);
  eFromNet->setEditable(true);
  eFromNet->setObjectName("eFromNet");
  bNetFlags = new QPushButton("NetMail Flags", this);

  NetflagsPopup = new QMenu(this);
  NetflagsPopup->setObjectName("NetflagsPopup");
  for (const TNetFlagItem& i : kNetFlagItems) {
    QAction* a = NetflagsPopup->addAction(i.Caption);
    a->setObjectName(i.Name);
    a->setCheckable(true);
    // Copied out of the loop so that the lambda captures the flag's value and does not depend on
    // the loop variable.
    const TNetFlag f = i.Flag;
    // The state decides the check mark, not Qt's own toggle.
    connect(a, &QAction::triggered, this, [this, f] { FlagClick(f); });
    // The array is indexed by the flag's numeric value and has nine slots, so a flag with a value
    // above 8 needs a larger array in the header. SyncFlags finds the actions by the same index.
    FlagActions[static_cast<int>(f)] = a;
  }

  auto* grid = new QGridLayout;
  grid->addWidget(label("From:", eFrom), 0, 0);
  grid->addWidget(eFrom, 0, 1, 1, 3);
  grid->addWidget(bToWhom, 1, 0);
  // The label shares the grid cell of the To: button. Only one of the two is made visible at the
  // end of the constructor, depending on the address book.
  lToWhom_ = label("To:", eToWhom);
  grid->addWidget(lToWhom_, 1, 0);
  grid->addWidget(eToWhom, 1, 1, 1, 3);
  grid->addWidget(lSubject, 2, 0);
  grid->addWidget(eSubject, 2, 1, 1, 3);
  auto* boxes = new QHBoxLayout;
  for (QWidget* w : {static_cast<QWidget*>(cbPrivate), static_cast<QWidget*>(cbQOReceipt),
                     static_cast<QWidget*>(cbAttach), static_cast<QWidget*>(lQOAttach)})
    boxes->addWidget(w);
  boxes->addStretch();
  grid->addLayout(boxes, 3, 1, 1, 3);
  auto* net = new QHBoxLayout;
  net->addWidget(eToNet, 1);
  net->addWidget(bGetToNet);
  net->addWidget(eFromNet, 1);
  net->addWidget(bNetFlags);
  grid->addWidget(lAddress1, 4, 0);
  grid->addLayout(net, 4, 1, 1, 3);
  grid->setColumnStretch(1, 1);

  // The text panel is placed by hand: 82 columns wide, centred.
  auto* surround = new QWidget(this);
  surround->setObjectName("Surround");
  surround->setMinimumHeight(200);
  TextPanel = new QWidget(surround);
  TextPanel->setObjectName("TextPanel");
  MemoEdit = new TMemoEdit(TextPanel);
  MemoEdit->setObjectName("MemoEdit");
  // Without wrapping, each line seen is one line of Lines(). With it, a long line would look like
  // several although it is stored as one.
  MemoEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
  // A scroll bar that came and went would change the room left for the 82 columns; FitTextArea
  // always counts it in.
  MemoEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Quoted text lines up only in a fixed-pitch font; the settings may choose another.
  MemoEdit->setFont(MeasurableFixedFont());
  (new QVBoxLayout(TextPanel))->addWidget(MemoEdit);
  TextPanel->layout()->setContentsMargins(0, 0, 0, 0);
  // No layout manages TextPanel inside this widget, so its resize has to be caught here. Otherwise
  // the panel would keep its old place and height.
  surround->installEventFilter(this);

  bottom_ = new QWidget(this);
  bSave = new QPushButton("&Save", bottom_);
  bSpell = new QPushButton("S&pell", bottom_);
  bCancel = new QPushButton("Cancel", bottom_);
  bHelp = new QPushButton("&Help", bottom_);
  auto* bl = new QHBoxLayout(bottom_);
  bl->addWidget(bSave);
  bl->addWidget(bSpell);
  bl->addStretch();
  bl->addWidget(bCancel);
  bl->addWidget(bHelp);
  bl->setContentsMargins(4, 4, 4, 4);
  bl->setSpacing(4);  // Help 4 pixels from the edge, Cancel 4 pixels left of Help

  Undo1 = edit->addAction("&Undo", MemoEdit, &QPlainTextEdit::undo);
  edit->addSeparator();
  Cut1 = edit->addAction("Cu&t", MemoEdit, &QPlainTextEdit::cut);
  Copy1 = edit->addAction("&Copy", MemoEdit, &QPlainTextEdit::copy);
  Paste1 = edit->addAction("&Paste", MemoEdit, &QPlainTextEdit::paste);
  Delete1 = edit->addAction("&Delete", MemoEdit, [this] { MemoEdit->textCursor().removeSelectedText(); });
  edit->addSeparator();
  SelectAll1 = edit->addAction("Select &All", MemoEdit, &QPlainTextEdit::selectAll);
  // The key works without the menu having been opened, which is why Edit2Click leaves this entry
  // enabled whatever the selection.
  SelectAll1->setShortcut(QKeySequence(Qt::Key_F5));

  auto* v = new QVBoxLayout(this);
  v->setMenuBar(menus);
  v->addLayout(grid);
  v->addWidget(surround, 1);
  v->addWidget(bottom_);

  connect(bSave, &QPushButton::clicked, this, &TEditMailForm::bSaveClick);
  connect(bSpell, &QPushButton::clicked, this, &TEditMailForm::bSpellClick);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(bHelp, &QPushButton::clicked, this, &TEditMailForm::bHelpClick);
  connect(bToWhom, &QPushButton::clicked, this, &TEditMailForm::bToWhomClick);
  connect(bGetToNet, &QPushButton::clicked, this, &TEditMailForm::bGetToNetClick);
  connect(bNetFlags, &QPushButton::clicked, this, &TEditMailForm::bNetFlagsClick);
  // toggled also fires when the program changes the box, not just on a user's click.
  // IgnoreNextAttachClick and the signal blocker in cbAttachClick exist for that reason.
  connect(cbAttach, &QCheckBox::toggled, this, &TEditMailForm::cbAttachClick);
  // Texts are stored as Windows-1252: a key it cannot hold is never typed.
  for (QWidget* w : {static_cast<QWidget*>(eFrom->lineEdit()), static_cast<QWidget*>(eToWhom->lineEdit()),
                     static_cast<QWidget*>(eSubject), static_cast<QWidget*>(eToNet),
                     static_cast<QWidget*>(eFromNet->lineEdit()), static_cast<QWidget*>(MemoEdit)})
    InstallCp1252Filter(w);

  // Without the address book there is nobody to pick.
  const bool book = BindAddressBook() && AddressBookAvailable(TAbEntry::SelectAddressList);
  bToWhom->setVisible(book);
  lToWhom_->setVisible(!book);
  // Gives the form a defined state, that of a public conference, before a caller prepares it. It
  // must come after the widgets and flag actions are made, since it touches them.
  PrepareForConference(TEditTarget{});
  resize(760, 560);
}

// Call this before filling the fields: it empties the text, the sender addresses and the flags. It
// leaves subject, names and destination address as they are.
void TEditMailForm::PrepareForConference(const TEditTarget& t) {
  // Types 0 and 3 leave the choice to the user. The others lock the box: checked for 2 and 4,
  // unchecked for 1. Types 0 and 3 also start out checked.
  cbPrivate->setEnabled(t.MailType == 0 || t.MailType == 3);
  cbPrivate->setChecked(t.MailType == 0 || t.MailType == 2 || t.MailType == 3 || t.MailType == 4);
  InternetMode = t.MailType == 4;
  // Both get the same value here but are used apart: NetmailConf decides which checks and prompt
  // saving and holding need, NetmailMode governs the address fields and the nodelist lookup.
  NetmailConf = NetmailMode = t.MailType == 3;
  for (QWidget* w : {static_cast<QWidget*>(lAddress1), static_cast<QWidget*>(eToNet),
                     static_cast<QWidget*>(eFromNet), static_cast<QWidget*>(bGetToNet),
                     static_cast<QWidget*>(bNetFlags)})
    w->setVisible(NetmailMode);
  cbQOReceipt->setVisible(t.Receipts);
  cbAttach->setVisible(t.Attachments);
  lQOAttach->setVisible(t.Attachments);
  Flags.Clear();
  MemoEdit->clear();
  eFromNet->clear();
  if (NetmailMode) {
    for (const std::string& a : t.Akas) eFromNet->addItem(Cp1252ToQString(a));
    Flags.SetFromAttr(t.FidoFlags);
  }
  // Runs outside the netmail branch so that a change from netmail to another type also resets the
  // menu and the subject label.
  SyncFlags();
  // A freshly prepared form counts as unchanged, so closing it at once asks nothing.
  MemoEdit->document()->setModified(false);
}

// Must follow PrepareForConference, which would overwrite these flags with the target's or clear
// them.
void TEditMailForm::SetNetFlags(uint16_t Attr) {
  Flags.SetFromAttr(Attr);
  SyncFlags();
}

// setChecked emits toggled but not triggered, and the menu entries are connected to triggered. So
// this refresh does not come back through FlagClick.
void TEditMailForm::SyncFlags() {
  for (const TNetFlagItem& i : kNetFlagItems) {
    QAction* a = FlagActions[static_cast<int>(i.Flag)];
    a->setChecked(Flags.Checked(i.Flag));
    a->setEnabled(Flags.Enabled(i.Flag));
  }
  lSubject->setText(QString::fromStdString(Flags.SubjectLabel()));
}

// Qt has already flipped the mark of the chosen entry by now. Refreshing the whole menu sets each
// mark to what Flags holds after the click.
void TEditMailForm::FlagClick(TNetFlag Flag) {
  Flags.Click(Flag);
  SyncFlags();
}

void TEditMailForm::bNetFlagsClick() {
  // The menu opens at the left edge of the button but 40 pixels below the top of the window frame.
  // With the button at x 500 and the frame top at y 100 it appears at (500, 140).
  const QPoint p(bNetFlags->mapToGlobal(QPoint(0, 0)).x(), frameGeometry().top() + 40);
  NetflagsPopup->popup(p);
}

std::vector<std::string> TEditMailForm::Lines() const {
  std::vector<std::string> out;
  // Splitting an empty text would give one empty line. Returning none lets ApplyRecipients see
  // that the message is empty. Text that ends in a line break does yield a last empty line: "a\n"
  // gives "a" and "".
  if (MemoEdit->document()->isEmpty()) return out;
  for (const QString& l : MemoEdit->toPlainText().split('\n')) out.push_back(QStringToCp1252(l));
  return out;
}

// The reverse of Lines(), except that a single empty line comes back as no lines. setPlainText
// also resets the undo history, so an edit that should be undoable must go through a cursor
// instead.
void TEditMailForm::SetLines(const std::vector<std::string>& lines) {
  QStringList l;
  for (const std::string& s : lines) l << Cp1252ToQString(s);
  MemoEdit->setPlainText(l.join('\n'));
}

bool TEditMailForm::Modified() const { return MemoEdit->document()->isModified(); }

// Reads the widgets as they stand and checks nothing; the address checks belong to the save and
// hold handlers. Hold and Export stay false unless one of those handlers set them.
TEditMailResult TEditMailForm::Result() const {
  TEditMailResult r;
  r.Subject = Cut(Text(eSubject), 80);
  r.From = Cut(Text(eFrom), 80);
  r.To = Cut(Text(eToWhom), 80);
  r.Attachment = Cut(QStringToCp1252(lQOAttach->text()), 255);
  r.Orig = NetAddress(Text(eFromNet));
  r.Dest = NetAddress(Text(eToNet));
  r.Attr = Flags.Attr();
  r.Private = cbPrivate->isChecked();
  r.Receipt = cbQOReceipt->isChecked();
  r.Lines = Lines();
  r.Hold = HoldChoice;
  r.Export = ExportChoice;
  return r;
}

// Needed whenever the font or the room changes: it is called on a resize of the surrounding
// widget, on show and after the options dialog.
void TEditMailForm::FitTextArea() {
  const QFont f = MemoEdit->font();
  if (!CellsMeasurable(f)) {
    // Once per font: a box on every resize step would make the window unusable.
    const std::string name = QStringToCp1252(QFontInfo(f).family());
    // Only the last name warned about is kept, so changing from one proportional font to another
    // and back warns again.
    if (name != warnedFont_) {
      // Stored before the box is shown, because a resize handled while the box is open comes back
      // here and would otherwise open a second one.
      warnedFont_ = name;
      ShowMessage(name + " is not fixed-pitch");
    }
  }
  const QFontMetrics m(f);
  QWidget* surround = TextPanel->parentWidget();
  // The frame and the scroll bar of the edit come on top of the 82 columns.
  const int chrome = MemoEdit->frameWidth() * 2 + MemoEdit->verticalScrollBar()->sizeHint().width() +
                     static_cast<int>(MemoEdit->document()->documentMargin() * 2);
  const int w = TextPanelWidth(CellWidth(f), m.maxWidth()) + chrome;
  // Centred with 5 pixels free at the top. The height is held at 0 or more for the moments when
  // the surrounding widget is still very low.
  TextPanel->setGeometry((surround->width() - w) / 2, 5, w, std::max(0, surround->height() - 5));
  // Keeps the dialog wide enough for the panel, which would otherwise get a negative left edge.
  // The minimum only grows: a smaller font later does not lower it.
  setMinimumWidth(std::max(minimumWidth(), w + 24));
}

void TEditMailForm::FormResize() { FitTextArea(); }

// The panel is not refitted here but on the resize of its surrounding widget, whose new size is
// known only once the layout has run.
void TEditMailForm::resizeEvent(QResizeEvent* Event) {
  QDialog::resizeEvent(Event);
}

// Only listens: the result of the base class is returned, so the watched widgets still get their
// events.
bool TEditMailForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == TextPanel->parentWidget() && Event->type() == QEvent::Resize) FormResize();
  if ((Watched == eToWhom || Watched == eToWhom->lineEdit()) && Event->type() == QEvent::FocusOut) eToWhomExit();
  return QDialog::eventFilter(Watched, Event);
}

// Flag is true when saving starts the check and false when the user asks for it.
void TEditMailForm::SpellCheck(bool Flag) {
  if (MemoEdit->document()->isEmpty()) return;
  std::string text = QStringToCp1252(MemoEdit->toPlainText());
  if (CallPerformSpellCheck(text, Flag)) {
    // Replacing the text only when it differs keeps an unchanged message from being marked as
    // modified and from gaining an undo step.
    const std::string before = QStringToCp1252(MemoEdit->toPlainText());
    if (text != before) {
      // Replaced through the cursor so that the change can be undone.
      QTextCursor c(MemoEdit->document());
      c.select(QTextCursor::Document);
      c.insertText(Cp1252ToQString(text));
    }
  }
}

void TEditMailForm::bSpellClick() { SpellCheck(false); }

// The order matters: spelling is corrected before anything is confirmed, and a bad address stops a
// netmail before its save prompt appears. Each early return leaves the editor open with the
// modified mark as it was.
void TEditMailForm::bSaveClick() {
  if (AutoSpell) SpellCheck(true);
  if (NetmailConf) {
    if (!NetAddressesTaken(true)) return;
    TSavePromptForm p(this);
    const int choice = p.Run();
    if (choice == TSavePromptForm::NoChoice) return;
    MemoEdit->document()->setModified(false);
    ExportChoice = choice == TSavePromptForm::SaveExport;
    accept();
    return;
  }
  if (AskYesNo("Save message?")) {
    MemoEdit->document()->setModified(false);
    accept();
  }
}

// Goes through the destination first, then the sender, and stops at the first refusal so that one
// message matches the one field given focus.
bool TEditMailForm::NetAddressesTaken(bool destinationNeeded) {
  const struct {
    QWidget* field;
    std::string text;
    bool needed;
  } fields[] = {{eToNet, Text(eToNet), destinationNeeded}, {eFromNet, Text(eFromNet), false}};
  for (const auto& f : fields) {
    // An optional field holding only blanks counts as empty. A needed one is parsed even then, so
    // the parser supplies the reason shown.
    if (!f.needed && StrTrimBoth(f.text).empty()) continue;
    TFtnAddr a{};
    std::string why;
    if (ParseFtnAddr(f.text, a, &why)) continue;
    ShowMessage("Invalid Netmail Address\n" + why);
    f.field->setFocus();
    return false;
  }
  return true;
}

void TEditMailForm::HoldMessage1Click() {
  // A held netmail is sent later as it stands: a typed address must be one now.
  if (NetmailConf && !NetAddressesTaken(false)) return;
  if (!AskYesNo("Save/Hold message?")) return;
  // Set only after the Yes, so a refused question leaves Result().Hold false.
  HoldChoice = true;
  MemoEdit->document()->setModified(false);
  accept();
}

// True means the window may close. Only the message text is looked at; a changed subject or
// address alone raises no question.
bool TEditMailForm::CloseQuery() {
  if (!Modified()) return true;
  DefaultBeep();
  return AskMessageBox(kConfirmCaption,
                       "ABORT MESSAGE?\n\nClick YES to abort and exit editor.\nClick NO to return and continue with editor.",
                       MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void TEditMailForm::reject() {
  if (CloseQuery()) QDialog::reject();
}

// Accepting and rejecting both end here, so the place is saved for each. It is read before the
// base class hides the window.
void TEditMailForm::done(int r) {
  SaveFormPosition(this, kPlaceKey);
  QDialog::done(r);
}

void TEditMailForm::FormShow() {
  RestoreFormPosition(this, kPlaceKey);
  ApplyEditorFont();
}

// The font is copied under the lock and the lock released before any widget is touched, so others
// don't wait for Qt's work.
void TEditMailForm::ApplyEditorFont() {
  TmyFontData d;
  {
    std::lock_guard<std::recursive_mutex> g(SettingsLock);
    d = EditorOptions.EditorFont;
  }
  // Settings never loaded name no font: the text keeps the one it has.
  if (d.Name.empty()) return;
  // Starting from the current font keeps the attributes that the settings do not carry.
  QFont f = MemoEdit->font();
  FontDataToFont(d, &f);
  // The system's fixed face is the one whose cells can be measured, as the console takes it.
  if (IsSystemFixedName(d.Name)) f.setFamily(MeasurableFixedFont().family());
  MemoEdit->setFont(f);
  QPalette p = MemoEdit->palette();
  p.setColor(QPalette::Text, ColorOf(d.Color));
  MemoEdit->setPalette(p);
}

// The font must be in place before the panel is fitted, because the panel's width is derived from
// it and a font change alone does not resize the surrounding widget.
void TEditMailForm::showEvent(QShowEvent* Event) {
  FormShow();
  QDialog::showEvent(Event);
  FitTextArea();
}

// QDialog answers the closing of a visible window by calling reject and ignores the event if the
// dialog is still visible afterwards. That is how a No to the abort question keeps the window
// open.
void TEditMailForm::closeEvent(QCloseEvent* Event) { QDialog::closeEvent(Event); }

// The fields travel through a plain structure so that the rules need no widgets. A cancelled pick
// returns before anything is read or written.
void TEditMailForm::bToWhomClick() {
  TrcplistList list;
  if (!SelectAddressList(this, list)) return;
  TRecipientFields f;
  f.ToWhom = Text(eToWhom);
  f.ToNet = Text(eToNet);
  f.Lines = Lines();
  ApplyRecipients(list, InternetMode, NetmailMode, f);
  eToWhom->setCurrentText(Cp1252ToQString(f.ToWhom));
  eToNet->setText(Cp1252ToQString(f.ToNet));
  SetLines(f.Lines);
  eSubject->setFocus();
}

void TEditMailForm::bGetToNetClick() {
  if (!Config) return;
  TNLBrowseForm b(*Config, this);
  if (!b.Opened() || b.Run() != QDialog::Accepted) return;
  const TNodelistRec e = b.Selected();
  // A refused node changes neither field; the user gets the reason and can press the button again.
  const std::string refusal = NodeRefusal(e);
  if (!refusal.empty()) {
    DefaultBeep();
    ShowMessage(refusal);
    return;
  }
  eToNet->setText(Cp1252ToQString(NodeAddrText(e)));
  eToWhom->setCurrentText(Cp1252ToQString(NodelistName(e.Sysop.str())));
}

void TEditMailForm::eToWhomExit() {
  if (!NetmailMode || !Config) return;
  const std::string name = Text(eToWhom);
  // Looks up only when a name is given and no address stands there, so an address typed by hand is
  // kept. Once the lookup has filled the address, later focus changes end here.
  if (name.empty() || !Text(eToNet).empty()) return;
  TNodelistRec e{};
  if (!FindNodelistEntry(Config->NodeListPath.str(), Config->MainAddr.address, name, e, true)) return;
  eToNet->setText(Cp1252ToQString(NodeAddrText(e)));
  eToWhom->setCurrentText(Cp1252ToQString(NodelistName(e.Sysop.str())));
}

void TEditMailForm::cbAttachClick() {
  // One toggle is swallowed and the mark used up. Set it only when the change that follows really
  // flips the box; otherwise no signal comes and the user's next click is lost.
  if (IgnoreNextAttachClick) {
    IgnoreNextAttachClick = false;
    return;
  }
  // The setChecked calls below would otherwise re-enter this handler through toggled.
  const QSignalBlocker quiet(cbAttach);
  if (cbAttach->isChecked()) {
    TGetFileAttachForm p(ExistingAttachment, QStringToCp1252(lQOAttach->text()), this);
    const std::string name = p.Run();
    lQOAttach->setText(Cp1252ToQString(name));
    // The box follows the name: an empty one, meaning no file, unchecks it again.
    cbAttach->setChecked(!name.empty());
  } else if (!lQOAttach->text().isEmpty()) {
    // A No puts the check back and keeps the name. Without a name the box is cleared with no
    // question.
    if (AskYesNo("Remove File Attachment?"))
      lQOAttach->clear();
    else
      cbAttach->setChecked(true);
  }
}

void TEditMailForm::ImportText1Click() {
  TFileDialogSpec spec;
  spec.Caption = "Import Text";
  spec.Filter = "Text files|*.TXT;*.txt|All files|*.*";
  std::string name;
  if (!AskOpenFileName(spec, name)) return;
  // Binary mode hands over the bytes as stored, with no translation of line ends by the stream.
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    ShowMessage("Cannot read " + name);
    return;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The import replaces what the clipboard held. Pasting then puts the text in at the cursor and
  // over a selection, just as a paste by the user would.
  QApplication::clipboard()->setText(Cp1252ToQString(data));
  MemoEdit->paste();
}

void TEditMailForm::Edit2Click() {
  const bool selected = MemoEdit->textCursor().hasSelection();
  Undo1->setEnabled(MemoEdit->document()->isUndoAvailable());
  Paste1->setEnabled(!QApplication::clipboard()->text().isEmpty());
  Cut1->setEnabled(selected);
  Copy1->setEnabled(selected);
  Delete1->setEnabled(selected);
  SelectAll1->setEnabled(true);
}

void TEditMailForm::bHelpClick() { ShowHelp(kToolsHelpFile, kEditMailHelp); }

void TEditMailForm::Options1Click() {
  TEditOptionsForm form(EditorOptions, HeaderFilters, this);
  form.PageControl->setCurrentWidget(form.CreatePage);
  const std::string page = QStringToCp1252(form.PageControl->tabText(form.PageControl->currentIndex()));
  if (ExecModal(form, "Editor Options", page, {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0) !=
      QDialog::Accepted)
    return;
  {
    std::lock_guard<std::recursive_mutex> g(SettingsLock);
    // bSaveClick looks at this member and not at the settings, so it has to be refreshed after an
    // OK. The dialog has stored the new settings by then.
    AutoSpell = EditorOptions.AutoSpell;
  }
  ApplyEditorFont();
  FitTextArea();
}

void TEditMailForm::Folders1Click() {
  std::string dir, ext;
  {
    std::lock_guard<std::recursive_mutex> g(SettingsLock);
    dir = EditorOptions.FolderLocation;
    ext = EditorOptions.FolderExtension;
  }
  // The directory must exist before it can be listed, so a failure ends here with its code and no
  // empty list is shown.
  if (const uint32_t rc = MakeDir(dir); rc != 0) {
    ShowMessage("Error (" + std::to_string(rc) + ") Creating Folder Directory");
    return;
  }
  TSelectFolderForm form(this);
  form.SetSelectionMode(false);
  form.FillFolderList(dir, ext);
  // The log of the test seams shows the folders listed.
  std::string names;
  for (const TFolderItem& i : form.Folders()) names += (names.empty() ? "" : ", ") + i.Name;
  ExecModal(form, "Folders", names, {{"Close", QDialog::Rejected}}, 0);
}

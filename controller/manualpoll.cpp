/*
 * Asks the operator which node to poll and fills the two file memos from lists already waiting in
 * the work path. A text left in the address field goes through the address check, then a nodelist
 * lookup, and on a miss to the nodelist browser; the poll button goes straight to the browser.
 * Both ways end in TManualPollModel::Picked, which keeps the net and node that the pending file
 * names are built from, so it has to run before LoadPendingFiles. OK is checked in done(), which
 * keeps the dialog open on an empty or refused address.
 */
#include "controller/manualpoll.h"

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "databases/nlfind.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"

namespace {

std::string Upper(std::string s) {
  // toupper is undefined for negative values, so a byte from 0x80 up must go through unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string WithSlash(std::string dir) {
  // Gives back() a character to look at; an empty directory means the current one.
  if (dir.empty()) dir = "./";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// The file of dir whose name equals Name without regard to case (the name itself
// when several or none match: an exact match comes first).
std::optional<std::filesystem::path> FindNoCase(const std::string& dir, const std::string& name) {
  std::error_code ec;
  const std::filesystem::path exact = std::filesystem::path(dir) / name;
  if (std::filesystem::is_regular_file(exact, ec)) return exact;
  const std::string want = Upper(name);
  // The error_code overloads keep a missing or unreadable directory from throwing: the loop ends
  // and the result is nullopt. When several names differ only in case, the first one the iterator
  // meets wins, and that order is unspecified.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (Upper(it->path().filename().string()) == want && it->is_regular_file(ec)) return it->path();
  }
  return std::nullopt;
}

// Reads the bytes unchanged, line ends included. When the file cannot be opened, error is set and
// text stays as it was.
bool ReadWhole(const std::filesystem::path& p, std::string& text, std::string& error) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    error = "Cannot read " + p.string();
    return false;
  }
  std::ostringstream ss;
  // An empty file sets failbit on ss here; that does no harm, as only str() is read afterwards,
  // giving an empty text.
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

}  // namespace

bool TManualPollModel::LookupAddress(const std::string& Text, std::string& Address, std::string& Description) {
  TNodelistRec e{};
  // A miss returns before Picked, so the outputs and the net and node of an earlier find stay
  // unchanged.
  if (!FindNodelistEntry(WithSlash(cfg_->NodeListPath.str()), cfg_->MainAddr.address, Text, e, false)) return false;
  Picked(e, Address, Description);
  return true;
}

std::string TManualPollModel::AddressProblem(const std::string& Text) const {
  return NodelistSearchProblem(Text, cfg_->MainAddr.address);
}

void TManualPollModel::Picked(const TNodelistRec& Entry, std::string& Address, std::string& Description) {
  Address = NlEntryAddress(Entry);
  Description = Entry.Sysop.str() + ", " + Entry.SystemName.str();
  // PendingBase builds the file name from these two; zone and point take no part in it.
  net_ = Entry.Net;
  node_ = Entry.Node;
}

std::string TManualPollModel::PendingBase() const {
  // Eight digits and the terminator. Both values are 16 bits wide, so neither can need more than
  // four digits: net 110, node 2 gives "006E0002".
  char hex[9];
  std::snprintf(hex, sizeof hex, "%04X%04X", net_, node_);
  return WithSlash(cfg_->WorkPath.str()) + hex;
}

bool TManualPollModel::LoadPendingFiles(std::string& Request, std::string& SendFiles, std::string& Error) const {
  Error.clear();
  const std::string base = PendingBase();
  const std::filesystem::path bp(base);
  const std::string dir = bp.parent_path().string();
  const std::string stem = bp.filename().string();
  bool loaded = false;
  // Handles one memo: text already there is kept and its file is not even looked for. Both calls
  // share Error and loaded, so one list can load while the other reports a read error, and a
  // second error replaces the first. An existing empty file counts as loaded.
  auto load = [&](std::string& memo, const char* ext) {
    if (!memo.empty()) return;
    const auto p = FindNoCase(dir, stem + ext);
    if (!p) return;
    std::string text;
    if (ReadWhole(*p, text, Error)) {
      memo = text;
      loaded = true;
    }
  };
  load(Request, ".REQ");
  load(SendFiles, ".FAT");
  return loaded;
}

// ---- the form ----

namespace {
class TAddressEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  std::function<void()> OnExit;

 protected:
  void focusOutEvent(QFocusEvent* e) override {
    QLineEdit::focusOutEvent(e);
    // Opening the field's context menu also takes the focus, with PopupFocusReason; without this
    // test the lookup would start while the operator is still editing.
    if (OnExit && e->reason() != Qt::PopupFocusReason) OnExit();
  }
};
}  // namespace

// The form and its model both keep the Cfg pointer, so the configuration must outlive the dialog.
TManualPollForm::TManualPollForm(const TKZConfig* Cfg, QWidget* Parent) : QDialog(Parent), model_(Cfg), cfg_(Cfg) {
  setWindowTitle("Manual Poll");
  setObjectName("ManualPollForm");
  new TFormPlaceKeeper(this, kManualPollPlace);
  auto* addr = new TAddressEdit(this);
  eAddress = addr;
  eAddress->setObjectName("eAddress");
  bAddress = new QPushButton("&Poll Address", this);
  lAddress = new QLabel(this);
  meRequest = new QPlainTextEdit(this);
  meRequest->setObjectName("meRequest");
  meSendFiles = new QPlainTextEdit(this);
  meSendFiles->setObjectName("meSendFiles");
  bBrowseFiles = new QPushButton("Files to &Send", this);
  cbSendAllMail = new QCheckBox("Send all mail", this);
  cbPriority = new QCheckBox("Priority Poll", this);
  bOK = new QPushButton("OK", this);
  bCancel = new QPushButton("Cancel", this);
  bHelp = new QPushButton("Help", this);
  bOK->setDefault(true);

  auto* grid = new QGridLayout;
  grid->addWidget(bAddress, 0, 0);
  grid->addWidget(eAddress, 0, 1);
  grid->addWidget(lAddress, 1, 1);
  grid->addWidget(new QLabel("Files to Request", this), 2, 0);
  grid->addWidget(meRequest, 2, 1);
  grid->addWidget(bBrowseFiles, 3, 0);
  grid->addWidget(meSendFiles, 3, 1);
  auto* checks = new QHBoxLayout;
  checks->addWidget(cbSendAllMail);
  checks->addWidget(cbPriority);
  checks->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  buttons->addWidget(bHelp);
  auto* lay = new QVBoxLayout(this);
  lay->addLayout(grid);
  lay->addLayout(checks);
  lay->addLayout(buttons);
  resize(520, 360);

  // Qt has already moved the focus when the focus-out event arrives, so a Cancel button that took
  // it is seen by hasFocus(); isVisible() covers focus lost while the form is not shown.
  addr->OnExit = [this] {
    // Not while the dialog is being cancelled.
    if (bCancel->hasFocus() || !isVisible()) return;
    eAddressExit();
  };
  connect(bAddress, &QPushButton::clicked, this, [this] { bAddressClick(); });
  connect(bBrowseFiles, &QPushButton::clicked, this, [this] { bBrowseFilesClick(); });
  connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(bHelp, &QPushButton::clicked, this, [this] { bHelpClick(); });
  eAddress->setFocus();
}

void TManualPollForm::bHelpClick() { ShowHelp("KZONLINE.HLP", kManualPollHelp); }

// F1 is the form's help.
void TManualPollForm::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_F1) {
    bHelpClick();
    return;
  }
  // Enter and Esc still reach QDialog, which turns them into the default button and reject.
  QDialog::keyPressEvent(Event);
}

bool TManualPollForm::RefuseAddress() {
  // Answers true while the box is open, so that an eAddressExit started by the box taking the
  // focus stops here instead of going on to the lookup.
  if (refusing_) return true;
  const std::string why = model_.AddressProblem(QStringToCp1252(eAddress->text()));
  if (why.empty()) return false;
  refusing_ = true;
  ShowMessage(why);
  // The focus goes back before refusing_ is cleared, so focus changes caused by this step are
  // still covered by the guard.
  eAddress->setFocus();
  refusing_ = false;
  return true;
}

// Runs when the address field loses the focus. An empty field is left alone without a message, so
// the operator can move about the form before typing; OK is where an empty address is stopped.
void TManualPollForm::eAddressExit() {
  const std::string text = QStringToCp1252(eAddress->text());
  if (text.empty() || RefuseAddress()) return;
  std::string address, description;
  bool ok = model_.LookupAddress(text, address, description);
  if (ok) {
    eAddress->setText(Cp1252ToQString(address));
    lAddress->setText(Cp1252ToQString(description));
  } else {
    // Not listed: the browser opens with the same text as its search.
    ok = PickFromNodelist(text);
  }
  if (ok) {
    // Needs the net and node that the lookup or the pick has just stored in the model.
    LoadPendingFiles();
    meRequest->setFocus();
  }
}

void TManualPollForm::bAddressClick() {
  if (PickFromNodelist(QStringToCp1252(eAddress->text()))) {
    LoadPendingFiles();
    meRequest->setFocus();
  }
}

bool TManualPollForm::PickFromNodelist(const std::string& Text) {
  TNLBrowseForm browse(*cfg_, this);
  // The browser's constructor has already shown why the nodelist could not be opened, so no second
  // message is needed.
  if (!browse.Opened()) return false;
  // Must come before Run, which searches for whatever the field holds when the form is shown.
  browse.eSearch->setText(Cp1252ToQString(Text));
  if (browse.Run() != QDialog::Accepted) return false;
  std::string address, description;
  model_.Picked(browse.Selected(), address, description);
  eAddress->setText(Cp1252ToQString(address));
  lAddress->setText(Cp1252ToQString(description));
  return true;
}

bool TManualPollForm::LoadPendingFiles() {
  // The model works on copies and takes an empty one as leave to load the file.
  std::string req = QStringToCp1252(meRequest->toPlainText());
  std::string fat = QStringToCp1252(meSendFiles->toPlainText());
  std::string error;
  const bool loaded = model_.LoadPendingFiles(req, fat, error);
  // Shown even when the other list was loaded; that list is still put into its memo below.
  if (!error.empty()) ShowMessage(error);
  if (loaded) {
    // Only an empty memo is written. Setting the operator's own text again would reset the cursor
    // and undo history, and pass it through the code page conversion.
    if (meRequest->toPlainText().isEmpty()) meRequest->setPlainText(Cp1252ToQString(req));
    if (meSendFiles->toPlainText().isEmpty()) meSendFiles->setPlainText(Cp1252ToQString(fat));
  }
  return loaded;
}

void TManualPollForm::bBrowseFilesClick() {
  QFileDialog dlg(this, "Select File to Send");
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setNameFilters({"All Files (*)", "ZIP files (*.ZIP *.zip)"});
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  if (ExecModal(dlg, "Select File to Send", "", {{"Open", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 1) !=
      QDialog::Accepted)
    return;
  const QStringList files = dlg.selectedFiles();
  // Appends a line, so repeated picks build a list with one file per line.
  if (!files.isEmpty()) meSendFiles->appendPlainText(files.front());
}

bool TManualPollForm::FormCloseQuery() {
  // Only the text itself is judged here: no lookup is run, and an earlier one need not have
  // succeeded.
  if (TManualPollModel::OkAllowed(QStringToCp1252(eAddress->text()))) return !RefuseAddress();
  eAddress->setFocus();
  QApplication::beep();
  LogTestDialog("Manual Poll", "beep", "");
  return false;
}

void TManualPollForm::done(int Result) {
  // accept() and reject() both end in done(), so this one test covers the OK button and Enter,
  // while Cancel and Esc pass unchecked. Returning without QDialog::done leaves the dialog open.
  if (Result == QDialog::Accepted && !FormCloseQuery()) return;
  QDialog::done(Result);
}

int TManualPollForm::Run() {
  // The log shows the address polled: the field as answered, not as opened.
  return ExecModal(*this, "Manual Poll", [this] { return QStringToCp1252(eAddress->text()); },
                   {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
}

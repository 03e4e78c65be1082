/*
 * Lets the operator scroll and search a compiled nodelist and pick one entry. NlSearchFor turns
 * the typed text into an index and a key, TNLBrowser moves its grid cursor to that key, and
 * ShowCurrentNode reads the entry there into the selected record and the two label texts.
 * TNLBrowseForm forwards clicks and focus changes to the model, then copies its sort order and
 * labels back to the controls. Open has to succeed first: without it there is no grid, and the
 * form's search and show steps return at once. Callers read Selected() after Run returns Accepted.
 */
#include "controller/nlbrowse.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <system_error>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/strlib.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"

namespace {

// The columns of 15, 30, 30 and 35 and the three blanks between them make 113; the other 15 are
// padding.
constexpr int kRowWidth = 128;
const char* const kSearchFailed = "Search operation failed";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Makes the path absolute and tidies it as text only, without resolving symbolic links: with /kz
// as the current directory, "nl/../nodes" becomes "/kz/nodes/". The closing slash lets callers
// append a file name directly.
std::string FullDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path.empty() ? "." : path, ec);
  // When the absolute path cannot be formed, the path is used as given.
  if (ec) p = path;
  std::string s = p.lexically_normal().string();
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

std::optional<TNlSearch> NlSearchFor(const std::string& Text, const TFtnAddr& MainAddr) {
  if (Text.empty()) return std::nullopt;
  std::string text = Upper(Text);
  const char c = text[0];
  TNlSearch s;
  // The first character alone decides, so a name that starts with a digit is read as an address
  // and may be refused.
  if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '/' || c == ':') {
    s.KeyNr = kNlAddrIndex;
    // A node, net/node or net of the main address's zone and net, or a whole
    // address; ZONE:NET looks from the first node of that net.
    const TDefaultAddrScope scope(MainAddr.zone, MainAddr.net);
    // scope is not named again: it supplies the main address's zone and net to ReadFtnAddr, so it
    // must stand before the call and live through it.
    TAddrReading r;
    if (!ReadFtnAddr(text, TAddrForm::Search, r)) {
      // The key stays empty here, so callers must test Refused before they use Key. This differs
      // from nullopt, which means there was nothing to search for.
      s.Refused = r.Why;
      return s;
    }
    const TFtnAddr a = r.Addr.address;
    s.Key = NlAddrKey(a.zone, a.net, a.node, a.point);
    // Cuts the node and point off the key. The shorter key sorts before the full keys that begin
    // with it, so a search for the first key at or after it lands on the first entry of that net.
    if (!r.NodeGiven) s.Key.resize(4);
  } else {
    s.KeyNr = kNlSysopIndex;
    s.Key = NlSysopKey(text);
  }
  return s;
}

// Zone 1, net 110, node 2 gives "1:110/2", and with point 5 "1:110/2.5".
std::string NlEntryAddress(const TNodelistRec& e) {
  std::string a = std::to_string(e.Zone) + ":" + std::to_string(e.Net) + "/" + std::to_string(e.Node);
  if (e.Point != 0) a += "." + std::to_string(e.Point);
  return a;
}

std::string NlBrowseHeader() {
  const std::string h = StrPad("Node Address", 15) + " " + StrPad("Sysop Name", 30) + " " + StrPad("Location", 30) +
                        " " + StrPad("System Name", 35);
  return StrPad(h.substr(0, kRowWidth), kRowWidth);
}

// The widths must stay the same as in NlBrowseHeader, or the columns no longer stand under their
// titles.
std::string NlBrowseRow(const TNodelistRec& e) {
  const std::string r = StrPad(NlEntryAddress(e), 15) + " " + StrPad(e.Sysop.view(), 30) + " " +
                        StrPad(e.Location.view(), 30) + " " + StrPad(e.SystemName.view(), 35);
  return StrPad(r.substr(0, std::min<size_t>(r.size(), kRowWidth)), kRowWidth);
}

std::string NlBrowseLabel1(const TNodelistRec& e) {
  return e.Sysop.str() + ",  " + NlEntryAddress(e) + ",  " + e.Phone.str();
}

std::string NlBrowseLabel2(const TNodelistRec& e) { return e.SystemName.str() + ",  " + e.Location.str(); }

// ---- TNLBrowser ----

TNLBrowser::TNLBrowser(const TKZConfig& Cfg, int Rows) : cfg_(Cfg), rows_(Rows) {}

TNLBrowser::~TNLBrowser() {
  // The grid holds a plain pointer to the database, so it has to go first.
  browser_.reset();
  db_.reset();
}

bool TNLBrowser::Open() {
  opened_ = false;
  dir_ = FullDir(cfg_.NodeListPath.str());
  std::error_code ec;
  // Tested before the database is opened, so that a missing nodelist gets advice to run the
  // compiler instead of an ISAM error text.
  if (!std::filesystem::is_regular_file(dir_ + "KZNLDAT.DAT", ec)) {
    message_ = "Nodelist in directory \"" + dir_ + "\" Not Found. Run KZ Nodelist Compiler.";
    return false;
  }
  db_ = std::make_unique<TNLbase>(dir_, false, DbSaveMode, DbNetMode);
  if (!db_->IsOpen || db_->CreateFailed) {
    // The message takes IsamError before the failed database object is released.
    message_ = IsamErrorText(IsamError) + "\nNodelist Path: " + dir_;
    db_.reset();
    return false;
  }
  // The grid starts in address order and calls back into this object for each row text, so the
  // object must stay at its address while the grid exists.
  browser_ = std::make_unique<TIsamBrowser>(db_.get(), kNlAddrIndex, rows_,
                                            [this](int32_t ref) { return BuildRow(ref); });
  opened_ = true;
  return true;
}

// Failures come back as the row's text, so an unreadable entry shows up in the list and the rest
// can still be browsed.
std::string TNLBrowser::BuildRow(int32_t Ref) {
  if (!opened_) return "Database Not Open";
  TNodelistRec e;
  const uint16_t err = db_->ReadNodeData(static_cast<uint32_t>(Ref), e);
  if (err != 0) return "Nodelist entry at " + std::to_string(Ref) + " unreadable, error " + std::to_string(err);
  return NlBrowseRow(e);
}

bool TNLBrowser::Show(const std::string& Search) {
  if (!opened_) return false;
  message_.clear();
  // Starting from the first row gives the cursor a place even when Search is empty.
  browser_->First();
  if (!browser_->Error().empty()) {
    message_ = "Error with SetAndUpdateBrowserScreen. " + browser_->Error();
    return false;
  }
  if (!Search.empty() && !SearchNodelist(Search)) return false;
  // The result is not passed on, so an empty nodelist still counts as shown.
  ShowCurrentNode();
  return true;
}

// An index without keys would give an empty list, so sorting by it is not offered.
bool TNLBrowser::SortSysopEnabled() { return opened_ && IsamUsedKeys(db_->FileBlock, kNlSysopIndex) > 0; }

bool TNLBrowser::SetSort(int32_t KeyNr) {
  if (!opened_) return false;
  browser_->SetIndex(KeyNr);
  // The labels follow the cursor even when the index change left an error; the return value
  // reports that error.
  ShowCurrentNode();
  return browser_->Error().empty();
}

// Does not test for an open database: the caller must have done so, as SearchNodelist does.
bool TNLBrowser::FindNodeKey(int32_t KeyNr, const std::string& Key) {
  if (browser_->Index() != KeyNr) browser_->SetIndex(KeyNr);
  return browser_->SetAtKey(Key);
}

bool TNLBrowser::SearchNodelist(const std::string& Text) {
  if (!opened_) return false;
  const auto s = NlSearchFor(Text, cfg_.MainAddr.address);
  // An empty text is a success that moves nothing.
  if (!s) return true;
  if (!s->Refused.empty()) {
    message_ = s->Refused;
    return false;
  }
  // The search accepts the next key when there is no equal one, so success can land on a neighbour
  // of the entry asked for. The index may have been switched even when this fails.
  if (!FindNodeKey(s->KeyNr, s->Key)) {
    message_ = browser_->Error().empty() ? kSearchFailed : std::string(kSearchFailed) + ": " + browser_->Error();
    return false;
  }
  ShowCurrentNode();
  return true;
}

// An empty list returns false and leaves the selected entry and labels as they were; a read error
// puts its text in the first label. Callers must not use Selected() after false.
bool TNLBrowser::ShowCurrentNode() {
  if (!opened_ || browser_->Empty()) return false;
  const uint16_t err = db_->ReadNodeData(static_cast<uint32_t>(browser_->Current().Ref), selected_);
  if (err != 0) {
    label1_ = "Nodelist entry unreadable, error " + std::to_string(err);
    label2_.clear();
    return false;
  }
  label1_ = NlBrowseLabel1(selected_);
  label2_ = NlBrowseLabel2(selected_);
  return true;
}

// ---- TNLBrowseForm ----

namespace {
// Leaving the search field runs the search.
class TSearchEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  std::function<void()> OnExit;

 protected:
  void focusOutEvent(QFocusEvent* e) override {
    QLineEdit::focusOutEvent(e);
    // Called for every focus reason, even a switch to another window; eSearchExit ignores the call
    // unless the text was edited since the last search.
    if (OnExit) OnExit();
  }
};
}  // namespace

TNLBrowseForm::TNLBrowseForm(const TKZConfig& Cfg, QWidget* Parent) : QDialog(Parent), model_(Cfg) {
  setWindowTitle("Nodelist Browser");
  setObjectName("NLBrowseForm");
  Place = new TFormPlaceKeeper(this, kNlBrowsePlace);
  auto* search = new TSearchEdit(this);
  eSearch = search;
  eSearch->setObjectName("eSearch");
  eSearch->setMaxLength(30);
  eSearch->setToolTip("Enter Sysop name or Address to find in nodelist");
  rbSortSysop = new QRadioButton("Sort by &Sysop", this);
  rbSortNode = new QRadioButton("Sort by &Node", this);
  rbSortNode->setChecked(true);
  Button1 = new QPushButton("Search", this);
  bOK = new QPushButton("OK", this);
  bCancel = new QPushButton("Cancel", this);
  bHelp = new QPushButton("Help", this);
  Label1 = new QLabel(this);
  Label2 = new QLabel(this);
  bOK->setDefault(true);

  // On failure Browser stays null, which is why the layout and the sort buttons test it before
  // use.
  if (!model_.Open()) {
    ShowMessage(model_.Message());
  } else {
    Browser = new TIsamBrowserView(model_.Grid(), this);
    Browser->SetHeader(NlBrowseHeader());
    Browser->setMinimumSize(760, 300);
    connect(Browser, &TIsamBrowserView::RowChanged, this, [this] { BrowserRowChanged(); });
    connect(Browser, &TIsamBrowserView::Chosen, this, [this] { bOKClick(); });
  }

  auto* top = new QHBoxLayout;
  top->addWidget(rbSortNode);
  top->addWidget(rbSortSysop);
  top->addStretch();
  top->addWidget(eSearch);
  top->addWidget(Button1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  buttons->addWidget(bHelp);
  auto* lay = new QVBoxLayout(this);
  lay->addLayout(top);
  if (Browser) lay->addWidget(Browser, 1);
  lay->addWidget(Label1);
  lay->addWidget(Label2);
  lay->addLayout(buttons);

  // Upper case, typed or put there by a caller; only typing counts as a change.
  connect(eSearch, &QLineEdit::textChanged, this, [this](const QString& t) {
    const QString up = t.toUpper();
    if (up != t) {
      const int pos = eSearch->cursorPosition();
      // setText fires textChanged again, but the text is then upper case and the nested call does
      // nothing. It also moves the cursor to the end, hence the saved position.
      eSearch->setText(up);
      eSearch->setCursorPosition(pos);
    }
  });
  connect(eSearch, &QLineEdit::textEdited, this, [this] { searchModified_ = true; });
  search->OnExit = [this] { eSearchExit(); };
  // Clicking the button may first take the focus from the field and so run the search; the click
  // then finds searchModified_ cleared and does not repeat it.
  connect(Button1, &QPushButton::clicked, this, [this] { eSearchExit(); });
  // clicked fires for the operator's own clicks but not for setChecked, so SyncRadios can set the
  // buttons without sorting again.
  connect(rbSortNode, &QRadioButton::clicked, this, [this] {
    model_.SetSort(kNlAddrIndex);
    if (Browser) Browser->Refresh();
    BrowserRowChanged();
  });
  connect(rbSortSysop, &QRadioButton::clicked, this, [this] {
    model_.SetSort(kNlSysopIndex);
    if (Browser) Browser->Refresh();
    BrowserRowChanged();
  });
  connect(bOK, &QPushButton::clicked, this, [this] { bOKClick(); });
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(bHelp, &QPushButton::clicked, this, [this] { bHelpClick(); });
}

void TNLBrowseForm::bHelpClick() { ShowHelp(HelpFile, kNlBrowseHelp); }

// F1 is the form's help.
void TNLBrowseForm::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_F1) {
    bHelpClick();
    return;
  }
  QDialog::keyPressEvent(Event);
}

// A search can switch the index, so the buttons are set from the model. Qt ignores unchecking the
// checked button of an exclusive pair; checking the other one is what clears it, so the order of
// these two lines does not matter.
void TNLBrowseForm::SyncRadios() {
  rbSortNode->setChecked(model_.Sort() == kNlAddrIndex);
  rbSortSysop->setChecked(model_.Sort() == kNlSysopIndex);
}

void TNLBrowseForm::FormShow() {
  if (!Opened()) return;
  if (!model_.Show(QStringToCp1252(eSearch->text()))) ShowMessage(model_.Message());
  // The text set by the caller has just been searched, so leaving the field unchanged must not
  // search again.
  searchModified_ = false;
  rbSortSysop->setEnabled(model_.SortSysopEnabled());
  SyncRadios();
  Browser->Refresh();
  BrowserRowChanged();
}

void TNLBrowseForm::eSearchExit() {
  const std::string text = QStringToCp1252(eSearch->text());
  if (!Opened() || text.empty() || !searchModified_) return;
  // Cleared before the message box opens: the box can take the focus from the field, and the
  // nested call must then find nothing to do.
  searchModified_ = false;
  if (!model_.SearchNodelist(text)) ShowMessage(model_.Message());
  SyncRadios();
  Browser->Refresh();
  BrowserRowChanged();
}

void TNLBrowseForm::BrowserRowChanged() {
  // The result can be ignored here because a read error is already in the label texts.
  model_.ShowCurrentNode();
  Label1->setText(Cp1252ToQString(model_.Label1()));
  Label2->setText(Cp1252ToQString(model_.Label2()));
}

void TNLBrowseForm::bOKClick() {
  // An entry that cannot be read keeps the form open.
  if (model_.ShowCurrentNode()) accept();
}

int TNLBrowseForm::Run() {
  // Comes before ExecModal so that the label text passed there already describes the entry found.
  FormShow();
  const int r = ExecModal(*this, "Nodelist Browser", model_.Label1(), {{"OK", Accepted}, {"Cancel", Rejected}}, 0);
  // Reads the entry under the cursor again, so Selected() is right even if the form was accepted
  // without going through bOKClick.
  if (r == Accepted) model_.ShowCurrentNode();
  return r;
}

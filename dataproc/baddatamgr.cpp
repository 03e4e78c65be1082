/*
 * Presents set-aside packets and TIC files on two tab pages where the operator can view, kill or
 * reprocess rows. Grid row r stands for mail_[r] or tics_[r], so after a change to either vector
 * the grid is filled again from it. Removing a mail row does not touch its log at once:
 * RewriteLogs writes the logs from mail_ when a tab change leaves the MAIL page or when done()
 * closes the dialog on it. That needs the marks_ taken by the same FillMail, which is why the two
 * are replaced together. ShowPage is expected before the dialog is shown.
 */
#include "dataproc/baddatamgr.h"

#include <sys/stat.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>
#include <set>

#include "ftn/kzquelib.h"
#include "gui/asklib.h"
#include "gui/colwidths.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "gui/testseams.h"

namespace {

// Each byte becomes one character, so any byte value can be shown. The length is passed along, so
// a NUL inside the text does not end it.
QString Q(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<int>(s.size())); }

// The columns of both pages: header, least width, and values at their widest.
const char* const kDate = "12/31/26 23:59";
const char* const kAddr = "2:2500/1234.12";
const std::vector<TColumnText>& MailColumns() {
  // The order of the columns must match BadMailRowTexts, since SetRows places the texts by
  // position.
  static const std::vector<TColumnText> cols = {{"FileName", {"DEADBEEF.BDM", "0000FFFF.SU0"}, 95},
                                                {"Process Date", {kDate}, 95},
                                                {"Orig Address", {kAddr, "n/a"}, 85},
                                                {"Dest Address", {kAddr, "n/a"}, 85},
                                                {"Description", {"UNSECURE: PKT ORIG ADDRESS"}, 200}};
  return cols;
}
const std::vector<TColumnText>& TicColumns() {
  static const std::vector<TColumnText> cols = {{"Tic FileName", {"TK123456.BDP"}, 100},
                                                {"Process Date", {kDate}, 100},
                                                {"Orig Address", {kAddr, "HATCH"}, 100},
                                                {"Attached File", {"NODEDIFF.Z45"}, 100},
                                                {"Comment", {"General TIC Processor Error"}, 200}};
  return cols;
}

QTableWidget* MakeGrid(QWidget* parent, const char* name, const std::vector<TColumnText>& cols) {
  auto* g = new QTableWidget(parent);
  g->setObjectName(name);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::ExtendedSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->setWordWrap(false);
  g->verticalHeader()->hide();
  g->verticalHeader()->setDefaultSectionSize(g->fontMetrics().height() + 6);
  // The columns must exist before FitColumnsToText can set their widths.
  g->setColumnCount(static_cast<int>(cols.size()));
  FitColumnsToText(g, cols);
  g->horizontalHeader()->setStretchLastSection(true);
  g->setRowCount(1);
  return g;
}

int ColumnsWidth(const QTableWidget* g) {
  int w = 0;
  for (int c = 0; c < g->columnCount(); ++c) w += g->columnWidth(c);
  return w;
}

void SetRows(QTableWidget* g, const std::vector<std::vector<std::string>>& rows) {
  g->clearContents();
  // An empty list still shows one blank row. The grid can therefore have a current row with no
  // entry behind it, which is why the click handlers compare the row with the size of their
  // vector.
  g->setRowCount(std::max<int>(1, static_cast<int>(rows.size())));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    for (int c = 0; c < static_cast<int>(rows[r].size()); ++c) g->setItem(r, c, new QTableWidgetItem(Q(rows[r][c])));
  if (!rows.empty()) g->selectRow(0);
}

}  // namespace

TBadDetailsForm::TBadDetailsForm(const std::string& caption, const std::vector<std::string>& lines, QWidget* parent)
    : QDialog(parent), caption_(caption), lines_(lines) {
  setObjectName("BadDetailsForm");
  setWindowTitle(Q(caption));
  auto* lay = new QVBoxLayout(this);
  auto* list = new QListWidget(this);
  for (const auto& l : lines) list->addItem(Q(l));
  lay->addWidget(list);
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* ok = new QPushButton("OK", this);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  row->addWidget(ok);
  auto* save = new QPushButton("Save", this);
  save->setObjectName("bSave");
  save->setToolTip("Save to text file");
  connect(save, &QPushButton::clicked, this, &TBadDetailsForm::SaveClick);
  row->addWidget(save);
  lay->addLayout(row);
  resize(520, 360);
}

// The leading :: calls the global function; without it the method would call itself without end.
bool TBadDetailsForm::AskYesNo(const std::string& text) { return ::AskYesNo(text); }
void TBadDetailsForm::ShowMessage(const std::string& text) { ::ShowMessage(text); }

void TBadDetailsForm::SaveClick() {
  // SaveTo joins the directory and the file name directly, so the directory has to end in a
  // separator.
  const std::string dir = saveDir_.empty() ? std::string("./") : saveDir_;
  struct stat st;
  bool append = false;
  // The question comes up only when the file exists, and a "no" replaces its contents.
  if (::stat((dir + "PKTINFO.TXT").c_str(), &st) == 0) append = AskYesNo("File PKTINFO.TXT Exist. Append?");
  std::string error;
  if (!SaveTo(dir, append, error)) {
    ShowMessage(error);
    return;
  }
  ShowMessage("Details saved in PKTINFO.TXT");
}

bool TBadDetailsForm::SaveTo(const std::string& dir, bool append, std::string& error) const {
  const std::string path = dir + "PKTINFO.TXT";
  std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "Cannot write " + path;
    return false;
  }
  // A stream opened for appending may report position 0 until something is written. Moving to the
  // end first lets tellp tell whether the file holds text, so an empty file gets no separator
  // line.
  out.seekp(0, std::ios::end);
  if (append && out.tellp() > 0) out << "\r\n-----------------\r\n\r\n";
  out << caption_ << "\r\n";
  for (const auto& l : lines_) out << l << "\r\n";
  // Flushing before the check brings out write errors, such as a full disk, while they can still
  // be reported.
  out.flush();
  if (!out) {
    error = "Cannot write " + path;
    return false;
  }
  return true;
}

TBadDataMgrForm::TBadDataMgrForm(TBadDirs dirs, TReprocessHooks hooks, QWidget* parent)
    : QDialog(parent), dirs_(std::move(dirs)), hooks_(std::move(hooks)) {
  setObjectName("BadDataMgrForm");
  setWindowTitle("Bad Data Manager");
  auto* top = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  top->addWidget(pages_);
  // Builds one page and stores its grid through the reference, so mailGrid_ and ticGrid_ are set
  // only after their calls below.
  auto makePage = [&](QTableWidget*& grid, const char* gridName, const std::vector<TColumnText>& cols,
                      const char* caption, const char* details, const char* kill, const char* reprocess,
                      const char* reprocessText) {
    auto* page = new QWidget;
    auto* lay = new QVBoxLayout(page);
    grid = MakeGrid(page, gridName, cols);
    lay->addWidget(grid);
    auto* row = new QHBoxLayout;
    auto add = [&](const char* name, const char* text) {
      auto* b = new QPushButton(text, page);
      b->setObjectName(name);
      row->addWidget(b);
      return b;
    };
    // Both pages share the same three slots, which ask pages_ for the current index to know which
    // list is meant.
    connect(add(details, "&Details"), &QPushButton::clicked, this, &TBadDataMgrForm::DetailsClick);
    connect(add(kill, "&Kill"), &QPushButton::clicked, this, &TBadDataMgrForm::KillClick);
    connect(add(reprocess, reprocessText), &QPushButton::clicked, this, &TBadDataMgrForm::ReprocessClick);
    row->addStretch();
    lay->addLayout(row);
    pages_->addTab(page, caption);
  };
  makePage(mailGrid_, "BadMailGrid", MailColumns(), "MAIL", "bMailDetails", "bMailKIll", "bMailReprocess",
           "&Reprocess");
  makePage(ticGrid_, "BadTicGrid", TicColumns(), "TICS", "bTicDetails", "bTicKill", "bTicReprocess", "Re&process");
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  auto* ok = new QPushButton("OK", this);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  bottom->addWidget(ok);
  auto* help = new QPushButton("&Help", this);
  help->setObjectName("bHelp");
  connect(help, &QPushButton::clicked, this, &TBadDataMgrForm::HelpClick);
  setProperty("HelpContext", kHelpContext);
  connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, this, &TBadDataMgrForm::HelpClick);
  bottom->addWidget(help);
  connect(mailGrid_, &QTableWidget::cellDoubleClicked, this, [this](int row, int column) {
    // DetailsClick works on the current row, so the clicked cell is made current first.
    mailGrid_->setCurrentCell(row, column);
    DetailsClick();
  });
  top->addLayout(bottom);
  // Connected after both pages are added, because adding the first tab already emits
  // currentChanged. Connected earlier, it would fill the page during construction and set page_,
  // and showEvent could no longer tell that no page was chosen.
  connect(pages_, &QTabWidget::currentChanged, this, [this](int page) {
    // page_ still holds the page being left. The logs must be written before FillMail can replace
    // mail_ and marks_, or the removed rows would come back from the old logs.
    if (page_ == 0 && page != 0) RewriteLogs();
    page_ = page;
    if (page == 0) FillMail();
    else FillTics();
  });
  resize(640, 400);
  place_ = new TFormPlaceKeeper(this, kBadDataMgrPlace);
  new TColumnWidthKeeper(this, kBadDataMgrPlace, {mailGrid_, ticGrid_});
}

TBadDataMgrForm::~TBadDataMgrForm() = default;

void TBadDataMgrForm::ShowMessage(const std::string& text) { ::ShowMessage(text); }

void TBadDataMgrForm::ShowDetails(const std::string& caption, const std::vector<std::string>& lines) {
  TBadDetailsForm details(caption, lines, this);
  ExecModal(details, caption, "", {{"OK", QDialog::Accepted}}, 0);
}

void TBadDataMgrForm::ShowHelpContext(int context) { ShowHelp("KZECHO.HLP", context); }
void TBadDataMgrForm::HelpClick() { ShowHelpContext(kHelpContext); }

void TBadDataMgrForm::showEvent(QShowEvent* event) {
  // A negative page_ means that ShowPage was not called; the dialog reports it and falls back to
  // the MAIL page.
  if (page_ < 0) {
    ShowMessage("Internal Error: No Starting Panel Defined");
    ShowPage(0);
  }
  QDialog::showEvent(event);
  // showEvent runs again whenever the dialog is shown again, and the flag keeps a width the user
  // has since chosen.
  if (!widened_) {
    // The first time, without a place of its own: wide enough for the columns of the
    // wider page, within the screen.
    widened_ = true;
    if (!place_->Stored())
      WidenFormForColumns(this, page_ == 1 ? ticGrid_ : mailGrid_,
                          std::max(ColumnsWidth(mailGrid_), ColumnsWidth(ticGrid_)));
  }
}

void TBadDataMgrForm::DetailsClick() {
  if (pages_->currentIndex() == 0) {
    const int r = mailGrid_->currentRow();
    if (r < 0 || r >= static_cast<int>(mail_.size())) return;
    std::string caption;
    std::vector<std::string> lines;
    // When BadMailDetails returns false there is nothing to show, and the click has no visible
    // effect.
    if (BadMailDetails(dirs_, mail_[r], caption, lines)) ShowDetails(caption, lines);
    return;
  }
  const int r = ticGrid_->currentRow();
  if (r < 0 || r >= static_cast<int>(tics_.size())) return;
  ShowDetails("Detail TIC Information: " + tics_[r].Comment, TicDetails());
}

void TBadDataMgrForm::ShowPage(int page) {
  {
    // Without the blocker, a change of tab would run the currentChanged handler and fill the page
    // twice. The fill cannot be left to that signal either, since it is not emitted when the tab
    // is already current.
    const QSignalBlocker block(pages_);
    pages_->setCurrentIndex(page);
  }
  page_ = page;
  if (page == 0) FillMail();
  else FillTics();
}

void TBadDataMgrForm::FillMail() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The rows and the log lengths come from one read. RewriteLogs relies on them as a pair: lines
  // before a mark are represented by rows, and bytes after it are new.
  mail_ = FillBadMail(dirs_, marks_);
  QApplication::restoreOverrideCursor();
  mailFilled_ = true;
  std::vector<std::vector<std::string>> rows;
  for (const auto& m : mail_) rows.push_back(BadMailRowTexts(m));
  SetRows(mailGrid_, rows);
}

// TIC rows come straight from the directory and have no log, so nothing is written back for them.
void TBadDataMgrForm::FillTics() {
  tics_ = FillBadTics(dirs_);
  std::vector<std::vector<std::string>> rows;
  for (const auto& t : tics_) rows.push_back(BadTicRowTexts(t));
  SetRows(ticGrid_, rows);
}

// The selection model gives rows in the order they were selected. The set sorts them upward, which
// the reverse loops of the callers depend on.
std::vector<int> TBadDataMgrForm::SelectedRows(QTableWidget* grid) const {
  std::set<int> rows;
  for (const auto& index : grid->selectionModel()->selectedRows()) rows.insert(index.row());
  return {rows.begin(), rows.end()};
}

void TBadDataMgrForm::KillClick() {
  const bool mail = pages_->currentIndex() == 0;
  QTableWidget* grid = mail ? mailGrid_ : ticGrid_;
  std::vector<int> rows = SelectedRows(grid);
  std::string error;
  // Runs from the bottom up so that erasing does not shift the rows still to come: with 1 and 3
  // selected, 3 goes first and 1 keeps its place.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const int r = *it;
    if (mail && r < static_cast<int>(mail_.size())) {
      if (!KillBadFile(BadMailDirOf(dirs_, mail_[r].Description), mail_[r].FileName, error)) {
        ShowMessage(error);
        // A file that could not be deleted keeps its row, and with it its log line.
        continue;
      }
      // Dropping the entry is also what removes its line from the log at the next RewriteLogs.
      mail_.erase(mail_.begin() + r);
    } else if (!mail && r < static_cast<int>(tics_.size())) {
      if (!KillBadFile(dirs_.BadTic, tics_[r].TicName, error)) {
        ShowMessage(error);
        continue;
      }
      tics_.erase(tics_.begin() + r);
    }
  }
  std::vector<std::vector<std::string>> texts;
  if (mail) {
    for (const auto& m : mail_) texts.push_back(BadMailRowTexts(m));
  } else {
    for (const auto& t : tics_) texts.push_back(BadTicRowTexts(t));
  }
  // The grid is filled from memory, not from disk, so marks_ still fits mail_.
  SetRows(grid, texts);
}

void TBadDataMgrForm::ReprocessClick() {
  const bool mail = pages_->currentIndex() == 0;
  QTableWidget* grid = mail ? mailGrid_ : ticGrid_;
  std::vector<int> rows = SelectedRows(grid);
  std::vector<int> moved;
  // Goes from top to bottom so that messages appear in the order of the list. Nothing is erased
  // yet, so the indexes stay valid.
  for (int r : rows) {
    std::string message;
    bool ok = false;
    if (mail && r < static_cast<int>(mail_.size())) ok = ReprocessBadMail(dirs_, mail_[r], hooks_, message);
    else if (!mail && r < static_cast<int>(tics_.size())) ok = ReprocessBadTic(dirs_, tics_[r], message);
    // A message does not mean failure: a successful move also says which option to run next.
    if (!message.empty()) ShowMessage(message);
    if (ok) moved.push_back(r);
  }
  // Erased in reverse for the same reason as in KillClick.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (mail) mail_.erase(mail_.begin() + *it);
    else tics_.erase(tics_.begin() + *it);
  }
  std::vector<std::vector<std::string>> texts;
  if (mail) {
    for (const auto& m : mail_) texts.push_back(BadMailRowTexts(m));
  } else {
    for (const auto& t : tics_) texts.push_back(BadTicRowTexts(t));
  }
  SetRows(grid, texts);
}

std::vector<std::string> TBadDataMgrForm::TicDetails() const {
  std::vector<std::string> lines;
  const int r = ticGrid_->currentRow();
  if (r < 0 || r >= static_cast<int>(tics_.size()) || !IsBareFileName(tics_[r].TicName)) return lines;
  // If the file cannot be opened, the first getline fails and the listing is empty.
  std::ifstream in(dirs_.BadTic + tics_[r].TicName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode leaves the CR of a CRLF ending in the line, so it is taken off here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void TBadDataMgrForm::RewriteLogs() {
  // One fill allows one rewrite. A second run would measure the new log against the old length and
  // could take the wrong bytes for appended lines.
  if (!mailFilled_) return;
  std::string error;
  if (!RewriteBadLogs(dirs_, mail_, marks_, error)) ShowMessage(error);
  // What was written is the new base for appended lines.
  mailFilled_ = false;
}

void TBadDataMgrForm::done(int result) {
  // accept() and reject() both end in done(), so OK, Escape and closing the window pass through
  // here. On the TICS page the tab change has already written the logs.
  if (page_ == 0) RewriteLogs();
  QDialog::done(result);
}

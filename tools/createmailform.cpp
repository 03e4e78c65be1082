/*
 * Runs the dialog that settles what kind of message to write and where it goes. Prepare sets the
 * kind and the current conference, and LoadConferences fills the model and then refreshes the
 * grid, which selects that conference. The grid holds no data of its own: it reads the model
 * through Cell, so a change to the model has to be followed by a call that tells the grid model.
 * After the dialog closes, the caller reads the choices and WriteMultiPostFile turns the tags into
 * the file of target conferences.
 */
#include "tools/createmailform.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "hostclient/qosrvdata.h"
#include "tools/confnames.h"
#include "tools/toolforms.h"
#include "tools/toolgrid.h"

void TCreateMailModel::Load() {
  // Every group the user sees, so a conference of a second group can be tagged too.
  TEventPump pump([] { QApplication::processEvents(); }, 0);
  // The list is gathered completely before Set replaces the entries, so events processed by the
  // pump meanwhile still find the old list whole.
  Set(EffectiveConferences(&pump));
}

void TCreateMailModel::Set(std::vector<int32_t> conferences) {
  entries_.clear();
  for (size_t i = 0; i < conferences.size(); ++i)
    entries_.push_back({static_cast<int32_t>(i + 1), conferences[i], false});
}

int TCreateMailModel::RowOf(int32_t conference) const {
  // The answer is an index from 0, not the entry's Row: with conferences 3 and 8, conference 8
  // gives 1 while its Row is 2.
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].Conference == conference) return static_cast<int>(i);
  return -1;
}

void TCreateMailModel::Toggle(int row) {
  if (row >= 0 && row < Count()) entries_[static_cast<size_t>(row)].Tag = !entries_[static_cast<size_t>(row)].Tag;
}

void TCreateMailModel::ClearTags() {
  for (Entry& e : entries_) e.Tag = false;
}

std::vector<int32_t> TCreateMailModel::Tagged() const {
  // The order matters to the caller: the first tagged conference becomes the one the message is
  // written for.
  std::vector<int32_t> out;
  for (const Entry& e : entries_)
    if (e.Tag) out.push_back(e.Conference);
  return out;
}

TCreateMailForm::TCreateMailForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Create Message");
  setObjectName("CreateMailForm");
  setProperty("HelpContext", kHelpContext);
  PageControl = new QTabWidget(this);
  PageControl->setObjectName("PageControl");

  auto* typePage = new QWidget;
  auto* typeBox = new QGroupBox("Message Type", typePage);
  rbNew = new QRadioButton("&New Message", typeBox);
  rbReply = new QRadioButton("Reply to &Author", typeBox);
  rbReplyOther = new QRadioButton("Reply to &TO: person", typeBox);
  rbForward = new QRadioButton("&Forward message", typeBox);
  auto* tl = new QVBoxLayout(typeBox);
  for (QRadioButton* b : {rbNew, rbReply, rbReplyOther, rbForward}) {
    tl->addWidget(b);
    // Switching kinds makes two buttons toggle, one off and one on; reacting only to the one
    // turned on runs KindChanged once.
    connect(b, &QRadioButton::toggled, this, [this](bool on) {
      if (on) KindChanged();
    });
  }
  // Qt makes radio buttons exclusive among those with the same parent, so the separate group boxes
  // keep the kind and the reply option independent.
  auto* replyBox = new QGroupBox("Reply Options", typePage);
  rbReplyQuote = new QRadioButton("Quote Reply", replyBox);
  rbReplyTextAdd = new QRadioButton("Add Original Text", replyBox);
  rbNoReplyText = new QRadioButton("No Reply Text", replyBox);
  cbIncKludge = new QCheckBox("Include Fidonet Kludges", replyBox);
  auto* rl = new QVBoxLayout(replyBox);
  for (QWidget* w : std::initializer_list<QWidget*>{rbReplyQuote, rbReplyTextAdd, rbNoReplyText, cbIncKludge})
    rl->addWidget(w);
  auto* pl = new QHBoxLayout(typePage);
  pl->addWidget(typeBox);
  pl->addWidget(replyBox);
  PageControl->addTab(typePage, "Message Type");

  ForumGrid = new TToolGrid;
  ForumGrid->setObjectName("ForumGrid");
  gridModel_ = new TToolGridModel(
      {"#", "TAG", "Conference"}, [this] { return model_.Count(); },
      [this](int r, int c, int role) { return Cell(r, c, role); }, this);
  ForumGrid->setModel(gridModel_);
  ForumGrid->KeyHook = [this](QKeyEvent* e) {
    // Return and Enter tag the current row just as Space does, although OK is the dialog's default
    // button.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
      ToggleRow(ForumGrid->CurrentRow());
      return true;
    }
    return false;
  };
  connect(ForumGrid, &QAbstractItemView::doubleClicked, this, [this] { ToggleRow(ForumGrid->CurrentRow()); });
  ForumGrid->setColumnWidth(0, 38);
  ForumGrid->setColumnWidth(1, 40);
  PageControl->addTab(ForumGrid, "Forums");

  bOK = new QPushButton("OK", this);
  bCancel = new QPushButton("Cancel", this);
  bHelp = new QPushButton("Help", this);
  bClearTags = new QPushButton("&Clear Tags", this);
  bOK->setDefault(true);
  connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(bHelp, &QPushButton::clicked, this, [] { ShowHelp(kToolsHelpFile, kHelpContext); });
  connect(bClearTags, &QPushButton::clicked, this, [this] { bClearTagsClick(); });
  connect(PageControl, &QTabWidget::currentChanged, this,
          [this](int page) { bClearTags->setVisible(page == 1); });
  // The pages were added before the signal was connected, so nothing has reported the first page
  // yet and the button is hidden here by hand.
  bClearTags->setVisible(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(bClearTags);
  buttons->addStretch(1);
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  buttons->addWidget(bHelp);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(4, 4, 4, 4);
  l->addWidget(PageControl, 1);
  l->addLayout(buttons);
  InstallHelpKey(this, kToolsHelpFile);
  resize(480, 320);
}

void TCreateMailForm::Prepare(bool isNew, bool reply, bool forward, int32_t currentConf) {
  current_ = currentConf;
  // Forward wins over reply, and reply over new, when several are passed as true.
  if (forward) rbForward->setChecked(true);
  else if (reply) rbReply->setChecked(true);
  else if (isNew) rbNew->setChecked(true);
  // Called directly because a button that was already checked emits no toggled signal, which would
  // leave the reply options unadjusted.
  KindChanged();
  PageControl->setCurrentIndex(0);
}

void TCreateMailForm::KindChanged() {
  // Only a reply quotes; the other kinds start without the original's lines.
  const bool replying = rbReply->isChecked() || rbReplyOther->isChecked();
  rbReplyQuote->setEnabled(replying);
  // Each switch to a reply kind selects quoting again, even when another reply option had been
  // picked before.
  rbReplyQuote->setChecked(replying);
  // Qt ignores the unchecking of the checked button in an exclusive group, so quoting only ends
  // when another button is checked. Add Original Text is left alone because it is also allowed for
  // a new or forwarded message.
  if (!replying && !rbReplyTextAdd->isChecked()) rbNoReplyText->setChecked(true);
}

void TCreateMailForm::LoadConferences() {
  model_.Load();
  Refresh();
}

void TCreateMailForm::Refresh() {
  // The reset comes first so that the grid knows the new rows before widths are measured and a row
  // is selected.
  gridModel_->Reset();
  // The conference numbers are shown whole, however many digits the host's
  // numbers have.
  QStringList numbers;
  for (int i = 0; i < model_.Count(); ++i) numbers.push_back(QString::number(model_.At(i).Conference));
  ForumGrid->setColumnWidth(0, std::max({38, HeaderTextWidth(ForumGrid->horizontalHeader(), 0),
                                         WidestCellWidth(ForumGrid, numbers)}));
  ForumGrid->FitLastColumn();
  const int row = model_.RowOf(current_);
  // A current conference that is not listed selects nothing here; SelectedConference can still
  // fall back to it.
  if (row >= 0) ForumGrid->SelectRow(row);
}

QVariant TCreateMailForm::Cell(int row, int column, int role) const {
  // At does not check its index, so the row has to be below the model's Count.
  const TCreateMailModel::Entry& e = model_.At(row);
  if (role == Qt::DisplayRole) {
    // The conference's number, as the join and search dialogs show it.
    if (column == 0) return QString::number(e.Conference);
    if (column == 1) return e.Tag ? QString(" X ") : QString("  ");
    TConfDesc desc{};
    // The name is asked of the host for each display request; a conference it does not describe
    // shows an empty cell.
    if (GetConfDesc(e.Conference, &desc) != 1) return {};
    return Cp1252ToQString(std::string(desc.Name, strnlen(desc.Name, sizeof desc.Name)));
  }
  if (role == Qt::FontRole && column == 1) {
    QFont f = ForumGrid->font();
    f.setBold(true);
    return f;
  }
  return {};
}

void TCreateMailForm::ToggleRow(int row) {
  model_.Toggle(row);
  gridModel_->RowChanged(row);
}

void TCreateMailForm::bClearTagsClick() {
  model_.ClearTags();
  // Tags may have changed in several rows, so the whole grid is reset instead of one row being
  // reported.
  gridModel_->Reset();
}

TCreateMailForm::Kind TCreateMailForm::ChosenKind() const {
  if (rbReply->isChecked()) return kReplyAuthor;
  if (rbReplyOther->isChecked()) return kReplyRecipient;
  if (rbForward->isChecked()) return kForward;
  // Also the answer when no kind button is checked.
  return kNew;
}

int TCreateMailForm::ReplyMode() const {
  if (rbReplyTextAdd->isChecked()) return 2;
  if (rbReplyQuote->isChecked()) return 1;
  return 0;
}

bool TCreateMailForm::IncludeKludges() const { return cbIncKludge->isChecked(); }

int32_t TCreateMailForm::SelectedConference() const {
  const int row = ForumGrid->CurrentRow();
  // Without a valid grid row the conference given to Prepare is used.
  return row >= 0 && row < model_.Count() ? model_.At(row).Conference : current_;
}

bool TCreateMailForm::WriteMultiPostFile(TMultiPostFile& file, TConfDesc& conf,
                                         const std::function<void(const std::string&, uint32_t)>& hostError) {
  // The leading :: reaches the free function, which the member of the same name hides inside the
  // class.
  return ::WriteMultiPostFile(
      file, model_.Tagged(), SelectedConference(),
      [](int32_t n, TConfDesc& d) { return GetConfDesc(n, &d) == 1; }, conf, hostError);
}

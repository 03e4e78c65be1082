/*
 * Builds the dialog in which a mail search is set up and moves the search options between it and
 * the caller's record. The caller fills the fields with SearchOptsToForm, sets the current
 * conference and shows the dialog, which then loads its conference list. The grid keeps no rows of
 * its own: it draws from list_ through Cell, so a change of tags has to be followed by a notice to
 * the grid model. After OK, FormToSearchOpts writes the fields back and settles the tags.
 */
#include "tools/searchoptions.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "tools/toolforms.h"
#include "tools/toolgrid.h"

namespace {

// Buttons get the ids 0, 1, 2 and so on in caption order, and those ids are stored as the option's
// value. In the direction box, "From Last Read (Backward)" is 2; reordering captions would change
// what a stored number means.
QButtonGroup* RadioGroup(QWidget* owner, QGroupBox* box, const std::vector<const char*>& captions) {
  auto* group = new QButtonGroup(owner);
  auto* l = new QVBoxLayout(box);
  int id = 0;
  for (const char* c : captions) {
    auto* r = new QRadioButton(c, box);
    group->addButton(r, id++);
    l->addWidget(r);
  }
  return group;
}

void Check(QButtonGroup* g, int id) {
  // An id without a button leaves the group as it was, so a stored value out of range checks
  // nothing.
  if (QAbstractButton* b = g->button(id)) b->setChecked(true);
}

}  // namespace

TSearchOptionsForm::TSearchOptionsForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Mail Search Options");
  setObjectName("SearchOptionsForm");
  setProperty("HelpContext", kHelpForm);
  PageControl = new QTabWidget(this);
  PageControl->setProperty("HelpContext", kHelpForm);

  OptionsPage = new QWidget;
  OptionsPage->setProperty("HelpContext", kHelpOptions);
  auto* form = new QFormLayout;
  auto edit = [this](const char* name) {
    auto* e = new QLineEdit(OptionsPage);
    e->setObjectName(name);
    return e;
  };
  eSrch = edit("eSrch");
  eFrom = edit("eFrom");
  eTo = edit("eTo");
  eSubj = edit("eSubj");
  eBody = edit("eBody");
  form->addRow("Easy Search (Fast)", eSrch);
  form->addRow("From:", eFrom);
  form->addRow("To:", eTo);
  form->addRow("Subject:", eSubj);
  form->addRow("Message Text:", eBody);
  cbBody = new QCheckBox("Also search message text", OptionsPage);
  cbSkipRead = new QCheckBox("Skip Already Read", OptionsPage);
  cbSkipYourMail = new QCheckBox("Skip Your Mail", OptionsPage);
  auto* dirBox = new QGroupBox("Direction", OptionsPage);
  rgDirection = RadioGroup(this, dirBox, {"Entire Conference", "From Last Read (Forward)", "From Last Read (Backward)"});
  auto* ol = new QVBoxLayout(OptionsPage);
  ol->addLayout(form);
  ol->addWidget(cbBody);
  auto* row = new QHBoxLayout;
  row->addWidget(dirBox);
  auto* skips = new QVBoxLayout;
  skips->addWidget(cbSkipRead);
  skips->addWidget(cbSkipYourMail);
  skips->addStretch(1);
  row->addLayout(skips);
  ol->addLayout(row);
  ol->addStretch(1);

  ConferencesPage = new QWidget;
  ConferencesPage->setProperty("HelpContext", kHelpConferences);
  ForumGrid = new TToolGrid(ConferencesPage);
  ForumGrid->setObjectName("ForumGrid");
  // The model asks list_ for the row count and the cells each time, so it must be told with Reset
  // or RowChanged whenever list_ changes.
  gridModel_ = new TToolGridModel(
      {"#", "Tag", "Conference Name"}, [this] { return list_.Count(); },
      [this](int r, int c, int role) { return Cell(r, c, role); }, this);
  ForumGrid->setModel(gridModel_);
  ForumGrid->horizontalHeader()->resizeSection(0, 35);
  ForumGrid->horizontalHeader()->resizeSection(1, 41);
  ForumGrid->KeyHook = [this](QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
      ToggleCurrent();
      return true;
    }
    return false;
  };
  connect(ForumGrid, &QAbstractItemView::doubleClicked, this, [this] { ForumGridDblClick(); });
  bSelAll = new QPushButton("Select All", ConferencesPage);
  bUnSelAll = new QPushButton("UnSelect All", ConferencesPage);
  connect(bSelAll, &QPushButton::clicked, this, [this] { bSelAllClick(); });
  connect(bUnSelAll, &QPushButton::clicked, this, [this] { bUnSelAllClick(); });
  auto* cl = new QVBoxLayout(ConferencesPage);
  cl->addWidget(ForumGrid, 1);
  auto* cb = new QHBoxLayout;
  cb->addWidget(bSelAll);
  cb->addWidget(bUnSelAll);
  cb->addStretch(1);
  cl->addLayout(cb);

  // Built although its tab is hidden: the action and the save name pass through these controls, so
  // they come back unchanged from SearchOptsToForm to FormToSearchOpts.
  ActionPage = new QWidget;
  auto* actBox = new QGroupBox("Result Action", ActionPage);
  ActionGroup =
      RadioGroup(this, actBox, {"&Read Mail", "Save in &Folder", "Save in &Text", "&Print Mail", "&Delete Mail"});
  eSaveName = new QLineEdit(ActionPage);
  eSaveName->setObjectName("eSaveName");
  auto* al = new QVBoxLayout(ActionPage);
  al->addWidget(actBox);
  al->addWidget(eSaveName);
  al->addStretch(1);

  PageControl->addTab(OptionsPage, "Search Options");
  PageControl->addTab(ConferencesPage, "Search Conferences");
  PageControl->addTab(ActionPage, "Result Action");
  // The action stays as the record has it: its page is not offered.
  PageControl->setTabVisible(2, false);
  PageControl->setCurrentIndex(0);

  bOK = new QPushButton("OK", this);
  bClose = new QPushButton("Close", this);
  bHelp = new QPushButton("Help", this);
  QHBoxLayout* buttons = ClosingButtons(this, bOK, bClose, bHelp, [this] { HelpClick(); });
  auto* l = new QVBoxLayout(this);
  l->addWidget(PageControl, 1);
  l->addLayout(buttons);
  InstallHelpKey(this, kToolsHelpFile);
  eSrch->setFocus();
  resize(460, 400);
}

QVariant TSearchOptionsForm::Cell(int row, int column, int role) {
  // There is no range check here; the row has to be below list_.Count(), the count the model was
  // given.
  const TSearchConfEntry& e = list_.Entries()[size_t(row)];
  if (role == Qt::DisplayRole) {
    if (column == 0) return QString::number(e.Conference);
    if (column == 1) return e.Tag ? QString(" X ") : QString("  ");
    std::optional<std::string> n = list_.Name(row);
    // A conference without a name shows an empty cell but can still be tagged by its number.
    return n ? Cp1252ToQString(*n) : QString();
  }
  if (role == Qt::FontRole && column == 1) {
    QFont f = ForumGrid->font();
    f.setBold(true);
    return f;
  }
  if (role == Qt::TextAlignmentRole && column < 2) return int(Qt::AlignCenter);
  return {};
}

void TSearchOptionsForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  FormShow();
}

// Filling waits until the dialog is shown because the current conference is set only after
// construction.
void TSearchOptionsForm::FormShow() {
  {
    TWaitCursor wait;
    TEventPump pump = WindowPump();
    list_.Fill(current_, &pump);
  }
  // The reset comes before SelectRow, so the grid knows the new rows when one of them is selected.
  gridModel_->Reset();
  const int at = list_.IndexOf(current_);
  // The index is negative when the current conference is not in the list; the grid's selection is
  // then left alone.
  if (at >= 0) ForumGrid->SelectRow(at);
  FormResize();
  PageControl->setCurrentWidget(OptionsPage);
  eSrch->setFocus();
}

void TSearchOptionsForm::FormResize() { ForumGrid->FitLastColumn(); }

void TSearchOptionsForm::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  FormResize();
}

void TSearchOptionsForm::HelpClick() {
  // Only two tabs can be reached, so whatever is not the conference page gets the options help.
  ShowHelp(kToolsHelpFile, PageControl->currentWidget() == ConferencesPage ? kHelpConferences : kHelpOptions);
}

void TSearchOptionsForm::ToggleCurrent() {
  const int r = ForumGrid->CurrentRow();
  if (r < 0) return;
  list_.Toggle(r);
  // One tag changed, so one row is redrawn; tagging or untagging all resets the whole model
  // instead.
  gridModel_->RowChanged(r);
}

void TSearchOptionsForm::ForumGridDblClick() { ToggleCurrent(); }

void TSearchOptionsForm::bSelAllClick() {
  list_.TagAll(true);
  gridModel_->Reset();
}

void TSearchOptionsForm::bUnSelAllClick() {
  list_.TagAll(false);
  gridModel_->Reset();
}

void SearchOptsToForm(TSearchOptionsForm& f, const TSearchOpts& o) {
  f.eSrch->setText(Cp1252ToQString(o.EasyText));
  f.eFrom->setText(Cp1252ToQString(o.FromText));
  f.eTo->setText(Cp1252ToQString(o.ToText));
  f.eSubj->setText(Cp1252ToQString(o.SubjectText));
  f.eBody->setText(Cp1252ToQString(o.BodyText));
  f.cbBody->setChecked(o.AlsoBody);
  Check(f.ActionGroup, o.Action);
  f.eSaveName->setText(Cp1252ToQString(o.SaveName));
  Check(f.rgDirection, o.Direction);
  f.cbSkipRead->setChecked(o.SkipRead);
  f.cbSkipYourMail->setChecked(o.SkipYourMail);
}

void FormToSearchOpts(TSearchOptionsForm& f, TSearchOpts& o) {
  o.EasyText = QStringToCp1252(f.eSrch->text());
  o.FromText = QStringToCp1252(f.eFrom->text());
  o.ToText = QStringToCp1252(f.eTo->text());
  o.SubjectText = QStringToCp1252(f.eSubj->text());
  o.BodyText = QStringToCp1252(f.eBody->text());
  o.AlsoBody = f.cbBody->isChecked();
  // checkedId is -1 when no button is checked, which happens when the record held a number without
  // a button. The record then keeps its value instead of taking -1; Direction below is handled the
  // same way.
  if (f.ActionGroup->checkedId() >= 0) o.Action = f.ActionGroup->checkedId();
  o.SaveName = QStringToCp1252(f.eSaveName->text());
  if (f.rgDirection->checkedId() >= 0) o.Direction = f.rgDirection->checkedId();
  o.SkipRead = f.cbSkipRead->isChecked();
  o.SkipYourMail = f.cbSkipYourMail->isChecked();
  // This changes the dialog's conference list and not O, so the caller must read the entries after
  // this function has run.
  f.Conferences().EnsureTagged(f.CurrentConference());
}

/*
 * Shows one group's conferences in a grid and lets the operator pick one by mouse, Enter or typed
 * number. TJoinConfModel holds the data; the grid model asks it through Cell, so a count may be
 * fetched from the host only when its cell is wanted. Each showing runs FormShow, which restores
 * layout and group and then builds the list or refreshes the kept one; both ways end in AfterList.
 * Closing goes through done, which stores layout and group.
 */
#include "tools/joinconf.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "platform/registry.h"
#include "tools/toolforms.h"
#include "tools/toolgrid.h"

namespace {
constexpr int kDefaultWidths[4] = {38, 200, 50, 50};
}

// The settings are held by reference and must outlive the dialog, while the user id is copied into
// the model once, here.
TJoinConfForm::TJoinConfForm(const TEditorOptions& opts, QWidget* parent)
    : QDialog(parent), opts_(opts), model_(opts.UserName.UserId) {
  setWindowTitle("Select Brakken! Conference");
  setObjectName("JoinConfForm");
  setProperty("HelpContext", kHelpContext);
  cbSelected = new QCheckBox("Selected", this);
  cbSelected->setObjectName("cbSelected");
  eGroup = new QComboBox(this);
  eGroup->setObjectName("eGroup");
  eGroup->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  ForumGrid = new TToolGrid(this);
  ForumGrid->setObjectName("ForumGrid");
  gridModel_ = new TToolGridModel(
      {"#", "Conference", "Total (est)", "New (est)", "First Unread"}, [this] { return model_.Count(); },
      [this](int r, int c, int role) { return Cell(r, c, role); }, this);
  ForumGrid->setModel(gridModel_);
  ForumGrid->BeforePaint = [this] { model_.BeginRepaint(); };
  ForumGrid->KeyHook = [this](QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      accept();
      return true;
    }
    const QString t = e->text();
    // Printable ASCII is used up by the number search even without a match; a key that is not a
    // digit ends the number typed so far.
    if (t.size() == 1 && t[0].unicode() >= 0x20 && t[0].unicode() < 0x7F) {
      const int match = model_.TypeKey(char(t[0].unicode()));
      if (match >= 0) ForumGrid->SelectRow(match);
      return true;
    }
    return false;
  };
  connect(ForumGrid, &QAbstractItemView::doubleClicked, this, [this] { ForumGridDblClick(); });
  connect(cbSelected, &QCheckBox::clicked, this, [this] { cbSelectedClick(); });
  connect(eGroup, &QComboBox::activated, this, [this] { eGroupChange(); });

  bOK = new QPushButton("OK", this);
  bClose = new QPushButton("Close", this);
  bHelp = new QPushButton("Help", this);
  bRefresh = new QPushButton("Refresh", this);
  bOK->setDefault(true);
  connect(bOK, &QPushButton::clicked, this, [this] { bOKClick(); });
  connect(bClose, &QPushButton::clicked, this, &QDialog::reject);
  connect(bHelp, &QPushButton::clicked, this, [this] { bHelpClick(); });
  connect(bRefresh, &QPushButton::clicked, this, [this] { bRefreshClick(); });

  auto* top = new QHBoxLayout;
  top->addWidget(eGroup);
  top->addWidget(cbSelected);
  top->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(bRefresh);
  buttons->addStretch(1);
  buttons->addWidget(bOK);
  buttons->addWidget(bClose);
  buttons->addWidget(bHelp);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(4, 4, 4, 4);
  l->addLayout(top);
  l->addWidget(ForumGrid, 1);
  l->addLayout(buttons);
  InstallHelpKey(this, kToolsHelpFile);
  resize(480, 420);
}

// Display text comes from the model, which may query the host for a count not yet known. A role
// without an answer here leaves the view's default.
QVariant TJoinConfForm::Cell(int row, int column, int role) {
  if (role == Qt::DisplayRole) return Cp1252ToQString(model_.CellText(row, column));
  if (role == Qt::TextAlignmentRole && column != 1) return int(Qt::AlignRight | Qt::AlignVCenter);
  if (column == 3 || column == 4) {
    if (role == Qt::FontRole) {
      QFont f = ForumGrid->font();
      f.setBold(true);
      return f;
    }
    if (role == Qt::ForegroundRole) return column == 3 ? QColor(0, 0, 255) : QColor(255, 0, 0);
  }
  return {};
}

int32_t TJoinConfForm::ChosenConference() const { return model_.ConferenceAt(ForumGrid->CurrentRow()); }

void TJoinConfForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  FormShow();
}

void TJoinConfForm::FormShow() {
  RestoreFormPosition(this, kJoinGroup);
  int32_t group = 0;
  ReadSettingInt(kJoinGroup, "Group", group);
  QHeaderView* h = ForumGrid->horizontalHeader();
  for (int c = 0; c < 4; ++c) {
    // Until the operator sizes a column, it is at least as wide as its title.
    const QString title = ForumGrid->model()->headerData(c, Qt::Horizontal).toString();
    // A title 60 pixels wide asks for 72, which beats the 50 of column 2; column 1 keeps its 200
    // until its title passes 188.
    const int fallback = std::max(kDefaultWidths[c], h->fontMetrics().horizontalAdvance(title) + 12);
    int32_t w = fallback;
    ReadSettingInt(std::string(kJoinGroup) + "\\C" + std::to_string(c), "width", w);
    h->resizeSection(c, w > 0 ? w : fallback);
  }
  {
    QSignalBlocker block(cbSelected);
    cbSelected->setChecked(opts_.ReadSelected);
  }
  {
    QSignalBlocker block(eGroup);
    eGroup->clear();
    int at = -1;
    for (const TJoinGroupItem& g : TJoinConfModel::ReadGroups()) {
      // The group number travels as item data because undescribed groups make position and number
      // differ: with only groups 0 and 2 described, position 1 carries 2.
      eGroup->addItem(Cp1252ToQString(g.Text), g.Group);
      if (g.Group == group) at = eGroup->count() - 1;
    }
    if (eGroup->count() == 0) {
      eGroup->hide();
      group = 0;
    } else {
      eGroup->show();
      if (at < 0) {
        at = 0;
        group = eGroup->itemData(0).toInt();
      }
      eGroup->setCurrentIndex(at);
    }
  }
  // Compared before SetGroup, which overwrites the old number and marks nothing itself; unmarked,
  // the former group's entries would be kept.
  if (group != model_.Group()) model_.SetRebuild();
  model_.SetGroup(group);
  if (model_.NeedsRebuild()) {
    BuildList();
  } else {
    model_.Refresh();
    AfterList();
  }
  ForumGrid->setFocus();
}

void TJoinConfForm::BuildList() {
  bool selected = cbSelected->isChecked();
  {
    TWaitCursor wait;
    TEventPump pump = WindowPump();
    model_.Build(selected, &pump);
  }
  {
    // Unchecked as the result of the build, not as the operator's click.
    QSignalBlocker block(cbSelected);
    cbSelected->setChecked(selected);
  }
  // Build falls back to the whole group, so a count of 0 means the group has no conferences and
  // there is nothing to filter.
  cbSelected->setEnabled(model_.Count() > 0);
  AfterList();
}

void TJoinConfForm::AfterList() {
  // The reset comes first so that the row is selected among the new rows; the first row is taken
  // when the current conference is not listed.
  gridModel_->Reset();
  ForumGrid->SelectRow(model_.CurrentIndex());
  ForumGrid->FitLastColumn();
  ForumGrid->viewport()->update();
}

void TJoinConfForm::cbSelectedClick() { BuildList(); }

void TJoinConfForm::eGroupChange() {
  model_.SetGroup(eGroup->currentData().toInt());
  BuildList();
}

void TJoinConfForm::bRefreshClick() { BuildList(); }

void TJoinConfForm::bOKClick() { accept(); }

void TJoinConfForm::ForumGridDblClick() {
  // OK closes without this test; ChosenConference then answers -1 when no row is current.
  if (ForumGrid->CurrentRow() >= 0) accept();
}

void TJoinConfForm::bHelpClick() { ShowHelp(kToolsHelpFile, kHelpContext); }

void TJoinConfForm::FormClose() {
  SaveFormPosition(this, kJoinGroup);
  plat::RegBatch batch;
  batch.SetDword(editglob::kRegistryRoot, SettingKey(kJoinGroup), "Group", uint32_t(model_.Group()));
  QHeaderView* h = ForumGrid->horizontalHeader();
  for (int c = 0; c < 5; ++c)
    batch.SetDword(editglob::kRegistryRoot, SettingKey(std::string(kJoinGroup) + "\\C" + std::to_string(c)), "width",
                   uint32_t(h->sectionSize(c)));
  batch.Commit();
}

// Accepting, rejecting and the window's close button all arrive here. The layout is stored first,
// while the window is still shown, since QDialog::done hides it.
void TJoinConfForm::done(int r) {
  FormClose();
  QDialog::done(r);
}

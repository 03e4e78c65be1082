/*
 * Lets the user move items between two lists, with the DualListModel in Lists as the only holder
 * of the data. The list boxes are mere views: a button passes the selected row numbers to the
 * model, and AfterMove then refills both boxes from it. Row numbers therefore equal model indexes
 * only while the boxes are up to date, so a caller that changes Lists directly must call ShowLists
 * before the user goes on.
 */
#include "config/duallistdlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/helpedit.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"

TDualListDlg::TDualListDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("DualListDlg");
  setWindowTitle("Choices Dialog");
  SrcLabel = new QLabel("&Source", this);
  DstLabel = new QLabel("&Destination", this);
  SrcList = new QListWidget(this);
  SrcList->setObjectName("SrcList");
  DstList = new QListWidget(this);
  DstList->setObjectName("DstList");
  for (QListWidget* l : {SrcList, DstList}) {
    l->setSelectionMode(QAbstractItemView::ExtendedSelection);
    l->setUniformItemSizes(true);  // lists of every echo stay quick
  }
  SrcLabel->setBuddy(SrcList);
  DstLabel->setBuddy(DstList);
  IncludeBtn = new QPushButton(">", this);
  IncAllBtn = new QPushButton(">>", this);
  ExcludeBtn = new QPushButton("<", this);
  ExAllBtn = new QPushButton("<<", this);
  IncludeBtn->setToolTip("Move the selected items across");
  IncAllBtn->setToolTip("Move every item across");
  ExcludeBtn->setToolTip("Move the selected items back");
  ExAllBtn->setToolTip("Move every item back");
  connect(IncludeBtn, &QPushButton::clicked, this, &TDualListDlg::IncludeBtnClick);
  connect(IncAllBtn, &QPushButton::clicked, this, &TDualListDlg::IncAllBtnClick);
  connect(ExcludeBtn, &QPushButton::clicked, this, &TDualListDlg::ExcludeBtnClick);
  connect(ExAllBtn, &QPushButton::clicked, this, &TDualListDlg::ExcAllBtnClick);
  // Double clicking an item moves it, as ">" or "<" would.
  connect(SrcList, &QListWidget::itemDoubleClicked, this, &TDualListDlg::IncludeBtnClick);
  connect(DstList, &QListWidget::itemDoubleClicked, this, &TDualListDlg::ExcludeBtnClick);

  auto* moves = new QVBoxLayout;
  moves->addStretch(1);
  for (QPushButton* b : {IncludeBtn, IncAllBtn, ExcludeBtn, ExAllBtn}) {
    // One width for all four, measured on the wider caption, keeps the column of buttons even.
    b->setFixedWidth(b->fontMetrics().horizontalAdvance(">>") + 30);
    moves->addWidget(b);
  }
  moves->addStretch(1);
  auto* grid = new QGridLayout;
  grid->addWidget(SrcLabel, 0, 0);
  grid->addWidget(DstLabel, 0, 2);
  grid->addWidget(SrcList, 1, 0);
  grid->addLayout(moves, 1, 1);
  grid->addWidget(DstList, 1, 2);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(2, 1);

  const TDialogButtons buttons = MakeDialogButtons(this, true, "&Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  // Stays hidden until SetHelpContext gets a number above 0.
  HelpBtn->setVisible(false);
  connect(HelpBtn, &QPushButton::clicked, this, &TDualListDlg::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addLayout(grid, 1);
  v->addLayout(buttons.Row);
  resize(560, 420);
  // Lists is still empty here; ShowLists sets the buttons again once the caller has filled it.
  SetButtons();
}

// An "&" in a caption marks the key that moves the focus to the list; the buddies set in the
// constructor stay in force when the text changes.
void TDualListDlg::SetLabels(const std::string& source, const std::string& destination) {
  SrcLabel->setText(Cp1252ToQString(source));
  DstLabel->setText(Cp1252ToQString(destination));
}

// This member hides the free function of the same name, hence the "::" in the call below. The
// number is also kept for HelpBtnClick.
void TDualListDlg::SetHelpContext(int context) {
  helpContext_ = context;
  ::SetHelpContext(this, context);
  HelpBtn->setVisible(context > 0);
}

void TDualListDlg::HelpBtnClick() { ConfigHelp(kHelpCommandContext, helpContext_); }

void TDualListDlg::Fill(DualListModel::TSide side) {
  QListWidget* box = side == DualListModel::TSide::Src ? SrcList : DstList;
  // Painting is off while the box is emptied and refilled, so a long list is drawn once. Clearing
  // also drops the selection, which the callers have to set again.
  box->setUpdatesEnabled(false);
  box->clear();
  QStringList texts;
  for (const TDualItem& item : Lists.List(side)) texts << Cp1252ToQString(item.Text);
  box->addItems(texts);
  box->setUpdatesEnabled(true);
}

void TDualListDlg::ShowLists() {
  Fill(DualListModel::TSide::Src);
  Fill(DualListModel::TSide::Dst);
  for (QListWidget* box : {SrcList, DstList})
    if (box->count() > 0) box->setCurrentRow(0);
  SetButtons();
}

std::vector<int> TDualListDlg::Selected(DualListModel::TSide side) const {
  const QListWidget* box = side == DualListModel::TSide::Src ? SrcList : DstList;
  std::vector<int> out;
  // Qt does not sort these indexes, so the rows may come in another order than on the screen.
  for (const QModelIndex& i : box->selectionModel()->selectedIndexes()) out.push_back(i.row());
  return out;
}

void TDualListDlg::AfterMove(DualListModel::TSide from, int select) {
  Fill(DualListModel::TSide::Src);
  Fill(DualListModel::TSide::Dst);
  QListWidget* box = from == DualListModel::TSide::Src ? SrcList : DstList;
  // The index counts in the refilled box, so this must follow Fill; a negative one means there is
  // no row to select. The focus goes back to the list moved from, so the next move can follow at
  // once.
  if (select >= 0) box->setCurrentRow(select);
  box->setFocus();
  SetButtons();
}

void TDualListDlg::IncludeBtnClick() {
  // The selection is read before the model moves anything, and the model answers with the row to
  // select next.
  AfterMove(DualListModel::TSide::Src, Lists.Include(Selected(DualListModel::TSide::Src)));
}

void TDualListDlg::IncAllBtnClick() { AfterMove(DualListModel::TSide::Src, Lists.IncludeAll()); }

void TDualListDlg::ExcludeBtnClick() {
  AfterMove(DualListModel::TSide::Dst, Lists.Exclude(Selected(DualListModel::TSide::Dst)));
}

void TDualListDlg::ExcAllBtnClick() { AfterMove(DualListModel::TSide::Dst, Lists.ExcludeAll()); }

void TDualListDlg::SetButtons() {
  // The model decides without knowing the selection, so a click with nothing selected can still
  // reach Include or Exclude with an empty vector.
  const DualListModel::TButtons b = Lists.Buttons();
  IncludeBtn->setEnabled(b.Include);
  IncAllBtn->setEnabled(b.IncludeAll);
  ExcludeBtn->setEnabled(b.Exclude);
  ExAllBtn->setEnabled(b.ExcludeAll);
}

TEditNodeDualLinkForm::TEditNodeDualLinkForm(QWidget* parent) : TDualListDlg(parent) {
  setObjectName("EditNodeDualLinkForm");
  setWindowTitle("Node Echos");
  SetLabels("&Available Echos", "&Linked Echos");
}

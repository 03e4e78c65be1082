/*
 * Shows the messages of one conference and lets the operator pick one. The TSelectMailModel holds
 * both the messages and the column layout; the grid fetches its texts and colours from it through
 * Cell. The first show loads the messages and then the stored layout, and closing writes the
 * layout back. Throughout, a grid column's logical index equals its displayed position, which is
 * also the index into the model's Columns().
 */
#include "tools/selmail.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/qtformpos.h"
#include "tools/toolforms.h"
#include "tools/toolgrid.h"

TSelectMailForm::TSelectMailForm(int32_t userId, QWidget* parent) : QDialog(parent), userId_(userId) {
  setWindowTitle("Select Message");
  setObjectName("SelectMailForm");
  setProperty("HelpContext", kHelpContext);
  Grid = new TToolGrid(this);
  Grid->setObjectName("Grid");
  std::vector<QString> headers;
  // The default headers only give the grid its column count and first titles; FormShow replaces
  // them with the stored layout.
  for (const TMailColumn& c : TSelectMailModel::DefaultColumns()) headers.push_back(Cp1252ToQString(c.Header));
  gridModel_ = new TToolGridModel(
      headers, [this] { return model_.Count(); }, [this](int r, int c, int role) { return Cell(r, c, role); }, this);
  Grid->setModel(gridModel_);
  Grid->horizontalHeader()->setSectionsMovable(true);
  // Empties the model's cache of message headers, so that they are read from the host again.
  Grid->BeforePaint = [this] { model_.BeginRepaint(); };
  // Enter in the grid accepts even without a current row; SelectedNumber() is then 0, so callers
  // must be ready for that.
  Grid->KeyHook = [this](QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      accept();
      return true;
    }
    return false;
  };
  connect(Grid, &QAbstractItemView::doubleClicked, this, [this] { GridDblClick(); });
  connect(Grid->horizontalHeader(), &QHeaderView::sectionMoved, this, [this] { GridColumnMoved(); });

  Panel1 = new QWidget(this);
  OKBtn = new QPushButton("OK", Panel1);
  CancelBtn = new QPushButton("Cancel", Panel1);
  HelpBtn = new QPushButton("&Help", Panel1);
  OKBtn->setDefault(true);
  auto* pl = new QHBoxLayout(Panel1);
  pl->setContentsMargins(4, 4, 4, 4);
  pl->setSpacing(4);
  pl->addStretch(1);
  pl->addWidget(OKBtn);
  pl->addWidget(CancelBtn);
  pl->addWidget(HelpBtn);
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(HelpBtn, &QPushButton::clicked, this, [this] { bHelpClick(); });
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(4, 4, 4, 4);
  l->addWidget(Grid, 1);
  l->addWidget(Panel1);
  InstallHelpKey(this, kToolsHelpFile);
  resize(640, 400);
}

QVariant TSelectMailForm::Cell(int row, int column, int role) {
  if (role == Qt::DisplayRole) return Cp1252ToQString(model_.CellText(row, column));
  if (role == Qt::ForegroundRole) {
    // Selection is passed as false because RowColour would otherwise return Selected and hide
    // whether the message is to this user.
    if (model_.RowColour(row, false, userId_) == TMailRowColour::ToUser) return QColor(255, 0, 0);
  }
  return {};
}

int32_t TSelectMailForm::SelectedNumber() const { return model_.NumberAt(Grid->CurrentRow()); }

void TSelectMailForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Only the first show loads the list; showing the window again after hiding it keeps messages,
  // row and columns.
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

// The order matters: the messages are loaded, the grid is told of the new row count, and only then
// can a row be selected. The layout is read after that, and ApplyColumns needs both, since the
// least widths depend on the loaded message numbers.
void TSelectMailForm::FormShow() {
  {
    TWaitCursor wait;
    TEventPump pump = WindowPump();
    model_.Fill(conference_, current_, &pump);
  }
  gridModel_->Reset();
  Grid->SelectRow(model_.CurrentIndex());
  Grid->setFocus();
  RestoreFormPosition(this, kSelectMailGroup);
  model_.ReadLayout();
  ApplyColumns();
}

void TSelectMailForm::ApplyColumns() {
  std::vector<QString> headers;
  for (const TMailColumn& c : model_.Columns()) headers.push_back(Cp1252ToQString(c.Header));
  gridModel_->SetHeaders(headers);
  QHeaderView* h = Grid->horizontalHeader();
  // All least widths are cleared first, so that none is left over from a content that stood in
  // that position before.
  Grid->LeastWidths.assign(TSelectMailModel::kColumns, 0);
  for (int p = 0; p < TSelectMailModel::kColumns; ++p) {
    // The number and the date are shown whole: the operator's width stands where
    // it is wide enough for them, a narrower one (the old default, stored at every
    // close) is widened just so far.
    QStringList widest;
    for (const std::string& t : model_.WidestTexts(model_.Columns()[size_t(p)].Index))
      widest.push_back(Cp1252ToQString(t));
    const int least = widest.empty() ? 0 : std::max(HeaderTextWidth(h, p), WidestCellWidth(Grid, widest));
    Grid->LeastWidths[size_t(p)] = least;
    // If the number column is stored with 38 and its widest text needs 52, it becomes 52; stored
    // with 70, it stays 70. Contents without a list of widest texts have a least width of 0 and
    // keep the stored width.
    h->resizeSection(p, std::max<int>(model_.Columns()[size_t(p)].Width, least));
  }
  Grid->FitLastColumn();
  Grid->viewport()->update();
}

void TSelectMailForm::TakeWidths() {
  QHeaderView* h = Grid->horizontalHeader();
  for (int p = 0; p < TSelectMailModel::kColumns; ++p) model_.SetWidth(p, h->sectionSize(h->logicalIndex(p)));
}

// Turns a dragged header into a new order in the model. Dragging Subject from place 4 to place 1
// gives the logical order 0, 4, 1, 2, 3; shown becomes #, Subject, From, To, Date, the sections go
// back to 0 to 4, and ApplyColumns gives them the new headers and widths.
void TSelectMailForm::GridColumnMoved() {
  // moveSection below emits sectionMoved again; without this flag the handler would call itself
  // and take half-restored positions for a new drag.
  if (moving_) return;
  moving_ = true;
  // The grid's columns stay in their places; what a place shows moves instead, so
  // a displayed position and its stored layout are one and the same.
  QHeaderView* h = Grid->horizontalHeader();
  std::array<TMailColumn, TSelectMailModel::kColumns> shown;
  for (int v = 0; v < TSelectMailModel::kColumns; ++v) {
    const int logical = h->logicalIndex(v);
    shown[size_t(v)] = model_.Columns()[size_t(logical)];
    shown[size_t(v)].Width = h->sectionSize(logical);
  }
  // Works from the left: places before v are already right, so section v can only stand at v or
  // further right, and moving it does not disturb them.
  for (int v = 0; v < TSelectMailModel::kColumns; ++v)
    if (h->visualIndex(v) != v) h->moveSection(h->visualIndex(v), v);
  model_.ColumnsMoved(shown);
  ApplyColumns();
  moving_ = false;
}

void TSelectMailForm::GridDblClick() {
  if (Grid->CurrentRow() >= 0) accept();
}

void TSelectMailForm::FormResize() { Grid->FitLastColumn(); }

void TSelectMailForm::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  FormResize();
}

void TSelectMailForm::bHelpClick() { ShowHelp(kToolsHelpFile, kHelpContext); }

void TSelectMailForm::FormClose() {
  SaveFormPosition(this, kSelectMailGroup);
  // The widths live in the header view while the window is open, so they must be taken before
  // WriteLayout stores the model's columns.
  TakeWidths();
  model_.WriteLayout();
}

// Both accept() and reject() end here, so the position and layout are saved after Cancel as well.
void TSelectMailForm::done(int r) {
  FormClose();
  QDialog::done(r);
}

/*
 * Shows tables whose contents live elsewhere: the model stores no cells and asks its callbacks for
 * the row count and for each cell, while the view sets the look, the selection and the fitted last
 * column. The model cannot notice a change behind the callbacks, so the window has to call Reset
 * after rows come or go and RowChanged after one row's values change. Painting and key presses
 * pass through the window's hooks before the base class acts on them.
 */
#include "tools/toolgrid.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <algorithm>

TToolGridModel::TToolGridModel(std::vector<QString> headers, std::function<int()> rows, CellFn cell, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)), rows_(std::move(rows)), cell_(std::move(cell)) {}

int TToolGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_(); }
int TToolGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(headers_.size()); }

QVariant TToolGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  return cell_(index.row(), index.column(), role);
}

QVariant TToolGridModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < int(headers_.size()))
    return headers_[size_t(section)];
  return {};
}

// Announces changed header texts only. A list of another length also changes columnCount, so it
// needs Reset as well.
void TToolGridModel::SetHeaders(std::vector<QString> headers) {
  headers_ = std::move(headers);
  emit headerDataChanged(Qt::Horizontal, 0, int(headers_.size()) - 1);
}

// The data has already changed behind the callbacks, so the pair encloses nothing; attached views
// drop their selection and read everything anew.
void TToolGridModel::Reset() {
  beginResetModel();
  endResetModel();
}

void TToolGridModel::RowChanged(int row) {
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

TToolGrid::TToolGrid(QWidget* parent) : QTableView(parent) {
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Always shown, so the viewport width, and with it the fitted last column, does not jump when
  // the rows outgrow the view.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setShowGrid(true);
  setWordWrap(false);
  verticalHeader()->setVisible(false);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  horizontalHeader()->setStretchLastSection(false);
  horizontalHeader()->setHighlightSections(false);
  QPalette p = palette();
  p.setColor(QPalette::Highlight, QColor(0, 0, 128));
  p.setColor(QPalette::HighlightedText, QColor(255, 255, 0));
  p.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0, 0, 128));
  p.setColor(QPalette::Inactive, QPalette::HighlightedText, QColor(255, 255, 0));
  setPalette(p);
}

// Finds the last column in visual order, so it still fits the right-hand one after columns are
// moved, but looks up its least width by model column. With 250 of 400 pixels taken it gets 150;
// with 380 taken it gets 40, or its least width if larger.
void TToolGrid::FitLastColumn() {
  if (!model() || model()->columnCount() == 0) return;
  QHeaderView* h = horizontalHeader();
  const int last = h->logicalIndex(h->count() - 1);
  int others = 0;
  for (int v = 0; v < h->count() - 1; ++v) others += h->sectionSize(h->logicalIndex(v));
  const int rest = viewport()->width() - others;
  const int least = last < int(LeastWidths.size()) ? LeastWidths[size_t(last)] : 0;
  h->resizeSection(last, std::max({rest, 40, least}));
}

void TToolGrid::SelectRow(int row) {
  if (!model() || row < 0 || row >= model()->rowCount()) return;
  setCurrentIndex(model()->index(row, 0));
  selectRow(row);
  scrollTo(model()->index(row, 0));
}

int TToolGrid::CurrentRow() const { return currentIndex().isValid() ? currentIndex().row() : -1; }

void TToolGrid::paintEvent(QPaintEvent* e) {
  if (BeforePaint) BeforePaint();
  QTableView::paintEvent(e);
}

void TToolGrid::keyPressEvent(QKeyEvent* e) {
  // A key the hook takes never reaches the table, so it does not move the selection.
  if (KeyHook && KeyHook(e)) return;
  QTableView::keyPressEvent(e);
}

void TToolGrid::resizeEvent(QResizeEvent* e) {
  QTableView::resizeEvent(e);
  FitLastColumn();
}

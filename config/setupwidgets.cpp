/*
 * Builds the common parts of the setup forms: labels, read-only grids and the layout that puts
 * buttons beside a grid. Texts arrive as Windows-1252 bytes and are converted when shown.
 */
#include "config/setupwidgets.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"

void SetEditText(QLineEdit* edit, const std::string& text) { edit->setText(Cp1252ToQString(text)); }

QLabel* BuddyLabel(const QString& caption, QWidget* buddy) {
  // The label becomes a sibling of its field, so the field needs its parent before this call.
  auto* l = new QLabel(caption, buddy->parentWidget());
  l->setBuddy(buddy);
  return l;
}

QTableWidget* SetupGrid(QWidget* parent, const char* name, const std::vector<TColumnText>& columns) {
  auto* g = new QTableWidget(parent);
  g->setObjectName(name);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->setWordWrap(false);
  // Tab moves on to the next control instead of walking through the cells.
  g->setTabKeyNavigation(false);
  g->verticalHeader()->hide();
  g->verticalHeader()->setDefaultSectionSize(g->fontMetrics().height() + 6);
  g->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  g->setColumnCount(static_cast<int>(columns.size()));
  FitColumnsToText(g, columns);
  g->horizontalHeader()->setStretchLastSection(true);
  g->setRowCount(1);
  return g;
}

void SetGridRow(QTableWidget* grid, int row, const std::vector<std::string>& cells) {
  // Cells beyond the last column are ignored, and columns without a cell keep their old text: two
  // cells in a three-column grid leave the third as it was.
  for (int c = 0; c < static_cast<int>(cells.size()) && c < grid->columnCount(); ++c) {
    QTableWidgetItem* item = grid->item(row, c);
    if (!item) {
      item = new QTableWidgetItem;
      grid->setItem(row, c, item);
    }
    item->setText(Cp1252ToQString(cells[size_t(c)]));
  }
}

int SelectedGridRow(const QTableWidget* grid) {
  const QList<QTableWidgetSelectionRange> ranges = grid->selectedRanges();
  // A selected row comes before the current cell, which can be elsewhere.
  if (!ranges.isEmpty()) return ranges.first().topRow();
  return grid->currentRow();
}

QHBoxLayout* GridWithButtons(QWidget* parent, QTableWidget* grid, std::initializer_list<QPushButton*> buttons) {
  auto* side = new QVBoxLayout;
  for (QPushButton* b : buttons) side->addWidget(b);
  side->addStretch(1);
  // With a parent the layout is installed on it at once; otherwise the caller must place it.
  auto* row = parent ? new QHBoxLayout(parent) : new QHBoxLayout;
  row->addWidget(grid, 1);
  row->addLayout(side);
  return row;
}

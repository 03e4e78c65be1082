// Which headers and cells of a grid the font in use would draw cut.
#pragma once
#include <string>

#include <QHeaderView>
#include <QTableWidget>

#include "gui/colwidths.h"

// One line per header or cell wider than its column; the last column's cells are
// left out when it only takes the width left (LastValues false).
inline std::string CutTexts(QTableWidget* g, bool LastValues) {
  std::string cut;
  for (int c = 0; c < g->columnCount(); ++c) {
    const int width = g->columnWidth(c);
    if (HeaderTextWidth(g->horizontalHeader(), c) > width)
      cut += "header " + std::to_string(c) + " (" + std::to_string(width) + " wide)\n";
    if (!LastValues && c + 1 == g->columnCount()) continue;
    for (int r = 0; r < g->rowCount(); ++r) {
      const QTableWidgetItem* item = g->item(r, c);
      if (item != nullptr && CellTextWidth(g, item->text()) > width)
        cut += "row " + std::to_string(r) + " column " + std::to_string(c) + ": " + item->text().toStdString() + " (" +
               std::to_string(width) + " wide)\n";
    }
  }
  return cut;
}

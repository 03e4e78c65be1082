/*
 * Measures how wide table columns must be to show their text, widens a form to hold them, and
 * keeps the operator's widths in the registry. Cell widths come from the view's own style, header
 * widths from the header's size hint, and FitColumnsToText takes the largest of these and the
 * given minimum. TColumnWidthKeeper watches its form's show and hide events and passes each grid's
 * widths through ReadColumnWidths and WriteColumnWidths, one registry key per grid object name.
 * Fitted widths must be set before the first show, or they replace the restored ones.
 */
#include "gui/colwidths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <QEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTableWidget>
#include <QWidget>

#include "common/formpos.h"
#include "platform/registry.h"

namespace {

constexpr const char* kValueName = "ColumnWidths";
// A stored width below this is a column the operator cannot see or grab again.
constexpr int kLeastStoredWidth = 8;

std::string GridKey(const std::string& SubKey, const std::string& Grid) {
  return std::string(kProductKey) + "\\" + SubKey + "\\" + Grid;
}

}  // namespace

int CellTextWidth(const QAbstractItemView* View, const QString& Text, bool CheckBox) {
  // What the view's delegate asks the style for: the text with the item margins.
  QStyleOptionViewItem opt;
  opt.initFrom(View);
  opt.font = View->font();
  opt.fontMetrics = QFontMetrics(opt.font);
  opt.features = QStyleOptionViewItem::HasDisplay;
  if (CheckBox) opt.features |= QStyleOptionViewItem::HasCheckIndicator;
  opt.text = Text;
  opt.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  opt.textElideMode = View->textElideMode();
  int width = View->style()->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), View).width();
  // A table view draws its grid line inside the column, which takes one pixel from the cell.
  if (const auto* table = qobject_cast<const QTableView*>(View); table && table->showGrid()) width += 1;
  return width;
}

// Replaces each digit by the widest one before measuring. If that is 0, both "12:59" and "08:30"
// become "00:00" and cost a single measurement.
int WidestCellWidth(const QAbstractItemView* View, const QStringList& Values, bool CheckBox) {
  const QFontMetrics metrics(View->font());
  QChar widest = '0';
  for (char d = '1'; d <= '9'; ++d)
    if (metrics.horizontalAdvance(QChar(d)) > metrics.horizontalAdvance(widest)) widest = QChar(d);
  // Values of one shape measure alike: each shape is measured once, however many
  // rows share it.
  QSet<QString> shapes;
  for (QString v : Values) {
    for (QChar& c : v)
      if (c >= '0' && c <= '9') c = widest;
    shapes.insert(v);
  }
  int width = 0;
  for (const QString& s : shapes) width = std::max(width, CellTextWidth(View, s, CheckBox));
  return width;
}

// The size hint is -1 for a section that does not exist; that becomes 0.
int HeaderTextWidth(const QHeaderView* Header, int Section) { return std::max(0, Header->sectionSizeHint(Section)); }

std::vector<int> FitColumnsToText(QTableView* Grid, const std::vector<TColumnText>& Columns) {
  std::vector<int> widths;
  QAbstractItemModel* model = Grid->model();
  // Entries beyond the model's last column are ignored, so the answer can be shorter than Columns.
  const int count = std::min(static_cast<int>(Columns.size()), model->columnCount());
  for (int c = 0; c < count; ++c) {
    const TColumnText& col = Columns[static_cast<size_t>(c)];
    if (!col.Header.isEmpty()) {
      // A table widget keeps its captions in header items, which it makes only on request.
      auto* widget = qobject_cast<QTableWidget*>(Grid);
      if (widget && widget->horizontalHeaderItem(c) == nullptr)
        widget->setHorizontalHeaderItem(c, new QTableWidgetItem(col.Header));
      else
        model->setHeaderData(c, Qt::Horizontal, col.Header);
    }
    // The caption has to be set by now, since the header measures the text it currently holds.
    int w = std::max(col.Minimum, HeaderTextWidth(Grid->horizontalHeader(), c));
    for (const QString& t : col.Typical) w = std::max(w, CellTextWidth(Grid, t));
    Grid->setColumnWidth(c, w);
    widths.push_back(w);
  }
  return widths;
}

void WidenFormForColumns(QWidget* Form, QTableView* Grid, int Columns) {
  // Room for the scroll bar is taken off whether or not it is showing, so its later appearance
  // covers no column. With a grid 400 wide, a frame of 1 and a bar of 16, 382 pixels are left;
  // Columns of 500 then asks for 118 more.
  const int shown = Grid->width() - 2 * Grid->frameWidth() - Grid->verticalScrollBar()->sizeHint().width();
  const int more = Columns - shown;
  if (more <= 0) return;
  const QScreen* screen = Form->screen() ? Form->screen() : QGuiApplication::primaryScreen();
  // Without a screen the area is the form's own place plus the extra width, so the form grows to
  // the right and its left edge stays.
  const QRect area = screen ? screen->availableGeometry() : QRect(Form->pos(), Form->size() + QSize(more, 0));
  const int width = std::min(area.width(), Form->width() + more);
  // Half the growth goes to each side: a form at 100 growing by 118 moves to 41, unless the screen
  // edge stops it. width never exceeds the area's, so the upper bound of clamp cannot fall below
  // the lower one.
  const int left = std::clamp(Form->x() - (width - Form->width()) / 2, area.left(), area.right() + 1 - width);
  Form->setGeometry(left, Form->y(), width, Form->height());
}

bool ReadColumnWidths(const std::string& SubKey, const std::string& Grid, std::vector<int>& Widths) {
  if (SubKey.empty() || Grid.empty()) return false;
  plat::RegKey key;
  std::string text;
  if (key.Open(plat::HKEY_LOCAL_MACHINE, GridKey(SubKey, Grid)) != 0 ||
      plat::RegGetString(key.Handle(), kValueName, &text) != 0)
    return false;
  std::vector<int> read;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    // strtol sets errno only on failure, so an old value must be cleared first.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(word.c_str(), &end, 10);
    // One bad word refuses the whole list: "120 8x 90" gives false, not two widths, because a
    // dropped entry would shift the later ones to the wrong columns.
    if (*end != '\0' || errno == ERANGE || v < kLeastStoredWidth || v > 100000) return false;
    read.push_back(static_cast<int>(v));
  }
  if (read.empty()) return false;
  // Assigned only after every word has passed, so the caller's Widths are unchanged on failure.
  Widths = std::move(read);
  return true;
}

// Stores the widths as "120 80 200". An empty list is written as empty text, which
// ReadColumnWidths answers with false.
bool WriteColumnWidths(const std::string& SubKey, const std::string& Grid, const std::vector<int>& Widths) {
  if (SubKey.empty() || Grid.empty()) return false;
  std::string text;
  for (int w : Widths) text += (text.empty() ? "" : " ") + std::to_string(w);
  plat::RegKey key;
  return key.Create(plat::HKEY_LOCAL_MACHINE, GridKey(SubKey, Grid)) == 0 &&
         plat::RegSetString(key.Handle(), kValueName, text) == 0;
}

TColumnWidthKeeper::TColumnWidthKeeper(QWidget* Form, std::string SubKey, std::vector<QTableView*> Grids)
    : QObject(Form), form_(Form), subKey_(std::move(SubKey)), grids_(std::move(Grids)) {
  Form->installEventFilter(this);
}

void TColumnWidthKeeper::Restore() {
  for (QTableView* g : grids_) {
    std::vector<int> widths;
    // Widths stored for another set of columns do not fit this grid.
    if (!ReadColumnWidths(subKey_, g->objectName().toStdString(), widths) ||
        static_cast<int>(widths.size()) != g->model()->columnCount())
      continue;
    for (int c = 0; c < static_cast<int>(widths.size()); ++c) g->setColumnWidth(c, widths[static_cast<size_t>(c)]);
  }
}

// A grid that cannot be saved is reported on stderr and the others are still written.
void TColumnWidthKeeper::Save() {
  for (QTableView* g : grids_) {
    std::vector<int> widths;
    for (int c = 0; c < g->model()->columnCount(); ++c) widths.push_back(g->columnWidth(c));
    if (!WriteColumnWidths(subKey_, g->objectName().toStdString(), widths))
      std::fprintf(stderr, "column widths of %s\\%s not saved: %s\n", subKey_.c_str(),
                   g->objectName().toStdString().c_str(), plat::RegProblemText().c_str());
  }
}

bool TColumnWidthKeeper::eventFilter(QObject* Watched, QEvent* Event) {
  // As the window's place: only the program's own shows and hides count.
  if (Watched == form_ && !Event->spontaneous()) {
    // restored_ limits the restore to the first show; later shows keep the widths the grid has. It
    // also blocks saving on a hide that comes before any show, which would overwrite the stored
    // widths with ones the operator never saw.
    if (Event->type() == QEvent::Show && !restored_) {
      restored_ = true;
      Restore();
    } else if (Event->type() == QEvent::Hide && restored_) {
      Save();
    }
  }
  return QObject::eventFilter(Watched, Event);
}

// Column widths that show the data whole in the font in use, and the operator's
// own widths kept between runs.
//
// A grid's column is made at least as wide as its header text and a typical value
// of its cells, each measured in the font and with the margins it is drawn with, and
// never narrower than the minimum the window gives. Use:
//
//   FitColumnsToText(grid, {{"Fido Address", {"2:2500/1234.12"}}, {"Date Sent", {"28 May 26  12:59pm"}}});
//   new TColumnWidthKeeper(form, "KZEcho\\QueMgr", {grid});
//
// The keeper restores the widths the operator last left (registry value
// "ColumnWidths" of the key SubKey\<grid's object name>: the widths separated by
// blanks) when the window is first shown, and saves them whenever the program hides
// it. Widths stored for another number of columns are not used.
#pragma once
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

class QAbstractItemView;
class QHeaderView;
class QTableView;
class QWidget;

struct TColumnText {
  QString Header;       // the header's caption (empty: the grid's own)
  QStringList Typical;  // values the column shows, at their widest
  int Minimum = 0;      // the window's own least width
};

// The width that shows Text whole in a cell of View (its font and item margins);
// CheckBox: the cell also draws a check box before the text.
int CellTextWidth(const QAbstractItemView* View, const QString& Text, bool CheckBox = false);
// The width that shows the widest of Values whole in a cell of View, every digit
// counted as the font's widest: so any value of the same shape fits as well (a
// larger number of as many digits, another date in the same form). 0 for none.
int WidestCellWidth(const QAbstractItemView* View, const QStringList& Values, bool CheckBox = false);
// The width that shows the caption of Section whole in Header.
int HeaderTextWidth(const QHeaderView* Header, int Section);
// Sets the header captions given and the width of each column of Grid from
// Columns (columns beyond the list keep theirs); answers the widths set.
std::vector<int> FitColumnsToText(QTableView* Grid, const std::vector<TColumnText>& Columns);

// Widens Form, as it is shown (its layout done), so that Grid's viewport holds
// Columns pixels beside the vertical scroll bar, keeping its centre and staying
// within the free area of its screen; a wide enough form is left as it is.
void WidenFormForColumns(QWidget* Form, QTableView* Grid, int Columns);

// Reads and writes the stored widths of one grid; false when none are stored (or
// the registry cannot be read) / could not be written.
bool ReadColumnWidths(const std::string& SubKey, const std::string& Grid, std::vector<int>& Widths);
bool WriteColumnWidths(const std::string& SubKey, const std::string& Grid, const std::vector<int>& Widths);

class TColumnWidthKeeper : public QObject {
 public:
  // Grids must have object names; each keeps its widths under its own key. The
  // keeper is a child of Form and goes with it.
  TColumnWidthKeeper(QWidget* Form, std::string SubKey, std::vector<QTableView*> Grids);
  // Another program's copy of the window keeps its widths under its own key.
  void SetSubKey(std::string SubKey) { subKey_ = std::move(SubKey); }
  void Restore();
  void Save();

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  QWidget* form_;
  std::string subKey_;
  std::vector<QTableView*> grids_;
  bool restored_ = false;
};

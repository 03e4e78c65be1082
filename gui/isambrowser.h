// IsamBrowser: a scrolling grid over one index of a keyed database. It keeps the key
// of the first row it shows and the row of the cursor, and fetches only the rows of
// the page on screen, walking the index from there; the text of each row comes from a
// row-builder callback given the row's reference.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QWidget>

#include "common/dbglob.h"

class QLabel;
class QListWidget;

struct TIsamBrowserRow {
  int32_t Ref = 0;
  std::string Key;
  std::string Text;
};

// The cursor and page logic, without a display.
class TIsamBrowser {
 public:
  using RowBuilder = std::function<std::string(int32_t ref)>;

  // Db stays owned by the caller and must outlive the browser.
  TIsamBrowser(TFileBlock* Db, int32_t KeyNr, int Rows, RowBuilder Builder);

  // Switches the index and moves to its first key.
  bool SetIndex(int32_t KeyNr);
  int32_t Index() const { return keyNr_; }
  void SetRows(int Rows);
  int Rows() const { return rows_; }

  // Shows only the keys that begin with Prefix (empty: every key) and moves to
  // the first of them; false when the range holds no key.
  bool SetKeyRange(const std::string& Prefix);
  const std::string& KeyRange() const { return prefix_; }

  bool First();
  bool Last();
  // Moves the cursor to the first key at or after Key; false (cursor kept) when
  // there is none.
  bool SetAtKey(const std::string& Key);
  // One row down or up; false at the end or start.
  bool Down();
  bool Up();
  bool PageDown();
  bool PageUp();
  // Puts the cursor on a row of the page shown.
  void SetCursorRow(int Row);
  // Builds the texts of the page's rows again: their records changed, not
  // their keys (a mark set on a row).
  void RebuildTexts();

  const std::vector<TIsamBrowserRow>& Page() const { return page_; }
  int CursorRow() const { return cur_; }
  bool Empty() const { return page_.empty(); }
  // The row under the cursor (Ref 0 when the index is empty).
  TIsamBrowserRow Current() const;
  // The engine's text of the last failure, empty when none.
  const std::string& Error() const { return error_; }

 private:
  // Fills the page starting at (key, ref), backing the top up when the index ends
  // before the page is full; the cursor goes to the row of (key, ref).
  bool FillFrom(const std::string& key, int32_t ref, int cursorWanted);
  bool Step(bool forward, std::string& key, int32_t& ref);
  bool PositionAt(const std::string& key, int32_t ref);
  bool EngineFailed(const char* what);
  bool InRange(const std::string& key) const { return key.compare(0, prefix_.size(), prefix_) == 0; }
  // The first key of the range at or after from (the engine positioned on it).
  bool SearchInRange(const std::string& from, std::string& key, int32_t& ref);

  TFileBlock* db_;
  int32_t keyNr_;
  int rows_;
  RowBuilder builder_;
  std::vector<TIsamBrowserRow> page_;
  int cur_ = 0;
  std::string error_;
  std::string prefix_;
};

// The grid: a header line and the page in a fixed-pitch list. Keys and the wheel move
// the cursor; Enter and double click emit Chosen.
class TIsamBrowserView : public QWidget {
  Q_OBJECT
 public:
  TIsamBrowserView(TIsamBrowser* Browser, QWidget* Parent = nullptr);
  void SetHeader(const std::string& Text);
  // Shows the page again (after the caller moved the cursor).
  void Refresh();
  TIsamBrowser* Browser() const { return browser_; }
  // The height of one row and how many whole rows the list has room for.
  int RowHeight() const;
  int VisibleRows() const;

 signals:
  void RowChanged();
  void Chosen();

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void Moved(bool changed);
  void FitRows();
  void PlaceHeader();

  TIsamBrowser* browser_;
  QWidget* headerBox_;
  QLabel* header_;
  QListWidget* list_;
  bool filling_ = false;
  bool fitting_ = false;
};

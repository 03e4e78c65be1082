// msggrid: the reader's message grid (mgrid). One column of rows, one row per
// prepared line, each drawn in the colour of its kind, with emoticon pictures, web
// addresses and search hits highlighted; pointing at a web address shows the hand
// cursor and a double click offers it in "Launch Internet Site".
//
// The reader form places one TMessageGrid on its message page, gives it the look
// from the reader settings (SetLook), each prepared message (SetText) and the search
// text while a search is active (SetSearchText). It connects nextMessageRequested
// (a double click off any address) to its "Next" command and mouseMovedOverGrid to
// its pop-up menu rule. Everything is drawn at every paint from the row's text.
#pragma once
#include <QAbstractListModel>
#include <QFont>
#include <QListView>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/msgtext/msgtext.h"

struct TEditorOptions;
struct TSearchOpts;

// Colours (0x00BBGGRR) and font of the grid; the defaults are the settings' own.
// Made once the application exists (the default font is the system's fixed one).
struct TMsgGridLook {
  uint32_t FontColor = 0xFFFF00;
  uint32_t Background = 0x000000;
  uint32_t KludgeColor = 0x0000FF;
  uint32_t HeaderColor = 0xFF0000;
  uint32_t QuoteColor = 0x00FF00;
  uint32_t SearchColor = 0xFFFFFF;
  uint32_t URLColor = 0xFF0000;
  QFont Font;  // the system's fixed-pitch family unless set
  bool Emoticons = false;
  TMsgGridLook();
};
// The look of the reader settings (ReaderFont with its colour and background, the
// line colours, Emoticons).
TMsgGridLook MsgGridLookOf(const TEditorOptions& options);

// The text search hits are marked with while a search is active: the body text of
// the search options, or their easy text when that is empty and the body is
// searched too; empty when nothing is to be marked.
std::string SearchHighlightText(const TSearchOpts& opts);

// Where characters [POS, POS+LEN) of a row's displayed TEXT are drawn in CELL (an
// emoticon's picture takes exactly this place).
QRect MsgGridTextRect(const QFont& font, const QString& text, const QRect& cell, size_t pos, size_t len);

// The rows: Qt::DisplayRole is the displayed text (Windows-1252), kLineRole the
// stored bytes, kKindRole the TLineKind.
class TMsgGridModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum : int { kLineRole = Qt::UserRole + 1, kKindRole };
  explicit TMsgGridModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  void SetText(const TPreparedText& text, bool internet);
  void Clear();
  const std::vector<std::string>& Lines() const { return lines_; }
  int HeaderEnd() const { return headerEnd_; }
  bool Internet() const { return internet_; }
  TLineKind KindOf(int row) const;

 private:
  std::vector<std::string> lines_;
  int headerEnd_ = kNoHeaderEnd;
  bool internet_ = false;
};

// Draws one row (mgridDrawCell).
class TMsgGridDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit TMsgGridDelegate(QObject* parent = nullptr);
  void SetLook(const TMsgGridLook& look);
  const TMsgGridLook& Look() const { return look_; }
  void SetSearchText(const std::string& text) { search_ = text; }
  const std::string& SearchText() const { return search_; }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // Takes the width of the widest of LINES as every row's width (the grid scrolls
  // that far).
  void MeasureRows(const std::vector<std::string>& lines);
  // The picture of an emoticon (drawn by our code, cached per size).
  QPixmap Picture(TEmoticon which, const QSize& size) const;

 private:
  TMsgGridLook look_;
  std::string search_;
  int rowWidth_ = 0;
};

class TMessageGrid : public QListView {
  Q_OBJECT
 public:
  explicit TMessageGrid(QWidget* parent = nullptr);

  void SetLook(const TMsgGridLook& look);
  const TMsgGridLook& Look() const;
  // Shows a prepared message from its first row; the address under the mouse is
  // forgotten.
  void SetText(const TPreparedText& text, bool internet);
  void Clear();
  // Search hits to mark (empty: none); the rows are drawn again.
  void SetSearchText(const std::string& text);

  TMsgGridModel* Model() const { return model_; }
  TMsgGridDelegate* Delegate() const { return delegate_; }
  // The web address under the mouse pointer as stored in the text (not decoded);
  // empty when the pointer is over none.
  const std::string& UrlUnderMouse() const { return urlUnderMouse_; }
  // The shape last set by the address hit test.
  Qt::CursorShape CursorShape() const { return cursorShape_; }
  // The address at a point of the viewport, or empty (the hit test itself).
  std::string UrlAt(const QPoint& viewportPos) const;

  // The grid's events under the handler names the reader uses.
  void mgridMouseMove(const QPoint& viewportPos);
  void mgridDblClick();

  // Opens an address the user confirmed; ExternalBrowserURL unless a test or the
  // reader sets another.
  std::function<void(const std::string&)> OpenUrl;

 signals:
  // A double click off any address: the reader shows the next message.
  void nextMessageRequested();
  // The mouse moved over the grid (the reader's pop-up menu may open by itself).
  void mouseMovedOverGrid();

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  // Typed characters belong to the reader window ("+" and "-" move between
  // messages), so the grid neither searches its rows by them nor keeps them.
  void keyPressEvent(QKeyEvent* event) override;
  void keyboardSearch(const QString&) override {}
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  TMsgGridModel* model_;
  TMsgGridDelegate* delegate_;
  std::string urlUnderMouse_;
  Qt::CursorShape cursorShape_ = Qt::ArrowCursor;
};

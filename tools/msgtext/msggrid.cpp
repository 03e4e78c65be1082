/*
 * Shows a prepared message as a read-only list, one row to a line, coloured by the kind of line,
 * with links and search hits marked and emoticons drawn as pictures. The grid gives the text to
 * the model and the row measuring to the delegate, which reads each row back through the model's
 * roles as it paints. Painting and hit testing share TRowLayout, so a link is found where it was
 * drawn. Row widths must be measured before the model resets, because the view then asks for
 * sizes. Mouse moves remember the link that a double click opens.
 */
#include "tools/msgtext/msggrid.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <tuple>

#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "tools/editglobqt.h"
#include "tools/extbrowse/extbrowse.h"
#include "tools/searchopts.h"

namespace {
constexpr int kTextInset = 2;  // text starts 2 pixels from the cell's left and top

// Where the characters of one row go. The row is measured in pieces of kChunk
// characters, and every place is measured from the start of its piece, so drawing
// and hit testing cost the visible part of a row, not its length (a quoted line is
// never folded and may be very long). Text drawn in separate pieces (beside
// pictures and highlights) meets exactly because every place comes from here.
class TRowLayout {
 public:
  static constexpr int kChunk = 256;
  // Adds up the widths piece by piece. A row of 600 characters has pieces at 0, 256 and 512, so
  // starts_ gets four values, the last being the full width. An empty row gets the single value 0,
  // so starts_.back() can always be read.
  TRowLayout(const QFont& font, const QString& text) : fm_(font), text_(text) {
    qreal x = 0;
    for (int at = 0; at < text_.size(); at += kChunk) {
      starts_.push_back(x);
      x += fm_.horizontalAdvance(text_.mid(at, kChunk));
    }
    starts_.push_back(x);  // the end of the row
  }
  const QFontMetricsF& Metrics() const { return fm_; }
  qreal Width() const { return starts_.back(); }
  // The left edge of character POS (POS = the length: the end of the row).
  qreal X(size_t pos) const {
    // Only the part of one piece before POS is measured. POS 300 lies in piece 1, so the answer is
    // starts_[1] plus the width of 44 characters. A position past the end gives the row's width.
    const size_t k = pos / kChunk;
    if (k + 1 >= starts_.size()) return Width();
    return starts_[k] + fm_.horizontalAdvance(text_.mid(static_cast<int>(k * kChunk), static_cast<int>(pos - k * kChunk)));
  }
  // True when characters [pos, pos+len) may reach into [minX, maxX] (row coordinates).
  bool MayShow(size_t pos, size_t len, qreal minX, qreal maxX) const {
    // A rough test by whole pieces that measures no text. In a row of 600, characters 300 to 310
    // are judged by the span from starts_[1] to starts_[2], so the answer may be true for text
    // just outside the range.
    const size_t first = pos / kChunk, last = std::min((pos + len) / kChunk + 1, starts_.size() - 1);
    return starts_[last] >= minX && starts_[std::min(first, starts_.size() - 1)] <= maxX;
  }
  // Draws characters [from, to) for a row starting at X0, skipping pieces that
  // lie outside [minX, maxX] (row coordinates).
  void Draw(QPainter* p, qreal x0, qreal baseline, size_t from, size_t to, qreal minX, qreal maxX) const {
    while (from < to) {
      // Cuts at the piece borders: 200 to 600 is drawn as 200 to 256, 256 to 512 and 512 to 600.
      const size_t end = std::min(to, (from / kChunk + 1) * kChunk);
      if (MayShow(from, end - from, minX, maxX))
        p->drawText(QPointF(x0 + X(from), baseline), text_.mid(static_cast<int>(from), static_cast<int>(end - from)));
      from = end;
    }
  }
  // Characters [pos, pos+len) in CELL.
  QRect Rect(const QRect& cell, size_t pos, size_t len) const {
    // Both edges are rounded from places in the whole row, not from a width, so neighbouring
    // rectangles meet without a gap. QRect's right and bottom corners belong to it, hence the - 1
    // on each; a LEN of 0 gives a width of 0.
    const qreal left = cell.left() + kTextInset + X(pos), right = cell.left() + kTextInset + X(pos + len);
    return QRect(QPoint(qRound(left), cell.top() + kTextInset),
                 QPoint(qRound(right) - 1, cell.top() + kTextInset + qRound(fm_.height()) - 1));
  }

 private:
  QFontMetricsF fm_;
  QString text_;
  std::vector<qreal> starts_;
};

}  // namespace

QRect MsgGridTextRect(const QFont& font, const QString& text, const QRect& cell, size_t pos, size_t len) {
  return TRowLayout(font, text).Rect(cell, pos, len);
}

TMsgGridLook::TMsgGridLook() : Font(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {}

TMsgGridLook MsgGridLookOf(const TEditorOptions& o) {
  TMsgGridLook look;
  look.FontColor = o.ReaderFont.Color;
  look.Background = o.ReaderFont.BkColor;
  look.KludgeColor = o.KludgeColor;
  look.HeaderColor = o.HeaderColor;
  look.QuoteColor = o.QuoteColor;
  look.SearchColor = o.SearchColor;
  look.URLColor = o.URLColor;
  FontDataToFont(o.ReaderFont, &look.Font);
  look.Emoticons = o.Emoticons;
  return look;
}

std::string SearchHighlightText(const TSearchOpts& opts) {
  // A body text wins over the easy text, which counts only when AlsoBody is set. An empty result
  // turns the search highlight off, since paint tests for it.
  if (!opts.BodyText.empty()) return opts.BodyText;
  return opts.AlsoBody ? opts.EasyText : std::string();
}

// ---- model ----

TMsgGridModel::TMsgGridModel(QObject* parent) : QAbstractListModel(parent) {}

int TMsgGridModel::rowCount(const QModelIndex& parent) const {
  // Rows of a list have no children, so a valid parent has none to count.
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant TMsgGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const std::string& line = lines_[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return Cp1252ToQString(DisplayLineText(line));
    case kLineRole:
      // The stored bytes unconverted, because paint looks for links, emoticons and search hits in
      // bytes and not in the QString.
      return QByteArray(line.data(), static_cast<qsizetype>(line.size()));
    case kKindRole:
      return static_cast<int>(KindOf(index.row()));
    default:
      return {};
  }
}

void TMsgGridModel::SetText(const TPreparedText& text, bool internet) {
  // KindOf combines the lines, the header's end and the internet flag, so all three change inside
  // one reset and the view cannot ask for a kind from a mixture of two messages.
  beginResetModel();
  lines_ = text.Lines;
  headerEnd_ = text.HeaderEnd;
  internet_ = internet;
  endResetModel();
}

void TMsgGridModel::Clear() {
  beginResetModel();
  lines_.clear();
  headerEnd_ = kNoHeaderEnd;
  internet_ = false;
  endResetModel();
}

TLineKind TMsgGridModel::KindOf(int row) const {
  // A row outside the text counts as plain text instead of reading past the lines.
  if (row < 0 || row >= rowCount()) return TLineKind::Text;
  return LineKindOf(lines_[static_cast<size_t>(row)], row, headerEnd_, internet_);
}

// ---- delegate ----

TMsgGridDelegate::TMsgGridDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// Only stores the look. The row width still belongs to the old font until MeasureRows is called,
// as TMessageGrid::SetLook does next.
void TMsgGridDelegate::SetLook(const TMsgGridLook& look) { look_ = look; }

namespace {

uint32_t ColorOfKind(const TMsgGridLook& look, TLineKind kind) {
  switch (kind) {
    case TLineKind::Kludge:
      return look.KludgeColor;
    case TLineKind::Header:
    case TLineKind::InetHeader:
      return look.HeaderColor;
    case TLineKind::Quote:
      return look.QuoteColor;
    case TLineKind::Text:
      break;
  }
  return look.FontColor;
}

// Draws SPANS of the row again on BACKGROUND.
void DrawHighlights(QPainter* p, const TRowLayout& row, const QString& text, const QRect& cell, qreal baseline,
                    qreal minX, qreal maxX, const std::vector<TTextSpan>& spans, const QColor& background) {
  const qreal x0 = cell.left() + kTextInset;
  for (const auto& s : spans) {
    // A span that starts at or after the row's end has nothing to draw.
    if (s.Pos >= static_cast<size_t>(text.size()) || !row.MayShow(s.Pos, s.Len, minX, maxX)) continue;
    const qreal left = x0 + row.X(s.Pos);
    const QRectF box(left, cell.top() + kTextInset, x0 + row.X(s.Pos + s.Len) - left, row.Metrics().height());
    // The fill covers what was drawn there before, so the characters are drawn again on top at the
    // same places. An emoticon's picture inside the span thus gives way to its plain characters.
    p->fillRect(box.intersected(QRectF(cell)), background);
    row.Draw(p, x0, baseline, s.Pos, s.Pos + s.Len, minX, maxX);
  }
}

}  // namespace

void TMsgGridDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  const QRect cell = option.rect;
  p->fillRect(cell, ColorOf(look_.Background));
  // Only what the device shows is drawn (row coordinates, from the text's left).
  const QRectF shown = p->transform().inverted().mapRect(QRectF(0, 0, p->device()->width(), p->device()->height()));
  p->setClipRect(cell);
  p->setFont(look_.Font);
  const QString text = index.data(Qt::DisplayRole).toString();
  const TRowLayout row(look_.Font, text);
  const auto kind = static_cast<TLineKind>(index.data(TMsgGridModel::kKindRole).toInt());
  p->setPen(ColorOf(ColorOfKind(look_, kind)));
  const qreal x0 = cell.left() + kTextInset;
  const qreal baseline = cell.top() + kTextInset + row.Metrics().ascent();
  // The visible part of the cell, counted from the text's left edge. With the cell scrolled to
  // -1000 and the device starting at 0, x0 is -998 and minX is 998, so the pieces that end before
  // that are skipped.
  const qreal minX = std::max<qreal>(cell.left(), shown.left()) - x0;
  const qreal maxX = std::min<qreal>(cell.right() + 1, shown.right()) - x0;

  // The displayed text is one byte per character, so byte spans are character spans.
  const QByteArray stored = index.data(TMsgGridModel::kLineRole).toByteArray();
  const std::string bytes = DisplayLineText(std::string_view(stored.constData(), static_cast<size_t>(stored.size())));
  std::vector<TEmoticonHit> pictures;
  if (look_.Emoticons) pictures = FindEmoticons(bytes);
  // Each picture takes exactly the place of its text, so what follows it (and the
  // highlights) stays where the plain text would put it.
  size_t from = 0;
  // Text and pictures are drawn in turn. In a row of 8 characters with a hit at 3 of length 2, the
  // loop draws 0 to 3 and the picture, and the call after it draws 5 to 8. This needs hits in
  // rising order without overlap, since from only moves on.
  for (const auto& h : pictures) {
    row.Draw(p, x0, baseline, from, h.Span.Pos, minX, maxX);
    if (row.MayShow(h.Span.Pos, h.Span.Len, minX, maxX)) {
      const QRect box = row.Rect(cell, h.Span.Pos, h.Span.Len);
      if (box.width() > 0) p->drawPixmap(box, Picture(h.Picture, box.size()));
    }
    from = h.Span.Pos + h.Span.Len;
  }
  row.Draw(p, x0, baseline, from, static_cast<size_t>(text.size()), minX, maxX);

  // Links come first and search hits second, so the search colour wins where both cover the same
  // characters.
  DrawHighlights(p, row, text, cell, baseline, minX, maxX, FindUrlSpans(bytes), ColorOf(look_.URLColor));
  if (!search_.empty())
    DrawHighlights(p, row, text, cell, baseline, minX, maxX, FindTextSpans(bytes, search_), ColorOf(look_.SearchColor));

  // The current row gets a dotted frame and no fill, which leaves the colours of the line kinds
  // visible. The frame is 1 pixel smaller because drawRect's outline reaches one pixel past the
  // rectangle's width and height.
  if (option.state & (QStyle::State_Selected | QStyle::State_HasFocus)) {
    QPen pen(ColorOf(look_.FontColor));
    pen.setStyle(Qt::DotLine);
    p->setPen(pen);
    p->setBrush(Qt::NoBrush);
    p->drawRect(cell.adjusted(0, 0, -1, -1));
  }
  p->restore();
}

// The answer does not depend on the row, which setUniformItemSizes in the grid relies on. The
// width is the one MeasureRows found last.
QSize TMsgGridDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  const QFontMetrics fm(look_.Font);
  return {rowWidth_ + 2 * kTextInset, fm.height() + 2 * kTextInset};
}

void TMsgGridDelegate::MeasureRows(const std::vector<std::string>& lines) {
  // Every row has the width of the widest, so the grid scrolls as far as the longest
  // line reaches. The longest lines in characters are measured (not every line:
  // a message is shown at every move).
  std::vector<size_t> longest(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) longest[i] = i;
  const size_t n = std::min<size_t>(8, longest.size());
  // Row numbers are sorted instead of the strings, and only the first n places are put in order.
  // With no lines n is 0 and the width becomes 0.
  std::partial_sort(longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(n), longest.end(),
                    [&](size_t a, size_t b) { return lines[a].size() > lines[b].size(); });
  longest.resize(n);
  qreal widest = 0;
  for (size_t i : longest)
    widest = std::max(widest, TRowLayout(look_.Font, Cp1252ToQString(DisplayLineText(lines[i]))).Width());
  // Rounded up, so a fraction of a pixel does not cut the last character.
  rowWidth_ = static_cast<int>(std::ceil(widest));
}

namespace {

// Our own emoticon pictures: a face drawn to fill SIZE.
QPixmap DrawPicture(TEmoticon which, const QSize& size) {
  QPixmap pm(size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // The face is a circle's square on the shorter side less 1 pixel, centred in SIZE: 16 by 20
  // gives d = 15 at 0.5, 2.5. SIZE must not be empty, which paint checks by the box's width.
  const qreal d = std::min(size.width(), size.height()) - 1.0;
  const QRectF face((size.width() - d) / 2.0, (size.height() - d) / 2.0, d, d);
  const QColor skin = which == TEmoticon::Devil ? QColor(220, 30, 30) : QColor(255, 215, 0);
  if (which == TEmoticon::Devil) {
    // Horns above the face.
    p.setPen(Qt::NoPen);
    p.setBrush(skin);
    // The horns are drawn before the face, so its circle covers their lower ends.
    for (int side : {0, 1}) {
      const qreal bx = side ? face.right() - d * 0.25 : face.left() + d * 0.05;
      QPainterPath horn;
      horn.moveTo(bx, face.top() + d * 0.25);
      horn.lineTo(bx + d * 0.2, face.top() + d * 0.2);
      horn.lineTo(side ? face.right() : face.left(), face.top() - d * 0.05);
      horn.closeSubpath();
      p.drawPath(horn);
    }
  }
  p.setPen(QPen(Qt::black, std::max(1.0, d / 12)));
  p.setBrush(skin);
  p.drawEllipse(face.adjusted(d * 0.05, d * 0.1, -d * 0.05, 0));
  p.setBrush(Qt::black);
  const qreal eye = std::max(1.0, d / 9);
  p.drawEllipse(QPointF(face.left() + d * 0.35, face.top() + d * 0.42), eye, eye);
  p.drawEllipse(QPointF(face.left() + d * 0.65, face.top() + d * 0.42), eye, eye);
  p.setBrush(Qt::NoBrush);
  const QRectF mouth(face.left() + d * 0.27, face.top() + d * 0.5, d * 0.46, d * 0.3);
  // Angles run counter-clockwise from three o'clock in sixteenths of a degree. From 30 over 120
  // degrees is the top of the ellipse, a frown, and from 200 over 140 is the bottom, a smile. The
  // frown is moved down, away from the eyes.
  if (which == TEmoticon::Frown)
    p.drawArc(mouth.translated(0, d * 0.15), 30 * 16, 120 * 16);  // corners down
  else
    p.drawArc(mouth, 200 * 16, 140 * 16);  // corners up
  return pm;
}

}  // namespace

QPixmap TMsgGridDelegate::Picture(TEmoticon which, const QSize& size) const {
  // Shared by all delegates and kept until the program ends, one entry for each picture and size.
  // It has no lock, as pixmaps are painted in the GUI thread.
  static std::map<std::tuple<int, int, int>, QPixmap> cache;
  const auto key = std::make_tuple(static_cast<int>(which), size.width(), size.height());
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, DrawPicture(which, size)).first;
  return it->second;
}

// ---- the grid ----

TMessageGrid::TMessageGrid(QWidget* parent)
    : QListView(parent), model_(new TMsgGridModel(this)), delegate_(new TMsgGridDelegate(this)) {
  setModel(model_);
  setItemDelegate(delegate_);
  setUniformItemSizes(true);
  // Without tracking, moves arrive only while a button is held, and neither the hand cursor nor
  // urlUnderMouse_ would follow the pointer.
  setMouseTracking(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  OpenUrl = [](const std::string& url) { ExternalBrowserURL(url); };
  SetLook(TMsgGridLook());
}

void TMessageGrid::SetLook(const TMsgGridLook& look) {
  // The delegate needs the new font before it measures, and the widths must be ready before
  // doItemsLayout asks for them.
  delegate_->SetLook(look);
  delegate_->MeasureRows(model_->Lines());
  QPalette pal = palette();
  // The delegate fills only the rows; this colours the area outside them to match.
  pal.setColor(QPalette::Base, ColorOf(look.Background));
  setPalette(pal);
  setFont(look.Font);
  // Row heights come from the font; a reset makes the view measure them again.
  doItemsLayout();
  viewport()->update();
}

const TMsgGridLook& TMessageGrid::Look() const { return delegate_->Look(); }

void TMessageGrid::SetText(const TPreparedText& text, bool internet) {
  // The pointer may rest while the text changes, and a double click must not open a link of the
  // previous message.
  urlUnderMouse_.clear();
  delegate_->MeasureRows(text.Lines);
  model_->SetText(text, internet);
  if (model_->rowCount() > 0) setCurrentIndex(model_->index(0));
  scrollToTop();
}

void TMessageGrid::Clear() {
  urlUnderMouse_.clear();
  delegate_->MeasureRows({});
  model_->Clear();
}

void TMessageGrid::SetSearchText(const std::string& text) {
  delegate_->SetSearchText(text);
  // The search text changes no sizes, so a repaint is enough.
  viewport()->update();
}

std::string TMessageGrid::UrlAt(const QPoint& pos) const {
  const QModelIndex index = indexAt(pos);
  if (!index.isValid()) return {};
  const QRect cell = visualRect(index);
  if (!cell.contains(pos)) return {};
  const std::string bytes = DisplayLineText(model_->Lines()[static_cast<size_t>(index.row())]);
  const TRowLayout row(Look().Font, index.data(Qt::DisplayRole).toString());
  // The same origin as in paint: the cell's left edge plus the inset.
  const qreal x = pos.x() - (cell.left() + kTextInset);
  for (const auto& s : FindUrlSpans(bytes)) {
    // The rough test spares the exact measuring of links far from the pointer.
    if (!row.MayShow(s.Pos, s.Len, x, x)) continue;
    // The right edge is left out, so a point there belongs to the character after the link.
    if (x >= row.X(s.Pos) && x < row.X(s.Pos + s.Len)) return SpanText(bytes, s);
  }
  return {};
}

void TMessageGrid::mgridMouseMove(const QPoint& pos) {
  emit mouseMovedOverGrid();
  urlUnderMouse_ = UrlAt(pos);
  const Qt::CursorShape shape = urlUnderMouse_.empty() ? Qt::ArrowCursor : Qt::PointingHandCursor;
  // The cursor is set only when its shape changes, not at every move.
  if (shape != cursorShape_) {
    cursorShape_ = shape;
    viewport()->setCursor(shape);
  }
}

void TMessageGrid::mgridDblClick() {
  if (urlUnderMouse_.empty()) {
    emit nextMessageRequested();
    return;
  }
  // The user sees the decoded link and may edit it; cancelling or emptying the field opens
  // nothing.
  std::string url = DecodeUrl(urlUnderMouse_);
  if (AskInputText("Launch Internet Site", "URL: ", url) && !url.empty() && OpenUrl) OpenUrl(url);
}

void TMessageGrid::mouseMoveEvent(QMouseEvent* event) {
  QListView::mouseMoveEvent(event);
  mgridMouseMove(event->position().toPoint());
}

void TMessageGrid::keyPressEvent(QKeyEvent* event) {
  const QString text = event->text();
  const bool typed = !text.isEmpty() && text.at(0).isPrint() &&
                     !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if (typed) {
    // An ignored key goes on to the parent widget, while the list would take it for its own search
    // by typing. A letter, with Shift or without, and the space go up this way; arrows, Enter and
    // Ctrl combinations stay with the list.
    event->ignore();
    return;
  }
  QListView::keyPressEvent(event);
}

void TMessageGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  QListView::mouseDoubleClickEvent(event);
  // The link used is the one found at the last mouse move, not looked up again here.
  if (event->button() == Qt::LeftButton) mgridDblClick();
}

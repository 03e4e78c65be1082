#include "tools/msgtext/msggrid.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <map>
#include <tuple>

#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "tools/editglobqt.h"
#include "tools/extbrowse/extbrowse.h"
#include "tools/searchopts.h"

namespace {
constexpr int kTextInset = 2;  // text starts 2 pixels from the cell's left and top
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
  if (!opts.BodyText.empty()) return opts.BodyText;
  return opts.AlsoBody ? opts.EasyText : std::string();
}

// ---- model ----

TMsgGridModel::TMsgGridModel(QObject* parent) : QAbstractListModel(parent) {}

int TMsgGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant TMsgGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const std::string& line = lines_[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return Cp1252ToQString(DisplayLineText(line));
    case kLineRole:
      return QByteArray(line.data(), static_cast<qsizetype>(line.size()));
    case kKindRole:
      return static_cast<int>(KindOf(index.row()));
    default:
      return {};
  }
}

void TMsgGridModel::SetText(const TPreparedText& text, bool internet) {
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
  if (row < 0 || row >= rowCount()) return TLineKind::Text;
  return LineKindOf(lines_[static_cast<size_t>(row)], row, headerEnd_, internet_);
}

// ---- delegate ----

TMsgGridDelegate::TMsgGridDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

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

// Draws SPANS of TEXT again on BACKGROUND.
void DrawHighlights(QPainter* p, const QFontMetrics& fm, const QRect& cell, int baseline, const QString& text,
                    const std::vector<TTextSpan>& spans, const QColor& background) {
  for (const auto& s : spans) {
    if (s.Pos >= static_cast<size_t>(text.size())) continue;
    const int pos = static_cast<int>(s.Pos);
    const QString piece = text.mid(pos, static_cast<int>(s.Len));
    const int x = cell.left() + kTextInset + fm.horizontalAdvance(text.left(pos));
    const QRect box(x, cell.top() + kTextInset, fm.horizontalAdvance(piece), fm.height());
    p->fillRect(box.intersected(cell), background);
    p->drawText(x, baseline, piece);
  }
}

}  // namespace

void TMsgGridDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  const QRect cell = option.rect;
  p->fillRect(cell, ColorOf(look_.Background));
  p->setClipRect(cell);
  p->setFont(look_.Font);
  const QFontMetrics fm(look_.Font);
  const QString text = index.data(Qt::DisplayRole).toString();
  const auto kind = static_cast<TLineKind>(index.data(TMsgGridModel::kKindRole).toInt());
  p->setPen(ColorOf(ColorOfKind(look_, kind)));
  const int x0 = cell.left() + kTextInset;
  const int baseline = cell.top() + kTextInset + fm.ascent();

  // The displayed text is one byte per character, so byte spans are character spans.
  const QByteArray stored = index.data(TMsgGridModel::kLineRole).toByteArray();
  const std::string bytes = DisplayLineText(std::string_view(stored.constData(), static_cast<size_t>(stored.size())));
  std::vector<TEmoticonHit> pictures;
  if (look_.Emoticons) pictures = FindEmoticons(bytes);
  if (pictures.empty()) {
    p->drawText(x0, baseline, text);
  } else {
    // Each picture takes exactly the width of its text, so what follows it (and
    // the highlights) stays where the plain text would put it.
    int x = x0;
    int from = 0;
    for (const auto& h : pictures) {
      const QString before = text.mid(from, static_cast<int>(h.Span.Pos) - from);
      p->drawText(x, baseline, before);
      x += fm.horizontalAdvance(before);
      const int w = fm.horizontalAdvance(text.mid(static_cast<int>(h.Span.Pos), static_cast<int>(h.Span.Len)));
      const QSize size(w, fm.height());
      if (w > 0) p->drawPixmap(QRect(QPoint(x, cell.top() + kTextInset), size), Picture(h.Picture, size));
      x += w;
      from = static_cast<int>(h.Span.Pos + h.Span.Len);
    }
    p->drawText(x, baseline, text.mid(from));
  }

  DrawHighlights(p, fm, cell, baseline, text, FindUrlSpans(bytes), ColorOf(look_.URLColor));
  if (!search_.empty()) DrawHighlights(p, fm, cell, baseline, text, FindTextSpans(bytes, search_), ColorOf(look_.SearchColor));

  if (option.state & (QStyle::State_Selected | QStyle::State_HasFocus)) {
    QPen pen(ColorOf(look_.FontColor));
    pen.setStyle(Qt::DotLine);
    p->setPen(pen);
    p->setBrush(Qt::NoBrush);
    p->drawRect(cell.adjusted(0, 0, -1, -1));
  }
  p->restore();
}

QSize TMsgGridDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  const QFontMetrics fm(look_.Font);
  return {fm.horizontalAdvance(index.data(Qt::DisplayRole).toString()) + 2 * kTextInset, fm.height() + 2 * kTextInset};
}

namespace {

// Our own emoticon pictures: a face drawn to fill SIZE.
QPixmap DrawPicture(TEmoticon which, const QSize& size) {
  QPixmap pm(size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal d = std::min(size.width(), size.height()) - 1.0;
  const QRectF face((size.width() - d) / 2.0, (size.height() - d) / 2.0, d, d);
  const QColor skin = which == TEmoticon::Devil ? QColor(220, 30, 30) : QColor(255, 215, 0);
  if (which == TEmoticon::Devil) {
    // Horns above the face.
    p.setPen(Qt::NoPen);
    p.setBrush(skin);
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
  if (which == TEmoticon::Frown)
    p.drawArc(mouth.translated(0, d * 0.15), 30 * 16, 120 * 16);  // corners down
  else
    p.drawArc(mouth, 200 * 16, 140 * 16);  // corners up
  return pm;
}

}  // namespace

QPixmap TMsgGridDelegate::Picture(TEmoticon which, const QSize& size) const {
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
  setMouseTracking(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  OpenUrl = [](const std::string& url) { ExternalBrowserURL(url); };
  SetLook(TMsgGridLook());
}

void TMessageGrid::SetLook(const TMsgGridLook& look) {
  delegate_->SetLook(look);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, ColorOf(look.Background));
  setPalette(pal);
  setFont(look.Font);
  // Row heights come from the font; a reset makes the view measure them again.
  doItemsLayout();
  viewport()->update();
}

const TMsgGridLook& TMessageGrid::Look() const { return delegate_->Look(); }

void TMessageGrid::SetText(const TPreparedText& text, bool internet) {
  urlUnderMouse_.clear();
  model_->SetText(text, internet);
  if (model_->rowCount() > 0) setCurrentIndex(model_->index(0));
  scrollToTop();
}

void TMessageGrid::Clear() {
  urlUnderMouse_.clear();
  model_->Clear();
}

void TMessageGrid::SetSearchText(const std::string& text) {
  delegate_->SetSearchText(text);
  viewport()->update();
}

std::string TMessageGrid::UrlAt(const QPoint& pos) const {
  const QModelIndex index = indexAt(pos);
  if (!index.isValid()) return {};
  const QRect cell = visualRect(index);
  const std::string bytes = DisplayLineText(model_->Lines()[static_cast<size_t>(index.row())]);
  const QString text = index.data(Qt::DisplayRole).toString();
  const QFontMetrics fm(Look().Font);
  for (const auto& s : FindUrlSpans(bytes)) {
    const int x = cell.left() + kTextInset + fm.horizontalAdvance(text.left(static_cast<int>(s.Pos)));
    const int w = fm.horizontalAdvance(text.mid(static_cast<int>(s.Pos), static_cast<int>(s.Len)));
    const QRect box = QRect(x, cell.top(), w, cell.height()).intersected(cell);
    if (box.contains(pos)) return SpanText(bytes, s);
  }
  return {};
}

void TMessageGrid::mgridMouseMove(const QPoint& pos) {
  emit mouseMovedOverGrid();
  urlUnderMouse_ = UrlAt(pos);
  const Qt::CursorShape shape = urlUnderMouse_.empty() ? Qt::ArrowCursor : Qt::PointingHandCursor;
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
  std::string url = DecodeUrl(urlUnderMouse_);
  if (AskInputText("Launch Internet Site", "URL: ", url) && !url.empty() && OpenUrl) OpenUrl(url);
}

void TMessageGrid::mouseMoveEvent(QMouseEvent* event) {
  QListView::mouseMoveEvent(event);
  mgridMouseMove(event->position().toPoint());
}

void TMessageGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  QListView::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) mgridDblClick();
}

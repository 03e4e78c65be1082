// TlistBoxTabs, TBasicListForm and the pick-list routines.
#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionViewItem>
#include <QVBoxLayout>

#include "gui/cp1252.h"
#include "gui/dsgnapp.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

namespace {

// Draws an entry's tab-separated columns at the list's tab stops.
class TTabDelegate : public QStyledItemDelegate {
 public:
  // The list is passed as the QObject parent, so it deletes the delegate along with itself and
  // list_ stays valid for as long as the delegate lives.
  explicit TTabDelegate(TlistBoxTabs* list) : QStyledItemDelegate(list), list_(list) {}

  // Works in two passes: the style draws the item with an empty text, which gives the background,
  // selection and focus, then the columns are drawn by hand on top. The copy of the text has to be
  // taken before opt.text is cleared.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* w = opt.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, w);
    const QRect r = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, w);
    painter->save();
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    // Like a list box's tab stops: each column starts at the first stop past
    // the text before it.
    const QStringList columns = text.split('\t');
    const QFontMetrics fm = painter->fontMetrics();
    int x = 0;
    for (int c = 0; c < columns.size(); ++c) {
      // The first column starts at 0; each later one moves to the next stop. With stops at 50 and
      // 100, a first column 30 pixels wide puts the second at 50, one 60 pixels wide puts it at
      // 100.
      if (c > 0) x = list_->NextTabStop(x);
      const int w = fm.horizontalAdvance(columns[c]);
      // A column that starts beyond the right edge gets width 0 instead of a negative one.
      painter->drawText(QRect(r.left() + 2 + x, r.top(), std::max(0, r.width() - 2 - x), r.height()),
                        Qt::AlignVCenter | Qt::AlignLeft, columns[c]);
      x += w;
    }
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // Only the width is replaced; the height stays the style's. EntryWidth follows the same stops
    // as paint, so the view knows how far the drawn columns reach.
    s.setWidth(list_->EntryWidth(index.data().toString()));
    return s;
  }

 private:
  TlistBoxTabs* list_;
};

}  // namespace

// setItemDelegate does not take ownership, so it is the parent given here that frees the delegate.
TlistBoxTabs::TlistBoxTabs(QWidget* parent) : QListWidget(parent) { setItemDelegate(new TTabDelegate(this)); }

// The stops should ascend: NextTabStop takes the first one greater than x in the order given.
void TlistBoxTabs::SetTabStops(const std::vector<int>& stops) {
  stops_ = stops;
  viewport()->update();
}

// Column 0 is at 0, columns 1 to stops_.size() come from the list, and later ones follow the last
// stop at steps of 8 average characters. With stops 40 and 100 and an average width of 6, column 3
// is at 100 + 1 * 48 = 148; without stops, column 2 is at 96.
int TlistBoxTabs::TabStopAt(int column) const {
  if (column <= 0) return 0;
  if (size_t(column) <= stops_.size()) return stops_[size_t(column - 1)];
  const int last = stops_.empty() ? 0 : stops_.back();
  const int step = fontMetrics().averageCharWidth() * 8;
  return last + (column - int(stops_.size())) * step;
}

// The result is strictly greater than x, so a text that ends exactly on a stop moves the next
// column one stop further: with stops every 48 pixels, x = 48 gives 96.
int TlistBoxTabs::NextTabStop(int x) const {
  int stop = 0;
  for (int c = 1; (stop = TabStopAt(c)) <= x; ++c) {
  }
  return stop;
}

// Repeats the walk of TTabDelegate::paint without drawing, so a change to the column placement
// must be made in both. The extra 8 pixels also cover the 2-pixel inset used there.
int TlistBoxTabs::EntryWidth(const QString& text) const {
  const QStringList columns = text.split('\t');
  const QFontMetrics fm = fontMetrics();
  int x = 0;
  for (int c = 0; c < columns.size(); ++c) {
    if (c > 0) x = NextTabStop(x);
    x += fm.horizontalAdvance(columns[c]);
  }
  return x + 8;
}

TBasicListForm::TBasicListForm(QWidget* parent) : QDialog(parent, Qt::Tool) {
  setObjectName("BasicListForm");
  setSizeGripEnabled(true);
  ListBox1 = new TlistBoxTabs(this);
  ListBox1->setObjectName("ListBox1");
  // With this policy the list shows no menu itself but emits customContextMenuRequested, which
  // ShowPopup answers.
  ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ListBox1, &QListWidget::itemDoubleClicked, this, &TBasicListForm::ListBox1DblClick);
  connect(ListBox1, &QWidget::customContextMenuRequested, this, &TBasicListForm::ShowPopup);
  ButtonPanel = new QWidget(this);
  OKBtn = new QPushButton("OK", ButtonPanel);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton("Cancel", ButtonPanel);
  HelpBtn = new QPushButton("Help", ButtonPanel);
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(HelpBtn, &QPushButton::clicked, this, &TBasicListForm::HelpBtnClick);
  auto* bv = new QVBoxLayout(ButtonPanel);
  bv->setContentsMargins(0, 0, 0, 0);
  bv->addWidget(OKBtn);
  bv->addWidget(CancelBtn);
  bv->addWidget(HelpBtn);
  bv->addStretch(1);
  auto* h = new QHBoxLayout(this);
  h->addWidget(ListBox1, 1);
  h->addWidget(ButtonPanel);
  PopupMenu1 = new QMenu(this);
  SelectAll1 = PopupMenu1->addAction("&Select All", this, &TBasicListForm::SelectAll1Click);
  UnselectAll1 = PopupMenu1->addAction("&Unselect All", this, &TBasicListForm::UnselectAll1Click);
}

// Can be called again on the same form, since the list is cleared first. The title must be set
// before the sizing below, which measures windowTitle().
void TBasicListForm::Setup(const std::vector<std::string>& items, const std::string& title,
                           const std::string& current, int helpContext) {
  setWindowTitle(Cp1252ToQString(title));
  helpContext_ = helpContext;
  HelpBtn->setVisible(helpContext > 0);
  if (helpContext > 0) SetHelpContext(this, helpContext);
  ListBox1->clear();
  int widest = 0;
  for (const std::string& s : items) {
    const QString text = Cp1252ToQString(s);
    ListBox1->addItem(text);
    widest = std::max(widest, ListBox1->EntryWidth(text));
  }
  // Compares the original bytes, not the converted text, and stops at the first match, so
  // duplicates select the earliest one. Without a match no row is made current here.
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == current) {
      ListBox1->setCurrentRow(int(i));
      break;
    }
  // The pick-list rule: as wide as the caption or the widest entry, as high as
  // the entries, at most half the screen.
  const QFontMetrics fm = ListBox1->fontMetrics();
  const QFontMetrics titleFm(QApplication::font("QMdiSubWindowTitleBar"));
  const QScreen* screen = QApplication::primaryScreen();
  const TPickListSize size = PickListSize(titleFm.horizontalAdvance(windowTitle()) + 60, widest,
                                          ButtonPanel->sizeHint().width(), fm.height(), int(items.size()),
                                          screen ? screen->availableGeometry().height() : 768);
  // A short list would make the dialog lower than its button column, so the buttons set the
  // minimum height.
  resize(size.Width, std::max(size.Height, ButtonPanel->sizeHint().height() + 24));
}

void TBasicListForm::SetMultiSelect(bool on) {
  ListBox1->setSelectionMode(on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

// The current item can be unselected, for instance after "Unselect All", so both conditions are
// checked; otherwise the answer is -1.
int TBasicListForm::SelectedIndex() const {
  const QListWidgetItem* item = ListBox1->currentItem();
  return item && item->isSelected() ? ListBox1->row(item) : -1;
}

// Scans the rows from the top, so the indexes come out ascending whatever order the user selected
// them in.
std::vector<int> TBasicListForm::SelectedIndexes() const {
  std::vector<int> out;
  for (int i = 0; i < ListBox1->count(); ++i)
    if (ListBox1->item(i)->isSelected()) out.push_back(i);
  return out;
}

void TBasicListForm::ListBox1DblClick() { accept(); }

void TBasicListForm::HelpBtnClick() { AppHelp(helpContext_); }

void TBasicListForm::SelectAll1Click() { ListBox1->selectAll(); }

void TBasicListForm::UnselectAll1Click() { ListBox1->clearSelection(); }

void TBasicListForm::PopupMenu1Popup() {
  const bool all = int(SelectedIndexes().size()) == ListBox1->count();
  SelectAll1->setEnabled(!all);
  UnselectAll1->setEnabled(all);
}

// A single-selection list has no use for the menu. The entries are enabled or disabled just before
// the menu opens, and the point is mapped from the viewport, whose coordinates the signal uses.
void TBasicListForm::ShowPopup(const QPoint& at) {
  if (ListBox1->selectionMode() == QAbstractItemView::SingleSelection) return;
  PopupMenu1Popup();
  PopupMenu1->popup(ListBox1->viewport()->mapToGlobal(at));
}

// Enter in the list accepts directly, and F1 acts as the Help button under the same condition that
// shows it. Other keys go to QDialog, which among other things rejects on Escape.
void TBasicListForm::keyPressEvent(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && ListBox1->hasFocus()) {
    accept();
    return;
  }
  if (e->key() == Qt::Key_F1 && helpContext_ > 0) {
    HelpBtnClick();
    return;
  }
  QDialog::keyPressEvent(e);
}

int PickFromList(const std::vector<std::string>& items, const std::string& title, const std::string& current,
                 int helpContext, QWidget* owner) {
  if (items.empty()) return -1;
  TBasicListForm form(owner);
  form.Setup(items, title, current, helpContext);
  // The callback gives the modal runner the text of the selected entry, or an empty one. It holds
  // references to form and items, which both outlive the call.
  const int r = ExecModal(form, title, [&form, &items] {
    const int i = form.SelectedIndex();
    return i >= 0 ? items[size_t(i)] : std::string();
  }, {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // OK with nothing selected also gives -1, so -1 does not by itself mean Cancel.
  if (r == QDialog::Accepted) return form.SelectedIndex();
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == current) return int(i);
  return -1;
}

// result is cleared before current is read, so the two must not be the same string. After Cancel,
// result still receives the current text if the list holds it.
int PickFromListText(const std::vector<std::string>& items, const std::string& title, const std::string& current,
                     std::string& result, int helpContext, QWidget* owner) {
  result.clear();
  const int i = PickFromList(items, title, current, helpContext, owner);
  if (i >= 0) result = items[size_t(i)];
  return i;
}

// Turns the number into its text and lets the text version select it, so among entries of equal
// text the first is preselected. The answer is an index into list, not an entry's number.
int PickFromList(const TSetupList& list, const std::string& title, int32_t currentNumber, int helpContext,
                 QWidget* owner) {
  const int at = FindListNumber(list, currentNumber);
  const std::vector<std::string> texts = ListTexts(list);
  return PickFromList(texts, title, at >= 0 ? texts[size_t(at)] : std::string(), helpContext, owner);
}

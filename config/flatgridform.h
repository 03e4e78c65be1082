// flatgridform: the window every flat data file of the system directory is
// edited in (KZCOST.DAT, KZTRANS.DAT, ...): a grid with one title row and the
// row number as its fixed first column, "&Edit" (also a double click), "&New",
// "&Delete", "&Import", and OK, Cancel and Help. Nothing reaches the file before
// OK. Where the file's order is what its readers act on, rows are dragged by
// their number (or moved with Ctrl+Up and Ctrl+Down).
#pragma once
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/core/flattable.h"
#include "config/helpedit.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"

// A named one-line field of a record editor, at most maxLen characters of
// Windows-1252.
inline QLineEdit* RecordEdit(QWidget* parent, const char* name, int maxLen) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setMaxLength(maxLen);
  InstallCp1252Filter(e);
  return e;
}

// Rows of grid dragged by their number (the grid's own row header, which
// replaces the hidden "#" column) or moved with Ctrl+Up and Ctrl+Down; move
// gets the 1-based rows and redraws the grid in the new order.
class TRowDragFilter : public QObject {
 public:
  TRowDragFilter(QTableWidget* grid, std::function<bool(int, int)> move)
      : QObject(grid), grid_(grid), move_(std::move(move)) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == grid_ && e->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(e);
      const int row = grid_->currentRow() + 1;
      if ((k->modifiers() & Qt::ControlModifier) && k->key() == Qt::Key_Up) return move_(row, row - 1) || true;
      if ((k->modifiers() & Qt::ControlModifier) && k->key() == Qt::Key_Down) return move_(row, row + 1) || true;
    }
    return false;
  }

 private:
  QTableWidget* grid_;
  std::function<bool(int, int)> move_;
};

inline void EnableRowDrag(QTableWidget* grid, const std::function<bool(int, int)>& move) {
  QHeaderView* h = grid->verticalHeader();
  h->show();
  h->setSectionsMovable(true);
  h->setToolTip("Drag a row by its number to change the order (or Ctrl+Up, Ctrl+Down)");
  grid->setColumnHidden(0, true);
  QObject::connect(h, &QHeaderView::sectionMoved, grid, [h, move](int, int oldVisual, int newVisual) {
    // Undo the header's own move; the rows are redrawn in the new order.
    const QSignalBlocker block(h);
    h->moveSection(newVisual, oldVisual);
    move(oldVisual + 1, newVisual + 1);
  });
  grid->installEventFilter(new TRowDragFilter(grid, move));
}

template <typename Rec>
class TFlatGridForm : public QDialog {
 public:
  QTableWidget* StringGrid1;
  QPushButton *EditButton, *NewButton, *DeleteButton, *bImport, *bExport;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;
  TFlatTable<Rec> Table;

  // What the window shows of the file's load (a partial last record, an
  // unreadable file), one line per problem; empty when all was read.
  const std::vector<std::string>& LoadProblems() const { return problems_; }

  // The window's OK: writes the file; false (window kept open) when it cannot.
  bool FormClose() {
    if (unreadable_) {
      ShowMessage("Not saved: " + Table.Path() + " could not be read when the window opened");
      return false;
    }
    const TRecordSaveResult r = Table.Save();
    if (!r.Ok) ShowMessage(SaveErrorText(r, Table.Path()));
    return r.Ok;
  }
  void EditButtonClick() {
    const int row = CurrentRow();
    const TGridRec<Rec>* g = Table.Row(row);
    if (!g) return;
    Rec rec = g->Data;
    if (!EditRecord(rec, false)) return;
    Table.Replace(row, rec);
    DrawRow(row);
  }
  void NewButtonClick() {
    Rec rec{};
    if (!EditRecord(rec, true)) return;
    Table.Add(rec);
    Redraw();
  }
  void DeleteButtonClick() {
    const int row = CurrentRow();
    if (!Table.HasRecord(row) || !AskWarningYesNo(DeleteQuestion(row))) return;
    Table.Delete(row);
    Redraw();
  }
  // Drags the record of row from to row to (1-based), as the grid's drag does.
  bool MoveRow(int from, int to) {
    if (!Table.MoveRow(from, to)) return false;
    Redraw();
    return true;
  }
  int CurrentRow() const { return StringGrid1->currentRow() + 1; }

 protected:
  TFlatGridForm(const std::string& path, const char* caption, const std::vector<const char*>& columns,
                int helpContext, QWidget* parent)
      : QDialog(parent), Table(path), help_(helpContext) {
    setWindowTitle(caption);
    SetHelpContext(this, helpContext);
    StringGrid1 = new QTableWidget(1, int(columns.size()), this);
    StringGrid1->setObjectName("StringGrid1");
    QStringList titles;
    for (const char* c : columns) titles << c;
    StringGrid1->setHorizontalHeaderLabels(titles);
    StringGrid1->verticalHeader()->hide();
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGrid1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    StringGrid1->horizontalHeader()->setStretchLastSection(true);
    StringGrid1->setWordWrap(false);
    StringGrid1->installEventFilter(this);
    QObject::connect(StringGrid1, &QTableWidget::cellDoubleClicked, this, [this] { EditButtonClick(); });
    if (Table.RowsMovable()) EnableRowDrag(StringGrid1, [this](int from, int to) { return MoveRow(from, to); });
    EditButton = new QPushButton("&Edit", this);
    NewButton = new QPushButton("&New", this);
    DeleteButton = new QPushButton("&Delete", this);
    bImport = new QPushButton("&Import", this);
    bExport = new QPushButton("E&xport", this);
    bExport->hide();
    QObject::connect(EditButton, &QPushButton::clicked, this, [this] { EditButtonClick(); });
    QObject::connect(NewButton, &QPushButton::clicked, this, [this] { NewButtonClick(); });
    QObject::connect(DeleteButton, &QPushButton::clicked, this, [this] { DeleteButtonClick(); });
    QObject::connect(bImport, &QPushButton::clicked, this, [this] { bImportClick(); });
    auto* side = new QVBoxLayout;
    for (QPushButton* b : {EditButton, NewButton, DeleteButton, bImport, bExport}) side->addWidget(b);
    side->addStretch(1);
    const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
    OKBtn = buttons.OK;
    CancelBtn = buttons.Cancel;
    HelpBtn = buttons.Help;
    QObject::connect(OKBtn, &QPushButton::clicked, this, [this] {
      if (FormClose()) accept();
    });
    QObject::connect(HelpBtn, &QPushButton::clicked, this, [this] { ConfigHelp(kHelpCommandContext, help_); });
    auto* top = new QHBoxLayout;
    top->addWidget(StringGrid1, 1);
    top->addLayout(side);
    auto* v = new QVBoxLayout(this);
    v->addLayout(top, 1);
    v->addLayout(buttons.Row);
  }

  // Loads the file into the grid (the window's FormCreate); a derived window
  // calls it once its own members are set.
  void FormCreate() {
    const TRecordLoadInfo info = Table.Load();
    if (info.State == TRecordFileState::Unreadable) {
      unreadable_ = true;
      problems_.push_back("Error (" + std::to_string(info.Error) + ") Reading " + Table.Path() +
                          (info.Why.empty() ? "" : ": " + info.Why));
    } else if (info.Partial()) {
      problems_.push_back("File " + Table.Path() + " ends with a partial record");
    }
    for (const std::string& p : problems_) ShowMessage(p);
    Redraw();
  }

  virtual std::vector<std::string> RowTexts(int row) const = 0;
  // Runs the record editor over rec; true when it closed with OK.
  virtual bool EditRecord(Rec& rec, bool isNew) = 0;
  virtual std::string DeleteQuestion(int row) const = 0;
  virtual void bImportClick() = 0;

  void Redraw() {
    StringGrid1->setRowCount(Table.RowCount());
    for (int r = 1; r <= Table.RowCount(); ++r) DrawRow(r);
    StringGrid1->setCurrentCell(Table.Selected() - 1, Table.RowsMovable() ? 1 : 0);
  }
  void DrawRow(int row) {
    const std::vector<std::string> texts = RowTexts(row);
    for (int c = 0; c < int(texts.size()); ++c) {
      auto* item = new QTableWidgetItem(Cp1252ToQString(texts[size_t(c)]));
      if (c == 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      StringGrid1->setItem(row - 1, c, item);
    }
    if (Table.RowsMovable())
      StringGrid1->setVerticalHeaderItem(row - 1, new QTableWidgetItem(Cp1252ToQString(texts[0])));
  }

  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == StringGrid1 && e->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(e);
      if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        EditButtonClick();
        return true;
      }
    }
    return QDialog::eventFilter(o, e);
  }

 private:
  int help_;
  bool unreadable_ = false;
  std::vector<std::string> problems_;
};

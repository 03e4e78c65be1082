/*
 * Shows the working directories as rows of a grid and writes the edited paths back to the
 * configuration. FormCreate fills column 1 from the configuration through a TPathSetupModel, cells
 * are edited in place, and FormClose collects the column into a new model and stores it. Nothing
 * here writes to the configuration before FormClose. Row r, kPathRows[r] and Paths[r] all mean the
 * same directory, so their order must stay in step.
 */
#include "config/pathsetup.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include "config/core/basicsetup.h"
#include "config/core/configdoc.h"
#include "config/helpedit.h"
#include "config/setupreg.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"

namespace {

constexpr const char* kCaption = "Directory Setup";

// Paths are typed as Windows-1252 and checked on OK, never cut while typing.
class TPathDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* w = QStyledItemDelegate::createEditor(parent, option, index);
    // The view makes a new editor for each edit, so the filter is installed here and not once on
    // the grid. The cast skips editors that are not line edits.
    if (auto* e = qobject_cast<QLineEdit*>(w)) InstallCp1252Filter(e);
    return w;
  }
};

// Registered when this static object is constructed, under the name given here. The check holds
// form by reference, so it may be called only while this function runs.
const TSetupDialogRegistration kRegistration("DirectoryPaths1Click", [](TSetupContext& c) {
  TPathSetupForm form(c.Doc, c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormClose(); }) == QDialog::Accepted;
});

}  // namespace

TPathSetupForm::TPathSetupForm(KZConfigDoc& doc, QWidget* parent) : QDialog(parent), doc_(doc) {
  setObjectName("PathSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  PathGrid = new QTableWidget(0, 2, this);
  PathGrid->setObjectName("PathGrid");
  PathGrid->horizontalHeader()->hide();
  PathGrid->verticalHeader()->hide();
  PathGrid->setColumnWidth(0, 200);
  PathGrid->verticalHeader()->setDefaultSectionSize(PathGrid->fontMetrics().height() + 8);
  PathGrid->horizontalHeader()->setStretchLastSection(true);
  // A view does not take ownership of its delegate; the grid as parent is what deletes it.
  PathGrid->setItemDelegateForColumn(1, new TPathDelegate(PathGrid));
  PathGrid->setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::SelectedClicked);
  connect(PathGrid, &QTableWidget::cellDoubleClicked, this, &TPathSetupForm::PathGridDblClick);
  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TPathSetupForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TPathSetupForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PathGrid, 1);
  v->addLayout(buttons.Row);
  // The grid must be filled before the size is worked out below, since row height and row count
  // are read from it.
  FormCreate();
  // Room for the labels and a 50-character path.
  const int rows = PathGrid->rowHeight(0) * PathGrid->rowCount() + 2 * PathGrid->frameWidth();
  // 200 is the width of column 0. With characters 7 pixels wide on average this gives 200 + 364 +
  // 40 = 604.
  resize(200 + PathGrid->fontMetrics().averageCharWidth() * 52 + 40, rows + 70);
}

void TPathSetupForm::FormCreate() {
  TPathSetupModel m;
  m.Load(doc_.Config());
  PathGrid->setRowCount(int(kPathRows.size()));
  // The fixed column: the labels, neither selectable nor editable, in the
  // window's colour.
  const QBrush fixed = palette().button();
  for (int r = 0; r < int(kPathRows.size()); ++r) {
    auto* label = new QTableWidgetItem(kPathRows[size_t(r)].Label);
    label->setFlags(Qt::ItemIsEnabled);
    label->setBackground(fixed);
    PathGrid->setItem(r, 0, label);
    // Each row gets an item here, even for an empty path; FormClose uses item(r, 1) without a null
    // check.
    PathGrid->setItem(r, 1, new QTableWidgetItem(Cp1252ToQString(m.Paths[size_t(r)])));
  }
  PathGrid->setCurrentCell(0, 1);
}

// Store answers a negative number on success, else the index of the refused path, which is also
// its grid row: 3 makes the fourth row current.
bool TPathSetupForm::FormClose() {
  TPathSetupModel m;
  for (int r = 0; r < int(kPathRows.size()); ++r)
    m.Paths[size_t(r)] = QStringToCp1252(PathGrid->item(r, 1)->text());
  std::string error;
  const int bad = m.Store(doc_.Config(), error);
  if (bad < 0) return true;
  ShowMessage(error);
  PathGrid->setCurrentCell(bad, 1);
  PathGrid->setFocus();
  return false;
}

void TPathSetupForm::OKBtnClick() {
  // The button took the focus: an open cell editor has handed its text over.
  if (FormClose()) accept();
}

void TPathSetupForm::PathGridDblClick() {}

void TPathSetupForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, kHelpContext); }

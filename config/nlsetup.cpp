/*
 * Builds a two-tab dialog for compiler options and a grid of nodelist definitions, with a second
 * dialog that edits one definition. Both work through models: FormCreate opens the model and fills
 * the controls from it, and the grid is redrawn from the model's table after a change. An edit
 * works on a copy of a record, which goes back to the model only when the editor is accepted.
 * FormClose gathers the option fields, saves the model and, only once that succeeds, replaces the
 * configuration in the document. Record and configuration text is converted from code page 1252
 * for display.
 */
#include "config/nlsetup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "config/core/configdoc.h"
#include "config/helpedit.h"
#include "config/setupedits.h"
#include "config/setupreg.h"
#include "gui/asklib.h"
#include "gui/colwidths.h"
#include "gui/cp1252.h"
#include "gui/setup/setuplists.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

namespace {

constexpr const char* kCaption = "Nodelist Setup";
constexpr const char* kEditCaption = "Edit Nodelist Definition";

// A namespace-scope object, so the registration happens during static initialization. The lambda
// runs later, builds the form on the caller's document and answers true only when the dialog ends
// as Accepted.
const TSetupDialogRegistration kRegistration("NodelistSetup1Click", [](TSetupContext& c) {
  TNodelistSetupForm form(c.Doc, SystemDir(), c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormClose(); }) == QDialog::Accepted;
});

// The buddy makes the letter after & in the text a shortcut that moves the focus to that field, so
// the field must exist before its label is made.
QLabel* Label(QWidget* parent, const char* text, QWidget* buddy) {
  auto* l = new QLabel(text, parent);
  l->setBuddy(buddy);
  return l;
}

}  // namespace

TNlDefEditForm::TNlDefEditForm(const std::string& systemDir, QWidget* parent)
    : QDialog(parent), systemDir_(systemDir) {
  setObjectName("NlDefEditForm");
  setWindowTitle(kEditCaption);
  SetHelpContext(this, kHelpContext);
  eDomain = SetupEdit(this, "eDomain", 15);
  eRawList = SetupEdit(this, "eRawList", 8);
  MakeUpperCase(eRawList);
  eRawDiff = SetupEdit(this, "eRawDiff", 8);
  MakeUpperCase(eRawDiff);
  eLocation = SetupEdit(this, "eLocation", 79);
  eLocation->setMinimumWidth(eLocation->fontMetrics().averageCharWidth() * 50);
  auto* g = new QGridLayout;
  g->addWidget(Label(this, "D&omain Name", eDomain), 0, 0);
  g->addWidget(eDomain, 0, 1);
  g->addWidget(Label(this, "Raw &List File", eRawList), 1, 0);
  g->addWidget(eRawList, 1, 1);
  g->addWidget(Label(this, "Raw Di&ff File", eRawDiff), 2, 0);
  g->addWidget(eRawDiff, 2, 1);
  g->addWidget(Label(this, "Raw &Directory", eLocation), 3, 0);
  g->addWidget(eLocation, 3, 1);

  auto* box = new QGroupBox("Auto Update/Compile Options", this);
  // Both radio buttons have the box as parent, so Qt makes them exclude each other. That is why
  // Show checks just one of them and Fields reads only rbMailer.
  rbMailer = new QRadioButton("&MAILER will move RAW files to the RAW DIRECTORY", box);
  rbTic = new QRadioButton("&TIC Processor will move the RAW files to the RAW DIRECTORY", box);
  cbDeleteDiff = new QCheckBox("Delete &New Raw Diff File ", box);
  cbDeleteList = new QCheckBox("Delete Old Raw List F&ile", box);
  cbCompress = new QCheckBox("&Compress New Raw List", box);
  eArchiver = new QComboBox(box);
  eArchiver->setObjectName("eArchiver");
  auto* bv = new QVBoxLayout(box);
  bv->addWidget(new QLabel("Method:", box));
  bv->addWidget(rbMailer);
  bv->addWidget(rbTic);
  bv->addWidget(cbDeleteDiff);
  bv->addWidget(cbDeleteList);
  auto* ch = new QHBoxLayout;
  ch->addWidget(cbCompress);
  ch->addWidget(eArchiver, 1);
  bv->addLayout(ch);

  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  // The dialog is accepted only if the check passes; otherwise it stays open with the faulty field
  // focused.
  connect(buttons.OK, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(buttons.Help, &QPushButton::clicked, this, [] { ConfigHelp(kHelpCommandContext, kHelpContext); });
  auto* v = new QVBoxLayout(this);
  v->addLayout(g);
  v->addWidget(box);
  v->addLayout(buttons.Row);
}

// Puts a definition into the controls. It must run before Fields or ArchiverEntry are used, since
// the constructor leaves the controls empty and the archiver list unfilled.
void TNlDefEditForm::Show(const NlDefEditModel& m) {
  eDomain->setText(Cp1252ToQString(m.Domain));
  eRawList->setText(Cp1252ToQString(m.RawList));
  eRawDiff->setText(Cp1252ToQString(m.RawDiff));
  eLocation->setText(Cp1252ToQString(m.Location));
  (m.MailerMoves ? rbMailer : rbTic)->setChecked(true);
  cbDeleteDiff->setChecked(m.DeleteNewDiff);
  cbDeleteList->setChecked(m.DeleteOldList);
  cbCompress->setChecked(m.Compress);
  TSetupList list;
  // The list is rebuilt on each call, and the answer is the index of the entry to select for the
  // record's archiver tag.
  const int at = FillArchiverList(systemDir_, "", m.ArchiverTag, list);
  ShowSetupList(eArchiver, list);
  // An empty list gets index -1, Qt's value for no selection, which ArchiverEntry later turns into
  // an empty string.
  eArchiver->setCurrentIndex(list.empty() ? -1 : at);
  eDomain->setFocus();
}

// Reads the controls into a fresh model. ArchiverTag is not set here; the chosen archiver travels
// separately through ArchiverEntry, and EditDefinition passes both to StoreInto.
NlDefEditModel TNlDefEditForm::Fields() const {
  NlDefEditModel m;
  m.Domain = EditText(eDomain);
  m.RawList = EditText(eRawList);
  m.RawDiff = EditText(eRawDiff);
  m.Location = EditText(eLocation);
  m.MailerMoves = rbMailer->isChecked();
  m.DeleteNewDiff = cbDeleteDiff->isChecked();
  m.DeleteOldList = cbDeleteList->isChecked();
  m.Compress = cbCompress->isChecked();
  return m;
}

std::string TNlDefEditForm::ArchiverEntry() const {
  return eArchiver->currentIndex() < 0 ? std::string() : QStringToCp1252(eArchiver->currentText());
}

// Lets the model check the current fields. On an error it shows the message and focuses the field
// at fault; a result other than Domain or RawList leads to the directory field.
bool TNlDefEditForm::FormCloseQuery() {
  std::string error;
  const NlDefEditModel::TField bad = Fields().Check(error);
  if (bad == NlDefEditModel::TField::None) return true;
  ShowMessage(error);
  (bad == NlDefEditModel::TField::Domain ? eDomain : bad == NlDefEditModel::TField::RawList ? eRawList : eLocation)
      ->setFocus();
  return false;
}

TNodelistSetupForm::TNodelistSetupForm(KZConfigDoc& doc, const std::string& systemDir, QWidget* parent)
    : QDialog(parent), doc_(doc), systemDir_(systemDir), model_(systemDir) {
  setObjectName("NodelistSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);

  // The page is created without a parent; addTab below hands it to the tab widget, which then owns
  // it.
  CompilerOptions = new QWidget;
  SetHelpContext(CompilerOptions, kOptionsHelp);
  ePath = SetupEdit(CompilerOptions, "ePath");
  cbAutoCompile = new QCheckBox("&Auto Compile Nodelist", CompilerOptions);
  cbSysopIndex = new QCheckBox("Create Sysop Index (NOT USED)", CompilerOptions);
  cbSysopIndex->setVisible(false);  // kept as read
  eExclude = SetupEdit(CompilerOptions, "eExclude", 60);
  eIntl = SetupEdit(CompilerOptions, "eIntl", 10);
  eCountry = SetupEdit(CompilerOptions, "eCountry", 10);
  auto* og = new QGridLayout(CompilerOptions);
  og->addWidget(Label(CompilerOptions, "Compiled &Nodelist Path", ePath), 0, 0);
  og->addWidget(ePath, 0, 1);
  og->addWidget(cbAutoCompile, 1, 1);
  og->addWidget(Label(CompilerOptions, "&Zones to Exclude", eExclude), 2, 0);
  og->addWidget(eExclude, 2, 1);
  og->addWidget(Label(CompilerOptions, "&International  Dial String", eIntl), 3, 0);
  og->addWidget(eIntl, 3, 1, Qt::AlignLeft);
  og->addWidget(Label(CompilerOptions, "Domestic &Country Code", eCountry), 4, 0);
  og->addWidget(eCountry, 4, 1, Qt::AlignLeft);
  og->setRowStretch(5, 1);
  ePath->setMinimumWidth(ePath->fontMetrics().averageCharWidth() * 52);
  PageControl1->addTab(CompilerOptions, "Compiler Options");

  NodelistDefinitions = new QWidget;
  SetHelpContext(NodelistDefinitions, kDefinitionsHelp);
  StringGrid1 = new QTableWidget(0, 4, NodelistDefinitions);
  StringGrid1->setObjectName("StringGrid1");
  StringGrid1->setHorizontalHeaderLabels({"Domain", "Raw List", "Raw Diff", "Raw Directory"});
  StringGrid1->verticalHeader()->hide();
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGrid1->horizontalHeader()->setStretchLastSection(true);
  // Only three columns get a width here because the fourth, the directory, stretches over the
  // remaining space.
  FitColumnsToText(StringGrid1, {{"", {"FIDONET"}, 100}, {"", {"NODELIST"}, 100}, {"", {"NODEDIFF"}, 100}});
  connect(StringGrid1, &QTableWidget::cellDoubleClicked, this, &TNodelistSetupForm::StringGrid1DblClick);
  EditButton = new QPushButton("&Edit", NodelistDefinitions);
  DeleteButton = new QPushButton("&Delete", NodelistDefinitions);
  NewButton = new QPushButton("Ne&w", NodelistDefinitions);
  connect(EditButton, &QPushButton::clicked, this, &TNodelistSetupForm::EditButtonClick);
  connect(DeleteButton, &QPushButton::clicked, this, &TNodelistSetupForm::DeleteButtonClick);
  connect(NewButton, &QPushButton::clicked, this, &TNodelistSetupForm::NewButtonClick);
  auto* dv = new QVBoxLayout(NodelistDefinitions);
  dv->addWidget(StringGrid1, 1);
  auto* db = new QHBoxLayout;
  for (QPushButton* b : {EditButton, DeleteButton, NewButton}) db->addWidget(b);
  db->addStretch(1);
  dv->addLayout(db);
  PageControl1->addTab(NodelistDefinitions, "Nodelist Definitions");

  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TNodelistSetupForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TNodelistSetupForm::HelpButtonClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  resize(640, 340);
  // Must come last: it fills the fields, the grid and the focus, so the widgets have to exist
  // already.
  FormCreate();
}

void TNodelistSetupForm::FormCreate() {
  std::string why;
  // The model is opened first because the option fields and grid rows below are read from it.
  const TRecordLoadInfo info = model_.Open(doc_.Config(), &why);
  const std::string problem = LoadProblemText(info, model_.Rows().Path());
  // A load problem is reported first. Without one, a missing file is mentioned only if there is
  // also a reason, meaning it could not be created.
  if (!problem.empty())
    ShowMessage(problem);
  else if (info.State == TRecordFileState::Missing && !why.empty())
    ShowMessage("Error Creating " + model_.Rows().Path() + ": " + why);
  ePath->setText(Cp1252ToQString(model_.CompiledPath));
  cbAutoCompile->setChecked(model_.AutoCompile);
  // Taken straight from the configuration, not from the model. The box is hidden and FormClose
  // does not read it back.
  cbSysopIndex->setChecked(doc_.Config().CreateSysopIndex != 0);
  eExclude->setText(Cp1252ToQString(model_.ExcludeZones));
  eIntl->setText(Cp1252ToQString(model_.IntlDial));
  eCountry->setText(Cp1252ToQString(model_.CountryCode));
  ShowRows();
  PageControl1->setCurrentWidget(CompilerOptions);
  ePath->setFocus();
}

// Redraws the whole grid from the model. Table rows count from 1 and grid rows from 0, so record 1
// goes to grid row 0 and record 3 to grid row 2.
void TNodelistSetupForm::ShowRows() {
  const TFlatTable<TNlDefRec>& rows = model_.Rows();
  StringGrid1->setRowCount(rows.RowCount());
  for (int r = 1; r <= rows.RowCount(); ++r) {
    const auto texts = model_.RowTexts(r);
    for (int c = 0; c < 4; ++c)
      StringGrid1->setItem(r - 1, c, new QTableWidgetItem(Cp1252ToQString(texts[size_t(c)])));
  }
  // The table's selection becomes the grid's current row; a selection of 0 would give -1, which
  // leaves no current cell.
  StringGrid1->setCurrentCell(rows.Selected() - 1, 0);
}

// Runs the editor on rec and answers true on OK. When the editor is cancelled rec stays untouched,
// so callers can simply drop it.
bool TNodelistSetupForm::EditDefinition(TNlDefRec& rec) {
  TNlDefEditForm edit(systemDir_, this);
  edit.Show(NlDefEditModel::From(rec));
  if (RunSetupDialog(edit, kEditCaption, [&edit] { return edit.FormCloseQuery(); }) != QDialog::Accepted)
    return false;
  edit.Fields().StoreInto(rec, edit.ArchiverEntry());
  return true;
}

void TNodelistSetupForm::EditButtonClick() {
  // With no current cell currentRow is -1, which makes row 0; a row without a record ends the
  // method below.
  const int row = StringGrid1->currentRow() + 1;
  const TGridRec<TNlDefRec>* g = model_.Rows().Row(row);
  if (!g) return;
  // A copy, so the table's own record does not change until SaveFromEditor is called.
  TNlDefRec rec = g->Data;
  if (!EditDefinition(rec)) return;
  model_.SaveFromEditor(row, rec);
  ShowRows();
}

void TNodelistSetupForm::StringGrid1DblClick() { EditButtonClick(); }

void TNodelistSetupForm::NewButtonClick() {
  TNlDefRec rec{};
  if (!EditDefinition(rec)) return;
  // Row 0 stands for a new record, as existing rows are numbered from 1.
  model_.SaveFromEditor(0, rec);
  ShowRows();
}

void TNodelistSetupForm::DeleteButtonClick() {
  const int row = StringGrid1->currentRow() + 1;
  // Checked before asking, so the question appears only when there is a record to delete.
  if (!model_.Rows().HasRecord(row)) return;
  if (!AskYesNo("Delete this Nodelist Definition?")) return;
  model_.Rows().Delete(row);
  ShowRows();
}

// Stores everything and answers whether the dialog may close. Each failure shows a message and
// returns false, leaving the document's configuration as it was.
bool TNodelistSetupForm::FormClose() {
  model_.CompiledPath = EditText(ePath);
  model_.AutoCompile = cbAutoCompile->isChecked();
  model_.ExcludeZones = EditText(eExclude);
  model_.IntlDial = EditText(eIntl);
  model_.CountryCode = EditText(eCountry);
  // The options are stored into a copy, so a rejected option or a failed save cannot leave the
  // document half changed.
  TKZConfig probe = doc_.Config();
  std::string error;
  if (!model_.StoreOptions(probe, error)) {
    ShowMessage(error);
    // OK may have been pressed on the definitions tab, so the options page is brought forward
    // before its path field gets the focus.
    PageControl1->setCurrentWidget(CompilerOptions);
    ePath->setFocus();
    return false;
  }
  const TRecordSaveResult r = model_.Save();
  if (!r.Ok) {
    ShowMessage(SaveErrorText(r, model_.Rows().Path()) + (r.Why.empty() ? "" : "\n" + r.Why));
    return false;
  }
  // Reached only after the options were accepted and the model was saved, so both take effect
  // together.
  doc_.Config() = probe;
  return true;
}

void TNodelistSetupForm::OKBtnClick() {
  if (FormClose()) accept();
}

void TNodelistSetupForm::HelpButtonClick() {
  // The help topic follows the tab in front.
  ConfigHelp(kHelpCommandContext, PageControl1->currentWidget() == NodelistDefinitions ? kDefinitionsHelp : kOptionsHelp);
}

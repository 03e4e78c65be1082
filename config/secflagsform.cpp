/*
 * Lets the user check security flags in a list and turns the marks into a 32-bit value, item i
 * being bit i. The list holds the current state; Model supplies the item texts and carries out the
 * bulk commands, which copy the list into it, change it and copy it back. EditSecurityFlags and
 * EditSecurityFlagsGlobal build the form, preset it, run it through RunPicker and write to the
 * caller's variables only on OK.
 */
#include "config/secflagsform.h"

#include <QAction>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "config/helpedit.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

// ---- TKYCheckListBox ------------------------------------------------------------------

TKYCheckListBox::TKYCheckListBox(QWidget* parent) : QListWidget(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

// Off means "as needed", not "never": items wider than the list still bring up the bar.
void TKYCheckListBox::SetHorzScrollBar(bool on) {
  horzScrollBar_ = on;
  setHorizontalScrollBarPolicy(on ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
}

// An item constructed with the list as parent appends itself and belongs to the list, so item i
// shows texts[i]. clear() deletes the earlier items and their marks with them.
void TKYCheckListBox::SetItems(const std::vector<std::string>& texts) {
  clear();
  for (const std::string& t : texts) {
    auto* item = new QListWidgetItem(Cp1252ToQString(t), this);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
}

// item() answers null for an index outside the list, which counts as unchecked here and is ignored
// in SetChecked.
bool TKYCheckListBox::Checked(int index) const {
  const QListWidgetItem* i = item(index);
  return i && i->checkState() == Qt::Checked;
}

void TKYCheckListBox::SetChecked(int index, bool on) {
  if (QListWidgetItem* i = item(index)) i->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

// ---- TSecurityFlagsForm ----------------------------------------------------------------

TSecurityFlagsForm::TSecurityFlagsForm(QWidget* parent) : QDialog(parent) {
  setObjectName("SecurityFlagsForm");
  setWindowTitle("Security Flags");
  SecurityListBox = new TKYCheckListBox(this);
  SecurityListBox->setObjectName("SecurityListBox");
  // Without this policy the list does not emit customContextMenuRequested, and PopupMenu1 would
  // not open.
  SecurityListBox->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(SecurityListBox, &QListWidget::itemDoubleClicked, this, &TSecurityFlagsForm::SecurityListBoxDblClick);

  PopupMenu1 = new QMenu(this);
  QMenu* select = PopupMenu1->addMenu("&Select");
  SelectAll2 = select->addAction("Select &All", this, &TSecurityFlagsForm::SelectAll2Click);
  SelectAllDefines1 = select->addAction("Select All &Defines", this, &TSecurityFlagsForm::SelectAllDefines1Click);
  QMenu* unselect = PopupMenu1->addMenu("&Unselect");
  UnselectAll2 = unselect->addAction("Unselect &All", this, &TSecurityFlagsForm::UnselectAll2Click);
  Unselectalldefines1 =
      unselect->addAction("Unselect all &Defines", this, &TSecurityFlagsForm::Unselectalldefines1Click);
  // A scroll area reports the position in viewport coordinates, so the viewport, not the list, has
  // to map it.
  connect(SecurityListBox, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenu1->popup(SecurityListBox->viewport()->mapToGlobal(at)); });

  grpChange = new QGroupBox("Change", this);
  grpChange->setObjectName("grpChange");
  // The three buttons share grpChange as parent, which makes them exclusive: checking one unchecks
  // the others, as ChangeMode relies on.
  rbEqual = new QRadioButton("&Equal", grpChange);
  rbAdd = new QRadioButton("A&dd", grpChange);
  rbSubtract = new QRadioButton("Su&btract", grpChange);
  auto* gv = new QHBoxLayout(grpChange);
  for (QRadioButton* b : {rbEqual, rbAdd, rbSubtract}) gv->addWidget(b);
  rbEqual->setChecked(true);

  const TDialogButtons buttons = MakeDialogButtons(this, true, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(HelpBtn, &QPushButton::clicked, this, &TSecurityFlagsForm::HelpClick);

  auto* v = new QVBoxLayout(this);
  v->addWidget(SecurityListBox, 1);
  v->addWidget(grpChange);
  v->addLayout(buttons.Row);
  FormCreate();
  // Room for the longest item text (22 characters) and a good part of the list.
  const QFontMetrics fm = SecurityListBox->fontMetrics();
  // With a W of 11 pixels the width is 264 + 60 = 324; with one of 9 pixels 276 is too narrow and
  // 300 is used.
  resize(std::max(fm.horizontalAdvance(QString(24, 'W')) + 60, 300), fm.height() * 18 + 120);
}

// Leaves all items unchecked; the marks come with SetFlags, which must follow.
void TSecurityFlagsForm::FormCreate() {
  Model.Load(SystemDir());
  SecurityListBox->SetItems(std::vector<std::string>(Model.Items().begin(), Model.Items().end()));
}

void TSecurityFlagsForm::ModelToList() {
  // Painting is held back so the list is redrawn once, not for each mark.
  SecurityListBox->setUpdatesEnabled(false);
  for (int i = 0; i < kSecFlagCount; ++i) SecurityListBox->SetChecked(i, Model.Checked(i));
  SecurityListBox->setUpdatesEnabled(true);
}

void TSecurityFlagsForm::ListToModel() {
  for (int i = 0; i < kSecFlagCount; ++i) Model.SetChecked(i, SecurityListBox->Checked(i));
}

void TSecurityFlagsForm::SetFlags(uint32_t flags) {
  Model.SetValue(flags);
  ModelToList();
}

// Reads the list and not Model, which does not follow single clicks. Items 0 and 2 checked give 1
// | 4 = 5.
uint32_t TSecurityFlagsForm::Flags() const {
  uint32_t v = 0;
  for (int i = 0; i < kSecFlagCount; ++i)
    if (SecurityListBox->Checked(i)) v |= 1u << i;
  return v;
}

std::string TSecurityFlagsForm::CheckedText() const {
  std::string out;
  for (int i = 0; i < kSecFlagCount; ++i)
    if (SecurityListBox->Checked(i)) out += SecFlagChar(i);
  return out;
}

void TSecurityFlagsForm::ShowChangeMode(bool on) { grpChange->setVisible(on); }

// A mode other than add or subtract selects Equal.
void TSecurityFlagsForm::SetChangeMode(int mode) {
  (mode == kFlagsAdd ? rbAdd : mode == kFlagsSubtract ? rbSubtract : rbEqual)->setChecked(true);
}

int TSecurityFlagsForm::ChangeMode() const {
  return rbAdd->isChecked() ? kFlagsAdd : rbSubtract->isChecked() ? kFlagsSubtract : kFlagsEqual;
}

void TSecurityFlagsForm::HelpClick() { ConfigHelp(kHelpCommandContext, HelpContext); }

void TSecurityFlagsForm::SecurityListBoxDblClick(QListWidgetItem* item) {
  if (!item) return;
  item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void TSecurityFlagsForm::SelectAll2Click() {
  ListToModel();
  Model.CheckAll(true);
  ModelToList();
}

// Copying the list first keeps marks the user set by hand. Without it, ModelToList would bring
// back Model's old state for each item CheckDefined leaves alone.
void TSecurityFlagsForm::SelectAllDefines1Click() {
  ListToModel();
  Model.CheckDefined(true);
  ModelToList();
}

void TSecurityFlagsForm::UnselectAll2Click() {
  ListToModel();
  Model.CheckAll(false);
  ModelToList();
}

void TSecurityFlagsForm::Unselectalldefines1Click() {
  ListToModel();
  Model.CheckDefined(false);
  ModelToList();
}

namespace {

// The text is passed as a function, so it shows the marks at the time it is called, not those
// preset before the dialog ran.
int RunPicker(TSecurityFlagsForm& form, const std::string& caption) {
  return ExecModal(
      form, caption, [&form] { return form.CheckedText(); },
      {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
}

}  // namespace

// The answer 0 has two meanings, and only flags tells them apart. Starting from 5, Cancel answers
// 0 and leaves flags at 5; OK with nothing checked answers 0 and sets flags to 0.
uint32_t EditSecurityFlags(QWidget* owner, const std::string& caption, uint32_t& flags, int helpContext) {
  TSecurityFlagsForm form(owner);
  form.setWindowTitle(Cp1252ToQString(caption));
  // HelpClick reads this member, so it has to be set in addition to the SetHelpContext call.
  form.HelpContext = helpContext;
  SetHelpContext(&form, helpContext);
  form.ShowChangeMode(false);
  form.SetFlags(flags);
  if (RunPicker(form, caption) != QDialog::Accepted) return 0;
  flags = form.Flags();
  return flags;
}

uint32_t EditSecurityFlagsGlobal(QWidget* owner, const std::string& caption, uint32_t& flags, int helpContext,
                                 int& mode) {
  TSecurityFlagsForm form(owner);
  form.setWindowTitle(Cp1252ToQString(caption));
  form.HelpContext = helpContext;
  SetHelpContext(&form, helpContext);
  form.ShowChangeMode(true);
  // An unknown mode is shown as Equal and therefore comes back as kFlagsEqual on OK, unless the
  // user picks another.
  form.SetChangeMode(mode);
  form.SetFlags(flags);
  if (RunPicker(form, caption) != QDialog::Accepted) return 0;
  flags = form.Flags();
  // Written only on OK, together with flags. As an answer of 0 may also be an accepted empty set,
  // it does not prove that mode is unchanged.
  mode = form.ChangeMode();
  return flags;
}

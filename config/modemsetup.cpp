/*
 * Builds a four-sheet dialog from the text and number tables of ModemSetupModel and moves values
 * between its widgets and the configuration record. The constructor creates the widgets, then
 * loads the record into them through a temporary model. On OK a second temporary model is filled
 * from the widgets and its Store either writes the record or names the number it refuses. Table
 * index, edit array index and model array index are the same number throughout, so the tables and
 * the arrays must stay in step.
 */
#include "config/modemsetup.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config/core/configdoc.h"
#include "config/helpedit.h"
#include "config/setupreg.h"
#include "config/setupwidgets.h"
#include "gui/asklib.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"

namespace {

constexpr const char* kCaption = "Modem Setup";

const TSetupDialogRegistration kRegistration("ModemSetup1Click", [](TSetupContext& c) {
  TModemSetupForm form(c.Doc, c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormCloseQuery(); }) == QDialog::Accepted;
});

}  // namespace

TModemSetupForm::TModemSetupForm(KZConfigDoc& doc, QWidget* parent) : QDialog(parent), doc_(doc) {
  setObjectName("ModemSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);
  PageControl1->setUsesScrollButtons(false);  // every page's tab in sight
  static const char* const sheetNames[4] = {"General", "Commands", "Response", "RedialOptions"};
  std::array<QFormLayout*, 4> forms{};
  for (size_t s = 0; s < 4; ++s) {
    Sheets[s] = new QWidget;
    Sheets[s]->setObjectName(sheetNames[s]);
    SetHelpContext(Sheets[s], kSheetHelp[s]);
    forms[s] = new QFormLayout;
  }

  // "Commands": the host's commands, or the four of this group.
  QWidget* commands = Sheets[ModemSetupModel::shCommands];
  cbUseProfile = new QCheckBox("&Use Brakken Modem Commands (Not the ones below)", commands);
  cbUseProfile->setObjectName("cbUseProfile");
  cbUseProfile->setToolTip("If Checked, the KZ Commands will not be used.");
  connect(cbUseProfile, &QCheckBox::clicked, this, &TModemSetupForm::cbUseProfileClick);
  gbCommands = new QGroupBox("Vantorim Ravelo Modem Commands", commands);
  auto* commandForm = new QFormLayout(gbCommands);

  // eText has 14 slots and is indexed by kTexts, so the table must not outgrow it. The first
  // kCommandCount entries go into the group box, which can be disabled as a whole; the rest go
  // straight on their sheet.
  for (size_t i = 0; i < ModemSetupModel::kTexts.size(); ++i) {
    const auto& t = ModemSetupModel::kTexts[i];
    const bool isCommand = i < ModemSetupModel::kCommandCount;
    QWidget* parent = isCommand ? static_cast<QWidget*>(gbCommands) : Sheets[t.Sheet];
    eText[i] = SetupEdit(parent, t.Name, static_cast<int>(t.Capacity));
    (isCommand ? commandForm : forms[t.Sheet])->addRow(BuddyLabel(t.Caption, eText[i]), eText[i]);
  }
  QGroupBox* defaults = new QGroupBox("Default Redial Limits When Creating Events",
                                      Sheets[ModemSetupModel::shRedial]);
  auto* defaultsForm = new QFormLayout(defaults);
  for (size_t i = 0; i < ModemSetupModel::kNumbers.size(); ++i) {
    const auto& n = ModemSetupModel::kNumbers[i];
    // A four-digit limit is what puts a number in the defaults group; giving another number four
    // digits would move it there too. A MaxDigits of 0 passes 5 to SetupEdit instead.
    const bool isDefault = n.MaxDigits == 4;
    QWidget* parent = isDefault ? static_cast<QWidget*>(defaults) : Sheets[n.Sheet];
    eNumber[i] = SetupEdit(parent, n.Name, n.MaxDigits > 0 ? n.MaxDigits : 5);
    eNumber[i]->setMaximumWidth(80);
    new TKeyFilterEdit(eNumber[i], &TModemSetupForm::OnNumericPress);
    (isDefault ? defaultsForm : forms[n.Sheet])->addRow(BuddyLabel(n.Caption, eNumber[i]), eNumber[i]);
  }
  cbResetPort = new QCheckBox("&Reopen Port During Modem Reset", Sheets[ModemSetupModel::shGeneral]);
  cbResetPort->setObjectName("cbResetPort");
  cbCID = new QCheckBox("&Detect Caller ID", Sheets[ModemSetupModel::shGeneral]);
  cbCID->setObjectName("cbCID");
  forms[ModemSetupModel::shGeneral]->addRow(cbResetPort);
  forms[ModemSetupModel::shGeneral]->addRow(cbCID);

  for (size_t s = 0; s < 4; ++s) {
    auto* v = new QVBoxLayout(Sheets[s]);
    if (s == ModemSetupModel::shCommands) {
      v->addWidget(cbUseProfile);
      v->addWidget(gbCommands);
    }
    v->addLayout(forms[s]);
    if (s == ModemSetupModel::shRedial) v->addWidget(defaults);
    v->addStretch(1);
    // The sheets were created without a parent; addTab hands each to the tab widget, which then
    // owns it.
    PageControl1->addTab(Sheets[s], ModemSetupModel::kSheetCaptions[s]);
  }

  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  bHelp = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TModemSetupForm::OKBtnClick);
  connect(bHelp, &QPushButton::clicked, this, &TModemSetupForm::bHelpClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  resize(560, 420);
  // Both calls touch widgets from all the sheets, so they come after the building is done.
  FormCreate();
  FormShow();
}

bool TModemSetupForm::OnNumericPress(char& key) { return DigitKeyFilter(key); }

void TModemSetupForm::FormCreate() { PageControl1->setCurrentWidget(Sheets[ModemSetupModel::shGeneral]); }

void TModemSetupForm::FormShow() {
  ModemSetupModel m;
  m.Load(doc_.Config());
  cbUseProfile->setChecked(m.UseProfile);
  cbResetPort->setChecked(m.ResetPort);
  cbCID->setChecked(m.DetectCallerId);
  for (size_t i = 0; i < eText.size(); ++i) SetEditText(eText[i], m.Texts[i]);
  for (size_t i = 0; i < eNumber.size(); ++i) SetEditText(eNumber[i], m.Numbers[i]);
  // setChecked does not emit clicked, so the group's enabled state has to be brought in line by
  // hand.
  cbUseProfileClick();
}

// Disabling only blocks typing: FormCloseQuery still reads the four texts, so they are kept while
// the profile is in use.
void TModemSetupForm::cbUseProfileClick() { gbCommands->setEnabled(!cbUseProfile->isChecked()); }

bool TModemSetupForm::FormCloseQuery() {
  ModemSetupModel m;
  m.UseProfile = cbUseProfile->isChecked();
  m.ResetPort = cbResetPort->isChecked();
  m.DetectCallerId = cbCID->isChecked();
  for (size_t i = 0; i < eText.size(); ++i) m.Texts[i] = EditText(eText[i]);
  for (size_t i = 0; i < eNumber.size(); ++i) m.Numbers[i] = EditText(eNumber[i]);
  std::string error;
  // A negative result means stored. Otherwise it is an index into kNumbers: 2 would raise the
  // sheet of kNumbers[2] and focus eNumber[2].
  const int bad = m.Store(doc_.Config(), error);
  if (bad < 0) return true;
  ShowMessage(error);
  PageControl1->setCurrentWidget(Sheets[ModemSetupModel::kNumbers[size_t(bad)].Sheet]);
  eNumber[size_t(bad)]->setFocus();
  return false;
}

void TModemSetupForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

// The topic follows the tab in front; the second sheet, for instance, carries 29200.
void TModemSetupForm::bHelpClick() { ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget())); }

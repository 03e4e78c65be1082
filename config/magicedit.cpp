/*
 * Edits one magic name record in a dialog. The caller fills the widgets with Show and reads them
 * back with Fields; in between, the OK button accepts only when FormCloseQuery finds that the
 * model's Check has no objection. The rules themselves stay in MagicEditModel, and the form only
 * maps a refused field to its widget.
 */
#include "config/magicedit.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/helpedit.h"
#include "config/setupedits.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"

TMagicEditForm::TMagicEditForm(QWidget* parent) : QDialog(parent) {
  setObjectName("MagicEditForm");
  setWindowTitle("New Magic Name File Request Record");
  SetHelpContext(this, kHelpContext);
  eMagicName = SetupEdit(this, "eMagicName", 15);
  MakeUpperCase(eMagicName);
  eFileSpec = SetupEdit(this, "eFileSpec", 255);
  eFileSpec->setMinimumWidth(eFileSpec->fontMetrics().averageCharWidth() * 50);
  eGroupAddress = SetupEdit(this, "eGroupAddress", 20);
  ePassword = SetupEdit(this, "ePassword", 10);
  ePassword->setEchoMode(QLineEdit::Password);  // never on screen
  cbNewest = new QCheckBox("If &Wildcard search, find newest only.", this);
  cbSecured = new QCheckBox("&Secured Session Only", this);
  cbMember = new QCheckBox("&Vantorim Ravelo Only", this);
  auto* g = new QGridLayout;
  int row = 0;
  for (auto [text, edit] : {std::pair<const char*, QLineEdit*>{"&Magic name", eMagicName},
                            {"&File Spec", eFileSpec},
                            {"&Group Address", eGroupAddress},
                            {"&Password", ePassword}}) {
    // The buddy makes the label's mnemonic work: Alt+M moves to the magic name.
    auto* l = new QLabel(text, this);
    l->setBuddy(edit);
    g->addWidget(l, row, 0);
    // The file spec gets no alignment and so fills its column; the others keep their own width at
    // the left.
    g->addWidget(edit, row++, 1, edit == eFileSpec ? Qt::Alignment() : Qt::AlignLeft);
  }
  // row goes on from the four edits, so the boxes take rows 4 to 6.
  for (QCheckBox* c : {cbNewest, cbSecured, cbMember}) g->addWidget(c, row++, 1);
  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  connect(buttons.OK, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(buttons.Help, &QPushButton::clicked, this, [] { ConfigHelp(kHelpCommandContext, kHelpContext); });
  auto* v = new QVBoxLayout(this);
  v->addLayout(g);
  v->addStretch(1);
  v->addLayout(buttons.Row);
}

// Only fills the widgets; opening the dialog is left to the caller.
void TMagicEditForm::Show(const MagicEditModel& m) {
  eMagicName->setText(Cp1252ToQString(m.MagicName));
  eFileSpec->setText(Cp1252ToQString(m.FileSpec));
  eGroupAddress->setText(Cp1252ToQString(m.GroupAddress));
  ePassword->setText(Cp1252ToQString(m.Password));
  cbNewest->setChecked(m.NewestOnly);
  cbSecured->setChecked(m.SecuredOnly);
  cbMember->setChecked(m.MemberOnly);
  eMagicName->setFocus();
}

// Builds a new model from the widgets without checking it, so it may hold values that
// FormCloseQuery would refuse.
MagicEditModel TMagicEditForm::Fields() const {
  MagicEditModel m;
  m.MagicName = EditText(eMagicName);
  m.FileSpec = EditText(eFileSpec);
  m.GroupAddress = EditText(eGroupAddress);
  m.Password = EditText(ePassword);
  m.NewestOnly = cbNewest->isChecked();
  m.SecuredOnly = cbSecured->isChecked();
  m.MemberOnly = cbMember->isChecked();
  return m;
}

// The message comes before setFocus, so the focus is set once the box is gone. A refused field
// other than MagicName and FileSpec ends at the group address; a further checked field needs its
// own branch here.
bool TMagicEditForm::FormCloseQuery() {
  std::string error;
  const MagicEditModel::TField bad = Fields().Check(error);
  if (bad == MagicEditModel::TField::None) return true;
  ShowMessage(error);
  (bad == MagicEditModel::TField::MagicName  ? eMagicName
   : bad == MagicEditModel::TField::FileSpec ? eFileSpec
                                             : eGroupAddress)
      ->setFocus();
  return false;
}

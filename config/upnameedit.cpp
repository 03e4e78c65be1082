/*
 * Modal-style editor for one uploader address and name pair. Show() fills the two edits, Fields()
 * reads them back as a model, and OK closes the dialog only once that model passes its own
 * Check().
 */
#include "config/upnameedit.h"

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

TUpNameEditForm::TUpNameEditForm(QWidget* parent) : QDialog(parent) {
  setObjectName("UpNameEditForm");
  setWindowTitle("New Uploader Name Record");
  SetHelpContext(this, kHelpContext);
  eAddress = SetupEdit(this, "eAddress", 23);  // every key kept: OK reads it strictly
  eName = SetupEdit(this, "eName", 50);
  eName->setMinimumWidth(eName->fontMetrics().averageCharWidth() * 40);
  auto* g = new QGridLayout;
  auto* la = new QLabel("Original &Address", this);
  la->setBuddy(eAddress);
  auto* ln = new QLabel("Uploader &Name", this);
  ln->setBuddy(eName);
  g->addWidget(la, 0, 0);
  g->addWidget(eAddress, 0, 1, Qt::AlignLeft);
  g->addWidget(ln, 1, 0);
  g->addWidget(eName, 1, 1);
  const TDialogButtons buttons = MakeDialogButtons(this, false, "&Help");
  // accept() runs only after the check passes, so a refused OK leaves the dialog open with the
  // typed text intact.
  connect(buttons.OK, &QPushButton::clicked, this, [this] {
    if (FormCloseQuery()) accept();
  });
  connect(buttons.Help, &QPushButton::clicked, this, [] { ConfigHelp(kHelpCommandContext, kHelpContext); });
  auto* v = new QVBoxLayout(this);
  v->addLayout(g);
  v->addStretch(1);
  v->addLayout(buttons.Row);
}

// Model text is CP1252 bytes, so it is converted before Qt displays it.
void TUpNameEditForm::Show(const UpNameEditModel& m) {
  eAddress->setText(Cp1252ToQString(m.Address));
  eName->setText(Cp1252ToQString(m.Name));
  eAddress->setFocus();
}

UpNameEditModel TUpNameEditForm::Fields() const { return {EditText(eAddress), EditText(eName)}; }

// Checks the edits' current text, not what Show() was given. Any refusal shows the model's message
// and returns focus to the address.
bool TUpNameEditForm::FormCloseQuery() {
  std::string error;
  if (Fields().Check(error)) return true;
  ShowMessage(error);
  eAddress->setFocus();
  return false;
}

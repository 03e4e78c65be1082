/*
 * Builds the small dialog that asks how to leave the netmail editor and returns the answer as the
 * dialog's result code. Each choice button ends the dialog with its TChoice value, which Run
 * passes on from ExecModal; Help leaves the dialog open.
 */
#include "tools/saveprompt.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "gui/helpservice.h"
#include "gui/testseams.h"
#include "tools/toolforms.h"

namespace {
constexpr int kSavePromptHelp = 25150;
}

TSavePromptForm::TSavePromptForm(QWidget* Parent) : QDialog(Parent) {
  setObjectName("SavePromptForm");
  setWindowTitle("Save Netmail Message Options");
  setProperty("HelpContext", kSavePromptHelp);
  InstallHelpKey(this, kToolsHelpFile);
  auto* grid = new QGridLayout(this);
  auto row = [&](int r, const char* caption, const char* text) {
    auto* b = new QPushButton(caption, this);
    b->setMinimumWidth(110);
    grid->addWidget(b, r, 0);
    grid->addWidget(new QLabel(text, this), r, 1);
    return b;
  };
  bSave = row(0, "&Save", "Save Message, Delay Export");
  bExport = row(1, "Save/&Export", "Save Message, Export Message");
  bCancel = row(2, "&Cancel", "Do not save, return to editor");
  bHelp = new QPushButton("&Help", this);
  grid->addWidget(bHelp, 3, 0);
  bSave->setDefault(true);
  connect(bSave, &QPushButton::clicked, this, [this] { done(SaveOnly); });
  connect(bExport, &QPushButton::clicked, this, [this] { done(SaveExport); });
  // NoChoice is 0, the same value as QDialog::Rejected, so Escape and the close box give the same
  // answer as Cancel. A new choice must therefore not use 0.
  connect(bCancel, &QPushButton::clicked, this, [this] { done(NoChoice); });
  connect(bHelp, &QPushButton::clicked, this, &TSavePromptForm::bHelpClick);
}

void TSavePromptForm::bHelpClick() { ShowHelp(kToolsHelpFile, kSavePromptHelp); }

int TSavePromptForm::Run() {
  return ExecModal(*this, "Save Netmail Message Options", "",
                   {{"Save", SaveOnly}, {"Save/Export", SaveExport}, {"Cancel", NoChoice}}, 0);
}

// SavePrompt: how a netmail leaves the editor. Save keeps it for the next export,
// Save/Export also wakes the data processor; Cancel returns to the editor.
#pragma once
#include <QDialog>

class QPushButton;

class TSavePromptForm : public QDialog {
  Q_OBJECT
 public:
  enum TChoice { NoChoice = 0, SaveOnly = 1, SaveExport = 2 };
  explicit TSavePromptForm(QWidget* Parent = nullptr);
  // Modal (test seams honoured): the choice, NoChoice for Cancel or close.
  int Run();

  QPushButton *bSave, *bExport, *bCancel, *bHelp;
  void bHelpClick();
};

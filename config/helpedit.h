// helpedit: the configuration program's help and its help-debug window.
//
// Help requests go to KZCONFIG.HLP through the application's help (AppHelp,
// gui/dsgnapp.h), so the shared setup dialogs reach it too. Started with
// /HELPDEBUG, the program shows THelpEditForm beside its main window: every
// request shows its command in "Current Command", its context in "Current Help
// Index:" and the form asking in "Current Form:", is appended to the memo, and
// then proceeds to the help file as usual. "Save" writes the memo to
// HELPDEBUG.TXT in the installation's root.
#pragma once
#include <string>

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;

constexpr const char* kConfigHelpFile = "KZCONFIG.HLP";
// The help commands a request names.
constexpr int kHelpCommandContext = 1;   // a topic by its context number
constexpr int kHelpCommandContents = 3;  // the help file's contents

class THelpEditForm : public QWidget {
  Q_OBJECT
 public:
  explicit THelpEditForm(QWidget* parent = nullptr);
  // Shows a request and appends it to the memo.
  void ShowRequest(int command, int context, const std::string& form);
  // Writes the memo to RootDir() + "HELPDEBUG.TXT"; false after the error box.
  bool Save();

  QLabel *lHelpIndex, *lForm, *lCommand;
  QPlainTextEdit* Memo1;
  QPushButton* SaveBtn;

 public slots:
  void SaveBtnClick();
};

// Installs the program's help: help file and title, the help hook that feeds
// the help-debug window when one is given, and F1 on every window (the focused
// widget's or window's "HelpContext").
void InstallConfigHelp(THelpEditForm* debugWindow);
// Help for a context (command kHelpCommandContext) or the contents.
void ConfigHelp(int command, int context);

// TKZRepairMainForm: KZREPAIR's window over the repair class. The operator
// ticks the databases to rebuild and presses Start; every line of the repair
// goes into the colour console (and kzrepair.log), a finished database's box
// turns red and greyed, and Cancel stops after the rebuild under way without
// replacing its database.
//
// The rebuilds run on the GUI thread; the window's events run at most once
// per 50 ms of work, so Cancel is seen while the other commands stay disabled.
#pragma once
#include <string>

#include <QDialog>

#include "gui/eventpump.h"
#include "nodelist/kzrepair/repair.h"

class QCheckBox;
class QCloseEvent;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class TBColorConsole;

class TKZRepairMainForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 20000;
  static constexpr const char* kClassName = "TKZRepairMainForm";
  static constexpr const char* kCaption = "Vantorim Ravelo Database Repair";
  static constexpr const char* kTitle = "Vantorim Ravelo/Win Repair Utility 3.0pr";
  // Root: the installation root (the current directory), SysDir its system
  // directory; both with a trailing "/".
  TKZRepairMainForm(const std::string& Root, const std::string& SysDir, QWidget* Parent = nullptr);

  TRepair& Repair() { return repair_; }
  bool Running() const { return running_; }
  const std::string& LogFile() const { return logFile_; }
  void SetPumpInterval(std::chrono::milliseconds Interval) { pump_.SetInterval(Interval); }

  // Handlers.
  void FormCreate();
  void StartButtonClick();
  void CancelButtonClick();
  void bHellpClick();
  void DeleteLogButtonClick();

  QFrame* Panel1;
  QLabel* Label1;
  QLabel* Label2;
  QCheckBox *cbMasterMail, *cbMasterFile, *cbMailEcho, *cbFileEcho, *cbMailLink, *cbFileLink, *cbNodeBook;
  QFrame* Panel2;
  TBColorConsole* wcc;
  QProgressBar* ProgressBar1;
  QPushButton *StartButton, *CancelButton, *bHellp, *DeleteLogButton;

 signals:
  // The rebuild of Database has read Position of its blocks (tests act on it).
  void RebuildProgress(const QString& Database, qint64 Position);

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;
  // The error box of a database still open (tests see it through the seams).
  virtual void ErrorMessageBox(const std::string& Caption, const std::string& Text);

 private:
  void RepairLine(uint32_t Colour, const std::string& Text);
  // Runs one checked rebuild; false when the cancel request stops the run.
  bool RunChecked(QCheckBox* Box, const char* Database, const std::function<bool()>& Rebuild);
  static void MarkFinished(QCheckBox* Box);

  std::string root_, sys_, logFile_;
  TRepair repair_;
  TEventPump pump_;
  QString current_;
  bool running_ = false;
};

// TNodeDiffForm: the nodediff update's window. Every line of the update goes
// into its colour console and KZNLIST.LOG; the operator starts the update
// with Start (shown modally from the compiler's Diff Update button), or the
// compiler's /AUTO run shows it without waiting and runs it at once.
#pragma once
#include <atomic>
#include <cstdint>

#include <QDialog>

class QCloseEvent;
class QKeyEvent;
class QProgressBar;
class QPushButton;
class TBColorConsole;
class TCompileRun;

class TNodeDiffForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 28500;
  static constexpr const char* kCaption = "NODEDIFF UPDATE";
  // Run: the compiler's run, whose nodediff update this window shows. Auto:
  // Cancel only (the update runs at once); else Start and Close.
  TNodeDiffForm(TCompileRun& Run, bool Auto, QWidget* Parent = nullptr);

  // The update over every definition; its final state. Refused (the state
  // "nothing done") while one runs.
  uint8_t NodeDiffCheckAll();
  // A line of the update and the progress bar.
  void DiffLine(const std::string& Text);
  void DiffProgress(int Percent);
  bool Running() const { return running_; }

  void FormCreate();
  void StartButtonClick();
  void CancelButtonClick();
  void HelpClick();

  TBColorConsole* wcc;
  QProgressBar* ProgressBar1;
  QPushButton* StartButton;
  QPushButton* CancelButton;
  QPushButton* CloseButton;
  QPushButton* Help;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void reject() override;

 private:
  TCompileRun& run_;
  bool auto_;
  bool running_ = false;
  std::atomic<bool> cancel_{false};
};

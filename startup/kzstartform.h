// KZSTART's windows: the start-up window TKZStartForm, which counts down, runs
// the start sequence of startup/kzstartrun.h and shows every step in its colour
// console, and the start-up options dialog TMachinedefineForm.
#pragma once
#include <array>
#include <memory>
#include <string>

#include <QDialog>
#include <QTimer>
#include <QWidget>

#include "startup/kzstartrun.h"

class QCheckBox;
class QCloseEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class TBColorConsole;

class TMachinedefineForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr const char* kCaption = "Vantorim Ravelo/Brakken! Startup Options";
  // UseQOUUCP: the mail gateway is QOUUCP instead of QOMAIL.
  TMachinedefineForm(const std::string& ComputerName, bool UseQOUUCP, QWidget* Parent = nullptr);

  // Fills the controls from Settings, and reads them back (the three edits
  // through EditFieldValue).
  void Load(const TKZStartSettings& Settings);
  void Store(TKZStartSettings& Settings) const;

  // The digit filter of the three edits: digits and backspace only.
  bool eSrvRetryKeyPress(char& Key);

  QLabel* lComputerName;
  QCheckBox *cbQOServer, *cbQoOnline, *cbQoUUCP, *cbQOSMTP, *cbKzOnline, *cbKzECHO, *cbKzTOOLS;
  QCheckBox *cbMinQoOnline, *cbMinQOUUCP, *cbMinQOSMTP;
  QLineEdit *eSrvRetry, *eSrvDelay, *eCountDown;
  QPushButton *Button1, *Button2, *Button3;
};

class TKZStartForm : public QWidget, public TStartupConsole, public TStartupView, public TStartupClock {
  Q_OBJECT
 public:
  static constexpr const char* kClassName = "TKZStartForm";
  static constexpr const char* kCaption = "Brakken/Vantorim Ravelo System Startup";
  static constexpr const char* kPositionKey = "KZStart";

  struct TParts {
    TStartupHost* Host;
    TProgramStarter* Starter;
    TProcessList* Processes;
    // Null: the window's own pauses and waits (real time, message loop running).
    TStartupClock* Clock = nullptr;
  };
  // Root: the installation root (the current directory), where KZSTART.LOG is
  // written. ComputerName: this machine's name as the host server knows it.
  TKZStartForm(TParts Parts, std::string Root, std::string ComputerName, bool UseQOUUCP, QWidget* Parent = nullptr);
  ~TKZStartForm() override;

  // ---- handlers ----
  void FormCreate();
  void FormShow();
  void FormClose();
  void FormDestroy();
  void Timer1Timer();
  void CancelButtonClick();
  void bEditClick();

  // ---- TStartupConsole, TStartupView, TStartupClock ----
  void ConsoleWrite(const std::string& Text, uint32_t Color, uint32_t BkColor) override;
  void ProgramReady(TStartupBox Box) override;
  void Beep() override;
  void ShowMessage(const std::string& Text) override;
  void CloseWindow() override;
  void RememberHostServer(const std::string& Data, const std::string& Seed) override;
  void Pause(int Ms) override;
  void Wait(int Ms) override;

  const TKZStartSettings& Settings() const { return settings_; }
  TStartupLog& Log() { return log_; }
  const TCountDown& CountDown() const { return countDown_; }
  bool Running() const { return running_; }
  bool CancelRequested() const { return cancel_; }
  // True once a run stopped early (the window then stays open with its log).
  bool RunFailed() const { return runFailed_; }
  // True once a run did every step (the window then closed itself).
  bool Completed() const { return completed_; }
  const std::string& HostDir() const { return hostDir_; }
  // Offered as the host directory when none is stored yet (the first run): the
  // folder that holds the host's programs. Set before the window is shown.
  std::string DefaultHostDir;
  // KZSTART's own program folder (no host server is started with it as data).
  std::string ProgramDir;
  QCheckBox* Box(TStartupBox Which) const { return boxes_[size_t(Which)]; }

  QFrame* Panel1;
  QCheckBox *cbQOServer, *cbQOOnline, *cbKZPServe, *cbKZOnline, *cbQOUUCP, *cbKZtools, *cbQOSMTP;
  QFrame* Panel2;
  TBColorConsole* wcc;
  QPushButton* CancelButton;
  QPushButton* bEdit;
  QTimer Timer1;

 signals:
  // The window was closed (the program ends).
  void Closed();

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void RunStartup();

  TParts parts_;
  std::string root_;
  std::string computerName_;
  bool useQOUUCP_;
  std::string hostDir_;
  TKZStartSettings settings_;
  TCountDown countDown_;
  TStartupLog log_;
  TStartupRun* run_ = nullptr;
  std::array<QCheckBox*, 7> boxes_{};
  bool running_ = false;
  bool cancel_ = false;
  bool shown_ = false;
  bool closed_ = false;
  bool runFailed_ = false;
  bool completed_ = false;
};

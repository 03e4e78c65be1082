// MainTBar: KZTOOLS' main window TKZToolsMainForm, a small tool window of
// nine buttons in two rows: the mail reader (after the user's login), the
// queue manager in this process, the suite's repair program, nodelist
// compiler, user manager and hatcher started as programs of their own, help
// and exit. Its pop-up menu switches the captions, flat buttons and the
// title border.
#pragma once
#include <array>
#include <memory>
#include <string>

#include <QPointer>
#include <QWidget>

#include "common/cfglib.h"
#include "libs/acctdlgs/logintyp.h"

class QAction;
class QApplication;
class QCloseEvent;
class QMenu;
class QToolButton;
class TReaderWindows;

class TKZToolsMainForm : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 900;
  static constexpr const char* kClassName = "TKZToolsMainForm";
  static constexpr const char* kCaption = "KZTOOLS";
  static constexpr const char* kPositionKey = "KZTools";
  static constexpr const char* kLoginTitle = "Tarnhaven Login";

  // SysDir: the system directory (queue files); Cfg: the configuration read
  // at start.
  TKZToolsMainForm(std::string SysDir, const TKZConfig& Cfg, QWidget* Parent = nullptr);
  ~TKZToolsMainForm() override;

  // The mail reader's windows (null: no reader yet; the Editor command ends
  // after the login).
  void SetReaderWindows(TReaderWindows* Readers) { readers_ = Readers; }
  bool LoginNeeded() const { return loginNeeded_; }
  const TLoginData& Login() const { return login_; }
  QWidget* ReaderWindow() const { return reader_; }

  // Handlers.
  void FormCreate();
  void FormClose();
  void bSysopClick();
  void bQueueClick();
  void bDBRepairClick();
  void bUserEditorClick();
  void bCompilerClick();
  void bHatcherClick();
  void Help1Click();
  void bExitClick();
  void PopupMenu1Popup();
  void ShowCaptions1Click();
  void FlatButtons1Click();
  void ShowTitle1Click();

  // The buttons in their order: Editor, Queue, Repair, User, Compiler (the
  // first row), Hatch, Options, Help, Exit.
  std::array<QToolButton*, 9> Buttons{};
  QToolButton *bSysop, *bQueue, *bDBRepair, *bUserEditor, *bCompiler, *bHatcher, *bOptions, *bHelp, *bExit;
  QWidget* ToolBar1;
  QMenu* PopupMenu1;
  QAction *ShowCaptions1, *TopBar1, *LeftBar1, *FlatButtons1, *ShowTitle1;

 signals:
  void Closed();

 protected:
  void closeEvent(QCloseEvent* Event) override;
  // The user's login through the account dialogs library; true when logged in.
  virtual bool PerformUserLogin();
  // Starts a suite program detached, without arguments, in the current
  // directory; a failed start beeps and says why on standard error only.
  virtual void StartTool(const std::string& Name);

 private:
  bool captionsShown() const;
  bool flat() const;
  bool titleShown() const;
  void SetCaptionsShown(bool Shown);
  void SetFlat(bool Flat);
  void SetTitleShown(bool Shown);
  void ShowPopup(const QPoint& Global);

  std::string sysDir_;
  TKZConfig cfg_;
  TLoginData login_{};
  bool loginNeeded_ = true;
  TReaderWindows* readers_ = nullptr;
  QPointer<QWidget> reader_;
  bool closed_ = false;
};

// The program's quit rule: it ends when its tool bar closes (Exit, or the end of
// the session) and at no other time. Qt would otherwise end it as the last
// ordinary window closes - a login dialog, a message box, the reader - since the
// tool bar is a tool window, which Qt does not count.
void QuitWithToolBar(QApplication& App, TKZToolsMainForm& Form);

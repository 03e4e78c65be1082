// TKZConfigMainForm: the configuration program's main window, "Vantorim Ravelo
// Configuration": the panel of the current configuration (node, host path,
// primary address, host name, sysop) and the menu of config/core/mainmenu.h.
// What it decides lives in KZConfigDoc (config/core/configdoc.h); the window
// shows it, answers its questions with message boxes and opens the setup
// dialogs registered for its menu items (config/setupreg.h).
#pragma once
#include <map>
#include <memory>
#include <string>

#include <QMainWindow>

#include "config/core/configdoc.h"

class QAction;
class QLabel;
class QFrame;

// The document's questions as message boxes of gui/ (the test seams answer them).
class TMainFormUi : public TConfigDocUi {
 public:
  void Message(const std::string& text) override;
  void Error(const std::string& text) override;
  bool WarningIgnored(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  int AskYesNoCancel(const std::string& text) override;
};

class TKZConfigMainForm : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr const char* kCaption = "Vantorim Ravelo Configuration";
  static constexpr int kHelpContext = 10000;

  explicit TKZConfigMainForm(TConfigDocHost host = TConfigDocHost::Real(), QWidget* parent = nullptr);
  ~TKZConfigMainForm() override;

  // The window's creation: system directory, warnings switch, host path, the
  // standard configuration. False when the system directory cannot be made.
  bool FormCreate();
  KZConfigDoc& Doc() { return *doc_; }
  // The panel's texts from the document.
  void RefreshPanel();
  // The end of the session: nothing is written that was not saved (what that
  // leaves unsaved is answered, empty when nothing); the window then closes
  // without asking.
  std::string EndSession();
  // A menu item by its handler name (tests and the demonstration).
  QAction* Item(const std::string& handler) const;

  QFrame* Panel1;
  QLabel *lNode, *lBrakkenPath, *lFidoAddress, *lHostName, *lSysopName;

 public slots:
  void OpenConfiguration1Click();
  void SaveConfiguration1Click();
  void DeleteConfiguration1Click();
  void DisplaySetupWarningClick();
  void ResetDefaults1Click();
  void Exit1Click();
  void GeneralOptions1Click();
  void DirectoryPaths1Click();
  void SecuritySetup1Click();
  void ModemSetup1Click();
  void ModemSetupBtnClick();
  void CostTable1Click();
  void DialTranslation1Click();
  void ArchiverSetup1Click();
  void EventSetup1Click();
  void FileSemaphoreSetup1Click();
  void MailerSetup1Click();
  void NetMailSetup1Click();
  void NodelistSetup1Click();
  void FileRequest1Click();
  void PollManager1Click();
  void NodeManager1Click();
  void ExportImportSetup1Click();
  void MailFileNeworks1Click();
  void MailEchoManager1Click();
  void FileEchoManager1Click();
  void TicProcessor1Click();
  void Help2Click();
  void Tutorial1Click();
  void TechnicalSupport1Click();
  void About1Click();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void BuildMenus();
  // Opens the setup dialog registered for a handler; marks changed after OK
  // where the menu table says so.
  void RunSetup(const char* handler);

  TMainFormUi ui_;
  std::unique_ptr<KZConfigDoc> doc_;
  std::map<std::string, QAction*> items_;
  bool widened_ = false;
  bool ending_ = false;
};

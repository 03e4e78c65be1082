// manualpoll: the manual poll dialog: the node (looked up in the nodelist or picked
// in the browser), the files to request and to send, and two switches. It queues
// nothing itself; the line window reads the controls after OK.
#pragma once
#include <cstdint>
#include <string>

#include <QDialog>

#include "common/cfglib.h"
#include "controller/nlbrowse.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The manual poll dialog's decisions.
class TManualPollModel {
 public:
  explicit TManualPollModel(const TKZConfig* Cfg) : cfg_(Cfg) {}
  // Looks the text up in the nodelist by address; true with the address and
  // description texts when listed.
  bool LookupAddress(const std::string& Text, std::string& Address, std::string& Description);
  // What to show after a pick in the browser.
  void Picked(const TNodelistRec& Entry, std::string& Address, std::string& Description);
  // The pending request and attach lists of the node last found or picked: each is
  // read only when its memo is empty and its file exists. True when one was loaded.
  bool LoadPendingFiles(std::string& Request, std::string& SendFiles, std::string& Error) const;
  // The work path + net and node as 4 upper-case hex digits each.
  std::string PendingBase() const;
  static bool OkAllowed(const std::string& Address) { return !Address.empty(); }
  // Why the text is no address the lookup can take ("'2:200' is no FTN address:
  // the node is missing"); empty for an address or a sysop name.
  std::string AddressProblem(const std::string& Text) const;

 private:
  const TKZConfig* cfg_;
  uint16_t net_ = 0, node_ = 0;
};

class TManualPollForm : public QDialog {
  Q_OBJECT
 public:
  explicit TManualPollForm(const TKZConfig* Cfg, QWidget* Parent = nullptr);
  int Run();

  QLineEdit* eAddress;
  QPushButton* bAddress;
  QLabel* lAddress;
  QPlainTextEdit* meRequest;
  QPlainTextEdit* meSendFiles;
  QPushButton* bBrowseFiles;
  QCheckBox* cbSendAllMail;
  QCheckBox* cbPriority;
  QPushButton* bOK;
  QPushButton* bCancel;
  QPushButton* bHelp;

  void eAddressExit();
  void bHelpClick();
  void bAddressClick();
  void bBrowseFilesClick();
  bool PickFromNodelist(const std::string& Text);
  bool LoadPendingFiles();
  // The OK check: false (beep, focus on eAddress) with an empty address, and
  // false with the reader's refusal (focus on eAddress) for a text that is no address.
  bool FormCloseQuery();
  void done(int Result) override;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  // The refusal of eAddress's text shown, focus back on it; false when it is an address.
  bool RefuseAddress();

  TManualPollModel model_;
  const TKZConfig* cfg_;
  bool refusing_ = false;  // the refusal's box takes the focus: no second check then
};

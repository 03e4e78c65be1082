// EditMail: the message editor. The reader fills it for a target conference
// (PrepareForConference, then the fields), shows it modally and, after OK, reads
// the message back (Result) to store or hold it. The editor never talks to the
// host itself.
#pragma once
#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "tools/netflags.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QWidget;

// What the editor hands back after OK.
struct TEditMailResult {
  std::string Subject, From, To;  // each at most 80 characters
  std::string Attachment;         // the host attachment's file, at most 255
  TFtnAddr Orig{}, Dest{};
  uint16_t Attr = 0;
  bool Private = false, Receipt = false;
  std::vector<std::string> Lines;
  bool Hold = false;    // keep it in the held-mail list
  bool Export = false;  // netmail: wake the data processor after storing
};

// The conference as the editor needs it.
struct TEditTarget {
  int32_t MailType = 1;  // 0 per message, 1 public, 2 private, 3 netmail, 4 internet
  bool Receipts = false;
  bool Attachments = false;
  uint16_t FidoFlags = 6;         // the editor setting for a new netmail
  std::vector<std::string> Akas;  // netmail: the system's own addresses
};

class TEditMailForm : public QDialog {
  Q_OBJECT
 public:
  explicit TEditMailForm(QWidget* Parent = nullptr);

  void PrepareForConference(const TEditTarget& Target);
  // An existing message's flag items (an edit): the label follows them.
  void SetNetFlags(uint16_t Attr);
  TEditMailResult Result() const;
  // The nodelist the Address button and the To lookup use (null: none).
  const TKZConfig* Config = nullptr;
  bool AutoSpell = false;

  bool NetmailConf = false, NetmailMode = false, InternetMode = false;
  bool ExistingAttachment = false, IgnoreNextAttachClick = false;
  bool ExportChoice = false, HoldChoice = false;
  TNetFlagState Flags;

  QComboBox *eFrom, *eToWhom, *eFromNet;
  QPushButton *bToWhom, *bGetToNet, *bNetFlags, *bSave, *bSpell, *bCancel, *bHelp;
  QLineEdit *eSubject, *eToNet;
  QLabel *lSubject, *lQOAttach, *lAddress1;
  QCheckBox *cbPrivate, *cbQOReceipt, *cbAttach;
  QWidget* TextPanel;
  QPlainTextEdit* MemoEdit;
  QMenu* NetflagsPopup;
  QAction* FlagActions[9];
  QAction *Undo1, *Cut1, *Copy1, *Paste1, *Delete1, *SelectAll1;
  QAction *Options1, *Folders1;

  // The text as lines and back; "modified" is the text's changed mark.
  std::vector<std::string> Lines() const;
  void SetLines(const std::vector<std::string>& Lines);
  bool Modified() const;

  void FormResize();
  // Fits the text panel to 82 columns of the text font; warns about a proportional one.
  void FitTextArea();
  void bSaveClick();
  void bSpellClick();
  void HoldMessage1Click();
  void bToWhomClick();
  void bGetToNetClick();
  void eToWhomExit();
  void cbAttachClick();
  void bNetFlagsClick();
  void FlagClick(TNetFlag Flag);
  void ImportText1Click();
  void Edit2Click();
  void bHelpClick();
  // The options dialog on its "Create Mail Options" page; OK applies the editor
  // font again and refits the text area.
  void Options1Click();
  // The folder list over the settings' folder directory (made when missing).
  void Folders1Click();
  // The window's place, then the settings' editor font (name, size, colour,
  // style) on the text.
  void FormShow();
  // Kept for the form's published set; no control uses it.
  void bCarbonClick() {}

 // Leaving: a changed text asks "ABORT MESSAGE?" first; only Yes closes.
  bool CloseQuery();
  void reject() override;
  void done(int Result) override;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  std::string warnedFont_;
  QLabel* lToWhom_;  // in place of the To: button when there is no address book
  void SyncFlags();
  void SpellCheck(bool Flag);
  // The netmail address fields through the strict reader: false, with "Invalid
  // Netmail Address" and the reason shown and the field focused, when a typed
  // address is none (the destination also when it is empty and needed).
  bool NetAddressesTaken(bool destinationNeeded);
  void ApplyEditorFont();
  QWidget* bottom_;
};

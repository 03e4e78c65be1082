// NodeWin: TNodeWinForm, the activity window of one line: its log on the
// "Node Log" page, its current transfer on the "Transfer Status" page, and the
// line's menu. The window only shows what the line posts into its queue (a
// copy of every record; the line never waits for the window) and turns the
// operator's menu choices into line commands; the line's log file is written
// by the line itself.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include <QMainWindow>

#include "common/ftnaddr.h"
#include "common/nloglib.h"
#include "controller/ctlcore.h"
#include "databases/nldb.h"
#include "mailer/transfer.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QTabWidget;
class QTimer;
class TBColorConsole;
class TManualPollForm;
struct TNodeRec;

inline constexpr uint32_t kNodeRed = 0x0000FF;
inline constexpr uint32_t kNodeYellow = 0x00FFFF;
inline constexpr uint32_t kNodeWhite = 0xFFFFFF;
inline constexpr uint32_t kNodeAqua = 0xFFFF00;

// What the operator chose in the manual poll dialog.
struct TManualPollChoice {
  std::string Address;
  std::string Request;    // "Files to request", one a line
  std::string SendFiles;  // the files to send, one a line
  bool SendAllMail = true;
  bool Priority = true;
};

class TNodeWinForm : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 30000;
  static constexpr int kConsoleRows = 400;

  // Line: the line's record (read; commands go through Command). Queue: the
  // line's window queue (nullptr: nothing arrives).
  TNodeWinForm(TNodeRec* Line, TStatusSink* Queue, QWidget* Parent = nullptr);
  ~TNodeWinForm() override;

  // ---- what arrives from the line ----
  // WM_USER+140: one status record by the kind and value table.
  void NodeStatus(const TStatusMsgRec& Rec);
  // WM_USER+141: a line in yellow, window only.
  void NodeLog(const std::string& Text);
  // Applies every record the queue holds; the number applied.
  size_t DrainQueue();
  // The deepest the queue was when drained (records).
  size_t DeepestQueue() const { return deepest_; }
  // What the window shows, as text: the rows of the log page, then
  // "Transfer <label>: <text>" for each transfer label that is not empty.
  std::string ShownText() const;

  // ---- the writers ----
  void WrtConsole(uint32_t Colour, const std::string& Text);
  void WrtStatus(uint32_t Colour, const std::string& Text);
  void WrtError(const std::string& Text) { WrtStatus(kNodeRed, Text); }
  void WrtErrorText(const std::string& Text) { WrtStatus(kNodeRed, Text); }
  void ClearTransferPanel();
  void ShowTransferPanel(const TTransferStatus& S);

  // ---- the line's commands ----
  bool ManualPollDialog();
  // Steps after OK: lookup, hold/down, no-request flags, the poll entry, the
  // .REQ and .FAT files, the poll timer. True when a poll was queued.
  bool ManualPollAccepted(const TManualPollChoice& Choice);
  void PollBossAddress();
  void ResetEvent();
  void SetWindowTitle();
  void TestFileRequest();

  // The handlers of the menu.
  void MailerOnly1Click() { Command(TRowCommand::MailerOnly); }
  void NoAnswerClick() { Command(TRowCommand::NoAnswer); }
  void ResetEvent1Click() { ResetEvent(); }
  void MakeModemBusy1Click() { Command(TRowCommand::MakeModemBusy); }
  void ResetModemClick() { Command(TRowCommand::ResetModem); }
  void HangupModem1Click() { Command(TRowCommand::HangupModem); }
  void ReleasePort1Click() { Command(TRowCommand::ReleasePort); }
  void TestFileRequest1Click() { TestFileRequest(); }
  void SetWindowTitle1Click() { SetWindowTitle(); }
  void TossPacket1Click() { Command(TRowCommand::TossPacket); }
  void ClearLog1Click();
  void PollBossAddress1Click() { PollBossAddress(); }
  void Poll1Click() { ManualPollDialog(); }
  void CheckforNextPoll1Click() { Command(TRowCommand::CheckNextPoll); }
  void Help1Click();
  void Options1Click();
  void bXferCancelClick();
  void FileXferTimerTimer();

  // ---- seams (defaults: the real thing) ----
  // Posts a line command (the main window routes it through its core).
  std::function<bool(TRowCommand)> Command;
  std::function<bool(const std::string& Address, TNodelistRec& Entry)> FindNode;
  std::function<bool(int16_t Line, const TFtnAddr& Addr, bool Rewrite, bool SendMail, bool Immed, bool Priority,
                     bool FirstServed)>
      QueuePoll;
  std::function<bool(TManualPollForm& Form)> RunPollForm;
  std::function<void(const std::string&)> Message;
  std::function<bool(const std::string&)> AskYesNo;
  std::function<void()> Beep;

  std::string LogFileName;
  std::string DefaultTitle;
  TNodeRec* Line;

  QTabWidget* PageControl1;
  QWidget* ConsolePanel;
  QWidget* TransferStatusPanel;
  QLabel *lLastCaller, *lLastPoll, *lCurrentEvt, *lNextEvt, *lNodeSetup;
  QLabel *lTransferType, *lXferStatus, *lFileName, *lTime, *lElapse, *lTLeft, *lSize, *lBytesSent, *lBytesLeft,
      *lEFF, *lCPS, *lECPS;
  QProgressBar* XferProgressBar;
  QPushButton* bXferCancel;
  TBColorConsole* qoc;
  QTimer* FileXferTimer;
  QMenu* Options1;
  QAction *MailerOnly1, *NoAnswer1, *ResetEvent1, *MakeModemBusy1, *ResetModem1, *HangupModem1, *ReleasePort1, *N3,
      *TestFileRequest1, *SetWindowTitle1, *TossPacket1, *ClearLog1, *PollBossAddress1, *Poll1, *CheckforNextPoll1,
      *Help1;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  void BuildMenu();
  bool LineActive() const;
  TStatusSink* queue_;
  QSocketNotifier* notifier_ = nullptr;
  size_t deepest_ = 0;
  size_t dropped_ = 0;
};

// The line window's side of the transfer block: which label shows which text.
std::array<std::string, 12> TransferPanelTexts(const TTransferStatus& S);

// With KZ_TEST_SHOTS set: PNGs of the window's log page (NAME) and of its
// transfer page (NAME + " transfer"), and ShownText() beside the first as .txt.
// Answers the PNG path of the log page, or empty.
std::string SaveLineWindowShot(TNodeWinForm* Window, const std::string& Name);

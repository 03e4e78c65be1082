// TReadMailForm: the mail reader's window. It shows what TReadMailModel holds and
// forwards the operator's commands to it (searching and the marks through
// TReaderSearch and TReaderMarks); the commands of composing, files and the web
// are in the menus but disabled until they are built.
//
// TReadMailWindows is the reader factory of the tools program's tool bar: one
// reader at a time, freed at once when its creation failed.
#pragma once
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <array>
#include <memory>
#include <string>

#include "common/cfglib.h"
#include "tools/readerwin.h"
#include "tools/readmailmodel.h"

// Only pointers, references and unique_ptr to these types appear below, so declarations are
// enough. A member held by value would need the full header here.
class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTreeWidget;
class TJoinConfForm;
class TReaderFileCommands;
class TMessageGrid;
class TReaderMarks;
class TReaderProgressWindow;
class TReaderSearch;
class TReaderCompose;
struct TLoginData;

inline constexpr int kReadMailHelp = 25000;
inline constexpr const char* kReadPositionKey = "KZEdit\\ReadOptions";

// The status bar: eight panels drawn by the window (texts, colours, icons).
class TReaderStatusBar : public QWidget {
  Q_OBJECT
 public:
  explicit TReaderStatusBar(QWidget* parent = nullptr);
  void SetPanel(int panel, const std::string& text);
  void ClearPanels();
  // The cast makes a negative panel a huge index, so at() throws std::out_of_range for it just as
  // for a number past the last panel. The reference points into texts_ and shows later changes of
  // that panel; copy the string to keep the old text.
  const std::string& PanelText(int panel) const { return texts_.at(size_t(panel)); }
  int PanelCount() const { return kStatusPanels; }
  QRect PanelRect(int panel) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void StatusBarDrawPanel(QPainter& p, int panel, const QRect& r);
  // Sized by the same constant that PanelCount returns, so a loop up to PanelCount stays inside
  // the array.
  std::array<std::string, kStatusPanels> texts_;
};

// The per-conference settings (options page).
class TLearnConfForm : public QDialog {
  Q_OBJECT
 public:
  explicit TLearnConfForm(QWidget* parent = nullptr);
  // The controls are raw pointers without initialisers, so none may be read before the constructor
  // has assigned it.
  QTabWidget* Pages;
  QWidget* PageOptions;
  QLineEdit* eReplyFrom;
  QCheckBox* cbViewFTNKludges;
  QCheckBox* cbUseBrowser;
  QPlainTextEdit* MemoSignature;
  QLineEdit* eModerator;
  QPushButton *bOK, *bCancel, *bHelp;
};

// The window is also the TReaderUi through which the classes it owns report back. TReaderCompose,
// for example, takes a TReaderUi and never needs to know this class. QMainWindow has to stay the
// first base, because moc requires the QObject side to come first.
class TReadMailForm : public QMainWindow, public TReaderUi {
  Q_OBJECT
 public:
  TReadMailForm(const TLoginData& login, const TKZConfig* cfg, QWidget* parent = nullptr);
  // The destructor is defined in the source file because the unique_ptr members hold types that
  // are only declared here, and deleting them needs the complete types. Defaulting it in this
  // header would not compile.
  ~TReadMailForm() override;

  // These accessors dereference the owning pointers without a check, so they may be called only
  // once the constructor has filled them. The references end with the window.
  TReadMailModel& Model() { return *model_; }
  TReaderSearch& Search() { return *search_; }
  TReaderMarks& Marks() { return *marks_; }
  TReaderProgressWindow& Progress() { return *progress_; }
  // A constructor returns no result, so the model keeps the failure and the creator has to ask for
  // it after building the window, before using the reader.
  bool CreationFailed() const { return model_->CreationFailed(); }

  // TReaderUi
  void Beep() override;
  // Only the context is passed. A caller with a status code of its own stores it as the last error
  // first, as TReaderCompose::HostError does, so nothing that could change the last error belongs
  // between the two.
  void HostApiError(const std::string& context) override;
  void Message(const std::string& text) override;
  // A false answer means the command must stop. EditMessageCommand relies on this before it opens
  // a message that was already sent.
  bool AskYesNo(const std::string& text) override;
  bool AskInput(const std::string& caption, const std::string& prompt, std::string& text) override;
  void WaitCursor(bool on) override;

  // The window's operations.
  void SetStatusPanel(int panel, const std::string& text);
  void ClearStatusPanels();
  // Setting and restoring belong together: ComposeMessage sets the text on its way in and restores
  // it after its dialog, whether that was accepted or cancelled. A new early return between the
  // two would leave the text standing.
  void SetActivityText(const std::string& text) { model_->SetActivityText(text); }
  void RestoreActivityText() { model_->RestoreActivityText(); }
  bool PlaySoundEvent(const std::string& name) { return model_->PlaySoundEvent(name); }
  void SaveTagLists() { model_->SaveTagLists(); }

  // Controls.
  QWidget* ToolBarPanel;
  // None of these control and action pointers has an initialiser, so an event that arrives before
  // they are built must not touch them.
  QPushButton *bForums, *bListMail, *bNewMail, *bReplyMail, *bDirect, *bAttach, *bPrevMsg, *bNextMsg;
  QSplitter* Splitter1;
  QWidget* ListPanel;
  QTreeWidget* ListView1;
  QFrame* MsgHeaderPanel;
  QLabel *lDate, *lMsgNum, *lRefNum, *lupRefNum, *lFrom, *lFromWhom, *lTo, *lToWhom, *lSubject;
  QFrame* SrchPanel;
  QLabel *lSrchTitle, *lsrchHits;
  QPushButton *bPrevSrch, *bNextSrch;
  QWidget* StatusPanel;
  TReaderStatusBar* StatusBar;
  QTabWidget* PageControl1;
  QWidget *PageMessage, *PageBrowser;
  TMessageGrid* mgrid;
  QMenu* PopupMenu2;

  // Menu items by their names.
  QAction *SaveinFolder1, *SaveAs1, *AddFromName1, *AddToName1, *AddressBook1, *miSaveAttachment, *miOpenAttachment,
      *PrintMessage1, *Exit1;
  QAction *CreateMessage1, *ForwardMessage1, *ReplyMessage1, *miSearchforHeldMail, *MarkAllMailAsRead1,
      *MarkAllMailAsUnRead1, *CopytoClipboard1, *Edit1, *Delete1;
  QAction *NextMessage1, *PrevMessage1, *miDirectPersonalMail, *pmiPrevReplyThread, *pmiNextReplyThread, *miGotoMessage,
      *miGotoHighestRead;
  QAction *miFindMail, *miFindPrev, *miFindNext, *miSearchUnreadMail, *miSearchforMustReplyMail, *miResetSearch;
  QAction *Nodelist1, *Forums1, *MessageList1, *Folders1, *UserInformation1, *miViewToolBarPanel, *miViewMsgHeaderPanel,
      *miViewStatusPanel, *pmiViewFidoControlLines, *pmiViewInternetHeaderLines;
  QAction *miEditorOptions, *miConferenceOptions;
  QAction *pmiAddToBookMarks, *pmiGotoBookmark, *pmiGotoLastBookmark, *pmiRemoveBookmark;
  QAction *miGotoAddressURL1, *miDownloadFile1, *miDialInternet1, *miHangup1;
  QAction *HelpContent1, *QuillbrookWebSite1;
  // The pop-up menu's own items.
  QAction *ppReply, *ppNew, *ppForward, *ppPrevThread, *ppNextThread, *ppCopy, *pmiMarkMustReply, *ppViewFido,
      *ppViewInternet, *ppAddBookmark, *ppGotoBookmark, *ppGotoLastBookmark, *ppRemoveBookmark, *pmiQuickKillMessage;

  // Handlers.
  void FormCreate();
  void FormShow();
  void FormClose();
  void FormDestroy();
  void FormResize();
  void Exit1Click();
  void bNextMsgClick();
  void bPrevMsgClick();
  // QPushButton emits clicked() for the left button only. Other buttons can be noticed only by a
  // handler that is told which one was released.
  void bNextMsgMouseUp(Qt::MouseButton b);
  void bPrevMsgMouseUp(Qt::MouseButton b);
  void miDirectPersonalMailClick();
  // Button and menu item share one handler, so a change to the command reaches both. The forum,
  // list, search and new-message pairs below work the same way.
  void bDirectClick() { miDirectPersonalMailClick(); }
  void pmiPrevReplyThreadClick();
  void pmiNextReplyThreadClick();
  void miGotoMessageClick();
  void miGotoHighestReadClick();
  void lRefNumClick();
  void lupRefNumClick();
  void lFromWhomMouseUp(Qt::MouseButton b);
  void lToWhomMouseUp(Qt::MouseButton b);
  void lSubjectMouseUp(Qt::MouseButton b);
  void Delete1Click();
  void pmiQuickKillMessageClick();
  void Nodelist1Click();
  void Forums1Click() { JoinConference(); }
  void bForumsClick() { JoinConference(); }
  void MessageList1Click();
  void bListMailClick() { MessageList1Click(); }
  void miViewToolBarPanelClick();
  void miViewMsgHeaderPanelClick();
  void miViewStatusPanelClick();
  void pmiViewFidoControlLinesClick();
  void pmiViewInternetHeaderLinesClick();
  void miEditorOptionsClick();
  void miConferenceOptionsClick();
  void HelpContent1Click();
  void MsgHeaderPanelClick();
  void PopupMenu2Popup();
  void ToolBarPanelMouseMove();
  void FormKeyPress(char key);
  void JoinConference();
  // Search and marks (readmailsearchform.cpp).
  void miFindMailClick();
  void miSearchUnreadMailClick();
  void miFindNextClick();
  void miFindPrevClick();
  void bNextSrchClick() { miFindNextClick(); }
  void bPrevSrchClick() { miFindPrevClick(); }
  void bNextSrchMouseUp(Qt::MouseButton b);
  void bPrevSrchMouseUp(Qt::MouseButton b);
  void miResetSearchClick();
  void ListView1DblClick();
  void ListView1KeyPress(char key);
  void SelectResultItem(int row);
  void SetResultColumns();
  void FillResultList();
  void pmiAddToBookMarksClick();
  void pmiRemoveBookmarkClick();
  void pmiGotoLastBookmarkClick();
  void pmiGotoBookmarkClick();
  void pmiMarkMustReplyClick();
  void miSearchforMustReplyMailClick();
  void MarkAllMailAsRead1Click();
  void MarkAllMailAsUnRead1Click();
  // Composing (tools/readmailcompose).
  void bNewMailClick();
  void CreateMessage1Click() { bNewMailClick(); }
  void bReplyMailClick();
  void ForwardMessage1Click();
  void Edit1Click();
  void miSearchforHeldMailClick();
  TReaderCompose& Compose() { return *compose_; }

  // The window shows the model's state again.
  void ShowState();
  // Null until a join form has been set, so callers have to test it.
  TJoinConfForm* JoinForm() const { return join_; }
  // Files, printing, attachments, the address book, user records and the Web menu.
  TReaderFileCommands& FileCommands() { return *files_; }
  bool AutoPopup() const { return autoPopup_; }

 signals:
  void Closed();

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void BuildControls();
  void BuildMenus();
  void ApplyPanels();
  void ApplyGridLook();
  void WireSearchAndMarks();
  void ShowSearchAndMarks();
  void AfterCompose();

  // Members are destroyed in reverse order of declaration, after the destructor's body. The
  // helpers below, such as compose_, which works on the model throughout its life, therefore go
  // before model_, and model_ goes before host_. Keep this order when adding a member.
  std::unique_ptr<TReaderHost> host_;
  std::unique_ptr<TReadMailModel> model_;
  std::unique_ptr<TReaderProgressWindow> progress_;
  std::unique_ptr<TReaderSearch> search_;
  std::unique_ptr<TReaderMarks> marks_;
  std::unique_ptr<TReaderCompose> compose_;
  uint32_t rowsShown_ = 0, selectShown_ = 0;
  // The result list's least number and date widths, and the rows and font they
  // were measured for.
  int resultLeast_[2] = {0, 0};
  QString resultWidthsKey_;
  std::unique_ptr<TReaderFileCommands> files_;
  // Not owned, and it may be null, since the factory's constructor defaults to null. Its owner
  // must keep it alive as long as the window. The composing code copes with null by using a
  // default address and writing no semaphore.
  const TKZConfig* cfg_;
  TJoinConfForm* join_ = nullptr;
  bool shown_ = false;
  bool closed_ = false;
  bool autoPopup_ = false;
  int waitDepth_ = 0;
};

// The tool bar's reader factory.
class TReadMailWindows : public TReaderWindows {
 public:
  explicit TReadMailWindows(const TKZConfig* cfg = nullptr) : cfg_(cfg) {}
  QWidget* Create(QWidget* Owner, const TLoginData& Login) override;
  void Show(QWidget* Reader) override;
  void CloseAll() override;

 private:
  const TKZConfig* cfg_;
  // A QPointer turns null by itself when the form is destroyed, so a reader deleted elsewhere
  // leaves no dangling pointer here. It doesn't own the form, and clearing it deletes nothing.
  QPointer<TReadMailForm> reader_;
};

// ReadMailModel: the mail reader without its window. It keeps the reader's state
// (conference and message on display, the highest message read, the reference
// followed, the same-field search keys, the header texts, the status panels and
// the enabled commands), opens conferences, fetches and displays messages, keeps
// the user's last-read pointer, marks mail to the user received and answers a
// receipt request, moves between messages and deletes them.
//
// It talks to the host through TReaderHost (the client library in the program, a
// fake in the tests) and to the operator through TReaderUi (boxes, beeps, sound,
// the hourglass). The window shows what the model holds after each command.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/taglib.h"
#include "hostclient/qorecords.h"
#include "tools/editglob.h"

// A walk over the messages of a conference that follow a given one, in id
// order: the reader's long walks (the search, marking all mail read) step
// through it.
class TReaderWalk {
 public:
  virtual ~TReaderWalk() = default;
  // The next message's header; false at the end or when the host failed (the
  // last error says which).
  virtual bool Next(TMsgHeader& h) = 0;
  // The text of the message Next gave last when the walk carried it; null
  // otherwise (read it with GetText).
  virtual const char* Text(uint32_t& len) = 0;
};

// The host calls the reader makes. A call that fails leaves the reason in the
// thread's last error, so the caller can show it at once.
class TReaderHost {
 public:
  virtual ~TReaderHost() = default;
  // A walk after message AFTERID of CONFERENCE, carrying the texts when
  // WITHTEXTS where it can. This one steps with GetNextMessage, a call a
  // message; the host client's reads many messages in one call.
  virtual std::unique_ptr<TReaderWalk> WalkAfter(int32_t conference, int32_t afterId, bool withTexts);
  virtual bool GetConfDesc(int32_t conference, TConfDesc& desc) = 0;
  virtual int32_t GetUserLastRead(int32_t userId, int32_t conference) = 0;
  virtual bool SetUserLastRead(int32_t userId, int32_t conference, int32_t id) = 0;
  virtual int32_t GetUserFirstUnread(int32_t userId, int32_t conference) = 0;
  virtual bool SearchMessageById(int32_t conference, int32_t id, TMsgHeader& h) = 0;
  virtual bool GetNextMessage(TMsgHeader& h) = 0;
  virtual bool GetPrevMessage(TMsgHeader& h) = 0;
  virtual int32_t GetHighMessageNumber(int32_t conference) = 0;
  virtual int32_t GetLowMessageNumber(int32_t conference) = 0;
  virtual int32_t GetMsgIdFromNumber(int32_t conference, int32_t number) = 0;
  virtual int32_t GetMsgNumberFromId(int32_t conference, int32_t id) = 0;
  virtual bool GetMessageById(int32_t conference, int32_t id, TMsgHeader& h) = 0;
  // Reads the text of a host path into at most SIZE bytes.
  virtual bool GetText(const std::string& path, uint32_t size, std::string& text) = 0;
  virtual bool MarkMessageRead(TMsgHeader& h) = 0;
  virtual bool AddMessage(TMsgHeader& h, const std::string& text) = 0;
  virtual bool DeleteMessage(TMsgHeader& h) = 0;
  virtual int32_t GetNode() = 0;
  virtual int32_t GetObjectFlags(int32_t objectId) = 0;
  virtual bool SetNodeActivity(const std::string& text) = 0;
};

// The host client library of this process.
std::unique_ptr<TReaderHost> MakeQoReaderHost();

// What the reader asks of the operator's side.
class TReaderUi {
 public:
  virtual ~TReaderUi() = default;
  virtual void Beep() = 0;
  // Right after a failed host call (the reason is the thread's last error).
  virtual void HostApiError(const std::string& context) = 0;
  virtual void Message(const std::string& text) = 0;
  virtual bool AskYesNo(const std::string& text) = 0;
  virtual bool AskInput(const std::string& caption, const std::string& prompt, std::string& text) = 0;
  virtual void WaitCursor(bool on) = 0;
};

// The message text as the display holds it, and what preparing it found.
struct TReaderText {
  std::vector<std::string> Lines;  // one per grid row
  std::string MsgId, Reply, Voice;  // control lines kept whole (Ctrl-A included)
  std::string InetTo, InetFrom, InetReplyTo, InetMessageId;
  int32_t HeaderEnd = -1;  // -2: no Internet header block
  bool VoiceFound = false;  // a voice marker on a message with an attachment
  bool Netmail = false;
  bool Internet = false;
};

// The commands whose state follows the message on display.
struct TReaderMenus {
  bool Next = false, Prev = false, Reply = false, List = false;
  bool New = false;  // also "Create &New Message", "&Reply to Message" and the pop-up's "&Reply", "&New"
  bool SaveAttachment = false, Attach = false;
  bool UserInformation = false, EditMessage = false, KillMessage = false;
  bool AddBookmark = false, RemoveBookmark = false, GotoLastBookmark = false, GotoBookmarks = false;
  bool ReadMustReply = false, EditHeld = false;
  bool ViewInternetHeaders = false;  // checked when InetFilterOn is off
  bool ViewFidoKludges = false;      // checked when ShowKludges is on
};

// The header panel's texts.
struct TReaderHeader {
  std::string Date, MsgNum, RefNum, UpRefNum, FromWhom, ToWhom, Subject;
  bool ToUser = false;  // the addressee in red
};

enum TStatusPanel : int {
  SP_NEWMAIL = 0,
  SP_ATTACH = 1,
  SP_SNOOP = 2,
  SP_TAGGED = 3,
  SP_BOOKMARK = 4,
  SP_MUSTREPLY = 5,
  SP_EXTRA = 6,
  SP_INFO = 7,
};
inline constexpr int kStatusPanels = 8;

// Same-field search kinds.
enum TSameField : int { kSameTo = 1, kSameFrom = 2, kSameSubject = 3 };

inline constexpr const char* kDefaultDateFormat = "dd mmm yyyy,  hh:mma/p";

// Removes leading "RE:" prefixes (the caller upper-cases first), each with the
// blanks after it.
std::string StripReplyPrefix(std::string text);
// The message's flag words, as the status panel spells them (trimmed) or as a text
// export does (ForExport, untrimmed).
std::string MessageFlagWords(const TMsgHeader& h, bool forExport);
// The text of a return receipt for H, read at NOW (a local FILETIME).
std::string ReturnReceiptText(const TMsgHeader& h, TFileTime now);

// The user's directory: "Users/" + the name without blanks and without the
// characters that would leave the directory, ending in "/"; "UserPath" of section
// "Acct:" + NAME of ADMININI, when present, as written (a "/" added). Empty when
// the name leaves nothing that can name a directory.
std::string ReaderUserDir(const std::string& userName, const std::string& adminIni);

class TReadMailModel {
 public:
  TReadMailModel(TReaderHost& host, TReaderUi& ui, TEditorOptions& opts = EditorOptions);
  ~TReadMailModel();

  // Creation: the user and hold directories, the header filters, the hold list,
  // the bookmark and must-reply lists, the received marks. False (the message
  // shown) when a directory cannot be made.
  bool Create();
  bool CreationFailed() const { return creationFailed_; }
  const std::string& UserDir() const { return userDir_; }
  const std::string& HoldDir() const { return holdDir_; }
  // The bookmark and must-reply lists, the hold list and the received marks to
  // disk; each failure is shown and the others still saved.
  void SaveTagLists();

  // ---- opening and display ----
  void OpenConference();
  bool RetrieveQoMessage(int32_t number);
  void DisplayMessage();
  void ClearMessageHeader();
  bool CanPostInConference(int32_t conference);
  int32_t FindUnreadDirectMail(bool checkOnly);
  void SendReturnReceipt(const TMsgHeader& h);
  // False (nothing written) without the right or when the file cannot be written.
  bool WriteMessageText(const std::string& fileName, bool withHeader, bool withKludges);

  // ---- moves ----
  void NextMessage() { StepMessage(true); }
  void PrevMessage() { StepMessage(false); }
  // Right button on "Next" (LAST) or "Prev".
  void LastOrFirst(bool last);
  void GotoMessage();
  void GotoReference();
  void GotoUpReference();
  void GotoHighestRead();
  void SearchSameField(int kind, bool forward, const std::string& text);
  // The header panel's author, addressee or subject released with a button: left
  // searches back, right forward.
  void SameFieldClick(int kind, bool leftButton, bool rightButton);
  bool FindThreadText(bool forward, const std::string& key);
  void NextReplyThread();
  void PrevReplyThread();
  void DirectMail();
  bool MessageExists(int32_t conference, int32_t number);
  // Retrieves the message with that number and displays it.
  bool ShowNumber(int32_t number);
  bool DeleteCurrentMessage();
  // "&Kill Message" (ASK) and the quick kill.
  void KillMessage(bool ask);

  // Makes CONFERENCE current (its description from the host) and displays its
  // message ID. When the host does not describe the conference (shown with
  // CONFERROR when that is not empty) or the message is gone, what is on display
  // stays.
  enum class TShown { Shown, NoConference, NoMessage };
  TShown ShowConferenceMessage(int32_t conference, int32_t id, const std::string& confError);
  void ClearSameKeys() { keys_.fill(""); }

  // ---- activity ----
  void SetActivityText(const std::string& text);
  void RestoreActivityText();
  // Plays the sound event NAME (directory "MME/" when it has none, extension WAV
  // added): false when sounds are off or it did not play.
  bool PlaySoundEvent(const std::string& name);

  // ---- state ----
  const TConfDesc& Conference() const { return conf_; }
  int32_t ConferenceNumber() const { return conf_.Unused4; }
  const TMsgHeader& Current() const { return cur_; }
  const TMsgHeader& HighestRead() const { return highest_; }
  int32_t UpReference() const { return upRef_; }
  const TReaderText& Text() const { return text_; }
  const TReaderMenus& Menus() const { return menus_; }
  const TReaderHeader& Header() const { return header_; }
  const std::array<std::string, kStatusPanels>& Panels() const { return panels_; }
  const std::string& Caption() const { return caption_; }
  const std::string& ActivityText() const { return activity_; }
  bool AttachVisible() const { return attachVisible_; }
  const std::string& AttachCaption() const { return attachCaption_; }
  bool DirectVisible() const { return directVisible_; }
  bool MustReply() const { return mustReply_; }
  const std::array<std::string, 4>& SameKeys() const { return keys_; }  // index = kind
  TTagList& Bookmarks() { return bookmarks_; }
  TTagList& MustReplies() { return mustReplies_; }
  const TagRecord& LastBookmark() const { return lastBookmark_; }
  int32_t UserId() const { return opts_.UserName.UserId; }
  TEditorOptions& Options() { return opts_; }
  // For the mark commands, which change these without a new display.
  TReaderMenus& EditMenus() { return menus_; }
  void SetPanel(int panel, const std::string& text) { panels_.at(size_t(panel)) = text; }
  void SetMustReply(bool on) { mustReply_ = on; }
  void SetLastBookmark(const TagRecord& key) { lastBookmark_ = key; }

 private:
  void StepMessage(bool forward);
  void EnableNavigation(bool on);
  void UpdateReadPointers();
  void MarkReceived();
  void FillHeaderPanel();
  bool StepCopy(TMsgHeader& h, bool forward);
  std::string DisplayName(const std::string& name, const THostFtnAddr& a) const;

  TReaderHost& host_;
  TReaderUi& ui_;
  TEditorOptions& opts_;

  TConfDesc conf_{};
  TMsgHeader cur_{};
  TMsgHeader highest_{};
  int32_t upRef_ = 0;
  TReaderText text_;
  TReaderMenus menus_;
  TReaderHeader header_;
  std::array<std::string, kStatusPanels> panels_;
  std::array<std::string, 4> keys_;
  std::string caption_;
  std::string activity_;
  bool attachVisible_ = false;
  std::string attachCaption_ = "&Attach";
  bool directVisible_ = false;
  bool mustReply_ = false;

  bool creationFailed_ = false;
  std::string userDir_, holdDir_;
  TTagList bookmarks_, mustReplies_;
  TagRecord lastBookmark_{};
  bool holdOpen_ = false, marksOpen_ = false;
};

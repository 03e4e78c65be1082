// readmailcompose: the reader's compose commands. New messages, replies (no
// text, quoted, or the original added whole), forwards, changes to the message
// on display and to a held message all go the same way: the editor is prepared
// for the target conference and filled from the current message, read back
// after OK into one new-message record (copy lines becoming multi-post records),
// and stored once per post through TAddNewMessage. A netmail saved for export
// wakes the data processor with the NET semaphore.
//
// The window only wires its menu items to these commands; the modal windows run
// through hooks so that tests can fill and answer them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "hostclient/qorecords.h"
#include "libs/holdsvc/holdtype.h"
#include "tools/addnewmsg.h"
#include "tools/createnewmail.h"
#include "tools/readmailmodel.h"

class QWidget;
class TCreateMailForm;
class TEditMailForm;

// "RE: " + subject unless it already starts with "RE:" (any case); at most 84.
std::string ReplySubject(const std::string& subject);

// What a forward quotes of the original besides its text.
struct TForwardInfo {
  std::string Date;                 // "dd mmm yyyy,  hh:mma/p"
  std::string From, To;             // with " (address)" in netmail
  std::string Subject, Forum;
  std::string Network, EchoTag;     // empty: not an echo
};
// The editor text of a forward: the two header blocks around the original's
// first lines, echo tear and origin lines defused, the closing line.
std::vector<std::string> ForwardText(std::vector<std::string> original, const TForwardInfo& info);

// A held message's text without its control lines; MsgId and Reply get the
// topmost "MSGID:" and "REPLY:" lines (with their Ctrl-A).
std::vector<std::string> StripHeldControlLines(const std::vector<std::string>& lines, std::string& msgId,
                                               std::string& reply);

class TReaderCompose {
 public:
  TReaderCompose(TReadMailModel& model, TReaderUi& ui, const TKZConfig* cfg, QWidget* parent);
  ~TReaderCompose();

  // The modal windows: exec() by default; tests fill and answer them.
  std::function<int(TEditMailForm&)> RunEditor;
  std::function<int(TCreateMailForm&)> RunCompose;
  // Called after the editor was read back and before anything is posted.
  std::function<void()> AfterCollect;
  // The host and the held-mail list the posts go to (the client library and
  // libholdsvc.so unless a test gives others).
  void SetStore(IMsgStoreHost* host, IHeldMailList* hold);
  TMsgIdSerials* Serials = &TMsgIdSerials::Process();

  // The commands.
  void ComposeMessage(bool isNew, bool reply, bool forward);
  bool NewMessage();
  // QuoteMode 0 none, 1 quote, 2 the original whole.
  bool ReplyMessage(int quoteMode, bool withKludges, bool toAddressee);
  bool ForwardMessage(bool withKludges);
  bool EditCurrentMessage();
  // "&Edit Message": a message already exported is edited only after a Yes.
  bool EditMessageCommand();
  // "Edit &Held Mail": the viewer, then the chosen held message edited.
  void EditHeldMail();
  bool EditHeldMessage(const HoldMailRecord& held);
  void CollectEditorFields(TEditMailForm& f);
  bool PostMessages(int mode);

  const TNewMsgRec& Record() const { return rec_; }
  const TConfDesc& Target() const { return target_; }
  HoldMailRecord& LastHeld() { return lastHeld_; }
  // The private temporary directory (with its "/"), where the work files live.
  static std::string WorkDir();

 private:
  void PrepareEditor(TEditMailForm& f);
  void SetOwnAddress(TEditMailForm& f, const TFtnAddr& own);
  bool Run(TEditMailForm& f);
  void TakeSource(const TMsgHeader& h, const std::string& msgId, const std::string& reply);
  void NetSemaphore(bool stored);
  bool WriteWorkText(const std::string& path, bool withKludges);
  std::vector<std::string> LoadWorkText(const std::string& path, bool& ok);
  TStoreContext Context(const TConfDesc& conf) const;
  TFtnAddr MainAddr() const;
  bool Describe(int32_t conference, TConfDesc& desc);
  void HostError(const std::string& context, uint32_t status);

  TReadMailModel& model_;
  TReaderUi& ui_;
  const TKZConfig* cfg_;
  QWidget* parent_;
  std::unique_ptr<IMsgStoreHost> ownHost_;
  std::unique_ptr<IHeldMailList> ownHold_;
  IMsgStoreHost* host_;
  IHeldMailList* hold_;
  TConfDesc target_{};
  TNewMsgRec rec_;
  bool export_ = false;
  std::string replyName_;
  HoldMailRecord lastHeld_{};
};

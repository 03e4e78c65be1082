// queedit: the four queue record editors' maps from a record to the states of
// their controls and back, without Qt, so that the dialogs stay thin and the tests
// drive the rules directly. The Qt dialogs (queeditform) show these states.
//
// Radio groups load in the order Crash, Immediate, Hold, then Kill and Truncate,
// then File Attached and File Request, each from its flag bit: of several bits of
// one group the last of that order shows, and OK stores only the checked one.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/querecs.h"
#include "engine/fidomsg.h"

struct TPollEditState {
  bool cbDeleted = false;
  std::string eNode, eAddress, eAttempts, eCost;
  bool cbLocked = false, cbSent = false, cbBadNode = false, cbMaxDials = false, cbBadPwd = false;
  bool cbPriority = false, cbImmed = false;
  bool cbSendmail = false, cbISDNOnly = false, cbCMSystem = false;
};

// The echo bundle and TIC editors (the TIC editor has no "Direct"; its files and
// application code stand in eBundle's place).
struct TOutEditState {
  bool cbDeleted = false;
  std::string eNode, eAddress, eBundle, eFiles, eTag;
  bool cbSent = false, cbLocked = false;
  bool rbCrash = false, rbImmed = false, rbHold = false;
  bool cbDirect = false;
  bool rbTruncate = false, rbKill = false;
};

struct TNetEditState {
  bool cbDeleted = false;
  std::string eFromAddress, eToAddress, eRouteAddress;
  bool cbSent = false, cbLocked = false;
  bool rbCrash = false, rbImmed = false, rbHold = false;
  bool cbDirect = false, cbKillMsg = false;
  bool rbTruncFile = false, rbKillFile = false;
  bool rbFileAttach = false, rbFileRequest = false;
  // The message behind the entry.
  bool MsgEnabled = false;  // the name and subject edits can be changed
  std::string eFromWhom, eToWhom, eSubject;
  std::string Attachment;  // the attachment label
};

TPollEditState LoadPollEdit(const TPollQueRec& rec);
TOutEditState LoadEchoEdit(const TMailQueRec& rec);
TOutEditState LoadTicEdit(const TFatQueRec& rec);
TNetEditState LoadNetEdit(const TNetQueRec& rec);

// OK: the record's fields from the states; false with Error set ("'abc' is not a
// valid integer value", a text longer than its field, or an address field's label
// and the strict reader's refusal: "Fido Address: '2:200' is no FTN address: the
// node is missing") and REC untouched. An address field left as loaded keeps the
// record's address; an empty route address is none.
bool StorePollEdit(const TPollEditState& s, TPollQueRec& rec, std::string& error);
bool StoreEchoEdit(const TOutEditState& s, TMailQueRec& rec, std::string& error);
bool StoreTicEdit(const TOutEditState& s, TFatQueRec& rec, std::string& error);
bool StoreNetEdit(const TNetEditState& s, TNetQueRec& rec, std::string& error);

// The message side of the netmail editor.
struct THostMsg {
  std::string FromWhom, ToWhom, Subject, Attachment;
  uint32_t Attribute = 0;
  TFtnAddr Orig{}, Dest{};
};

// What the host answered to a read, change or delete of a message: 0 when it did
// it, else its status (a refusal, a message that is not there, no connection).
// A type of its own, so that a hook answering a plain bool does not compile.
struct THostAnswer {
  static constexpr uint32_t kRecordNotFound = 0x20000014;
  static constexpr uint32_t kNoContext = 0x20000002;  // no host login on this thread
  uint32_t Status = 0;
  bool Done() const { return Status == 0; }
  bool NotFound() const { return Status == kRecordNotFound; }
  // The status in words (HostErrorText).
  std::string Text() const;
  // The failed call's status, from the thread's last error.
  static THostAnswer LastError();
};

struct TNetMsgAccess {
  std::string NetmailPath;         // the stored messages
  int32_t NetmailConference = -1;  // of the configuration
  // The host message NUMBER of CONFERENCE.
  std::function<THostAnswer(int32_t conference, int32_t number, THostMsg& msg)> ReadHost;
  // Writes the host message's Fido information back (UpdateMessageFidoInfo).
  std::function<THostAnswer(int32_t conference, int32_t number, const THostMsg& msg)> UpdateHost;
  // The program's log, told what the host did not do (may be unset).
  std::function<void(const std::string& line)> Log;
};

// The host side of the hooks above, through the thread's host login: the message
// NUMBER of CONFERENCE found by its id. Read fills MSG; Update writes back what
// the host keeps of a netmail's Fido information (addresses and attribute); Kill
// deletes the message. A number that names no message answers kRecordNotFound.
THostAnswer ReadHostNetMsg(int32_t conference, int32_t number, THostMsg& msg);
THostAnswer UpdateHostNetMsg(int32_t conference, int32_t number, const THostMsg& msg);
THostAnswer KillHostNetMsg(int32_t conference, int32_t number);

// The stored message of an entry: NetmailPath + number + ".msg", found without
// regard to case; "" when there is none.
std::string StoredMsgPath(const std::string& netmailPath, int32_t number);

// Loading: the message's names and subject into S (MsgEnabled for a stored message
// that could be read).
void LoadNetMessage(const TNetQueRec& rec, const TNetMsgAccess& access, TNetEditState& s);
// OK on an entry whose message is in the host: what the host keeps of it (the
// addresses and the Sent, Crash, Immediate, Hold, Direct, KillFile, Truncate and
// KillMsg flags) follows the record OLD -> REC. Nothing is asked of the host when
// none of that changed. "" when the host took the change or none was asked; else
// the operator's text of what the host answered (the entry must then stay as it
// was, or the mail would leave with the message's old data).
std::string StoreHostNetMessage(const TNetQueRec& old, const TNetQueRec& rec, const TNetMsgAccess& access);
// OK, after StoreNetEdit: the message follows the record OLD -> REC (a host
// message as StoreHostNetMessage says). False when the message could not be written;
// REFUSAL, when given, then gets the line of a netmail folder refused (not this
// user's alone: nothing written there).
bool StoreNetMessage(const TNetQueRec& old, const TNetQueRec& rec, const TNetEditState& s,
                     const TNetMsgAccess& access, std::string* refusal = nullptr);

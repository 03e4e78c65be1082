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
struct TNetMsgAccess {
  std::string NetmailPath;         // the stored messages
  int32_t NetmailConference = -1;  // of the configuration
  // The host message NUMBER of CONFERENCE; false when its header was not found.
  std::function<bool(int32_t conference, int32_t number, THostMsg& msg)> ReadHost;
  // Writes the host message's Fido information back (UpdateMessageFidoInfo).
  std::function<bool(int32_t conference, int32_t number, const THostMsg& msg)> UpdateHost;
};

// The host side of the hooks above, through the thread's host login: the message
// NUMBER of CONFERENCE found by its id. Read fills MSG; Update writes back what
// the host keeps of a netmail's Fido information (addresses and attribute); Kill
// deletes the message. False when the message is not there or the host refused
// (the thread's last error tells why).
bool ReadHostNetMsg(int32_t conference, int32_t number, THostMsg& msg);
bool UpdateHostNetMsg(int32_t conference, int32_t number, const THostMsg& msg);
bool KillHostNetMsg(int32_t conference, int32_t number);

// The stored message of an entry: NetmailPath + number + ".msg", found without
// regard to case; "" when there is none.
std::string StoredMsgPath(const std::string& netmailPath, int32_t number);

// Loading: the message's names and subject into S (MsgEnabled for a stored message
// that could be read).
void LoadNetMessage(const TNetQueRec& rec, const TNetMsgAccess& access, TNetEditState& s);
// OK, after StoreNetEdit: the message follows the record OLD -> REC. False when
// the message could not be written (the record is still written).
bool StoreNetMessage(const TNetQueRec& old, const TNetQueRec& rec, const TNetEditState& s,
                     const TNetMsgAccess& access);

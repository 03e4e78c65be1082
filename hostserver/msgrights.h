// Who may do what with the host stand-in's messages, their attachments and
// files: one rule, asked by every procedure that adds, deletes or changes a
// message and by every write of a message's attachment.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "hostclient/qorecords.h"
#include "hostserver/refusals.h"

namespace qohost {

// The host's object whose holders edit, delete and export any message they
// see (the mail reader asks for the same object).
constexpr int32_t kObjectAnyMessage = 0x0100000B;

// What a caller does to a message.
enum class MsgAct {
  Post,     // add it
  Reply,    // count a reply to it
  Receive,  // mark it received by its addressee
  Change,   // private, exported, FTN addresses and flags, message flags, its attachment
  Delete,   // delete it, its attachment with it
};

// What a caller may do with messages and files. The system login and sysops
// may do everything; an ordinary user sees public messages and private ones
// from or to that user (by name), writes files only into areas it may upload
// to, and changes messages as MayDo says.
struct CallerRights {
  bool full = false;
  std::string name;  // the user's name, for From and To
  std::function<bool(int32_t area)> mayUpload;  // null: no upload right anywhere
  int32_t userId = 0;  // the user's id, for the author and addressee of a message; 0: no user
  // Whether the caller holds kObjectAnyMessage, asked only when its own
  // part in a message does not decide (null: not held; full rights hold it).
  std::function<bool()> anyMessage;
  // Where the caller's refusals are said, held back per caller and kind
  // (null: said at once), and who the caller is there: its key (source and
  // account) and its source as the count names it.
  RefusalLog* refusals = nullptr;
  std::string caller;
  std::string source;
  static const CallerRights& Full();
  bool MayUploadTo(int32_t area) const { return full || (mayUpload && mayUpload(area)); }

  // May this caller do ACT to the message H, which it sees? The author is
  // the message's From user id, the addressee its To user id (0: no user of
  // this host, as in tossed mail):
  //   Post     full rights, or From user id the caller's own or 0
  //   Reply    whoever sees the message
  //   Receive  full rights, a holder of the object, the addressee
  //   Change   full rights, a holder of the object, the author
  //   Delete   full rights, a holder of the object, the author, the addressee
  bool MayDo(MsgAct act, const TMsgHeader& h) const;

  // An ordinary user's post carries its own name as the author, whatever
  // the header gives (in another's name it would reach readers, and as
  // netmail other systems, as that one's); full rights post in any name, as
  // the tosser and the posting programs must. True when H's From name was
  // not the caller's own and now is.
  bool OwnAuthorName(TMsgHeader& h) const;
};

// Logs LINE, a refusal of KIND ("messages") to WHO, through the hold-back of
// its refusals.
void LogRefusal(const CallerRights& who, const std::string& kind, const std::string& line);

// Logs a refusal: the caller may not do ACT to WHAT ("message 5 of conference
// 0", or the path of its attachment). H is the message when the caller sees
// it (the line then says who may), null for a private message of others. A
// post that MayDo allows is refused only its author's name (OwnAuthorName):
// H is then the header as given.
void LogMessageRefusal(const CallerRights& who, MsgAct act, const std::string& what, const TMsgHeader* h);

}  // namespace qohost

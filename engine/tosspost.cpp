// Posting one message into the host: the host header and text made from the
// current message (AddBBSMessage, also the first half of a batched post), the
// attachment copied in after the post (the message stored again without the
// attachment's name when the copy fails), and what a resumed toss does with
// the host's duplicate answer for a message that may have been posted before
// the kill: it counts as posted, and its attachment is completed.
#include "engine/tosspkt.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "engine/tossparts.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "platform/rpc.h"

using namespace tossparts;

bool TTossPacket::AddBBSMessage(int32_t conf, bool& found, uint8_t headerCase) {
  std::string text;
  PrepareBBSMessage(conf, found, headerCase, text);
  bool ok = false;
  try {
    ++HostCalls;
    ok = AddMessage(&MsgHeader, text.c_str()) != 0;
  } catch (const std::exception&) {
    WriteLog("AddBBSMessage Exception Error");
    return false;
  }
  if (!ok) return false;
  if (MsgHeader.Attachment[0] != 0 && !AttachSource.empty()) {
    const std::string target = HostAttachPath(uint32_t(MsgHeader.Conference), uint32_t(MsgHeader.MessageId));
    ++HostCalls;
    if (!CopyAttachment(target)) {
      WriteLog(Fmt("ERROR %u: Adding File Attachment", plat::GetLastError()));
      WriteLog(" - Source Filename : " + AttachSource);
      WriteLog(" - Target Filename : " + target);
      std::memset(MsgHeader.Attachment, 0, sizeof MsgHeader.Attachment);
      AttachSource.clear();
      return RepostWithoutAttachment(text);
    } else if (KillAttachSource) {
      ::unlink(AttachSource.c_str());
    }
  }
  return true;
}

void TTossPacket::PrepareBBSMessage(int32_t conf, bool& found, uint8_t headerCase, std::string& text,
                                    bool takeText) {
  std::string from = Field(Pkt->FromName, sizeof Pkt->FromName);
  std::string to = Field(Pkt->ToName, sizeof Pkt->ToName);
  try {
    MsgHeader.Conference = conf;
    MsgHeader.MessageId = 0;
    MsgHeader.MessageNumber = 0;
    TUserNameRec user;
    std::memset(static_cast<void*>(&user), 0, sizeof user);
    if (!to.empty()) {
      // Most echomail goes to a handful of names: one host lookup per name and packet.
      auto it = nameCache_.find(to);
      if (it != nameCache_.end()) {
        found = it->second.first;
        user = it->second.second;
      } else {
        WaitHost();
        ++HostCalls;
        found = LookupName(to.c_str(), &user) != 0;
        if (!found) std::memset(static_cast<void*>(&user), 0, sizeof user);
        nameCache_.emplace(to, std::make_pair(found, user));
      }
    }
    if (headerCase == 1) {
      from = StrProperCase(from);
      to = StrProperCase(to);
    } else if (headerCase == 2) {
      from = StrUpCase(from);
      to = StrUpCase(to);
    }
    MsgHeader.From.UserId = 0;
    PutField(MsgHeader.From.Name, from);
    PutField(MsgHeader.From.Title, "");
    MsgHeader.To.UserId = user.UserId;
    PutField(MsgHeader.To.Name, to);
    PutField(MsgHeader.To.Title, Field(user.Title, sizeof user.Title));
  } catch (const std::exception&) {
    WriteLog("AddBBSMessage: Prepare Message Exception Error");
  }
  MsgHeader.Received = MsgHeader.ReceiptRequested = MsgHeader.Deleted = MsgHeader.Tagged = 0;
  MsgHeader.Reference = 0;
  MsgHeader.Server312 = 0;
  MsgHeader.LinkedId = MsgHeader.Server344 = 0;
  PutField(MsgHeader.Network, "KZTOSS");
  PutField(MsgHeader.Attachment, AttachSource.empty() ? std::string() : FileNameOf(AttachSource));

  // The text from behind the AREA line on, prepared for the host. The body offset
  // refers to the text as read, so the cut comes before the preparation.
  if (takeText) {
    text = std::move(MsgText);
    MsgText.clear();
  } else {
    text = MsgText;
  }
  PrepareMsgText(text, 79, true);
  MsgHeader.MsgSize = static_cast<int32_t>(text.size());
}

bool TTossPacket::CopyAttachment(const std::string& target) {
  // A link put in the attachment's place since the lookup is not followed.
  return HostFileCopy(AttachSource, target, THostCopySource::PlainFile);
}

// The host stores the attachment name with the message and has no call that
// changes it: a message whose file could not be copied in is taken out and
// stored again without the name, so no reader is offered a file that is not
// there. A kill between the two calls leaves the message out of the host; the
// journal has no entry for it yet, so the rerun posts it again.
bool TTossPacket::RepostWithoutAttachment(const std::string& text) {
  TMsgHeader posted = MsgHeader;
  ++HostCalls;
  if (!DeleteMessage(&posted)) {
    const uint32_t st = plat::GetLastError();
    WriteError(Fmt("! QOServer Error (%8X) %s: Msg #%d Conf #%d still names the attachment", st,
                   HostErrorText(st).c_str(), MsgHeader.MessageNumber, MsgHeader.Conference));
    return true;  // the message itself is in the host
  }
  const int32_t oldNumber = MsgHeader.MessageNumber;
  MsgHeader.Key = MsgHeader.MessageId = MsgHeader.MessageNumber = 0;
  ++HostCalls;
  if (AddMessage(&MsgHeader, text.c_str()) == 0) {
    const uint32_t st = plat::GetLastError();
    WriteError(Fmt("! Msg #%d Conf #%d taken out to drop its attachment could not be stored again", oldNumber,
                   MsgHeader.Conference));
    plat::SetLastError(st);  // the caller reports the refusal and keeps the message as bad mail
    return false;
  }
  WriteLog(Fmt("! Msg #%d Conf #%d stored again as Msg #%d without the attachment", oldNumber,
               MsgHeader.Conference, MsgHeader.MessageNumber));
  return true;
}

bool TTossPacket::HostUnreachableStatus(uint32_t status) {
  switch (status) {
    case plat::rpc::kRpcServerUnavailable:
    case plat::rpc::kRpcCallFailed:
    case plat::rpc::kRpcCallFailedDne:
    case plat::rpc::kRpcContextMismatch:  // a host started again does not know our context
      return true;
    default:
      return false;
  }
}

bool TTossPacket::HostUnreachable(uint32_t status) {
  if (!HostUnreachableStatus(status)) return false;
  WriteError(Fmt("! QOServer unreachable (%8X) %s", status, HostErrorText(status).c_str()));
  hostLost_ = true;
  return true;
}

// Posts the current message; a host duplicate answer for the first message
// behind a resumed journal means the message was posted before the kill.
bool TTossPacket::PostOnResume(int32_t conf, bool& found, uint8_t headerCase, uint32_t& status) {
  status = 0;
  if (AddBBSMessage(conf, found, headerCase)) return true;
  status = plat::GetLastError();
  if (status == kHostDuplicateMsg && firstAfterResume_) {
    WriteLog("- Message was posted before the interrupted run; not posted again");
    alreadyPosted_ = true;
    if (!AttachSource.empty()) CompleteResumedAttachment();
    return true;
  }
  return false;
}

// The message was stored before the kill and its attachment is still in the
// inbound: the kill may have come between the post and the copy, so the
// stored message would name a file the host does not have. The file is copied
// to the stored message now; when that cannot be done it stays in the inbound.
void TTossPacket::CompleteResumedAttachment() {
  const std::string name = FileNameOf(AttachSource);
  const int32_t conf = MsgHeader.Conference;
  TMsgHeader stored;
  uint32_t status = 0;
  if (!FindStoredCopy(stored, status)) {
    WriteError(status == 0 ? Fmt("! Message posted before the interrupted run not found in Conf #%d", conf)
                           : Fmt("! QOServer Error (%8X) %s looking for the message posted before the interrupted "
                                 "run in Conf #%d",
                                 status, HostErrorText(status).c_str(), conf));
    WriteError("! Attachment not copied into the host; the file stays: " + AttachSource);
    return;
  }
  if (Field(stored.Attachment, sizeof stored.Attachment) != name) {
    // Stored without it (the host refused the copy before the kill): the file
    // stays, as after any refused copy.
    WriteLog(Fmt("! Msg #%d Conf #%d names no attachment %s; the file stays: ", stored.MessageNumber, conf,
                 name.c_str()) +
             AttachSource);
    return;
  }
  const std::string target = HostAttachPath(uint32_t(conf), uint32_t(stored.MessageId));
  ++HostCalls;
  if (!CopyAttachment(target)) {
    WriteError(Fmt("! ERROR %u: Adding File Attachment to Msg #%d Conf #%d posted before the interrupted run",
                   plat::GetLastError(), stored.MessageNumber, conf));
    WriteError(" - Source Filename : " + AttachSource + " (kept)");
    WriteError(" - Target Filename : " + target);
    return;
  }
  WriteLog(Fmt("+ File Attached: %s to Msg #%d Conf #%d posted before the interrupted run", name.c_str(),
               stored.MessageNumber, conf));
  if (KillAttachSource && ::unlink(AttachSource.c_str()) != 0)
    WriteError("! Cannot delete " + AttachSource + ": " + std::strerror(errno));
}

// The stored message the host called a duplicate: the newest of the conference
// with the same From, To, subject and time, which is what the host compares.
// False with status 0 when there is none, else with the host's status.
bool TTossPacket::FindStoredCopy(TMsgHeader& stored, uint32_t& status) {
  status = 0;
  const int32_t conf = MsgHeader.Conference;
  int32_t high = 0;
  ++HostCalls;
  if (!GetHighMessageIds(1, &conf, &high)) {
    status = plat::GetLastError();
    return false;
  }
  std::memset(static_cast<void*>(&stored), 0, sizeof stored);
  stored.Conference = conf;
  stored.Key = high + 1;
  auto same = [](const char* a, const char* b, size_t n) { return std::strncmp(a, b, n) == 0; };
  for (;;) {
    ++HostCalls;
    if (!GetPrevMessage(&stored)) {
      status = plat::GetLastError();
      if (status == kHostRecordNotFound) status = 0;
      return false;
    }
    if (stored.MessageTime == MsgHeader.MessageTime &&
        same(stored.From.Name, MsgHeader.From.Name, sizeof stored.From.Name) &&
        same(stored.To.Name, MsgHeader.To.Name, sizeof stored.To.Name) &&
        same(stored.Subject, MsgHeader.Subject, sizeof stored.Subject))
      return true;
  }
}

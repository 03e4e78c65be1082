// Netmail: one netmail message handed to an XMP plug-in named by its To name
// (before or after the toss, as the plug-in asks), forwarded or bounced when
// it is not for us, copied as a stored message (*.MSG), posted into the
// netmail conference of its origin's zone (with the date moved on when the
// host already holds a message with the same header; without a conference it
// is kept for the operator as that copy), and handed to the areafix/filefix
// request step.
#include "engine/tosspkt.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "common/dosextra.h"
#include "common/kzfuncs.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "engine/netlib.h"
#include "engine/tossjournal.h"
#include "engine/tossparts.h"
#include "platform/lasterror.h"

using namespace tossparts;

namespace {

// The plug-in record is packed: its handle is freed through an aligned copy.
void FreePluginLibrary(XmpPluginRec& plugin) {
  uint64_t handle = plugin.ModuleHandle;
  FreeLibraryHandle(handle);
  plugin.ModuleHandle = handle;
}

}  // namespace

void TTossPacket::HandleNetmail() {
  ++Stats.NetmailCount;
  const std::string toName = Field(Pkt->ToName, sizeof Pkt->ToName);
  const std::string fromName = Field(Pkt->FromName, sizeof Pkt->FromName);
  const std::string origText = AddrToStr(Pkt->OrigAddr.address);
  alreadyPosted_ = false;

  // Plug-in before tossing.
  pluginInit_ = 0;
  PluginLoaded = false;
  if (!LocalNetmail && LoadXmpPlugin(SysDir, toName, Plugin) == 0) {
    PluginLoaded = true;
    pluginInit_ = CallXmpInit(Plugin);
    const TXmpInitAction act = XmpInitAction(pluginInit_);
    if (act == TXmpInitAction::Failure) {
      PluginLoaded = false;
      WriteLog("! XMP Process (" + toName + ") General Failure");
      FreePluginLibrary(Plugin);
    } else if (act == TXmpInitAction::TakeBefore || act == TXmpInitAction::SeeBefore) {
      WriteLog("- XMP Process Enabled " + toName);
      FillXmpParams();
      PluginStatus = CallXmpProcess(Plugin, XmpParams, XmpMsg);
      PluginLoaded = false;
      FreePluginLibrary(Plugin);
      const TXmpProcessAction pa = XmpProcessAction(PluginStatus);
      const std::string answer = XmpGetText(XmpMsg.Answer, sizeof XmpMsg.Answer);
      if ((pa == TXmpProcessAction::LogNoToss || pa == TXmpProcessAction::LogToss) && !answer.empty())
        WriteLog("- XMP: " + answer);
      bool skip;
      if (pa == TXmpProcessAction::LogNoToss || pa == TXmpProcessAction::NoToss)
        skip = true;
      else if (pa == TXmpProcessAction::LogToss)
        skip = false;
      else
        skip = act == TXmpInitAction::TakeBefore;
      if (skip) return;
    }
  }

  const std::string destText = Cut(AddrToStr(Pkt->DestAddr.address), 30);
  if (LocalNetmail) {
    MsgHeader.FidoFlags = kMsgFtnSent | kMsgFtnImported;
  } else if (ForwardNetmail && !AddrInMaskList(destText, OwnAddresses)) {
    bool forward = true;
    if (BounceUnknown && !NodelistLookup(destText)) {
      WriteLog("! Unknown Netmail Forwarding Address  : " + destText);
      if (BounceNewMail()) {
        WriteLog("! Bouncing Netmail to Orig Pkt Address: " + PktOrigText(Pkt->PktHdr));
        forward = false;
      }
    }
    if (!forward) {
      FreePluginAfter();
      return;
    }
    AttachSource.clear();
    KillAttachSource = false;
    MsgHeader.FidoFlags = ForwardFlags | kMsgFtnForward;
    NetmailForwarded = true;
    WriteLog("# Forwarding Netmail To " + destText + " From " + origText);
    if (ForwardAttach && (Pkt->MsgHdr.Attr & kMsgFileAttach)) {
      MsgHeader.FidoFlags |= kMsgFtnFileAttach;
      const std::string name = FileNameOf(StrTrimBoth(Field(Pkt->Subject, sizeof Pkt->Subject)));
      if (IsBareName(name)) {
        PutField(Pkt->Subject, InboundPath + name);
        PutField(MsgHeader.Subject, InboundPath + name);
      } else {
        WriteLog("! Unsafe attachment name refused: \"" + name + "\"");
      }
    }
  }

  if (KillEmptyNetmail && IsMsgTextEmpty(Pkt->TextBuf, Pkt->TextLen)) {
    FreePluginAfter();
    return;
  }
  WriteLog("+ New Netmail From " + fromName + " (" + origText + ")");

  uint16_t zone = Pkt->OrigAddr.address.zone;
  auto it = zoneConf_.find(zone);
  int32_t conf;
  if (it != zoneConf_.end()) {
    conf = it->second;
  } else {
    conf = GetZoneNetmailConference(zone);
    zoneConf_[zone] = conf;
  }
  MsgConf = static_cast<uint16_t>(conf == 0xFFFF || conf < 0 ? NetmailConf : conf);
  // No conference can take it: the copy below is where the netmail stays
  // until the operator posts it.
  const bool keep = MsgConf == 0xFFFF;
  std::string keptIn;

  if (((NetmailMsgCopy && !NetmailPath.empty()) || NetmailConf == 0xFFFF)) {
    if (NetmailPath.empty()) {
      if (keep) {
        // Without a netmail directory it is kept with the bad netmail.
        const std::string bad = BadMailName(TBadMailReason::NetmailRefused);
        if (!SaveBadMsg(bad)) {
          WriteError("! Netmail not kept: no netmail directory and no bad mail directory configured");
          placeFailed_ = true;  // the packet stays for a later run
          FreePluginAfter();
          return;
        }
        keptIn = bad;
      } else {
        WriteError("! No netmail directory configured: *.MSG copy not written");
      }
    } else if (const std::string why = NetmailDirWriteProblem(NetmailPath); !why.empty()) {
      // Another user would read or alter the copy: the packet stays until
      // the operator mends the folder, and a later run stores it.
      WriteError("! " + why);
      placeFailed_ = true;
      FreePluginAfter();
      return;
    } else {
      if (!msgCounterKnown_) {
        // Copies go above every stored message there, also when they are
        // written only because no netmail conference is set: a lower number
        // may be one that the netmail queue still names for an outbound
        // message sent and killed, and what acts on that entry would then
        // act on this netmail.
        uint32_t low = 0, high = 0, count = 0;
        MsgNumberRange(NetmailPath + "*.msg", low, high, count);
        msgCounter_ = count ? high : 0;
        msgCounterKnown_ = true;
      }
      // The number it will take is noted first, so a rerun after a kill removes it.
      uint32_t n = msgCounter_ + 1;
      while (n < kMaxFidoMsgNumber && FidoMsgNumberTaken(NetmailPath, n)) ++n;
      if (!NoteOutput(FidoMsgFileName(NetmailPath, n), false)) {
        FreePluginAfter();
        return;
      }
      msgCounter_ = n - 1;
      TFidoMsgHeader copy = MsgCopy;
      // A kept netmail is nobody's outbound mail: with the sender's Local bit
      // a netmail scan of this directory would queue it and send it on.
      if (keep) copy.Attribute &= static_cast<uint16_t>(~kMsgLocal);
      std::string path;
      const uint32_t rc = WriteFidoMsgNew(NetmailPath, msgCounter_, copy, Pkt->TextBuf, Pkt->TextLen, path);
      if (rc != 0) {
        WriteError("! ERROR (" + std::to_string(rc) + ") writing netmail copy in " + NetmailPath);
        placeFailed_ = true;
        FreePluginAfter();
        return;
      }
      keptIn = path;
    }
  }

  // A netmail that does nothing a rerun cannot take back goes to the host
  // with the echomail batch; its answer is taken in FinishSent.
  const bool batched = MsgConf != 0xFFFF && !TestOnly && MayQueuePost() &&
                       !(MsgHeader.FidoFlags & kMsgFtnFileAttach) && NetmailMayWait() &&
                       MsgText.size() + MsgText.size() / 79 + 2 <= kQueuedTextMax;
  if (MsgConf == 0xFFFF) {
    WriteLog("! No Brakken Netmail Conference Defined");
    if (!keptIn.empty()) {
      WriteLog("! Netmail kept in " + keptIn + " until it is posted");
      ++NetmailKept;
    }
  } else if (TestOnly) {
    WriteLog("! TEST ONLY: NETMAIL MSG NOT ADDED TO BBS");
  } else if (batched) {
    if (ForcePrivate) MsgHeader.Private = -1;
    bool found = false;
    std::string text;
    // The request step below reads the text as it came.
    PrepareBBSMessage(MsgConf, found, NetmailHeaderCase, text);
    text.resize(std::strlen(text.c_str()));  // what the single post sends
    QueuePost(MsgConf, std::string(), std::move(text));
    queued_.back().Netmail = true;
    queued_.back().Found = found;
  } else {
    if (ForcePrivate) MsgHeader.Private = -1;
    bool found = false;
    uint32_t status = 0;
    if (!queued_.empty() || sent_.Active) {
      // Echomail before it still waits for the host, and this netmail's
      // journal entry will follow theirs: its extent is noted first, so that
      // a rerun after a kill takes the host's duplicate answer for it as
      // posted before rather than a new netmail to date on.
      if (!journal_->Append(currentEnd_, 0, kJrnInFlight)) {
        WriteError("! Toss journal: cannot write " + journal_->Path + ": " + std::strerror(errno));
        placeFailed_ = true;  // the packet stops before this message
        FreePluginAfter();
        return;
      }
      WaitHost();  // one host call at a time
    }
    bool ok = PostOnResume(MsgConf, found, NetmailHeaderCase, status);
    if (!ok && status == kHostDuplicateMsg) {
      DateDuplicateNetmailNow(MsgHeader);
      ok = AddBBSMessage(MsgConf, found, NetmailHeaderCase);
      if (!ok) status = plat::GetLastError();
    }
    if (!ok && HostUnreachable(status)) {
      FreePluginAfter();
      return;
    }
    if (!ok) {
      WriteError(Fmt("! Netmail: QOServer AddMessage Error (%8X) %s", status, HostErrorText(status).c_str()));
      if (!DetailLog) LogPktMsgInfo();
      if (!KillRefused) {
        const std::string bad = BadMailName(TBadMailReason::NetmailRefused);
        if (SaveBadMsg(bad)) AppendLine(BadMailPath + "$QOERROR.LOG", Hex8(status) + " " + bad);
      }
      FreePluginAfter();
      return;
    }
    NetmailPosted = true;
    if (found && !alreadyPosted_) AfterAddMessage();
    if (MsgHeader.Attachment[0] != 0 && !alreadyPosted_)
      WriteLog("+ File Attached: " + Field(MsgHeader.Attachment, sizeof MsgHeader.Attachment));
  }

  if (NodeRec.Sysop.str().empty()) NodeRec.Sysop = Cut(fromName, 35);
  try {
    ProcessFixRequest();
  } catch (const std::exception& e) {
    WriteLog("! Exception Error with Request Processor");
    WriteError(std::string("! ") + e.what());
  }
  FreePluginAfter();
  if (!batched) ++MsgsTossed;  // a batched one counts once the host has it
}

// A netmail may be posted while echomail read before it still waits for the
// host (its journal entry then follows theirs) when everything it does beside
// the host is taken back by the journal on a rerun: a request to the areafix
// or filefix, a plug-in, a bounce or an attachment moved into the host would
// be done again, so such a netmail waits for the batch before it instead.
// Asked before the message is handled and again by HandleNetmail: worked out
// once a message (XMP.INI is read for it).
bool TTossPacket::NetmailMayWait() {
  if (netmailMayWait_ >= 0) return netmailMayWait_ != 0;
  const auto mayWait = [this] {
    if (IsFixRequest()) return false;
    if (ConvertNetmailAttach && (Pkt->MsgHdr.Attr & kMsgFileAttach)) return false;
    if (!LocalNetmail && XmpPluginNamed(SysDir, Field(Pkt->ToName, sizeof Pkt->ToName))) return false;
    return !(!LocalNetmail && ForwardNetmail && BounceUnknown &&
             !AddrInMaskList(Cut(AddrToStr(Pkt->DestAddr.address), 30), OwnAddresses));
  };
  netmailMayWait_ = mayWait() ? 1 : 0;
  return netmailMayWait_ != 0;
}

void TTossPacket::DateDuplicateNetmailNow(TMsgHeader& header) {
  WriteLog("! Duplicate Netmail. Date Adjusted for Brakken! Acceptance");
  try {
    header.MessageTime = NowFileTime();
  } catch (const std::exception&) {
    WriteLog("! netmail date adjustment error");
  }
}

void TTossPacket::FreePluginAfter() {
  if (!PluginLoaded) return;
  const TXmpInitAction act = XmpInitAction(pluginInit_);
  if (act == TXmpInitAction::SeeAfter) {
    const std::string toName = Field(Pkt->ToName, sizeof Pkt->ToName);
    WriteLog("- XMP: Process Enabled " + toName);
    FillXmpParams();
    PluginStatus = CallXmpProcess(Plugin, XmpParams, XmpMsg);
    const std::string answer = XmpGetText(XmpMsg.Answer, sizeof XmpMsg.Answer);
    if (!answer.empty()) WriteLog("- XMP: " + answer);
  }
  PluginLoaded = false;
  FreePluginLibrary(Plugin);
}

void TTossPacket::FillXmpParams() {
  InitXmpParams(XmpParams);
  InitXmpMsgRec(XmpMsg);
  std::memcpy(XmpParams.RegKey, Plugin.RegKey, sizeof XmpParams.RegKey);
  std::memcpy(XmpParams.Data, Plugin.Data, sizeof XmpParams.Data);
  if (!Pkt) return;
  XmpSetText(XmpParams.ToName, sizeof XmpParams.ToName, Field(Pkt->ToName, sizeof Pkt->ToName));
  XmpSetText(XmpParams.FromName, sizeof XmpParams.FromName, Field(Pkt->FromName, sizeof Pkt->FromName));
  XmpSetText(XmpParams.Subject, sizeof XmpParams.Subject, Field(Pkt->Subject, sizeof Pkt->Subject));
  XmpSetText(XmpParams.DateTime, sizeof XmpParams.DateTime, Field(Pkt->DateTime, sizeof Pkt->DateTime));
  XmpParams.HostFlags = static_cast<uint32_t>(MsgHeader.FidoFlags);
  const THostFtnAddr o = MsgHeader.FtnOrig, d = MsgHeader.FtnDest;
  XmpParams.MsgOrig = TFtnAddr{uint16_t(o.Zone), uint16_t(o.Net), uint16_t(o.Node), uint16_t(o.Point)};
  XmpParams.MsgDest = TFtnAddr{uint16_t(d.Zone), uint16_t(d.Net), uint16_t(d.Node), uint16_t(d.Point)};
  TFtnAddr po{}, pd{};
  GetPktAddrs(Pkt->PktHdr, po, pd);
  XmpParams.PktOrig = po;
  XmpParams.PktDest = pd;
  XmpSetTextPtr(XmpParams, Pkt->TextBuf, static_cast<uint32_t>(Pkt->TextLen));
  XmpSetText(XmpParams.WorkDir, sizeof XmpParams.WorkDir, WorkPath);
  XmpParams.Task = Task;
}

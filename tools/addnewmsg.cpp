/*
 * Builds a message from its draft and the store context, then either stores it on the host or puts
 * it in the hold list. AddNewMessage fills header_ first, because the control lines and the
 * signature macros read names and addresses back from it. The text then grows in text_ in a fixed
 * order: control lines, notes, body, signature and tagline. controlEnd_ marks where the control
 * part stops, so that a line can later be put in just below it. The host and the hold list are
 * reached through interfaces, whose working versions stand at the end.
 */
#include "tools/addnewmsg.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "common/attrlib.h"
#include "common/crclib.h"
#include "common/datelib.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/strlib.h"
#include "databases/aliaslib.h"
#include "databases/mechodb.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "libs/holdsvc/holdsvc.h"
#include "platform/lasterror.h"
#include "tools/tagtrans.h"

namespace {

constexpr char kCtrlA = '\x01';

std::string TrimRightBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Copies at most N - 1 bytes into a zeroed field, so the text is cut to fit and a terminator is
// left after it.
template <size_t N>
void CopyField(char (&field)[N], const std::string& s) {
  std::memset(field, 0, N);
  std::memcpy(field, s.data(), std::min(s.size(), N - 1));
}

// The host's fields are signed 16-bit: 40000 is kept as -25536, and the cast back to uint16_t in
// AddControlLines gives 40000 again.
THostFtnAddr ToHost(const TFtnAddr& a) {
  return THostFtnAddr{static_cast<int16_t>(a.zone), static_cast<int16_t>(a.net), static_cast<int16_t>(a.node),
                      static_cast<int16_t>(a.point)};
}

// strnlen stops at the field's end, so a field filled to its last byte without a terminator is
// still read within bounds.
template <size_t N>
std::string CStr(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

bool IsInternet(int32_t confType) { return confType >= 4 && confType <= 7; }

}  // namespace

// The host, hold list and serials are kept as references, so they must outlive this object.
TAddNewMessage::TAddNewMessage(IMsgStoreHost& host, IHeldMailList& hold,
                               std::function<void(const std::string&)> showError,
                               std::function<void(const std::string&, uint32_t)> hostError,
                               TMsgIdSerials& serials)
    : host_(host), hold_(hold), serials_(serials), showError_(std::move(showError)), hostError_(std::move(hostError)) {}

// CR LF goes between lines and not after the last: "a" and "b" give "a\r\nb", and no lines give an
// empty text.
std::string TAddNewMessage::JoinText(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// The parts are joined in this order before the cut at 255, so an overlong key loses its echo tag
// first, then the date.
uint32_t TAddNewMessage::MsgIdCrc(const std::string& from, const std::string& to, const std::string& subject,
                                  const std::string& date, const std::string& echoTag) {
  std::string key = from + to + subject + date + echoTag;
  if (key.size() > 255) key.resize(255);  // a short string
  return CrcOfStrUpper(32, key);
}

// Counts up to the first serial not yet handed out: with 10 and 11 taken, a request for 10 returns
// 12. The set keeps every serial for the life of the object, and the unsigned count wraps from the
// highest value to 0.
uint32_t TMsgIdSerials::Unique(uint32_t serial) {
  // Two messages stored within one second with the same names and subject (copies)
  // would otherwise share an id, and the second would be taken for a duplicate.
  std::lock_guard<std::mutex> lock(mutex_);
  while (!written_.insert(serial).second) ++serial;
  return serial;
}

// Serials are unique only within one object, so writers that must not collide have to share this
// one.
TMsgIdSerials& TMsgIdSerials::Process() {
  static TMsgIdSerials serials;
  return serials;
}

void TAddNewMessage::AddTextLine(const std::string& line) { text_.push_back(TrimRightBlanks(line)); }

// Puts the line right below the control part, or at the end when the text is shorter. controlEnd_
// does not move, so a second inserted line lands above the first.
void TAddNewMessage::InsertTextLine(const std::string& line) {
  text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(std::min(controlEnd_, text_.size())), line);
}

// Needs header_ filled already, as the addresses and the names for the serial come from there.
// Conference types 4 to 7 get no control lines at all; the INTL and flags lines are for netmail
// (type 3) alone.
void TAddNewMessage::AddControlLines(const TNewMsgRec& rec, const TStoreContext& ctx, int mode,
                                     const std::string& echoTag) {
  if (IsInternet(ctx.ConfType)) return;
  const TFtnAddr orig{static_cast<uint16_t>(header_.FtnOrig.Zone), static_cast<uint16_t>(header_.FtnOrig.Net),
                      static_cast<uint16_t>(header_.FtnOrig.Node), static_cast<uint16_t>(header_.FtnOrig.Point)};
  const TFtnAddr dest{static_cast<uint16_t>(header_.FtnDest.Zone), static_cast<uint16_t>(header_.FtnDest.Net),
                      static_cast<uint16_t>(header_.FtnDest.Node), static_cast<uint16_t>(header_.FtnDest.Point)};
  const bool netmail = ctx.ConfType == 3;
  if (netmail && ctx.ForceIntl) AddTextLine(IntlKludgeText(dest, orig, false));
  if (netmail) {
    const std::string flags = MailFlagsToFlagsKludge(static_cast<uint32_t>(rec.Attribute));
    if (!flags.empty()) AddTextLine(flags);
  }
  // The date text and the TZUTC line describe the same moment.
  std::string date, tzutc;
  FtnDateNowLocal(date, tzutc);
  // Uses the names and subject as cut to the header's fields, not the longer texts the draft may
  // hold.
  const uint32_t serial = serials_.Unique(
      MsgIdCrc(CStr(header_.From.Name), CStr(header_.To.Name), CStr(header_.Subject), date, echoTag));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", serial);
  AddTextLine(std::string(1, kCtrlA) + "MSGID: " + AddrToStr(orig) + " " + hex);
  const CharSet blank{' '};
  // An edited message keeps the reply line it had. A new reply builds one from words 2 and 3 of
  // the source's line, which are the address and the serial in a line of the form written above.
  if (mode == kStoreEdit && !rec.SourceReply.empty()) {
    AddTextLine(rec.SourceReply);
  } else if (mode == kStoreReply && !rec.SourceMsgId.empty()) {
    AddTextLine(std::string(1, kCtrlA) + "REPLY: " + StrExtractWord(2, rec.SourceMsgId, blank) + " " +
                StrExtractWord(3, rec.SourceMsgId, blank));
  }
  if (dest.point != 0) AddTextLine(std::string(1, kCtrlA) + "TOPT " + std::to_string(dest.point));
  if (orig.point != 0) AddTextLine(std::string(1, kCtrlA) + "FMPT " + std::to_string(orig.point));
  AddTextLine(std::string(1, kCtrlA) + "TZUTC: " + tzutc);
}

// The conference's own signature and tagline each win over the user's when not empty. One blank
// line parts the body from what follows, and none is added when the text already ends in one.
void TAddNewMessage::AddSignature(const TNewMsgRec& rec, const TStoreContext& ctx) {
  TQuoteMacroRec macros;
  macros.UserName = ctx.UserName;
  macros.Date = NowFileTime();
  macros.FromName = CStr(header_.From.Name);
  macros.ToName = CStr(header_.To.Name);
  macros.AuthorName = rec.SourceFrom;
  macros.RecipientName = rec.SourceTo;
  macros.Subject = CStr(header_.Subject);
  const std::string signature = !ctx.ConfSignature.empty() ? ctx.ConfSignature : ctx.Signature;
  bool lastEmpty = text_.empty() || text_.back().empty();
  if (!signature.empty()) {
    if (!lastEmpty) AddTextLine("");
    // An expansion may hold CR LF (a "\n" macro): each piece is its own line.
    for (const std::string& line : StrSplitLines(ExpandQuoteMacros(signature, macros))) AddTextLine(line);
    AddTextLine("");
    // The blank line just added also serves the tagline, which would otherwise get a second one.
    lastEmpty = true;
  }
  const std::string tagline = !ctx.ConfTagLine.empty() ? ctx.ConfTagLine : ctx.TagLine;
  if (!tagline.empty()) {
    if (!lastEmpty) AddTextLine("");
    AddTextLine("... " + ExpandQuoteMacros(tagline, macros));
  }
}

// True means stored on the host or saved in the hold list; false means neither, with the error
// already reported through a callback.
bool TAddNewMessage::AddNewMessage(TNewMsgRec& rec, const TStoreContext& ctx, int mode, const std::string& note1,
                                   const std::string& note2) {
  header_ = TMsgHeader{};
  CopyField(header_.Subject, rec.Subject);
  CopyField(header_.From.Name, rec.FromName);
  CopyField(header_.To.Name, rec.ToName);

  std::string echoTag;
  if (ctx.ConfType == 3) {
    header_.FtnOrig = ToHost(rec.Orig);
    header_.FtnDest = ToHost(rec.Dest);
  } else {
    // Outside netmail both addresses are the conference's own. When the conference isn't found, or
    // its address has zone 0, the main address stands in.
    TFtnAddr own{};
    if (host_.EchoOfConference(ctx.Conference, echoTag, own)) {
      if (echoTag.size() > 80) echoTag.resize(80);
    } else {
      echoTag.clear();
      own = TFtnAddr{};
    }
    if (own.zone == 0) own = ctx.MainAddr;
    header_.FtnOrig = header_.FtnDest = ToHost(own);
  }

  text_.clear();
  controlEnd_ = 0;
  AddControlLines(rec, ctx, mode, echoTag);
  if (!note2.empty()) AddTextLine(note2);
  if (!note1.empty()) AddTextLine(note1);
  // The notes count as control part, so the autosave line and inserted lines go below them.
  controlEnd_ = text_.size();
  // The host text has no line limit: long lines are kept whole.
  for (const std::string& line : rec.Text) AddTextLine(line);
  // An edited text is not signed again, and a body whose last line is "---", trailing blanks
  // aside, asks for no signature.
  if (mode != kStoreEdit && (rec.Text.empty() || TrimRightBlanks(rec.Text.back()) != "---"))
    AddSignature(rec, ctx);

  header_.Conference = ctx.Conference;
  header_.From.UserId = ctx.UserId;
  CopyField(header_.From.Title, ctx.UserTitle);
  TUserNameRec found{};
  // A name the host doesn't know is no error: the recipient's id and title stay zero from the
  // fresh header.
  if (!rec.ToName.empty() && host_.LookupName(rec.ToName, found)) {
    header_.To.UserId = found.UserId;
    std::memcpy(header_.To.Title, found.Title, sizeof header_.To.Title);
  }
  header_.Private = rec.Private ? -1 : 0;
  header_.ReceiptRequested = rec.Receipt ? -1 : 0;
  // A reference is set only within the source's own conference; when the message goes to another
  // one it stays 0.
  if (ctx.Conference == rec.SourceConf) {
    if (mode == kStoreReply) header_.Reference = rec.SourceId;
    if (mode == kStoreEdit) header_.Reference = rec.SourceReplyTo;
  }
  header_.FidoFlags = rec.Attribute;
  // The header carries the bare file name, while the full path stays in the draft for the upload
  // or the held copy.
  if (!rec.Attachment.empty()) CopyField(header_.Attachment, FileNameOf(rec.Attachment));

  // Holding ends here: the store count, the autosave copy and the upload belong to the host path
  // alone.
  if (rec.Hold) {
    hold_.Prepare(LastHeld);
    LastHeld.Header = header_;
    LastHeld.Header.MessageTime = NowFileTime();
    LastHeld.Conference = ctx.Conference;
    LastHeld.Attachment = rec.Attachment;
    int32_t result = hold_.SaveMail(LastHeld, text_);
    // The list is written only after the mail itself was saved, so a failed mail save leaves the
    // list file alone.
    if (result == kHoldOk) result = hold_.SaveList();
    if (result != kHoldOk) {
      // The caller drops the old held copy only on success: a failed save must not
      // be answered as stored.
      const int32_t error = hold_.LastError();
      LastHeld = HoldMailRecord{};
      showError_("Error Saving Hold Message " + std::to_string(error != 0 ? error : result));
      return false;
    }
    return true;
  }

  uint32_t error = 0;
  // Must come before the steps below, which use the message number and id that this call leaves in
  // header_.
  if (!host_.AddMessage(header_, JoinText(text_), error)) {
    hostError_("AddNewMessage.AddMessage", error);
    return false;
  }
  ++rec.StoreCount;
  // One draft may be stored several times, but only its first store makes the copy. A negative
  // AutoSaveConf means no copy; conference 0 counts as a real one.
  if (rec.StoreCount == 1 && ctx.AutoSaveConf >= 0) {
    std::vector<std::string> copyText = text_;
    char line[400];
    // Message 12 of conference 3 named "General" gives "**AUTOSAVE(12,3,General)"; a very long
    // name is cut at the buffer's size.
    std::snprintf(line, sizeof line, "**AUTOSAVE(%d,%d,%s)", header_.MessageNumber, header_.Conference,
                  ctx.ConfName.c_str());
    copyText.insert(copyText.begin() + static_cast<std::ptrdiff_t>(controlEnd_), line);
    // The copy starts from the stored header, so all that ties it to the first message is zeroed:
    // key, ids, time, reference, and the attachment, which is uploaded for the original alone.
    TMsgHeader copy = header_;
    copy.Key = 0;
    copy.Conference = ctx.AutoSaveConf;
    copy.MessageId = copy.MessageNumber = 0;
    copy.MsgSize = copy.Server312 = copy.LinkedId = copy.Server344 = 0;
    copy.MessageTime = 0;
    copy.Private = -1;
    copy.Reference = 0;
    std::memset(copy.Attachment, 0, sizeof copy.Attachment);
    uint32_t copyError = 0;
    // A failed copy is reported but doesn't change the result, since the message itself is stored.
    if (!host_.AddMessage(copy, JoinText(copyText), copyError)) hostError_("AddNewMessage.AutoSaveLogic", copyError);
  }
  if (!rec.Attachment.empty()) {
    uint32_t copyError = 0;
    // The host path is made from the conference and message id, so the file can only follow the
    // message. A failure is reported and the answer stays true.
    if (!host_.UploadAttachment(rec.Attachment, header_.Conference, header_.MessageId, copyError)) {
      char msg[80];
      std::snprintf(msg, sizeof msg, "ERROR %u: KYCopyFile New File Attachment", copyError);
      showError_(msg);
      std::memset(header_.Attachment, 0, sizeof header_.Attachment);
    }
  }
  return true;
}

// ---- the client library ----

bool TQoMsgStoreHost::LookupName(const std::string& name, TUserNameRec& rec) {
  rec = TUserNameRec{};
  TUserNameRec found{};
  // Only an answer of 1 counts as found; otherwise the caller's record stays cleared.
  if (::LookupName(name.c_str(), &found) != 1) return false;
  rec = found;
  return true;
}

bool TQoMsgStoreHost::AddMessage(TMsgHeader& header, const std::string& text, uint32_t& error) {
  if (::AddMessage(&header, text.c_str()) == 1) return true;
  // Read straight after the failed call, before another call can overwrite it.
  error = plat::GetLastError();
  return false;
}

bool TQoMsgStoreHost::UploadAttachment(const std::string& localPath, int32_t conference, int32_t id,
                                       uint32_t& error) {
  if (HostFileCopy(localPath, HostAttachPath(static_cast<uint32_t>(conference), static_cast<uint32_t>(id))))
    return true;
  error = plat::GetLastError();
  return false;
}

bool TQoMsgStoreHost::EchoOfConference(int32_t conference, std::string& tag, TFtnAddr& ownAddr) {
  ownAddr = TFtnAddr{};
  // Checked before the cast to 16 bits, which would turn 65537 into conference 1.
  if (conference < 0 || conference > 0xFFFF) return false;
  TMailEchoBase echoes(systemDir_);
  if (!echoes.IsOpen) return false;
  TMailEchoRec rec{};
  if (echoes.FindByNumber(static_cast<uint16_t>(conference), rec) < 0) return false;
  tag = rec.Tag.str();
  // For 0 and 0xFFFF no alias is looked up; ownAddr then keeps zone 0, which makes AddNewMessage
  // use the main address.
  if (rec.Aka != 0 && rec.Aka != 0xFFFF) AliasAddr(rec.Aka, ownAddr);
  return true;
}

// ---- libholdsvc.so ----

void THoldSvcList::Prepare(HoldMailRecord& rec) { HoldPrepareMail(&rec); }

// The text object is made and freed here whatever the save answers. Lines go over with their
// length, so none depends on a terminator.
int32_t THoldSvcList::SaveMail(HoldMailRecord& rec, const std::vector<std::string>& lines) {
  THoldText* text = HoldTextCreate();
  for (const std::string& line : lines) HoldTextAdd(text, line.data(), static_cast<int32_t>(line.size()));
  const int32_t result = HoldSaveMail(&rec, text);
  HoldTextFree(text);
  return result;
}

int32_t THoldSvcList::SaveList() { return HoldSaveList(); }
int32_t THoldSvcList::LastError() { return HoldGetError(); }
int32_t THoldSvcList::Count() { return HoldCountList(); }

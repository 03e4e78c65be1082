/*
 * Turns queue records into plain editor states and back, and carries a netmail edit on to the
 * message behind the entry. The four record stores work on a copy and assign it back only after
 * the checks have passed, so a refused edit leaves the record alone. For netmail the caller stores
 * the record first, then hands over the old and the new one; their differences decide what is
 * written to the host message or the stored .msg file. The host functions find a message's id by
 * its number, fetch its header and then act on that header.
 */
#include "dataproc/queedit.h"

#include <charconv>
#include <limits>
#include <optional>

#include "common/attrlib.h"
#include "common/fnamelib.h"
#include "common/qoserror.h"
#include "common/ftnaddr.h"
#include "engine/netlib.h"
#include "hostclient/qosrvdata.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

// Parses into a long long first, so that a number too large for T is seen by the range test
// instead of being cut: for an int16_t, "70000" parses but is refused. OUT is written only on
// success.
template <class T>
bool ParseInt(const std::string& text, T& out, std::string& error) {
  long long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars accepts a leading minus but no plus, so the plus is stepped over by hand.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // b == e catches "" and a lone "+"; p != e catches trailing text, so "12x" and "12 " are refused
  // rather than read as 12.
  if (b == e || ec != std::errc() || p != e || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    error = "'" + text + "' is not a valid integer value";
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

// Run this before assigning to a ShortStr<N>, so that a text too long is refused by name: "Echo
// Bundle holds at most 12 characters".
template <size_t N>
bool FitText(const std::string& text, const char* label, std::string& error) {
  if (ShortStr<N>::fits(text)) return true;
  error = std::string(label) + " holds at most " + std::to_string(N) + " characters";
  return false;
}

// An address field: left as it was loaded it keeps the record's address (a
// bad one stays for the queue manager to show as such); typed anew it must be
// a whole address, or empty where the field may name none.
bool ReadAddrField(const std::string& text, const TFtnAddr& old, const char* label, bool mayBeEmpty, TFtnAddr& out,
                   std::string& error) {
  // The comparison is on the exact text, so even one added blank sends the field on to the parser.
  if (text == AddrToStr(old)) {
    out = old;
    return true;
  }
  if (mayBeEmpty && StrTrimBoth(text).empty()) {
    out = TFtnAddr{};
    return true;
  }
  std::string why;
  // Whatever a failed parse leaves in OUT does no harm to the record: the callers pass a field of
  // their working copy, which they then drop.
  if (ParseFtnAddr(text, out, &why)) return true;
  error = std::string(label) + ": " + why;
  return false;
}

// Touches BIT alone, so flags no editor shows survive a store: SetBit(5, 4, false) gives 1, and
// SetBit(1, 4, true) gives 5.
uint32_t SetBit(uint32_t flags, uint32_t bit, bool on) { return on ? (flags | bit) : (flags & ~bit); }

// Crash, Immediate, Hold: the last set in that order shows.
void LoadFidoGroup(uint32_t flags, bool& crash, bool& immed, bool& hold) {
  // Each later test clears the earlier choices, so at most one is true. A record with Crash and
  // Hold loads as Hold, and storing that state unchanged drops the Crash bit.
  crash = immed = hold = false;
  if (flags & kMailCrash) crash = true, immed = hold = false;
  if (flags & kMailImmed) immed = true, crash = hold = false;
  if (flags & kMailHold) hold = true, crash = immed = false;
}

// Kill, then Truncate.
void LoadSentGroup(uint32_t flags, bool& kill, bool& trunc) {
  kill = trunc = false;
  if (flags & kMailKillFile) kill = true, trunc = false;
  if (flags & kMailTrunc) trunc = true, kill = false;
}

// Rewrites eight bits and passes the rest of FLAGS through. The bools are positional and sent
// comes before locked, so two swapped arguments would still compile.
uint32_t StoreOutFlags(uint32_t flags, bool sent, bool locked, bool crash, bool immed, bool hold, bool direct,
                       bool killFile, bool trunc) {
  flags = SetBit(flags, kMailLocked, locked);
  flags = SetBit(flags, kMailSent, sent);
  flags = SetBit(flags, kMailCrash, crash);
  flags = SetBit(flags, kMailImmed, immed);
  flags = SetBit(flags, kMailHold, hold);
  flags = SetBit(flags, kMailDirect, direct);
  flags = SetBit(flags, kMailKillFile, killFile);
  flags = SetBit(flags, kMailTrunc, trunc);
  return flags;
}

}  // namespace

// The numbers become text because the edits are free text; StorePollEdit parses them again with
// ParseInt.
TPollEditState LoadPollEdit(const TPollQueRec& rec) {
  TPollEditState s;
  s.cbDeleted = rec.Status == kQueDeleted;
  s.eNode = std::to_string(rec.Line);
  s.eAddress = AddrToStr(rec.Addr);
  s.eAttempts = std::to_string(rec.DialAttempts);
  s.eCost = std::to_string(rec.Cost);
  s.cbLocked = rec.Flags & kPollLocked;
  s.cbSent = rec.Flags & kPollSent;
  s.cbBadNode = rec.Flags & kPollBadNode;
  s.cbMaxDials = rec.Flags & kPollMaxDials;
  s.cbBadPwd = rec.Flags & kPollBadPwd;
  s.cbPriority = rec.Flags & kPollPriority;
  s.cbImmed = rec.Flags & kPollImmed;
  s.cbSendmail = rec.MailWaiting != 0;
  s.cbISDNOnly = rec.CapBit2 != 0;
  s.cbCMSystem = rec.ContinuousMail != 0;
  return s;
}

bool StorePollEdit(const TPollEditState& s, TPollQueRec& rec, std::string& error) {
  TPollQueRec r = rec;
  // The checks stop at the first failure, so the error names the first bad field in this order.
  // The address is compared with REC, the record as loaded, not with the copy.
  if (!ParseInt(s.eNode, r.Line, error) || !ParseInt(s.eAttempts, r.DialAttempts, error) ||
      !ParseInt(s.eCost, r.Cost, error) || !ReadAddrField(s.eAddress, rec.Addr, "Poll Fido Address", false, r.Addr, error))
    return false;
  // The editor knows only deleted or not, so a status other than kQueDeleted is stored as
  // kQueLive.
  r.Status = s.cbDeleted ? kQueDeleted : kQueLive;
  uint32_t f = static_cast<uint32_t>(r.Flags);
  f = SetBit(f, kPollLocked, s.cbLocked);
  f = SetBit(f, kPollSent, s.cbSent);
  f = SetBit(f, kPollBadNode, s.cbBadNode);
  f = SetBit(f, kPollMaxDials, s.cbMaxDials);
  f = SetBit(f, kPollBadPwd, s.cbBadPwd);
  f = SetBit(f, kPollPriority, s.cbPriority);
  f = SetBit(f, kPollImmed, s.cbImmed);
  r.Flags = static_cast<int32_t>(f);
  // These fields count as set for any nonzero value when loaded, but come back as exactly 1 or 0:
  // a 2 is stored as 1.
  r.MailWaiting = s.cbSendmail ? 1 : 0;
  r.CapBit2 = s.cbISDNOnly ? 1 : 0;
  r.ContinuousMail = s.cbCMSystem ? 1 : 0;
  rec = r;
  return true;
}

TOutEditState LoadEchoEdit(const TMailQueRec& rec) {
  TOutEditState s;
  s.cbDeleted = rec.Status == kQueDeleted;
  s.eNode = std::to_string(rec.Line);
  s.eAddress = AddrToStr(rec.Dest);
  s.eBundle = rec.BundleName.str();
  s.cbSent = rec.Flags & kMailSent;
  s.cbLocked = rec.Flags & kMailLocked;
  LoadFidoGroup(rec.Flags, s.rbCrash, s.rbImmed, s.rbHold);
  s.cbDirect = rec.Flags & kMailDirect;
  LoadSentGroup(rec.Flags, s.rbKill, s.rbTruncate);
  return s;
}

bool StoreEchoEdit(const TOutEditState& s, TMailQueRec& rec, std::string& error) {
  TMailQueRec r = rec;
  if (!ParseInt(s.eNode, r.Line, error) || !ReadAddrField(s.eAddress, rec.Dest, "Fido Address", false, r.Dest, error) ||
      !FitText<12>(s.eBundle, "Echo Bundle", error))
    return false;
  r.Status = s.cbDeleted ? kQueDeleted : kQueLive;
  // Assigned only here, after FitText has accepted the length.
  r.BundleName = s.eBundle;
  r.Flags = StoreOutFlags(r.Flags, s.cbSent, s.cbLocked, s.rbCrash, s.rbImmed, s.rbHold, s.cbDirect, s.rbKill,
                          s.rbTruncate);
  rec = r;
  return true;
}

// cbDirect and eBundle keep their defaults here; StoreTicEdit reads neither, taking the Direct bit
// from the record instead.
TOutEditState LoadTicEdit(const TFatQueRec& rec) {
  TOutEditState s;
  s.cbDeleted = rec.Status == kQueDeleted;
  s.eNode = std::to_string(rec.Line);
  s.eAddress = AddrToStr(rec.Dest);
  s.eFiles = rec.Files.str();
  s.eTag = rec.AppTag.str();
  s.cbSent = rec.Flags & kMailSent;
  s.cbLocked = rec.Flags & kMailLocked;
  LoadFidoGroup(rec.Flags, s.rbCrash, s.rbImmed, s.rbHold);
  LoadSentGroup(rec.Flags, s.rbKill, s.rbTruncate);
  return s;
}

bool StoreTicEdit(const TOutEditState& s, TFatQueRec& rec, std::string& error) {
  TFatQueRec r = rec;
  if (!ParseInt(s.eNode, r.Line, error) || !ReadAddrField(s.eAddress, rec.Dest, "Fido Address", false, r.Dest, error) ||
      !FitText<255>(s.eFiles, "Files(s)", error))
    return false;
  r.Status = s.cbDeleted ? kQueDeleted : kQueLive;
  r.Files = s.eFiles;
  // Unlike the file list, a long code is cut and not refused: "ABCD" is stored as "ABC". Shorter
  // and empty texts pass unchanged.
  r.AppTag = s.eTag.substr(0, 3);
  // The attach editor has no "Direct": the bit stays as it was.
  r.Flags = StoreOutFlags(r.Flags, s.cbSent, s.cbLocked, s.rbCrash, s.rbImmed, s.rbHold, (r.Flags & kMailDirect) != 0,
                          s.rbKill, s.rbTruncate);
  rec = r;
  return true;
}

// Fills only what the queue record holds; the names, subject and attachment label come from
// LoadNetMessage.
TNetEditState LoadNetEdit(const TNetQueRec& rec) {
  TNetEditState s;
  s.cbDeleted = rec.Status == kQueDeleted;
  s.eFromAddress = AddrToStr(rec.Orig);
  s.eToAddress = AddrToStr(rec.Dest);
  s.eRouteAddress = AddrToStr(rec.RouteTo);
  s.cbSent = rec.Flags & kMailSent;
  s.cbLocked = rec.Flags & kMailLocked;
  LoadFidoGroup(rec.Flags, s.rbCrash, s.rbImmed, s.rbHold);
  s.cbDirect = rec.Flags & kMailDirect;
  s.cbKillMsg = rec.Flags & kMailKillMsg;
  LoadSentGroup(rec.Flags, s.rbKillFile, s.rbTruncFile);
  s.rbFileAttach = rec.Flags & kMailFileAttach;
  // File Request is tested last and clears File Attach, so an entry with both bits shows and
  // stores the request alone.
  if (rec.Flags & kMailFileReq) s.rbFileRequest = true, s.rbFileAttach = false;
  return s;
}

bool StoreNetEdit(const TNetEditState& s, TNetQueRec& rec, std::string& error) {
  TNetQueRec r = rec;
  // Only the route may be empty. The names and subject are not in the record, yet their length is
  // checked here, because StoreNetMessage would otherwise cut them without a word.
  if (!ReadAddrField(s.eFromAddress, rec.Orig, "From: Fido Address", false, r.Orig, error) ||
      !ReadAddrField(s.eToAddress, rec.Dest, "To (Destination): Fido Address", false, r.Dest, error) ||
      !ReadAddrField(s.eRouteAddress, rec.RouteTo, "Route Address", true, r.RouteTo, error) ||
      !FitText<35>(s.eFromWhom, "From", error) || !FitText<35>(s.eToWhom, "To (Destination)", error) ||
      !FitText<71>(s.eSubject, "Subject", error))
    return false;
  r.Status = s.cbDeleted ? kQueDeleted : kQueLive;
  uint32_t f = StoreOutFlags(r.Flags, s.cbSent, s.cbLocked, s.rbCrash, s.rbImmed, s.rbHold, s.cbDirect, s.rbKillFile,
                             s.rbTruncFile);
  f = SetBit(f, kMailKillMsg, s.cbKillMsg);
  f = SetBit(f, kMailFileAttach, s.rbFileAttach);
  f = SetBit(f, kMailFileReq, s.rbFileRequest);
  r.Flags = f;
  rec = r;
  return true;
}

// Returns the name as the folder spells it, so number 12 can yield "12.MSG" on a case-sensitive
// file system. The number is written without padding: "007.msg" is not found for 7.
std::string StoredMsgPath(const std::string& netmailPath, int32_t number) {
  if (number <= 0 || netmailPath.empty()) return "";
  std::optional<std::string> name = plat::FindNameNoCase(netmailPath, std::to_string(number) + ".msg");
  return name ? JoinPath(netmailPath, *name) : std::string();
}

namespace {

// The record's own conference wins; the configured one, -1 when unset, serves records that carry
// none.
int32_t ConferenceOf(const TNetQueRec& rec, const TNetMsgAccess& access) {
  return rec.HasConference ? rec.Conference : access.NetmailConference;
}

}  // namespace

// The names and subject in S change only when the message could be read; MsgEnabled and Attachment
// are reset in any case.
void LoadNetMessage(const TNetQueRec& rec, const TNetMsgAccess& access, TNetEditState& s) {
  s.MsgEnabled = false;
  s.Attachment.clear();
  if (rec.InHost) {
    THostMsg m;
    // The hook is tested first because calling an empty std::function throws.
    if (access.ReadHost && access.ReadHost(ConferenceOf(rec, access), rec.MsgNum, m).Done()) {
      s.eToWhom = m.ToWhom;
      s.eFromWhom = m.FromWhom;
      s.eSubject = m.Subject;
      if (!m.Attachment.empty()) s.Attachment = "Brakken! Style File Attachment: " + m.Attachment;
    }
    // Leaves MsgEnabled false even after a good read: a host message's names are shown but cannot
    // be edited.
    return;
  }
  const std::string path = StoredMsgPath(access.NetmailPath, rec.MsgNum);
  TFidoMsgHeader h;
  int64_t textSize = 0;
  if (path.empty() || !ReadMsgHeader(path, h, textSize)) return;
  s.MsgEnabled = true;
  s.eToWhom = FidoMsgField(h.ToName, sizeof h.ToName);
  s.eFromWhom = FidoMsgField(h.FromName, sizeof h.FromName);
  s.eSubject = FidoMsgField(h.Subject, sizeof h.Subject);
}

namespace {

// The outbound flags a host netmail header keeps (FileAttach and FileRequest are the queue's own).
constexpr uint32_t kHostKeptFlags =
    kMailSent | kMailCrash | kMailImmed | kMailHold | kMailDirect | kMailKillFile | kMailTrunc | kMailKillMsg;

std::string MsgName(int32_t conference, int32_t number) {
  return "Message " + std::to_string(number) + " of conference " + std::to_string(conference);
}

}  // namespace

std::string StoreHostNetMessage(const TNetQueRec& old, const TNetQueRec& rec, const TNetMsgAccess& access) {
  // Only what the operator changed of the host's part is asked for: the queue's own
  // fields (status, Locked, route, attach and request) need no host, so an entry
  // whose message is gone or not this login's can still be marked or routed.
  if (old.Orig == rec.Orig && old.Dest == rec.Dest && (old.Flags & kHostKeptFlags) == (rec.Flags & kHostKeptFlags))
    return "";
  const int32_t conf = ConferenceOf(rec, access);
  THostMsg m;
  // Starts as a failure, so an unset ReadHost is reported as no host login and not taken for
  // success.
  THostAnswer a{THostAnswer::kNoContext};
  if (access.ReadHost) a = access.ReadHost(conf, rec.MsgNum, m);
  if (a.Done()) {
    // Only the kept flags are replaced; the other bits go back as the host just gave them. That is
    // why the message is read before it is updated.
    m.Attribute = (m.Attribute & ~kHostKeptFlags) | (rec.Flags & kHostKeptFlags);
    m.Orig = rec.Orig;
    m.Dest = rec.Dest;
    a = access.UpdateHost ? access.UpdateHost(conf, rec.MsgNum, m) : THostAnswer{THostAnswer::kNoContext};
  }
  if (a.Done()) return "";
  return MsgName(conf, rec.MsgNum) + " was not changed in the host: " + a.Text() +
         "\rThe queue entry keeps its addresses and flags.";
}

// For a host message only success or failure comes back; REFUSAL stays untouched, so a caller that
// wants the host's words calls StoreHostNetMessage itself.
bool StoreNetMessage(const TNetQueRec& old, const TNetQueRec& rec, const TNetEditState& s,
                     const TNetMsgAccess& access, std::string* refusal) {
  // The host keeps no names or subject of its own here: the edits are disabled.
  if (rec.InHost) return StoreHostNetMessage(old, rec, access).empty();
  // A message rewritten in a folder not ours alone is another user's to read or alter.
  if (const std::string why = NetmailDirWriteProblem(access.NetmailPath); !why.empty()) {
    if (access.Log) access.Log("! Queue Manager: " + why);
    if (refusal) *refusal = why;
    return false;
  }
  const std::string path = StoredMsgPath(access.NetmailPath, rec.MsgNum);
  TFidoMsgHeader h;
  int64_t textSize = 0;
  // The header is read before it is changed, so the fields not set below go back as they were.
  if (path.empty() || !ReadMsgHeader(path, h, textSize)) return false;
  uint16_t a = h.Attribute;
  // Sets or clears one header bit and leaves the others: with a at 10, bit(2, false) gives 8.
  auto bit = [&](uint16_t b, bool on) { a = on ? (a | b) : (a & ~b); };
  bit(8, s.cbSent);
  bit(2, s.rbCrash);
  bit(512, s.rbHold);
  bit(128, s.cbKillMsg);
  bit(16, s.rbFileAttach);
  bit(2048, s.rbFileRequest);
  h.Attribute = a;
  // The cut at 35 leaves one character of the 36 free, and 71 of 72 likewise for the subject.
  // Texts that passed StoreNetEdit are not shortened.
  SetFidoMsgField(h.ToName, 36, s.eToWhom.substr(0, 35));
  SetFidoMsgField(h.FromName, 36, s.eFromWhom.substr(0, 35));
  SetFidoMsgField(h.Subject, 72, s.eSubject.substr(0, 71));
  // Only net and node are set in the header here; zone and point travel in the full addresses
  // given to UpdateMsgFile.
  h.DestNet = rec.Dest.net;
  h.DestNode = rec.Dest.node;
  h.OrigNet = rec.Orig.net;
  h.OrigNode = rec.Orig.node;
  // A changed address or flag needs more than the header fields set above, so the whole addresses
  // and flags go along. An edit of the subject alone takes the plain header write below.
  if (!(old.Dest == rec.Dest) || !(old.Orig == rec.Orig) || old.Flags != rec.Flags)
    return UpdateMsgFile(path, h, rec.Orig, rec.Flags, rec.Dest);
  return WriteMsgHeader(path, h);
}

namespace {

// Looks up the id first, since the header is fetched by id and not by number. H is cleared
// beforehand, and a number of 0 or less is answered without asking the host.
THostAnswer HostHeaderOf(int32_t conference, int32_t number, TMsgHeader& h) {
  h = TMsgHeader{};
  if (number <= 0) return THostAnswer{THostAnswer::kRecordNotFound};
  const int32_t id = GetMsgIdFromNumber(conference, number);
  if (id <= 0) return THostAnswer::LastError();
  if (GetMessageById(conference, id, &h) != 1) return THostAnswer::LastError();
  return {};
}

TFtnAddr FromHost(const THostFtnAddr& a) {
  return TFtnAddr{static_cast<uint16_t>(a.Zone), static_cast<uint16_t>(a.Net), static_cast<uint16_t>(a.Node),
                  static_cast<uint16_t>(a.Point)};
}

// The host's parts are signed 16-bit. Node 40000 goes out as -25536, and the cast in FromHost
// brings 40000 back.
THostFtnAddr ToHost(const TFtnAddr& a) {
  return THostFtnAddr{static_cast<int16_t>(a.zone), static_cast<int16_t>(a.net), static_cast<int16_t>(a.node),
                      static_cast<int16_t>(a.point)};
}

// N comes from the array itself and bounds the scan, so a field filled to its last byte without a
// zero is still read correctly.
template <size_t N>
std::string HostField(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string(field, n);
}

}  // namespace

std::string THostAnswer::Text() const { return HostErrorText(Status); }

// Call it directly after the failed host call, before another call can replace the thread's last
// error.
THostAnswer THostAnswer::LastError() {
  const uint32_t e = plat::GetLastError();
  // A failure that left no status still is one.
  return THostAnswer{e != 0 ? e : kNoContext};
}

// MSG is left untouched when the header cannot be fetched.
THostAnswer ReadHostNetMsg(int32_t conference, int32_t number, THostMsg& msg) {
  TMsgHeader h;
  if (THostAnswer a = HostHeaderOf(conference, number, h); !a.Done()) return a;
  msg.FromWhom = HostField(h.From.Name);
  msg.ToWhom = HostField(h.To.Name);
  msg.Subject = HostField(h.Subject);
  msg.Attachment = HostField(h.Attachment);
  msg.Attribute = static_cast<uint32_t>(h.FidoFlags);
  msg.Orig = FromHost(h.FtnOrig);
  msg.Dest = FromHost(h.FtnDest);
  return {};
}

// Fetches the header afresh and puts only the addresses and flags into it; the names, subject and
// attachment in MSG are ignored.
THostAnswer UpdateHostNetMsg(int32_t conference, int32_t number, const THostMsg& msg) {
  TMsgHeader h;
  if (THostAnswer a = HostHeaderOf(conference, number, h); !a.Done()) return a;
  h.FtnOrig = ToHost(msg.Orig);
  h.FtnDest = ToHost(msg.Dest);
  h.FidoFlags = static_cast<int32_t>(msg.Attribute);
  if (UpdateMessageFidoInfo(&h) != 1) return THostAnswer::LastError();
  return {};
}

// The delete works on a header just fetched, so a message already gone fails at the lookup and
// DeleteMessage is not called.
THostAnswer KillHostNetMsg(int32_t conference, int32_t number) {
  TMsgHeader h;
  if (THostAnswer a = HostHeaderOf(conference, number, h); !a.Done()) return a;
  if (DeleteMessage(&h) != 1) return THostAnswer::LastError();
  return {};
}

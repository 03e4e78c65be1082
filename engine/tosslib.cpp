/*
 * Holds the rules a toss applies to packets, messages and their files: zone repair, password and
 * address checks, dupe keys, age and ban tests, trimming of control lines, file names and sort
 * keys. The functions share no state; they work on their arguments, hand back values or change
 * what the caller passed in, and only LoadBanList reads a file. Log lines are returned or appended
 * to the caller's list. AdjustPktZones changes the header in place, so PktSecurityCheck compares
 * and logs the filled-in zones only when it runs afterwards.
 */
#include "engine/tosslib.h"

#include <cstdio>
#include <cstring>

#include "common/crclib.h"
#include "common/strlib.h"
#include "common/tpdate.h"
#include "platform/files.h"

namespace {

std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string Hex8(uint32_t v) {
  // Eight digits and the closing zero fill the buffer exactly.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

}  // namespace

// A header error passes its own code on, except that code 0 becomes 1, because 0 is the number of
// a tossed packet.
int32_t TossResultNumber(const TTossResult& r) {
  switch (r.Kind) {
    case TTossResultKind::Tossed: return 0;
    case TTossResultKind::Damaged: return 1;
    case TTossResultKind::OriginUnknown: return 2;
    case TTossResultKind::DestNotOwn: return 3;
    case TTossResultKind::PasswordMismatch: return 4;
    case TTossResultKind::HeaderError: return r.Code == 0 ? 1 : r.Code;
  }
  // Reached only by a kind outside the cases above, which then counts as damaged.
  return 1;
}

std::string_view TossResultExtension(const TTossResult& r) {
  switch (r.Kind) {
    case TTossResultKind::Tossed: return "";
    case TTossResultKind::OriginUnknown: return "BPO";
    case TTossResultKind::DestNotOwn: return "BPD";
    case TTossResultKind::PasswordMismatch: return "BPP";
    case TTossResultKind::Damaged:
    case TTossResultKind::HeaderError: return "BAD";
  }
  return "BAD";
}

// These are the kinds to which TossResultExtension gives an extension of their own; damaged
// packets and header errors share BAD and don't count here.
bool TossResultUnsecured(const TTossResult& r) {
  return r.Kind == TTossResultKind::OriginUnknown || r.Kind == TTossResultKind::DestNotOwn ||
         r.Kind == TTossResultKind::PasswordMismatch;
}

namespace {

// The text behind both the key and the check. The fields are joined in this order without
// separators and cut at kMaxShortStr, so whatever falls behind the limit has no influence.
// Changing the order or the limit would give known messages new keys, and their dupes would no
// longer be found.
std::string EchoDupeText(std::string_view fromName, std::string_view toName, std::string_view subject,
                         std::string_view dateText, std::string_view echoTag) {
  std::string key;
  key.reserve(fromName.size() + toName.size() + subject.size() + dateText.size() + echoTag.size());
  key.append(fromName).append(toName).append(subject).append(dateText).append(echoTag);
  if (key.size() > kMaxShortStr) key.resize(kMaxShortStr);
  return key;
}

// FNV-1a over the upper-cased text, its bits spread by a final mix.
uint64_t DupeCheckOfText(std::string_view text) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char ch : text) {
    // Folds only a to z; bytes above 127 count as they stand, whatever the locale.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    // Without the cast, a byte above 127 would be sign-extended where char is signed, and would
    // flip the upper bits of the hash too.
    h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001B3ull;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  // A check is never 0: that one result is turned into 1.
  return h == 0 ? 1 : h;
}

}  // namespace

uint32_t EchoDupeKey(std::string_view fromName, std::string_view toName, std::string_view subject,
                     std::string_view dateText, std::string_view echoTag) {
  return CrcOfStrUpper32(EchoDupeText(fromName, toName, subject, dateText, echoTag));
}

uint64_t EchoDupeCheck(std::string_view fromName, std::string_view toName, std::string_view subject,
                       std::string_view dateText, std::string_view echoTag) {
  return DupeCheckOfText(EchoDupeText(fromName, toName, subject, dateText, echoTag));
}

// Gives the same two values as EchoDupeKey and EchoDupeCheck but builds the joined text only once.
void EchoDupeKeys(std::string_view fromName, std::string_view toName, std::string_view subject,
                  std::string_view dateText, std::string_view echoTag, uint32_t& key, uint64_t& check) {
  const std::string text = EchoDupeText(fromName, toName, subject, dateText, echoTag);
  key = CrcOfStrUpper32(text);
  check = DupeCheckOfText(text);
}

// An unknown node, or one without a password, accepts any packet. The packet's password is trimmed
// and cut to 20 characters while the node's is only upper-cased, so the caller must pass the
// node's already trimmed and no longer than that.
bool PktPasswordAccepted(bool nodeKnown, std::string_view nodePassword, const TPktHeader& hdr) {
  if (!nodeKnown || nodePassword.empty()) return true;
  const std::string provided = Cut(StrTrimBoth(PktPassword(hdr)), 20);
  return StrUpCase(provided) == StrUpCase(nodePassword);
}

// Both lines show the same mask, so neither password gets into the log.
std::vector<std::string> PktPasswordMismatchLines() {
  const std::string mask = "\"" + std::string(kPwdMask) + "\"";
  return {"! UNSECURED MAIL PKT. PKT PASSWORD MISMATCH", "! EXPECTED MAIL PKT PASSWORD : " + mask,
          "! PROVIDED MAIL PKT PASSWORD : " + mask};
}

void AdjustPktZones(TPktHeader& hdr, uint16_t mainZone, std::vector<std::string>& log) {
  if (hdr.OrigZone == 0) {
    hdr.OrigZone = mainZone;
    log.push_back("! Originating zone adjusted to zone " + std::to_string(mainZone));
  }
  if (hdr.DestZone == 0) {
    hdr.DestZone = mainZone;
    log.push_back("! Destination zone adjusted to zone " + std::to_string(mainZone));
  }
}

// Splits the header text in front of its first "Orig" into two log lines, the second holding at
// most 80 characters of it. Text without that word stays one uncut line.
std::vector<std::string> PktHeaderLogLines(const TPktHeader& hdr) {
  const std::string s = PktHeaderStr(hdr);
  const size_t orig = s.find("Orig");
  if (orig == std::string::npos) return {"- " + s};
  return {"- " + StrTrimTrail(s.substr(0, orig)), "- " + s.substr(orig, 80)};
}

std::string PktOrigText(const TPktHeader& hdr) {
  return Cut(FormatAddr(hdr.OrigZone, hdr.OrigNet, hdr.OrigNode, hdr.OrigPoint, ""), 30);
}

std::string PktDestText(const TPktHeader& hdr) {
  return Cut(FormatAddr(hdr.DestZone, hdr.DestNet, hdr.DestNode, hdr.DestPoint, ""), 30);
}

// Trimming takes away the joining blank when there are no further addresses.
std::string OwnAddressList(const TFullAddr& mainAddr, std::string_view akaList) {
  return StrTrimTrail(FullAddrToStr(mainAddr) + " " + std::string(akaList));
}

// The origin is tested first and the first failure decides, so a packet failing both tests is
// reported as OriginUnknown. The password is not looked at here; PktPasswordAccepted is a separate
// step.
TTossResult PktSecurityCheck(bool nodeBookOnly, bool nodeKnown, bool ownDestOnly, const TPktHeader& hdr,
                             std::string_view ownAddresses, std::vector<std::string>& log) {
  if (nodeBookOnly && !nodeKnown) {
    log.push_back("! UNSECURED MAIL PKT FILE.");
    log.push_back("! PKT ORIG ADDRESS (" + PktOrigText(hdr) + ") NOT IN KZ NODEBOOK");
    return {TTossResultKind::OriginUnknown, 0};
  }
  if (ownDestOnly) {
    const std::string dest = PktDestText(hdr);
    if (!AddrInMaskList(dest, ownAddresses)) {
      log.push_back("! UNSECURED MAIL PKT FILE.");
      log.push_back("! PKT DEST ADDRESS (" + dest + ") DOES NOT MATCH YOUR ADDRESS(S)");
      return {TTossResultKind::DestNotOwn, 0};
    }
  }
  return {};
}

int32_t OldMailAge(TDayNum today, TMsgStamp dateWritten) {
  const TDayNum day = StampToDayNum(dateWritten);
  // An unreadable date on either side gives age 0, so IsOldMail never calls such a message old.
  if (day == kBadDate || today == kBadDate) return 0;
  // Both days are made signed first, so a message dated after today gets a negative age instead of
  // a huge one.
  return static_cast<int32_t>(today) - static_cast<int32_t>(day);
}

// The limit itself is still allowed: with 30 days, age 30 passes and 31 is old. A limit of 0 turns
// the test off, but the age is set all the same.
bool IsOldMail(TDayNum today, TMsgStamp dateWritten, uint16_t oldMailDays, int32_t& age) {
  age = OldMailAge(today, dateWritten);
  return oldMailDays > 0 && age > static_cast<int32_t>(oldMailDays);
}

// Reads the second blank-separated word as a hex number: "x 1A" gives 26. A missing word, a
// character that is no hex digit or more than eight digits give -1.
int64_t MsgIdSerialOf(std::string_view msgId) {
  const std::string word = StrExtractWord(2, std::string(msgId), CharSet(" "));
  // Eight digits are just what 32 bits hold, so the shifts below lose nothing.
  if (word.empty() || word.size() > 8) return -1;
  uint32_t v = 0;
  for (char c : word) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  // FFFFFFFF is reported as no serial, like a malformed one.
  return v == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(v);
}

std::vector<TBanEntry> ParseBanList(std::string_view text) {
  std::vector<TBanEntry> list;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a line feed this steps past the end of the text, which ends the
    // loop.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Tested before trimming, so a comment mark counts only in the first column.
    if (line.empty() || line[0] == ';' || line[0] == ':') continue;
    const std::string t = StrTrimBoth(line);
    if (t.empty()) continue;
    const size_t blank = t.find(' ');
    TBanEntry e;
    e.Tag = StrUpCase(t.substr(0, blank));
    // Everything behind the first blank is the name, inner blanks included. A line with a tag
    // alone gets an empty name, which matches only an empty sender.
    e.Name = blank == std::string::npos ? std::string() : StrUpCase(StrTrimLead(t.substr(blank + 1)));
    list.push_back(std::move(e));
  }
  return list;
}

// A file that can't be opened gives an empty list, which bans nobody; a read error keeps the
// entries read up to there.
std::vector<TBanEntry> LoadBanList(const std::string& fileName) {
  plat::File f;
  if (f.Open(fileName, plat::kAccessRead, plat::kShareReadWrite) != 0) return {};
  std::string data;
  char buf[8192];
  for (;;) {
    size_t got = 0;
    if (f.Read(buf, sizeof buf, &got) != 0 || got == 0) break;
    data.append(buf, got);
  }
  return ParseBanList(data);
}

// Only the sender and the tag are upper-cased here, so the entries must be upper-case already, as
// ParseBanList leaves them. The sender is cut to 35 characters and the entry's name is not, so a
// longer entry never matches. The tag "*" stands for every area.
bool IsBannedUser(const std::vector<TBanEntry>& list, std::string_view tag, std::string_view fromName) {
  const std::string from = StrUpCase(fromName.substr(0, 35));
  const std::string upTag = StrUpCase(tag);
  for (const TBanEntry& e : list)
    if ((e.Tag == "*" || e.Tag == upTag) && e.Name == from) return true;
  return false;
}

// Cuts from the first such marker to the end of the text, whatever follows it.
void CutPathLines(std::string& text) {
  const size_t p = text.find("\x01PATH:");
  if (p != std::string::npos) text.resize(p);
}

// Cuts the text at the first marker that begins a line, together with the line end before it:
// "Hi\r\nSEEN-BY: 1" becomes "Hi". Everything behind the marker goes too.
void CutSeenByLines(std::string& text) {
  size_t from = 0;
  for (;;) {
    const size_t p = text.find("SEEN-BY:", from);
    if (p == std::string::npos) return;
    if (p == 0) {
      text.clear();
      return;
    }
    if (text[p - 1] == '\r') {
      text.resize(p - 1);
      return;
    }
    if (text[p - 1] == '\n') {
      // The CR LF pair before the marker; a lone LF line end is cut alone.
      text.resize(p >= 2 && text[p - 2] == '\r' ? p - 2 : p - 1);
      return;
    }
    // The marker stood inside a line and is message text, so the search goes on behind its first
    // character.
    from = p + 1;
  }
}

// The echo's own setting wins, then the conference's, and only when both leave it open does the
// message's attribute bit decide. The two settings count differently: 1 means private for the echo
// but not private for the conference, where 2 does.
bool EchoMsgPrivate(uint8_t echoPrivate, int32_t confPrivateMode, uint16_t msgAttr) {
  if (echoPrivate == 1) return true;
  if (echoPrivate == 2) return false;
  if (confPrivateMode == 2) return true;
  if (confPrivateMode == 1) return false;
  return (msgAttr & 0x0001) != 0;
}

bool EchoAttachAllowed(uint8_t echoAttach, int32_t confAttachAllowed) {
  if (echoAttach == 1) return true;
  if (echoAttach == 2) return false;
  return confAttachAllowed != 0;
}

TBadMailPlace BadMailPlaceOf(TBadMailReason reason) {
  switch (reason) {
    case TBadMailReason::BadDate: return {"BMD", TBadMailPlace::BadMail};
    case TBadMailReason::OldMail: return {"BOM", TBadMailPlace::BadMail};
    case TBadMailReason::DupeMsgId: return {"BDM", TBadMailPlace::BadMail};
    case TBadMailReason::DupePath: return {"BDP", TBadMailPlace::BadMail};
    case TBadMailReason::DupeCrc: return {"BDC", TBadMailPlace::BadMail};
    case TBadMailReason::EchoRefused: return {"BEM", TBadMailPlace::BadMail};
    case TBadMailReason::NetmailRefused: return {"BNM", TBadMailPlace::BadMail};
    case TBadMailReason::NoImport: return {"BRO", TBadMailPlace::UnSecure};
    case TBadMailReason::AreafixSecurity: return {"BAF", TBadMailPlace::UnSecure};
    case TBadMailReason::HeldEchomail: return {"EMP", TBadMailPlace::EchoIn};
  }
  return {"BAD", TBadMailPlace::BadMail};
}

std::string PktBaseName(uint32_t tick) { return Hex8(tick); }

// The sum wraps at 32 bits, which is harmless for a name: a CRC of FFFFFFFF and tick 2 give
// 00000001. The same tag with the same tick gives the same name again.
std::string EchoBadMailBase(std::string_view tag, uint32_t tick) { return Hex8(CrcOfStrUpper32(tag) + tick); }

bool IsBundleName(std::string_view name) {
  const size_t dot = name.rfind('.');
  // The dot and exactly three characters must end the name. The first two must be a day in either
  // case and the third may be anything, so "x.mo0" and "x.MOZ" both pass.
  if (dot == std::string_view::npos || name.size() - dot != 4) return false;
  const std::string ext = StrUpCase(name.substr(dot + 1, 2));
  static constexpr std::string_view kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (std::string_view d : kDays)
    if (ext == d) return true;
  return false;
}

std::string BundleSortKey(TDosPacked fileTime, std::string_view path) {
  const TDosDateTime t = UnpackDosDateTime(fileTime);
  char buf[32];
  // Fixed widths with leading zeros make plain string order the order of time, and the path behind
  // them settles ties. The remainders keep an odd value from widening its field and shifting the
  // rest.
  std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02u", t.Year % 10000u, t.Month % 100u, t.Day % 100u,
                t.Hour % 100u, t.Min % 100u, t.Sec % 100u);
  return buf + std::string(path);
}

std::string PktDateSortKey(const TPktHeader& hdr, std::string_view path) {
  char buf[32];
  // The packet header counts months from 0, so one is added: a stored 0 is written as 01.
  std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02u", hdr.Year % 10000u, (hdr.Month + 1u) % 100u,
                hdr.Day % 100u, hdr.Hour % 100u, hdr.Minute % 100u, hdr.Second % 100u);
  return buf + std::string(path);
}

// The copy is filled in either case; the result only tells whether the date text could be used. If
// not, the arrival time stands in as the time written.
bool FillMsgCopy(const TPackedMsgHeader& packed, std::string_view dateText, std::string_view toName,
                 std::string_view fromName, std::string_view subject, bool forwardNetmail, TMsgStamp arrived,
                 TFidoMsgHeader& copy) {
  // Clears the fields that are not set below, so that no leftover bytes remain in the copy.
  std::memset(&copy, 0, sizeof copy);
  SetFidoMsgField(copy.FromName, sizeof copy.FromName, fromName);
  SetFidoMsgField(copy.ToName, sizeof copy.ToName, toName);
  SetFidoMsgField(copy.Subject, sizeof copy.Subject, subject);
  SetFidoMsgField(copy.DateTime, sizeof copy.DateTime, dateText);
  copy.DestNode = packed.DestNode;
  copy.OrigNode = packed.OrigNode;
  copy.OrigNet = packed.OrigNet;
  copy.DestNet = packed.DestNet;
  uint16_t attr = packed.Attr;
  // The local flag survives only on netmail being forwarded.
  if (!forwardNetmail) attr = static_cast<uint16_t>(attr & ~kMsgLocal);
  copy.Attribute = attr;
  copy.DateArrived = arrived;
  const TMsgStamp written = IsFtnDate(dateText) ? FtnDateToStamp(dateText) : 0;
  // The stamp holds its two 16-bit halves in the opposite order to the one the validity check
  // takes, hence the swap.
  const bool ok = written != 0 && ValidDosDateTime(SwapWords(written));
  copy.DateWritten = ok ? written : arrived;
  return ok;
}

/*
 * Reads and changes single fields of the configuration record by name and as text. FindConfigField
 * looks the name up in the field table; the reference it fills is then passed to ConfigFieldText,
 * ConfigFieldKind or SetConfigFieldText. RuleOf decides what a field may hold for both the
 * description and the check, so the two stay in step. These work on a record in memory;
 * UpdateConfigFile does the file side and hands the record to a callback that can use them. A
 * reason for failure goes to why where a function has that parameter; it may be null.
 */
#include "common/cfgedit.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/cfgio.h"
#include "common/ftnaddr.h"

namespace {

// How a field is checked, stored and described; a new rule needs a case in ConfigFieldKind and in
// SetConfigFieldText.
enum class TRule { Switch, Number, ReadOnly, Text, Address, PrimaryAddress, Handshake, Dupes, Conference };

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Bytes that hold a choice among more than two values, with their range.
struct TByteRange {
  const char* name;
  int lo, hi;
};
// A byte field without a row here falls through to Switch in RuleOf and takes only 0 or 1, unless
// its name is handled there.
const TByteRange kByteRanges[] = {
    {"AnswerMode", 0, 2},         // ring response, ring detect, auto answer
    {"NetmailHeaderCase", 0, 2},  // as is, capitalised, upper case
    {"HeaderCaseOnImport", 0, 2},
    {"BundleAgeDays", 0, 255},
};

// Tests names before kinds, because a reserved byte would otherwise pass as a switch. lo and hi
// are filled for Number and Conference; for the other rules both stay 0.
TRule RuleOf(const TConfigFieldRef& ref, int64_t& lo, int64_t& hi) {
  const ConfigFieldInfo& f = *ref.Info;
  const std::string_view name = f.name;
  lo = 0;
  hi = 0;
  // The record's own marks, and the ranges no program here reads, stay as read.
  if (name == "FormatMark" || name == "Revision" || name == "ClosingMark" || StartsWith(name, "Keep") ||
      StartsWith(name, "Reserved"))
    return TRule::ReadOnly;
  // A host conference number, unsigned in the record; -1 (65535) is none.
  if (name == "NetmailConference") {
    lo = -1;
    hi = 65535;
    return TRule::Conference;
  }
  switch (f.kind) {
    case 'S':
      return TRule::Text;
    case 'a':
      return name == "MainAddr" ? TRule::PrimaryAddress : TRule::Address;
    case 'w':
      hi = 65535;
      return TRule::Number;
    case 'i':
      lo = -32768;
      hi = 32767;
      return TRule::Number;
    case 'l':
      lo = std::numeric_limits<int32_t>::min();
      hi = std::numeric_limits<int32_t>::max();
      return TRule::Number;
    case 'b':
      if (name == "HandshakeMethods") return TRule::Handshake;
      if (name == "DupeSwitches") return TRule::Dupes;
      for (const auto& r : kByteRanges) {
        if (name == r.name) {
          lo = r.lo;
          hi = r.hi;
          return TRule::Number;
        }
      }
      // Bytes of other programs whose meaning is not ours to judge.
      if (StartsWith(name, "Setting")) {
        hi = 255;
        return TRule::Number;
      }
      return TRule::Switch;
    default:
      return TRule::ReadOnly;
  }
}

uint8_t* At(TKZConfig& cfg, const TConfigFieldRef& ref) {
  return reinterpret_cast<uint8_t*>(&cfg) + ref.Info->offset;
}
const uint8_t* At(const TKZConfig& cfg, const TConfigFieldRef& ref) {
  return reinterpret_cast<const uint8_t*>(&cfg) + ref.Info->offset;
}

// Builds the value byte by byte, so neither alignment nor the byte order of the machine matters:
// 2C 01 gives 300. n is at most 4.
uint32_t Le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

// Writes the low n bytes; a negative number arrives in two's complement, so -2 in 2 bytes becomes
// FE FF.
void PutLe(uint8_t* p, int n, uint32_t v) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A whole number: decimal with an optional '-', or hexadecimal after '$' or "0x".
bool ParseWhole(std::string_view text, int64_t& out) {
  bool negative = false;
  std::string_view s = text;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be used up, so "12a" fails. The limit of 2^40 leaves room for any 32-bit
  // field and keeps the negation below from overflowing.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v > (uint64_t(1) << 40)) return false;
  out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// Other text gives false and leaves out as it was.
bool ParseSwitchText(std::string_view text, uint8_t& out) {
  for (const char* on : {"1", "yes", "on", "true"})
    if (SameNoCase(text, on)) return (out = 1), true;
  for (const char* off : {"0", "no", "off", "false"})
    if (SameNoCase(text, off)) return (out = 0), true;
  return false;
}

// out is written before the range is tested, so it counts only when the result is true.
bool ParseNumberIn(std::string_view text, int64_t lo, int64_t hi, int64_t& out, std::string* why) {
  if (!ParseWhole(text, out)) {
    SetWhy(why, "'" + std::string(text) + "' is not a valid integer value");
    return false;
  }
  if (out < lo || out > hi) {
    SetWhy(why, std::string(text) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return false;
  }
  return true;
}

std::string Hex(const uint8_t* p, size_t n) {
  bool zero = true;
  for (size_t i = 0; i < n; ++i) zero = zero && p[i] == 0;
  if (zero) return "(" + std::to_string(n) + " zero bytes)";
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

}  // namespace

// Reads, changes and replaces the record in one pass, and writes nothing unless the steps before
// succeed. change gets the record after UpgradeConfig and receives why as passed, so it must allow
// for null; when it returns false, the file stays as it was.
bool UpdateConfigFile(const std::string& fileName, const std::function<bool(TKZConfig&, std::string*)>& change,
                      std::string* why) {
  std::string err;
  cfgio::LockedFile file;
  if (!file.Open(fileName, false, err)) {
    SetWhy(why, err);
    return false;
  }
  TKZConfig rec;
  const long got = cfgio::ReadAt(file.fd(), &rec, sizeof rec, 0, err, fileName);
  if (got < 0) {
    SetWhy(why, err);
    return false;
  }
  // A shorter file is refused here, before the upgrade could work on bytes that were not read.
  if (static_cast<size_t>(got) != sizeof rec) {
    SetWhy(why, fileName + " holds " + std::to_string(got) + " bytes, not a whole " + std::to_string(kKZConfigSize) +
                    "-byte configuration record");
    return false;
  }
  UpgradeConfig(rec);
  if (!change(rec, why)) return false;
  // Set after change, so that it cannot leave other values in the two marks.
  rec.Revision = kConfigRevision;
  rec.ClosingMark = kConfigMark;
  if (!cfgio::ReplaceFile(fileName, &rec, sizeof rec, err)) {
    SetWhy(why, err);
    return false;
  }
  return true;
}

bool ParseConfigSwitch(std::string_view text, uint8_t& out) { return ParseSwitchText(text, out); }

bool ParseConfigNumber(std::string_view text, int64_t lo, int64_t hi, int64_t& out, std::string* why) {
  return ParseNumberIn(text, lo, hi, out, why);
}

// Ignores case. ref points into kConfigFields and owns nothing; it is left alone when the name is
// unknown.
bool FindConfigField(std::string_view name, TConfigFieldRef& ref, std::string* why) {
  for (size_t i = 0; i < kConfigFieldCount; ++i) {
    const ConfigFieldInfo& f = kConfigFields[i];
    if (!SameNoCase(name, f.name)) continue;
    ref.Info = &f;
    return true;
  }
  SetWhy(why, "no field " + std::string(name) + " in the configuration record (kzcfg fields lists them)");
  return false;
}

std::string ConfigFieldText(const TKZConfig& cfg, const TConfigFieldRef& ref) {
  const ConfigFieldInfo& f = *ref.Info;
  const uint8_t* p = At(cfg, ref);
  switch (f.kind) {
    case 'S': {
      // The length byte is limited to the field: with width 31, a stored 200 gives 30 characters.
      const size_t len = p[0] < f.width ? p[0] : f.width - 1u;
      return std::string(reinterpret_cast<const char*>(p + 1), len);
    }
    case 'b':
      return std::to_string(p[0]);
    case 'w':
      return std::to_string(Le(p, 2));
    case 'i': {
      int64_t lo = 0, hi = 0;
      // The conference number is unsigned: 40000 is shown as such, not as -25536, and 65535 as -1.
      if (RuleOf(ref, lo, hi) == TRule::Conference) {
        const uint32_t v = Le(p, 2);
        return v == 0xFFFF ? "-1" : std::to_string(v);
      }
      return std::to_string(static_cast<int16_t>(Le(p, 2)));
    }
    case 'l':
      return std::to_string(static_cast<int32_t>(Le(p, 4)));
    case 'a': {
      TFullAddr a;
      // The field is only known as raw bytes at an offset, so it is copied into a real TFullAddr
      // rather than cast.
      std::memcpy(static_cast<void*>(&a), p, sizeof a);
      return FullAddrToStr(a);
    }
    default:
      return Hex(p, f.width);
  }
}

std::string ConfigFieldKind(const TConfigFieldRef& ref) {
  int64_t lo = 0, hi = 0;
  switch (RuleOf(ref, lo, hi)) {
    case TRule::Switch: return "switch 0/1";
    case TRule::Number: return "number " + std::to_string(lo) + ".." + std::to_string(hi);
    case TRule::Conference: return "host conference 0..65535 (-1: none)";
    case TRule::Handshake: return "bits 1 automatic, 2 EMSI, 4 WaZOO, 8 DietIFNA, 16 FTS-0001 (0: all)";
    case TRule::Dupes: return "bits 2 remote dupes, 4 MSGID, 8 PATH (1: all)";
    case TRule::Text: return "text of up to " + std::to_string(ref.Info->width - 1) + " characters";
    case TRule::Address: return "FTN address (empty: none)";
    case TRule::PrimaryAddress: return "FTN address with zone and net";
    case TRule::ReadOnly: return "kept as read";
  }
  return "";
}

// Each case checks the text fully before it writes, so a refused text leaves cfg unchanged.
// Accepted values reach only this record; saving is up to the caller.
bool SetConfigFieldText(TKZConfig& cfg, const TConfigFieldRef& ref, std::string_view text, std::string* why) {
  const ConfigFieldInfo& f = *ref.Info;
  const std::string name = f.name;
  auto fail = [&](const std::string& reason) {
    SetWhy(why, name + ": " + reason);
    return false;
  };
  int64_t lo = 0, hi = 0;
  uint8_t* p = At(cfg, ref);
  switch (RuleOf(ref, lo, hi)) {
    case TRule::ReadOnly:
      return fail("not set by name (the record keeps these bytes as read)");
    case TRule::Switch: {
      uint8_t v = 0;
      if (!ParseSwitchText(text, v)) return fail("'" + std::string(text) + "' is not 0 or 1");
      p[0] = v;
      return true;
    }
    case TRule::Number: {
      int64_t v = 0;
      std::string reason;
      if (!ParseNumberIn(text, lo, hi, v, &reason)) return fail(reason);
      PutLe(p, f.width, static_cast<uint32_t>(v));
      return true;
    }
    // 5 has bit 1 and is stored as 31; 6 stays 6, and 0 stays 0.
    case TRule::Handshake: {
      int64_t v = 0;
      std::string reason;
      if (!ParseNumberIn(text, 0, 31, v, &reason)) return fail(reason);
      // Automatic detection takes every method, as the setup window stores it;
      // 0 too means every method to the mailer.
      if (v & 1) v = 31;
      p[0] = static_cast<uint8_t>(v);
      return true;
    }
    case TRule::Conference: {
      int64_t v = 0;
      std::string reason;
      if (!ParseNumberIn(text, lo, hi, v, &reason)) return fail(reason);
      // -1 and 65535 are stored alike, as FF FF.
      PutLe(p, 2, static_cast<uint32_t>(v == -1 ? 0xFFFF : v));
      return true;
    }
    // 1 and 14 both become 15; 6 stays 6.
    case TRule::Dupes: {
      int64_t v = 0;
      std::string reason;
      if (!ParseNumberIn(text, 0, 15, v, &reason)) return fail(reason);
      // Bit 1 stands for all three checks, and is set exactly when all three are.
      if ((v & 1) || (v & 14) == 14) v = 15;
      p[0] = static_cast<uint8_t>(v);
      return true;
    }
    case TRule::Text: {
      const size_t cap = f.width - 1u;
      if (text.size() > cap)
        return fail("'" + std::string(text) + "' is " + std::to_string(text.size()) + " characters; the field holds " +
                    std::to_string(cap));
      // The unsigned type keeps characters from 128 up out of the test for less than 32.
      for (unsigned char c : text)
        if (c < 32 || c == 127) return fail("control characters are not taken");
      // Clears the whole field first, so no rest of a longer old text stays behind the new one.
      std::memset(p, 0, f.width);
      p[0] = static_cast<uint8_t>(text.size());
      std::memcpy(p + 1, text.data(), text.size());
      return true;
    }
    case TRule::Address:
    case TRule::PrimaryAddress: {
      TFullAddr a{};
      // An empty secondary address is "none" (all zero), as it reads back.
      const bool none = text.empty() && RuleOf(ref, lo, hi) == TRule::Address;
      std::string reason;
      // The main address has no such way out: its empty text goes to the parser like any other.
      if (!none && !ParseFtnAddr(text, a, &reason)) return fail(reason);
      std::memcpy(p, &a, sizeof a);
      return true;
    }
  }
  return fail("not set by name");
}

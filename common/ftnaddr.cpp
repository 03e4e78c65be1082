/*
 * Splits, reads, prints and compares FTN address texts. ParseAddr and ReadFtnAddr share
 * SplitAddrText, so both cut a text at the same places; the first makes do with what it finds, the
 * second refuses with a part and a reason, which ParseFtnAddr, FtnAddrProblem and
 * FtnAddrListProblem hand on in other shapes. Both fill a missing zone or net from the thread's
 * DefaultZone and DefaultNet, which ParseAddrWords moves along as it reads a line. Printing goes
 * through FormatAddr, whose length rule ReadFtnAddr checks beforehand. Mask matching compares
 * texts part by part, whereas AddrInList compares parsed numbers.
 */
#include "common/ftnaddr.h"

#include "common/base36.h"

#include <algorithm>
#include <cstring>

// 0 means that no default is set: ReadFtnAddr then reports the part as missing, while ParseAddr
// simply stores the 0.
thread_local uint16_t DefaultZone = 0;
thread_local uint16_t DefaultNet = 0;

namespace {

// The result is a view into the bytes of s, so it must not outlive them.
std::string_view Cut(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// Takes the part after the first Sep off Text, the separator with it; Missing
// when Text has no Sep. The whole part is taken: a number written with leading
// zeros is longer than five digits and must not leave digits behind.
std::string TakePart(std::string& text, char sep, const char* missing) {
  size_t p = text.find(sep);
  if (p == std::string::npos) return missing;
  std::string part = text.substr(p + 1);
  text.erase(p);
  return part;
}

// One part of an address against the same part of a mask: "*" on either side
// takes anything; two numbers are equal by value, so "0280" is net 280 as the
// strict reader reads it; anything else is compared as written.
bool SameMaskPart(std::string_view a, std::string_view m) {
  if (a == m || a == "*" || m == "*") return true;
  // An empty part is not a number, so it equals only another empty part or "*".
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(a) || !digits(m)) return false;
  // Drops leading zeros and compares the rest as text, so no length of number can overflow. "000"
  // and "0" both become empty and are equal.
  auto value = [](std::string_view s) {
    const size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  return value(a) == value(m);
}

// The parts of an address text, split as both parsers split it: the domain
// after the first '@', then the point after the first '.', then the node
// after the first '/', then zone and net around the first ':'. Without ':',
// what is left before the '/' is the net; without '/' either, it is the node.
struct TAddrParts {
  std::string_view zone, net, node, point, domain;
  bool at = false, dot = false, slash = false, colon = false;
};

TAddrParts SplitAddrText(std::string_view t) {
  TAddrParts p;
  if (size_t at = t.find('@'); at != std::string_view::npos) {
    p.at = true;
    p.domain = t.substr(at + 1);
    t = t.substr(0, at);
  }
  if (size_t dot = t.find('.'); dot != std::string_view::npos) {
    p.dot = true;
    // Only the first dot splits. "1/2.3.4" leaves the point "3.4", which ReadPart refuses as no
    // number.
    p.point = t.substr(dot + 1);
    t = t.substr(0, dot);
  }
  if (size_t sl = t.find('/'); sl != std::string_view::npos) {
    p.slash = true;
    p.node = t.substr(sl + 1);
    t = t.substr(0, sl);
  }
  if (size_t colon = t.find(':'); colon != std::string_view::npos) {
    p.colon = true;
    p.zone = t.substr(0, colon);
    p.net = t.substr(colon + 1);
  } else if (p.slash) {
    p.net = t;
  } else {
    p.node = t;
  }
  return p;
}

// The length of FormatAddr's text before it is cut.
size_t FormatAddrLength(uint16_t zone, uint16_t net, uint16_t node, uint16_t point, std::string_view domain) {
  size_t n = std::to_string(zone).size() + 1 + std::to_string(net).size() + 1 + std::to_string(node).size();
  if (point != 0) n += 1 + std::to_string(point).size();
  if (!domain.empty()) n += 1 + domain.size();
  return n;
}

// Only spaces count as blanks here; a tab stays in the text and makes the strict reader refuse it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// One number of an address: decimal digits within lo..65535, or "*" where the
// form takes wildcards (the number then reads as 0).
bool ReadPart(const char* name, std::string_view text, uint32_t lo, bool wildcard, uint16_t& out,
              std::string& why) {
  if (text.empty()) {
    why = std::string("the ") + name + " is missing";
    return false;
  }
  if (wildcard && text == "*") {
    out = 0;
    return true;
  }
  // A minus sign with something behind it is set aside so that "-5" is reported as out of range; a
  // lone "-" is reported as no number.
  const bool negative = text[0] == '-' && text.size() > 1;
  const std::string_view digits = negative ? text.substr(1) : text;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      why = std::string(name) + " " + QuotedInput(text) + " is not a number";
      return false;
    }
    // Stops adding once the value is past 65535, so v never exceeds 655359 however long the text
    // is, while the loop still checks the remaining characters for digits. Leading zeros do no
    // harm: "0280" reads as 280.
    if (v <= 65535) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The sign alone is enough for a refusal, so "-0" is out of range too.
  if (negative || v < lo || v > 65535) {
    // An overlong number is quoted by its first 20 characters to keep the message short.
    why = std::string(name) + " " + std::string(text.substr(0, 20)) + (text.size() > 20 ? "..." : "") +
          " is outside " + std::to_string(lo) + "..65535";
    return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

bool DomainOk(std::string_view d, std::string& why) {
  if (d.empty()) {
    why = "the domain after '@' is empty";
    return false;
  }
  if (d.size() > kFtnDomainMax) {
    why = "domain " + QuotedInput(d) + " is longer than " + std::to_string(kFtnDomainMax) + " characters";
    return false;
  }
  // Bytes are compared with ASCII ranges, so accented letters are refused whatever the locale.
  for (char c : d) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) {
      why = "domain " + QuotedInput(d) + " holds " + QuotedInput(std::string_view(&c, 1)) +
            " (letters, digits, '.', '-' and '_' only)";
      return false;
    }
  }
  return true;
}

}  // namespace

std::string FullAddrDomain(const TFullAddr& a) { return a.domain.str(); }

void SetFullAddrDomain(TFullAddr& a, std::string_view domain) { a.domain.assign(domain); }

void ParseAddr(std::string_view text, uint16_t& zone, uint16_t& net, uint16_t& node, uint16_t& point,
               std::string& domain) {
  // The cut comes before the trim, so leading blanks use up part of the 80 characters.
  std::string trimmed = StrTrimBoth(Cut(text, 80));
  std::string_view t = Cut(trimmed, 80);
  point = 0;
  domain.clear();
  if (t.empty() || t.substr(0, 3) == "mid") {
    // An empty text, or one starting with lower-case "mid", gives 0:0/0 and does not take the
    // defaults.
    zone = net = node = 0;
    return;
  }
  const TAddrParts p = SplitAddrText(t);
  zone = DefaultZone;
  net = DefaultNet;
  // Without a '/', the node is read from the whole text: only a plain number gives one.
  node = StrToWord(p.slash ? p.node : t);
  if (p.at) {
    // The domain is cut to 25 characters first and then ends at its first blank, so text following
    // the address on the same line is not kept in it.
    const std::string_view d = Cut(p.domain, kFtnDomainMax);
    domain = std::string(d.substr(0, d.find(' ')));
  }
  if (p.dot) point = StrToWord(p.point);
  if (p.colon) {
    zone = StrToWord(p.zone);
    net = StrToWord(p.net);
  } else if (p.slash) {
    net = StrToWord(p.net);
  }
}

bool ReadFtnAddr(std::string_view text, TAddrForm form, TAddrReading& out) {
  // Starts from a blank reading, so after a refusal Addr is all zero and only Bad and Why are
  // filled.
  out = TAddrReading{};
  const std::string_view t = TrimBlanks(text);
  std::string problem;
  // Answers false so that each check can return it directly. The message begins with the quoted
  // text as it was passed in, blanks included; ParseAddrWords relies on that beginning.
  auto refuse = [&](TAddrPart part, const std::string& reason) {
    out.Bad = part;
    out.Why = QuotedInput(text) + " is no FTN address: " + reason;
    return false;
  };
  if (t.empty()) return refuse(TAddrPart::Text, "the text is empty");
  const bool mask = form == TAddrForm::Mask;
  if (mask) {
    const std::string upper = StrUpCase(t);
    if (t == "*" || upper == "WORLD" || upper == "ALL") {
      out.World = true;
      return true;
    }
  }
  const TAddrParts p = SplitAddrText(t);
  // The checks run in a fixed order and the first failure is the one reported: domain, then
  // missing parts, then the numbers from zone to point.
  if (p.at && !DomainOk(p.domain, problem)) return refuse(TAddrPart::Domain, problem);
  // Defaults complete only the forms that take them, and only when set.
  const bool defaults = form == TAddrForm::Partial || form == TAddrForm::Search;
  if (!p.colon && (!defaults || DefaultZone == 0)) return refuse(TAddrPart::Zone, "the zone is missing");
  // Only Partial and Search get this far without a ':'. NET/NODE needs just the default zone; a
  // bare NODE needs the default net as well.
  if (!p.colon && !p.slash && DefaultNet == 0) return refuse(TAddrPart::Net, "the net is missing");
  // ZONE:NET names a net where the form takes one; a point needs its node.
  const bool netOnly = p.colon && !p.slash && (mask || form == TAddrForm::Search) && !p.dot;
  if (p.colon && !p.slash && !netOnly) return refuse(TAddrPart::Node, "the node is missing");
  // Starts from the defaults, and ReadPart then overwrites the parts that the text gives. With
  // defaults 2 and 280, "5" in the Partial form becomes 2:280/5.
  uint16_t zone = DefaultZone, net = DefaultNet, node = 0, point = 0;
  if (p.colon && !ReadPart("zone", p.zone, 1, mask, zone, problem)) return refuse(TAddrPart::Zone, problem);
  if ((p.colon || p.slash) && !ReadPart("net", p.net, 1, mask, net, problem)) return refuse(TAddrPart::Net, problem);
  if (!netOnly && !ReadPart("node", p.node, 0, mask, node, problem)) return refuse(TAddrPart::Node, problem);
  if (p.dot && !ReadPart("point", p.point, 0, mask, point, problem)) return refuse(TAddrPart::Point, problem);
  // What is stored must print back whole: an address prints at most 40
  // characters, and a cut one reads back as another. A mask is kept and
  // matched as typed, so the text itself must fit.
  const std::string_view domain = p.at ? p.domain : std::string_view();
  size_t printed = t.size();
  if (!mask) {
    printed = FormatAddrLength(zone, net, node, point, domain);
    // The node is 0 here, so this takes off the two characters of "/0": 2:280 counts 7 - 2 = 5.
    if (netOnly) printed -= 1 + std::to_string(node).size();  // no "/NODE"
  }
  // The domain limit alone is not enough: 65535:65535/65535.65535 takes 23 characters and '@' one
  // more, which leaves 16 for the domain.
  if (printed > kFtnAddrTextMax) {
    const std::string reason = "it is " + std::to_string(printed) + " characters long as " +
                               (mask ? "typed" : "printed") + ", more than " + std::to_string(kFtnAddrTextMax);
    return refuse(p.at ? TAddrPart::Domain : TAddrPart::Text, p.at ? reason + " (shorten the domain)" : reason);
  }
  MakeFullAddr(TFtnAddr{zone, net, node, point}, domain, out.Addr);
  out.NodeGiven = !netOnly;
  return true;
}

bool ParseFtnAddr(std::string_view text, TFullAddr& out, std::string* why, TAddrForm form) {
  // Reads into a local first, so that a refusal leaves the caller's address alone. The reason is
  // written only on a refusal; after a success the caller's text still holds what it held before.
  TAddrReading r;
  const bool ok = ReadFtnAddr(text, form, r);
  if (ok)
    out = r.Addr;
  else if (why)
    *why = r.Why;
  return ok;
}

bool ParseFtnAddr(std::string_view text, TFtnAddr& out, std::string* why, TAddrForm form) {
  TFullAddr f{};
  if (!ParseFtnAddr(text, f, why, form)) return false;
  out = f.address;
  return true;
}

std::string FtnAddrProblem(std::string_view text, TAddrForm form) {
  TAddrReading r;
  // The answer can be ignored because Why stays empty for a good text.
  ReadFtnAddr(text, form, r);
  return r.Why;
}

std::string FtnAddrListProblem(std::string_view list, TAddrForm form) {
  // Hands the blank list to the strict reader, so that the refusal has the usual wording.
  if (TrimBlanks(list).empty()) return FtnAddrProblem(list, form);
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find(' ', at), list.size());
    // Two blanks in a row give an empty stretch, which is skipped rather than refused.
    if (end > at) {
      if (std::string why = FtnAddrProblem(list.substr(at, end - at), form); !why.empty()) return why;
    }
    at = end + 1;
  }
  return {};
}

void StrToAddr(std::string_view text, TFtnAddr& addr) { addr = StrToAddr(text); }

TFtnAddr StrToAddr(std::string_view text) {
  TFtnAddr a{};
  std::string domain;
  ParseAddr(text, a.zone, a.net, a.node, a.point, domain);
  return a;
}

void StrToFullAddr(std::string_view text, TFullAddr& addr) { addr = StrToFullAddr(text); }

TFullAddr StrToFullAddr(std::string_view text) {
  TFullAddr f{};
  // These need no initial value because ParseAddr sets all four on each of its paths.
  uint16_t z, n, nd, p;
  std::string domain;
  ParseAddr(text, z, n, nd, p, domain);
  f.address = TFtnAddr{z, n, nd, p};
  SetFullAddrDomain(f, domain);
  return f;
}

// Results gather in a local list, and out is replaced only after the last word. With no words from
// that index on, the answer is true and out becomes empty.
bool ParseAddrWords(const std::vector<std::string>& words, size_t from, TFtnAddr& prev, std::vector<TFtnAddr>& out,
                    std::string* why) {
  const TFtnAddr prevAtStart = prev;
  const uint16_t zone = DefaultZone, net = DefaultNet;
  std::vector<TFtnAddr> got;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    TFtnAddr a{};
    bool ok = false;
    if (!w.empty() && w[0] == '.') {
      if (prev.zone == 0) {
        if (why) *why = QuotedInput(w) + " is no FTN address: no address before it has that point";
      } else {
        // The point read as a whole address's, the refusal naming the word.
        const std::string whole = FormatAddr(prev.zone, prev.net, prev.node, 0, {}) + w;
        std::string reason;
        ok = ParseFtnAddr(whole, a, &reason);
        // The refusal begins with the quoted whole address; that beginning is swapped for the
        // quoted word, since only the word stands in the list.
        if (!ok && why) *why = QuotedInput(w) + reason.substr(QuotedInput(whole).size());
      }
    } else {
      ok = ParseFtnAddr(w, a, why, TAddrForm::Partial);
    }
    if (!ok) {
      prev = prevAtStart;
      DefaultZone = zone;
      DefaultNet = net;
      return false;
    }
    got.push_back(a);
    // Each address becomes the default for the next word: "2:280/464 465 5020/1" reads as
    // 2:280/464, 2:280/465 and 2:5020/1.
    prev = a;
    DefaultZone = a.zone;
    DefaultNet = a.net;
  }
  out = std::move(got);
  return true;
}

std::string FormatAddr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point, std::string_view domain) {
  std::string s = std::to_string(zone) + ':' + std::to_string(net) + '/' + std::to_string(node);
  if (point != 0) s += '.' + std::to_string(point);
  if (!domain.empty()) {
    s += '@';
    s += domain;
  }
  // Cuts silently, which may shorten the domain; ReadFtnAddr refuses such addresses before they
  // are stored.
  if (s.size() > kFtnAddrTextMax) s.resize(kFtnAddrTextMax);
  return s;
}

std::string AddrToStr(const TFtnAddr& a) {
  TFtnAddr c = a;
  // An address without zone and net counts as none and prints as an empty text. AddrToStrAll
  // prints it as "0:0/0".
  if (c.zone == 0 && c.net == 0) return {};
  return FormatAddr(c.zone, c.net, c.node, c.point, {});
}

std::string IntlKludgeText(const TFtnAddr& first, const TFtnAddr& second, bool keepPoints) {
  TFtnAddr a = first, b = second;
  if (!keepPoints) a.point = b.point = 0;
  return "\x01INTL " + AddrToStr(a) + " " + AddrToStr(b);
}

std::string AddrToStrAll(const TFtnAddr& a) {
  TFtnAddr c = a;
  return FormatAddr(c.zone, c.net, c.node, c.point, {});
}

std::string FullAddrToStr(const TFullAddr& f) {
  TFtnAddr c = f.address;
  if (c.zone == 0 && c.net == 0) return {};
  return FormatAddr(c.zone, c.net, c.node, c.point, FullAddrDomain(f));
}

void MakeFullAddr(const TFtnAddr& addr, std::string_view domain, TFullAddr& full) {
  full.address = addr;
  SetFullAddrDomain(full, domain);
}

void CopyFtnAddr(const TFtnAddr& src, TFtnAddr& dst) { dst = src; }

bool SameAddr(const TFtnAddr& a, const TFtnAddr& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

bool operator==(const TFtnAddr& a, const TFtnAddr& b) { return SameAddr(a, b); }

// Zones 1 to 6 count as one group: 2 and 5 match, 2 and 7 do not, and 7 matches only itself.
bool ZoneMatch(uint16_t zoneA, uint16_t zoneB) {
  if (zoneA == zoneB) return true;
  return zoneA >= 1 && zoneA <= 6 && zoneB >= 1 && zoneB <= 6;
}

std::string StripDomain(std::string_view text) {
  std::string_view t = Cut(text, 50);
  return std::string(t.substr(0, t.find('@')));
}

// Looks only for the presence of both characters, not for their order or for numbers around them.
bool HasZoneNet(std::string_view text) {
  return text.find(':') != std::string_view::npos && text.find('/') != std::string_view::npos;
}

bool IsValidAddr(std::string_view text) {
  // The lenient parser fills in the defaults, so with both of them set a bare node number passes.
  TFullAddr f = StrToFullAddr(text);
  TFtnAddr a = f.address;
  return a.zone != 0 && a.net != 0;
}

bool AddrMaskMatch(std::string_view addrText, std::string_view maskText) {
  // Blanks around either text are no part of it, as for the strict reader
  // that checked the mask.
  std::string a = StripDomain(TrimBlanks(addrText));
  std::string m = StripDomain(TrimBlanks(maskText));
  if (a == m || m.empty() || m == "*") return true;
  std::string um = StrUpCase(m);
  if (um == "WORLD" || um == "ALL") return true;
  if (!SameMaskPart(TakePart(a, '.', "0"), TakePart(m, '.', "0"))) return false;
  if (!SameMaskPart(TakePart(a, '/', "*"), TakePart(m, '/', "*"))) return false;
  if (!SameMaskPart(TakePart(a, ':', "*"), TakePart(m, ':', "*"))) return false;
  return SameMaskPart(a, m);
}

bool AddrInMaskList(std::string_view addrText, std::string_view maskList) {
  std::string list(maskList);
  for (;;) {
    std::string w = StrTrimBoth(StrCutWord(list, 255));
    if (w.size() > 50) w.resize(50);
    // An empty word marks the end of the list, so an empty list matches nothing.
    if (w.empty()) return false;
    if (AddrMaskMatch(addrText, w)) return true;
  }
}

bool AddrInList(const TFtnAddr& addr, std::string_view list, bool anyPoint) {
  TFtnAddr a = addr;
  std::string rest(list);
  for (;;) {
    std::string w = StrCutWord(rest, 255);
    if (w.empty()) return false;
    // Read by the lenient parser, so a short word in the list takes the thread's default zone and
    // net.
    TFtnAddr e = StrToAddr(w);
    // An entry without a point takes all points of its node: 2:280/464 covers 2:280/464.3, while
    // 2:280/464.1 covers only point 1 unless anyPoint is set.
    if (e.zone == a.zone && e.net == a.net && e.node == a.node && (e.point == 0 || anyPoint || e.point == a.point))
      return true;
  }
}

std::string AddrToBase36(const TFtnAddr& addr) {
  TFtnAddr a = addr;
  return Base36Str2(a.zone) + Base36Str2(a.net) + Base36Str2(a.node) + Base36Str2(a.point);
}

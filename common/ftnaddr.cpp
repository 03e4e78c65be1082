#include "common/ftnaddr.h"

#include "common/base36.h"

#include <algorithm>
#include <cstring>

thread_local uint16_t DefaultZone = 0;
thread_local uint16_t DefaultNet = 0;

namespace {

std::string_view Cut(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// Takes the part after the first Sep off Text (at most 6 characters) and removes the
// separator with the 5 characters after it; Missing when Text has no Sep.
std::string TakePart(std::string& text, char sep, const char* missing) {
  size_t p = text.find(sep);
  if (p == std::string::npos) return missing;
  std::string part = text.substr(p + 1, 6);
  text.erase(p, 6);
  return part;
}

}  // namespace

std::string FullAddrDomain(const TFullAddr& a) { return a.domain.str(); }

void SetFullAddrDomain(TFullAddr& a, std::string_view domain) { a.domain.assign(domain); }

void ParseAddr(std::string_view text, uint16_t& zone, uint16_t& net, uint16_t& node, uint16_t& point,
               std::string& domain) {
  std::string trimmed = StrTrimBoth(Cut(text, 80));
  std::string_view t = Cut(trimmed, 80);
  point = 0;
  domain.clear();
  if (t.empty() || t.substr(0, 3) == "mid") {
    zone = net = node = 0;
    return;
  }
  zone = DefaultZone;
  net = DefaultNet;
  node = StrToWord(t);
  if (size_t at = t.find('@'); at != std::string_view::npos) {
    std::string_view d = Cut(t.substr(at + 1), kFtnDomainMax);
    domain = std::string(d.substr(0, d.find(' ')));
    t = t.substr(0, at);
  }
  if (size_t dot = t.find('.'); dot != std::string_view::npos) {
    point = StrToWord(t.substr(dot + 1));
    t = t.substr(0, dot);
  }
  bool slash = false;
  if (size_t sl = t.find('/'); sl != std::string_view::npos) {
    node = StrToWord(t.substr(sl + 1));
    t = t.substr(0, sl);
    slash = true;
  }
  if (size_t colon = t.find(':'); colon != std::string_view::npos) {
    zone = StrToWord(t.substr(0, colon));
    net = StrToWord(t.substr(colon + 1));
  } else if (slash) {
    net = StrToWord(t);
  }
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
  uint16_t z, n, nd, p;
  std::string domain;
  ParseAddr(text, z, n, nd, p, domain);
  f.address = TFtnAddr{z, n, nd, p};
  SetFullAddrDomain(f, domain);
  return f;
}

std::string FormatAddr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point, std::string_view domain) {
  std::string s = std::to_string(zone) + ':' + std::to_string(net) + '/' + std::to_string(node);
  if (point != 0) s += '.' + std::to_string(point);
  if (!domain.empty()) {
    s += '@';
    s += domain;
  }
  if (s.size() > kFtnAddrTextMax) s.resize(kFtnAddrTextMax);
  return s;
}

std::string AddrToStr(const TFtnAddr& a) {
  TFtnAddr c = a;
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

bool ZoneMatch(uint16_t zoneA, uint16_t zoneB) {
  if (zoneA == zoneB) return true;
  return zoneA >= 1 && zoneA <= 6 && zoneB >= 1 && zoneB <= 6;
}

std::string StripDomain(std::string_view text) {
  std::string_view t = Cut(text, 50);
  return std::string(t.substr(0, t.find('@')));
}

bool HasZoneNet(std::string_view text) {
  return text.find(':') != std::string_view::npos && text.find('/') != std::string_view::npos;
}

bool IsValidAddr(std::string_view text) {
  TFullAddr f = StrToFullAddr(text);
  TFtnAddr a = f.address;
  return a.zone != 0 && a.net != 0;
}

bool AddrMaskMatch(std::string_view addrText, std::string_view maskText) {
  std::string a = StripDomain(addrText);
  std::string m = StripDomain(maskText);
  if (a == m || m.empty() || m == "*") return true;
  std::string um = StrUpCase(m);
  if (um == "WORLD" || um == "ALL") return true;
  auto same = [](const std::string& x, const std::string& y) { return x == y || x == "*" || y == "*"; };
  if (!same(TakePart(a, '.', "0"), TakePart(m, '.', "0"))) return false;
  if (!same(TakePart(a, '/', "*"), TakePart(m, '/', "*"))) return false;
  if (!same(TakePart(a, ':', "*"), TakePart(m, ':', "*"))) return false;
  return same(a, m);
}

bool AddrInMaskList(std::string_view addrText, std::string_view maskList) {
  std::string list(maskList);
  for (;;) {
    std::string w = StrTrimBoth(StrCutWord(list, 255));
    if (w.size() > 50) w.resize(50);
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
    TFtnAddr e = StrToAddr(w);
    if (e.zone == a.zone && e.net == a.net && e.node == a.node && (e.point == 0 || anyPoint || e.point == a.point))
      return true;
  }
}

std::string AddrToBase36(const TFtnAddr& addr) {
  TFtnAddr a = addr;
  return Base36Str2(a.zone) + Base36Str2(a.net) + Base36Str2(a.node) + Base36Str2(a.point);
}

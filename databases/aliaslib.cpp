/*
 * Answers questions about the system's own addresses: by number, by zone and domain, by address
 * mask, or as a list for a session. Every lookup loads the whole alias file through ReadAliases
 * and scans it in file order, so the first matching record wins and record order matters. No state
 * is kept between calls, so a changed file shows at the next call.
 */
#include "databases/aliaslib.h"

#include <cstring>
#include <vector>

#include "common/cfgio.h"
#include "common/cfglib.h"

namespace {

constexpr size_t kAddrTextMax = 50;
constexpr size_t kListMax = 255;
constexpr size_t kSessionListMax = 252;

// The records of KZALIAS.DAT; a missing or unreadable file is an empty list.
std::vector<TAliasRec> ReadAliases() {
  std::vector<unsigned char> bytes;
  std::string why;
  std::vector<TAliasRec> recs;
  if (!cfgio::ReadWholeFile(SystemDir() + "KZALIAS.DAT", bytes, why)) return recs;
  // The division drops an incomplete record at the end: 250 bytes give 2 records of 120, and the
  // last 10 bytes are ignored.
  recs.resize(bytes.size() / sizeof(TAliasRec));
  if (!recs.empty()) std::memcpy(static_cast<void*>(recs.data()), bytes.data(), recs.size() * sizeof(TAliasRec));
  return recs;
}

std::string AddrText(const TFullAddr& a) { return FullAddrToStr(a).substr(0, kAddrTextMax); }

std::string TrimTrailingBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

bool ReadAliasRec(uint16_t number, TAliasRec& rec) {
  if (number == 0 || number == kAkaNone) return false;
  for (const auto& r : ReadAliases()) {
    // rec is overwritten by each record scanned, so after false it may hold a record that does not
    // match. Callers must go by the result.
    rec = r;
    if (r.Deleted == 0 && r.AkaNumber == number) return true;
  }
  return false;
}

std::string AliasAddrText(uint16_t number) {
  TAliasRec rec;
  return ReadAliasRec(number, rec) ? FullAddrToStr(rec.Addr) : std::string();
}

bool AliasAddr(uint16_t number, TFtnAddr& addr) {
  TAliasRec rec;
  if (ReadAliasRec(number, rec)) {
    addr = rec.Addr.address;
    return true;
  }
  addr = TFtnAddr{0, 0, 0, 0};
  return false;
}

uint16_t GetAkaNumber(std::string_view addrText) {
  if (addrText.empty()) return kAkaNone;
  for (const auto& r : ReadAliases())
    if (AddrMaskMatch(FullAddrToStr(r.Addr), addrText)) return r.AkaNumber;
  return kAkaNone;
}

bool FindAkaForZone(uint16_t zone, std::string_view domain, TAliasRec& rec) {
  for (const auto& r : ReadAliases()) {
    if (r.Deleted != 0 || r.Addr.address.zone != zone) continue;
    // An empty domain accepts any record of the zone; otherwise the domain must be equal character
    // for character.
    if (!domain.empty() && r.Addr.domain.view() != domain) continue;
    rec = r;
    return true;
  }
  return false;
}

uint16_t AkaNumberForZone(uint16_t zone, std::string_view domain) {
  TAliasRec rec;
  return FindAkaForZone(zone, domain, rec) ? rec.AkaNumber : kAkaNone;
}

std::string AkaAddressList() {
  std::string list;
  for (const auto& r : ReadAliases()) {
    if (r.Deleted != 0) continue;
    std::string text = AddrText(r.Addr);
    // The blank added after each address is not counted, because the last one is trimmed: 240
    // characters plus an address of 15 still fit. The first address that does not fit ends the
    // list, even if a later one is shorter.
    if (list.size() + text.size() > kListMax) break;
    list += text + " ";
  }
  return TrimTrailingBlanks(list);
}

void BuildAkaList(std::string_view remoteAddr, TFullAddr& mainAddr, std::string& list, size_t maxLen) {
  list.clear();
  TFullAddr remote = StrToFullAddr(remoteAddr);
  // mainAddr may be replaced in the loop, so the zone comparison and the text put in front of the
  // list use this copy of the original.
  const TFullAddr main = mainAddr;
  const std::string mainText = AddrText(main);
  // used reserves room for the main address and its blank, although the list does not hold them
  // yet.
  size_t used = mainText.size() + 1;
  bool chosen = false;
  const bool sameZone = main.address.zone == remote.address.zone;
  for (const auto& r : ReadAliases()) {
    if (r.Deleted != 0 || r.NotPresented != 0) continue;
    std::string text = AddrText(r.Addr);
    if (!sameZone && !chosen && r.Addr.address.zone == remote.address.zone) {
      if (!remote.domain.empty() && r.Addr.domain.view() != remote.domain.view()) continue;
      // The first fitting record becomes the address to present and is not listed itself; the
      // original main address goes to the head of the list instead.
      mainAddr = r.Addr;
      used += text.size() + 1;
      chosen = true;
      continue;
    }
    // The test of used comes first because the subtraction is unsigned and would wrap. With used
    // at 20, list and text may reach 232 together.
    if (used > kSessionListMax || list.size() + text.size() > kSessionListMax - used) break;
    list += text + " ";
  }
  if (chosen) list = mainText + " " + list;
  list = TrimTrailingBlanks(list);
  if (list.size() > maxLen) list = TrimTrailingBlanks(list.substr(0, maxLen));
}

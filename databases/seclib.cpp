/*
 * Decides whether one level-and-flags record satisfies another, and translates between level
 * numbers and the operator's labels. Each label lookup loads KZDSECV.DAT anew through ReadValues
 * and scans it in file order, so no state is kept between calls.
 */
#include "databases/seclib.h"

#include <cstring>
#include <vector>

#include "common/cfgio.h"
#include "common/cfglib.h"

namespace {

// The records of KZDSECV.DAT; a missing or unreadable file is an empty list.
std::vector<TSecValueRec> ReadValues() {
  std::vector<unsigned char> bytes;
  std::string why;
  std::vector<TSecValueRec> recs;
  if (!cfgio::ReadWholeFile(SystemDir() + "KZDSECV.DAT", bytes, why)) return recs;
  // The division drops an incomplete record at the end: 160 bytes give 2 records, and the last 6
  // bytes are ignored.
  recs.resize(bytes.size() / sizeof(TSecValueRec));
  if (!recs.empty()) std::memcpy(static_cast<void*>(recs.data()), bytes.data(), recs.size() * sizeof(TSecValueRec));
  return recs;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool SecurityAllows(const TSecurityRec& have, const TSecurityRec& need) {
  uint16_t haveLevel = have.Level, needLevel = need.Level;
  uint32_t haveFlags = have.Flags, needFlags = need.Flags;
  // Every needed bit must be present: need 5 against have 4 leaves 4, which differs from 5, so
  // access is refused.
  return haveLevel >= needLevel && (haveFlags & needFlags) == needFlags;
}

uint16_t SecLevelOfLabel(std::string_view label) {
  for (const auto& r : ReadValues())
    if (EqualNoCase(r.Label.view(), label)) return r.Level;
  return 0;
}

std::string SecLabelAtLevel(uint16_t level) {
  std::string label;
  // The scan runs on after a match, so the result is the highest fitting level only while the file
  // is sorted by level.
  for (const auto& r : ReadValues())
    if (r.Level <= level) label = r.Label.str();
  return label;
}

std::string SecLabelOfLevel(uint16_t level) {
  std::string label;
  for (const auto& r : ReadValues())
    if (r.Level == level) label = r.Label.str();
  return label;
}

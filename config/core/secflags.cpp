/*
 * Reads the flag labels, makes the item texts from them and converts a flag set between its 32-bit
 * value and an array of checks. Load touches only the texts and SetValue only the checks, so their
 * order is free. Defined and CheckDefined judge by the texts and need Load first.
 */
#include "config/core/secflags.h"

#include <algorithm>

#include "common/strlib.h"
#include "config/core/cfgfile.h"

char SecFlagChar(int bit) { return bit < 26 ? char('A' + bit) : char('1' + (bit - 26)); }

// With flags 6 and chosen 3, Equal gives 3, Add gives 7 and Subtract gives 4.
uint32_t ApplyFlagsChange(uint32_t flags, uint32_t chosen, int mode) {
  switch (mode) {
    case kFlagsEqual: return chosen;
    case kFlagsAdd: return flags | chosen;
    case kFlagsSubtract: return flags & ~chosen;
    default: return flags;
  }
}

size_t ReadSecFlagLabels(const std::string& systemDir, std::array<std::string, kSecFlagCount>& labels) {
  labels = {};
  const TRecordLoad<TSecFlagLabelRec> file = LoadRecordFile<TSecFlagLabelRec>(systemDir + kSecFlagFile);
  if (file.State != TRecordFileState::Loaded) return 0;
  // Records past the last flag are ignored.
  const size_t n = std::min(file.Records.size(), labels.size());
  for (size_t i = 0; i < n; ++i) labels[i] = file.Records[i].Label.str();
  return n;
}

void SecurityFlagsModel::Load(const std::string& systemDir) {
  std::array<std::string, kSecFlagCount> labels;
  const size_t records = ReadSecFlagLabels(systemDir, labels);
  for (size_t i = 0; i < size_t(kSecFlagCount); ++i) {
    std::string text(1, SecFlagChar(int(i)));
    if (i < records) text += " " + labels[i];
    if (text.size() > kItemLength) text.resize(kItemLength);
    items_[i] = text;
  }
}

// A record with an empty label makes the text "A ", which trims to one character and so does not
// count as defined.
bool SecurityFlagsModel::Defined(int bit) const { return StrTrimBoth(items_[size_t(bit)]).size() > 1; }

void SecurityFlagsModel::SetValue(uint32_t flags) {
  for (int i = 0; i < kSecFlagCount; ++i) checked_[size_t(i)] = (flags >> i) & 1u;
}

uint32_t SecurityFlagsModel::Value() const {
  uint32_t v = 0;
  // The unsigned 1 keeps the shift into bit 31 well defined.
  for (int i = 0; i < kSecFlagCount; ++i)
    if (checked_[size_t(i)]) v |= 1u << i;
  return v;
}

void SecurityFlagsModel::CheckAll(bool on) { checked_.fill(on); }

void SecurityFlagsModel::CheckDefined(bool on) {
  for (int i = 0; i < kSecFlagCount; ++i)
    if (Defined(i)) checked_[size_t(i)] = on;
}

std::array<std::string, kSecFlagCount> SecurityFlagsModel::FilterItems(const std::string& systemDir) {
  std::array<std::string, kSecFlagCount> labels, items;
  ReadSecFlagLabels(systemDir, labels);
  for (int i = 0; i < kSecFlagCount; ++i) items[size_t(i)] = std::string(1, SecFlagChar(i)) + ": " + labels[size_t(i)];
  return items;
}

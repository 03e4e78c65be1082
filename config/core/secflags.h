// secflags: the 32 security flags as the configuration program shows and
// changes them. A flag set is a 32-bit value, bit 0 "A" ... bit 25 "Z", bits 26
// to 31 "1" to "6"; KZDSECF.DAT (system directory) names each flag.
//
// SecurityFlagsModel is what the security flags picker (TSecurityFlagsForm)
// decides: its 32 item texts, which flags count as defined, the checked set as
// a value. ApplyFlagsChange is the one rule every global change of the program
// applies to a record's flags (nodes, echoes).
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "databases/seclib.h"

// The character of a flag: "A".."Z" for bits 0..25, "1".."6" for 26..31.
char SecFlagChar(int bit);

// The change modes of a global change ("Equal", "Add", "Subtract").
enum TFlagsChangeMode : int { kFlagsEqual = 0, kFlagsAdd = 1, kFlagsSubtract = 2 };

// Equal: the chosen set; Add: flags OR chosen; Subtract: flags without the
// chosen bits; any other mode: flags unchanged.
uint32_t ApplyFlagsChange(uint32_t flags, uint32_t chosen, int mode);

// The flag labels of KZDSECF.DAT in bit order; a file shorter than 32 records
// (or none) leaves the missing labels empty. The number of records read (0
// when there is no file or it cannot be read).
size_t ReadSecFlagLabels(const std::string& systemDir, std::array<std::string, kSecFlagCount>& labels);

class SecurityFlagsModel {
 public:
  static constexpr size_t kItemLength = 22;

  // The item texts from systemDir's KZDSECF.DAT: the flag's character, a blank
  // and its label, cut to 22 characters; without the file, or past its end,
  // the bare character.
  void Load(const std::string& systemDir);

  const std::array<std::string, kSecFlagCount>& Items() const { return items_; }
  // A flag whose item text, trimmed, is longer than its character.
  bool Defined(int bit) const;

  void SetValue(uint32_t flags);
  uint32_t Value() const;
  bool Checked(int bit) const { return checked_[size_t(bit)]; }
  void SetChecked(int bit, bool on) { checked_[size_t(bit)] = on; }
  void Toggle(int bit) { checked_[size_t(bit)] = !checked_[size_t(bit)]; }
  // "Select &All" / "Unselect &All" (every flag) and "Select All &Defines" /
  // "Unselect all &Defines" (the defined ones only).
  void CheckAll(bool on);
  void CheckDefined(bool on);

  // The node manager's filter list: "A: " + label ... "6: " + label.
  static std::array<std::string, kSecFlagCount> FilterItems(const std::string& systemDir);

 private:
  std::array<std::string, kSecFlagCount> items_;
  std::array<bool, kSecFlagCount> checked_{};
};

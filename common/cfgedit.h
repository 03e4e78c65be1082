// cfgedit: the fields of the main configuration record by name, as text, for
// the operator's tools (kzcfg get/set). Names are those of TKZConfig's
// declaration, found without regard to case. A value is checked before anything changes:
// switches take 0 or 1, numbers must be whole numbers within their field, the
// primary address must be a valid FTN address, texts must fit their field
// (never cut), and the bytes no program here interprets are not set by name.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/cfglib.h"

// Reads the record, lets CHANGE alter it and writes it back, all under the
// file's one lock, so that no other writer's change between the read and the
// write is lost. Nothing is written when CHANGE answers false (its reason in
// *why) or the file is not a whole record; an older record is upgraded first.
bool UpdateConfigFile(const std::string& fileName, const std::function<bool(TKZConfig&, std::string*)>& change,
                      std::string* why = nullptr);

// One editable spot: a field of kConfigFields.
struct TConfigFieldRef {
  const ConfigFieldInfo* Info = nullptr;
};

// Finds NAME ("MainAddr", "zmodem8k"); false with *why set.
bool FindConfigField(std::string_view name, TConfigFieldRef& ref, std::string* why = nullptr);

// The field's value as text: numbers in decimal, addresses as "2:280/5555"
// (with "@domain" when one is set), texts as stored, a switch as 0 or 1,
// other bytes in hex.
std::string ConfigFieldText(const TKZConfig& cfg, const TConfigFieldRef& ref);

// Checks TEXT for the field and stores it in CFG; false (CFG unchanged, *why
// set) when the value does not suit the field or the field is not set by name.
bool SetConfigFieldText(TKZConfig& cfg, const TConfigFieldRef& ref, std::string_view text, std::string* why = nullptr);

// The value checks on their own, for settings kept outside the record: a
// switch ("0", "1", "no", "yes", "off", "on", "false", "true", any case) and a
// whole number within LO..HI (decimal, or hexadecimal after '$' or "0x"),
// with "'%s' is not a valid integer value" for text that is no number.
bool ParseConfigSwitch(std::string_view text, uint8_t& out);
bool ParseConfigNumber(std::string_view text, int64_t lo, int64_t hi, int64_t& out, std::string* why = nullptr);

// What a field holds, for help texts ("switch 0/1", "number 0..65535",
// "text of up to 50 characters", "FTN address", "kept as read").
std::string ConfigFieldKind(const TConfigFieldRef& ref);

// setupfields: how the setup dialogs read what was typed into their fields:
// numbers (strict, or with the default a dialog gives for "no number"), the
// messages for a refused number, time or date, and addresses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ftnaddr.h"

// Blanks around the text are ignored; an optional sign, then decimal digits
// and nothing else, within [lo, hi]. False (value untouched) otherwise.
bool ParseFieldInt(const std::string& text, int64_t lo, int64_t hi, int64_t& value);
// The number, or def when the text is no number within [lo, hi].
int64_t FieldIntOrDefault(const std::string& text, int64_t lo, int64_t hi, int64_t def);

// "'%s' is not a valid integer value" (and the time and date forms).
std::string NotValidIntegerText(const std::string& text);
std::string NotValidTimeText(const std::string& text);
std::string NotValidDateText(const std::string& text);

// An address typed into a setup window is read by the strict form of the one
// address parser (ZONE:NET/NODE[.POINT][@DOMAIN], each number within its
// range; FtnAddrProblem says what it refuses).
bool ValidFtnAddress(const std::string& text);
// The address of a text FtnAddressProblem accepts; all zero otherwise.
TFullAddr FieldFullAddress(const std::string& text);
TFtnAddr FieldAddress(const std::string& text);
// A window's own message for a refused address with the parser's reason on
// the line below it.
std::string AddressRefusalText(const std::string& message, const std::string& text);
// A window's message for a refused address mask (routing rules, group addresses).
inline constexpr const char* kBadAddressMask =
    "Error with FTN address specification. Format is ZONE:NET/NODE, a part may be *; or WORLD";
// The same for a field of wildcard masks (one, or a blank-separated list where
// the field is matched as one); empty when every mask is good.
std::string MaskRefusalText(const std::string& message, const std::string& text, bool list);

// "Error (%d) Reading %s": a data file that exists but cannot be read. The
// window then leaves that file alone when it closes with OK.
std::string ReadErrorText(uint32_t error, const std::string& path);
// A data file whose last record is not whole (a write cut short): the whole
// records are shown, and the operator is told that OK leaves the rest out.
std::string PartialRecordText(const std::string& path, size_t bytes);

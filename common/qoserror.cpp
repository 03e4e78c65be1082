/*
 * Sorts codes by range: the host's own codes index a name table, and the rest go to the platform's
 * message text, with a numbered fallback when that is empty. The overloads with an output
 * parameter assign the result of the returning form.
 */
#include "common/qoserror.h"

#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

// Indexed by code - 0x20000000; entry 0 is no host code.
constexpr const char* kHostErrorNames[37] = {
    nullptr,
    "UNSUPPORTED_VERSION",
    "CONTEXT_NOT_INITIALIZED",
    "INVALID_NODE_NUMBER",
    "USER_NOT_FOUND",
    "INCORRECT_PASSWORD",
    "USER_NOT_LOGGED_IN",
    "INVALID_INDEX",
    "INVALID_OBJECT_ID",
    "GROUP_ALREADY_EXISTS",
    "GROUP_NOT_FOUND",
    "OBSELETE",
    "OBJECTID_ALREADY_EXISTS",
    "NAME_NOT_FOUND",
    "NAME_ALREADY_EXISTS",
    "ALREADY_LOGGED_IN",
    "ITEM_NOT_FOUND",
    "ITEM_REQUIRES_NAME",
    "ITEM_ALREADY_EXISTS",
    "ITEM_NAME_DIFFERENT",
    "RECORD_NOT_FOUND",
    "ACCESS_DENIED",
    "NODE_ALREADY_IN_USE",
    "USER_ALREADY_LOGGED_IN",
    "INVALID_CONNECTION_ID",
    "INVALID_CONFERENCE",
    "INVALID_CONFERENCEGROUP",
    "INVALID_FILEAREA",
    "INVALID_FILEGROUP",
    "DUPLICATE_RECORD",
    "NO ACTION TAKEN",
    "ACCOUNT LOCKED OUT",
    "FILE_SEARCH_SYNTAX",
    "REQUEST_NOT_ADDED",
    "MULTIPLE_CONTEXT_REFERENCES",
    "CONTEXT_ALREADY_INITIALIZED",
    "NO_NODES_AVAILABLE",
};

}  // namespace

std::string Win32ErrorText(uint32_t code) {
  std::string text = plat::WinErrorText(code);
  if (text.empty()) text = "Unknown Win32 Error (" + std::to_string(code) + ")";
  // Comes after the lookup, so a last error changed while fetching the text is overwritten with
  // the code again.
  plat::SetLastError(code);
  return text;
}

void Win32ErrorText(uint32_t code, std::string& text) { text = Win32ErrorText(code); }

std::string HostErrorText(uint32_t code) {
  // 0x20000005 gives index 5, INCORRECT_PASSWORD. The lower bound keeps out the null entry 0, from
  // which no std::string can be built.
  if (code >= kHostErrorFirst && code <= kHostErrorLast) return kHostErrorNames[code - kHostErrorBase];
  std::string text = Win32ErrorText(code);
  if (text.size() > 255) text.resize(255);
  return text;
}

void HostErrorText(uint32_t code, std::string& text) { text = HostErrorText(code); }

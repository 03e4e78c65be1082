/*
 * Turns text typed into setup fields into numbers and FTN addresses, and builds the messages shown
 * when such text is refused. Numbers pass through ParseFieldInt, which hands out a value after the
 * range check. Addresses go to the parser in ftnaddr, whose reason is put under the caller's
 * message. The functions share no state.
 */
#include "config/core/setupfields.h"

#include "common/ftnaddr.h"

namespace {

// Strips spaces, not tabs, so a tab in a number field makes ParseFieldInt refuse it.
std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

bool ParseFieldInt(const std::string& text, int64_t lo, int64_t hi, int64_t& value) {
  const std::string t = Trimmed(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  // Catches a blank text as well as a lone sign; without it "-" would read as 0.
  if (i == t.size()) return false;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
    // Tested after each digit, so v is at most 2^40 when multiplied by ten and int64_t cannot
    // overflow. Larger magnitudes are refused whatever hi allows.
    if (v > (int64_t{1} << 40)) return false;
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  value = v;
  return true;
}

int64_t FieldIntOrDefault(const std::string& text, int64_t lo, int64_t hi, int64_t def) {
  int64_t v = def;
  return ParseFieldInt(text, lo, hi, v) ? v : def;
}

std::string NotValidIntegerText(const std::string& text) { return "'" + text + "' is not a valid integer value"; }
std::string NotValidTimeText(const std::string& text) { return "'" + text + "' is not a valid time"; }
std::string NotValidDateText(const std::string& text) { return "'" + text + "' is not a valid date"; }

bool ValidFtnAddress(const std::string& text) { return FtnAddrProblem(text).empty(); }

TFullAddr FieldFullAddress(const std::string& text) {
  TFullAddr a{};
  // Returns a fresh zero address on failure, so nothing the parser may have left in a gets out.
  return ParseFtnAddr(text, a) ? a : TFullAddr{};
}

TFtnAddr FieldAddress(const std::string& text) {
  const TFullAddr a = FieldFullAddress(text);
  return a.address;
}

std::string AddressRefusalText(const std::string& message, const std::string& text) {
  const std::string why = FtnAddrProblem(text);
  return why.empty() ? message : message + "\n" + why;
}

std::string MaskRefusalText(const std::string& message, const std::string& text, bool list) {
  const std::string why = list ? FtnAddrListProblem(text, TAddrForm::Mask) : FtnAddrProblem(text, TAddrForm::Mask);
  // Empty means accepted here, whereas AddressRefusalText answers the bare message when the parser
  // finds no problem.
  return why.empty() ? std::string() : message + "\n" + why;
}

std::string ReadErrorText(uint32_t error, const std::string& path) {
  return "Error (" + std::to_string(error) + ") Reading " + path;
}

std::string PartialRecordText(const std::string& path, size_t bytes) {
  return path + ": the last " + std::to_string(bytes) +
         " bytes are no whole record; they are not shown and OK leaves them out";
}

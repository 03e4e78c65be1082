/*
 * Decides whether a tag, a passthru directory or a conference word from outside may be used, and
 * words the reason when not. The tag and path checks return that reason, empty when the value
 * passes; ParseEchoNumber returns a bool and fills why if given. None keeps state, so callers may
 * run them in any order.
 */
#include "databases/echotag.h"

#include "common/strlib.h"

std::string EchoTagProblem(std::string_view tag) {
  if (tag.empty()) return "the echo tag is empty";
  const std::string shown = "echo tag " + QuotedInput(tag);
  if (tag.size() > kEchoTagMax)
    return shown + " is " + std::to_string(tag.size()) + " characters; the field holds " +
           std::to_string(kEchoTagMax);
  for (char c : tag) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126 || c == '/' || c == '\\')
      return shown + " holds " + QuotedInput(std::string_view(&c, 1)) +
             " (a tag is printable characters without blanks, '/' or '\\')";
  }
  if (tag == "." || tag == "..") return shown + " names a directory";
  return {};
}

std::string EchoPathProblem(std::string_view path, std::size_t capacity) {
  const std::string shown = "passthru directory " + QuotedInput(path);
  if (path.size() > capacity)
    return shown + " is " + std::to_string(path.size()) + " characters; the field holds " + std::to_string(capacity);
  // Bytes above 127 pass here, unlike in a tag; without the cast a signed char would turn them
  // negative and refuse them.
  for (char c : path)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return shown + " holds the control byte " + QuotedInput(std::string_view(&c, 1));
  // Parts between separators; ".." leads out of the directory named.
  size_t start = 0;
  // Only a whole part counts: "A/..B" has the parts "A" and "..B" and passes, while "A/.." is
  // refused. The last part sets start to size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return shown + " leads out of its directory with '..'";
    start = end + 1;
  }
  return {};
}

bool ParseEchoNumber(std::string_view word, uint16_t& number, std::string* why) {
  const char first = word.empty() ? '\0' : word[0];
  const bool numeric = (first >= '0' && first <= '9') || first == '$' || first == '-' || first == '+';
  if (!numeric) {
    for (char c : word) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 33 || b > 126) {
        if (why) *why = "conference " + QuotedInput(word) + " is not a number";
        return false;
      }
    }
    number = 0;
    return true;
  }
  const bool hex = first == '$';
  const bool negative = first == '-';
  const std::string_view digits = hex || negative ? word.substr(1) : word;
  uint64_t v = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) ok = false;
    // Adding stops once v exceeds 65535, so no length of digits can overflow it: "7000012" stops
    // at 70000. The loop still runs on, so a bad character later makes the word "not a number"
    // rather than out of range.
    if (ok && v <= 65535) v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (!ok) {
    if (why) *why = "conference " + QuotedInput(word) + " is not a number";
    return false;
  }
  if (negative || v > 65534) {
    if (why) *why = "conference " + QuotedInput(word) + " is outside 0..65534";
    return false;
  }
  number = static_cast<uint16_t>(v);
  return true;
}

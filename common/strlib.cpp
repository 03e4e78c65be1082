/*
 * Text helpers that mostly take a view and return a new string, leaving the input as it was; the
 * two cutting calls instead shorten the caller's string, so they can be repeated until it is
 * empty. Numbers are written through PadNumber and Hex and read through ReadNumber, which share
 * one set of rules across the typed wrappers. Replacements refuse to grow a text past the
 * short-string limit, except in the variants ending in L. "Blank" means the space character here,
 * not tabs.
 */
#include "common/strlib.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The trimming views point into the caller's text and copy nothing, so they must not outlive it.
std::string_view TrimLeadView(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string_view TrimTrailView(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string_view TrimBothView(std::string_view s) { return TrimLeadView(TrimTrailView(s)); }

// Decimal digits of a value into the end of buf; returns the start.
char* FormatDecimal(int64_t value, char* end) {
  const bool negative = value < 0;
  // Adding 1 before the negation keeps the smallest int64 from overflowing: -5 becomes 4, then 5.
  uint64_t u = negative ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  char* p = end;
  // Runs at least once, so 0 gives "0" and not an empty text.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  return p;
}

// A positive width aligns right, a negative one left: 42 gives "   42" at width 5 and "42   " at
// -5. A number wider than the field is returned whole.
std::string PadNumber(int64_t value, int width) {
  // The longest int64 takes 20 characters with its sign.
  char buf[24];
  char* end = buf + sizeof buf;
  char* start = FormatDecimal(value, end);
  const std::size_t len = static_cast<std::size_t>(end - start);
  // Widened before negating, since the smallest int has no positive counterpart in 32 bits.
  const std::size_t w = width < 0 ? static_cast<std::size_t>(-static_cast<int64_t>(width))
                                  : static_cast<std::size_t>(width);
  if (w <= len) return std::string(start, len);
  std::string out(w, ' ');
  if (width > 0)
    std::memcpy(out.data() + (w - len), start, len);
  else
    std::memcpy(out.data(), start, len);
  return out;
}

// Fills from the right, one hexadecimal digit for each 4 bits: 0x1F in 2 digits stores 'F', then
// '1'. Bits beyond the requested digits are dropped.
std::string Hex(uint32_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

// The number reader: [blanks][sign](digits | '$' hexdigits), nothing after.
// Returns false for any other text and for a value outside 32 bits (decimal:
// the int32 range; hexadecimal: up to 8 digits, read as a bit pattern).
bool ReadNumber(std::string_view s, int32_t& out) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Blanks or a sign alone are not a number.
  if (i >= s.size()) return false;
  if (s[i] == '$') {
    ++i;
    if (i >= s.size()) return false;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else
        return false;
      v = v * 16 + static_cast<uint64_t>(d);
      // Checked after every digit, so v cannot overflow its 64 bits however long the text is. The
      // limit is on the value, so leading zeros do no harm.
      if (v > 0xFFFFFFFFull) return false;
    }
    // The sign is applied modulo 2^32: "-$1" becomes 0xFFFFFFFF and reads as -1, the same as
    // "$FFFFFFFF".
    const uint32_t bits = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    out = static_cast<int32_t>(bits);
    return true;
  }
  uint64_t v = 0;
  const std::size_t first = i;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Lets 2147483648 through because "-2147483648" is valid; the same digits without a minus are
    // refused after the loop.
    if (v > 0x80000000ull) return false;
  }
  if (i == first) return false;
  if (!negative && v > 0x7FFFFFFFull) return false;
  // Negated in 64 bits, where 2147483648 still has a positive form.
  out = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  return true;
}

// Swaps patLen characters at pos for repl. A result longer than limit is refused as a whole, and
// the text comes back unchanged rather than cut.
std::string ReplaceAt(std::string_view s, std::size_t pos, std::size_t patLen, std::string_view repl,
                      std::size_t limit = kMaxShortStr) {
  // Must come before the size arithmetic: a match at pos proves that patLen fits in s, so the
  // unsigned subtraction below cannot wrap.
  if (pos == std::string_view::npos) return std::string(s);
  if (s.size() - patLen + repl.size() > limit) return std::string(s);
  std::string out;
  out.reserve(s.size() - patLen + repl.size());
  out.append(s.substr(0, pos)).append(repl).append(s.substr(pos + patLen));
  return out;
}

std::size_t LastSep(std::string_view path) {
  // i runs one above the index it tests, so the unsigned counter can stop at 0.
  for (std::size_t i = path.size(); i > 0; --i)
    if (IsPathSep(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

// Expands the first '*' of a mask part: the text before it followed by '?' up to
// the part's full width.
void ExpandStar(std::string& out, std::string_view part, std::size_t width) {
  const std::size_t star = part.find('*');
  if (star == std::string_view::npos) {
    out.append(part);
    return;
  }
  out.append(part.substr(0, star));
  if (width > star) out.append(width - star, '?');
}

}  // namespace

// --- padding, trimming, case ---------------------------------------------------

std::string StrOfChar(char ch, int len) {
  return len > 0 ? std::string(static_cast<std::size_t>(len), ch) : std::string();
}

std::string StrPadCh(std::string_view s, char ch, int width) {
  std::string out(s);
  if (width > 0 && s.size() < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - s.size(), ch);
  return out;
}

std::string StrPad(std::string_view s, int width) { return StrPadCh(s, ' ', width); }

std::string StrPadLeftCh(std::string_view s, char ch, int width) {
  // The width is tested for sign first, since a negative one cast to size_t would look huge.
  if (width <= 0 || s.size() >= static_cast<std::size_t>(width)) return std::string(s);
  std::string out(static_cast<std::size_t>(width) - s.size(), ch);
  out.append(s);
  return out;
}

std::string StrCenterCh(std::string_view s, char ch, int width) {
  if (width <= 0 || s.size() >= static_cast<std::size_t>(width)) return std::string(s);
  // An odd remainder goes to the right: "abc" in 8 columns has 5 to fill, 2 before and 3 after.
  const std::size_t fill = static_cast<std::size_t>(width) - s.size();
  std::string out(fill / 2, ch);
  out.append(s);
  out.append(fill - fill / 2, ch);
  return out;
}

std::string StrCenter(std::string_view s, int width) { return StrCenterCh(s, ' ', width); }

std::string StrTrimLead(std::string_view s) { return std::string(TrimLeadView(s)); }
std::string StrTrimTrail(std::string_view s) { return std::string(TrimTrailView(s)); }
std::string StrTrimBoth(std::string_view s) { return std::string(TrimBothView(s)); }

// Makes input fit to show in a message: bytes outside printable ASCII appear as \x and two
// hexadecimal digits, a line feed as \x0A. The limit counts input bytes, so the result can be
// longer than max.
std::string QuotedInput(std::string_view s, std::size_t max) {
  std::string out = "'";
  std::size_t shown = 0;
  for (char c : s) {
    // Tested before a further byte is added, so a text of exactly max bytes gets no dots.
    if (shown == max) {
      out += "...";
      break;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) {
      out += "\\x";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 15];
    } else {
      out += c;
    }
    ++shown;
  }
  return out + "'";
}

std::string StrUpCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = CharUpCase(c);
  return out;
}

std::string StrLoCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = CharLoCase(c);
  return out;
}

std::string StrProperCase(std::string_view s) {
  std::string out(s);
  char prev = ' ';  // position 1 behaves as if a blank came before it
  for (char& c : out) {
    // A letter is raised after a blank or a hyphen and lowered elsewhere: "jean-luc mCCOY" becomes
    // "Jean-Luc Mccoy".
    if (c != ' ') c = (prev == ' ' || prev == '-') ? CharUpCase(c) : CharLoCase(c);
    prev = c;
  }
  return out;
}

std::string StrEllipsis(std::string_view s, int n) {
  const std::string_view t = TrimTrailView(s);
  // A text of exactly n characters is shortened too: "abcdefgh" with n = 8 gives "abcde...". The
  // cast keeps a negative n from being compared as unsigned.
  if (static_cast<int64_t>(t.size()) < n) return std::string(t);
  // With n at 3 or below no text is kept and the dots stand alone.
  const std::size_t keep = n > 3 ? static_cast<std::size_t>(n - 3) : 0;
  std::string out(t.substr(0, keep));
  out.append("...");
  return out;
}

std::string CharArrayToStr(const char* chars, std::size_t maxCount) {
  if (chars == nullptr) return std::string();
  // An array filled to its end has no terminating zero; maxCount then bounds the copy.
  const void* nul = std::memchr(chars, 0, maxCount);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : maxCount;
  return std::string(chars, n);
}

std::string StrDelChars(std::string_view s, const CharSet& set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!set.contains(c)) out.push_back(c);
  return out;
}

// --- words and tokens ----------------------------------------------------------

int StrWordCount(std::string_view s, const CharSet& delims) {
  int count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && delims.contains(s[i])) ++i;
    if (i >= s.size()) break;
    // Counts at the start of a word, so runs of delimiters and those at either end add nothing.
    ++count;
    while (i < s.size() && !delims.contains(s[i])) ++i;
  }
  return count;
}

// Numbers words from 1 by the same rule as StrWordCount: word 2 of "a,,b" with comma as delimiter
// is "b". A number out of range gives an empty text.
std::string StrExtractWord(int n, std::string_view s, const CharSet& delims) {
  if (n < 1) return std::string();
  int count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && delims.contains(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && !delims.contains(s[i])) ++i;
    if (++count == n) return std::string(s.substr(start, i - start));
  }
  return std::string();
}

std::string StrFirstWord(std::string_view s) { return StrExtractWord(1, s, kBlankSet); }

std::string StrWordNo(std::string_view s, int n) {
  if (n < 1) return std::string();
  std::string rest(s);
  std::string word;
  for (int i = 0; i < n; ++i) {
    // Works on a copy, since StrCutWord removes each word it returns.
    word = StrCutWord(rest, std::string::npos);
    if (word.empty()) return word;  // fewer than N words
  }
  return word;
}

// Returns the text up to the next delimiter and leaves the remainder in s. One leading delimiter
// is skipped first, so "a,,b" yields "a" and then "b", and the empty field between them is not
// reported.
std::string StrCutToken(std::string& s, std::size_t maxLen, std::string_view delims) {
  std::string_view t = TrimBothView(s);
  // s is rebuilt from this shortened view, so text beyond maxLen is lost, not left for the next
  // call.
  if (t.size() > maxLen) t = t.substr(0, maxLen);
  if (!t.empty() && delims.find(t[0]) != std::string_view::npos) t.remove_prefix(1);
  const std::size_t cut = t.find_first_of(delims);
  std::string word;
  if (cut == std::string_view::npos) {
    // t still points into s, so the word has to be copied before s is cleared.
    word.assign(t);
    s.clear();
  } else {
    word.assign(t.substr(0, cut));
    // Built as a separate string for the same reason: assigning to s directly would change the
    // text being read.
    std::string rest(t.substr(cut + 1));
    s.swap(rest);
  }
  return word;
}

std::string StrCutWord(std::string& s, std::size_t maxLen) {
  // Trimming first means that several blanks between words yield no empty word in between.
  std::string_view t = TrimBothView(s);
  if (t.size() > maxLen) t = t.substr(0, maxLen);
  const std::size_t cut = t.find(' ');
  std::string word;
  if (cut == std::string_view::npos) {
    word.assign(t);
    s.clear();
  } else {
    word.assign(t.substr(0, cut));
    std::string rest(t.substr(cut + 1));
    s.swap(rest);
  }
  return word;
}

void StrSplitAtWord(std::string_view s, int n, std::string& head, std::string& rest) {
  const std::string_view t = TrimTrailView(s);
  // Beyond this test n is either negative or less than the text's length, so the column below
  // stays inside it.
  if (n >= 0 && static_cast<std::size_t>(n) >= t.size()) {
    head.assign(t);
    rest.clear();
    return;
  }
  const std::size_t col = n > 0 ? static_cast<std::size_t>(n) : 0;
  std::size_t d = col;  // a hard cut when no blank is found
  // Looks back from the column for a blank and cuts behind it: "hello world" at 8 gives "hello "
  // and "world". The blank stays with the head, so joining both parts restores the trimmed text.
  for (std::size_t p = col; p >= 1; --p) {
    if (t[p - 1] == ' ') {
      d = p;
      break;
    }
  }
  head.assign(t.substr(0, d));
  rest.assign(t.substr(d));
}

std::vector<std::string> StrSplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // CR LF counts as one line end, so its LF is skipped here and makes no empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A line end at the very end adds no empty line: "a", CR LF, CR LF, "b", CR LF gives "a", "" and
  // "b".
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string StrJoinLines(const std::vector<std::string>& lines, std::string_view eol) {
  std::size_t size = 0;
  for (const std::string& l : lines) size += l.size() + eol.size();
  std::string out;
  out.reserve(size);
  // The last line gets its end as well, so the result can be appended to directly.
  for (const std::string& l : lines) out.append(l).append(eol);
  return out;
}

std::vector<std::string> StrSplitWords(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = s.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    const size_t end = s.find(' ', start);
    // Each word starts at a character that is not blank, so the list holds no empty entries.
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    pos = end == std::string_view::npos ? s.size() : end;
  }
  return out;
}

// Unlike StrSplitWords this keeps empty fields: "a,,b" gives three entries, and an empty text
// gives one empty entry.
std::vector<std::string> StrSplitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find(sep, pos);
    out.emplace_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return out;
}

bool IsCommentLine(std::string_view s) {
  // Also guarantees that s has a first character for the tests below. Those look at the first
  // column, so an indented ";" does not make a comment.
  if (TrimBothView(s).empty()) return true;
  if (s.size() >= 2 && s[0] == '/' && s[1] == '/') return true;
  return s[0] == '%' || s[0] == ':' || s[0] == ';';
}

// --- numbers and text ----------------------------------------------------------

std::string IntToStrPad(int32_t value, int width) { return PadNumber(value, width); }
std::string WordToStrPad(uint16_t value, int width) { return PadNumber(value, width); }
std::string LongToStrPad(int32_t value, int width) { return PadNumber(value, width); }

std::string IntToStrZero(int32_t value, int width) {
  // Width 0 asks PadNumber for the bare digits with their sign.
  std::string digits = PadNumber(value, 0);
  if (value >= 0) return StrPadLeftCh(digits, '0', width);
  // "-5" in 4 columns is "-005", not "00-5".
  return "-" + StrPadLeftCh(std::string_view(digits).substr(1), '0', width - 1);
}

std::string RealToStrFmt(double value, int width, int decimals) {
  if (decimals < 0) decimals = 0;
  // Bounds the power of ten below and the length of the output.
  if (decimals > 30) decimals = 30;
  // Halves round away from zero, as the decimal text reads, not as the binary
  // value happens to fall; only where the scaled value is still exact.
  const double scale = std::pow(10.0, decimals);
  // 0.125 at 2 decimals scales to 12.5, rounds to 13 and prints as 0.13, where printf on its own
  // would choose the even 0.12.
  const double scaled = value * scale;
  // From 2^53 on a double has no fraction left to round, so such values go to printf as they are.
  if (std::isfinite(scaled) && std::fabs(scaled) < 9007199254740992.0) value = std::round(scaled) / scale;
  // The first call measures and the second writes; the extra byte passed there is the string's own
  // terminator.
  const int n = std::snprintf(nullptr, 0, "%*.*f", width, decimals, value);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%*.*f", width, decimals, value);
  return out;
}

uint16_t StrToWord(std::string_view s) {
  int32_t v;
  // The low 16 bits are kept: "-1" gives 65535 and "65537" gives 1. Text that is no number gives
  // 0.
  return ReadNumber(s, v) ? static_cast<uint16_t>(v) : 0;
}

int32_t StrToInteger(std::string_view s) {
  int32_t v;
  // 0 stands for bad text as well as for a real zero, so callers cannot tell them apart from the
  // result.
  return ReadNumber(s, v) ? v : 0;
}

int32_t StrToLongInt(std::string_view s) {
  int32_t v;
  return ReadNumber(s, v) ? v : 0;
}

std::string ByteToHex(uint8_t value) { return Hex(value, 2); }
std::string WordToHex(uint16_t value) { return Hex(value, 4); }
std::string LongToHex(uint32_t value) { return Hex(value, 8); }

// --- replacing -------------------------------------------------------------------

std::string StrReplaceFirst(std::string_view s, std::string_view pattern, std::string_view repl) {
  // find reports an empty pattern at position 0, which would turn the replacement into an
  // insertion.
  if (pattern.empty()) return std::string(s);
  return ReplaceAt(s, s.find(pattern), pattern.size(), repl);
}

std::size_t StrFindNoCase(std::string_view s, std::string_view pattern, std::size_t from) {
  // The length test also keeps the subtraction below from wrapping around.
  if (pattern.empty() || pattern.size() > s.size()) return std::string_view::npos;
  const char first = CharUpCase(pattern[0]);
  const std::size_t last = s.size() - pattern.size();
  // A starting point behind the last possible match skips the loop and gives npos.
  for (std::size_t i = from; i <= last; ++i) {
    if (CharUpCase(s[i]) != first) continue;
    std::size_t k = 1;
    while (k < pattern.size() && CharUpCase(s[i + k]) == CharUpCase(pattern[k])) ++k;
    if (k == pattern.size()) return i;
  }
  return std::string_view::npos;
}

bool StrStartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (CharUpCase(s[i]) != CharUpCase(prefix[i])) return false;
  return true;
}

std::string StrReplaceFirstNoCase(std::string_view s, std::string_view pattern, std::string_view repl) {
  // Needs no test for an empty pattern, because StrFindNoCase answers npos for it and ReplaceAt
  // then returns the text as it is.
  return ReplaceAt(s, StrFindNoCase(s, pattern), pattern.size(), repl);
}

namespace {

// Every occurrence left to right, resuming after each inserted text; stops when a
// replacement would make the text longer than Limit.
std::string ReplaceAllUpTo(std::string_view s, std::string_view pattern, std::string_view repl,
                           std::size_t limit) {
  std::string out(s);
  if (pattern.empty()) return out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t pos = out.find(pattern, from);
    if (pos == std::string::npos) break;
    // Replacements already made stay in place; the one that would pass the limit and those after
    // it are not done.
    if (out.size() - pattern.size() + repl.size() > limit) break;
    out.replace(pos, pattern.size(), repl);
    // Going on behind the inserted text makes replacing "a" by "aa" end, since new text is not
    // searched again.
    from = pos + repl.size();
  }
  return out;
}

}  // namespace

std::string StrReplaceAll(std::string_view s, std::string_view pattern, std::string_view repl) {
  return ReplaceAllUpTo(s, pattern, repl, kMaxShortStr);
}

std::string StrReplaceFirstL(std::string_view s, std::string_view pattern, std::string_view repl) {
  if (pattern.empty()) return std::string(s);
  // npos as the limit is the largest size_t, which no text can exceed.
  return ReplaceAt(s, s.find(pattern), pattern.size(), repl, std::string_view::npos);
}

std::string StrReplaceAllL(std::string_view s, std::string_view pattern, std::string_view repl) {
  return ReplaceAllUpTo(s, pattern, repl, std::string_view::npos);
}

int LeadingBlanks(std::string_view s) {
  // The last character never counts, so a text of blanks keeps one.
  std::size_t n = 0;
  while (n + 1 < s.size() && s[n] == ' ') ++n;
  return static_cast<int>(n);
}

// Underscores and double quotes separate words like blanks do, so John_Q "Jay" Public gives
// "JQJP". Letters keep their case.
std::string MakeInitials(std::string_view name) {
  std::string work = StrTrimBoth(name);
  for (char& c : work)
    if (c == '_' || c == '"') c = ' ';
  std::string out;
  while (!work.empty() && out.size() < 80) {
    // The limit of 80 also cuts the name itself at the first call, so words starting beyond it add
    // no initial.
    const std::string word = StrCutWord(work, 80);
    if (!word.empty()) out.push_back(word[0]);
  }
  return out;
}

// Gives a prefix that a file name can be added to: "/a/b.txt" gives "/a/", and a bare "b.txt"
// gives an empty text.
std::string FileDirOf(std::string_view name) { return AddBackSlash(FilePathOf(name)); }

// --- file names ------------------------------------------------------------------

std::string DelBackSlash(std::string_view path) {
  // A lone separator is the root directory and is kept.
  if (path.size() > 1 && IsPathSep(path.back())) path.remove_suffix(1);
  return std::string(path);
}

std::string AddBackSlash(std::string_view path) {
  std::string out(path);
  // An empty path stays empty; a separator would turn the current directory into the root.
  if (!out.empty() && !IsPathSep(out.back())) out.push_back('/');
  return out;
}

bool HasExtension(std::string_view name, std::size_t& dotPos) {
  dotPos = name.rfind('.');
  if (dotPos == std::string_view::npos) return false;
  // A separator behind the last dot means that the dot belongs to a directory, as in "/kz.d/file".
  // dotPos is set even then, so callers must go by the result.
  for (std::size_t i = dotPos + 1; i < name.size(); ++i)
    if (IsPathSep(name[i])) return false;
  return true;
}

bool HasExtension(std::string_view name) {
  std::size_t dot;
  return HasExtension(name, dot);
}

std::string DefaultExtension(std::string_view name, std::string_view ext) {
  std::string out(name);
  // A name ending in a dot counts as having an extension and is left alone.
  if (!HasExtension(name)) out.append(".").append(ext);
  return out;
}

std::string ForceExtension(std::string_view name, std::string_view ext) {
  std::size_t dot;
  // "LOG.OLD" with "TMP" becomes "LOG.TMP"; a name without an extension is kept whole and
  // extended.
  std::string out(HasExtension(name, dot) ? name.substr(0, dot) : name);
  out.append(".").append(ext);
  return out;
}

std::string FileExtOf(std::string_view name) {
  std::size_t dot;
  if (!HasExtension(name, dot)) return std::string();
  // At most three characters come back, so "page.html" gives "htm".
  return std::string(name.substr(dot + 1, 3));
}

std::string FileNameOf(std::string_view path) {
  const std::size_t sep = LastSep(path);
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  return std::string(name.substr(0, 64));
}

std::string FilePathOf(std::string_view path) {
  const std::size_t sep = LastSep(path);
  if (sep == std::string_view::npos) return std::string();
  // For a file directly in the root the cut would leave an empty text, which stands for no
  // directory.
  if (sep == 0) return "/";
  return std::string(path.substr(0, sep));
}

std::string ExpandStarMask(std::string_view mask) {
  mask = mask.substr(0, 12);
  const std::size_t dot = mask.find('.');
  const std::string_view name = mask.substr(0, dot).substr(0, 8);
  // The dot belongs to this part, hence 4 characters and a width of 4 below.
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : mask.substr(dot).substr(0, 4);
  std::string out;
  out.reserve(12);
  ExpandStar(out, name, 8);
  ExpandStar(out, ext, 4);
  return out;
}

// --- heap copies and buffers -----------------------------------------------------

PShortStr StrNewCopy(std::string_view s) {
  // The length has to fit the single byte in front of the text, so longer input is cut.
  const std::size_t n = s.size() < kMaxShortStr ? s.size() : kMaxShortStr;
  // Allocated with malloc, so it must be released through StrFreeCopy and not with delete. The
  // caller owns it, and gets null when memory runs out.
  auto* p = static_cast<uint8_t*>(std::malloc(n + 1));
  if (p == nullptr) return nullptr;
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, s.data(), n);
  return p;
}

std::string StrFromPtr(const uint8_t* p) {
  if (p == nullptr) return std::string();
  // Byte 0 gives the length; the text has no terminating zero and may contain zeros.
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

void StrFreeCopy(PShortStr& p) {
  std::free(p);
  // Clearing the caller's pointer makes a second call do nothing, as free accepts null.
  p = nullptr;
}

std::ptrdiff_t MemPos(const void* buf, std::size_t bufLen, const void* pattern, std::size_t patLen) {
  // An empty pattern counts as not found, where memmem itself would report a match at the start.
  if (buf == nullptr || pattern == nullptr || bufLen == 0 || patLen == 0 || patLen > bufLen) return -1;
  const void* hit = memmem(buf, bufLen, pattern, patLen);
  return hit ? static_cast<const char*>(hit) - static_cast<const char*>(buf) : -1;
}

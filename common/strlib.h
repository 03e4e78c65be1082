// strlib: the suite's text routines on short strings (padding, trimming, case,
// words and tokens, numbers and text, replacing, file-name parts, heap copies,
// byte search), and ShortStr<N>, the text field of an on-disk record.
//
// The routines work on std::string. Their edge behaviour (cut lengths, which
// blanks count, what an empty input gives) is part of the file and log formats
// built on them. Only the blank (code 32) counts as a blank; only the ASCII
// letters change case; bytes above 127 are kept as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>
#include <type_traits>

// ---------------------------------------------------------------------------
// ShortStr<N>: one length byte followed by N single-byte characters, exactly
// as the files store it. A record field converts to and from std::string, cut
// at its capacity; try_assign refuses a value that does not fit instead.
template <std::size_t N>
struct ShortStr {
  static_assert(N >= 1 && N <= 255, "a short string holds 1..255 characters");

  // Public so that record code and golden-byte tests see the stored bytes.
  uint8_t len = 0;
  char chars[N] = {};

  constexpr ShortStr() = default;
  // Implicit on purpose: `rec.Name = text;` cuts at the field's capacity.
  ShortStr(std::string_view s) noexcept { assign(s); }
  ShortStr(const char* s) noexcept { assign(std::string_view(s)); }
  ShortStr(const std::string& s) noexcept { assign(std::string_view(s)); }
  template <std::size_t M>
  ShortStr(const ShortStr<M>& s) noexcept { assign(s.view()); }

  ShortStr& operator=(std::string_view s) noexcept {
    assign(s);
    return *this;
  }
  ShortStr& operator=(const char* s) noexcept {
    assign(std::string_view(s));
    return *this;
  }
  ShortStr& operator=(const std::string& s) noexcept {
    assign(std::string_view(s));
    return *this;
  }
  template <std::size_t M>
  ShortStr& operator=(const ShortStr<M>& s) noexcept {
    assign(s.view());
    return *this;
  }

  static constexpr std::size_t capacity() noexcept { return N; }
  static constexpr bool fits(std::string_view s) noexcept { return s.size() <= N; }

  // Stores s, cut at the right to N characters. The unused tail is zeroed so
  // that a record written twice with the same values has the same bytes.
  void assign(std::string_view s) noexcept {
    const std::size_t n = s.size() < N ? s.size() : N;
    // An empty view may have no data at all: memmove wants a real source.
    if (n != 0) std::memmove(chars, s.data(), n);
    std::memset(chars + n, 0, N - n);
    len = static_cast<uint8_t>(n);
  }

  // Stores s only when it fits; a value that would lose characters is refused
  // and the field stays as it was.
  [[nodiscard]] bool try_assign(std::string_view s) noexcept {
    if (s.size() > N) return false;
    assign(s);
    return true;
  }

  void clear() noexcept { assign(std::string_view()); }

  // A length byte larger than the capacity (a damaged record) reads as full.
  std::size_t size() const noexcept { return len <= N ? len : N; }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return len == 0; }

  const char* data() const noexcept { return chars; }
  char* data() noexcept { return chars; }

  std::string_view view() const noexcept { return std::string_view(chars, size()); }
  std::string str() const { return std::string(chars, size()); }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }

  char operator[](std::size_t i) const noexcept { return chars[i]; }

  friend bool operator==(const ShortStr& a, std::string_view b) noexcept { return a.view() == b; }
  template <std::size_t M>
  friend bool operator==(const ShortStr& a, const ShortStr<M>& b) noexcept {
    return a.view() == b.view();
  }
};

static_assert(sizeof(ShortStr<1>) == 2);
static_assert(sizeof(ShortStr<79>) == 80);
static_assert(sizeof(ShortStr<255>) == 256);
static_assert(std::is_trivially_copyable_v<ShortStr<25>>);
static_assert(std::is_standard_layout_v<ShortStr<25>>);
static_assert(alignof(ShortStr<25>) == 1);

// ---------------------------------------------------------------------------
// A set of byte values, for the word and deletion routines.
class CharSet {
 public:
  constexpr CharSet() = default;
  constexpr CharSet(std::initializer_list<char> chars) {
    for (char c : chars) add(c);
  }
  constexpr explicit CharSet(std::string_view chars) {
    for (char c : chars) add(c);
  }
  constexpr CharSet& add(char c) {
    const auto b = static_cast<unsigned char>(c);
    bits_[b >> 6] |= uint64_t{1} << (b & 63);
    return *this;
  }
  constexpr bool contains(char c) const {
    const auto b = static_cast<unsigned char>(c);
    return (bits_[b >> 6] >> (b & 63)) & 1;
  }

 private:
  uint64_t bits_[4] = {};
};

inline constexpr CharSet kBlankSet{' '};

// ---------------------------------------------------------------------------
// Padding, trimming, case

// Len copies of Ch; Len 0 or less gives the empty string.
std::string StrOfChar(char ch, int len);
// S followed by Ch up to Width characters; S of Width or more unchanged.
std::string StrPadCh(std::string_view s, char ch, int width);
std::string StrPad(std::string_view s, int width);
// Ch repeated (Width - length) times, then S; S of Width or more unchanged.
std::string StrPadLeftCh(std::string_view s, char ch, int width);
// S in a field of Width characters of Ch, (Width - length) div 2 of them on the
// left and the rest on the right; S of Width or more unchanged.
std::string StrCenterCh(std::string_view s, char ch, int width);
std::string StrCenter(std::string_view s, int width);
// Only the blank (code 32) is trimmed; tabs and other bytes stay.
std::string StrTrimLead(std::string_view s);
std::string StrTrimTrail(std::string_view s);
std::string StrTrimBoth(std::string_view s);

constexpr char CharLoCase(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; }
constexpr char CharUpCase(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; }
std::string StrUpCase(std::string_view s);
std::string StrLoCase(std::string_view s);
// Every non-blank character at the start or right after a blank or '-' upper-cased,
// every other non-blank character lower-cased: 'mary-ANN o'brien' -> 'Mary-Ann O'brien'.
std::string StrProperCase(std::string_view s);
// StrTrimTrail(S); when that is N or more characters long, its first N - 3
// characters followed by "...".
std::string StrEllipsis(std::string_view s, int n);
// A text from outside, for a message: between single quotes, control bytes
// and bytes above 126 written as \xNN, cut after Max characters with "...".
std::string QuotedInput(std::string_view s, std::size_t max = 60);
// The characters up to MaxCount or up to the first byte 0, whichever comes first.
std::string CharArrayToStr(const char* chars, std::size_t maxCount);
std::string StrDelChars(std::string_view s, const CharSet& set);

// ---------------------------------------------------------------------------
// Words and tokens. A word is a maximal run of characters not in Delims.

int StrWordCount(std::string_view s, const CharSet& delims);
// The N-th word (1-based); empty when there are fewer than N words or N < 1.
std::string StrExtractWord(int n, std::string_view s, const CharSet& delims);
std::string StrFirstWord(std::string_view s);
// The N-th blank-delimited word, as N calls of StrCutWord would find it.
std::string StrWordNo(std::string_view s, int n);
// Trims S at both ends and cuts it to MaxLen; returns the text before the first
// blank and leaves S holding the text after that blank (not trimmed again until
// the next call). With no blank the whole of S is returned and S becomes empty.
std::string StrCutWord(std::string& s, std::size_t maxLen);
// As StrCutWord with any character of Delims as delimiter; after trimming and
// cutting, one leading delimiter is dropped first.
std::string StrCutToken(std::string& s, std::size_t maxLen, std::string_view delims);
// Word wrap of StrTrimTrail(S) at column N: Head ends with the last blank at or
// before column N (the blank included), or is a hard cut at N when there is none.
void StrSplitAtWord(std::string_view s, int n, std::string& head, std::string& rest);
// The blank-separated words of S (runs of blanks make no empty words).
std::vector<std::string> StrSplitWords(std::string_view s);
// The fields of S between each Sep, empty ones kept: "a,,b" gives three, "" one.
std::vector<std::string> StrSplitAt(std::string_view s, char sep);
// The lines of a text as a string list reads them: each ends at CR LF, LF or a lone
// CR; a last line without an end counts, and a final end adds no empty line.
std::vector<std::string> StrSplitLines(std::string_view text);
// Every line followed by Eol ("\r\n" for the suite's text files).
std::string StrJoinLines(const std::vector<std::string>& lines, std::string_view eol);
// Empty after trimming, or (untrimmed) starting with "//", '%', ':' or ';'.
bool IsCommentLine(std::string_view s);

// ---------------------------------------------------------------------------
// Numbers and text. A number is never cut; Width only pads: Width > 0
// right-aligns with blanks on the left, Width < 0 left-aligns with blanks on the
// right up to the absolute Width, Width 0 gives the bare number.

std::string IntToStrPad(int32_t value, int width);
std::string WordToStrPad(uint16_t value, int width);
std::string LongToStrPad(int32_t value, int width);
// Decimal text left-filled with '0' up to Width; a minus sign goes before the zeros.
std::string IntToStrZero(int32_t value, int width);
// Fixed-point text with Decimals digits after the point (halves round away from
// zero), right-aligned in Width characters (left-aligned for a negative Width).
std::string RealToStrFmt(double value, int width, int decimals);
// The number readers accept exactly: optional leading blanks, an optional sign,
// then decimal digits or '$' and hexadecimal digits, and nothing after. Any other
// text, and a number outside 32 bits, gives 0.
uint16_t StrToWord(std::string_view s);    // the low 16 bits
int32_t StrToInteger(std::string_view s);  // callers keep 16 bits
int32_t StrToLongInt(std::string_view s);
// Upper-case hexadecimal digits: 2, 4 and 8 of them.
std::string ByteToHex(uint8_t value);
std::string WordToHex(uint16_t value);
std::string LongToHex(uint32_t value);

// ---------------------------------------------------------------------------
// Replacing. A replacement that would make the text longer than 255 characters
// (the largest short string) is refused and the text stays as it is.

inline constexpr std::size_t kMaxShortStr = 255;

std::string StrReplaceFirst(std::string_view s, std::string_view pattern, std::string_view repl);
// The occurrence is sought without regard to ASCII case; the rest of S stays as given.
std::string StrReplaceFirstNoCase(std::string_view s, std::string_view pattern, std::string_view repl);
// Position of the first occurrence of PATTERN in S at or after FROM, ASCII case
// ignored; npos when there is none or PATTERN is empty.
std::size_t StrFindNoCase(std::string_view s, std::string_view pattern, std::size_t from = 0);
// True when S starts with PREFIX, ASCII case ignored.
bool StrStartsNoCase(std::string_view s, std::string_view prefix);
// Every occurrence, left to right; the search goes on after the inserted text, so
// a Repl that contains Pattern is not replaced again. Stops, keeping the text as
// it is at that point, when a replacement would pass 255 characters.
std::string StrReplaceAll(std::string_view s, std::string_view pattern, std::string_view repl);

// Long-text forms: no length limit. Every occurrence is replaced left to right and
// the search resumes after each inserted text, so a Repl that contains Pattern is
// never replaced again (repeating the search over the output would never end).
std::string StrReplaceFirstL(std::string_view s, std::string_view pattern, std::string_view repl);
std::string StrReplaceAllL(std::string_view s, std::string_view pattern, std::string_view repl);

// Blanks at the start of S, counting at most its length - 1 characters: four
// blanks give 3, an empty text 0 (the quoting code's indent).
int LeadingBlanks(std::string_view s);
// The first character of every word of the trimmed name, '_' and '"' counting as
// blanks ("red_green blue" -> "rgb"); at most 80 characters. Bytes are taken as
// they are: callers that want letters only filter afterwards.
std::string MakeInitials(std::string_view name);

// ---------------------------------------------------------------------------
// File names. Both '/' and '\' separate directories (values written on other
// systems still parse); '/' is what these routines write; ':' is an ordinary
// character; '/' alone is the root.

constexpr bool IsPathSep(char c) { return c == '/' || c == '\\'; }
// Path without its trailing separator; the root "/" keeps it.
std::string DelBackSlash(std::string_view path);
// Path + '/' unless Path is empty or already ends in a separator.
std::string AddBackSlash(std::string_view path);
// True when Name has a '.' with no separator after the last one. DotPos gets the
// 0-based position of the last '.', std::string::npos when there is none.
bool HasExtension(std::string_view name, std::size_t& dotPos);
bool HasExtension(std::string_view name);
std::string DefaultExtension(std::string_view name, std::string_view ext);
std::string ForceExtension(std::string_view name, std::string_view ext);
// The (at most 3) characters after the last '.', empty without an extension.
std::string FileExtOf(std::string_view name);
// The text after the last separator, at most 64 characters.
std::string FileNameOf(std::string_view path);
// The directory part without its trailing separator: "/" for a name in the root,
// empty for a bare name.
std::string FilePathOf(std::string_view path);
// FilePathOf with a separator appended: "/x/y.wav" -> "/x/"; empty for a bare name.
std::string FileDirOf(std::string_view name);
// The 8.3 form of a file mask with '*' expanded to '?' ('AB*.P*' -> 'AB??????.P??'),
// at most 12 characters.
std::string ExpandStarMask(std::string_view mask);

// ---------------------------------------------------------------------------
// Heap copies: a block of exactly length + 1 bytes, the length byte followed by
// the characters (a text longer than 255 is cut to 255).

using PShortStr = uint8_t*;

PShortStr StrNewCopy(std::string_view s);
std::string StrFromPtr(const uint8_t* p);  // empty for nullptr
void StrFreeCopy(PShortStr& p);             // nullptr is ignored; P becomes nullptr

// 0-based offset of the first occurrence of Pattern in Buf, -1 when there is
// none or either length is 0.
std::ptrdiff_t MemPos(const void* buf, std::size_t bufLen, const void* pattern, std::size_t patLen);

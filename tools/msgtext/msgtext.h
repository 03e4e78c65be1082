// msgtext: a message's text made ready for the reader's grid, and what the grid
// needs to draw a row of it.
//
// The reader splits the host's text into lines (SplitMessageLines), hands them with
// the conference kind and the reader settings to PrepareMessageText, and shows the
// result's Lines in its message grid. PrepareMessageText notes the control lines the
// reader's commands use (MSGID, REPLY, the voice marker) and, in Internet
// conferences, the mail headers; it hides control lines, SEEN-BY lines at the end and
// filtered Internet headers, repeats the header in the text when the header panel is
// hidden, and folds long lines at 80 columns.
//
// Texts stay bytes as the host stores them; only the grid converts them for display.
// Nothing here touches Qt, the host or a file: the tests drive it with tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace msgtext {
inline constexpr char kCtrlA = '\x01';  // FTN control line
inline constexpr char kCtrlB = '\x02';  // header line put in front of the text
inline constexpr size_t kFoldWidth = 80;
inline constexpr size_t kKludgeCap = 80;   // kept control lines are cut to this
inline constexpr size_t kInetFieldCap = 255;
}  // namespace msgtext

// The host's text split at CR, LF or CR LF. A break at the very end gives no empty
// line after it; an empty text gives no line.
std::vector<std::string> SplitMessageLines(std::string_view text);

// What the passes need besides the lines.
struct TMsgTextOptions {
  bool Internet = false;       // an Internet conference (its header block is scanned)
  bool ShowKludges = false;    // keep control and trailing SEEN-BY lines visible
  bool InetFilterOn = false;   // apply the Internet header filter list
  bool MsgPanel = true;        // header panel shown; off puts the header into the text
  bool HasAttachment = false;  // the message carries a file (voice detection)
  // The filter list as stored: "name=value" lines; a false value hides the header.
  std::vector<std::string> HeaderFilters;
  // The header panel's texts, put in front of the text when MsgPanel is off.
  std::string DateText, FromText, ToText, SubjectText;
};

// The kept control lines, whole with their Ctrl-A; the last of a kind wins.
struct TKludgeFields {
  std::string MsgId;  // "\x01MSGID: ..."
  std::string Reply;  // "\x01REPLY: ..."
  std::string Voice;  // "\x01MMEWAV..."
};

// The Internet header fields of an Internet message; the first of a kind wins.
struct TInetHeaderFields {
  std::string ReplyTo;
  std::string From;
  std::string To;
  std::string MessageId;
};

// Header end values besides a row index.
enum : int { kNoHeaderEnd = -1, kNoHeaderBlock = -2 };

struct TPreparedText {
  std::vector<std::string> Lines;
  TKludgeFields Kludges;
  TInetHeaderFields Inet;
  // Internet conferences: the index of the empty line ending the header block;
  // kNoHeaderBlock when the first line is no header; kNoHeaderEnd when none was found
  // (and always outside Internet conferences). Rows up to it take the header colour.
  int HeaderEnd = kNoHeaderEnd;
  // A voice marker was found on a message with an attachment: the reader's attach
  // button reads "&Voice" and status panel 1 shows the attachment's name.
  bool Voice = false;
};

// The preparation passes in order: Internet header scan and filter, control lines
// and trailing SEEN-BY lines, voice, header end and header folding, header lines in
// front, body folding. Every line is examined, the last one included.
TPreparedText PrepareMessageText(std::vector<std::string> lines, const TMsgTextOptions& options);

// Cuts TEXT for folding at WIDTH: trailing blanks go; a text no longer than WIDTH is
// all head. Otherwise the cut falls after the last blank, "," or ">" at or before
// WIDTH (counted from 1), or at WIDTH when there is none past the first character.
void SplitTextLine(std::string_view text, size_t width, std::string& head, std::string& tail);

// The first address in LINE that starts with PREFIX (found without regard to case),
// up to the next blank, "," or ">" or the end of the line; empty when none.
std::string ExtractUrl(std::string_view prefix, std::string_view line);

// "%XX" codes replaced by their bytes; at the first "%" not followed by two hex
// digits those three characters are dropped and decoding stops (the rest is kept
// as it is).
std::string DecodeUrl(std::string_view text);

// ---- what the grid needs to draw a row ----

// How a row is coloured (the reader settings give each kind its colour).
enum class TLineKind : uint8_t {
  Text,        // the reader font colour
  Kludge,      // a control line (Ctrl-A), KludgeColor
  Header,      // a header line put in front of the text (Ctrl-B), HeaderColor
  InetHeader,  // a row of an Internet header block, HeaderColor
  Quote,       // ">" in columns 1 to 6, QuoteColor
};

// The kind of row ROW holding LINE; HEADEREND and INTERNET as prepared.
TLineKind LineKindOf(std::string_view line, int row, int headerEnd, bool internet);

// A row's text as drawn: a leading Ctrl-B removed, a leading Ctrl-A shown as "@".
std::string DisplayLineText(std::string_view line);

// True when LINE has ">" in columns 1 to 6 (a quoted line: never folded).
bool IsQuoteLine(std::string_view line);

// A stretch of a drawn row, in bytes of the displayed text.
struct TTextSpan {
  size_t Pos = 0;
  size_t Len = 0;
  bool operator==(const TTextSpan&) const = default;
};

// Every web address in the displayed LINE: the "http://" ones, then the "ftp://"
// ones, each found after the previous one. This is both the highlight and what the
// mouse can point at.
std::vector<TTextSpan> FindUrlSpans(std::string_view line);
// Every occurrence of NEEDLE (without regard to case), each after the previous one;
// none for an empty NEEDLE.
std::vector<TTextSpan> FindTextSpans(std::string_view line, std::string_view needle);
// The address a span of FindUrlSpans covers.
inline std::string SpanText(std::string_view line, const TTextSpan& s) {
  return std::string(line.substr(s.Pos, s.Len));
}

// The pictures drawn for emoticons.
enum class TEmoticon : uint8_t { Smiley, Frown, Devil };
struct TEmoticonHit {
  TTextSpan Span;
  TEmoticon Picture = TEmoticon::Smiley;
  bool operator==(const TEmoticonHit&) const = default;
};
// The earliest emoticon text at or after FROM (without regard to case; on a tie the
// earlier entry of the table ":-)", ";-)", ";)", ":-(", "<g>", "<bg>", "<vbg>",
// "<grin>"); nullopt when none.
std::optional<TEmoticonHit> FindEmoticon(std::string_view line, size_t from = 0);
// The row split into emoticons in line order (each found after the previous one).
std::vector<TEmoticonHit> FindEmoticons(std::string_view line);

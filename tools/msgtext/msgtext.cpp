#include "tools/msgtext/msgtext.h"

#include <algorithm>
#include <array>

#include "common/inilib.h"
#include "common/strlib.h"

namespace {

using namespace msgtext;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string TrimLeft(std::string_view s) {
  size_t i = s.find_first_not_of(' ');
  return i == std::string_view::npos ? std::string() : std::string(s.substr(i));
}

std::string Trim(std::string_view s) {
  std::string t = TrimLeft(s);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

std::string Cut(std::string s, size_t cap) {
  if (s.size() > cap) s.resize(cap);
  return s;
}

// The part of a header line after its name and colon.
std::string_view AfterName(std::string_view line, size_t nameLen) {
  return line.size() > nameLen ? line.substr(nameLen) : std::string_view();
}

// Pass A, step 3: the first occurrence of each recognised header counts.
struct InetSeen {
  bool replyTo = false, from = false, to = false, messageId = false;
};

void NoteInetHeader(std::string_view line, TInetHeaderFields& f, InetSeen& seen) {
  // The value is taken from just after the colon, so "From:x" keeps its "x".
  if (StartsWith(line, "Reply-To:")) {
    if (!seen.replyTo) f.ReplyTo = Cut(TrimLeft(AfterName(line, 9)), kInetFieldCap);
    seen.replyTo = true;
  } else if (StartsWith(line, "From:")) {
    if (!seen.from) f.From = Cut(TrimLeft(AfterName(line, 5)), kInetFieldCap);
    seen.from = true;
  } else if (StartsWith(line, "To:")) {
    if (!seen.to) f.To = Cut(TrimLeft(AfterName(line, 3)), kInetFieldCap);
    seen.to = true;
  } else if (StrStartsNoCase(line, "message-id:")) {
    if (!seen.messageId) f.MessageId = Trim(AfterName(line, 11));
    seen.messageId = true;
  }
}

// A folded header continues on lines that start with white space.
bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

bool FilterHides(std::string_view line, const std::vector<std::string>& filters) {
  for (const auto& entry : filters) {
    std::string name = IniLineKey(entry);
    // An entry without a name would match every line.
    if (name.empty()) continue;
    if (StrStartsNoCase(line, name)) return !IniLineIsTrue(entry);
  }
  return false;
}

void PassInternetHeaders(std::vector<std::string>& lines, const TMsgTextOptions& o, TPreparedText& out) {
  InetSeen seen;
  bool prevHidden = false;
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    std::string& line = lines[i];
    if (line == " ") line.clear();
    if (line.empty()) break;
    NoteInetHeader(line, out.Inet, seen);
    if (o.InetFilterOn) {
      prevHidden = (prevHidden && IsContinuation(line)) || FilterHides(line, o.HeaderFilters);
      if (prevHidden) continue;
    }
    kept.push_back(std::move(line));
  }
  for (; i < lines.size(); ++i) kept.push_back(std::move(lines[i]));
  lines.swap(kept);
}

void NoteKludge(const std::string& line, TKludgeFields& k) {
  std::string_view rest = std::string_view(line).substr(1);
  if (StartsWith(rest, "MSGID:"))
    k.MsgId = Cut(line, kKludgeCap);
  else if (StartsWith(rest, "REPLY:"))
    k.Reply = Cut(line, kKludgeCap);
  else if (StartsWith(rest, "MMEWAV"))
    k.Voice = Cut(line, kKludgeCap);
}

void PassControlLines(std::vector<std::string>& lines, const TMsgTextOptions& o, TPreparedText& out) {
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (auto& line : lines) {
    if (!line.empty() && line[0] == kCtrlA) {
      NoteKludge(line, out.Kludges);
      if (!o.ShowKludges) continue;
    }
    kept.push_back(std::move(line));
  }
  lines.swap(kept);
  if (o.ShowKludges) return;
  // SEEN-BY lines close an echomail text; one above an empty line in the middle
  // belongs to the text and stays.
  // Marked first and removed in one go, so that a flood of them costs one pass.
  std::vector<bool> drop(lines.size(), false);
  size_t keptAfter = 0;  // lines below the one looked at that stay
  for (size_t i = lines.size(); i-- > 0;) {
    if (StartsWith(lines[i], "SEEN-BY:")) {
      drop[i] = true;
      continue;
    }
    if (lines[i].empty() && keptAfter > 0) break;
    ++keptAfter;
  }
  size_t w = 0;
  for (size_t r = 0; r < lines.size(); ++r) {
    if (drop[r]) continue;
    if (w != r) lines[w] = std::move(lines[r]);
    ++w;
  }
  lines.resize(w);
}

size_t TrimmedLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}

// Where TEXT (longer than WIDTH, no trailing blanks) is cut: after the last blank,
// "," or ">" at or before WIDTH, else at WIDTH.
size_t CutAt(std::string_view text, size_t width) {
  size_t cut = width;  // counted from 1
  while (cut > 0 && text[cut - 1] != ' ' && text[cut - 1] != ',' && text[cut - 1] != '>') --cut;
  return cut <= 1 ? width : cut;
}

// A long header line folded into rows of at most 80 characters, each continuation
// starting with a blank. Works along the line, so a huge header costs its length.
void FoldHeaderLine(std::string_view line, std::vector<std::string>& out) {
  std::string_view rest = line;
  bool cont = false;
  for (;;) {
    const size_t restLen = TrimmedLength(rest);
    if ((cont ? 1 : 0) + restLen <= kFoldWidth) {
      out.push_back(cont ? " " + std::string(rest) : std::string(rest));
      return;
    }
    std::string window = (cont ? " " : "") + std::string(rest.substr(0, kFoldWidth + 1));
    const size_t cut = CutAt(window, kFoldWidth);
    window.resize(cut);
    out.push_back(std::move(window));
    const size_t used = cut - (cont ? 1 : 0);
    rest = rest.substr(used, restLen - used);
    cont = true;
  }
}

void PassHeaderEnd(std::vector<std::string>& lines, TPreparedText& out) {
  out.HeaderEnd = kNoHeaderEnd;
  std::vector<std::string> folded;
  folded.reserve(lines.size());
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i == 0) {
      size_t blank = line.find(' ');
      std::string_view upToBlank =
          blank == std::string::npos ? std::string_view() : std::string_view(line).substr(0, blank + 1);
      if (upToBlank.find(':') == std::string_view::npos) out.HeaderEnd = kNoHeaderBlock;
    }
    if (line.empty()) {
      if (out.HeaderEnd == kNoHeaderEnd) out.HeaderEnd = static_cast<int>(folded.size());
      break;
    }
    if (IsQuoteLine(line)) break;
    if (line.size() > kFoldWidth)
      FoldHeaderLine(line, folded);
    else
      folded.push_back(std::move(lines[i]));
  }
  for (; i < lines.size(); ++i) folded.push_back(std::move(lines[i]));
  lines.swap(folded);
}

// The overflow of a folded line runs on into the next line of ordinary text; an
// empty line (a paragraph break), a quote or a control line keeps its place and the
// overflow becomes a line of its own.
bool TakesOverflow(const std::string& line) {
  return !line.empty() && line[0] != kCtrlA && line[0] != kCtrlB && !IsQuoteLine(line);
}

void PassFold(std::vector<std::string>& lines) {
  // The row being folded is CUR from OFF on; the overflow of a cut is joined to the
  // next line by appending that line to CUR, so a long text folds in one sweep.
  std::vector<std::string> out;
  out.reserve(lines.size() + lines.size() / 4);
  std::string cur;
  for (size_t i = 0; i < lines.size();) {
    cur = std::move(lines[i++]);
    size_t off = 0;
    for (;;) {
      const std::string_view row = std::string_view(cur).substr(off);
      if (IsQuoteLine(row)) break;
      const size_t len = TrimmedLength(row);
      if (len <= kFoldWidth) break;
      const size_t cut = CutAt(row, kFoldWidth);
      out.emplace_back(row.substr(0, cut));
      cur.resize(off + len);
      off += cut;
      if (i < lines.size() && TakesOverflow(lines[i])) {
        cur += ' ';
        cur += lines[i++];
      }
    }
    out.push_back(off == 0 ? std::move(cur) : cur.substr(off));
  }
  lines.swap(out);
}

}  // namespace

std::vector<std::string> SplitMessageLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

TPreparedText PrepareMessageText(std::vector<std::string> lines, const TMsgTextOptions& options) {
  TPreparedText out;
  if (options.Internet)
    PassInternetHeaders(lines, options, out);
  else
    PassControlLines(lines, options, out);
  out.Voice = options.HasAttachment && !out.Kludges.Voice.empty();
  if (options.Internet) PassHeaderEnd(lines, out);
  if (!options.MsgPanel) {
    const std::string b(1, kCtrlB);
    const std::array<std::string, 5> front = {b + "Date: " + options.DateText, b + "From: " + options.FromText,
                                              b + "To: " + options.ToText, b + "Subject: " + options.SubjectText,
                                              std::string()};
    lines.insert(lines.begin(), front.begin(), front.end());
    // The header block moved down with the text.
    if (out.HeaderEnd >= 0) out.HeaderEnd += static_cast<int>(front.size());
  }
  PassFold(lines);
  out.Lines = std::move(lines);
  return out;
}

void SplitTextLine(std::string_view text, size_t width, std::string& head, std::string& tail) {
  text = text.substr(0, TrimmedLength(text));
  if (width == 0) width = 1;
  if (text.size() <= width) {
    head.assign(text);
    tail.clear();
    return;
  }
  const size_t cut = CutAt(text, width);
  head.assign(text.substr(0, cut));
  tail.assign(text.substr(cut));
}

std::string ExtractUrl(std::string_view prefix, std::string_view line) {
  size_t pos = StrFindNoCase(line, prefix, 0);
  if (pos == std::string_view::npos) return {};
  size_t end = line.find_first_of(" ,>", pos);
  return std::string(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string DecodeUrl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // A broken code ends decoding: it goes, the rest stays as written.
      size_t after = std::min(text.size(), i + 3);
      out.append(text.substr(after));
      return out;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool IsQuoteLine(std::string_view line) { return line.substr(0, 6).find('>') != std::string_view::npos; }

std::string DisplayLineText(std::string_view line) {
  if (!line.empty() && line[0] == kCtrlB) return std::string(line.substr(1));
  if (!line.empty() && line[0] == kCtrlA) return "@" + std::string(line.substr(1));
  return std::string(line);
}

TLineKind LineKindOf(std::string_view line, int row, int headerEnd, bool internet) {
  TLineKind kind = TLineKind::Text;
  if (!line.empty() && line[0] == kCtrlA) kind = TLineKind::Kludge;
  if (!line.empty() && line[0] == kCtrlB) {
    kind = TLineKind::Header;
    line.remove_prefix(1);
  }
  if (internet && row <= headerEnd) kind = TLineKind::InetHeader;
  if (IsQuoteLine(line)) kind = TLineKind::Quote;
  return kind;
}

namespace {
std::vector<TTextSpan>& AppendSpans(std::vector<TTextSpan>& spans, std::string_view line, std::string_view prefix) {
  size_t from = 0;
  for (;;) {
    size_t pos = StrFindNoCase(line, prefix, from);
    if (pos == std::string_view::npos) break;
    size_t end = line.find_first_of(" ,>", pos);
    if (end == std::string_view::npos) end = line.size();
    spans.push_back({pos, end - pos});
    from = end;
  }
  return spans;
}
}  // namespace

std::vector<TTextSpan> FindUrlSpans(std::string_view line) {
  std::vector<TTextSpan> spans;
  AppendSpans(spans, line, "http://");
  AppendSpans(spans, line, "ftp://");
  return spans;
}

std::vector<TTextSpan> FindTextSpans(std::string_view line, std::string_view needle) {
  std::vector<TTextSpan> spans;
  if (needle.empty()) return spans;
  for (size_t pos = StrFindNoCase(line, needle, 0); pos != std::string_view::npos;
       pos = StrFindNoCase(line, needle, pos + needle.size()))
    spans.push_back({pos, needle.size()});
  return spans;
}

namespace {
struct EmoticonEntry {
  std::string_view text;
  TEmoticon picture;
};
constexpr std::array<EmoticonEntry, 8> kEmoticons = {{{":-)", TEmoticon::Smiley},
                                                      {";-)", TEmoticon::Smiley},
                                                      {";)", TEmoticon::Smiley},
                                                      {":-(", TEmoticon::Frown},
                                                      {"<g>", TEmoticon::Devil},
                                                      {"<bg>", TEmoticon::Devil},
                                                      {"<vbg>", TEmoticon::Devil},
                                                      {"<grin>", TEmoticon::Devil}}};
}  // namespace

std::optional<TEmoticonHit> FindEmoticon(std::string_view line, size_t from) {
  // One sweep along the line: the first position where any entry matches, the
  // earlier entry on a tie.
  for (size_t pos = from; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c != ':' && c != ';' && c != '<') continue;
    for (const auto& e : kEmoticons)
      if (StrStartsNoCase(line.substr(pos), e.text)) return TEmoticonHit{{pos, e.text.size()}, e.picture};
  }
  return std::nullopt;
}

std::vector<TEmoticonHit> FindEmoticons(std::string_view line) {
  std::vector<TEmoticonHit> hits;
  for (auto h = FindEmoticon(line, 0); h; h = FindEmoticon(line, h->Span.Pos + h->Span.Len)) hits.push_back(*h);
  return hits;
}

#include "tools/quotelib.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/cfgio.h"
#include "common/strlib.h"
#include "tools/abtype.h"

namespace {

// Paragraphs are joined up to this length before their rest is wrapped down.
constexpr size_t kJoinLimit = 250;

// The indent of the last prefixed line written; the tools program quotes on its
// one GUI thread.
int g_indentCounter = 0;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsTearLine(std::string_view line) { return StrTrimBoth(line.substr(0, 3)) == "---"; }

bool IsOriginLine(std::string_view line) { return StartsWith(line, " * Origin:"); }

int Indent(std::string_view s) { return LeadingBlanks(s); }

// A text being wrapped: Pad blanks, then Body (a view into a string the caller
// keeps). Taking a head off or re-indenting the rest costs the room, not the
// text's length, so a line of any length wraps in linear time.
struct Piece {
  size_t pad = 0;
  std::string_view body;

  size_t size() const { return pad + body.size(); }
  char at(size_t i) const { return i < pad ? ' ' : body[i - pad]; }
  std::string str() const { return std::string(pad, ' ').append(body); }
  std::string head(size_t n) const { return std::string(std::min(pad, n), ' ').append(body.substr(0, n > pad ? n - pad : 0)); }
  Piece from(size_t i) const { return i <= pad ? Piece{pad - i, body} : Piece{0, body.substr(i - pad)}; }
  // The same text with exactly N leading blanks.
  Piece indented(size_t n) const {
    const size_t k = body.find_first_not_of(' ');
    return Piece{n, k == std::string_view::npos ? std::string_view() : body.substr(k)};
  }
};

class Quoter {
 public:
  explicit Quoter(const TQuoteOptions& o)
      : o_(o), prefix_(o.Prefix.substr(0, 50)), avail_(std::max(1, o.Width - static_cast<int>(prefix_.size()))) {}

  std::vector<std::string> Run(const std::vector<std::string>& source) {
    // Control lines never reach the quote, and never join a paragraph.
    std::vector<std::string> lines;
    for (const std::string& l : source)
      if (l.empty() || l[0] != '\x01') lines.push_back(l);
    const size_t n = lines.size();
    auto peek = [&](size_t i) { return i < n ? Fresh(lines[i]) : std::string(); };

    size_t idx = 0;
    std::string cur, last;
    bool carried = false;  // cur continues a paragraph (not a line of the list)
    bool paraEnd = false;  // an empty line ended the paragraph that cur finishes
    while (carried || idx < n) {
      if (!carried) cur = Fresh(lines[idx++]);
      const bool fromList = !carried;
      carried = false;
      const bool isLast = idx >= n;
      const std::string next = peek(idx);
      const int nextIndent = isLast ? 0 : Indent(next);

      if (fromList && IsQuotedLine(cur)) {
        Requote(cur);
        continue;
      }
      if (fromList && o_.StopAtTear && IsTearLine(cur) && !isLast && IsOriginLine(next)) {
        last = cur;
        break;
      }
      if (static_cast<int>(cur.size()) <= avail_) {
        if (isLast) {
          last = cur;
          break;
        }
        if (cur.empty())
          Empty();
        else
          out_.push_back(prefix_ + cur);
        if (paraEnd) Empty();
        paraEnd = false;
        continue;
      }
      if (paraEnd) {
        // The paragraph ended with the line joined last: its rest goes out whole.
        WrapAll(Piece{0, cur}, nextIndent);
        if (!isLast) Empty();
        paraEnd = false;
        continue;
      }
      Piece rest = WrapHead(Piece{0, cur}, nextIndent);
      if (isLast || !Joinable(next, idx + 1 < n ? lines[idx + 1] : std::string())) {
        WrapAll(rest, nextIndent);
        continue;
      }
      ++idx;  // the next line joins the rest
      if (next.empty()) {
        std::string joined = rest.str();
        cur = std::move(joined);
        carried = paraEnd = true;
        continue;
      }
      const std::string tail = g_indentCounter > 0 ? StrTrimLead(next) : next;
      if (rest.size() + 1 + tail.size() > kJoinLimit)
        while (static_cast<int>(rest.size()) > avail_) rest = WrapHead(rest, nextIndent);
      std::string joined = rest.str() + " " + tail;
      cur = std::move(joined);
      carried = true;
    }
    if (!last.empty()) WrapAll(Piece{0, last}, 0);
    return std::move(out_);
  }

 private:
  // A line of the list as the passes see it. Trailing blanks carry nothing, so a
  // line of blanks is an empty line.
  std::string Fresh(const std::string& line) const {
    std::string s = o_.TrimLead ? StrTrimLead(line) : line;
    return IsQuotedLine(s) ? s : StrTrimTrail(s);
  }

  // Whether NEXT (followed by AFTER) may be pulled into a wrapped paragraph:
  // quoted lines, the tear line and the origin line keep their own lines.
  static bool Joinable(const std::string& next, const std::string& after) {
    if (IsQuotedLine(next) || IsOriginLine(next)) return false;
    return !(IsTearLine(next) && IsOriginLine(after));
  }

  void Empty() {
    out_.emplace_back();
    g_indentCounter = 0;
  }

  void Prefixed(std::string_view line) {
    const std::string body = g_indentCounter > 0 ? std::string(static_cast<size_t>(g_indentCounter), ' ') + StrTrimLead(line)
                                                 : std::string(line);
    out_.push_back(StrTrimTrail(prefix_ + body));
  }

  // Writes the head of a text longer than the room (cut after the last blank at
  // or before it that is not part of the indent, else hard at it) and answers the
  // rest, given the head's indent (or a smaller indent of the next line).
  Piece WrapHead(const Piece& text, int nextIndent) {
    const size_t room = static_cast<size_t>(avail_);
    size_t lead = 0;
    while (lead < room && lead < text.size() && text.at(lead) == ' ') ++lead;
    size_t cut = room;
    for (size_t p = room; p > lead; --p) {
      if (text.at(p - 1) == ' ') {
        cut = p;
        break;
      }
    }
    const std::string head = text.head(cut);
    Piece rest = text.from(cut);
    g_indentCounter = Indent(head);
    Prefixed(head);
    if (rest.size() > 0 && g_indentCounter > 0) {
      const int want = nextIndent > 0 && nextIndent < g_indentCounter ? nextIndent : g_indentCounter;
      const Piece indented = rest.indented(static_cast<size_t>(want));
      // The indent never makes a rest as long as the text it came from.
      if (indented.size() < text.size()) rest = indented;
    }
    return rest;
  }

  void WrapAll(Piece text, int nextIndent) {
    bool wrapped = false;
    while (static_cast<int>(text.size()) > avail_) {
      text = WrapHead(text, nextIndent);
      wrapped = true;
    }
    if (text.size() == 0) return;
    const std::string line = text.str();
    if (!wrapped) g_indentCounter = Indent(line);
    Prefixed(line);
  }

  // A quoted line gets one more ">"; one that grows past QuoteWidth is split once,
  // its second line led by the first line's quote mark.
  void Requote(const std::string& line) {
    if (o_.QuoteWidth <= 0) {
      out_.push_back(line);
      return;
    }
    std::string q = line;
    const size_t gt = q.find('>');
    q.insert(gt, 1, '>');
    if (static_cast<int>(q.size()) <= o_.QuoteWidth) {
      out_.push_back(q);
      return;
    }
    std::string head, rest;
    StrSplitAtWord(q, o_.QuoteWidth, head, rest);
    size_t end = gt;
    while (end < q.size() && q[end] == '>') ++end;
    const std::string lead = q.substr(0, std::min(end + 1, q.size()));
    out_.push_back(StrTrimTrail(head));
    if (!rest.empty()) out_.push_back(lead + rest);
  }

  const TQuoteOptions& o_;
  const std::string prefix_;
  const int avail_;
  std::vector<std::string> out_;
};

}  // namespace

bool IsQuotedLine(std::string_view line) { return line.substr(0, 6).find('>') != std::string_view::npos; }

std::string QuotePrefixFor(std::string_view author) {
  const TInetAddressRec a = ParseInternetAddress(author);
  const std::string name = a.Name.empty() ? std::string(author) : a.Name.str();
  return (" " + LettersOnly(MakeInitials(name)) + "> ").substr(0, 50);
}

std::vector<std::string> QuoteLines(const std::vector<std::string>& source, const TQuoteOptions& options) {
  return Quoter(options).Run(source);
}

bool QuoteText(const std::string& sourceFile, const std::string& destFile, uint8_t width, uint8_t quoteWidth,
               const std::string& prefix, bool append, bool trimLead, bool stopAtTear) {
  std::vector<unsigned char> data;
  std::string why;
  if (!cfgio::ReadWholeFile(sourceFile, data, why)) return false;
  TQuoteOptions o;
  o.Width = width;
  o.QuoteWidth = quoteWidth;
  o.Prefix = prefix;
  o.TrimLead = trimLead;
  o.StopAtTear = stopAtTear;
  const std::vector<std::string> source =
      StrSplitLines(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  const std::string text = StrJoinLines(QuoteLines(source, o), "\r\n");
  if (!append) return cfgio::ReplaceFile(destFile, text.data(), text.size(), why);
  const int fd = ::open(destFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = true;
  for (size_t put = 0; written && put < text.size();) {
    const ssize_t w = ::write(fd, text.data() + put, text.size() - put);
    if (w < 0 && errno == EINTR) continue;
    written = w > 0;
    if (written) put += static_cast<size_t>(w);
  }
  return ::close(fd) == 0 && written;
}

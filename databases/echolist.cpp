/*
 * Turns the text of an echo list into items, one for each successful call of Next. Each line goes
 * to the parser of the list's format, which splits it into words, checks them in turn and fills
 * the item, refuses the line or passes it over so that Next reads on. For FILEFWD.CFG, area_
 * carries the state between lines: no area, one taking node lines, or one whose node lines are
 * refused. A caller that fails to store an echo calls AreaNotStored before the next Next, or the
 * area's nodes still come out.
 */
#include "databases/echolist.h"

#include "common/strlib.h"
#include "databases/echotag.h"

namespace echolist {

namespace {

constexpr size_t kLineShown = 80;
constexpr size_t kPassThruDirMax = decltype(TFileEchoRec::PassThruDir)::capacity();

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Without the blanks, tabs and CRs around it (lists come from editors of
// every kind).
std::string_view Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == '\r')) --e;
  while (b < e && IsBlank(s[b])) ++b;
  return s.substr(b, e - b);
}

// A run of blanks separates once, so no word is ever empty and a line of blanks gives an empty
// list.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string RefusalText(const TListItem& item) {
  return "! Line " + std::to_string(item.Line) + " refused: " + item.Why;
}

// zone_ and net_ are read from options_, since the parameter has been moved from by then; this
// needs options_ declared before them.
TEchoListReader::TEchoListReader(std::istream& in, TListFormat format, TListOptions options)
    : in_(in), format_(format), options_(std::move(options)), zone_(options_.StartZone), net_(options_.StartNet) {}

bool TEchoListReader::ReadLine(std::string& line) {
  if (!std::getline(in_, line)) return false;
  ++lineNo_;
  // getline drops the LF, so one byte is added back unless the last line ended without one.
  // Counted before the CRs go: "AB" with CR LF adds 3 + 1 = 4.
  offset_ += static_cast<int64_t>(line.size()) + (in_.eof() ? 0 : 1);
  while (!line.empty() && line.back() == '\r') line.pop_back();  // DOS line ends
  return true;
}

bool TEchoListReader::Next(TListItem& item) {
  while (ReadLine(raw_)) {
    if (lineNo_ == 1 && options_.TitleLine) continue;
    // The parsers set only the fields their kind uses, so a reused item must lose the nodes and
    // texts of the entry before.
    item = TListItem{};
    item.Line = lineNo_;
    if (format_ == TListFormat::AreasBbs ? AreasBbsLine(raw_, item) : FileFwdLine(raw_, item)) return true;
  }
  return false;
}

void TEchoListReader::AreaNotStored() {
  if (area_ == TArea::Open) area_ = TArea::Refused;
}

bool TEchoListReader::Refuse(TListItem& item, std::string why) {
  item.Kind = TItemKind::Refused;
  item.Why = std::move(why);
  return true;
}

bool TEchoListReader::ReadNodes(const std::vector<std::string>& words, size_t from, std::vector<TFtnAddr>& out,
                                std::string& why) {
  TDefaultAddrScope defaults(zone_, net_);
  if (!ParseAddrWords(words, from, prev_, out, &why)) return false;
  // Must be read back while defaults is alive, as its end restores the thread's own values. A
  // refused line returns earlier and leaves zone_ and net_ unchanged.
  zone_ = DefaultZone;
  net_ = DefaultNet;
  return true;
}

bool TEchoListReader::AreasBbsLine(std::string_view raw, TListItem& item) {
  const std::string line = StrUpCase(Trimmed(raw));
  if (line.empty() || line[0] == ';') return false;
  const std::vector<std::string> words = Words(line);
  if (words.size() < 2) return Refuse(item, "no echo tag: " + QuotedInput(line, kLineShown));
  const std::string& tag = words[1];
  const bool passThru = words[0] == "P";
  uint16_t conference = kNoConference;
  // The first problem found stops the later checks, and nodes come last, so a line with a bad tag
  // or conference never moves the address defaults. For "P", conference stays 65535.
  std::string why = EchoTagProblem(tag);
  if (why.empty() && !passThru) ParseEchoNumber(words[0], conference, &why);
  if (why.empty()) ReadNodes(words, 2, item.Nodes, why);
  if (!why.empty()) return Refuse(item, std::move(why));
  item.Kind = TItemKind::Echo;
  item.Tag = tag;
  item.PassThru = passThru;
  item.Conference = conference;
  return true;
}

bool TEchoListReader::FileFwdLine(std::string_view raw, TListItem& item) {
  if (area_ != TArea::None) {
    const std::string_view line = options_.TrimNodeLines ? Trimmed(raw) : raw;
    if (line.empty()) {
      area_ = TArea::None;  // an area ends at an empty line
      return false;
    }
    if (line[0] == ';') return false;
    const std::vector<std::string> words = Words(line);
    if (words.empty()) return false;  // blanks, untrimmed: passed over
    if (StrUpCase(words[0]) != "AREA") {
      if (area_ == TArea::Refused)
        return Refuse(item, "its area (line " + std::to_string(areaLine_) + ") was refused");
      return NodeLine(words, item);
    }
    area_ = TArea::None;  // the next area starts here
  }
  // The directory keeps its case: it is a path of this system.
  const std::string_view line = Trimmed(raw);
  // A trimmed line that is not empty holds at least one word, so words[0] below exists.
  if (line.empty() || line[0] == ';') return false;
  const std::vector<std::string> words = Words(line);
  // Only the first word is shown: a node line out of its area may carry its
  // password.
  if (StrUpCase(words[0]) != "AREA") return Refuse(item, "not an AREA line: " + QuotedInput(words[0], kLineShown));
  return AreaLine(line, words, item);
}

bool TEchoListReader::AreaLine(std::string_view line, const std::vector<std::string>& words, TListItem& item) {
  // Until it is stored, the area's node lines go with it.
  area_ = TArea::Refused;
  areaLine_ = lineNo_;
  if (words.size() < 4)
    return Refuse(item, "AREA line without directory, tag or area: " + QuotedInput(line, kLineShown));
  const std::string& dir = words[1];
  std::string tag = StrUpCase(words[2]);
  const std::string mode = StrUpCase(words[3]);
  const bool passThru = mode == "P";
  uint16_t area = kNoConference;
  std::string why = EchoTagProblem(tag);
  if (why.empty() && passThru) why = EchoPathProblem(dir, kPassThruDirMax);
  if (why.empty() && !passThru) ParseEchoNumber(mode, area, &why);
  if (!why.empty()) return Refuse(item, std::move(why));
  area_ = TArea::Open;
  // Copied before the tag is moved into the item; each node line of the area gets its Tag from
  // here.
  areaTag_ = tag;
  item.Kind = TItemKind::Echo;
  item.Tag = std::move(tag);
  item.PassThru = passThru;
  item.Conference = area;
  item.Dir = dir;
  return true;
}

bool TEchoListReader::NodeLine(const std::vector<std::string>& words, TListItem& item) {
  const std::string password = words.size() > 1 ? words[1] : std::string();
  // Tested before the address is read, so a line refused for its password leaves the address
  // defaults alone. The refusal gives only the password's length.
  if (password.size() > options_.PasswordMax)
    return Refuse(item, "the " + options_.PasswordField + " is " + std::to_string(password.size()) +
                            " characters; the field holds " + std::to_string(options_.PasswordMax));
  std::string why;
  if (!ReadNodes({StrUpCase(words[0])}, 0, item.Nodes, why)) return Refuse(item, std::move(why));
  item.Kind = TItemKind::Node;
  item.Tag = areaTag_;
  item.Password = password;
  return true;
}

}  // namespace echolist

/*
 * Turns the text of a node control file into cost and dial records, and converts such records to
 * and from the texts of the grids and editors. An import runs in two steps: ReadImportLines
 * fetches the lines, then CostImport or DialImport finds its section with SectionStart and lets
 * WalkSection hand over comments and entries one by one. Both importers fill a single work record
 * and append a copy of it per entry, so whatever an entry does not set comes from the one before.
 * The edit models hold plain text, and touch a record only in Load and Store.
 */
#include "config/core/costdial.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/strlib.h"
#include "platform/files.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first blank-delimited word of s; rest gets what follows it, trimmed.
std::string CutFirstWord(std::string s, std::string& rest) {
  // s is a copy, so a caller may pass the same string as input and as rest, as CutFirstWord(rest,
  // rest) does to take word after word. "COST 10 25" gives "COST" and leaves "10 25"; a blank text
  // gives two empty strings.
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !IsBlank(s[e])) ++e;
  rest = StrTrimBoth(std::string_view(s).substr(e));
  return s.substr(b, e - b);
}

std::string FirstWordUpper(const std::string& s) {
  std::string rest;
  return StrUpCase(CutFirstWord(s, rest));
}

// Takes the whole text or nothing: "12a", an empty text and 32768 are refused, and out then keeps
// its value.
bool ParseInt16(const std::string& text, int16_t& out) {
  long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars does not accept a leading plus sign, so it is stepped over here.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (b == e || ec != std::errc() || p != e || v < std::numeric_limits<int16_t>::min() ||
      v > std::numeric_limits<int16_t>::max())
    return false;
  out = static_cast<int16_t>(v);
  return true;
}

// An import's number: -1 when missing or not one.
int16_t ImportNumber(const std::string& word) {
  int16_t v = -1;
  return ParseInt16(word, v) ? v : int16_t(-1);
}

// Skips to the line whose first word is `word` (comment lines are passed
// over); the index after it, or lines.size() when there is none.
size_t SectionStart(const std::vector<std::string>& lines, const char* word) {
  // word must be in upper case, since the line's first word is raised before the comparison. The
  // index returned is that of the section line itself: CostImport still reads the two default
  // costs from it, and WalkSection starts one line further on.
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = StrTrimBoth(lines[i]);
    if (IsCommentLine(line)) continue;
    if (FirstWordUpper(line) == word) return i;
  }
  return lines.size();
}

// A comment line's text: without its first character, trimmed.
std::string CommentText(const std::string& line) { return StrTrimBoth(std::string_view(line).substr(1)); }

// The lines after a section's start line up to "END": a comment line (other
// than an empty one or a lone ";") goes to onComment, any other to onEntry.
template <typename OnComment, typename OnEntry>
void WalkSection(const std::vector<std::string>& lines, size_t start, OnComment onComment, OnEntry onEntry) {
  // Without an "END" line the section runs to the end of the file, and the heading of another
  // section would be taken as an entry.
  for (size_t i = start + 1; i < lines.size(); ++i) {
    const std::string line = StrTrimBoth(lines[i]);
    if (FirstWordUpper(line) == "END") break;
    if (IsCommentLine(line)) {
      if (!line.empty() && line != ";") onComment(CommentText(line));
      continue;
    }
    onEntry(line);
  }
}

}  // namespace

std::string ImportFilePath(const std::string& rootDir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return AddBackSlash(rootDir) + name;
}

TImportRead ReadImportLines(const std::string& rootDir, const std::string& name, std::vector<std::string>& lines,
                            std::string& error) {
  lines.clear();
  const std::string path = ImportFilePath(rootDir, name);
  std::error_code ec;
  // An empty name is caught here, because its path would be the root directory itself. The
  // error_code keeps exists from throwing; a path it cannot examine counts as missing.
  if (name.empty() || !std::filesystem::exists(path, ec)) {
    error = "File \"" + name + "\" not found";
    return TImportRead::Missing;
  }
  if (!std::filesystem::is_regular_file(path, ec)) {
    error = "Cannot read " + path + ": not a regular file";
    return TImportRead::Unreadable;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "Cannot read " + path + ": " + std::strerror(errno);
    return TImportRead::Unreadable;
  }
  std::string line;
  while (std::getline(in, line)) {
    // The file is read in binary, so a DOS line end leaves its carriage return on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // The loop also ends with a failed read at the normal end of the file; bad() singles out a real
  // read error. The lines read so far are then dropped, so that half a file is not imported.
  if (in.bad()) {
    error = "Cannot read " + path + ": " + std::strerror(errno);
    lines.clear();
    return TImportRead::Unreadable;
  }
  return TImportRead::Ok;
}

std::vector<TCostRec> CostImport(const std::vector<std::string>& lines, const std::string& domesticCode,
                                 const std::string& intlDial) {
  std::vector<TCostRec> out;
  size_t i = SectionStart(lines, "COST");
  if (i == lines.size()) return out;
  TCostRec work{};
  {
    std::string rest, defCost, intlCost;
    CutFirstWord(StrTrimBoth(lines[i]), rest);
    defCost = CutFirstWord(rest, rest);
    intlCost = CutFirstWord(rest, rest);
    work.Comment = "Default Cost";
    // "COST 10 25" makes a first record with both costs 10 and a second with both 25. With "COST
    // 10" the second gets -1, the mark for a missing number.
    work.MailerCost = work.UserFee = ImportNumber(defCost);
    out.push_back(work);
    work.Comment = "Default Intl Cost";
    work.PhoneSpec = intlDial;
    work.MailerCost = work.UserFee = ImportNumber(intlCost);
    out.push_back(work);
  }
  // The work record still carries "Default Intl Cost" here, so entries ahead of the section's
  // first comment get that text.
  WalkSection(lines, i, [&](const std::string& c) { work.Comment = c; }, [&](const std::string& line) {
    std::string rest;
    std::string spec = CutFirstWord(line, rest);
    if (spec.size() > 60) spec.resize(60);
    // With domestic code "1-" and dial string "011-", the spec "1-305" stays as it is and "44-"
    // becomes "011-44-".
    if (!spec.starts_with(domesticCode) && !spec.starts_with(intlDial)) spec = intlDial + spec;
    work.PhoneSpec = spec;  // cut to 60 by the field
    // An entry without a cost is free, while a word that is no number gives -1.
    work.MailerCost = work.UserFee = 0;
    if (!rest.empty() && rest[0] != ';') {
      work.MailerCost = work.UserFee = ImportNumber(CutFirstWord(rest, rest));
    }
    // Tested again because taking the cost moved rest on: "1-305 25 ; Miami" has cost 25 and then
    // the comment "Miami", which later entries keep until another comment comes.
    if (!rest.empty() && rest[0] == ';') work.Comment = CommentText(rest);
    out.push_back(work);
  });
  return out;
}

std::vector<TDialTransRec> DialImport(const std::vector<std::string>& lines) {
  std::vector<TDialTransRec> out;
  size_t i = SectionStart(lines, "DIAL");
  if (i == lines.size()) return out;
  TDialTransRec work{};  // not cleared between entries: the comment carries over
  WalkSection(lines, i, [&](const std::string& c) { work.Comment = c; }, [&](const std::string& line) {
    std::string rest;
    work.PhoneOrAddr = CutFirstWord(line, rest);
    // Cleared for each entry, unlike the comment; otherwise an entry without a new number would
    // take over the previous entry's.
    work.NewPhone.clear();
    if (!rest.empty() && rest[0] != ';') work.NewPhone = CutFirstWord(rest, rest);
    if (!rest.empty() && rest[0] == ';') work.Comment = CommentText(rest);
    out.push_back(work);
  });
  return out;
}

std::vector<std::string> CostRowTexts(const TFlatTable<TCostRec>& table, int row) {
  const TGridRec<TCostRec>* g = table.Row(row);
  // Row gives null for a row without a record; the cells must then be made without touching g.
  if (!g) return {std::to_string(row), "", "", "", ""};
  return {std::to_string(g->RowNumber), g->Data.PhoneSpec.str(), std::to_string(g->Data.MailerCost),
          std::to_string(g->Data.UserFee), g->Data.Comment.str()};
}

std::vector<std::string> DialRowTexts(const TFlatTable<TDialTransRec>& table, int row) {
  const TGridRec<TDialTransRec>* g = table.Row(row);
  if (!g) return {"", "", "", "", ""};
  return {std::to_string(g->RowNumber), g->Data.PhoneOrAddr.str(), g->Data.NewPhone.str(),
          g->Data.UseLongDistPrefix ? "YES" : "", g->Data.Comment.str()};
}

void TCostEditModel::Load(const TCostRec& rec) {
  Phone = rec.PhoneSpec.str();
  Cost = std::to_string(rec.MailerCost);
  UserFee = std::to_string(rec.UserFee);
  Comment = rec.Comment.str();
}

TCostEditModel::TField TCostEditModel::Store(TCostRec& rec, std::string& error) const {
  // Both numbers are parsed into locals before the record is touched, so a wrong fee cannot leave
  // a new cost behind. Cost is tested first, and the field returned tells the window which text to
  // correct.
  int16_t cost = 0, fee = 0;
  if (!ParseInt16(StrTrimBoth(Cost), cost)) {
    error = "'" + Cost + "' is not a valid integer value";
    return TField::Cost;
  }
  if (!ParseInt16(StrTrimBoth(UserFee), fee)) {
    error = "'" + UserFee + "' is not a valid integer value";
    return TField::UserFee;
  }
  rec.PhoneSpec = Phone;
  rec.Comment = Comment;
  rec.MailerCost = cost;
  rec.UserFee = fee;
  return TField::None;
}

void TDialEditModel::Load(const TDialTransRec& rec) {
  OldPhone = rec.PhoneOrAddr.str();
  NewPhone = rec.NewPhone.str();
  Comment = rec.Comment.str();
  LongDist = rec.UseLongDistPrefix != 0;
}

void TDialEditModel::Store(TDialTransRec& rec) const {
  rec.PhoneOrAddr = OldPhone;
  rec.NewPhone = NewPhone;
  rec.Comment = Comment;
  // Load takes any nonzero byte as set, and this writes it back as 1.
  rec.UseLongDistPrefix = LongDist ? 1 : 0;
}

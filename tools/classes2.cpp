/*
 * Turns a list's lines into text and back, in memory or through a whole file; SaveToFile calls the
 * virtual Text, so the list's class decides which line end the file gets.
 */
#include "tools/classes2.h"

#include "common/cfgio.h"
#include "common/strlib.h"

void TStringList::Insert(int index, std::string_view line) {
  // Out-of-range indexes are clamped: in a list of two lines, -3 inserts in front and 9 appends.
  if (index < 0) index = 0;
  if (index > Count()) index = Count();
  lines_.emplace(lines_.begin() + index, line);
}

std::string TStringList::Text() const { return StrJoinLines(lines_, "\r\n"); }

void TStringList::SetText(std::string_view text) { lines_ = StrSplitLines(text); }

bool TStringList::LoadFromFile(const std::string& name) {
  std::vector<unsigned char> data;
  std::string why;
  if (!cfgio::ReadWholeFile(name, data, why)) return false;
  SetText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return true;
}

bool TStringList::SaveToFile(const std::string& name) const {
  const std::string text = Text();
  std::string why;
  return cfgio::ReplaceFile(name, text.data(), text.size(), why);
}

std::string TmyStringList::Text() const { return StrJoinLines(lines_, "\n"); }

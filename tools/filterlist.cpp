/*
 * Keeps an ordered list of header names with a shown or hidden state and converts it from and to
 * "name=flag" lines. Entries are addressed by position, and an index out of range is ignored
 * without a sign to the caller. Add alone checks for a name already listed: Load, Replace and Edit
 * store what they are given, so the list can hold equal names.
 */
#include "tools/filterlist.h"

#include "common/inilib.h"
#include "platform/files.h"
#include "tools/editglob.h"

void THeaderFilterList::Load(const std::vector<std::string>& lines) {
  entries_.clear();
  for (const std::string& l : lines) entries_.push_back({IniLineKey(l), IniLineIsTrue(l)});
}

std::vector<std::string> THeaderFilterList::Lines() const {
  std::vector<std::string> out;
  for (const THeaderFilter& f : entries_) AddHeaderFilter(f.Name, f.Viewable ? 1 : 0, out);
  return out;
}

std::vector<std::string> THeaderFilterList::ViewableNames() const {
  std::vector<std::string> out;
  for (const THeaderFilter& f : entries_)
    if (f.Viewable) out.push_back(f.Name);
  return out;
}

int THeaderFilterList::Find(const std::string& name) const {
  // Among equal names the first in the list is found.
  for (int i = 0; i < Count(); ++i)
    if (plat::NameEqualsNoCase(entries_[size_t(i)].Name, name)) return i;
  return -1;
}

int THeaderFilterList::Add(const std::string& name, bool hide) {
  if (Find(name) >= 0) return -1;
  // The flag is turned round: hide = true is stored as Viewable = false.
  entries_.push_back({name, !hide});
  return Count() - 1;
}

void THeaderFilterList::Replace(int index, const std::string& name) {
  if (index < 0 || index >= Count()) return;
  entries_[size_t(index)] = {name, true};
}

void THeaderFilterList::Edit(int index, const std::string& name, bool hide) {
  if (index < 0 || index >= Count()) return;
  entries_[size_t(index)] = {name, !hide};
}

void THeaderFilterList::SetViewable(int index, bool viewable) {
  if (index >= 0 && index < Count()) entries_[size_t(index)].Viewable = viewable;
}

void THeaderFilterList::Delete(int index) {
  if (index >= 0 && index < Count()) entries_.erase(entries_.begin() + index);
}

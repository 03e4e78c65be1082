// THeaderFilterList: the header filter page of the Editor Options dialog without its
// window. Each entry is an Internet header name with a check: checked = the header
// is shown (its line "name=1"), unchecked = hidden ("name=0").
#pragma once
#include <string>
#include <vector>

struct THeaderFilter {
  std::string Name;
  bool Viewable = true;
  bool operator==(const THeaderFilter&) const = default;
};

class THeaderFilterList {
 public:
  // From filter lines ("name=flag"; a flag of "0", "no", "false" or "off" hides).
  void Load(const std::vector<std::string>& lines);
  // The filter lines of every entry in list order (AddHeaderFilter).
  std::vector<std::string> Lines() const;
  const std::vector<THeaderFilter>& Entries() const { return entries_; }
  int Count() const { return int(entries_.size()); }
  // The names of the viewable headers, in list order.
  std::vector<std::string> ViewableNames() const;

  // The index of an entry named NAME without regard to case; -1 when none.
  int Find(const std::string& name) const;
  // A new name is appended (viewable unless hide); the index. A name already
  // listed is not added: -1 (the caller asks whether to Replace it).
  int Add(const std::string& name, bool hide);
  // Replace: the entry takes the typed spelling and is shown again.
  void Replace(int index, const std::string& name);
  void Edit(int index, const std::string& name, bool hide);
  void SetViewable(int index, bool viewable);
  void Delete(int index);
  void Clear() { entries_.clear(); }

 private:
  std::vector<THeaderFilter> entries_;
};

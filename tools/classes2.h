// classes2: string lists of the tools program. TStringList keeps byte lines and
// reads and writes them as text (each line ended by CR LF); TmyStringList, the
// reader's list, ends every line of its text with a bare LF instead.
#pragma once
#include <string>
#include <string_view>
#include <vector>

class TStringList {
 public:
  TStringList() = default;
  virtual ~TStringList() = default;
  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;

  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int index) const { return lines_.at(static_cast<size_t>(index)); }
  std::string& operator[](int index) { return lines_.at(static_cast<size_t>(index)); }
  const std::vector<std::string>& Lines() const { return lines_; }
  void Add(std::string_view line) { lines_.emplace_back(line); }
  void Insert(int index, std::string_view line);
  void Delete(int index) { lines_.erase(lines_.begin() + index); }
  void Clear() { lines_.clear(); }

  // Every line followed by the list's line end.
  virtual std::string Text() const;
  // Replaces the lines by those of a text (CR LF, LF or a lone CR end a line).
  void SetText(std::string_view text);
  // Reads a whole file as SetText does: false (the list unchanged) when it cannot
  // be read. Writes Text() through a work file and a rename: false when it cannot.
  bool LoadFromFile(const std::string& name);
  bool SaveToFile(const std::string& name) const;

 protected:
  std::vector<std::string> lines_;
};

class TmyStringList : public TStringList {
 public:
  std::string Text() const override;
};

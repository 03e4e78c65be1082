// flattable: the rows of a setup window that shows one configuration data file
// in a grid with one fixed title row (rows are numbered from 1 here; the title
// row is the grid's own).
//
// Rules every such window shares:
//   - there is always at least one row; with no record it is a blank row;
//   - a new record fills that blank row, later ones are appended;
//   - a deletion moves the rows below up; deleting the last record blanks the
//     remaining row instead of removing it;
//   - rows can be dragged to a new place only where the file's order is what
//     its readers act on in that way (KZROUTE.DAT, KZCOST.DAT);
//   - the file is written in row order, from every row that holds a record, and
//     only when the window closes with OK (Cancel writes nothing: nothing here
//     touches the file before Save).
// Each row that holds a record owns a TGridRec: its number (given at load or
// when added) and its own copy of the record.
//
// A setup window of a later dialog does:
//   TFlatTable<TDialTransRec> rows(SystemDir() + "KZTRANS.DAT");
//   TRecordLoadInfo info = rows.Load();             // Missing: one blank row
//   rows.Add(rec); rows.Replace(row, rec); rows.Delete(row);
//   TRecordSaveResult r = rows.Save();              // on OK only
//   if (!r.Ok) show SaveErrorText(r, rows.Path()) and keep the window open.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/core/cfgfile.h"

template <typename Rec>
struct TGridRec {
  int32_t RowNumber = 0;
  Rec Data{};
};

// Whether a data file's rows may be dragged (the order decides what its readers do).
bool FlatFileRowsMovable(const std::string& fileName);

template <typename Rec>
class TFlatTable {
 public:
  explicit TFlatTable(std::string path)
      : path_(std::move(path)), movable_(FlatFileRowsMovable(path_)), secret_(RecordFileHoldsPasswords(path_)) {
    rows_.emplace_back();
  }

  const std::string& Path() const { return path_; }
  bool RowsMovable() const { return movable_; }

  // The file's whole records become the rows (numbered from 1). A missing file
  // gives one blank row; an unreadable one leaves the rows as they were.
  TRecordLoadInfo Load() {
    TRecordLoad<Rec> load = LoadRecordFile<Rec>(path_);
    if (load.State != TRecordFileState::Unreadable) SetRecords(load.Records);
    return load;
  }
  // The rows from records (an import replaces the table so).
  void SetRecords(const std::vector<Rec>& recs) {
    rows_.clear();
    int32_t n = 0;
    for (const Rec& r : recs) rows_.push_back(std::make_unique<TGridRec<Rec>>(TGridRec<Rec>{++n, r}));
    if (rows_.empty()) rows_.emplace_back();
    count_ = static_cast<int>(recs.size());
    selected_ = 1;
  }

  // Rows shown (at least 1) and rows that hold a record.
  int RowCount() const { return static_cast<int>(rows_.size()); }
  int Count() const { return count_; }
  bool HasRecord(int row) const { return Row(row) != nullptr; }
  const TGridRec<Rec>* Row(int row) const {
    return row >= 1 && row <= RowCount() ? rows_[size_t(row - 1)].get() : nullptr;
  }

  int Selected() const { return selected_; }
  void Select(int row) {
    if (row >= 1 && row <= RowCount()) selected_ = row;
  }

  // The row the record went to (now selected).
  int Add(const Rec& rec) {
    ++count_;
    auto g = std::make_unique<TGridRec<Rec>>(TGridRec<Rec>{count_, rec});
    if (count_ == 1) {
      rows_[0] = std::move(g);
    } else {
      rows_.push_back(std::move(g));
    }
    selected_ = RowCount();
    modified_ = true;
    return selected_;
  }
  // False for a row without a record.
  bool Replace(int row, const Rec& rec) {
    if (!HasRecord(row)) return false;
    rows_[size_t(row - 1)]->Data = rec;
    modified_ = true;
    return true;
  }
  // False for a row without a record.
  bool Delete(int row) {
    if (!HasRecord(row)) return false;
    --count_;
    if (count_ == 0) {
      rows_.clear();
      rows_.emplace_back();
    } else {
      rows_.erase(rows_.begin() + (row - 1));
    }
    if (selected_ > RowCount()) selected_ = RowCount();
    return true;
  }
  // Drags row from to place to (both 1-based); false where rows do not move.
  bool MoveRow(int from, int to) {
    if (!movable_ || !HasRecord(from) || to < 1 || to > RowCount() || from == to) return false;
    auto g = std::move(rows_[size_t(from - 1)]);
    rows_.erase(rows_.begin() + (from - 1));
    rows_.insert(rows_.begin() + (to - 1), std::move(g));
    selected_ = to;
    modified_ = true;
    return true;
  }

  // The records in row order.
  std::vector<Rec> Records() const {
    std::vector<Rec> out;
    for (const auto& g : rows_)
      if (g) out.push_back(g->Data);
    return out;
  }
  // Rewrites the file from the rows (the window's OK).
  TRecordSaveResult Save(const TCarryOver<Rec>& carry = nullptr) const {
    return SaveRecordFile<Rec>(path_, Records(), carry, secret_ ? 1 : 0);
  }

  // Set by Add, Replace and MoveRow (a deletion alone does not set it).
  bool Modified() const { return modified_; }
  void SetModified(bool on) { modified_ = on; }

 private:
  std::string path_;
  bool movable_;
  bool secret_;
  std::vector<std::unique_ptr<TGridRec<Rec>>> rows_;
  int count_ = 0;
  int selected_ = 1;
  bool modified_ = false;
};

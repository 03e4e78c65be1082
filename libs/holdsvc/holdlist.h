// The held-mail list inside libholdsvc.so: THoldItem holds one record, THoldList
// keeps them sorted by conference, then id, with a find cursor, a dirty flag and
// the I/O result of its last load, save or text write.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/holdsvc/holdtype.h"

struct THoldText {
  std::vector<std::string> Lines;
};

struct THoldItem {
  HoldMailRecord Rec;
};

class THoldList {
 public:
  int32_t LastError = 0;
  bool Dirty = false;
  int32_t FindCursor = -1;

  int Count() const { return static_cast<int>(items_.size()); }
  HoldMailRecord& Item(int index) { return items_[static_cast<size_t>(index)]->Rec; }

  // A new id: the local clock's Unix seconds + the millisecond tick count + the
  // item count + 1 (32 bits), moved up past 0 and past every listed id.
  int32_t NewHoldId() const;
  // Inserts in sort order: false when the id is listed already. The cursor is
  // reset and the list counts as changed.
  bool AddItem(const HoldMailRecord& rec);
  // Index of the id (the cursor is put there), or -1.
  int FindId(int32_t mailId);
  // The item after the cursor into Rec: false after the last.
  bool FindNext(HoldMailRecord& rec);
  // Removes the item at Index; the list counts as changed.
  void Delete(int index);

  // Writes every item through "<name>.tmp": 0 or the I/O error (kept as the last
  // error; the old file stays whole). A list whose file could not be read is not
  // written over it: that read error is answered instead.
  int32_t SaveToFile(const std::string& name);
  // Appends the whole records of the file in file order (a short tail is ignored).
  // A missing file leaves the list empty with last error 2.
  void LoadFromFile(const std::string& name);

 private:
  bool Listed(int32_t mailId) const;

  std::vector<std::unique_ptr<THoldItem>> items_;
  int32_t unreadable_ = 0;  // the error of a load that found the file but could not read it
};

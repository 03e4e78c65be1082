// taglib: small lists of message references (conference, message id, a value) in
// memory and in tag files. The mail reader keeps its bookmarks (BOOKMARK.TAG) and
// must-reply marks (MUSTREP.TAG) in them and its search results in memory; the
// received-mail tag library (libkztaglib.so) keeps one file per conference.
//
// A tag file is a plain run of 12-byte TagRecords in list order: no header, no
// count, no trailer. An entry is identified by (Number, MessageId); Value takes no
// part in comparisons. Saving writes a work file beside the tag file and renames it
// over the old one, so a killed or failed save leaves the old file whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tag files are little-endian");

#pragma pack(push, 1)
// | offset | width | field     |
// |      0 | int32 | Number    | conference (area) number
// |      4 | int32 | MessageId | message id in that conference
// |      8 | int32 | Value     | kept for the list's owner
struct TagRecord {
  int32_t Number;
  int32_t MessageId;
  int32_t Value;
};
#pragma pack(pop)
static_assert(sizeof(TagRecord) == 12);
static_assert(offsetof(TagRecord, Number) == 0);
static_assert(offsetof(TagRecord, MessageId) == 4);
static_assert(offsetof(TagRecord, Value) == 8);

// One entry of a TTagList.
struct TTagItem {
  int32_t Number = 0;
  int32_t MessageId = 0;
  int32_t Value = 0;

  TagRecord Rec() const { return TagRecord{Number, MessageId, Value}; }
  static TTagItem Of(const TagRecord& r) { return TTagItem{r.Number, r.MessageId, r.Value}; }
};

class TTagList {
 public:
  TTagList() = default;

  // True for no list or a list without entries.
  static bool IsEmpty(const TTagList* list) { return list == nullptr || list->items_.empty(); }

  int Count() const { return static_cast<int>(items_.size()); }
  // The entry at Index (0-based, 0 <= Index < Count).
  const TTagItem& GetItem(int index) const { return items_.at(static_cast<size_t>(index)); }
  // Removes the entry at Index; false when there is none. The cursor goes back
  // before the first entry.
  bool Delete(int index);

  // The last error (0 none, 2 file not found, else the I/O error of a load or
  // save), then 0.
  int32_t GetError();

  int32_t Cursor() const { return cursor_; }
  void ResetCursor() { cursor_ = -1; }
  void SetCursor(int32_t n) { cursor_ = n; }

  // Removes every entry; the cursor goes before the first.
  void Clear();

  // The first entry whose Number and MessageId equal Rec's: true with Index and
  // the cursor at it; false (Index -1, cursor -1) when there is none.
  bool Find(const TagRecord& rec, int& index);
  // The entry after the cursor (the first when the cursor is -1) into Rec and the
  // cursor on it; false at the end or for an empty list.
  bool FindNext(TagRecord& rec);
  // The entry before the cursor into Rec and the cursor on it; false for an empty
  // list or a cursor at or before the first entry.
  bool FindPrev(TagRecord& rec);

  // Appends Rec unless (Number, MessageId) is already listed (false, nothing
  // changes); with Sort the list is then ordered by Number, then MessageId, both
  // as signed values. The cursor goes before the first entry.
  bool Add(const TagRecord& rec, bool sort);

  // Writes every entry in list order: 0, or the I/O error (also kept as the last
  // error) with the old file left as it was.
  int32_t SaveToFile(const std::string& fileName);
  // Appends one entry per whole 12-byte record of the file (a shorter tail is
  // ignored; entries already listed stay); the cursor goes before the first. False
  // with the last error 2 when the file does not exist, or with the I/O error when
  // it cannot be read; the list is then unchanged.
  bool LoadFromFile(const std::string& fileName);

 private:
  static uint64_t Key(int32_t number, int32_t messageId) {
    return uint64_t{static_cast<uint32_t>(number)} << 32 | static_cast<uint32_t>(messageId);
  }
  // Where each (Number, MessageId) first stands, so that adding to and finding
  // in a conference's read marks (tens of thousands) is not a walk of the
  // list. Made afresh after anything that moves entries.
  const std::unordered_map<uint64_t, int32_t>& Index();
  void Moved() { indexed_ = false; }

  std::vector<TTagItem> items_;
  std::unordered_map<uint64_t, int32_t> index_;
  bool indexed_ = false;
  int32_t error_ = 0;
  int32_t cursor_ = -1;
};

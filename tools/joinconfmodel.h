// TJoinConfModel: the "Select Brakken! Conference" window without its window: the
// conferences of one group with their estimated and new message counts and the
// user's first unread message, computed when first drawn and kept until a change
// in the host asks for them again.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostclient/qorecords.h"
#include "tools/eventpump.h"

inline constexpr const char* kJoinGroup = "KZEdit\\JoinOptions";

struct TJoinEntry {
  int32_t Row = 0;  // from 1
  int32_t Conference = 0;
  int32_t TotalEst = -1;     // -1: not yet computed
  int32_t NewEst = -1;       // -1: not yet computed
  int32_t FirstUnread = -1;  // message id; -1: not yet computed (0 is never kept)
  int32_t FirstUnreadNumber = 0;
};

struct TJoinGroupItem {
  int32_t Group;
  std::string Text;  // "i - name"
};

class TJoinConfModel {
 public:
  explicit TJoinConfModel(int32_t userId = 0) : userId_(userId) {}

  // The host's conference groups ("i - name" for each the host describes).
  static std::vector<TJoinGroupItem> ReadGroups();

  int32_t Group() const { return group_; }
  void SetGroup(int32_t g) { group_ = g; }
  int32_t CurrentConference() const { return current_; }
  void SetCurrentConference(int32_t c) { current_ = c; }
  bool NeedsRebuild() const { return rebuild_ || entries_.empty(); }
  void SetRebuild() { rebuild_ = true; }

  // Lists the group's conferences; with SELECTED only those whose flags have any
  // of the bits 0x0F set, and all of them (SELECTED turned false) when none has.
  void Build(bool& selected, TEventPump* pump = nullptr);
  // Showing again without a rebuild: every count is asked again when the host's
  // total changed since the last build or refresh, else the current conference's.
  void Refresh();
  // Build or Refresh, as the window's showing does.
  void Show(bool& selected, TEventPump* pump = nullptr);

  const std::vector<TJoinEntry>& Entries() const { return entries_; }
  int Count() const { return int(entries_.size()); }
  // The index of the current conference's entry, else 0.
  int CurrentIndex() const;
  int32_t ConferenceAt(int index) const;

  // The conference's description (asked again only for another conference than
  // the last); nullopt when the host does not describe it.
  std::optional<TConfDesc> Description(int index);
  // The counts, computed when not yet known.
  int32_t TotalEst(int index);
  int32_t NewEst(int index);
  // The number of the first unread message; 0 when there is none.
  int32_t FirstUnreadNumber(int index);
  // The text of a cell: 0 number, 1 name, 2 Total, 3 New ("" below 1), 4 First
  // Unread ("" when none). Empty for a conference the host does not describe.
  std::string CellText(int index, int column);

  // A repaint starts: a first unread message found missing is asked once per repaint.
  void BeginRepaint() { noneSeen_.clear(); }

  // The typed conference number search; the index of the match, -1 when none
  // (the selection then stays).
  int TypeKey(char key);
  const std::string& Typed() const { return typed_; }

 private:
  int FindFrom(int start, const std::string& prefix) const;

  int32_t userId_;
  int32_t group_ = 0;
  int32_t current_ = 0;
  bool rebuild_ = true;
  int32_t lastTotal_ = -1;
  std::vector<TJoinEntry> entries_;
  std::string typed_;
  int lastMatch_ = -1;
  std::vector<int> noneSeen_;
  int32_t descConf_ = -1;
  std::optional<TConfDesc> desc_;
};

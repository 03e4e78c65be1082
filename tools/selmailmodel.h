// TSelectMailModel: the message list of one host conference (the "Select Message"
// window) without its window: one entry per message, five movable columns with
// their stored layout, and each drawn row's message read from the host.
//
// A row's header is read when the row is drawn (GetMessageById), once per row and
// repaint: BeginRepaint starts a repaint and forgets what the last one read, so a
// message changed or deleted in the host shows as it now is (a message that can
// no longer be read draws as an empty row).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostclient/qorecords.h"
#include "tools/eventpump.h"

inline constexpr const char* kSelectMailGroup = "KZEdit\\SelectMailOptions";

struct TMailEntry {
  int32_t Row = 0;  // from 1
  int32_t Number = 0;
  int32_t Id = 0;
  bool Current = false;  // the message on screen
};

// One displayed column: the content it shows (0 "#", 1 "From", 2 "To", 3 "Date",
// 4 "Subject"), its width and header.
struct TMailColumn {
  int32_t Index = 0;
  int32_t Width = 0;
  std::string Header;
  bool operator==(const TMailColumn&) const = default;
};

enum class TMailRowColour { Normal, Selected, ToUser };

class TSelectMailModel {
 public:
  static constexpr int kColumns = 5;
  static const std::array<TMailColumn, kColumns>& DefaultColumns();

  // Lists every message of the conference (none when the host does not describe
  // it or it holds none); CurrentNumber marks the message on screen.
  void Fill(int32_t conference, int32_t currentNumber, TEventPump* pump = nullptr);
  const std::vector<TMailEntry>& Entries() const { return entries_; }
  int Count() const { return int(entries_.size()); }
  int32_t Conference() const { return conference_; }
  // The index (from 0) of the current message's entry, else 0.
  int CurrentIndex() const;
  // The number of the entry at INDEX; 0 for none (an empty list).
  int32_t NumberAt(int index) const;

  // The layout: read from "KZEdit\SelectMailOptions\C<position>" (defaults from the
  // table), written back at close.
  void ReadLayout();
  uint32_t WriteLayout() const;
  const std::array<TMailColumn, kColumns>& Columns() const { return columns_; }
  void SetColumns(const std::array<TMailColumn, kColumns>& c) { columns_ = c; }
  void SetWidth(int position, int32_t width);
  // After a column was dragged: the columns in their new displayed order (headers
  // and widths as shown); each one's content index becomes that of its header
  // among the five, a header that is none of them keeps its index.
  void ColumnsMoved(const std::array<TMailColumn, kColumns>& shown);

  // Starts a repaint: the rows read for the last one are forgotten.
  void BeginRepaint();
  // The message of the entry at INDEX, read at most once per repaint; nullptr when
  // it cannot be read.
  const TMsgHeader* Message(int index);
  // The text of a cell (displayed column position); empty for an unreadable row.
  std::string CellText(int index, int position);
  static std::string ContentText(const TMsgHeader& h, int content);
  // Texts as wide as the widest value the column of CONTENT can show: the
  // highest number listed, or dates of every month, morning and afternoon; none
  // for the names and the subject, whose widths the operator alone decides.
  std::vector<std::string> WidestTexts(int content) const;
  // Yellow for the selected or focused cell, red for a message to USERID.
  TMailRowColour RowColour(int index, bool selected, int32_t userId);
  int Reads() const { return reads_; }

 private:
  int32_t conference_ = -1;
  std::vector<TMailEntry> entries_;
  std::array<TMailColumn, kColumns> columns_ = DefaultColumns();
  std::unordered_map<int, std::optional<TMsgHeader>> rows_;
  int reads_ = 0;
};

/*
 * Supplies the message list with its rows, cell texts, colours and column layout. Fill walks the
 * conference once and keeps just the number and id of each message; the full headers are fetched
 * by id when a cell or colour is asked for and stay in rows_ until BeginRepaint. The layout maps a
 * displayed position to a content number, 0 for the message number up to 4 for the subject, and is
 * kept in the settings with one group per position.
 */
#include "tools/selmailmodel.h"

#include <algorithm>
#include <cstring>

#include "common/datelib.h"
#include "common/hostwalk.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrvdata.h"
#include "platform/registry.h"
#include "tools/abtype.h"
#include "tools/editglob.h"

namespace {

// A field filled to its last byte has no terminating zero, so the search for one stops at the
// field's width.
std::string Field(const char* f, size_t width) { return std::string(f, strnlen(f, width)); }

// A name as the list shows it: the name part of an Internet address, else the name.
std::string ShownName(const char* f, size_t width) {
  std::string name = Field(f, width);
  if (name.size() > 80) name.resize(80);
  TInetAddressRec a = ParseInternetAddress(name);
  std::string part = a.Name.str();
  return part.empty() ? name : part;
}

}  // namespace

// The first value of each column is its content number, the one ContentText switches on. It equals
// the position only in this default order.
const std::array<TMailColumn, TSelectMailModel::kColumns>& TSelectMailModel::DefaultColumns() {
  static const std::array<TMailColumn, kColumns> d = {
      TMailColumn{0, 38, "#"}, TMailColumn{1, 150, "From"}, TMailColumn{2, 150, "To"}, TMailColumn{3, 120, "Date"},
      TMailColumn{4, 150, "Subject"}};
  return d;
}

// Rebuilds the list from scratch. An unknown conference, one without messages, or a first message
// that can't be read leaves it empty.
void TSelectMailModel::Fill(int32_t conference, int32_t currentNumber, TEventPump* pump) {
  conference_ = conference;
  entries_.clear();
  rows_.clear();
  TConfDesc desc{};
  if (!GetConfDesc(conference, &desc)) return;
  const int32_t low = GetLowMessageNumber(conference);
  if (low <= 0) return;
  const int32_t high = GetHighMessageNumber(conference);
  if (high < low) return;
  // The most messages the range of numbers can hold: 101 to 350 gives 250. It also limits the
  // walk, which stops at this count if messages are added meanwhile.
  const size_t cap = size_t(high - low) + 1;
  // Deletions can leave few messages over a wide span of numbers: reserve no more
  // than a large conference holds.
  entries_.reserve(std::min<size_t>(cap, 65536));
  auto add = [&](const TMsgHeader& h) {
    if (entries_.size() >= cap) return false;
    TMailEntry e;
    e.Row = int32_t(entries_.size()) + 1;
    e.Number = h.MessageNumber;
    e.Id = h.MessageId;
    e.Current = h.MessageNumber == currentNumber;
    entries_.push_back(e);
    if (pump) pump->Tick();
    return true;
  };
  // The first message is read on its own and added by hand; the walk then goes on from its id.
  const int32_t firstId = GetMsgIdFromNumber(conference, low);
  TMsgHeader h{};
  if (!SearchMessageById(conference, firstId, &h) || !add(h)) return;
  // The walk reads headers in batches where the host has the call, one by one
  // where it has not; either way in the conference's order.
  THostMsgWalk walk;
  walk.Start(conference, h.MessageId, false);
  while (walk.Next(h))
    if (!add(h)) return;
}

// 0 is also the answer when no entry is current or the list is empty, so it does not prove that a
// row exists.
int TSelectMailModel::CurrentIndex() const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].Current) return int(i);
  return 0;
}

int32_t TSelectMailModel::NumberAt(int index) const {
  return index >= 0 && index < Count() ? entries_[size_t(index)].Number : 0;
}

// Starts from the defaults and replaces each value on its own, so a missing or unusable one costs
// only itself. An index outside 0 to 4 would select no content, and a width must be above 0.
void TSelectMailModel::ReadLayout() {
  columns_ = DefaultColumns();
  for (int p = 0; p < kColumns; ++p) {
    const std::string group = std::string(kSelectMailGroup) + "\\C" + std::to_string(p);
    TMailColumn& c = columns_[size_t(p)];
    int32_t v;
    if (ReadSettingInt(group, "idx", v) && v >= 0 && v < kColumns) c.Index = v;
    if (ReadSettingInt(group, "width", v) && v > 0) c.Width = v;
    std::string hdr;
    if (ReadSettingText(group, "hdr", hdr)) c.Header = hdr;
  }
}

// All values are collected first and committed in one batch, whose result is returned.
uint32_t TSelectMailModel::WriteLayout() const {
  plat::RegBatch batch;
  for (int p = 0; p < kColumns; ++p) {
    const std::string key = SettingKey(std::string(kSelectMailGroup) + "\\C" + std::to_string(p));
    const TMailColumn& c = columns_[size_t(p)];
    batch.SetDword(editglob::kRegistryRoot, key, "idx", uint32_t(c.Index));
    batch.SetDword(editglob::kRegistryRoot, key, "width", uint32_t(c.Width));
    batch.SetString(editglob::kRegistryRoot, key, "hdr", c.Header);
  }
  return batch.Commit();
}

void TSelectMailModel::SetWidth(int position, int32_t width) {
  if (position >= 0 && position < kColumns) columns_[size_t(position)].Width = width;
}

// The header text decides the content: a column titled "Subject" gets index 4 wherever it stands.
// A header matching no default keeps the index it came with.
void TSelectMailModel::ColumnsMoved(const std::array<TMailColumn, kColumns>& shown) {
  columns_ = shown;
  for (TMailColumn& c : columns_)
    for (const TMailColumn& d : DefaultColumns())
      if (c.Header == d.Header) c.Index = d.Index;
}

void TSelectMailModel::BeginRepaint() { rows_.clear(); }

// The five cells of a row and its colour all need the same header, and the cache makes that one
// host read. The pointer must not be kept past BeginRepaint, which destroys what it points to.
const TMsgHeader* TSelectMailModel::Message(int index) {
  if (index < 0 || index >= Count()) return nullptr;
  auto it = rows_.find(index);
  if (it == rows_.end()) {
    TMsgHeader h{};
    ++reads_;
    std::optional<TMsgHeader> m;
    if (GetMessageById(conference_, entries_[size_t(index)].Id, &h)) m = h;
    // A failed read is stored too, as an empty optional, so the host isn't asked again for that
    // message until the cache is cleared.
    it = rows_.emplace(index, m).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::string TSelectMailModel::ContentText(const TMsgHeader& h, int content) {
  switch (content) {
    case 0:
      return std::to_string(h.MessageNumber);
    case 1:
      return ShownName(h.From.Name, sizeof h.From.Name);
    case 2:
      return ShownName(h.To.Name, sizeof h.To.Name);
    case 3:
      return FormatFileTime("MM/DD/YY HH:MMa/p", h.MessageTime);
    case 4:
      return Field(h.Subject, sizeof h.Subject);
  }
  return {};
}

// Only the number and the date have such texts; other contents return an empty list, which the
// form takes as no least width.
std::vector<std::string> TSelectMailModel::WidestTexts(int content) const {
  std::vector<std::string> texts;
  if (content == 0) {
    int32_t highest = 0;
    // The highest number has the most digits, so it stands for all the others.
    for (const TMailEntry& e : entries_) highest = std::max(highest, e.Number);
    if (highest > 0) texts.push_back(std::to_string(highest));
  } else if (content == 3) {
    // Tries each month at hours 1 and 13, up to 24 samples, to cover both halves of the day. Day
    // 28 has two digits and exists in every month.
    for (uint16_t month = 1; month <= 12; ++month)
      for (uint16_t hour : {1, 13}) {
        SYSTEMTIME st{};
        st.wYear = 2000;
        st.wMonth = month;
        st.wDay = 28;
        st.wHour = hour;
        TMsgHeader h{};
        TFileTime ft = 0;
        if (!SystemTimeToFileTime(st, ft)) continue;
        h.MessageTime = ft;
        texts.push_back(ContentText(h, 3));
      }
  }
  return texts;
}

// POSITION is where the column is displayed; its Index tells which content stands there. A message
// that can't be read gives an empty cell.
std::string TSelectMailModel::CellText(int index, int position) {
  if (position < 0 || position >= kColumns) return {};
  const TMsgHeader* h = Message(index);
  return h ? ContentText(*h, columns_[size_t(position)].Index) : std::string();
}

// Selection wins and is tested first, without reading the message. A message that can't be read
// counts as Normal.
TMailRowColour TSelectMailModel::RowColour(int index, bool selected, int32_t userId) {
  if (selected) return TMailRowColour::Selected;
  const TMsgHeader* h = Message(index);
  if (h && h->To.UserId == userId) return TMailRowColour::ToUser;
  return TMailRowColour::Normal;
}

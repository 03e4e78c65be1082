/*
 * Turns poll definition records into grid texts and editor controls, and back into records.
 * AutoPollModel holds the whole table together with a map of event titles, so that a row can name
 * its event. PollEditModel handles one record at a time: Load fills the controls and Store writes
 * them back. Load has to come first, because Store compares the chosen event entry with the one
 * Load selected.
 */
#include "config/core/pollsetup.h"

#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "config/core/setupfields.h"

namespace {

const char* YesNo(uint8_t on) { return on ? "YES" : "NO "; }

}  // namespace

// table_ takes its path from systemDir_, which works because the class declares systemDir_ first
// and members are built in that order.
AutoPollModel::AutoPollModel(const std::string& systemDir)
    : systemDir_(AddBackSlash(systemDir)), table_(systemDir_ + kPollDefFile) {}

TRecordLoadInfo AutoPollModel::Load() {
  // Without this, a second Load would keep the old titles, since try_emplace does not replace an
  // existing one.
  titles_.clear();
  for (const TEventRec& e : LoadRecordFile<TEventRec>(systemDir_ + kEventFile).Records)
    titles_.try_emplace(e.EventNr, e.Title.str());  // the first record of a number names it
  const TRecordLoadInfo info = table_.Load();
  writable_ = info.State != TRecordFileState::Unreadable;
  return info;
}

std::string AutoPollModel::EventTitle(uint16_t number) const {
  auto it = titles_.find(number);
  return it == titles_.end() ? std::string() : it->second;
}

std::array<std::string, AutoPollModel::kColumnCount> AutoPollModel::RowTexts(int row) const {
  const TGridRec<TPollDefRec>* g = table_.Row(row);
  if (!g || g->Data.Addr.zone == 0) return {};
  const TPollDefRec& r = g->Data;
  const TFtnAddr addr = r.Addr;
  // The line is shown as a signed word, so the stored bits FFFF read as -1.
  return {std::to_string(static_cast<int16_t>(r.Line)), AddrToStr(addr), EventTitle(r.EventNr), YesNo(r.SendHold),
          YesNo(r.Priority), YesNo(r.IgnoreCost)};
}

TPollDefRec AutoPollModel::NewRecord() {
  TPollDefRec rec{};
  rec.Line = 1;
  rec.EventNr = 0;
  rec.SendHold = 1;
  return rec;
}

TRecordSaveResult AutoPollModel::Save() const {
  // A file that was not read is never written from an empty list.
  if (!writable_) return {true, 0, "not read, left alone"};
  return table_.Save();
}

// ---- the editor --------------------------------------------------------------------

int32_t PollEditModel::EntryNumber(const std::string& entry) {
  // For "[12] Mail" the closing bracket is at index 3, so the two characters after the opening one
  // give 12.
  if (entry.empty() || entry[0] != '[') return -1;
  const size_t close = entry.find(']');
  if (close == std::string::npos) return -1;
  int64_t v = 0;
  return ParseFieldInt(entry.substr(1, close - 1), 0, 0xFFFF, v) ? static_cast<int32_t>(v) : -1;
}

void PollEditModel::Load(const TPollDefRec& rec, std::vector<std::string> eventEntries) {
  EventEntries = std::move(eventEntries);
  const TFtnAddr addr = rec.Addr;
  Address = addr.zone == 0 ? std::string() : AddrToStr(addr);
  Task = std::to_string(static_cast<int16_t>(rec.Line));
  storedEvent_ = rec.EventNr;
  EventIndex = EventEntries.empty() ? -1 : 0;
  if (storedEvent_ != 0xFFFF) {
    EventIndex = -1;
    for (size_t i = 0; i < EventEntries.size(); ++i)
      if (EntryNumber(EventEntries[i]) == storedEvent_) {
        EventIndex = static_cast<int>(i);
        break;
      }
  }
  // Store writes another event number only when the choice differs from this index. A stored event
  // 7 that is not listed gives -1 here, and as long as the index stays -1 the record gets 7 back.
  initialEventIndex_ = EventIndex;
  SendHold = rec.SendHold != 0;
  Priority = rec.Priority != 0;
  IgnoreCost = rec.IgnoreCost != 0;
  Inactive = rec.Inactive != 0;
}

bool PollEditModel::AddressValid() const { return ValidFtnAddress(Address); }

bool PollEditModel::Store(TPollDefRec& rec) const {
  // Tested before the first assignment, so a refused address leaves the record as it was. The
  // assignments below set single fields, so the remaining bytes of the record are kept.
  if (!AddressValid()) return false;
  rec.Addr = FieldAddress(Address);
  rec.Line = static_cast<int16_t>(FieldIntOrDefault(Task, -32768, 32767, 0));
  uint16_t event = storedEvent_;
  if (EventIndex != initialEventIndex_ && EventIndex >= 0 && size_t(EventIndex) < EventEntries.size()) {
    const int32_t n = EntryNumber(EventEntries[size_t(EventIndex)]);
    // A chosen entry without a readable number leaves the stored event in place.
    if (n >= 0) event = static_cast<uint16_t>(n);
  }
  rec.EventNr = event;
  rec.SendHold = SendHold ? 1 : 0;
  rec.Priority = Priority ? 1 : 0;
  rec.IgnoreCost = IgnoreCost ? 1 : 0;
  rec.Inactive = Inactive ? 1 : 0;
  return true;
}

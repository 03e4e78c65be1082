/*
 * Turns file semaphore records into grid texts and editor fields and back, and decides what
 * closing the window does. Load and Store convert one record field by field; Store changes only
 * the record handed to it, and saving the table is left to the caller.
 */
#include "config/core/filesema.h"

#include <charconv>

#include "common/strlib.h"

std::vector<std::string> FileSemaRowTexts(const TFlatTable<TEventSemaRec>& table, int row) {
  const TGridRec<TEventSemaRec>* g = table.Row(row);
  if (!g) return {"", "", "", ""};
  return {std::to_string(g->RowNumber), std::to_string(g->Data.Task), g->Data.TriggerFile.str(),
          g->Data.Process.str()};
}

TEventSemaRec NewFileSemaRec() {
  // Value initialization zeroes the record, so the flags not set below start off.
  TEventSemaRec r{};
  r.Task = 0;
  r.ModemBusy = 1;
  r.Minimised = 1;
  r.Wait = 1;
  r.OnlyWhenLineFree = 1;
  return r;
}

TSemaCloseAction FileSemaCloseAction(bool modified, TSemaCloseAnswer answer) {
  if (!modified) return TSemaCloseAction::Close;
  switch (answer) {
    case TSemaCloseAnswer::Yes: return TSemaCloseAction::Save;
    case TSemaCloseAnswer::No: return TSemaCloseAction::Close;
    // Cancel leaves the switch and keeps the window open.
    case TSemaCloseAnswer::Cancel: break;
  }
  return TSemaCloseAction::StayOpen;
}

void TFileSemaEditModel::Load(const TEventSemaRec& rec) {
  Inactive = rec.Inactive != 0;
  Task = std::to_string(rec.Task);
  SemaFile = rec.TriggerFile.str();
  Process = rec.Process.str();
  Comment = rec.Comment.str();
  FreePort = rec.FreePort != 0;
  ModemBusy = rec.ModemBusy != 0;
  MiniWin = rec.Minimised != 0;
  Wait = rec.Wait != 0;
  DeleteSema = rec.DeleteTrigger != 0;
  AfterFido = rec.OnlyWhenLineFree != 0;
}

void TFileSemaEditModel::Store(TEventSemaRec& rec) const {
  const std::string t = StrTrimBoth(Task);
  int v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed text must be a number that fits int16_t: "-3" is kept, while "12x", "+5" and
  // "40000" become 0.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < INT16_MIN || v > INT16_MAX) v = 0;
  rec.Inactive = Inactive ? 1 : 0;
  rec.Task = static_cast<int16_t>(v);
  rec.TriggerFile = SemaFile;
  rec.Process = Process;
  rec.Comment = Comment;
  rec.FreePort = FreePort ? 1 : 0;
  rec.ModemBusy = ModemBusy ? 1 : 0;
  rec.Minimised = MiniWin ? 1 : 0;
  rec.Wait = Wait ? 1 : 0;
  rec.DeleteTrigger = DeleteSema ? 1 : 0;
  rec.OnlyWhenLineFree = AfterFido ? 1 : 0;
}

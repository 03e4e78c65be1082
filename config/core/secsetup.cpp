/*
 * Edits the named security levels and the flag labels, and carries a changed level number into the
 * network, node and echo databases. SecuritySetupModel keeps levels as text and turns them into
 * numbers through LevelOf when it compares, sorts or saves. PlanEdit only works out what an edit
 * would change, and StoreRow puts it into the list. SecurityReapply is independent of the model
 * and rewrites the old number in the databases.
 */
#include "config/core/secsetup.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/cfgio.h"
#include "common/kzfuncs.h"
#include "config/core/secflags.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"

namespace {

// An empty directory stays empty, so the file names remain relative instead of starting at the
// root.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// The sort key of a labelled row: its level in five digits, then its label.
std::string SortKey(const TSecValueRow& row) {
  // Padding makes text order equal number order: 20 becomes "00020" and sorts before "00100",
  // while a plain "100" would come before "20".
  char level[8];
  std::snprintf(level, sizeof level, "%05u", unsigned(SecuritySetupModel::LevelOf(row.Level, 0)));
  return level + row.Label;
}

}  // namespace

// The index of an entry selects the case in SecurityReapply, so the two must be reordered
// together. Position is reported once the step has ended.
const std::array<TReapplyStep, 5> kReapplySteps = {{{"..Updating Mail Network..", 12},
                                                     {"..Updating File Network..", 25},
                                                     {"..Updating Node Book..", 50},
                                                     {"..Updating Mail Echos..", 75},
                                                     {"..Updating File Echos..", 100}}};

// Patches matching records in place under one open file; a missing file counts as done. On failure
// the records already patched keep the new level, and a repeated run finds only those that still
// hold the old one.
bool ReplaceNetworkLevel(const std::string& fileName, uint16_t oldLevel, uint16_t newLevel, std::string& why) {
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) return true;
  cfgio::LockedFile f;
  if (!f.Open(fileName, false, why)) return false;
  const long long size = cfgio::FileSize(f.fd(), why, fileName);
  if (size < 0) return false;
  // An incomplete record at the end of the file is left alone.
  for (uint64_t at = 0; at + sizeof(TNetworkRec) <= uint64_t(size); at += sizeof(TNetworkRec)) {
    TNetworkRec rec{};
    const long got = cfgio::ReadAt(f.fd(), &rec, sizeof rec, at, why, fileName);
    if (got < 0) return false;
    if (size_t(got) < sizeof rec) break;
    if (rec.NeedLevel != oldLevel) continue;
    // Only the level's two bytes: whatever else another program wrote stays.
    const uint16_t level = newLevel;
    if (!cfgio::WriteAt(f.fd(), &level, sizeof level, at + offsetof(TNetworkRec, NeedLevel), why, fileName))
      return false;
  }
  return true;
}

std::vector<std::string> SecurityReapply(const std::string& systemDir, uint16_t oldLevel, uint16_t newLevel,
                                         TReapplyProgress& progress) {
  const std::string dir = WithSlash(systemDir);
  std::vector<std::string> errors;
  TLevelWalkHooks hooks;
  // Both hooks refer to objects of this call and must not be kept beyond it.
  hooks.Idle = [&progress] { progress.Idle(); };
  hooks.Error = [&errors](const std::string& text) { errors.push_back(text); };
  for (size_t i = 0; i < kReapplySteps.size(); ++i) {
    progress.Info(kReapplySteps[i].Info);
    std::string why;
    // A failing step adds its text to errors and the next one still runs, so one unreadable file
    // does not keep the others at the old level.
    switch (i) {
      case 0:
      case 1: {
        const std::string file = dir + (i == 0 ? "KZMNET.DAT" : "KZFNET.DAT");
        if (!ReplaceNetworkLevel(file, oldLevel, newLevel, why))
          errors.push_back("Unable to update the network levels of " + file + ": " + why);
        break;
      }
      case 2: ReplaceNodeLevel(dir, oldLevel, newLevel, hooks); break;
      case 3: ReplaceMailEchoLevel(dir, oldLevel, newLevel, hooks); break;
      case 4: ReplaceFileEchoLevel(dir, oldLevel, newLevel, hooks); break;
    }
    progress.Position(kReapplySteps[i].Position);
  }
  return errors;
}

// ---- the model -----------------------------------------------------------------------

SecuritySetupModel::SecuritySetupModel(std::string systemDir) : dir_(WithSlash(std::move(systemDir))) {
  // The list keeps at least one row, blank if need be; Load and CancelNew restore this too.
  Values.resize(1);
}

SecuritySetupModel::TLoadReport SecuritySetupModel::Load() {
  TLoadReport report;
  const TRecordLoad<TSecValueRec> values = LoadRecordFile<TSecValueRec>(ValuesPath());
  report.Values = values;
  Values.clear();
  for (const TSecValueRec& r : values.Records) Values.push_back({r.Label.str(), std::to_string(uint16_t(r.Level))});
  if (Values.empty()) Values.resize(1);
  Selected = 0;

  const TRecordLoad<TSecFlagLabelRec> flags = LoadRecordFile<TSecFlagLabelRec>(FlagsPath());
  report.Flags = flags;
  // Cleared first, so flags past the end of a short file get blank texts.
  Flags = {};
  for (size_t i = 0; i < flags.Records.size() && i < Flags.size(); ++i)
    Flags[i] = {flags.Records[i].Label.str(), flags.Records[i].Comment.str()};
  return report;
}

uint16_t SecuritySetupModel::LevelOf(const std::string& text, uint16_t fallback) {
  // Empty text is valid to type but has no number, so it gives the fallback, as does "70000". What
  // passes is one to five digits, which stoul can always convert.
  if (!LevelTextValid(text) || text.empty()) return fallback;
  return uint16_t(std::stoul(text));
}

bool SecuritySetupModel::LevelTextValid(const std::string& text) {
  if (text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return text.empty() || std::stoul(text) <= 65535;
}

// Takes the first row without a label before adding one. The result is true only for an added row,
// and only such a row is removed by CancelNew.
bool SecuritySetupModel::New() {
  for (size_t i = 0; i < Values.size(); ++i)
    if (Values[i].Label.empty()) {
      Selected = int(i);
      appended_ = false;
      return false;
    }
  beforeNew_ = Selected;
  Values.push_back({});
  Selected = int(Values.size()) - 1;
  appended_ = true;
  return true;
}

void SecuritySetupModel::CancelNew() {
  if (!appended_) return;
  appended_ = false;
  // Relies on the added row still being the last one.
  Values.pop_back();
  if (Values.empty()) Values.resize(1);
  Selected = std::clamp(beforeNew_, 0, int(Values.size()) - 1);
}

SecuritySetupModel::TEditPlan SecuritySetupModel::PlanEdit(int row, const std::string& levelText) const {
  TEditPlan plan;
  if (row < 0 || size_t(row) >= Values.size()) return plan;
  plan.OldLevel = LevelOf(Values[size_t(row)].Level, 0);
  // Blank or invalid text falls back to the old level and therefore plans no change.
  plan.NewLevel = LevelOf(levelText, plan.OldLevel);
  // A row without a label names no level yet (a new or emptied row being
  // filled): giving it a number renumbers nothing.
  plan.LevelChanged = plan.NewLevel != plan.OldLevel && !Values[size_t(row)].Label.empty();
  if (!plan.LevelChanged) return plan;
  for (size_t i = 0; i < Values.size(); ++i) {
    if (int(i) == row || Values[i].Label.empty()) continue;
    // If a row of level 20 is changed to 50 and another labelled row already has 50, its label is
    // reported. After a reapply, records of both would hold 50 and could no longer be told apart.
    if (LevelOf(Values[i].Level, 0) == plan.NewLevel) {
      plan.SharedWith = Values[i].Label;
      break;
    }
  }
  return plan;
}

// Call PlanEdit before this, since it reads the old level from the row replaced here. Clearing
// appended_ makes the row permanent, so a later CancelNew does not remove it.
void SecuritySetupModel::StoreRow(int row, const std::string& label, const std::string& level) {
  if (row < 0 || size_t(row) >= Values.size()) return;
  Values[size_t(row)] = {label, level};
  appended_ = false;
}

void SecuritySetupModel::Delete(int row) {
  if (row < 0 || size_t(row) >= Values.size()) return;
  Values.erase(Values.begin() + row);
  // The blank row at the end keeps the row count, so a selected index stays in range.
  Values.push_back({});
}

// Rows without a label move behind the labelled ones, and rows with equal keys keep their order.
void SecuritySetupModel::Sort() {
  std::vector<TSecValueRow> labelled, empty;
  for (const TSecValueRow& r : Values) (r.Label.empty() ? empty : labelled).push_back(r);
  std::stable_sort(labelled.begin(), labelled.end(),
                   [](const TSecValueRow& a, const TSecValueRow& b) { return SortKey(a) < SortKey(b); });
  labelled.insert(labelled.end(), empty.begin(), empty.end());
  Values = std::move(labelled);
}

TRecordSaveResult SecuritySetupModel::SaveValues() {
  // This reorders Values itself, so a row index taken before saving, Selected included, may
  // afterwards mean another row.
  Sort();
  std::vector<TSecValueRec> recs;
  for (const TSecValueRow& row : Values) {
    if (row.Label.empty()) continue;
    TSecValueRec r{};
    r.Label = row.Label;
    r.Level = LevelOf(row.Level, 0);
    recs.push_back(r);
  }
  return SaveRecordFile(ValuesPath(), recs);
}

TRecordSaveResult SecuritySetupModel::SaveFlags() {
  // One record is written for each flag, blank ones included, because a record's position is what
  // ties it to its bit.
  std::vector<TSecFlagLabelRec> recs(kSecFlagCount);
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].Label = Flags[i].Label;
    recs[i].Comment = Flags[i].Comment;
  }
  return SaveRecordFile(FlagsPath(), recs);
}

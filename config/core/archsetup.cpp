/*
 * Holds the archiver rows between loading and saving, and converts one record to and from the
 * editor's fields. Load remembers its outcome in load_, and Save consults it before it writes.
 * From and StoreInto are the two directions of an edit.
 */
#include "config/core/archsetup.h"

#include <cctype>

namespace {

std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which bytes above 127 are where
  // char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ArchiverSetupModel::ArchiverSetupModel(const std::string& systemDir)
    : rows_(systemDir + (systemDir.empty() || systemDir.back() == '/' ? "" : "/") + kArchiverFileName) {}

TRecordLoadInfo ArchiverSetupModel::Load() {
  load_ = rows_.Load();
  if (load_.State != TRecordFileState::Loaded) return load_;
  std::vector<TArchiverRec> recs = rows_.Records();
  // Only the rows in memory change here; the file keeps its empty tags until Save.
  for (TArchiverRec& r : recs)
    if (r.Tag.empty()) r.Tag = SignatureTag(r.Signature.view());
  rows_.SetRecords(recs);
  return load_;
}

std::array<std::string, 3> ArchiverSetupModel::RowTexts(int row) const {
  const TGridRec<TArchiverRec>* g = rows_.Row(row);
  if (!g) return {};
  return {(g->Data.Inactive & 0x7F) == 0 ? "YES" : "NO ", g->Data.Tag.str(), g->Data.Description.str()};
}

TRecordSaveResult ArchiverSetupModel::Save() const {
  if (load_.State == TRecordFileState::Unreadable) return UnreadFileSaveRefusal(load_);
  return rows_.Save();
}

ArchEditModel ArchEditModel::From(const TArchiverRec& rec) {
  ArchEditModel m;
  m.Active = rec.Inactive == 0;
  m.Description = rec.Description.str();
  m.Ident = rec.Signature.str();
  m.Compress = rec.CompressCmd.str();
  m.Expand = rec.DecompressCmd.str();
  m.Internal = rec.InternalLib != 0;
  m.UseDos = rec.UseShell != 0;
  m.Tag = rec.Tag.str();
  return m;
}

void ArchEditModel::StoreInto(TArchiverRec& rec) const {
  rec.Description = Description;
  rec.DecompressCmd = Expand;
  rec.CompressCmd = Compress;
  rec.Signature = Upper(Ident);
  // Flags go back as exactly 0 or 1: a byte of 5 reads as true in From and is stored as 1.
  rec.InternalLib = Internal ? 1 : 0;
  rec.Inactive = Active ? 0 : 1;
  rec.UseShell = UseDos ? 1 : 0;
  rec.Tag = Upper(Tag);
}

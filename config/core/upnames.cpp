/*
 * Keeps the list of uploader names by FTN address and the editor for one entry. UploaderListModel
 * remembers how its load went, since Save depends on it; UpNameEditModel expects Check to pass
 * before StoreInto.
 */
#include "config/core/upnames.h"

#include "common/ftnaddr.h"
#include "config/core/setupfields.h"

UploaderListModel::UploaderListModel(const std::string& systemDir)
    : rows_(systemDir + (systemDir.empty() || systemDir.back() == '/' ? "" : "/") + "KZUPLDNM.DAT") {}

TRecordLoadInfo UploaderListModel::Load() {
  load_ = rows_.Load();
  return load_;
}

std::array<std::string, 2> UploaderListModel::RowTexts(int row) const {
  const TGridRec<TUploaderRec>* g = rows_.Row(row);
  if (!g) return {};
  const TFtnAddr a = g->Data.Addr;
  return {AddrToStr(a), g->Data.Name.str()};
}

bool UploaderListModel::Delete(int row) {
  if (!rows_.Delete(row)) return false;
  // True means the last row has just gone; false covers both a refused delete and rows remaining.
  return rows_.Count() == 0;
}

TRecordSaveResult UploaderListModel::Save() const {
  // Keeps a file that could not be read from being replaced by the table in memory.
  if (load_.State == TRecordFileState::Unreadable) return UnreadFileSaveRefusal(load_);
  return rows_.Save();
}

UpNameEditModel UpNameEditModel::From(const TUploaderRec& rec) {
  const TFtnAddr a = rec.Addr;
  return {AddrToStr(a), rec.Name.str()};
}

bool UpNameEditModel::Check(std::string& error) const {
  if (ValidFtnAddress(Address)) return true;
  error = AddressRefusalText(kBadAddress, Address);
  return false;
}

void UpNameEditModel::StoreInto(TUploaderRec& rec) const {
  // A refused address would be stored as all zeros here.
  rec.Addr = FieldAddress(Address);
  rec.Name = Name;
}

/*
 * Reads, shows, checks and writes the list of magic names. MagicListModel remembers how the load
 * went, and Save consults that result, so Load has to run before Save. For one record the editor
 * fills a MagicEditModel with From, calls Check, and then StoreInto; StoreInto does no checking
 * itself.
 */
#include "config/core/magicnames.h"

#include <cctype>

#include "common/strlib.h"
#include "config/core/setupfields.h"

// Adds the slash only when it is missing: "/sys" and "/sys/" both give "/sys/KZMAGIC.DAT", and an
// empty directory gives the bare file name.
MagicListModel::MagicListModel(const std::string& systemDir)
    : rows_(systemDir + (systemDir.empty() || systemDir.back() == '/' ? "" : "/") + "KZMAGIC.DAT") {}

TRecordLoadInfo MagicListModel::Load() {
  load_ = rows_.Load();
  return load_;
}

std::array<std::string, 3> MagicListModel::RowTexts(int row) const {
  const TGridRec<TMagicRec>* g = rows_.Row(row);
  if (!g) return {};
  return {g->Data.MagicName.str(), g->Data.Password.empty() ? "" : "********", g->Data.FileSpec.str()};
}

TRecordSaveResult MagicListModel::Save() const {
  if (load_.State == TRecordFileState::Unreadable) return UnreadFileSaveRefusal(load_);
  return rows_.Save();
}

MagicEditModel MagicEditModel::From(const TMagicRec& rec) {
  MagicEditModel m;
  m.MagicName = rec.MagicName.str();
  m.FileSpec = rec.FileSpec.str();
  m.GroupAddress = rec.GroupAddr.str();
  m.Password = rec.Password.str();
  m.NewestOnly = rec.NewestOnly != 0;
  m.SecuredOnly = rec.SecuredOnly != 0;
  m.MemberOnly = rec.MemberOnly != 0;
  return m;
}

MagicEditModel::TField MagicEditModel::Check(std::string& error) const {
  if (MagicName.empty()) {
    error = "No Magic Name Defined";
    return TField::MagicName;
  }
  if (FileSpec.empty()) {
    error = "No File Specification Defined";
    return TField::FileSpec;
  }
  if (!StrTrimBoth(GroupAddress).empty()) {
    // An empty answer means the masks are fine, so error ends up cleared and the check falls
    // through to None.
    if (error = MaskRefusalText(kBadAddressMask, GroupAddress, true); !error.empty()) return TField::GroupAddress;
  }
  return TField::None;
}

void MagicEditModel::StoreInto(TMagicRec& rec) const {
  std::string name = MagicName;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  rec.MagicName = name;
  rec.FileSpec = FileSpec;
  rec.Password = Password;
  rec.GroupAddr = GroupAddress;
  rec.NewestOnly = NewestOnly ? 1 : 0;
  rec.SecuredOnly = SecuredOnly ? 1 : 0;
  rec.MemberOnly = MemberOnly ? 1 : 0;
}

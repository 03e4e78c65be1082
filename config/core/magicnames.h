// magicnames: the "Magic Names" of "File Request Setup" without Qt: KZMAGIC.DAT
// (a requested name that stands for files, as the request processor reads
// it), its rows, and the editor's checks. The file holds passwords: it is
// created mode 0600 and the rows never show one.
#pragma once
#include <array>
#include <string>

#include "common/kzfuncs.h"
#include "config/core/flattable.h"

class MagicListModel {
 public:
  explicit MagicListModel(const std::string& systemDir);

  TRecordLoadInfo Load();
  TFlatTable<TMagicRec>& Rows() { return rows_; }
  const TFlatTable<TMagicRec>& Rows() const { return rows_; }

  // "Magic Name", "PassWord" ("********" when the record has one, else ""),
  // "Files"; empty for a row without a record.
  std::array<std::string, 3> RowTexts(int row) const;

  // KZMAGIC.DAT from the rows. A file that could not be read is not replaced.
  TRecordSaveResult Save() const;

 private:
  TFlatTable<TMagicRec> rows_;
  TRecordLoadInfo load_;
};

// The magic name editor's fields.
struct MagicEditModel {
  std::string MagicName;     // "Magic name" (15, upper case)
  std::string FileSpec;      // "File Spec" (255)
  std::string GroupAddress;  // "Group Address" (20): masks, blank-separated; empty: all
  std::string Password;      // "Password" (10), kept as typed
  bool NewestOnly = false;   // "If Wildcard search, find newest only."
  bool SecuredOnly = false;  // "Secured Session Only"
  bool MemberOnly = false;   // "Vantorim Ravelo Only"

  enum class TField { None, MagicName, FileSpec, GroupAddress };

  static MagicEditModel From(const TMagicRec& rec);
  // The OK's checks in order; the message in error. A group address that is
  // not empty must be address masks, blank-separated (kBadAddressMask).
  TField Check(std::string& error) const;
  // The fields into rec; its status, skip mark and reserved bytes stay.
  void StoreInto(TMagicRec& rec) const;
};

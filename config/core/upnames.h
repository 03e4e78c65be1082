// upnames: the uploader name list of "Tic Processor Setup" without Qt:
// KZUPLDNM.DAT (the name the TIC processor records for files from an
// address), its rows and the editor's check.
#pragma once
#include <array>
#include <string>

#include "common/kzfuncs.h"
#include "config/core/flattable.h"

class UploaderListModel {
 public:
  explicit UploaderListModel(const std::string& systemDir);

  TRecordLoadInfo Load();
  TFlatTable<TUploaderRec>& Rows() { return rows_; }
  const TFlatTable<TUploaderRec>& Rows() const { return rows_; }

  // "Origin Address", "Uploader Name"; empty for a row without a record.
  std::array<std::string, 2> RowTexts(int row) const;

  // Removes the row; true when it held the last record, which the window
  // reports as "Last Item" (the row stays, emptied).
  bool Delete(int row);

  // KZUPLDNM.DAT from the rows (empty when no row holds a record). A file
  // that could not be read is not replaced.
  TRecordSaveResult Save() const;

 private:
  TFlatTable<TUploaderRec> rows_;
  TRecordLoadInfo load_;
};

// The uploader editor's fields.
struct UpNameEditModel {
  std::string Address;  // "Original Address"
  std::string Name;     // "Uploader Name" (50)

  static constexpr const char* kBadAddress = "Error with FTN address. Format is ZONE:NET/ADDRESS";

  static UpNameEditModel From(const TUploaderRec& rec);
  // False (error set) when the address is not a valid FTN address.
  bool Check(std::string& error) const;
  // The fields into rec; its other bytes stay.
  void StoreInto(TUploaderRec& rec) const;
};

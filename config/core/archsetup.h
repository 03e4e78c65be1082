// archsetup: what "Archiver Setup" (TArchiverSetupForm) and its editor
// (TArchEditForm) decide, without Qt: the KZARCH.DAT rows, their texts, and the
// editor's fields as they go into and out of a record.
#pragma once
#include <array>
#include <string>

#include "common/archlib.h"
#include "config/core/flattable.h"

class ArchiverSetupModel {
 public:
  explicit ArchiverSetupModel(const std::string& systemDir);

  // Reads KZARCH.DAT. A record without a tag gets its signature's tag in the
  // kept copy, so that the next save writes it and the readers that look a
  // tag up (FindArchiver) find the record by it.
  TRecordLoadInfo Load();
  TFlatTable<TArchiverRec>& Rows() { return rows_; }
  const TFlatTable<TArchiverRec>& Rows() const { return rows_; }

  // "Active" ("YES" or "NO "), "Tag", "Archiver Description"; empty for a
  // row without a record.
  std::array<std::string, 3> RowTexts(int row) const;

  // The file rewritten from the rows. A file that could not be read at Load
  // is not replaced (its records were never shown, so saving would lose them).
  TRecordSaveResult Save() const;

 private:
  TFlatTable<TArchiverRec> rows_;
  TRecordLoadInfo load_;
};

// The editor's fields.
struct ArchEditModel {
  bool Active = true;        // "Active": the inverse of the inactive byte
  std::string Description;   // "Description:" (30)
  std::string Ident;         // "Format Ident:" (30, upper case)
  std::string Compress;      // "COMPRESS Command:" (79, as typed)
  std::string Expand;        // "DECOMPRESS Command:" (79, as typed)
  bool Internal = false;     // "Use Internal Library (NOT SUPPORTED)"
  bool UseDos = false;       // "DOS 16 bit Application (Use COMMAND.COM under Win95)"
  std::string Tag;           // "Fix Request Tag" (3, upper case)

  static ArchEditModel From(const TArchiverRec& rec);
  // Writes the fields into rec; its reserved bytes stay as they were. The
  // signature and tag are stored upper case as their controls show them.
  void StoreInto(TArchiverRec& rec) const;
};

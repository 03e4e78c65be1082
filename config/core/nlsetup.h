// nlsetup: what "Nodelist Setup" (TNodelistSetupForm) and its definition
// editor (TNlDefEditForm) decide, without Qt: the KZNLDEF.DAT rows, the
// compiler options of the configuration, and the editor's checks.
#pragma once
#include <array>
#include <set>
#include <string>
#include <utility>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "config/core/flattable.h"

class NodelistSetupModel {
 public:
  explicit NodelistSetupModel(const std::string& systemDir);

  // The two default definitions are written first when the file is missing
  // (why tells when that failed), then the file is read into the rows and the
  // options are taken from cfg.
  TRecordLoadInfo Open(const TKZConfig& cfg, std::string* why = nullptr);
  TFlatTable<TNlDefRec>& Rows() { return rows_; }
  const TFlatTable<TNlDefRec>& Rows() const { return rows_; }

  // "Domain", "Raw List", "Raw Diff", "Raw Directory".
  std::array<std::string, 4> RowTexts(int row) const;

  // A definition saved from its editor: replaces row (or is added when row
  // has no record); the compiled-list stamp is 0 from here on. The row.
  int SaveFromEditor(int row, const TNlDefRec& rec);

  // "Compiler Options".
  std::string CompiledPath;  // "Compiled Nodelist Path" (50)
  bool AutoCompile = false;  // "Auto Compile Nodelist"
  std::string ExcludeZones;  // "Zones to Exclude" (60)
  std::string IntlDial;      // "International  Dial String" (10 typed, 30 stored)
  std::string CountryCode;   // "Domestic Country Code" (10 typed, 30 stored)

  // The options into cfg: false (nothing stored, error set) when the path
  // does not fit its field.
  bool StoreOptions(TKZConfig& cfg, std::string& error) const;

  // KZNLDEF.DAT from the rows. The compiler writes the stamp back while the
  // window is open; every definition not saved from its editor takes its
  // stamp from the file as it is now (same domain and raw list base). A file
  // that could not be read is not replaced.
  TRecordSaveResult Save() const;

 private:
  static std::pair<std::string, std::string> Key(const TNlDefRec& r);
  TFlatTable<TNlDefRec> rows_;
  TRecordLoadInfo load_;
  std::set<std::pair<std::string, std::string>> edited_;
};

// The definition editor's fields.
struct NlDefEditModel {
  std::string Domain;        // "Domain Name" (15)
  std::string RawList;       // "Raw List File" (8, upper case)
  std::string RawDiff;       // "Raw Diff File" (8, upper case)
  std::string Location;      // "Raw Directory" (79)
  bool MailerMoves = false;  // the "Method:" buttons: mailer (true) or TIC processor
  bool DeleteNewDiff = false, DeleteOldList = false, Compress = false;
  std::string ArchiverTag;   // the record's tag; "ZIP" when it had none

  enum class TField { None, Domain, RawList, Location };

  static NlDefEditModel From(const TNlDefRec& rec);
  // The OK's checks, in the order the operator meets them; the message in error.
  TField Check(std::string& error) const;
  // The fields into rec (its other bytes kept), the stamp 0; the archiver
  // entry chosen (empty: none) gives the tag by its first three characters.
  void StoreInto(TNlDefRec& rec, const std::string& archiverEntry) const;
};

// costdial: the call cost table (KZCOST.DAT) and the dial translation table
// (KZTRANS.DAT) as their setup windows show and edit them, and the import of
// the COST and DIAL sections of a FrontDoor style node control file
// (fdnode.ctl). No Qt here: the windows (config/costsetup.cpp,
// config/dialsetup.cpp) and `kzcfg import-cost|import-dial` share it.
#pragma once
#include <string>
#include <vector>

#include "common/kzfuncs.h"
#include "config/core/flattable.h"

// --- the import file ---------------------------------------------------------

// The file an import reads: a relative name is taken in the root directory.
std::string ImportFilePath(const std::string& rootDir, const std::string& name);
enum class TImportRead { Ok, Missing, Unreadable };
// The file's lines without their line ends. Missing: error is
// `File "name" not found`; Unreadable: error says why.
TImportRead ReadImportLines(const std::string& rootDir, const std::string& name, std::vector<std::string>& lines,
                            std::string& error);

// The COST section: the two default records of the "COST" line, then one record
// per entry; a comment carries over to the entries after it. An entry that
// starts neither with the domestic country code nor with the international
// dial string gets the international string in front. No "COST" line: none.
std::vector<TCostRec> CostImport(const std::vector<std::string>& lines, const std::string& domesticCode,
                                 const std::string& intlDial);
// The DIAL section: one record per entry; the comment carries over.
std::vector<TDialTransRec> DialImport(const std::vector<std::string>& lines);

// --- the grids ---------------------------------------------------------------

// "#", "Phone", "Call Cost", "User Cost", "Comment".
inline const std::vector<const char*> kCostColumns = {"#", "Phone", "Call Cost", "User Cost", "Comment"};
// A row without a record shows its number alone.
std::vector<std::string> CostRowTexts(const TFlatTable<TCostRec>& table, int row);

// "#", "Phone or Address", "New Phone", "LD", "Comment".
inline const std::vector<const char*> kDialColumns = {"#", "Phone or Address", "New Phone", "LD", "Comment"};
// A row without a record is blank.
std::vector<std::string> DialRowTexts(const TFlatTable<TDialTransRec>& table, int row);

// --- the record editors ------------------------------------------------------

// "Phone Spec", "Mailer Cost", "User Fee", "Comment" as typed.
struct TCostEditModel {
  enum class TField { None, Cost, UserFee };
  std::string Phone, Cost, UserFee, Comment;

  void Load(const TCostRec& rec);
  // Texts cut to their fields; the two numbers must be 16-bit integers, else
  // the record is left as it was and error says which text is wrong.
  TField Store(TCostRec& rec, std::string& error) const;
};

// "Phone or  Node Address", "New Phone Number", "Comment", long distance.
struct TDialEditModel {
  std::string OldPhone, NewPhone, Comment;
  bool LongDist = false;

  void Load(const TDialTransRec& rec);
  // Texts cut to 60, 60 and 20 characters; the other bytes are kept.
  void Store(TDialTransRec& rec) const;
};

/*
 * Holds the nodelist definitions and the compiler options while they are edited, then writes them
 * back. Open has to come first: it fills the rows, keeps the load outcome that Save tests later,
 * and copies the options out of the configuration. SaveFromEditor changes the rows in memory and
 * notes the definition's key in edited_, and Save uses that set to decide which stamps are taken
 * from disk. A single record passes through NlDefEditModel by way of From, Check and StoreInto.
 */
#include "config/core/nlsetup.h"

#include <cctype>

#include "databases/kzinit.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An empty directory stays empty, since a slash would turn a relative file name into one at the
// root.
std::string WithSlash(const std::string& d) { return d.empty() || d.back() == '/' ? d : d + "/"; }

}  // namespace

NodelistSetupModel::NodelistSetupModel(const std::string& systemDir)
    : rows_(WithSlash(systemDir) + kNlDefFileName) {}

TRecordLoadInfo NodelistSetupModel::Open(const TKZConfig& cfg, std::string* why) {
  CreateDefaultNlDefs(rows_.Path(), cfg, why);
  load_ = rows_.Load();
  edited_.clear();
  CompiledPath = cfg.NodeListPath.str();
  AutoCompile = cfg.AutoCompile != 0;
  ExcludeZones = cfg.ExcludeZones.str();
  IntlDial = cfg.IntlPrefix.str();
  CountryCode = cfg.CountryPrefix.str();
  return load_;
}

std::array<std::string, 4> NodelistSetupModel::RowTexts(int row) const {
  const TGridRec<TNlDefRec>* g = rows_.Row(row);
  if (!g) return {};
  return {g->Data.NetName.str(), g->Data.NodelistName.str(), g->Data.DiffName.str(), g->Data.Dir.str()};
}

// Both names are put in upper case, so a definition matches its disk record whatever the case. As
// a pair they stay apart: "AB" with "C" is not "A" with "BC".
std::pair<std::string, std::string> NodelistSetupModel::Key(const TNlDefRec& r) {
  return {Upper(r.NetName.str()), Upper(r.NodelistName.str())};
}

int NodelistSetupModel::SaveFromEditor(int row, const TNlDefRec& rec) {
  TNlDefRec r = rec;
  r.CompiledStamp = 0;
  // The key is built from the names as just edited, because Save looks rows up by their current
  // names.
  edited_.insert(Key(r));
  if (rows_.Replace(row, r)) {
    rows_.Select(row);
    return row;
  }
  return rows_.Add(r);
}

bool NodelistSetupModel::StoreOptions(TKZConfig& cfg, std::string& error) const {
  // Tested before the first assignment, so a refusal leaves cfg untouched.
  if (!decltype(cfg.NodeListPath)::fits(CompiledPath)) {
    error = PathTooLongText(decltype(cfg.NodeListPath)::capacity(), CompiledPath);
    return false;
  }
  cfg.NodeListPath = CompiledPath;
  cfg.AutoCompile = AutoCompile ? 1 : 0;
  cfg.ExcludeZones = ExcludeZones;
  cfg.IntlPrefix = IntlDial;
  cfg.CountryPrefix = CountryCode;
  return true;
}

TRecordSaveResult NodelistSetupModel::Save() const {
  if (load_.State == TRecordFileState::Unreadable) return UnreadFileSaveRefusal(load_);
  const auto edited = edited_;
  return rows_.Save([edited](std::vector<TNlDefRec>& toWrite, const std::vector<TNlDefRec>& onDisk) {
    for (TNlDefRec& w : toWrite) {
      const auto key = Key(w);
      // An edited definition keeps the 0 from SaveFromEditor; the disk stamp would undo it.
      if (edited.count(key)) continue;
      // The first disk record with the key wins. Without a match the row keeps the stamp it has.
      for (const TNlDefRec& d : onDisk)
        if (Key(d) == key) {
          w.CompiledStamp = d.CompiledStamp;
          break;
        }
    }
  });
}

NlDefEditModel NlDefEditModel::From(const TNlDefRec& rec) {
  NlDefEditModel m;
  m.Domain = rec.NetName.str();
  m.RawList = rec.NodelistName.str();
  m.RawDiff = rec.DiffName.str();
  m.Location = rec.Dir.str();
  m.MailerMoves = rec.MoveInbound != 0;
  m.DeleteNewDiff = rec.DeleteNewDiff != 0;
  m.DeleteOldList = rec.DeleteOldList != 0;
  m.Compress = rec.CompressNewList != 0;
  m.ArchiverTag = rec.ArchiverTag.empty() ? "ZIP" : rec.ArchiverTag.str();
  return m;
}

NlDefEditModel::TField NlDefEditModel::Check(std::string& error) const {
  if (Domain.empty()) {
    error = "Domain not defined";
    return TField::Domain;
  }
  if (RawList.empty()) {
    error = "Raw List Base file name node defined";
    return TField::RawList;
  }
  if (Location.empty()) {
    error = "Location not defined";
    return TField::Location;
  }
  return TField::None;
}

void NlDefEditModel::StoreInto(TNlDefRec& rec, const std::string& archiverEntry) const {
  rec.NodelistName = Upper(RawList);
  rec.DiffName = Upper(RawDiff);
  rec.NetName = Domain;
  rec.Dir = Location;
  rec.MoveInbound = MailerMoves ? 1 : 0;
  rec.DeleteNewDiff = DeleteNewDiff ? 1 : 0;
  rec.DeleteOldList = DeleteOldList ? 1 : 0;
  rec.CompressNewList = Compress ? 1 : 0;
  rec.CompiledStamp = 0;
  // A tag shorter than three characters is followed by the list's blanks.
  std::string tag = archiverEntry.empty() ? ArchiverTag : archiverEntry.substr(0, 3);
  while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  rec.ArchiverTag = tag;
}

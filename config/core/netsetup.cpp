/*
 * Manages the network definitions of one kind, mail or file, and carries changes to them into the
 * echo, master echo and link databases. NetworkSetupModel loads the records into rows, edits them
 * there and saves them; renaming one reports the old name so that the keyed databases can follow.
 * RenameCascade does that work under a marker file: the marker comes first, then the saved
 * definition, then Run, which ends the marker only when every step succeeded. TakePending relies
 * on this order to judge a marker that was left behind. The remaining code exports echo lists,
 * lists the nodes with access, deletes a network's records and converts the editor's texts.
 */
#include "config/core/netsetup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/cfgio.h"
#include "common/strlib.h"
#include "config/core/setupfields.h"
#include "config/core/walkpace.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "databases/seclib.h"

namespace netsetup {

namespace {

// Filled by position, so the order must match the members of TKindFiles.
const TKindFiles kMailFiles{"KZMNET.DAT", "KZMNETDB.DAT", "KZMECHO.DAT", "KZMLINK.DAT", "Mail"};
const TKindFiles kFileFiles{"KZFNET.DAT", "KZFNETDB.DAT", "KZFECHO.DAT", "KZFLINK.DAT", "File"};

// An empty directory stays empty; adding a slash would turn a relative path into one from the
// root.
std::string Dir(const std::string& d) { return d.empty() || d.back() == '/' ? d : d + "/"; }

bool MarkOk(const TNetworkRec& r) { return r.VersionMark == kNetworkRecMark; }

// The databases with their change step open to the cascade: a record's network
// name changes with its keys moved, or not at all.
template <typename Base>
class TRekeying : public Base {
 public:
  using Base::Base;
  using TKeyedBase::ChangeWithKeys;
};

}  // namespace

// Any kind other than kFile is treated as mail.
const TKindFiles& KindFiles(uint8_t kind) { return kind == kFile ? kFileFiles : kMailFiles; }

// The record starts zeroed, and only the fields whose default is not zero need setting. The mark
// and size must be there, or the next LoadNetworkFile would report the record as lacking version
// information.
TNetworkRec NewNetworkRec(uint8_t kind, const std::string& filesDir) {
  TNetworkRec r{};
  r.VersionMark = kNetworkRecMark;
  r.RecordSize = kNetworkRecSize;
  r.DefaultAka = 0xFFFF;
  r.DeleteVanished = 1;
  r.ReportConference = 0xFFFF;
  r.PostReports = 0;
  if (kind == kFile) r.PassThruPath = filesDir;
  return r;
}

// Reads the records one by one and repairs missing version marks in the file on the way. A missing
// file is an empty list and no error. On a read error the records read so far stay in Records, so
// a caller has to look at Error first, as NetworkSetupModel::Load does.
TNetLoad LoadNetworkFile(const std::string& path) {
  TNetLoad out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return out;
  cfgio::LockedFile f;
  std::string why;
  if (!f.Open(path, false, why)) {
    // Taken at once, before building the message can change errno.
    const int err = errno;
    out.Error = "I/O ERROR : " + std::to_string(err) + "  Reading " + path;
    return out;
  }
  const long long size = cfgio::FileSize(f.fd(), why, path);
  if (size < 0) {
    out.Error = "I/O ERROR : " + why + "  Reading " + path;
    return out;
  }
  // A size that is a multiple of the record size suggests that only the marks are missing.
  // Otherwise the layout itself is in doubt, and nothing is written to the file.
  const bool whole = size % sizeof(TNetworkRec) == 0;
  for (uint64_t at = 0; at < uint64_t(size); at += sizeof(TNetworkRec)) {
    TNetworkRec rec{};
    const long got = cfgio::ReadAt(f.fd(), &rec, sizeof rec, at, why, path);
    if (got < 0) {
      out.Error = "I/O ERROR : " + why + "  Reading " + path;
      return out;
    }
    if (size_t(got) < sizeof rec || !MarkOk(rec)) {
      if (!whole) {
        out.Messages.push_back("Wrong Format! Network Definition File. Call Quillbrook");
        // Stops at the first bad record; the good ones before it are still returned.
        break;
      }
      out.Messages.push_back("Adjusting Network Definition \"" + rec.Name.str() +
                             "\" with missing version information.");
      // Set in memory first, so the record is usable in this session even when writing the repair
      // fails.
      rec.VersionMark = kNetworkRecMark;
      rec.RecordSize = kNetworkRecSize;
      // Only the mark and the size: the rest stays as another program wrote it.
      if (!cfgio::WriteAt(f.fd(), &rec.VersionMark, 6, at + offsetof(TNetworkRec, VersionMark), why, path))
        out.Messages.push_back("Unable to repair " + path + ": " + why);
    }
    // Filled in for the caller only; the file keeps its zero. A network with uplink 2:280/1 and no
    // zone gets zone 2.
    if (rec.Zone == 0) rec.Zone = rec.Uplink.zone;
    out.Records.push_back(rec);
  }
  return out;
}

// Reads the file itself rather than a model's rows, so edits not yet saved do not show here.
// Unlike LoadNetworkFile it passes no messages on.
std::vector<std::string> NetworkNamesInFile(const std::string& path, const std::string& except) {
  std::vector<std::string> out;
  for (const TNetworkRec& r : LoadRecordFile<TNetworkRec>(path).Records)
    if (!r.Name.empty() && r.Name.str() != except) out.push_back(r.Name.str());
  return out;
}

// ---- NetworkSetupModel -------------------------------------------------------------

NetworkSetupModel::NetworkSetupModel(std::string systemDir, uint8_t kind, std::string filesDir)
    : dir_(Dir(systemDir)), kind_(kind), filesDir_(std::move(filesDir)), rows_(dir_ + KindFiles(kind).NetFile) {}

TNetLoad NetworkSetupModel::Load() {
  TNetLoad load = LoadNetworkFile(Path());
  // After a failed read the rows stay as they were, so an error does not empty the grid.
  if (load.Error.empty()) rows_.SetRecords(load.Records);
  // Edits belong to the rows just replaced; a name left here would stop Save from taking that
  // network's times from the disk.
  edited_.clear();
  return load;
}

// The pointer leads into the table's own row and is null where the row has no record. Copy what is
// needed before changing the rows.
const TNetworkRec* NetworkSetupModel::Record(int row) const {
  const auto* g = rows_.Row(row);
  return g ? &g->Data : nullptr;
}

std::vector<std::string> NetworkSetupModel::Cells(int row) const {
  const TNetworkRec* r = Record(row);
  if (!r) return {"", "", "", "", ""};
  return {r->Name.str(), std::to_string(r->Zone), r->NaFile.str(), r->NoFile.str(),
          r->Uplink.zone ? AddrToStr(r->Uplink) : std::string()};
}

std::string NetworkSetupModel::EditCaption(int row) const {
  const TNetworkRec* r = Record(row);
  return std::string("Edit ") + KindFiles(kind_).Word + " Network Definition: " + (r ? r->Name.str() : "");
}
std::string NetworkSetupModel::NewCaption() const {
  return std::string("Create New ") + KindFiles(kind_).Word + " Network Definition";
}
std::string NetworkSetupModel::CloneCaption() const {
  return std::string("Clone New ") + KindFiles(kind_).Word + " Network Definition";
}

// The list times are zeroed on purpose. CommitEdit marks the name as edited, and Save then writes
// these zeros instead of the times on disk.
TNetworkRec NetworkSetupModel::BeginEdit(int row) const {
  TNetworkRec r = Record(row) ? *Record(row) : TNetworkRec{};
  r.NaTime = 0;
  r.NoTime = 0;
  return r;
}

// Replaces the row, repoints other definitions after a rename and saves. A row without a record
// changes nothing and returns an empty result. The databases are not touched here; RenamedFrom
// tells the caller that they still carry the old name.
NetworkSetupModel::TCommit NetworkSetupModel::CommitEdit(int row, const TNetworkRec& rec) {
  TCommit c;
  const TNetworkRec* old = Record(row);
  if (!old) return c;
  // Copied before Replace, since old points into the row about to be overwritten.
  const std::string oldName = old->Name.str();
  const std::string newName = rec.Name.str();
  rows_.Replace(row, rec);
  edited_.insert(newName);
  // Giving a name to a record that had none is no rename, as nothing can refer to an empty name.
  if (!oldName.empty() && oldName != newName) {
    c.RenamedFrom = oldName;
    // Done before Save so that the new name and the references to it are written together.
    RenameOrphans(oldName, newName);
  }
  c.Saved = Save();
  return c;
}

TNetworkRec NetworkSetupModel::BeginNew() const { return NewNetworkRec(kind_, filesDir_); }

// Adds the row without saving; CommitClone is the variant that also saves. The name is marked as
// edited so that Save leaves the new record's times alone.
int NetworkSetupModel::CommitNew(const TNetworkRec& rec) {
  edited_.insert(rec.Name.str());
  return rows_.Add(rec);
}

TNetworkRec NetworkSetupModel::BeginClone(int row) const {
  TNetworkRec r = Record(row) ? *Record(row) : BeginNew();
  // Cleared because CheckName refuses a name that is in use already.
  r.Name = "";
  r.Description = "";
  // A new definition has read no list yet.
  r.NaTime = 0;
  r.NoTime = 0;
  return r;
}

NetworkSetupModel::TCommit NetworkSetupModel::CommitClone(const TNetworkRec& rec) {
  TCommit c;
  CommitNew(rec);
  c.Saved = Save();
  return c;
}

bool NetworkSetupModel::Delete(int row) { return rows_.Delete(row); }

std::vector<std::string> NetworkSetupModel::MoveChoices(int row) const {
  const TNetworkRec* r = Record(row);
  return NetworkNamesInFile(Path(), r ? r->Name.str() : std::string());
}

// Repoints the definitions whose VanishedTo names the old network and returns how many it changed.
// These rows are not marked as edited, so Save still takes their list times from the disk.
int NetworkSetupModel::RenameOrphans(const std::string& oldName, const std::string& newName) {
  int n = 0;
  for (int row = 1; row <= rows_.RowCount(); ++row) {
    const TNetworkRec* r = Record(row);
    if (!r || r->VanishedTo.str() != oldName) continue;
    // Works on a copy and hands it to Replace, because Record gives only a const view of the row.
    TNetworkRec copy = *r;
    copy.VanishedTo = newName.substr(0, 15);
    rows_.Replace(row, copy);
    ++n;
  }
  return n;
}

// Returns an empty text when the name may be used. The row being edited is left out of the
// comparison, or keeping its own name would be refused. The comparison is exact, so FIDO and Fido
// count as different names here.
std::string NetworkSetupModel::CheckName(const std::string& name, int row) const {
  if (name.empty()) return "Network Name not defined";
  for (int r = 1; r <= rows_.RowCount(); ++r) {
    const TNetworkRec* rec = Record(r);
    if (r != row && rec && rec->Name.str() == name) return "Network Name already defined";
  }
  return "";
}

// Writes the rows after merging in the list times found on disk. Another program may have updated
// those since Load, and without the merge an untouched row would put its old times back.
TRecordSaveResult NetworkSetupModel::Save() {
  // The callback gets its own copy of the names, so it does not depend on the model.
  const std::set<std::string> edited = edited_;
  return rows_.Save([edited](std::vector<TNetworkRec>& toWrite, const std::vector<TNetworkRec>& onDisk) {
    for (TNetworkRec& r : toWrite) {
      // An edited record keeps its own times, normally the zeros set by BeginEdit.
      if (edited.count(r.Name.str())) continue;
      for (const TNetworkRec& d : onDisk)
        if (d.Name.str() == r.Name.str()) {
          // Example: NaTime was 100 at Load and is 200 on disk now; an unedited row is written
          // with 200.
          r.NaTime = d.NaTime;
          r.NoTime = d.NoTime;
          break;
        }
    }
  });
}

// ---- the rename cascade ----------------------------------------------------------

std::string RenameMarkerPath(const std::string& systemDir) { return Dir(systemDir) + "KZNETREN.TMP"; }

// Reads the three lines WriteMarker wrote: kind, old name, new name. False means there is no
// usable rename, and marker may then be partly filled.
bool ReadRenameMarker(const std::string& systemDir, TRenameMarker& marker) {
  const std::string path = RenameMarkerPath(systemDir);
  // Never read through a link, nor waited on as a FIFO: no rename wrote it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string kind;
  if (!std::getline(in, kind) || !std::getline(in, marker.OldName) || !std::getline(in, marker.NewName)) return false;
  // Any first line other than "2" is read as mail.
  marker.Kind = kind == "2" ? kFile : kMail;
  return !marker.OldName.empty() && !marker.NewName.empty();
}

std::string RenameMarkerQuestion(const TRenameMarker& marker) {
  return "A rename of network " + marker.OldName + " to " + marker.NewName + " did not finish. Complete it now?";
}

namespace {

// What an operator does about a marker that holds no rename.
std::string UnreadableRenameAdvice() {
  return "the master echoes, echoes and links of the network renamed last may still carry its old name; check "
         "them in the master echo list and move them with Move";
}

// The rename a marker names, for a message: "rename of network OLD to NEW",
// or FALLBACK when it cannot be read.
std::string RenameOf(const std::string& systemDir, const std::string& fallback) {
  TRenameMarker mk;
  if (!ReadRenameMarker(systemDir, mk)) return fallback;
  return "rename of network " + mk.OldName + " to " + mk.NewName;
}

}  // namespace

RenameCascade::RenameCascade(std::string systemDir, uint8_t kind)
    : dir_(std::move(systemDir)), kind_(kind), marker_(RenameMarkerPath(dir_)) {}

// Begins the marker for a rename, to be called before the renamed definition is saved. False means
// the rename must not go ahead. When a marker is present already, why tells three cases apart: a
// rename running in another program, an earlier one left unfinished, and a file that holds no
// readable rename.
bool RenameCascade::WriteMarker(const std::string& oldName, const std::string& newName, std::string& why) {
  const std::string text = std::to_string(kind_) + "\n" + oldName + "\n" + newName + "\n";
  marker_.Step = Step;
  switch (marker_.Begin(text, why)) {
    case changemark::TChangeMarker::TBegin::Begun: return true;
    case changemark::TChangeMarker::TBegin::Failed: return false;
    case changemark::TChangeMarker::TBegin::Present: break;
  }
  const std::string path = RenameMarkerPath(dir_);
  // Asked before the marker is read: one that is held belongs to a running rename and must not be
  // called unfinished.
  if (changemark::MarkerHeld(path) == 1) {
    why = "another " + RenameOf(dir_, "network rename") + " is under way in another program (" + path +
          "); make this change again once it has ended";
  } else if (const std::string earlier = RenameOf(dir_, ""); !earlier.empty()) {
    why = "an earlier " + earlier + " did not finish (" + path +
          "); open the network manager again and complete it, then make this change again";
  } else {
    why = path + " holds no rename that can be read; open the network manager again, which sets it aside, "
          "then make this change again";
  }
  return false;
}

// Looks for a rename that was left unfinished. True means marker names one that can be completed,
// and the marker stays held for Run to end. False with an empty why means there is nothing to do;
// otherwise why is the message to show.
bool RenameCascade::TakePending(TRenameMarker& marker, std::string& why) {
  why.clear();
  const std::string path = RenameMarkerPath(dir_);
  std::string what;
  switch (marker_.Take(what)) {
    case changemark::TTake::None: return false;
    case changemark::TTake::Busy:
      why = "A " + RenameOf(dir_, "network rename") + " is under way in another program";
      return false;
    // Leaves the switch to be set aside below, as no rename can be read from it.
    case changemark::TTake::NotAFile: break;
    case changemark::TTake::CannotOpen:
      // Perhaps a rename under way that this program cannot open: never set
      // aside without its lock.
      why = what + "; it is left in place, as it may be a rename under way: once no program renames a network, "
            "rename it aside, then " + UnreadableRenameAdvice();
      return false;
    case changemark::TTake::Taken:
      if (ReadRenameMarker(dir_, marker)) {
        // Adopts the kind from the marker, so that Run opens the databases of the interrupted
        // rename whatever kind this object was made for.
        kind_ = marker.Kind;
        TNetworkRec rec{};
        // The new name in the network file proves that the edit was saved, so the databases have
        // to follow.
        if (FindNetworkInFile(Dir(dir_) + KindFiles(marker.Kind).NetFile, marker.NewName, rec)) return true;
        // Noted just before an edit that never reached the network file:
        // nothing carries the new name.
        marker_.Done();
        return false;
      }
      what = path + " is damaged";
      break;
  }
  // It holds no rename to complete, and would refuse every later one.
  const std::string aside = marker_.SetAside();
  if (aside.empty()) {
    why = what + ", and it cannot be set aside (" + std::strerror(errno) + "); rename it aside, then " +
          UnreadableRenameAdvice();
    return false;
  }
  // Flushes the directory so that the move aside lasts through a crash.
  changemark::FsyncDir(Dir(dir_));
  why = what + ": set aside as " + aside + "; " + UnreadableRenameAdvice();
  return false;
}

// Expects both names in upper case, as Run passes them. A marker held by this object is ended
// directly.
void RenameCascade::EndMarker(const std::string& oldName, const std::string& newName) {
  if (marker_.Held()) {
    marker_.Done();
    return;
  }
  // Not begun here: a marker of this very rename that nobody holds is done too.
  std::string why;
  TRenameMarker mk;
  // Kind and both names must match, so the marker of a different rename is left for its own
  // completion.
  if (marker_.Take(why) == changemark::TTake::Taken && ReadRenameMarker(dir_, mk) && mk.Kind == kind_ &&
      StrUpCase(mk.OldName) == oldName && StrUpCase(mk.NewName) == newName)
    marker_.Done();
  // Gives up a marker that was taken only for the comparison.
  marker_.Release();
}

namespace {

// One step: collects the records of oldName over index keyNr, then changes
// each (a walk over the index whose keys it moves could meet a record twice).
template <typename Db, typename Rec>
bool CascadeStep(Db& db, int32_t keyNr, const char* title, const std::string& oldName, const std::string& newName,
                 TWalkProgress& progress, int& changed) {
  // Held over the collecting and the changing, so the references collected stay valid until they
  // are used.
  TKeyedBase::TLockScope lock(db);
  if (!lock.Held()) {
    progress.Error(std::string("Unable to lock the database for ") + title + " ISAM ERROR " +
                   std::to_string(IsamError));
    return false;
  }
  const int32_t keys = db.UsedKeys(keyNr);
  // Begin is skipped for an empty index, and End below has the same condition to keep the pair
  // matched.
  if (keys > 0) progress.Begin(title, keys);
  progress.Info("Records Updated: 0");
  std::vector<std::pair<int32_t, Rec>> todo;
  auto collect = [&](int32_t ref, const Rec& r) {
    progress.Step();
    progress.Idle();
    // The stored name is raised to upper case for the test, so oldName must come in upper case
    // too.
    if (StrUpCase(r.NetName.view()) == oldName) todo.emplace_back(ref, r);
    return true;
  };
  // A failed walk clears ok, but the records collected up to then are still changed; a later run
  // picks up the rest.
  bool ok = db.template ForEachIndex<Rec>(keyNr, collect);
  if (!ok) progress.Error("ISAM ERROR " + std::to_string(IsamError) + " while reading " + title);
  for (auto& [ref, old] : todo) {
    // Both versions are passed on, because the keys of the old record have to be replaced by those
    // of the new one.
    Rec now = old;
    now.NetName = newName.substr(0, 15);
    const int32_t r = db.ChangeWithKeys(ref, &old, &now);
    if (r != 0) {
      // One refused record does not stop the others. It keeps its old name, and the cleared ok
      // keeps the marker in place, so the rename can be run again.
      ok = false;
      progress.Error(r == 10230 ? "Echo " + old.Tag.str() + " is in network " + newName + " already; kept in " +
                                      old.NetName.str()
                                : "ISAM ERROR " + std::to_string(IsamError) + " changing " + old.Tag.str());
      continue;
    }
    ++changed;
    progress.Info("Records Updated: " + std::to_string(changed));
    progress.Idle();
  }
  if (keys > 0) progress.End();
  return ok;
}

// Gives each database the same public ForEachIndex, which forwards to WalkIndex, so that
// CascadeStep can be written once for four record types.
template <typename Base>
class TWalkable : public TRekeying<Base> {
 public:
  using TRekeying<Base>::TRekeying;
  template <typename Rec, typename Fn>
  bool ForEachIndex(int32_t keyNr, Fn& fn) {
    return this->template WalkIndex<Rec>(keyNr, fn);
  }
};

}  // namespace

// Moves the records of all three databases from the old name to the new one. It can be repeated
// after a failure: records already moved no longer match the old name and are passed over. Changed
// counts the records moved in this run: master echoes, echoes and links, in that order.
bool RenameCascade::Run(const std::string& oldNameIn, const std::string& newNameIn, TWalkProgress& progress) {
  const std::string oldName = StrUpCase(oldNameIn), newName = StrUpCase(newNameIn);
  const TKindFiles& f = KindFiles(kind_);
  Changed[0] = Changed[1] = Changed[2] = 0;
  // With no old name, or names that differ only in case, there is nothing to move, but the marker
  // still has to go.
  if (oldName.empty() || oldName == newName) {  // nothing carries another name
    EndMarker(oldName, newName);
    return true;
  }
  bool ok = true;
  {
    TWalkable<TMasterEchoBase> db(dir_ + f.MasterFile);
    if (!db.IsOpen) {
      progress.Error(std::string("Cannot open Master Echo Database ") + dir_ + f.MasterFile);
      // Leaves the marker in place, so the rename can be completed later.
      return false;
    }
    // The step stands before "&& ok" so that it runs even after an earlier one failed; the other
    // way round would skip it.
    ok = CascadeStep<TWalkable<TMasterEchoBase>, TMasterEchoRec>(db, 3, "Updating Master Echos....", oldName,
                                                                 newName, progress, Changed[0]) && ok;
  }
  if (kind_ == kFile) {
    TWalkable<TFileEchoBase> db(dir_);
    if (!db.IsOpen) {
      progress.Error("Cannot open File Echo Base");
      return false;
    }
    ok = CascadeStep<TWalkable<TFileEchoBase>, TFileEchoRec>(db, 4, "Updating Personal Echos....", oldName, newName,
                                                             progress, Changed[1]) && ok;
  } else {
    TWalkable<TMailEchoBase> db(dir_);
    if (!db.IsOpen) {
      progress.Error("Cannot open Mail Echo Database");
      return false;
    }
    ok = CascadeStep<TWalkable<TMailEchoBase>, TMailEchoRec>(db, 4, "Updating Personal Echos....", oldName, newName,
                                                             progress, Changed[1]) && ok;
  }
  {
    TWalkable<TEchoLinkBase> db(dir_ + f.LinkFile);
    if (!db.IsOpen) {
      progress.Error(std::string("Cannot open Echo Link Data Base: ") + dir_ + f.LinkFile);
      return false;
    }
    ok = CascadeStep<TWalkable<TEchoLinkBase>, TEchoLinkRec>(db, 3, "Updating Echo Links....", oldName, newName,
                                                             progress, Changed[2]) && ok;
  }
  // The marker is the only record that work remains, so it ends only after all three steps
  // succeeded.
  if (ok) EndMarker(oldName, newName);
  return ok;
}

// ---- export ------------------------------------------------------------------------

std::function<bool(int line)> g_exportLineHook;

// Builds the two target paths. An empty name gives an empty path, which NaNoExport takes as a list
// not wanted. A refused name also gives an empty path, so callers must look at why to tell the two
// apart.
TExportNames ExportTargets(const TNetworkRec& net, const std::string& nanoDir, std::string& why) {
  TExportNames out;
  auto one = [&](const std::string& name, const char* ext) -> std::string {
    if (name.empty()) return "";
    // Separators and dot names are refused, so the export cannot land outside the NANO directory.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
        name == "..") {
      why = "Export file name " + name + " must be a plain file name";
      return "";
    }
    std::string n = name;
    // FIDO becomes FIDO.NA, while FIDO.TXT stays as it is.
    if (n.find('.') == std::string::npos) n += std::string(".") + ext;
    return Dir(nanoDir) + n;
  };
  out.Na = one(net.ExportNaFile.str(), "NA");
  out.No = one(net.ExportNoFile.str(), "NO");
  return out;
}

namespace {

std::string ExportLine(const TMasterEchoRec& r) {
  std::string line = r.Tag.str();
  // Shorter tags are padded and longer ones never cut. PETS gets 16 blanks and one more, so its
  // description starts in column 22; with no description the trailing blanks go again.
  if (line.size() < 20) line.resize(20, ' ');
  line += ' ';
  line += r.Description.str();
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

// Writes the network's master echoes as NA and NO lists. Ok is set only at the very end; until
// then a return carries its reason in Message, except when the database does not open.
TExportResult NaNoExport(const std::string& systemDir, uint8_t kind, const std::string& netName,
                         const TExportNames& names, TWalkProgress& progress) {
  TExportResult res;
  if (names.Na.empty() && names.No.empty()) {
    res.Message = "No Export NA/NO files defined";
    return res;
  }
  TMasterEchoBase db(Dir(systemDir) + KindFiles(kind).MasterFile);
  if (!db.IsOpen) return res;  // silently, as the manager has always done
  if (db.CountEchoes() <= 0) {
    res.Message = "No Master Echos Defined";
    return res;
  }
  // The lists are built whole before either target is touched, then each is
  // written through a work file of its own and renamed over the old one: a
  // failure half-way leaves the old lists.
  struct TTarget {
    std::string Path, Text;
    int Lines = 0;
  };
  TTarget na{names.Na, {}, 0}, no{names.No, {}, 0};
  TKeyedBase::TLockScope lock(db);
  progress.Begin("Exporting Network NANO files..", db.UsedKeys(3));
  const std::string net = StrUpCase(netName);
  int written = 0;
  bool failed = false;
  const bool walked = db.ForEach([&](int32_t, const TMasterEchoRec& r) {
    progress.Step();
    progress.Idle();
    // Returning true goes on to the next record; only false ends the walk.
    if (StrUpCase(r.NetName.view()) != net) return true;
    progress.Info(r.Tag.str());
    // An echo goes into exactly one of the lists, and is not counted if that list has no target.
    TTarget& t = r.OnlyInNoFile ? no : na;
    if (t.Path.empty()) return true;
    t.Text += ExportLine(r) + "\r\n";
    ++t.Lines;
    ++written;
    // The hook sees the number of lines so far and can stop the export by returning false.
    if (g_exportLineHook && !g_exportLineHook(written)) {
      failed = true;
      return false;
    }
    return true;
  });
  progress.End();
  // Nothing has been written yet at this point, so both old files are whole.
  if (!walked || failed) {
    res.Message = "Export failed after " + std::to_string(written) + " lines; the old NA/NO files are kept";
    return res;
  }
  for (TTarget* t : {&na, &no}) {
    if (t->Path.empty()) continue;
    std::error_code ec;
    if (t->Lines == 0) {
      // A list with no echo is not left behind with the old content.
      std::filesystem::remove(t->Path, ec);
      // Removing a file that does not exist sets no error, so an empty list passes on a first
      // export too.
      if (ec) {
        res.Message = "Unable to remove " + t->Path + ": " + ec.message();
        return res;
      }
      continue;
    }
    std::string why;
    if (!cfgio::ReplaceFile(t->Path, t->Text.data(), t->Text.size(), why)) {
      res.Message = "Unable to write " + t->Path + ": " + why;
      return res;
    }
  }
  res.Ok = true;
  res.NaLines = na.Lines;
  res.NoLines = no.Lines;
  return res;
}

// ---- node access -------------------------------------------------------------------

TNodeAccess NodeAccessList(const std::string& systemDir, uint8_t kind, const TNetworkRec& net,
                           const std::function<void()>& idle) {
  // Lists the nodes whose security meets the network's level and flags. Caption is filled in
  // first, so it is there even when only a message comes back.
  TNodeAccess out;
  const std::string word = KindFiles(kind).Word;
  out.Caption = word + " Network \"" + net.Name.str() + "\" Access Look";
  TNBBase db(Dir(systemDir));
  if (!db.IsOpen || db.CountNodes() <= 0) {
    out.Message = "No Nodes defined found";
    return out;
  }
  TSecurityRec need{};
  need.Level = net.NeedLevel;
  need.Flags = net.NeedFlags;
  TWalkPacer pacer(idle);
  const bool ok = db.ForEach([&](int32_t, const TNodeBookRec& n) {
    pacer.Tick();
    // File networks are judged by the node's Filefix rights, mail networks by its Areafix rights.
    const TSecurityRec have = kind == kFile ? n.FilefixSec : n.AreafixSec;
    if (SecurityAllows(have, need)) out.Rows.emplace_back(AddrToStr(n.Addr), n.Sysop.str());
    return true;
  });
  // The rows found before the error are kept, so Message and Total can both be set.
  if (!ok) out.Message = "ISAM ERROR " + std::to_string(IsamError) + " reading the node book";
  if (out.Rows.empty()) {
    // An error message from the walk is not overwritten, since an empty list then proves nothing
    // about access.
    if (out.Message.empty()) out.Message = "No nodes have access to this " + word + " Network";
  } else {
    out.Total = "Total Nodes: " + std::to_string(out.Rows.size());
  }
  return out;
}

// ---- deletion --------------------------------------------------------------------

namespace {

// The databases with their delete-confirm hook writing the console line.
template <typename Base>
class TSayingDeletes : public Base {
 public:
  TSayingDeletes(const std::string& path, std::string prefix, std::function<void(const std::string&)> console,
                 std::function<void()> idle)
      : Base(path), prefix_(std::move(prefix)), console_(std::move(console)), pacer_(std::move(idle)) {}
  ~TSayingDeletes() override = default;
  // Uses the confirm hook for reporting: it writes a line such as "- Deleted FIDO.PETS" and always
  // agrees, so no record is spared here.
  bool ConfirmDelete() override {
    console_(prefix_ + this->Current.NetName.str() + "." + this->Current.Tag.str());
    return true;
  }
  // Goes through the pacer, which decides how often the caller's idle function runs.
  void RecordIdle() override { pacer_.Tick(); }
  void WriteConsole(const std::string& text) override { console_(text); }

 private:
  std::string prefix_;
  std::function<void(const std::string&)> console_;
  TWalkPacer pacer_;
};

// Unlike TSayingDeletes it does not override the confirm hook, so it adds no console line per
// link.
class TQuietLinks : public TEchoLinkBase {
 public:
  TQuietLinks(const std::string& path, std::function<void(const std::string&)> console, std::function<void()> idle)
      : TEchoLinkBase(path), console_(std::move(console)), pacer_(std::move(idle)) {}
  ~TQuietLinks() override = default;
  void RecordIdle() override { pacer_.Tick(); }
  void WriteConsole(const std::string& text) override { console_(text); }

 private:
  std::function<void(const std::string&)> console_;
  TWalkPacer pacer_;
};

}  // namespace

// Deletes what the boxes ask for and returns false only when none is ticked. The NetDef box
// removes nothing here; the definition's row goes through NetworkSetupModel::Delete.
bool NetworkDeletion::Start(const TDeletionBoxes& boxes, const std::function<void(const std::string&)>& console,
                            const std::function<void()>& idle) {
  if (!boxes.NetDef && !boxes.MasterEchos && !boxes.EchosAndLinks) return false;
  const std::string dir = Dir(dir_);
  const TKindFiles& f = KindFiles(kind_);
  if (boxes.MasterEchos) {
    TSayingDeletes<TMasterEchoBase> db(dir + f.MasterFile, "- Deleted ", console, idle);
    // A database that does not open is passed over without a message, and the deletion goes on
    // with the next.
    if (db.IsOpen) {
      console("Deleting Master Echos for network " + name_);
      if (idle) idle();
      db.DeleteNetEchos(name_);
    }
  }
  if (boxes.EchosAndLinks) {
    if (kind_ == kFile) {
      TSayingDeletes<TFileEchoBase> db(dir, " - Deleted ", console, idle);
      if (db.IsOpen) {
        console("Deleting File Echos for network " + name_);
        db.DeleteNetEchos(name_);
      }
    } else {
      TSayingDeletes<TMailEchoBase> db(dir, " - Deleted ", console, idle);
      if (db.IsOpen) {
        console("Deleting Mail Echos for network " + name_);
        db.DeleteNetEchos(name_);
      }
    }
    // Links have a database of their own, so they are deleted separately after the echoes, for
    // both kinds.
    TQuietLinks links(dir + f.LinkFile, console, idle);
    if (links.IsOpen) {
      console("Deleting Node Links for network " + name_);
      links.DeleteNetLinks(name_);
    }
  }
  console("! Deletion Complete");
  return true;
}

}  // namespace netsetup

namespace netsetup {

// The & marks the shortcut letter in the caption.
std::string NetDefEditModel::ForwardingCaption() const {
  return kind_ == kFile ? "FileFix &Forwarding Options" : "AreaFix &Forwarding Options";
}
std::string NetDefEditModel::ManagerCaption() const {
  return kind_ == kFile ? "Uplink FileFix Manager" : "Uplink AreaFix Manager";
}
std::string NetDefEditModel::PasswordCaption() const {
  return kind_ == kFile ? "Uplink FileFix Password" : "Uplink AreaFix Password";
}
std::string NetDefEditModel::FlagsTitle(const std::string& netName) const {
  return std::string(KindFiles(kind_).Word) + " Network \"" + netName + "\" Security Flags";
}

namespace {
// Digits only, 0..65535; false otherwise.
bool Number16(const std::string& text, uint16_t& v) {
  // Five digits at most keep n at 99999 or below, so it cannot overflow; 65536 to 99999 are
  // refused after the loop. Leading zeros count: 00012 is 12, but 000012 is refused.
  if (text.empty() || text.size() > 5) return false;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint32_t(c - '0');
  }
  if (n > 0xFFFF) return false;
  v = uint16_t(n);
  return true;
}
}  // namespace

// 0xFFFF stands for no conference and shows as an empty field; ConferenceOf turns an empty field
// back into it.
std::string NetDefEditModel::ConferenceText(uint16_t conf) { return conf == 0xFFFF ? "" : std::to_string(conf); }
// Text that is no 16-bit number also gives 0xFFFF, so bad input means no conference rather than an
// error.
uint16_t NetDefEditModel::ConferenceOf(const std::string& text) {
  uint16_t v = 0;
  return Number16(text, v) ? v : 0xFFFF;
}
uint16_t NetDefEditModel::ZoneOf(const std::string& text) {
  uint16_t v = 0;
  return Number16(text, v) ? v : 0;
}
// Fills the zone from the uplink only while the zone field holds none. An empty zone with uplink
// 2:280/1 becomes 2; a zone typed as 3 stays 3.
std::string NetDefEditModel::ZoneAfterUplink(const std::string& zoneText, const std::string& uplinkText) {
  if (ZoneOf(zoneText) != 0 || uplinkText.empty()) return zoneText;
  const TFtnAddr a = FieldAddress(uplinkText);
  return a.zone ? std::to_string(a.zone) : zoneText;
}
// A blank uplink is valid, because a network need not have one.
bool NetDefEditModel::UplinkValid(const std::string& text) {
  return StrTrimBoth(text).empty() || ValidFtnAddress(text);
}
TFtnAddr NetDefEditModel::UplinkOf(const std::string& text) { return FieldAddress(text); }

}  // namespace netsetup

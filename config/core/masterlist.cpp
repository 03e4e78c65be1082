/*
 * Opens a network's master echo list and reads, adds, changes and deletes its echoes, turning
 * engine errors into text for the window. Open has to succeed first: Row, Add, Change and Delete
 * use db_ without testing it, while Get reports a missing list. A new record starts in BeginNew;
 * Add and Change do not test for an empty tag, so CheckTag belongs before them.
 */
#include "config/core/masterlist.h"

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/strlib.h"
#include "databases/dblib.h"

namespace netsetup {

namespace {

// The list keeps what the database says about a failed write, for the window.
class TListDb : public TMasterEchoBase {
 public:
  using TMasterEchoBase::TMasterEchoBase;
  // Each message replaces the one before, so Said holds just the latest. Add and Change clear it
  // before writing, or an old message would be shown for a new failure.
  void WriteConsole(const std::string& text) override { Said = text; }
  std::string Said;
};

// Reads the global IsamError, so it must be called before another engine call can overwrite it.
std::string EngineText(const char* what) {
  return std::string(what) + ": " + std::to_string(IsamError) + " " + IsamErrorText(IsamError);
}

}  // namespace

MasterListModel::MasterListModel(std::string masterFile, std::string netName)
    : file_(std::move(masterFile)), net_(std::move(netName)) {}

MasterListModel::~MasterListModel() = default;

bool MasterListModel::Open() {
  error_.clear();
  // The new list goes into db_ only once it is open; a failed second Open leaves the earlier list
  // in place. As db_ is set nowhere else, it holds a TListDb, which the casts in Add and Change
  // rely on.
  auto db = std::make_unique<TListDb>(file_);
  if (!db->IsOpen) {
    error_ = "Error With Master Database " + std::to_string(IsamError) + " " + file_;
    return false;
  }
  db_ = std::move(db);
  return true;
}

std::string MasterListModel::KeyRange() const { return NetKeyText(net_); }

std::string MasterListModel::Header() { return StrPad(StrPad("Echo Tag", 25) + " Description", 128); }

std::string MasterListModel::Row(int32_t ref) const {
  TMasterEchoRec r{};
  db_->GetRecRO(ref, &r);
  if (!IsamOK) return StrPad(IsamErrorText(IsamError), 128);
  return StrPad(StrPad(r.Tag.view(), 25) + " " + r.Description.str(), 128);
}

// A ref of zero or below counts as no selection and never reaches the engine.
bool MasterListModel::Get(int32_t ref, TMasterEchoRec& rec, std::string& why) const {
  if (!db_ || ref <= 0) {
    why = "No Master Echo selected";
    return false;
  }
  db_->GetRecRO(ref, &rec);
  if (IsamOK) return true;
  why = EngineText("Cannot read the Master Echo");
  return false;
}

TMasterEchoRec MasterListModel::BeginNew() const {
  TMasterEchoRec r{};
  r.NetName = net_;
  return r;
}

// A tag of blanks only counts as missing.
std::string MasterListModel::CheckTag(const TMasterEchoRec& rec) {
  return StrTrimBoth(rec.Tag.view()).empty() ? "No Echo Tag defined" : std::string();
}

std::string MasterListModel::Add(TMasterEchoRec& rec) {
  auto& db = static_cast<TListDb&>(*db_);
  // The lock lasts until the function returns, so the search for the tag and the adding happen
  // under the same lock.
  TKeyedBase::TLockScope lock(db);
  if (!lock.Held()) return EngineText("Cannot lock the Master Echo Database");
  // The list holds a tag once, whatever its network: adding it again would
  // overwrite that echo (and move it out of its network) without a word.
  TMasterEchoRec there{};
  if (db.FindEcho(rec.Tag.view(), there) > 0)
    return "Echo Tag " + rec.Tag.str() + " already defined in network " + there.NetName.str();
  db.Said.clear();
  if (db.AddEcho(rec) > 0) return {};
  // The database's own message is preferred; the engine error is the fallback when it said
  // nothing.
  return db.Said.empty() ? EngineText("Cannot add the Master Echo") : db.Said;
}

std::string MasterListModel::Change(int32_t ref, TMasterEchoRec& rec) {
  // Held over the reading of the old record, the network comparison and the write, and released on
  // each return.
  TKeyedBase::TLockScope lock(*db_);
  if (!lock.Held()) return EngineText("Cannot lock the Master Echo Database");
  TMasterEchoRec old{};
  db_->GetRecRO(ref, &old);
  if (!IsamOK) return EngineText("Cannot read the Master Echo");
  // The engine refuses a change of network without a word: the editor keeps
  // the network field shut, so this is someone else's record.
  if (old.NetName.view() != rec.NetName.view()) return "The Master Echo belongs to network " + old.NetName.str();
  auto& db = static_cast<TListDb&>(*db_);
  db.Said.clear();
  const int32_t e = db.ChangeEcho(ref, rec);
  if (e == 0) return {};
  // Tested before Said, so a duplicate tag gets this message even when the database left its own
  // text.
  if (e == 10230) return "Echo Tag " + rec.Tag.str() + " already defined";
  if (!db.Said.empty()) return db.Said;
  return "Cannot change the Master Echo: " + std::to_string(e) + " " + IsamErrorText(e);
}

std::string MasterListModel::DeleteQuestion(const TMasterEchoRec& rec) {
  return "Delete this Master Echo: " + rec.Tag.str() + " ?";
}

std::string MasterListModel::Delete(int32_t ref) {
  // The call requires a record to work with; its contents are not used afterwards.
  TMasterEchoRec r{};
  const int32_t e = db_->DeleteEcho(ref, r);
  if (e == 0) return {};
  return "Cannot delete the Master Echo: " + std::to_string(e) + " " + IsamErrorText(e);
}

}  // namespace netsetup

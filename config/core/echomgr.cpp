/*
 * Lists, marks, adds, changes and deletes the echoes of one network for the mail and file
 * managers, and keeps their node links in step. Open must succeed before the rest of the model is
 * of use; it takes the selection stamp, finishes interrupted changes and then opens the echo
 * database. A row shows as selected when its stored mark equals that stamp, so choosing another
 * network drops the selection without touching a record. Change joins the two classes: it has the
 * link maintenance ask its question, writes the marker, replaces the echo, rebuilds the links and
 * removes the marker last.
 */
#include "config/core/echomgr.h"

#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "common/strlib.h"
#include "config/core/nodemgr.h"
#include "databases/dblib.h"
#include "databases/echochange.h"
#include "databases/masterdb.h"

namespace echomgr {

namespace {

// An empty directory stays empty, so file names joined to it remain relative and do not start at
// the root; "sys" becomes "sys/" and "sys/" is left as it is.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// Owns a list that the link and node databases fill.
struct TListOwner {
  TStrList* List = nullptr;
  // Releases the list on each way out of the function that declares the owner, early returns
  // included.
  ~TListOwner() { DisposeStrList(List); }
};

// Tests for inequality, not for strictness: a lowered level counts as a change just as a raised
// one does.
bool SecurityDiffers(const TSecurityRec& a, const TSecurityRec& b) {
  return a.Level != b.Level || a.Flags != b.Flags;
}

// Reads IsamError at the moment of the call, so build the failure before another database step can
// replace the number.
TIsamFailure Failure(std::string context) { return {true, std::move(context), IsamError}; }

}  // namespace

std::string MailEchoTraits::HostName(int32_t number) { return HostConfName(number); }
std::string FileEchoTraits::HostName(int32_t number) { return HostFileAreaName(number); }

TMailEchoRec MailEchoTraits::NewRecord(const TKZConfig& cfg, const std::string& network) {
  TMailEchoRec r{};
  r.Conference = kNoConference;
  // The name is cut to its first 15 characters.
  r.NetName = network.substr(0, 15);
  r.DupeChecks = cfg.DupeSwitches;
  r.CapitaliseExport = cfg.CapitalizeNewEchoes;
  r.ImportNames = cfg.HeaderCaseOnImport;
  return r;
}

TFileEchoRec FileEchoTraits::NewRecord(const TKZConfig&, const std::string& network) {
  TFileEchoRec r{};
  r.Conference = kNoConference;
  r.NetName = network.substr(0, 15);
  return r;
}

// The last stamp is one static for the whole program, shared by both kinds of manager. If the
// clock reads 1000 twice, the calls answer 1000 and 1001; a third call at 1001 answers 1002. Zero
// in the static means that no stamp was given yet.
int32_t NextSelectionStamp() {
  static uint32_t last = 0;
  uint32_t now = NowFileDate();
  // The clock gives two-second steps (and a fixed clock gives one value):
  // an echo marked under the last stamp must not count as marked again.
  if (last != 0 && now <= last) now = last + 1;
  last = now;
  return static_cast<int32_t>(now);
}

std::string FlagsTitle(const char* echoWord, const std::string& tag) {
  return std::string(echoWord) + " \"" + tag + "\" Security Flags";
}

// ---- link maintenance -------------------------------------------------------------------------

template <typename Traits>
EchoLinkMaintenance<Traits>::EchoLinkMaintenance(std::string systemDir, std::function<bool(const std::string&)> ask)
    : dir_(WithSlash(std::move(systemDir))), ask_(std::move(ask)) {}

template <typename Traits>
bool EchoLinkMaintenance<Traits>::Needed(const Rec& oldRec, const Rec& newRec) {
  // A network change counts too: links keep the network they were made
  // under, and the network's own cascades would otherwise take them for the
  // old network's.
  return SecurityDiffers(oldRec.Security, newRec.Security) || oldRec.Tag.view() != newRec.Tag.view() ||
         oldRec.NetName.view() != newRec.NetName.view();
}

// Decides who owns the opened link database. Inside a TRunScope it goes into links_ and stays for
// the next echo; otherwise it goes into the caller's ownLinks and closes when the caller returns.
// After a true result exactly one of them is set by this call or an earlier one, which is why
// callers take links_ first and ownLinks otherwise.
template <typename Traits>
bool EchoLinkMaintenance<Traits>::Open(TIsamFailure& failure, std::unique_ptr<TQuiet<TEchoLinkBase>>& ownLinks) {
  if (links_) return true;
  const std::string linkFile = dir_ + Traits::kLinkFile;
  auto db = std::make_unique<TQuiet<TEchoLinkBase>>(linkFile);
  if (!db->IsOpen) {
    failure = Failure("Database: " + linkFile);
    return false;
  }
  (hold_ ? links_ : ownLinks) = std::move(db);
  return true;
}

template <typename Traits>
TIsamFailure EchoLinkMaintenance<Traits>::Prepare(const Rec& oldRec, const Rec& newRec) {
  // A change of tag or network alone needs new links but no question, because the question is
  // about security; an answer already given since the reset is kept.
  if (!Needed(oldRec, newRec) || asked_ || !SecurityDiffers(oldRec.Security, newRec.Security)) return {};
  TIsamFailure failure;
  std::unique_ptr<TQuiet<TEchoLinkBase>> ownLinks;
  if (!Open(failure, ownLinks)) return failure;
  TQuiet<TEchoLinkBase>& links = links_ ? *links_ : *ownLinks;
  TListOwner nodes;
  links.GetEchoNodes(oldRec.Tag.view(), nodes.List);
  // An echo without links leaves asked_ false, so a later echo of the same walk that does have
  // links can still raise the question.
  if (!nodes.List || !nodes.List->Head) return {};
  // Without a callback the answer is No.
  answer_ = ask_ ? ask_(kSecurityQuestion) : false;
  asked_ = true;
  return {};
}

// Works from the caller's copies of the old and new record, because in Change the stored echo
// already holds the new values by this time. It can be called without Prepare, since it calls
// Prepare itself.
template <typename Traits>
TIsamFailure EchoLinkMaintenance<Traits>::Run(const Rec& oldRec, const Rec& newRec) {
  if (!Needed(oldRec, newRec)) return {};
  // The question, when Prepare did not ask it before the change began.
  if (const TIsamFailure f = Prepare(oldRec, newRec); f.Failed) return f;
  TIsamFailure failure;
  std::unique_ptr<TQuiet<TEchoLinkBase>> ownLinks;
  if (!Open(failure, ownLinks)) return failure;
  TQuiet<TEchoLinkBase>& links = links_ ? *links_ : *ownLinks;
  std::unique_ptr<TQuiet<TNBBase>> ownBook;
  TQuiet<TNBBase>* book = book_.get();
  // The node book is opened only for a security change. For a change of tag or network the pointer
  // stays null, unless a scope still holds a book from an earlier echo.
  if (!book && SecurityDiffers(oldRec.Security, newRec.Security)) {
    auto db = std::make_unique<TQuiet<TNBBase>>(dir_);
    // A node book that does not open keeps every link as it is.
    if (db->IsOpen) {
      book = db.get();
      (hold_ ? book_ : ownBook) = std::move(db);
    }
  }
  // Set on each run, since the database object may be newly opened or held from the echo before.
  links.Idle = StepHook;
  if (!RelinkChangedEcho(links, book, Traits::kKind, oldRec.Tag.view(), oldRec.Security, newRec.Tag.view(),
                         newRec.NetName.view(), newRec.Security, answer_))
    return Failure("Database: " + dir_ + Traits::kLinkFile + " (links of " + oldRec.Tag.str() + ")");
  return {};
}

// ---- the manager -----------------------------------------------------------------------------

template <typename Traits>
EchoManagerModel<Traits>::EchoManagerModel(std::string systemDir) : dir_(WithSlash(std::move(systemDir))) {}

template <typename Traits>
EchoManagerModel<Traits>::~EchoManagerModel() = default;

// A static inside a template member exists once per traits type, so mail and file managers
// remember their networks separately. Callers assign through the returned reference, and the name
// outlives the window.
template <typename Traits>
std::string& EchoManagerModel<Traits>::Remembered() {
  static std::string name;
  return name;
}

template <typename Traits>
bool EchoManagerModel<Traits>::Open(TIsamFailure& failure) {
  stamp_ = NextSelectionStamp();
  selected_ = 0;
  // An echo change that did not end is finished before this window works on
  // the echoes (with none of its databases open yet).
  finished_ = FinishEchoChanges(dir_);
  auto db = std::make_unique<TQuiet<Base>>(dir_);
  if (!db->IsOpen) {
    failure = Failure("Database: " + dir_ + Traits::kDbFile);
    return false;
  }
  // Stored only once it is known to be open, so a non-null db_ means an open database; the other
  // methods test just the pointer.
  db_ = std::move(db);
  return true;
}

template <typename Traits>
TFileBlock* EchoManagerModel<Traits>::Db() const {
  return db_.get();
}

// With names A, B, C and B remembered the answer is 1; with an unlisted name remembered it is 0,
// and A becomes the remembered one. An empty list answers -1 and keeps the remembered name as the
// network. The stamp is not renewed here.
template <typename Traits>
int EchoManagerModel<Traits>::SetNetworks(std::vector<std::string> names) {
  networks_ = std::move(names);
  int chosen = networks_.empty() ? -1 : 0;
  const std::string& remembered = Remembered();
  if (!remembered.empty())
    for (size_t i = 0; i < networks_.size(); ++i)
      if (networks_[i] == remembered) chosen = static_cast<int>(i);
  network_ = chosen >= 0 ? networks_[chosen] : remembered;
  Remembered() = network_;
  return chosen;
}

template <typename Traits>
void EchoManagerModel<Traits>::ChooseNetwork(const std::string& name) {
  // Choosing the remembered network again keeps the stamp, and with it the present selection.
  if (name != Remembered()) {
    stamp_ = NextSelectionStamp();
    selected_ = 0;
  }
  Remembered() = name;
  network_ = name;
}

template <typename Traits>
std::string EchoManagerModel<Traits>::KeyRange() const {
  return NetKeyText(network_);
}

// The widths must match Row: 8 characters before the conference name, 30 for the name and one
// space, so the tag starts at offset 39 in both.
template <typename Traits>
std::string EchoManagerModel<Traits>::Header() {
  return StrPad("  Conf# " + StrPad("Brakken Conference", 30) + " Echo Tag", 128);
}

template <typename Traits>
std::string EchoManagerModel<Traits>::HostName(int32_t number) {
  // The browser builds every visible row on every repaint: one host call per
  // number while the window is open.
  auto it = hostNames_.find(number);
  if (it != hostNames_.end()) return it->second;
  ++hostLookups_;
  std::string name = HostLookup ? HostLookup(number) : Traits::HostName(number);
  // The name is kept as it came, even when empty, so a name changed at the host shows up only in a
  // new model.
  hostNames_.emplace(number, name);
  return name;
}

template <typename Traits>
std::string EchoManagerModel<Traits>::Row(int32_t ref) {
  if (!db_) return kNotOpenRow;
  Rec r{};
  db_->GetRecRO(ref, &r);
  if (!IsamOK) return StrPad(IsamErrorText(IsamError), 117);
  // Both forms are 36 characters wide, 5 for the number or dashes, a space and 30 for the name,
  // which keeps the tags aligned for passthru echoes.
  std::string place;
  if (r.PassThru)
    place = "----- " + std::string(30, ' ');
  else
    place = IntToStrZero(r.Conference, 5) + " " + StrPad(StrEllipsis(HostName(r.Conference), 30), 30);
  std::string row = std::string(IsSelected(r) ? "X" : " ") + " " + place + " " + r.Tag.str();
  row = StrPad(row, 128);
  // Cuts what padding leaves too long, so that a row is exactly 128 characters.
  row.resize(128);
  return row;
}

template <typename Traits>
std::string EchoManagerModel<Traits>::ToggleCaption(int32_t ref) {
  Rec r{};
  // An echo that cannot be read gets the caption for selecting.
  return Get(ref, r) && IsSelected(r) ? "UnSelect &Item" : "Select &Item";
}

template <typename Traits>
TIsamFailure EchoManagerModel<Traits>::Toggle(int32_t ref) {
  if (!db_ || ref < 1) return {};
  typename Base::TLockScope lock(*db_);
  if (!lock.Held()) return Failure("");
  // Read again under the lock: only the mark is ours to change.
  Rec r{};
  db_->GetRec(ref, &r);
  if (!IsamOK) return Failure("");
  const bool wasSelected = IsSelected(r);
  // With stamp 5000, an echo marked 4990 by an earlier opening is not selected: it gets 5000 and
  // the count rises by one. The next toggle writes 0 and lowers it again.
  r.SelectMark = wasSelected ? 0 : stamp_;
  db_->PutRec(ref, &r);
  if (!IsamOK) return Failure("");
  // The count is kept by hand, not recounted from the records, so it moves only after the write
  // succeeded.
  selected_ += wasSelected ? -1 : 1;
  if (selected_ < 0) selected_ = 0;
  return {};
}

// Holds the lock for the whole walk and counts afresh from zero. Writing during the walk is
// possible because the mark is no part of the network and tag key that the walk follows. A failure
// part way leaves the marks written so far.
template <typename Traits>
TIsamFailure EchoManagerModel<Traits>::SelectAll(bool on, const std::function<void()>& idle) {
  if (!db_) return {};
  typename Base::TLockScope lock(*db_);
  if (!lock.Held()) return Failure("");
  selected_ = 0;
  const std::string prefix = KeyRange();
  int32_t ref = 0;
  std::string key = prefix;
  db_->SearchKey(kByTag, ref, key);
  while (IsamOK && key.compare(0, prefix.size(), prefix) == 0) {
    if (idle) idle();
    Rec r{};
    db_->GetRec(ref, &r);
    if (!IsamOK) return Failure("");
    // The record's own network name decides; an entry that merely shares the key prefix is passed
    // over and the walk goes on.
    if (r.NetName.view() == network_) {
      r.SelectMark = on ? stamp_ : 0;
      db_->PutRec(ref, &r);
      if (!IsamOK) return Failure("");
      if (on) ++selected_;
    }
    db_->NextKey(kByTag, ref, key);
  }
  // The end of the index is no failure.
  if (!IsamOK && IsamErrorClass() != 1) return Failure("");
  return {};
}

template <typename Traits>
bool EchoManagerModel<Traits>::Get(int32_t ref, Rec& rec) {
  if (!db_ || ref < 1) return false;
  db_->GetRecRO(ref, &rec);
  return IsamOK;
}

// Later sources win: the traits' defaults come first, then the network's required security, then
// the template echo.
template <typename Traits>
typename EchoManagerModel<Traits>::Rec EchoManagerModel<Traits>::BeginAdd(const TKZConfig& cfg) {
  Rec r = Traits::NewRecord(cfg, network_);
  TNetworkRec net{};
  if (FindNetworkRec(Traits::kKind, network_, net)) {
    r.Security.Level = net.NeedLevel;
    r.Security.Flags = net.NeedFlags;
  }
  if (db_) {
    Rec tmpl{};
    if (db_->FindEcho("%" + network_ + ":DEFAULT", tmpl) > 0) {
      // Replaces the whole record, so the defaults and the network security set above no longer
      // count. For network MYNET the template's tag is "%MYNET:DEFAULT".
      r = tmpl;
      r.Tag = "";
      // The template's own engine word and mark are not the new echo's.
      std::fill(std::begin(r.Engine), std::end(r.Engine), 0);
      r.SelectMark = 0;
    }
  }
  return r;
}

template <typename Traits>
typename EchoManagerModel<Traits>::TAddResult EchoManagerModel<Traits>::Add(Rec& rec) {
  TAddResult result;
  if (!db_) return result;
  const int32_t r = db_->AddEcho(result.Ref, rec);
  if (r == -2)
    result.Message = kEchoExists;
  else if (r < 1)
    result.Failure = Failure("Echo: " + rec.Tag.str());
  return result;
}

// The result speaks of the echo record only: true with a failure set means that the echo was
// changed but its links were not finished. Callers must look at both.
template <typename Traits>
bool EchoManagerModel<Traits>::Change(int32_t ref, const Rec& old, Rec& rec, EchoLinkMaintenance<Traits>& links,
                                      TIsamFailure& failure) {
  failure = {};
  if (!db_) return false;
  links.ResetQuestion();
  // A change the links follow is written down before it begins, the
  // question answered: killed half way it is finished by the next start.
  TEchoChangeMarker marker(dir_, Traits::kKind);
  const bool linked = EchoLinkMaintenance<Traits>::Needed(old, rec);
  if (linked) {
    if (const TIsamFailure f = links.Prepare(old, rec); f.Failed) {
      failure = f;
      return false;
    }
    std::string why;
    if (!marker.Begin({EchoChangeItem(ref, old, rec)}, links.Answer(), why)) {
      // The reason is text from the marker, not an engine error, hence code 0.
      failure = {true, "Echo: " + rec.Tag.str() + ": " + why, 0};
      return false;
    }
    links.Step();
  }
  if (db_->ChangeEcho(ref, rec) < 1) {
    // Taken before the marker is removed, so that the error number is still the one of the failed
    // change.
    failure = Failure("Echo: " + rec.Tag.str());
    // The echo was not replaced, so there is nothing for a later start to finish.
    marker.Done();
    return false;
  }
  if (linked) links.Step();
  failure = links.Run(old, rec);
  // A failed link step leaves the marker: the next start tries again.
  if (!failure.Failed) {
    marker.Done();
    if (linked) links.Step();
  }
  return true;
}

template <typename Traits>
std::string EchoManagerModel<Traits>::DeleteQuestion(const Rec& rec) {
  return "Delete this echo \"" + rec.Tag.str() + "\" (and links)?";
}

// The links go only after the echo is gone, so a refused deletion leaves them in place. The result
// tells about the echo alone.
template <typename Traits>
bool EchoManagerModel<Traits>::Delete(Rec& rec) {
  if (!db_ || db_->DeleteEcho(rec) <= 0) return false;
  TQuiet<TEchoLinkBase> links(dir_ + Traits::kLinkFile);
  if (links.IsOpen) links.DeleteEchoLinks(rec.Tag.view());
  return true;
}

template <typename Traits>
bool EchoManagerModel<Traits>::FillNodeLinks(const Rec& rec, DualListModel& lists, std::vector<std::string>& notes,
                                             const std::function<void()>& idle) {
  lists.Clear();
  TQuiet<TNBBase> book(dir_);
  if (!book.IsOpen) return false;
  TQuiet<TEchoLinkBase> links(dir_ + Traits::kLinkFile);
  if (!links.IsOpen) return false;
  const TSecurityRec need = rec.Security;
  auto fn = [&](int32_t, const TNodeBookRec& node) {
    if (idle) idle();
    // Noted before the security test, so a node with a bad address is reported even when it is
    // then left out of the lists.
    if (node.Addr.zone == 0) notes.push_back(kBadNodeAddress);
    if (!SecurityAllows(Traits::NodeSecurity(node), need)) return true;
    auto item = std::make_shared<NodeManagerModel::TLinkItem>();
    item->Link.NetName = rec.NetName.view();
    item->Link.Tag = rec.Tag.view();
    item->Link.Node = node.Addr;
    // The lookup gets a copy, so the item keeps the link exactly as built here.
    TEchoLinkRec probe = item->Link;
    // Whether the link exists now picks the side, and it stays with the item so that its starting
    // state is still known after the operator moves it.
    item->Existed = links.FindLink(probe) > 0;
    std::string text = AddrToStr(node.Addr);
    if (!node.Sysop.view().empty()) text += " (" + node.Sysop.str() + ")";
    lists.Add(item->Existed ? DualListModel::TSide::Dst : DualListModel::TSide::Src, text, item);
    return true;
  };
  // A walk cut short by a read failure shows what it read.
  (void)book.ForEach(fn);
  return true;
}

template <typename Traits>
std::vector<std::string> EchoManagerModel<Traits>::ApplyNodeLinks(const DualListModel& lists) {
  return NodeManagerModel::ApplyLinkLists(dir_ + Traits::kLinkFile, lists);
}

template <typename Traits>
bool EchoManagerModel<Traits>::MasterTags(const std::string& network, std::vector<std::string>& tags,
                                          std::string& error, const std::function<void()>& idle) {
  tags.clear();
  error.clear();
  TQuiet<TMasterEchoBase> master(dir_ + Traits::kMasterFile);
  if (!master.IsOpen) {
    error = "ISAM ERROR: " + std::to_string(IsamError);
    return false;
  }
  const std::string prefix = NetKeyText(network);
  int32_t ref = 0;
  std::string key = prefix;
  master.SearchKey(TMasterEchoBase::kPrimaryKey, ref, key);
  while (IsamOK && key.compare(0, prefix.size(), prefix) == 0) {
    if (idle) idle();
    TMasterEchoRec r{};
    master.GetRecRO(ref, &r);
    if (!IsamOK) {
      error = "ISAM ERROR: " + std::to_string(IsamError);
      return false;
    }
    // Unlike SelectAll, this walk ends at the first record of another network instead of passing
    // over it.
    if (r.NetName.view() != network) break;
    tags.push_back(r.Tag.str());
    master.NextKey(TMasterEchoBase::kPrimaryKey, ref, key);
  }
  return true;
}

// The member bodies are in this unit and the header declares these instantiations extern, so a
// further traits type needs a line both here and there to link.
template class EchoLinkMaintenance<MailEchoTraits>;
template class EchoLinkMaintenance<FileEchoTraits>;
template class EchoManagerModel<MailEchoTraits>;
template class EchoManagerModel<FileEchoTraits>;

}  // namespace echomgr

/*
 * Lists, adds, changes and deletes nodes in the node book and keeps the echo link databases in
 * step with them. Open has to succeed first; otherwise book_ is null and the node operations
 * return without doing anything. Refresh builds rows_, and RunGlobal looks the marked ones up
 * again by address, alters them through NodeGlobalEditModel and hands them to ChangeNode.
 * ChangeNode guards its work with a marker on disk, so that a later Open can finish an interrupted
 * change. FillLinks loads the two sides of the links dialog, and ApplyLinks writes the sides as
 * the operator left them.
 */
#include "config/core/nodemgr.h"

#include <filesystem>
#include <map>
#include <unordered_map>

#include "common/ftnaddr.h"
#include "common/isam/btferror.h"
#include "config/core/cfgfile.h"
#include "config/core/quietdb.h"
#include "databases/echochange.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"


namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

using TLinks = TQuiet<TEchoLinkBase>;

// Mail links are governed by the areafix security and file links by the filefix security.
TSecurityRec SecurityOf(NodeManagerModel::TLinkKind kind, const TNodeBookRec& r) {
  return kind == NodeManagerModel::kMailLinks ? TSecurityRec(r.AreafixSec) : TSecurityRec(r.FilefixSec);
}

}  // namespace

class TNodeBookHandle : public TQuiet<TNBBase> {
 public:
  using TQuiet<TNBBase>::TQuiet;
};

NodeManagerModel::NodeManagerModel(std::string systemDir) : dir_(WithSlash(std::move(systemDir))) {}
// Defined after TNodeBookHandle, because destroying a unique_ptr needs the complete type.
NodeManagerModel::~NodeManagerModel() = default;

bool NodeManagerModel::Open() {
  // A change that did not end is finished before this window works on the
  // nodes (with none of its databases open yet).
  finished_ = FinishEchoChanges(dir_);
  book_ = std::make_unique<TNodeBookHandle>(dir_);
  if (book_->IsOpen) return true;
  const int32_t err = IsamError;
  openError_ = "IsamError " + std::to_string(err) + " : " + IsamErrorText(err) + "\nOpening Node Book Database";
  // Dropping the handle makes IsOpen false and lets the null tests in the other methods catch a
  // failed open.
  book_.reset();
  return false;
}

bool NodeManagerModel::IsOpen() const { return book_ != nullptr; }

std::string NodeManagerModel::LinkFile(TLinkKind kind) const {
  return dir_ + (kind == kMailLinks ? "KZMLINK.DAT" : "KZFLINK.DAT");
}

// ---- the list ----------------------------------------------------------------------------

TNodeRow NodeManagerModel::RowOf(const TNodeBookRec& r) const {
  TNodeRow row;
  const TFtnAddr a = r.Addr;
  row.Address = AddrToStr(a);
  row.Sysop = r.Sysop.str();
  // The row carries a mask that shows a password exists, not the password itself.
  row.Password = r.SessionPwd.empty() ? "" : kPasswordMask;
  // The label of exactly that level (the last in file order); none when no
  // value has it.
  for (const TSecValueRec& v : secValues_) {
    if (v.Level == r.AreafixSec.Level) row.MailSec = v.Label.str();
    if (v.Level == r.FilefixSec.Level) row.FileSec = v.Label.str();
  }
  return row;
}

void NodeManagerModel::Refresh() {
  // The old state is cleared before the test for an open book, so a closed book gives an empty
  // list and no marks.
  rows_.clear();
  marks_ = 0;
  labelsChanged_ = false;
  refreshError_.clear();
  if (!book_) return;
  // Loaded before the walk, because RowOf takes its labels from secValues_ and the grouping below
  // takes its levels from there.
  secValues_ = LoadRecordFile<TSecValueRec>(dir_ + kSecValueFile).Records;
  auto passes = [this](const TNodeBookRec& r) {
    if (FilterKind == kNoFilter) return true;
    const TSecurityRec have = FilterKind == kFilterMail ? TSecurityRec(r.AreafixSec) : TSecurityRec(r.FilefixSec);
    // The node's own security has to satisfy Filter, by the same test that decides in
    // WalkReachable whether an echo is accessible.
    return SecurityAllows(have, Filter);
  };
  bool walked = true;
  if (SortMode == kByNode || SortMode == kBySysop) {
    auto take = [&](int32_t, const TNodeBookRec& r) {
      if (passes(r)) rows_.push_back(RowOf(r));
      return true;
    };
    walked = SortMode == kByNode ? book_->ForEach(take) : book_->ForEachBySysop(take);
    total_ = int(rows_.size());
    labelsChanged_ = true;
  } else {
    // One walk in address order, grouped by level; the groups then follow the
    // security values in file order (a level named twice is listed twice).
    const bool mail = SortMode == kByMailSec;
    std::unordered_map<uint16_t, std::vector<TNodeRow>> byLevel;
    // Each known level gets its group before the walk. A node whose level has no security value
    // finds no group and is left out of the list.
    for (const TSecValueRec& v : secValues_) byLevel.emplace(v.Level, std::vector<TNodeRow>{});
    walked = book_->ForEach([&](int32_t, const TNodeBookRec& r) {
      const uint16_t level = mail ? r.AreafixSec.Level : r.FilefixSec.Level;
      auto it = byLevel.find(level);
      if (it != byLevel.end() && passes(r)) it->second.push_back(RowOf(r));
      return true;
    });
    // With levels 50 and 10 in file order and nodes A (10), B (50) and C (10) in address order,
    // the rows become B, A, C. The lookup adds no new group, as each level was entered above.
    for (const TSecValueRec& v : secValues_) {
      const std::vector<TNodeRow>& group = byLevel[v.Level];
      rows_.insert(rows_.end(), group.begin(), group.end());
    }
  }
  // The rows collected before the failure stay in the list beside the message.
  if (!walked) refreshError_ = "Unable to read the node book: " + book_->LastLine;
}

void NodeManagerModel::ToggleMark(int row) {
  if (row < 0 || size_t(row) >= rows_.size()) return;
  TNodeRow& r = rows_[size_t(row)];
  r.Marked = !r.Marked;
  // marks_ is a running count, so each change of a Marked flag has to be matched here or in
  // MarkAll for globalEnabled_ to be right.
  marks_ += r.Marked ? 1 : -1;
  globalEnabled_ = marks_ > 0;
}

void NodeManagerModel::MarkAll(bool on) {
  for (TNodeRow& r : rows_) r.Marked = on;
  marks_ = on ? int(rows_.size()) : 0;
  globalEnabled_ = marks_ > 0;
}

// ---- nodes --------------------------------------------------------------------------------

int32_t NodeManagerModel::FindNode(const std::string& address, TNodeBookRec& rec) {
  if (!book_ || address.empty()) return -1;
  return book_->FindNode(address, rec);
}

int32_t NodeManagerModel::FindRowNode(int row, TNodeBookRec& rec) {
  if (row < 0 || size_t(row) >= rows_.size()) return -1;
  // The row holds no record number, so the node is searched by its address and read as it is now,
  // not as it was at the last Refresh.
  return FindNode(rows_[size_t(row)].Address, rec);
}

TNodeBookRec NodeManagerModel::NewNodeRecord() {
  // Starts from cleared fields, so the inactive switches are 0 and the node begins active; only
  // the values that differ are set below.
  TNodeBookRec r{};
  r.MailFlags = kOutHold | kOutDirect | kOutKillFile;       // 37
  r.TicFlags = kOutHold | kOutDirect;                       // 5
  r.AreafixNotifyFlags = kOutHold | kOutDirect | kOutKillSent;  // 21
  r.FilefixNotifyFlags = kOutHold | kOutDirect | kOutKillSent;  // 21
  r.SessionMethods = 31;
  return r;
}

NodeManagerModel::TResult NodeManagerModel::AddNode(TNodeBookRec& rec) {
  TResult out;
  if (!book_) return out;
  int32_t ref = 0;
  const int32_t r = book_->AddNode(ref, rec);
  // -1 stands for an address already in the book. Other results below 1 are failures, described by
  // the book's own last message or, if that is empty, by the error number.
  if (r == -1) {
    out.Message = kNodeExists;
  } else if (r < 1) {
    out.Message = book_->LastLine.empty() ? "Error Adding Node Record : " + std::to_string(IsamError) : book_->LastLine;
  } else {
    out.Ok = true;
  }
  return out;
}

NodeManagerModel::TResult NodeManagerModel::ChangeNode(int32_t ref, const TNodeBookRec& oldRec, TNodeBookRec& newRec) {
  TResult out;
  if (!book_) return out;
  // A change the links follow is written down before anything changes and the
  // marker goes only once every record is on disk: a kill in between is
  // finished by the next start (or kzrepair), the node and its links whole
  // under the new address.
  TEchoChangeMarker marker(dir_, kNodeChangeKind);
  const TFtnAddr oldAddr = oldRec.Addr, newAddr = newRec.Addr;
  const TSecurityRec oldMail = oldRec.AreafixSec, newMail = newRec.AreafixSec;
  const TSecurityRec oldFile = oldRec.FilefixSec, newFile = newRec.FilefixSec;
  // Links depend on the address and on the level and flags of both security records. A new phone
  // number or areafix password alone needs no marker.
  const bool linksFollow = !SameAddr(oldAddr, newAddr) || oldMail.Level != newMail.Level ||
                           oldMail.Flags != newMail.Flags || oldFile.Level != newFile.Level ||
                           oldFile.Flags != newFile.Flags;
  std::string why;
  // If the marker cannot be written, the change stops while the book is still untouched.
  if (linksFollow && !marker.Begin({EchoChangeItem(ref, oldRec, newRec)}, false, why)) {
    out.Message = "The node cannot be changed: " + why;
    return out;
  }
  Step("book");
  const int32_t r = book_->ChangeNode(ref, newRec);
  if (r == -1 || r == -2) {
    // The marker has to go, or the next start would take up a change that the book refused.
    marker.Done();  // nothing changed
    out.Message = r == -1 ? kOldNotFound : kNodeExists;
    return out;
  }
  // The node itself is changed from here on, so later link trouble goes into Errors and leaves Ok
  // true.
  out.Ok = true;
  const auto step = [this] { Step("link"); };
  // Both link databases are worked on even when the first reports errors.
  for (const uint8_t kind : {uint8_t{kMailLinks}, uint8_t{kFileLinks}})
    RelinkChangedNode(dir_, kind, oldRec, newRec, out.Errors, step);
  Step("done");
  // A failed link step leaves the marker: the next start tries again.
  if (out.Errors.empty())
    marker.Done();
  else if (linksFollow)
    out.Errors.push_back("The change of " + AddrToStr(oldAddr) + " is finished by the next start of the program");
  return out;
}

NodeManagerModel::TResult NodeManagerModel::DeleteNode(TNodeBookRec& rec) {
  TResult out;
  if (!book_) return out;
  // The book record goes first; if that fails, no link has been touched.
  if (book_->DeleteNode(rec) < 1) {
    out.Message = kDeleteFailed;
    return out;
  }
  out.Ok = true;
  const TFtnAddr addr = rec.Addr;
  for (TLinkKind kind : {kMailLinks, kFileLinks}) {
    // A link database not there holds no link, and is not made by opening it.
    std::error_code ec;
    // Skipped only when the file is known to be absent. If the test itself fails, the open below
    // is tried so that the problem gets reported.
    if (!std::filesystem::exists(LinkFile(kind), ec) && !ec) continue;
    TLinks links(LinkFile(kind));
    if (!links.IsOpen) {
      out.Errors.push_back("Unable to open " + LinkFile(kind) + ": the links of " + AddrToStr(addr) +
                           " are left");
      continue;
    }
    links.DeleteNodeLinks(addr);
  }
  return out;
}

// ---- links dialog ---------------------------------------------------------------------------

std::string NodeManagerModel::LinksCaption(TLinkKind kind, const TNodeBookRec& node) {
  const TFtnAddr a = node.Addr;
  return std::string(kind == kMailLinks ? "Mail Echos Accessible by " : "Files Echos Accessible by ") + AddrToStr(a);
}

namespace {

// Serves both echo databases, as it uses just the members their records share. Each accessible
// echo goes to Dst when the node already has its link and to Src when it does not.
template <typename EchoDb>
bool WalkReachable(EchoDb& echoes, TLinks& links, const TSecurityRec& have, const TFtnAddr& addr,
                   DualListModel& lists, const std::function<void()>& idle) {
  return echoes.ForEach([&](int32_t, const auto& echo) {
    if (idle) idle();
    const TSecurityRec need = echo.Security;
    // An echo the node may not access appears on neither side, so ApplyLinkLists leaves any link
    // to it alone.
    if (!SecurityAllows(have, need)) return true;
    auto item = std::make_shared<NodeManagerModel::TLinkItem>();
    item->Link.NetName = echo.NetName;
    item->Link.Tag = echo.Tag;
    item->Link.Node = addr;
    int32_t ref = 0;
    // The key is built from the item, so net name, tag and node have to be filled in first.
    // Existed records the state at this moment, for ApplyLinkLists to compare with.
    item->Existed = links.ProbeKey(2, links.KeyOf(&item->Link, 2), ref) == TKeyedBase::Probe::Found;
    lists.Add(item->Existed ? DualListModel::TSide::Dst : DualListModel::TSide::Src, echo.Tag.str(), item);
    return true;
  });
}

}  // namespace

bool NodeManagerModel::FillLinks(TLinkKind kind, const TNodeBookRec& node, DualListModel& lists, std::string& error,
                                 const std::function<void()>& idle) {
  lists.Clear();
  error.clear();
  TLinks links(LinkFile(kind));
  if (!links.IsOpen) {
    error = "Unable to open " + LinkFile(kind) + ": " + std::to_string(IsamError);
    return false;
  }
  const TSecurityRec have = SecurityOf(kind, node);
  const TFtnAddr addr = node.Addr;
  bool walked;
  std::string why;
  if (kind == kMailLinks) {
    TQuiet<TMailEchoBase> echoes(dir_);
    if (!echoes.IsOpen) {
      error = "Unable to open the mail echo database: " + std::to_string(IsamError);
      return false;
    }
    walked = WalkReachable(echoes, links, have, addr, lists, idle);
    // Copied out because echoes is destroyed at the end of this block, before the message is
    // built.
    why = echoes.LastLine;
  } else {
    TQuiet<TFileEchoBase> echoes(dir_);
    if (!echoes.IsOpen) {
      error = "Unable to open the file echo database: " + std::to_string(IsamError);
      return false;
    }
    walked = WalkReachable(echoes, links, have, addr, lists, idle);
    why = echoes.LastLine;
  }
  if (!walked) {
    // A walk that broke off leaves partial lists, which must not pass for the node's full set of
    // echoes.
    lists.Clear();
    error = "Unable to read the echo database: " + why;
    return false;
  }
  lists.Sort(DualListModel::TSide::Src);
  lists.Sort(DualListModel::TSide::Dst);
  return true;
}

std::vector<std::string> NodeManagerModel::ApplyLinks(TLinkKind kind, const DualListModel& lists) {
  return ApplyLinkLists(LinkFile(kind), lists);
}

std::vector<std::string> NodeManagerModel::ApplyLinkLists(const std::string& linkFile, const DualListModel& lists) {
  std::vector<std::string> errors;
  TLinks links(linkFile);
  if (!links.IsOpen) {
    errors.push_back("Unable to open " + linkFile + ": no link was changed");
    return errors;
  }
  const auto& dst = lists.List(DualListModel::TSide::Dst);
  for (size_t i = 0; i < dst.size(); ++i) {
    const auto* item = lists.ObjectAt<TLinkItem>(DualListModel::TSide::Dst, i);
    // A link that was there at fill time needs no work. An echo moved over from Src has Existed
    // false and is added.
    if (!item || item->Existed) continue;
    TEchoLinkRec rec = item->Link;
    if (links.AddLink(rec) > 0) continue;
    TEchoLinkRec there = item->Link;
    // Adding can fail because the link has been made since FillLinks. It is then found here and no
    // error is reported, since the wanted state is reached.
    if (links.FindLink(there) < 0) errors.push_back("Unable to link " + dst[i].Text + ": " + std::to_string(IsamError));
  }
  const auto& src = lists.List(DualListModel::TSide::Src);
  for (size_t i = 0; i < src.size(); ++i) {
    const auto* item = lists.ObjectAt<TLinkItem>(DualListModel::TSide::Src, i);
    if (!item) continue;
    TEchoLinkRec rec = item->Link;
    // The delete is tried for each item on this side, whether or not Existed was set, so a link
    // made since FillLinks goes too. Only the result -3 is reported.
    if (links.DeleteLink(rec) == -3)
      errors.push_back("Unable to remove the link of " + src[i].Text + ": " + std::to_string(IsamError));
  }
  return errors;
}

// ---- global change ----------------------------------------------------------------------------

std::vector<std::string> NodeManagerModel::RunGlobal(const NodeGlobalEditModel& change,
                                                     const std::function<void()>& idle) {
  std::vector<std::string> errors;
  Output.clear();
  if (!book_) return errors;
  for (const TNodeRow& row : rows_) {
    if (!row.Marked) continue;
    if (idle) idle();
    TNodeBookRec rec{};
    // Read afresh, so the change is applied to the record's present values and a node deleted
    // since the list was built is reported and passed over.
    const int32_t ref = FindNode(row.Address, rec);
    if (ref < 0) {
      errors.push_back("Node " + row.Address + " is no longer in the node book");
      continue;
    }
    // Copied before Apply, because ChangeNode compares old and new to decide whether the links are
    // affected.
    const TNodeBookRec old = rec;
    change.Apply(rec);
    // Noted before the outcome is known, so Output names each node attempted, including those that
    // fail.
    Output.push_back(row.Address);
    TResult r = ChangeNode(ref, old, rec);
    // A failed node does not stop the run. Link errors are added separately below, as they can
    // occur with Ok true.
    if (!r.Ok) errors.push_back(row.Address + ": " + r.Message);
    errors.insert(errors.end(), r.Errors.begin(), r.Errors.end());
  }
  return errors;
}

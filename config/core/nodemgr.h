// nodemgr: what the node manager ("Node Manager", TNodeMgrForm) decides,
// without Qt: the list of the node book by sort mode and security filter, the
// marks, adding, changing and deleting nodes with their echo links, the links
// lists of one node, and the global change of the marked nodes.
//
// The node book (KZNODE.DAT of the system directory) stays open while the model
// exists; the echo and link databases are opened per command.
//
// A node's change moves its links: when its address or the security of a kind
// (areafix: mail echoes, KZMLINK.DAT; filefix: file echoes, KZFLINK.DAT)
// changes, the echoes it keeps are those its new security still reaches
// (RelinkChangedNode). Such a change is written down first (its marker, as
// the echo changes do); a change cut short (a kill, a full disk) is finished
// by the next start of a program or by kzrepair, never left half done.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/core/duallist.h"
#include "config/core/nodeedit.h"
#include "databases/echochange.h"
#include "databases/elinkdb.h"
#include "databases/nbdb.h"

struct TNodeRow {
  bool Marked = false;  // "Mark": " X"
  std::string Address, Sysop, Password, MailSec, FileSec;
};

class TNodeBookHandle;

class NodeManagerModel {
 public:
  static constexpr const char* kNodeExists = "Node Already Exist";
  static constexpr const char* kOldNotFound = "Old Record Not Found";
  static constexpr const char* kDeleteFailed = "Error Deleting Node Record";
  static constexpr const char* kPasswordMask = "********";

  enum TSortMode { kByNode = 1, kBySysop = 2, kByMailSec = 3, kByFileSec = 4 };
  enum TFilterKind { kNoFilter = 0, kFilterMail = 1, kFilterFile = 2 };
  enum TLinkKind { kMailLinks = 1, kFileLinks = 2 };

  // One item of the links dialog: the link it stands for and whether that link
  // existed when the dialog was filled.
  struct TLinkItem {
    TEchoLinkRec Link{};
    bool Existed = false;
  };

  explicit NodeManagerModel(std::string systemDir);
  ~NodeManagerModel();
  NodeManagerModel(const NodeManagerModel&) = delete;
  NodeManagerModel& operator=(const NodeManagerModel&) = delete;

  // Opens the node book; false: OpenError() tells why, and every command of
  // the window then does nothing.
  bool Open();
  bool IsOpen() const;
  // What Open found of changes that did not end (shown by the window).
  const TEchoChangeFinish& Finished() const { return finished_; }
  // "IsamError " + number + " : " + text, a line break, "Opening Node Book Database".
  const std::string& OpenError() const { return openError_; }
  const std::string& SystemDir() const { return dir_; }

  // ---- the list ------------------------------------------------------------------------
  int SortMode = kByNode;
  int FilterKind = kNoFilter;
  TSecurityRec Filter{};  // level and flags the filtered security must satisfy

  // Builds the rows by sort mode and filter; the marks go. Modes 1 and 2 set
  // the totals shown below the list (LabelsChanged() tells).
  void Refresh();
  const std::vector<TNodeRow>& Rows() const { return rows_; }
  // KZDSECV.DAT as the last refresh read it (file order).
  const std::vector<TSecValueRec>& SecValues() const { return secValues_; }
  bool LabelsChanged() const { return labelsChanged_; }
  std::string TotalText() const { return "Total: " + std::to_string(total_); }
  std::string SelectedText() const { return "Selected: " + std::to_string(marks_); }
  // What the last refresh could not read ("" when it read everything).
  const std::string& RefreshError() const { return refreshError_; }

  // ---- marks -----------------------------------------------------------------------------
  void ToggleMark(int row);
  void MarkAll(bool on);
  int Marks() const { return marks_; }
  // "Global": enabled by a mark, kept as it is by a refresh.
  bool GlobalEnabled() const { return globalEnabled_; }

  // ---- nodes -----------------------------------------------------------------------------
  // The node of a row, found by its "Address" text: its reference, or -1.
  int32_t FindRowNode(int row, TNodeBookRec& rec);
  int32_t FindNode(const std::string& address, TNodeBookRec& rec);

  // A new node's record: zero but for the bundle flags 37 (Hold, Direct, Kill
  // File When Sent), TIC flags 5 (Hold, Direct), both notification flags 21
  // (Hold, Direct, Kill when sent) and connect methods 31 (all).
  static TNodeBookRec NewNodeRecord();

  // The answer of a command and, when it failed, the text to show.
  struct TResult {
    bool Ok = false;
    std::string Message;               // "Node Already Exist", ... ("" when Ok)
    std::vector<std::string> Errors;  // what failed on the way (links not moved ...)
  };
  TResult AddNode(TNodeBookRec& rec);
  // The node change: the record replaced, then its links moved as said above.
  TResult ChangeNode(int32_t ref, const TNodeBookRec& oldRec, TNodeBookRec& newRec);
  // The record, then every mail and file link of its address.
  TResult DeleteNode(TNodeBookRec& rec);

  // ---- links dialog -------------------------------------------------------------------------
  // "Mail Echos Accessible by " / "Files Echos Accessible by " + address.
  static std::string LinksCaption(TLinkKind kind, const TNodeBookRec& node);
  // Every echo (tag order) the node's security of the kind reaches: linked ones
  // into the destination list, the others into the source list, both sorted;
  // each item's object is a TLinkItem. False (nothing shown) when the echo or
  // link database cannot be opened or walked; error tells which.
  bool FillLinks(TLinkKind kind, const TNodeBookRec& node, DualListModel& lists, std::string& error,
                 const std::function<void()>& idle = nullptr);
  // OK of the dialog: the missing links of the destination list added, the
  // link of every source item deleted. The failures, if any.
  std::vector<std::string> ApplyLinks(TLinkKind kind, const DualListModel& lists);
  // The same for any links dialog whose items are TLinkItem (the echo managers
  // list nodes of one echo): linkFile is the link database's full name.
  static std::vector<std::string> ApplyLinkLists(const std::string& linkFile, const DualListModel& lists);

  // ---- global change -------------------------------------------------------------------------
  // Every marked row in list order: the node read by its address, changed,
  // its address added to Output, and the node change run. The failures.
  std::vector<std::string> RunGlobal(const NodeGlobalEditModel& change, const std::function<void()>& idle = nullptr);
  std::vector<std::string> Output;

  // A seam for the kill tests: called between the steps of a node change with
  // "book", "link" (before each link added or removed) and "done" (before
  // the change's marker goes).
  std::function<void(const char* step)> StepHook;

 private:
  void Step(const char* name) const {
    if (StepHook) StepHook(name);
  }
  std::string LinkFile(TLinkKind kind) const;
  TNodeRow RowOf(const TNodeBookRec& rec) const;

  std::string dir_;
  std::unique_ptr<TNodeBookHandle> book_;
  std::string openError_;
  TEchoChangeFinish finished_;
  std::vector<TNodeRow> rows_;
  std::vector<TSecValueRec> secValues_;
  std::string refreshError_;
  int total_ = 0, marks_ = 0;
  bool labelsChanged_ = false;
  bool globalEnabled_ = false;
};

// echomgr: what the mail and file echo managers ("Mail Echo Manager",
// "File Echo Manager") decide, without Qt. One template serves both; the
// traits are the difference between them (database and record, network file,
// link database, the node security an echo is compared with, the host name of
// the conference column, a new echo's defaults).
//
// The manager lists the echoes of one network, over index 4 (network + tag,
// "By Tag") or 5 (network + conference, "By Conference") restricted to the
// network's key. An echo is marked for a global change when its selection mark
// equals the manager's selection stamp, a packed DOS date-time taken when the
// window opens and whenever another network is chosen. A stamp is never equal
// to the last one this run used, so a mark left by an earlier opening (even
// within the same two seconds) does not count.
//
// Marks are written by reading the echo again inside the database lock and
// changing only its mark, so what another program wrote since the row was shown
// survives.
//
// When an echo's security, tag or network changes, EchoLinkMaintenance rebuilds
// its links: the nodes linked to it either get the new security (Yes) or lose
// the link when they lack it (No); the operator is asked once between two
// resets of the question, so a global change over many echoes asks once, and
// before anything changes: such a change is written down first (its marker,
// databases/echochange.h) and a program killed in it is finished at the next
// start, by the data processor or by kzrepair.
//
// Seams for the global change window: Stamp() (an echo is selected when its
// SelectMark equals it), SortIndex (4 or 5), Network(), Db() and
// EchoLinkMaintenance with ResetQuestion() before the walk.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "config/core/duallist.h"
#include "config/core/quietdb.h"
#include "databases/echochange.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"

namespace echomgr {

// The text of the row of an echo that does not open.
inline constexpr const char* kNotOpenRow = "** DATABASE NOT OPEN **";
inline constexpr const char* kEchoExists = "Echo already exist. Edit echo if you wish to change it.";
inline constexpr const char* kBadNodeAddress = "NodeBook Has Bad Address";
inline constexpr const char* kSecurityQuestion =
    "An Echo Security/Flag change has taken place. Node Links will be removed unless downlinks security/flags are "
    "adjusted.\n\nDo you wish to adjust node access to retain the echo link?\n\nNote: Answering NO will delete "
    "links which lack the new echo security. Answering YES will adjust current downlink securities to retain link.";

struct MailEchoTraits {
  using Rec = TMailEchoRec;
  using Db = TMailEchoBase;
  static constexpr uint8_t kKind = 1;  // FindNetworkRec, GrantNodesSecurity, RemoveDeniedNodes
  static constexpr const char* kCaption = "Mail Echo Manager";
  static constexpr const char* kDbFile = "KZMECHO.DAT";
  static constexpr const char* kNetFile = "KZMNET.DAT";
  static constexpr const char* kLinkFile = "KZMLINK.DAT";
  static constexpr const char* kMasterFile = "KZMNETDB.DAT";
  static constexpr const char* kEchoWord = "Mail Echo";
  static constexpr int kHelp = 53000;
  static std::string HostName(int32_t number);
  static TSecurityRec NodeSecurity(const TNodeBookRec& node) { return node.AreafixSec; }
  // 291 zero bytes, no conference, the network, the configuration's defaults.
  static Rec NewRecord(const TKZConfig& cfg, const std::string& network);
};

struct FileEchoTraits {
  using Rec = TFileEchoRec;
  using Db = TFileEchoBase;
  static constexpr uint8_t kKind = 2;
  static constexpr const char* kCaption = "File Echo Manager";
  static constexpr const char* kDbFile = "KZFECHO.DAT";
  static constexpr const char* kNetFile = "KZFNET.DAT";
  static constexpr const char* kLinkFile = "KZFLINK.DAT";
  static constexpr const char* kMasterFile = "KZFNETDB.DAT";
  static constexpr const char* kEchoWord = "File Echo";
  static constexpr int kHelp = 54000;
  static std::string HostName(int32_t number);
  static TSecurityRec NodeSecurity(const TNodeBookRec& node) { return node.FilefixSec; }
  // 275 zero bytes, no file area, the network.
  static Rec NewRecord(const TKZConfig& cfg, const std::string& network);
};

// A failed database step as the window shows it (ShowIsamError): the context
// line and the engine's error number.
struct TIsamFailure {
  bool Failed = false;
  std::string Context;
  int32_t Code = 0;
};

// The next selection stamp: now as a packed DOS date-time, or one more than
// the last stamp this run gave when the clock has not moved past it.
int32_t NextSelectionStamp();

// "Mail Echo "TAG" Security Flags" (the flags picker's title).
std::string FlagsTitle(const char* echoWord, const std::string& tag);

template <typename Traits>
class EchoLinkMaintenance {
 public:
  using Rec = typename Traits::Rec;
  // ask: the Yes/No question (AskYesNo).
  EchoLinkMaintenance(std::string systemDir, std::function<bool(const std::string&)> ask);

  // Before an edit and before each global change.
  void ResetQuestion() { asked_ = answer_ = false; }
  bool Asked() const { return asked_; }
  const std::string& SystemDir() const { return dir_; }

  // Asks the security question now, when this change is the first since the
  // reset whose security changed on an echo with links: a change is written
  // down with its answer before it begins. Failure when the link database
  // does not open.
  TIsamFailure Prepare(const Rec& oldRec, const Rec& newRec);
  bool Answer() const { return answer_; }
  // The links of the echo after it changed from oldRec to newRec. Failure set
  // when the link database does not open ("Database: " + its file) or a kept
  // link could not be written (the old links are then left as they were).
  TIsamFailure Run(const Rec& oldRec, const Rec& newRec);
  // Whether Run has anything to do for this change.
  static bool Needed(const Rec& oldRec, const Rec& newRec);

  // A seam for the kill tests: called before each link written or deleted,
  // and at the change's own steps (its marker written, each echo changed,
  // its marker removed).
  std::function<void()> StepHook;
  void Step() {
    if (StepHook) StepHook();
  }

  // While a scope lives, Run keeps the link database and the node book open
  // between echoes: a global change over thousands of echoes opens each once.
  class TRunScope {
   public:
    explicit TRunScope(EchoLinkMaintenance& m) : m_(m) { m_.hold_ = true; }
    ~TRunScope() {
      m_.hold_ = false;
      m_.links_.reset();
      m_.book_.reset();
    }
    TRunScope(const TRunScope&) = delete;
    TRunScope& operator=(const TRunScope&) = delete;

   private:
    EchoLinkMaintenance& m_;
  };

 private:
  bool Open(TIsamFailure& failure, std::unique_ptr<TQuiet<TEchoLinkBase>>& ownLinks);

  std::string dir_;
  std::function<bool(const std::string&)> ask_;
  bool asked_ = false, answer_ = false;
  bool hold_ = false;
  std::unique_ptr<TQuiet<TEchoLinkBase>> links_;
  std::unique_ptr<TQuiet<TNBBase>> book_;
};

template <typename Traits>
class EchoManagerModel {
 public:
  using Rec = typename Traits::Rec;
  using Base = typename Traits::Db;
  static constexpr int32_t kByTag = 4, kByConference = 5;

  explicit EchoManagerModel(std::string systemDir);
  ~EchoManagerModel();
  EchoManagerModel(const EchoManagerModel&) = delete;
  EchoManagerModel& operator=(const EchoManagerModel&) = delete;

  // Takes the selection stamp, finishes an echo change a killed run left,
  // and opens the database; on failure the failure holds "Database: " +
  // system directory + the database file.
  bool Open(TIsamFailure& failure);
  // What Open found of changes that did not end (shown by the window).
  const TEchoChangeFinish& Finished() const { return finished_; }
  bool IsOpen() const { return db_ != nullptr; }
  // Null while not open (the browser walks it).
  TFileBlock* Db() const;
  // The same as the kind's echo database (imports and the global change).
  Base* Echoes() const { return db_.get(); }
  const std::string& SystemDir() const { return dir_; }

  // The network list's names (KZMNET.DAT or KZFNET.DAT); the remembered network
  // is chosen when listed, else the first. Answers the index chosen (-1: none).
  int SetNetworks(std::vector<std::string> names);
  const std::vector<std::string>& Networks() const { return networks_; }
  const std::string& Network() const { return network_; }
  // Another network: a new stamp and no echo counted as selected.
  void ChooseNetwork(const std::string& name);
  // The key prefix of the chosen network's echoes in index 4 and 5.
  std::string KeyRange() const;
  int32_t SortIndex = kByTag;

  // The program-wide name of the network shown last (one per kind).
  static std::string& Remembered();

  // ---- rows -------------------------------------------------------------------------------
  static std::string Header();
  // The row of the echo at ref (see the unit's comment in the .cpp).
  std::string Row(int32_t ref);
  bool IsSelected(const Rec& rec) const { return rec.SelectMark == stamp_; }
  // The host's name of a number, read once per number while the model lives.
  std::string HostName(int32_t number);
  // Replaces the host lookup (tests); the default asks the host.
  std::function<std::string(int32_t)> HostLookup;
  int HostLookups() const { return hostLookups_; }

  // ---- selection --------------------------------------------------------------------------
  int32_t Stamp() const { return stamp_; }
  int Selected() const { return selected_; }
  bool GlobalEnabled() const { return selected_ > 0; }
  // "Select &Item" or "UnSelect &Item" for the echo at ref.
  std::string ToggleCaption(int32_t ref);
  TIsamFailure Toggle(int32_t ref);
  // Every echo of the network gets the stamp (on) or 0; idle after each echo.
  TIsamFailure SelectAll(bool on, const std::function<void()>& idle = nullptr);

  // ---- echoes -----------------------------------------------------------------------------
  // The record at ref; false when it cannot be read.
  bool Get(int32_t ref, Rec& rec);
  // Add: the defaults, the network's security, or the template echo
  // "%" + network + ":DEFAULT" with its tag emptied.
  Rec BeginAdd(const TKZConfig& cfg);
  // Empty message and no failure when added; kEchoExists, or a failure with
  // "Echo: " + tag.
  struct TAddResult {
    std::string Message;
    TIsamFailure Failure;
    int32_t Ref = 0;
  };
  TAddResult Add(Rec& rec);
  // Replaces the echo at ref by rec with its keys, then the link maintenance
  // with old as it was (its question reset first). False when the change
  // failed (nothing changed then).
  bool Change(int32_t ref, const Rec& old, Rec& rec, EchoLinkMaintenance<Traits>& links, TIsamFailure& failure);
  // "Delete this echo "TAG" (and links)?"
  static std::string DeleteQuestion(const Rec& rec);
  // The echo and, when it was deleted, every link of its tag.
  bool Delete(Rec& rec);

  // ---- node links --------------------------------------------------------------------------
  static std::string NodeLinksCaption(const Rec& rec) { return "Nodes with access to " + rec.Tag.str(); }
  // The nodes whose security satisfies the echo's: linked ones into the
  // destination list, the others into the source list; each item's object is
  // a NodeManagerModel::TLinkItem. A node of zone 0 adds kBadNodeAddress to
  // badAddress and stays in the walk. False when the node book or the link
  // database does not open (nothing shown then).
  bool FillNodeLinks(const Rec& rec, DualListModel& lists, std::vector<std::string>& notes,
                     const std::function<void()>& idle = nullptr);
  // OK of the dialog. The failures, if any.
  std::vector<std::string> ApplyNodeLinks(const DualListModel& lists);

  // ---- picks -------------------------------------------------------------------------------
  // The tags of the network's echoes in the master list, by network + tag; a
  // read failure ends the list with error "ISAM ERROR: " + number.
  bool MasterTags(const std::string& network, std::vector<std::string>& tags, std::string& error,
                  const std::function<void()>& idle = nullptr);
  // "Select Echo Tag from network " + network.
  static std::string TagPickTitle(const std::string& network) { return "Select Echo Tag from network " + network; }

 private:
  std::string dir_;
  std::unique_ptr<TQuiet<Base>> db_;
  std::vector<std::string> networks_;
  std::string network_;
  int32_t stamp_ = 0;
  int selected_ = 0;
  std::map<int32_t, std::string> hostNames_;
  int hostLookups_ = 0;
  TEchoChangeFinish finished_;
};

using MailEchoManagerModel = EchoManagerModel<MailEchoTraits>;
using FileEchoManagerModel = EchoManagerModel<FileEchoTraits>;

extern template class EchoLinkMaintenance<MailEchoTraits>;
extern template class EchoLinkMaintenance<FileEchoTraits>;
extern template class EchoManagerModel<MailEchoTraits>;
extern template class EchoManagerModel<FileEchoTraits>;

}  // namespace echomgr

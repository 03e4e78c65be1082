// netsetup: what the network manager ("Networks and Master Echos") decides,
// without Qt: the two network files KZMNET.DAT (mail) and KZFNET.DAT (file),
// the rename cascade that carries a network's new name into its master echoes,
// echoes and links, and the maintenance walks (export, node access, deletion).
//
// Every operation takes the network kind (1 mail, 2 file), which picks the
// files below.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/changemarker.h"
#include "common/kzfuncs.h"
#include "config/core/flattable.h"

namespace netsetup {

constexpr uint8_t kMail = 1;
constexpr uint8_t kFile = 2;

struct TKindFiles {
  const char* NetFile;     // the network definitions
  const char* MasterFile;  // the master echo list
  const char* EchoFile;    // the echo database
  const char* LinkFile;    // the echo links
  const char* Word;        // "Mail" or "File", as the texts say it
};
// The files of a kind (anything but 2 is mail).
const TKindFiles& KindFiles(uint8_t kind);

// A new definition: mark, size, AKA 0xFFFF (the primary address), removed
// echoes deleted, no report conference; a file network's passthru base path
// starts at filesDir.
TNetworkRec NewNetworkRec(uint8_t kind, const std::string& filesDir);

// A network file as the manager loads it.
struct TNetLoad {
  std::vector<TNetworkRec> Records;
  std::vector<std::string> Messages;  // the repair and format messages, in order
  std::string Error;                  // an open or read failure ("I/O ERROR : ...")
};
// Reads the file under its lock. A record without the version mark in a file of
// whole records is repaired in place (only the mark and the size field are
// written); a file with a partial record stops at the first bad record with
// "Wrong Format! ...". A zone of 0 is shown as the uplink's zone.
TNetLoad LoadNetworkFile(const std::string& path);

// The names of a network file's definitions, in file order, without except
// (what "&Move" and the orphan "Pick" offer: the file, not the unsaved grid).
std::vector<std::string> NetworkNamesInFile(const std::string& path, const std::string& except);

// The rows of one sheet of the manager.
class NetworkSetupModel {
 public:
  NetworkSetupModel(std::string systemDir, uint8_t kind, std::string filesDir);

  uint8_t Kind() const { return kind_; }
  std::string Path() const { return dir_ + KindFiles(kind_).NetFile; }
  const std::string& SystemDir() const { return dir_; }

  TNetLoad Load();

  // Grid rows (from 1; a blank row has no record).
  int RowCount() const { return rows_.RowCount(); }
  int Count() const { return rows_.Count(); }
  int Selected() const { return rows_.Selected(); }
  void Select(int row) { rows_.Select(row); }
  const TNetworkRec* Record(int row) const;
  // "Network", "Zone", "Raw NA", "Raw NO", "Uplink Address" (empty for a blank row).
  std::vector<std::string> Cells(int row) const;

  // The editor's captions.
  std::string EditCaption(int row) const;
  std::string NewCaption() const;
  std::string CloneCaption() const;

  // Edit: the row's record with both stamps cleared.
  TNetworkRec BeginEdit(int row) const;
  // After the editor's OK: stores the record, renames the orphan fields that
  // named the old name, saves the file. The old name when the definition was
  // renamed (the caller then runs the database steps of the cascade), else empty.
  struct TCommit {
    TRecordSaveResult Saved;
    std::string RenamedFrom;
  };
  TCommit CommitEdit(int row, const TNetworkRec& rec);

  TNetworkRec BeginNew() const;
  int CommitNew(const TNetworkRec& rec);  // the row; reaches the file on OK only
  TNetworkRec BeginClone(int row) const;
  TCommit CommitClone(const TNetworkRec& rec);  // saved at once

  // After the deletion dialog's OK with "Delete Network Definition" checked.
  bool Delete(int row);

  // "&Move": the kind's other network names in its file.
  std::vector<std::string> MoveChoices(int row) const;

  // Cascade step 1: every definition whose orphan network is oldName gets newName.
  int RenameOrphans(const std::string& oldName, const std::string& newName);

  // "Network Name not defined" / "Network Name already defined" (another row
  // of the kind holds it) or empty; row is the edited row (0 for a new one).
  std::string CheckName(const std::string& name, int row) const;

  // Rewrites the file from the rows. The NA and NO stamps of networks not
  // edited in this session come from the file as it is now (the network update
  // writes them while the manager is open).
  TRecordSaveResult Save();

 private:
  std::string dir_;
  uint8_t kind_;
  std::string filesDir_;
  TFlatTable<TNetworkRec> rows_;
  std::set<std::string> edited_;  // names whose stamps this session decides
};

// ---- the rename cascade -----------------------------------------------------------

// What a long walk shows: the progress window (title, info line, bar) and the
// errors the operator must see. Idle lets the window process its events (the
// caller paces it).
class TWalkProgress {
 public:
  virtual ~TWalkProgress() = default;
  virtual void Begin(const std::string& title, int max) = 0;
  virtual void Info(const std::string& text) = 0;
  virtual void Step() = 0;
  virtual void End() = 0;
  virtual void Error(const std::string& text) = 0;
  virtual void Idle() {}
};

// The marker a cascade leaves until its last step ends (a crash otherwise
// leaves echoes and links under a name no definition has). It is begun
// exclusively and held by the program whose rename it is until the rename
// ends: of two renames begun at once one proceeds and the other is told, and
// only a marker nobody holds is taken over to be completed.
struct TRenameMarker {
  uint8_t Kind = kMail;
  std::string OldName, NewName;
};
std::string RenameMarkerPath(const std::string& systemDir);
// Reads the marker as it is on disk (whoever holds it); false when there is
// none or it is damaged.
bool ReadRenameMarker(const std::string& systemDir, TRenameMarker& marker);
// "A rename of network OLD to NEW did not finish. Complete it now?"
std::string RenameMarkerQuestion(const TRenameMarker& marker);

class RenameCascade {
 public:
  RenameCascade(std::string systemDir, uint8_t kind);

  // Begins the rename before the network file is saved with the new name:
  // the marker is written whole and held by this cascade until Run ends it.
  // False with why (another rename is under way, an earlier one did not
  // finish, or the marker cannot be written), and nothing may change then.
  bool WriteMarker(const std::string& oldName, const std::string& newName, std::string& why);
  // Takes over the marker of a rename that a program which died left, to be
  // completed by Run (the kind is the marker's). False when there is none,
  // when a running program holds it (why says so), when its new name never
  // reached the network file (a rename noted just before an edit that was
  // never saved: it is removed), or when it is damaged (set aside; why says
  // what to check).
  bool TakePending(TRenameMarker& marker, std::string& why);
  // Steps 2 to 4: master echoes, echoes, links of oldName get newName. The
  // marker this cascade holds is removed when every step ran to its end (a
  // cascade that holds none removes a marker of this very rename that nobody
  // holds). False when a step failed (said through progress.Error; what was
  // done stays, and so does the marker).
  bool Run(const std::string& oldName, const std::string& newName, TWalkProgress& progress);

  // Records changed per step (master echoes, echoes, links).
  int Changed[3] = {0, 0, 0};

  // Called before each step of WriteMarker that writes (tests kill it there).
  std::function<void()> Step;

 private:
  void EndMarker(const std::string& oldName, const std::string& newName);

  std::string dir_;
  uint8_t kind_;
  changemark::TChangeMarker marker_;
};

// ---- maintenance ----------------------------------------------------------------------

// "E&xport": the full target names (empty when the network names none).
struct TExportNames {
  std::string Na, No;
};
// The extension "NA" or "NO" is added to a name without one; the name must be
// a bare file name (no directory part), else why is set.
TExportNames ExportTargets(const TNetworkRec& net, const std::string& nanoDir, std::string& why);

// Writes the network's master echoes as NA and NO lines (tag padded to 20, a
// blank, the description, trailing blanks removed) into work files beside the
// targets and renames them over the targets when the walk is done; a target
// that got no line is deleted, an empty name is not touched. The old lists stay
// whole when anything fails. "No Master Echos Defined" when the list is empty.
struct TExportResult {
  bool Ok = false;
  std::string Message;  // what to show, if anything
  int NaLines = 0, NoLines = 0;
};
TExportResult NaNoExport(const std::string& systemDir, uint8_t kind, const std::string& netName,
                         const TExportNames& names, TWalkProgress& progress);
// A test seam: called after each line written; false fails the export there.
extern std::function<bool(int line)> g_exportLineHook;

// "&Nodes": the nodes whose areafix (mail) or filefix (file) security lets
// them reach the network.
struct TNodeAccess {
  std::vector<std::pair<std::string, std::string>> Rows;  // address text, sysop
  std::string Caption;  // "Mail Network \"FIDO\" Access Look"
  std::string Message;  // "No Nodes defined found" / "No nodes have access to ..." / empty
  std::string Total;    // "Total Nodes: n"
};
TNodeAccess NodeAccessList(const std::string& systemDir, uint8_t kind, const TNetworkRec& net,
                           const std::function<void()>& idle = nullptr);

// "&Start" of the deletion dialog: the console lines in order, ending with
// "! Deletion Complete". Databases that do not open are passed over.
struct TDeletionBoxes {
  bool NetDef = false, MasterEchos = false, EchosAndLinks = false;
};
class NetworkDeletion {
 public:
  NetworkDeletion(std::string systemDir, uint8_t kind, std::string netName)
      : dir_(std::move(systemDir)), kind_(kind), name_(std::move(netName)) {}
  // False (a beep, nothing done) when no box is checked.
  bool Start(const TDeletionBoxes& boxes, const std::function<void(const std::string&)>& console,
             const std::function<void()>& idle = nullptr);

 private:
  std::string dir_;
  uint8_t kind_;
  std::string name_;
};

}  // namespace netsetup

namespace netsetup {

// The rules of the definition editor's controls ("Network Definition Edit Form").
class NetDefEditModel {
 public:
  explicit NetDefEditModel(uint8_t kind) : kind_(kind) {}

  // Forwarding bits: Crash, Immediate, Hold, Direct, Kill when sent.
  static constexpr uint16_t kFwdCrash = 1024, kFwdImmed = 2, kFwdHold = 1, kFwdDirect = 4, kFwdKill = 16;

  bool MailOnly() const { return kind_ != kFile; }  // origin and AKA
  bool FileOnly() const { return kind_ == kFile; }  // passthru base path
  std::string ForwardingCaption() const;            // "AreaFix &Forwarding Options" ...
  std::string ManagerCaption() const;               // "Uplink AreaFix Manager" ...
  std::string PasswordCaption() const;              // "Uplink AreaFix Password" ...
  // The flags picker's title: Mail Network "FIDO" Security Flags.
  std::string FlagsTitle(const std::string& netName) const;

  // Each forwarding control sets or clears its own bit.
  static uint16_t SetFlag(uint16_t flags, uint16_t bit, bool on) {
    return on ? uint16_t(flags | bit) : uint16_t(flags & ~bit);
  }
  // "Move to NANO" follows "Auto Update"; the orphan network follows "Delete ...".
  static bool CopyNaNoEnabled(bool autoAdd) { return autoAdd; }
  static bool OrphanEnabled(bool killEchoLinks) { return !killEchoLinks; }

  // The report conference: empty for 0xFFFF; read back with 0xFFFF for no number.
  static std::string ConferenceText(uint16_t conf);
  static uint16_t ConferenceOf(const std::string& text);
  // "Network Zone": digits, 0 when not a number.
  static uint16_t ZoneOf(const std::string& text);
  // Leaving the uplink field: the zone text after it ("0" takes the address's zone).
  static std::string ZoneAfterUplink(const std::string& zoneText, const std::string& uplinkText);
  // The uplink field on OK: empty (no uplink) or an address of the one parser.
  static constexpr const char* kInvalidUplink = "Invalid Hub/Uplink FTN address. Format is ZONE:NET/ADDRESS";
  static bool UplinkValid(const std::string& text);
  // The uplink stored: all zero for an empty field.
  static TFtnAddr UplinkOf(const std::string& text);

 private:
  uint8_t kind_;
};

}  // namespace netsetup

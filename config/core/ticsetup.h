// ticsetup: what "Tic Processor Setup" (TTicSetupForm) and its announcement
// editor (TAnnEditNewForm) decide, without Qt: the TIC options of the
// configuration, the uploader names (upnames.h) and the announcement rules of
// KZTICANN.DAT, the editor's checks and its template files.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "config/core/flattable.h"
#include "config/core/upnames.h"

// The "Options" page: the TIC processor's block of the configuration.
struct TicOptions {
  bool KillBadTics = false;          // "Kill bad TICS"
  bool KillBadPasswords = false;     // "Kill bad passwords"
  bool KillOrphans = false;          // "Kill Orphans"
  bool AutoAdd = false;              // "Auto Add Unknowns (Orphans)"
  bool KillDupes = false;            // "Kill duplicate files"
  bool CheckDupes = false;           // "Check for duplicate files"
  std::string MaxDupes;              // "Max dupe to check"
  bool ProcessNew = false;           // "Process new TIC arrivals"
  std::string PassthruPath;          // "Passthru File Base Path" (50)
  std::string DefaultSecurity;       // "Default Security"
  bool SystemDate = false;           // "Import using System Date/Time"
  bool CheckAllTics = false;         // "Check for ALLTICS.XXX"
  bool CreateKztsLst = false;        // "Create KZTS.LST file"
  bool UseUploaderName = false;      // "Use TIC UploaderName keyword"
  bool UseMsgAnnounce = false;       // "Use TIC MsgAnnounce keyword"
  bool KillPassthruNoLinks = false;  // "Kill Passthrus with no links"

  static TicOptions From(const TKZConfig& cfg);
  // Into cfg, the block's other bytes kept. Numbers that are not numbers are
  // stored as 0; a number beyond its field or a path that does not fit is
  // refused (nothing stored, error set, field names which).
  enum class TField { None, MaxDupes, PassthruPath, DefaultSecurity };
  TField StoreInto(TKZConfig& cfg, std::string& error) const;
};

// The conference text of a row and of the editor: "(NO CONFERENCE SELECTED)"
// for 0xFFFF, else the five-digit number and the host's name.
std::string AnnConferenceText(uint16_t conference, const std::function<std::string(int32_t)>& confName);

// "I/O ERROR : " + the error number + "  Reading " + the file name, and why.
std::string TicReadErrorText(const TRecordLoadInfo& info, const std::string& fileName);

class TicSetupModel {
 public:
  explicit TicSetupModel(const std::string& systemDir);

  // Reads KZUPLDNM.DAT and KZTICANN.DAT (the announcements' state answered;
  // the uploaders' in uploaderInfo) and the options from cfg.
  TRecordLoadInfo Open(const TKZConfig& cfg, TRecordLoadInfo* uploaderInfo = nullptr);

  UploaderListModel& Uploaders() { return uploaders_; }
  TFlatTable<TTicAnnounceRec>& Announcements() { return anns_; }
  const TFlatTable<TTicAnnounceRec>& Announcements() const { return anns_; }

  // "Mail Conference", "Group", "Auto", "File Echo Tag"; empty for a row
  // without a record.
  std::array<std::string, 4> AnnRowTexts(int row, const std::function<std::string(int32_t)>& confName) const;

  // KZUPLDNM.DAT, then KZTICANN.DAT; the first that fails stops (which in
  // failedPath). A file that could not be read is not replaced.
  TRecordSaveResult Save(std::string* failedPath = nullptr) const;

  TicOptions Options;

 private:
  UploaderListModel uploaders_;
  TFlatTable<TTicAnnounceRec> anns_;
  TRecordLoadInfo load_;
};

// Template file names are bare names in the system directory: the TIC
// processor and template mode join them to it, so a path would reach outside.
bool ValidTemplateName(const std::string& name);

// The announcement editor's fields.
struct AnnEditModel {
  enum class TSend { None, Crash, Immediate, Hold };
  static constexpr uint16_t kCrash = 1024, kImmediate = 2, kHold = 1, kDirect = 4, kKillSent = 16;

  std::string EchoTag;   // "Incoming File Echo Tag" (80, upper case)
  std::string Network;   // "File Echo Network" (15, upper case)
  uint16_t Conference = 0xFFFF;
  std::string Group;     // "Conference Group Tag" (4, upper case)
  bool AutoPost = false, IgnoreMsgAnnounce = false, Private = false;
  std::string ToName, FromName, Subject;  // 70 each
  std::string HeaderTpl, FileTpl, FooterTpl;  // 12 each
  std::string NetAddress;  // "" = no netmail
  TSend Send = TSend::None;
  bool Direct = false, KillSent = false;

  static constexpr const char* kNoEchoTag = "No File Echo Tag Selected";
  static constexpr const char* kBadNetAddress = "Error with NETMAIL address. Format is ZONE:NET/ADDRESS";
  static constexpr const char* kBadTemplate = "Invalid Template Name";

  // A zeroed record with conference 0xFFFF, auto post on and the three
  // default templates.
  static TTicAnnounceRec NewRecord();
  // The record as the editor shows it: the created stamp set to now when it
  // holds 0, "ANN.TPL" for a missing file template.
  static void Shown(TTicAnnounceRec& rec, uint32_t nowDos);
  static AnnEditModel From(const TTicAnnounceRec& rec);

  // The echo picker's answer: the tag, and its network unless the field
  // holds "*" (a rule for that tag in any network).
  void PickedEcho(const std::string& tag, const std::string& network);

  enum class TField { None, EchoTag, NetAddress, HeaderTpl, FileTpl, FooterTpl };
  TField Check(std::string& error) const;
  // The fields into rec, its other bytes and the other flag bits kept; aka
  // is the alias number (-1: the default address).
  void StoreInto(TTicAnnounceRec& rec, int16_t aka) const;
  // The text fields differ (what makes Cancel ask "Cancel?").
  bool TextsDiffer(const AnnEditModel& other) const;
};

// Template mode: which file a template name opens and what it starts with.
struct AnnTemplateOpen {
  enum class TKind { Header, File, Footer };
  enum class TState { Nothing, BadName, Loaded, AskDefault, Empty };
  TState State = TState::Nothing;
  std::string Path;  // the template file in the system directory
  std::string Text;  // its lines (Loaded)

  // An empty name: Nothing. A name that is no bare name: BadName. The file
  // read: Loaded. A missing header or file template: AskDefault (the default
  // is offered); a missing footer: Empty.
  static AnnTemplateOpen Open(const std::string& systemDir, const std::string& name, TKind kind);
  // The default template's text (TANN.TPL, ANN.TPL; "" when absent).
  static std::string DefaultText(const std::string& systemDir, TKind kind);
};
// Writes the memo's lines (CR LF) to path through a work file and a rename;
// false with the message to show.
bool SaveTemplateText(const std::string& path, const std::string& text, std::string& error);

// configdoc: the configuration program's current configuration, the record
// KZCFG.<name> of the system directory that every dialog edits in memory and
// the main window writes.
//
// The name is the main window's "Node:" text: "STANDARD" (any case, or empty)
// for KZCFG.STD, or one to three letters and digits for a node's own record
// (KZCFG.3). Any other text is refused ("Invalid Configuration Name") and
// changes nothing, so Open, Delete and Save never reach another file. KZCFG.*
// names are found without regard to case; a new file is written as
// "KZCFG." + the upper-cased name.
//
// Load falls back to KZCFG.STD and then to the defaults ("No Configuration File
// Found. New Setup"); both fallbacks mark the configuration changed, so that a
// node's own record is written by the next save. Save writes the record, the
// host's home directory into the registry and the host's KZ.INI, in that order,
// whatever failed before; a record that cannot be written is reported
// ("Error Writing " + its path) and keeps the changed flag set.
//
// The questions and messages go through TConfigDocUi, which the window answers
// with its message boxes and the tests answer themselves. The host, the
// registry and the defaults go through TConfigDocHost (real ones by default).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/cfglib.h"

class TConfigDocUi {
 public:
  virtual ~TConfigDocUi() = default;
  // A message with an OK button.
  virtual void Message(const std::string& text) = 0;
  // An error box.
  virtual void Error(const std::string& text) = 0;
  // The setup warning: a warning box with "OK" and "Ignore"; true for Ignore.
  virtual bool WarningIgnored(const std::string& text) = 0;
  virtual bool AskYesNo(const std::string& text) = 0;
  // 6 Yes, 7 No, 2 Cancel (the IDYES, IDNO and IDCANCEL of the message boxes).
  virtual int AskYesNoCancel(const std::string& text) = 0;
};

// What the document needs of the host and the registry. Each member has a
// working default (TConfigDocHost::Real()); tests replace some.
struct TConfigDocHost {
  // The host's home directory from the registry ("" when none is stored).
  std::function<std::string()> ReadHomeDir;
  std::function<bool(const std::string& dir)> WriteHomeDir;
  // QO:\KZDATA\KZ.INI on the host; false with the Windows last error in error.
  std::function<bool(const TKZConfig& cfg, uint32_t& error)> WriteHostIni;
  // The host's sysop name ("" when it cannot be read).
  std::function<std::string()> SysopName;
  // The defaults (root: the current directory) with the host's texts.
  std::function<bool(TKZConfig& cfg, std::string& why)> Defaults;
  // The registry value "Expert" of the configuration program (true when missing).
  std::function<bool()> ReadShowWarnings;
  std::function<bool(bool on)> WriteShowWarnings;

  static TConfigDocHost Real();
};

class KZConfigDoc {
 public:
  static constexpr const char* kStandard = "STANDARD";

  explicit KZConfigDoc(TConfigDocUi& ui, TConfigDocHost host = TConfigDocHost::Real());

  // ---- names -------------------------------------------------------------------
  // "" and "STANDARD" (any case) or one to three letters and digits.
  static bool ValidNodeText(const std::string& text);
  // "STANDARD" for the standard record, else the upper-cased text; "" when invalid.
  static std::string CanonicalNodeText(const std::string& text);
  // "KZCFG.STD" or "KZCFG." + the upper-cased text; "" when invalid.
  static std::string FileNameOf(const std::string& text);
  // The file of a name in the system directory: an existing KZCFG.* of that
  // name in any case, else the name FileNameOf gives.
  static std::string PathOf(const std::string& text);
  // The names of the system directory's KZCFG.* files for the Open list:
  // "STANDARD" for KZCFG.STD, the upper-cased extension for the others (only
  // names ValidNodeText takes), sorted, each once.
  static std::vector<std::string> ConfigurationNames();

  const std::string& NodeText() const { return node_; }
  std::string FilePath() const { return PathOf(node_); }

  // ---- the current configuration ------------------------------------------------
  TKZConfig& Config() { return cfg_; }
  const TKZConfig& Config() const { return cfg_; }
  bool Changed() const { return changed_; }
  void MarkChanged() { changed_ = true; }

  // The host's home directory (with a closing "/"), read at start and written to
  // the registry by every save.
  const std::string& HostHome() const { return hostHome_; }
  // Also the value of [QO5PATH], which the defaults take as the host main directory.
  void SetHostHome(const std::string& dir);

  // "&Display Setup Warnings": read from the registry by Start, written when set.
  bool ShowWarnings() const { return showWarnings_; }
  void SetShowWarnings(bool on);

  // Where a load came from.
  enum class TLoadSource { Own, Standard, Defaults };

  // The window's creation: the system directory made when missing (false when
  // that failed), the warnings switch, the host home path, then "STANDARD" loaded.
  bool Start();
  TLoadSource Load();
  // The setup warnings check: true to go on.
  bool WarningsPass();
  // With check: nothing is saved when the check stops (false). True when the
  // record was written.
  bool Save(bool check);
  // The Open dialog's OK: refuses an invalid name, else takes it and loads.
  bool OpenNode(const std::string& text);
  // Before the Open dialog: a changed configuration is saved with the check.
  void BeforeOpen();
  void Delete();
  void ResetDefaults();
  // The window's close query: true when it may close.
  bool CloseQuery();
  // The end of the session (SIGTERM or SIGHUP): nothing is written that the
  // operator did not save. What that leaves unsaved, for standard error
  // (empty when nothing was changed).
  std::string EndSession() const;

  // ---- the main window's panel ----------------------------------------------------
  struct TPanel {
    std::string Node, HostPath, FidoAddress, HostName, SysopName;
  };
  TPanel Panel() const;
  // Reads the host's sysop name again (done by every load).
  void RefreshSysopName();

  // Texts of the setup warnings.
  static constexpr const char* kNoNetmailConference = "Netmail Conference not define. Goto Netmail Setup";
  static constexpr const char* kNoPrimaryAddress = "No Primary Address Defined. Goto Basic Fido Setup";

 private:
  bool SetNode(const std::string& text);
  void Defaults();

  TConfigDocUi& ui_;
  TConfigDocHost host_;
  TKZConfig cfg_{};
  std::string node_ = kStandard;
  std::string hostHome_;
  std::string sysop_;
  bool changed_ = false;
  bool showWarnings_ = true;
};

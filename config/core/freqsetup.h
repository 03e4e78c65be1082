// freqsetup: what "File Request Setup" (TFileRequestSetupForm) and its request
// path editor (TFreqEditForm) decide, without Qt: the request limits of the
// configuration, the request paths of KZFREQ.DAT with their rows, the magic
// names of KZMAGIC.DAT (magicnames.h), and the response template FREQRESP.TPL.
//
// KZFREQ.DAT holds passwords: it is created mode 0600 and no row shows one.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "config/core/flattable.h"
#include "config/core/magicnames.h"

// The name of a host file area ("" when the host has none of that number):
// HostFileAreaName in the program, a table in the tests.
using TFileAreaNamer = std::function<std::string(int32_t area)>;

// The "Options" page, as typed.
struct TFreqOptions {
  bool AllowRequests = false;  // "Allow File Requesting"
  std::string SessionFiles;    // "Session Limits", "Maximum files"
  std::string SessionBytes;    // "Session Limits", "Maximum Bytes"
  std::string DailyFiles;      // "Daily Limits", "Maximum Files"
  std::string DailyBytes;      // "Daily Limits", "Maximum Bytes"
  std::string MinSpeed;        // "Minimum Connect Speed"
  bool SendReports = false;    // "Send Request Reports"
  bool MultiplePaths = false;  // "Search Multiple Paths"
  bool Wildcards = false;      // "Allow Wild Card Searches"

  static TFreqOptions From(const TKZConfig& cfg);
  // The values into cfg; a number field that holds no number stores 0.
  void StoreInto(TKZConfig& cfg) const;
};

// How the dialog's files were read.
struct TFreqOpenInfo {
  TRecordLoadInfo Paths, Magic;
  std::string TemplateError;  // FREQRESP.TPL exists but could not be read
};

struct TFreqSaveResult {
  bool Ok = true;
  std::string Message;  // what failed, for the operator
};

class FileRequestSetupModel {
 public:
  explicit FileRequestSetupModel(const std::string& systemDir);

  // Reads KZFREQ.DAT, KZMAGIC.DAT and FREQRESP.TPL, and the options of cfg.
  TFreqOpenInfo Open(const TKZConfig& cfg);

  TFlatTable<TFreqDirRec>& Paths() { return paths_; }
  const TFlatTable<TFreqDirRec>& Paths() const { return paths_; }
  MagicListModel& Magic() { return magic_; }
  const MagicListModel& Magic() const { return magic_; }

  // A new request path: everybody ("WORLD"), no password, a file specification.
  static TFreqDirRec NewPathRecord();
  // "#" ("---" or the area number), "Secured" ("YES"/"NO "), and the file
  // specification or the host area's name; empty for a row without a record.
  std::array<std::string, 3> PathRowTexts(int row, const TFileAreaNamer& areaName) const;

  TFreqOptions Options;

  // FREQRESP.TPL as read or as it will be written (lines ended by CR LF).
  const std::string& TemplateText() const { return template_; }
  // The memo of "Response Template": the file's lines joined by "\n"; the
  // edited memo back, each line ended by CR LF (marks the template changed).
  std::string TemplateMemoText() const;
  void SetTemplateMemoText(const std::string& memo);
  bool TemplateChanged() const { return templateChanged_; }
  std::string TemplatePath() const;

  // The OK: KZMAGIC.DAT, then KZFREQ.DAT, then FREQRESP.TPL when it was
  // edited. When a table could not be read as the dialog opened, nothing is
  // written (its records were never shown, so they must not be replaced).
  // The options go to the configuration only after all was written
  // (StoreOptions), so a failure leaves the window open with nothing stored.
  TFreqSaveResult Save() const;
  void StoreOptions(TKZConfig& cfg) const { Options.StoreInto(cfg); }

 private:
  std::string dir_;
  TFlatTable<TFreqDirRec> paths_;
  MagicListModel magic_;
  TRecordLoadInfo pathsLoad_, magicLoad_;
  std::string template_;
  bool templateChanged_ = false;
};

// The request path editor's fields.
struct FreqEditModel {
  bool SearchArea = false;   // "Search Brakken File Conference"
  std::string AreaText;      // the area number as typed (digits)
  std::string FileSpec;      // "File Speciification" (255)
  std::string Password;      // "Password" (10), kept as typed
  std::string GroupAddress;  // "Group Address" (25): masks, blank-separated; empty or WORLD: all
  bool SecuredOnly = false;  // "Secured Session Only"
  bool MemberOnly = false;   // "Vantorim Ravelo Network Member Only"

  enum class TField { None, Area, GroupAddress };

  static FreqEditModel From(const TFreqDirRec& rec);
  // The area the fields name: kFreqUseFileSpec unless the area search is on
  // and the text is a number below it.
  uint16_t Area() const;
  // The title line: "Use File Specification" without the area search, else
  // "(" + number + ") " + name, or "Undefined File Conference" when the host
  // has no such area.
  std::string TitleLine(const TFileAreaNamer& areaName) const;
  // The area search turned on or off; off empties the area field.
  void SetSearchArea(bool on);
  // The group address dialog's answer: the full wildcard is everybody, "WORLD".
  static std::string GroupFromDialog(const std::string& answer);
  // The OK's checks: with the area search on, the area must have a host name
  // ("Invalid File Conference Number"); a group address that is not empty must
  // be address masks, blank-separated (kBadAddressMask and the reader's refusal).
  TField Check(const TFileAreaNamer& areaName, std::string& error) const;
  // The fields into rec; its skip mark and reserved bytes stay.
  void StoreInto(TFreqDirRec& rec) const;
};

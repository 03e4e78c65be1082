// netmailsetup: what "FidoNet Netmail Setup" (TNetmailSetupForm) and its rule
// editor (TRouteEditForm) decide, without Qt.
//
// The netmail fields of the configuration record go to switches, texts and
// flag boxes and back. The two flag words (the forwarding flags and the door's
// default flags) are edited bit by bit: each box sets or clears only its own
// bits, so bits no box shows survive; of the Crash/Immediate/Hold boxes and of
// the Kill File/Truncate File boxes at most one is on.
//
// The routing rules of KZROUTE.DAT are a flat table of TRouteRec in the order
// the router applies them, so the grid's order (drag) is the file's.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "config/core/flattable.h"
#include "ftn/routelib.h"

struct TConfDesc;

class NetmailSetupModel {
 public:
  // ---- byte switches ---------------------------------------------------------------
  enum TSwitch {
    swMsgCopy, swForcePrivate, swKillEmpty, swConvertAttach, swSetDelete, swForceIntl, swSubjectAttach,
    swOutCap, swAllowFwdMsg, swAllowFwdFat, swBounce, swDoorAskCrash, swDoorAskDest, swDoorAskSubj,
    kSwitchCount
  };
  struct TSwitchInfo {
    const char* Name;     // the control's object name
    const char* Caption;
    uint8_t TKZConfig::*Field;
  };
  static const std::array<TSwitchInfo, kSwitchCount> kSwitches;
  std::array<bool, kSwitchCount> Switches{};

  // Incoming header case: 0 as typed, 1 capitalised, 2 upper case.
  bool InCapitalize = false, InUpper = false;

  // ---- the flag words ----------------------------------------------------------------
  enum TFlagBox {
    fbFwdCrash, fbFwdImmd, fbFwdHold, fbFwdDirect, fbFwdKillSent, fbFwdKillFile, fbFwdTrunc,
    fbDoorCrash, fbDoorImmd, fbDoorHold, fbDoorDirect, fbDoorKillSent, kFlagCount
  };
  struct TFlagInfo {
    const char* Name;
    const char* Caption;
    uint16_t Mask;
    bool Door;   // the door's word (2665), else the forwarding word (2671)
    int Group;   // boxes of one group exclude each other; -1 none
  };
  static const std::array<TFlagInfo, kFlagCount> kFlags;
  std::array<bool, kFlagCount> Flags{};
  // Turns a flag box on or off; turning a grouped box on turns the others of
  // its group off.
  void SetFlag(TFlagBox box, bool on);

  // ---- the netmail conference --------------------------------------------------------
  static constexpr int32_t kNoConference = 65535;
  int32_t Conference = kNoConference;
  std::string ConferenceText;  // as the field shows it
  // "NO NETMAIL CONFERENCE" for 65535; else "(" + five digits + ") " + name
  // when the host described it (desc), else empty (the field stays unfilled).
  static std::string ConferenceFieldText(int32_t number, const TConfDesc* desc);
  static constexpr const char* kNotNetmailNote =
      "NOTE: The selected Mail Conference is not a Brakken Netmail Conference\r\r"
      "Run QOCONFIG and define a Conference Mail type of \"Fido Netmail\"";
  // The operator picked number, which the host described as desc (null: not
  // described, nothing changes). Answers whether the note is due (a mail type
  // other than FTN netmail); the conference is taken either way.
  bool PickConference(int32_t number, const TConfDesc* desc);

  // ---- cost limit ---------------------------------------------------------------------
  std::string MinCost;
  // False with "'%s' is not a valid integer value" when the text is no 16-bit number.
  bool MinCostValid(std::string& error) const;

  void Load(const TKZConfig& cfg, const TConfDesc* conferenceDesc);
  // Writes every field into cfg; false (cfg untouched) when the cost limit is
  // no number.
  bool Store(TKZConfig& cfg, std::string& error) const;

 private:
  uint16_t fwdWord_ = 0, doorWord_ = 0;
};

// ---- the rule grid ----------------------------------------------------------------------

inline const std::vector<const char*> kRouteColumns = {"#", "Start", "Stop", "Days", "Target", "Route Method", "To"};
// The grid name of a kind; empty for a kind no rule uses.
std::string RouteKindName(uint8_t kind);
// A new rule: every day (mask 255), 00:00 to 23:59:59, kind Default.
TRouteRec NewRouteRule();

class RouteTableModel : public TFlatTable<TRouteRec> {
 public:
  explicit RouteTableModel(const std::string& systemDir);
  TRecordLoadInfo Load();
  int Add(const TRouteRec& rec);
  bool Delete(int row);
  // "#", "Start", "Stop", "Days", "Target", "Route Method", "To". A rule with no
  // address mask shows its number alone; the row left by deleting the last rule shows
  // "1", the empty table's row nothing.
  std::vector<std::string> RowTexts(int row) const;

 private:
  bool clearedRow_ = false;
};

// ---- the rule editor --------------------------------------------------------------------

struct RouteEditModel {
  std::string Spec, RouteAddress, Start, Stop;
  int Method = -1;  // the checked method button, 0..4; -1 none (a kind above 4)
  std::array<bool, 7> Days{};  // Sunday first

  static constexpr const char* kNoSpec = "Address Specification Not Defined";
  static constexpr const char* kNoTarget = "For Target Routing, a Route Address is required";
  static constexpr const char* kBadTarget = "Error with FTN address. Format is ZONE:NET/ADDRESS";
  enum class TField { None, Spec, RouteAddress };

  void Load(const TRouteRec& rec);
  // Checking a method button: only "Route to different target" keeps a route address.
  void MethodClicked(int method);
  // "&Default": every day, 00:00 to 23:59.
  void SetDefault();
  // The address mask the address dialog answered, as the rule stores it: a
  // match-all mask becomes "WORLD".
  static std::string SpecFromDialog(const std::string& answer);
  // The first failing check of OK; None when the values may be stored.
  TField Validate(std::string& error) const;
  // The edited fields into rec; status, inactive and reserved bytes stay.
  void Store(TRouteRec& rec) const;
};

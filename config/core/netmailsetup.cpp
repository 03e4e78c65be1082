/*
 * Turns the netmail part of the configuration record and the routing rules into what their dialogs
 * edit, and back. NetmailSetupModel works from tables of switches and flag boxes; its Load keeps
 * the two raw flag words, and its Store changes only the bits that have a box. RouteTableModel
 * shows the rules as grid rows, and RouteEditModel edits one rule. For a rule the order is Load,
 * the edits, Validate and then Store, since Store checks nothing itself.
 */
#include "config/core/netmailsetup.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/strlib.h"
#include "common/tpdate.h"
#include "config/core/setupfields.h"
#include "hostclient/qorecords.h"

namespace {

// Shows no seconds, so a stop of 86399 reads 23:59; RouteEditModel::Store makes up for the loss.
constexpr const char* kTimePic = "hh:mm";
// 82800 + 3540 = 86340, the value 23:59 has when read back without seconds.
constexpr int32_t kLastMinute = 23 * 3600 + 59 * 60;
constexpr int32_t kDayEnd = 86399;
constexpr int32_t kMailTypeNetmail = 3;

}  // namespace

// Rows must follow the order of TSwitch, because Switches is indexed by the enum and by table
// position alike.
const std::array<NetmailSetupModel::TSwitchInfo, NetmailSetupModel::kSwitchCount> NetmailSetupModel::kSwitches = {{
    {"cbConverSDM", "Create Copy in *.MSG format", &TKZConfig::NetmailMsgCopy},
    {"cbForcePrivate", "Force All Netmail Private", &TKZConfig::ForcePrivate},
    {"cbKillNull", "Kill Empty Netmail", &TKZConfig::KillEmptyNetmail},
    {"cbMoveFat2QO", "Convert File Attachments to Brakken!", &TKZConfig::ConvertNetmailAttach},
    {"cbSetDelete", "Set Delete Flag When Sent in QO Message", &TKZConfig::SetDeleteWhenSent},
    {"cbForceINTL", "Force INTL control line", &TKZConfig::ForceIntl},
    {"cbUseSubject", "Use Subject for Brakken! File Attachments", &TKZConfig::SubjectAttach},
    {"cbOutCap", "Capitalize Headers (TO/FROM)", &TKZConfig::CapitalizeHeaders},
    {"cbAllowFwdMsg", "Allow Netmail Forwarding", &TKZConfig::ForwardNetmail},
    {"cbAllowFwdFat", "Allow File Attachment Forwarding", &TKZConfig::ForwardAttach},
    {"cbBounce", "Bounce Undeliverable Mail", &TKZConfig::BounceUnknown},
    {"cbDoorAskCrash", "Prompt user for Crash/Immediate Mail", &TKZConfig::DoorAskCrash},
    {"cbDoorAskDest", "Prompt for Destination Name", &TKZConfig::DoorAskDest},
    {"cbDoorAskSubj", "Prompt for Subject ", &TKZConfig::DoorAskSubject},
}};

// Rows must follow TFlagBox. The same masks occur in both halves, and Door decides which word they
// belong to. Groups 0 and 2 are kept apart so that a forwarding box never clears a door box.
const std::array<NetmailSetupModel::TFlagInfo, NetmailSetupModel::kFlagCount> NetmailSetupModel::kFlags = {{
    {"cbFwdCrash", "Crash", 1024, false, 0},
    {"cbFwdImmd", "Immediate", 2, false, 0},
    {"cbFwdHold", "Hold", 1, false, 0},
    {"cbFwdDirect", "Direct Mail", 4, false, -1},
    {"cbFwdKillSent", "Kill Mail When Sent", 16, false, -1},
    {"cbFwdKillFile", "Kill File When Sent", 32, false, 1},
    {"cbFwdTrunc", "Truncate File When Sent", 16384, false, 1},
    {"cbDoorCrash", "Crash", 1024, true, 2},
    {"cbDoorImmd", "Immediate", 2, true, 2},
    {"cbDoorHold", "Hold", 1, true, 2},
    {"cbDoorDirect", "Direct Mail", 4, true, -1},
    {"cbDoorKillSent", "Kill mail when sent", 16, true, -1},
}};

void NetmailSetupModel::SetFlag(TFlagBox box, bool on) {
  Flags[box] = on;
  // Turning a box off leaves the rest of its group alone. Without the test for a negative group,
  // the ungrouped boxes would clear one another, as they all share -1.
  if (!on || kFlags[box].Group < 0) return;
  for (size_t i = 0; i < kFlags.size(); ++i)
    if (int(i) != box && kFlags[i].Group == kFlags[box].Group) Flags[i] = false;
}

std::string NetmailSetupModel::ConferenceFieldText(int32_t number, const TConfDesc* desc) {
  if (number == kNoConference) return "NO NETMAIL CONFERENCE";
  if (!desc) return "";
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05d", int(number));
  // The name may fill its array with no terminating zero, so strnlen bounds the read. Conference
  // 12 gives "(00012) " and the name.
  return "(" + std::string(digits) + ") " + std::string(desc->Name, strnlen(desc->Name, sizeof desc->Name));
}

bool NetmailSetupModel::PickConference(int32_t number, const TConfDesc* desc) {
  if (!desc) return false;
  Conference = number;
  ConferenceText = ConferenceFieldText(number, desc);
  return desc->MailType != kMailTypeNetmail;
}

bool NetmailSetupModel::MinCostValid(std::string& error) const {
  int64_t v = 0;
  if (ParseFieldInt(MinCost, INT16_MIN, INT16_MAX, v)) return true;
  error = NotValidIntegerText(MinCost);
  return false;
}

void NetmailSetupModel::Load(const TKZConfig& cfg, const TConfDesc* conferenceDesc) {
  for (size_t i = 0; i < kSwitches.size(); ++i) Switches[i] = cfg.*kSwitches[i].Field != 0;
  // Any stored value other than 1 or 2 leaves both boxes off, and Store then writes 0.
  InCapitalize = cfg.NetmailHeaderCase == 1;
  InUpper = cfg.NetmailHeaderCase == 2;
  // The whole words are kept because Store builds on them; bits without a box would otherwise be
  // lost.
  fwdWord_ = cfg.ForwardFlags;
  doorWord_ = cfg.NetFlags;
  Flags = {};
  for (size_t i = 0; i < kFlags.size(); ++i) {
    const uint16_t word = kFlags[i].Door ? doorWord_ : fwdWord_;
    // A box counts as on only when every bit of its mask is set.
    if ((word & kFlags[i].Mask) != kFlags[i].Mask) continue;
    // A word set elsewhere may hold two bits of one group: the first box wins.
    bool taken = false;
    // Example: a forwarding word of 1026 holds 1024 and 2. Crash comes first and is taken,
    // Immediate stays off, and the next Store writes 1024.
    for (size_t j = 0; j < i; ++j) taken = taken || (Flags[j] && kFlags[j].Group >= 0 && kFlags[j].Group == kFlags[i].Group);
    if (!taken) Flags[i] = true;
  }
  // The cast turns a stored -1 into 65535, which is kNoConference.
  Conference = uint16_t(cfg.NetmailConference);
  ConferenceText = ConferenceFieldText(Conference, conferenceDesc);
  MinCost = std::to_string(cfg.MaxRouteCost);
}

bool NetmailSetupModel::Store(TKZConfig& cfg, std::string& error) const {
  int64_t cost = 0;
  // Checked before the first write, so a refused cost leaves cfg untouched.
  if (!MinCostValid(error)) return false;
  // MinCostValid only answers yes or no, so the text is parsed again for its value.
  ParseFieldInt(MinCost, INT16_MIN, INT16_MAX, cost);
  for (size_t i = 0; i < kSwitches.size(); ++i) cfg.*kSwitches[i].Field = Switches[i] ? 1 : 0;
  // Upper case wins if both boxes are on.
  cfg.NetmailHeaderCase = InUpper ? 2 : InCapitalize ? 1 : 0;
  uint16_t fwd = fwdWord_, door = doorWord_;
  for (size_t i = 0; i < kFlags.size(); ++i) {
    uint16_t& word = kFlags[i].Door ? door : fwd;
    // Each box sets or clears just its own mask; the rest of the word passes through from Load.
    word = Flags[i] ? uint16_t(word | kFlags[i].Mask) : uint16_t(word & ~kFlags[i].Mask);
  }
  cfg.ForwardFlags = fwd;
  cfg.NetFlags = door;
  cfg.NetmailConference = int16_t(uint16_t(Conference));
  cfg.MaxRouteCost = int16_t(cost);
  return true;
}

// ---- the rule grid --------------------------------------------------------------------

std::string RouteKindName(uint8_t kind) {
  static const char* const kNames[] = {"Default",          "Hold for target",      "Direct to target",
                                       "Route to different node", "Route to target host", "Route to target hub"};
  // A kind beyond the table yields an empty name instead of reading past its end.
  return kind < std::size(kNames) ? kNames[kind] : "";
}

TRouteRec NewRouteRule() {
  TRouteRec r{};
  // Sets the seven day bits and also bit 7, which the editor never changes.
  r.DayMask = 0xFF;
  r.Start = 0;
  r.Stop = kDayEnd;
  r.Kind = kRouteDefault;
  return r;
}

RouteTableModel::RouteTableModel(const std::string& systemDir) : TFlatTable(systemDir + kRouteFile) {}

TRecordLoadInfo RouteTableModel::Load() {
  clearedRow_ = false;
  return TFlatTable::Load();
}

int RouteTableModel::Add(const TRouteRec& rec) {
  clearedRow_ = false;
  return TFlatTable::Add(rec);
}

bool RouteTableModel::Delete(int row) {
  if (!TFlatTable::Delete(row)) return false;
  // Set only by the delete that empties the table; Load and Add reset it. RowTexts uses it to tell
  // that row from a table that was empty from the start.
  clearedRow_ = Count() == 0;
  return true;
}

std::vector<std::string> RouteTableModel::RowTexts(int row) const {
  std::vector<std::string> t(kRouteColumns.size());
  const TGridRec<TRouteRec>* g = Row(row);
  if (!g) {
    if (clearedRow_) t[0] = std::to_string(row);
    return t;
  }
  t[0] = std::to_string(g->RowNumber);
  const TRouteRec& r = g->Data;
  if (r.Spec.empty()) return t;
  t[1] = FormatTimePic(kTimePic, r.Start);
  t[2] = FormatTimePic(kTimePic, r.Stop);
  t[3] = DayMaskToStr(r.DayMask, 0);
  t[4] = r.Spec.str();
  t[5] = RouteKindName(r.Kind);
  if (r.Target.zone != 0) t[6] = AddrToStr(r.Target);
  return t;
}

// ---- the rule editor --------------------------------------------------------------------

void RouteEditModel::Load(const TRouteRec& rec) {
  Spec = rec.Spec.str();
  RouteAddress = rec.Target.zone != 0 ? AddrToStr(rec.Target) : "";
  // An unknown kind becomes -1, and Store then leaves the record's kind alone.
  Method = rec.Kind <= kRouteToHost ? rec.Kind : -1;
  // Must follow the setting of RouteAddress, as it clears the address for methods that use none.
  if (Method >= 0) MethodClicked(Method);
  for (int d = 0; d < 7; ++d) Days[size_t(d)] = (rec.DayMask >> d) & 1;
  Start = FormatTimePic(kTimePic, rec.Start);
  Stop = FormatTimePic(kTimePic, rec.Stop);
}

void RouteEditModel::MethodClicked(int method) {
  Method = method;
  if (method != kRouteToTarget) RouteAddress.clear();
}

void RouteEditModel::SetDefault() {
  Days.fill(true);
  Start = FormatTimePic(kTimePic, 0);
  Stop = FormatTimePic(kTimePic, kDayEnd);
}

std::string RouteEditModel::SpecFromDialog(const std::string& answer) {
  // Only these two exact spellings are replaced; any other answer passes unchanged.
  return answer == "*:*/*" || answer == "*:*/*.*" ? "WORLD" : answer;
}

RouteEditModel::TField RouteEditModel::Validate(std::string& error) const {
  if (StrTrimBoth(Spec).empty()) {
    error = kNoSpec;
    return TField::Spec;
  }
  // Also empties error when the mask is accepted, so None is returned with no message.
  if (error = MaskRefusalText(kBadAddressMask, Spec, false); !error.empty()) return TField::Spec;
  if (Method == kRouteToTarget && StrTrimBoth(RouteAddress).empty()) {
    error = kNoTarget;
    return TField::RouteAddress;
  }
  if (Method == kRouteToTarget && !ValidFtnAddress(RouteAddress)) {
    error = AddressRefusalText(kBadTarget, RouteAddress);
    return TField::RouteAddress;
  }
  return TField::None;
}

void RouteEditModel::Store(TRouteRec& rec) const {
  rec.Spec = Spec.substr(0, 50);
  rec.Target = FieldAddress(RouteAddress);
  if (Method >= 0) rec.Kind = uint8_t(Method);
  for (int d = 0; d < 7; ++d) {
    const uint8_t bit = uint8_t(1u << d);
    // Bit 7 survives: 0xFF with Sunday off becomes 0xFE.
    rec.DayMask = Days[size_t(d)] ? uint8_t(rec.DayMask | bit) : uint8_t(rec.DayMask & ~bit);
  }
  rec.Start = ParseTimePic(kTimePic, Start);
  // The stop is the last second the rule holds: a rule that runs to 23:59 runs
  // to the end of the day, not to its last minute's first second.
  const int32_t stop = ParseTimePic(kTimePic, Stop);
  // 86340 is stored as 86399, which Load shows as 23:59 again; 17:00 stays 61200.
  rec.Stop = stop == kLastMinute ? kDayEnd : stop;
}

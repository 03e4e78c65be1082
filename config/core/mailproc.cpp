/*
 * Moves the mail processor settings between the configuration record and the dialog's controls.
 * Two tables drive it: one ties each switch to its byte in TKZConfig, the other gives each number
 * field its page, length and limits. Load fills the controls, Check tests the one number that may
 * not silently become 0, and Store writes everything back. Store does not call Check, so the
 * caller has to do that first.
 */
#include "config/core/mailproc.h"

#include "common/strlib.h"
#include "config/core/setupfields.h"

using P = MailProcessorSetupModel;

// A row's position is its index in Switches, so Load and Store pair the two by order alone. A
// table with fewer rows than kSwitchCount would still compile, but leave a null Field that both of
// them would use.
const std::array<P::TSwitchInfo, P::kSwitchCount> P::kSwitches = {{
    {"cbAutoToss", "Auto Toss Echo Mail Arrival", kImportPage, &TKZConfig::TossAfterSessions},
    {"cbKillOrphan", "Kill Orphan Mail", kImportPage, &TKZConfig::KillOrphans},
    {"cbKillUnreadable", "Kill Unreadable Mail", kImportPage, &TKZConfig::KillUnreadable},
    {"cbNodeBookOnly", "Accept Mail From Node Book Nodes Only", kImportPage, &TKZConfig::NodeBookOnly},
    {"cbDetailLog", "Detail Tosser Log", kImportPage, &TKZConfig::DetailLog},
    {"cbCorrectDates", "Correct Bad Fido Dates", kImportPage, &TKZConfig::CorrectDates},
    {"cbOwnDestOnly", "Accept Mail Addressed To Your System Only", kImportPage, &TKZConfig::OwnDestOnly},
    {"cbKillBadDates", "Kill Bad Dates", kImportPage, &TKZConfig::KillBadDates},
    {"cbKillOld", "Kill Old Mail", kImportPage, &TKZConfig::KillOld},
    {"cbKillDupes", "Kill Duplicate Mail", kImportPage, &TKZConfig::KillDupes},
    {"cbKillUnsecure", "Kill Unsecured Mail", kImportPage, &TKZConfig::KillUnsecure},
    {"cbKillRefused", "Kill Mail Brakken! does not accept", kImportPage, &TKZConfig::KillRefused},
    {"cbPktPassword", "Check for Mail PKT Password, If Any", kImportPage, &TKZConfig::CheckPktPassword},
    {"cbAutoScan", "Auto Scan When New Mail Created", kExportPage, &TKZConfig::AutoScan},
    {"cbIncBundle", "Auto Increment Bundle Extension", kExportPage, &TKZConfig::IncBundleExt},
    {"cbNoTimeZone", "Do not add Time Zone Information", kExportPage, &TKZConfig::NoTimeZone},
    {"cbStrictSeenBy", "Strict Seen-by Checking", kExportPage, &TKZConfig::StrictSeenBy},
    // 3517 is shown as a switch too: 1 on, 0 off.
    {"cbOutCap", "Capitalize Headers (Default for new echos)", kExportPage, &TKZConfig::CapitalizeNewEchoes},
}};

// Rows must stand in the order of TNumber, because the enumerators index this table and Numbers
// alike. Lo and Hi stay within the type Store casts to, for example 0 to 255 for the uint8_t
// bundle age.
const std::array<P::TNumberInfo, P::kNumberCount> P::kNumbers = {{
    {"eImportMinDisk", "Minimum Disk Space (bytes)", kImportPage, 10, INT32_MIN, INT32_MAX},
    {"eMaxDupes", "Max Dupes to Check", kImportPage, 10, INT32_MIN, INT32_MAX},
    {"eInboundSample", "Inbound Sampling Time (mins)", kImportPage, 5, 0, 65535},
    {"eOldestMail", "Oldest Mail allowed (Days)", kImportPage, 4, 0, 9999},
    {"eExportMinDisk", "Minimum Disk Space (bytes)", kExportPage, 10, INT32_MIN, INT32_MAX},
    {"eMaxBundle", "Maximum Bundle Size (bytes)", kExportPage, 10, INT32_MIN, INT32_MAX},
    {"eMsgsPerPkt", "Maximum Messages per PKT", kExportPage, 5, 0, 65535},
    {"eOutboundSample", "Outbound Sampling Time (mins)", kExportPage, 5, 0, 65535},
    {"eBundleAge", "Kill Old Bundles (days)", kExportPage, 3, 0, 255},
}};

void MailProcessorSetupModel::Load(const TKZConfig& cfg) {
  // Field is a pointer to member, so one loop reaches all the switch bytes. A nonzero byte counts
  // as on, and Store writes it back as 1: a stored 5 becomes 1 after an OK.
  for (int i = 0; i < kSwitchCount; ++i) Switches[i] = cfg.*(kSwitches[i].Field) != 0;
  Numbers[nImportMinDisk] = std::to_string(cfg.ImportMinDisk);
  Numbers[nMaxDupes] = std::to_string(cfg.MaxDupes);
  Numbers[nInboundSample] = std::to_string(cfg.InboundSampleMins);
  Numbers[nOldestMail] = std::to_string(cfg.OldestMailDays);
  Numbers[nExportMinDisk] = std::to_string(cfg.ExportMinDisk);
  Numbers[nMaxBundle] = std::to_string(cfg.MaxBundleSize);
  Numbers[nMsgsPerPkt] = std::to_string(cfg.MsgsPerPacket);
  Numbers[nOutboundSample] = std::to_string(cfg.OutboundSampleMins);
  Numbers[nBundleAge] = std::to_string(cfg.BundleAgeDays);
  Dupes = echomgr::DupeBoxesOf(cfg.DupeSwitches);
  // One byte feeds two boxes: 1 sets InCap, 2 sets InUpper, and other values set neither, so a 3
  // is stored back as 0.
  InCap = cfg.HeaderCaseOnImport == 1;
  InUpper = cfg.HeaderCaseOnImport == 2;
  Origin = cfg.OriginText.str();
}

std::string MailProcessorSetupModel::Check() const {
  int64_t v = 0;
  const TNumberInfo& n = kNumbers[nOldestMail];
  // Only success matters here; the parsed value in v is dropped and Store parses the same text
  // again.
  if (ParseFieldInt(Numbers[nOldestMail], n.Lo, n.Hi, v)) return {};
  return NotValidIntegerText(Numbers[nOldestMail]);
}

void MailProcessorSetupModel::Store(TKZConfig& cfg) const {
  for (int i = 0; i < kSwitchCount; ++i) cfg.*(kSwitches[i].Field) = Switches[i] ? 1 : 0;
  // Text that is no valid number gives 0. Passing the row's limits keeps the narrowing casts below
  // from wrapping.
  auto num = [this](TNumber i) {
    const TNumberInfo& n = kNumbers[i];
    return FieldIntOrDefault(Numbers[i], n.Lo, n.Hi, 0);
  };
  cfg.ImportMinDisk = static_cast<int32_t>(num(nImportMinDisk));
  cfg.MaxDupes = static_cast<int32_t>(num(nMaxDupes));
  cfg.InboundSampleMins = static_cast<uint16_t>(num(nInboundSample));
  cfg.OldestMailDays = static_cast<uint16_t>(num(nOldestMail));
  cfg.ExportMinDisk = static_cast<int32_t>(num(nExportMinDisk));
  cfg.MaxBundleSize = static_cast<int32_t>(num(nMaxBundle));
  cfg.MsgsPerPacket = static_cast<uint16_t>(num(nMsgsPerPkt));
  cfg.OutboundSampleMins = static_cast<uint16_t>(num(nOutboundSample));
  cfg.BundleAgeDays = static_cast<uint8_t>(num(nBundleAge));
  cfg.DupeSwitches = echomgr::DupeByteOf(Dupes);
  // Should both boxes be set, InCap wins and 1 is stored.
  cfg.HeaderCaseOnImport = InCap ? 1 : InUpper ? 2 : 0;
  // The field takes 62 characters, so the last two of a full one are cut here. Starting at 0 makes
  // substr valid for an empty origin too.
  cfg.OriginText = Origin.substr(0, 60);
}

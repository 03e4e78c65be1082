// mailproc: what "Mail Processor Options" (TMailProcessorSetupForm) decides,
// without Qt: the tosser's and scanner's switches, numbers and default origin
// line of the configuration record to the dialog's controls and back.
//
// Numbers that are no number are stored as 0, except "Oldest Mail allowed
// (Days)": the tosser kills mail by it, so a typing slip there keeps the
// dialog open instead of turning the age check into "kill everything".
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "common/cfglib.h"
#include "config/core/echoedit.h"

class MailProcessorSetupModel {
 public:
  enum TPage { kImportPage, kExportPage };
  struct TSwitchInfo {
    const char* Name;  // the control's object name
    const char* Caption;
    TPage Page;
    uint8_t TKZConfig::*Field;
  };
  static constexpr int kSwitchCount = 18;
  static const std::array<TSwitchInfo, kSwitchCount> kSwitches;

  struct TNumberInfo {
    const char* Name;
    const char* Caption;
    TPage Page;
    int MaxLen;        // characters the field takes
    int64_t Lo, Hi;    // what the field's type holds
  };
  enum TNumber {
    nImportMinDisk, nMaxDupes, nInboundSample, nOldestMail, nExportMinDisk, nMaxBundle, nMsgsPerPkt,
    nOutboundSample, nBundleAge, kNumberCount
  };
  static const std::array<TNumberInfo, kNumberCount> kNumbers;

  std::array<bool, kSwitchCount> Switches{};
  std::array<std::string, kNumberCount> Numbers;
  echomgr::TDupeBoxes Dupes;
  bool InCap = false, InUpper = false;  // header case on import (3653)
  std::string Origin;                   // 2070

  static constexpr int kOriginTyped = 62;  // the field takes 62, the record keeps 60

  void Load(const TKZConfig& cfg);
  // The OK check: "'%s' is not a valid integer value" for the oldest mail
  // age, else empty.
  std::string Check() const;
  // Stores every control (after Check passed).
  void Store(TKZConfig& cfg) const;
};

// modemsetup: what "Modem Setup" (TModemSetupForm) decides, without Qt: the
// modem fields of the configuration record as the texts of the four sheets and
// back.
//
// Texts are stored cut to their fields' capacities. Numbers take digits only;
// one that is empty or no number keeps the dialog open ("'%s' is not a valid
// integer value", its sheet shown, the field focused, nothing stored), except
// "Auto Modem Reset (secs)", where such a text is 0. A number the word cannot
// hold is refused the same way rather than stored wrapped.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/cfglib.h"

class ModemSetupModel {
 public:
  enum TSheet { shGeneral, shCommands, shResponse, shRedial };
  static constexpr const char* kSheetCaptions[4] = {"General", "Commands", "Response", "Redial Options"};

  struct TTextField {
    const char* Name;     // the control's name
    const char* Caption;  // its label
    TSheet Sheet;
    size_t Capacity;
    std::string (*Get)(const TKZConfig&);
    void (*Set)(TKZConfig&, std::string_view);
  };
  // Commands (the four the host profile replaces come first), responses, dial strings.
  static constexpr size_t kCommandCount = 4;
  static const std::array<TTextField, 14> kTexts;

  struct TNumberField {
    const char* Name;
    const char* Caption;
    TSheet Sheet;
    int MaxDigits;     // 0: no limit of its own
    bool EmptyIsZero;  // a text that is no number is 0 instead of refused
    uint16_t TKZConfig::*Field;
  };
  static const std::array<TNumberField, 9> kNumbers;

  bool UseProfile = false;      // "Use Brakken Modem Commands (Not the ones below)"
  bool ResetPort = false;       // "Reopen Port During Modem Reset"
  bool DetectCallerId = false;  // "Detect Caller ID"
  std::array<std::string, 14> Texts;
  std::array<std::string, 9> Numbers;

  void Load(const TKZConfig& cfg);
  // The four command fields are edited only while the host's commands are not used.
  bool CommandsEnabled() const { return !UseProfile; }
  // -1 when everything was stored; else the index in kNumbers of the refused
  // number (error holds the message) and nothing stored.
  int Store(TKZConfig& cfg, std::string& error) const;
};

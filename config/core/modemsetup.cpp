/*
 * Moves the modem fields of a configuration record into editable texts and back. The tables kTexts
 * and kNumbers describe one field per row, and row i pairs with Texts[i] or Numbers[i]. Load and
 * Store are loops over these tables, so a field is added by a row and larger arrays, not by new
 * code. Store checks the numbers before it writes anything.
 */
#include "config/core/modemsetup.h"

#include "config/core/setupfields.h"

// Expands to the Get and Set members of a row. Lambdas without captures convert to the plain
// function pointers TTextField holds.
#define KZ_TEXT(field) \
  [](const TKZConfig& c) { return c.field.str(); }, [](TKZConfig& c, std::string_view s) { c.field = s; }

// The first four rows must stay the commands, because kCommandCount counts them from the front.
const std::array<ModemSetupModel::TTextField, 14> ModemSetupModel::kTexts = {{
    {"eModemReset", "Modem Reset", shCommands, 10, KZ_TEXT(ModemReset)},
    {"eModemInit", "Modem Init/Setup", shCommands, 60, KZ_TEXT(ModemInit)},
    {"eModemAnswer", "Answer Modem", shCommands, 60, KZ_TEXT(ModemAnswer)},
    {"eModemBusy", "Make Modem Busy", shCommands, 60, KZ_TEXT(ModemOffHook)},
    {"eRing", "Incoming RING", shResponse, 30, KZ_TEXT(RingText)},
    {"eConnect", "CONNECT", shResponse, 30, KZ_TEXT(ConnectText)},
    {"eBusy", "BUSY", shResponse, 30, KZ_TEXT(BusyText)},
    {"eNoCarrier", "NO CARRIER", shResponse, 30, KZ_TEXT(NoCarrierText)},
    {"eNoDial", "NO DIAL TONE", shResponse, 30, KZ_TEXT(NoDialToneText)},
    {"eVOice", "VOICE", shResponse, 30, KZ_TEXT(VoiceText)},
    {"eCallerID", "Caller ID", shResponse, 60, KZ_TEXT(CallerIdPrefix)},
    {"eDialSuffix", "Dial Suffix", shRedial, 30, KZ_TEXT(DialString)},
    {"eLocalDialPrefix", "Local Dial Prefix", shRedial, 30, KZ_TEXT(DialCommand)},
    {"eLongDialPrefix", "Long Distance Dial Prefix", shRedial, 30, KZ_TEXT(DialPrefix)},
}};

#undef KZ_TEXT

// The size 9 is repeated in Numbers and in Store's values array; change all three together.
const std::array<ModemSetupModel::TNumberField, 9> ModemSetupModel::kNumbers = {{
    {"eAnswerWait", "Answer Wait Time (secs)", shGeneral, 0, false, &TKZConfig::RingWindowSecs},
    {"eConnectWait", "Connect Wait Time (secs)", shGeneral, 0, false, &TKZConfig::ModemWaitSecs},
    {"eRingCount", "Answer Ring Count", shGeneral, 0, false, &TKZConfig::RingsToAnswer},
    {"eRecycleTime", "Auto Modem Reset (secs)", shGeneral, 5, true, &TKZConfig::ReinitSecs},
    {"eRedialWait", "Redial Wait Time (secs)", shRedial, 0, false, &TKZConfig::DialRetrySecs},
    {"eDefBusyDials", "Modem Busy Redials", shRedial, 4, false, &TKZConfig::BusyLimit},
    {"eDefErrDials", "No Response/Timeout Redials", shRedial, 4, false, &TKZConfig::DialFailLimit},
    {"eDefConnectDials", "Post Connection Error Redials", shRedial, 4, false, &TKZConfig::BadConnectLimit},
    {"eDefBadPollLimit", "Unreliable Poll Limit", shRedial, 4, false, &TKZConfig::UnreliableLimit},
}};

void ModemSetupModel::Load(const TKZConfig& cfg) {
  UseProfile = cfg.ModemFromHostProfile != 0;
  ResetPort = cfg.AlwaysReopenPort != 0;
  DetectCallerId = cfg.CallerIdOn != 0;
  for (size_t i = 0; i < kTexts.size(); ++i) Texts[i] = kTexts[i].Get(cfg);
  // The dot binds tighter than .*, so the row's Field is read first and then applied to cfg.
  for (size_t i = 0; i < kNumbers.size(); ++i) Numbers[i] = std::to_string(cfg.*kNumbers[i].Field);
}

int ModemSetupModel::Store(TKZConfig& cfg, std::string& error) const {
  // Numbers are collected here first, so a refusal at a later row leaves cfg as it was.
  std::array<uint16_t, 9> values{};
  for (size_t i = 0; i < kNumbers.size(); ++i) {
    int64_t v = 0;
    if (ParseFieldInt(Numbers[i], 0, 0xFFFF, v)) {
      values[i] = static_cast<uint16_t>(v);
    } else if (kNumbers[i].EmptyIsZero && !ParseFieldInt(Numbers[i], INT32_MIN, INT32_MAX, v)) {
      // The wider second parse tells text from a number too large: "abc" becomes 0, while 70000
      // parses there and is refused.
      values[i] = 0;  // no number at all
    } else {
      error = NotValidIntegerText(Numbers[i]);
      return static_cast<int>(i);
    }
  }
  cfg.ModemFromHostProfile = UseProfile ? 1 : 0;
  cfg.AlwaysReopenPort = ResetPort ? 1 : 0;
  cfg.CallerIdOn = DetectCallerId ? 1 : 0;
  for (size_t i = 0; i < kTexts.size(); ++i) kTexts[i].Set(cfg, Texts[i]);  // cut to the field
  for (size_t i = 0; i < kNumbers.size(); ++i) cfg.*kNumbers[i].Field = values[i];
  // Drops a message left by an earlier refused attempt.
  error.clear();
  return -1;
}

// ModemLib: speaking to the modem: command strings with their pacing and pause
// characters, the initialisation with "OK" checks and retries, incoming rings
// and caller-ID lines, and the modem's result after dialling or answering.
//
// Command syntax: characters go out one by one; "|" sends a carriage return;
// "~" is not sent and pauses 500 ms.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "mailer/apport.h"
#include "mailer/linecore.h"

// Program-wide pacing, set at start-up: milliseconds after each ordinary
// command character, and before every command character.
extern std::atomic<int32_t> ModemCharDelay;
extern std::atomic<int32_t> DefModemCharDelay;

// Status record levels and colours of the line window (0x00BBGGRR).
constexpr int32_t kLevelLog = 50000;
constexpr uint32_t kColourRed = 0x000000FF;

// The modem settings of the line's configuration.
struct TModemStrings {
  std::string RingText = "RING";          // "Incoming RING"
  std::string ConnectText = "CONNECT";    // "CONNECT"
  std::string BusyText = "BUSY";          // "BUSY"
  std::string NoCarrierText = "NO CARRIER";
  std::string NoDialToneText = "NO DIALTONE";
  std::string VoiceText = "VOICE";
  std::string CallerIdPrefix;             // "Caller ID"
  int32_t ConnectWaitSecs = 60;           // "Connect Wait Time (secs)"
  uint8_t RingDetectMode = 0;             // 0 modem text, 1 device carrier, 2 port layer carrier
};

// Log and status lines to the line window.
using TLineStatusSink = std::function<void(int32_t level, uint32_t colour, const std::string& text)>;

// What these routines read and write of a line.
// Port and ConnectText are the line's shared fields.
struct TModemLine : virtual TLineCore {
  TModemStrings Modem;
  bool CallerIdEnabled = false;
  std::string CallerId;
  std::string FaxClass1Detect = "FAX";
  std::string FaxClass2Detect = "+FCO";
  uint8_t ModemResult = 0;
  TLineStatusSink StatusMsg;
};

bool SendModemString(TPortRec* port, const std::string& cmd);
// The command as it goes out: "|" as CR, and a final CR unless empty or there.
void ModemCmdText(const std::string& cmd, std::string& out);
// Sends a command whose every CR must be answered "OK", up to 5 attempts; a
// command that does not end in "|" or CR gets a final CR and its check.
bool SendModemInit(TModemLine& line, const std::string& cmd, const std::string& label = "MODEM ERROR");
bool CheckRing(TModemLine& line);
// Waits for one of the "^"-separated texts (at most 10, each cut to 25).
bool WaitModemResponse(TPortRec* port, const std::string& responses, bool needCarrier, int32_t maxLen,
                       std::string& matched, uint8_t& index, int32_t secs);
// Waits for the result of a dial or an answer: ModemResult and ConnectText.
bool WaitModemResult(TModemLine& line);

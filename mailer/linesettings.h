// The settings of one mailer line that the controller reads from the registry
// at start (key "KZOnline\node<N>", the fax values in its "Fax" subkey), with
// their defaults: the one list that the operator's tool (kzcfg line) shows and
// writes. A value that is not set takes its default.
#pragma once
#include <cstddef>
#include <string>

// The controller's registry key; each line's settings are in "node" + N below it.
constexpr const char* kControllerKey = "SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZOnline";
inline std::string LineSettingsKey(int node) { return std::string(kControllerKey) + "\\node" + std::to_string(node); }

// Kind: 'b' a switch (a DWORD 0 or 1), 'i' a whole number (a DWORD, negative
// numbers as their 32-bit pattern), 's' a text of at most Capacity characters
// (0: any length).
struct TLineSetting {
  const char* Name;
  char Kind;
  bool Fax;
  const char* Default;
  const char* Meaning;
  unsigned Capacity = 0;
};

inline constexpr TLineSetting kLineSettings[] = {
    {"QOModemProfile", 'b', false, "ModemFromHostProfile of the configuration",
     "take the modem commands from the host's modem profile of the line"},
    {"LocalDialPrefix", 's', false, "DialCommand of the configuration (empty: ATDT)", "dial prefix of local calls", 60},
    {"LongDialPrefix", 's', false, "DialPrefix of the configuration (empty: LocalDialPrefix)",
     "dial prefix of long-distance calls", 60},
    {"ISDN", 'i', false, "-1", "1: the line polls over ISDN"},
    {"ExtBBSMode", 'i', false, "0", "1: human callers go to ExtBBSCmd instead of the host"},
    {"ExtBBSCmd", 's', false, "", "the program run for human callers", 80},
    {"Zmodem8K", 'b', false, "Zmodem8K of the configuration", "8K ZModem blocks (ZedZap)"},
    {"ShowWindow", 'b', false, "0", "show the line's activity window at start"},
    {"Title", 's', false, "Node N Activity Window", "caption of the line's window"},
    {"MaxPktSize", 'i', false, "0", "packet buffer of the session tosser (0: the default)"},
    {"MaxMsgSize", 'i', false, "0", "message buffer of the session tosser (0: the default)"},
    {"NetScanWaitSecs", 'i', false, "10", "seconds an event start waits for the netmail scan"},
    {"EchoScanWaitSecs", 'i', false, "20", "seconds an event start waits for the echomail scan"},
    {"UseAllocateNode", 'b', false, "0", "take the host node through the host's allocation"},
    {"UseSoundEvents", 'b', false, "0", "sounds on line events"},
    {"ShowPortInfo", 'b', false, "0", "write the port's properties to the line log at start"},
    {"CharReadySleep", 'i', false, "30", "longest wait for a character, ms (one value for all lines)"},
    {"NoAbortSleep", 'i', false, "-1", "wait between abort checks, ms (one value for all lines)"},
    {"TransmitSleep", 'i', false, "30", "longest wait for room to send, ms"},
    {"ReceiveSleep", 'i', false, "30", "longest wait while receiving, ms"},
    {"RXBuffer", 'i', false, "4096", "receive buffer, bytes (0 to 4096)"},
    {"TXBuffer", 'i', false, "2048", "send buffer, bytes (0 to 4096)"},
    {"PortRXBuffer", 'i', false, "4096", "the port's receive queue, bytes (-1: left alone)"},
    {"PortTXBuffer", 'i', false, "4096", "the port's send queue, bytes (-1: left alone)"},
    {"FaxRecMode", 'i', true, "0", "fax reception (0 off)"},
    {"FaxRecExt", 's', true, "", "fax receive options", 80},
    {"FaxModemAnswer", 's', true, "AT+FCLASS=1;+FAA=1;A", "answer command for fax calls", 60},
    {"FaxClass1Detect", 's', true, "FAX", "text that detects a class 1 fax call", 30},
    {"FaxClass2Detect", 's', true, "+FCO", "text that detects a class 2 fax call", 40},
};
inline constexpr size_t kLineSettingCount = sizeof kLineSettings / sizeof kLineSettings[0];

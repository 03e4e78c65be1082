// MAKEFIDO: writes a new stored message (*.MSG) with its header, kludge lines,
// body from a text file, trailer, tear and origin lines (format: fidomsg.h).
#pragma once
#include <cstdint>
#include <string>

// What MakeFidoMsg writes. Texts are cut to the capacities noted; paths are
// taken whole.
struct TMakeFidoParams {
  std::string FromName;      // header field at 0 (36)
  std::string ToName;        // at 36 (36)
  std::string Subject;       // at 72 (72); the file name(s) of an attach or request
  std::string OrigAddrText;  // 50, parsed with ParseAddr
  std::string DestAddrText;  // 50
  bool ViaZoneGate = false;  // destination net := origin zone, node := destination zone
  uint16_t ReplyTo = 0;
  std::string TextFileName;  // body lines; empty: none
  std::string MsgFileName;   // the file to create
  uint8_t WrapWidth = 0;     // lines longer than this are split once (0: never)
  std::string PidText;       // 80; empty: no PID line
  std::string Origin;        // 72; the origin line of an echo-style message
  std::string TearText;      // 80; empty: no tear line
  std::string TrailerText;   // 80; empty: no "... " line
  bool WriteIntl = false;
  bool WriteMsgId = false;
  bool WriteFlags = false;
  bool EchoStyle = false;
  bool Private = false;
  bool Crash = false;
  bool FileAttach = false;
  bool FileRequest = false;
  bool KillSent = false;
  bool Hold = false;
  bool Direct = false;
  bool Immediate = false;
  bool KillFile = false;
};

// Results of MakeFidoMsg.
enum : int {
  kFidoMsgWritten = 0,
  kFidoMsgNoTextFile = -1,   // the text file cannot be opened: nothing created
  kFidoMsgNotCreated = -2,   // the message file cannot be created (or exists already)
  kFidoMsgWriteFailed = -3,  // a write failed: the half-written file is removed
  kFidoMsgDirRefused = -4,   // the folder is not this user's alone: nothing created
};

// Writes the message. The message file is created new: an existing file of that
// name is never replaced (-2, last error 80). The thread's last error tells the
// cause of -1, -2 and -3. The folder of the message file is checked first
// (NetmailDirWriteProblem): for -4 REFUSAL, when given, gets the line saying
// why and what to do.
int MakeFidoMsg(const TMakeFidoParams& p, std::string* refusal = nullptr);

// The MSGID serial: CRC-32 (CrcOfStr width 32) of ToName + FromName + Subject +
// DateText, cut to 255 characters, as 8 lower-case hexadecimal digits.
std::string FidoMsgIdSerial(const std::string& toName, const std::string& fromName, const std::string& subject,
                            const std::string& dateText);

// ApCom: the port operations built on the driver table: characters, strings and
// blocks with time-outs (in 55 ms ticks), buffer levels, modem status and
// waiting for a string. Every operation takes the port first and leaves its
// result in the port's Status. A wait ends when its condition holds, when its
// timer expires (12923) or when the port's abort test answers true (12926).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mailer/apport.h"

// An incremental matcher for one pattern in a byte stream. On a mismatch it
// resumes at the longest prefix of the pattern that ends the input seen, so
// "***EMSI_INQC816" is found however the stars and noise run before it. An
// empty pattern never matches. After a match it starts again from nothing.
class TMatchPattern {
 public:
  TMatchPattern() = default;
  TMatchPattern(const std::string& pattern, bool ignoreCase);
  // Feeds one character; true when it completes the pattern.
  bool Next(uint8_t c);
  void Reset() { index_ = 0; }
  size_t Index() const { return index_; }
  const std::string& Pattern() const { return pattern_; }

 private:
  uint8_t Fold(uint8_t c) const;
  std::string pattern_;  // folded when ignoring case
  std::vector<uint16_t> fail_;
  bool ignoreCase_ = false;
  size_t index_ = 0;
};

// One step of the matcher over a plain index (how many characters of s are
// matched so far); true when c completes s, and the index is then 0 again.
bool MatchNextChar(int& index, uint8_t c, const std::string& s, bool ignoreCase);

void PortReadChar(TPortRec* p, uint8_t& c, int32_t ticks);
void PortReadString(TPortRec* p, std::string& s, uint8_t capacity, uint8_t maxLen, const TCharSet& delims,
                    int32_t ticksPerChar);
void PortReadBlock(TPortRec* p, uint8_t* buf, uint16_t maxLen, int32_t ticksPerChar, const TCharSet& delims,
                   uint16_t& count);
void PortWriteChar(TPortRec* p, uint8_t c, int32_t ticks);
void PortPutString(TPortRec* p, const std::string& s);
void PortWriteString(TPortRec* p, const std::string& s, int32_t ticks);
void PortSendBlock(TPortRec* p, const void* buf, uint16_t len, uint16_t& written);
void PortWriteBlock(TPortRec* p, const void* buf, uint16_t len, int32_t ticks, uint16_t& written);
void PortDiscardInput(TPortRec* p);
void PortPurgeInput(TPortRec* p);
void PortPurgeOutput(TPortRec* p);
uint16_t PortInWaiting(TPortRec* p);
uint16_t PortOutWaiting(TPortRec* p);
uint16_t PortInRoom(TPortRec* p);
uint16_t PortOutRoom(TPortRec* p);
uint16_t PortWaitOutput(TPortRec* p, int32_t ticks);
void PortFlowOn(TPortRec* p, uint16_t fullLevel, uint16_t resumeLevel, uint16_t flowOptions);
void PortRTS(TPortRec* p, bool on);
uint8_t PortModemBits(TPortRec* p, uint8_t mask);
bool PortCTS(TPortRec* p);
bool PortDSR(TPortRec* p);
bool PortCarrier(TPortRec* p);
bool PortLineBit(TPortRec* p);
void PortWaitString(TPortRec* p, const std::string& s, int32_t ticks);
void PortSetAbortTest(TPortRec* p, TAbortTestFunc f);
uint16_t PortStatusOf(TPortRec* p);
void PortStatusSet(TPortRec* p, uint16_t status);
uint8_t PortShareMode(TPortRec* p);
// Idle waits of the transfers (TransmitSleep, ReceiveSleep): wait on the device
// at most ms, ending as soon as a byte arrives (input) or the device takes more
// output (room); ms below 0 does not wait. True when the condition holds.
bool PortIdleWaitInput(TPortRec* p, int32_t ms);
bool PortIdleWaitRoom(TPortRec* p, int32_t ms);
// Reapplies the port's read time-outs (reads return at once with what waits).
void SetPortTimeouts(TPortRec* p);
// The device descriptor, for handing the line to another program; -1 when none.
int PortDescriptor(TPortRec* p);

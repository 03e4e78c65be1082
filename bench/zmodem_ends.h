// Our ZedZap ends as the ZModem benchmark runs them, on the side under test
// and as its fast partner alike: 8K blocks, a session's hand-shake limits.
#pragma once
#include <string>

#include "mailer/apabspcl.h"
#include "mailer/apport.h"
#include "mailer/apzmodem.h"

namespace zbench {

inline void Configure(TZmodemRec& z, TPortRec* port) {
  CreateZmodem(z, port, apZmodem8K);
  UseBigBlocks(z, true);
  SetHandshakeLimits(z, 182, 5);
}

// Receives into Dir; the protocol's status (0 when the file came whole).
inline int Receive(TPortRec* port, const std::string& dir) {
  TZmodemRec z;
  Configure(z, port);
  SetReceiveDir(z, dir);
  SetFinishWait(z, 36, 2);
  ZmodemReceive(z);
  return ProtoStatus(z);
}

// Sends File; the protocol's status.
inline int Transmit(TPortRec* port, const std::string& file) {
  TZmodemRec z;
  Configure(z, port);
  SetFinishWait(z, 182, 3);
  bool given = false;
  SetNextFileHook(z, [&](TProtocolRec&, std::string& name) {
    if (given) return false;
    given = true;
    name = file;
    return true;
  });
  ZmodemTransmit(z);
  return ProtoStatus(z);
}

}  // namespace zbench

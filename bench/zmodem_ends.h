// Our ZedZap ends as the ZModem benchmark runs them, on the side under test
// and as its fast partner alike: the protocol engine alone (8K blocks, a
// session's hand-shake limits), and the receive a session runs, through the
// transfer driver (the received file routed out of the work folder into the
// inbound, the line window's status after every block, XFERFILE.LOG).
#pragma once
#include <sys/stat.h>

#include <string>

#include "mailer/apabspcl.h"
#include "mailer/apport.h"
#include "mailer/apzmodem.h"
#include "mailer/transfer.h"
#include "mailer/xferfunc.h"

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

// A line window that shows nothing: the driver still builds every status.
class TQuietSink : public TTransferSink {
 public:
  void LogLine(int32_t, uint32_t, const std::string&) override {}
  void ErrorLine(const std::string&) override {}
};

// The inbound a session's receive fills under Dir: Dir/in (and the work,
// echomail and TIC folders beside it). A file that is no mail lands in Dir/in.
inline std::string DriverInbound(const std::string& dir) { return dir + "/in"; }

// Receives as a session does (ReceiveFiles over the line's port) into the
// folders under Dir; the driver's status (0 when every file came whole).
inline int ReceiveAsSession(TPortRec* port, const std::string& dir) {
  for (const char* d : {"in", "work", "echo", "tic"}) ::mkdir((dir + "/" + d).c_str(), 0755);
  TTransferLine line;
  TQuietSink sink;
  line.Sink = &sink;
  line.Port = port;
  line.HostNode = 1;
  line.RemoteAddrText = "2:280/464";
  line.XferLogFlag = 1;
  line.ZedZapEnabled = line.RemoteZedZap = true;
  line.ConnectRate = 115200;
  line.InboundPath = DriverInbound(dir);
  line.WorkPath = dir + "/work";
  line.EchoInPath = dir + "/echo";
  line.TicsInPath = dir + "/tic";
  line.LogDir = dir;
  const bool any = ReceiveFiles(line);
  return line.LastStatus != 0 ? line.LastStatus : any ? 0 : -1;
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

// The fields that more than one part of a line carries: the session part
// (sessline), the transfer part (transfer) and the modem part (modemlib) each
// derive from this struct virtually, so a line record built on all three holds
// each of these fields once, and every routine of the three parts reads and
// writes that one field.
#pragma once
#include <cstdint>
#include <string>

struct TPortRec;

struct TLineCore {
  // Copies only: a part copied or assigned whole copies these fields once,
  // not once per path to the shared base.
  TLineCore() = default;
  TLineCore(const TLineCore&) = default;
  TLineCore& operator=(const TLineCore&) = default;

  TPortRec* Port = nullptr;     // the open port; nullptr while closed
  int32_t HostNode = 0;         // host node number of the line
  int32_t ConnectRate = 0;      // connect rate of the current call
  std::string ConnectText;      // text after CONNECT, the fax detect text or the port speed (80)
  bool VerboseLog = false;      // verbose logging of the line's sessions
  std::string SpecialInbound;   // the remote's own inbound from the node book (80)
  bool RemoteZedZap = false;    // the remote offered ZedZap
  std::string RemoteAddrText;   // the remote's address as text (60)
  bool ReceivedPkt = false;     // a packet arrived in this session
  // Why the session failed, "" while it goes well: the first failure (a
  // transfer that ended with an error, the line lost) names it, and the
  // session's closing line says it.
  std::string SessionFailure;
};

// Notes why the session failed, unless an earlier failure is noted already.
inline void NoteSessionFailure(TLineCore& line, const std::string& why) {
  if (line.SessionFailure.empty()) line.SessionFailure = why;
}

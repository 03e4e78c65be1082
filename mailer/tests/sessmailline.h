// The line of the session-mail kill tests: line 1 (host node 5) of a system
// 99:9/9 that the remote 99:1/1 called with EMSI, filled as the answering
// session leaves it before the mail goes out. Shared by the test and the
// helper program that is killed in the middle of the send.
#pragma once
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "mailer/linerec.h"

namespace kztest {

inline void SetUpCalledLine(TNodeRec& line, const TKZConfig& cfg) {
  line.LineNo = 1;
  line.HostNode = 5;
  line.Cfg = cfg;
  line.RefreshTransferPaths();
  line.RemoteKind = 5;
  line.Dialing = false;
  line.ConnectRate = 115200;
  line.RemoteAddrText = "99:1/1";
  line.RemoteAddr = StrToAddr("99:1/1");
  line.RemoteEmsi.AddressList = "99:1/1";
  line.RemoteAddrList = "99:1/1";
  line.OwnAkaList = "99:9/9";
  line.RemoteEmsi.Sysop = "Far Sysop";
  line.LocalEmsi.AddressList = "99:9/9";
  line.OwnAddress = StrToFullAddr("99:9/9@testnet");
  line.OwnAddressText = "99:9/9";
  line.RemoteHexName = "00010001";
  line.SessionPassword = "pw";
  line.PasswordFailed = false;
}

}  // namespace kztest

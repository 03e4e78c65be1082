// The line of the session-mail kill tests: line 1 (host node 5) of a system
// 99:9/9 that the remote 99:1/1 called with EMSI, filled as the answering
// session leaves it before the mail goes out. Shared by the test and the
// helper program that is killed in the middle of the send.
#pragma once
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "mailer/linerec.h"

namespace kztest {

// The session directory of that line: the node book holds the remote with
// the session's password, so the remote has proved its work files (.FAT).
class TCalledLineDirectory : public ISessionDirectory {
 public:
  bool LookupNodeBook(const std::string& addressList, TNodeBookInfo& info) override {
    if (StripDomain(StrExtractWord(1, addressList, kBlankSet)) != "99:1/1") return false;
    info = TNodeBookInfo{"99:1/1", "pw", "", 0};
    return true;
  }
  bool FindNodelistEntry(const std::string&, TNodelistIdent&) override { return false; }
  std::string AkaAddressList() override { return ""; }
  std::string BuildAkaList(const std::string&, size_t) override { return ""; }
  bool FindAkaForZone(uint16_t, const std::string&, TFullAddr&) override { return false; }
};

inline void SetUpCalledLine(TNodeRec& line, const TKZConfig& cfg) {
  static TCalledLineDirectory directory;
  line.Directory = &directory;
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

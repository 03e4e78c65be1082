// Runs ScanMsgDir and stops for good at one stage of the queue rebuild, so that a
// test can kill it there: netscan_crash SYSDIR NETMAILDIR locked|work|renamed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cfglib.h"
#include "engine/netlib.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "--help") == 0) {
    std::puts("netscan_crash SYSDIR NETMAILDIR locked|work|renamed");
    return argc == 2 ? 0 : 2;
  }
  SetSystemDir(argv[1]);
  TKZConfig cfg{};
  cfg.MainAddr = StrToFullAddr("99:1/1@testnet");
  cfg.NetmailPath.assign(argv[2]);
  cfg.NetmailLine = 3;
  cfg.NetmailConference = -1;
  const std::string stop = argv[3];
  SetNetScanObserver([&](NetScanStage stage) {
    const char* name = stage == NetScanStage::Locked ? "locked" : stage == NetScanStage::WorkWritten ? "work" : "renamed";
    if (stop != name) return;
    std::printf("STOPPED %s\n", name);
    std::fflush(stdout);
    for (;;) pause();
  });
  TNetScanner scan(0, cfg);
  TNetScanStats stats;
  const bool ok = scan.ScanMsgDir(stats);
  std::printf("DONE %d\n", ok ? 1 : 0);
  return 0;
}

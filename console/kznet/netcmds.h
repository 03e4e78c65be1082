// kznet: outbound netmail for an outside transport. /SCAN rebuilds the netmail
// queue KZOBNET.DAT (stored messages, the host's netmail conferences), routes it
// and queues its polls; /PACK puts the queued netmail of one node into a packet
// and locks the entries with the packet and the task number; /SENT marks the
// locked entries sent once the transport delivered the packet; /FASTPACK is
// /PACK then /SENT. While a task holds locked entries its semaphore
// "%NETBUSY.<task>" keeps every queue rebuild away from them.
//
// Run with the installation root as the current directory: the configuration is
// ROOT/SYSTEM/KZCFG.STD, the log KZNET.LOG in ROOT.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/basclass.h"
#include "common/cfglib.h"
#include "engine/netlib.h"

// Exit codes.
enum : int {
  kNetExitDone = 0,
  kNetExitNoConfig = 1,
  kNetExitNoHost = 2,
  kNetExitDatabase = 3,   // the database engine did not start
  kNetExitCommand = 4,    // a command could not do its job (no address, a message not packed, a queue write
                          // failed, the *.MSG folder refused), or the command line holds what KZNET does not know
  kNetExitBusy = 5,       // /SCAN skipped: another owner's "%NETBUSY." mark holds the netmail queue (the log
                          // names it); the other commands did their job. A batch runs /SCAN again later.
};

enum class TNetCommand { None, Pack, Sent, FastPack };

struct TNetOptions {
  bool Usage = false;
  bool Scan = false;
  TNetCommand Command = TNetCommand::None;
  std::string Address;  // the address list after /PACK, /SENT or /FASTPACK
  std::string File;     // /FILE: the packet to write (its directory takes the attachments too)
  std::string Path;     // /PATH: where the packet goes
  int16_t Task = 0;     // /T
  bool Verbose = false; // /V (listed in the usage; nothing acts on it)
  // An unknown switch, a stray word or a switch without its value: the usage
  // and exit code 4, nothing done.
  std::string Error;
};

// Reads the process's command line (cmdlib).
TNetOptions ParseNetOptions();
std::vector<std::string> NetUsageLines();
std::vector<std::string> NetExampleLines();

// The netmail scanner whose log lines go to the console and KZNET.LOG.
class TmyNetScanner : public TNetScanner {
 public:
  using TNetScanner::TNetScanner;
  void WriteLog(const std::string& text) override;
};

// The line word of the netmail entries task Task locked: below 0, so that no
// mailer line (numbered from 1) takes them for its own and releases them, and
// apart from -1, which stands for any line.
constexpr int16_t KzNetLockLine(int16_t task) {
  return static_cast<int16_t>(-2 - (task < 0 ? 0 : task > 32765 ? 32765 : task));
}

// "%NETBUSY." + Owner in the semaphore directory.
std::string NetBusyPath(const TKZConfig& cfg, int32_t owner);
// A "%NETBUSY." file of another owner than Task exists (its name in Other).
bool OtherNetBusy(const TKZConfig& cfg, int16_t task, std::string& other);

// The commands; false when the command could not do its job. Stored messages
// are queued and packed only from a *.MSG folder that is this user's alone
// (NetmailDirProblem): a refused one is said and its messages wait.
// Busy: another owner's "%NETBUSY." mark held the queue, so nothing was
// rebuilt (not a failure of the command: the scan is to be run again).
bool RunNetScan(const TKZConfig& cfg, int16_t task, bool& busy);
// Stopped: the command ended before its work (no address), so /FASTPACK does not go on.
bool RunNetPack(const TKZConfig& cfg, const TNetOptions& opt, bool& stopped);
bool RunNetSent(const TKZConfig& cfg, const TNetOptions& opt);

int KzNetMain(int argc, char** argv);

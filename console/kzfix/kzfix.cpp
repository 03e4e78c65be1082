// kzfix: the operator's areafix and filefix console. Pick a node (from the node
// book or typed in), run its requests by hand as if the node had sent them, and
// turn the last answer (VIEWFIX.LOG) into a netmail packet VIEWFIX.PKT for it.
// Keys come one per input line; the end of input ends the program.
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "common/cfglib.h"
#include "common/cmdlib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "common/strlib.h"
#include "console/kzfix/crt32.h"
#include "console/kzfix/myfixmgr.h"
#include "ftn/pktlib.h"

namespace {

constexpr const char* kResponseFile = "VIEWFIX.LOG";
constexpr const char* kPacketFile = "VIEWFIX.PKT";

// Exit codes.
enum : int {
  kFixDone = 0,
  kFixNoConfig = 1,
  kFixNoDatabases = 3,  // the engine or the areafix databases would not open
  kFixFailed = 4,       // an error stopped the command loop
};

void Line(const std::string& text = {}) { std::cout << text << '\n'; }

void Help() {
  Line("KZFix v3.0pr: areafix and filefix requests for one node, by hand.");
  Line("Usage: kzfix   (run in the installation root; keys are read one per line)");
  Line();
  Line("Keys: M mail (areafix), F file (filefix), N select a node, T a request line");
  Line("(+TAG, -TAG), S show links, Q query the echoes, D delete links, I inactive,");
  Line("A active, O responses to the screen or " + std::string(kResponseFile) + ", P make " + kPacketFile);
  Line("from " + std::string(kResponseFile) + ", ? menu, 0 exit. The end of input exits as 0 does.");
  Line("Exit codes: 0 done, 1 no configuration, 3 the databases do not open, 4 an error");
  Line("stopped the program or a switch was refused.");
}

// Reads one input line; false at the end of input.
bool ReadLine(std::string& line) {
  std::cout.flush();
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

class TFixConsole {
 public:
  TFixConsole(TmyFixManager& fix, const TKZConfig& cfg) : fix_(fix), cfg_(cfg) {}

  // The key loop; the exit code.
  int Run() {
    current_ = FullAddrToStr(cfg_.SecondAddr);
    nodeFound_ = fix_.FindNodeRecord(current_);
    if (!nodeFound_) TakeUnknown("BossMan", 0);
    fix_.ShowMenu(responseFile_);
    for (;;) {
      Line();
      ConSetColor(15);
      std::cout << ">> Enter Command (? for Help) : ";
      ConSetColor(3);
      std::string input;
      if (!ReadLine(input)) {
        Line();
        return kFixDone;
      }
      const char key = input.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(input[0])));
      ConSetColor(11);
      if (key == '0') return kFixDone;
      if (!Act(key)) return kFixNoDatabases;
    }
  }

 private:
  // False when the databases of the other kind do not open.
  bool Act(char key) {
    switch (key) {
      case '?': fix_.ShowMenu(responseFile_); break;
      case 'M':
      case 'F': {
        fix_.CloseDatabases();
        const uint8_t kind = key == 'M' ? TFixManager::kMail : TFixManager::kFile;
        if (!fix_.OpenDatabases(kind)) {
          Line("! Cannot open the " + std::string(key == 'M' ? "areafix" : "filefix") + " databases in " +
               SystemDir());
          return false;
        }
        fix_.ShowMenu(responseFile_);
        break;
      }
      case 'O':
        responseFile_ = responseFile_.empty() ? kResponseFile : "";
        Line("Output will be sent to " + (responseFile_.empty() ? std::string("Screen") : responseFile_));
        break;
      case 'N': SelectNode(); break;
      case 'T': {
        std::cout << "fix line : ";
        std::string request;
        if (!ReadLine(request)) return true;
        Respond([&](std::ostream& f) {
          if (fix_.Kind == TFixManager::kFile)
            fix_.FileEchoRequest(f, request);
          else
            fix_.MailEchoRequest(f, request);
        });
        break;
      }
      case 'S':
        Respond([&](std::ostream& f) {
          if (fix_.Kind == TFixManager::kFile)
            fix_.ReportFileLinks(f, current_);
          else
            fix_.ReportMailLinks(f, current_);
        });
        break;
      case 'Q':
        Respond([&](std::ostream& f) {
          if (fix_.Kind == TFixManager::kFile)
            fix_.ListFileEchoes(f);
          else
            fix_.ListMailEchoes(f);
        });
        break;
      case 'D': Respond([&](std::ostream& f) { fix_.DeleteAccount(f, current_); }); break;
      case 'A':
      case 'I': Respond([&](std::ostream& f) { fix_.SetAccountActive(f, current_, key == 'I'); }); break;
      case 'P': MakePacket(); break;
      default: break;
    }
    return true;
  }

  void SelectNode() {
    std::cout << "Enter Node Address : ";
    std::string addr;
    if (!ReadLine(addr)) return;
    addr = StrTrimBoth(addr);
    // A text that is no address selects nobody: the node stays as it was.
    if (const std::string why = FtnAddrProblem(addr); !why.empty()) {
      Line("! " + why);
      return;
    }
    current_ = addr;
    nodeFound_ = fix_.FindNodeRecord(addr);
    if (nodeFound_) {
      fix_.ShowNodeInfo();
      return;
    }
    Line("********* ADDRESS NOT IN NODE BOOK **************");
    std::cout << "enter sysop name : ";
    std::string sysop;
    ReadLine(sysop);
    std::cout << "enter security  : ";
    std::string level;
    ReadLine(level);
    TakeUnknown(sysop.substr(0, 35), static_cast<uint16_t>(StrToInteger(StrTrimBoth(level))));
  }

  // A node that is not in the node book (or is switched off) exists only here.
  void TakeUnknown(const std::string& sysop, uint16_t level) {
    fix_.NodeRec = TNodeBookRec{};
    fix_.NodeRec.Sysop = sysop;
    fix_.NodeRec.AreafixSec.Level = level;
    ParseFtnAddr(current_, fix_.NodeRec.Addr);  // no address (no boss address set) leaves it zero
    fix_.NodeKnown = false;
    nodeFound_ = false;
  }

  // The response of one command goes to the screen, or replaces VIEWFIX.LOG.
  template <typename Fn>
  void Respond(Fn&& fn) {
    if (responseFile_.empty()) {
      fn(std::cout);
      std::cout.flush();
      return;
    }
    const std::string path = RootDir() + responseFile_;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) {
      Line("! Cannot create " + path);
      return;
    }
    fn(f);
    f.close();
    if (!f) Line("! Cannot write " + path);
  }

  void MakePacket() {
    if (responseFile_.empty()) return;  // responses on the screen: nothing to pack
    const std::string pkt = RootDir() + kPacketFile;
    std::error_code ec;
    std::filesystem::remove(pkt, ec);
    if (ec) {
      Line("! Cannot delete " + pkt + ": " + ec.message());
      return;
    }
    TNetmailPktParams p;
    p.TextFile = RootDir() + responseFile_;
    p.DestAddr = current_;
    p.OrigAddr = FullAddrToStr(cfg_.MainAddr);
    p.TearLine = "--- Vantorim Ravelo/Win/Brakken5! v3.0pr\r\n";
    p.IdLine = "\x01PID: KZ/Win v3.0pr\r\n";
    p.PktFile = pkt;
    p.Subject = "FIX REPORT";
    p.FromName = "KZ FIX MANAGER";
    p.ToName = fix_.NodeRec.Sysop.str();
    if (WriteNetmailPkt(p)) {
      Line("Netmail response VIEWFIX.PKT created");
      return;
    }
    const char* why = p.Result == -2   ? "the response file cannot be opened"
                      : p.Result == -4 ? "a write to the packet failed"
                                       : "the packet cannot be created";
    Line("! " + std::string(kPacketFile) + " not created: " + why + " (" + std::to_string(p.Result) + ")");
  }

  TmyFixManager& fix_;
  const TKZConfig& cfg_;
  std::string responseFile_;  // empty: the screen
  std::string current_;       // the node address text last chosen
  bool nodeFound_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  if (HelpRequested(false)) {
    Help();
    return kFixDone;
  }
  if (const std::string problem = UnknownSwitchProblem({{"/?"}, {"--HELP"}}); !problem.empty()) {
    Line("! kzfix takes no switches: " + problem);
    Help();
    return kFixFailed;
  }
  ConInit();
  if (!CheckSystemDir()) return kFixNoConfig;
  TKZConfig cfg;
  std::string why;
  if (!LoadConfig(SystemDir() + "KZCFG.STD", cfg, &why)) {
    Line("No Standard Configuration File Found");
    return kFixNoConfig;
  }
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!IsamOK) {
    Line("! The database engine did not start: error " + std::to_string(IsamError));
    return kFixNoDatabases;
  }
  int rc = kFixDone;
  {
    TmyFixManager fix;
    if (!fix.OpenDatabases(TFixManager::kMail)) {
      Line("! Cannot open the areafix databases in " + SystemDir());
      rc = kFixNoDatabases;
    } else {
      fix.RequestDir = AddBackSlash(cfg.WorkPath.str()).substr(0, 80);
      fix.OwnAddr = cfg.MainAddr;
      fix.SysopName = cfg.SysopName.str();
      TFixConsole console(fix, cfg);
      try {
        rc = console.Run();
      } catch (const std::exception& e) {
        Line("Exception Error During PKT Tossing");
        Line(std::string("! ") + e.what());
        rc = kFixFailed;
      }
      fix.CloseDatabases();
    }
  }
  ConSetColor(7);
  std::cout.flush();
  IsamExitEngine();
  return rc;
}

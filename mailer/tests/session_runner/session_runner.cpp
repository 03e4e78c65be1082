// session_runner: holds one answering or calling session on a port, for the
// end-to-end tests until the line thread holds them. It fills line 1 of an
// installation as the line thread would after CONNECT (work directory, node
// book, session types, our identity), runs AnswerSession or CallSession and
// prints the line's log lines as they come. Like the line thread at its start
// it first takes up what a killed run of the line left.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "mailer/apterm.h"
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/lineevents.h"
#include "mailer/linelog.h"
#include "mailer/linemark.h"
#include "mailer/linethread.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/rcvdemsi.h"
#include "mailer/sessdir.h"
#include "platform/lasterror.h"

namespace {

// Takes one session through a fixed order: the arguments are parsed and checked, the configuration
// is loaded into the line's record, leftovers of a killed run are recovered, and only then is the
// port opened and the session held. The record from LineRec(1) is the state all these steps share;
// the sink, directory and port it points to are set up in main and must stay alive until the
// session is over. A set-up failure leaves with status 2 before a session starts, and after that
// the session's outcome alone chooses between 0 and 1.
constexpr const char* kUsage =
    "usage: session_runner --root ROOT --port DEVICE (--answer | --call ADDRESS)\n"
    "                      [--node N] [--password TEXT] [--types N] [--rate N] [--caller-id TEXT]\n"
    "                      [--host] [--events] [--verbose] [--kill-at STEP:N] [--pause-at STEP:N]\n"
    "Runs one mailer session on DEVICE (a serial port or pseudo-terminal that is\n"
    "already connected) for line 1 of the installation ROOT (ROOT/SYSTEM/KZCFG.STD):\n"
    "--answer detects and answers a caller, --call ADDRESS calls that node.\n"
    "--node N      host node number of the line (default 1; work directory NODE<N>)\n"
    "--password    session password for the called node (default: its node book entry)\n"
    "--types N     session types (1 all, 2 EMSI, 4 WaZOO, 8 DietIFNA, 16 FTS-0001)\n"
    "--rate N      connect rate of the call (default 33600)\n"
    "--caller-id   the caller's number as the modem reported it (answering)\n"
    "--host        log in to the host first (BrakkenServer, BrakkenServerIP), so\n"
    "              that received netmail is tossed into it\n"
    "--events      take the line's current event of KZEVTS.DAT as the line thread\n"
    "              does (its flags decide, for one, whether AKAs are presented)\n"
    "--verbose     verbose session log\n"
    "--kill-at STEP:N   the line dies (SIGKILL) at the Nth step named STEP of its\n"
    "              bookkeeping of what it sent (\"confirmed\": a file the remote\n"
    "              confirmed is on record), as a killed process leaves it\n"
    "--pause-at STEP:N  the line stops itself (SIGSTOP) there, after printing\n"
    "              \"paused at STEP N\", until it gets SIGCONT\n"
    "The log lines go to standard output and to the line log KZW<N>.LOG of ROOT.\n"
    "Exit status: 0 a session took place, 1 none or refused, 2 usage or set-up error.";

// The line's sink, with every window line printed as it comes.
class TPrintingSink : public TLineSink {
 public:
  using TLineSink::TLineSink;

 protected:
  void Deliver(const TStatusMsgRec& rec) override {
    // Records of other kinds print nothing, so the output holds log lines only.
    if (rec.Kind != kStatusLog) return;
    // std::endl flushes each line, so a test reading a pipe sees it at once and a later SIGKILL
    // cannot lose it in the buffer.
    std::cout << rec.Text.str() << std::endl;
  }
};

int Fail(const std::string& text) {
  std::cerr << "session_runner: " << text << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, device, callAddress, password, callerId;
  bool answer = false, verbose = false, havePassword = false, host = false, events = false;
  int node = 1, types = -1;
  std::string killStep, pauseStep;
  // 0 means the option was not given; given counts start at 1.
  int killAt = 0, pauseAt = 0;
  // STEP:N of --kill-at and --pause-at.
  auto stepOf = [](const std::string& a, const std::string& v, std::string& step, int& n) {
    // The last colon splits the value, so a step name may itself hold colons.
    const size_t colon = v.rfind(':');
    char* end = nullptr;
    const long k = colon == std::string::npos ? 0 : std::strtol(v.c_str() + colon + 1, &end, 10);
    // The null test must come before *end, because strtol never ran when there was no colon.
    // "confirmed:" without digits yields k = 0 and is refused by k < 1.
    if (colon == std::string::npos || colon == 0 || end == nullptr || *end != 0 || k < 1 || k > 1000000) {
      std::cerr << "session_runner: " << a << " takes STEP:N (N from 1), not \"" << v << "\"\n";
      std::exit(2);
    }
    step = v.substr(0, colon);
    n = static_cast<int>(k);
  };
  int32_t rate = 33600;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "session_runner: " << a << " needs a value\n";
        std::exit(2);
      }
      // Advances the loop's own index, so the value is not read as an option next. A value that
      // starts with dashes is taken as it stands.
      return argv[++i];
    };
    auto number = [&](int lo, int hi) {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // The empty test is needed because strtol turns "" into 0 with *end at the terminator, which
      // --types would accept. A number too large for long saturates and fails the range check.
      if (v.empty() || *end != 0 || n < lo || n > hi) {
        std::cerr << "session_runner: " << a << " takes a number from " << lo << " to " << hi << ", not \"" << v
                  << "\"\n";
        std::exit(2);
      }
      return static_cast<int>(n);
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << "\n";
      return 0;
    } else if (a == "--root") {
      root = value();
    } else if (a == "--port") {
      device = value();
    } else if (a == "--answer") {
      answer = true;
    } else if (a == "--call") {
      callAddress = value();
    } else if (a == "--node") {
      node = number(1, 65535);
    } else if (a == "--password") {
      password = value();
      // Tells an empty password given on purpose from none given; only the latter falls back to
      // the node book.
      havePassword = true;
    } else if (a == "--types") {
      // The values add up as bits: 6 allows EMSI and WaZOO. 0 is a valid choice, which is why "not
      // given" is -1.
      types = number(0, 31);
    } else if (a == "--rate") {
      rate = number(300, 100000000);
    } else if (a == "--caller-id") {
      callerId = value();
    } else if (a == "--host") {
      host = true;
    } else if (a == "--events") {
      events = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--kill-at") {
      stepOf(a, value(), killStep, killAt);
    } else if (a == "--pause-at") {
      stepOf(a, value(), pauseStep, pauseAt);
    } else {
      std::cerr << "session_runner: unknown argument \"" << a << "\"\n" << kUsage << "\n";
      return 2;
    }
  }
  // True when both modes or neither were asked for: the two sides are then equal, so exactly one
  // of --answer and --call passes.
  if (root.empty() || device.empty() || answer == !callAddress.empty()) {
    std::cerr << kUsage << "\n";
    return 2;
  }
  // Relative paths used from here on resolve against ROOT, no longer against the caller's
  // directory.
  if (::chdir(root.c_str()) != 0) return Fail("cannot enter " + root);
  if (!CheckSystemDir()) return Fail("no system directory under " + root);
  // The node book is an ISAM file.
  if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!IsamEngineStarted()) return Fail("the database engine did not start");
  TKZConfig cfg{};
  std::string why;
  if (!LoadConfig(SystemDir() + "KZCFG.STD", cfg, &why)) return Fail(SystemDir() + "KZCFG.STD: " + why);

  TNodeRec& rec = LineRec(1);
  rec.LineNo = 1;
  rec.HostNode = node;
  rec.Cfg = cfg;
  std::string work = rec.Cfg.WorkPath.str();
  // With WorkPath "/kz/WORK" and node 3 the result is "/kz/WORK/NODE3/", whether or not the
  // configured path ended in a slash.
  if (!work.empty() && work.back() != '/') work += '/';
  work += "NODE" + std::to_string(node) + "/";
  if (!SetConfigPath(rec.Cfg.WorkPath, work, "NodeWorkPath", &why)) return Fail(why);
  std::error_code ec;
  for (const std::string& d : {work, rec.Cfg.InboundPath.str(), rec.Cfg.EchoInPath.str(), rec.Cfg.TicsInPath.str()}) {
    std::filesystem::create_directories(d, ec);
    if (ec) return Fail("cannot create " + d + ": " + ec.message());
  }
  // Has to follow the change of WorkPath above, so that the transfer paths match the node's own
  // directory.
  rec.RefreshTransferPaths();
  rec.LogDir = RootDir();
  rec.LogFileName = RootDir() + LineLogName(node);
  TPrintingSink sink(1, rec.LogFileName, nullptr);
  rec.AttachSink(&sink);
  TSystemSessionDirectory directory(SystemDir(), rec.Cfg);
  directory.Log = &sink;
  rec.Directory = &directory;
  rec.VerboseLog = verbose;
  rec.ConnectRate = rate;
  rec.ConnectText = std::to_string(rate);
  rec.CallerId = callerId;

  if (host && !HostLogin("KZ: session_runner line 1"))
    return Fail("cannot log in to the host (status " + std::to_string(plat::GetLastError()) + ")");

  // As the line thread does when it starts: what a killed run of this line
  // left is taken up first.
  TLineRunMark mark;
  // A failed Take ends the run before recovery touches any leftovers. The mark is a local of main
  // and so lasts through the session.
  if (!mark.Take(SystemDir(), node, why)) return Fail(why);
  RecoverLineStart(rec);
  std::map<std::string, int> seen;
  // Set after RecoverLineStart, so steps of the recovery are not counted. The hook holds
  // references to locals of main, the counters among them.
  if (killAt > 0 || pauseAt > 0)
    rec.StepHook = [&](const char* step) {
      // Counts each step name separately: "confirmed:2" fires at the second "confirmed" and not
      // again, since n passes 2 once.
      const int n = ++seen[step];
      if (step == killStep && n == killAt) ::raise(SIGKILL);
      if (step == pauseStep && n == pauseAt) {
        // Printed and flushed before the stop, so whoever waits for this line can read it while
        // the process is halted.
        std::cout << "paused at " << step << " " << n << std::endl;
        ::raise(SIGSTOP);
      }
    };

  InstallTermiosPortDriver();
  TPortRec* port = nullptr;
  if (const uint16_t st = OpenComPort(port, device, 38400, 16384, 16384, 0); st != 0)
    return Fail("cannot open " + device + " (" + std::to_string(st) + ")");
  rec.SetPort(port);
  // The password, poll address and session types are filled in after this clearing, so it cannot
  // wipe them.
  ClearSessionData(rec);
  ResetOwnAddress(rec);
  if (events) SelectEvents(rec);

  int rc = 1;
  if (answer) {
    uint8_t t = types >= 0 ? static_cast<uint8_t>(types) : rec.AnswerSessionTypes();
    SetSessionTypes(rec, t);
    AnswerSession(rec);
    std::cout << "Verdict: " << int(rec.RemoteKind) << (rec.PasswordFailed ? " (password failed)" : "") << std::endl;
    // Kinds 2 to 5 count as a session, for example 2 for FTS-0001, 3 for WaZOO and 5 for EMSI. A
    // caller detected as EMSI whose password failed still gives status 1.
    rc = rec.RemoteKind >= 2 && rec.RemoteKind <= 5 && !rec.PasswordFailed ? 0 : 1;
  } else {
    const std::string address = StripDomain(callAddress);
    TNodeBookInfo book;
    const bool listed = directory.LookupNodeBook(address, book);
    // The command line wins over the node book, and an unlisted node without --password is called
    // with an empty one.
    rec.SessionPassword = havePassword ? password : (listed ? book.SessionPassword : std::string());
    rec.SpecialInbound = listed ? book.SpecialInbound : std::string();
    // An unlisted node without --types gets 0 here.
    rec.CallSessionTypes = types >= 0 ? static_cast<uint8_t>(types) : (listed ? book.SessionTypes : 0);
    rec.PollAddress = address;
    rec.Dialing = true;
    // Preset, session types, then the local EMSI data: the session tests prepare their calling end
    // in this same order.
    PresetRemoteEmsi(rec, address, rec.SessionPassword);
    SetSessionTypes(rec, rec.CallSessionTypes);
    BuildLocalEmsi(rec, address, false);
    const int32_t result = CallSession(rec);
    std::cout << "Result: " << result << std::endl;
    // Only a result of 1 is success; a carrier lost during a transfer, for one, returns -1 and
    // becomes status 1.
    rc = result == 1 ? 0 : 1;
  }
  // Detached first, so the record never points to a closed port.
  rec.SetPort(nullptr);
  ClosePort(port);
  if (host) HostLogout("KZ: session_runner line 1 done");
  return rc;
}

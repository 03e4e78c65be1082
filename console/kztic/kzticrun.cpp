/*
 * Turns the recorded command line into one run of the TIC processor and an exit code. KzTicMain
 * settles the command line first, then the configuration, the host login and the database engine,
 * because each later step builds on the ones before. TICS, POST and NOTIFY go through one wrapper
 * that builds a TmyTicProcessor, logs a title, does the work and calls Destroy. The processor's
 * log goes to the console and to KZTIC.LOG, and its unpacking goes through RunDecompress, whose
 * archiver run writes back into that same log. SHOW needs no processor and reads the echo and link
 * databases itself.
 */
#include "console/kztic/kzticrun.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iostream>
#include <vector>

#include "common/archlib.h"
#include "common/cmdlib.h"
#include "common/datelib.h"
#include "common/execlib.h"
#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "common/qscanlib.h"
#include "common/shipfile.h"
#include "common/strlib.h"
#include "databases/dblib.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/nlfind.h"
#include "hostclient/qosrv.h"
#include "platform/clock.h"
#include "platform/lasterror.h"

namespace {

constexpr const char* kBanner = "Vantorim Ravelo/Win TIC Processor";
constexpr const char* kHelpName = "KZTIC.TXT";
constexpr const char* kLogName = "KZTIC.LOG";
constexpr int kPageLines = 23;

// Runs the archivers with the processor's log.
class TTicRun : public TRunProcess {
 public:
  // Keeps a reference only, so the processor must outlive the run. RunDecompress meets this by
  // holding the TTicRun as a local.
  explicit TTicRun(TBasicProcessClass& owner) : owner_(owner) {}
  void WriteLog(const std::string& text) override { owner_.WriteLog(text); }
  bool CanContinue() override { return owner_.CanContinue(); }

 private:
  TBasicProcessClass& owner_;
};

// A whole decimal number (an optional sign and digits only); nullopt otherwise.
std::optional<int32_t> WholeNumber(const std::string& text) {
  // At most ten characters are read, so v stays below 10,000,000,000. That fits an int64_t, and
  // the range test can wait until the end.
  if (text.empty() || text.size() > 10) return std::nullopt;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // A lone sign has no digits and is no number.
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  // Ten digits can exceed 32 bits: "4000000000" is read in full and refused here, before the cast
  // could wrap it.
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return int32_t(v);
}

// The flush hands each line on at once, so it is out before a long step or a child process begins.
void Line(std::ostream& out, const std::string& text) { out << text << "\n" << std::flush; }

}  // namespace

// ---------------------------------------------------------------------------
// Command line and help

int ParseCommandLine(TKzTicOptions& opt) {
  // FindParam leaves the position of the switch here. Only /CN uses it, to read the word that
  // follows.
  uint8_t index = 0;
  opt = TKzTicOptions{};
  // Checked before any switch is read, so a refused line leaves the other options at their
  // defaults: "TICS /Q -x" reports Quiet as false and Command as empty.
  opt.Problem = UnknownSwitchProblem({{"/Q"}, {"/L"}, {"/CN", 1}, {"/?"}, {"--HELP"}});
  if (!opt.Problem.empty()) return kUsageUnknownSwitch;
  opt.Quiet = FindParam("/Q", 0, index);
  opt.ShowLinks = FindParam("/L", 0, index);
  const std::string first = CmdParamStr(1);
  // A switch in first place means there is no command: "/Q" alone gives the help, with Quiet
  // already set.
  opt.Command = IsSwitchParam(first) ? std::string() : StrUpCase(first);
  opt.Argument = StrUpCase(JoinParams(2));
  if (opt.Command.empty()) return kUsageHelp;
  static const char* const kCommands[] = {"TICS", "NOTIFY", "POST", "SHOW", "HATCH"};
  if (std::none_of(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return opt.Command == c; }))
    return kUsageBadCommand;
  // Tested after the command itself, so an unknown command with /CN is reported as a bad command.
  if (FindParam("/CN", 0, index)) {
    if (opt.Command != "NOTIFY" && opt.Command != "POST") return kUsageConfOption;
    // A word that is absent or no number gives -1, the same as no /CN at all, and NOTIFY then
    // keeps the processor's own conference.
    opt.ConfNum = WholeNumber(CmdParamStr(index + 1)).value_or(-1);
  }
  return kUsageNone;
}

bool ShowUsage(int kind, const std::string& helpPath, std::ostream& out, const TPagerWait& wait,
               const std::string& problem) {
  int count = 0;
  if (kind != kUsageHelp && kind != kUsageNone) {
    if (kind == kUsageBadCommand)
      Line(out, "! INCORRECT COMMAND");
    else if (kind == kUsageConfOption)
      Line(out, "! /CN option is only for NOTIFY, POST commands");
    else if (kind == kUsageUnknownSwitch)
      Line(out, "! " + StrUpCase(problem));
    else
      Line(out, "! COMMAND SYNTAX ERROR");
    Line(out, "");
    count = 2;
  }
  std::ifstream help(helpPath, std::ios::binary);
  if (!help) {
    Line(out, "! Missing help file: " + helpPath);
    return false;
  }
  std::string line;
  while (std::getline(help, line)) {
    // The file is read in binary, so a CR LF ending leaves its CR on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out << line;
    ++count;
    // The 23rd line is flushed without its newline so that it shows while the pager waits. If the
    // wait returns true, the typed Enter has ended the line already; if it returns false, or wait
    // is empty, the newline is written here.
    if (count % kPageLines != 0 || !(out.flush(), wait && wait(count))) out << "\n";
  }
  out.flush();
  return true;
}

bool ConsolePagerWait(int) {
  // With either end redirected this returns at once, and ShowUsage then writes the newline itself.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return false;
  std::string enter;
  std::getline(std::cin, enter);
  return true;
}

std::string TicHelpFile() { return ShippedTextFile(kHelpName); }

std::string TicLogFile() { return RootDir() + kLogName; }

void WriteTicLog(const std::string& line) {
  std::string text;
  // An empty line gets no time stamp and goes out as a bare CR LF. KzTicMain writes one at the
  // start to set the runs apart.
  if (!line.empty()) {
    const std::tm t = plat::LocalTimeOf(UnixTimeUtc());
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", t.tm_hour, t.tm_min, t.tm_sec);
    // The 255 characters are counted after the leading blanks are gone and without the stamp, so
    // the longest line is 9 + 255 + 2 = 266 bytes.
    text = stamp + StrTrimLead(line).substr(0, 255);
  }
  text += "\r\n";
  // Opened for each line, so that a log rotated or read meanwhile is never held.
  if (FILE* f = std::fopen(TicLogFile().c_str(), "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// ---------------------------------------------------------------------------
// The processor

int32_t RunDecompress(TBasicProcessClass& log, const std::string& fileName, const std::string& fileSpec,
                      const std::string& outPath) {
  TArchiverRec rec{};
  if (DetectArchiver(fileName, rec) != 0) return -1;
  TTicRun run(log);
  // The archive is a path of ours; a member name is a bare name from outside.
  std::error_code ec;
  // The child works in outPath, where a relative archive name would point elsewhere, so the name
  // is made absolute. If that fails it is passed as given.
  const std::filesystem::path full = std::filesystem::absolute(fileName, ec);
  std::vector<TCmdValue> values{{"f", ec ? fileName : full.lexically_normal().string(), false}};
  if (!fileSpec.empty()) values.push_back({"", fileSpec, true});
  std::vector<std::string> argv;
  // A nonzero result is returned as it is, and no archiver has run by then.
  if (const int32_t rc = run.BuildCommand(rec.DecompressCmd.str(), values, argv); rc != 0) return rc;
  // The archiver alone works in the output directory; this process stays where it is.
  run.WorkDir = outPath.empty() ? "" : DelBackSlash(outPath);
  // An exception from the run ends here and becomes -2, so DecompressFile can report it as a
  // numbered error.
  try {
    return ExecArgs(run, argv, true, rec.UseShell != 0, 0);
  } catch (const std::exception& e) {
    log.WriteLog(std::string("DEBUG: UNCOMPRESSION EXCEPTION ") + e.what());
    return -2;
  }
}

// The stream is held by reference and must outlive the processor.
TmyTicProcessor::TmyTicProcessor(uint16_t task, const TKZConfig& cfg, bool quiet, std::ostream& console)
    : TQOTicProcessor(task, cfg), quiet_(quiet), console_(console) {}

// Asks for no stop: it gives up the time slice and returns true. TTicRun passes its own question
// on to here.
bool TmyTicProcessor::CanContinue() {
  sched_yield();
  return true;
}

// Quiet holds back the console copy only. The banner and the rows of SHOW are written with Line
// directly, so /Q does not touch them.
void TmyTicProcessor::WriteLog(const std::string& text) {
  if (!quiet_) Line(console_, text);
  WriteTicLog(text);
}

void TmyTicProcessor::ProgressStart(int32_t, int32_t) {}
void TmyTicProcessor::ProgressStep(int32_t) { sched_yield(); }
void TmyTicProcessor::ProgressDone(int32_t) { sched_yield(); }

int32_t TmyTicProcessor::DecompressFile(const std::string& fileName, const std::string& fileSpec,
                                        const std::string& outPath) {
  // Clears the error an earlier step may have left, so that it is not taken for one of this
  // unpacking.
  plat::SetLastError(0);
  WriteLog(fileSpec.empty() ? "- Decompressing " + fileName : "- Extracting " + fileSpec + " from " + fileName);
  const int32_t rc = RunDecompress(*this, fileName, fileSpec, outPath);
  if (rc == 0) return 0;
  WriteLog(rc == -1 ? std::string("! Decompress Error (-1) Unknown Compression Format")
                    : "! Decompress Error (" + std::to_string(rc) + ")");
  WriteLog("! File    : " + fileName);
  WriteLog("! Spec    : " + fileSpec);
  WriteLog("! Outpath : " + outPath);
  return rc;
}

// ---------------------------------------------------------------------------
// SHOW

bool ShowFileEchoes(const std::string& network, bool showLinks, std::ostream& out) {
  TFileEchoBase echoes(SystemDir());
  if (!echoes.IsOpen) {
    Line(out, "! Error opening File Echo Database");
    return false;
  }
  TEchoLinkBase links(SystemDir() + "KZFLINK.DAT");
  if (!links.IsOpen) {
    Line(out, "Error Opening File Link Database");
    return false;
  }
  Line(out, "LOCAL FILE ECHO DATABASE");
  Line(out, std::string(24, '-'));
  Line(out, "");
  char head[128];
  std::snprintf(head, sizeof head, " %-15s CONF  %-40s", "NETWORK", "ECHO TAG");
  Line(out, head);
  // The rule takes its length from the finished heading: 1 + 15 + 7 + 40 = 63 dashes.
  Line(out, std::string(std::strlen(head), '-'));

  // In the order of the network + tag index.
  std::vector<std::pair<std::string, TFileEchoRec>> list;
  // The callback returns true also for echoes of other networks, so the walk goes on past them.
  // Records are copied out first because the rows are sorted before they are printed.
  const bool walked = echoes.ForEach([&](int32_t, const TFileEchoRec& r) {
    if (network.empty() || StrUpCase(r.NetName.view()) == StrUpCase(network))
      list.emplace_back(NetTagKeyText(r.NetName.view(), r.Tag.view()), r);
    return true;
  });
  // Stable, so echoes with equal keys keep the order in which they were read.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, r] : list) {
    const std::string conf = r.PassThru ? std::string("P") : std::to_string(r.Conference);
    char row[160];
    std::snprintf(row, sizeof row, " %-15s %-5s %s", r.NetName.str().c_str(), conf.c_str(), r.Tag.str().c_str());
    Line(out, row);
    if (!showLinks) continue;
    // The list handed back has to be freed here. The pointer starts as null for each echo, so a
    // lookup that sets nothing prints no nodes.
    TStrList* nodes = nullptr;
    links.GetEchoNodes(r.Tag.view(), nodes);
    for (const TStrNode* n = nodes ? nodes->Head : nullptr; n; n = n->Next) Line(out, "   " + n->KeyStr() + "  ");
    DisposeStrList(nodes);
  }
  // After a broken walk the rows that were read are still shown, and the result is false.
  if (!walked) Line(out, "! The file echo database could not be read to its end");
  return walked;
}

// ---------------------------------------------------------------------------
// The program

int KzTicMain(std::ostream& out, const TPagerWait& wait) {
  Line(out, std::string(kBanner) + " v" + TTicProcessor::kVersion + " " + TTicProcessor::kNotice);
  Line(out, "");
  InitSystemDir();  // ROOT is the current directory
  // Answered before the configuration or the host is needed, so the help works without either.
  // InitSystemDir has to come first because the help file is looked for in ROOT.
  if (HelpRequested(false)) {
    ShowUsage(kUsageHelp, TicHelpFile(), out, wait);
    return kTicExitDone;
  }
  TKzTicOptions opt;
  const int usage = ParseCommandLine(opt);
  // Kept for the last return, so a refused command line still ends with kTicExitCommandLine when
  // the run went on without its help text.
  bool rejected = false;
  if (usage != kUsageNone) {
    rejected = usage != kUsageHelp;
    const int code = rejected ? kTicExitCommandLine : kTicExitDone;
    if (ShowUsage(usage, TicHelpFile(), out, wait, opt.Problem)) return code;
    // Without its help text the run goes on: a rejected command runs nothing.
    if (usage == kUsageConfOption) opt.Command = "/CN";
  }

  const std::string sys = SystemDir();
  TKZConfig cfg{};
  std::string why;
  if (!LoadConfig(sys + "KZCFG.STD", cfg, &why)) {
    Line(out, "No Configuration File Found in " + sys);
    return kTicExitNoConfig;
  }
  if (!HostLogin("")) {
    Line(out, "! No host login: " + HostErrorText(plat::GetLastError()));
    return kTicExitNoHost;
  }
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!IsamOK) {
    Line(out, "BTInitIsam Error : " + std::to_string(IsamError));
    // The only early return after the login, so it has to log out itself.
    HostLogout("");
    return kTicExitDatabase;
  }
  WriteTicLog("");

  // The processor lives only inside this call, so fn must copy out what is needed later, as TICS
  // does with its flags. Destroy runs after fn, while the object is still whole.
  auto withProcessor = [&](const char* title, auto fn) {
    TmyTicProcessor p(0, cfg, opt.Quiet, out);
    p.WriteLog(title);
    fn(p);
    p.Destroy();
  };
  bool refused = false;  // TICs were left for a later run
  if (opt.Command == "TICS") {
    withProcessor("# KZTC TIC/HATCH Processor", [&](TmyTicProcessor& p) {
      p.ProcessTicFiles();
      refused = p.JournalDirRefused || p.HatchDirRefused || p.NameBookRefused || p.WorkLeft;
    });
    // The lines call only for polls: a crash or immediate TIC gets its poll
    // here, as kzecho's TIC run gives it, or it would wait for other mail.
    InstallNodelistLookup();
    // Runs after the processor is gone, so that the scan finds the attach entries the TIC run has
    // queued.
    TQueScanner polls(sys, cfg);
    polls.ScanAttachQueue();
    polls.Destroy();
  } else if (opt.Command == "POST") {
    withProcessor("# KZTIC Delayed File Announcement Process",
                  [](TmyTicProcessor& p) { p.PostFileAnnouncements(false); });
  } else if (opt.Command == "NOTIFY") {
    withProcessor("# KZTIC File Echo Notification Process", [&](TmyTicProcessor& p) {
      // The range test comes before the cast, which would turn 65548 into conference 12.
      if (opt.ConfNum >= 0 && opt.ConfNum <= 0xFFFF) p.NetmailConf = uint16_t(opt.ConfNum);
      p.FileEchoNotify();
    });
  } else if (opt.Command == "HATCH") {
    withProcessor("# KZTIC Create Hatch Process", [](TmyTicProcessor&) {});
  } else if (opt.Command == "SCAN") {
    // Reached only when the help text is missing: the command has no work.
    withProcessor("# KZTIC New File Scanner", [](TmyTicProcessor&) {});
  } else if (opt.Command == "SHOW") {
    ShowFileEchoes(opt.Argument, opt.ShowLinks, out);
  }

  IsamExitEngine();
  if (GetBrakkenThreadContext()) HostLogout("");
  return rejected ? kTicExitCommandLine : refused ? kTicExitWorkLeft : kTicExitDone;
}

// kzmail SCAN and PASSTHRU: the echo scanner over the host's conferences and
// over the pass-through and pre-toss logs, then the poll queuing of the
// bundles it made.
#include <string>

#include "common/dosextra.h"
#include "common/strlib.h"
#include "console/kzmail/maillog.h"
#include "console/kzmail/mailprocs.h"
#include "console/kzmail/mailrun.h"

namespace {

// Bundles waiting in the queue get their polls.
void QueuePolls(TMailRun& run) {
  // The queue scanner is built afresh for each call. Both commands call this after their scans and
  // still inside the banners, so the bundles just made are in the queue when it is read.
  TmyQueScanner queue(run.SysDir, run.Cfg);
  if (run.Opt.Verbose > 0) queue.WriteLog("# Checking Queues for Outgoing Polls");
  queue.Verbose = run.Opt.Verbose > 0;
  queue.ScanBundleQueue();
  queue.Destroy();
}

// A negative size means the operator gave none, and the scanner then keeps its own value. Zero
// counts as given and is passed on. With /SIZE 100 the packet size becomes 100 and the message
// size stays as it was.
void ApplyLimits(TMailRun& run, TEchoScanner& scanner) {
  if (run.Opt.PktBufSize >= 0) scanner.PktBufSize = run.Opt.PktBufSize;
  if (run.Opt.MsgBufSize >= 0) scanner.MsgBufSize = run.Opt.MsgBufSize;
}

// An empty line, then BODY between the banners (the scanner finished after it).
// False when BODY answered false.
template <typename Body>
bool Framed(TmyEchoScanner& scanner, const char* title, Body body) {
  scanner.WriteLog("");
  bool ok = true;
  // The wrapper's lambda returns nothing, so the answer of BODY comes out through the captured ok.
  RunBetweenBanners(scanner, title, [&] { ok = body(); });
  return ok;
}

}  // namespace

bool RunScan(TMailRun& run) {
  // The context is checked before the scanner exists: a failed login fails the command with no
  // banner written.
  if (!EnsureHostContext()) return false;
  TmyEchoScanner scanner(0, run.Cfg, run.Opt.WindowMode);
  return Framed(scanner, "ECHO SCANNER ", [&] {
    scanner.Verbosity = run.Opt.Verbose;
    scanner.CompressAfterScan = run.Opt.Compress;
    scanner.ExactCount = run.Opt.CountPass;
    scanner.RescanOverride = run.Opt.ForceRescan;
    scanner.ResetLastRead = run.Opt.ScanAll;
    ApplyLimits(run, scanner);
    // Copied only when /EL was given. An /EL without names still counts as given and sets an empty
    // filter.
    if (run.Opt.HasEchoList) scanner.EchoFilter = run.Opt.EchoList;
    if (!run.Opt.RescanEcho.empty()) {
      scanner.WriteLog("+ Mail Echo Rescan Enabled");
      scanner.WriteLog("- Rescan Echo(s) : " + run.Opt.RescanEcho);
      scanner.WriteLog("- Rescan Node(s) : " + run.Opt.RescanNode);
      scanner.WriteLog("- Rescan Amount  : " + run.Opt.RescanAmount);
      scanner.WriteLog("+ Performing specific mail rescan");
    }
    // The same call does the normal scan, then with an empty echo name. The amount stays text
    // because forms such as "=5" are allowed.
    scanner.ScanEchoMail(run.Opt.RescanEcho, run.Opt.RescanNode, run.Opt.RescanAmount);
    scanner.WriteLog("+ Confs scanned: " + std::to_string(scanner.ConfsScanned) +
                     "  Msgs scanned: " + std::to_string(scanner.MsgsScanned) +
                     " Msgs Packed: " + std::to_string(scanner.MsgsPacked));
    if (scanner.RescansRefused > 0)
      scanner.WriteLog("+ Total conferences skipped for rescan : " + std::to_string(scanner.RescansRefused) + " ");
    // Polls are queued before the result is worked out, so bundles made ahead of a failed echo
    // walk still get theirs.
    QueuePolls(run);
    // Echoes behind an unreadable record were not scanned: the command failed.
    return !scanner.EchoWalkFailed;
  });
}

bool RunPassthru(TMailRun& run) {
  if (!EnsureHostContext()) return false;
  TmyEchoScanner scanner(0, run.Cfg, run.Opt.WindowMode);
  return Framed(scanner, "PASSTHRU/PRETOSS SCAN ", [&] {
    scanner.Verbosity = run.Opt.Verbose;
    ApplyLimits(run, scanner);
    const std::string outPath = run.Cfg.EchoOutPath.str();
    const int32_t minFree = run.Cfg.ExportMinDisk;
    // Too little space ends the body early: neither log is scanned and no polls are queued, but
    // the command still counts as done. Only a missing host context makes PASSTHRU return false.
    if (!EnoughDiskSpace(minFree, outPath)) {
      scanner.WriteLog("WARNING: LOW ON DISK SPACE. CAN NOT CONTINUE WITH EXPORT");
      scanner.WriteLog("WARNING: Destination Path: " + outPath.substr(0, 77));
      scanner.WriteLog("WARNING: Mininum Disk Space: " + std::to_string(minFree));
      return true;
    }
    // Set here and not in RunScan; it has to be in place before the two log scans below.
    scanner.PassthruCleanup = true;
    scanner.CompressAfterScan = run.Opt.Compress;
    scanner.ExactCount = run.Opt.CountPass;
    // Both logs go through one scanner, the pre-toss log first, and a single poll pass afterwards
    // covers the bundles of both.
    scanner.ScanPassthruLog("$PRETOSS.LOG", run.Cfg.PreTossPath.str());
    scanner.ScanPassthruLog("$PASSTHR.LOG", run.Cfg.PassThruPath.str());
    QueuePolls(run);
    return true;
  });
}

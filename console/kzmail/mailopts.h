// mailopts: the command line of kzmail: which commands run and the switches
// that become settings of the tosser and the scanners. Every argument is
// compared upper-cased (cmdlib), so "toss" is TOSS and "-nd" is /ND.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One run's settings, filled from the command line before any command runs.
// -1 in a number means "keep what the configuration says".
struct TMailSettings {
  bool Toss = false;
  bool Scan = false;
  bool PassThru = false;
  bool PktTrace = false;        // /PKTLOG
  bool AllowUnsecured = false;  // /US
  int32_t WindowMode = 0;       // /SR: -2 shows the archivers' output
  int32_t Verbose = 0;          // /V [level]
  int32_t KillAgeDays = -1;     // /KO days
  bool ScanAll = false;         // /ALL
  bool NoImport = false;        // /NA
  bool Compress = true;         // /NC clears
  bool CountPass = true;        // /ST clears
  bool SkipDupes = true;        // /ND clears: dupe checking only on request
  int32_t PktBufSize = -1;      // /SIZE pkt msg
  int32_t MsgBufSize = -1;
  std::string RescanEcho;       // /R or /FR, with SCAN only
  std::string RescanNode;
  std::string RescanAmount = "-1";
  bool ForceRescan = false;     // /FR
  bool HasEchoList = false;     // /EL tag ...
  std::string EchoList;
  std::string Error;            // why a switch's value is refused; the run does nothing
};

// True when the usage text is wanted: no arguments, or a first argument of
// "/?", "/H" or "?" exactly as typed (so "/h" is no request), or the Linux
// forms "--help", "-?" and "-H".
bool MailUsageRequested();

// Reads the switches from the parameter list recorded by CmdLineInit. The
// rescan's node is an address mask read strictly ("2:280/*"); one that is
// none sets Error.
TMailSettings ParseMailSettings();

// The usage text, one entry a line.
std::vector<std::string> MailUsageLines();

// A whole argument as a number: optional sign and decimal digits within 32
// bits; nullopt for anything else (so a following keyword gives the default).
std::optional<int32_t> ParamNumber(const std::string& text);

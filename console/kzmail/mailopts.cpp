/*
 * Turns the argument list into one TMailSettings: each switch is looked up by keyword, and its
 * values are the arguments right behind it. Numbers go through ParamNumber, so a value that is no
 * number leaves a default in place. An unknown switch or a bad rescan mask is reported through
 * Error, which KzMailMain tests before it loads the configuration or logs in.
 */
#include "console/kzmail/mailopts.h"

#include <cerrno>
#include <cstdlib>

#include "common/cmdlib.h"
#include "common/ftnaddr.h"

namespace {

// Position of a keyword among the arguments, 0 when absent.
int Find(const char* keyword) {
  uint8_t index = 0;
  // Arguments count from 1, which leaves 0 free to mean absent and lets callers test the result as
  // a condition.
  return FindParam(keyword, 0, index) ? index : 0;
}

}  // namespace

// The form is checked by hand because strtoll alone would accept leading blanks and stop quietly
// at trailing text. "+5" gives 5; "12x", "-" and "" give nullopt.
std::optional<int32_t> ParamNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // errno, cleared above, catches what overflows 64 bits; the range test catches the rest, such as
  // 3000000000.
  if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

bool MailUsageRequested() {
  if (CmdParamCount() == 0) return true;
  // Only the first argument is compared, so "TOSS /?" is no request.
  const std::string first = CmdParamStr(1);
  return first == "/?" || first == "/H" || first == "?" || first == "--help" || first == "-?" || first == "-H";
}

TMailSettings ParseMailSettings() {
  TMailSettings s;
  s.Error = UnknownSwitchProblem({{"/PKTLOG"}, {"/US"}, {"/SR"}, {"/V"}, {"/KO"}, {"/ALL"}, {"/NA"}, {"/NC"},
                                  {"/ST"}, {"/ND"}, {"/SIZE"}, {"/R"}, {"/FR"}, {"/EL"}, {"/?"}, {"/H"},
                                  {"--HELP"}});
  // Nothing further is read, so every other setting keeps its default.
  if (!s.Error.empty()) return s;
  auto value = [](int at, int offset) { return CmdParamStr(at + offset); };
  s.Toss = Find("TOSS") > 0;
  s.Scan = Find("SCAN") > 0;
  s.PassThru = Find("PASSTHRU") > 0;
  s.PktTrace = Find("/PKTLOG") > 0;
  s.AllowUnsecured = Find("/US") > 0;
  if (Find("/SR") > 0) s.WindowMode = -2;
  if (int at = Find("/V")) {
    // "/V 2" gives 2; "/V TOSS" gives 1, as the keyword is no number.
    s.Verbose = ParamNumber(value(at, 1)).value_or(1);
  }
  if (int at = Find("/KO")) {
    if (auto days = ParamNumber(value(at, 1))) s.KillAgeDays = *days;
  }
  s.ScanAll = Find("/ALL") > 0;
  s.NoImport = Find("/NA") > 0;
  if (Find("/NC") > 0) s.Compress = false;
  if (Find("/ST") > 0) s.CountPass = false;
  if (Find("/ND") > 0) s.SkipDupes = false;
  // The two numbers are taken independently: "/SIZE 64 x" sets only the packet size, while "/SIZE
  // 64 0" ends with both at 0.
  if (int at = Find("/SIZE")) {
    if (auto pkt = ParamNumber(value(at, 1))) s.PktBufSize = *pkt;
    if (auto msg = ParamNumber(value(at, 2))) s.MsgBufSize = *msg;
    // A message buffer of 0 leaves the reader no room for a packet buffer of its own.
    if (s.MsgBufSize == 0) s.PktBufSize = 0;
  }
  if (s.Scan) {
    // /FR is read after /R, so its values win when both are given.
    for (const char* sw : {"/R", "/FR"}) {
      if (int at = Find(sw)) {
        // All three texts are replaced together, so the amount's default "-1" survives only when
        // neither switch is given.
        s.RescanEcho = value(at, 1);
        s.RescanNode = value(at, 2);
        s.RescanAmount = value(at, 3);
        if (sw[1] == 'F') s.ForceRescan = true;
      }
    }
    // A node text that is no mask would rescan for nobody, or for others.
    if (!s.RescanNode.empty()) {
      // An empty node is not checked. The message names /FR whenever that switch was found, since
      // its values are then the ones in force.
      if (const std::string why = FtnAddrProblem(s.RescanNode, TAddrForm::Mask); !why.empty())
        s.Error = (s.ForceRescan ? "/FR " : "/R ") + why;
    }
  }
  if (int at = Find("/EL")) {
    // Set apart from the text, so that /EL without tags still differs from no /EL.
    s.HasEchoList = true;
    JoinParamsFrom(static_cast<uint8_t>(at + 1), s.EchoList);
  }
  return s;
}

std::vector<std::string> MailUsageLines() {
  return {
      "KZMAIL [commands] [options]",
      "Commands:",
      "  TOSS                Toss Packets/Bundles",
      "  SCAN                Scan for new mail",
      "  PASSTHRU            Check Passthru/Pretoss Directory",
      "Options:",
      "  /R echo addr amt    Rescan last amt in Echo for addr spec",
      "  /FR echo addr amt   Same as /R but it is a FORCE rescan. The echo",
      "                      rescan option is ignored.                    ",
      "Options (mostly used for internal testing):",
      "  /EL <echo tags>     scan only the echo tags provided",
      "  /US                 Allow unsecured mail to toss",
      "  /ALL                Scan entire Conference (start at first msg)",
      "  /SR                 Show Archiver Process",
      "  /NC                 Do not compress exported mail.",
      "  /ND                 Do dupe checking in echos.",
      "  /KO days]           Set Kill Mail Age. Days = 0 skips mail age check",
      "  /SIZE pkt msg       Set max buffer size of pkt and message",
      "  /V [level]          Verbose logging [level 2 is very verbose]",
      "  /NA                 Do not import into Brakken. For Testing Only.",
      "  /PKTLOG             Export Detail Log information",
  };
}

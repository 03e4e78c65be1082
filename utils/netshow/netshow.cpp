// netshow: lists the netmail queue KZOBNET.DAT, whole or the entries bound for
// the address specs given; it changes nothing. Run in the installation root.
#include <string>

#include "common/cmdlib.h"
#include "common/fiolib.h"
#include "common/strlib.h"
#include "utils/queview.h"

namespace {

void Usage() {
  Say("syntax: NetShow [addressSec]");
  Say();
  Say("options");
  Say();
  Say("[spec]                  -  Show only those entries with address specs");
}

void Help() {
  Usage();
  Say();
  Say("Run in the installation root (the queue is ROOT/SYSTEM/KZOBNET.DAT). Several");
  Say("specs list the entries that match any of them (\"1:* 2:*\").");
  Say("Exit codes: 0 listed, 1 usage or no configuration, 2 a spec is blank or no mask,");
  Say("3 the queue cannot be opened.");
}

// Builds one queue line in fixed-width columns that stand under the header main prints. InHost
// shows as W and its absence as F, and a date half of 0 gives sixteen dashes in place of the
// stamp.
std::string Row(const TNetQueRec& r) {
  std::string s = NumIn(r.Line, 4) + " " + NumIn(r.Status, 2) + " " + NumIn(r.MsgNum, 5);
  s += r.InHost ? "W " : "F ";
  s += NetFlagMask(r.Flags) + "  ";
  s += StampDateHalf(r.SentDate) == 0 ? std::string(16, '-') : LongStampText(r.SentDate);
  s += " " + LeftIn(AddrToStr(r.Orig), 13) + " " + LeftIn(AddrToStr(r.Dest), 13) + " ";
  // A zone of 0 stands for no route, so the last column is left out.
  if (r.RouteTo.zone != 0) s += AddrToStr(r.RouteTo);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  Say(std::string("NetShow v") + kViewVersion);
  Say();
  uint8_t at = 0;
  // With --help the exit code is kViewDone, while the short usage text for /? ends with 1.
  if (HelpRequested(false) && CmdParamStr(1) == "--help") {
    Help();
    return kViewDone;
  }
  if (FindParam("/?", 0, at)) {
    Usage();
    return 1;
  }
  if (const std::string problem = UnknownSwitchProblem({{"/?"}, {"--HELP"}}); !problem.empty()) {
    Say("! " + problem);
    Say();
    Usage();
    return 1;
  }

  TKZConfig cfg;
  std::string cfgPath, why;
  if (!LoadViewerConfig(cfg, &cfgPath, &why)) {
    Say("No Configuration File Found: " + cfgPath + " (" + why + ")");
    Say("Run NETSHOW in the installation's root directory; kzinit makes a configuration.");
    return kViewNoConfig;
  }

  std::string specs;
  // A spec that is no address mask would quietly list nothing; a blank one all.
  if (!SpecOfParams(1, {}, specs)) return kViewUsage;
  specs = StrUpCase(specs);

  plat::File f;
  if (int rc = kViewDone; !OpenViewerQueue(f, SystemDir() + kNetQueueFile, rc)) return rc;
  bool header = false;
  uint32_t readError = 0;
  ForEachQueEntry<TNetQueRec>(
      f,
      [&](uint64_t, TNetQueRec& r) {
        // Without specs each entry passes. The destination alone is compared: an entry for 2:200/2
        // routed through 2:200/0 is listed for the spec 2:200/2 but not for 2:200/0.
        if (!specs.empty() && !AddrInMaskList(AddrToStr(r.Dest), specs)) return true;
        // The header waits for the first matching row, so a listing without a match prints none.
        if (!header) {
          Say("Node St  msg#T Flags    Date Sent        From          To           (Route)");
          Say(std::string(75, '-'));
          header = true;
        }
        Say(Row(r));
        return true;
      },
      [&](uint64_t, uint32_t code) {
        // A read error ends the walk; its code is kept so that the message follows the rows and
        // the closing of the file.
        readError = code;
        return false;
      });
  CloseLockedFile(f, true);
  if (readError != 0) {
    Say("! I/O ERROR " + std::to_string(readError) + " Reading " + SystemDir() + kNetQueueFile);
    return kViewFailed;
  }
  return kViewDone;
}

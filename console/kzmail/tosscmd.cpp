// kzmail TOSS: inbound bundles, then the loose packets and held echomail of
// the echo inbound, tossed into the host.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "console/kzmail/maillog.h"
#include "console/kzmail/mailprocs.h"
#include "console/kzmail/mailrun.h"
#include "ftn/pktlib.h"

namespace {

constexpr const char* kTitle = "MAIL ECHO TOSSER ";
constexpr int32_t kTossTextBufSize = 64 * 1024;
// Two text pieces a refill: a larger buffer saves no measurable time and is
// resident for the whole run.
constexpr int32_t kTossReadBufSize = 128 * 1024;

void ApplySettings(const TMailRun& run, TmyTossPacket& tosser) {
  const TMailSettings& o = run.Opt;
  tosser.DetailLog = o.Verbose > 0;
  // Without /SIZE the packet is read through a sliding buffer (which needs a
  // text buffer: longer texts come in pieces that the tosser joins), so memory
  // stays the same whatever the packet's size.
  const bool sized = o.PktBufSize >= 0 || o.MsgBufSize >= 0;
  tosser.PktBufSize = sized ? std::max(o.PktBufSize, 0) : kTossReadBufSize;
  tosser.MsgBufSize = sized ? std::max(o.MsgBufSize, 0) : kTossTextBufSize;
  if (o.SkipDupes) {
    tosser.MaxDupes = 0;
    tosser.DupeChecks = 0;
  }
  if (o.AllowUnsecured) {
    tosser.NodeBookOnly = false;
    tosser.OwnDestOnly = false;
    tosser.CheckPktPassword = false;
  }
  if (o.KillAgeDays >= 0) tosser.OldMailDays = static_cast<uint16_t>(o.KillAgeDays);
  tosser.Task = 0;
  // The request handler's own settings, and nothing left from an earlier run.
  tosser.SemaphorePath = run.Cfg.SemaphorePath.str();
  tosser.NewEchoDupeChecks = run.Cfg.DupeSwitches;
  tosser.RequestName.clear();
  tosser.HostAddrText.clear();
  tosser.InSession = false;
  tosser.TestOnly = o.NoImport;
}

// False when a packet or a bundle stays in the inbound unfinished (or the
// unpack folder was refused): the run did not do all it found, and whoever
// started it should know (and run it again, or mend the folder).
bool TossAll(TmyTossPacket& tosser) {
  tosser.TossBundles(true, true);
  try {
    tosser.TossPktDir(tosser.EchoInPath, "*.PKT", true);
  } catch (const std::exception& e) {
    // The packet stays where it is for the next run; the held echomail still goes.
    tosser.WriteLog("! TossPktDir Exception Error");
    tosser.WriteLog("! Last Packet: " + tosser.CurrentPacket);
    tosser.WriteError(std::string("! ") + e.what());
  }
  tosser.TossPktDir(tosser.EchoInPath, "*.EMP", true);
  // Areafix and filefix requests that came in as netmail get their replies.
  if (tosser.NetmailPosted) {
    tosser.CreateRequestReports();
    tosser.ProcessDelayedXmp();
  }
  bool done = true;
  if (tosser.BundlesLeft > 0 || tosser.UnpackFolderRefused) {
    tosser.WriteError("! " + std::to_string(tosser.BundlesLeft) +
                      " bundle(s) left in the inbound not unpacked (see above); they wait for the next run");
    done = false;
  }
  if (tosser.PacketsLeft == 0) return done;
  tosser.WriteError("! " + std::to_string(tosser.PacketsLeft) +
                    " packet(s) left in the inbound unfinished; they wait for the next run");
  return false;
}

}  // namespace

bool RunToss(TMailRun& run) {
  TmyTossPacket tosser(run);
  bool done = true;
  RunBetweenBanners(tosser, kTitle, [&] {
    ApplySettings(run, tosser);
    done = TossAll(tosser);
    run.NetmailKept += tosser.NetmailKept;
    if (tosser.NetmailKept > 0)
      tosser.WriteLog("! " + std::to_string(tosser.NetmailKept) +
                      " netmail message(s) kept for the operator: no netmail conference is defined");
  });
  return done;
}

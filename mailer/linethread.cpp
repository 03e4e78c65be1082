#include "mailer/linethread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "common/aptimer.h"
#include "common/datelib.h"
#include "common/execlib.h"
#include "common/kzcidapi.h"
#include "common/kzfaxapi.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/qoserror.h"
#include "common/semalib.h"
#include "common/strlib.h"
#include "ftn/kzquelib.h"
#include "ftn/polllib.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvsite.h"
#include "hostclient/qosrvdata.h"
#include "mailer/apcom.h"
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/frontapi.h"
#include "mailer/lineevents.h"
#include "mailer/linemark.h"
#include "mailer/linelog.h"
#include "mailer/lineport.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/modemlib.h"
#include "mailer/outfuncs.h"
#include "mailer/rcvdemsi.h"
#include "mailer/sessdir.h"
#include "mailer/sessout.h"
#include "mailer/tossnet.h"
#include "platform/clock.h"
#include "platform/lasterror.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kErrTimeout = 2923;
constexpr uint16_t kErrAborted = 2926;

std::mutex gHooksLock;
TLineThreadHooks gHooks;

TLineThreadHooks Hooks() {
  std::lock_guard<std::mutex> g(gHooksLock);
  return gHooks;
}

void Log(TNodeRec& rec, uint32_t colour, const std::string& text) {
  if (rec.LineSink != nullptr) rec.LineSink->LogLine(kLogWindowAndFile, colour, text);
}

void Status(TNodeRec& rec, const std::string& text) {
  if (rec.LineSink != nullptr) rec.LineSink->StatusText(0, text);
  UCS(rec.LineNo >= 1 && rec.LineNo <= kMaxLines ? rec.LineNo : 0, 3, text);
}

void Activity(TNodeRec& rec, const std::string& text) {
  if (rec.LineNo >= 1 && rec.LineNo <= kMaxLines) UCS(rec.LineNo, 4, text);
}

void Sema(TNodeRec& rec, uint16_t task, const std::string& name) {
  const std::string dir = rec.Cfg.SemaphorePath.str();
  if (!WriteSemaphore(dir, task, name)) Log(rec, kColRed, "! Cannot write " + SemaphoreFileName(dir, task, name));
}

int PortFd(TNodeRec& rec) {
  return rec.Port != nullptr && rec.Port->Device ? rec.Port->Device->Descriptor() : -1;
}

double Now() { return static_cast<double>(plat::UnixNow()); }

uint16_t PortError(TNodeRec& rec) { return rec.Port == nullptr ? 0 : static_cast<uint16_t>(PortStatusOf(rec.Port) % 10000); }

void SendCmd(TNodeRec& rec, const std::string& cmd) {
  if (rec.Port != nullptr) SendModemString(rec.Port, cmd);
}

bool WaitOk(TNodeRec& rec, int secs) { return rec.Port != nullptr && WaitForPortString(rec.Port, "OK", secs, false); }

// The modem's OK to a reset or init command; a ring that comes meanwhile is
// noted, so that the call is not lost while the line resets.
bool WaitOkNoting(TNodeRec& rec, int secs, bool& ring) {
  return rec.Port != nullptr && WaitForPortString(rec.Port, "OK", secs, false, rec.Modem.RingText, ring);
}

void Hangup(TNodeRec& rec) {
  if (rec.Port != nullptr) PortHangup(rec.Port);
}

void ReleasePoll(TNodeRec& rec) {
  if (rec.PollHeld && !ReleasePollEntry(rec.PollHeld, rec.PollEntry))
    Log(rec, kColRed, "! Cannot release the poll entry of " + rec.PollAddress);
}

void Update(TNodeRec& rec) {
  if (rec.PollHeld && !PollUpdateEntry(rec.PollEntry))
    Log(rec, kColRed, "! Cannot update the poll entry of " + rec.PollAddress);
}

std::string AddrText(const TFtnAddr& a) {
  std::string s = std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
  if (a.point != 0) s += "." + std::to_string(a.point);
  return s;
}

void LineSleepMs(TNodeRec& rec, uint32_t ms) { rec.LineSleep(ms); }

}  // namespace

// The call answers 1 or 0; why it refused is the thread's last error.
void AllocateLineNode(TNodeRec& rec) {
  if (AllocateNode(rec.HostNode, 32, "OPEN")) return;
  const uint32_t status = plat::GetLastError();
  if (status == 0x20000003)
    Log(rec, kColRed, "Invalid Node Number");
  else if (status == 0x20000016)
    Log(rec, kColRed, "Node Already in Use");
  else if (status == 0x20000024)
    Log(rec, kColRed, "No Nodes Available to Login");
  else
    Log(rec, kColRed, "AllocateNode: " + HostErrorText(status));
}

namespace {

// ---- the states ---------------------------------------------------------------

void Reinit(TNodeRec& rec, TLineThreadVars& v) {
  const TKZConfig& c = rec.Cfg;
  rec.ReleasedByOperator = false;
  std::error_code ec;
  fs::remove(fs::path(c.SemaphorePath.str().empty() ? "." : c.SemaphorePath.str()) /
                 ("%NETBUSY." + std::to_string(rec.HostNode)),
             ec);
  if (!rec.QuietInit) {
    rec.StateTime = Now();
    if (rec.NeedLogSeparator) {
      if (rec.LineSink != nullptr) rec.LineSink->Separator();
      rec.NeedLogSeparator = false;
    }
  }
  rec.AbortRequest = false;
  rec.LineBusy = rec.HostSession = rec.Dialing = false;
  rec.HostUserName.clear();
  ResetOwnAddress(rec);
  ClearSessionData(rec);
  uint8_t types = c.HandshakeMethods;
  SetSessionTypes(rec, types);
  FillModemStrings(rec);
  Status(rec, "Resetting/Initializing modem");
  Activity(rec, "");
  SetHostNodeStatus(rec, false, 0, "KZ: Initializing Modem");
  if (rec.Port != nullptr) {
    rec.Port->AbortRequest.store(0);
    PurgePort(rec.Port);
    PortHangup(rec.Port);
  }
  LineSleepMs(rec, 250);
  if (c.AlwaysReopenPort || rec.ReopenPort || rec.Port == nullptr) {
    rec.ReopenPort = false;
    Log(rec, kColAqua, "Reopening port....");
    if (rec.Port != nullptr) PurgePort(rec.Port);
    LineSleepMs(rec, 200);
    CloseNodePort(rec);
    if (!OpenNodePort(rec)) {
      v.ThreadEnd = true;
      return;
    }
    if (rec.ShowPortInfo) WrtPortProperties(rec);
  }
  bool ringWhileReset = false;
  const std::string reset = c.ModemReset.str();
  if (!reset.empty()) {
    bool ok = false;
    for (int attempt = 1; attempt <= 5 && !ok && !rec.Stopping(); ++attempt) {
      if (!(attempt == 1 && rec.QuietInit)) Log(rec, kColAqua, "Resetting modem....");
      if (attempt >= 3) {
        CloseNodePort(rec);
        if (!OpenNodePort(rec)) break;
      }
      Hangup(rec);
      if (rec.Port != nullptr) PurgePort(rec.Port);
      LineSleepMs(rec, 200);
      if (rec.Port == nullptr || !SendModemString(rec.Port, reset))
        Log(rec, kColRed, "Send Reset Error: " + std::to_string(PortError(rec)));
      LineSleepMs(rec, 300);
      ok = WaitOkNoting(rec, 5, ringWhileReset);
    }
    if (!ok) {
      SetHostNodeStatus(rec, false, 0, "KZ: Modem Failure/Node Down");
      Log(rec, kColRed, "Failure to reset modem...");
      Status(rec, "Failure to reset modem...");
      rec.State = nsModemFailure;
      v.SkipAbortTest = true;
      return;
    }
  }
  const std::string init = c.ModemInit.str();
  if (!init.empty()) {
    bool ok = false;
    for (int attempt = 1; attempt <= 5 && !ok && !rec.Stopping(); ++attempt) {
      if (!(attempt == 1 && rec.QuietInit)) Log(rec, kColAqua, "Initializing modem....");
      LineSleepMs(rec, 100);
      SendCmd(rec, init);
      LineSleepMs(rec, 250);
      ok = WaitOkNoting(rec, 5, ringWhileReset);
    }
    if (!ok) {
      Log(rec, kColRed, "Failure to Initialize modem...");
      Status(rec, "Failure to Initialize modem...");
    }
  }
  if (rec.Port != nullptr) PurgePort(rec.Port);
  NewTimerSecs(rec.PollTimer, c.PollQueueSecs);
  NewTimerSecs(rec.IdleCheckTimer, c.SemaphoreSecs);
  NewTimerSecs(rec.ReinitTimer, c.ReinitSecs);
  rec.OwnAddress = c.MainAddr;
  rec.OwnFtnAddr = c.MainAddr.address;
  rec.OwnAddressText = AddrText(c.MainAddr.address);
  ReleasePoll(rec);
  rec.PollHeld = false;
  rec.PollSendMail = true;
  rec.SessionSentMail = false;
  rec.SessionLeftFiles.clear();
  rec.XferList = nullptr;
  rec.ReceivedBundle = rec.ReceivedTic = rec.ReceivedOther = false;
  rec.ReceivedRequests.clear();
  v.RingCount = 0;
  v.CallerIdShown = false;
  rec.CallerId.clear();
  v.Interval = 1000;
  if (ringWhileReset && c.AnswerMode != 2) {
    // The caller rings on: this was the first ring of the burst.
    Log(rec, kColAqua, "Ring Detected while the modem was reset");
    v.RingCount = 1;
    NewTimerSecs(rec.RingTimer, c.RingWindowSecs);
    v.Interval = 100;
  }
  rec.State = v.FirstPass ? nsSelectEvents : nsEnterWait;
  v.FirstPass = false;
  if (rec.SessionNetmailForwarded) {
    rec.SessionNetmailForwarded = false;
    Sema(rec, 0, "NET");
  }
  if (rec.MakeBusyRequest) {
    rec.MakeBusyRequest = false;
    if (rec.Port != nullptr && !c.ModemOffHook.str().empty()) {
      SendCmd(rec, c.ModemOffHook.str());
      WaitOk(rec, 5);
      Log(rec, kColAqua, "Modem Off Hook (Busy)");
    }
  }
}

void EnterWait(TNodeRec& rec, TLineThreadVars& v) {
  if (v.HostContext) SetNodeStatus(1);
  SetHostNodeStatus(rec, false, 1, "KZ: Waiting For Call");
  const std::string idle = IdleStatusText(rec.NoAnswer, rec.MailerOnly);
  if (!rec.QuietInit) Log(rec, kColYellow, idle);
  Status(rec, idle);
  Activity(rec, "");
  rec.State = nsWaiting;
  NewTimerSecs(rec.ReinitTimer, rec.Cfg.ReinitSecs);
  rec.QuietInit = false;
}

// A file as it is now: a host file through the host's file interface.
TFileLook LookAt(const std::string& path) {
  TFileLook l;
  if (IsHostPath(path)) {
    THostFile f{};
    if (!HostFileOpen(path, kGenericRead, kFileShareRead, f, kOpenExisting)) return l;
    const int64_t n = HostFileSize(f);
    uint64_t ft = 0;
    l.Readable = n >= 0 && HostFileGetTime(f, ft);
    l.Size = n < 0 ? 0 : static_cast<uint64_t>(n);
    l.MTimeNs = static_cast<int64_t>(ft);
    HostFileClose(f);
    return l;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return l;
  l.Size = static_cast<uint64_t>(st.st_size);
  l.MTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    l.Readable = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  return l;
}

// What is queued for the remote as a call of this poll would take it, each
// entry and work file (requests, file lists, reports named for its addresses)
// by what it is, sorted; with no remote, everything queued.
std::vector<std::string> QueuedFor(const TNodeRec& rec, const std::string& remoteList, bool sendMail) {
  std::vector<std::string> out = QueuedMailIds(remoteList, sendMail);
  std::vector<std::string> bases;
  for (const std::string& a : StrSplitWords(remoteList)) bases.push_back(StrUpCase(AddrHexBase(a)));
  const std::string work = rec.Cfg.WorkPath.str();
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(work.empty() ? "." : work, ec)) {
    const std::string up = StrUpCase(d.path().filename().string());
    if (!remoteList.empty() &&
        !std::any_of(bases.begin(), bases.end(), [&](const std::string& b) { return !b.empty() && up.rfind(b, 0) == 0; }))
      continue;
    const TFileLook l = LookAt(d.path().string());
    out.push_back("W " + up + " " + std::to_string(l.Size) + " " + std::to_string(l.MTimeNs));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file a call left that no call can send now: one the transfer found
// missing or locked (and still is), unreadable or too large, one the remote
// refused, or one held back behind such files. A file whose transfer broke
// off can go.
bool CannotGoNow(const TLeftFile& f) {
  // One found missing or locked that can be read by now (it came back while
  // the call went on) can go.
  if (f.Status == fsMissing || f.Status == fsLocked) return f.HeldBack || !LookAt(f.Path).Readable;
  return f.HeldBack || f.Status == fsUnreadable || f.Status == fsTooLarge || f.Status == fsSkipped;
}

const char* LeftWord(const TLeftFile& f) {
  if (f.HeldBack) return "held back";
  switch (f.Status) {
    case fsMissing: return "missing";
    case fsLocked: return "locked";
    case fsSkipped: return "refused by the remote";
    case fsTooLarge: return "too large (more than 4 GiB)";
    case fsUnreadable: return "cannot be read";
    case fsFailed: return "failed in the transfer";
    case fsAborted: return "aborted";
    default: return "not sent";
  }
}

// A file a call left although nothing failed: found missing, locked or
// unreadable at its turn (even one back by the call's end), too large,
// refused by the remote, or held back behind such a file.
bool LeftWithoutFailure(const TLeftFile& f) {
  return f.HeldBack || f.Status == fsMissing || f.Status == fsLocked || f.Status == fsUnreadable ||
         f.Status == fsTooLarge || f.Status == fsSkipped;
}

// What a call that left files can do about them: nothing now (it waits).
bool LeftOnlyWhatCannotGo(const TNodeRec& rec) {
  const std::vector<TLeftFile>& left = rec.SessionLeftFiles;
  return !left.empty() && std::all_of(left.begin(), left.end(), CannotGoNow);
}

}  // namespace

namespace {

// Our own side asked the line to end what runs: a stop or restart of the
// lines, the operator's reset, Make Busy or hang-up, or a transfer's cancel.
// Every one of them stays raised until the line re-initialises, so it is
// still seen when the call has returned.
bool EndedByUs(const TNodeRec& rec) {
  if (rec.Stopping() || rec.AbortRequest.load() || rec.HangupRequest.load()) return true;
  return rec.Port != nullptr && rec.Port->AbortRequest.load() != 0;
}

TCallEnd CallEndOfSession(const TNodeRec& rec, int32_t r) {
  // Only a called system that proved itself counts for the poll.
  if (r != 1 || !rec.RemoteProven || rec.PasswordFailed) return TCallEnd::Failed;
  const std::vector<TLeftFile>& left = rec.SessionLeftFiles;
  // Queued mail kept back (a file, or a netmail whose attach is missing) was
  // not delivered, whatever else went.
  const bool kept = std::any_of(left.begin(), left.end(), [](const TLeftFile& f) { return !f.SessionOnly; });
  // Everything on the list went, or was missing or refused at its turn.
  const bool listWent = !rec.HadOutbound || rec.SessionSentMail;
  if (listWent && !kept) return TCallEnd::Delivered;
  if ((listWent || rec.SessionFailure.empty()) && !left.empty() &&
      std::all_of(left.begin(), left.end(), LeftWithoutFailure))
    return TCallEnd::LeftOnly;
  return TCallEnd::Failed;
}

}  // namespace

TCallEnd CallEndOf(const TNodeRec& rec, int32_t r) {
  const TCallEnd end = CallEndOfSession(rec, r);
  // What went before our stop is settled as delivered by the session; a
  // refused password is the remote's answer, whoever ended the call after it.
  if (end != TCallEnd::Failed || r == -3 || rec.PasswordFailed) return end;
  return EndedByUs(rec) ? TCallEnd::Stopped : end;
}

void NoteQueuedAtCall(TNodeRec& rec) { rec.QueuedAtCall = QueuedFor(rec, "", true); }

std::vector<TQueuedMail> MailQueuedDuringCall(const TNodeRec& rec, const std::string& remoteList, bool sendMail) {
  if (StrTrimBoth(remoteList).empty()) return {};
  std::vector<TQueuedMail> came = QueuedMail(remoteList, sendMail);
  std::erase_if(came, [&](const TQueuedMail& m) {
    return std::binary_search(rec.QueuedAtCall.begin(), rec.QueuedAtCall.end(), m.Id);
  });
  return came;
}

namespace {

// The systems of MAIL, each once.
std::string SystemsOf(const std::vector<TQueuedMail>& mail) {
  std::vector<TFtnAddr> seen;
  std::string text;
  for (const TQueuedMail& m : mail) {
    if (std::any_of(seen.begin(), seen.end(), [&](const TFtnAddr& a) { return SameAddr(a, m.PollAddr); })) continue;
    seen.push_back(m.PollAddr);
    text += (text.empty() ? "" : ", ") + AddrText(m.PollAddr);
  }
  return text;
}

// Through the session's log: an answering session settles its caller's polls itself.
void SayPollsStay(TNodeRec& rec, const std::vector<TQueuedMail>& came) {
  rec.Status("Mail for " + SystemsOf(came) + " was queued during the call: its polls stay",
             static_cast<int32_t>(kColYellow));
}

}  // namespace

void EndRemotePolls(TNodeRec& rec, const std::string& remoteList, const TPollQueRec* called) {
  if (StrTrimBoth(remoteList).empty()) return;
  const bool ended = PollKillNodes(remoteList) || called != nullptr;
  // Mail queued since the look that found none came when the call it asked
  // for met a poll that has now ended. Looked for once every poll of the
  // remote has ended, so mail queued from here on gets its poll the ordinary
  // way. Where no poll ended, only mail that asks for a call of its own was
  // kept from one.
  std::vector<TQueuedMail> came = MailQueuedDuringCall(rec, remoteList, called != nullptr && rec.PollSendMail);
  if (!ended) std::erase_if(came, [](const TQueuedMail& m) { return !m.Crash; });
  if (came.empty()) return;
  // One poll per system: the one this call had, with what the new mail asks
  // for (a caller's mail: each system as the queue scanner polls it).
  struct TAgain {
    TFtnAddr Addr;
    int16_t Line;
    bool MailWaiting, Immed, Priority, ServeFirst;
  };
  std::vector<TAgain> again;
  for (const TQueuedMail& m : came) {
    const TFtnAddr addr = called != nullptr ? called->Addr : m.PollAddr;
    auto it = std::find_if(again.begin(), again.end(), [&](const TAgain& a) { return SameAddr(a.Addr, addr); });
    if (it == again.end()) {
      if (called != nullptr)
        again.push_back({addr, called->QueuedLine, called->MailWaiting != 0, (called->Flags & kPollImmed) != 0,
                         (called->Flags & kPollPriority) != 0, (called->Flags & kPollServeFirst) != 0});
      else
        again.push_back({addr, m.Line, false, false, false, false});
      it = std::prev(again.end());
    }
    it->Immed = it->Immed || m.Immed;
    it->Priority = it->Priority || m.Crash;
  }
  for (const TAgain& a : again) {
    const std::string why =
        PollQueueSystem(rec.Cfg, a.Line, a.Addr, a.MailWaiting, a.Immed, a.Priority, a.ServeFirst);
    if (why.empty())
      rec.Status("Mail for " + AddrText(a.Addr) + " was queued during the call: it is polled again",
                 static_cast<int32_t>(kColYellow));
    else
      rec.Error("! Mail for " + AddrText(a.Addr) + " was queued during the call, but no poll could be queued: " + why);
  }
}

void SettleCallerPolls(TNodeRec& rec, const std::string& remoteList) {
  // Mail for the caller queued while its call ran, after our list was made:
  // its own poll, or the one it met, carries it.
  const std::vector<TQueuedMail> came = MailQueuedDuringCall(rec, remoteList, false);
  if (came.empty())
    EndRemotePolls(rec, remoteList, nullptr);
  else
    SayPollsStay(rec, came);
}

namespace {

// After a call of the held poll that ended well but left only what no call
// can send now, the poll waits (said once) instead of calling again at every
// poll tick. Not at a limit: the next look ends the poll then.
void WaitWhenNothingCanGo(TNodeRec& rec, const TPollQueRec& e) {
  // A file back by the call's end goes at the next tick, without a wait.
  if (!LeftOnlyWhatCannotGo(rec)) return;
  if (e.Cycle58 >= rec.MaxBusy || e.Cycle60 >= rec.MaxNoConnect || e.Cycle64 >= rec.MaxSessionErrors) return;
  TPollWait w;
  w.EntryId = e.EntryId;
  w.Addr = e.Addr;
  w.RemoteList = rec.RemoteAddrList;
  w.SendMail = rec.PollSendMail;
  std::string what;
  for (const TLeftFile& f : rec.SessionLeftFiles) {
    what += (what.empty() ? "" : ", ") + f.Path + " " + LeftWord(f);
    if (f.HeldBack) continue;  // it goes once the files before it can
    TFileLook look = LookAt(f.Path);
    // As the transfer found it: one that can be read by now goes at the next look.
    if (f.Status == fsMissing || f.Status == fsLocked) look.Readable = false;
    w.Files.emplace_back(f.Path, look);
  }
  // Of the queues, only what was queued before the call too: mail queued
  // while it ran was not on its list and ends the wait at the first look. The
  // work files as the call left them: a session may rewrite its own there,
  // and each of its calls would end the wait again.
  const std::vector<std::string> now = QueuedFor(rec, w.RemoteList, w.SendMail);
  std::set_intersection(now.begin(), now.end(), rec.QueuedAtCall.begin(), rec.QueuedAtCall.end(),
                        std::back_inserter(w.Known));
  std::copy_if(now.begin(), now.end(), std::back_inserter(w.Known),
               [](const std::string& id) { return id.rfind("W ", 0) == 0; });
  std::sort(w.Known.begin(), w.Known.end());
  w.Known.erase(std::unique(w.Known.begin(), w.Known.end()), w.Known.end());
  std::erase_if(rec.PollWaits, [&](const TPollWait& o) { return o.EntryId == e.EntryId; });
  rec.PollWaits.push_back(std::move(w));
  Log(rec, kColYellow,
      "Poll of " + AddrText(e.Addr) + " waits: what its call left cannot go now (" + what +
          "); it calls again once such a file changes, other mail is queued for it or an event starts");
}

// The waits that are over (a file changed, mail the call did not have
// queued) end, each with its reason.
void EndPollWaits(TNodeRec& rec) {
  std::erase_if(rec.PollWaits, [&](const TPollWait& w) {
    std::string why;
    for (const auto& [path, was] : w.Files) {
      const TFileLook now = LookAt(path);
      if (now == was) continue;
      why = path + (now.Readable && !was.Readable ? " is back" : " changed");
      break;
    }
    if (why.empty()) {
      const std::vector<std::string> now = QueuedFor(rec, w.RemoteList, w.SendMail);
      if (!std::includes(w.Known.begin(), w.Known.end(), now.begin(), now.end())) why = "other mail is queued for it";
    }
    if (why.empty()) return false;
    Log(rec, kColYellow, "Poll of " + AddrText(w.Addr) + " calls again: " + why);
    return true;
  });
}

void TakePoll(TNodeRec& rec) {
  rec.PollHeld = false;
  NewTimerSecs(rec.PollTimer, rec.Cfg.PollQueueSecs);
  EndPollWaits(rec);
  TPollLine pl;
  pl.Line = static_cast<int16_t>(rec.HostNode);
  pl.MinCost = static_cast<int16_t>(rec.PollCostMin);
  pl.MaxCost = static_cast<int16_t>(rec.PollCostMax);
  pl.EventFlags = rec.CurEvent.Flags;
  pl.Cfg = &rec.Cfg;
  // A poll past the event's dial attempts is not dialled; were it picked, the
  // first in the queue would come back at every tick and no other poll of the
  // line would ever be called.
  std::vector<TPollQueRec> overLimit;
  // A system another line holds a session with is called once that session
  // has ended: the remote would send what it holds for us again.
  std::vector<std::pair<TPollQueRec, int32_t>> inSession;
  pl.PassOver = [&rec, &overLimit, &inSession](const TPollQueRec& e) {
    if (e.DialAttempts > rec.MaxDialTries) {
      overLimit.push_back(e);
      return true;
    }
    if (const int32_t line = InSessionOnAnotherLine(rec, e.Addr); line != 0) {
      inSession.emplace_back(e, line);
      return true;
    }
    return std::any_of(rec.PollWaits.begin(), rec.PollWaits.end(),
                       [&](const TPollWait& w) { return w.EntryId == e.EntryId && SameAddr(w.Addr, e.Addr); });
  };
  const bool picked = PollGetNext(pl, rec.PollEntry);
  for (const TPollQueRec& e : overLimit) {
    if (std::find(rec.DialLimitSaid.begin(), rec.DialLimitSaid.end(), e.EntryId) != rec.DialLimitSaid.end())
      continue;
    rec.DialLimitSaid.push_back(e.EntryId);
    Log(rec, kColYellow,
        "Event Maximum Dial Attempts (" + std::to_string(rec.MaxDialTries) + ") Exceeded for " + AddrText(e.Addr));
  }
  std::vector<int32_t> said;
  for (const auto& [e, line] : inSession) {
    // The pick may look at an entry more than once.
    if (std::find(said.begin(), said.end(), e.EntryId) != said.end()) continue;
    said.push_back(e.EntryId);
    if (std::find(rec.InSessionSaid.begin(), rec.InSessionSaid.end(), e.EntryId) == rec.InSessionSaid.end())
      Log(rec, kColYellow,
          "Poll of " + AddrText(e.Addr) + " waits: line " + std::to_string(line) + " is in a session with it");
  }
  rec.InSessionSaid = std::move(said);
  if (!picked) return;
  rec.PollSendMail = pl.MailWaiting;
  rec.PollHeld = true;
  TPollQueRec& e = rec.PollEntry;
  rec.DialFailKind = 0;
  if (e.Cycle58 >= rec.MaxBusy) {
    Log(rec, kColRed, "Too Many Modem Dial Busy Signals");
    rec.DialFailKind = 1;
  } else if (e.Cycle60 >= rec.MaxNoConnect) {
    Log(rec, kColRed, "Too Many Modem Dial Timeouts/Errors");
    rec.DialFailKind = 2;
  } else if (e.Cycle64 >= rec.MaxSessionErrors) {
    Log(rec, kColRed, "Too Many Post-Connection Errors");
    rec.DialFailKind = 3;
  }
  if (rec.DialFailKind != 0) {
    e.Status = 0;
    e.Flags |= kPollMaxDials;
    if (rec.DialFailKind >= 2 && rec.UnreliableLimit != 0 && PollQueErrorCount(e, false) >= rec.UnreliableLimit) {
      Log(rec, kColRed, "Unreliable Poll. Sysop Intervention is required.");
      e.Flags |= kPollBadNode;
    }
    ReleasePoll(rec);
    Log(rec, kColRed, "Dial Attempts Exhausted for Node " + AddrText(e.Addr));
    rec.State = nsPortReleased;
    return;
  }
  rec.State = nsNodelistLookup;
  rec.PollAddress = AddrText(e.Addr);
  rec.DialTry = e.DialAttempts;
}

void Waiting(TNodeRec& rec, TLineThreadVars& v) {
  const TKZConfig& c = rec.Cfg;
  rec.LineBusy = false;
  if (CheckRing(rec)) {
    if (c.AnswerMode != 2) {
      NewTimerSecs(rec.RingTimer, c.RingWindowSecs);
      ++v.RingCount;
      rec.ActivityText = "Ring Detected #" + std::to_string(v.RingCount);
      Activity(rec, rec.ActivityText);
      SetHostNodeStatus(rec, false, 1, "KZ: " + rec.ActivityText);
      if (rec.NoAnswer)
        rec.ActivityText += " - ANSWER MODE IS OFF";
      else if (v.RingCount >= c.RingsToAnswer)
        rec.State = nsAnswer;
      Log(rec, kColAqua, rec.ActivityText);
      v.Interval = 100;
    } else {
      rec.State = nsReinit;
      rec.ActivityText = "Carrier Detected";
      if (rec.NoAnswer)
        rec.ActivityText += " -  ANSWER MODE IS OFF";
      else
        rec.State = nsAnswer;
      Log(rec, kColAqua, rec.ActivityText);
    }
    return;
  }
  if (v.RingCount > 0) {
    if (TimerExpired(rec.RingTimer)) {
      rec.State = nsReinit;
    } else if (!v.CallerIdShown && !rec.CallerId.empty()) {
      v.CallerIdShown = true;
      Log(rec, kColYellow, "Caller ID: " + rec.CallerId);
      if (c.CallerIdChecks != 0 && CheckCallerId(0, rec.CallerId)) {
        Log(rec, kColRed, "Bad CallerID Detected..Disconnecting");
        rec.State = nsReinit;
      }
    }
    return;
  }
  if (c.PollQueueSecs != 0 && TimerExpired(rec.PollTimer)) {
    TakePoll(rec);
    if (rec.State != nsWaiting) return;
  }
  if (TimerExpired(rec.EventCheckTimer) || EventClockChanged(rec)) {
    rec.ReturnState = nsWaiting;
    rec.State = nsSelectEvents;
  } else if (c.ReinitSecs != 0 && TimerExpired(rec.ReinitTimer)) {
    rec.State = nsReinit;
    rec.QuietInit = true;
  } else if (GetProcessRequest(rec).Pending && !GetProcessRequest(rec).Running) {
    // Before the idle test: a step as long as the semaphore interval would
    // otherwise find that timer expired every time and never run the request.
    rec.State = nsProcessRequest;
  } else if (c.SemaphoreSecs != 0 && TimerExpired(rec.IdleCheckTimer)) {
    NewTimerSecs(rec.IdleCheckTimer, c.SemaphoreSecs);
    rec.ReturnState = nsWaiting;
    rec.State = nsIdleTest;
  }
}

void Answer(TNodeRec& rec) {
  const TKZConfig& c = rec.Cfg;
  rec.LineBusy = true;
  rec.Dialing = false;
  rec.ReturnState = nsReinit;
  rec.State = nsConnectedNoAnswer;
  if (rec.FaxRecMode >= 1 && !rec.FaxModemAnswer.empty()) {
    SendCmd(rec, rec.FaxModemAnswer);
    rec.State = nsAnswerResult;
  } else if (!c.ModemAnswer.str().empty()) {
    SendCmd(rec, c.ModemAnswer.str());
    rec.State = nsAnswerResult;
  }
  if (rec.State == nsConnectedNoAnswer && !c.ConnectText.str().empty()) rec.State = nsAnswerResult;
  ReleasePoll(rec);
  if (!rec.HostAvailable) rec.MailerOnly = true;
}

void ConnectedNoAnswer(TNodeRec& rec) {
  rec.State = nsConnected;
  rec.ConnectText = std::to_string(rec.Baud);
  rec.ConnectRate = rec.Baud;
  Activity(rec, "");
  Status(rec, "Connect " + std::to_string(rec.ConnectRate) + " : Checking for Protocol");
  Log(rec, kColYellow, "CONNECT " + rec.ConnectText);
}

void UnknownResponse(TNodeRec& rec) {
  Log(rec, kColRed, "Unknown Response: \"" + rec.ConnectText + "\"");
}

// DATA: back on line and wait for the CONNECT of the data call.
void DataResult(TNodeRec& rec) {
  rec.ReturnState = nsReinit;
  SendCmd(rec, "~~ATO|");
  if (rec.Port != nullptr && WaitForPortString(rec.Port, "CONNECT", 5, false))
    rec.State = nsReadConnect;
}

void FaxResult(TNodeRec& rec, uint8_t result) {
  rec.ConnectText = result == 1 ? rec.FaxClass1Detect : rec.FaxClass2Detect;
  rec.ConnectRate = 9600;
  rec.State = nsFax;
  rec.ReturnState = nsReinit;
}

void PortErrorLog(TNodeRec& rec, uint16_t err, const char* timeoutText) {
  if (err == kErrTimeout)
    Log(rec, kColRed, timeoutText);
  else if (err == kErrAborted)
    Log(rec, kColRed, "Connection Attempt Aborted");
  else
    Log(rec, kColRed, "AsyncStatus: " + std::to_string(err) + " " + Win32ErrorText(err));
}

void AnswerResult(TNodeRec& rec) {
  const TKZConfig& c = rec.Cfg;
  rec.StateTime = Now();
  rec.PublishRow();
  rec.State = nsReinit;
  Log(rec, kColAqua, "Waiting for Modem Connection....");
  Status(rec, "Waiting for Modem Connection....");
  const std::string responses = rec.FaxClass1Detect + "^" + rec.FaxClass2Detect + "^DATA^" + rec.Modem.ConnectText +
                                "^" + rec.Modem.NoCarrierText;
  std::string matched;
  uint8_t index = 0;
  if (rec.Port != nullptr)
    WaitModemResponse(rec.Port, responses, false, 80, matched, index, c.ModemWaitSecs);
  rec.ConnectText = matched.substr(0, 80);
  const uint16_t err = PortError(rec);
  if (err != 0) {
    PortErrorLog(rec, err, "Timeout: No Modem Answer Response");
    return;
  }
  switch (index) {
    case 1:
    case 2: FaxResult(rec, index); break;
    case 3: DataResult(rec); break;
    case 4: rec.State = nsReadConnect; break;
    case 5: Log(rec, kColRed, rec.ConnectText); break;
    default: UnknownResponse(rec); break;
  }
}

void ReadConnect(TNodeRec& rec) {
  rec.ReturnState = nsReinit;
  rec.State = nsReinit;
  Activity(rec, "");
  std::string line;
  TCharSet cr;
  cr.set('\r');
  if (rec.Port != nullptr) PortReadString(rec.Port, line, 80, 80, cr, 182);
  const uint16_t err = PortError(rec);
  if (rec.Port == nullptr || err != 0) {
    Log(rec, kColRed, "Connect Async Error " + std::to_string(err));
    return;
  }
  rec.State = nsConnected;
  size_t b = line.find_first_not_of(' ');
  line = b == std::string::npos ? "" : line.substr(b);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  rec.ConnectText = line;
  rec.ConnectRate = ConnectRateOf(line);
  Status(rec, "Connect " + std::to_string(rec.ConnectRate) + " : Checking for Protocol");
  Log(rec, kColYellow, "CONNECT " + rec.ConnectText);
}

void DialResult(TNodeRec& rec) {
  const TKZConfig& c = rec.Cfg;
  rec.Dialing = true;
  rec.StateTime = Now();
  rec.PublishRow();
  rec.State = rec.ReturnState;
  Log(rec, kColAqua, "Waiting for Modem Connection....");
  Status(rec, "Waiting for Modem Connection....");
  WaitModemResult(rec);
  uint16_t err = PortError(rec);
  TPollQueRec& e = rec.PollEntry;
  auto retry = [&] { NewTimerSecs(rec.PollTimer, c.DialRetrySecs); };
  // The wait for the modem's answer does not end on our abort: a dial that
  // our own side ended meanwhile is aborted, not a dial without an answer.
  if (err == kErrTimeout && EndedByUs(rec)) err = kErrAborted;
  if (err == kErrTimeout) {
    Log(rec, kColRed, "Timeout: No Modem Dial Response");
    if (rec.PollHeld) {
      e.PassOver = 1;
      ++e.TimeOut;
      ++e.Cycle60;
    }
    retry();
    rec.State = nsEnterWait;
    SendCmd(rec, "|");
    ReleasePoll(rec);
    return;
  }
  if (err == kErrAborted) {
    rec.State = nsReinit;
    Log(rec, kColRed, "Connection Attempt Aborted");
    // Only our own side aborts a dial (a stop, reset or hang-up): it used up
    // no attempt of the poll.
    if (rec.PollHeld && e.DialAttempts > 0) --e.DialAttempts;
    ReleasePoll(rec);
    SendCmd(rec, "|");
    return;
  }
  if (err != 0) {
    PortErrorLog(rec, err, "");
    return;  // the state stays 540: dial again
  }
  switch (rec.ModemResult) {
    case 1:
    case 2: FaxResult(rec, rec.ModemResult); return;
    case 3: DataResult(rec); return;
    case 4: rec.State = nsReadConnect; return;
    case 5:
      Log(rec, kColRed, rec.ConnectText);
      if (rec.PollHeld) {
        e.PassOver = 1;
        ++e.Busy;
        ++e.Cycle58;
      }
      ReleasePoll(rec);
      retry();
      rec.State = nsEnterWait;
      return;
    case 6:
      rec.State = nsWaiting;
      e.PassOver = 0;
      ReleasePoll(rec);
      return;
    default:
      if (rec.ModemResult != 0)
        Log(rec, kColRed, rec.ConnectText);
      else
        UnknownResponse(rec);
      retry();
      e.PassOver = 1;
      ++e.Cycle60;
      rec.State = nsEnterWait;
      ReleasePoll(rec);
      SendCmd(rec, "|");
  }
}

void Outbound(TNodeRec& rec) {
  rec.HadOutbound = rec.SessionSentMail = false;
  rec.SessionLeftFiles.clear();
  rec.SessionFailure.clear();
  NoteQueuedAtCall(rec);
  NewTimerSecs(rec.CallTimer, 0);
  rec.CallConnected = false;
  TLineThreadHooks h = Hooks();
  const int32_t r = h.Call ? h.Call(rec) : CallSession(rec);
  rec.NoteSessionWith("");
  rec.ReturnState = nsReinit;
  rec.State = nsReinit;
  TPollQueRec& e = rec.PollEntry;
  const TCallEnd end = CallEndOf(rec, r);
  const bool delivered = end == TCallEnd::Delivered;
  // Mail its poll would carry that was queued while the call ran, after its
  // list was made: the poll it asked for found this one live, so this one
  // stays for it.
  const std::vector<TQueuedMail> came =
      delivered ? MailQueuedDuringCall(rec, rec.RemoteAddrList, rec.PollSendMail) : std::vector<TQueuedMail>{};
  if (end == TCallEnd::Stopped) {
    // Neither counted nor a reset of the round's counts: the stop says
    // nothing of the remote or the link, so failures before and after it
    // still count in a row. The dial is given back; the poll stays live.
    if (rec.PollHeld) {
      if (e.DialAttempts > 0) --e.DialAttempts;
      Log(rec, kColYellow, "Call ended by this system: the poll of " + AddrText(e.Addr) + " stays for the next call");
    }
  }
  switch (end == TCallEnd::Stopped ? 0 : r) {
    case -3:
      if (rec.PollHeld) {
        ++e.Cycle64;
        e.Status = 0;
        e.Flags |= kPollBadPwd;
        Log(rec, kColRed, "Poll Deactivated for this Node. Session Terminated");
      }
      break;
    case -2:
      ++e.FailuresBH;
      ++e.Cycle64;
      break;
    case -1:
      ++e.Failures;
      ++e.Cycle64;
      break;
    case 1:
      if (delivered && came.empty()) {
        e.Flags |= kPollSent;
        e.Status = -1;
        e.SentAt = NowDosStamp();
      } else if (end == TCallEnd::Failed) {
        ++e.Failures;
        // Mail that could go stayed (or the session failed on the way): it
        // counts against the poll's limit of failed sessions, so such calls
        // cannot go on for ever.
        ++e.Cycle64;
      } else if (rec.PollHeld) {
        // It delivered all that could go, so the round ends as for a Sent
        // poll: the event's limits count failures in a row, not failures
        // spread over the days a file may stay missing, and this dial used
        // up no attempt.
        e.DialAttempts = 0;
        e.Cycle58 = e.Cycle60 = e.Cycle64 = 0;
        e.PassOver = 0;
        // What the mail that came would have asked of a poll of its own.
        for (const TQueuedMail& m : came) {
          if (m.Crash) e.Flags |= kPollPriority;
          if (m.Immed) e.Flags |= kPollImmed;
        }
      }
      e.Flags &= ~kPollLocked;
      break;
    default: break;
  }
  // Only a session that delivered what it had ends the remote's other polls;
  // one whose mail stayed keeps them for the retry.
  const bool held = rec.PollHeld;
  ReleasePoll(rec);
  if (delivered && came.empty()) EndRemotePolls(rec, rec.RemoteAddrList, held ? &e : nullptr);
  if (!came.empty()) SayPollsStay(rec, came);
  if (held && r == 1 && end == TCallEnd::LeftOnly) WaitWhenNothingCanGo(rec, e);
  if (rec.CallConnected) {
    ++rec.CallCount;
    rec.CallSecs = ElapsedSecs(rec.CallTimer);
    rec.CallCost = CallCostOf(rec.CallSecs, rec.CostPerMinute);
    rec.CallCostTotal += rec.CallCost;
    char buf[300];
    std::snprintf(buf, sizeof buf, "Cost of Call To %s is %d cents (Duration: %d secs)", rec.RemoteAddrText.c_str(),
                  rec.CallCost, rec.CallSecs);
    rec.ActivityText = buf;
    Log(rec, kColWhite, rec.ActivityText);
  }
  Hangup(rec);
  rec.State = nsAfterSession;
}

// The remote's request files of this session: named after the addresses this
// system presented (8-digit hex net and node), so our own queued requests stay.
void DeleteSessionRequests(TNodeRec& rec) {
  const std::string work = rec.Cfg.WorkPath.str();
  std::vector<std::string> names;
  std::string list = rec.OwnAkaList.empty() ? rec.OwnAddressText : rec.OwnAkaList;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(' ', pos);
    std::string a = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? list.size() : end + 1;
    TFtnAddr addr{};
    unsigned z = 0, n = 0, f = 0;
    if (std::sscanf(a.c_str(), "%u:%u/%u", &z, &n, &f) == 3) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04X%04X.REQ", n & 0xFFFF, f & 0xFFFF);
      names.push_back(buf);
    }
    (void)addr;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work.empty() ? "." : work, ec)) {
    const std::string fn = e.path().filename().string();
    for (const std::string& n : names)
      if (strcasecmp(fn.c_str(), n.c_str()) == 0) fs::remove(e.path(), ec);
  }
}

void Inbound(TNodeRec& rec, TLineThreadVars& v) {
  const TKZConfig& c = rec.Cfg;
  TLineThreadHooks h = Hooks();
  NoteQueuedAtCall(rec);
  if (h.Answer)
    h.Answer(rec);
  else
    AnswerSession(rec);
  rec.NoteSessionWith("");
  rec.ReturnState = nsReinit;
  rec.State = nsReinit;
  const uint8_t k = rec.RemoteKind;
  if ((k >= 6 && k <= 12) || k == 14) {
    if ((c.CallerIdChecks & 2) && !rec.CallerId.empty() && CheckCallerId(k, rec.CallerId)) {
      Log(rec, kColRed, "Bad Human CallerID Detected..Disconnecting");
      Hangup(rec);
      v.SkipAbortTest = true;
      return;
    }
    if (!rec.AllowHumans() || rec.MailerOnly) {
      Log(rec, kColRed, "Human called during mailer-only mode.");
      Log(rec, kColAqua, "Call Terminated");
      if (rec.Port != nullptr && !c.MailerFile.str().empty() && SendFileToPort(rec.Port, c.MailerFile.str())) {
        WaitOutputDrained(rec.Port);
        LineSleepMs(rec, 2000);
      }
      Hangup(rec);
    } else if (rec.Port == nullptr || !PortCarrier(rec.Port)) {
      Log(rec, kColRed, "Carried Down. Cannot Drop to BBS");
    } else if (HostNodeIdle(rec.HostNode)) {
      Log(rec, kColAqua, "Human Caller. Switching to BBS...");
      rec.State = nsHostHandOff;
    } else {
      Log(rec, kColRed, "Human called during maintenance.");
      Log(rec, kColRed, "Call Terminated");
      Hangup(rec);
    }
  } else if (k >= 2 && k <= 5) {
    rec.State = nsAfterSession;
    DeleteSessionRequests(rec);
  } else if (k == 13) {
    rec.State = nsExternal;
  }
}

void HostHandOff(TNodeRec& rec, TLineThreadVars& v) {
  rec.StateTime = Now();
  rec.LineBusy = rec.HostSession = true;
  rec.HostUserName.clear();
  rec.PublishRow();
  const int fd = rec.Port != nullptr ? PortFd(rec) : -1;
  FillFeConnectRec(rec, fd);
  if (!rec.CallerId.empty()) Log(rec, kColWhite, "Caller ID: " + rec.CallerId);
  if (!rec.NextEventSlides)
    Log(rec, kColWhite, "Time until next event: " + std::to_string(FeConnectRecInt(rec, 20)));
  rec.ActivityText = rec.RemoteKind == 9 ? "Brakken! Navigator" : rec.RemoteKind == 14 ? "PPP Connection"
                                                                                       : "Switching to BBS";
  SetHostNodeStatus(rec, false, 1, rec.ActivityText);
  Activity(rec, rec.ActivityText);
  Status(rec, "Connected to BBS");
  v.RelogAfterHost = rec.UseAllocateNode && v.HostContext;
  if (v.RelogAfterHost) HostThreadLogout("KZ: Logout Node Thread # " + std::to_string(rec.HostNode));
  const int32_t before = v.HostContext ? GetTotalMessages() : 0;
  if (rec.ExtBBSMode >= 1) {
    RunSubProcess(rec);
  } else {
    rec.FeConnectResult = FeConnect(rec.HostNode, rec.FeConnectRec.data());
    switch (rec.FeConnectResult) {
      case 0:
        if (!rec.HostUserName.empty())
          Log(rec, kColYellow, "Last BBS caller " + rec.HostUserName);
        else
          Log(rec, kColRed, "! Human caller failed to sign on");
        if (rec.Cfg.AutoScan && v.HostContext && GetTotalMessages() > before) {
          Sema(rec, 0, "NET");
          Sema(rec, static_cast<uint16_t>(rec.HostNode), "SCAN");
        }
        break;
      case 1: Log(rec, kColRed, "! QOOnline Error - Invalid Process ID"); break;
      case 2: Log(rec, kColRed, "! QOOnline Error - Invalid Port Handle"); break;
      case 3: Log(rec, kColRed, "! QOOnline Error - Invalid Node Number"); break;
      case 4: Log(rec, kColRed, "! QOOnline Error - Node Already In Use"); break;
      case kFrontNotInstalled:
        Log(rec, kColRed, "QOOnline Error (       2) Connecting to BBS");
        if (rec.Port != nullptr) PortPutString(rec.Port, "BRAKKEN IS NOT AVAILABLE AT THIS TIME\r\n");
        break;
      default: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "! QOOnline Error (%8X) ", static_cast<unsigned>(rec.FeConnectResult));
        Log(rec, kColRed, buf + HostErrorText(static_cast<uint32_t>(rec.FeConnectResult)));
      }
    }
  }
  if (v.RelogAfterHost) {
    if (!HostThreadLogin("KZ: Login Node Thread # " + std::to_string(rec.HostNode)))
      Log(rec, kColRed, "NODE RELOG:" + HostErrorText(plat::GetLastError()));
    else
      AllocateLineNode(rec);
  }
  rec.HostSession = false;
  rec.PublishRow();
  rec.State = nsReinit;
  v.Interval = 1000;
}

void NodelistLookup(TNodeRec& rec) {
  rec.State = nsReinit;
  rec.LineBusy = true;
  TPollQueRec& e = rec.PollEntry;
  auto refuse = [&](const std::string& text) {
    Log(rec, kColRed, text);
    e.Status = 0;
    e.Flags |= kPollBadNode;
    ReleasePoll(rec);
  };
  TNodelistIdent n;
  if (rec.Directory == nullptr || !rec.Directory->FindNodelistEntry(rec.PollAddress, n)) {
    refuse("! Address Not Found (" + rec.PollAddress + ") Cannot Poll");
    return;
  }
  std::string phone = n.Phone;
  for (char& ch : phone) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if ((n.NodeFlags & 32) || phone.find("UNPUB") != std::string::npos) {
    refuse("! Unpublished Address (" + rec.PollAddress + ") Cannot Poll");
    return;
  }
  if (n.NodeFlags & 64) {
    refuse("! Node Address (" + rec.PollAddress + ") Down/Hold. Cannot Poll");
    return;
  }
  if (n.NodeFlags & 256) Log(rec, kColRed, "Secured System");
  rec.NodelistEntry = n;
  rec.DialNumber = n.Phone;
  rec.CostPerMinute = n.Cost;
  Status(rec, "Polling " + rec.PollAddress);
  Log(rec, kColAqua, "Polling " + rec.PollAddress + ", " + n.SystemName);
  SetHostNodeStatus(rec, false, 1, "KZ: Polling " + rec.PollAddress);
  rec.RemoteListed = true;
  rec.SessionPassword.clear();
  rec.CallSessionTypes = rec.Cfg.HandshakeMethods;
  rec.SpecialInbound.clear();
  TNodeBookInfo book;
  if (rec.Directory->LookupNodeBook(rec.PollAddress, book)) {
    rec.SessionPassword = book.SessionPassword.substr(0, 20);
    rec.CallSessionTypes = book.SessionTypes;
    rec.SpecialInbound = book.SpecialInbound.substr(0, 80);
  }
  PresetRemoteEmsi(rec, rec.PollAddress, rec.SessionPassword);
  SetSessionTypes(rec, rec.CallSessionTypes);
  BuildLocalEmsi(rec, rec.PollAddress, false);
  // The password itself is never logged.
  if (!rec.SessionPassword.empty())
    Log(rec, kColWhite, "Expected Password : \"" + MaskPassword(rec.SessionPassword) + "\"");
  rec.State = nsPollPrepared;
  if (rec.AbortRequest) rec.State = nsReinit;
}

void Dial(TNodeRec& rec) {
  rec.State = nsReinit;
  if (rec.DialTry > rec.MaxDialTries) {
    Log(rec, kColYellow, "Event Maximum Dial Attempts (" + std::to_string(rec.MaxDialTries) + ") Exceeded ");
    return;
  }
  ++rec.DialTry;
  if (rec.DialNumber.empty()) return;
  if (rec.Port != nullptr) PurgePort(rec.Port);
  if (!SendModemInit(rec, "~~AT|", "DIAL INIT ERROR")) return;
  Log(rec, kColYellow, "Try #" + std::to_string(rec.DialTry) + " Calling " + rec.DialNumber + ".....");
  LineSleepMs(rec, 100);
  rec.ActivityText = DialCommandOf(rec.DialNumber, rec.Cfg.DialString.str(), rec.NodelistEntry.LocalNumber,
                                   rec.LocalDialPrefix, rec.LongDialPrefix);
  SendCmd(rec, rec.ActivityText);
  rec.Dialing = true;
  rec.ReturnState = nsDial;
  rec.State = nsDialResult;
  if (rec.PollHeld) {
    ++rec.PollEntry.DialAttempts;
    rec.PollEntry.LastPollAt = NowDosStamp();
    Update(rec);
  }
}

bool AnyFile(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() < prefix.size() + suffix.size()) continue;
    if (strncasecmp(n.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
    if (strcasecmp(n.c_str() + n.size() - suffix.size(), suffix.c_str()) != 0) continue;
    return true;
  }
  return false;
}

bool AnyBundle(const std::string& dir) {
  static const char* days[] = {".SU", ".MO", ".TU", ".WE", ".TH", ".FR", ".SA"};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() < 4) continue;
    for (const char* d : days)
      if (strncasecmp(n.c_str() + n.size() - 4, d, 3) == 0 && std::isalnum(static_cast<unsigned char>(n.back())))
        return true;
  }
  return false;
}

void StartCommand(TNodeRec& rec, const std::string& cmd) {
  Log(rec, kColRed, "Starting " + cmd);
  const std::string path = FindEventProgram(cmd.substr(0, cmd.find(' ')));
  if (path.empty()) return;
  const int32_t rc = LaunchProgram(cmd, 10);
  if (rc != 0) Log(rec, kColRed, "! Error " + std::to_string(rc) + " running " + cmd);
}

// Whatever sessions received whole goes on its way, however the session
// ended. Received files are named only once complete, so every packet of the
// line's work directory is whole: it is tossed into the host. Bundles of the
// echo inbound and TIC files of the TIC inbound go to the data processor (or
// the configured commands). After a session what it received; with Leftovers
// (the line's start) whatever a killed session left.
void PassOnReceivedWork(TNodeRec& rec, bool leftovers, bool ticWritten) {
  const TKZConfig& c = rec.Cfg;
  const std::string work = c.WorkPath.str();
  if (!work.empty() && AnyFile(work, "", ".PKT")) {
    if (leftovers) Log(rec, kColRed, "! Packets received before the line stopped: tossing them now");
    if (TossRcvdPackets(work, rec)) rec.SessionNetmailForwarded = true;
  }
  const std::string inbound = c.InboundPath.str();
  if (!ticWritten && (leftovers || rec.ReceivedTic) && c.TicAfterSessions &&
      ((c.TicCheckAllTics && AnyFile(inbound, "ALLTICS.", "")) || AnyFile(c.TicsInPath.str(), "", ".TIC"))) {
    if (!c.TicCommand.str().empty())
      StartCommand(rec, c.TicCommand.str());
    else
      Sema(rec, 0, "TIC");
  }
  if ((leftovers || rec.ReceivedBundle) && c.TossAfterSessions && rec.TossInSession && AnyBundle(c.EchoInPath.str()))
    Sema(rec, 0, "TOSS");
}

void AfterSession(TNodeRec& rec) {
  const TKZConfig& c = rec.Cfg;
  rec.ReturnState = nsReinit;
  rec.State = nsReinit;
  const std::string inbound = c.InboundPath.str();
  // Nodelists and echo lists are installed only from a session whose password matched.
  const bool secure = !rec.SessionPassword.empty() && !rec.PasswordFailed;
  bool tic = false;
  if (!secure) {
    // Kept apart, so that a later protected session never installs them.
    const std::string unsecure = c.UnSecurePath.str();
    if (!unsecure.empty() && MoveInboundNodelistsAside(c, inbound, unsecure))
      Log(rec, kColRed, "Nodelist file(s) of an unprotected session moved to " + unsecure);
    if (!unsecure.empty() && MoveEchoListFiles(c, inbound, unsecure))
      Log(rec, kColRed, "Echo list file(s) of an unprotected session moved to " + unsecure);
    // With nowhere to keep them apart they are refused: left in the inbound,
    // the next protected session would install them.
    std::vector<std::string> refused;
    if (unsecure.empty() && RefuseInboundLists(c, inbound, &refused))
      for (const std::string& name : refused)
        Log(rec, kColRed, "! " + name + " of an unprotected session refused (no unsecure directory)");
  } else {
    if (c.AutoCompile && MoveInboundNodelists(c, inbound)) {
      Log(rec, kColAqua, "New Raw Nodelist file(s) Arrived");
      Sema(rec, 0, "TIC");
      Sema(rec, 0, "NEWDIFF");
      tic = true;
    }
    if (MoveEchoListFiles(c, inbound, c.NaNoPath.str())) {
      Log(rec, kColAqua, "New NANO File(s) Arrived");
      if (!tic) Sema(rec, 0, "TIC");
      tic = true;
      Sema(rec, 0, "NEWNANO");
    }
  }
  PassOnReceivedWork(rec, false, tic);
}

void ReleasePortState(TNodeRec& rec, TLineThreadVars& v) {
  Status(rec, "Port Released/Node Idle");
  Log(rec, kColRed, "Port Released/Node Idle.");
  SetHostNodeStatus(rec, false, 0, "KZ: Port Released/Node Idle");
  CloseNodePort(rec);
  rec.ReopenPort = true;
  rec.State = nsPortReleased;
  rec.StateTime = Now();
  v.Interval = 5000;
  if (!rec.ReleasedByOperator) Sema(rec, static_cast<uint16_t>(rec.HostNode), "IDLEACK");
}

bool IdlePresent(TNodeRec& rec, TLineThreadVars& v) {
  std::string ignored;
  const bool idle =
      TestRegularSemaphore(rec.Cfg.SemaphorePath.str(), static_cast<uint16_t>(rec.HostNode), "IDLE", ignored);
  // Only a regular file is a semaphore: a link or directory planted under its
  // name would release the port of a line. Said once while it stays, not at
  // every test.
  if (!ignored.empty() && ignored != v.IdleIgnored)
    Log(rec, kColRed, "! Semaphore ignored (not a regular file): " + ignored);
  v.IdleIgnored = ignored;
  return idle;
}

}  // namespace

void RecoverLineStart(TNodeRec& rec) {
  const int32_t polls = ReleaseOwnPollLocks(rec.HostNode);
  if (polls > 0)
    Log(rec, kColRed, "! Poll Entries Left Locked by this Line Released: " + std::to_string(polls));
  else if (polls < 0)
    Log(rec, kColRed, "! Cannot read the poll queue to release this line's poll entries");
  ReleaseInterruptedSession(rec);
  PassOnReceivedWork(rec, true, false);
}

void SetLineThreadHooks(TLineThreadHooks hooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gHooks = std::move(hooks);
}

void FillModemStrings(TNodeRec& rec) {
  const TKZConfig& c = rec.Cfg;
  auto text = [](const std::string& s, const char* def) { return s.empty() ? std::string(def) : s; };
  rec.Modem.RingText = text(c.RingText.str(), "RING");
  rec.Modem.ConnectText = text(c.ConnectText.str(), "CONNECT");
  rec.Modem.BusyText = text(c.BusyText.str(), "BUSY");
  rec.Modem.NoCarrierText = text(c.NoCarrierText.str(), "NO CARRIER");
  rec.Modem.NoDialToneText = text(c.NoDialToneText.str(), "NO DIALTONE");
  rec.Modem.VoiceText = text(c.VoiceText.str(), "VOICE");
  rec.Modem.CallerIdPrefix = c.CallerIdPrefix.str();
  rec.Modem.ConnectWaitSecs = c.ModemWaitSecs > 0 ? c.ModemWaitSecs : 60;
  rec.Modem.RingDetectMode = c.AnswerMode;
  rec.CallerIdEnabled = c.CallerIdOn != 0;
}

void FillFeConnectRec(TNodeRec& rec, int portFd) {
  rec.FeConnectRec.fill(0);
  auto put = [&](size_t off, int32_t v) { std::memcpy(rec.FeConnectRec.data() + off, &v, 4); };
  put(0, static_cast<int32_t>(::getpid()));
  put(4, portFd);
  put(12, rec.ConnectRate);
  put(16, rec.ConnectText.find('/') != std::string::npos ? -1 : 0);
  put(20, rec.NextEventSlides ? 0 : RemainingSecs(rec.EventEndTimer) / 60);
  std::memcpy(rec.FeConnectRec.data() + 24, rec.CallerId.data(), std::min<size_t>(rec.CallerId.size(), 79));
}

int32_t FeConnectRecInt(const TNodeRec& rec, size_t offset) {
  int32_t v;
  std::memcpy(&v, rec.FeConnectRec.data() + offset, 4);
  return v;
}

int32_t ConnectRateOf(const std::string& text) {
  return std::atoi(text.substr(0, text.find_first_of(" /")).c_str());
}

int32_t CallCostOf(int32_t secs, int32_t centsPerMinute) { return (secs / 60 + 1) * centsPerMinute; }

std::string DialCommandOf(const std::string& number, const std::string& suffix, bool local,
                          const std::string& localPrefix, const std::string& longPrefix) {
  std::string s = number + suffix;
  if (s.size() >= 2 && std::toupper(static_cast<unsigned char>(s[0])) == 'A' &&
      std::toupper(static_cast<unsigned char>(s[1])) == 'T')
    return s;
  return (local ? localPrefix : longPrefix) + s;
}

void SetHostNodeStatus(TNodeRec& rec, bool force, int32_t status, const std::string& text) {
  if (!force && !rec.HostAvailable) return;
  rec.HostAvailable = true;
  std::string failed;
  const int32_t rc = FeSetStatus(rec.HostNode, status, text);
  if (rc == kFrontNotInstalled) {
    failed = "the host front end is not installed";
  } else if (rc != 0) {
    failed = "FeSetStatus error " + std::to_string(rc) + " " + HostErrorText(static_cast<uint32_t>(rc));
  } else {
    LineSleepMs(rec, 75);
    if (GetNode() > 0 && SetNodeActivity(text.c_str()) == 0)
      failed = "SetNodeActivity: " + HostErrorText(plat::GetLastError());
  }
  if (failed.empty()) return;
  // Without the front end no caller can reach the host: mailers only from now on.
  if (!rec.QuietInit) {
    Log(rec, kColRed, "! QOONLINE Not Available.");
    Log(rec, kColRed, "! " + failed);
  }
  rec.HostAvailable = false;
  rec.MailerOnly = true;
}

void DialOutFaxDetected(TNodeRec&) {}
void SignalNodeEvent(TNodeRec&) {}

namespace {

// The operator's command of a human caller or a fax, with its macros: "%cs"
// the connect rate, "%ls" the port speed, "%ph" the port descriptor (the only
// one the child inherits), "%dn" the port name, "%wn" 0. The first word names
// the program; it runs without a shell, with its own directory as its working
// directory, and the line waits for it. False when the program is not found
// (NOTFOUND is then the first word).
bool RunWithPort(TNodeRec& rec, const std::string& cmd, std::string& notFound) {
  const size_t sp = cmd.find(' ');
  const std::string first = cmd.substr(0, sp);
  const std::string path = FindEventProgram(first);
  if (path.empty()) {
    notFound = first;
    return false;
  }
  const int fd = rec.Port != nullptr ? PortFd(rec) : -1;
  const std::vector<TCmdValue> values = {{"cs", std::to_string(rec.ConnectRate), false},
                                         {"ls", std::to_string(rec.Baud), false},
                                         {"ph", std::to_string(fd), false},
                                         {"dn", rec.PortName, false},
                                         {"wn", "0", false}};
  // What the operator sees: the command with the values filled in.
  std::string shown = cmd;
  for (const TCmdValue& v : values)
    if (size_t at = shown.find("%" + v.Name); at != std::string::npos) shown.replace(at, 3, v.Value);
  rec.ActivityText = shown;
  Log(rec, kColYellow, "Starting " + shown);
  TRunProcess proc;
  proc.InheritHandles = fd >= 0;
  proc.PortFd = fd;
  proc.WorkDir = fs::path(path).parent_path().string();
  const std::string tmpl = sp == std::string::npos ? std::string("\"") + path + "\"" :
                                                     std::string("\"") + path + "\"" + cmd.substr(sp);
  const int32_t rc = ExecTemplate(proc, tmpl, values, true, false, 10);
  if (rc != 0) Log(rec, kColRed, "! Error " + std::to_string(rc) + " running " + path);
  return true;
}

// EXTERN.BAT with /C (caller) or /R (answer), the line's values and the
// detected text (printable only), each one argument.
void RunExtern(TNodeRec& rec, const char* mode) {
  std::string detected;
  for (char ch : rec.DetectedText)
    if (std::isprint(static_cast<unsigned char>(ch))) detected += ch;
  const std::string path = FindEventProgram("EXTERN.BAT");
  if (path.empty()) {
    Log(rec, kColRed, "! Subprocess Not Found: EXTERN.BAT");
    return;
  }
  TRunProcess proc;
  const int fd = rec.Port != nullptr ? PortFd(rec) : -1;
  proc.InheritHandles = fd >= 0;
  proc.PortFd = fd;
  const std::vector<std::string> argv{path,
                                      mode,
                                      std::to_string(rec.HostNode),
                                      "0",
                                      std::to_string(rec.Baud),
                                      std::to_string(rec.ConnectRate),
                                      std::to_string(fd),
                                      rec.PortName,
                                      detected};
  rec.ActivityText.clear();
  for (const std::string& a : argv) rec.ActivityText += (rec.ActivityText.empty() ? "" : " ") + a;
  const int32_t rc = ExecArgs(proc, argv, true, false, 10);
  if (rc != 0) Log(rec, kColRed, "! Error " + std::to_string(rc) + " running " + path);
}

// A short string (length byte first) at OFFSET of the fax result record.
std::string FaxText(const std::array<uint8_t, kFaxResultSize>& r, size_t offset) {
  const size_t len = std::min<size_t>(r[offset], r.size() - offset - 1);
  return std::string(reinterpret_cast<const char*>(r.data() + offset + 1), len);
}

}  // namespace

void RunSubProcess(TNodeRec& rec) {
  std::string missing;
  if (rec.ExtBBSCmd.empty() || !RunWithPort(rec, rec.ExtBBSCmd, missing)) {
    Log(rec, kColRed, "! Subprocess Not Found: " + (rec.ExtBBSCmd.empty() ? std::string("(none)") : missing));
    return;
  }
  Log(rec, kColYellow, "SubProcess Complete");
}

void ReceiveFax(TNodeRec& rec) {
  if (rec.FaxRecMode == 1) {
    std::array<uint8_t, kFaxResultSize> result{};
    int32_t port = rec.Port != nullptr ? PortFd(rec) : -1;
    const int32_t rc = CallKZProcessFax(static_cast<uint16_t>(rec.HostNode), 0, &port, result.data());
    if (rc == 0) {
      int32_t faxes = 0, pages = 0;
      std::memcpy(&faxes, result.data() + 16, 4);
      std::memcpy(&pages, result.data() + 20, 4);
      Log(rec, kColYellow, "Faxes Received: " + std::to_string(faxes) + " Pages: " + std::to_string(pages));
      Log(rec, kColYellow, "Remote Name   : " + FaxText(result, 126));
      Log(rec, kColYellow, "Remote Phone  : " + FaxText(result, 25));
    } else if (rc == kFaxNotInstalled) {
      Log(rec, kColRed, "KZ FAX Module Not Installed.");
    } else {
      Log(rec, kColRed, "Fax Receive Error (" + std::to_string(rc) + ")");
    }
    return;
  }
  if (rec.FaxRecMode == 2 && !rec.FaxRecExt.empty()) {
    std::string missing;
    if (!RunWithPort(rec, rec.FaxRecExt, missing)) Log(rec, kColRed, "Fax Command Not Found: " + missing);
    return;
  }
  Log(rec, kColRed, "Fax Receiver not implemented");
}

void RunExternCaller(TNodeRec& rec) { RunExtern(rec, "/C"); }
void RunExternAnswer(TNodeRec& rec) { RunExtern(rec, "/R"); }

void NodeLineStep(TNodeRec& rec, TLineThreadVars& v) {
  v.SkipAbortTest = false;
  switch (rec.State) {
    case nsReinit: Reinit(rec, v); break;
    case nsEnterWait: EnterWait(rec, v); break;
    case nsWaiting: Waiting(rec, v); break;
    case nsAnswer: Answer(rec); break;
    case nsConnectedNoAnswer: ConnectedNoAnswer(rec); break;
    case nsAnswerResult: AnswerResult(rec); break;
    case nsReadConnect: ReadConnect(rec); break;
    case nsConnected:
      rec.StateTime = Now();
      rec.LineBusy = rec.NeedLogSeparator = true;
      rec.State = rec.Dialing ? nsOutbound : nsInbound;
      break;
    case nsDialResult: DialResult(rec); break;
    case nsOutbound: Outbound(rec); break;
    case nsInbound: Inbound(rec, v); break;
    case nsHostHandOff: HostHandOff(rec, v); break;
    case nsFax:
      rec.StateTime = Now();
      rec.LineBusy = rec.NeedLogSeparator = true;
      rec.PublishRow();
      Log(rec, kColWhite, "Fax Detected: " + rec.ConnectText);
      if (rec.Dialing)
        DialOutFaxDetected(rec);
      else
        ReceiveFax(rec);
      rec.State = nsReinit;
      break;
    case nsExternal:
      rec.StateTime = Now();
      rec.LineBusy = rec.NeedLogSeparator = true;
      rec.PublishRow();
      Log(rec, kColWhite, "External Process Detected: " + rec.DetectedText);
      if (rec.Dialing)
        RunExternCaller(rec);
      else
        RunExternAnswer(rec);
      rec.State = nsReinit;
      break;
    case nsProcessRequest: {
      rec.StateTime = Now();
      rec.PublishRow();
      const std::string title = GetProcessRequest(rec).Title.str();
      Log(rec, kColYellow, "+ Processing Script : " + title);
      Status(rec, "+ Processing Script");
      Activity(rec, title);
      SetHostNodeStatus(rec, false, 1, "+ KZ: Processing Script");
      rec.State = RunProcessRequest(nsReinit, rec);
      break;
    }
    case nsNodelistLookup: NodelistLookup(rec); break;
    case nsPollPrepared: rec.State = nsDial; break;
    case nsDial: Dial(rec); break;
    case nsIdleTest:
      rec.State = rec.ReturnState;
      if (IdlePresent(rec, v)) {
        rec.State = nsReleasePort;
        rec.ReturnState = nsReinit;
      }
      break;
    case nsSelectEvents:
      rec.State = nsReinit;
      SelectAndStartEvents(rec);
      if (v.StartRecovery) {
        v.StartRecovery = false;
        RecoverLineStart(rec);
      }
      if (rec.CurEvent.Flags & kEvOnce) {
        ExpireTimerNow(rec.EventCheckTimer);
        rec.State = nsSelectEvents;
      }
      break;
    case nsAfterSession: AfterSession(rec); break;
    case nsReleasePort: ReleasePortState(rec, v); break;
    case nsPortReleased:
      if (!rec.ReleasedByOperator && !IdlePresent(rec, v)) rec.State = nsReinit;
      break;
    case nsModemFailure: rec.ReopenPort = true; break;
    default: break;
  }
  if (!v.SkipAbortTest && rec.AbortRequest) rec.State = nsReinit;
}

void NodeLineThread(TNodeRec& rec) {
  TLineThreadVars v;
  // The node book, the nodelist and the AKAs of this installation, for the
  // sessions and the polls of the line (unless the caller gave its own).
  TSystemSessionDirectory directory(SystemDir(), rec.Cfg);
  directory.Log = rec.LineSink;
  const bool ownDirectory = rec.Directory == nullptr;
  if (ownDirectory) rec.Directory = &directory;
  rec.State = nsReinit;
  rec.QuietInit = false;
  rec.ThreadRunning = true;
  rec.ReopenPort = false;
  rec.StateTime = Now();
  v.HostContext = HostThreadLogin("KZ: Login Node Thread # " + std::to_string(rec.HostNode));
  if (!v.HostContext) Log(rec, kColRed, "! Host login failed for node " + std::to_string(rec.HostNode));
  // A line runs only under its mark: unmarked, every dispatcher would take
  // the polls it holds for abandoned and hand them to another line mid-call.
  TLineRunMark mark;
  std::string markWhy;
  const bool marked = mark.Take(SystemDir(), rec.HostNode, markWhy);
  v.StartRecovery = marked;
  if (!marked) Log(rec, kColRed, "! This line does not run here: " + markWhy);
  if (marked && rec.UseAllocateNode && v.HostContext) {
    Log(rec, kColRed, "Using Node Allocation");
    AllocateLineNode(rec);
  }
  while (marked && rec.ThreadRunning && !rec.Stopping()) {
    rec.LineSleep(v.Interval);
    if (!rec.StepBoundary()) break;
    if (rec.HangupRequest.exchange(false)) {
      Hangup(rec);
      rec.State = nsReinit;
    }
    NodeLineStep(rec, v);
    if (v.ThreadEnd) break;
  }
  rec.ThreadRunning = false;
  rec.NoteSessionWith("");
  Status(rec, marked ? "" : "InActive (Line Runs Elsewhere)");
  if (v.HostContext) SetNodeStatus(0);
  if (marked && rec.BusyOnExit && !rec.Cfg.ModemOffHook.str().empty() && rec.Port != nullptr) {
    SendCmd(rec, rec.Cfg.ModemOffHook.str());
    WaitOk(rec, 5);
  }
  if (v.HostContext) HostThreadLogout("KZ: Logout Node Thread # " + std::to_string(rec.HostNode));
  if (ownDirectory) rec.Directory = nullptr;
}

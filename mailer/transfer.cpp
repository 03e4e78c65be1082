#include "mailer/transfer.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/apmisc.h"
#include "common/qoserror.h"
#include "common/numlib.h"
#include "common/qofileio.h"
#include "common/strlib.h"
#include "common/tpdate.h"
#include "hostclient/proctable.h"
#include "mailer/apcom.h"
#include "mailer/apxmodem.h"
#include "mailer/apzmodem.h"
#include "mailer/rcvdmail.h"
#include "mailer/sentrec.h"
#include "platform/files.h"

namespace {

constexpr int32_t kVerboseLevel = 50000;
constexpr double kSecondsPerTick = 0.0549254990530844;

TTransferLine& LineOf(TProtocolRec& p) { return *static_cast<TTransferLine*>(p.Line); }

// A protocol status for what a failed host file call left: the Windows
// errors as they are, the host's own codes (which do not fit) as a device
// read error.
uint16_t HostCallStatus(uint32_t err) {
  constexpr uint16_t kDeviceReadError = 161;
  return err != 0 && err < 10000 ? static_cast<uint16_t>(err) : kDeviceReadError;
}

// The send list's status of a file that could not be opened, by its error:
// 2 and 3 missing, 5, 32, 33 and 163 locked, anything else unreadable.
uint16_t UnopenedStatus(uint32_t err) {
  switch (err) {
    case 2: case 3: return fsMissing;
    case 5: case 32: case 33: case 163: return fsLocked;
    default: return fsUnreadable;
  }
}

// ZModem positions and the TeLink size are 32-bit: a larger file would wrap.
constexpr uint64_t kMostProtocolBytes = 0xFFFFFFFFull;

// Whether a host file can be sent as the host send source will read it: it
// opens, its size and time can be had, and its first and last bytes read.
// 0, or the host's error with WHAT it was ("open", "look at", "seek in",
// "read").
uint32_t ProbeHostFile(const std::string& name, uint64_t& size, std::string& what) {
  THostFile f{};
  if (!HostFileOpen(name, kGenericRead, kFileShareRead, f, kOpenExisting)) {
    what = "open";
    const uint32_t err = HostFileLastError();
    return err != 0 ? err : 1;
  }
  const int64_t n = HostFileSize(f);
  uint64_t ft = 0;
  char byte = 0;
  if (n < 0 || !HostFileGetTime(f, ft)) {
    what = "look at";
  } else if (n > 0 && HostFileRead(f, &byte, 1) != 1) {
    what = "read";
  } else if (n > 1 && HostFileSeek(f, n - 1, 0) != n - 1) {
    what = "seek in";
  } else if (n > 1 && HostFileRead(f, &byte, 1) != 1) {
    what = "read";
  }
  // A read that came back short without an error leaves no status of its own.
  uint32_t err = 0;
  if (!what.empty()) {
    err = HostFileLastError();
    if (err == 0) err = 38;  // ERROR_HANDLE_EOF: it ended before its size
  }
  HostFileClose(f);
  size = n < 0 ? 0 : static_cast<uint64_t>(n);
  return err;
}

// A host file ("QO:\..." path) read through the host server's file
// interface, in the line thread's host context. A failed call is reported to
// the line with the host's own words: the protocol's status alone cannot
// carry them.
class HostSendSource final : public TSendSource {
 public:
  explicit HostSendSource(TTransferSink* sink) : sink_(sink) {}
  ~HostSendSource() override { Close(); }
  uint16_t Open(const std::string& path, uint64_t& size, int64_t& mtimeUtc) override {
    Close();
    if (path.empty()) return psFileNotFound;
    path_ = path;
    if (!HostFileOpen(path, kGenericRead, kFileShareRead, f_, kOpenExisting)) return Failed("open");
    open_ = true;
    pos_ = 0;
    const int64_t n = HostFileSize(f_);
    uint64_t ft = 0;
    if (n < 0 || !HostFileGetTime(f_, ft)) {
      const uint16_t st = Failed("look at");
      Close();
      return st;
    }
    size = static_cast<uint64_t>(n);
    // The host keeps file times in UTC.
    mtimeUtc = plat::UnixNsFromFileTime(ft) / 1000000000;
    return 0;
  }
  long ReadAt(uint64_t offset, void* buf, size_t len, uint16_t& status) override {
    if (!open_) {
      status = psFileNotOpen;
      return -1;
    }
    // A resume starts where the receiver holds the file; reads in order need no seek.
    if (offset != pos_) {
      if (HostFileSeek(f_, static_cast<int64_t>(offset), 0) < 0) {
        status = Failed("seek in");
        return -1;
      }
      pos_ = offset;
    }
    // One call carries at most a host file block; a shorter read is no end.
    const int32_t want = static_cast<int32_t>(std::min<size_t>(len, qoproc::kFileBlock));
    const int32_t n = HostFileRead(f_, buf, want);
    if (n < 0) {
      status = Failed("read");
      return -1;
    }
    pos_ += static_cast<uint64_t>(n);
    return n;
  }
  void Close() override {
    if (open_) HostFileClose(f_);
    open_ = false;
  }

 private:
  uint16_t Failed(const char* what) {
    const uint32_t err = HostFileLastError();
    if (sink_ != nullptr) sink_->ErrorLine("! Cannot " + std::string(what) + " " + path_ + ": " + HostErrorText(err));
    return HostCallStatus(err);
  }

  TTransferSink* sink_;
  std::string path_;
  THostFile f_{};
  bool open_ = false;
  uint64_t pos_ = 0;
};

std::string ExtensionOf(const std::string& name) {
  const std::string n = NamePart(name);
  const size_t dot = n.rfind('.');
  return dot == std::string::npos ? std::string() : UpperStr(n.substr(dot + 1, 3));
}

// A moment as the line logs date and time: "mm/dd/yy hh:mm:ss", local.
std::string LocalStampText(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m/%d/%y %H:%M:%S", &tm);
  return buf;
}

void LogVerbose(TTransferLine& line, const std::string& text) {
  if (line.VerboseLog && line.Sink != nullptr) line.Sink->LogLine(kVerboseLevel, 0, text);
}

std::string Fixed(double v, int width, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
  return buf;
}

// ---- hooks ----------------------------------------------------------------------

void ShowTransferStatus(TProtocolRec& p, bool starting, bool ending) {
  TTransferLine& line = LineOf(p);
  TTransferStatus& s = line.XferStatus;
  if (starting) {
    LogVerbose(line, (p.Direction == 1 ? "Start Transmit : " : "Start Receive  : ") + p.FilePath);
    s = TTransferStatus();
    s.LastStatus = -1;
    s.Active = 1;
    s.Title = p.Direction == 1 ? "Sending File(s)" : "Receiving File(s)";
  }
  s.FileSizeText = std::to_string(p.FileSize);
  s.FileName = p.FilePath.substr(0, 80);
  const uint64_t done = BytesDone(p);
  const uint64_t left = BytesLeft(p);
  if (line.VerboseLog) {
    uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
    if (p.Port != nullptr) {
      const uint16_t st = p.Port->Status;
      PortDriverTable.DrvQueueLevels(p.Port, inFree, outFree, inUsed, outUsed);
      p.Port->Status = st;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "FileName: %s  size : %llu", p.FilePath.c_str(),
                  static_cast<unsigned long long>(p.FileSize));
    LogVerbose(line, buf);
    std::snprintf(buf, sizeof buf, " OF: %6u IF: %6u BT: %6llu BR: %6llu BK: %6llu TT: %6d", outFree, inFree,
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(left),
                  static_cast<unsigned long long>(BlocksDone(p)), p.ElapsedCount);
    LogVerbose(line, buf);
  }
  const uint32_t actual = FileThroughput(p);
  s.ActualCps = Fixed(actual, 5, 0);
  double expected = 0;
  const uint32_t est = EstimateSeconds(p, p.FileSize);
  if (est != 0) {
    expected = static_cast<double>(p.FileSize) / est;
    s.ExpectedCps = Fixed(expected, 5, 0);
    expected = p.ExpectedCps;
  }
  s.Efficiency = Fixed(expected < 1 ? 0.0 : actual / expected * 100.0, 4, 0);
  const double fraction = p.FileSize == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(p.FileSize);
  line.Activity = (p.Direction == 1 ? "Sending " : "Receiving ") + Fixed(fraction, 5, 2);
  s.PercentDone = static_cast<int32_t>(fraction * 100);
  s.BytesDoneText = std::to_string(done);
  s.BytesLeftText = std::to_string(left);
  s.EstimateFile = SecsToMinSecStr(est);
  s.Elapsed = SecsToMinSecStr(static_cast<int64_t>(p.ElapsedCount * kSecondsPerTick));
  s.EstimateLeft = SecsToMinSecStr(EstimateSeconds(p, left));
  const uint16_t status = ProtoStatus(p);
  if (static_cast<int32_t>(status) != s.LastStatus) {
    s.StatusText = ApStatusText(static_cast<uint16_t>(status % 10000));
    s.LastStatus = static_cast<int16_t>(status);
  }
  if (ending) {
    s.Active = 0;
    LogVerbose(line, "Done");
  }
  if (line.Sink != nullptr) line.Sink->TransferShown(s, line.Activity);
}

void LogTransferEvent(TProtocolRec& p, int event) {
  TTransferLine& line = LineOf(p);
  TStrList* list = line.XferList;
  // A file taken up where an earlier session stopped: only the rest crossed.
  if ((event == lfReceiveOk || event == lfTransmitOk) && p.Resumed && line.Sink != nullptr)
    line.Sink->LogLine(kVerboseLevel, event == lfReceiveOk ? 0xFFFFFF : 0x808000,
                       "Resumed " + p.FilePath + " at " + std::to_string(p.StartOffset));
  auto add = [&](uint16_t status, uint32_t cps) {
    if (list == nullptr) return;
    TStrNode* n = StrListAdd(StrNewCopy(p.FilePath), list, nullptr, nullptr, static_cast<int32_t>(cps));
    if (n == nullptr) return;
    n->Word2 = status;
    SetItemSize(n, p.FileSize);
  };
  switch (event) {
    case lfReceiveOk: {
      if (!p.ReceivedBefore.empty()) {
        // Confirmed to the sender all the same: it must not offer it again.
        add(fsSkipped, 0);
        ++line.FilesReceived;
        if (line.Sink != nullptr)
          line.Sink->ErrorLine("! Received before from " + p.RemoteAddress + ", not kept again: " + p.ReceivedBefore +
                               " (" + std::to_string(p.FileSize) + " bytes, first on " +
                               LocalStampText(p.ReceivedBeforeAt) + " as " + p.FilePath + ")");
        break;
      }
      if (!p.ReceivedMailError.empty() && line.Sink != nullptr)
        line.Sink->ErrorLine("! Cannot record " + p.FilePath + " as received: " + p.ReceivedMailError);
      add(fsSent, FileThroughput(p));
      ++line.FilesReceived;
      switch (FileKindOf(p.FilePath)) {
        case 'P': line.ReceivedPkt = true; break;
        case 'B': line.ReceivedBundle = true; break;
        case 'T': line.ReceivedTic = true; break;
        case 'R':
          line.ReceivedOther = true;
          line.ReceivedRequests.push_back(p.FilePath);
          break;
        default: line.ReceivedOther = true; break;
      }
      break;
    }
    case lfReceiveFail:
      add(fsFailed, 0);
      break;
    case lfReceiveSkip:
      add(fsSkipped, 0);
      break;
    case lfTransmitOk:
    case lfTransmitFail:
    case lfTransmitSkip: {
      if (list == nullptr) break;
      TStrNode* n = FindListNode(list, p.ListIndex);
      if (n == nullptr) break;
      n->Word2 = event == lfTransmitOk ? fsSent : (event == lfTransmitFail ? fsFailed : fsSkipped);
      // A file that went with no byte to move (an empty one, or one the
      // receiver held whole) was still delivered: its tag is never 0, which
      // marks a file not sent.
      n->Tag = event == lfTransmitOk ? static_cast<int32_t>(std::max<uint32_t>(1, FileThroughput(p))) : 0;
      SetItemSize(n, p.FileSize);
      // Cut or stopped once every byte had gone: only the confirmation is
      // missing. One that broke off before its end the remote cannot hold.
      n->WentWhole = event == lfTransmitFail && p.FileSize > 0 && p.BytesDoneCount >= p.FileSize;
      if (event == lfTransmitOk && !line.SentRecordPath.empty()) {
        // On disk before the next file starts: a kill from here on never
        // sends this file again.
        std::string why;
        if (!AppendSentRecord(line.SentRecordPath,
                              {n->KeyStr(), n->DataStr(), p.FileSize, static_cast<uint32_t>(n->Tag),
                               IdentityOf(p.FilePath)},
                              why) &&
            line.Sink != nullptr)
          line.Sink->ErrorLine("! Cannot record the delivery of " + p.FilePath + ": " + why);
        line.Step("confirmed");
      }
      break;
    }
    default:
      break;
  }
}

bool RouteIncomingFile(TProtocolRec& p) {
  TTransferLine& line = LineOf(p);
  const std::string dir = RouteDirectory(line, p.FilePath);
  if (!dir.empty()) p.FilePath = JoinPath(dir, NamePart(p.FilePath));
  // Mail is known again when a remote sends it twice. A caller whose
  // password failed proves no address: its files are kept apart, untossed,
  // and must not stand for the mail of the node it claimed.
  const char kind = FileKindOf(p.FilePath);
  p.ReceivedMailDir = (kind == 'P' || kind == 'B') && !line.LimitedReceive ? line.ReceivedMailDir : std::string();
  return true;
}

// Gives up what broken receives keep beyond their bounds, in every directory
// the line receives into, and says so.
void BoundPartials(TTransferLine& line, const std::string& targetDir) {
  const std::vector<std::string> dirs = {targetDir,        line.InboundPath, line.WorkPath,
                                         line.EchoInPath,  line.TicsInPath,  line.SpecialInbound};
  std::vector<std::string> refused;
  for (const TGivenUpPartial& g : BoundKeptPartials(dirs, line.KeptPartialsPerRemote, line.KeptPartialsTotal, &refused))
    if (line.Sink != nullptr)
      line.Sink->ErrorLine("! Partial file given up: " + g.target + " (" + std::to_string(g.size) + " bytes from " +
                           (g.remote.empty() ? std::string("an unknown remote") : g.remote) + "): " + g.reason);
  for (const std::string& why : refused)
    if (line.Sink != nullptr) line.Sink->ErrorLine("! " + why);
}

void TransferIdle(TProtocolRec& p) {
  TTransferLine& line = LineOf(p);
  // Upper bounds of a wait on the device: the wait ends as soon as the line
  // can go on, so the line and not a sleep sets the pace.
  if (p.Direction == 1) {
    if (line.TransmitSleep >= 0) PortIdleWaitRoom(p.Port, line.TransmitSleep);
  } else if (line.ReceiveSleep >= 0) {
    PortIdleWaitInput(p.Port, line.ReceiveSleep);
  }
}

// The first word of a list node's key, "#" dropped.
std::string ListItemName(const TStrNode* n) {
  std::string key = n->KeyStr();
  const size_t sp = key.find(' ');
  if (sp != std::string::npos) key.erase(sp);
  if (!key.empty() && key[0] == '#') key.erase(0, 1);
  return key;
}

bool NextListFile(TProtocolRec& p, std::string& name) {
  TTransferLine& line = LineOf(p);
  TStrList* list = line.XferList;
  SetProtoStatus(p, 0);
  for (;;) {
    if (list == nullptr || p.ListIndex >= list->Count) return false;
    ++p.ListIndex;
    TStrNode* n = FindListNode(list, p.ListIndex);
    if (n == nullptr) continue;
    std::string key = n->KeyStr();
    const size_t sp = key.find(' ');
    // The whole path: a cut one names another file or none (only the bare
    // name is offered to the remote).
    name = sp == std::string::npos ? key : key.substr(0, sp);
    if (name.empty()) {
      SetProtoStatus(p, psNoEndOfList);
      return false;
    }
    if (name[0] == '#') name.erase(0, 1);
    // A file that goes behind others (a TIC behind the file it announces)
    // is not offered before each of them went: the remote would hold the
    // announcement of a file it never gets.
    std::string notSent;  // the first of them that did not go
    const TStrNode* b = n->Prev;
    for (uint16_t k = 0; k < n->After && notSent.empty(); ++k) {
      if (b == nullptr) {
        notSent = "a file not on the list";
        break;
      }
      if (!ItemWent(b)) notSent = ListItemName(b);
      b = b->Prev;
    }
    if (!notSent.empty()) {
      n->Word2 = fsNoAttempt;
      if (line.Sink != nullptr)
        line.Sink->ErrorLine("! Held back until its files go: " + name + " (" + notSent + " was not sent)");
      continue;
    }
    uint64_t size = 0;
    if (IsHostPath(name)) {
      // Passed over like a local file: the rest of the list still goes.
      std::string what;
      const uint32_t err = ProbeHostFile(name, size, what);
      if (err != 0) {
        n->Word2 = what == "open" ? UnopenedStatus(err) : fsUnreadable;
        if (n->Word2 == fsUnreadable && line.Sink != nullptr)
          line.Sink->ErrorLine("! Cannot " + what + " " + name + ": " + HostErrorText(err));
        continue;
      }
    } else {
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) n->Word2 = fsMissing;
        else if (err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY) n->Word2 = fsLocked;
        else n->Word2 = fsUnreadable;
        continue;
      }
      struct stat st {};
      if (::fstat(fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
      ::close(fd);
    }
    if (size > kMostProtocolBytes) {
      n->Word2 = fsTooLarge;
      if (line.Sink != nullptr)
        line.Sink->ErrorLine("! Cannot send " + name + ": " + std::to_string(size) +
                             " bytes, more than the transfer protocols carry (4 GiB)");
      continue;
    }
    n->Word2 = fsLastAttempt;
    return true;
  }
}

void MakeDirs(const std::string& dir) {
  std::string path;
  size_t b = 0;
  while (b < dir.size()) {
    size_t e = dir.find('/', b + 1);
    if (e == std::string::npos) e = dir.size();
    path = dir.substr(0, e);
    if (!path.empty()) ::mkdir(path.c_str(), 0755);
    b = e;
  }
}

bool DirExists(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- public ---------------------------------------------------------------------

bool ItemWent(const TStrNode* n) { return n->Word2 == fsSent && n->Tag > 0; }

std::string FileStatusWord(uint16_t status) {
  switch (status) {
    case fsNoAttempt: return "No Attempt";
    case fsSent: return "";
    case fsSkipped: return "Skipped";
    case fsMissing: return "Missing";
    case fsAborted: return "Aborted";
    case fsFailed: return "Failed";
    // Passed over before the transfer: the transfer log says failed as it
    // always did; the line names the reason where it waits for the file.
    case fsUnreadable: case fsTooLarge: return "Failed";
    case fsLocked: return "Locked";
    case fsLastAttempt: return "Last Attempt";
    default: return "???";
  }
}

void SetItemSize(TStrNode* n, uint64_t size) {
  n->Long1 = static_cast<int32_t>(static_cast<uint32_t>(size));
  n->Word1 = static_cast<uint16_t>(size >> 32);
}

uint64_t ItemSize(const TStrNode* n) {
  return (uint64_t{n->Word1} << 32) | static_cast<uint32_t>(n->Long1);
}

char FileKindOf(const std::string& name) {
  const std::string ext = ExtensionOf(name);
  if (ext == "PKT") return 'P';
  if (ext == "REQ") return 'R';
  if (ext == "TIC") return 'T';
  if (ext.size() >= 2) {
    static const std::string days = "SA SU MO TU WE TH FR ";
    const std::string two = ext.substr(0, 2) + " ";
    if (days.find(two) != std::string::npos && days.find(two) % 3 == 0) return 'B';
  }
  return 0;
}

std::string RouteDirectory(const TTransferLine& line, const std::string& receivedPath) {
  const char kind = FileKindOf(receivedPath);
  if (line.LimitedReceive) {
    if (line.SpecialInbound.empty()) return std::string();
    if (!DirExists(line.SpecialInbound)) MakeDirs(line.SpecialInbound);
    return DirExists(line.SpecialInbound) ? line.SpecialInbound : std::string();
  }
  if (kind == 'P' || kind == 'R') return line.WorkPath;
  if (!line.SpecialInbound.empty()) {
    if (!DirExists(line.SpecialInbound)) MakeDirs(line.SpecialInbound);
    if (DirExists(line.SpecialInbound)) return line.SpecialInbound;
    return std::string();
  }
  if (kind == 'B') return line.EchoInPath;
  if (kind == 'T') return line.TicsInPath;
  return std::string();
}

bool TransferAbortTest(TPortRec* p) { return p->AbortRequest != 0 || !PortCarrier(p); }

uint16_t RunTransfer(TTransferLine& line, TTransferRequest& req, const std::string& rawName) {
  std::string name = rawName;
  TPortRec* port = line.Port;
  if (req.Direction == 1 && name.empty() && (req.FileList == nullptr || req.FileList->Count == 0)) {
    if (port != nullptr) PortDriverTable.DrvRaise(port, psNoFilename);
    return psNoFilename;
  }
  if (!name.empty() && name[0] == '#') name.erase(0, 1);

  std::unique_ptr<TZmodemRec> z;
  std::unique_ptr<TXmodemRec> x;
  TProtocolRec* p = nullptr;
  if (req.Protocol == kZmodem) {
    z = std::make_unique<TZmodemRec>();
    uint16_t options = 0;
    if (req.ZedZap) options |= apZmodem8K;
    if (req.RtsLowOnWrite) options |= apRtsLowForWrite;
    const uint16_t st = CreateZmodem(*z, port, options);
    if (st != 0) return st;
    SetFinishWait(*z, SecsToTicks(req.CloseWaitSecs), req.CloseTries);
    if (req.ZedZap) UseBigBlocks(*z, true);
    if (req.Direction == 2) {
      const std::pair<uint8_t, uint8_t> rules[] = {
          {req.ForceOverwrite, ZMCLOB}, {req.NewerOrLonger, ZMNEWL}, {req.NewerOnly, ZMNEW},
          {req.Different, ZMDIFF},      {req.Protect, ZMPROT}};
      for (const auto& r : rules)
        if (r.first) SetFileManagement(*z, true, false, r.second);
      if (req.KeepPartial) SetForceResume(*z, true);
    } else if (req.AskResume) {
      SetForceResume(*z, true);
    }
    p = z.get();
  } else {
    x = std::make_unique<TXmodemRec>();
    const uint16_t st = CreateXmodem(*x, port, req.XmodemOneK != 0, req.XmodemStreaming != 0);
    if (st != 0) return st;
    p = x.get();
  }

  // Common settings.
  p->Line = &line;
  p->Direction = req.Direction;
  SetLineRate(*p, static_cast<uint32_t>(req.ConnectRate != 0 ? req.ConnectRate : static_cast<int32_t>(port->Baud)));
  // The line's own abort test comes back after the transfer: its later waits
  // (the modem's answer to a dial among them) must still see a stop.
  const TAbortTestFunc lineAbortTest = port->AbortTest;
  port->AbortTest = TransferAbortTest;
  port->AbortRequest = 0;
  SetFileLogHook(*p, LogTransferEvent);
  if (!req.TargetDir.empty()) SetReceiveDir(*p, req.TargetDir);
  p->NodeInboundDir = line.SpecialInbound;
  p->RemoteAddress = line.RemoteAddrText;
  SetStatusHook(*p, ShowTransferStatus);
  if (x) SetBlockWait(*x, 182);
  SetHandshakeLimits(*p, 182, 5);
  SetIdleHook(*p, TransferIdle);
  line.XferList = nullptr;

  if (req.Direction == 2) {
    // Given up here with a line each, before a receive's first work file
    // would give up the stale ones without one.
    BoundPartials(line, req.TargetDir);
    req.FileList = NewStrList();
    line.XferList = req.FileList;
    SetAcceptHook(*p, RouteIncomingFile);
    if (req.XmodemMode == 4) req.XmodemMode = 2;
  } else {
    p->SendSourceFactory = [&line](const std::string& path) -> std::unique_ptr<TSendSource> {
      if (IsHostPath(path)) return std::make_unique<HostSendSource>(line.Sink);
      return NewLocalSendSource();
    };
    if (req.FileList != nullptr && req.FileList->Count > 0) {
      line.XferList = req.FileList;
      SetNextFileHook(*p, NextListFile);
    } else {
      SetSendMask(*p, name);
    }
  }

  if (x) {
    SetExistingFileRule(*x, efRename);
    SetHandshakeLimits(*x, 182, 5);
    SetXmodemMode(*x, req.XmodemMode, req.XmodemBatch != 0, "KZ/Win v3.0pr");
    x->FirstFileOnly = req.XmodemBatch == 2 ? 1 : 0;
    if (req.Direction == 1) {
      XmodemTransmit(*x);
    } else {
      SetHandshakeLimits(*x, SecsToTicks(3), 5);
      SetReceiveName(*x, name);
      XmodemReceive(*x);
      if (!x->RemoteProgram.empty()) line.RemoteMailerName = x->RemoteProgram.substr(0, 80);
    }
  } else if (req.Direction == 1) {
    ZmodemTransmit(*z);
  } else {
    ZmodemReceive(*z);
  }

  const uint16_t status = port->Status;
  if (req.Direction == 2) {
    BoundPartials(line, req.TargetDir);
    SweepReceivedMail(line.ReceivedMailDir);
  }
  line.LastStatus = status;
  line.LastCarrierLost = status != 0 && !PortCarrier(port);
  line.LastList = req.FileList;
  if (z) FreeZmodem(*z);
  if (x) FreeXmodem(*x);
  port->AbortTest = lineAbortTest != nullptr ? lineAbortTest : portdrv::DefaultAbortTest;
  line.XferList = nullptr;
  return status;
}

std::string TransferFailureText(const TTransferLine& line) {
  if (line.LastCarrierLost) return "Remote Carrier Dropped";
  if (line.LastStatus % 10000 == ecSerialApiFailed) {
    const uint16_t os = line.Port != nullptr ? line.Port->LastWinError : 0;
    return "Serial Port Error" + (os != 0 ? " (" + Win32ErrorText(os) + ")" : std::string());
  }
  return ApStatusText(line.LastStatus);
}

void WriteTransferLog(TTransferLine& line, uint8_t writeLog, int32_t task, uint8_t direction, TStrList*& list,
                      const std::string& remoteAddr) {
  if (list == nullptr) return;
  const bool received = direction == 2;
  bool headerDone[2] = {false, false};
  const char* const logNames[2] = {"XFERMAIL.LOG", "XFERFILE.LOG"};
  for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    const std::string path = n->KeyStr();
    if (path.empty()) continue;
    const std::string word = FileStatusWord(n->Word2);
    if (line.Sink != nullptr) {
      std::string text = (received ? "File Rcvd: " : "File Sent: ") + path + " (" + std::to_string(ItemSize(n)) +
                         ") cps: " + std::to_string(n->Tag);
      if (!word.empty()) text += " " + word;
      // A file that failed in the last transfer: what ended it.
      if (n->Word2 == fsFailed && list == line.LastList && line.LastStatus != 0)
        text += " (" + TransferFailureText(line) + ")";
      line.Sink->LogLine(kVerboseLevel, received ? 0xFFFFFF : 0x808000, text);
    }
    if (!writeLog || n->Word2 != fsSent) continue;
    const char kind = FileKindOf(path);
    const int which = (kind == 'P' || kind == 'B') ? 0 : 1;
    std::string out;
    if (!headerDone[which]) {
      out += std::string(75, '-') + "\r\n";
      out += TodayPic("mm/dd/yy") + " " + NowPic("hh:mm:ss") + " Task: " + StrPad(std::to_string(task), 3) +
             (received ? " File(s) received from " : " File(s) sent to ") + remoteAddr + "\r\n";
    }
    out += "   size: " + StrPad(std::to_string(ItemSize(n)), 7) + "  cps: " + StrPad(std::to_string(n->Tag), 4) + "  " +
           path + "\r\n";
    const std::string logPath = JoinPath(line.LogDir, logNames[which]);
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
      ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
      ::close(fd);
    }
    if (ok) {
      headerDone[which] = true;
    } else if (line.Sink != nullptr) {
      line.Sink->ErrorLine(std::string("Cannot write ") + logNames[which] + ": " + std::strerror(errno));
    }
  }
}

/*
 * Collects outbound netmail as queue entries in memory and swaps them in as the new queue by a
 * rename. A run goes from BeginRun, which locks the queue and sets run_, through the Into scans,
 * which append to run_->entries, to CommitRun, which writes them out; EndRun drops the lock and
 * frees run_. ScanMsgDirInto needs an open run, while ScanConfInto opens and commits its own when
 * ownRun is set. Both scans leave out mail to our own addresses, mark mail to zone 0 as Orphan,
 * and pass what they queue to the same counters and log lines.
 */
#include "engine/netlib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "common/cfgio.h"
#include "common/dirlib.h"
#include "common/fiolib.h"
#include "common/kzfuncs.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "databases/aliaslib.h"
#include "engine/fidomsg.h"
#include "hostclient/qosrvdata.h"
#include "platform/files.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

// Guards g_observer, which is one per process and so shared by all scanners.
std::mutex g_observerMu;
std::function<void(NetScanStage)> g_observer;

void Observe(NetScanStage stage) {
  // The observer is copied under the lock and called after it is released, so it may itself call
  // SetNetScanObserver without a deadlock.
  std::function<void(NetScanStage)> obs;
  {
    std::lock_guard<std::mutex> lock(g_observerMu);
    obs = g_observer;
  }
  if (obs) obs(stage);
}

// The first snprintf measures, the second writes. The arguments go through C varargs, so a
// std::string has to be passed as c_str(). The extra byte holds the terminating null and is cut
// off at the end; an error or an empty result gives "".
template <class... Args>
std::string Format(const char* fmt, Args... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, args...);
  s.resize(static_cast<size_t>(n));
  return s;
}

std::string QueuePath() { return AddBackSlash(SystemDir()) + kNetQueueFile; }
std::string WorkPath() { return AddBackSlash(SystemDir()) + kNetWorkFile; }

// Makes the directory entry of the rename durable; a failure here loses nothing
// a crash of the machine would not also lose, so it is not reported.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string ErrorText(uint32_t code) { return std::to_string(code) + " " + Win32ErrorText(code); }

// Each part is narrowed to 16 bits. A zone of 0 matters to ScanConfInto: as origin it is replaced
// by the main address, as destination it disables the message.
TFtnAddr FromHost(const THostFtnAddr& a) {
  TFtnAddr r{};
  r.zone = static_cast<uint16_t>(a.Zone);
  r.net = static_cast<uint16_t>(a.Net);
  r.node = static_cast<uint16_t>(a.Node);
  r.point = static_cast<uint16_t>(a.Point);
  return r;
}

// A field filled to its last byte has no terminating null, so the length is bounded by the field
// size.
std::string CField(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// One entry can raise several counters: Crash with an attached file raises queued, crash and
// attach. Hold outranks Crash and Immed, so an entry with both Crash and Hold counts as hold and
// not as crash.
void Count(TNetScanStats& stats, uint32_t flags) {
  ++stats.Count[kNetStatQueued];
  if (flags & kMailDirect) ++stats.Count[kNetStatDirect];
  if ((flags & (kMailCrash | kMailImmed)) && !(flags & kMailHold)) ++stats.Count[kNetStatCrash];
  if (flags & kMailHold) ++stats.Count[kNetStatHold];
  if (flags & (kMailFreq | kMailUpdReq)) ++stats.Count[kNetStatRequest];
  if (flags & kMailAttach) ++stats.Count[kNetStatAttach];
}

// "> Msg# 00012  orig -> dest" + Sep + "(flags)" when there are flags.
std::string QueuedLine(int32_t number, const TNetQueRec& r, const char* sep) {
  std::string line = "> Msg# " + IntToStrZero(number, 5) + "  " + AddrToStr(r.Orig) + " -> " + AddrToStr(r.Dest);
  std::string flags = MailFlagsToStr(r.Flags);
  if (!flags.empty()) line += std::string(sep) + "(" + flags + ")";
  return line;
}

// Stored-message numbers: a name whose part before the first '.' is a decimal
// number of at most 5 digits, 0 to 65535.
bool MsgFileNumber(const std::string& name, uint32_t& number) {
  std::string base = name.substr(0, name.find('.'));
  // The length and digit tests come before stoul, which could otherwise throw. "00012.msg" and
  // "12.msg" both give 12; "70000.msg" passes here and is turned down by the range test below.
  if (base.empty() || base.size() > 5 || base.find_first_not_of("0123456789") != std::string::npos) return false;
  number = static_cast<uint32_t>(std::stoul(base));
  return number <= kMaxFidoMsgNumber;
}

// Outbound flag bit of a host message that came in from outside.
constexpr uint32_t kMailImported = 8;

// The kludge area lies at the start of the text; this much is read for it.
constexpr size_t kKludgeReadMax = 65536;

}  // namespace

namespace {

// The one check of the stored-message folder, for readers and writers alike;
// WHAT says what is not done there.
std::string MsgDirRefusal(const std::string& dir, const std::string& what) {
  if (dir.empty()) return {};
  const std::string d = DelBackSlash(dir);
  const int err = cfgio::CheckPrivateDir(d);
  // A missing folder is no problem for the scan, which then simply finds no files.
  if (err == 0 || err == ENOENT) return {};
  if (err == cfgio::kNotOurDir)
    return d + " is not a folder of this user (a link, a file or another user's): refused, " + what +
           " (set it aside and make this user's own folder there)";
  return cfgio::PrivateDirProblem(d, err) + "; " + what;
}

}  // namespace

std::string NetmailDirProblem(const std::string& dir) { return MsgDirRefusal(dir, "its *.MSG are not sent"); }

std::string NetmailDirWriteProblem(const std::string& dir) {
  return MsgDirRefusal(dir, "no *.MSG is written there");
}

void SetNetScanObserver(std::function<void(NetScanStage)> observer) {
  std::lock_guard<std::mutex> lock(g_observerMu);
  g_observer = std::move(observer);
}

// Repeated numbers and values such as -1 are returned as they stand; RebuildNetQueue sorts them
// out.
std::vector<int32_t> ZoneNetmailConferences() {
  std::vector<int32_t> confs;
  std::ifstream in(AddBackSlash(SystemDir()) + "KZZONE.TXT", std::ios::binary);
  if (!in) return confs;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 255) line.resize(255);
    if (IsCommentLine(line)) continue;
    std::istringstream words(line);
    std::string w[4];
    if (!(words >> w[0] >> w[1] >> w[2] >> w[3])) continue;
    if (StrUpCase(w[0]) != "ZONE") continue;
    int32_t conf = 0;
    auto [end, ec] = std::from_chars(w[3].data(), w[3].data() + w[3].size(), conf);
    // The whole fourth word must be a number: "zone 2 x 14" gives 14, while "14a" in that place
    // drops the line.
    if (ec != std::errc() || end != w[3].data() + w[3].size()) continue;
    confs.push_back(conf);
  }
  return confs;
}

// The queue being rebuilt: KZOBNET.DAT held locked, and the entries the new
// queue will hold.
struct TNetScanner::TQueueRun {
  // Stays open for the whole run, because the queue's lock lasts as long as this file does.
  plat::File queue;
  std::vector<TNetQueRec> entries;
};

// A configured conference of -1 becomes 65535, the value that the scans pass over as no
// conference.
TNetScanner::TNetScanner(int16_t task, const TKZConfig& cfg)
    : Task(task),
      MainAddr(cfg.MainAddr),
      MsgDir(cfg.NetmailPath.str()),
      NetmailLine(static_cast<int16_t>(cfg.NetmailLine)),
      NetmailConference(cfg.NetmailConference == -1 ? 65535 : int32_t{cfg.NetmailConference}),
      NodeListDir(cfg.NodeListPath.str()) {}

// Releases the lock if a run is still open; after a commit run_ is already null and this does
// nothing.
TNetScanner::~TNetScanner() { EndRun(); }

std::string TNetScanner::OwnAddressList() const { return FullAddrToStr(MainAddr) + " " + AkaAddressList(); }

// A run still open is ended first, so one scanner holds at most one lock. The new run stays in a
// local pointer until the lock and the optional load have succeeded; a non-null run_ therefore
// means a locked queue with its entries loaded, which is what the other methods test for.
bool TNetScanner::BeginRun(bool keepEntries) {
  EndRun();
  auto run = std::make_unique<TQueueRun>();
  const std::string path = QueuePath();
  if (uint16_t rc = OpenLockedFile(run->queue, path, true, true); rc != 0) {
    WriteLog("! Could not open Netmail Queue file " + path + " (" + ErrorText(rc) + ")");
    return false;
  }
  if (keepEntries) {
    uint64_t size = 0;
    uint32_t rc = run->queue.Size(&size);
    size_t got = 0;
    // The division counts whole records, so a file of two and a half records loads two.
    run->entries.resize(rc == 0 ? size / sizeof(TNetQueRec) : 0);
    if (rc == 0 && !run->entries.empty())
      rc = run->queue.ReadAt(0, run->entries.data(), run->entries.size() * sizeof(TNetQueRec), &got);
    // A short read is made an error. Going on with fewer entries would drop queued mail when the
    // run is committed.
    if (rc == 0 && got != run->entries.size() * sizeof(TNetQueRec)) rc = plat::ERROR_HANDLE_EOF;
    if (rc != 0) {
      WriteLog("! Could not read Netmail Queue file " + path + " (" + ErrorText(rc) + ")");
      CloseLockedFile(run->queue, true);
      return false;
    }
  }
  // From here run_ owns the run, and EndRun frees it.
  run_ = run.release();
  Observe(NetScanStage::Locked);
  return true;
}

// Whatever the result, the run is over afterwards and run_ is null, so callers must take what they
// need from run_->entries before the call. The lock is held until after the rename, which keeps
// another run from starting on the old queue in between.
bool TNetScanner::CommitRun() {
  if (!run_) return false;
  const std::string path = QueuePath();
  const std::string work = WorkPath();
  auto fail = [&](const std::string& what, uint32_t rc) {
    WriteLog("! Could not " + what + " (" + ErrorText(rc) + "); Netmail Queue left as it was");
    EndRun();
    return false;
  };
  // A leftover of a killed run is discarded; a name planted there (a link) is
  // removed, never written through.
  if (::unlink(work.c_str()) != 0 && errno != ENOENT)
    return fail("remove old work file " + work, plat::WinErrorFromErrno(errno));
  struct stat st;
  // The rename puts a new file in the queue's place, so the work file takes over the permission
  // bits of the locked queue, or 0644 when they can't be read.
  mode_t mode = ::fstat(run_->queue.Fd(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  plat::File w;
  if (uint32_t rc = w.Open(work, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateNew, mode); rc != 0)
    return fail("create work file " + work, rc);
  ::fchmod(w.Fd(), mode);  // the umask must not narrow the queue's mode
  const auto& e = run_->entries;
  // With no entries nothing is written, and the new queue is an empty file.
  uint32_t rc = e.empty() ? 0 : w.WriteAt(0, e.data(), e.size() * sizeof(TNetQueRec));
  // Flushing has to precede the rename, or the queue's name could come to point at contents not
  // yet written out.
  if (rc == 0) rc = w.Flush();
  // The file is closed even after a failed write, and the first error is the one reported.
  if (uint32_t rcClose = w.Close(); rc == 0) rc = rcClose;
  if (rc != 0) {
    ::unlink(work.c_str());
    return fail("write work file " + work, rc);
  }
  Observe(NetScanStage::WorkWritten);
  if (::rename(work.c_str(), path.c_str()) != 0) {
    rc = plat::WinErrorFromErrno(errno);
    ::unlink(work.c_str());
    return fail("replace " + path, rc);
  }
  SyncDir(DelBackSlash(SystemDir()));
  Observe(NetScanStage::Renamed);
  EndRun();
  return true;
}

// May be called with no run open, so the destructor, BeginRun and the failure paths need no test
// of their own.
void TNetScanner::EndRun() {
  if (!run_) return;
  CloseLockedFile(run_->queue, true);
  delete run_;
  run_ = nullptr;
}

bool TNetScanner::ScanMsgDir(TNetScanStats& stats) {
  if (!BeginRun(false)) return false;
  const size_t before = run_->entries.size();
  ScanMsgDirInto(stats);
  // Has to be worked out before CommitRun frees run_. An empty result is committed too: the old
  // entries go, and the method still returns false.
  const bool any = run_->entries.size() > before;
  return CommitRun() && any;
}

bool TNetScanner::ScanNetmailConf(int32_t conf, TNetScanStats& stats) {
  if (conf == 65535 || conf < 0) return false;
  return ScanConfInto(conf, stats, true);
}

bool TNetScanner::RebuildNetQueue(TNetScanStats& stats) {
  if (!BeginRun(false)) return false;
  ScanMsgDirInto(stats);
  std::vector<int32_t> done;
  // The primary conference comes first and repeats are dropped: primary 5 with 7, 5, 7 from the
  // zone file scans 5, then 7.
  std::vector<int32_t> confs{NetmailConference};
  for (int32_t c : ZoneNetmailConferences()) confs.push_back(c);
  for (int32_t c : confs) {
    if (c == 65535 || c < 0 || std::find(done.begin(), done.end(), c) != done.end()) continue;
    done.push_back(c);
    // The result is ignored on purpose of the whole run: a conference that is missing or empty
    // adds nothing, and the others are still scanned and committed.
    ScanConfInto(c, stats, false);
  }
  return CommitRun();
}

// A refused directory adds no entries, but the caller's run goes on. The commit that follows
// therefore leaves no stored messages in the queue.
void TNetScanner::ScanMsgDirInto(TNetScanStats& stats) {
  MsgDirRefused = false;
  if (const std::string why = NetmailDirProblem(MsgDir); !why.empty()) {
    WriteLog("! " + why);
    MsgDirRefused = true;
    return;
  }
  const std::string dir = MsgDir.empty() ? std::string() : AddBackSlash(MsgDir);
  // Every file of the mask counts; the numbered ones are looked at in order.
  std::vector<std::pair<uint32_t, std::string>> files;
  uint32_t count = 0;
  TKYFindData f;
  for (uint32_t rc = DirFindFirst(dir + "*.msg", kFaFilesOnly, f); rc == 0; rc = DirFindNext(f)) {
    ++count;
    uint32_t n = 0;
    if (MsgFileNumber(f.Name, n)) files.emplace_back(n, f.Name);
  }
  DirFindClose(f);
  // Sorts by number first, so 2.msg comes before 10.msg, and files with the same number end up
  // side by side, as the repeat test below needs.
  std::sort(files.begin(), files.end());
  if (count > 0) {
    WriteLog("# Scanning *.MSG Netmail Directory");
    // With 3.msg, 12.msg and readme.msg this logs lowest 3, highest 12 and 3 messages to check.
    // When no name is a number, it shows 9999 and 0.
    const uint32_t low = files.empty() ? 9999 : files.front().first;
    const uint32_t high = files.empty() ? 0 : files.back().first;
    WriteLog(Format("- Lowest: %u  Highest: %u   Msgs to check: %u", low, high, count));
  }

  const std::string own = OwnAddressList();
  // Lies outside the range of message numbers, so the first file is not taken for a repeat.
  uint32_t last = UINT32_MAX;
  for (const auto& [number, name] : files) {
    if (number == last) continue;  // the same number in two cases of ".msg"
    last = number;
    plat::File m;
    // A file that can't be opened and locked now is passed over without a log line.
    if (OpenLockedFile(m, dir + name, true, false) != 0) continue;
    TFidoMsgHeader h{};
    size_t got = 0;
    if (m.ReadAt(0, &h, sizeof h, &got) != 0 || got != sizeof h || !(h.Attribute & kMsgLocal) ||
        (h.Attribute & (kMsgSent | kMsgOrphan))) {
      CloseLockedFile(m, true);
      continue;
    }
    std::string text(kKludgeReadMax, '\0');
    // If the text can't be read, the message is still queued, with the addresses from its header
    // alone.
    if (m.ReadAt(sizeof h, text.data(), text.size(), &got) != 0) got = 0;
    CloseLockedFile(m, true);
    text.resize(got);
    // The text ends at its first null byte. Without one, find gives npos and min keeps the full
    // length.
    text.resize(std::min(text.size(), text.find('\0')));
    TFidoMsgKludges k;
    ScanFidoMsgKludges(text, k);

    TNetQueRec r{};
    r.MsgNum = static_cast<int32_t>(number);
    r.InHost = 0;
    r.Line = NetmailLine;
    r.Orig = TFtnAddr{MainAddr.address.zone, MainAddr.address.net, MainAddr.address.node, 0};
    // The header fields used here give net and node but no zone, so the main address supplies it.
    // INTL then replaces both addresses, and TOPT and FMPT fill in a point that is still 0. Main
    // zone 1, DestNet 20, DestNode 30 and TOPT 4 give zone 1, net 20, node 30, point 4.
    r.Dest = TFtnAddr{MainAddr.address.zone, h.DestNet, h.DestNode, 0};
    uint32_t flags = 0;
    if (h.Attribute & kMsgHold) flags |= kMailHold;
    if (h.Attribute & kMsgCrash) flags |= kMailCrash;
    if (h.Attribute & kMsgKillSent) flags |= kMailKillMsg;
    if (k.HasIntl) {
      r.Dest = k.IntlDest;
      r.Orig = k.IntlOrig;
    }
    if (k.Direct) flags |= kMailDirect;
    if (k.KillFile) flags |= kMailKillFile;
    if (k.Immediate) flags |= kMailImmed;
    if (k.HasTopt && r.Dest.point == 0) r.Dest.point = k.DestPoint;
    if (k.HasFmpt && r.Orig.point == 0) r.Orig.point = k.OrigPoint;
    // An INTL line without a usable origin: the message is ours.
    if (r.Orig.zone == 0) r.Orig = MainAddr.address;

    if (AddrInMaskList(AddrToStr(r.Dest), own)) continue;
    if (r.Dest.zone == 0) {
      // An INTL line without a usable destination: nothing can route it. The
      // message is marked Orphan so that it is reported once.
      WriteLog("! Msg #" + std::to_string(number) + " Invalid Address (" + AddrToStrAll(r.Dest) + ") Disabling Msg");
      h.Attribute |= kMsgOrphan;
      if (!WriteMsgHeader(dir + name, h))
        WriteLog("! Could not mark Msg# " + std::to_string(number) + " Orphan: " + dir + name);
      continue;
    }
    // For file requests, attaches and update requests the subject line carries the file names.
    if (h.Attribute & (kMsgFileRequest | kMsgFileAttach | kMsgFileUpdateReq))
      r.Files.assign(FidoMsgField(h.Subject, sizeof h.Subject));
    if (h.Attribute & kMsgFileRequest) flags |= kMailFreq;
    if (h.Attribute & kMsgFileAttach) flags |= kMailAttach;
    if (h.Attribute & kMsgFileUpdateReq) flags |= kMailUpdReq;
    r.Flags = flags;

    Count(stats, flags);
    run_->entries.push_back(r);
    WriteLog(QueuedLine(r.MsgNum, r, "  "));
    WriteLog("| From " + FidoMsgField(h.FromName, sizeof h.FromName) + " -> " +
             FidoMsgField(h.ToName, sizeof h.ToName));
  }
}

// With ownRun the queue is locked only once the conference is known to exist and its first message
// has been found, so an early return leaves the queue alone. Without it the caller must have a run
// open and commits it later. The result tells whether entries were added and, with ownRun, also
// committed.
bool TNetScanner::ScanConfInto(int32_t conf, TNetScanStats& stats, bool ownRun) {
  TConfDesc desc{};
  if (!GetConfDesc(conf, &desc)) {
    WriteLog(Format("! Brakken! Netmail Conf# %d does not exist", conf));
    return false;
  }
  WriteLog(Format("# Scanning Brakken! Netmail Conf# %d : %s", conf, CField(desc.Name, sizeof desc.Name).c_str()));
  const int32_t low = GetLowMessageNumber(conf);
  const int32_t high = GetHighMessageNumber(conf);
  // This is the span of numbers, 5 for low 5 and high 9. Gaps make the real number of messages
  // smaller, so it serves for the log and the progress display and doesn't bound the loop.
  const int32_t count = high - low + 1;
  if (high <= 0 || count <= 0) {
    WriteLog(Format("- Netmail Conf# %d holds no messages: nothing to queue", conf));
    return false;
  }
  WriteLog(Format("- Lowest: %d Highest: %d  Msgs to check: %d", low, high, count));
  TMsgHeader h{};
  const int32_t firstId = GetMsgIdFromNumber(conf, low);
  if (!SearchMessageById(conf, firstId, &h)) {
    // Taken before the strings are built and logged, since later calls could overwrite the last
    // error.
    const uint32_t st = plat::GetLastError();
    WriteLog("! Could not find first message # " + std::to_string(low) + " of Netmail Conf# " + std::to_string(conf) +
             ": " + HostErrorText(st));
    return false;
  }
  if (ownRun && !BeginRun(true)) return false;
  if (!run_) return false;
  const size_t before = run_->entries.size();
  const std::string own = OwnAddressList();

  ProgressStart(0, count);
  int32_t looked = 0;
  // The search above has already filled h, so the body runs before the first GetNextMessage. Each
  // continue still steps to the next message. When CanContinue stops the walk, the entries found
  // so far are kept and committed.
  for (bool more = true; more && CanContinue(); more = GetNextMessage(&h) != 0) {
    ProgressStep(++looked);
    uint32_t fflags = static_cast<uint32_t>(h.FidoFlags);
    const TFtnAddr dest = FromHost(h.FtnDest);
    TFtnAddr orig = FromHost(h.FtnOrig);
    if (Verbose) {
      WriteLog(Format("! Msg# %05d FFlags %8X Dest: %s Orig: %s", h.MessageNumber, fflags, AddrToStr(dest).c_str(),
                      AddrToStr(orig).c_str()));
      if (h.Deleted) WriteLog("! Deleted");
      if (h.Received) WriteLog("! Received");
    }
    if (h.Deleted || h.Received || (fflags & (kMailSent | kMailLocked | kMailImported | kMailOrphan))) continue;
    // Only the value queued changes, never the host message.
    if (fflags & (kMailCrash | kMailImmed))
      fflags &= ~uint32_t{kMailHold};
    else
      fflags |= kMailHold;

    TNetQueRec r{};
    // A host message and a stored one can have the same MsgNum; InHost and Conference tell which
    // of them is meant.
    r.HasConference = 1;
    r.Conference = conf;
    r.MsgNum = h.MessageNumber;
    r.InHost = 1;
    if (orig.zone == 0) orig = MainAddr.address;
    r.Orig = orig;
    r.Dest = dest;
    r.Flags = fflags;
    r.Line = NetmailLine;
    if (AddrInMaskList(AddrToStr(r.Dest), own)) continue;
    if (fflags & (kMailFreq | kMailAttach | kMailUpdReq)) r.Files.assign(CField(h.Subject, sizeof h.Subject));

    if (r.Dest.zone == 0) {
      WriteLog("! Msg #" + std::to_string(h.MessageNumber) + " Invalid Address (" + AddrToStrAll(r.Dest) +
               ") Disabling Msg");
      // Starts from the message's own flags and not from fflags, whose Hold bit was changed for
      // the queue.
      h.FidoFlags = static_cast<int32_t>(static_cast<uint32_t>(h.FidoFlags) | kMailOrphan);
      // Kept aside because the update gets h by pointer, and the log line must name the message
      // that was tried.
      const int32_t number = h.MessageNumber;
      if (!UpdateMessageFidoInfo(&h)) {
        // The walk goes on from the message as it was read.
        const uint32_t err = plat::GetLastError();
        WriteLog("! Could not mark Msg# " + std::to_string(number) + " Orphan (" + HostErrorText(err) + ")");
      }
      continue;
    }
    Count(stats, r.Flags);
    run_->entries.push_back(r);
    WriteLog(QueuedLine(r.MsgNum, r, " "));
    WriteLog("| From " + CField(h.From.Name, sizeof h.From.Name) + " -> " + CField(h.To.Name, sizeof h.To.Name));
  }
  ProgressDone(count);

  const bool any = run_->entries.size() > before;
  if (!ownRun) return any;
  if (!any) {
    EndRun();  // nothing new: the queue stays as it is
    return false;
  }
  return CommitRun();
}

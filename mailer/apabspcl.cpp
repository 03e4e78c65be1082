#include "mailer/apabspcl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "common/cfgio.h"
#include "common/dirlib.h"
#include "common/tpzcrc.h"
#include "mailer/apcom.h"
#include "mailer/rcvdmail.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/random.h"

namespace {

// A run-time error number of a failed file call.
uint16_t IoStatus(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return psFileNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return psAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return psDiskFull;
    case ENOMEM:
      return psOutOfMemory;
    default: {
      const uint32_t w = plat::WinErrorFromErrno(err);
      return w != 0 && w < 10000 ? static_cast<uint16_t>(w) : 29;  // 29: write fault
    }
  }
}

class LocalSendSource final : public TSendSource {
 public:
  ~LocalSendSource() override { Close(); }
  uint16_t Open(const std::string& path, uint64_t& size, int64_t& mtimeUtc) override {
    Close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return IoStatus(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      Close();
      return IoStatus(err);
    }
    size = static_cast<uint64_t>(st.st_size);
    mtimeUtc = st.st_mtim.tv_sec;
    return 0;
  }
  long ReadAt(uint64_t offset, void* buf, size_t len, uint16_t& status) override {
    size_t got = 0;
    auto* b = static_cast<uint8_t*>(buf);
    while (got < len) {
      ssize_t n = ::pread(fd_, b + got, len - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        status = IoStatus(errno);
        return -1;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<TSendSource> NewLocalSendSource() { return std::make_unique<LocalSendSource>(); }

TProtocolRec::~TProtocolRec() {
  if (Fd >= 0) ::close(Fd);
  if (Source) Source->Close();
}

uint16_t InitProtocolRec(TProtocolRec& p, TPortRec* port, uint16_t options) {
  p.Port = port;
  if (port != nullptr) {
    port->Status = 0;
    port->AbortRequest = 0;
  }
  p.FileBuffer.reset(new (std::nothrow) uint8_t[std::max({kFileBufferSize, kReceiveBufferSize, kSendReadSize})]);
  if (!p.FileBuffer) {
    if (port != nullptr) PortDriverTable.DrvRaise(port, psOutOfMemory);
    return psOutOfMemory;
  }
  p.ProtoOptions = options;
  p.CheckKind = bcCrc16;
  p.HandshakeTicks = 182;
  p.HandshakeTries = 10;
  p.BlockSize = 128;
  p.ReplyTicks = 1092;
  p.EotNaks = 1;
  p.StatusTicks = 91;
  p.ExpectedCps = port != nullptr ? port->Baud / 10 : 0;
  p.AcceptHook = [](TProtocolRec&) { return true; };
  p.NextFileHook = DefaultNextFile;
  p.SendSourceFactory = [](const std::string&) { return NewLocalSendSource(); };
  return 0;
}

void SetStatusHook(TProtocolRec& p, TStatusHook h) { p.StatusHook = std::move(h); }
void SetNextFileHook(TProtocolRec& p, TNextFileHook h) { p.NextFileHook = std::move(h); }
void SetFileLogHook(TProtocolRec& p, TFileLogHook h) { p.FileLogHook = std::move(h); }
void SetAcceptHook(TProtocolRec& p, TAcceptHook h) { p.AcceptHook = std::move(h); }
void SetIdleHook(TProtocolRec& p, TIdleHook h) { p.IdleHook = std::move(h); }
void SetSendMask(TProtocolRec& p, const std::string& mask) { p.SendMask = mask; }
// Directories of this system keep their case (paths are never folded here).
void SetReceiveDir(TProtocolRec& p, const std::string& dir) { p.ReceiveDir = dir; }

void SetReceiveName(TProtocolRec& p, const std::string& name) {
  p.FilePath = name.substr(0, 79);
  if (!p.ReceiveDir.empty() && DirPart(p.FilePath).empty()) p.FilePath = JoinPath(p.ReceiveDir, p.FilePath);
}

void SetHandshakeLimits(TProtocolRec& p, int32_t ticks, uint16_t retries) {
  if (ticks != 0) p.HandshakeTicks = ticks;
  if (retries != 0) p.HandshakeTries = retries;
}
void SetExistingFileRule(TProtocolRec& p, uint8_t rule) { p.ExistingFileRule = rule; }
void SetLineRate(TProtocolRec& p, uint32_t bps) { p.ExpectedCps = bps / 10; }
void AddProtocolOptions(TProtocolRec& p, uint16_t bits) { p.ProtoOptions |= (bits & ~apFixedOptions); }
void RemoveProtocolOptions(TProtocolRec& p, uint16_t bits) { p.ProtoOptions &= ~(bits & ~apFixedOptions); }
std::string CurrentPathname(const TProtocolRec& p) { return p.FilePath; }
std::string CurrentFileName(const TProtocolRec& p) { return NamePart(p.FilePath); }
uint64_t CurrentFileSize(const TProtocolRec& p) { return p.FileSize; }

uint64_t BytesDone(const TProtocolRec& p) {
  uint16_t out = 0;
  if (p.Port != nullptr) {
    const uint16_t st = p.Port->Status;
    out = PortOutWaiting(p.Port);
    p.Port->Status = st;
  }
  if (out < p.BlockSize || out == 0) return p.BytesDoneCount;
  uint64_t overhead = p.BlockSize == 0 ? p.BlockOverhead : static_cast<uint64_t>(out / p.BlockSize) * p.BlockOverhead;
  const int64_t v = static_cast<int64_t>(p.BytesDoneCount) - out + static_cast<int64_t>(overhead);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

uint64_t BytesLeft(const TProtocolRec& p) {
  const uint64_t done = BytesDone(p);
  return done >= p.FileSize ? 0 : p.FileSize - done;
}
uint64_t BlocksDone(const TProtocolRec& p) { return p.BlockSize == 0 ? 0 : BytesDone(p) / p.BlockSize; }
int32_t FileTicks(const TProtocolRec& p) { return p.ElapsedCount; }

void StartFileClock(TProtocolRec& p) {
  NewTimer(p.FileTimer, 0);
  p.FileStart = std::chrono::steady_clock::now();
  p.FileSeconds = 0;
}

void TakeFileElapsed(TProtocolRec& p) {
  p.ElapsedCount = ElapsedTicks(p.FileTimer);
  p.FileSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.FileStart).count();
}

uint32_t FileThroughput(const TProtocolRec& p) {
  if (!(p.FileSeconds > 0)) return 0;
  const uint64_t done = BytesDone(p);
  if (done <= p.StartOffset) return 0;
  const double v = static_cast<double>(done - p.StartOffset) / p.FileSeconds;
  // The send lists keep it in a signed 32-bit tag.
  return v >= 2147483647.0 ? 2147483647u : static_cast<uint32_t>(v);
}
uint64_t ResumeOffset(const TProtocolRec& p) { return p.StartOffset; }
uint8_t ProtocolKind(const TProtocolRec& p) { return p.Kind; }
uint16_t CurrentBlockSize(const TProtocolRec& p) { return p.BlockSize; }

uint32_t EstimateSeconds(const TProtocolRec& p, uint64_t bytes) {
  const uint64_t denom = static_cast<uint64_t>(p.TurnaroundMs) * p.ExpectedCps / 1000 + p.BlockSize + p.BlockOverhead;
  if (denom == 0) return 0;
  const uint64_t rate = static_cast<uint64_t>(p.BlockSize) * 100 / denom * p.ExpectedCps / 100;
  return rate == 0 ? 0 : static_cast<uint32_t>(bytes / rate);
}

void ResetFileCounters(TProtocolRec& p) {
  p.BytesDoneCount = 0;
  p.BlockErrors = 0;
  p.TotalErrors = 0;
  p.ElapsedCount = 0;
  p.FileSeconds = 0;
  p.StartOffset = 0;
  p.Resumed = false;
  p.ReceivedBefore.clear();
  p.ReceivedBeforeAt = 0;
  p.ReceivedMailError.clear();
  StartFileClock(p);
  if (p.ActiveDepth == 0) {
    p.FileSize = 0;
    p.BytesLeftCount = 0;
  }
}

void EnterTransfer(TProtocolRec& p) {
  if (p.ActiveDepth++ == 0) {
    NewTimer(p.StatusTimer, p.StatusTicks);
    CallStatusHook(p, true, false);
  }
}

void LeaveTransfer(TProtocolRec& p) {
  if (p.ActiveDepth == 0) return;
  if (--p.ActiveDepth == 0) CallStatusHook(p, false, true);
}

bool Crc32OfFd(int fd, uint64_t length, uint32_t& crc) {
  crc = 0xFFFFFFFFu;
  uint8_t buf[kFileBufferSize];
  uint64_t done = 0;
  for (;;) {
    size_t want = sizeof buf;
    if (length != 0) {
      if (done >= length) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, length - done));
    }
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    crc = Crc32Block(crc, buf, static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return true;
}

uint32_t FileCrc32(TProtocolRec& p, const std::string& name, uint64_t length) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t crc = 0xFFFFFFFFu;
  if (fd < 0 || !Crc32OfFd(fd, length, crc)) {
    SetProtoStatus(p, static_cast<uint16_t>(10000 + IoStatus(errno)));
    crc = 0xFFFFFFFFu;
  }
  if (fd >= 0) ::close(fd);
  return crc;
}

// ---- status and the line ----------------------------------------------------

uint16_t ProtoStatus(const TProtocolRec& p) { return p.Port != nullptr ? p.Port->Status : 0; }

void SetProtoStatus(TProtocolRec& p, uint16_t status) {
  if (p.Port == nullptr) return;
  if (status == 0) {
    p.Port->Status = 0;
    return;
  }
  PortDriverTable.DrvRaise(p.Port, status);
}

void CallStatusHook(TProtocolRec& p, bool starting, bool ending) {
  if (!p.StatusHook) return;
  const uint16_t saved = ProtoStatus(p);
  const uint16_t code = saved % 10000;
  if (p.Port != nullptr && (code == psZHeaderComplete || code == psZHeaderIncomplete)) p.Port->Status = 0;
  p.StatusHook(p, starting, ending);
  if (p.Port != nullptr) p.Port->Status = saved;
}

void StatusCheck(TProtocolRec& p) {
  if (p.StatusDue || TimerExpired(p.StatusTimer)) {
    p.StatusDue = 0;
    TakeFileElapsed(p);
    CallStatusHook(p, false, false);
    NewTimer(p.StatusTimer, p.StatusTicks);
  }
}

bool ProtoAborted(TProtocolRec& p) {
  if (p.Port != nullptr && p.Port->AbortTest != nullptr && p.Port->AbortTest(p.Port)) {
    SetProtoStatus(p, psCancelRequested);
    return true;
  }
  return false;
}

int ProtoPeekByte(TProtocolRec& p) {
  TPortRec* port = p.Port;
  uint8_t c;
  if (port->Options & ptBufferedInput) {
    // A sender looks at every block and mostly finds nothing: it asks the
    // input queue's size, and reads only when something waits.
    if (!PortInputWaiting(port) || !PortFillInput(port)) return -1;
    PortDriverTable.DrvTakeByte(port, c);
    return c;
  }
  // Ask the device first: the driver's test would wait when nothing is there.
  uint32_t in = 0, out = 0;
  if (!port->Device || !port->Device->Queues(in, out) || in == 0) return -1;
  if (!PortDriverTable.DrvByteWaiting(port)) return -1;
  PortDriverTable.DrvTakeByte(port, c);
  return c;
}

int ProtoLookByte(TProtocolRec& p) {
  TPortRec* port = p.Port;
  if (!(port->Options & ptBufferedInput)) return -1;
  const uint16_t st = port->Status;
  uint8_t c = 0;
  PortDriverTable.DrvLookByte(port, c);
  const bool got = port->Status == st || port->InCount > 0;
  port->Status = st;
  return got && port->InCount > 0 ? c : -1;
}

bool ProtoUnreadByte(TProtocolRec& p, uint8_t c) {
  TPortRec* port = p.Port;
  if (!(port->Options & ptBufferedInput) || port->RingStart == nullptr || port->RingTail == nullptr) return false;
  uint8_t* prev = port->RingTail == port->RingStart ? port->RingEnd - 1 : port->RingTail - 1;
  if (*prev != c || port->InCount >= static_cast<size_t>(port->RingEnd - port->RingStart)) return false;
  port->RingTail = prev;
  ++port->InCount;
  return true;
}

int ProtoReadByte(TProtocolRec& p, int32_t ticks) {
  TPortRec* port = p.Port;
  // Fast path: a byte already in the input ring.
  if ((port->Options & ptBufferedInput) && port->InCount > 0) {
    uint8_t c;
    PortDriverTable.DrvTakeByte(port, c);
    return c;
  }
  TTickTimer t;
  NewTimer(t, ticks);
  for (;;) {
    // The driver's test waits on the device (up to CharReadySleep) and ends as
    // soon as a byte arrives.
    if (PortDriverTable.DrvByteWaiting(port)) {
      uint8_t c;
      PortDriverTable.DrvTakeByte(port, c);
      return c;
    }
    if (ProtoAborted(p)) return -2;
    if (TimerExpired(t)) return -1;
    StatusCheck(p);
    if (p.IdleHook) p.IdleHook(p);
  }
}

bool ProtoWrite(TProtocolRec& p, const void* buf, size_t len) {
  const auto* b = static_cast<const uint8_t*>(buf);
  // A status set before (a cancel being sent) stays unless the write fails.
  const uint16_t before = p.Port->Status;
  while (len > 0) {
    const uint16_t part = static_cast<uint16_t>(std::min<size_t>(len, 0xF000));
    uint16_t written = 0;
    p.Port->Status = 0;
    PortDriverTable.DrvSendBlock(p.Port, b, part, written);
    if (p.Port->Status != 0 || written != part) {
      if (p.Port->Status == 0) PortDriverTable.DrvRaise(p.Port, kClassPort + ecBufferIsFull);
      return false;
    }
    b += part;
    len -= part;
  }
  p.Port->Status = before;
  return true;
}

bool ProtoWriteByte(TProtocolRec& p, uint8_t b) { return ProtoWrite(p, &b, 1); }

bool ProtoWaitOutput(TProtocolRec& p, uint32_t level, int32_t ticks) {
  TTickTimer t;
  NewTimer(t, ticks);
  for (;;) {
    uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
    const uint16_t st = p.Port->Status;
    PortDriverTable.DrvQueueLevels(p.Port, inFree, outFree, inUsed, outUsed);
    p.Port->Status = st;
    if (outUsed <= level) return true;
    if (ProtoAborted(p)) return false;
    if (TimerExpired(t)) return false;
    StatusCheck(p);
    plat::SleepMs(1);
  }
}

// A purge leaves the transfer's status as it was.
void ProtoPurgeInput(TProtocolRec& p) {
  const uint16_t st = p.Port->Status;
  PortDriverTable.DrvPurge(p.Port, true, false);
  p.Port->Status = st;
}
void ProtoPurgeOutput(TProtocolRec& p) {
  const uint16_t st = p.Port->Status;
  PortDriverTable.DrvPurge(p.Port, false, true);
  p.Port->Status = st;
}

// ---- files: sending ---------------------------------------------------------

bool DefaultNextFile(TProtocolRec& p, std::string& name) {
  SetProtoStatus(p, 0);
  if (p.SendMask.empty()) {
    SetProtoStatus(p, psNoSearchMask);
    return false;
  }
  const std::string dir = DirPart(p.SendMask);
  uint32_t rc;
  if (!p.SearchPending) {
    p.Search = std::make_shared<TKYFindData>();
    rc = DirFindFirst(p.SendMask, kFaFilesOnly, *p.Search);
    if (rc != 0) {
      p.Search.reset();
      SetProtoStatus(p, rc == 2 ? psNoMatchingFiles : psDirNotFound);
      return false;
    }
    p.SearchPending = 1;
  } else {
    rc = DirFindNext(*p.Search);
    if (rc != 0) {
      DirFindClose(*p.Search);
      p.Search.reset();
      p.SearchPending = 0;
      return false;
    }
  }
  name = dir + p.Search->Name;
  return true;
}

void OpenForSend(TProtocolRec& p) {
  if (p.FilePath.empty()) {
    SetProtoStatus(p, psFileNotFound);
    return;
  }
  p.Source = p.SendSourceFactory(p.FilePath);
  uint64_t size = 0;
  int64_t mtime = 0;
  const uint16_t st = p.Source->Open(p.FilePath, size, mtime);
  if (st != 0) {
    p.Source.reset();
    SetProtoStatus(p, st);
    return;
  }
  p.FileSize = size;
  p.BytesLeftCount = size;
  CallStatusHook(p, false, false);
  p.FileDate = mtime;
  p.BufferStart = p.BufferEnd = p.LastBlockPos = p.BlockPos = 0;
  p.EndPos = 0;
  p.EndSeen = 0;
  p.FileIsOpen = 1;
}

bool ReadBlock(TProtocolRec& p, const uint8_t*& block, uint32_t& len) {
  block = p.FileBuffer.get();
  if (!p.FileIsOpen || !p.Source) {
    SetProtoStatus(p, psFileNotOpen);
    len = 0;
    return true;
  }
  const uint64_t pos = p.BlockPos;
  const uint32_t want = std::min<uint32_t>(len, kFileBufferSize);
  if (pos < p.BufferStart || pos + want > p.BufferEnd) {
    // Refill from the block's position; the part already held is read again
    // from the file, which the kernel's cache serves.
    uint8_t* buf = p.FileBuffer.get();
    size_t got = 0;
    // A source may hand over less than asked before its end: only a read of
    // nothing is the end of the file.
    while (got < kSendReadSize) {
      uint16_t st = 0;
      const long n = p.Source->ReadAt(pos + got, buf + got, kSendReadSize - got, st);
      if (n < 0) {
        SetProtoStatus(p, st);
        len = 0;
        return true;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    p.BufferStart = pos;
    p.BufferEnd = pos + kSendReadSize;
    if (got < kSendReadSize) {
      std::memset(buf + got, 0x1A, kSendReadSize - got);
      p.EndSeen = 1;
      p.EndPos = pos + got;
    }
  }
  block = p.FileBuffer.get() + (pos - p.BufferStart);
  p.LastBlockPos = pos;
  const uint64_t end = p.EndSeen ? p.EndPos : p.FileSize;
  const uint64_t left = end > pos ? end - pos : 0;
  if (left <= want) {
    len = static_cast<uint32_t>(left);
    return true;
  }
  len = want;
  return false;
}

void CloseSend(TProtocolRec& p) {
  if (p.Source) p.Source->Close();
  p.Source.reset();
  p.FileIsOpen = 0;
}

// ---- files: receiving -------------------------------------------------------

namespace {

// The record of a work file: what the offer was, one "key=value" line each.
std::string OfferRecord(const TReceiveOffer& o) {
  return "name=" + NamePart(o.target) + "\nsize=" + std::to_string(o.size) + "\ntime=" + std::to_string(o.date) +
         "\nremote=" + o.remote + "\n";
}

std::string RecordPathOf(const std::string& part) { return part.substr(0, part.size() - 5) + ".rec"; }
std::string CommitRecordOf(const std::string& part) { return part.substr(0, part.size() - 5) + ".done"; }

// The record of a commit: the offer's record, then the name taken, the length
// and the CRC-32 of the bytes when it was counted.
std::string CommitRecordText(const TReceiveOffer& o, const std::string& taken, uint64_t length,
                             std::optional<uint32_t> crc) {
  std::string s = OfferRecord(o) + "taken=" + NamePart(taken) + "\nlength=" + std::to_string(length) + "\n";
  if (crc) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", *crc);
    s += std::string("crc32=") + hex + "\n";
  }
  return s;
}

// The name, length and CRC-32 after the offer's part of a commit record;
// false when they do not read as written.
bool ParseCommitTail(const std::string& rest, std::string& name, uint64_t& length, std::optional<uint32_t>& crc) {
  const size_t t = rest.find("taken="), l = rest.find("\nlength=");
  if (t != 0 || l == std::string::npos) return false;
  name = rest.substr(6, l - 6);
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const size_t lenStart = l + 8, lenEnd = rest.find('\n', lenStart);
  if (lenEnd == std::string::npos || lenEnd == lenStart) return false;
  char* end = nullptr;
  length = std::strtoull(rest.c_str() + lenStart, &end, 10);
  if (end != rest.c_str() + lenEnd || !std::isdigit(static_cast<unsigned char>(rest[lenStart]))) return false;
  crc.reset();
  const std::string more = rest.substr(lenEnd + 1);
  if (more.empty()) return true;
  if (more.size() != 6 + 8 + 1 || more.compare(0, 6, "crc32=") != 0 || more.back() != '\n') return false;
  for (size_t i = 6; i < 14; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(more[i]))) return false;
  crc = static_cast<uint32_t>(std::strtoul(more.substr(6, 8).c_str(), nullptr, 16));
  return true;
}

// Reads a whole small file; false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& out) { return cfgio::ReadPlainFile(path, 4096, out) == 0; }

// The private work directory, made when missing; false (status set) when it
// cannot be made or is not a directory of ours (a link, another user's).
bool EnsureWorkDir(TProtocolRec& p, const std::string& dir) {
  const int err = cfgio::MakePrivateDir(dir);
  if (err != 0) SetProtoStatus(p, err < 0 ? psAccessDenied : IoStatus(err));
  return err == 0;
}

// The work files in Dir whose record names this offer, oldest name first;
// none in a folder that is not ours alone (what it holds could be anyone's).
std::vector<std::string> MatchingWorkFiles(const std::string& dir, const TReceiveOffer& offer) {
  std::vector<std::string> out;
  if (cfgio::CheckPrivateDir(dir) != 0) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string want = OfferRecord(offer);
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() <= 4 || n.compare(n.size() - 4, 4, ".rec") != 0) continue;
    std::string rec;
    if (ReadSmallFile(JoinPath(dir, n), rec) && rec == want) out.push_back(JoinPath(dir, n.substr(0, n.size() - 4) + ".part"));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool WriteRecord(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

// The work directory goes when its last work file went (rmdir removes only
// an empty one), so a receive directory holds nothing of it between transfers.
void RemoveWorkDirIfEmpty(const std::string& part) {
  const std::string dir = DirPart(part);
  if (!dir.empty()) ::rmdir(dir.substr(0, dir.size() - 1).c_str());
}

// Takes the open and locked work file as the current one.
void UseWorkFile(TProtocolRec& p, int fd, const std::string& path, uint64_t have) {
  if (p.Fd >= 0) ::close(p.Fd);
  p.Fd = fd;
  p.PartPath = path;
  p.BufferStart = p.BlockPos = p.LastBlockPos = have;
  p.BufferEnd = have;
  p.FileIsOpen = 1;
  p.FileComplete = 0;
}

}  // namespace

TReceiveOffer CurrentOffer(const TProtocolRec& p) {
  TReceiveOffer o;
  o.target = p.FilePath;
  o.size = p.AnnouncedSize;
  o.date = p.FileDate;
  o.remote = p.RemoteAddress;
  return o;
}

std::string WorkDirOf(const std::string& target) { return DirPart(target) + kWorkDirName; }

std::string FindWorkFile(const TReceiveOffer& offer) {
  for (const std::string& part : MatchingWorkFiles(WorkDirOf(offer.target), offer))
    if (FileSizeOf(part) >= 0) return part;
  return std::string();
}

namespace {

// A value of a work file's record ("" when missing).
std::string RecordValue(const std::string& rec, const std::string& key) {
  const std::string head = key + "=";
  for (size_t pos = 0; pos < rec.size();) {
    size_t end = rec.find('\n', pos);
    if (end == std::string::npos) end = rec.size();
    if (rec.compare(pos, head.size(), head) == 0) return rec.substr(pos + head.size(), end - pos - head.size());
    pos = end + 1;
  }
  return std::string();
}

std::string BytesText(uint64_t n) {
  return n % (uint64_t{1} << 20) == 0 ? std::to_string(n >> 20) + " MB" : std::to_string(n) + " bytes";
}

}  // namespace

std::vector<TGivenUpPartial> BoundKeptPartials(const std::vector<std::string>& dirs, uint64_t perRemote,
                                               uint64_t total, std::vector<std::string>* refused) {
  struct Kept {
    std::string part;
    TGivenUpPartial what;
    int64_t mtime = 0;
    int64_t mtimeNs = 0;  // orders the work files written within one second
    bool gone = false;
  };
  std::vector<Kept> kept;
  std::vector<std::string> seen;
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    const std::string wdir = WorkDirOf(JoinPath(d, "x"));
    if (std::find(seen.begin(), seen.end(), wdir) != seen.end()) continue;
    seen.push_back(wdir);
    // Only our own folder is walked and cleaned: through a link, or in
    // another user's, the work files given up would be someone else's files.
    if (const int err = cfgio::CheckPrivateDir(wdir); err != 0) {
      if (err != ENOENT && refused != nullptr) refused->push_back(cfgio::PrivateDirProblem(wdir, err));
      continue;
    }
    DIR* dh = ::opendir(wdir.c_str());
    if (dh == nullptr) continue;
    while (dirent* e = ::readdir(dh)) {
      const std::string n = e->d_name;
      if (n.size() <= 5 || n.compare(n.size() - 5, 5, ".part") != 0) continue;
      Kept k;
      k.part = JoinPath(wdir, n);
      struct stat st {};
      if (::lstat(k.part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      k.mtime = st.st_mtim.tv_sec;
      k.mtimeNs = st.st_mtim.tv_nsec;
      k.what.size = static_cast<uint64_t>(st.st_size);
      std::string rec;
      ReadSmallFile(RecordPathOf(k.part), rec);
      const std::string name = RecordValue(rec, "name");
      k.what.target = JoinPath(d, name.empty() ? n : name);
      k.what.remote = RecordValue(rec, "remote");
      kept.push_back(std::move(k));
    }
    ::closedir(dh);
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    return a.mtimeNs != b.mtimeNs ? a.mtimeNs < b.mtimeNs : a.part < b.part;
  });
  std::vector<TGivenUpPartial> out;
  // False when a live transfer holds it: it stays.
  auto giveUp = [&](Kept& k, const std::string& reason) {
    const int fd = ::open(k.part.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      k.gone = errno == ENOENT;
      return k.gone;
    }
    const bool ours = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ours) {
      ::unlink(k.part.c_str());
      ::unlink(RecordPathOf(k.part).c_str());
      ::unlink(CommitRecordOf(k.part).c_str());
    }
    ::close(fd);
    if (!ours) return false;
    RemoveWorkDirIfEmpty(k.part);
    k.gone = true;
    k.what.reason = reason;
    out.push_back(k.what);
    return true;
  };
  const int64_t oldest = plat::UnixNow() - kWorkFileKeepSeconds;
  for (Kept& k : kept)
    if (k.mtime < oldest) giveUp(k, "kept " + std::to_string(kWorkFileKeepSeconds / 86400) + " days without the rest");
  std::map<std::string, uint64_t> byRemote;
  for (const Kept& k : kept)
    if (!k.gone) byRemote[k.what.remote] += k.what.size;
  for (Kept& k : kept) {
    if (k.gone || byRemote[k.what.remote] <= perRemote) continue;
    if (giveUp(k, "over the " + BytesText(perRemote) + " kept for one remote")) byRemote[k.what.remote] -= k.what.size;
  }
  uint64_t sum = 0;
  for (const Kept& k : kept)
    if (!k.gone) sum += k.what.size;
  for (Kept& k : kept) {
    if (sum <= total) break;
    if (!k.gone && giveUp(k, "over the " + BytesText(total) + " kept for all remotes")) sum -= k.what.size;
  }
  return out;
}

bool OpenWorkFile(TProtocolRec& p, uint64_t resumeBelow, uint64_t& have) {
  have = 0;
  const TReceiveOffer offer = CurrentOffer(p);
  const std::string dir = WorkDirOf(offer.target);
  // A sender that never comes back would leave its partial for ever: those
  // that waited too long go first (the transfer driver gives them up with a
  // line each before a receive begins; this catches one that aged since).
  const std::string targetDir = DirPart(offer.target);
  BoundKeptPartials({targetDir.empty() ? std::string(".") : targetDir}, UINT64_MAX, UINT64_MAX);
  if (!EnsureWorkDir(p, dir)) return false;
  // What an earlier try left for this offer. The lock marks a work file in
  // use by a live transfer; a killed one's lock went with it.
  for (const std::string& part : MatchingWorkFiles(dir, offer)) {
    const int fd = ::open(part.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;  // its record outlived it
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < resumeBelow) {
      have = size;
    } else if (size != 0 && ::ftruncate(fd, 0) != 0) {
      SetProtoStatus(p, IoStatus(errno));
      ::close(fd);
      return false;
    }
    UseWorkFile(p, fd, part, have);
    return true;
  }
  for (int tries = 0; tries < 100; ++tries) {
    std::string why;
    const std::string id = plat::RandomHex(8, why);
    if (id.empty()) {
      // No name a rival cannot guess: the file is not received.
      SetProtoStatus(p, IoStatus(EIO));
      return false;
    }
    const std::string part = JoinPath(dir, id + ".part");
    // Received mail carries passwords (packets, TICs): readable by the owner only.
    const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      // Removed meanwhile by a transfer that left it empty: made again.
      if (errno == ENOENT && EnsureWorkDir(p, dir)) continue;
      SetProtoStatus(p, IoStatus(errno));
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !WriteRecord(RecordPathOf(part), OfferRecord(offer))) {
      SetProtoStatus(p, IoStatus(errno));
      ::close(fd);
      ::unlink(part.c_str());
      ::unlink(RecordPathOf(part).c_str());
      return false;
    }
    UseWorkFile(p, fd, part, 0);
    return true;
  }
  SetProtoStatus(p, 10000 + psFileExists);
  return false;
}

void OpenForReceive(TProtocolRec& p) {
  p.RenamedFrom.clear();
  if (p.ExistingFileRule == efRefuse) {
    struct stat st {};
    if (::stat(p.FilePath.c_str(), &st) == 0) {
      SetProtoStatus(p, 10000 + psFileExists);
      return;
    }
    if (errno != ENOENT) {
      SetProtoStatus(p, IoStatus(errno));
      return;
    }
  }
  uint64_t have = 0;
  OpenWorkFile(p, 0, have);
}

namespace {

// Gives the whole work file (still open and locked) its name. A file that
// holds the name is never replaced, except under efOverwrite: the received
// one takes a free name with the same extension, so a packet stays a packet
// for the tosser.
bool CommitPartial(TProtocolRec& p) {
  const std::string target = p.FilePath;
  const std::string done = CommitRecordOf(p.PartPath);
  // The record goes first: a commit without one could arrive twice. Written
  // again for each name tried, so it names the one taken.
  auto remember = [&](const std::string& name) {
    if (!p.RememberCommits) return true;
    if (WriteRecord(done, CommitRecordText(CurrentOffer(p), name, p.FileSize, p.CommitCrc))) return true;
    SetProtoStatus(p, IoStatus(errno));
    ::unlink(done.c_str());
    return false;
  };
  auto fail = [&](int err) {
    SetProtoStatus(p, IoStatus(err));
    if (p.RememberCommits) ::unlink(done.c_str());
    return false;
  };
  // Mail that arrived whole before from this remote (same name, size, time
  // and bytes) is not kept again: the sender has it confirmed once more and
  // nothing is tossed twice.
  std::optional<TReceivedMailKey> mail;
  if (!p.ReceivedMailDir.empty() && !p.RemoteAddress.empty()) {
    uint32_t crc = 0;
    if (Crc32OfFd(p.Fd, 0, crc)) {
      mail = TReceivedMailKey{p.RemoteAddress, NamePart(target), p.FileSize, p.FileDate, crc};
      if (const auto before = FindReceivedMail(p.ReceivedMailDir, *mail)) {
        const std::string first = JoinPath(DirPart(target), before->taken);
        if (!remember(first)) return false;
        ::unlink(p.PartPath.c_str());
        ::unlink(RecordPathOf(p.PartPath).c_str());
        if (p.RememberCommits) p.CommitRecord = done;
        RemoveWorkDirIfEmpty(p.PartPath);
        p.PartPath.clear();
        p.FilePath = first;
        p.ReceivedBefore = NamePart(target);
        p.ReceivedBeforeAt = before->when;
        return true;
      }
    } else {
      p.ReceivedMailError = std::string("Cannot read it back: ") + std::strerror(errno);
    }
  }
  std::string taken;
  if (p.ExistingFileRule == efOverwrite) {
    if (!remember(target)) return false;
    if (::rename(p.PartPath.c_str(), target.c_str()) != 0) return fail(errno);
    taken = target;
  } else {
    for (;;) {
      const std::string cand = FreeFileName(DirPart(target), NamePart(target));
      if (!remember(cand)) return false;
      if (::renameat2(AT_FDCWD, p.PartPath.c_str(), AT_FDCWD, cand.c_str(), RENAME_NOREPLACE) == 0) {
        taken = cand;
        break;
      }
      if (errno == EEXIST) continue;  // taken since it was looked at
      if (errno != EINVAL && errno != ENOSYS) return fail(errno);
      // A file system without the no-replace rename: a new link fails on a
      // taken name just the same.
      if (::link(p.PartPath.c_str(), cand.c_str()) == 0) {
        // The file is whole under its name; a work file that could not be
        // removed is emptied by the next offer that matches it.
        ::unlink(p.PartPath.c_str());
        taken = cand;
        break;
      }
      if (errno == EEXIST) continue;
      return fail(errno);
    }
  }
  ::unlink(RecordPathOf(p.PartPath).c_str());
  if (p.RememberCommits) p.CommitRecord = done;
  RemoveWorkDirIfEmpty(p.PartPath);
  p.PartPath.clear();
  p.FilePath = taken;
  if (mail) {
    std::string why;
    if (!RememberReceivedMail(p.ReceivedMailDir, *mail, NamePart(taken), why)) p.ReceivedMailError = why;
  }
  if (taken != target) {
    p.RenamedFrom = target;
    SetProtoStatus(p, 10000 + psFileRenamed);
    CallStatusHook(p, false, false);
    SetProtoStatus(p, 0);
  }
  return true;
}

}  // namespace

bool FlushReceiveBuffer(TProtocolRec& p) {
  if (p.BlockPos <= p.BufferStart) return true;
  uint64_t len = p.BlockPos - p.BufferStart;
  if (p.SizeKnown && p.BufferStart + len > p.AnnouncedSize)
    len = p.AnnouncedSize > p.BufferStart ? p.AnnouncedSize - p.BufferStart : 0;
  const bool rts = (p.ProtoOptions & apRtsLowForWrite) && p.Port != nullptr && p.Port->RtsOn;
  if (rts) PortRTS(p.Port, false);
  size_t done = 0;
  bool ok = true;
  while (done < len) {
    ssize_t n = ::pwrite(p.Fd, p.FileBuffer.get() + done, static_cast<size_t>(len - done),
                         static_cast<off_t>(p.BufferStart + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetProtoStatus(p, IoStatus(errno));
      ok = false;
      break;
    }
    if (n == 0) {
      SetProtoStatus(p, psDiskFull);
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (rts) PortRTS(p.Port, true);
  if (ok) p.BufferStart = p.BlockPos;
  return ok;
}

bool WriteBlock(TProtocolRec& p, const uint8_t* block, uint32_t len) {
  if (!p.FileIsOpen || p.Fd < 0) {
    SetProtoStatus(p, psFileNotOpen);
    return true;
  }
  while (len > 0) {
    if (p.BlockPos < p.BufferStart || p.BlockPos > p.BufferStart + kReceiveBufferSize) {
      // The position moved away from the buffer: write what it holds first.
      const uint64_t target = p.BlockPos;
      p.BlockPos = p.BufferEnd;
      if (!FlushReceiveBuffer(p)) return true;
      p.BlockPos = p.BufferStart = p.BufferEnd = target;
    }
    const uint64_t off = p.BlockPos - p.BufferStart;
    const uint32_t room = static_cast<uint32_t>(kReceiveBufferSize - off);
    if (room == 0) {
      if (!FlushReceiveBuffer(p)) return true;
      p.BufferEnd = p.BufferStart;
      continue;
    }
    const uint32_t n = std::min(room, len);
    std::memcpy(p.FileBuffer.get() + off, block, n);
    p.BlockPos += n;
    if (p.BlockPos > p.BufferEnd) p.BufferEnd = p.BlockPos;
    block += n;
    len -= n;
  }
  return false;
}

void CloseReceive(TProtocolRec& p, bool complete) {
  if (!p.FileIsOpen) return;
  const uint16_t before = ProtoStatus(p);
  p.BlockPos = std::max(p.BlockPos, p.BufferEnd);
  bool ok = FlushReceiveBuffer(p);
  if (ok && p.SizeKnown && complete) {
    // The padding of a last block never reaches the file.
    struct stat st {};
    if (::fstat(p.Fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > p.AnnouncedSize)
      if (::ftruncate(p.Fd, static_cast<off_t>(p.AnnouncedSize)) != 0) {
        SetProtoStatus(p, IoStatus(errno));
        ok = false;
      }
  }
  if (complete && ok) {
    struct stat st {};
    if (::fstat(p.Fd, &st) == 0) p.FileSize = static_cast<uint64_t>(st.st_size);
    if (p.FileDate != 0) {
      struct timespec ts[2];
      ts[0].tv_sec = 0;
      ts[0].tv_nsec = UTIME_OMIT;
      ts[1].tv_sec = static_cast<time_t>(p.FileDate);
      ts[1].tv_nsec = 0;
      ::futimens(p.Fd, ts);
    }
    // Named while the lock is still held, so no other session takes the work file.
    if (!p.PartPath.empty()) ok = CommitPartial(p);
  }
  if (::close(p.Fd) != 0 && ok) {
    SetProtoStatus(p, IoStatus(errno));
    ok = false;
  }
  p.Fd = -1;
  p.FileIsOpen = 0;
  if (complete && ok) p.FileComplete = 1;
  if (!ok && before != 0) SetProtoStatus(p, before);
}

std::optional<TReceivedOffer> FindReceivedOffer(const TReceiveOffer& offer) {
  const std::string dir = WorkDirOf(offer.target);
  // A record in a folder that is not ours alone proves nothing (and its old
  // files are not ours to remove).
  if (cfgio::CheckPrivateDir(dir) != 0) return std::nullopt;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  const std::string want = OfferRecord(offer);
  const int64_t oldest = plat::UnixNow() - kCommitRecordSeconds;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() <= 5 || n.compare(n.size() - 5, 5, ".done") != 0) continue;
    const std::string path = JoinPath(dir, n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < oldest) {
      ::unlink(path.c_str());
      continue;
    }
    std::string rec;
    if (!ReadSmallFile(path, rec) || rec.compare(0, want.size(), want) != 0) continue;
    // A commit cut short before its rename: its work file is still there.
    if (FileSizeOf(path.substr(0, path.size() - 5) + ".part") >= 0) continue;
    found.push_back(path);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  for (const std::string& path : found) {
    std::string rec;
    if (!ReadSmallFile(path, rec)) continue;
    std::string name;
    TReceivedOffer r;
    if (!ParseCommitTail(rec.substr(want.size()), name, r.length, r.crc)) continue;
    r.record = path;
    r.taken = JoinPath(DirPart(offer.target), name);
    return r;
  }
  return std::nullopt;
}

void ForgetCommit(TProtocolRec& p) {
  if (p.CommitRecord.empty()) return;
  ::unlink(p.CommitRecord.c_str());
  RemoveWorkDirIfEmpty(p.CommitRecord);
  p.CommitRecord.clear();
}

void DropReceive(TProtocolRec& p) {
  if (!p.FileIsOpen) return;
  if (!p.PartPath.empty()) {
    ::unlink(p.PartPath.c_str());
    ::unlink(RecordPathOf(p.PartPath).c_str());
    // One a commit that never happened may have left.
    ::unlink(CommitRecordOf(p.PartPath).c_str());
    RemoveWorkDirIfEmpty(p.PartPath);
  }
  p.PartPath.clear();
  if (p.Fd >= 0) ::close(p.Fd);
  p.Fd = -1;
  p.FileIsOpen = 0;
}

// ---- names, dates, numbers --------------------------------------------------

std::optional<std::string> SafeBareName(const std::string& name) {
  size_t start = name.find_last_of("/\\");
  std::string s = start == std::string::npos ? name : name.substr(start + 1);
  std::string out;
  for (unsigned char c : s)
    if (c >= 0x20 && c != 0x7F && c != ':') out.push_back(static_cast<char>(c));
  while (!out.empty() && (out.front() == '-' || out.front() == ' ')) out.erase(out.begin());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty() || out == "." || out == "..") return std::nullopt;
  if (out.size() > 255) out.resize(255);
  return out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

std::string DirPart(const std::string& path) {
  const size_t i = path.find_last_of("/\\");
  return i == std::string::npos ? std::string() : path.substr(0, i + 1);
}

std::string NamePart(const std::string& path) {
  const size_t i = path.find_last_of("/\\");
  return i == std::string::npos ? path : path.substr(i + 1);
}

std::string UpperStr(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

namespace {

// The longest name a directory entry takes, in bytes.
constexpr size_t kMaxNameBytes = 255;

// Stem + Tag + Ext cut to a name a directory takes: the stem gives way first
// (its first character stays), then an extension as long as a name.
std::string FitName(std::string stem, const std::string& tag, std::string ext) {
  size_t over = stem.size() + tag.size() + ext.size();
  if (over <= kMaxNameBytes) return stem + tag + ext;
  over -= kMaxNameBytes;
  const size_t fromStem = std::min(over, stem.size() > 1 ? stem.size() - 1 : size_t{0});
  stem.resize(stem.size() - fromStem);
  over -= fromStem;
  ext.resize(ext.size() > over ? ext.size() - over : 0);
  return stem + tag + ext;
}

}  // namespace

std::string FreeFileName(const std::string& dir, const std::string& name) {
  auto exists = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };
  const std::string first = JoinPath(dir, name);
  if (!exists(first)) return first;
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  if (!stem.empty()) {
    const std::string dollar = JoinPath(dir, FitName("$" + stem.substr(1), "", ext));
    if (!exists(dollar)) return dollar;
  }
  for (unsigned n = 1;; ++n) {
    const std::string cand = JoinPath(dir, FitName(stem, "_" + std::to_string(n), ext));
    if (!exists(cand)) return cand;
  }
}

uint32_t OctalToInt(const std::string& s) {
  size_t b = 0, e = s.size();
  while (e > b && static_cast<unsigned char>(s[e - 1]) < 33) --e;
  while (b < e && (static_cast<unsigned char>(s[b]) < 33 || s[b] == '0')) ++b;
  uint64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    if (s[i] < '0' || s[i] > '7') return 0;
    v = v * 8 + static_cast<uint64_t>(s[i] - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(v);
}

std::string IntToOctal(uint32_t v) {
  std::string s(12, '0');
  for (int i = 11; i >= 0 && v != 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  return s;
}

int64_t UtcToLocalSeconds(int64_t utc) {
  const time_t t = static_cast<time_t>(utc);
  struct tm tm {};
  localtime_r(&t, &tm);
  return utc + tm.tm_gmtoff;
}

int64_t LocalSecondsToUtc(int64_t local) {
  // The offset at the local moment, taken twice to settle across a change.
  int64_t guess = local - UtcToLocalSeconds(local) + local;
  return local - (UtcToLocalSeconds(guess) - guess);
}

int64_t FileMtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

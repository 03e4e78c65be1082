#include "engine/tosspkt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/crclib.h"
#include "common/dirlib.h"
#include "common/dosextra.h"
#include "common/dupelib.h"
#include "common/execlib.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "databases/aliaslib.h"
#include "databases/seclib.h"
#include "hostclient/qosrv.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/rpc.h"

namespace fs = std::filesystem;

namespace {

std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string Field(const char* f, size_t cap) { return std::string(f, strnlen(f, cap)); }

template <size_t N>
void PutField(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

std::string DirOf(const ShortStr<50>& s) {
  std::string d = s.str();
  return d.empty() ? d : AddBackSlash(d);
}

bool FileThere(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name in DIR that no file has yet: NAME itself, else its base with "_1",
// "_2" ... before the extension. Set-aside files never replace earlier ones.
std::string FreeName(const std::string& dir, const std::string& name) {
  std::string path = dir + name;
  if (access(path.c_str(), F_OK) != 0) return path;
  size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int i = 1;; ++i) {
    path = dir + base + "_" + std::to_string(i) + ext;
    if (access(path.c_str(), F_OK) != 0) return path;
  }
}

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  return StrUpCase(s.substr(s.size() - tail.size())) == StrUpCase(tail);
}

// Names of the ordinary files of DIR matching MASK, sorted.
std::vector<std::string> ListFiles(const std::string& dir, const std::string& mask) {
  std::vector<std::string> names;
  TKYFindData f;
  if (DirFindFirst(dir + mask, kFaFilesOnly, f) == 0) {
    do names.push_back(f.Name);
    while (DirFindNext(f) == 0);
    DirFindClose(f);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The packet reader of a toss: its lines go to the tosser's log, and it hands
// out every message whole.
class TTossReader : public TPktFile {
 public:
  TTossReader(TTossPacket& owner, const std::string& name, int32_t textBuf, int32_t readBuf)
      : TPktFile(name, textBuf, readBuf), owner_(owner) {}
  ~TTossReader() override { GiveBackBuffer(); }
  void WriteLog(const std::string& text) override { owner_.WriteLog(text); }
  void WriteError(const std::string& text) override { owner_.WriteError(text); }

  // The next message with its whole text. With a text buffer size set, the
  // reader hands a long text out in pieces under one header; the host stores a
  // message in one call and refuses a second one with the same header, and bad
  // mail and pass-through packets take whole messages, so the pieces are joined
  // here and the message is handled once. The joined text stands in the text
  // buffer until the next read. A later piece that is damaged makes the whole
  // message damaged (its status); a bad date of the first piece stays.
  bool ReadWhole(int32_t& status) {
    GiveBackBuffer();
    if (!ReadMsg(status)) return false;
    if (!Continued) return true;
    joined_.assign(TextBuf, static_cast<size_t>(TextLen));
    while (Continued) {
      int32_t piece = 0;
      if (!ReadMsg(piece)) break;
      joined_.append(TextBuf, static_cast<size_t>(TextLen));
      if (piece != 0) {
        status = piece;
        break;
      }
    }
    ownBuf_ = TextBuf;
    ownLen_ = TextLen;
    TextBuf = joined_.data();
    TextLen = TextTotal = static_cast<int32_t>(joined_.size());
    return true;
  }

 private:
  // The reader's own buffer back before it reads or frees it.
  void GiveBackBuffer() {
    if (ownBuf_ == nullptr) return;
    TextBuf = ownBuf_;
    TextLen = ownLen_;
    ownBuf_ = nullptr;
    joined_.clear();
  }
  TTossPacket& owner_;
  std::string joined_;
  char* ownBuf_ = nullptr;
  int32_t ownLen_ = 0;
};

// The archiver runner of a toss: its lines go to the tosser's log.
class TTossRun : public TRunProcess {
 public:
  explicit TTossRun(TTossPacket& owner) : owner_(owner) {}
  void WriteLog(const std::string& text) override { owner_.WriteLog(text); }
  bool CanContinue() override { return owner_.CanContinue(); }

 private:
  TTossPacket& owner_;
};

// A batch of posts holds short texts only (a long one is posted alone) and
// stays well inside what one host call may carry. The call copies the batch a
// few times on its way out, so its size bounds the tosser's memory: 256 KiB
// is a full batch of 100 typical messages and keeps long ones from growing it.
constexpr size_t kQueuedTextMax = 64u << 10;
constexpr size_t kQueuedBytesMax = 256u << 10;

constexpr char kJournalMagic[4] = {'K', 'Z', 'T', 'J'};
constexpr uint32_t kJrnKey = 1;       // the entry added a dupe key
constexpr uint32_t kJrnFinished = 2;  // the packet was finished; Key holds its result
// A file about to take (part of) the message being handled: Offset holds its
// size before, a TJournalOutput and the path follow. A rerun takes every file
// the unfinished message had started on back to that state, so each copy of a
// message (pre-toss, pass-through, bad mail, *.MSG) is written once.
constexpr uint32_t kJrnOutput = 4;
// Messages up to Offset were sent to the host together and may be stored
// though no entry of theirs follows: a rerun takes the host's duplicate answer
// for any of them as "posted before".
constexpr uint32_t kJrnInFlight = 8;

// What an output file was before the write.
enum : uint8_t {
  kOutExisting = 0,  // cut back to Offset; its last two bytes were Tail
  kOutNewPacket = 1,  // created: emptied to its packet header and end word
  kOutNewFile = 2,    // created: removed
};

#pragma pack(push, 1)
struct TJournalEntry {
  uint64_t Offset;  // file offset behind the handled message
  uint32_t Key;
  uint32_t Flags;
};
struct TJournalOutput {
  uint64_t Inode;    // of an existing file: a file of that name made since is left alone
  uint8_t Kind;
  uint8_t Tail[2];
  uint8_t Pad;
  uint32_t PathLen;
};
#pragma pack(pop)
static_assert(sizeof(TJournalEntry) == 16);
static_assert(sizeof(TJournalOutput) == 16);
static_assert(offsetof(TJournalOutput, Kind) == 8 && offsetof(TJournalOutput, PathLen) == 12);

struct TOutputNote {
  uint64_t Size = 0;
  TJournalOutput Out{};
  std::string Path;
};

// Takes an output file back to what it was before a killed run began writing
// the message; "" or what failed.
std::string RestoreOutput(const TOutputNote& n) {
  struct stat st {};
  if (::lstat(n.Path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : n.Path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return {};
  auto fail = [&](const char* what) { return std::string(what) + " " + n.Path + ": " + std::strerror(errno); };
  switch (n.Out.Kind) {
    case kOutNewFile:
      if (::unlink(n.Path.c_str()) != 0) return fail("cannot remove");
      return {};
    case kOutNewPacket: {
      const off_t keep = off_t(sizeof(TPktHeader));
      if (st.st_size <= keep + 2) return {};
      const int fd = ::open(n.Path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return fail("cannot open");
      const uint8_t zero[2] = {0, 0};
      const bool ok = ::ftruncate(fd, keep) == 0 && ::pwrite(fd, zero, 2, keep) == 2;
      const std::string err = ok ? std::string() : fail("cannot cut back");
      ::close(fd);
      return err;
    }
    default: {
      if (static_cast<uint64_t>(st.st_ino) != n.Out.Inode || static_cast<uint64_t>(st.st_size) < n.Size) return {};
      const int fd = ::open(n.Path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return fail("cannot open");
      bool ok = ::ftruncate(fd, off_t(n.Size)) == 0;
      if (ok && n.Size >= 2) ok = ::pwrite(fd, n.Out.Tail, 2, off_t(n.Size - 2)) == 2;
      const std::string err = ok ? std::string() : fail("cannot cut back");
      ::close(fd);
      return err;
    }
  }
}

}  // namespace

// The progress journal of one packet: a header naming the packet (path, size,
// modification time), then one entry per handled message. Appends are single
// writes, so a killed process leaves whole entries behind (a torn tail entry is
// ignored on reading).
struct TTossPacket::Journal {
  std::string Path;
  int Fd = -1;
  uint64_t ResumeOffset = 0;
  uint64_t InFlightEnd = 0;  // messages up to here may be in the host
  bool Resuming = false;
  bool Finished = false;
  int32_t FinishedResult = 0;
  std::vector<uint32_t> Keys;
  // Files the message a killed run was handling had started on.
  std::vector<TOutputNote> Outputs;

  ~Journal() {
    if (Fd >= 0) ::close(Fd);
  }

  static std::string Identity(const std::string& packet) {
    struct stat st;
    if (::stat(packet.c_str(), &st) != 0) return {};
    return packet + "\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }
  static std::string PathFor(const std::string& sysDir, const std::string& packet) {
    return sysDir + "TOSSJRN/" + Hex8(Crc32Of(packet)) + ".JRN";
  }
  static uint32_t Crc32Of(const std::string& s) { return CrcOfStrUpper32(s) ^ static_cast<uint32_t>(s.size()); }

  // Reads an earlier journal of the same packet; a journal of another packet
  // (or of an older file of the same name) is discarded.
  bool Open(const std::string& sysDir, const std::string& packet, std::string& error) {
    Path = PathFor(sysDir, packet);
    const std::string id = Identity(packet);
    std::error_code ec;
    fs::create_directories(sysDir + "TOSSJRN", ec);
    std::string data;
    {
      std::ifstream in(Path, std::ios::binary);
      if (in) data.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t head = 8 + id.size();
    if (data.size() >= head && std::memcmp(data.data(), kJournalMagic, 4) == 0) {
      uint32_t len = 0;
      std::memcpy(&len, data.data() + 4, 4);
      if (len == id.size() && data.compare(8, len, id) == 0) {
        // An earlier run started this packet: it may have posted its first
        // message before it could note it.
        Resuming = true;
        size_t at = head;
        while (at + sizeof(TJournalEntry) <= data.size()) {
          TJournalEntry e;
          std::memcpy(&e, data.data() + at, sizeof e);
          if (e.Flags & kJrnOutput) {
            TOutputNote n;
            if (at + sizeof e + sizeof n.Out > data.size()) break;
            std::memcpy(&n.Out, data.data() + at + sizeof e, sizeof n.Out);
            const size_t end = at + sizeof e + sizeof n.Out + n.Out.PathLen;
            if (end > data.size()) break;
            n.Size = e.Offset;
            n.Path.assign(data, at + sizeof e + sizeof n.Out, n.Out.PathLen);
            Outputs.push_back(std::move(n));
            at = end;
            continue;
          }
          at += sizeof e;
          if (e.Flags & kJrnInFlight) {
            InFlightEnd = std::max(InFlightEnd, e.Offset);
            continue;
          }
          if (e.Flags & kJrnFinished) {
            Finished = true;
            FinishedResult = static_cast<int32_t>(e.Key);
            continue;
          }
          // The message is done: what it wrote stays.
          Outputs.clear();
          ResumeOffset = std::max(ResumeOffset, e.Offset);
          if (e.Flags & kJrnKey) Keys.push_back(e.Key);
        }
        Fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // Whole entries only: a torn tail is cut away before appending.
        if (Fd >= 0) {
          if (ftruncate(Fd, off_t(at)) != 0) {
            error = "cannot trim " + Path + ": " + std::strerror(errno);
            return false;
          }
          return true;
        }
        error = "cannot open " + Path + ": " + std::strerror(errno);
        return false;
      }
    }
    const std::string tmp = Path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "cannot create " + tmp + ": " + std::strerror(errno);
      return false;
    }
    std::string h(kJournalMagic, 4);
    const uint32_t len = static_cast<uint32_t>(id.size());
    h.append(reinterpret_cast<const char*>(&len), 4);
    h += id;
    if (::write(fd, h.data(), h.size()) != static_cast<ssize_t>(h.size()) || ::rename(tmp.c_str(), Path.c_str()) != 0) {
      error = "cannot write " + Path + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    Fd = fd;
    return true;
  }

  bool Append(uint64_t offset, uint32_t key, uint32_t flags) {
    if (Fd < 0) return false;
    TJournalEntry e{offset, key, flags};
    return ::write(Fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e);
  }
  // Several entries in one write: a kill leaves all of them or none (a torn
  // tail is cut away on reading).
  bool AppendAll(const std::vector<TJournalEntry>& entries) {
    if (Fd < 0) return false;
    if (entries.empty()) return true;
    const size_t n = entries.size() * sizeof(TJournalEntry);
    return ::write(Fd, entries.data(), n) == static_cast<ssize_t>(n);
  }

  // Notes that Path is about to take (part of) the current message.
  bool AppendOutput(const std::string& path, bool packet, std::string& error) {
    if (Fd < 0) {
      error = "not open";
      return false;
    }
    TJournalOutput o{};
    o.PathLen = static_cast<uint32_t>(path.size());
    TJournalEntry e{0, 0, kJrnOutput};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      o.Kind = kOutExisting;
      o.Inode = static_cast<uint64_t>(st.st_ino);
      e.Offset = static_cast<uint64_t>(st.st_size);
      if (st.st_size >= 2) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::pread(fd, o.Tail, 2, st.st_size - 2) == 2;
        if (fd >= 0) ::close(fd);
        if (!ok) {
          error = "cannot read " + path + ": " + std::strerror(errno);
          return false;
        }
      }
    } else if (errno == ENOENT) {
      o.Kind = packet ? kOutNewPacket : kOutNewFile;
    } else {
      error = "cannot look at " + path + ": " + std::strerror(errno);
      return false;
    }
    std::string rec(reinterpret_cast<const char*>(&e), sizeof e);
    rec.append(reinterpret_cast<const char*>(&o), sizeof o);
    rec += path;
    if (::write(Fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
      error = "cannot write " + Path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  void Remove() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    if (!Path.empty()) ::unlink(Path.c_str());
  }
};

// ---------------------------------------------------------------------------

TTossPacket::TTossPacket(const std::string& sysDir, const TKZConfig& cfg) {
  SysDir = AddBackSlash(sysDir);
  EchoInPath = DirOf(cfg.EchoInPath);
  InboundPath = DirOf(cfg.InboundPath);
  WorkPath = DirOf(cfg.WorkPath);
  NetmailPath = DirOf(cfg.NetmailPath);
  BadMailPath = DirOf(cfg.BadMailPath);
  UnSecurePath = DirOf(cfg.UnSecurePath);
  PassThruPath = DirOf(cfg.PassThruPath);
  PreTossPath = DirOf(cfg.PreTossPath);
  MainAddr = cfg.MainAddr;
  NodeListPath = cfg.NodeListPath.str();

  DetailLog = cfg.DetailLog != 0;
  BackupPackets = cfg.BackupPackets != 0;
  OldMailDays = cfg.OldestMailDays;
  KillOld = cfg.KillOld != 0;
  KillBadDates = cfg.KillBadDates != 0;
  KillUnreadable = cfg.KillUnreadable != 0;
  KillRefused = cfg.KillRefused != 0;
  KillDupes = cfg.KillDupes != 0;
  KillOrphans = cfg.KillOrphans != 0;
  KillUnsecure = cfg.KillUnsecure != 0;
  KillEmptyNetmail = cfg.KillEmptyNetmail != 0;
  NodeBookOnly = cfg.NodeBookOnly != 0;
  OwnDestOnly = cfg.OwnDestOnly != 0;
  CheckPktPassword = cfg.CheckPktPassword != 0;
  CorrectDates = cfg.CorrectDates != 0;
  MaxDupes = cfg.MaxDupes;
  DupeChecks = cfg.DupeSwitches;
  if (DupeChecks & 1) DupeChecks = 15;
  NetmailConf = static_cast<uint16_t>(cfg.NetmailConference);
  MsgConf = 0xFFFF;
  ForcePrivate = cfg.ForcePrivate != 0;
  ForwardAttach = cfg.ForwardAttach != 0;
  ForwardNetmail = cfg.ForwardNetmail != 0;
  BounceUnknown = cfg.BounceUnknown != 0;
  ForwardFlags = static_cast<int32_t>(cfg.ForwardFlags);
  NetmailMsgCopy = cfg.NetmailMsgCopy != 0;
  ConvertNetmailAttach = cfg.ConvertNetmailAttach != 0;
  NetmailHeaderCase = cfg.NetmailHeaderCase;
  FatAttach = cfg.FatAttach != 0;
  ForceAreafixPwd = cfg.ForceAreafixPwd != 0;
  ForceFilefixPwd = cfg.ForceFilefixPwd != 0;
  SysopName = Cut(cfg.SysopName.str(), 50);

  TossTimer = plat::GetTickCount();
  Today = TodayNum();
  InitXmpParams(XmpParams);
  InitXmpMsgRec(XmpMsg);
  InitXmpPlugin(Plugin);
  BanList = LoadBanList(SysDir + "KZUSRBAN.TXT");
}

TTossPacket::~TTossPacket() = default;

void TTossPacket::SetErrorFlag() {
  if (!ErrorFlag) ErrorFlag = true;
}
void TTossPacket::ClearErrorFlag() {
  if (ErrorFlag) ErrorFlag = false;
}
void TTossPacket::WriteError(const std::string& text) {
  SetErrorFlag();
  WriteLog(text);
}

void TTossPacket::AfterAddMessage() {}
bool TTossPacket::FindNode(const std::string&, TNodeBookRec& rec) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  return false;
}
bool TTossPacket::FindEcho(const std::string&, TMailEchoRec& rec) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  return false;
}
int32_t TTossPacket::ProcessFixRequest() { return 0; }
bool TTossPacket::HandleInternetMail() { return false; }
bool TTossPacket::BounceNewMail() { return false; }
bool TTossPacket::NodelistLookup(const std::string&) { return true; }
void TTossPacket::ShowBundle(const std::string& fileName) { WriteLog("# Processing Mail Bundle: " + fileName); }
void TTossPacket::ShowPacket(const std::string& fileName) { WriteLog("* Processing Mail Packet: " + fileName); }

int32_t TTossPacket::DecompressBundle(const std::string& fileName, const std::string&, const std::string& targetDir) {
  TTossRun run(*this);
  return DecompressArchive(run, fileName, "", false, targetDir);
}

int32_t TTossPacket::MovePktFile(const std::string& targetDir, const std::string& fileName,
                                 const std::string& newExt) {
  std::string name = FileNameOf(fileName);
  if (!newExt.empty()) name = ForceExtension(name, newExt);
  if (targetDir.empty()) {
    WriteLog("! ERROR 3 MOVING FILE TO " + name + " (no directory configured)");
    return 3;
  }
  // A packet set aside earlier under the same name stays: the new one gets a free name.
  const std::string target = FreeName(AddBackSlash(targetDir), name);
  const uint32_t rc = MoveFileTo(fileName, target, false);
  if (rc == 0) MovedTo = target;
  if (rc == 0)
    WriteLog("! PKT FILE MOVED TO " + target);
  else
    WriteLog("! ERROR " + std::to_string(rc) + " MOVING FILE TO " + target);
  return static_cast<int32_t>(rc);
}

void TTossPacket::GetTossRate(TTossStats& stats, bool updateTime) {
  stats.Rate = 0;
  if (updateTime) stats.Seconds = static_cast<int32_t>((plat::GetTickCount() - TossTimer) / 1000);
  if (stats.Seconds > 0) {
    const double sum = double(stats.NetmailCount) + stats.EchoCount + stats.BadCount + stats.OrphanCount +
                       stats.DupeCount + stats.PassThruCount;
    stats.Rate = sum / stats.Seconds;
  }
}

void TTossPacket::FillXmpParams() {
  InitXmpParams(XmpParams);
  InitXmpMsgRec(XmpMsg);
  std::memcpy(XmpParams.RegKey, Plugin.RegKey, sizeof XmpParams.RegKey);
  std::memcpy(XmpParams.Data, Plugin.Data, sizeof XmpParams.Data);
  if (!Pkt) return;
  XmpSetText(XmpParams.ToName, sizeof XmpParams.ToName, Field(Pkt->ToName, sizeof Pkt->ToName));
  XmpSetText(XmpParams.FromName, sizeof XmpParams.FromName, Field(Pkt->FromName, sizeof Pkt->FromName));
  XmpSetText(XmpParams.Subject, sizeof XmpParams.Subject, Field(Pkt->Subject, sizeof Pkt->Subject));
  XmpSetText(XmpParams.DateTime, sizeof XmpParams.DateTime, Field(Pkt->DateTime, sizeof Pkt->DateTime));
  XmpParams.HostFlags = static_cast<uint32_t>(MsgHeader.FidoFlags);
  const THostFtnAddr o = MsgHeader.FtnOrig, d = MsgHeader.FtnDest;
  XmpParams.MsgOrig = TFtnAddr{uint16_t(o.Zone), uint16_t(o.Net), uint16_t(o.Node), uint16_t(o.Point)};
  XmpParams.MsgDest = TFtnAddr{uint16_t(d.Zone), uint16_t(d.Net), uint16_t(d.Node), uint16_t(d.Point)};
  TFtnAddr po{}, pd{};
  GetPktAddrs(Pkt->PktHdr, po, pd);
  XmpParams.PktOrig = po;
  XmpParams.PktDest = pd;
  XmpSetTextPtr(XmpParams, Pkt->TextBuf, static_cast<uint32_t>(Pkt->TextLen));
  XmpSetText(XmpParams.WorkDir, sizeof XmpParams.WorkDir, WorkPath);
  XmpParams.Task = Task;
}

// ---------------------------------------------------------------------------
// Posting

bool TTossPacket::AddBBSMessage(int32_t conf, bool& found, uint8_t headerCase) {
  std::string text;
  PrepareBBSMessage(conf, found, headerCase, text);
  bool ok = false;
  try {
    ++HostCalls;
    ok = AddMessage(&MsgHeader, text.c_str()) != 0;
  } catch (const std::exception&) {
    WriteLog("AddBBSMessage Exception Error");
    return false;
  }
  if (!ok) return false;
  if (MsgHeader.Attachment[0] != 0 && !AttachSource.empty()) {
    const std::string target = HostAttachPath(uint32_t(MsgHeader.Conference), uint32_t(MsgHeader.MessageId));
    ++HostCalls;
    if (!CopyAttachment(target)) {
      WriteLog(Fmt("ERROR %u: Adding File Attachment", plat::GetLastError()));
      WriteLog(" - Source Filename : " + AttachSource);
      WriteLog(" - Target Filename : " + target);
      std::memset(MsgHeader.Attachment, 0, sizeof MsgHeader.Attachment);
      AttachSource.clear();
      return RepostWithoutAttachment(text);
    } else if (KillAttachSource) {
      ::unlink(AttachSource.c_str());
    }
  }
  return true;
}

void TTossPacket::PrepareBBSMessage(int32_t conf, bool& found, uint8_t headerCase, std::string& text,
                                    bool takeText) {
  std::string from = Field(Pkt->FromName, sizeof Pkt->FromName);
  std::string to = Field(Pkt->ToName, sizeof Pkt->ToName);
  try {
    MsgHeader.Conference = conf;
    MsgHeader.MessageId = 0;
    MsgHeader.MessageNumber = 0;
    TUserNameRec user;
    std::memset(static_cast<void*>(&user), 0, sizeof user);
    if (!to.empty()) {
      // Most echomail goes to a handful of names: one host lookup per name and packet.
      auto it = nameCache_.find(to);
      if (it != nameCache_.end()) {
        found = it->second.first;
        user = it->second.second;
      } else {
        ++HostCalls;
        found = LookupName(to.c_str(), &user) != 0;
        if (!found) std::memset(static_cast<void*>(&user), 0, sizeof user);
        nameCache_.emplace(to, std::make_pair(found, user));
      }
    }
    if (headerCase == 1) {
      from = StrProperCase(from);
      to = StrProperCase(to);
    } else if (headerCase == 2) {
      from = StrUpCase(from);
      to = StrUpCase(to);
    }
    MsgHeader.From.UserId = 0;
    PutField(MsgHeader.From.Name, from);
    PutField(MsgHeader.From.Title, "");
    MsgHeader.To.UserId = user.UserId;
    PutField(MsgHeader.To.Name, to);
    PutField(MsgHeader.To.Title, Field(user.Title, sizeof user.Title));
  } catch (const std::exception&) {
    WriteLog("AddBBSMessage: Prepare Message Exception Error");
  }
  MsgHeader.Received = MsgHeader.ReceiptRequested = MsgHeader.Deleted = MsgHeader.Tagged = 0;
  MsgHeader.Reference = 0;
  MsgHeader.Server312 = 0;
  MsgHeader.LinkedId = MsgHeader.Server344 = 0;
  PutField(MsgHeader.Network, "KZTOSS");
  PutField(MsgHeader.Attachment, AttachSource.empty() ? std::string() : FileNameOf(AttachSource));

  // The text from behind the AREA line on, prepared for the host. The body offset
  // refers to the text as read, so the cut comes before the preparation.
  if (takeText) {
    text = std::move(MsgText);
    MsgText.clear();
  } else {
    text = MsgText;
  }
  PrepareMsgText(text, 79, true);
  MsgHeader.MsgSize = static_cast<int32_t>(text.size());
}

bool TTossPacket::CopyAttachment(const std::string& target) { return HostFileCopy(AttachSource, target); }

int32_t TTossPacket::PostBatch(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                               uint32_t* statuses) {
  return AddMessages(count, headers, texts, lengths, statuses);
}

void TTossPacket::HoldLogLines() {}
void TTossPacket::ReleaseLogLines() {}

// The host stores the attachment name with the message and has no call that
// changes it: a message whose file could not be copied in is taken out and
// stored again without the name, so no reader is offered a file that is not
// there. A kill between the two calls leaves the message out of the host; the
// journal has no entry for it yet, so the rerun posts it again.
bool TTossPacket::RepostWithoutAttachment(const std::string& text) {
  TMsgHeader posted = MsgHeader;
  ++HostCalls;
  if (!DeleteMessage(&posted)) {
    const uint32_t st = plat::GetLastError();
    WriteError(Fmt("! QOServer Error (%8X) %s: Msg #%d Conf #%d still names the attachment", st,
                   HostErrorText(st).c_str(), MsgHeader.MessageNumber, MsgHeader.Conference));
    return true;  // the message itself is in the host
  }
  const int32_t oldNumber = MsgHeader.MessageNumber;
  MsgHeader.Key = MsgHeader.MessageId = MsgHeader.MessageNumber = 0;
  ++HostCalls;
  if (AddMessage(&MsgHeader, text.c_str()) == 0) {
    const uint32_t st = plat::GetLastError();
    WriteError(Fmt("! Msg #%d Conf #%d taken out to drop its attachment could not be stored again", oldNumber,
                   MsgHeader.Conference));
    plat::SetLastError(st);  // the caller reports the refusal and keeps the message as bad mail
    return false;
  }
  WriteLog(Fmt("! Msg #%d Conf #%d stored again as Msg #%d without the attachment", oldNumber,
               MsgHeader.Conference, MsgHeader.MessageNumber));
  return true;
}

// ---------------------------------------------------------------------------
// Packets

void TTossPacket::NextPktBase() {
  // A base no earlier bad-mail file of this directory carries, so that set-aside
  // messages of two packets never share a file.
  static uint32_t last = 0;
  uint32_t v = plat::GetTickCount();
  if (v <= last) v = last + 1;
  for (;; ++v) {
    const std::string base = Hex8(v);
    bool used = false;
    for (const char* ext : {".BMD", ".BOM", ".BDM", ".BDP", ".BDC", ".BEM", ".BNM"})
      used = used || (!BadMailPath.empty() && access((BadMailPath + base + ext).c_str(), F_OK) == 0);
    used = used || (!EchoInPath.empty() && access((EchoInPath + base + ".EMP").c_str(), F_OK) == 0);
    if (!used) break;
  }
  last = v;
  pktBase_ = Hex8(v);
}

std::string TTossPacket::BadMailName(TBadMailReason reason) {
  const TBadMailPlace p = BadMailPlaceOf(reason);
  const std::string& dir = p.Where == TBadMailPlace::BadMail    ? BadMailPath
                           : p.Where == TBadMailPlace::UnSecure ? UnSecurePath
                                                                : EchoInPath;
  if (reason == TBadMailReason::NoImport || reason == TBadMailReason::AreafixSecurity)
    return dir + EchoBadMailBase(Pkt->EchoTag, plat::GetTickCount()) + "." + std::string(p.Ext);
  return dir + pktBase_ + "." + std::string(p.Ext);
}

bool TTossPacket::SaveBadMsg(const std::string& fileName) {
  if (FilePathOf(fileName).empty()) {
    WriteError("! No directory configured for " + FileNameOf(fileName) + ": message not saved");
    return false;
  }
  if (!NoteOutput(fileName, true)) return false;
  if (!Pkt->AppendMsg(fileName)) {
    WriteError("! ERROR (" + std::to_string(Pkt->OutError) + ") saving message in " + fileName);
    placeFailed_ = true;
    return false;
  }
  return true;
}

// Notes in the journal that Path is about to take the current message, so a
// rerun after a kill can take it back; false (logged, the message not placed)
// when the note could not be written.
bool TTossPacket::NoteOutput(const std::string& path, bool packet) {
  // A file noted since the journal's last finished message goes back to that
  // first note on a rerun, which takes every later write with it.
  if (notedOutputs_.count(path)) return true;
  std::string err;
  if (journal_ && journal_->AppendOutput(path, packet, err)) {
    notedOutputs_.insert(path);
    return true;
  }
  WriteError("! Toss journal: " + (journal_ ? err : std::string("not open")) + "; message not written to " + path);
  placeFailed_ = true;
  return false;
}

// A message that could not be written where it belongs (a full disk, an
// unwritable directory) would be lost once the packet is deleted as tossed:
// the packet stops there and stays, and the next run takes that message again.
bool TTossPacket::WriteFailed(const std::string& what) {
  if (Pkt->OutError == 0) return false;
  WriteError("! ERROR (" + std::to_string(Pkt->OutError) + ") writing " + what);
  placeFailed_ = true;
  return true;
}

// Notes a handled message in the journal. False when the packet must stop:
// the message could not be placed, or the note could not be written (a kill
// after further posts would post them twice).
bool TTossPacket::MessageDone(uint64_t endPos) {
  if (!queued_.empty()) {
    if (!placeFailed_) {
      // Behind a message still waiting for the host: noted with the batch.
      pendingDone_.push_back({endPos, addedKey_ ? addedKeyValue_ : 0, addedKey_ ? kJrnKey : 0,
                              queuedThis_ ? int32_t(queued_.size() - 1) : -1});
      if (queued_.size() < size_t(std::max(PostBatchSize, 1)) && queuedBytes_ < kQueuedBytesMax) return true;
      return FlushPosts(false);
    }
    // The batch before this message is finished first.
    if (!FlushPosts(true)) return false;
  }
  if (!placeFailed_ &&
      journal_->Append(endPos, addedKey_ ? addedKeyValue_ : 0, addedKey_ ? kJrnKey : 0)) {
    notedOutputs_.clear();
    return true;
  }
  if (!placeFailed_) WriteError("! Toss journal: cannot write " + journal_->Path + ": " + std::strerror(errno));
  WriteError("! Packet stopped at message #" + std::to_string(Pkt->MsgCount) + "; it stays for a later run: " +
             CurrentPacket);
  // A key added for the message that was not placed would make it a dupe next time.
  if (placeFailed_ && addedKey_) keepDupeBase_ = true;
  Interrupted = true;
  return false;
}

bool TTossPacket::MayQueuePost() const {
  return PostInBatches && batchHost_ && PostBatchSize > 1 && AttachSource.empty() && !firstAfterResume_ &&
         journal_ && Pkt;
}

void TTossPacket::QueuePost(int32_t conf, const std::string& tag, std::string&& text) {
  QueuedPost q;
  q.Header = MsgHeader;
  q.Text = std::move(text);
  q.Tag = tag;
  q.Conf = conf;
  q.Start = Pkt->MsgStartPos;
  q.CountBefore = Pkt->MsgCount - 1;
  std::memcpy(q.DateTime, Pkt->DateTime, sizeof q.DateTime);
  queuedBytes_ += q.Text.size() + sizeof q.Header;
  queued_.push_back(std::move(q));
  queuedThis_ = true;
}

void TTossPacket::StopInBatch(size_t from) {
  for (size_t i = from; i < pendingDone_.size(); ++i)
    if (pendingDone_[i].Flags & kJrnKey) keepDupeBase_ = true;  // keys of messages not finished stay out of CRC.DUP
  Interrupted = true;
}

bool TTossPacket::FlushPosts(bool rereadCurrent) {
  if (queued_.empty()) return true;
  const bool callerPlaceFailed = placeFailed_;
  const int64_t here = Pkt->FilePos();
  const int32_t hereCount = Pkt->MsgCount;
  const int64_t currentStart = Pkt->MsgStartPos;
  bool moved = false;
  std::vector<TJournalEntry> entries;
  entries.reserve(pendingDone_.size());
  size_t stopAt = pendingDone_.size();  // the first entry not finished

  auto stopped = [&](int32_t msgNo) {
    WriteError("! Packet stopped at message #" + std::to_string(msgNo) + "; it stays for a later run: " +
               CurrentPacket);
  };

  // The batch's extent goes into the journal before the batch goes out: a
  // kill after the host stored it finds its messages there on the rerun.
  if (!journal_->Append(static_cast<uint64_t>(pendingDone_.empty() ? currentEnd_ : pendingDone_.back().End), 0,
                        kJrnInFlight)) {
    WriteError("! Toss journal: cannot write " + journal_->Path + ": " + std::strerror(errno));
    stopped(queued_.front().CountBefore + 1);
    stopAt = 0;
  }

  std::vector<uint32_t> statuses(queued_.size(), 0);
  if (stopAt != 0) {
    std::vector<TMsgHeader> headers(queued_.size());
    std::vector<const char*> texts(queued_.size());
    std::vector<uint32_t> lengths(queued_.size());
    for (size_t i = 0; i < queued_.size(); ++i) {
      headers[i] = queued_[i].Header;
      texts[i] = queued_[i].Text.c_str();
      lengths[i] = static_cast<uint32_t>(queued_[i].Text.size());
    }
    ++HostCalls;
    int32_t r = PostBatch(int32_t(queued_.size()), headers.data(), texts.data(), lengths.data(), statuses.data());
    if (r == -1) {
      // A host without the batch call: one post each, in order, up to the first it cannot take.
      batchHost_ = false;
      for (size_t i = 0; i < queued_.size(); ++i) {
        ++HostCalls;
        if (AddMessage(&headers[i], texts[i]) == 0) {
          statuses[i] = plat::GetLastError();
          if (statuses[i] == 0) statuses[i] = plat::rpc::kRpcCallFailed;
          if (HostUnreachableStatus(statuses[i])) {
            for (size_t k = i + 1; k < queued_.size(); ++k) statuses[k] = statuses[i];
            break;
          }
        }
      }
    } else if (r == 0) {
      const uint32_t st = plat::GetLastError();
      std::fill(statuses.begin(), statuses.end(), st == 0 ? uint32_t(plat::rpc::kRpcCallFailed) : st);
    }
    for (size_t i = 0; i < queued_.size(); ++i)
      if (statuses[i] == 0) queued_[i].Header = headers[i];
  }

  // The batch's lines go out together, before its journal entries.
  struct LinesHeld {
    TTossPacket& t;
    explicit LinesHeld(TTossPacket& p) : t(p) { t.HoldLogLines(); }
    ~LinesHeld() { t.ReleaseLogLines(); }
  };
  std::optional<LinesHeld> held;
  held.emplace(*this);
  for (size_t n = 0; n < pendingDone_.size() && stopAt != 0; ++n) {
    const DoneNote& note = pendingDone_[n];
    if (note.Queued >= 0) {
      QueuedPost& q = queued_[size_t(note.Queued)];
      const uint32_t st = statuses[size_t(note.Queued)];
      if (st != 0 && HostUnreachable(st)) {
        stopped(q.CountBefore + 1);
        stopAt = n;
        break;
      }
      if (st == 0) {
        EchomailPosted = true;
        WriteLog(Fmt("+ Msg #%d Conf #%d Echo %s", q.Header.MessageNumber, q.Conf, q.Tag.c_str()));
        ++Stats.EchoCount;
        ++MsgsTossed;
      } else {
        // Refused: set aside as the message is when posted alone, read again for that.
        moved = true;
        int32_t again = 0;
        if (!Pkt->SeekMsg(q.Start, q.CountBefore) || !static_cast<TTossReader&>(*Pkt).ReadWhole(again)) {
          WriteError(Fmt("! I/O ERROR (%d) READING PKT %s", Pkt->ErrorCode, CurrentPacket.c_str()));
          stopped(q.CountBefore + 1);
          stopAt = n;
          break;
        }
        std::memcpy(Pkt->DateTime, q.DateTime, sizeof q.DateTime);
        placeFailed_ = false;
        WriteError(Fmt("! ECHO: QOServer AddMessage Error (%8X) %s", st, HostErrorText(st).c_str()));
        if (!DetailLog) LogPktMsgInfo();
        ++Stats.BadCount;
        if (!KillRefused) {
          const std::string bad = BadMailName(TBadMailReason::EchoRefused);
          if (SaveBadMsg(bad)) AppendLine(BadMailPath + "$QOERROR.LOG", Hex8(st) + " " + bad);
        }
        if (placeFailed_) {
          stopped(q.CountBefore + 1);
          stopAt = n;
          break;
        }
      }
    }
    entries.push_back({note.End, note.Key, note.Flags});
  }
  held.reset();
  if (stopAt == pendingDone_.size() && !journal_->AppendAll(entries)) {
    WriteError("! Toss journal: cannot write " + journal_->Path + ": " + std::strerror(errno));
    stopped(hereCount);
    stopAt = 0;
  }
  // A batch that stopped part way notes none of its messages: the next run
  // takes them all again from the first (the host's duplicate answers tell
  // which were stored), and each output noted for the batch goes back first.
  if (stopAt < pendingDone_.size()) StopInBatch(0);
  notedOutputs_.clear();
  queued_.clear();
  pendingDone_.clear();
  queuedBytes_ = 0;
  placeFailed_ = callerPlaceFailed;

  if (moved) {
    int32_t again = 0;
    const bool back = rereadCurrent ? Pkt->SeekMsg(currentStart, hereCount - 1) &&
                                          static_cast<TTossReader&>(*Pkt).ReadWhole(again)
                                    : Pkt->SeekMsg(here, hereCount);
    if (!back) {
      WriteError(Fmt("! I/O ERROR (%d) READING PKT %s", Pkt->ErrorCode, CurrentPacket.c_str()));
      if (!Interrupted) stopped(hereCount);
      Interrupted = true;
    }
  }
  return !Interrupted;
}

// The subject of an areafix or filefix request is its password: every stored
// or logged copy shows a mask instead; the request step reads the packet's own.
std::string TTossPacket::ShownSubject() const {
  if (Pkt->EchoTag.empty()) {
    const std::string to = StrUpCase(StrTrimBoth(Field(Pkt->ToName, sizeof Pkt->ToName)));
    if (to == "AREAFIX" || to == "FILEFIX") return "********";
  }
  return Field(Pkt->Subject, sizeof Pkt->Subject);
}

void TTossPacket::LogPktMsgInfo() {
  WriteLog(" -    PKT MSG# : " + std::to_string(Pkt->MsgCount));
  if (!Pkt->EchoTag.empty()) WriteLog(" -    ECHO TAG : " + Pkt->EchoTag);
  WriteLog(" -    FROMWHOM : " + Field(Pkt->FromName, sizeof Pkt->FromName));
  WriteLog(" -    TOWHOM   : " + Field(Pkt->ToName, sizeof Pkt->ToName));
  WriteLog(" -    SUBJECT  : " + ShownSubject());
  WriteLog(" -    DATE     : " + Field(Pkt->DateTime, sizeof Pkt->DateTime));
  if (!Pkt->MsgId.empty()) WriteLog(" -    MSGID    : " + Pkt->MsgId);
}

// Kill the message or append it to its bad-mail file. True when the caller goes
// on with the next message (always, today).
bool TTossPacket::SetAside(TBadMailReason reason, bool kill) {
  if (!kill) SaveBadMsg(BadMailName(reason));
  return true;
}

int32_t TTossPacket::ProcessPacket(const std::string& fileName) {
  CurrentPacket = fileName;
  LastResult = {};
  Interrupted = false;
  ShowPacket(fileName);
  NextPktBase();
  DupeBaseLoaded = false;
  keepDupeBase_ = false;

  lastJournalFailed_ = false;
  journal_ = std::make_unique<Journal>();
  notedOutputs_.clear();
  std::string jerr;
  if (!journal_->Open(SysDir, fileName, jerr)) {
    // Without a journal a kill could post messages twice: refuse to toss now.
    WriteError("! Toss journal: " + jerr);
    WriteError("! Packet left for a later run: " + fileName);
    journal_.reset();
    lastJournalFailed_ = true;
    LastResult = {TTossResultKind::HeaderError, 5};
    return 5;
  }
  if (journal_->Finished) {
    WriteLog("- Packet was tossed by an earlier run: " + fileName);
    const int32_t r = journal_->FinishedResult;
    LastResult = r >= 0 && r <= 4 ? TTossResult{TTossResultKind(r), 0} : TTossResult{TTossResultKind::HeaderError, r};
    if (!keepFinishedJournal_) journal_->Remove();
    journal_.reset();
    return TossResultNumber(LastResult);
  }
  if (journal_->Resuming)
    WriteLog(Fmt("- Resuming an interrupted toss behind offset %llu",
                 static_cast<unsigned long long>(journal_->ResumeOffset)));
  for (const TOutputNote& n : journal_->Outputs) {
    const std::string err = RestoreOutput(n);
    if (err.empty()) continue;
    // Writing the message again beside its half would leave it there twice.
    WriteError("! Toss journal: " + err);
    WriteError("! Packet left for a later run: " + fileName);
    journal_.reset();
    lastJournalFailed_ = true;
    LastResult = {TTossResultKind::HeaderError, 5};
    return 5;
  }

  if (BackupPackets && !WorkPath.empty()) {
    uint32_t low = 0, high = 0, count = 0;
    MsgNumberRange(WorkPath + "*.PK_", low, high, count);
    const std::string backup = FreeName(WorkPath, std::to_string(count ? high + 1 : 1) + ".PK_");
    if (CopyFileBlocks(fileName, backup) >= 0)
      WriteLog("! pkt file backup Storage: " + backup);
    else
      WriteError("! ERROR BACKING UP PKT " + backup);
  }

  Pkt = std::make_unique<TTossReader>(*this, fileName, MsgBufSize, PktBufSize);
  Pkt->CheckDate = true;
  if (Pkt->NoPacket) {
    const int32_t code = Pkt->ErrorCode ? Pkt->ErrorCode : 1;
    WriteError(Fmt("! I/O ERROR (%d) READING PKT HEADER %s", code, fileName.c_str()));
    Pkt.reset();
    LastResult = {TTossResultKind::HeaderError, code};
    journal_->Remove();
    journal_.reset();
    return code;
  }

  std::vector<std::string> lines;
  AdjustPktZones(Pkt->PktHdr, MainAddr.address.zone, lines);
  for (const auto& l : lines) WriteLog(l);
  for (const auto& l : PktHeaderLogLines(Pkt->PktHdrRaw)) WriteLog(l);

  const std::string origText = PktOrigText(Pkt->PktHdr);
  std::memset(static_cast<void*>(&NodeRec), 0, sizeof NodeRec);
  NodeKnown = FindNode(origText, NodeRec);
  if (!NodeKnown) {
    std::memset(static_cast<void*>(&NodeRec), 0, sizeof NodeRec);
    NodeRec.Addr = StrToAddr(origText);
  }

  if (CheckPktPassword && !PktPasswordAccepted(NodeKnown, NodeRec.PacketPwd.str(), Pkt->PktHdr)) {
    for (const auto& l : PktPasswordMismatchLines()) WriteError(l);
    LastResult = {TTossResultKind::PasswordMismatch, 0};
    Pkt->Destroy();
    Pkt.reset();
    journal_->Remove();
    journal_.reset();
    return 4;
  }

  msgCounter_ = 0;
  if (NetmailMsgCopy && !NetmailPath.empty()) {
    uint32_t low = 0, high = 0, count = 0;
    MsgNumberRange(NetmailPath + "*.msg", low, high, count);
    msgCounter_ = count ? high : 0;
  }
  OwnAddresses = StrTrimBoth(OwnAddressList(MainAddr, AkaAddressList()));

  if ((DupeChecks & 2) && MaxDupes > 0) {
    SetDupeListSize(static_cast<uint32_t>(MaxDupes));
    const int32_t rc = LoadDupeList(SysDir + "CRC.DUP");
    if (rc == 0) {
      DupeBaseLoaded = true;
      // Keys of messages handled before a kill, not yet in CRC.DUP.
      for (uint32_t k : journal_->Keys) DupeCheck(k, true);
    } else if (rc == -1) {
      WriteLog("! WARNING: ERROR OPENING DUPE FILE \"CRC.DUP\"");
    } else if (rc == -2) {
      WriteLog("! WARNING: NOT ENOUGH MEMORY FOR THE CRC DUPE CHECK");
    } else if (rc == -3) {
      WriteLog("! WARNING: CANNOT ALLOCATE MEMORY FOR THE CRC DUPE CHECK");
    } else {
      WriteLog("! WARNING: UNKNOWN ERROR WITH READING DUPE FILE");
    }
  } else if (DetailLog) {
    WriteLog("- Dupe Checking is Disabled");
  }

  int32_t result = 0;
  try {
    result = TossMessages();
  } catch (...) {
    // Keep what was handled: the journal stays for the next run.
    if (DupeBaseLoaded) SaveDupeList(SysDir + "CRC.DUP");
    if (Pkt) Pkt->Destroy();
    Pkt.reset();
    journal_.reset();
    throw;
  }

  const int64_t size = Pkt->FileSize;
  ProgressDone(size > 0 ? static_cast<int32_t>(Pkt->FilePos() * 100 / size) : 100);
  if (DupeBaseLoaded && !keepDupeBase_) {
    try {
      if (!SaveDupeList(SysDir + "CRC.DUP")) WriteLog("! Exception Error writing Dupe File: " + DupeListError());
    } catch (const std::exception&) {
      WriteLog("! Exception Error writing Dupe File");
    }
  }
  Pkt->Destroy();
  Pkt.reset();
  if (Interrupted) {
    WriteLog("! Toss interrupted: the rest of " + fileName + " waits for the next run");
    journal_.reset();  // kept on disk: the next run resumes behind it
    return result;
  }
  if (keepFinishedJournal_)
    journal_->Append(0, static_cast<uint32_t>(result == 0 ? 0 : int32_t(LastResult.Kind)), kJrnFinished);
  else
    journal_->Remove();
  journal_.reset();
  return result;
}

// True when a message of the packet up to its first damage is echomail. Reads
// only; the caller rewinds.
bool TTossPacket::HoldsEchomail() {
  int32_t status = 0;
  while (Pkt->ReadMsg(status)) {
    if (status != 0 && status != kPktMsgBadDate) return false;
    if (!Pkt->EchoTag.empty()) return true;
  }
  return false;
}

int32_t TTossPacket::TossMessages() {
  ProgressStart(0, 100);
  MsgsTossed = 0;
  bool resumeChecked = false;
  zoneConf_.clear();
  int32_t status = 0;
  auto& reader = static_cast<TTossReader&>(*Pkt);

  // The packet's security is decided before any of its messages is delivered:
  // a packet that fails the node-book or destination test is refused whole
  // when it holds echomail (netmail-only packets are accepted), so its netmail
  // and requests are not delivered first and again after a later re-toss.
  {
    std::vector<std::string> lines;
    const TTossResult sec = PktSecurityCheck(NodeBookOnly, NodeKnown, OwnDestOnly, Pkt->PktHdr, OwnAddresses, lines);
    if (sec.Kind != TTossResultKind::Tossed) {
      if (HoldsEchomail()) {
        for (const auto& l : lines) WriteError(l);
        LastResult = sec;
        return TossResultNumber(sec);
      }
      if (!Pkt->Rewind()) {
        WriteError(Fmt("! I/O ERROR (%d) READING PKT %s", Pkt->ErrorCode, CurrentPacket.c_str()));
        LastResult = {TTossResultKind::Damaged, 0};
        return 1;
      }
    }
  }

  while (reader.ReadWhole(status)) {
    if (!CanContinue()) {
      // The rest of the packet waits for the next run, which resumes here.
      if (FlushPosts(false)) Interrupted = true;
      return 0;
    }
    const int64_t size = Pkt->FileSize;
    ProgressStep(size > 0 ? static_cast<int32_t>(Pkt->FilePos() * 100 / size) : 100);
    const uint64_t endPos = static_cast<uint64_t>(Pkt->FilePos());
    if (journal_->Resuming && endPos <= journal_->ResumeOffset) continue;  // handled before the kill
    // The first message behind the journal, and every message of a batch
    // that was on its way to the host, may be stored already.
    firstAfterResume_ = journal_->Resuming && (!resumeChecked || endPos <= journal_->InFlightEnd);
    resumeChecked = true;
    addedKey_ = false;
    placeFailed_ = false;
    queuedThis_ = false;
    currentEnd_ = endPos;
    // A message that will be posted on its own (netmail, an attachment, a long
    // text, one that may be in the host already) or is damaged is handled
    // with nothing of the packet waiting before it: the journal's order is
    // the packet's.
    if (!queued_.empty() &&
        (Pkt->EchoTag.empty() || (status != 0 && status != kPktMsgBadDate) || !Pkt->FatLine.empty() ||
         firstAfterResume_ || size_t(std::max(Pkt->TextLen, 0)) > kQueuedTextMax / 2 ||
         queuedBytes_ + 2 * size_t(std::max(Pkt->TextLen, 0)) > kQueuedBytesMax) &&
        !FlushPosts(true))
      return 0;

    if (status != 0) {
      ++Stats.BadCount;
      if (status != kPktMsgBadDate) {
        WriteError("! CORRUPTED MSG #" + std::to_string(Pkt->MsgCount) +
                   " IN PKT. TOSS ERROR = " + std::to_string(status));
        if (status < kPktMsgBadDate) WriteError("! UNEXPECTED END OF FILE. EXPECTED DATA IS MISSING");
        LastResult = {TTossResultKind::Damaged, 0};
        return 1;
      }
      if (IgnoreBadDates) {
        WriteError("! BAD DATE IN MESSAGE. IGNORED.");
        LogPktMsgInfo();
      } else {
        if (KillBadDates) {
          WriteError("! BAD DATE IN MESSAGE. MSG SKIPPED.");
        } else {
          WriteError("! BAD DATE IN MESSAGE. SAVED IN " + pktBase_ + ".BMD");
          SaveBadMsg(BadMailName(TBadMailReason::BadDate));
        }
        LogPktMsgInfo();
        if (!MessageDone(endPos)) return 0;
        continue;
      }
    }

    const bool echo = !Pkt->EchoTag.empty();

    // The stored-message copy and the dates.
    const TMsgStamp arrived = NowDosStamp();
    const std::string dateText = Field(Pkt->DateTime, sizeof Pkt->DateTime);
    if (!FillMsgCopy(Pkt->MsgHdr, dateText, Field(Pkt->ToName, sizeof Pkt->ToName),
                     Field(Pkt->FromName, sizeof Pkt->FromName), ShownSubject(),
                     ForwardNetmail, arrived, MsgCopy)) {
      WriteLog("! Error Converting Fido Asciiz Date \"" + dateText + "\"");
      LogPktMsgInfo();
    }
    const TMsgStamp written = MsgCopy.DateWritten;
    if (echo) {
      if (CorrectDates) {
        const std::string fixed = MsgDateStr(written);
        PutField(Pkt->DateTime, fixed);
      }
      int32_t age = 0;
      if (IsOldMail(Today, written, OldMailDays, age)) {
        ++Stats.BadCount;
        if (KillOld) {
          WriteError("! OLD MAIL (" + std::to_string(age) + " days). Message Skipped.");
        } else {
          WriteError("! OLD MAIL (" + std::to_string(age) + " days). Saved in " + pktBase_ + ".BOM");
          SaveBadMsg(BadMailName(TBadMailReason::OldMail));
        }
        LogPktMsgInfo();
        if (!MessageDone(endPos)) return 0;
        continue;
      }
    }

    // The host header.
    std::memset(static_cast<void*>(&MsgHeader), 0, sizeof MsgHeader);
    MsgHeader.FidoFlags = kMsgFtnImported;
    PutField(MsgHeader.Subject, ShownSubject());
    {
      const TFtnAddr o = Pkt->OrigAddr.address, d = Pkt->DestAddr.address;
      MsgHeader.FtnOrig = THostFtnAddr{int16_t(o.zone), int16_t(o.net), int16_t(o.node), int16_t(o.point)};
      MsgHeader.FtnDest = THostFtnAddr{int16_t(d.zone), int16_t(d.net), int16_t(d.node), int16_t(d.point)};
    }
    TFileTime ft = 0;
    if (!FileDateToFileTime(written, ft)) {
      WriteLog("! Error Converting to Date_Written to QO MSGTIME. Using System Time.");
      FileDateToFileTime(arrived, ft);
    }
    if (!Pkt->TzUtc.empty()) AdjustFileTimeToZone(Pkt->TzUtc, ft);
    MsgHeader.MessageTime = ft;

    if (DetailLog) {
      WriteLog(" " + std::string(30, '-'));
      LogPktMsgInfo();
    }

    // The text to post: from behind the AREA line on.
    {
      const int32_t body = std::clamp(Pkt->TextStart, 0, Pkt->TextLen);
      MsgText.assign(Pkt->TextBuf ? Pkt->TextBuf + body : "", Pkt->TextBuf ? size_t(Pkt->TextLen - body) : 0);
    }

    // Attachments named by the message come from outside: bare names only.
    FatKludge = Cut(Pkt->FatLine, 80);
    AttachSource.clear();
    KillAttachSource = false;
    if (FatAttach && !FatKludge.empty()) {
      const std::string name = FileNameOf(StrWordNo(FatKludge, 1));
      if (!IsBareName(name) || name.find_first_of("\\/") != std::string::npos) {
        WriteLog("! Unsafe attachment name refused: \"" + name + "\"");
      } else {
        AttachSource = InboundPath + name;
        KillAttachSource = true;
        if (!FileThere(AttachSource)) {
          WriteLog("! Pending Msg has a missing file attachment");
          WriteLog("! Missing: " + AttachSource);
          AttachSource.clear();
          KillAttachSource = false;
        }
      }
    } else if (!echo && ConvertNetmailAttach && (Pkt->MsgHdr.Attr & kMsgFileAttach)) {
      const std::string subject = Field(Pkt->Subject, sizeof Pkt->Subject);
      const std::string trimmed = StrTrimBoth(subject);
      if (!trimmed.empty() && trimmed.find_first_of(" ,") == std::string::npos) {
        const std::string name = FileNameOf(trimmed);
        if (!IsBareName(name)) {
          WriteLog("! Unsafe attachment name refused: \"" + name + "\"");
        } else {
          const std::string path = InboundPath + name;
          if (!FileThere(path)) {
            WriteLog("! Netmail has a missing file attachment");
            WriteLog("! Missing: " + path);
          } else {
            AttachSource = path;
            KillAttachSource = true;
            if (!Pkt->SubjLine.empty()) PutField(MsgHeader.Subject, Pkt->SubjLine);
          }
        }
      }
    }

    hostLost_ = false;
    if (echo)
      HandleEchomail();
    else
      HandleNetmail();
    if (Interrupted || (hostLost_ && !FlushPosts(true))) return 0;
    if (hostLost_) {
      WriteError("! Packet stopped at message #" + std::to_string(Pkt->MsgCount) + "; it stays for a later run: " +
                 CurrentPacket);
      // Its dupe key (when one was added) must not reach CRC.DUP.
      if (addedKey_) keepDupeBase_ = true;
      Interrupted = true;
      return 0;
    }
    if (!MessageDone(endPos)) return 0;
  }
  if (!FlushPosts(false)) return 0;
  if (status != 0 && status != kPktMsgBadDate) {
    // ReadMsg answered false on damage it could not hand out as a message.
    ++Stats.BadCount;
    WriteError("! CORRUPTED MSG #" + std::to_string(Pkt->MsgCount) + " IN PKT. TOSS ERROR = " +
               std::to_string(status));
    if (status < kPktMsgBadDate) WriteError("! UNEXPECTED END OF FILE. EXPECTED DATA IS MISSING");
    LastResult = {TTossResultKind::Damaged, 0};
    return 1;
  }
  return 0;
}

// Posts the current message; a host duplicate answer for the first message
// behind a resumed journal means the message was posted before the kill.
bool TTossPacket::HostUnreachableStatus(uint32_t status) {
  switch (status) {
    case plat::rpc::kRpcServerUnavailable:
    case plat::rpc::kRpcCallFailed:
    case plat::rpc::kRpcCallFailedDne:
    case plat::rpc::kRpcContextMismatch:  // a host started again does not know our context
      return true;
    default:
      return false;
  }
}

bool TTossPacket::HostUnreachable(uint32_t status) {
  if (!HostUnreachableStatus(status)) return false;
  WriteError(Fmt("! QOServer unreachable (%8X) %s", status, HostErrorText(status).c_str()));
  hostLost_ = true;
  return true;
}

bool TTossPacket::PostOnResume(int32_t conf, bool& found, uint8_t headerCase, uint32_t& status) {
  status = 0;
  if (AddBBSMessage(conf, found, headerCase)) return true;
  status = plat::GetLastError();
  if (status == kHostDuplicateMsg && firstAfterResume_) {
    WriteLog("- Message was posted before the interrupted run; not posted again");
    alreadyPosted_ = true;
    if (!AttachSource.empty()) CompleteResumedAttachment();
    return true;
  }
  return false;
}

// The message was stored before the kill and its attachment is still in the
// inbound: the kill may have come between the post and the copy, so the
// stored message would name a file the host does not have. The file is copied
// to the stored message now; when that cannot be done it stays in the inbound.
void TTossPacket::CompleteResumedAttachment() {
  const std::string name = FileNameOf(AttachSource);
  const int32_t conf = MsgHeader.Conference;
  TMsgHeader stored;
  uint32_t status = 0;
  if (!FindStoredCopy(stored, status)) {
    WriteError(status == 0 ? Fmt("! Message posted before the interrupted run not found in Conf #%d", conf)
                           : Fmt("! QOServer Error (%8X) %s looking for the message posted before the interrupted "
                                 "run in Conf #%d",
                                 status, HostErrorText(status).c_str(), conf));
    WriteError("! Attachment not copied into the host; the file stays: " + AttachSource);
    return;
  }
  if (Field(stored.Attachment, sizeof stored.Attachment) != name) {
    // Stored without it (the host refused the copy before the kill): the file
    // stays, as after any refused copy.
    WriteLog(Fmt("! Msg #%d Conf #%d names no attachment %s; the file stays: ", stored.MessageNumber, conf,
                 name.c_str()) +
             AttachSource);
    return;
  }
  const std::string target = HostAttachPath(uint32_t(conf), uint32_t(stored.MessageId));
  ++HostCalls;
  if (!CopyAttachment(target)) {
    WriteError(Fmt("! ERROR %u: Adding File Attachment to Msg #%d Conf #%d posted before the interrupted run",
                   plat::GetLastError(), stored.MessageNumber, conf));
    WriteError(" - Source Filename : " + AttachSource + " (kept)");
    WriteError(" - Target Filename : " + target);
    return;
  }
  WriteLog(Fmt("+ File Attached: %s to Msg #%d Conf #%d posted before the interrupted run", name.c_str(),
               stored.MessageNumber, conf));
  if (KillAttachSource && ::unlink(AttachSource.c_str()) != 0)
    WriteError("! Cannot delete " + AttachSource + ": " + std::strerror(errno));
}

// The stored message the host called a duplicate: the newest of the conference
// with the same From, To, subject and time, which is what the host compares.
// False with status 0 when there is none, else with the host's status.
bool TTossPacket::FindStoredCopy(TMsgHeader& stored, uint32_t& status) {
  status = 0;
  const int32_t conf = MsgHeader.Conference;
  int32_t high = 0;
  ++HostCalls;
  if (!GetHighMessageIds(1, &conf, &high)) {
    status = plat::GetLastError();
    return false;
  }
  std::memset(static_cast<void*>(&stored), 0, sizeof stored);
  stored.Conference = conf;
  stored.Key = high + 1;
  auto same = [](const char* a, const char* b, size_t n) { return std::strncmp(a, b, n) == 0; };
  for (;;) {
    ++HostCalls;
    if (!GetPrevMessage(&stored)) {
      status = plat::GetLastError();
      if (status == kHostRecordNotFound) status = 0;
      return false;
    }
    if (stored.MessageTime == MsgHeader.MessageTime &&
        same(stored.From.Name, MsgHeader.From.Name, sizeof stored.From.Name) &&
        same(stored.To.Name, MsgHeader.To.Name, sizeof stored.To.Name) &&
        same(stored.Subject, MsgHeader.Subject, sizeof stored.Subject))
      return true;
  }
}

void TTossPacket::HandleNetmail() {
  ++Stats.NetmailCount;
  const std::string toName = Field(Pkt->ToName, sizeof Pkt->ToName);
  const std::string fromName = Field(Pkt->FromName, sizeof Pkt->FromName);
  const std::string origText = AddrToStr(Pkt->OrigAddr.address);
  alreadyPosted_ = false;

  // Plug-in before tossing.
  pluginInit_ = 0;
  PluginLoaded = false;
  if (!LocalNetmail && LoadXmpPlugin(SysDir, toName, Plugin) == 0) {
    PluginLoaded = true;
    pluginInit_ = CallXmpInit(Plugin);
    const TXmpInitAction act = XmpInitAction(pluginInit_);
    if (act == TXmpInitAction::Failure) {
      PluginLoaded = false;
      WriteLog("! XMP Process (" + toName + ") General Failure");
      FreeLibraryHandle(Plugin.ModuleHandle);
    } else if (act == TXmpInitAction::TakeBefore || act == TXmpInitAction::SeeBefore) {
      WriteLog("- XMP Process Enabled " + toName);
      FillXmpParams();
      PluginStatus = CallXmpProcess(Plugin, XmpParams, XmpMsg);
      PluginLoaded = false;
      FreeLibraryHandle(Plugin.ModuleHandle);
      const TXmpProcessAction pa = XmpProcessAction(PluginStatus);
      const std::string answer = XmpGetText(XmpMsg.Answer, sizeof XmpMsg.Answer);
      if ((pa == TXmpProcessAction::LogNoToss || pa == TXmpProcessAction::LogToss) && !answer.empty())
        WriteLog("- XMP: " + answer);
      bool skip;
      if (pa == TXmpProcessAction::LogNoToss || pa == TXmpProcessAction::NoToss)
        skip = true;
      else if (pa == TXmpProcessAction::LogToss)
        skip = false;
      else
        skip = act == TXmpInitAction::TakeBefore;
      if (skip) return;
    }
  }

  const std::string destText = Cut(AddrToStr(Pkt->DestAddr.address), 30);
  if (LocalNetmail) {
    MsgHeader.FidoFlags = kMsgFtnSent | kMsgFtnImported;
  } else if (ForwardNetmail && !AddrInMaskList(destText, OwnAddresses)) {
    bool forward = true;
    if (BounceUnknown && !NodelistLookup(destText)) {
      WriteLog("! Unknown Netmail Forwarding Address  : " + destText);
      if (BounceNewMail()) {
        WriteLog("! Bouncing Netmail to Orig Pkt Address: " + PktOrigText(Pkt->PktHdr));
        forward = false;
      }
    }
    if (!forward) {
      FreePluginAfter();
      return;
    }
    AttachSource.clear();
    KillAttachSource = false;
    MsgHeader.FidoFlags = ForwardFlags | kMsgFtnForward;
    NetmailForwarded = true;
    WriteLog("# Forwarding Netmail To " + destText + " From " + origText);
    if (ForwardAttach && (Pkt->MsgHdr.Attr & kMsgFileAttach)) {
      MsgHeader.FidoFlags |= kMsgFtnFileAttach;
      const std::string name = FileNameOf(StrTrimBoth(Field(Pkt->Subject, sizeof Pkt->Subject)));
      if (IsBareName(name)) {
        PutField(Pkt->Subject, InboundPath + name);
        PutField(MsgHeader.Subject, InboundPath + name);
      } else {
        WriteLog("! Unsafe attachment name refused: \"" + name + "\"");
      }
    }
  }

  if (KillEmptyNetmail && IsMsgTextEmpty(Pkt->TextBuf, Pkt->TextLen)) {
    FreePluginAfter();
    return;
  }
  WriteLog("+ New Netmail From " + fromName + " (" + origText + ")");

  if (((NetmailMsgCopy && !NetmailPath.empty()) || NetmailConf == 0xFFFF)) {
    if (NetmailPath.empty()) {
      WriteError("! No netmail directory configured: *.MSG copy not written");
    } else {
      // The number it will take is noted first, so a rerun after a kill removes it.
      uint32_t n = msgCounter_ + 1;
      std::error_code ec;
      while (n < kMaxFidoMsgNumber && fs::exists(FidoMsgFileName(NetmailPath, n), ec)) ++n;
      if (!NoteOutput(FidoMsgFileName(NetmailPath, n), false)) {
        FreePluginAfter();
        return;
      }
      msgCounter_ = n - 1;
      std::string path;
      const uint32_t rc = WriteFidoMsgNew(NetmailPath, msgCounter_, MsgCopy, Pkt->TextBuf, Pkt->TextLen, path);
      if (rc != 0) {
        WriteError("! ERROR (" + std::to_string(rc) + ") writing netmail copy in " + NetmailPath);
        placeFailed_ = true;
        FreePluginAfter();
        return;
      }
    }
  }

  uint16_t zone = Pkt->OrigAddr.address.zone;
  auto it = zoneConf_.find(zone);
  int32_t conf;
  if (it != zoneConf_.end()) {
    conf = it->second;
  } else {
    conf = GetZoneNetmailConference(zone);
    zoneConf_[zone] = conf;
  }
  MsgConf = static_cast<uint16_t>(conf == 0xFFFF || conf < 0 ? NetmailConf : conf);
  if (MsgConf == 0xFFFF) {
    WriteLog("! No Brakken Netmail Conference Defined");
  } else if (TestOnly) {
    WriteLog("! TEST ONLY: NETMAIL MSG NOT ADDED TO BBS");
  } else {
    if (ForcePrivate) MsgHeader.Private = -1;
    bool found = false;
    uint32_t status = 0;
    bool ok = PostOnResume(MsgConf, found, NetmailHeaderCase, status);
    if (!ok && status == kHostDuplicateMsg) {
      WriteLog("! Duplicate Netmail. Date Adjusted for Brakken! Acceptance");
      try {
        MsgHeader.MessageTime = NowFileTime();
      } catch (const std::exception&) {
        WriteLog("! netmail date adjustment error");
      }
      ok = AddBBSMessage(MsgConf, found, NetmailHeaderCase);
      if (!ok) status = plat::GetLastError();
    }
    if (!ok && HostUnreachable(status)) {
      FreePluginAfter();
      return;
    }
    if (!ok) {
      WriteError(Fmt("! Netmail: QOServer AddMessage Error (%8X) %s", status, HostErrorText(status).c_str()));
      if (!DetailLog) LogPktMsgInfo();
      if (!KillRefused) {
        const std::string bad = BadMailName(TBadMailReason::NetmailRefused);
        if (SaveBadMsg(bad)) AppendLine(BadMailPath + "$QOERROR.LOG", Hex8(status) + " " + bad);
      }
      FreePluginAfter();
      return;
    }
    NetmailPosted = true;
    if (found && !alreadyPosted_) AfterAddMessage();
    if (MsgHeader.Attachment[0] != 0 && !alreadyPosted_)
      WriteLog("+ File Attached: " + Field(MsgHeader.Attachment, sizeof MsgHeader.Attachment));
  }

  if (NodeRec.Sysop.str().empty()) NodeRec.Sysop = Cut(fromName, 35);
  try {
    ProcessFixRequest();
  } catch (const std::exception& e) {
    WriteLog("! Exception Error with Request Processor");
    WriteError(std::string("! ") + e.what());
  }
  FreePluginAfter();
  ++MsgsTossed;
}

void TTossPacket::FreePluginAfter() {
  if (!PluginLoaded) return;
  const TXmpInitAction act = XmpInitAction(pluginInit_);
  if (act == TXmpInitAction::SeeAfter) {
    const std::string toName = Field(Pkt->ToName, sizeof Pkt->ToName);
    WriteLog("- XMP: Process Enabled " + toName);
    FillXmpParams();
    PluginStatus = CallXmpProcess(Plugin, XmpParams, XmpMsg);
    const std::string answer = XmpGetText(XmpMsg.Answer, sizeof XmpMsg.Answer);
    if (!answer.empty()) WriteLog("- XMP: " + answer);
  }
  PluginLoaded = false;
  FreeLibraryHandle(Plugin.ModuleHandle);
}

void TTossPacket::HandleEchomail() {
  const std::string tag = Pkt->EchoTag;
  alreadyPosted_ = false;
  auto info = [this] {
    if (!DetailLog) LogPktMsgInfo();
  };

  if (HoldEchomail) {
    ++Stats.BadCount;
    WriteError("! Uncompressed Echo mail Received: " + tag);
    const std::string held = BadMailName(TBadMailReason::HeldEchomail);
    if (!FileThere(held)) WriteError("! Saving echo mail in " + pktBase_ + ".EMP");
    if (SaveBadMsg(held)) EchomailHeld = true;
    return;
  }

  if (!FindEcho(tag, EchoRec)) {
    ++Stats.OrphanCount;
    if (KillOrphans) {
      WriteError("! ORPHAN/UNKNOWN ECHO (" + tag + "). DELETING MSG.");
    } else if (BadMailPath.empty()) {
      WriteError("! ORPHAN/UNKNOWN ECHO (" + tag + "). No bad mail directory: message not saved");
    } else if (!NoteOutput(Pkt->OutPktNameIn(BadMailPath), true)) {
      return;
    } else if (Pkt->WriteMsg("$ORPHAN.LOG", BadMailPath)) {
      WriteError("! ORPHAN/UNKNOWN ECHO (" + tag + "). Saving echo msgs in " + FileNameOf(Pkt->OutPktName));
    } else {
      WriteFailed("orphan " + tag + " message in " + BadMailPath);
    }
    return;
  }

  EchoHeaderCase = EchoRec.ImportNames;
  uint8_t dupes = EchoRec.DupeChecks;
  if (dupes != 0) {
    if (dupes & 1) dupes = 15;
    dupes &= static_cast<uint8_t>(~(0x0E & ~DupeChecks));
  }
  const int32_t conf = EchoRec.Conference;

  if (!EchoRec.PassThru && conf != ConfDescNr) {
    ++HostCalls;
    if (!GetConfDesc(conf, &ConfDesc)) {
      const uint32_t st = plat::GetLastError();
      if (HostUnreachable(st)) return;
      if (st == kHostNoConference)
        WriteLog(Fmt("! No Brakken Conference %d defined for echo tag %s", conf, tag.c_str()));
      else
        WriteLog(Fmt("! QOSERVER ERROR (%8X) Conference: %d  Echo Tag: %s", st, conf, tag.c_str()));
      info();
      ++Stats.BadCount;
      if (!KillRefused) {
        const std::string bad = BadMailName(TBadMailReason::EchoRefused);
        if (SaveBadMsg(bad)) AppendLine(BadMailPath + "$QOERROR.LOG", Hex8(st) + " " + bad);
      }
      ConfDescNr = -1;
      return;
    }
    ConfDescNr = conf;
  }

  auto unsecured = [&](TBadMailReason reason) {
    ++Stats.BadCount;
    info();
    if (KillUnsecure) return;
    const std::string path = BadMailName(reason);
    if (SaveBadMsg(path)) {
      WriteError("! ECHO MESSAGE STORED IN " + path);
      AppendLine(UnSecurePath + "$UNSECUR.LOG", tag + " " + path);
    }
  };
  if (EchoRec.Deny & 1) {
    WriteError("! NO IMPORTING ALLOWED. ECHO ACCESS VIOLATION");
    unsecured(TBadMailReason::NoImport);
    return;
  }
  if (!SecurityAllows(NodeRec.AreafixSec, EchoRec.Security)) {
    WriteError("! UNSECURED ECHO MSG. AREAFIX ECHO ACCESS VIOLATION");
    unsecured(TBadMailReason::AreafixSecurity);
    return;
  }

  auto dupe = [&](TBadMailReason reason, const std::string& line) {
    ++Stats.DupeCount;
    WriteError(line);
    info();
    SetAside(reason, KillDupes);
  };
  if (!Pkt->MsgId.empty()) {
    if (MsgIdSerialOf(Pkt->MsgId) == -1) {
      WriteLog("! WARNING: MSGID CRC INCORRECT");
      info();
    } else if (dupes & 4) {
      const std::string orig = AddrToStr(Pkt->OrigAddr.address);
      if (AddrInMaskList(orig, OwnAddresses)) {
        dupe(TBadMailReason::DupeMsgId, "! DUPE MSGID ADDRESS " + orig);
        return;
      }
    }
  }
  if (!(NodeKnown && NodeRec.Addr.point != 0) && (dupes & 8) &&
      AddrInPath(Pkt->TextBuf, Pkt->TextLen, OwnAddresses)) {
    dupe(TBadMailReason::DupePath, "! DUPE PATH ADDRESS");
    return;
  }
  if (DupeBaseLoaded && (dupes & 2)) {
    const uint32_t key = EchoDupeKey(Field(Pkt->FromName, sizeof Pkt->FromName), Field(Pkt->ToName, sizeof Pkt->ToName),
                                     Field(Pkt->Subject, sizeof Pkt->Subject),
                                     Field(MsgCopy.DateTime, sizeof MsgCopy.DateTime), EchoRec.Tag.str());
    if (DupeCheck(key, true)) {
      dupe(TBadMailReason::DupeCrc, "! DUPE CRC (" + Hex8(key) + ") IN MESSAGE");
      return;
    }
    addedKey_ = true;
    addedKeyValue_ = key;
  }

  if (EchoRec.PassThru) {
    if (PassThruPath.empty()) {
      WriteError("! No pass-through directory configured: " + tag + " message not passed on");
    } else if (!NoteOutput(Pkt->OutPktNameIn(PassThruPath), true)) {
      return;
    } else if (Pkt->WriteMsg("$PASSTHR.LOG", PassThruPath)) {
      WriteLog(Fmt("# PASSTHRU %s (%s)", tag.c_str(), FileNameOf(Pkt->OutPktName).c_str()));
      PassThruWritten = true;
    } else if (WriteFailed("pass-through " + tag + " message in " + PassThruPath)) {
      return;
    }
    ++Stats.PassThruCount;
    return;
  }
  if (!PreTossPath.empty()) {
    if (!NoteOutput(Pkt->OutPktNameIn(PreTossPath), true))
      return;
    else if (Pkt->WriteMsg("$PRETOSS.LOG", PreTossPath))
      PreTossWritten = true;
    else if (WriteFailed("pre-toss " + tag + " message in " + PreTossPath))
      return;  // not posted either: the next run does both
  }

  const std::string fromUpper = Cut(StrUpCase(Field(Pkt->FromName, sizeof Pkt->FromName)), 35);
  if (!BanList.empty() && IsBannedUser(BanList, tag, fromUpper)) {
    ++Stats.BadCount;
    WriteLog("! Mail Filtered: \"" + Field(Pkt->FromName, sizeof Pkt->FromName) + "\"  Echo: " + tag);
    info();
    return;
  }

  MsgHeader.Private = EchoMsgPrivate(EchoRec.PrivateMail, ConfDesc.MailType, Pkt->MsgHdr.Attr) ? -1 : 0;
  AttachAllowed = EchoAttachAllowed(EchoRec.Attachments, ConfDesc.AttachmentsAllowed);
  if (!EchoRec.KeepPath) {
    try {
      CutPathLines(MsgText);
    } catch (const std::exception&) {
      WriteLog("! Internal Exception Error with PATH Truncation");
    }
  }
  if (!EchoRec.KeepSeenBy) {
    try {
      CutSeenByLines(MsgText);
    } catch (const std::exception&) {
      WriteLog(Fmt("! EXCEPTION W/ SEEN-BY TRUNCATION np=%d p=%d size=%d", 0, 0, int(MsgText.size())));
    }
  }

  if (TestOnly) {
    WriteLog(Fmt("! TEST ONLY: PKT MSG #%d Conf #%d Echo %s", Pkt->MsgCount, conf, tag.c_str()));
    return;
  }

  bool fatDropped = false;
  if (!FatKludge.empty() && !AttachAllowed && !AttachSource.empty()) {
    AttachSource.clear();
    KillAttachSource = false;
    fatDropped = true;
  }
  bool found = false;
  uint32_t status = 0;
  // The prepared text grows by at most one line end per 79 characters: a
  // text that fits the batch even then waits in it, taken rather than copied.
  if (!fatDropped && MayQueuePost() && MsgText.size() + MsgText.size() / 79 + 2 <= kQueuedTextMax) {
    std::string text;
    PrepareBBSMessage(conf, found, EchoHeaderCase, text, true);
    text.resize(std::strlen(text.c_str()));  // what the single post sends
    QueuePost(conf, tag, std::move(text));
    return;
  }
  if (!queued_.empty()) {
    // Not foreseen when the message was read: what waits goes first. Going
    // back for a refused message reads this one again; its corrected date stays.
    char date[sizeof Pkt->DateTime];
    std::memcpy(date, Pkt->DateTime, sizeof date);
    if (!FlushPosts(true)) {
      if (addedKey_) keepDupeBase_ = true;  // the packet has stopped before this message
      return;
    }
    std::memcpy(Pkt->DateTime, date, sizeof date);
  }
  if (!PostOnResume(conf, found, EchoHeaderCase, status)) {
    if (HostUnreachable(status)) return;
    WriteError(Fmt("! ECHO: QOServer AddMessage Error (%8X) %s", status, HostErrorText(status).c_str()));
    info();
    ++Stats.BadCount;
    if (!KillRefused) {
      const std::string bad = BadMailName(TBadMailReason::EchoRefused);
      if (SaveBadMsg(bad)) AppendLine(BadMailPath + "$QOERROR.LOG", Hex8(status) + " " + bad);
    }
    return;
  }
  if (fatDropped) {
    WriteLog("! Echo Message File Attachment Disabled.");
    WriteLog("! File: " + InboundPath + FileNameOf(StrWordNo(FatKludge, 1)));
  }
  if (!alreadyPosted_ && MsgHeader.Attachment[0] != 0)
    WriteLog("+ File Attached: " + Field(MsgHeader.Attachment, sizeof MsgHeader.Attachment));
  EchomailPosted = true;
  if (!alreadyPosted_) WriteLog(Fmt("+ Msg #%d Conf #%d Echo %s", MsgHeader.MessageNumber, conf, tag.c_str()));
  ++Stats.EchoCount;
  ++MsgsTossed;
}

// ---------------------------------------------------------------------------
// Directories and bundles

bool TTossPacket::TossPktDir(const std::string& dir, const std::string& mask, bool deleteTossed) {
  if (dir.empty()) {
    // An unset directory would toss the current one.
    WriteError("! No packet directory given for " + mask);
    return false;
  }
  const std::string d = AddBackSlash(dir);
  bool tossed = false;
  for (const std::string& name : ListFiles(d, mask)) {
    tossed = TossPktFile(d + name, deleteTossed) || tossed;
    if (Interrupted) break;  // the packet stays, with its journal
  }
  return tossed;
}

bool TTossPacket::TossPktFile(const std::string& pkt, bool deleteTossed) {
  const std::string name = FileNameOf(pkt);
  bool tossed = false;
  {
    keepFinishedJournal_ = true;
    try {
      ProcessPacket(pkt);
    } catch (...) {
      keepFinishedJournal_ = false;
      throw;
    }
    keepFinishedJournal_ = false;
    if (Interrupted) return false;
    const TTossResult r = LastResult;
    bool handled = true;  // the packet left its place (or is kept on purpose)
    if (r.Kind == TTossResultKind::Tossed) {
      tossed = true;
      if (deleteTossed && ::unlink(pkt.c_str()) != 0) {
        WriteError("! ERROR (" + std::to_string(errno) + ") deleting tossed packet " + pkt);
        handled = false;
      }
    } else if (lastJournalFailed_) {
      handled = false;  // no journal could be kept: the packet waits for a later run
    } else if (TossResultUnsecured(r)) {
      if (KillUnsecure) {
        ::unlink(pkt.c_str());
      } else {
        const std::string ext(TossResultExtension(r));
        MovedTo.clear();
        if (MovePktFile(UnSecurePath, pkt, ext) == 0)
          AppendLine(UnSecurePath + "$UNSECUR.LOG",
                     "--- " + (MovedTo.empty() ? UnSecurePath + ForceExtension(name, ext) : MovedTo));
        else
          handled = false;
      }
    } else {
      if (KillUnreadable)
        ::unlink(pkt.c_str());
      else if (MovePktFile(BadMailPath, pkt, "BAD") != 0)
        handled = false;
    }
    // A packet that stays where it was keeps its finished mark, so that a
    // later run does not toss it again; otherwise the mark goes with it.
    if (handled || !deleteTossed) ::unlink(Journal::PathFor(SysDir, pkt).c_str());
  }
  return tossed;
}

namespace {

constexpr const char* kUnpackDir = ".kzunpack";

// What a committed unpack directory records of its bundle, so that a rerun
// deletes that bundle only (not a newer one of the same name).
std::string BundleMark(const std::string& bundle) {
  struct stat st;
  if (::stat(bundle.c_str(), &st) != 0) return {};
  return bundle + "\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
}

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteSmall(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// Moves the members of a committed unpack directory into the echo inbound:
// packets (a readable header) as NAME.PKS, anything else under its own name,
// never replacing a file there.
void TTossPacket::CommitMembers(const std::string& okDir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(okDir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string src = okDir + "/" + name;
    std::string target;
    if (EndsWithNoCase(name, ".pkt")) {
      TPktHeader hdr{};
      int64_t size = 0;
      bool hasMsg = false;
      if (ReadPktHeader(src, hdr, size, hasMsg) == 0) {
        target = FreeName(EchoInPath, ForceExtension(name, "PKS"));
      } else {
        WriteLog("Error Reading Packet Header " + name);
        target = FreeName(EchoInPath, name);
      }
    } else {
      target = FreeName(EchoInPath, name);
    }
    const uint32_t rc = MoveFileTo(src, target, false);
    if (rc != 0) WriteError("! ERROR " + std::to_string(rc) + " MOVING FILE TO " + target);
  }
  fs::remove_all(okDir, ec);
}

// Finishes what a killed run left in the unpack directory: half-unpacked
// bundles are discarded (the bundle is still there); fully unpacked ones are
// committed and their bundle deleted.
void TTossPacket::RecoverUnpacked(bool deleteBundles) {
  const std::string root = EchoInPath + kUnpackDir + "/";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = root + name;
    if (EndsWithNoCase(name, ".part")) {
      fs::remove_all(path, ec);
    } else if (EndsWithNoCase(name, ".new")) {
      ::unlink(path.c_str());  // a mark whose write a kill cut short; the bundle is unpacked anew
    } else if (EndsWithNoCase(name, ".ok")) {
      const std::string markFile = path.substr(0, path.size() - 3) + ".bdl";
      const std::string mark = ReadSmall(markFile);
      const std::string bundle = mark.substr(0, mark.find('\n'));
      WriteLog("- Completing the unpacked bundle " + bundle);
      if (deleteBundles && !bundle.empty() && BundleMark(bundle) == mark) ::unlink(bundle.c_str());
      CommitMembers(path);
      ::unlink(markFile.c_str());
    }
  }
  for (const std::string& name : names)
    if (EndsWithNoCase(name, ".bdl") && !fs::exists(root + name.substr(0, name.size() - 4) + ".ok", ec))
      ::unlink((root + name).c_str());
}

bool TTossPacket::TossBundles(bool deleteBundles, bool deletePackets) {
  if (EchoInPath.empty()) {
    WriteError("! Echo inbound directory is not configured");
    return false;
  }
  RecoverUnpacked(deleteBundles);

  struct Entry {
    std::string Key, Path;
    int64_t Size;
  };
  std::vector<Entry> bundles;
  for (const char* mask : {"*.SU?", "*.MO?", "*.TU?", "*.WE?", "*.TH?", "*.FR?", "*.SA?"}) {
    TKYFindData f;
    if (DirFindFirst(EchoInPath + mask, kFaFilesOnly, f) != 0) continue;
    do {
      if (!IsBundleName(f.Name)) continue;
      const std::string path = EchoInPath + f.Name;
      bundles.push_back({BundleSortKey(f.Time, path), path, static_cast<int64_t>(f.FindData.size)});
    } while (DirFindNext(f) == 0);
    DirFindClose(f);
  }
  std::stable_sort(bundles.begin(), bundles.end(), [](const Entry& a, const Entry& b) { return a.Key < b.Key; });
  if (bundles.empty()) {
    WriteLog("- No Mail Bundles Available For Processing");
  } else {
    WriteLog("- Total New Mail Bundles Available: " + std::to_string(bundles.size()));
    for (const Entry& b : bundles) WriteLog("  " + b.Path);
  }

  const std::string root = EchoInPath + kUnpackDir + "/";
  for (const Entry& b : bundles) {
    if (!CanContinue()) break;
    ShowBundle(b.Path);
    if (b.Size <= 0) {
      ::unlink(b.Path.c_str());
      WriteLog("! WARNING: ZERO SIZE BUNDLE DELETED");
      continue;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    const std::string id = FileNameOf(b.Path) + "." + Hex8(plat::GetTickCount()) + Hex8(uint32_t(getpid()));
    const std::string part = root + id + ".part";
    fs::remove_all(part, ec);
    if (!fs::create_directory(part, ec)) {
      WriteError("! Error (" + std::to_string(ec.value()) + ") creating the unpack directory " + part);
      continue;
    }
    const int32_t rc = DecompressBundle(b.Path, "", part);
    if (rc != 0) {
      if (rc == -1) {
        WriteLog("! Error detecting compression format of file.");
        WriteLog("! Check Archiver Setup in configuration.");
      } else if (rc == 5 || rc == 32 || rc == 33) {
        WriteLog(Fmt("! Error (%d) File locked by another process.", rc));
        WriteLog("! Cannot process at this time.");
      } else {
        WriteLog(Fmt("! Error (%d) \"%s\". Failure to Decompress File.", rc, Win32ErrorText(uint32_t(rc)).c_str()));
      }
      fs::remove_all(part, ec);
      continue;  // the bundle stays for a later run
    }
    // Members come from outside: only plain files with bare names are kept.
    for (const auto& e : fs::directory_iterator(part, ec)) {
      const std::string name = e.path().filename().string();
      const bool plain = e.is_regular_file() && !e.is_symlink();
      if (!plain || !IsBareName(name)) {
        WriteLog("! Bundle member refused (unsafe name or not a plain file): \"" + name + "\"");
        fs::remove_all(e.path(), ec);
      }
    }
    const std::string markFile = root + id + ".bdl";
    const std::string ok = root + id + ".ok";
    if (!WriteSmall(markFile, BundleMark(b.Path)) || ::rename(part.c_str(), ok.c_str()) != 0) {
      WriteError("! Error (" + std::to_string(errno) + ") committing the unpacked bundle " + b.Path);
      fs::remove_all(part, ec);
      ::unlink(markFile.c_str());
      continue;
    }
    if (deleteBundles && ::unlink(b.Path.c_str()) != 0)
      WriteError("! ERROR (" + std::to_string(errno) + ") deleting bundle " + b.Path);
    CommitMembers(ok);
    ::unlink(markFile.c_str());
  }

  // Packets from bundles, and those an earlier run left, by header date.
  std::vector<Entry> pkts;
  for (const std::string& name : ListFiles(EchoInPath, "*.PKS")) {
    const std::string path = EchoInPath + name;
    TPktHeader hdr{};
    int64_t size = 0;
    bool hasMsg = false;
    if (ReadPktHeader(path, hdr, size, hasMsg) != 0) {
      WriteLog("Error Reading Packet Header " + name);
      pkts.push_back({std::string(14, '0') + path, path, size});  // tossed first, into bad mail
      continue;
    }
    pkts.push_back({PktDateSortKey(hdr, path), path, size});
  }
  std::stable_sort(pkts.begin(), pkts.end(), [](const Entry& a, const Entry& b) { return a.Key < b.Key; });
  bool tossed = false;
  for (const Entry& p : pkts) {
    if (!CanContinue()) break;
    // One packet at a time by its path: a member name may hold wildcards.
    tossed = TossPktFile(p.Path, deletePackets) || tossed;
  }
  return tossed;
}

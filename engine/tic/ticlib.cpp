#include "engine/tic/ticlib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/execlib.h"
#include "databases/aliaslib.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace {

constexpr size_t kTicLineMax = 255;

// A value of at most 8 hexadecimal digits as a number; 0 for anything else.
uint32_t HexValue(std::string_view s) {
  if (s.empty() || s.size() > 8) return 0;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return 0;
    v = (v << 4) | uint32_t(d);
  }
  return v;
}

}  // namespace

bool ReadTextLines(const std::string& path, std::vector<std::string>& lines, size_t maxLen) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool pending = false;  // a line has begun that no line end closed yet
  char c;
  bool afterCr = false;
  while (in.get(c)) {
    if (c == '\n' && afterCr) {
      afterCr = false;
      continue;
    }
    afterCr = c == '\r';
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      pending = false;
      continue;
    }
    pending = true;
    if (line.size() < maxLen) line.push_back(c);
  }
  if (pending) lines.push_back(line);
  return !in.bad();
}

TTicProcessor::TTicProcessor(uint16_t task, const TKZConfig& cfg, TTicBuild build) : Build(build) {
  Flag = 0;
  MessagePosted = false;
  Task = task;
  MainAddr = cfg.MainAddr;
  auto dir = [](std::string_view p) { return AddBackSlash(p).substr(0, 79); };
  TicInPath = dir(cfg.TicsInPath.view());
  InboundPath = dir(cfg.InboundPath.view());
  WorkPath = dir(cfg.WorkPath.view());
  TicOutPath = dir(cfg.TicsOutPath.view());
  BadTicPath = dir(cfg.BadTicsPath.view());
  FilesPath = dir(cfg.FilesPath.view());
  SysopName = cfg.SysopName.view();
  std::memcpy(&Options, &cfg.TicKillBadTics, sizeof Options);
  SystemLocation = cfg.Location.str();
  SystemPhone = cfg.Phone.str();
  SystemName = cfg.SystemName.str();
  NetmailConf = uint16_t(cfg.NetmailConference);
  // Address texts in a TIC without zone or net mean 0 there, not ours; the
  // thread's defaults come back when the processor goes.
  savedZone_ = DefaultZone;
  savedNet_ = DefaultNet;
  DefaultZone = 0;
  DefaultNet = 0;
}

TTicProcessor::~TTicProcessor() {
  FreeTicLists();
  DefaultZone = savedZone_;
  DefaultNet = savedNet_;
}

int32_t TTicProcessor::ScanReceivedFile(const std::string&) { return 0; }

int32_t TTicProcessor::DecompressFile(const std::string&, const std::string&, const std::string&) { return -1; }

int32_t TTicProcessor::ImportTicFile(const std::string&) {
  WriteLog("! ImportTicFile Method Not Defined");
  return -1;
}

int32_t TTicProcessor::DoPostMessage() {
  WriteLog("! DoPostMessage Method Not Defined");
  return -1;
}

void TTicProcessor::FreeTicLists() {
  DisposeStrList(Tic.PathList);
  DisposeStrList(Tic.SeenByList);
  DisposeStrList(Tic.MsgAnnounceList);
}

int32_t TTicProcessor::ReadTicFile(const std::string& fileName, TTicSource source) {
  FreeTicLists();
  Tic = TicRecord{};
  Tic.Update = Tic.PostMsg = Tic.Export = true;
  Tic.ToName = SysopName.view();
  Tic.ToAddr = MainAddr.address;
  HatchIgnored = false;
  UnsafeNames = false;
  TicSize = -1;
  SizeUnreadable = false;

  const std::string dir = source == TTicSource::Hatch ? TicInPath + "HATCH/" : TicInPath;
  const std::string path = dir + fileName.substr(0, 79);
  // A TIC is a few hundred bytes; a huge one is refused before a byte of it is parsed.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kTicMaxSize)
    return kTicTooLarge;
  std::vector<std::string> lines;
  if (!ReadTextLines(path, lines, kTicLineMax)) return 2;
  Tic.PathList = NewStrList();
  Tic.SeenByList = NewStrList();
  Tic.MsgAnnounceList = NewStrList();

  // A received name is kept as its last path component, and only when that is a bare name.
  auto bareName = [&](std::string_view value) -> std::string {
    if (source == TTicSource::Hatch) return std::string(value);
    const std::string name = FileNameOf(value);
    if (IsBareName(name)) return name;
    UnsafeNames = true;
    return {};
  };

  // MSGANNOUNCE entries are kept apart and put in the list sorted at the end:
  // adding each to the sorted list would take time in the square of their number.
  std::set<std::string> announce;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == ';') continue;
    std::string value = line;
    const std::string key = StrUpCase(StrCutWord(value, kTicLineMax));
    if (key == "HATCH") {
      if (source == TTicSource::Hatch)
        Tic.Hatch = true;
      else
        HatchIgnored = true;
    } else if (key == "NOUPDATE") {
      Tic.Update = false;
    } else if (key == "NOEXPORT") {
      Tic.Export = false;
    } else if (key == "NOPOSTMSG") {
      Tic.PostMsg = false;
    } else if (key == "AREA") {
      Tic.Area = value;
    } else if (key == "ORIGIN") {
      StrToAddr(value, Tic.Origin);
    } else if (key == "FROM") {
      StrToAddr(value, Tic.From);
    } else if (key == "TO") {
      std::string addr = value;
      const size_t comma = value.find(',');
      if (comma != std::string::npos) {
        Tic.ToName = std::string_view(value).substr(0, comma);
        addr = value.substr(comma + 1);
      }
      StrToAddr(StrTrimLead(addr.substr(0, 80)), Tic.ToAddr);
    } else if (key == "FILE") {
      Tic.File = bareName(value);
    } else if (key == "REPLACES") {
      Tic.Replaces = bareName(value);
    } else if (key == "UPLOADERNAME") {
      Tic.UploaderName = value;
    } else if (key == "DESC") {
      Tic.Desc = value;
    } else if (key == "LDESC") {
      if (Tic.LDescCount < kTicMaxLDesc) Tic.LDesc[Tic.LDescCount++] = value;
    } else if (key == "CRC") {
      Tic.Crc = HexValue(StrTrimLead(value));
    } else if (key == "SIZE") {
      const std::string v = StrTrimBoth(value);
      TicSize = -1;
      SizeUnreadable = v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos;
      if (!SizeUnreadable) TicSize = std::stoll(v);
    } else if (key == "PW") {
      Tic.Pw = StrUpCase(value);
    } else if (key == "CREATED") {
      Tic.Created = "Created " + value;
    } else if (key == "SEENBY") {
      StrListAdd(StrNewCopy(value), Tic.SeenByList, nullptr, nullptr, 0);
    } else if (key == "PATH") {
      StrListAdd(StrNewCopy(value), Tic.PathList, nullptr, nullptr, 0);
    } else if (key == "MSGANNOUNCE") {
      if (Options.UseMsgAnnounce) announce.insert(StrUpCase(value));
    }
  }
  // Upper-cased already, so equal texts are equal without regard to case; the
  // set's order is the list's byte order.
  for (const std::string& tag : announce) StrListAdd(StrNewCopy(tag), Tic.MsgAnnounceList, nullptr, nullptr, 1);
  return 0;
}

bool TTicProcessor::WriteTicFile(const std::string& path, const TTicDownlink& downlink,
                                 const std::vector<TFtnAddr>& downlinks) {
  LastWriteError = 0;
  std::string t;
  auto line = [&t](std::string_view s) {
    t.append(s);
    t.append("\r\n");
  };
  const std::string own = AddrToStr(downlink.OwnAddr);
  line(std::string("Created by ") + kCreatedBy + " v" + kVersion + " " + kNotice);
  line("Area " + Tic.Area.str());
  line("Origin " + AddrToStr(Tic.Origin));
  line("From " + own);
  if (downlink.SysopName.empty())
    line("To " + AddrToStr(downlink.Addr));
  else
    line("To " + downlink.SysopName + ", " + AddrToStr(downlink.Addr));
  line("File " + FileNameOf(Tic.File.view()));
  if (!Tic.Replaces.empty()) line("Replaces " + FileNameOf(Tic.Replaces.view()));
  if (Options.UseUploaderName && !Tic.UploaderName.empty()) line("UploaderName " + Tic.UploaderName.str());
  if (Options.UseMsgAnnounce && Tic.MsgAnnounceList)
    for (TStrNode* n = Tic.MsgAnnounceList->Head; n; n = n->Next) line("MsgAnnounce " + n->KeyStr());
  line("Desc " + Tic.Desc.str());
  if (!Tic.DescWrapped)
    for (int i = 0; i < Tic.LDescCount && i < kTicMaxLDesc; ++i) line("Ldesc " + Tic.LDesc[i].str());
  line("Crc " + LongToHex(Tic.Crc));
  if (Tic.PathList)
    for (TStrNode* n = Tic.PathList->Head; n; n = n->Next) line("Path " + n->KeyStr());
  // Unix time in 64 bits, written as its unsigned 32-bit value; the text shows the local time.
  const int64_t utc = UnixTimeUtc();
  line("Path " + own + " " + std::to_string(uint32_t(utc)) + " " + UnixTimeToStr(UnixTimeNow()));
  line("Seenby " + own);
  if (Tic.SeenByList)
    for (TStrNode* n = Tic.SeenByList->Head; n; n = n->Next) line("SeenBy " + StrFirstWord(n->KeyStr()));
  for (const TFtnAddr& a : downlinks) line("SeenBy " + AddrToStr(a));
  line("Pw " + downlink.Password);

  // A TIC file carries the link's password: readable by the owner only, never an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    LastWriteError = errno == EEXIST ? plat::ERROR_FILE_EXISTS : plat::WinErrorFromErrno(errno);
    return false;
  }
  size_t done = 0;
  if (const int e = InjectedFault("tic"); e != 0) LastWriteError = plat::WinErrorFromErrno(e);
  while (LastWriteError == 0 && done < t.size()) {
    const ssize_t n = ::write(fd, t.data() + done, t.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      LastWriteError = plat::WinErrorFromErrno(errno);
      break;
    }
    done += size_t(n);
  }
  if (::close(fd) != 0 && LastWriteError == 0) LastWriteError = plat::WinErrorFromErrno(errno);
  // A part of a TIC is no TIC: nothing of it stays.
  if (LastWriteError != 0) ::unlink(path.c_str());
  return LastWriteError == 0;
}

TFtnAddr TTicProcessor::OwnAddrFor(uint16_t akaNumber, uint16_t zone) const {
  TFtnAddr a{};
  if (akaNumber != 0 && AliasAddr(akaNumber, a)) return a;
  a = MainAddr.address;
  TAliasRec rec{};
  if (zone != a.zone && FindAkaForZone(zone, "", rec)) a = rec.Addr.address;
  return a;
}

uint32_t TTicProcessor::NextSerial() {
  // Starts from the clock and the process, then counts: unique within the run.
  static std::atomic<uint32_t> next{uint32_t(UnixTimeUtc()) * 16u ^ (uint32_t(::getpid()) << 20)};
  return next.fetch_add(1);
}

std::string SecsToMinSec(int64_t size, int32_t bitsPerSecond) {
  if (bitsPerSecond <= 0) bitsPerSecond = 28800;
  const int64_t secs = int64_t(double(size) / (double(bitsPerSecond) * 0.125));
  const int64_t s = secs % 60;
  return std::to_string(secs / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

bool IsTicReservedName(std::string_view name) {
  const std::string up = StrUpCase(name);
  const size_t dot = up.rfind('.');
  const std::string base = up.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : up.substr(dot + 1);
  if (ext == "TIC" || ext == "PKT" || base == "ALLTICS") return true;
  // A mail bundle: eight hexadecimal digits and a weekday with one character.
  static constexpr std::string_view kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  if (base.size() != 8 || ext.size() != 3) return false;
  if (base.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
  for (std::string_view d : kDays)
    if (std::string_view(ext).substr(0, 2) == d) return std::isalnum(static_cast<unsigned char>(ext[2])) != 0;
  return false;
}

std::string TagDirName(std::string_view tag, bool longNames) {
  std::string name(tag);
  if (!longNames && name.size() > 8) {
    // 8.3 form: a dot after the eighth character, at most three after it.
    name.insert(8, ".");
    if (name.size() > 12) name.resize(12);
  }
  return name;
}

#include "databases/kzinit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/qoserror.h"
#include "hostclient/qorecords.h"
#include "hostclient/qosrvdata.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace fs = std::filesystem;

namespace {

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

std::string CText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

std::string ErrnoText(int err) { return std::string(std::strerror(err)); }

// Writes Data as file Name through a work file beside it, so a reader never sees
// a half-written file. Without Replace the work file is linked to Name (link
// never replaces: an existing file is never touched); with Replace it is renamed
// over Name.
bool WriteWholeFile(const std::string& name, const void* data, size_t size, bool replace, bool& created,
                    std::string* why) {
  created = false;
  std::string work = name + ".XXXXXX";
  int fd = mkstemp(work.data());
  if (fd < 0) {
    int err = errno;
    plat::SetLastErrorFromErrno(err);
    SetWhy(why, "cannot create a work file beside " + name + ": " + ErrnoText(err));
    return false;
  }
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  bool ok = true;
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) {
    err = errno;
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (ok && replace) {
    if (::rename(work.c_str(), name.c_str()) != 0) {
      err = errno;
      ok = false;
    } else {
      created = true;
    }
  } else if (ok && ::link(work.c_str(), name.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) {
      err = 0;  // another program made it meanwhile: theirs stays
    } else {
      ok = false;
    }
  } else if (ok) {
    created = true;
  }
  ::unlink(work.c_str());
  if (!ok) {
    plat::SetLastErrorFromErrno(err);
    SetWhy(why, "cannot write " + name + ": " + ErrnoText(err));
  }
  return ok;
}

bool WriteNewFile(const std::string& name, const void* data, size_t size, bool& created, std::string* why) {
  created = false;
  std::error_code ec;
  if (fs::exists(fs::path(name), ec)) return true;
  return WriteWholeFile(name, data, size, false, created, why);
}

}  // namespace

std::string DefaultRoot(std::string_view rootDir, std::string* why) {
  std::string root(rootDir);
  if (root.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
      SetWhy(why, "cannot read the current directory: " + ec.message());
      return std::string();
    }
    root = cwd.string();
  }
  for (char& c : root)
    if (c == '\\') c = '/';
  if (root.back() != '/') root += '/';
  return root;
}

bool FillDefaultPaths(std::string_view rootDir, TKZConfig& cfg, std::string* why) {
  const std::string root = DefaultRoot(rootDir, why);
  if (root.empty()) return false;
  const struct {
    ShortStr<50> TKZConfig::*field;
    const char* label;
    const char* dir;
  } paths[] = {
      {&TKZConfig::InboundPath, "InboundPath", "INBOUND/"},
      {&TKZConfig::EchoInPath, "EchoInPath", "INBOUND/ECHO/"},
      {&TKZConfig::SemaphorePath, "SemaphorePath", "INBOUND/SEMA/"},
      {&TKZConfig::TicsInPath, "TicsInPath", "INBOUND/TICS/"},
      {&TKZConfig::EchoOutPath, "EchoOutPath", "OUTBOUND/"},
      {&TKZConfig::TicsOutPath, "TicsOutPath", "OUTBOUND/"},
      {&TKZConfig::WorkPath, "WorkPath", "WORK/"},
      {&TKZConfig::PassThruPath, "PassThruPath", "WORK/PASSTHRU/"},
      {&TKZConfig::PreTossPath, "PreTossPath", "WORK/PRETOSS/"},
      {&TKZConfig::BadMailPath, "BadMailPath", "BAD/MAIL/"},
      {&TKZConfig::BadTicsPath, "BadTicsPath", "BAD/TICS/"},
      {&TKZConfig::UnSecurePath, "UnSecurePath", "BAD/UNSECURE/"},
      {&TKZConfig::NetmailPath, "NetmailPath", "NETSDM/"},
      {&TKZConfig::NaNoPath, "NaNoPath", "NANO/"},
      {&TKZConfig::FilesPath, "FilesPath", "FILES/"},
      {&TKZConfig::FaxQueueDir, "fax queue directory", "FAX/QUE/"},
      {&TKZConfig::FaxBadDir, "fax bad directory", "FAX/BAD/"},
      {&TKZConfig::FaxHoldDir, "fax hold directory", "FAX/HOLD/"},
      {&TKZConfig::FaxRcvdDir, "fax received directory", "FAX/RCVD/"},
      {&TKZConfig::TermUpDir, "terminal upload directory", "TERM/UP/"},
      {&TKZConfig::TermDownDir, "terminal download directory", "TERM/DOWN/"},
      {&TKZConfig::NodeListPath, "NodeListPath", "NODELIST/"},
      {&TKZConfig::AutoAddPath, "AutoAddPath", "FILES/"},
  };
  // Check every path before changing any field, so a refusal leaves the record whole.
  for (const auto& p : paths) {
    if (!ShortStr<50>::fits(root + p.dir)) {
      SetWhy(why, std::string(p.label) + " does not fit its 50-character field (" +
                      std::to_string(root.size() + std::strlen(p.dir)) + " characters): " + root + p.dir);
      return false;
    }
  }
  for (const auto& p : paths) (cfg.*(p.field)).assign(root + p.dir);
  return true;
}

std::string AreaCodeOfPhone(std::string_view phone) {
  std::string code(phone.substr(0, 10));
  if (code.rfind("1-", 0) == 0) code.erase(0, 2);
  if (code.size() > 3) code.resize(3);
  return code;
}

void ApplyHostConfig(const TMakebrak& host, TKZConfig& cfg) {
  const std::string system = CText(host.SystemName, sizeof host.SystemName);
  const std::string phone = CText(host.Phone, sizeof host.Phone);
  cfg.SysopName = CText(host.SysopName, sizeof host.SysopName);
  cfg.SystemName = system;
  cfg.Location = CText(host.Location, sizeof host.Location);
  cfg.Phone = phone;
  cfg.OriginText = system;
  cfg.AreaCode = AreaCodeOfPhone(ShortStr<25>(phone).view());
}

bool SetConfigDefaults(std::string_view rootDir, TKZConfig& cfg, const TMakebrak* host, std::string* why) {
  if (rootDir.size() > 79) {
    SetWhy(why, "the root directory is longer than 79 characters: " + std::string(rootDir));
    return false;
  }
  const std::string root = DefaultRoot(rootDir, why);
  if (root.empty()) return false;
  TKZConfig made;
  if (!FillConfigDefaults(made, root, why)) return false;
  made.FormatMark = kConfigMark;
  made.Revision = kConfigRevision;
  std::string hostHome;
  if (ExpandPathMacro("[QO5PATH]", hostHome, 50)) made.HostMainDir = hostHome;
  if (host) ApplyHostConfig(*host, made);
  if (!FillDefaultPaths(root, made, why)) return false;
  std::memcpy(static_cast<void*>(&cfg), &made, sizeof made);
  return true;
}

void DefaultNlDefs(const TKZConfig& cfg, TNlDefRec defs[2]) {
  std::memset(static_cast<void*>(defs), 0, 2 * sizeof(TNlDefRec));
  const ShortStr<79> dir(cfg.NodeListPath.view());
  defs[0].NetName = "FIDONET";
  defs[0].NodelistName = "NODELIST";
  defs[0].DiffName = "NODEDIFF";
  defs[1].NetName = "KZNET";
  defs[1].NodelistName = "XNETLIST";
  for (int i = 0; i < 2; ++i) {
    defs[i].Dir = dir;
    defs[i].DeleteNewDiff = 0;
    defs[i].DeleteOldList = 1;
    defs[i].MoveInbound = 0;  // the TIC processor moves the raw files
  }
}

bool CreateDefaultNlDefs(const std::string& fileName, const TKZConfig& cfg, std::string* why) {
  TNlDefRec defs[2];
  DefaultNlDefs(cfg, defs);
  bool created = false;
  return WriteNewFile(fileName, defs, sizeof defs, created, why);
}

bool CreateDefaultNlDefs(const TKZConfig& cfg, std::string* why) {
  return CreateDefaultNlDefs(SystemDir() + kNlDefFileName, cfg, why);
}

void DefaultZipArchiver(TArchiverRec& rec) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  rec.Inactive = 0;
  rec.InternalLib = 0;
  rec.Description = "ZIP (Info-ZIP zip and unzip)";
  rec.DecompressCmd = "unzip -o -j %f";
  rec.CompressCmd = "zip -q -j %f %s";
  rec.Signature = "0,504B0304";
  rec.UseShell = 0;
  rec.Tag = "ZIP";
}

bool CreateDefaultArchivers(const std::string& fileName, std::string* why) {
  TArchiverRec rec;
  DefaultZipArchiver(rec);
  bool created = false;
  return WriteNewFile(fileName, &rec, sizeof rec, created, why);
}

std::vector<std::pair<std::string, std::string>> DefaultAnnounceTemplates() {
  // Header, one block per file, footer: the names an announcement rule uses
  // when it names none. Lines starting with ";" are comments.
  return {
      {"TANN.TPL",
       "; Header of a file announcement: %ysystem %yaddr %ysysop %ylocation %yphone\r\n"
       "; %date %time %echo %net\r\n"
       "New files received by %ysystem (%yaddr), %date %time\r\n"
       "\r\n"},
      {"ANN.TPL",
       "; One block per file: %echo %edesc %net %ndesc %fname %fsize %fdate %fcps %fdesc\r\n"
       "Area : %echo  %edesc\r\n"
       "File : %fname  %fsize bytes  %fdate\r\n"
       "       %fdesc\r\n"
       "\r\n"},
      {"FANN.TPL",
       "; Footer of a file announcement\r\n"
       "--- %ysystem, %ylocation\r\n"},
  };
}

bool CreateDefaultTemplates(const std::string& sysDir, std::string* why) {
  for (const auto& [name, text] : DefaultAnnounceTemplates()) {
    bool created = false;
    if (!WriteNewFile(AddBackSlash(sysDir) + name, text.data(), text.size(), created, why)) return false;
  }
  return true;
}

void DefaultEvents(const TKZConfig& cfg, TEventRec recs[101]) {
  for (int16_t i = 0; i <= 100; ++i) InitEventRec(i, recs[i], cfg);
  TEventRec& first = recs[0];
  first.Active = 1;
  first.Title = "Default Event";
  first.StartTime = 0;
  first.StopTime = 86399;
  first.MaxCost = -1;
  first.MinRate = 1200;
  first.Line = 0;
}

bool CreateDefaultEvents(const std::string& fileName, const TKZConfig& cfg, std::string* why) {
  struct stat st {};
  bool replace = false;
  if (::stat(fileName.c_str(), &st) == 0) {
    // Only a readable regular file is judged by its size; anything else is reported.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !S_ISREG(st.st_mode)) {
      const int err = fd < 0 ? errno : EISDIR;
      if (fd >= 0) ::close(fd);
      plat::SetLastErrorFromErrno(err);
      SetWhy(why, "cannot open the events file " + fileName + ": " + ErrnoText(err));
      return false;
    }
    ::close(fd);
    if (st.st_size > 0) return true;
    replace = true;
  } else if (errno != ENOENT) {
    const int err = errno;
    plat::SetLastErrorFromErrno(err);
    SetWhy(why, "cannot open the events file " + fileName + ": " + ErrnoText(err));
    return false;
  }
  std::vector<TEventRec> recs(101);
  DefaultEvents(cfg, recs.data());
  bool created = false;
  if (!WriteWholeFile(fileName, recs.data(), recs.size() * sizeof(TEventRec), replace, created, why)) return false;
  return true;
}

bool CreateDefaultEvents(const TKZConfig& cfg, std::string* why) {
  return CreateDefaultEvents(SystemDir() + kEventFile, cfg, why);
}

// ---- KZ.INI on the host ----------------------------------------------------------

namespace {

std::string FullDirPath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::error_code ec;
  std::string full = fs::absolute(fs::path(p), ec).lexically_normal().string();
  if (ec) full = p;
  if (full.empty() || full.back() != '/') full += '/';
  return full;
}

}  // namespace

std::vector<std::string> HostIniLines(const TKZConfig& cfg) {
  const TFullAddr main = cfg.MainAddr;
  std::string address = "ADDRESS=" + FullAddrToStr(main);
  if (address.size() > 88) address.resize(88);
  const uint16_t netFlags = cfg.NetFlags;
  return {
      "[Global]",
      "SYSPATH=" + FullDirPath(SystemDir()),
      "NODELIST=" + FullDirPath(cfg.NodeListPath.view()),
      address,
      "NETFLAGS=" + std::to_string(netFlags),
      "SEMAPATH=" + FullDirPath(cfg.SemaphorePath.view()),
  };
}

bool WriteHostIni(const TKZConfig& cfg, std::string* why) {
  if (!QoExistFile(kHostIniPath)) QoCreateDirectory(kHostIniDir);
  const int32_t h = QoCreateFile(kHostIniPath, static_cast<int32_t>(0x40000000u), 0, 4);
  if (h == -1) {
    SetWhy(why, std::string("cannot open ") + kHostIniPath + " on the host: " + HostErrorText(plat::GetLastError()));
    return false;
  }
  bool ok = true;
  for (const std::string& text : HostIniLines(cfg)) {
    const std::string line = text + "\r\n";
    int32_t written = 0;
    if (!QoWriteFile(h, line.data(), static_cast<int32_t>(line.size()), &written) ||
        written != static_cast<int32_t>(line.size())) {
      SetWhy(why, std::string("cannot write ") + kHostIniPath + " on the host: " + HostErrorText(plat::GetLastError()));
      ok = false;
      break;
    }
  }
  // Open-always keeps an older, longer file's tail: cut it after the six lines.
  if (ok && !QoSetEndOfFile(h)) {
    SetWhy(why, std::string("cannot cut ") + kHostIniPath + " on the host: " + HostErrorText(plat::GetLastError()));
    ok = false;
  }
  const uint32_t keep = plat::GetLastError();
  if (!QoCloseHandle(h) && ok) {
    SetWhy(why, std::string("cannot close ") + kHostIniPath + " on the host: " + HostErrorText(plat::GetLastError()));
    return false;
  }
  if (!ok) plat::SetLastError(keep);
  return ok;
}

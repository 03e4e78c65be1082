// The journal of a TIC being processed: TICJRNL/I.<TIC name> (H. for the hatch
// directory) in the work directory, where no received file can take its
// place, made before the TIC's file is imported and removed after the TIC. Its
// first line names the TIC file it belongs to (device, inode, size, time), so
// a new TIC that comes in under the same name never takes an old journal.
// Then, one record per line, each written whole in one append:
//
//   STORING <path>       the stored copy is about to be written at path
//   STORED ... END       the file is in storage (the fields the import set)
//   TIC <addr> <path>    the TIC for a downlink is about to be made at path
//   WRITTEN <addr>       that TIC is whole
//   QUEUED <addr>        its attach entry is in KZOBFAT.DAT
//   ANNOUNCED            the announcement blocks are appended
//   RECORDED             the dupe value is saved
//   AUTOADD              the TIC's echo is being made for it (auto-add)
//   LISTED               the auto-added file's list lines are written
//
// A run killed after STORED is finished by the next one from these lines, so
// every file is imported once and reaches each downlink once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/cfgio.h"
#include "common/dosextra.h"
#include "common/fiolib.h"
#include "common/querecs.h"
#include "engine/tic/ticlib.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace {

constexpr const char* kJournalDir = "TICJRNL/";
constexpr const char* kJournalMark = "KZTIC-JOURNAL";
// The room a journal takes when it is begun: its STORED block and the lines of
// some fifty downlinks.
constexpr off_t kJournalRoom = 8192;

// What identifies the TIC file a journal belongs to; empty when it is gone.
std::string TicIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char buf[160];
  std::snprintf(buf, sizeof buf, "%llu %llu %lld %lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return buf;
}

// Writes text at the end of the open journal in one call.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A line without its line end cannot hold one: values are written as they are.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace

// The journals' directory: below the work directory, else the TIC inbound.
std::string TTicProcessor::JournalDir() const { return (WorkPath.empty() ? TicInPath : WorkPath) + kJournalDir; }

std::string TTicProcessor::JournalPath() const {
  return JournalDir() + (TicSource == TTicSource::Hatch ? "H." : "I.") + TicName;
}

bool TTicProcessor::JournalBegin(const std::string& ticPath) {
  journalOpen_ = journalStored_ = false;
  const std::string path = JournalPath();
  const std::string identity = TicIdentity(ticPath);
  // A journal says what the next run does to stored files: its folder is the
  // owner's alone, or no TIC is begun.
  if (const int err = cfgio::MakePrivateDir(JournalDir()); err != 0) {
    WriteLog("! " + cfgio::PrivateDirProblem(DelBackSlash(JournalDir()), err));
    JournalDirRefused = JournalDirRefused || err < 0;
    return false;
  }
  if (identity.empty()) {
    WriteLog("! " + ticPath + " is gone: no TIC journal begun");
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  int err = fd < 0 ? errno : InjectedFault("journal");
  // Room for the journal of a whole TIC is taken at once, so that a disk that
  // fills meanwhile seldom cuts it short; where the room is not there, the
  // TIC is not begun. (A file system that cannot set room aside goes without.)
  if (fd >= 0 && err == 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kJournalRoom) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS)
    err = errno;
  if (fd >= 0 && err == 0 && !WriteAll(fd, std::string(kJournalMark) + " " + identity + "\n")) err = errno;
  if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    JournalWriteError(path, err);
    std::remove(path.c_str());
    return false;
  }
  journalOpen_ = true;
  return true;
}

bool TTicProcessor::JournalAppend(const std::string& text) {
  if (!journalOpen_) return false;
  const std::string path = JournalPath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  int err = fd < 0 ? errno : InjectedFault("journal");
  struct stat st {};
  const bool sized = fd >= 0 && ::fstat(fd, &st) == 0;
  if (fd >= 0 && err == 0 && !WriteAll(fd, text + "\n")) {
    err = errno;
    // A line cut short would join the next one: what was written of it goes.
    if (sized && ::ftruncate(fd, st.st_size) != 0) {
      WriteLog("! ERROR (" + std::to_string(plat::WinErrorFromErrno(errno)) + ") Cutting back TIC journal " + path);
    }
  }
  if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) JournalWriteError(path, err);
  return err == 0;
}

void TTicProcessor::JournalWriteError(const std::string& path, int err) {
  const uint32_t code = plat::WinErrorFromErrno(err);
  WriteLog("! ERROR (" + std::to_string(code) + ") Writing TIC journal " + path + ": " + std::strerror(err));
}

bool TTicProcessor::JournalStored(bool deleteSource) {
  // An import outside a TIC run has no journal to note it in.
  if (!journalOpen_) return true;
  std::string t = "STORED\n";
  t += "FILE " + OneLine(Tic.File.view()) + "\n";
  t += "STORE " + OneLine(Tic.StorePath.view()) + "\n";
  t += "TIME " + std::to_string(Tic.FileTime) + "\n";
  t += "SIZE " + std::to_string(Tic.FileSize) + "\n";
  t += "CRC " + LongToHex(Tic.Crc) + "\n";
  t += std::string("WRAP ") + (Tic.DescWrapped ? "1" : "0") + "\n";
  t += "ORIGIN " + AddrToStr(Tic.Origin) + "\n";
  for (int i = 0; i < Tic.LDescCount && i < kTicMaxLDesc; ++i) t += "LDESC " + OneLine(Tic.LDesc[i].view()) + "\n";
  t += std::string("DELSRC ") + (deleteSource ? "1" : "0") + "\n";
  t += "END";
  journalStored_ = JournalAppend(t);
  return journalStored_;
}

bool TTicProcessor::JournalStoring(const std::string& target) { return JournalAppend("STORING " + OneLine(target)); }

bool TTicProcessor::StoreInterrupted(const std::string& target) const {
  return std::find(interruptedStores_.begin(), interruptedStores_.end(), OneLine(target)) != interruptedStores_.end();
}

bool TTicProcessor::JournalRead(const std::string& ticPath, TTicJournalState& state) {
  state = TTicJournalState{};
  // A journal in a folder that is not the owner's alone is no journal of ours.
  if (cfgio::CheckPrivateDir(JournalDir()) != 0) return false;
  std::vector<std::string> lines;
  if (!ReadTextLines(JournalPath(), lines)) return false;
  // A journal of another TIC of this name is no journal of this one.
  if (lines.empty() || lines[0] != std::string(kJournalMark) + " " + TicIdentity(ticPath)) {
    JournalEnd();
    return false;
  }
  TTicJournalState stored;
  bool inStored = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string value = lines[i];
    const std::string key = StrCutWord(value, 255);
    if (inStored) {
      if (key == "FILE") stored.File = value;
      else if (key == "STORE") stored.StorePath = value;
      else if (key == "TIME") stored.FileTime = std::strtoull(value.c_str(), nullptr, 10);
      else if (key == "SIZE") stored.FileSize = int32_t(std::strtol(value.c_str(), nullptr, 10));
      else if (key == "CRC") stored.Crc = uint32_t(std::strtoul(value.c_str(), nullptr, 16));
      else if (key == "WRAP") stored.DescWrapped = value == "1";
      else if (key == "ORIGIN") StrToAddr(value, stored.Origin);
      else if (key == "LDESC") stored.LDesc.push_back(value);
      else if (key == "DELSRC") stored.DeleteSource = value == "1";
      else if (key == "END") {
        // Only a whole block counts.
        stored.Stored = true;
        state = stored;
        inStored = false;
      }
      continue;
    }
    if (key == "STORED") {
      stored = TTicJournalState{};
      stored.Storing = state.Storing;
      stored.AutoAdd = state.AutoAdd;
      inStored = true;
    } else if (key == "STORING") {
      state.Storing.push_back(value);
    } else if (key == "TIC") {
      const std::string addr = StrCutWord(value, 255);
      state.TicPaths.emplace_back(addr, value);
    } else if (key == "WRITTEN") {
      state.Written.push_back(value);
    } else if (key == "QUEUED") {
      state.Queued.push_back(value);
    } else if (key == "ANNOUNCED") {
      state.Announced = true;
    } else if (key == "RECORDED") {
      state.Recorded = true;
    } else if (key == "AUTOADD") {
      state.AutoAdd = true;
    } else if (key == "LISTED") {
      state.Listed = true;
    }
  }
  return true;
}

void TTicProcessor::JournalEnd() {
  journalOpen_ = false;
  const std::string path = JournalPath();
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    WriteLog("! ERROR (" + std::to_string(plat::WinErrorFromErrno(errno)) + ") Deleting TIC journal " + path);
}

void TTicProcessor::JournalSweep() {
  // Walked and cleaned only when it is the owner's alone; a refused one is
  // said once here, and each TIC then waits for the next run (JournalBegin).
  if (const int err = cfgio::CheckPrivateDir(JournalDir()); err != 0) {
    if (err == ENOENT) return;
    WriteLog("! " + cfgio::PrivateDirProblem(DelBackSlash(JournalDir()), err));
    JournalDirRefused = JournalDirRefused || err < 0;
    return;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(JournalDir(), ec)) {
    const std::string name = e.path().filename().string();
    const bool hatch = name.rfind("H.", 0) == 0;
    if (!hatch && name.rfind("I.", 0) != 0) continue;
    const std::string tic = (hatch ? TicInPath + kTicHatchDir : TicInPath) + name.substr(2);
    if (TicIdentity(tic).empty()) std::filesystem::remove(e.path(), ec);
  }
}

bool TTicProcessor::AttachQueued(const std::string& ticPath) {
  plat::File f;
  if (OpenLockedFile(f, AddBackSlash(SystemDir()) + kFatQueueFile, true, false) != 0) return false;
  const uint64_t count = QueEntryCount<TFatQueRec>(f);
  bool found = false;
  TFatQueRec e{};
  for (uint64_t i = 0; i < count && !found && ReadQueEntry(f, i, e); ++i)
    // The mailer leaves an entry whose file went but whose TIC did not
    // listing the TIC alone.
    found = e.Files.view() == ticPath || e.Files.view().substr(0, ticPath.size() + 1) == ticPath + " ";
  CloseLockedFile(f, true);
  return found;
}

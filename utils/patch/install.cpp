/*
 * Installs an update so that a run stopped half way can be finished later. MakeStage copies the
 * installation's regular files into a work directory, where the update is made; WriteJournal then
 * compares that directory with the copied_ records and writes the differences as PUT and DEL
 * lines; Apply carries them out by renames and removals. Until the journal exists no installed
 * file has been changed, and from then on Apply needs just the journal and the stage on disk, not
 * the memory of the earlier run. Lock keeps two updates of one directory apart.
 */
#include "utils/patch/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/errors.h"
#include "platform/files.h"

namespace kzpatch {

namespace {

// Must be the whole first line; Apply and JournalUpdate reject a journal that starts with anything
// else.
constexpr const char* kJournalMark = "KZPATCH-APPLY 1";
// The line after the mark that names the update ("UPDATE" and the SHA-256 of
// its patch data); journals of earlier installers have none.
constexpr const char* kUpdatePrefix = "UPDATE ";

std::string Errno(int err) { return std::strerror(err); }

int64_t MTimeNs(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Forces a file, or with directory set the names in a directory, to disk. Renames and removals
// need the second form to outlast a power failure.
bool FsyncPath(const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Accepts lower-case digits alone, so a hash written in upper case is refused.
bool IsHexSha(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A name the journal can hold on a line of its own and that stays inside the directory.
bool JournalSafe(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\n') == std::string::npos && name.find('\r') == std::string::npos;
}

}  // namespace

// Names with this prefix belong to the installer: MakeStage does not copy them and WriteJournal
// refuses an update that makes one.
bool IsWorkName(const std::string& Name) { return Name.rfind(".kzpatch", 0) == 0; }

TInstallation::TInstallation(std::string Dir) : dir_(std::move(Dir)) {
  // Paths are formed by plain joining, so the directory must end in a slash.
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
}

TInstallation::~TInstallation() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

// Locks the directory itself, so no lock file is left behind. It does not wait for another holder,
// and a second call on the same object succeeds at once.
bool TInstallation::Lock(std::string& Why) {
  if (lockFd_ >= 0) return true;
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Why = "The installation " + dir_ + " cannot be opened: " + Errno(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    Why = err == EWOULDBLOCK ? "Another update of " + dir_ + " is running (or the patch engine of one that was stopped)"
                             : "The installation " + dir_ + " cannot be locked: " + Errno(err);
    return false;
  }
  lockFd_ = fd;
  return true;
}

bool TInstallation::JournalPending() const {
  struct stat st {};
  return ::lstat((dir_ + kJournalName).c_str(), &st) == 0;
}

bool TInstallation::DropStage(std::string& Why) {
  std::error_code ec;
  const std::string stage = StageDir();
  if (!std::filesystem::exists(std::filesystem::symlink_status(stage, ec))) return true;
  DoStep();
  // Given without a trailing slash, so a symbolic link of that name is removed itself and its
  // target is left alone.
  std::filesystem::remove_all(dir_ + kStageName, ec);
  if (ec) {
    Why = "The work directory " + stage + " cannot be removed: " + ec.message();
    return false;
  }
  return true;
}

bool TInstallation::MakeStage(std::string& Why) {
  copied_.clear();
  const std::string stage = StageDir();
  // Fails when the directory already exists, so a stage left by an earlier run has to go through
  // DropStage first.
  if (::mkdir((dir_ + kStageName).c_str(), 0700) != 0) {
    Why = "The work directory " + stage + " cannot be made: " + Errno(errno);
    return false;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (IsWorkName(name) || !JournalSafe(name)) continue;
    struct stat st {};
    // Links and directories are not copied and so do not enter copied_; WriteJournal cannot list
    // them for deletion.
    if (::lstat((dir_ + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    DoStep();
    if (const uint32_t rc = plat::CopyFileWhole(dir_ + name, stage + name, true); rc != 0) {
      Why = "Copying " + dir_ + name + " to " + stage + ": " + plat::WinErrorText(rc);
      return false;
    }
    TCopied c;
    c.Size = uint64_t(st.st_size);
    // Size and time come from the installed file, the hash from the copy. WriteJournal compares
    // the time with the staged file's, so the copy must carry the original time to count as
    // unchanged.
    c.MTimeNs = MTimeNs(st);
    if (!Sha256OfFile(stage + name, c.Sha)) {
      Why = stage + name + " cannot be read: " + Errno(errno);
      return false;
    }
    copied_[name] = c;
  }
  if (ec) {
    Why = "The installation " + dir_ + " cannot be read: " + ec.message();
    return false;
  }
  return true;
}

std::string TInstallation::JournalUpdate() const {
  std::ifstream in(dir_ + kJournalName);
  std::string mark, line;
  if (!std::getline(in, mark) || mark != kJournalMark || !std::getline(in, line)) return {};
  if (line.rfind(kUpdatePrefix, 0) != 0) return {};
  const std::string update = line.substr(std::strlen(kUpdatePrefix));
  return IsHexSha(update) ? update : std::string();
}

bool TInstallation::WriteJournal(const std::string& Update, std::string& Why) {
  const std::string stage = StageDir();
  std::string text = std::string(kJournalMark) + "\n";
  // Without a valid hash the line is left out, and JournalUpdate then returns an empty string.
  if (IsHexSha(Update)) text += kUpdatePrefix + Update + "\n";
  std::map<std::string, bool> inStage;
  puts_ = deletes_ = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(stage, ec)) {
    const std::string name = e.path().filename().string();
    struct stat st {};
    if (::lstat((stage + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!JournalSafe(name) || IsWorkName(name)) {
      Why = "The update made a file whose name cannot be installed: " + name;
      return false;
    }
    // Noted before the test for changes, or an unchanged file would be taken for a deleted one
    // below.
    inStage[name] = true;
    TSha256 sha{};
    if (!Sha256OfFile(stage + name, sha)) {
      Why = stage + name + " cannot be read: " + Errno(errno);
      return false;
    }
    // Hash, size and time must all agree for a file to be skipped; the same contents with a new
    // time are still installed, which carries the new time over.
    const auto was = copied_.find(name);
    if (was != copied_.end() && was->second.Sha == sha && was->second.Size == uint64_t(st.st_size) &&
        was->second.MTimeNs == MTimeNs(st))
      continue;
    // Its place must take a file: a directory or a device there would stop
    // the renames half way.
    struct stat there {};
    if (::lstat((dir_ + name).c_str(), &there) == 0 && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
      Why = "Cannot replace " + dir_ + name + ": it is no file";
      return false;
    }
    // The contents must be on disk before the journal promises them.
    if (!FsyncPath(stage + name, false)) {
      Why = stage + name + " cannot be written to disk: " + Errno(errno);
      return false;
    }
    text += "PUT " + HexOf(sha) + " " + name + "\n";
    ++puts_;
  }
  if (ec) {
    Why = "The work directory " + stage + " cannot be read: " + ec.message();
    return false;
  }
  for (const auto& [name, c] : copied_) {
    if (inStage.count(name)) continue;
    text += "DEL " + name + "\n";
    ++deletes_;
  }
  // The last line proves the journal complete; Apply refuses one without it.
  text += "END\n";
  if (!FsyncPath(stage, true)) {
    Why = stage + " cannot be written to disk: " + Errno(errno);
    return false;
  }
  // The journal appears whole or not at all.
  DoStep();
  const std::string work = dir_ + kJournalName + ".new", journal = dir_ + kJournalName;
  ::unlink(work.c_str());
  const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // A write may take just part of the text, so the loop goes on from what was written; an
  // interrupted call is repeated.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok || std::rename(work.c_str(), journal.c_str()) != 0 || !FsyncPath(dir_, true)) {
    Why = journal + " cannot be written: " + Errno(ok ? errno : err);
    ::unlink(work.c_str());
    return false;
  }
  return true;
}

// Can be run again on the same journal: steps an earlier run finished are recognised and passed
// over. A failed step is noted in Left and the rest still go on.
bool TInstallation::Apply(std::vector<std::string>& Left) {
  Left.clear();
  puts_ = deletes_ = 0;
  const std::string journal = dir_ + kJournalName, stage = StageDir();
  std::ifstream in(journal);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (lines.empty() || lines.front() != kJournalMark || lines.back() != "END") {
    Left.push_back(journal + " is damaged: the files it names are not known");
    return false;
  }
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    // "PUT " fills positions 0 to 3, the hash 4 to 67 and a blank 68, so the name starts at 69 and
    // the line must be longer than 69 characters.
    if (l.rfind("PUT ", 0) == 0 && l.size() > 4 + 64 + 1 && IsHexSha(l.substr(4, 64)) && l[68] == ' ') {
      const std::string sha = l.substr(4, 64), name = l.substr(69);
      if (!JournalSafe(name)) {
        Left.push_back(journal + " names no file of the installation: " + name);
        continue;
      }
      DoStep();
      TSha256 have{};
      struct stat st {};
      // A staged copy is checked and renamed into place. If it is gone, an installed file with the
      // wanted hash shows that an earlier run already renamed it.
      if (::lstat((stage + name).c_str(), &st) == 0) {
        if (!Sha256OfFile(stage + name, have) || HexOf(have) != sha) {
          Left.push_back(name + ": its new copy in " + stage + " is damaged");
          continue;
        }
        if (std::rename((stage + name).c_str(), (dir_ + name).c_str()) != 0) {
          Left.push_back(name + ": cannot be replaced: " + Errno(errno));
          continue;
        }
        ++puts_;
      } else if (!Sha256OfFile(dir_ + name, have) || HexOf(have) != sha) {
        // Not renamed yet, yet its new copy is gone.
        Left.push_back(name + ": its new copy is missing");
      }
    } else if (i == 1 && l.rfind(kUpdatePrefix, 0) == 0) {
      // Which update this is: nothing to carry out.
    } else if (l.rfind("DEL ", 0) == 0 && JournalSafe(l.substr(4))) {
      const std::string name = l.substr(4);
      DoStep();
      if (::unlink((dir_ + name).c_str()) == 0) {
        ++deletes_;
      } else if (errno != ENOENT) {
        Left.push_back(name + ": cannot be removed: " + Errno(errno));
      }
    } else {
      Left.push_back(journal + " holds a line it cannot carry out: " + l);
    }
  }
  // The renames must be on disk before the stage and journal that could repeat them are removed.
  // After any failure both stay for another run.
  if (!FsyncPath(dir_, true)) Left.push_back(dir_ + " cannot be written to disk: " + Errno(errno));
  if (!Left.empty()) return false;
  // The stage goes before the journal: a stage without journal is a run that
  // has not changed anything yet, which this one no longer is.
  std::string why;
  if (!DropStage(why)) {
    Left.push_back(why);
    return false;
  }
  DoStep();
  if (::unlink(journal.c_str()) != 0 || !FsyncPath(dir_, true)) {
    Left.push_back(journal + " cannot be removed: " + Errno(errno));
    return false;
  }
  return true;
}

}  // namespace kzpatch

/*
 * Lists, creates, renames, deletes, reads and writes mail folders, which are plain files in one
 * directory. System failures come back as message text built from errno after its translation to a
 * Windows error number. RenameFolder strings the helpers together: the name check, the full name,
 * a trial creation, and last the rename itself. Nothing is kept between calls, so the disk is the
 * sole record of which folders exist.
 */
#include "tools/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/cfgio.h"
#include "common/strlib.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace {

constexpr uint32_t kBadName = 123;  // ERROR_INVALID_NAME

std::string CreatingError(uint32_t n) {
  return "Error (" + std::to_string(n) + ") creating folder. Check Special Characters in folder Name";
}

}  // namespace

std::vector<TFolderItem> ListFolders(const std::string& dir, const std::string& ext) {
  std::vector<TFolderItem> out;
  const std::string d = AddBackSlash(dir);
  DIR* dp = opendir(d.c_str());
  // A directory that cannot be opened looks the same to the caller as one without folders.
  if (!dp) return out;
  const std::string pattern = "*." + ext;
  const std::string suffix = "." + ext;
  while (dirent* e = readdir(dp)) {
    const std::string name = e->d_name;
    if (!plat::WildcardMatch(pattern, name)) continue;
    struct stat st;
    // Only regular files are folders; a link is not followed out of the directory.
    if (fstatat(dirfd(dp), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string shown = name;
    // With ext "txt", "Work.TXT" is shown as "Work". The strict comparison keeps a file named just
    // ".txt" whole, as its shown name would otherwise be empty.
    if (name.size() > suffix.size() &&
        plat::NameEqualsNoCase(std::string_view(name).substr(name.size() - suffix.size()), suffix))
      shown = name.substr(0, name.size() - suffix.size());
    out.push_back({shown, d + name});
  }
  closedir(dp);
  // "a.txt" and "a.TXT" are both shown as "a"; the file name then decides, so their order does not
  // depend on readdir.
  std::sort(out.begin(), out.end(), [](const TFolderItem& a, const TFolderItem& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.FileName < b.FileName;
  });
  return out;
}

std::string FolderFileName(const std::string& dir, const std::string& name, const std::string& ext) {
  return AddBackSlash(dir) + name + "." + ext;
}

bool FolderNameAllowed(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Unsigned, so bytes from 0x80 up are not taken for negative values below 0x20, and accented
  // letters pass.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string FolderNameError(const std::string& name) {
  return FolderNameAllowed(name) ? std::string() : CreatingError(kBadName);
}

bool OpenOrCreateFolder(const std::string& fileName, bool keep, std::string& error) {
  error.clear();
  int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  // Only a missing file leads on to creation; one that exists but cannot be opened is an error.
  if (errno != ENOENT) {
    error = "Error (" + std::to_string(plat::WinErrorFromErrno(errno)) +
            ") reading folder. Check Special Characters in folder Name";
    return false;
  }
  // O_EXCL makes this fail if the file has appeared since the first open, so the unlink below is
  // reached only after this call has made the file itself.
  fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = CreatingError(plat::WinErrorFromErrno(errno));
    return false;
  }
  close(fd);
  if (!keep) unlink(fileName.c_str());
  return true;
}

std::string RenameFolder(const std::string& dir, const std::string& ext, const TFolderItem& old,
                         const std::string& newName) {
  std::string err = FolderNameError(newName);
  if (!err.empty()) return err;
  const std::string target = FolderFileName(dir, newName, ext);
  // The trial creation finds a name the disk refuses before the old folder is touched. It also
  // answers true when the target exists; that case is left to RenameNoReplace.
  if (!OpenOrCreateFolder(target, false, err)) return err;
  const uint32_t rc = plat::RenameNoReplace(old.FileName, target);
  if (rc == 0) return {};
  const std::string names = "\n\nOld: " + old.Name + "\n\nNew: " + newName;
  if (rc == 183 || rc == 80) return "Folder already Exist!" + names;
  return "Error (" + std::to_string(rc) + ") renaming folder!" + names;
}

std::string DeleteFolder(const TFolderItem& folder) {
  if (unlink(folder.FileName.c_str()) == 0) return {};
  return "Error (" + std::to_string(plat::WinErrorFromErrno(errno)) + ") deleting folder!\n\nFolder: " + folder.Name;
}

bool ReadFolderText(const std::string& fileName, std::string& text, std::string& error) {
  std::vector<unsigned char> data;
  std::string why;
  if (!cfgio::ReadWholeFile(fileName, data, why)) {
    error = "Error (" + std::to_string(plat::WinErrorFromErrno(errno)) + ") reading folder: " + why;
    return false;
  }
  text.assign(data.begin(), data.end());
  return true;
}

std::string WriteFolderText(const std::string& fileName, const std::string& text) {
  std::string why;
  if (cfgio::ReplaceFile(fileName, text.data(), text.size(), why)) return {};
  return "Error (" + std::to_string(plat::WinErrorFromErrno(errno)) + ") saving folder: " + why;
}

#include "common/dirlib.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/errors.h"
#include "platform/lasterror.h"

struct TKYFindData::State {
  struct Entry {
    std::string name;
    uint32_t attr;
    struct stat st;
  };
  std::vector<Entry> entries;
  size_t next = 0;
};

namespace {

uint32_t Fail(TKYFindData& f, uint32_t code) {
  DirFindClose(f);
  plat::SetLastError(code);
  return code;
}

uint32_t AttrOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return kFaArchive | ((st.st_mode & S_IWUSR) ? 0u : uint32_t{kFaReadOnly});
  if (S_ISDIR(st.st_mode)) return kFaDirectory;
  return kFaSysFile;
}

bool Accepted(const std::string& name, uint32_t attr, uint32_t mask) {
  if ((AttrOrNormal(attr) & ~mask) != 0) return false;
  if (!name.empty() && name[0] == '.' && (mask & kFaDirectory) && !(mask & kFaSysFile)) return false;
  return true;
}

// A symbolic link is followed only when its target stays in the searched
// directory. The directory's real path is looked up at the first link (a
// search of a directory without links needs none).
bool StatEntry(int dirFd, const std::string& dir, std::string& dirReal, const char* name, struct stat& st) {
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  char buf[PATH_MAX];
  if (dirReal.empty()) dirReal = realpath(dir.c_str(), buf) ? buf : dir;
  std::string linkPath = dirReal + "/" + name;
  if (realpath(linkPath.c_str(), buf) == nullptr) return true;  // dangling: reported as "other"
  std::string target(buf);
  size_t slash = target.rfind('/');
  std::string parent = slash == 0 ? "/" : target.substr(0, slash);
  if (parent != dirReal) return true;
  struct stat followed;
  if (stat(target.c_str(), &followed) == 0) st = followed;
  return true;
}

void Fill(TKYFindData& f, const TKYFindData::State::Entry& e) {
  f.Name = e.name;
  f.Attr = e.attr;
  f.Size = static_cast<uint32_t>(e.st.st_size);
  int64_t ns = static_cast<int64_t>(e.st.st_mtim.tv_sec) * 1000000000 + e.st.st_mtim.tv_nsec;
  f.FindData.size = static_cast<uint64_t>(e.st.st_size);
  f.FindData.lastWrite = plat::FileTimeFromUnixNs(ns);
  f.FindData.mode = e.st.st_mode;
  f.Time = plat::DosTimeFromUnix(e.st.st_mtim.tv_sec).value_or(0);
}

}  // namespace

namespace {

// The entries of PATH's directory that match its mask and ATTRMASK accepts,
// in the order a search gives them; 0 or the search's error. With NAMESONLY
// an entry the directory itself says is a regular file or a directory is
// judged by that, without a look at it (its size and times stay empty).
uint32_t Scan(const std::string& path, uint32_t attrMask, bool namesOnly, std::vector<TKYFindData::State::Entry>& out) {
  size_t sep = path.find_last_of("/\\");
  std::string dir = sep == std::string::npos ? "." : (sep == 0 ? "/" : path.substr(0, sep));
  std::string mask = sep == std::string::npos ? path : path.substr(sep + 1);
  if (mask.empty()) return plat::ERROR_FILE_NOT_FOUND;

  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return plat::ERROR_PATH_NOT_FOUND;
  DIR* d = fdopendir(dirFd);
  if (d == nullptr) {
    close(dirFd);
    return plat::ERROR_PATH_NOT_FOUND;
  }
  std::string dirReal;
  // A regular file is read-only or archive: with both in the mask its own
  // mode does not matter.
  const bool anyFile = (attrMask & kFaArchive) && (attrMask & kFaReadOnly);
  while (dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (!plat::WildcardMatch(mask, name)) continue;
    TKYFindData::State::Entry e{name, 0, {}};
    if (namesOnly && de->d_type == DT_REG && anyFile) {
      e.attr = kFaArchive;
    } else if (namesOnly && de->d_type == DT_DIR) {
      e.attr = kFaDirectory;
    } else {
      if (!StatEntry(dirFd, dir, dirReal, de->d_name, e.st)) continue;  // vanished meanwhile
      e.attr = AttrOf(e.st);
    }
    if (Accepted(name, e.attr, attrMask)) out.push_back(std::move(e));
  }
  closedir(d);
  // A stable order, as the original platform's directories give one.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), [](char x, char y) {
      auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
      return static_cast<unsigned char>(up(x)) < static_cast<unsigned char>(up(y));
    });
  });
  return 0;
}

}  // namespace

uint32_t DirFindFirst(const std::string& path, uint32_t attrMask, TKYFindData& f) {
  DirFindClose(f);
  f.IncludeAttr = attrMask;
  auto state = std::make_shared<TKYFindData::State>();
  if (const uint32_t rc = Scan(path, attrMask, false, state->entries); rc != 0) return Fail(f, rc);
  if (state->entries.empty()) return Fail(f, plat::ERROR_FILE_NOT_FOUND);
  f.search = state;
  f.FindHandle = 0;
  return DirFindNext(f);
}

std::vector<std::string> DirNames(const std::string& path, uint32_t attrMask) {
  std::vector<TKYFindData::State::Entry> entries;
  std::vector<std::string> names;
  if (Scan(path, attrMask, true, entries) != 0) return names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

uint32_t DirFindNext(TKYFindData& f) {
  if (f.FindHandle < 0 || !f.search) {
    plat::SetLastError(plat::ERROR_INVALID_HANDLE);
    return plat::ERROR_INVALID_HANDLE;
  }
  if (f.search->next >= f.search->entries.size()) return Fail(f, plat::ERROR_NO_MORE_FILES);
  Fill(f, f.search->entries[f.search->next++]);
  f.FindHandle = static_cast<int>(f.search->next);
  return 0;
}

void DirFindClose(TKYFindData& f) {
  f.search.reset();
  f.FindHandle = -1;
}

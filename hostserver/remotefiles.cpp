#include "hostserver/remotefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hostserver/hostserver.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace qohost {
namespace {

// Windows statuses of file operations.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kTooManyOpenFiles = 4;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNoMoreFiles = 18;
constexpr uint32_t kHandleEof = 38;
constexpr uint32_t kFileExists = 80;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kAlreadyExists = 183;

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;

// A descriptor closed when the scope ends (the root's is kept).
struct Fd {
  int fd = -1;
  bool own = true;
  ~Fd() {
    if (own && fd >= 0) ::close(fd);
  }
};

bool EqualNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// "word(N)" with a decimal N (no sign, no leading zeros needed); false otherwise.
bool Numbered(const std::string& comp, const char* word, int32_t& n) {
  size_t w = std::strlen(word);
  if (comp.size() < w + 3 || comp.back() != ')' || comp[w] != '(') return false;
  if (!EqualNoCase(comp.substr(0, w), word)) return false;
  std::string digits = comp.substr(w + 1, comp.size() - w - 2);
  if (digits.empty() || digits.size() > 10) return false;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return false;
  n = int32_t(v);
  return true;
}

uint32_t SplitComponents(const std::string& rest, std::vector<std::string>& out) {
  std::string cur;
  auto flush = [&]() -> uint32_t {
    if (cur.empty() || cur == ".") {
      cur.clear();
      return 0;
    }
    if (cur == "..") return kDenied;  // never above where it started
    out.push_back(cur);
    cur.clear();
    return 0;
  };
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      if (uint32_t st = flush()) return st;
    } else if (static_cast<unsigned char>(c) < 32) {
      return kInvalidName;
    } else {
      cur += c;
    }
  }
  return flush();
}

uint32_t FromErrno(int e) {
  switch (e) {
    case ELOOP:  // a symbolic link where a plain name was expected
    case EACCES:
    case EPERM:
    case EISDIR: return kDenied;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EEXIST: return kFileExists;
    default: return plat::WinErrorFromErrno(e);
  }
}

// Opens a name in a directory without following a symbolic link; when the
// exact name is missing, the name is looked up without regard to case.
int OpenAtNoCase(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0 || errno != ENOENT) return fd;
  int dfd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  DIR* d = fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    errno = ENOENT;
    return -1;
  }
  std::string found;
  while (dirent* e = readdir(d)) {
    if (plat::NameEqualsNoCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  if (found.empty()) {
    errno = ENOENT;
    return -1;
  }
  return openat(dir, found.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The name as it is on disk (case-insensitive match), or the name itself.
std::string NameOnDisk(int dir, const std::string& name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  int dfd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return name;
  DIR* d = fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return name;
  }
  std::string found = name;
  while (dirent* e = readdir(d)) {
    if (plat::NameEqualsNoCase(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

TFileTime ToFileTime(const timespec& ts) {
  return plat::FileTimeFromUnixNs(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

void FillFind(const std::string& name, const struct stat& st, TQoFindData& e) {
  std::memset(&e, 0, sizeof e);
  if (S_ISDIR(st.st_mode)) {
    e.FileAttributes = 16;
  } else if (S_ISREG(st.st_mode)) {
    e.FileAttributes = 32 | ((st.st_mode & 0222) ? 0 : 1);
  } else {
    e.FileAttributes = 4;
  }
  e.CreationTime = ToFileTime(st.st_mtim);
  e.LastAccessTime = ToFileTime(st.st_atim);
  e.LastWriteTime = ToFileTime(st.st_mtim);
  uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  e.FileSizeHigh = uint32_t(size >> 32);
  e.FileSizeLow = uint32_t(size);
  std::memcpy(e.FileName, name.data(), std::min(name.size(), sizeof e.FileName - 1));
}

// The file of a message's attachment in the directory of attachments.
std::string AttachmentName(int32_t conf, int32_t id) { return std::to_string(conf) + "-" + std::to_string(id); }

// The conference and id that an attachment's file name gives; false for any
// other name (those are left alone).
bool ParseAttachmentName(const char* name, int32_t& conf, int32_t& id) {
  const char* dash = std::strrchr(name, '-');
  if (!dash || dash == name) return false;
  errno = 0;
  char* end = nullptr;
  const long long c = std::strtoll(name, &end, 10);
  if (end != dash || errno != 0) return false;
  const long long i = std::strtoll(dash + 1, &end, 10);
  if (*end != 0 || errno != 0 || c < INT32_MIN || c > INT32_MAX || i < 1 || i > INT32_MAX) return false;
  conf = int32_t(c);
  id = int32_t(i);
  return AttachmentName(conf, id) == name;  // the one spelling the server writes
}

}  // namespace

// What a path names.
struct RemoteFiles::Target {
  enum Kind { Tree, MessageText, Attachment } kind = Tree;
  int32_t conf = 0, id = 0;
  int32_t area = -1;               // Tree: reached through qo:\file\area(N)
  std::vector<std::string> comps;  // Tree: below the root
};

struct RemoteFiles::Handle {
  uint32_t owner = 0;
  int32_t user = 0;
  enum Kind { File, Memory, Find } kind = File;
  // File: the file's identity and what this handle asks of its sharing.
  std::pair<uint64_t, uint64_t> id{0, 0};
  bool reads = false, writes = false, deniesRead = false, deniesWrite = false;
  plat::File file;
  uint32_t access = 0;  // GENERIC_READ / GENERIC_WRITE bits
  std::string mem;      // Memory: the message text
  TFileTime memTime = 0;  // Memory: the message's time
  size_t pos = 0;       // Memory: the position
  // Find: the directory held open and read on from where the walk stands,
  // in the directory's own order, so that a walk reads it once whatever its
  // size; what a handle holds is a descriptor and the few entries of its
  // last reading not taken yet, never a listing.
  std::string mask;
  int dirFd = -1;
  std::vector<char> dents;  // the last reading (getdents64), entries from dentAt to dentEnd not yet taken
  size_t dentAt = 0, dentEnd = 0;
  bool complete = false;    // the directory has been read to its end
  std::mutex mu;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (dirFd >= 0) ::close(dirFd);
  }
  bool HoldsDescriptor() const { return kind != Memory; }
};

RemoteFiles::~RemoteFiles() {
  if (rootFd_ >= 0) ::close(rootFd_);
  if (attachFd_ >= 0) ::close(attachFd_);
}

bool RemoteFiles::Open(const std::string& root, const std::string& attachDir, std::string& error) {
  // What clients write here is theirs and the server's alone; the mail's
  // attachments are kept from other users however the directory was found.
  if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + root + ": " + std::strerror(errno);
    return false;
  }
  if (!OpenPrivateDir(attachDir, error)) return false;
  rootFd_ = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  attachFd_ = open(attachDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd_ < 0 || attachFd_ < 0) {
    error = "cannot open the file root " + root + " or " + attachDir + ": " + std::strerror(errno);
    return false;
  }
  root_ = root;
  attachDir_ = attachDir;
  return true;
}

uint32_t RemoteFiles::Resolve(const std::string& path, Target& t) {
  t = Target{};
  if (path.size() < 4 || !EqualNoCase(path.substr(0, 3), "qo:") || (path[3] != '\\' && path[3] != '/'))
    return kDenied;  // only the server's own drive word: no path of the machine itself
  std::vector<std::string> comps;
  if (uint32_t st = SplitComponents(path.substr(4), comps)) return st;
  int32_t a = 0, b = 0;
  if (!comps.empty() && Numbered(comps[0], "conf", a)) {
    if (comps.size() >= 2 && Numbered(comps[1], "message", b)) {
      if (comps.size() == 2) {
        t.kind = Target::MessageText;
      } else if (comps.size() == 3 && EqualNoCase(comps[2], "attach")) {
        t.kind = Target::Attachment;
      } else {
        return kPathNotFound;
      }
      t.conf = a;
      t.id = b;
      return 0;
    }
    return kPathNotFound;
  }
  if (comps.size() >= 2 && EqualNoCase(comps[0], "file") && Numbered(comps[1], "area", a)) {
    std::optional<FileAreaRow> area = msgs_.FileArea(a);
    if (!area) return kPathNotFound;
    std::vector<std::string> dir;
    if (uint32_t st = SplitComponents(area->dir, dir)) return st;
    dir.insert(dir.end(), comps.begin() + 2, comps.end());
    comps = std::move(dir);
    t.area = a;
  }
  t.comps = std::move(comps);
  return 0;
}

uint32_t RemoteFiles::MayRead(const Target& t, const CallerRights& who, const std::string& path) {
  if (who.full || t.kind == Target::Tree) return 0;
  TMsgHeader mh;
  if (msgs_.ById(t.conf, t.id, who, mh) != kStAccessDenied) return 0;  // a missing message answers later
  LogRefusal(who, "remote files", "remote files: " + who.name + " may not read " + path + ", a private message of others");
  return kDenied;
}

uint32_t RemoteFiles::MayChange(const Target& t, const CallerRights& who, const std::string& path) {
  if (who.full) return 0;
  if (t.kind == Target::MessageText) return MayRead(t, who, path);  // its callers refuse every change of a text
  if (t.kind == Target::Attachment) {
    TMsgHeader mh;
    const uint32_t st = msgs_.ById(t.conf, t.id, who, mh);
    if (st == kStAccessDenied) {
      LogMessageRefusal(who, MsgAct::Change, path, nullptr);
      return kDenied;
    }
    // A message that is gone has no attachment: what its delete left behind
    // (a kill between the two) is the system's to clear.
    if (st != 0) return kPathNotFound;
    // The message's own rule: who may change the message may change its attachment.
    if (who.MayDo(MsgAct::Change, mh)) return 0;
    LogMessageRefusal(who, MsgAct::Change, path, &mh);
    return kDenied;
  }
  if (t.area >= 0 && who.MayUploadTo(t.area)) return 0;
  LogRefusal(who, "remote files",
             "remote files: " + who.name + " may not change " + path +
                 (t.area >= 0 ? ", no upload right in file area " + std::to_string(t.area) : ", only a sysop may"));
  return kDenied;
}

uint32_t RemoteFiles::RemoveAttachment(int32_t conf, int32_t id) {
  const std::string name = AttachmentName(conf, id);
  if (unlinkat(attachFd_, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  const int e = errno;
  Log("remote files: the attachment of deleted message " + std::to_string(id) + " of conference " +
      std::to_string(conf) + " (" + attachDir_ + "/" + name + ") cannot be removed: " + std::strerror(e));
  return FromErrno(e);
}

size_t RemoteFiles::RemoveOrphanAttachments(const std::function<bool(int32_t conf, int32_t id)>& exists,
                                            std::string& error) {
  const int fd = openat(attachFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    error = "cannot read " + attachDir_ + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return 0;
  }
  // Names first, then the removals: a directory is not changed while it is read.
  std::vector<std::pair<std::string, std::pair<int32_t, int32_t>>> found;
  errno = 0;
  while (const dirent* e = readdir(dir)) {
    int32_t conf = 0, id = 0;
    if (ParseAttachmentName(e->d_name, conf, id)) found.push_back({e->d_name, {conf, id}});
    errno = 0;
  }
  const int readErr = errno;
  closedir(dir);
  if (readErr != 0) {
    error = "cannot read " + attachDir_ + ": " + std::strerror(readErr);
    return 0;
  }
  size_t removed = 0;
  for (const auto& [name, key] : found) {
    if (exists(key.first, key.second)) continue;
    struct stat st;
    if (fstatat(attachFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (unlinkat(attachFd_, name.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      error = "cannot remove " + attachDir_ + "/" + name + ": " + std::strerror(errno);
      return removed;
    }
  }
  return removed;
}

// The directory of a tree target's last component, walked from the root one
// name at a time without following links; the descriptor is the caller's to
// close (the root's is never handed out: a duplicate is).
uint32_t RemoteFiles::OpenParent(const Target& t, int& dirFd, std::string& name, bool /*create*/) {
  if (t.comps.empty()) return kDenied;  // the root itself is no file
  int cur = fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return plat::WinErrorFromErrno(errno);
  for (size_t i = 0; i + 1 < t.comps.size(); ++i) {
    int fd = OpenAtNoCase(cur, t.comps[i], O_PATH | O_DIRECTORY);
    int e = errno;
    ::close(cur);
    if (fd < 0) return e == ELOOP ? kDenied : kPathNotFound;
    cur = fd;
  }
  dirFd = cur;
  name = t.comps.back();
  return 0;
}

void RemoteFiles::SetLimits(const Limits& limits) {
  std::lock_guard lk(mu_);
  limits_ = limits;
}

uint32_t RemoteFiles::Room(const Handle& h, bool fd, const std::string& path) {
  std::string why;
  int kind = 0;
  auto own = byOwner_.find(h.owner);
  auto user = perUser_.find(h.user);
  if (own != byOwner_.end() && own->second.size() >= limits_.perContext) {
    why = "its context holds " + std::to_string(limits_.perContext) + " open files";
    kind = 1;
  } else if (h.user != 0 && user != perUser_.end() && user->second >= limits_.perUser) {
    why = "the user holds " + std::to_string(limits_.perUser) + " open files";
    kind = 2;
  } else if (fd && limits_.descriptors != 0 && descriptors_ >= limits_.descriptors) {
    why = "the server holds " + std::to_string(descriptors_) + " open files, all it keeps for them";
    kind = 3;
  }
  if (why.empty()) return 0;
  // Held back per user and cause: a refused caller may try again and again.
  const std::string who = h.user != 0 ? "user " + std::to_string(h.user) : std::string("the system login");
  const std::string line = "remote files: open of " + path + " refused for " + who + ": " + why;
  if (refusals_)
    refusals_->Say("remote files: open " + std::to_string(kind) + " " + who, who, line);
  else
    Log(line);
  return kTooManyOpenFiles;
}

uint32_t RemoteFiles::Insert(std::shared_ptr<Handle> h, const std::string& path, int32_t& number) {
  number = -1;
  std::lock_guard lk(mu_);
  if (uint32_t st = Room(*h, h->HoldsDescriptor(), path)) return st;
  if (h->HoldsDescriptor()) ++descriptors_;
  if (h->kind == Handle::File) {
    // Windows share modes: an open that asks for what an open handle denies,
    // or denies what one holds, fails; one without read or write access
    // neither conflicts nor denies.
    Share& sh = shares_[h->id];
    if ((h->reads && sh.denyRead) || (h->writes && sh.denyWrite) || (h->deniesRead && sh.readers) ||
        (h->deniesWrite && sh.writers)) {
      if (sh.readers + sh.writers + sh.denyRead + sh.denyWrite == 0) shares_.erase(h->id);
      --descriptors_;
      return kSharingViolation;
    }
    sh.readers += h->reads;
    sh.writers += h->writes;
    sh.denyRead += h->deniesRead;
    sh.denyWrite += h->deniesWrite;
  }
  do {
    number = next_++;
    if (next_ <= 0) next_ = 1;
  } while (handles_.count(number));
  byOwner_[h->owner].insert(number);
  ++perUser_[h->user];
  handles_[number] = std::move(h);
  return 0;
}

void RemoteFiles::Erase(std::map<int32_t, std::shared_ptr<Handle>>::iterator it) {
  Handle& h = *it->second;
  if (h.kind == Handle::File) {
    auto sh = shares_.find(h.id);
    if (sh != shares_.end()) {
      sh->second.readers -= h.reads;
      sh->second.writers -= h.writes;
      sh->second.denyRead -= h.deniesRead;
      sh->second.denyWrite -= h.deniesWrite;
      const Share& z = sh->second;
      if (z.readers + z.writers + z.denyRead + z.denyWrite == 0) shares_.erase(sh);
    }
  }
  if (h.HoldsDescriptor()) --descriptors_;
  auto own = byOwner_.find(h.owner);
  if (own != byOwner_.end()) {
    own->second.erase(it->first);
    if (own->second.empty()) byOwner_.erase(own);
  }
  auto user = perUser_.find(h.user);
  if (user != perUser_.end() && --user->second == 0) perUser_.erase(user);
  handles_.erase(it);
}

std::shared_ptr<RemoteFiles::Handle> RemoteFiles::Get(uint32_t owner, int32_t handle, uint32_t& st) {
  std::lock_guard lk(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second->owner != owner) {
    st = kInvalidHandle;
    return nullptr;
  }
  st = 0;
  return it->second;
}

uint32_t RemoteFiles::CreateFile(uint32_t owner, int32_t user, const std::string& path, uint32_t access,
                                 uint32_t share, uint32_t disposition, const CallerRights& who, int32_t& handle) {
  handle = -1;
  if (disposition < 1 || disposition > 5 || (access & ~(kGenericRead | kGenericWrite)) != 0)
    return kInvalidParameter;
  Target t;
  if (uint32_t st = Resolve(path, t)) return st;
  const bool changes = (access & kGenericWrite) != 0 || disposition != 3;
  if (uint32_t st = changes ? MayChange(t, who, path) : MayRead(t, who, path)) return st;
  auto h = std::make_shared<Handle>();
  h->owner = owner;
  h->user = user;
  h->access = access;
  const bool writing = (access & kGenericWrite) != 0;
  {
    // Refused before anything is opened or created; Insert asks again.
    std::lock_guard lk(mu_);
    if (uint32_t st = Room(*h, t.kind != Target::MessageText, path)) return st;
  }

  if (t.kind == Target::MessageText) {
    // Texts change only through the message calls.
    if (writing || disposition == 1 || disposition == 2 || disposition == 5) return kDenied;
    if (uint32_t st = msgs_.Text(t.conf, t.id, who, h->mem)) return st;
    TMsgHeader mh;
    if (msgs_.ById(t.conf, t.id, who, mh) == 0) h->memTime = mh.MessageTime;
    h->kind = Handle::Memory;
    return Insert(std::move(h), path, handle);
  }

  int dir = -1;
  std::string name;
  if (t.kind == Target::Attachment) {
    TMsgHeader mh;
    if (msgs_.ById(t.conf, t.id, who, mh) != 0) return kPathNotFound;
    if (writing || disposition != 3) {
      std::optional<ConferenceRow> c = msgs_.Conference(t.conf);
      if (!c || !c->attachments) return kDenied;
    }
    dir = fcntl(attachFd_, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return plat::WinErrorFromErrno(errno);
    name = AttachmentName(t.conf, t.id);
  } else if (uint32_t st = OpenParent(t, dir, name, disposition != 3 && disposition != 5)) {
    return st;
  }
  Fd d{dir};

  // The name itself, beneath the checked directory and never a link; without
  // waiting on whatever it is until it proved a plain file.
  const bool truncate = disposition == 2 || disposition == 5;  // CREATE_ALWAYS, TRUNCATE_EXISTING
  int flags = (writing || truncate ? O_RDWR : O_RDONLY) | O_NONBLOCK;
  switch (disposition) {
    case 1: flags |= O_CREAT | O_EXCL; break;  // CREATE_NEW
    case 2: flags |= O_CREAT; break;           // CREATE_ALWAYS
    case 3: break;                             // OPEN_EXISTING
    case 4: flags |= O_CREAT; break;           // OPEN_ALWAYS
    case 5: break;                             // TRUNCATE_EXISTING
  }
  if (!(flags & O_CREAT)) name = NameOnDisk(dir, name);
  Fd f{openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return FromErrno(errno);
  struct stat st;
  if (fstat(f.fd, &st) != 0) return plat::WinErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return kDenied;  // directories, devices and pipes are no files here
  const int fl = fcntl(f.fd, F_GETFL);
  if (fl < 0 || fcntl(f.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return plat::WinErrorFromErrno(errno);
  h->kind = Handle::File;
  h->id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  h->reads = (access & kGenericRead) != 0;
  h->writes = writing;
  h->deniesRead = access != 0 && !(share & 1);
  h->deniesWrite = access != 0 && !(share & 2);
  const uint32_t acc = (h->reads ? uint32_t(plat::kAccessRead) : 0u) | (writing ? uint32_t(plat::kAccessWrite) : 0u);
  h->file.Adopt(f.fd, acc, path);
  f.own = false;  // the handle's now
  std::shared_ptr<Handle> keep = h;
  if (uint32_t rc = Insert(std::move(h), path, handle)) return rc;
  // Emptied only once the open stands: a refused one leaves the file as it was.
  if (truncate && ftruncate(keep->file.Fd(), 0) != 0) {
    const uint32_t rc = plat::WinErrorFromErrno(errno);
    Close(owner, handle);
    handle = -1;
    return rc;
  }
  return 0;
}

uint32_t RemoteFiles::Close(uint32_t owner, int32_t handle) {
  std::lock_guard lk(mu_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second->owner != owner || it->second->kind == Handle::Find) return kInvalidHandle;
  Erase(it);
  return 0;
}

void RemoteFiles::CloseAll(uint32_t owner) {
  std::lock_guard lk(mu_);
  auto own = byOwner_.find(owner);
  if (own == byOwner_.end()) return;
  const std::set<int32_t> numbers = own->second;
  for (int32_t n : numbers) {
    auto it = handles_.find(n);
    if (it != handles_.end()) Erase(it);
  }
}

size_t RemoteFiles::OpenHandles() {
  std::lock_guard lk(mu_);
  return handles_.size();
}

uint32_t RemoteFiles::Read(uint32_t owner, int32_t handle, uint8_t* buf, uint32_t count, uint32_t& got) {
  uint32_t st;
  auto h = Get(owner, handle, st);
  if (!h || h->kind == Handle::Find) return kInvalidHandle;
  std::lock_guard lk(h->mu);
  if (!(h->access & kGenericRead)) return kDenied;
  got = 0;
  if (h->kind == Handle::Memory) {
    size_t n = h->pos < h->mem.size() ? std::min<size_t>(count, h->mem.size() - h->pos) : 0;
    std::memcpy(buf, h->mem.data() + h->pos, n);
    h->pos += n;
    got = uint32_t(n);
    return 0;
  }
  size_t n = 0;
  if (uint32_t rc = h->file.Read(buf, count, &n)) return rc;
  got = uint32_t(n);
  return 0;
}

uint32_t RemoteFiles::ReadWhole(uint32_t owner, int32_t user, const std::string& path, const CallerRights& who,
                               uint32_t max, std::string& out, uint32_t& size) {
  out.clear();
  size = 0;
  int32_t handle = -1;
  if (uint32_t st = CreateFile(owner, user, path, kGenericRead, 1, 3, who, handle)) return st;
  uint32_t st = 0;
  auto h = Get(owner, handle, st);
  if (h) {
    std::lock_guard lk(h->mu);
    if (h->kind == Handle::Memory) {
      size = uint32_t(std::min<size_t>(h->mem.size(), UINT32_MAX));
      if (size <= max) out.swap(h->mem);
    } else {
      uint64_t n = 0;
      if (uint32_t rc = h->file.Size(&n)) {
        st = rc;
      } else {
        size = uint32_t(std::min<uint64_t>(n, UINT32_MAX));
        if (size <= max) {
          out.resize(size);
          size_t got = 0, total = 0;
          // A file that shrinks meanwhile gives what is there.
          while (total < size && (st = h->file.Read(out.data() + total, size - total, &got)) == 0 && got > 0)
            total += got;
          out.resize(total);
          size = uint32_t(total);
        }
      }
    }
  }
  Close(owner, handle);
  if (st != 0) out.clear();
  return st;
}

uint32_t RemoteFiles::ReadLine(uint32_t owner, int32_t handle, char* buf, uint32_t size) {
  uint32_t st;
  auto h = Get(owner, handle, st);
  if (!h || h->kind == Handle::Find) return kInvalidHandle;
  std::lock_guard lk(h->mu);
  if (!(h->access & kGenericRead)) return kDenied;
  if (size == 0) return kInvalidParameter;
  // One line without its CR LF, cut to the buffer (the rest of a long line
  // stays for the next call), NUL-terminated.
  std::string line;
  bool any = false, ended = false;
  char chunk[512];
  while (!ended && line.size() < size - 1) {
    size_t n = 0;
    if (h->kind == Handle::Memory) {
      n = h->pos < h->mem.size() ? std::min(sizeof chunk, h->mem.size() - h->pos) : 0;
      std::memcpy(chunk, h->mem.data() + h->pos, n);
    } else if (uint32_t rc = h->file.Read(chunk, sizeof chunk, &n)) {
      return rc;
    }
    if (n == 0) break;
    any = true;
    size_t used = 0;
    while (used < n && line.size() < size - 1) {
      char c = chunk[used++];
      if (c == '\n') {
        ended = true;
        break;
      }
      line += c;
    }
    // Give back what this line did not use.
    if (h->kind == Handle::Memory) {
      h->pos += used;
    } else if (used < n) {
      if (uint32_t rc = h->file.Seek(-int64_t(n - used), plat::SeekFrom::Current)) return rc;
    }
  }
  if (!any) return kHandleEof;
  if (!ended) {
    // The buffer filled exactly: a line end right behind belongs to this
    // line, not to an empty one after it.
    char next[2];
    size_t n = 0;
    if (h->kind == Handle::Memory) {
      n = h->pos < h->mem.size() ? std::min<size_t>(2, h->mem.size() - h->pos) : 0;
      std::memcpy(next, h->mem.data() + h->pos, n);
    } else if (uint32_t rc = h->file.Read(next, 2, &n)) {
      return rc;
    }
    size_t take = 0;
    if (n >= 1 && next[0] == '\n') {
      take = 1;
    } else if (n >= 1 && next[0] == '\r' && (n == 1 || next[1] == '\n')) {
      take = n == 2 ? 2 : 1;
    }
    if (h->kind == Handle::Memory) {
      h->pos += take;
    } else if (n > take) {
      if (uint32_t rc = h->file.Seek(-int64_t(n - take), plat::SeekFrom::Current)) return rc;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::memcpy(buf, line.data(), line.size());
  buf[line.size()] = 0;
  return 0;
}

uint32_t RemoteFiles::Write(uint32_t owner, int32_t handle, const uint8_t* buf, uint32_t count, uint32_t& written) {
  uint32_t st;
  auto h = Get(owner, handle, st);
  if (!h || h->kind == Handle::Find) return kInvalidHandle;
  std::lock_guard lk(h->mu);
  written = 0;
  if (h->kind != Handle::File || !(h->access & kGenericWrite)) return kDenied;
  if (uint32_t rc = h->file.Write(buf, count)) return rc;
  written = count;
  return 0;
}

uint32_t RemoteFiles::Seek(uint32_t owner, int32_t handle, int64_t distance, int32_t method, int64_t limit,
                           int64_t& position) {
  uint32_t st;
  auto h = Get(owner, handle, st);
  if (!h || h->kind == Handle::Find) return kInvalidHandle;
  if (method < 0 || method > 2) return kInvalidParameter;
  std::lock_guard lk(h->mu);
  // The new position is worked out first: one that the caller's answer
  // cannot hold is refused (87) and one before the start gets 131, and
  // either way the position stays where it was, as a real file's does.
  int64_t base = 0;
  if (h->kind == Handle::Memory) {
    base = method == 0 ? 0 : method == 1 ? int64_t(h->pos) : int64_t(h->mem.size());
  } else if (method != 0) {
    uint64_t v = 0;
    if (uint32_t rc = method == 1 ? h->file.Seek(0, plat::SeekFrom::Current, &v) : h->file.Size(&v)) return rc;
    if (v > uint64_t(INT64_MAX)) return kInvalidParameter;
    base = int64_t(v);
  }
  int64_t p = 0;
  if (__builtin_add_overflow(base, distance, &p)) return kInvalidParameter;
  if (p < 0) return 131;  // ERROR_NEGATIVE_SEEK
  if (p > limit) return kInvalidParameter;
  if (h->kind == Handle::Memory) {
    h->pos = size_t(p);
  } else if (uint32_t rc = h->file.Seek(p, plat::SeekFrom::Begin)) {
    return rc;
  }
  position = p;
  return 0;
}

uint32_t RemoteFiles::SetEnd(uint32_t owner, int32_t handle) {
  uint32_t st;
  auto h = Get(owner, handle, st);
  if (!h || h->kind == Handle::Find) return kInvalidHandle;
  std::lock_guard lk(h->mu);
  if (h->kind != Handle::File || !(h->access & kGenericWrite)) return kDenied;
  uint64_t pos = 0;
  if (uint32_t rc = h->file.Seek(0, plat::SeekFrom::Current, &pos)) return rc;
  return h->file.Truncate(pos);
}

uint32_t RemoteFiles::Size(uint32_t owner, int32_t handle, uint64_t& size) {
  uint32_t st;
  auto h = Get(owner, handle, st);
  if (!h || h->kind == Handle::Find) return kInvalidHandle;
  std::lock_guard lk(h->mu);
  if (h->kind == Handle::Memory) {
    size = h->mem.size();
    return 0;
  }
  return h->file.Size(&size);
}

uint32_t RemoteFiles::GetTime(uint32_t owner, int32_t handle, TFileTime& time) {
  uint32_t st;
  auto h = Get(owner, handle, st);
  if (!h || h->kind == Handle::Find) return kInvalidHandle;
  std::lock_guard lk(h->mu);
  if (h->kind == Handle::Memory) {
    time = h->memTime;
    return 0;
  }
  plat::FileTimes ft;
  if (uint32_t rc = h->file.GetTimes(&ft)) return rc;
  time = ft.lastWrite;
  return 0;
}

uint32_t RemoteFiles::SetTime(uint32_t owner, int32_t handle, TFileTime time) {
  uint32_t st;
  auto h = Get(owner, handle, st);
  if (!h || h->kind == Handle::Find) return kInvalidHandle;
  std::lock_guard lk(h->mu);
  if (h->kind != Handle::File || !(h->access & kGenericWrite)) return kDenied;
  return h->file.SetTimes(std::nullopt, time);
}

uint32_t RemoteFiles::CreateDirectory(const std::string& path, const CallerRights& who) {
  Target t;
  if (uint32_t st = Resolve(path, t)) return st;
  if (t.kind != Target::Tree) return kDenied;
  if (uint32_t st = MayChange(t, who, path)) return st;
  int dir = -1;
  std::string name;
  if (uint32_t st = OpenParent(t, dir, name, true)) return st;
  Fd d{dir};
  if (mkdirat(dir, name.c_str(), 0700) != 0) return errno == EEXIST ? kAlreadyExists : FromErrno(errno);
  return 0;
}

uint32_t RemoteFiles::DeleteFile(const std::string& path, const CallerRights& who) {
  Target t;
  if (uint32_t st = Resolve(path, t)) return st;
  if (t.kind == Target::MessageText) return kDenied;
  if (uint32_t st = MayChange(t, who, path)) return st;
  int dir = -1;
  std::string name;
  if (t.kind == Target::Attachment) {
    dir = fcntl(attachFd_, F_DUPFD_CLOEXEC, 0);
    name = AttachmentName(t.conf, t.id);
  } else if (uint32_t st = OpenParent(t, dir, name, false)) {
    return st;
  }
  Fd d{dir};
  name = NameOnDisk(dir, name);
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FromErrno(errno);
  if (S_ISDIR(st.st_mode)) return kDenied;
  if (unlinkat(dir, name.c_str(), 0) != 0) return FromErrno(errno);  // a link itself goes, never its target
  return 0;
}

uint32_t RemoteFiles::Exists(const std::string& path, const CallerRights& who) {
  TFileTime t;
  return GetTimeByName(path, who, t);
}

uint32_t RemoteFiles::GetTimeByName(const std::string& path, const CallerRights& who, TFileTime& time) {
  Target t;
  if (uint32_t st = Resolve(path, t)) return st;
  time = 0;
  if (uint32_t st = MayRead(t, who, path)) return st;
  if (t.kind == Target::MessageText) {
    TMsgHeader mh;
    uint32_t st = msgs_.ById(t.conf, t.id, who, mh);
    if (st) return kFileNotFound;
    time = mh.MessageTime;
    return 0;
  }
  int dir = -1;
  std::string name;
  if (t.kind == Target::Attachment) {
    dir = fcntl(attachFd_, F_DUPFD_CLOEXEC, 0);
    name = AttachmentName(t.conf, t.id);
  } else if (uint32_t st = OpenParent(t, dir, name, false)) {
    return st;
  }
  Fd d{dir};
  name = NameOnDisk(dir, name);
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FromErrno(errno);
  if (S_ISLNK(st.st_mode)) return kDenied;  // links are not followed, so there is nothing to tell
  time = ToFileTime(st.st_mtim);
  return 0;
}

uint32_t RemoteFiles::Move(const std::string& from, const std::string& to, const CallerRights& who) {
  Target a, b;
  if (uint32_t st = Resolve(from, a)) return st;
  if (uint32_t st = Resolve(to, b)) return st;
  if (a.kind != Target::Tree || b.kind != Target::Tree) return kDenied;
  if (uint32_t st = MayChange(a, who, from)) return st;
  if (uint32_t st = MayChange(b, who, to)) return st;
  int da = -1, db = -1;
  std::string na, nb;
  if (uint32_t st = OpenParent(a, da, na, false)) return st;
  Fd fa{da};
  if (uint32_t st = OpenParent(b, db, nb, true)) return st;
  Fd fb{db};
  na = NameOnDisk(da, na);
  // MoveFile never replaces an existing destination.
  if (renameat2(da, na.c_str(), db, nb.c_str(), RENAME_NOREPLACE) != 0)
    return errno == EEXIST ? kAlreadyExists : FromErrno(errno);
  return 0;
}

namespace {

// The bytes of a find handle's reading of its directory: room for a few
// dozen long names, or a few hundred short ones.
constexpr size_t kFindReading = 8192;

}  // namespace

uint32_t RemoteFiles::OpenDirectory(const std::vector<std::string>& comps, int& fd) {
  int cur = fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return plat::WinErrorFromErrno(errno);
  for (const std::string& c : comps) {
    const int next = OpenAtNoCase(cur, c, O_PATH | O_DIRECTORY);
    const int e = errno;
    ::close(cur);
    if (next < 0) return e == ELOOP ? kDenied : kPathNotFound;
    cur = next;
  }
  fd = openat(cur, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int e = errno;
  ::close(cur);
  return fd < 0 ? FromErrno(e) : 0;
}

uint32_t RemoteFiles::NextEntry(Handle& h, TQoFindData& entry) {
  for (;;) {
    if (h.dentAt >= h.dentEnd) {
      if (h.complete) return kNoMoreFiles;
      h.dents.resize(kFindReading);
      const ssize_t n = getdents64(h.dirFd, h.dents.data(), h.dents.size());
      if (n < 0) return FromErrno(errno);
      h.dentAt = 0;
      h.dentEnd = size_t(n);
      if (n == 0) {
        h.complete = true;
        std::vector<char>().swap(h.dents);
        return kNoMoreFiles;
      }
    }
    const auto* d = reinterpret_cast<const dirent64*>(h.dents.data() + h.dentAt);
    h.dentAt += d->d_reclen;
    const char* n = d->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || !plat::WildcardMatch(h.mask, n)) continue;
    struct stat st;
    if (fstatat(h.dirFd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    FillFind(n, st, entry);
    return 0;
  }
}

uint32_t RemoteFiles::FindFirst(uint32_t owner, int32_t user, const std::string& pattern, TQoFindData& entry,
                                int32_t& find) {
  find = -1;
  Target t;
  if (uint32_t st = Resolve(pattern, t)) return st;
  auto h = std::make_shared<Handle>();
  h->owner = owner;
  h->user = user;
  h->kind = Handle::Find;
  {
    std::lock_guard lk(mu_);
    if (uint32_t st = Room(*h, true, pattern)) return st;
  }
  if (t.kind != Target::Tree) return kPathNotFound;
  h->mask = "*";
  if (!t.comps.empty()) {
    h->mask = t.comps.back();  // a wildcard mask, or a plain name: that entry alone
    t.comps.pop_back();
  }
  if (uint32_t st = OpenDirectory(t.comps, h->dirFd)) return st;
  if (uint32_t st = NextEntry(*h, entry)) return st == kNoMoreFiles ? kFileNotFound : st;
  return Insert(std::move(h), pattern, find);
}

uint32_t RemoteFiles::FindNext(uint32_t owner, int32_t find, TQoFindData& entry) {
  uint32_t st;
  auto h = Get(owner, find, st);
  if (!h || h->kind != Handle::Find) return kInvalidHandle;
  std::lock_guard lk(h->mu);
  return NextEntry(*h, entry);
}

uint32_t RemoteFiles::FindClose(uint32_t owner, int32_t find) {
  std::lock_guard lk(mu_);
  auto it = handles_.find(find);
  if (it == handles_.end() || it->second->owner != owner || it->second->kind != Handle::Find) return kInvalidHandle;
  Erase(it);
  return 0;
}

}  // namespace qohost

/*
 * Holds an INI file as a list of lines, so that comments, blank lines and order survive a change.
 * Reads go through Load, which rereads the file when it has changed on disk. Writes are noted in
 * pending_ and put into the lines at once; Save then reloads the file under a lock, replays
 * pending_ over it and replaces the file by renaming a work file. Between BeginUpdate and
 * EndUpdate the saving waits, so many changes cost one rewrite. The routines at the end each open
 * a TPrivateIniFile for a single job.
 */
#include "common/inilib.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kMaxValue = 1023;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A carriage return is dropped only at the end, where a CRLF line leaves one.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Folds only the letters A to Z; other bytes must be equal as they stand.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// What a line is.
enum class Kind { Empty, Comment, Section, Entry };

// Name and value are views into the line, so they are good only until that line is changed or
// moved.
Kind Classify(std::string_view line, std::string_view& name, std::string_view& value) {
  std::string_view t = Trim(line);
  name = value = {};
  if (t.empty()) return Kind::Empty;
  if (t.front() == ';') return Kind::Comment;
  if (t.front() == '[') {
    size_t close = t.find(']');
    // Without a closing bracket the rest of the line is the name: "[Main" is section Main.
    name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return Kind::Section;
  }
  size_t eq = t.find('=');
  // A line without '=' is still an entry, with the whole line as its name and an empty value.
  name = Trim(t.substr(0, eq));
  if (eq != std::string_view::npos) value = Trim(t.substr(eq + 1));
  return Kind::Entry;
}

// A value enclosed in a pair of quotes is read without them.
std::string Unquote(std::string_view v) {
  // Takes off one pair, and only when both ends carry the same quote; a single quote character on
  // its own stays.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// A NUL counts as a break too.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos; }

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsFalseText(std::string_view v) {
  std::string l = LowerAscii(v);
  return l == "0" || l == "no" || l == "false" || l == "off";
}

}  // namespace

TPrivateIniFile::TPrivateIniFile(const std::string& fileName) {
  FileName = fileName.find_first_of("/\\") == std::string::npos ? "./" + fileName : fileName;
  Version = ReadString("IniInfo", "Version", "");
  CopyRight = ReadString("IniInfo", "CopyRight", "");
  About = ReadString("IniInfo", "About", "");
}

TPrivateIniFile::~TPrivateIniFile() {
  // Changes can still be waiting here when a batch was left open or an earlier save failed.
  if (!pending_.empty()) {
    try {
      Save();
    } catch (const EIniFileException&) {
      // A destructor cannot raise; Flush() before the end reports such a failure.
    }
  }
}

void TPrivateIniFile::Load(bool force) {
  struct stat st;
  if (stat(FileName.c_str(), &st) != 0) {
    // The file was missing before and still is, so the lines in memory, pending changes included,
    // stay as they are.
    if (loaded_ && !force && ino_ == 0) return;
    lines_.clear();
    eol_ = "\n";
    dev_ = ino_ = 0;
    mtimeNs_ = size_ = -1;
  } else {
    int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Device, inode, time and size together tell whether it is the same unchanged file. A rename
    // puts a new inode in place, so another writer's save is noticed even when time and size
    // agree.
    if (loaded_ && !force && st.st_dev == dev_ && st.st_ino == ino_ && mtimeNs == mtimeNs_ && st.st_size == size_)
      return;
    lines_.clear();
    eol_ = "\n";
    dev_ = ino_ = 0;
    mtimeNs_ = size_ = -1;
    int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string data;
      char buf[65536];
      ssize_t n;
      bool ok = true;
      while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
          if (errno == EINTR) continue;
          // The identity fields stay 0 in this case, so a later Load tries the file again.
          ok = false;  // unreadable: read as an empty file
          break;
        }
        data.append(buf, static_cast<size_t>(n));
      }
      struct stat st2;
      // Asks the open descriptor, not the name: the name may have been given to another file since
      // the stat above.
      if (ok && fstat(fd, &st2) == 0) {
        dev_ = st2.st_dev;
        ino_ = st2.st_ino;
        mtimeNs_ = static_cast<int64_t>(st2.st_mtim.tv_sec) * 1000000000 + st2.st_mtim.tv_nsec;
        size_ = st2.st_size;
      }
      close(fd);
      if (ok) {
        size_t lf = data.find('\n');
        // The first line decides the line ending for the whole file; Save writes every line with
        // it.
        if (lf != std::string::npos && lf > 0 && data[lf - 1] == '\r') eol_ = "\r\n";
        size_t start = 0;
        while (start < data.size()) {
          size_t end = data.find('\n', start);
          std::string line = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          lines_.push_back(std::move(line));
          // A last line without a line feed is kept, while a final line feed adds no empty line
          // after it.
          if (end == std::string::npos) break;
          start = end + 1;
        }
      }
    }
  }
  loaded_ = true;
  // Replays the unsaved changes in their order over the fresh lines. An erase followed by writes
  // to the same section depends on that order.
  for (const auto& c : pending_) Put(c);
}

// Gives the header's index and the index just past the section, or npos for both. With "[A]",
// "x=1", "[B]" section A has header 0 and end 2. Only the first section of a name is found; a
// later one of the same name is not looked at.
void TPrivateIniFile::FindSection(std::string_view section, size_t& header, size_t& end) const {
  header = end = std::string::npos;
  std::string_view name, value;
  for (size_t i = 0; i < lines_.size(); ++i) {
    Kind k = Classify(lines_[i], name, value);
    if (k != Kind::Section) continue;
    if (header != std::string::npos) {
      end = i;
      return;
    }
    if (SameNoCase(name, section)) header = i;
  }
  if (header != std::string::npos) end = lines_.size();
}

void TPrivateIniFile::Put(const Change& c) {
  std::string entry = c.key + "=" + c.value;
  size_t header, end;
  FindSection(c.section, header, end);
  if (c.erase) {
    // Removes everything from the header up to the next one, comments and blank lines included.
    if (header != std::string::npos)
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(header), lines_.begin() + static_cast<std::ptrdiff_t>(end));
    return;
  }
  if (header == std::string::npos) {
    lines_.push_back("[" + c.section + "]");
    lines_.push_back(entry);
    return;
  }
  std::string_view name, value;
  size_t lastEntry = header;
  for (size_t i = header + 1; i < end; ++i) {
    Kind k = Classify(lines_[i], name, value);
    if (k == Kind::Entry && SameNoCase(name, Trim(c.key))) {
      // Replaces the whole line, so the spacing around the old '=' is lost and the key takes the
      // caller's spelling.
      lines_[i] = entry;
      return;
    }
    // Remembers the last line with content, so that a new key goes above the blank lines which
    // separate two sections: in "[A]", "x=1", "", "[B]" it is inserted at index 2, straight after
    // "x=1".
    if (k != Kind::Empty) lastEntry = i;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(lastEntry + 1), entry);
}

void TPrivateIniFile::Save() {
  auto fail = [&](const std::string& why) { throw EIniFileException(FileName, why); };
  std::string dir = DirOf(FileName);
  // The lock is taken on the directory because the rename replaces the INI file; a lock on the
  // file itself would stay with the old inode.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) fail(dir + ": " + strerror(errno));
  // Writers of the directory's INI files take turns, so a read-change-write
  // never loses another writer's keys.
  while (flock(dfd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      close(dfd);
      fail(std::string("lock: ") + strerror(e));
    }
  }
  std::string work;
  try {
    // Must happen under the lock: it picks up what other writers saved meanwhile and puts this
    // object's pending changes on top.
    Load(true);
    mode_t mode = 0644;
    struct stat st;
    bool exists = stat(FileName.c_str(), &st) == 0;
    if (exists) mode = st.st_mode & 07777;
    std::string base = FileName.substr(FileName.find_last_of('/') + 1);
    // The work file lies in the same directory because a rename cannot cross file systems.
    work = dir + "/." + base + ".XXXXXX";
    int fd = mkstemp(work.data());
    if (fd < 0) {
      // No file was made, so the handler below must have nothing to remove.
      work.clear();
      fail(std::string("work file: ") + strerror(errno));
    }
    if (exists) {
      // mkstemp creates the file for its owner only, so the mode of the old file has to be carried
      // over.
      if (fchmod(fd, mode) != 0) {
        // Kept because close may change errno before the message is built.
        int e = errno;
        close(fd);
        fail(std::string("mode: ") + strerror(e));
      }
    } else {
      // The mask can be read only by setting it, hence the second call that puts it back. A mask
      // of 022 gives 0644, one of 077 gives 0600.
      mode_t mask = umask(0);
      umask(mask);
      fchmod(fd, 0644 & ~mask);
    }
    std::string data;
    for (const auto& l : lines_) data += l + eol_;
    size_t done = 0;
    // write may take fewer bytes than offered, so it goes on from where the last call stopped.
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close(fd);
        fail(std::string("write: ") + strerror(e));
      }
      done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the name pointing to an
    // incomplete file.
    if (fsync(fd) != 0) {
      int e = errno;
      close(fd);
      fail(std::string("fsync: ") + strerror(e));
    }
    close(fd);
    if (rename(work.c_str(), FileName.c_str()) != 0) fail(std::string("rename: ") + strerror(errno));
    // The work name no longer exists after the rename; clearing it keeps the handler from trying
    // to remove it.
    work.clear();
    // Makes the rename itself durable, as it is a change to the directory.
    fsync(dfd);
    // Cleared only once the file is in place, so a failed save keeps its changes for the next Save
    // or Flush. It must also come before the reload, which would otherwise replay them.
    pending_.clear();
    loaded_ = false;
    Load(true);
  } catch (...) {
    if (!work.empty()) unlink(work.c_str());
    // Closing the descriptor also releases the lock, here and at the normal end.
    close(dfd);
    throw;
  }
  close(dfd);
}

std::string TPrivateIniFile::ReadString(const std::string& Section, const std::string& Key,
                                        const std::string& Default) {
  Load();
  size_t header, end;
  FindSection(Trim(Section), header, end);
  if (header == std::string::npos) return Default;
  std::string_view name, value;
  for (size_t i = header + 1; i < end; ++i) {
    if (Classify(lines_[i], name, value) != Kind::Entry || !SameNoCase(name, Trim(Key))) continue;
    std::string v = Unquote(value);
    if (v.size() > kMaxValue) v.resize(kMaxValue);
    // The first entry of the name decides. When it is empty, or just a pair of quotes, the default
    // is given and later entries of that name are not tried.
    return v.empty() ? Default : v;
  }
  return Default;
}

void TPrivateIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  std::string_view s = Trim(Section), k = Trim(Key);
  // The names are checked before anything is loaded or noted, so a refused call leaves no pending
  // change. What is refused would read back differently: a key with '=' would split early, and one
  // starting with '[' or ';' would become a section or a comment.
  if (s.empty() || HasLineBreak(Section) || s.find(']') != std::string_view::npos)
    throw EIniFileException(FileName, "section name cannot be stored: \"" + Section + "\"");
  if (k.empty() || HasLineBreak(Key) || k.find('=') != std::string_view::npos || k.front() == '[' ||
      k.front() == ';')
    throw EIniFileException(FileName, "key name cannot be stored: \"" + Key + "\"");
  if (HasLineBreak(Value)) throw EIniFileException(FileName, "value holds a line break (key \"" + Key + "\")");
  Load();
  // The value is stored as given, but reading trims blanks at its ends and takes off a pair of
  // quotes around it.
  Change c{std::string(s), std::string(k), Value};
  pending_.push_back(c);
  // Puts the change into the lines now, so that reads inside a batch already see it.
  Put(c);
  if (batch_ == 0) Save();
}

bool TPrivateIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) {
  std::string v = ReadString(Section, Key, "");
  // An empty value counts as not stored; any text other than 0, no, false or off is true.
  if (v.empty()) return Default;
  return !IsFalseText(v);
}

void TPrivateIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  WriteString(Section, Key, Value ? "1" : "0");
}

void TPrivateIniFile::ReadSection(const std::string& Section, std::vector<std::string>& Strings) {
  Strings.clear();
  Load();
  size_t header, end;
  FindSection(Trim(Section), header, end);
  if (header == std::string::npos) return;
  std::string_view name, value;
  for (size_t i = header + 1; i < end; ++i) {
    if (Classify(lines_[i], name, value) != Kind::Entry) continue;
    bool seen = false;  // a repeated key reads as its first entry
    for (const auto& s : Strings) seen = seen || SameNoCase(s, name);
    if (!seen) Strings.emplace_back(name);
  }
}

void TPrivateIniFile::ReadSectionValues(const std::string& Section, std::vector<std::string>& Strings) {
  std::vector<std::string> keys;
  ReadSection(Section, keys);
  Strings.clear();
  for (const auto& k : keys) {
    std::string v = ReadString(Section, k, "");
    // Keys with an empty value are left out.
    if (!v.empty()) Strings.push_back(k + "=" + v);
  }
}

void TPrivateIniFile::ReadSections(std::vector<std::string>& Strings) {
  Strings.clear();
  Load();
  std::string_view name, value;
  for (const auto& l : lines_) {
    if (Classify(l, name, value) != Kind::Section) continue;
    bool seen = false;
    for (const auto& s : Strings) seen = seen || SameNoCase(s, name);
    if (!seen) Strings.emplace_back(name);
  }
}

void TPrivateIniFile::EraseSection(const std::string& Section) {
  std::string_view s = Trim(Section);
  // A blank name is ignored here, whereas WriteString raises an exception for one.
  if (s.empty()) return;
  Load();
  Change c{std::string(s), {}, {}, true};
  pending_.push_back(c);
  Put(c);
  if (batch_ == 0) Save();
}

void TPrivateIniFile::Flush() {
  if (!pending_.empty()) Save();
}

// Batches nest: only the outermost EndUpdate saves, and one without a BeginUpdate does nothing.
void TPrivateIniFile::BeginUpdate() { ++batch_; }

void TPrivateIniFile::EndUpdate() {
  if (batch_ > 0 && --batch_ == 0) Flush();
}

// ---- one-shot routines ------------------------------------------------------------

void IniReadString(const std::string& FileName, const std::string& Section, const std::string& Key,
                   std::string& Value, const std::string& Default) {
  // Set first, so that the caller gets the default even when a name is empty.
  Value = Default;
  if (FileName.empty() || Section.empty() || Key.empty()) return;
  TPrivateIniFile ini(FileName);
  Value = ini.ReadString(Section, Key, Default);
}

bool IniReadSectionList(const std::string& FileName, const std::string& Section, std::vector<std::string>& List) {
  if (FileName.empty() || Section.empty()) return false;
  TPrivateIniFile ini(FileName);
  ini.ReadSectionValues(Section, List);
  // False also when the section exists but none of its keys has a value.
  return !List.empty();
}

bool IniWriteSectionList(const std::string& FileName, const std::string& Section,
                         const std::vector<std::string>& List) {
  if (FileName.empty() || Section.empty()) return false;
  TPrivateIniFile ini(FileName);
  ini.BeginUpdate();
  for (const auto& line : List) ini.WriteString(Section, IniLineKey(line), IniLineValue(line));
  // A failed save leaves as an EIniFileException; false stands only for an empty file or section
  // name.
  ini.EndUpdate();
  return true;
}

bool IniReplaceSectionList(const std::string& FileName, const std::string& Section,
                           const std::vector<std::string>& List) {
  if (FileName.empty() || Section.empty()) return false;
  TPrivateIniFile ini(FileName);
  ini.BeginUpdate();
  // The erase and the new lines share one batch and so one rename: another reader finds the old
  // section or the new one, not an empty one in between.
  ini.EraseSection(Section);
  for (const auto& line : List) ini.WriteString(Section, IniLineKey(line), IniLineValue(line));
  ini.EndUpdate();
  return true;
}

std::string IniLineKey(std::string_view Line) {
  size_t eq = Line.find('=');
  return std::string(eq == std::string_view::npos ? Line : Line.substr(0, eq));
}

std::string IniLineValue(std::string_view Line) {
  size_t eq = Line.find('=');
  // Splits at the first '=', so the value may hold more of them: "a=b=c" gives "b=c".
  return eq == std::string_view::npos ? std::string() : std::string(Line.substr(eq + 1));
}

// A line without '=' has an empty value, which is no false text, so it counts as true.
bool IniLineIsTrue(std::string_view Line) { return !IsFalseText(IniLineValue(Line)); }

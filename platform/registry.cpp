/*
 * Keeps two registry hives as text files and answers key and value calls from an in-memory tree of
 * each. Resolve turns a handle into a hive number and a path of names, LoadHive gives the cached
 * tree or parses the file again when its FileId has changed, and Walk finds the key. Changes go
 * through Modify or RegBatch::Commit, which take the WriteLock before loading, so that they start
 * from the newest file; StoreHive then replaces the file whole. Handles hold names and no Key
 * pointers, because a reload destroys the old tree. Fail leaves the reason of a failure in
 * t_problem for RegProblemText.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "platform/errors.h"

namespace plat {

namespace {

// Both the parser and SplitPath refuse longer key names, so a name that SplitPath accepts can be
// read back from the file.
constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxValueNameLen = 16383;
// The two root values are numbers and not addresses; Resolve and RegCloseKey compare against them
// before they use a handle as a pointer.
constexpr uintptr_t kRootCurrentUser = 0x80000001u;
constexpr uintptr_t kRootLocalMachine = 0x80000002u;

// One text per thread, so that a failure in one thread does not replace the reason another thread
// is about to read.
thread_local std::string t_problem;

// Returns the code it is given, so that a failing path can record its reason and leave in one
// statement. Callers copy errno first, since building the text may change it.
uint32_t Fail(uint32_t code, std::string text) {
  t_problem = std::move(text);
  return code;
}

// Folds ASCII letters only, whatever the locale: "Run" and "RUN" both become "run", while bytes of
// 0x80 and above stay as they are and so must match exactly.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The hive file is read line by line, so a line break inside a name or text would split its entry.
// The loop takes unsigned char because a byte such as 0xc3 is negative where char is signed, and
// would then count as below 0x20.
bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The tree of one hive.

struct Value {
  std::string name;
  uint32_t type = REG_NONE;
  std::string data;  // REG_SZ without its terminating 0
};

// Children are owned through unique_ptr, so a Key* stays valid while siblings are added, and
// erasing a child frees what is below it. Values stand in the order they were first set; a Value*
// is good only until the vector next grows or loses an entry.
struct Key {
  std::string name;  // as first created
  std::vector<Value> values;
  std::map<std::string, std::unique_ptr<Key>> children;  // by folded name, so sorted

  Value* FindValue(std::string_view n) {
    std::string f = Fold(n);
    for (Value& v : values) {
      if (Fold(v.name) == f) return &v;
    }
    return nullptr;
  }
  Key* Child(std::string_view n) {
    auto it = children.find(Fold(n));
    return it == children.end() ? nullptr : it->second.get();
  }
  // Finds or creates. An existing child keeps its first spelling: adding "RUN" where "Run" exists
  // returns "Run" and sets created to false.
  Key* AddChild(std::string_view n, bool* created) {
    std::string f = Fold(n);
    auto it = children.find(f);
    if (it != children.end()) {
      if (created) *created = false;
      return it->second.get();
    }
    auto k = std::make_unique<Key>();
    k->name = std::string(n);
    Key* raw = k.get();
    children.emplace(std::move(f), std::move(k));
    if (created) *created = true;
    return raw;
  }
  // Overwrites in place, so a value keeps its position and first spelling; a name that comes twice
  // in a hive file ends up with the later data.
  void SetValue(std::string_view n, uint32_t type, std::string data) {
    if (Value* v = FindValue(n)) {
      v->type = type;
      v->data = std::move(data);
      return;
    }
    values.push_back(Value{std::string(n), type, std::move(data)});
  }
};

// ---------------------------------------------------------------------------
// Text form ("REGEDIT4").

const char* RootName(int hive) { return hive == 0 ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE"; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads the text in one pass: Parse picks a handler by a line's first character, and ParseSection
// sets the key that the following values go into. line_ and the views made from it point into the
// caller's text, which must outlive the parser. A failure can leave root partly filled, so
// LoadHive drops it.
class Parser {
 public:
  Parser(std::string_view text, int hive, std::string fileName)
      : text_(text), hive_(hive), file_(std::move(fileName)) {}

  // Fills `root`; false with `problem` set when the text is not a hive we can read.
  bool Parse(Key* root, std::string* problem) {
    root->name = RootName(hive_);
    bool header = false;
    Key* current = nullptr;
    while (NextLine()) {
      std::string_view line = TrimView(line_);
      if (!header) {
        // A UTF-8 byte order mark belongs at the start of a file, so it is removed on the first
        // line alone, before the header is compared.
        if (lineNo_ == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        if (line.empty()) continue;
        if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00") {
          return Error(problem, "not a registry file (the first line is not \"REGEDIT4\")");
        }
        header = true;
        continue;
      }
      // Comment lines do not enter the tree, so the next StoreHive writes the file without them.
      if (line.empty() || line.front() == ';') continue;
      if (line.front() == '[') {
        if (!ParseSection(line, root, &current, problem)) return false;
        continue;
      }
      if (line.front() == '"' || line.front() == '@') {
        if (!current) return Error(problem, "a value outside any key");
        if (!ParseValue(line, current, problem)) return false;
        continue;
      }
      return Error(problem, "cannot read \"" + Shorten(line) + "\"");
    }
    if (!header) return Error(problem, "empty file (no \"REGEDIT4\" line)");
    return true;
  }

 private:
  // Takes LF and CRLF endings, and a last line without either. lineNo_ counts from 1 for Error,
  // and includes the lines that a continued byte list uses up.
  bool NextLine() {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line_ = text_.substr(pos_, end - pos_);
    if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
    pos_ = end + 1;
    ++lineNo_;
    return true;
  }

  // For messages only: at most 40 bytes of the line, with control characters below 0x20 replaced.
  static std::string Shorten(std::string_view s) {
    std::string out(s.substr(0, 40));
    for (char& c : out) {
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    if (s.size() > 40) out += "...";
    return out;
  }

  bool Error(std::string* problem, const std::string& what) {
    *problem = file_ + " line " + std::to_string(lineNo_) + ": " + what;
    return false;
  }

  // Creates the missing keys on the way, so a sub-key may come before its parent, and a section
  // that comes twice adds to the same key. "[HKEY_CURRENT_USER\Soft\App]" splits into the root
  // name, "Soft" and "App"; the loop starts at 1 because root already stands for the first.
  bool ParseSection(std::string_view line, Key* root, Key** current, std::string* problem) {
    // A lone "[" fails here, so at least two characters are left when both brackets are cut off
    // below.
    if (line.back() != ']') return Error(problem, "a key line without its closing \"]\"");
    std::string_view path = line.substr(1, line.size() - 2);
    if (!path.empty() && path.front() == '-') {
      return Error(problem, "a key deletion (\"[-...]\") has no place in a stored hive");
    }
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t sep = path.find('\\', start);
      parts.push_back(path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
    if (Fold(parts[0]) != Fold(RootName(hive_))) {
      return Error(problem, "the key \"" + Shorten(path) + "\" is not under " + RootName(hive_));
    }
    Key* k = root;
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].empty() || parts[i].size() > kMaxKeyNameLen) {
        return Error(problem, "the key \"" + Shorten(path) + "\" has an empty or overlong name");
      }
      k = k->AddChild(parts[i], nullptr);
    }
    *current = k;
    return true;
  }

  // A quoted text with the escapes \\ and \". `s` starts at the opening quote; on
  // success it is left after the closing quote.
  bool ParseQuoted(std::string_view* s, std::string* out, std::string* problem) {
    out->clear();
    // Skips the opening quote. In "a\"b" the backslash makes the loop take the next character as
    // it is, so that quote does not end the text and the result is a"b.
    size_t i = 1;
    for (; i < s->size(); ++i) {
      char c = (*s)[i];
      if (c == '"') {
        s->remove_prefix(i + 1);
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= s->size() || ((*s)[i + 1] != '\\' && (*s)[i + 1] != '"')) {
          return Error(problem, "a \"\\\" that is not followed by \"\\\" or '\"'");
        }
        ++i;
        c = (*s)[i];
      }
      out->push_back(c);
    }
    return Error(problem, "a text without its closing '\"'");
  }

  // Reads two-digit bytes with commas between them: "01, ff" gives 0x01 and 0xff. An empty list
  // gives empty data, but a comma at the end leaves an empty item, which is refused.
  bool ParseHexList(std::string_view s, std::string* out, std::string* problem) {
    out->clear();
    s = TrimView(s);
    if (s.empty()) return true;
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      std::string_view item =
          TrimView(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) {
        return Error(problem, "\"" + Shorten(item) + "\" is not a byte in hexadecimal");
      }
      out->push_back(static_cast<char>(HexDigit(item[0]) * 16 + HexDigit(item[1])));
      if (comma == std::string_view::npos) return true;
      start = comma + 1;
    }
  }

  // Splits a line into name, "=" and data, where the form of the data picks the type. "@" leaves
  // the name empty, which is how the tree holds a key's default value. The key is touched only
  // after the whole value has been read without error.
  bool ParseValue(std::string_view line, Key* key, std::string* problem) {
    std::string name;
    std::string_view rest = line;
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else if (!ParseQuoted(&rest, &name, problem)) {
      return false;
    }
    rest = TrimView(rest);
    if (rest.empty() || rest.front() != '=') return Error(problem, "a value name without \"=\"");
    rest = TrimView(rest.substr(1));
    if (rest.empty()) return Error(problem, "a value without data");
    if (rest.front() == '"') {
      std::string text;
      if (!ParseQuoted(&rest, &text, problem)) return false;
      if (!TrimView(rest).empty()) return Error(problem, "text after the closing '\"' of a value");
      key->SetValue(name, REG_SZ, std::move(text));
      return true;
    }
    if (rest == "-") return Error(problem, "a value deletion (\"=-\") has no place in a stored hive");
    if (rest.substr(0, 6) == "dword:") {
      std::string_view digits = TrimView(rest.substr(6));
      // Eight hexadecimal digits are 32 bits, so this limit keeps v from overflowing.
      if (digits.empty() || digits.size() > 8) return Error(problem, "a dword that is not 1 to 8 hexadecimal digits");
      uint32_t v = 0;
      for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) return Error(problem, "a dword that is not 1 to 8 hexadecimal digits");
        v = v * 16 + static_cast<uint32_t>(d);
      }
      std::string data(4, '\0');
      // Lowest byte first, whatever the machine's own order: "dword:1f" becomes the bytes 1f 00 00
      // 00.
      for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((v >> (8 * i)) & 0xff);
      key->SetValue(name, REG_DWORD, std::move(data));
      return true;
    }
    if (rest.substr(0, 3) == "hex") {
      uint32_t type = REG_BINARY;
      rest.remove_prefix(3);
      if (!rest.empty() && rest.front() == '(') {
        size_t close = rest.find(')');
        // close is the number of digits plus one: 1 means "()", and more than 9 means over eight
        // digits, too many for 32 bits.
        if (close == std::string_view::npos || close == 1 || close > 9) {
          return Error(problem, "a value type \"hex(...)\" that is not a hexadecimal number");
        }
        type = 0;
        for (char c : rest.substr(1, close - 1)) {
          int d = HexDigit(c);
          if (d < 0) return Error(problem, "a value type \"hex(...)\" that is not a hexadecimal number");
          type = type * 16 + static_cast<uint32_t>(d);
        }
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest.front() != ':') return Error(problem, "\"hex\" without \":\"");
      rest.remove_prefix(1);
      // Long byte lists go on over lines that end in "\".
      std::string joined(rest);
      // Each turn drops the final "\" and appends the next line without its indent, so "01,\"
      // followed by "  02" becomes "01,02". A copy is needed because the joined pieces are no
      // single stretch of text_.
      while (!joined.empty() && TrimView(joined).back() == '\\') {
        joined = std::string(TrimView(joined));
        joined.pop_back();
        if (!NextLine()) return Error(problem, "a byte list that goes on past the end of the file");
        joined += TrimView(line_);
      }
      std::string bytes;
      if (!ParseHexList(joined, &bytes, problem)) return false;
      // A string in hex form carries its terminating 0, which Value::data does not hold; WriteKey
      // adds it again.
      if (type == REG_SZ) {
        size_t nul = bytes.find('\0');
        if (nul != std::string::npos) bytes.resize(nul);
      }
      key->SetValue(name, type, std::move(bytes));
      return true;
    }
    return Error(problem, "value data that is neither a text, \"dword:\" nor \"hex:\"");
  }

  std::string_view text_;
  int hive_;
  std::string file_;
  size_t pos_ = 0;
  size_t lineNo_ = 0;
  std::string_view line_;
};

// The reverse of ParseQuoted: C:\a is written as "C:\\a", quotes included.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Breaks a long list with "\" and a two-space indent, the form ParseValue joins again. A break
// comes only after a comma, once col has passed 76: a continued line starts at 2 and each byte
// takes 3 columns, so it breaks after 25 bytes at 77. prefixLen is the length of what already
// stands on the first line.
void AppendHex(std::string* out, size_t prefixLen, const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  size_t col = prefixLen;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 15]);
    col += 2;
    if (i + 1 < bytes.size()) {
      out->push_back(',');
      ++col;
      if (col > 76) {
        out->append("\\\n  ");
        col = 2;
      }
    }
  }
}

// Writes a key before its children, and a section even for a key without values, so that an empty
// key survives the next load. Children come in the order of their folded names but with their
// first spelling.
void WriteKey(const Key& key, const std::string& path, std::string* out) {
  out->append("\n[").append(path).append("]\n");
  for (const Value& v : key.values) {
    std::string line = v.name.empty() ? "@" : Quote(v.name);
    line.push_back('=');
    // A text with control characters cannot stand in quotes on one line, so it takes the hex form
    // below: "a", a line feed and "b" become hex(1):61,0a,62,00.
    if (v.type == REG_SZ && !HasControlChar(v.data)) {
      // A REG_DWORD of another length, which a hex list in the file can bring in, also goes to the
      // hex form, so that its bytes are kept.
      line += Quote(v.data);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      uint32_t x = 0;
      for (int i = 3; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(v.data[i]);
      char buf[16];
      snprintf(buf, sizeof buf, "dword:%08x", x);
      line += buf;
    } else {
      std::string bytes = v.data;
      if (v.type == REG_BINARY) {
        line += "hex:";
      } else {
        char buf[24];
        snprintf(buf, sizeof buf, "hex(%x):", v.type);
        line += buf;
        if (v.type == REG_SZ) bytes.push_back('\0');
      }
      AppendHex(&line, line.size(), bytes);
    }
    out->append(line).push_back('\n');
  }
  for (const auto& [folded, child] : key.children) {
    WriteKey(*child, path + "\\" + child->name, out);
  }
}

std::string Serialize(const Key& root) {
  std::string out = "REGEDIT4\n";
  WriteKey(root, root.name, &out);
  return out;
}

// ---------------------------------------------------------------------------
// Files, cache, handles.

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
  FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  // One count of nanoseconds, so that two writes within the same second can still be told apart.
  id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// A parsed file has id and root; a file that could not be parsed has id and problem, which saves
// parsing it again until it changes; a file that does not exist has root alone, an empty tree. An
// entry with none of them makes LoadHive start afresh.
struct CachedHive {
  std::optional<FileId> id;  // nullopt: the file did not exist
  std::unique_ptr<Key> root;
  std::string problem;  // set when the file could not be parsed
};

std::mutex g_mu;
// The path includes the directory, so another KZ_REGISTRY_DIR gets entries of its own. A reload or
// Forget frees the tree, so a Key* from it must not be kept past either.
std::map<std::string, CachedHive> g_cache;  // by file path
// The handles given out and not yet closed. Resolve looks here before it reads through a handle,
// so a pointer that is not in the set is refused and not followed.
std::unordered_set<HKEY> g_handles;

}  // namespace

// Because the key is named by its path, a handle outlives a reload of the tree. Once the key is
// deleted, calls on the handle answer ERROR_KEY_DELETED; they work again if a key with the same
// path is created.
struct RegKeyHandle {
  int hive = 0;                    // 0 current user, 1 local machine
  std::vector<std::string> path;   // key names below the root
};

namespace {

std::string HiveFileName(int hive) { return std::string(RootName(hive)) + ".reg"; }

// Makes sure the registry directory exists (mode 0700 for what we create).
uint32_t MakeDirs(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  // For "/a/b/" this tries "/a", "/a/b" and "/a/b/". A directory that is already there answers
  // EEXIST, which is no error here.
  while (pos < dir.size()) {
    size_t next = dir.find('/', pos + 1);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next;
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      return Fail(WinErrorFromErrno(e), "cannot create the registry directory " + partial + ": " + strerror(e));
    }
  }
  struct stat st;
  // EEXIST is also the answer when a plain file has that name, so the end result is checked.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(ERROR_PATH_NOT_FOUND, "the registry directory " + dir + " is not a directory");
  }
  return ERROR_SUCCESS;
}

// Reads to the end of the file and goes on after an interrupted call. On failure errno is the one
// from read, which LoadHive puts into its message.
bool ReadAll(int fd, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// The current tree of a hive (from the cache when the file has not changed).
// Called with g_mu held.
uint32_t LoadHive(int hive, Key** root) {
  std::string path = RegistryDir() + HiveFileName(hive);
  // The first call for a path makes an empty entry here, which the conditions below take as not
  // loaded.
  CachedHive& c = g_cache[path];
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) return Fail(WinErrorFromErrno(e), "cannot read " + path + ": " + strerror(e));
    // A missing file counts as an empty hive. The tree is replaced only if the entry came from a
    // file or holds no tree; otherwise the empty tree is used again.
    if (c.id || !c.root) {
      c.id.reset();
      c.problem.clear();
      c.root = std::make_unique<Key>();
      c.root->name = RootName(hive);
    }
  } else if (!c.id || !(*c.id == IdOf(st)) || (!c.root && c.problem.empty())) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // Empties the entry, so that the next call tries the file again and does not answer from the
      // old tree.
      c = CachedHive{};
      return Fail(WinErrorFromErrno(e), "cannot open " + path + ": " + strerror(e));
    }
    std::string text;
    // fstat fills st anew from the opened file, because a writer may rename another one into place
    // after the stat above. The id stored below thus belongs to the file that was read.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, &text);
    int e = errno;
    close(fd);
    if (!ok) {
      c = CachedHive{};
      return Fail(ERROR_CANTREAD, "cannot read " + path + (e ? std::string(": ") + strerror(e) : ""));
    }
    c.id = IdOf(st);
    c.root = std::make_unique<Key>();
    c.problem.clear();
    // After a parse error the id stays and the tree goes, so calls answer ERROR_BADDB without
    // another read until the file changes.
    if (!Parser(text, hive, path).Parse(c.root.get(), &c.problem)) c.root.reset();
  }
  if (!c.root) return Fail(ERROR_BADDB, c.problem);
  *root = c.root.get();
  return ERROR_SUCCESS;
}

// Frees the cached tree, so pointers into it are dead afterwards; the next LoadHive starts from
// the file.
void Forget(int hive) { g_cache.erase(RegistryDir() + HiveFileName(hive)); }

// Writes the hive whole: work file beside it, fsync, rename, fsync of the directory.
uint32_t StoreHive(int hive, const Key& root) {
  std::string dir = RegistryDir();
  std::string path = dir + HiveFileName(hive);
  std::string text = Serialize(root);
  // The work file is in the same directory because rename replaces a file in one step only within
  // one file system. Readers take no lock and rely on finding either the old hive or the new one.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    int e = errno;
    Forget(hive);  // the cached tree holds the change the file does not
    return Fail(WinErrorFromErrno(e), "cannot create a work file beside " + path + ": " + strerror(e));
  }
  size_t done = 0;
  int e = 0;
  // write may take fewer bytes than asked for, so the loop goes on from done.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the name points to it, or a crash could leave a partial
  // hive under the real name. fsync and rename run only while e is 0, close runs in either case to
  // free the descriptor, and the first error is the one reported.
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    unlink(tmp.c_str());
    Forget(hive);
    return Fail(WinErrorFromErrno(e), "cannot write " + path + ": " + strerror(e));
  }
  // Makes the rename itself last through a crash. A failure here is not reported, as the new file
  // is already in place.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  struct stat st;
  CachedHive& c = g_cache[path];
  // The cached tree is the one just written, so it takes the new file's identity and need not be
  // parsed again. If stat fails the entry is emptied, which also destroys the tree that root
  // refers to.
  if (stat(path.c_str(), &st) == 0) {
    c.id = IdOf(st);
  } else {
    c.id.reset();
    c.root.reset();
  }
  return ERROR_SUCCESS;
}

// Holds the hive's writer lock (an open-file-description lock on "<hive>.lock").
class WriteLock {
 public:
  // Waits for as long as another holder keeps the lock. The lock has a file of its own because
  // StoreHive replaces the hive file, and a lock on the replaced one would not stop a writer that
  // opens the new one. Call it once per object, since a second call would lose the first
  // descriptor.
  uint32_t Take(int hive) {
    std::string dir = RegistryDir();
    if (uint32_t rc = MakeDirs(dir)) return rc;
    std::string path = dir + RootName(hive) + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      int e = errno;
      return Fail(WinErrorFromErrno(e), "cannot open the lock file " + path + ": " + strerror(e));
    }
    // The braces set the rest to 0: start and length 0 cover the whole file, and the F_OFD
    // commands require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return Fail(WinErrorFromErrno(e), "cannot lock " + path + ": " + strerror(e));
    }
    return ERROR_SUCCESS;
  }
  ~WriteLock() {
    if (fd_ >= 0) close(fd_);  // closing the description releases its lock
  }

 private:
  int fd_ = -1;
};

// A handle's hive and path; 6 for a handle that is not open.
uint32_t Resolve(HKEY h, int* hive, std::vector<std::string>* path) {
  // The root values are tested first because they are not in g_handles. Their path stays empty,
  // which Walk takes as the root key itself.
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  path->clear();
  if (v == kRootCurrentUser) {
    *hive = 0;
    return ERROR_SUCCESS;
  }
  if (v == kRootLocalMachine) {
    *hive = 1;
    return ERROR_SUCCESS;
  }
  if (!h || !g_handles.count(h)) return Fail(ERROR_INVALID_HANDLE, "not an open registry key");
  *hive = h->hive;
  *path = h->path;
  return ERROR_SUCCESS;
}

// Splits "a\b\c" into names; a trailing "\" is allowed.
uint32_t SplitPath(const std::string& subKey, std::vector<std::string>* parts) {
  // "a\b\" gives "a" and "b", while a leading or doubled "\" gives an empty name and
  // ERROR_BAD_PATHNAME. An empty subKey gives no names, which RegOpenKey and RegCreateKey take as
  // the parent key itself.
  parts->clear();
  if (subKey.empty()) return ERROR_SUCCESS;
  size_t start = 0;
  while (start < subKey.size()) {
    size_t sep = subKey.find('\\', start);
    if (sep == std::string::npos) sep = subKey.size();
    std::string name = subKey.substr(start, sep - start);
    if (name.empty()) return Fail(ERROR_BAD_PATHNAME, "the key path \"" + subKey + "\" has an empty name in it");
    if (name.size() > kMaxKeyNameLen || HasControlChar(name)) {
      return Fail(ERROR_INVALID_PARAMETER, "the key name \"" + name + "\" is too long or holds a control character");
    }
    parts->push_back(std::move(name));
    start = sep + 1;
  }
  return ERROR_SUCCESS;
}

// Looks up one name per level, without regard to ASCII case, and gives nullptr at the first one
// that is missing.
Key* Walk(Key* root, const std::vector<std::string>& path) {
  Key* k = root;
  for (const std::string& n : path) {
    k = k->Child(n);
    if (!k) return nullptr;
  }
  return k;
}

std::string PathText(int hive, const std::vector<std::string>& path) {
  std::string s = RootName(hive);
  for (const std::string& n : path) s += "\\" + n;
  return s;
}

// The key a handle names, for reading. Called with g_mu held.
uint32_t KeyForRead(HKEY h, Key** key, int* hiveOut = nullptr, std::vector<std::string>* pathOut = nullptr) {
  // Reading takes no WriteLock: StoreHive puts a finished file in place by rename, so there is no
  // need to wait for a writer.
  int hive;
  std::vector<std::string> path;
  if (uint32_t rc = Resolve(h, &hive, &path)) return rc;
  Key* root;
  if (uint32_t rc = LoadHive(hive, &root)) return rc;
  *key = Walk(root, path);
  if (!*key) return Fail(ERROR_KEY_DELETED, "the key " + PathText(hive, path) + " has been deleted");
  if (hiveOut) *hiveOut = hive;
  if (pathOut) *pathOut = std::move(path);
  return ERROR_SUCCESS;
}

// Runs `change` on the key a handle names under the hive's writer lock and stores the
// hive when `change` answers ERROR_SUCCESS and says it changed something.
template <typename F>
uint32_t Modify(HKEY h, F change) {
  int hive;
  std::vector<std::string> path;
  if (uint32_t rc = Resolve(h, &hive, &path)) return rc;
  // Taken before LoadHive, so that a change stored by another process is loaded first and not
  // overwritten. The object lives until the function returns, so the lock covers StoreHive too.
  WriteLock lock;
  if (uint32_t rc = lock.Take(hive)) return rc;
  Key* root;
  if (uint32_t rc = LoadHive(hive, &root)) return rc;
  Key* key = Walk(root, path);
  if (!key) return Fail(ERROR_KEY_DELETED, "the key " + PathText(hive, path) + " has been deleted");
  bool changed = false;
  // change works on the cached tree itself. After an error nothing is stored, so change must fail
  // before it alters the tree, or the cache would differ from the file. Leaving changed false
  // saves writing the whole hive.
  uint32_t rc = change(key, hive, path, &changed);
  if (rc != ERROR_SUCCESS || !changed) return rc;
  return StoreHive(hive, *root);
}

// The caller owns the handle and gives it back through RegCloseKey, which takes it out of
// g_handles and frees it.
HKEY NewHandle(int hive, std::vector<std::string> path) {
  auto* h = new RegKeyHandle{hive, std::move(path)};
  g_handles.insert(h);
  return h;
}

// An empty name passes, as it stands for the default value.
uint32_t CheckValueName(const std::string& name) {
  if (name.size() > kMaxValueNameLen || HasControlChar(name)) {
    return Fail(ERROR_INVALID_PARAMETER, "the value name \"" + name + "\" is too long or holds a control character");
  }
  return ERROR_SUCCESS;
}

uint32_t SetValue(HKEY key, const std::string& name, uint32_t type, std::string data) {
  if (uint32_t rc = CheckValueName(name)) return rc;
  return Modify(key, [&](Key* k, int, const std::vector<std::string>&, bool* changed) {
    Value* v = k->FindValue(name);
    // Setting what is already there leaves changed false, so the file is not written again.
    if (v && v->type == type && v->data == data) return uint32_t(ERROR_SUCCESS);
    k->SetValue(name, type, std::move(data));
    *changed = true;
    return uint32_t(ERROR_SUCCESS);
  });
}

}  // namespace

// Reads the environment at each call, so a change takes effect at once. A variable set to an empty
// text counts as unset, and without HOME the user's entry in the password database gives the home
// directory. The result ends in "/", because callers append file names directly.
std::string RegistryDir() {
  std::string dir;
  const char* env = getenv("KZ_REGISTRY_DIR");
  if (env && *env) {
    dir = env;
  } else {
    const char* home = getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
      struct passwd pw;
      struct passwd* res = nullptr;
      char buf[4096];
      if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) h = res->pw_dir;
    }
    dir = h + "/.config/kz/registry";
  }
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

// Answers for the two root values only; another handle, even an open one, gives an empty string.
std::string RegHiveFile(HKEY root) {
  uintptr_t v = reinterpret_cast<uintptr_t>(root);
  if (v == kRootCurrentUser) return RegistryDir() + HiveFileName(0);
  if (v == kRootLocalMachine) return RegistryDir() + HiveFileName(1);
  return {};
}

std::string RegProblemText() { return t_problem; }

// Goes down one name at a time, so that the message can name the first key that is missing. The
// new handle takes the stored spelling of each name. An empty subKey gives a new handle to the
// parent's own key, which needs its own RegCloseKey.
uint32_t RegOpenKey(HKEY parent, const std::string& subKey, HKEY* result) {
  t_problem.clear();
  if (!result) return Fail(ERROR_INVALID_PARAMETER, "no place for the key handle");
  *result = nullptr;
  std::vector<std::string> parts;
  if (uint32_t rc = SplitPath(subKey, &parts)) return rc;
  std::lock_guard<std::mutex> g(g_mu);
  Key* key;
  int hive;
  std::vector<std::string> path;
  if (uint32_t rc = KeyForRead(parent, &key, &hive, &path)) return rc;
  for (const std::string& n : parts) {
    key = key->Child(n);
    if (!key) {
      return Fail(ERROR_FILE_NOT_FOUND, "the key " + PathText(hive, path) + "\\" + n + " does not exist");
    }
    path.push_back(key->name);
  }
  *result = NewHandle(hive, std::move(path));
  return ERROR_SUCCESS;
}

// Creates the missing levels of subKey inside one Modify, so that several new keys cost one write
// of the file. When that fails no handle is made and result stays nullptr.
uint32_t RegCreateKey(HKEY parent, const std::string& subKey, HKEY* result, bool* created) {
  t_problem.clear();
  if (!result) return Fail(ERROR_INVALID_PARAMETER, "no place for the key handle");
  *result = nullptr;
  if (created) *created = false;
  std::vector<std::string> parts;
  if (uint32_t rc = SplitPath(subKey, &parts)) return rc;
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<std::string> full;
  int hiveOut = 0;
  bool lastNew = false;
  uint32_t rc = Modify(parent, [&](Key* k, int hive, const std::vector<std::string>& path, bool* changed) {
    hiveOut = hive;
    full = path;
    for (const std::string& n : parts) {
      bool isNew = false;
      k = k->AddChild(n, &isNew);
      if (isNew) *changed = true;
      // The answer for the last name is the one that counts: with "a" present and "a\b" not,
      // creating "a\b" reports true and creating "a" reports false.
      lastNew = isNew;
      full.push_back(k->name);
    }
    return uint32_t(ERROR_SUCCESS);
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (created) *created = lastNew;
  *result = NewHandle(hiveOut, std::move(full));
  return ERROR_SUCCESS;
}

// Closing a root value does nothing, as it is no object. The erase comes before the delete because
// its count tells whether the handle was open; a handle not in the set gives ERROR_INVALID_HANDLE.
uint32_t RegCloseKey(HKEY key) {
  t_problem.clear();
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  if (v == kRootCurrentUser || v == kRootLocalMachine) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> g(g_mu);
  if (!key || !g_handles.erase(key)) return Fail(ERROR_INVALID_HANDLE, "not an open registry key");
  delete key;
  return ERROR_SUCCESS;
}

// Walks to the parent of the last name and removes that child. With tree false, a key that has
// sub-keys is refused. The checks come before the erase, so a refused call leaves the tree as it
// was, and an empty subKey is refused, so a root cannot be deleted.
static uint32_t DeleteKeyImpl(HKEY parent, const std::string& subKey, bool tree) {
  t_problem.clear();
  std::vector<std::string> parts;
  if (uint32_t rc = SplitPath(subKey, &parts)) return rc;
  if (parts.empty()) return Fail(ERROR_INVALID_PARAMETER, "no key named to delete");
  std::lock_guard<std::mutex> g(g_mu);
  return Modify(parent, [&](Key* k, int hive, const std::vector<std::string>& path, bool* changed) {
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      k = k->Child(parts[i]);
      if (!k) return Fail(ERROR_FILE_NOT_FOUND, "the key " + PathText(hive, path) + "\\" + subKey + " does not exist");
    }
    auto it = k->children.find(Fold(parts.back()));
    if (it == k->children.end()) {
      return Fail(ERROR_FILE_NOT_FOUND, "the key " + PathText(hive, path) + "\\" + subKey + " does not exist");
    }
    if (!tree && !it->second->children.empty()) {
      return Fail(ERROR_ACCESS_DENIED, "the key " + PathText(hive, path) + "\\" + subKey + " has sub-keys");
    }
    // Frees the key with its values and sub-keys. Handles to them stay in g_handles and must still
    // be closed.
    k->children.erase(it);
    *changed = true;
    return uint32_t(ERROR_SUCCESS);
  });
}

uint32_t RegDeleteKey(HKEY parent, const std::string& subKey) { return DeleteKeyImpl(parent, subKey, false); }
uint32_t RegDeleteTree(HKEY parent, const std::string& subKey) { return DeleteKeyImpl(parent, subKey, true); }

// Gives the data as the tree holds it, so a REG_SZ comes without a terminating 0. type and data
// may be null, and neither is written on failure.
uint32_t RegGetValue(HKEY key, const std::string& name, uint32_t* type, std::string* data) {
  t_problem.clear();
  std::lock_guard<std::mutex> g(g_mu);
  Key* k;
  int hive;
  if (uint32_t rc = KeyForRead(key, &k, &hive)) return rc;
  const Value* v = k->FindValue(name);
  if (!v) return Fail(ERROR_FILE_NOT_FOUND, "no value \"" + name + "\" under " + RootName(hive) + "\\...");
  if (type) *type = v->type;
  if (data) *data = v->data;
  return ERROR_SUCCESS;
}

// Copies into the caller's buffer and counts the terminating 0 of a REG_SZ, so "abc" needs 4
// bytes. With data null only the type and the size are given. If the buffer is too small, size
// receives the need and the buffer is left alone, so the caller can enlarge it and call again.
uint32_t RegQueryValueEx(HKEY key, const std::string& name, uint32_t* type, uint8_t* data, uint32_t* size) {
  if (data && !size) return Fail(ERROR_INVALID_PARAMETER, "a buffer without its size");
  uint32_t t;
  std::string bytes;
  if (uint32_t rc = RegGetValue(key, name, &t, &bytes)) return rc;
  if (t == REG_SZ) bytes.push_back('\0');
  if (type) *type = t;
  if (!size) return ERROR_SUCCESS;
  uint32_t need = static_cast<uint32_t>(bytes.size());
  if (data && *size < need) {
    *size = need;
    return Fail(ERROR_MORE_DATA, "the buffer for \"" + name + "\" is too small");
  }
  if (data) memcpy(data, bytes.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

uint32_t RegSetValueEx(HKEY key, const std::string& name, uint32_t type, const uint8_t* data, uint32_t size) {
  t_problem.clear();
  if (!data && size) return Fail(ERROR_INVALID_PARAMETER, "no data for the value \"" + name + "\"");
  std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  // A REG_SZ ends at its first 0 byte, so size may count the terminator or not: 3 or 4 bytes of
  // "abc" store the same value.
  if (type == REG_SZ) {
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
  } else if (type == REG_DWORD && size != 4) {
    return Fail(ERROR_INVALID_PARAMETER, "a REG_DWORD value must be 4 bytes");
  }
  return SetValue(key, name, type, std::move(bytes));
}

uint32_t RegDeleteValue(HKEY key, const std::string& name) {
  t_problem.clear();
  std::lock_guard<std::mutex> g(g_mu);
  return Modify(key, [&](Key* k, int hive, const std::vector<std::string>& path, bool* changed) {
    std::string f = Fold(name);
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
      if (Fold(it->name) == f) {
        // The erase ends the use of the iterator, so the function must return here and not go on
        // with the loop.
        k->values.erase(it);
        *changed = true;
        return uint32_t(ERROR_SUCCESS);
      }
    }
    return Fail(ERROR_FILE_NOT_FOUND, "no value \"" + name + "\" under " + PathText(hive, path));
  });
}

// Adds a type check to RegGetValue. A request for REG_SZ also takes a REG_EXPAND_SZ, whose bytes
// come back as stored. On a wrong type data is cleared, so it must not be null.
static uint32_t GetTyped(HKEY key, const std::string& name, uint32_t want, std::string* data) {
  uint32_t type;
  if (uint32_t rc = RegGetValue(key, name, &type, data)) return rc;
  if (type != want && !(want == REG_SZ && type == REG_EXPAND_SZ)) {
    data->clear();
    return Fail(ERROR_INVALID_DATA, "the value \"" + name + "\" has type " + std::to_string(type) +
                                        ", not " + std::to_string(want));
  }
  return ERROR_SUCCESS;
}

uint32_t RegGetString(HKEY key, const std::string& name, std::string* text) {
  return GetTyped(key, name, REG_SZ, text);
}

uint32_t RegGetDword(HKEY key, const std::string& name, uint32_t* value) {
  std::string d;
  if (uint32_t rc = GetTyped(key, name, REG_DWORD, &d)) return rc;
  // A hex list in the file can give a REG_DWORD another length, so the size is checked before four
  // bytes are read.
  if (d.size() != 4) return Fail(ERROR_INVALID_DATA, "the REG_DWORD value \"" + name + "\" is not 4 bytes");
  *value = 0;
  for (int i = 3; i >= 0; --i) *value = (*value << 8) | static_cast<unsigned char>(d[i]);
  return ERROR_SUCCESS;
}

uint32_t RegGetBinary(HKEY key, const std::string& name, std::string* bytes) {
  return GetTyped(key, name, REG_BINARY, bytes);
}

uint32_t RegSetString(HKEY key, const std::string& name, const std::string& text) {
  return RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<uint32_t>(text.size()));
}

uint32_t RegSetDword(HKEY key, const std::string& name, uint32_t value) {
  // Lowest byte first, the order RegGetDword and WriteKey expect: 0x01020304 is stored as 04 03 02
  // 01.
  uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return RegSetValueEx(key, name, REG_DWORD, b, 4);
}

uint32_t RegSetBinary(HKEY key, const std::string& name, const std::string& bytes) {
  t_problem.clear();
  return SetValue(key, name, REG_BINARY, bytes);
}

uint32_t RegSubKeyNames(HKEY key, std::vector<std::string>* names) {
  t_problem.clear();
  names->clear();
  std::lock_guard<std::mutex> g(g_mu);
  Key* k;
  if (uint32_t rc = KeyForRead(key, &k)) return rc;
  // The map is sorted by folded name, so the names come in that order, with their first spelling.
  for (const auto& [folded, child] : k->children) names->push_back(child->name);
  return ERROR_SUCCESS;
}

uint32_t RegValueNames(HKEY key, std::vector<std::string>* names) {
  t_problem.clear();
  names->clear();
  std::lock_guard<std::mutex> g(g_mu);
  Key* k;
  if (uint32_t rc = KeyForRead(key, &k)) return rc;
  // Values come in the order they were first set, which the file keeps; a default value shows up
  // as an empty name.
  for (const Value& v : k->values) names->push_back(v.name);
  return ERROR_SUCCESS;
}

// Builds the whole list at each call, so an index fits only the keys of that moment. After
// deleting key 0, the former key 1 is key 0; a caller that deletes as it goes should take the
// names from RegSubKeyNames first.
uint32_t RegEnumKey(HKEY key, uint32_t index, std::string* name) {
  std::vector<std::string> names;
  if (uint32_t rc = RegSubKeyNames(key, &names)) return rc;
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  *name = names[index];
  return ERROR_SUCCESS;
}

uint32_t RegEnumValue(HKEY key, uint32_t index, std::string* name, uint32_t* type) {
  t_problem.clear();
  std::lock_guard<std::mutex> g(g_mu);
  Key* k;
  if (uint32_t rc = KeyForRead(key, &k)) return rc;
  // The normal end of a walk, so it leaves no problem text.
  if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  *name = k->values[index].name;
  if (type) *type = k->values[index].type;
  return ERROR_SUCCESS;
}

// The Set methods only queue. Handles and names are checked in Commit, so parent must still be
// open then.
void RegBatch::SetString(HKEY parent, const std::string& subKey, const std::string& name, const std::string& text) {
  // As RegSetValueEx takes REG_SZ: up to the first 0 byte.
  ops_.push_back({parent, subKey, name, REG_SZ, text.substr(0, text.find('\0'))});
}

void RegBatch::SetDword(HKEY parent, const std::string& subKey, const std::string& name, uint32_t value) {
  const char b[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
  ops_.push_back({parent, subKey, name, REG_DWORD, std::string(b, 4)});
}

void RegBatch::SetBinary(HKEY parent, const std::string& subKey, const std::string& name, const std::string& bytes) {
  ops_.push_back({parent, subKey, name, REG_BINARY, bytes});
}

// Sorts the queued ops by hive, so that each hive in use is locked, loaded and written at most
// once: ten values under one root cost one write. A failing op does not stop the others, and the
// first failure met is returned. The batch is not all or nothing: changes that worked are stored
// even when the answer is an error.
uint32_t RegBatch::Commit() {
  t_problem.clear();
  std::vector<Op> ops;
  // Empties the queue at the start, so a failed Commit is not repeated by the next one.
  ops.swap(ops_);
  uint32_t first = ERROR_SUCCESS;
  std::string firstText;
  // Must run right after the failing call, before another one replaces t_problem.
  auto failed = [&](uint32_t rc, const Op& op) {
    if (first != ERROR_SUCCESS) return;
    first = rc;
    firstText = "\"" + op.SubKey + "\\" + op.Name + "\": " + t_problem;
  };
  std::lock_guard<std::mutex> g(g_mu);
  // Each op's place, resolved while the handles are known; then hive by hive.
  struct Placed {
    // Points into ops, which is not changed after this, so the pointer stays valid.
    const Op* op;
    std::vector<std::string> key, parts;  // the handle's key, and the path below it
  };
  std::vector<Placed> byHive[2];
  for (const Op& op : ops) {
    int hive = 0;
    std::vector<std::string> path, parts;
    uint32_t rc = Resolve(op.Parent, &hive, &path);
    if (rc == ERROR_SUCCESS) rc = SplitPath(op.SubKey, &parts);
    if (rc == ERROR_SUCCESS) rc = CheckValueName(op.Name);
    if (rc != ERROR_SUCCESS) {
      failed(rc, op);
      continue;
    }
    byHive[hive].push_back({&op, std::move(path), std::move(parts)});
  }
  for (int hive = 0; hive < 2; ++hive) {
    if (byHive[hive].empty()) continue;
    WriteLock lock;
    Key* root = nullptr;
    uint32_t rc = lock.Take(hive);
    if (rc == ERROR_SUCCESS) rc = LoadHive(hive, &root);
    if (rc != ERROR_SUCCESS) {
      // The failure concerns the whole hive, so its first op stands for the others in the message.
      failed(rc, *byHive[hive].front().op);
      continue;
    }
    bool changed = false;
    // Goes in the order of queueing, so the later of two ops on one value wins, and a key made for
    // one op is there for the next.
    for (const Placed& p : byHive[hive]) {
      Key* k = Walk(root, p.key);
      if (k == nullptr) {
        failed(Fail(ERROR_KEY_DELETED, "the key " + PathText(hive, p.key) + " has been deleted"), *p.op);
        continue;
      }
      for (const std::string& n : p.parts) {
        bool isNew = false;
        k = k->AddChild(n, &isNew);
        changed = changed || isNew;
      }
      const Value* v = k->FindValue(p.op->Name);
      // An equal value needs no write, but changed may already be true from a new key and stays
      // so.
      if (v && v->type == p.op->Type && v->data == p.op->Data) continue;
      k->SetValue(p.op->Name, p.op->Type, p.op->Data);
      changed = true;
    }
    if (changed) {
      rc = StoreHive(hive, *root);
      if (rc != ERROR_SUCCESS) failed(rc, *byHive[hive].front().op);
    }
  }
  // Later failures may have replaced t_problem, so the text kept for the first one is put back.
  t_problem = first == ERROR_SUCCESS ? std::string() : firstText;
  return first;
}

// Leaves other empty, so that one object alone closes the handle. Without the self check, Close
// would give up the very handle that is being moved.
RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    Close();
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

// The old handle is closed first, so parent must not be the one this object holds. After a failure
// the object holds no handle.
uint32_t RegKey::Open(HKEY parent, const std::string& subKey) {
  Close();
  return RegOpenKey(parent, subKey, &key_);
}

uint32_t RegKey::Create(HKEY parent, const std::string& subKey) {
  Close();
  return RegCreateKey(parent, subKey, &key_);
}

// A second call does nothing, as key_ is nullptr by then. RegCloseKey clears the problem text, so
// RegProblemText must be read before an open key is closed.
void RegKey::Close() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
}

}  // namespace plat

/*
 * Writes each confirmed file as one checksummed text line, forces it to the device, and reads the
 * lines back up to the first that does not verify. AppendSentRecord builds the body from
 * IdentityText and Escape and puts LineCrc in front; ReadSentRecord passes each line to ParseLine,
 * which checks the CRC before it undoes the same encoding, so writer and parser must change
 * together. Nothing is kept in memory between calls: the file is the only state and its append
 * order is the item order. ChangedSinceSent compares a stored identity with what IdentityOf reads
 * now.
 */
#include "mailer/sentrec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cfgio.h"
#include "common/tpzcrc.h"

namespace {

// Writer and parser share this one calculation; another start value or final inversion would make
// existing records read as damaged.
uint32_t LineCrc(const std::string& s) {
  return Crc32Block(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(s.data()), s.size()) ^ 0xFFFFFFFFu;
}

// A blank separates fields and a newline ends the line, so neither may appear raw; "%" is escaped
// too, or Unescape could not tell it from a code. "a b%" becomes "a%20b%25". The unsigned loop
// variable keeps bytes from 0x80 up from comparing as negative, so they pass unchanged.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// On false, out holds whatever was decoded before the bad code.
bool Unescape(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string: "%4" at the end is refused before s[i + 2] is read.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    out.push_back(static_cast<char>(std::strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return true;
}

// The digit check comes first because strtoull alone would take leading blanks and signs. The
// largest 64-bit value has 20 digits; a greater number of the same length is caught by ERANGE,
// which is why errno is cleared before the call.
bool ParseNumber(const std::string& s, uint64_t& v) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoull(s.c_str(), &end, 10);
  return errno == 0 && end == s.c_str() + s.size();
}

std::string IdentityText(const TFileIdentity& f) {
  if (!f.Known()) return "-";
  return std::to_string(f.dev) + ":" + std::to_string(f.ino) + ":" + std::to_string(f.mtimeNs);
}

// An inode of 0 is refused because Known() reads it as "no identity", which is written "-". A
// third colon ends up in the mtime part, where ParseNumber refuses it.
bool ParseIdentity(const std::string& s, TFileIdentity& f) {
  f = TFileIdentity{};
  if (s == "-") return true;
  const size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
  uint64_t dev = 0, ino = 0, mtime = 0;
  if (b == std::string::npos || !ParseNumber(s.substr(0, a), dev) || !ParseNumber(s.substr(a + 1, b - a - 1), ino) ||
      !ParseNumber(s.substr(b + 1), mtime) || ino == 0 || mtime > static_cast<uint64_t>(INT64_MAX))
    return false;
  f.dev = dev;
  f.ino = ino;
  f.mtimeNs = static_cast<int64_t>(mtime);
  return true;
}

// One line without its end; false when it does not read as written.
bool ParseLine(const std::string& line, TSentItem& item) {
  // The shortest line is 8 CRC digits, the blank and one body byte, 10 in all.
  if (line.size() < 10 || line[8] != ' ') return false;
  const std::string body = line.substr(9);
  // strtoul would also accept a sign or leading blanks, so the digits are checked one by one
  // first.
  for (size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  if (std::strtoul(line.substr(0, 8).c_str(), nullptr, 16) != LineCrc(body)) return false;
  std::string fields[5];
  size_t pos = 0;
  // Four blanks cut off the first four fields; the key is all that remains. Two blanks in a row
  // give an empty field.
  for (int i = 0; i < 4; ++i) {
    const size_t sp = body.find(' ', pos);
    if (sp == std::string::npos) return false;
    fields[i] = body.substr(pos, sp - pos);
    pos = sp + 1;
  }
  fields[4] = body.substr(pos);
  uint64_t size = 0, cps = 0;
  if (!ParseNumber(fields[0], size) || !ParseNumber(fields[1], cps) || cps > 0xFFFFFFFFu ||
      !ParseIdentity(fields[2], item.file))
    return false;
  item.size = size;
  item.cps = static_cast<uint32_t>(cps);
  if (fields[3] == "-") {
    item.tag.clear();
  } else if (!Unescape(fields[3], item.tag)) {
    return false;
  }
  // An empty key names no file, so the line counts as damaged.
  return Unescape(fields[4], item.key) && !item.key.empty();
}

std::string ErrnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

}  // namespace

// A link, a directory or a missing file gives the unknown identity, the same as a failed lstat.
TFileIdentity IdentityOf(const std::string& path) {
  TFileIdentity f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return f;
  f.dev = static_cast<uint64_t>(st.st_dev);
  f.ino = static_cast<uint64_t>(st.st_ino);
  // Widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
  f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return f;
}

// A name now borne by a link or directory counts as changed: IdentityOf then returns inode 0,
// which cannot equal a known one.
bool ChangedSinceSent(const std::string& path, const TSentItem& item) {
  if (!item.file.Known()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const TFileIdentity now = IdentityOf(path);
  return now.dev != item.file.dev || now.ino != item.file.ino || now.mtimeNs != item.file.mtimeNs ||
         static_cast<uint64_t>(st.st_size) != item.size;
}

bool AppendSentRecord(const std::string& path, const TSentItem& item, std::string& error) {
  // For example, 1200 bytes at 3300 cps without identity or tag and with the key "/out/a b" give
  // "1200 3300 - - /out/a%20b".
  const std::string body = std::to_string(item.size) + " " + std::to_string(item.cps) + " " + IdentityText(item.file) +
                           " " + (item.tag.empty() ? std::string("-") : Escape(item.tag)) + " " + Escape(item.key);
  char crc[12];
  std::snprintf(crc, sizeof crc, "%08x ", LineCrc(body));
  const std::string line = crc + body + "\n";
  // It names mail on its way: the owner's only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = ErrnoText("Cannot open", path, errno);
    return false;
  }
  // Taken before the write: st_size is the length to cut back to after a failed write, and tells
  // whether the record is new.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "Cannot use " + path + ": not a regular file";
    ::close(fd);
    return false;
  }
  const bool first = st.st_size == 0;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so a full device is reported for it.
    if (n <= 0) {
      error = ErrnoText("Cannot write", path, n == 0 ? ENOSPC : errno);
      // A line cut short must not stand before the next one: it is taken back.
      if (::ftruncate(fd, st.st_size) != 0) error += " (and cannot cut it back)";
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The line must be on the device before true is returned, since the caller takes true as a
  // lasting confirmation.
  if (::fdatasync(fd) != 0) {
    error = ErrnoText("Cannot flush", path, errno);
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    error = ErrnoText("Cannot close", path, errno);
    return false;
  }
  if (first) {
    // The new file's name must survive as its contents do.
    const size_t slash = path.rfind('/');
    // "rec" gives ".", "/rec" gives "/" and "/a/rec" gives "/a".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) {
      // The message is built before the close below, which could overwrite errno.
      error = ErrnoText("Cannot flush the directory", dir, errno);
      if (dfd >= 0) ::close(dfd);
      return false;
    }
    ::close(dfd);
  }
  return true;
}

bool ReadSentRecord(const std::string& path, std::vector<TSentItem>& items, bool& damaged, std::string& error) {
  items.clear();
  damaged = false;
  std::string text;
  const int err = cfgio::ReadPlainFile(path, SIZE_MAX, text);
  if (err == ENOENT) return true;
  if (err != 0) {
    error = err == EINVAL ? "Cannot use " + path + ": not a regular file" : ErrnoText("Cannot read", path, err);
    return false;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    TSentItem item;
    // A last line without its newline is damage even if its CRC would match. The npos test comes
    // first, so the length nl - pos is computed only from a real position.
    if (nl == std::string::npos || !ParseLine(text.substr(pos, nl - pos), item)) {
      damaged = true;
      // Items read before the damage stay in the list and the result is still true; the caller
      // learns of it from damaged alone.
      break;
    }
    items.push_back(std::move(item));
    pos = nl + 1;
  }
  return true;
}

bool RemoveSentRecord(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

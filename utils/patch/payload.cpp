/*
 * Writes and reads the resource list at the end of a program file. WritePayloadProgram builds the
 * entries, a closing checksum entry and the trailer in memory and puts them in place through a
 * work file. TPayload goes the other way: Open finds the trailer at the end of the file, walks the
 * entries from the offset it gives and keeps only their positions and checksums. Verify, Save and
 * Read then open the same path again and fetch bytes by those positions, so Open must come first
 * and the file must stay as it was. Open checks only the structure; the contents are compared by
 * Verify alone.
 */
#include "utils/patch/payload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/errors.h"

namespace {

constexpr char kEntryMagic[4] = {'K', 'Z', 'P', 'R'};
constexpr char kTrailerMagic[8] = {'K', 'Z', 'P', 'A', 'T', 'C', 'H', '1'};
constexpr size_t kTrailerLen = 24;
constexpr uint32_t kMaxEntries = 64;
constexpr const char* kChecksumName = "checksum";
constexpr const char* kChecksumType = "SHA256";

// Takes the highest byte first and shifts it up, whatever the machine's own byte order: 2C 01 and
// six zero bytes give 1 * 256 + 44 = 300.
uint64_t Le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The inverse of Le64, lowest byte first: 300 becomes 2C 01 and six zero bytes.
void PutLe64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// Closes its descriptor at the end of the scope, which covers the early returns. Code that closes
// it by hand sets fd to -1 afterwards, so that a number meanwhile reused is not closed again.
struct TFd {
  int fd = -1;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n bytes from position at, going on after short reads and interrupts. The end of
// the file before n bytes is a failure too, and in that case pread sets no errno.
bool PreadAll(int fd, void* buf, size_t n, uint64_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

// A write may take only part of the bytes, so the rest is offered again until all n are written.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// One running SHA-256: any number of Add calls, then Done once, which closes the calculation.
class TSha {
 public:
  TSha() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~TSha() { EVP_MD_CTX_free(ctx_); }
  void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  TSha256 Done() {
    TSha256 out{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

TSha256 Sha256Of(const std::string& Bytes) {
  TSha s;
  s.Add(Bytes.data(), Bytes.size());
  return s.Done();
}

// Hashes in pieces of 64 KB, so the file's size does not matter for memory. Sha is set only when
// the whole file was read.
bool Sha256OfFile(const std::string& Path, TSha256& Sha) {
  TFd f(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return false;
  TSha s;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    s.Add(buf, static_cast<size_t>(n));
  }
  Sha = s.Done();
  return true;
}

// Two lower-case digits per byte, high half first: 0xA7 gives "a7", and the 32 bytes give 64
// characters.
std::string HexOf(const TSha256& Sha) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : Sha) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

bool TPayload::Open(const std::string& File) {
  damaged_ = false;
  if (ReadList(File)) return true;
  // Nothing of a list that does not read whole is used.
  entries_.clear();
  return false;
}

// Walks the list with at as the position of the next unread byte. At most end at any time, it
// makes every "end - at" the number of bytes left, which cannot wrap below zero. Each field is
// tested against that rest before it is read.
bool TPayload::ReadList(const std::string& File) {
  file_ = File;
  entries_.clear();
  error_.clear();
  TFd f(::open(File.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    error_ = File + ": " + std::strerror(errno);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  unsigned char t[kTrailerLen];
  // The size is tested first, since a file shorter than the trailer would make the subtraction
  // wrap. Without the trailer's magic the file simply has no resources and damaged_ stays false.
  if (size < kTrailerLen || !PreadAll(f.fd, t, kTrailerLen, size - kTrailerLen) ||
      std::memcmp(t + 16, kTrailerMagic, sizeof kTrailerMagic) != 0) {
    error_ = File + " carries no resources";
    return false;
  }
  damaged_ = true;  // until the list read whole
  const uint64_t end = size - kTrailerLen;
  uint64_t at = Le64(t);
  uint32_t count = 0, reserved = 0;
  std::memcpy(&count, t + 8, 4);
  std::memcpy(&reserved, t + 12, 4);
  if (at > end || count > kMaxEntries || reserved != 0) {
    error_ = File + ": the resource list is damaged";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    TResourceEntry e;
    e.Start = at;
    unsigned char head[5];
    // Five bytes: the magic and the length of the name, which is used as head[4] below.
    if (end - at < 5 || !PreadAll(f.fd, head, 5, at) || std::memcmp(head, kEntryMagic, 4) != 0) {
      error_ = File + ": resource " + std::to_string(i + 1) + " is damaged";
      return false;
    }
    at += 5;
    const auto text = [&](size_t len, std::string& out) {
      if (end - at < len) return false;
      out.resize(len);
      if (len && !PreadAll(f.fd, out.data(), len, at)) return false;
      at += len;
      return true;
    };
    unsigned char typeLen = 0;
    if (!text(head[4], e.Name) || end - at < 1 || !PreadAll(f.fd, &typeLen, 1, at)) {
      error_ = File + ": resource " + std::to_string(i + 1) + " is damaged";
      return false;
    }
    ++at;
    unsigned char sizeSha[40];
    if (!text(typeLen, e.Type) || end - at < sizeof sizeSha || !PreadAll(f.fd, sizeSha, sizeof sizeSha, at)) {
      error_ = File + ": resource " + e.Name + " is damaged";
      return false;
    }
    at += sizeof sizeSha;
    e.Size = Le64(sizeSha);
    std::memcpy(e.Sha.data(), sizeSha + 8, 32);
    // Compared with the rest, not as at + e.Size > end: a huge size could wrap that sum round to a
    // small number.
    if (e.Size > end - at) {
      error_ = File + ": resource " + e.Name + " is cut short";
      return false;
    }
    e.Offset = at;
    at += e.Size;
    entries_.push_back(std::move(e));
  }
  // The entries must end exactly where the trailer begins; a count too low would leave bytes
  // between them.
  if (at != end) {
    error_ = File + ": the resource list is damaged";
    return false;
  }
  damaged_ = false;
  return true;
}

// Name and type are compared without regard to case, and the first match wins. The pointer leads
// into entries_, so the next Open makes it invalid.
const TResourceEntry* TPayload::Find(const std::string& Name, const std::string& Type) const {
  for (const TResourceEntry& e : entries_)
    if (StrUpCase(e.Name) == StrUpCase(Name) && StrUpCase(e.Type) == StrUpCase(Type)) return &e;
  return nullptr;
}

namespace {

// The SHA-256 of Length bytes of fd from At; false on a read error.
bool ShaOfRange(int fd, uint64_t At, uint64_t Length, TSha256& Sha) {
  TSha s;
  std::unique_ptr<char[]> buf(new char[65536]);
  while (Length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(Length, 65536));
    if (!PreadAll(fd, buf.get(), n, At)) return false;
    s.Add(buf.get(), n);
    At += n;
    Length -= n;
  }
  Sha = s.Done();
  return true;
}

}  // namespace

// Checks in two layers: each resource against the SHA-256 in its header, then the file from its
// first byte up to the checksum entry against the 32 bytes stored there. The second layer covers
// the program and the headers, which the first does not.
bool TPayload::Verify(std::string& Why) const {
  if (entries_.empty()) {
    Why = error_.empty() ? file_ + " carries no resources" : error_;
    return false;
  }
  TFd in(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    Why = file_ + ": " + std::strerror(errno);
    return false;
  }
  const TResourceEntry& last = entries_.back();
  // The whole-file check needs the checksum entry to be the last one, because its Start marks
  // where the hashed bytes end.
  if (last.Name != kChecksumName || last.Type != kChecksumType || last.Size != 32) {
    Why = file_ + " carries no checksum of its own";
    return false;
  }
  for (const TResourceEntry& e : entries_) {
    TSha256 sha{};
    if (!ShaOfRange(in.fd, e.Offset, e.Size, sha)) {
      Why = file_ + ": resource " + e.Name + " cannot be read: " + std::strerror(errno ? errno : EIO);
      return false;
    }
    if (sha != e.Sha) {
      Why = "resource " + e.Name + " is damaged (its checksum does not match)";
      return false;
    }
  }
  TSha256 whole{}, stored{};
  if (!ShaOfRange(in.fd, 0, last.Start, whole) || !PreadAll(in.fd, stored.data(), stored.size(), last.Offset)) {
    Why = file_ + " cannot be read: " + std::strerror(errno ? errno : EIO);
    return false;
  }
  if (whole != stored) {
    Why = file_ + " is damaged (its checksum does not match)";
    return false;
  }
  return true;
}

// Copies in pieces of 64 KB; the first error ends the loop and becomes the result. An Out that
// exists already is refused by O_EXCL and left alone, because the unlink below is reached only
// once this call has made the file.
uint32_t TPayload::Save(const TResourceEntry& Entry, const std::string& Out, unsigned Mode) const {
  TFd in(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return plat::WinErrorFromErrno(errno);
  TFd out(::open(Out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode));
  if (out.fd < 0) return plat::WinErrorFromErrno(errno);
  std::unique_ptr<char[]> buf(new char[65536]);
  uint64_t left = Entry.Size, at = Entry.Offset;
  uint32_t rc = 0;
  while (left > 0 && rc == 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 65536));
    if (!PreadAll(in.fd, buf.get(), n, at)) rc = plat::WinErrorFromErrno(errno ? errno : EIO);
    else if (!WriteAll(out.fd, buf.get(), n)) rc = plat::WinErrorFromErrno(errno ? errno : EIO);
    left -= n;
    at += n;
  }
  if (rc == 0 && ::fsync(out.fd) != 0) rc = plat::WinErrorFromErrno(errno);
  // An error of close counts as a failed copy, but does not replace an earlier one.
  if (::close(out.fd) != 0 && rc == 0) rc = plat::WinErrorFromErrno(errno);
  out.fd = -1;
  if (rc != 0) ::unlink(Out.c_str());
  return rc;
}

bool TPayload::Read(const TResourceEntry& Entry, std::string& Bytes) const {
  TFd in(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return false;
  Bytes.resize(Entry.Size);
  return Entry.Size == 0 || PreadAll(in.fd, Bytes.data(), Bytes.size(), Entry.Offset);
}

bool WritePayloadProgram(const std::string& Program, const std::vector<TResourceSource>& Resources,
                         const std::string& Out, std::string* Why) {
  // Takes its reason from errno, so it must run before any other system call, such as the unlink
  // of the work file.
  const auto fail = [&](const std::string& what) {
    if (Why) *Why = what + ": " + std::strerror(errno);
    return false;
  };
  std::string program;
  {
    TFd in(::open(Program.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail(Program);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Program);
      if (n == 0) break;
      program.append(buf, static_cast<size_t>(n));
    }
  }
  std::string tail;
  // Adds one entry in the order ReadList expects. The lengths go into single bytes, hence the
  // limit of 255 below. The checksum entry takes 4 + 1 + 8 + 1 + 6 + 8 + 32 + 32 = 92 bytes.
  const auto append = [&](const TResourceSource& r) {
    tail.append(kEntryMagic, 4);
    tail.push_back(static_cast<char>(r.Name.size()));
    tail += r.Name;
    tail.push_back(static_cast<char>(r.Type.size()));
    tail += r.Type;
    PutLe64(tail, r.Bytes.size());
    const TSha256 sha = Sha256Of(r.Bytes);
    tail.append(reinterpret_cast<const char*>(sha.data()), sha.size());
    tail += r.Bytes;
  };
  for (const TResourceSource& r : Resources) {
    if (r.Name.size() > 255 || r.Type.size() > 255) {
      if (Why) *Why = "resource name or type longer than 255 characters: " + r.Name;
      return false;
    }
    if (r.Name == kChecksumName) {
      if (Why) *Why = std::string("the resource name ") + kChecksumName + " is the installer's own";
      return false;
    }
    append(r);
  }
  {
    // The file's own checksum: everything before its entry.
    TSha s;
    s.Add(program.data(), program.size());
    s.Add(tail.data(), tail.size());
    // Must be finished before the checksum entry is appended, since Verify hashes only up to that
    // entry's start.
    const TSha256 whole = s.Done();
    append({kChecksumName, kChecksumType, std::string(reinterpret_cast<const char*>(whole.data()), whole.size())});
  }
  // The resources follow the program directly, so its length is the offset of the first one.
  PutLe64(tail, program.size());
  const uint32_t count = static_cast<uint32_t>(Resources.size() + 1);
  tail.append(reinterpret_cast<const char*>(&count), 4);
  tail.append(4, '\0');
  tail.append(kTrailerMagic, sizeof kTrailerMagic);
  const std::string work = Out + ".work";
  ::unlink(work.c_str());
  TFd out(::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (out.fd < 0) return fail(work);
  if (!WriteAll(out.fd, program.data(), program.size()) || !WriteAll(out.fd, tail.data(), tail.size()) ||
      ::fsync(out.fd) != 0) {
    const bool ok = fail(work);
    ::unlink(work.c_str());
    return ok;
  }
  ::close(out.fd);
  out.fd = -1;
  // The rename replaces Out in one step, after the data was flushed, so a failure before it leaves
  // an earlier Out as it was.
  if (std::rename(work.c_str(), Out.c_str()) != 0) {
    const bool ok = fail(Out);
    ::unlink(work.c_str());
    return ok;
  }
  return true;
}

// The rows are stored as they lie in memory, 264 bytes each, so three rows make 792 bytes. A
// change to TRequiredFile changes the stored table.
std::string RequiredTableBytes(const std::vector<TRequiredFile>& Rows) {
  std::string out;
  for (const TRequiredFile& r : Rows) out.append(reinterpret_cast<const char*>(&r), sizeof r);
  return out;
}

// Only whole rows count: 800 bytes give three rows and the last 8 bytes are ignored.
std::vector<TRequiredFile> RequiredTableRows(const std::string& Bytes) {
  std::vector<TRequiredFile> rows(Bytes.size() / sizeof(TRequiredFile));
  if (!rows.empty()) std::memcpy(rows.data(), Bytes.data(), rows.size() * sizeof(TRequiredFile));
  return rows;
}

#include "hostserver/redolog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "hostserver/fileerror.h"

namespace qohost {
namespace {

constexpr char kMagic[4] = {'K', 'Z', 'R', 'D'};
constexpr char kMagicRef[4] = {'K', 'Z', 'R', 'T'};

// The body may come in pieces (a header and its text not yet side by side).
uint32_t RecordCrc(const char* head, std::initializer_list<std::string_view> body) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(head + 4), 20);  // length, sequence and owner
  // zlib takes lengths as uInt; a text is far below 4 GiB (the length field is 32 bits).
  for (std::string_view piece : body) crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), uInt(piece.size()));
  return uint32_t(crc);
}

}  // namespace

RedoLog::~RedoLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool RedoLog::Open(const std::string& path, std::string& error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error = FileError("cannot open the redo log", path);
    return false;
  }
  struct stat st{};
  if (fstat(fd_, &st) != 0) {
    error = FileError("cannot read the size of the redo log", path);
    return false;
  }
  // Only a regular file has records to read back; anything else starts empty.
  size_ = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  return true;
}

bool RedoLog::ReadAll(std::vector<RedoRecord>& out, uint64_t& ignoredBytes, std::string& error) {
  out.clear();
  ignoredBytes = 0;
  std::string all(size_, '\0');
  size_t got = 0;
  while (got < all.size()) {
    ssize_t n = pread(fd_, all.data() + got, all.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = FileError("cannot read the redo log", path_);
      return false;
    }
    if (n == 0) break;  // shorter than it was: read what is there
    got += size_t(n);
  }
  all.resize(got);
  size_t at = 0;
  while (all.size() - at >= kHeadBytes + sizeof(TMsgHeader)) {
    const char* head = all.data() + at;
    uint32_t textLen = 0, crc = 0;
    uint64_t seq = 0, owner = 0;
    std::memcpy(&textLen, head + 4, 4);
    std::memcpy(&seq, head + 8, 8);
    std::memcpy(&owner, head + 16, 8);
    std::memcpy(&crc, head + 24, 4);
    const bool ref = std::memcmp(head, kMagicRef, 4) == 0;
    const size_t bodyLen = sizeof(TMsgHeader) + (ref ? sizeof(int64_t) : size_t(textLen));
    if ((!ref && std::memcmp(head, kMagic, 4) != 0) || all.size() - at - kHeadBytes < bodyLen ||
        RecordCrc(head, {std::string_view(head + kHeadBytes, bodyLen)}) != crc)
      break;
    RedoRecord r;
    r.seq = seq;
    r.owner = owner;
    r.textLen = textLen;
    std::memcpy(&r.header, head + kHeadBytes, sizeof r.header);
    if (ref)
      std::memcpy(&r.textAt, head + kHeadBytes + sizeof(TMsgHeader), sizeof r.textAt);
    else
      r.text.assign(head + kHeadBytes + sizeof(TMsgHeader), textLen);
    out.push_back(std::move(r));
    at += kHeadBytes + bodyLen;
  }
  ignoredBytes = all.size() - at;
  return true;
}

namespace {
// One record: its head, the header, then `tail` (the text, or where it is).
void EncodeRecord(std::string& buf, const char (&magic)[4], uint64_t owner, uint64_t seq, const TMsgHeader& header,
                  uint32_t textLen, std::string_view tail) {
  // Appended piece by piece: a buffer kept from batch to batch is neither
  // zero-filled first nor copied again to make room.
  char head[RedoLog::kHeadBytes];
  std::memcpy(head, magic, 4);
  std::memcpy(head + 4, &textLen, 4);
  std::memcpy(head + 8, &seq, 8);
  std::memcpy(head + 16, &owner, 8);
  const std::string_view stored(reinterpret_cast<const char*>(&header), sizeof header);
  const uint32_t crc = RecordCrc(head, {stored, tail});
  std::memcpy(head + 24, &crc, 4);
  buf.append(head, RedoLog::kHeadBytes);
  buf.append(stored);
  buf.append(tail);
}
}  // namespace

void RedoLog::Encode(std::string& buf, uint64_t owner, uint64_t seq, const TMsgHeader& header,
                     std::string_view text) {
  EncodeRecord(buf, kMagic, owner, seq, header, uint32_t(text.size()), text);
}

void RedoLog::EncodeRef(std::string& buf, uint64_t owner, uint64_t seq, const TMsgHeader& header, int64_t textAt,
                        uint32_t textLen) {
  EncodeRecord(buf, kMagicRef, owner, seq, header, textLen,
               std::string_view(reinterpret_cast<const char*>(&textAt), sizeof textAt));
}

bool RedoLog::Append(std::string_view bytes, std::string& error) {
  if (fd_ < 0) {
    error = "the redo log is not open";
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      error = FileError("cannot write to the redo log", path_);
      // A part written is taken back, so that later records follow whole ones.
      if (done > 0 && ftruncate(fd_, off_t(size_)) != 0) {
        damaged_ = true;
        error += "; the part written could not be taken back: " + std::string(std::strerror(errno));
      }
      return false;
    }
    done += size_t(n);
  }
  size_ += bytes.size();
  return true;
}

bool RedoLog::SetAside(const std::string& stem, std::string& movedTo, std::string& error) {
  std::string to = stem;
  struct stat st{};
  for (int n = 2; lstat(to.c_str(), &st) == 0; ++n) to = stem + "." + std::to_string(n);
  if (::rename(path_.c_str(), to.c_str()) != 0) {
    error = FileError("cannot set the redo log aside:", path_ + " -> " + to);
    return false;
  }
  movedTo = to;
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  damaged_ = false;
  return Open(path_, error);
}

bool RedoLog::Clear(std::string& error) {
  if (fd_ < 0) return true;
  if (size_ == 0 && !damaged_) return true;
  if (ftruncate(fd_, 0) != 0) {
    error = FileError("cannot empty the redo log", path_);
    return false;
  }
  size_ = 0;
  damaged_ = false;
  return true;
}

}  // namespace qohost

/*
 * Keeps message texts in one growing file, each behind a head that lets a reader check it has the
 * right bytes. Stage hands out offsets and only remembers the text; Write puts everything staged
 * at end_ and moves end_ once all of it is out. The offsets handed out point at a text's first
 * byte, so Read, Holds and MarkLost step back kHeadBytes to find its head.
 */
#include "hostserver/msgtexts.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hostserver/fileerror.h"

namespace qohost {

MsgTexts::~MsgTexts() {
  if (fd_ >= 0) ::close(fd_);
}

bool MsgTexts::Open(const std::string& path, std::string& error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error = FileError("cannot open the message texts", path);
    return false;
  }
  struct stat st{};
  if (fstat(fd_, &st) != 0) {
    error = FileError("cannot read the size of the message texts", path);
    return false;
  }
  // Only a regular file has texts in it; anything else starts empty.
  end_ = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  // Private mail is among them: kept from other users like the database.
  if (S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) fchmod(fd_, 0600);
  return true;
}

int64_t MsgTexts::Stage(std::string_view text) {
  Staged s;
  const uint32_t length = uint32_t(text.size());
  std::memcpy(s.head, "KZTX", 4);
  std::memcpy(s.head + 4, &length, 4);
  s.text = text;
  staged_.push_back(s);
  // Taken before staged_bytes_ grows. With end_ at 100 and nothing staged, a 20-byte text gets 108
  // and the one after it 136 (100 + 28 + 8).
  const int64_t at = NextAt();
  staged_bytes_ += kHeadBytes + text.size();
  return at;
}

void MsgTexts::Discard() {
  staged_.clear();
  staged_bytes_ = 0;
}

bool MsgTexts::Write(std::string& error) {
  if (staged_.empty()) return true;
  if (fd_ < 0) {
    Discard();
    error = "the message texts are not open";
    return false;
  }
  std::vector<iovec> iov;
  iov.reserve(staged_.size() * 2);
  // The pieces point into staged_ and the callers' texts, so neither may change until the loop
  // below is done. An empty text adds its head alone.
  for (Staged& s : staged_) {
    iov.push_back({s.head, kHeadBytes});
    if (!s.text.empty()) iov.push_back({const_cast<char*>(s.text.data()), s.text.size()});
  }
  uint64_t at = end_;
  size_t next = 0;
  while (next < iov.size()) {
    // One call takes at most IOV_MAX pieces; a longer batch goes out over several rounds.
    const int count = int(std::min<size_t>(iov.size() - next, IOV_MAX));
    const ssize_t n = pwritev(fd_, iov.data() + next, count, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the message instead of a stale
      // value.
      if (n == 0) errno = EIO;
      error = FileError("cannot write the message texts", path_);
      Discard();
      return false;
    }
    at += uint64_t(n);
    // Past what was written: whole pieces, then the rest of a piece cut short.
    size_t left = size_t(n);
    while (left > 0 && left >= iov[next].iov_len) left -= iov[next++].iov_len;
    // If 15 bytes of an 8-byte head and a 20-byte text went out, the head is passed, left is 7,
    // and the text's piece resumes 7 bytes in with 13 to go.
    if (left > 0) {
      iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + left;
      iov[next].iov_len -= left;
    }
  }
  end_ = at;
  Discard();
  return true;
}

bool MsgTexts::Read(int64_t at, uint32_t length, std::string& out, std::string& error) const {
  // With its head: bytes the file lost (a hole, another text) are not taken
  // for this text.
  const size_t whole = kHeadBytes + length;
  // The buffer first takes head and text together; the head is cut off at the end. After a failure
  // its content means nothing.
  out.resize(whole);
  size_t got = 0;
  const off_t from = off_t(at) - off_t(kHeadBytes);
  while (got < whole) {
    // An offset below 8 leaves no room for a head and is treated as the end of the file, without a
    // read at a negative position.
    const ssize_t n = from < 0 ? 0 : pread(fd_, out.data() + got, whole - got, from + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = FileError("cannot read the message texts", path_);
      return false;
    }
    if (n == 0) {
      error = "the message texts " + path_ + " end before the text at " + std::to_string(at) + " (" +
              std::to_string(length) + " bytes)";
      return false;
    }
    got += size_t(n);
  }
  uint32_t stored = 0;
  std::memcpy(&stored, out.data() + 4, 4);
  if (std::memcmp(out.data(), "KZTX", 4) != 0 || stored != length) {
    error = "the message texts " + path_ + " hold no text of " + std::to_string(length) + " bytes at " +
            std::to_string(at);
    out.clear();
    return false;
  }
  out.erase(0, kHeadBytes);
  return true;
}

// Compares only the head and the bounds, not the text's own bytes; a short or failed read counts
// as no.
bool MsgTexts::Holds(int64_t at, uint32_t length) const {
  if (fd_ < 0 || at < int64_t(kHeadBytes) || uint64_t(at) + length > end_) return false;
  char head[kHeadBytes];
  if (pread(fd_, head, kHeadBytes, off_t(at) - off_t(kHeadBytes)) != ssize_t(kHeadBytes)) return false;
  uint32_t stored = 0;
  std::memcpy(&stored, head + 4, 4);
  return std::memcmp(head, "KZTX", 4) == 0 && stored == length;
}

bool MsgTexts::Free(int64_t at, int64_t length, std::string& error) {
  // Keeping the size leaves the offsets of all other texts, and the end, as they were.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at), off_t(length)) == 0) return true;
  error = FileError("cannot give back the deleted texts of", path_);
  return false;
}

bool MsgTexts::MarkLost(int64_t at, std::string& error) {
  // Overwrites just the four-byte tag and leaves the length, which is enough for Read and Holds to
  // reject the text from then on.
  if (at >= int64_t(kHeadBytes) && pwrite(fd_, "KZLX", 4, off_t(at) - off_t(kHeadBytes)) == 4) return true;
  error = FileError("cannot mark a lost text in", path_);
  return false;
}

bool MsgTexts::Sync(std::string& error) const {
  // A file that was never opened has nothing to flush and counts as success.
  if (fd_ < 0 || fdatasync(fd_) == 0) return true;
  error = FileError("cannot flush the message texts", path_);
  return false;
}

}  // namespace qohost

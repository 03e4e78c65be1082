// tossparts: what the parts of the packet tosser share and no one else uses:
// the packet reader of a toss (which hands out every message whole), the
// archiver runner of a toss, the limits of a batch of posts and a few small
// text and file helpers. The tosser itself is declared in engine/tosspkt.h;
// its parts are tosspkt.cpp (the frame and the packet checks), tosspost.cpp
// (posting into the host), tossecho.cpp (echomail and its batches),
// tossnet.cpp (netmail), tosscopy.cpp (the copies beside the host and the
// journal notes), tossjournal.cpp (the kill journal) and tossdir.cpp
// (directories and bundles).
#pragma once
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/execlib.h"
#include "engine/tosspkt.h"
#include "ftn/pktlib.h"

namespace tossparts {

inline std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// A fixed character field of a record up to its first NUL.
inline std::string Field(const char* f, size_t cap) { return std::string(f, strnlen(f, cap)); }

template <size_t N>
void PutField(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// True when PATH is an ordinary file.
bool FileThere(const std::string& path);

// The file a message attaches (the first word of its FAT kludge, or a
// netmail file attach's subject): the word's bare name looked up in the
// inbound. Only a regular file there is taken: a symbolic link (which could
// lead anywhere) or a directory, FIFO or device is refused, and the copy
// opens it without following a link (CopyAttachment). PATH receives the
// file's path, or the refused name when Unsafe.
enum class TAttachLookup { Found, Unsafe, Missing, NotPlain };
TAttachLookup LookupAttachment(const std::string& inbound, std::string_view word, std::string& path);

// A name in DIR that no file has yet: NAME itself, else its base with "_1",
// "_2" ... before the extension. Set-aside files never replace earlier ones.
std::string FreeName(const std::string& dir, const std::string& name);

bool EndsWithNoCase(std::string_view s, std::string_view tail);

// Names of the ordinary files of DIR matching MASK, sorted.
std::vector<std::string> ListFiles(const std::string& dir, const std::string& mask);

// A batch of posts holds short texts only (a long one is posted alone) and
// stays well inside what one host call may carry. The call copies the batch a
// few times on its way out and one batch is on its way while the next fills,
// so its size bounds the tosser's memory: 128 KiB is some 50 typical messages
// a call, whose cost the host's commits in groups do not see, and keeps the
// peak flat whatever the packet.
constexpr size_t kQueuedTextMax = 64u << 10;
constexpr size_t kQueuedBytesMax = 128u << 10;
// Packets left in flight waiting for one batch not sent yet, at most.
constexpr int32_t kInFlightMax = 100;

// The packet reader of a toss: its lines go to the tosser's log, and it hands
// out every message whole.
class TTossReader : public TPktFile {
 public:
  TTossReader(TTossPacket& owner, const std::string& name, int32_t textBuf, int32_t readBuf)
      : TPktFile(name, textBuf, readBuf), owner_(owner) {}
  ~TTossReader() override { GiveBackBuffer(); }
  void WriteLog(const std::string& text) override { owner_.WriteLog(text); }
  void WriteError(const std::string& text) override { owner_.WriteError(text); }

  // The next message with its whole text. With a text buffer size set, the
  // reader hands a long text out in pieces under one header; the host stores a
  // message in one call and refuses a second one with the same header, and bad
  // mail and pass-through packets take whole messages, so the pieces are joined
  // here and the message is handled once. The joined text stands in the text
  // buffer until the next read. A later piece that is damaged makes the whole
  // message damaged (its status); a bad date of the first piece stays.
  bool ReadWhole(int32_t& status) {
    GiveBackBuffer();
    if (!ReadMsg(status)) return false;
    if (!Continued) return true;
    joined_.assign(TextBuf, static_cast<size_t>(TextLen));
    while (Continued) {
      int32_t piece = 0;
      if (!ReadMsg(piece)) break;
      joined_.append(TextBuf, static_cast<size_t>(TextLen));
      if (piece != 0) {
        status = piece;
        break;
      }
    }
    ownBuf_ = TextBuf;
    ownLen_ = TextLen;
    TextBuf = joined_.data();
    TextLen = TextTotal = static_cast<int32_t>(joined_.size());
    return true;
  }

 private:
  // The reader's own buffer back before it reads or frees it.
  void GiveBackBuffer() {
    if (ownBuf_ == nullptr) return;
    TextBuf = ownBuf_;
    TextLen = ownLen_;
    ownBuf_ = nullptr;
    joined_.clear();
  }
  TTossPacket& owner_;
  std::string joined_;
  char* ownBuf_ = nullptr;
  int32_t ownLen_ = 0;
};

// The archiver runner of a toss: its lines go to the tosser's log.
class TTossRun : public TRunProcess {
 public:
  explicit TTossRun(TTossPacket& owner) : owner_(owner) {}
  void WriteLog(const std::string& text) override { owner_.WriteLog(text); }
  bool CanContinue() override { return owner_.CanContinue(); }

 private:
  TTossPacket& owner_;
};

}  // namespace tossparts

// The message base's texts: an append-only file beside the host database
// (dbPath + "-texts"). A message row names its text by offset and length, so
// a text is written once, in arrival order, instead of going through the
// database's WAL and then again into the database file.
//
// A text is preceded by a head of 8 bytes: "KZTX" and its length (uint32), so
// that the file can be walked. Texts are staged while their rows are stored
// and written together (one call) before the transaction holding the rows
// commits; a failed write leaves the file's end where it was, so the next
// write overwrites whatever part got out. The texts of deleted messages stay
// in the file.
//
// Durability: a row must never outlive its text. The rows reach the database
// file at a checkpoint, so the file is flushed (Sync) before each checkpoint
// that can copy rows whose texts were written since the last flush.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qohost {

class MsgTexts {
 public:
  static constexpr size_t kHeadBytes = 8;

  MsgTexts() = default;
  ~MsgTexts();
  MsgTexts(const MsgTexts&) = delete;
  MsgTexts& operator=(const MsgTexts&) = delete;

  // Opens (creating, mode 0600) the file. False with a message.
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Stages a text; returns the offset its bytes will have once written. The
  // bytes must stay where they are until Write or Discard.
  int64_t Stage(std::string_view text);
  // The offset the next staged text will have.
  int64_t NextAt() const { return int64_t(end_ + staged_bytes_ + kHeadBytes); }
  bool HasStaged() const { return !staged_.empty(); }
  // Writes the staged texts at the end. False with a message; the end is
  // then unchanged and nothing is staged any more.
  bool Write(std::string& error);
  void Discard();

  // Reads the text at `at` of `length` bytes. False with a message when the
  // file is shorter (damage) or cannot be read.
  bool Read(int64_t at, uint32_t length, std::string& out, std::string& error) const;
  // True when a whole text of `length` bytes with its head is at `at`.
  bool Holds(int64_t at, uint32_t length) const;
  // Gives the blocks of a range no text is in back to the file system (the
  // range reads as zeros after). False with a message.
  bool Free(int64_t at, int64_t length, std::string& error);
  uint64_t End() const { return end_; }
  // Marks the text at `at` as lost (its head no longer matches). False with a message.
  bool MarkLost(int64_t at, std::string& error);
  // New texts go at `end` or after (the bytes before it belong to texts).
  void SkipTo(uint64_t end) { end_ = std::max(end_, end); }
  // Flushes the file to the device. False with a message.
  bool Sync(std::string& error) const;

 private:
  struct Staged {
    char head[kHeadBytes];
    std::string_view text;
  };
  int fd_ = -1;
  uint64_t end_ = 0;      // where the next text's head goes
  uint64_t staged_bytes_ = 0;
  std::vector<Staged> staged_;
  std::string path_;
};

}  // namespace qohost

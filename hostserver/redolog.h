// The message base's redo log: an append-only file beside the host database
// that holds each posted message, as it was answered, from the moment the
// poster is answered until the transaction holding it commits. A message is
// in the file after one write(), so it survives the end of the process however
// it ends; at the next start the records the database lacks are stored again.
//
// A record: "KZRD", the text's length (uint32), the sequence number (uint64),
// the owner (uint64: the identity of the database the record belongs to), a
// CRC-32 of everything after the magic but itself (uint32), the stored header
// (512 bytes) and the text. A record "KZRT" has the same head and header and
// then, instead of the text, where the text is in the message texts file
// (int64; written before the record). A record cut short or damaged ends the
// reading.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostclient/qorecords.h"

namespace qohost {

struct RedoRecord {
  uint64_t seq = 0;
  uint64_t owner = 0;
  TMsgHeader header{};  // with the key, id, number and size the poster got
  std::string text;     // when textAt < 0
  int64_t textAt = -1;  // where the text is in the texts file
  uint32_t textLen = 0;
};

class RedoLog {
 public:
  static constexpr size_t kHeadBytes = 28;

  RedoLog() = default;
  ~RedoLog();
  RedoLog(const RedoLog&) = delete;
  RedoLog& operator=(const RedoLog&) = delete;

  // Opens (creating, mode 0600) the file. False with a message.
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Every whole record from the start, in order. The bytes after the last
  // whole record (a write cut short by the end of the process, or damage) are
  // counted in `ignoredBytes`. False with a message when the file cannot be read.
  bool ReadAll(std::vector<RedoRecord>& out, uint64_t& ignoredBytes, std::string& error);

  // Appends one record's bytes to `buf`.
  static void Encode(std::string& buf, uint64_t owner, uint64_t seq, const TMsgHeader& header,
                     std::string_view text);
  // The same with the text left where it is in the texts file.
  static void EncodeRef(std::string& buf, uint64_t owner, uint64_t seq, const TMsgHeader& header, int64_t textAt,
                        uint32_t textLen);

  // Writes `bytes` (whole records) at the end. False with a message; the file
  // is then as it was before, or Damaged() when even that could not be made so.
  bool Append(std::string_view bytes, std::string& error);
  // Empties the file (its records are all in the database). False with a message.
  bool Clear(std::string& error);
  // Renames the file to a free name beginning with `stem` (which it returns
  // in `movedTo`) and starts a new empty one. False with a message.
  bool SetAside(const std::string& stem, std::string& movedTo, std::string& error);
  // A failed append left bytes that could not be taken back: records written
  // after them would not be read at the next start.
  bool Damaged() const { return damaged_; }
  uint64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  bool damaged_ = false;
  std::string path_;
};

}  // namespace qohost

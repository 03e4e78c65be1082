// sentrec: the line's record of the files the remote confirmed in a session.
// Each file the remote confirms (ZModem: its ZRINIT after our ZEOF; XModem: the
// ACK of our EOT) is appended at once and flushed to the device before the
// next file starts. A session whose process was killed before its after-send
// pass is settled from the record by the line's next run: a confirmed file is
// delivered and never sent again, one not named there stays queued. Before
// the send the record names the file lists (.FAT) the send list was taken
// from (tag kFileListTag): the next run takes what went out of them too.
//
// One line a file: "<crc32> <size> <cps> <dev>:<ino>:<mtime> <tag> <key>",
// the CRC-32 (8 hex digits) taken over what follows its blank, the file's
// identity "-" and the tag "-" when there is none, tag and key with the bytes
// below 0x21, 0x7F and "%" written as "%XX". A line cut short by a crash or
// one whose CRC does not match ends the reading.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A file as it was when it went (all 0: not known, as for a host file): the
// file the line's next run deletes or empties must still be that very file,
// not a new one that took its name meanwhile.
struct TFileIdentity {
  uint64_t dev = 0, ino = 0;
  int64_t mtimeNs = 0;  // nanoseconds since 1970
  bool Known() const { return ino != 0; }
};
// The identity of the file at Path (not followed when a link); unknown when
// it cannot be read.
TFileIdentity IdentityOf(const std::string& path);

// The tag of an item that names a file list the session took files from
// (nothing the remote confirmed).
inline constexpr const char* kFileListTag = "FILELIST";

struct TSentItem {
  std::string key;  // the send list's key: the path, "#" + path for a session-only file
  std::string tag;  // "OK2KILL", "OK2TRUNC" or ""
  uint64_t size = 0;
  uint32_t cps = 0;
  TFileIdentity file;
};
// True when the file at Path is no longer the one the item names: another
// file (or another size or time) bears its name now. False when it is the
// same or gone, or when the item's identity is not known.
bool ChangedSinceSent(const std::string& path, const TSentItem& item);

// Appends one confirmed file to the record at Path (created mode 0600, with
// its directory entry flushed) and flushes it. False with Error saying what
// failed.
bool AppendSentRecord(const std::string& path, const TSentItem& item, std::string& error);

// The record's items in order. True also when there is no record (no items);
// false with Error when it cannot be read. Damage ends the items (Damaged set):
// what a crash left of a last line is no confirmation.
bool ReadSentRecord(const std::string& path, std::vector<TSentItem>& items, bool& damaged, std::string& error);

// Removes the record; true when it is gone.
bool RemoveSentRecord(const std::string& path);

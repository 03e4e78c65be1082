// rcvdmail: the record of mail received whole. A packet or bundle that a
// remote sends again after we confirmed it (its own record of the send lost by
// a kill, a sender that starts its list anew) must not be tossed twice:
// netmail has no dupe check. Each one committed leaves an entry keyed by the
// remote's address, the name offered, the size, the time and the CRC-32 of its
// bytes; a later copy equal in all five, within kReceivedMailKeepSeconds, is
// known and not kept again. A new packet that only reuses a name (FTN packet
// names repeat) differs in its bytes and is kept.
//
// The entries are small files (mode 0600: they name mail) in a directory of
// their own, each named by a hash of its key, so a lookup reads one file
// whatever the number of entries; entries past the keep time are removed by
// SweepReceivedMail.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

constexpr int64_t kReceivedMailKeepSeconds = 7 * 24 * 3600;
// The record's directory in the system directory: one for all lines, since a
// remote may call on any of them.
constexpr const char* kReceivedMailDirName = "KZRCVD";

struct TReceivedMailKey {
  std::string remote;  // the remote's address as the session knows it
  std::string name;    // the name the remote offered
  uint64_t size = 0;
  int64_t date = 0;    // the file's time as offered (Unix seconds)
  uint32_t crc = 0;    // CRC-32 of the whole file
};

struct TReceivedMailEntry {
  std::string taken;  // the name the first copy took
  int64_t when = 0;   // when it was received (Unix seconds)
};

// The entry of this very file, when one younger than the keep time is kept in
// Dir.
std::optional<TReceivedMailEntry> FindReceivedMail(const std::string& dir, const TReceivedMailKey& key);

// Records that the file arrived and took the name Taken. Dir is made (mode
// 0700) when missing. False with Error saying what failed.
bool RememberReceivedMail(const std::string& dir, const TReceivedMailKey& key, const std::string& taken,
                          std::string& error);

// Removes the entries of Dir older than the keep time. Walks the directory
// at most once an hour per process (a lookup ignores old entries anyway);
// Force walks it now. The number removed.
size_t SweepReceivedMail(const std::string& dir, bool force = false);

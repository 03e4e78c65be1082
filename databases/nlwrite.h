// nlwrite: writing a compiled nodelist (KZNLDAT.DAT and the KZNLIDX index) and
// installing it. Everything is written under work names beside the installed
// set and then renamed over it, so readers never see a file half written and
// notice the new set by its changed identity (see nlfind).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ftnaddr.h"
#include "databases/nldb.h"
#include "platform/files.h"

// One node as the compiler hands it over: the texts as in the raw list
// (underscores kept), the phone already translated.
struct TNlWriterNode {
  TFtnAddr Addr{};
  uint16_t NodeFlags = kNlDefaultFlags;
  uint16_t ModemFlags = 0;
  std::string Sysop;
  std::string Phone;
  std::string SystemName;
  std::string Location;
};

class TNodelistWriter {
 public:
  // dir: the nodelist directory.
  explicit TNodelistWriter(const std::string& dir);
  ~TNodelistWriter();
  TNodelistWriter(const TNodelistWriter&) = delete;
  TNodelistWriter& operator=(const TNodelistWriter&) = delete;

  // Starts the work data file. False with Error() when it cannot be made.
  bool Begin();
  // Appends one entry (texts longer than 255 characters are refused).
  bool Add(const TNlWriterNode& node);
  // Builds the index and installs the set over the current one.
  bool Install();
  // Drops the work files (also done by the destructor when not installed).
  void Abort();

  const std::string& Error() const { return error_; }
  uint32_t Entries() const { return entries_; }
  // Entries whose address an earlier entry holds: in KZNLDAT.DAT and the sysop
  // index, but not found by address.
  uint32_t DuplicateAddresses() const { return duplicates_; }

 private:
  bool Fail(const std::string& text);
  bool FlushBuffer();
  bool BuildIndex();
  void RemoveWork();

  struct KeyRef {
    std::string key;
    uint32_t offset;
  };

  std::string dir_;
  std::string work_;  // work base name (no extension)
  plat::File data_;
  std::string buf_;
  uint32_t offset_ = kNlFirstEntry;
  uint32_t entries_ = 0;
  uint32_t duplicates_ = 0;
  std::vector<KeyRef> addrKeys_, sysopKeys_;
  std::string error_;
  bool started_ = false;
};

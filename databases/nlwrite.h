// nlwrite: writing a compiled nodelist (KZNLDAT.DAT and the KZNLIDX index) and
// installing it. Everything is written under work names beside the installed
// set and then renamed over it, so readers never see a file half written and
// notice the new set by its changed identity (see nlfind).
//
// The three renames of an install are not one step: before the first, a
// marker KZNLINST.MRK naming the work set is written (and held locked while
// the install runs). A process killed between the renames leaves the marker;
// RecoverNodelistInstall, which the next writer and every lookup's open run
// first, finishes the renames, so either the old or the new set is in use.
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

// What the index build reports while it runs: pass 2 builds the sysop index,
// pass 3 the address index. A refused key never ends a pass; a cancel request
// ends it and drops the work files.
class TNlWriterEvents {
 public:
  virtual ~TNlWriterEvents() = default;
  virtual void PassStart(int /*pass*/) {}
  // "Sorting A Keys" (letter of the sysop key names, "@" for the rest),
  // "Sorting Zone 2".
  virtual void Progress(const std::string& /*status*/) {}
  virtual void Gauge(double /*fraction*/) {}
  // " ! Duplicate Sysop Key "NAME"", " ! Duplicate Node key 2:250/1.0",
  // " ! ISAM WARNING (n) CAN NOT ADD ... KEY ...".
  virtual void KeyRefused(int /*pass*/, const std::string& /*line*/) {}
  virtual bool CancelRequested() { return false; }
};

// Finishes an install that a killed process left half done in dir (the marker
// and the work files it names). False when one was found but could not be
// finished; true when there was none, it was finished, or its installer
// still runs.
bool RecoverNodelistInstall(const std::string& dir);

class TNodelistWriter {
 public:
  // Test seam: called at each point of an install where a kill matters (1 to 3
  // before each rename, 4 after them while the marker still exists).
  static inline void (*InstallStepHook)(int step) = nullptr;

  // dir: the nodelist directory.
  explicit TNodelistWriter(const std::string& dir);
  ~TNodelistWriter();
  TNodelistWriter(const TNodelistWriter&) = delete;
  TNodelistWriter& operator=(const TNodelistWriter&) = delete;

  // Starts the work data file (work files that a killed writer left are
  // removed first). False with Error() when it cannot be made.
  bool Begin();
  // Appends one entry (texts longer than 255 characters are refused).
  bool Add(const TNlWriterNode& node);
  // Makes room for about n more entries' keys (a list's size tells it), so
  // that they are not moved as they come.
  void ExpectEntries(size_t n);
  // Writes the rest of the data file and builds the index (passes 2 and 3).
  // False with Error() on a failure or a cancel (Cancelled()); the work files
  // are then gone and the installed set is untouched.
  bool BuildIndexes(TNlWriterEvents* events = nullptr);
  // Builds the index when that was not done yet and installs the set over the
  // current one.
  bool Install();
  // Drops the work files (also done by the destructor when not installed).
  void Abort();

  const std::string& Error() const { return error_; }
  uint32_t Entries() const { return entries_; }
  // Entries whose address an earlier entry holds: in KZNLDAT.DAT and the sysop
  // index, but not found by address.
  uint32_t DuplicateAddresses() const { return duplicates_; }
  // Keys the index engine refused for another reason than a duplicate.
  uint32_t RefusedKeys() const { return refused_; }
  bool Cancelled() const { return cancelled_; }

 private:
  bool Fail(const std::string& text);
  bool FlushBuffer();
  bool BuildIndex(TNlWriterEvents* events);
  bool Cancel();
  std::string SysopNameAt(uint32_t offset);
  void RemoveWork();

  // The keys held for the index build, plain values so that the sorts move
  // bytes, not strings. An address key is the index key's eight bytes
  // (zone, net, node, point, high byte first) read as one number, so numbers
  // sort as the keys do; a sysop key is NlSysopKey's twelve bytes.
  struct AddrKeyRef {
    uint64_t key;
    uint32_t offset;
  };
  struct SysopKeyRef {
    uint8_t key[12];
    uint32_t offset;
    char bucket;  // the letter the key is sorted under
  };

  std::string dir_;
  std::string work_;  // work base name (no extension)
  plat::File data_;
  std::string buf_;
  uint32_t offset_ = kNlFirstEntry;
  uint32_t entries_ = 0;
  uint32_t duplicates_ = 0;
  uint32_t refused_ = 0;
  bool indexed_ = false;
  bool cancelled_ = false;
  std::vector<AddrKeyRef> addrKeys_;
  std::vector<SysopKeyRef> sysopKeys_;
  std::string error_;
  bool started_ = false;
};

// The mail search's options record and the conference list of the "Mail Search
// Options" window without its window.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/confnames.h"
#include "tools/eventpump.h"

// Kept by the reader and copied into and out of the dialog.
struct TSearchOpts {
  int32_t First = 0;  // not used by the dialog
  std::string EasyText;
  std::string FromText;
  std::string ToText;
  std::string SubjectText;
  std::string BodyText;
  bool AlsoBody = false;
  uint8_t Spare = 0;  // not used by the dialog
  int32_t Action = 0;  // 0 read, 1 save in folder, 2 save in text, 3 print, 4 delete
  std::string SaveName;
  int32_t Direction = 0;  // 0 entire conference, 1 from last read forward, 2 backward
  bool SkipRead = false;
  bool SkipYourMail = false;
  bool AllMessages = false;  // set by the reader only
  bool operator==(const TSearchOpts&) const = default;
};

struct TSearchConfEntry {
  int32_t Row = 0;  // from 1
  int32_t Conference = 0;
  bool Tag = false;
};

class TSearchConfList {
 public:
  // Every conference of group 0 of the user's effective list, then CURRENT when
  // it is not among them; only CURRENT tagged.
  void Fill(int32_t current, TEventPump* pump = nullptr);
  const std::vector<TSearchConfEntry>& Entries() const { return entries_; }
  int Count() const { return int(entries_.size()); }
  int IndexOf(int32_t conference) const;
  void Toggle(int index);
  void TagAll(bool tag);
  // Tags CURRENT when nothing is tagged (a search always has a conference).
  void EnsureTagged(int32_t current);
  // The tagged conferences in list order.
  std::vector<int32_t> Tagged() const;
  // The conference's name; nullopt when the host does not describe it.
  std::optional<std::string> Name(int index);

 private:
  std::vector<TSearchConfEntry> entries_;
  TConfNameCache names_;
};

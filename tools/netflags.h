// NetFlags: the nine netmail flag items of the message editor's pop-up and the
// rules that tie them together, kept apart from the window so that the read-back
// attribute word can be checked without one.
#pragma once
#include <array>
#include <cstdint>
#include <string>

enum class TNetFlag : int { Crash, Immed, Hold, Direct, FileReq, FidoAttach, KillMail, KillFile, Truncate };

struct TNetFlagItem {
  TNetFlag Flag;
  const char* Name;     // the menu item's object name
  const char* Caption;  // as shown, '&' marks the key
  uint16_t Bit;         // the bit of the message attribute word
};

// In pop-up order.
extern const std::array<TNetFlagItem, 9> kNetFlagItems;
const TNetFlagItem& NetFlagItem(TNetFlag Flag);

class TNetFlagState {
 public:
  TNetFlagState() { Clear(); }

  // Every item cleared; Kill File and Truncate disabled (they need File Attach).
  void Clear();
  // Fills the items from an attribute word (the FidoFlags setting for a new
  // message, the stored attribute for an edit): the other bits are ignored, at
  // most one of Crash, Immediate, Hold stays (the first in that order), File
  // Attach wins over File request, Kill File over Truncate.
  void SetFromAttr(uint16_t Attr);
  // The operator chose the item. A disabled item is not chosen: false.
  bool Click(TNetFlag Flag);

  bool Checked(TNetFlag Flag) const { return checked_[Index(Flag)]; }
  bool Enabled(TNetFlag Flag) const { return enabled_[Index(Flag)]; }
  // The attribute word of the checked items.
  uint16_t Attr() const;
  // The subject field's label: "File:" for a file request, "File(s):" for a file
  // attach, "Subject:" otherwise.
  std::string SubjectLabel() const;

 private:
  static size_t Index(TNetFlag f) { return static_cast<size_t>(f); }
  void Set(TNetFlag f, bool on) { checked_[Index(f)] = on; }
  void Enable(TNetFlag f, bool on) { enabled_[Index(f)] = on; }
  // Kill File and Truncate follow File Attach: usable only with it, cleared without.
  void FileOptions(bool enabled);

  std::array<bool, 9> checked_{};
  std::array<bool, 9> enabled_{};
};

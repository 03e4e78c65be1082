// The names of the TIC files we write for our downlinks: "KZ" + four digits of
// the time + two base-36 characters + ".TIC". A peer keeps a TIC under its name
// until its own processor takes it, so a name must not come again while a TIC
// of that name may still wait there; with a counter kept per run it did come
// again as soon as two runs fell into the same 100 seconds.
//
// The book (TICNAMES.DAT in the SYSTEM folder) remembers across runs and
// processes which names were handed out. Every name is a serial number:
// serial = slot * 1295 + counter - 1, where the slot is the Unix time divided
// by 100, so the digits are the slot's last four and the counter runs 01..ZZ.
// A new name takes the time's first serial, or the one after the last name
// when that is later, so names never go back and follow the time when they can.
// The serial wraps into an earlier name only every 12,950,000 names; the book
// keeps, for each hour of the last week, the first serial it handed out then,
// and refuses (says so) a name that would wrap into one handed out within
// that week. Time alone moves the serials 7,832,160 a week, so about five
// million names a week (some 700,000 a day) stay free for hatches and forwards.
//
// Each name is written to the book (under its lock, replaced whole through a
// work file that is flushed first) before the caller makes its file: a run
// killed in between leaves that name unused, never handed out twice.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tic {

inline constexpr const char* kTicNameBook = "TICNAMES.DAT";
// Names one slot's four digits can tell apart: counters 01 to ZZ.
inline constexpr int64_t kTicNamesPerSlot = 36 * 36 - 1;
// Every name of the form, before a serial wraps into an earlier one.
inline constexpr int64_t kTicNameSpace = 10000 * kTicNamesPerSlot;
// How long a handed-out name is kept from coming again: a peer's processor may
// stand still over a long weekend or a holiday with our TIC in its inbound.
inline constexpr int64_t kTicNameHoldSecs = 7 * 24 * 3600;

// "KZ" + the slot's four digits + the counter + ".TIC" of a serial.
std::string TicNameOfSerial(int64_t serial);

class TTicNameBook {
 public:
  // PATH: the book file (SYSTEM/TICNAMES.DAT).
  explicit TTicNameBook(std::string path) : path_(std::move(path)) {}

  // The next name at time NOW (Unix seconds). TAKEN answers, under the book's
  // lock, whether a file of a name exists already where the caller will make
  // it; such a name is passed over. False with WHY when no name is free (every
  // name the form has was handed out within the hold time) or the book cannot
  // be read or written; nothing is handed out then.
  bool Next(int64_t now, const std::function<bool(const std::string&)>& taken, std::string& name, std::string& why);
  // True when the book can be read (or is not there yet); false with WHY when
  // it is damaged, so that a run leaves its TICs before taking any of them.
  bool Readable(std::string& why) const;

 private:
  std::string path_;
};

}  // namespace tic

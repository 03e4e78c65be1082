// The book of handed-out TIC names (see ticnames.h).
#include "engine/tic/ticnames.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>

#include "common/base36.h"
#include "common/cfgio.h"

namespace tic {

namespace {

constexpr const char* kHeader = "KZ TIC NAMES 1";
constexpr int64_t kHourSecs = 3600;
constexpr int64_t kHoldHours = kTicNameHoldSecs / kHourSecs;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
int64_t Mod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

struct Book {
  bool haveLast = false;
  int64_t last = 0;
  std::map<int64_t, int64_t> firstOfHour;  // hour -> first serial handed out in it
};

// False for anything but a book as Write makes it: the names it held can no
// longer be told, and guessing could hand one out again.
bool Parse(const std::string& text, Book& book, std::string& why) {
  if (text.empty()) return true;  // a new book
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) {
    why = "its first line is not \"" + std::string(kHeader) + "\"";
    return false;
  }
  int n = 1;
  while (std::getline(in, line)) {
    ++n;
    long long a = 0, b = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "LAST %lld %c", &a, &rest) == 1 && !book.haveLast) {
      book.haveLast = true;
      book.last = a;
    } else if (std::sscanf(line.c_str(), "HOUR %lld %lld %c", &a, &b, &rest) == 2 && !book.firstOfHour.count(a)) {
      book.firstOfHour[a] = b;
    } else {
      why = "line " + std::to_string(n) + " cannot be read: \"" + line.substr(0, 60) + "\"";
      return false;
    }
  }
  if (!in.eof() || text.back() != '\n') {
    why = "it ends in the middle of a line";
    return false;
  }
  if (!book.firstOfHour.empty() && !book.haveLast) {
    why = "it has no LAST line";
    return false;
  }
  for (const auto& [hour, first] : book.firstOfHour)
    if (first > book.last) {
      why = "the first name of hour " + std::to_string(hour) + " comes after the last";
      return false;
    }
  return true;
}

std::string Format(const Book& book) {
  std::string out = std::string(kHeader) + "\n";
  if (book.haveLast) out += "LAST " + std::to_string(book.last) + "\n";
  for (const auto& [hour, first] : book.firstOfHour)
    out += "HOUR " + std::to_string(hour) + " " + std::to_string(first) + "\n";
  return out;
}

}  // namespace

std::string TicNameOfSerial(int64_t serial) {
  const int64_t slot = FloorDiv(serial, kTicNamesPerSlot);
  const int counter = int(Mod(serial, kTicNamesPerSlot)) + 1;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", int(Mod(slot, 10000)));
  return std::string("KZ") + digits + Base36Str2(uint16_t(counter)) + ".TIC";
}

std::string DamagedWhy(const std::string& path, const std::string& bad) {
  return path + " is damaged (" + bad +
         "): no TIC name is handed out, as one may come again while a TIC of that name waits at a "
         "downlink (move the file aside once such TICs are gone; a new one is started then)";
}

bool TTicNameBook::Readable(std::string& why) const {
  std::string text;
  const int err = cfgio::ReadPlainFile(path_, 1 << 20, text);
  if (err == ENOENT) return true;
  if (err != 0) {
    why = cfgio::ErrnoWhy("Cannot read the TIC name book", path_, err);
    return false;
  }
  Book book;
  std::string bad;
  if (Parse(text, book, bad)) return true;
  why = DamagedWhy(path_, bad);
  return false;
}

bool TTicNameBook::Next(int64_t now, const std::function<bool(const std::string&)>& taken, std::string& name,
                        std::string& why) {
  name.clear();
  std::string problem;
  const auto carry = [&](std::string& bytes, const std::string& current) {
    bytes = current;  // unchanged unless a name is handed out
    Book book;
    std::string bad;
    if (!Parse(current, book, bad)) {
      problem = DamagedWhy(path_, bad);
      return;
    }
    // Hours older than the hold time are forgotten; so are hours far ahead
    // of the clock (it was set back): names go on after the last one anyway.
    const int64_t hour = FloorDiv(now, kHourSecs);
    for (auto it = book.firstOfHour.begin(); it != book.firstOfHour.end();)
      it = (it->first < hour - kHoldHours || it->first > hour + kHoldHours) ? book.firstOfHour.erase(it) : ++it;
    bool held = !book.firstOfHour.empty();
    int64_t oldest = INT64_MAX;  // the first serial handed out within the hold time
    for (const auto& entry : book.firstOfHour) oldest = std::min(oldest, entry.second);
    const int64_t used = held ? book.last - oldest + 1 : 0;  // serials the hold time covers
    // A serial is free when it does not wrap into one of those.
    const auto isFree = [&](int64_t s) { return !held || Mod(s - oldest, kTicNameSpace) >= used; };

    int64_t serial = FloorDiv(now, 100) * kTicNamesPerSlot;
    if (book.haveLast && serial <= book.last) serial = book.last + 1;
    if (!isFree(serial)) serial = book.last + 1;  // the clock leapt ahead a whole round of names
    while (isFree(serial) && taken && taken(TicNameOfSerial(serial))) ++serial;
    if (!isFree(serial)) {
      problem = "No TIC name is free: all " + std::to_string(kTicNameSpace) +
                " names were handed out or found taken within the last " + std::to_string(kHoldHours / 24) +
                " days (" + path_ + "); the TIC is not written, as a name used again may overwrite or hide one "
                "that still waits at a downlink";
      return;
    }
    book.haveLast = true;
    book.last = serial;
    book.firstOfHour.emplace(hour, serial);
    name = TicNameOfSerial(serial);
    bytes = Format(book);
  };
  const cfgio::ReplaceResult r = cfgio::ReplaceFileLocked(path_, std::string(), false, carry);
  if (!problem.empty()) {
    why = problem;
    name.clear();
    return false;
  }
  if (!r.ok) {
    why = "Cannot keep the TIC name book: " + r.why;
    name.clear();  // not written: not handed out
    return false;
  }
  return true;
}

}  // namespace tic

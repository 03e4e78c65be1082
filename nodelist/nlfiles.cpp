/*
 * Finds raw and archived nodelists by mask, cuts their text into lines and checks them against the
 * CRC in their first line. The searches for a newest file walk a mask through ForEachMatch and
 * judge each file by its extension and DOS time. Text in memory goes through TTextLines and a file
 * through TFileLines; both split at FindLineEnd and feed TListCrc line by line, the first line
 * before the rest. NewestCheckedNodelistDay joins these parts: it picks the newest list, checks
 * it, has SetAside rename a damaged one and then searches again.
 */
#include "nodelist/nlfiles.h"

#include <signal.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/archlib.h"
#include "common/dirlib.h"
#include "common/dosextra.h"
#include "common/fnamelib.h"
#include "common/numlib.h"
#include "common/strlib.h"
#include "common/tpzcrc.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Extension after the last dot of a bare name, at most three characters.
std::string ExtOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return name.substr(dot + 1, 3);
}

// Walks the files matching mask (ordinary files only).
template <typename Fn>
void ForEachMatch(const std::string& mask, Fn fn) {
  TKYFindData f;
  uint32_t rc = DirFindFirst(mask, kFaFilesOnly, f);
  while (rc == 0) {
    fn(f);
    rc = DirFindNext(f);
  }
  DirFindClose(f);
}

std::string DirOfMask(const std::string& mask) {
  const size_t cut = mask.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : mask.substr(0, cut + 1);
}

}  // namespace

bool DayIsLater(int32_t a, int32_t b) {
  // Days more than half a year apart lie across the turn of the year.
  const int32_t d = b - a;
  // From day 360 to day 5 the difference is -355, so 5 lies in the next year and is later; from 5
  // to 360 it is 355, so 360 belongs to the year before. Equal days are not later.
  if (d > 183) return false;
  if (d < -183) return true;
  return d > 0;
}

int32_t NewestNodelistDay(const std::string& mask) {
  int32_t day = -1;
  uint32_t newest = 0;
  bool found = false;
  ForEachMatch(mask, [&](const TKYFindData& f) {
    const std::string ext = ExtOf(f.Name);
    if (ext.empty() || !std::isdigit(static_cast<unsigned char>(ext[0]))) return;
    const int32_t d = StrToWord(ext);
    // DOS times step by two seconds: lists written in one run tie, and then
    // the later day is the newer list.
    if (found && (f.Time < newest || (f.Time == newest && !DayIsLater(day, d)))) return;
    // The flag lets the first file in whatever its time: with only the start values, a file of
    // time 0 and day 200 would be 201 days from -1 and be refused as the earlier one.
    found = true;
    newest = f.Time;
    day = d;
  });
  return day;
}

void NewestArchive(const std::string& mask, std::string& name, std::vector<std::string>* unknown) {
  name.clear();
  uint32_t newest = 0;
  const std::string dir = DirOfMask(mask);
  ForEachMatch(mask, [&](const TKYFindData& f) {
    const std::string ext = ExtOf(f.Name);
    if (ext.empty() || !std::isalpha(static_cast<unsigned char>(ext[0]))) return;
    TArchiverRec rec{};
    // The contents are tested before the time, so a newer file that no archiver matches cannot
    // hide an older real archive.
    if (DetectArchiver(dir + f.Name, rec) != 0) {
      const bool listLike = ext.size() == 3 && std::isdigit(static_cast<unsigned char>(ext[1])) &&
                            std::isdigit(static_cast<unsigned char>(ext[2]));
      if (unknown && listLike) unknown->push_back(f.Name);
      return;
    }
    if (!name.empty() && f.Time <= newest) return;
    name = f.Name;
    newest = f.Time;
  });
}

bool IsNewerFile(const std::string& first, const std::string& second) {
  return FileTimeByName(second) > FileTimeByName(first);
}

bool FindFirstPath(const std::string& mask, std::string& path) {
  path.clear();
  TKYFindData f;
  const bool found = DirFindFirst(mask, kFaFilesOnly, f) == 0;
  if (found) path = DirOfMask(mask) + f.Name;
  DirFindClose(f);
  return found;
}

int32_t UnpackBuiltIn(const std::string& /*mask*/, const std::string& /*targetDir*/) { return -2; }

uint32_t RawListStamp(const std::string& path) {
  plat::File f;
  if (f.Open(path, plat::kAccessRead, plat::kShareReadWrite) != 0) return 0;
  uint32_t t = 0;
  if (f.GetDosTime(&t) != 0) return 0;
  return SwapWords(t);
}

std::string ResolveNoCase(const std::string& path) {
  const std::string dir = DirOfMask(path);
  const auto name = plat::FindNameNoCase(dir.empty() ? "." : dir, path.substr(dir.size()));
  return name ? dir + *name : path;
}

std::string DayFileName(const std::string& dir, const std::string& base, int32_t day) {
  return ResolveNoCase(dir + base + "." + IntToStrZero(day, 3));
}

void RemoveStaleWork(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const size_t dot = name.find('.', prefix.size());
    // One to nine characters may stand between prefix and dot; nine digits stay below 1000000000,
    // which fits a 32-bit process id.
    if (dot == std::string::npos || dot == prefix.size() || dot - prefix.size() > 9) continue;
    long pid = 0;
    for (size_t i = prefix.size(); i < dot && pid >= 0; ++i)
      pid = std::isdigit(static_cast<unsigned char>(name[i])) ? pid * 10 + (name[i] - '0') : -1;
    // Signal 0 only asks whether the process exists. Just ESRCH proves that it does not; a refusal
    // for lack of rights means it runs under another user, and its work is kept. Names with a
    // non-digit arrive here as -1, and 0 would address the caller's own process group.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(e.path(), ec);
  }
}

std::string LogDateTime() {
  const std::tm t = plat::LocalNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100, t.tm_hour,
                t.tm_min, t.tm_sec);
  return buf;
}

void TListCrc::Line(std::string_view line) {
  if (Lines++ == 0) {
    // Blanks after the number are skipped first: in ";A Day number 100 : 12345 " the end is the 5,
    // the last blank before it gives the start, and number is "12345".
    const size_t end = line.find_last_not_of(' ');
    if (end == std::string_view::npos) return;
    const size_t blank = line.find_last_of(' ', end);
    const size_t start = blank == std::string_view::npos ? 0 : blank + 1;
    const std::string_view number = line.substr(start, end + 1 - start);
    Expected = StrToWord(number);
    // ";A ... Day number 100 : 12345": a number of five digits at most after a ':'.
    bool digits = !number.empty() && number.size() <= 5;
    for (char c : number) digits = digits && c >= '0' && c <= '9';
    const size_t before = start == 0 ? std::string_view::npos : line.find_last_not_of(' ', start - 1);
    // Expected was set from the last word whatever it is; Carried holds only if that word can be a
    // 16-bit number after a colon, so 65535 passes and 70000 does not.
    Carried = line[0] == ';' && digits && StrToLongInt(number) <= 0xFFFF && before != std::string_view::npos &&
              line[before] == ':';
    return;
  }
  // The line end is counted as CR LF whatever the file uses, so a list saved with bare LFs gives
  // the same CRC as one with CR LF.
  Calculated = Crc16Block(Calculated, reinterpret_cast<const uint8_t*>(line.data()), line.size());
  Calculated = Crc16Update(Crc16Update(Calculated, '\r'), '\n');
}

void TListCrc::EndedLines(std::string_view text) {
  Calculated = Crc16Block(Calculated, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string CrcPairText(const TListCrc& crc) {
  return "EXPECTED CRC : " + LongToHex(crc.Expected) + "  CALCULATED CRC : " + LongToHex(crc.Calculated);
}

uint32_t ReadWholeFile(const std::string& path, std::string& out) {
  plat::File f;
  uint32_t err = f.Open(path, plat::kAccessRead, plat::kShareReadWrite);
  uint64_t size = 0;
  if (err == 0) err = f.Size(&size);
  if (err != 0) return err;
  out.resize(size);
  size_t got = 0;
  err = f.Read(out.data(), out.size(), &got);
  out.resize(got);
  return err;
}

namespace {

// The first CR, LF or Ctrl-Z in [from, size): a list is megabytes of short
// lines, so sixteen bytes are looked at a step where the CPU can.
size_t FindLineEnd(const char* t, size_t from, size_t size) {
  size_t j = from;
#ifdef __SSE2__
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), eof = _mm_set1_epi8('\x1A');
  for (; j + 16 <= size; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + j));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, eof));
    // The mask has one bit per byte, the lowest for the first: 0x0120 has bits 5 and 8 set, its
    // trailing zeros are 5, and the line ends at j + 5. A zero mask is not passed on, as the
    // builtin has no defined result for it.
    if (const int mask = _mm_movemask_epi8(hit)) return j + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (j < size && t[j] != '\r' && t[j] != '\n' && t[j] != '\x1A') ++j;
  return j;
}

}  // namespace

bool TTextLines::Next(std::string_view& line) {
  // A Ctrl-Z behind text ends that line first: pos_ stays on it, and the next call stops here.
  if (pos_ >= t_.size() || t_[pos_] == '\x1A') return false;
  size_t j = FindLineEnd(t_.data(), pos_, t_.size());
  line = t_.substr(pos_, j - pos_);
  ended_ = j < t_.size();
  if (j < t_.size() && t_[j] == '\r') {
    ++j;
    if (j < t_.size() && t_[j] == '\n') ++j;
  } else if (j < t_.size() && t_[j] == '\n') {
    ++j;
  }
  pos_ = j;
  return true;
}

uint32_t TFileLines::Open(const std::string& path) {
  pos_ = end_ = 0;
  eof_ = false;
  err_ = f_.Open(path, plat::kAccessRead, plat::kShareReadWrite);
  if (err_ == 0) buf_.resize(kBlock);
  return err_;
}

void TFileLines::Fill() {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // After the move a full buffer is a single unfinished line. Without more room the read would ask
  // for no bytes, get none and be taken for the end of the file.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  size_t got = 0;
  err_ = f_.Read(buf_.data() + end_, buf_.size() - end_, &got);
  end_ += got;
  if (got == 0 || err_ != 0) eof_ = true;
}

bool TFileLines::Next(std::string_view& line) {
  for (;;) {
    if (err_ != 0) return false;
    if (pos_ < end_) {
      if (buf_[pos_] == '\x1A') return false;
      size_t j = FindLineEnd(buf_.data(), pos_, end_);
      // A CR that ends the block may be the first half of a CR LF.
      if (j < end_ ? buf_[j] != '\r' || j + 1 < end_ || eof_ : eof_) {
        line = std::string_view(buf_).substr(pos_, j - pos_);
        ended_ = j < end_;
        if (j < end_ && buf_[j] == '\r') {
          ++j;
          if (j < end_ && buf_[j] == '\n') ++j;
        } else if (j < end_ && buf_[j] == '\n') {
          ++j;
        }
        pos_ = j;
        return true;
      }
    } else if (eof_) {
      return false;
    }
    // The line has no sure end yet. Each round adds bytes or sets eof_, and with eof_ set the rest
    // is given as the last line, so the loop ends.
    Fill();
  }
}

TListCrc NodelistCrcOfText(std::string_view text) {
  TListCrc crc;
  TTextLines lines(text);
  for (std::string_view line; lines.Next(line);) crc.Line(line);
  return crc;
}

bool NodelistCrcOfFile(const std::string& path, TListCrc& crc, uint32_t& error) {
  TFileLines lines;
  error = lines.Open(path);
  if (error != 0) return false;
  crc = TListCrc{};
  for (std::string_view line; lines.Next(line);) crc.Line(line);
  // Next returns false at the end and on a read error alike; only Error tells the CRC of a whole
  // list from a partial one.
  error = lines.Error();
  return error == 0;
}

std::string SetAside(const std::string& path, uint32_t& error) {
  const std::string dir = DirOfMask(path);
  std::string stem = path.substr(dir.size());
  for (char& c : stem)
    if (c == '.') c = '_';
  for (int n = 0; n < 1000; ++n) {
    const std::string target = dir + stem + (n == 0 ? std::string() : "_" + std::to_string(n)) + ".BAD";
    error = plat::RenameNoReplace(path, target);
    if (error == 0) return target;
    // Only these two errors move on to the next name; any other ends the search, with the error
    // left for the caller.
    if (error != 183 && error != 80) return {};
  }
  return {};
}

int32_t NewestCheckedNodelistDay(const std::string& rawDir, const std::string& base, bool check,
                                 const std::function<void(const std::string&)>& log) {
  const std::string mask = rawDir + base + ".*";
  // Each round returns or renames a list out of the mask, so the search moves on to another one;
  // the guard bounds it at 1000 renames.
  for (int guard = 0; guard < 1000; ++guard) {
    const int32_t day = NewestNodelistDay(mask);
    if (day < 0 || !check) return day;
    const std::string list = DayFileName(rawDir, base, day);
    TListCrc crc;
    uint32_t err = 0;
    if (!NodelistCrcOfFile(list, crc, err)) {
      log(" ! ERROR " + std::to_string(err) + " : reading " + list);
      return day;  // what cannot be read is reported where it is used
    }
    if (crc.Ok()) return day;
    log(" ! CRC ERROR IN RAW LIST " + list);
    log(" ! " + CrcPairText(crc));
    // The last list of a network stays where it is: set aside, the network
    // would have no list, and a compile would install the others without it.
    // Taken as it is, its damage refuses the compile.
    int lists = 0;
    ForEachMatch(mask, [&](const TKYFindData& f) {
      const std::string ext = ExtOf(f.Name);
      if (!ext.empty() && std::isdigit(static_cast<unsigned char>(ext[0]))) ++lists;
    });
    // The count includes the damaged list. With days 312 and 319 both damaged, 319 is set aside at
    // a count of 2; the next round counts 1 and returns 312 as it is.
    if (lists < 2) {
      log(" ! No older raw list to take instead: " + list + " stays in place");
      return day;
    }
    const std::string aside = SetAside(list, err);
    if (aside.empty()) {
      log(" ! ERROR " + std::to_string(err) + " : setting aside " + list);
      return day;  // as above: its damage is reported where it is used
    }
    log(" ! Damaged raw list set aside as " + aside);
  }
  return -1;
}

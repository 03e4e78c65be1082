// nlfiles: finding the raw nodelists and nodediffs of a nodelist definition.
// Raw lists are named base + "." + day of the year (NODELIST.319); archived ones
// carry a letter as the extension's first character (NODELIST.A19). The date
// that decides which file is newest is the file's local last-write time as a
// packed DOS date-time; names are matched without regard to case, since raw
// files come from outside.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// The day number of the matching file whose extension starts with a digit and
// whose date is the latest; -1 when none. Of equal dates (lists written within
// one 2-second DOS time) the later day number wins, a day early in the year
// being later than one late in the year before. The extension is read as a
// 16-bit number, so "1A2" gives 0.
int32_t NewestNodelistDay(const std::string& mask);
// True when day b comes after day a, the year's wrap taken into account.
bool DayIsLater(int32_t a, int32_t b);

// Name (without directory) of the newest matching file whose extension starts
// with a letter and whose contents match an archiver signature of KZARCH.DAT;
// empty when none. Unknown (when given) receives the names that look like
// archived lists (a letter and two digits) but that no archiver matches.
void NewestArchive(const std::string& mask, std::string& name, std::vector<std::string>* unknown = nullptr);

// True when second's date is later than first's (a missing file counts 0).
bool IsNewerFile(const std::string& first, const std::string& second);

// True and path = the mask's directory + the first matching file's name; false
// and an empty path when nothing matches. Paths are never cut: a cut path would
// name another file.
bool FindFirstPath(const std::string& mask, std::string& path);

// Archivers marked built-in have no unpacker here: always -2.
int32_t UnpackBuiltIn(const std::string& mask, const std::string& targetDir);

// The stamp a nodelist definition keeps of a raw list: its packed DOS date-time
// with the 16-bit halves exchanged (date in the low half); 0 for a missing file.
uint32_t RawListStamp(const std::string& path);

// path itself when it exists; otherwise the file of that name in its directory
// in another case, when there is one; otherwise path unchanged.
std::string ResolveNoCase(const std::string& path);

// dir + base + "." + day as three digits, resolved without regard to case.
std::string DayFileName(const std::string& dir, const std::string& base, int32_t day);

// Removes what a killed run left in dir: entries named prefix + a process id
// + "." whose process no longer runs (files, or directories with their contents).
void RemoveStaleWork(const std::string& dir, const std::string& prefix);

// The local date and time as the compiler's logs show it: "mm/dd/yy hh:mm:ss".
std::string LogDateTime();

// The whole of a file read into out: 0, or the error.
uint32_t ReadWholeFile(const std::string& path, std::string& out);

// Lines of a text file in memory: CR LF, CR or LF end a line, Ctrl-Z ends the text.
class TTextLines {
 public:
  explicit TTextLines(std::string_view text) : t_(text) {}
  bool Next(std::string_view& line);
  size_t Pos() const { return pos_; }
  size_t Size() const { return t_.size(); }
  // Whether the last line Next gave was ended (CR, LF, or a Ctrl-Z after
  // it); a text that stops inside its last line was cut short.
  bool Ended() const { return ended_; }

 private:
  std::string_view t_;
  size_t pos_ = 0;
  bool ended_ = true;
};

// The lines of a file, read a block at a time and split as TTextLines splits
// a text; a line stays valid until the next call. A list is megabytes: read
// whole into fresh memory it cost more than applying a diff to it.
class TFileLines {
 public:
  // Bytes read a step (below the size malloc maps on its own).
  static constexpr size_t kBlock = 64 * 1024;
  // 0, or the error of the open.
  uint32_t Open(const std::string& path);
  // False at the end, at a Ctrl-Z, or on a read error (Error()).
  bool Next(std::string_view& line);
  // The open file's size: 0, or the error.
  uint32_t Size(uint64_t* size) const { return f_.Size(size); }
  uint32_t Error() const { return err_; }
  // As TTextLines::Ended.
  bool Ended() const { return ended_; }

 private:
  // Moves the unread rest to the front and reads behind it (the buffer grows
  // for a line longer than itself).
  void Fill();
  plat::File f_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool ended_ = true;
  uint32_t err_ = 0;
};

// The FTS-0005 check of a raw list's text: the number that ends its first line
// (Expected) against the CRC-16 of every later line with its CR LF, up to the
// end or a Ctrl-Z (Calculated).
struct TListCrc {
  uint16_t Expected = 0;
  uint16_t Calculated = 0;
  uint32_t Lines = 0;
  // The first line carries a CRC as FTS-0005 writes it (";A ... : 12345"); a
  // hand-made list without one has nothing to be checked against.
  bool Carried = false;
  // A list without a first line has nothing to be checked against.
  bool Ok() const { return Lines > 0 && Expected == Calculated; }
  // Takes the list's next line (without its line end).
  void Line(std::string_view line);
  // Takes later lines as they stand in the list, each ended with its CR LF
  // (never the first line): whole runs of lines in one step.
  void EndedLines(std::string_view text);
};
TListCrc NodelistCrcOfText(std::string_view text);
// "EXPECTED CRC : 0000A751  CALCULATED CRC : 00001234", as every log shows a mismatch.
std::string CrcPairText(const TListCrc& crc);
// The same of a file; false (with the error) when it cannot be read.
bool NodelistCrcOfFile(const std::string& path, TListCrc& crc, uint32_t& error);

// Renames a damaged raw list, diff or archive to a name no discovery takes
// (NODELIST.107 becomes NODELIST_107.BAD, or NODELIST_107_1.BAD when that is
// taken); the new path, or empty (with the error) when the rename failed.
std::string SetAside(const std::string& path, uint32_t& error);

// The newest raw list of Base in RawDir (-1 when none). With Check, a list
// whose CRC does not match its first line is set aside, with log lines that
// say why, and the next newest is taken; the last list of Base (or one that
// cannot be set aside) is never set aside but taken, damaged as it is, for
// its user to refuse.
int32_t NewestCheckedNodelistDay(const std::string& rawDir, const std::string& base, bool check,
                                 const std::function<void(const std::string&)>& log);

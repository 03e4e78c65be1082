// nlcompile: pass 1 of the nodelist compile. Each line of a raw FTS-0005
// nodelist becomes one entry handed to TNodelistWriter (which keeps the keys
// and builds the index as passes 2 and 3); the address, point mode and
// counters carry from line to line and from list to list within one run.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "databases/nlwrite.h"
#include "nodelist/nlfiles.h"
#include "nodelist/nlsink.h"

// Position just after the n-th comma of line (1-based, every comma counts); 0
// when the line has fewer than n commas.
size_t CommaFieldPos(std::string_view line, int n);

struct TPass1Options {
  std::string ExcludeZones;  // the configured text; empty: no zone is excluded
  std::string IntlDial;      // put in front of phones of other countries
  std::string CountryCode;   // "" counts as "1-"
};

class TNlPass1 {
 public:
  using LogFn = std::function<void(const std::string&)>;
  TNlPass1(TNodelistWriter& writer, TCompileSink& sink, const std::atomic<bool>& cancel, LogFn log,
           const TPass1Options& opt);

  // Pass 1 over one raw list: 0, or -1 when the file cannot be opened (said as
  // status, log line and message). A cancel request ends the list.
  int ReadRawNodelist(const std::string& fileName);
  // Pass 1 over a list already in memory (the same rules; for the fuzz check).
  void ReadRawText(std::string_view text);

  const TCompileCounters& Counters() const { return counters_; }
  // False once the writer refused an entry (the list ended there).
  bool WriterOk() const { return writerOk_; }

  // What the last list read to its end shows of damage: a CRC in its first
  // line that its text does not match, no line at all, or a last line without
  // its line end (the file was cut inside it). Such a list must not be
  // installed: what was compiled of it is incomplete.
  enum class TDamage { None, Crc, Empty, Cut };
  TDamage Damage() const { return damage_; }
  const TListCrc& Crc() const { return crc_; }
  // Lines of the last list (the number of a cut last line).
  uint32_t LineCount() const { return lines_; }

 private:
  // Pass 1 over the lines of a TTextLines or TFileLines of SIZE bytes.
  template <class Lines>
  void ReadLines(Lines& lines, uint64_t size);
  void Line(std::string_view raw);
  void Compile(std::string_view line, const std::string_view* fields, size_t nFields);
  void Show(bool excluded, double fraction);

  TNodelistWriter& writer_;
  TCompileSink& sink_;
  const std::atomic<bool>& cancel_;
  LogFn log_;
  std::string exclude_;  // " " + zones + " ", cut to 60; empty: none
  std::string intl_, country_;
  TCompileCounters counters_;
  uint16_t zone_ = 0, net_ = 0, node_ = 0, point_ = 0;
  bool pointMode_ = false;
  int32_t lastNet_ = -1;
  uint64_t bytesRead_ = 0, fileSize_ = 0;
  bool writerOk_ = true;
  TListCrc crc_;
  uint32_t lines_ = 0;
  TDamage damage_ = TDamage::None;
  TNlWriterNode entry_;  // reused from line to line
};

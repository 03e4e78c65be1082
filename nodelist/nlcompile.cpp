/*
 * Compiles raw nodelist text into writer entries, one line at a time. ReadRawNodelist and
 * ReadRawText both feed ReadLines, which sums the list's CRC, passes the line to Line and stops on
 * a cancel or a writer failure. Line keeps the current zone, net, node and point, since a list
 * line gives just one number and takes the rest of its address from the lines before it. Compile
 * then fills the shared entry_ and adds it to the writer, while Show reports progress to the sink.
 */
#include "nodelist/nlcompile.h"

#include <cctype>
#include <cstdio>

#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "nodelist/nlfiles.h"
#include "platform/files.h"

namespace {

constexpr size_t kMaxLine = 255;
constexpr size_t kMaxToken = 50;

// Keywords and flags are ASCII: letters are folded without the locale.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The second argument must already be upper-case; only the first is folded.
bool EqualsUpper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (AsciiUpper(word[i]) != upper[i]) return false;
  return true;
}

// Whether upper (upper-case letters) occurs in s in any case.
bool ContainsUpper(std::string_view s, std::string_view upper) {
  // Adding on the left keeps the unsigned arithmetic from wrapping when s is shorter than upper.
  for (size_t i = 0; i + upper.size() <= s.size(); ++i)
    if (EqualsUpper(s.substr(i, upper.size()), upper)) return true;
  return false;
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The flags tested on a node line's flags text, first match wins.
void ApplyFlag(std::string_view token, uint16_t& node, uint16_t& modem) {
  // Order matters where a test is a substring search: a token holding both TCP and ISDN sets the
  // TCP bit alone. The X flags clear "No" bits instead of setting any, so they count only against
  // bits already present in node. Exact tests keep V32B from also setting V32. Unlike the
  // keywords, flags are matched with their case.
  const auto has = [&](std::string_view part) { return token.find(part) != std::string_view::npos; };
  if (token == "CM") node |= kNlCM;
  else if (token == "LO") node |= kNlLO;
  else if (token == "MO") node |= kNlMO;
  else if (has("UUCP")) node |= kNlUUCP;
  else if (token == "XA") node &= ~(kNlNoBarkUpd | kNlNoWazooFreq | kNlNoBarkFreq | kNlNoWazooUpd);
  else if (token == "XB") node &= ~(kNlNoBarkFreq | kNlNoBarkUpd | kNlNoWazooFreq);
  else if (token == "XC") node &= ~(kNlNoBarkFreq | kNlNoWazooFreq | kNlNoWazooUpd);
  else if (token == "XP") node &= ~(kNlNoBarkFreq | kNlNoBarkUpd);
  else if (token == "XR") node &= ~(kNlNoBarkFreq | kNlNoWazooFreq);
  else if (token == "XW") node &= ~kNlNoWazooFreq;
  else if (token == "XX") node &= ~(kNlNoWazooFreq | kNlNoWazooUpd);
  else if (has("TCP")) modem |= kNlTCP;
  else if (has("ISDN")) modem |= kNlISDN;
  else if (token == "V110L" || token == "V110H" || token == "V120L" || token == "V120H" || token == "X75")
    modem |= kNlISDN;
  else if (token == "V32") modem |= kNlV32;
  else if (token == "V32B") modem |= kNlV32B;
  else if (token == "V34") modem |= kNlV34;
  else if (token == "HST" || token == "H14" || token == "H16") modem |= kNlHST;
}

}  // namespace

// Gives the index just after the n-th comma: for "a,b,c" and n = 2 that is 4, the "c". Every comma
// counts here, also those in a run. 0 means there are fewer than n commas.
size_t CommaFieldPos(std::string_view line, int n) {
  if (n <= 0) return 0;
  int seen = 0;
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == ',' && ++seen == n) return i + 1;
  return 0;
}

TNlPass1::TNlPass1(TNodelistWriter& writer, TCompileSink& sink, const std::atomic<bool>& cancel, LogFn log,
                   const TPass1Options& opt)
    : writer_(writer), sink_(sink), cancel_(cancel), log_(std::move(log)), intl_(opt.IntlDial),
      country_(opt.CountryCode.empty() ? "1-" : opt.CountryCode) {
  // The spaces at both ends let Line search for a zone as a whole word: " 2 " is found in " 1 2 "
  // but not in " 12 ".
  if (!opt.ExcludeZones.empty()) exclude_ = (" " + opt.ExcludeZones + " ").substr(0, 60);
}

// Returns -1 when opening, sizing or reading fails; entries added before a read error stay in the
// writer. 0 speaks for the I/O alone: a cancel, a writer failure or a damaged list also ends in 0
// and is recorded elsewhere or not at all.
int TNlPass1::ReadRawNodelist(const std::string& fileName) {
  // The path is used whole: a cut path would name another file. The list is
  // read a block at a time: megabytes read whole cost their memory.
  const std::string& name = fileName;
  TFileLines lines;
  uint32_t err = lines.Open(name);
  uint64_t size = 0;
  if (err == 0) err = lines.Size(&size);
  if (err == 0) {
    ReadLines(lines, size);
    err = lines.Error();
  }
  if (err != 0) {
    const std::string msg = "! I/O ERROR (" + std::to_string(err) + ") Opening Nodelist File: " + name;
    sink_.Status(msg);
    log_(msg);
    sink_.Message(msg);
    return -1;
  }
  return 0;
}

void TNlPass1::ReadRawText(std::string_view text) {
  TTextLines lines(text);
  ReadLines(lines, text.size());
}

template <class Lines>
void TNlPass1::ReadLines(Lines& lines, uint64_t size) {
  // Only the per-list state starts afresh. The address and the counters carry on from the previous
  // list read by this object.
  pointMode_ = false;
  fileSize_ = size;
  bytesRead_ = 0;
  // Node lines are some 40 to 80 bytes: room for the keys of a list this size.
  writer_.ExpectEntries(static_cast<size_t>(std::min<uint64_t>(size / 40, 4000000)));
  crc_ = TListCrc{};
  lines_ = 0;
  damage_ = TDamage::None;
  bool cancelled = false;
  for (std::string_view line; writerOk_ && lines.Next(line);) {
    // The whole line counts for the CRC, also beyond what is compiled of it;
    // a list without a CRC in its first line is not summed.
    if (lines_++ == 0 || crc_.Carried) crc_.Line(line);
    Line(line.substr(0, std::min(line.size(), kMaxLine)));
    // Idle comes before the test, so a cancel raised during it stops the loop before another line
    // is read.
    sink_.Idle();
    if (cancel_.load(std::memory_order_relaxed)) {
      cancelled = true;
      break;
    }
  }
  // A read broken off by a cancel or the writer says nothing about the list, so it is not judged.
  // A bad CRC takes precedence over a missing end.
  if (writerOk_ && !cancelled) {
    if (crc_.Carried && !crc_.Ok()) damage_ = TDamage::Crc;
    else if (lines_ == 0) damage_ = TDamage::Empty;
    else if (!lines.Ended()) damage_ = TDamage::Cut;
  }
  sink_.Gauge(fileSize_ ? std::min(1.0, static_cast<double>(bytesRead_) / fileSize_) : 1.0);
  sink_.Counters(counters_);
}

void TNlPass1::Line(std::string_view raw) {
  // The 2 stands for the line's CR and LF, so a 70-character line counts as 72 bytes. Lists with
  // bare LF overshoot the file size, hence the caps at 1.0 for the gauge.
  bytesRead_ += raw.size() + 2;
  if (raw.empty() || raw[0] == ';') return;
  const std::string_view line = raw;
  // Fields: the comma-separated words; a run of commas is one separator. A
  // line that starts with a comma is a node line ("Node" left out); its
  // commas stand where they would after "Node".
  std::string_view f[6];
  // Six fields suffice: keyword, number, system name, location, sysop and phone. They are views
  // into the line and are valid only as long as it is.
  size_t n = 0;
  if (raw[0] == ',') f[n++] = "Node";
  for (size_t i = 0; i < line.size() && n < 6;) {
    while (i < line.size() && line[i] == ',') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ',') ++i;
    if (i > start) f[n++] = line.substr(start, i - start);
  }
  if (n == 0) return;
  const std::string_view kw = f[0];
  const std::string_view numText = n > 1 ? f[1] : std::string_view();
  const uint16_t num = StrToWord(numText);

  if (EqualsUpper(kw, "DOWN")) {
    ++counters_.Down;
    return;
  }
  // These lines set the address for what follows and compile nothing. Only Boss opens point mode,
  // which lasts until a Zone, Region, Host or Hub line.
  if (EqualsUpper(kw, "BOSS") || EqualsUpper(kw, "ADDRESS")) {
    const bool boss = EqualsUpper(kw, "BOSS");
    const TFtnAddr a = StrToAddr(numText);
    zone_ = a.zone;
    net_ = a.net;
    node_ = a.node;
    point_ = a.point;
    if (boss) pointMode_ = true;
    const std::string what = boss ? "Boss Address : " : "List Address : ";
    log_(" = " + what + std::string(numText));
    sink_.Status(what + std::string(numText));
    return;
  }

  uint16_t flags = kNlDefaultFlags;
  bool pointLine = false;
  // Node, Pvt and Hold lines inside a Boss section number the boss's points;
  // outside one they are nodes, whatever point an earlier Point line left.
  const auto nodeOrPoint = [&] {
    if (pointMode_) {
      point_ = num;
      flags |= kNlPoint;
      pointLine = true;
    } else {
      node_ = num;
      point_ = 0;
    }
  };
  if (EqualsUpper(kw, "ZONE")) {
    // A zone line is also its own net: "Zone,2" gives 2:2/0, and node lines directly below it
    // belong to net 2.
    zone_ = net_ = num;
    node_ = point_ = 0;
    flags |= kNlZone;
    pointMode_ = false;
  } else if (EqualsUpper(kw, "REGION") || EqualsUpper(kw, "HOST")) {
    net_ = num;
    node_ = point_ = 0;
    flags |= EqualsUpper(kw, "HOST") ? kNlHost : kNlRegion;
    pointMode_ = false;
  } else if (EqualsUpper(kw, "HUB")) {
    node_ = num;
    point_ = 0;
    flags |= kNlHub;
    pointMode_ = false;
  } else if (EqualsUpper(kw, "NODE")) {
    nodeOrPoint();
  } else if (EqualsUpper(kw, "POINT")) {
    point_ = num;
    flags |= kNlPoint;
    pointLine = true;
  } else if (EqualsUpper(kw, "PVT")) {
    nodeOrPoint();
    flags |= kNlPvt;
    ++counters_.Private;
  } else if (EqualsUpper(kw, "HOLD")) {
    nodeOrPoint();
    flags |= kNlHold;
    ++counters_.Hold;
  } else {
    sink_.Status("Unknown Word \"" + Upper(kw) + "\"");
  }
  if (pointLine) ++counters_.Points;

  bool excluded = false;
  // Tested after the address was updated, so an excluded line still moves the current position and
  // counts in TotalNodes, but not in Compiled.
  if (!exclude_.empty()) {
    const std::string z = " " + std::to_string(zone_) + " ";
    excluded = exclude_.find(z) != std::string::npos;
  }
  if (!excluded) {
    entry_.NodeFlags = flags;
    Compile(line, f, n);
  }
  ++counters_.TotalNodes;
  // Outside point mode the display is refreshed only when the net number changes, which spares the
  // sink an update for each node.
  if (net_ != lastNet_ || pointMode_) {
    lastNet_ = net_;
    Show(excluded, fileSize_ ? static_cast<double>(bytesRead_) / fileSize_ : 1.0);
  }
}

void TNlPass1::Compile(std::string_view line, const std::string_view* f, size_t n) {
  ++counters_.Compiled;
  // entry_ is reused from line to line to keep its strings' memory, so each field must be set
  // here, also when the line lacks it. NodeFlags arrives already filled by Line.
  TNlWriterNode& e = entry_;
  e.Addr = TFtnAddr{zone_, net_, node_, point_};
  e.SystemName.assign(n > 2 ? f[2] : std::string_view());
  e.Location.assign(n > 3 ? f[3] : std::string_view());
  e.Sysop.assign(n > 4 ? f[4] : std::string_view());
  const std::string_view phone = n > 5 ? f[5] : std::string_view();
  // The dial prefix goes before foreign numbers only. With prefix "011-" and country "1-",
  // "44-20-555" becomes "011-44-20-555", while "1-212-555" and "-Unpublished-" stay as they are.
  if (!ContainsUpper(phone, "UNPUB") && !StartsWith(phone, country_)) {
    e.Phone = intl_;
    e.Phone.append(phone);
    if (e.Phone.size() > kMaxLine) e.Phone.resize(kMaxLine);
  } else {
    e.Phone.assign(phone);
  }
  uint16_t modem = 0;
  uint16_t flags = e.NodeFlags;
  const size_t pos = CommaFieldPos(line, 7);
  const std::string_view text = line.substr(pos);
  // An empty token is skipped: "CM,,V34" applies CM and V34. Setting j to the end handles the last
  // token, and i = j + 1 then passes the size and ends the loop.
  for (size_t i = 0; i <= text.size();) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) ApplyFlag(text.substr(i, std::min(j - i, kMaxToken)), flags, modem);
    i = j + 1;
  }
  e.NodeFlags = flags;
  e.ModemFlags = modem;
  // Clearing writerOk_ makes ReadLines stop before the next line, so the error is reported once.
  if (!writer_.Add(e)) {
    writerOk_ = false;
    const std::string msg = writer_.Error();
    sink_.Status(msg);
    log_(msg);
    sink_.Message(msg);
  }
}

void TNlPass1::Show(bool excluded, double fraction) {
  std::string status = excluded ? "EXCLUDING " : "";
  // In point mode the full address is shown, since the net stays the same from point to point.
  if (pointMode_) {
    status += "Point : " + FormatAddr(zone_, net_, node_, point_, "");
  } else {
    char buf[48];
    std::snprintf(buf, sizeof buf, "Zone: %u  Net: %u", unsigned{zone_}, unsigned{net_});
    status += buf;
  }
  sink_.Status(status);
  sink_.Gauge(std::min(1.0, fraction));
  sink_.Counters(counters_);
}

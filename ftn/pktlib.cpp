/*
 * Builds and parses FTN packets: a fixed header, packed messages and a closing zero word. On the
 * way out, BuildPackedMsg turns a record into bytes, AddPSToPKT appends them at the file position,
 * and the callers that own the file add the header and the zero word or undo a failed write. On
 * the way in, TPktFile slides a read buffer over the packet, and ReadMsg yields one message, or
 * one piece of a long one, which WriteMsg or AppendMsg can copy into other packets before the next
 * ReadMsg replaces it. Packets written by WriteMsg stay open without their zero word until they
 * are closed, so CloseOutPkt, CloseOutputs or the destructor has to run. Address parsing leans on
 * the globals DefaultZone and DefaultNet, which ReadMsg sets and the destructor puts back.
 */
#include "ftn/pktlib.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "common/crclib.h"
#include "common/datelib.h"
#include "common/fiolib.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

constexpr char kSoh = 1;
constexpr char kCr = 13;
constexpr char kLf = 10;
constexpr unsigned char kSoftCr = 141;

// The high byte is the major and the low byte the minor revision that MakePktHeader stamps into
// new headers: 0x0203 becomes major 2, minor 3.
std::atomic<uint16_t> g_revision{0};

std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(s.size(), n))); }

bool StartsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

// Null text or a length of zero or less counts as "not there", so BuildPackedMsg adds its control
// lines to a message that has no text.
bool TextHas(const char* text, int32_t len, std::string_view what) {
  if (text == nullptr || len <= 0) return false;
  return MemPos(text, static_cast<size_t>(len), what.data(), what.size()) >= 0;
}

// Takes off one leading colon, so "PID: x" and "PID x" both give "x" once the name itself has been
// removed.
std::string DropColonTrim(std::string_view s) {
  if (!s.empty() && s.front() == ':') s.remove_prefix(1);
  return StrTrimBoth(s);
}

std::string CutStr(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// zone:net/node without point or domain, for INTL.
std::string NodeAddrText(const TFtnAddr& a) {
  TFtnAddr c = a;
  return FormatAddr(c.zone, c.net, c.node, 0, {});
}

// The moment an FTN date text (local time) stands for; now when it does not parse.
int64_t MomentOfLocalDate(std::string_view date) {
  if (!IsFtnDate(date)) return plat::UnixNow();
  TDosDateTime d = UnpackDosDateTime(SwapWords(FtnDateToStamp(date)));
  std::tm tm{};
  tm.tm_year = d.Year - 1900;
  tm.tm_mon = d.Month - 1;
  tm.tm_mday = d.Day;
  tm.tm_hour = d.Hour;
  tm.tm_min = d.Min;
  tm.tm_sec = d.Sec;
  // A negative value lets mktime find out whether summer time held on that date, so a July message
  // written in January gets July's offset.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // mktime reports failure as -1, which would otherwise pass for a moment just before the epoch.
  return t == static_cast<time_t>(-1) ? plat::UnixNow() : static_cast<int64_t>(t);
}

// TZUTC of the moment a local date text stands for. Messages written in one run
// mostly share a few dates, so the last answer is kept (mktime is not cheap).
std::string TzutcOfDate(const std::string& date) {
  // The cache belongs to the thread, so it needs no lock; date, zone and answer are replaced
  // together and stay a matching set.
  thread_local std::string lastDate, lastZone, lastTz;
  thread_local int64_t lastAt = INT64_MIN;
  const int64_t now = plat::UnixNow();
  const char* tzEnv = getenv("TZ");
  // The TZ setting is part of the cache key, since the same date text has another offset after the
  // variable changes. An unset and an empty TZ share one key.
  const std::string zone = tzEnv ? tzEnv : "";
  // A cached answer for an unparsable date stood for "now": only reused within a minute.
  if (date == lastDate && zone == lastZone && (IsFtnDate(date) || now - lastAt < 60)) return lastTz;
  lastTz = TzutcOf(MomentOfLocalDate(date));
  lastDate = date;
  lastZone = zone;
  lastAt = now;
  return lastTz;
}

// Reads up to the first NUL but no further than MAX bytes, so a field filled to its last byte
// without a NUL can be read too.
std::string CharField(const char* p, size_t max) { return std::string(p, strnlen(p, max)); }

// Opens NAME to add messages: an existing packet is positioned over its closing
// zero word (after its last byte when that word is missing); a missing or empty
// one is created (readable by its owner only: a packet header carries the
// packet password) and Created set, so the caller writes the header first.
uint32_t OpenForAppend(const std::string& name, plat::File& f, bool& created, mode_t perm = 0600) {
  created = false;
  uint32_t err = f.Open(name, plat::kAccessReadWrite, plat::kShareRead, plat::FileCreate::OpenExisting);
  if (err == plat::ERROR_FILE_NOT_FOUND) {
    // CreateNew fails if another process has made the file since the first open, so a packet that
    // just appeared is not overwritten with a second header.
    err = f.Open(name, plat::kAccessReadWrite, plat::kShareRead, plat::FileCreate::CreateNew, perm);
    if (err == 0) created = true;
    return err;
  }
  if (err != 0) return err;
  uint64_t size = 0;
  if ((err = f.Size(&size)) != 0) return err;
  // An empty file is treated like a new one: the position stays at 0 and the caller writes the
  // header there. The permissions it already has are kept.
  if (size == 0) {
    created = true;
    return 0;
  }
  // A packet needs at least its header and the closing word, 58 + 2 = 60 bytes.
  if (size < sizeof(TPktHeader) + 2) {
    f.Close();
    plat::SetLastError(plat::ERROR_INVALID_DATA);
    return plat::ERROR_INVALID_DATA;  // not a packet: never write into it
  }
  // The non-zero start values keep a failed or short read from looking like the closing zero word.
  uint8_t tail[2] = {1, 1};
  size_t got = 0;
  if ((err = f.ReadAt(size - 2, tail, 2, &got)) != 0) return err;
  // With 200 bytes ending in 00 00 the next message starts at 198, over the closing word; without
  // that word it starts at 200.
  int64_t pos = (got == 2 && tail[0] == 0 && tail[1] == 0) ? static_cast<int64_t>(size) - 2 : static_cast<int64_t>(size);
  return f.Seek(pos, plat::SeekFrom::Begin);
}

uint32_t CurrentPos(plat::File& f, uint64_t& pos) { return f.Seek(0, plat::SeekFrom::Current, &pos); }

// Cuts F back to POS after a failed write, so no partial message stays behind.
void CutBack(plat::File& f, uint64_t pos) {
  // The position is set explicitly, because callers go on to write the closing zero word and it
  // has to land at POS.
  if (f.Truncate(pos) == 0) f.Seek(static_cast<int64_t>(pos), plat::SeekFrom::Begin);
}

// A message starts with the word 2, so a word of 0 in its place tells a reader that the packet
// ends. ReadMsg stops on it.
constexpr uint8_t kZeroWord[2] = {0, 0};

}  // namespace

// ---------------------------------------------------------------------------
// Header helpers

void SetPktRevision(uint16_t revision) { g_revision = revision; }
uint16_t PktRevision() { return g_revision; }

// The capability word must have bit 0 set and must be the byte-swapped image of its second copy.
// With 1 and 256, swapping 256 gives 1 and the test holds; an all-zero pair fails on bit 0, so old
// headers with empty fields are not taken for type 2+.
bool IsType2Plus(const TPktHeader& hdr) {
  uint16_t cap = hdr.CapWord;
  uint16_t swapped = hdr.CapWordSwapped;
  return (cap & 1) != 0 && cap == static_cast<uint16_t>((swapped >> 8) | (swapped << 8));
}

// The order matters: a 2 in Baud marks type 2.2, whose other fields have meanings of their own, so
// it is tested before the capability words are looked at.
TPktKind PktKindOf(const TPktHeader& hdr) {
  if (hdr.Baud == 2) return TPktKind::Type22;
  if (IsType2Plus(hdr)) return TPktKind::Type2Plus;
  return TPktKind::Type2;
}

// Brings zones and points to the same fields for the three header kinds, so later code need not
// ask for the kind. It overwrites bytes that mean something else in type 2.2, such as the domains;
// whoever needs those, or an exact copy of the header, must keep the raw one. Baud and the
// capability words stay as they were, so the kind can still be told afterwards.
TPktKind NormalizePktHeader(TPktHeader& hdr) {
  TPktKind kind = PktKindOf(hdr);
  switch (kind) {
    case TPktKind::Type22: {
      // Type 2.2 has no date: its Year and Month words hold the origin and destination points.
      uint16_t op = hdr.Year, dp = hdr.Month, oz = hdr.OrigZone, dz = hdr.DestZone;
      hdr.OrigZone2 = oz;
      hdr.DestZone2 = dz;
      hdr.OrigPoint = op;
      hdr.DestPoint = dp;
      break;
    }
    case TPktKind::Type2Plus:
      hdr.OrigZone = hdr.OrigZone2;
      hdr.DestZone = hdr.DestZone2;
      // A point system may put 0xFFFF into OrigNet and its real net into AuxNet; without this step
      // the sender would seem to be in net 65535.
      if (hdr.OrigNet == 0xFFFF) hdr.OrigNet = hdr.AuxNet;
      break;
    // The plain type defines neither second zones nor points, so whatever lies in those bytes is
    // cleared and not read as an address.
    case TPktKind::Type2:
      hdr.OrigZone2 = 0;
      hdr.DestZone2 = 0;
      hdr.OrigPoint = 0;
      hdr.DestPoint = 0;
      break;
  }
  return kind;
}

// Needs the header as read from the file. In a normalised one the kind is still type 2.2, but
// zones and points have been written over domain bytes, and the result would be garbage instead of
// empty.
std::string PktOrigDomain(const TPktHeader& raw) {
  if (PktKindOf(raw) != TPktKind::Type22) return {};
  return CharArrayToStr(reinterpret_cast<const char*>(&raw) + 38, 8);
}

std::string PktDestDomain(const TPktHeader& raw) {
  if (PktKindOf(raw) != TPktKind::Type22) return {};
  return CharArrayToStr(reinterpret_cast<const char*>(&raw) + 46, 8);
}

// Writes a type 2+ header with the zones in both places, so readers of either field find them. The
// destination comes first in the parameters. The password is left empty, and SetPktPassword has to
// come after this call, which clears the whole header.
void MakePktHeader(const TFtnAddr& dest, const TFtnAddr& orig, TPktHeader& hdr) {
  std::memset(&hdr, 0, sizeof hdr);
  TFtnAddr d = dest, o = orig;
  hdr.DestZone = d.zone;
  hdr.DestNet = d.net;
  hdr.DestNode = d.node;
  hdr.DestPoint = d.point;
  hdr.OrigZone = o.zone;
  hdr.OrigNet = o.net;
  hdr.OrigNode = o.node;
  hdr.OrigPoint = o.point;
  hdr.PktType = 2;
  hdr.CapWord = 1;
  // 256 is 1 with its bytes swapped, the pair that IsType2Plus asks for.
  hdr.CapWordSwapped = 256;
  hdr.Baud = 0;
  hdr.ProductLo = kPktProductLo;
  hdr.ProductHi = kPktProductHi;
  // Read once, so both revision bytes come from the same value even if another thread changes it
  // meanwhile.
  uint16_t rev = g_revision;
  hdr.RevMajor = static_cast<uint8_t>(rev >> 8);
  hdr.RevMinor = static_cast<uint8_t>(rev & 0xFF);
  hdr.OrigZone2 = o.zone;
  hdr.DestZone2 = d.zone;
  std::tm now = plat::LocalNow();
  hdr.Year = static_cast<uint16_t>(now.tm_year + 1900);
  // The month goes in as 0 to 11, just as tm_mon has it, while the year is written in full.
  hdr.Month = static_cast<uint16_t>(now.tm_mon);
  hdr.Day = static_cast<uint16_t>(now.tm_mday);
  hdr.Hour = static_cast<uint16_t>(now.tm_hour);
  hdr.Minute = static_cast<uint16_t>(now.tm_min);
  hdr.Second = static_cast<uint16_t>(now.tm_sec);
}

void MakePktHeaderStr(std::string_view destText, std::string_view origText, TPktHeader& hdr) {
  MakePktHeader(StrToAddr(destText), StrToAddr(origText), hdr);
}

void GetPktAddrs(const TPktHeader& hdr, TFtnAddr& orig, TFtnAddr& dest) {
  orig.zone = hdr.OrigZone;
  orig.net = hdr.OrigNet;
  orig.node = hdr.OrigNode;
  orig.point = hdr.OrigPoint;
  dest.zone = hdr.DestZone;
  dest.net = hdr.DestNet;
  dest.node = hdr.DestNode;
  dest.point = hdr.DestPoint;
}

std::string PktPassword(const TPktHeader& hdr) { return CharArrayToStr(hdr.Password, sizeof hdr.Password); }

// Clears the whole field first, so nothing of a longer old password stays behind a shorter new
// one. A password longer than the field is cut, and one that fills it leaves no NUL, which is why
// PktPassword passes the field's size.
void SetPktPassword(TPktHeader& hdr, std::string_view password) {
  std::memset(hdr.Password, 0, sizeof hdr.Password);
  std::memcpy(hdr.Password, password.data(), std::min(password.size(), sizeof hdr.Password));
}

// Returns 0, -2 when the file is shorter than a header, or the system's error code. HDR comes back
// normalised, RAW (if given) as it stood in the file. The packet type word is not checked here.
int32_t ReadPktHeader(const std::string& fileName, TPktHeader& hdr, int64_t& fileSize, bool& hasMsg,
                      TPktHeader* raw) {
  std::memset(&hdr, 0, sizeof hdr);
  fileSize = 0;
  hasMsg = false;
  plat::File f;
  uint32_t err = f.Open(fileName, plat::kAccessRead, plat::kShareReadWrite);
  if (err != 0) return static_cast<int32_t>(err);
  size_t got = 0;
  if ((err = f.Read(&hdr, sizeof hdr, &got)) != 0) return static_cast<int32_t>(err);
  if (got < sizeof hdr) {
    std::memset(&hdr, 0, sizeof hdr);
    return -2;
  }
  uint64_t size = 0;
  if ((err = f.Size(&size)) != 0) return static_cast<int32_t>(err);
  fileSize = static_cast<int64_t>(size);
  // Must come before the normalising, which overwrites bytes that the domain functions need.
  if (raw) *raw = hdr;
  NormalizePktHeader(hdr);
  uint8_t w[2] = {};
  // A message begins with the word 2, stored low byte first. A missing or unreadable word just
  // leaves hasMsg false; the header was still read, so the result stays 0.
  if (f.Read(w, 2, &got) == 0 && got == 2 && w[0] == 2 && w[1] == 0) hasMsg = true;
  return 0;
}

// Takes a raw or a normalised header, since the fields that decide the kind and those printed here
// are not touched by normalising.
std::string PktTypeStr(const TPktHeader& hdr) {
  std::string s;
  switch (PktKindOf(hdr)) {
    case TPktKind::Type22:
      s = "FTSC Code " + ByteToHex(hdr.ProductLo) + " Serial " + ByteToHex(hdr.RevMajor) + " Type 2.2";
      break;
    case TPktKind::Type2Plus:
      s = "FTSC Code " + ByteToHex(hdr.ProductHi) + ByteToHex(hdr.ProductLo) + " Rev " +
          std::to_string(hdr.RevMajor) + "." + std::to_string(hdr.RevMinor) + " Type 2+";
      break;
    case TPktKind::Type2:
      s = "FTSC Code " + ByteToHex(hdr.ProductLo) + " Serial " + ByteToHex(hdr.RevMajor) + " Stone Age";
      break;
  }
  return CutStr(s, 100);
}

// Pass the raw header when the domains of a type 2.2 packet matter: its points are taken from Year
// and Month and its domains from the raw bytes.
std::string PktHeaderStr(const TPktHeader& hdr) {
  std::string orig, dest;
  if (PktKindOf(hdr) == TPktKind::Type22) {
    orig = FormatAddr(hdr.OrigZone, hdr.OrigNet, hdr.OrigNode, hdr.Year, PktOrigDomain(hdr));
    dest = FormatAddr(hdr.DestZone, hdr.DestNet, hdr.DestNode, hdr.Month, PktDestDomain(hdr));
  } else {
    TPktHeader n = hdr;  // normalising twice changes nothing
    NormalizePktHeader(n);
    orig = FormatAddr(n.OrigZone, n.OrigNet, n.OrigNode, n.OrigPoint, {});
    dest = FormatAddr(n.DestZone, n.DestNet, n.DestNode, n.DestPoint, {});
  }
  std::string s = PktTypeStr(hdr) + " Orig " + orig + " Dest " + dest;
  // Only the mask is printed, so the password itself does not get into logs that show this line.
  if (!PktPassword(hdr).empty()) s += " Pwd " + std::string(kPwdMask);
  return s;
}

// ---------------------------------------------------------------------------
// Text helpers

int32_t FindLineText(std::string_view text, const char* buf, int32_t len) {
  text = text.substr(0, std::min<size_t>(text.size(), 80));
  if (text.empty() || buf == nullptr || len < static_cast<int32_t>(text.size())) return -1;
  for (int32_t i = len - static_cast<int32_t>(text.size()); i >= 0; --i) {
    if (buf[i] != text[0]) continue;
    if (i > 0) {
      unsigned char p = static_cast<unsigned char>(buf[i - 1]);
      if (p != kLf && p != kCr && p != kSoftCr) continue;
    }
    if (std::memcmp(buf + i, text.data(), text.size()) == 0) return i;
  }
  return -1;
}

int32_t FindTearLine(const char* buf, int32_t len) {
  if (buf == nullptr) return -1;
  for (int32_t i = len - 3; i >= 0; --i) {
    if (buf[i] != '-' || buf[i + 1] != '-' || buf[i + 2] != '-') continue;
    if (i > 0) {
      unsigned char p = static_cast<unsigned char>(buf[i - 1]);
      if (p != kLf && p != kCr && p != kSoftCr) continue;
      if (i + 4 < len && buf[i + 4] == '-') continue;
    }
    return i;
  }
  return -1;
}

// Only the origin text is shortened; the address stays whole because readers take the sender from
// it. With maxLen 77 and the address 2:5020/1, the head takes 11 characters and the tail 11, which
// leaves 55 for the text. If head and tail alone exceed maxLen, the text is dropped and the line
// is still longer than maxLen.
std::string MakeOriginLine(uint8_t maxLen, std::string_view origin, std::string_view addrText) {
  const std::string head = " * Origin: ";
  const std::string tail = " (" + std::string(addrText) + ")";
  size_t fixed = head.size() + tail.size();
  if (fixed + origin.size() > maxLen) origin = origin.substr(0, maxLen > fixed ? maxLen - fixed : 0);
  return head + std::string(origin) + tail;
}

// Gives the value of the first control line whose name starts with NAME, with or without its ^A.
// Nothing has to follow the name, so asking for "REPLY" also stops at a longer name with that
// beginning; pass the colon to pin it down. VALUE is cleared first and is empty whenever the
// result is false, but true with an empty value is possible.
bool GetKludge(const char* text, int32_t len, std::string_view name, size_t maxLen, std::string& value) {
  value.clear();
  if (name.empty()) return false;
  std::string n(name);
  if (n.front() != kSoh) n.insert(n.begin(), kSoh);
  if (text == nullptr || len <= 0) return false;
  std::ptrdiff_t at = MemPos(text, static_cast<size_t>(len), n.data(), n.size());
  if (at < 0) return false;
  int32_t i = static_cast<int32_t>(at + n.size()), e = i;
  while (e < len && text[e] != 0 && text[e] != kCr && text[e] != kLf) ++e;
  value = CutStr(DropColonTrim(std::string_view(text + i, e - i)), maxLen);
  return true;
}

// PATH lines are abbreviated: a bare node number belongs to the net named before it. Each parsed
// entry therefore becomes the new default for StrToAddr. With default zone 2, "5020/1 2" is tested
// as 2:5020/1 and 2:5020/2. The scan starts at the first PATH line and runs on to the NUL or the
// end of the text.
bool AddrInPath(const char* text, int32_t len, std::string_view masks) {
  if (text == nullptr || len <= 0) return false;
  static constexpr std::string_view kPath = "\x01PATH:";
  std::ptrdiff_t at = MemPos(text, static_cast<size_t>(len), kPath.data(), kPath.size());
  if (at < 0) return false;
  // The two globals are borrowed for the parsing and put back before returning; leaving the
  // function earlier would change how the rest of the program reads short addresses.
  const uint16_t savedZone = DefaultZone, savedNet = DefaultNet;
  bool found = false;
  std::string entry;
  auto finish = [&]() {
    if (entry.empty() || found) return;
    TFtnAddr a = StrToAddr(entry);
    DefaultZone = a.zone;
    DefaultNet = a.net;
    if (AddrInMaskList(AddrToStr(a), masks)) found = true;
    entry.clear();
  };
  for (int32_t i = static_cast<int32_t>(at) + static_cast<int32_t>(kPath.size()); i < len && !found; ++i) {
    char c = text[i];
    if (c == 0) break;
    // Further PATH lines are read as a continuation of the first. The name behind ^A is skipped up
    // to the blank, so that only what follows it is parsed as addresses.
    if (c == kSoh) {  // the next kludge's name
      entry.clear();
      while (i + 1 < len && text[i + 1] != ' ' && text[i + 1] != kCr && text[i + 1] != 0) ++i;
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '/') {
      // Limits what a damaged line can collect; digits past the 40th are ignored.
      if (entry.size() < 40) entry += c;
    } else {
      finish();
    }
  }
  // The last entry may be followed directly by the end of the text, with no separator to finish it
  // inside the loop.
  finish();
  DefaultZone = savedZone;
  DefaultNet = savedNet;
  return found;
}

// Skips empty and control lines and returns the first visible one, cut to 255 characters; an empty
// result means there is none. A NUL ends the search, even when LEN reaches further.
std::string NextTextLine(const char* text, int32_t len) {
  int32_t i = 0;
  while (i < len && text != nullptr) {
    int32_t e = i;
    while (e < len && text[e] != 0 && text[e] != kCr && text[e] != kLf) ++e;
    if (e > i && text[i] != kSoh) return std::string(text + i, std::min<int32_t>(e - i, 255));
    if (e < len && text[e] == 0) break;
    i = e + 1;
  }
  return {};
}

// Line ends, NULs and control lines do not count as text, but a single blank does. A NUL is
// stepped over here and does not stop the scan as it does in NextTextLine.
bool IsMsgTextEmpty(const char* text, int32_t len) {
  int32_t i = 0;
  while (i < len && text != nullptr) {
    char c = text[i];
    if (c == 0 || c == kCr || c == kLf) {
      ++i;
      continue;
    }
    if (c != kSoh) return false;
    while (i < len && text[i] != 0 && text[i] != kCr && text[i] != kLf) ++i;
  }
  return true;
}

// Turns CR, CR LF and the soft CR into a single LF and, if maxLine is not 0, breaks lines longer
// than that. With convertColour, a code like "@X1F" becomes "@1F@"; it needs a capital X and
// capital hex digits.
void PrepareMsgText(std::string& text, uint8_t maxLine, bool convertColour) {
  // One pass: each character is converted and placed on its line at once.
  std::string w;
  // Room for one added LF per full line, so that the string seldom has to grow.
  w.reserve(text.size() + (maxLine > 0 ? text.size() / maxLine : 0) + 8);
  size_t lineStart = 0;  // in w
  int col = 0;           // characters of the line in w, kludge marks not counted
  // A control line (^A at the start of a line of the text) stays whole: its
  // tail on a line of its own would lose the mark and show as text.
  bool lineBegins = true, control = false;
  auto put = [&](char c) {
    if (maxLine == 0) {
      w += c;
      return;
    }
    if (c == kLf) {
      w += c;
      lineStart = w.size();
      col = 0;
      lineBegins = true;
      control = false;
      return;
    }
    if (lineBegins) control = c == kSoh;
    lineBegins = false;
    // The break comes when one character too many arrives, so a line of exactly maxLine stays
    // whole. With maxLine 5, "ab cdef" has "ab cd" on the line when "e" arrives; the blank turns
    // into LF and "cd" opens the next line, giving "ab" and "cdef".
    if (c != kSoh && col >= maxLine && !control) {
      // Broken at the line's last blank, else where it is.
      size_t blank = w.size();
      while (blank > lineStart && w[blank - 1] != ' ') --blank;
      if (blank > lineStart) {
        // The blank is replaced, not followed, so a wrapped line neither ends in a blank nor makes
        // the text longer.
        w[blank - 1] = kLf;
        lineStart = blank;
      } else {
        w += kLf;
        lineStart = w.size();
      }
      col = 0;
      // What stood behind the blank now belongs to the new line, so its columns are counted
      // afresh. ^A marks take no column.
      for (size_t k = lineStart; k < w.size(); ++k)
        if (w[k] != kSoh) ++col;
    }
    w += c;
    if (c != kSoh) ++col;
  };
  auto upperHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  // Characters that need a look of their own; runs of the others are copied
  // whole as far as the line has room.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[size_t(c)] = c != uint8_t(kCr) && c != uint8_t(kLf) && c != uint8_t(kSoh) && c != '@' && c != kSoftCr;
    return t;
  }();
  // The cast keeps characters above 127 from becoming negative indexes where char is signed.
  auto plain = [](char c) { return kPlain[static_cast<unsigned char>(c)]; };
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (plain(text[i])) {
      size_t end = i + 1;
      while (end < n && plain(text[end])) ++end;
      size_t take = end - i;
      // A run holds no ^A, so a line that starts with one cannot be a control line.
      if (maxLine > 0 && lineBegins) control = lineBegins = false;
      // Copies no more than the line has room for, possibly nothing. Control lines are exempt, as
      // they must not be broken.
      if (maxLine > 0 && !control) take = col < maxLine ? std::min<size_t>(take, size_t(maxLine - col)) : 0;
      w.append(text, i, take);
      col += int(take);
      i += take;
      // The whole run fitted: i is stepped back because the loop adds one. Otherwise text[i] is
      // the first character without room, and it falls through to put(), which breaks the line.
      if (i == end) {
        --i;
        continue;
      }
    }
    const char c = text[i];
    if (c == kCr || static_cast<unsigned char>(c) == kSoftCr) {
      put(kLf);
      // The LF of a CR LF pair has been written already; without this step each pair would give an
      // empty line.
      if (i + 1 < n && text[i + 1] == kLf) ++i;
      continue;
    }
    if (convertColour && c == '@' && i + 3 < n && text[i + 1] == 'X' && upperHex(text[i + 2]) &&
        upperHex(text[i + 3])) {
      put('@');
      put(text[i + 2]);
      put(text[i + 3]);
      put('@');
      i += 3;
      continue;
    }
    put(c);
  }
  text.swap(w);
}

// ---------------------------------------------------------------------------
// PKTDEBUG.LOG

bool PktDebugEnabled = false;

namespace {
// Guards the directory and also keeps lines written by several threads from mixing in the log
// file.
std::mutex g_debugMu;
std::string g_debugDir;
}  // namespace

void SetPktDebugDir(std::string_view dir) {
  std::lock_guard<std::mutex> lock(g_debugMu);
  g_debugDir = std::string(dir);
}

std::string PktDebugFileName() {
  std::lock_guard<std::mutex> lock(g_debugMu);
  return g_debugDir.empty() ? std::string("PKTDEBUG.LOG") : AddBackSlash(g_debugDir) + "PKTDEBUG.LOG";
}

void PktDebugRaw(std::string_view s) {
  // The name is fetched before the lock is taken: PktDebugFileName locks the same mutex, and
  // locking it twice from one thread would hang.
  const std::string name = PktDebugFileName();
  std::lock_guard<std::mutex> lock(g_debugMu);
  FILE* f = std::fopen(name.c_str(), "ab");
  if (f == nullptr) {
    std::fprintf(stderr, "! Cannot append to %s: %s\n", name.c_str(), std::strerror(errno));
    return;
  }
  std::fwrite(s.data(), 1, s.size(), f);
  std::fclose(f);
}

void PktDebugLine(std::string_view s) { PktDebugRaw(std::string(s) + "\r\n"); }

void PktDebugFmt(const char* fmt, ...) {
  // A longer line is cut to 1023 characters; vsnprintf still ends it with a NUL.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  PktDebugLine(buf);
}

// ---------------------------------------------------------------------------
// Writing

void ClearPktMsgRec(TPktMsgRec& msg) { std::memset(static_cast<void*>(&msg), 0, sizeof msg); }

// The serial starts as a checksum of names, subject and date, with the names cut to 70 characters
// together and names plus subject to 142. The table of issued serials then moves repeats on to a
// free value. That table lives in this process only, so uniqueness across runs rests on the
// checksum.
uint32_t MsgIdSerial(std::string_view toName, std::string_view fromName, std::string_view subject,
                     std::string_view dateTime) {
  std::string s = CutStr(std::string(toName) + std::string(fromName), 70);
  s = CutStr(s + std::string(subject), 142);
  s += dateTime;
  const uint32_t base = CrcOfStrUpper(32, s);
  // Two messages with the same names, subject and second must not share an id.
  // A repeated base goes on where its last one stopped, so a run of equal
  // messages costs one step each, not a walk over all before it.
  static std::mutex mu;
  static std::unordered_set<uint32_t> issued;
  static std::unordered_map<uint32_t, uint32_t> resume;
  // The factor leaves 1 when divided by 4 and the increment is odd, so the steps visit all 32-bit
  // values before they repeat. The search below thus finds a free serial as long as there is one.
  auto step = [](uint32_t v) { return v * 2654435761u + 0x9E3779B9u; };
  std::lock_guard<std::mutex> lock(mu);
  uint32_t serial = base;
  if (auto it = resume.find(base); it != resume.end()) serial = it->second;
  while (!issued.insert(serial).second) serial = step(serial);
  // Stores the value after the one just given out, so the next equal message starts its search
  // there.
  resume[base] = step(serial);
  return serial;
}

namespace {

std::string DateText(const char (&dt)[20]) { return CharField(dt, 19); }

void TraceMsg(const TPktMsgRec& m, bool echo, bool forceGate) {
  auto yn = [](bool b) { return b ? "YES" : "NO"; };
  auto hdrLine = [](const char* label, const TPktHeader& h) {
    PktDebugFmt("%s OrigAddr : %d:%d/%d.%d  DestAddr: %d:%d/%d.%d", label, h.OrigZone, h.OrigNet, h.OrigNode,
                h.OrigPoint, h.DestZone, h.DestNet, h.DestNode, h.DestPoint);
  };
  PktDebugLine("Packet file: " + m.PktFile.str());
  PktDebugLine(std::string("PassThru   : ") + yn(m.PassThru));
  PktDebugLine("EchoTag    : " + m.EchoTag.str());
  PktDebugLine("EchoAddress: " + FullAddrToStr(m.EchoAddr));
  PktDebugLine("GateAddress: " + FullAddrToStr(m.GateAddr));
  PktDebugFmt("Pkt Dest   : %s  Orig: %s", FullAddrToStr(m.PktDest).c_str(), FullAddrToStr(m.PktOrig).c_str());
  PktDebugFmt("Msg Dest   : %s Orig: %s", AddrToStr(m.MsgDestAddr).c_str(), AddrToStr(m.MsgOrigAddr).c_str());
  hdrLine("ps.OrigPktHdr", m.OrigPktHdr);
  hdrLine("ps.PktHdr    ", m.PktHdr);
  PktDebugLine(std::string("AddOrigin: ") + yn(m.AddOrigin));
  PktDebugLine(std::string("ForceGate: ") + yn(forceGate && echo));
}

}  // namespace

// Produces a complete packed message: header, date, names, subject, control lines, text, tear,
// origin, SEEN-BY, PATH and one NUL. The packet's own header and zero word are the caller's
// business. With PassThru the text goes through without added lines. If msgIdSerial points to an
// empty value, the serial made here is stored in it, so the caller can build the message again
// with the same id.
std::string BuildPackedMsg(TPktMsgRec& m, std::optional<uint32_t>* msgIdSerial) {
  const bool echo = !m.EchoTag.empty();
  const uint16_t echoZone = m.EchoAddr.address.zone, gateZone = m.GateAddr.address.zone;
  const bool forceGate = echo && echoZone != gateZone;
  if (PktDebugEnabled) TraceMsg(m, echo, forceGate);

  const char* text = m.TextBuf;
  int32_t len = text ? std::max<int32_t>(m.TextLen, 0) : 0;
  // Trailing NULs are the message's end: they are written once, after the control lines.
  int32_t body = len;
  while (body > 0 && text[body - 1] == 0) --body;

  std::string out;
  out.reserve(static_cast<size_t>(body) + 600);
  TPackedMsgHeader mh = m.MsgHdr;
  out.append(reinterpret_cast<const char*>(&mh), sizeof mh);
  out += DateText(m.DateTime);
  out += '\0';
  // A reader takes an 18-character date as a 20-byte field: give it the second NUL.
  if (DateText(m.DateTime).size() == 18) out += '\0';
  // A field never holds a NUL; a subject of 72 would swallow the text's first byte.
  out += CharArrayToStr(m.ToName.data(), m.ToName.size());
  out += '\0';
  out += CharArrayToStr(m.FromName.data(), m.FromName.size());
  out += '\0';
  out += CharArrayToStr(m.Subject.data(), std::min<size_t>(m.Subject.size(), 71));
  out += '\0';
  const size_t textStart = out.size();

  TFtnAddr orig = m.MsgOrigAddr, dest = m.MsgDestAddr;
  bool gateAdded = false;

  if (!m.PassThru) {
    if (echo) {
      // Five characters for "AREA:" leave 50 for the tag, the same limit ExamineLine applies when
      // reading.
      out += Cut("AREA:" + m.EchoTag.str(), 55);
      out += kCr;
    }
    // INTL is for netmail and names the destination first. It carries no points; these travel in
    // TOPT and FMPT, or in the MSGID.
    if (!echo && m.AddIntl && !TextHas(text, body, "\x01INTL"))
      out += "\x01INTL " + NodeAddrText(dest) + " " + NodeAddrText(orig) + "\r\n";
    // IdLine goes out as it is, so it must bring its own ^A name and its line end. IdKind tells
    // which name to look for in the text, so that a message that already has such a line does not
    // get a second.
    if (m.IdKind == 1 && !m.IdLine.empty() && !TextHas(text, body, "\x01PID")) out += m.IdLine.str();
    if (m.IdKind == 2 && !m.IdLine.empty() && !TextHas(text, body, "\x01TID")) out += m.IdLine.str();
    bool msgIdHasPoint = false;
    if (m.AddMsgId && !TextHas(text, body, "\x01MSGID: ")) {
      uint32_t serial;
      // A serial handed in by the caller is used unchanged and is not entered in the table of
      // issued ones.
      if (msgIdSerial && msgIdSerial->has_value()) {
        serial = **msgIdSerial;
      } else {
        serial = MsgIdSerial(m.ToName.view(), m.FromName.view(), m.Subject.view(), DateText(m.DateTime));
        if (msgIdSerial) *msgIdSerial = serial;
      }
      out += "\x01MSGID: " + AddrToStr(orig) + " " + StrLoCase(LongToHex(serial)) + "\r\n";
      // The new MSGID shows the sender with its point, which makes a separate FMPT line
      // unnecessary. An id that was already in the text does not set this.
      msgIdHasPoint = orig.point > 0;
    }
    if (m.AddFmpt && orig.point > 0 && !msgIdHasPoint && !TextHas(text, body, "\x01" "FMPT"))
      out += "\x01" "FMPT " + std::to_string(orig.point) + "\r\n";
    if (m.AddTopt && dest.point > 0 && !TextHas(text, body, "\x01TOPT"))
      out += "\x01TOPT " + std::to_string(dest.point) + "\r\n";
    if (m.AddTzUtc && !TextHas(text, body, "\x01TZUTC:")) {
      // The offset of the moment the message is dated, not of the program's start.
      std::string tz = TzutcOfDate(DateText(m.DateTime));
      if (!tz.empty()) out += Cut("\x01TZUTC: " + tz, 19) + std::string("\r\n");
    }
    if (!m.ExtraLine.empty()) out += m.ExtraLine.str() + "\r\n";
    if (!m.SubjLine.empty()) out += Cut("\x01SUBJ: " + m.SubjLine.str(), 81) + std::string("\r\n");
  }

  // Gateway origin between the zone groups 1..6 and the others: the old origin
  // line is kept with "#" and the gateway's follows it. The caller's buffer is
  // never changed: the new line goes only into the packet.
  int32_t originAt = -1, insertAt = -1;
  std::string gateLine;
  // Both sides of the test matter: zone 2 to zone 21 crosses the groups and gets a gateway origin,
  // zone 2 to zone 1 does not, although forceGate is set for both.
  if (!m.PassThru && forceGate && m.AddOrigin && ((echoZone <= 6) != (gateZone <= 6))) {
    int32_t at = FindLineText(" * Origin: ", text, body);
    if (at >= 0) {
      int32_t e = at;
      while (e < body && text[e] != 0 && text[e] != kCr && text[e] != kLf) ++e;
      // An origin line that runs to the very end of the text has no place behind it for the
      // gateway's line. It is left alone, and no other origin is added below, since one is
      // present.
      if (e < body) {  // the line ends inside the text
        // Points to the "*" of " * Origin: ", behind its leading blank. The "#" takes the place of
        // this one character, so readers no longer take the line for the valid origin.
        originAt = at + 1;
        insertAt = e + 1;
        if (text[e] == kCr && e + 1 < body && text[e + 1] == kLf) insertAt = e + 2;
        gateLine = MakeOriginLine(77, m.Origin.view(), FullAddrToStr(m.GateAddr)) + kCr;
        gateAdded = true;
        if (PktDebugEnabled) PktDebugLine("Gate Origin: " + gateLine);
      }
    }
  }
  if (gateAdded) {
    // Four parts in order: the text before the "*", the "#" in its place, the rest of the old line
    // with its line end, and the text behind the gateway's line.
    out.append(text, static_cast<size_t>(originAt));
    out += '#';
    out.append(text + originAt + 1, static_cast<size_t>(insertAt - originAt - 1));
    out += gateLine;
    out.append(text + insertAt, static_cast<size_t>(body - insertAt));
  } else if (body > 0) {
    out.append(text, static_cast<size_t>(body));
  }

  // Closes an unfinished last line before something is added, or the new line would be glued to
  // the text. Nothing is added when there is no text yet, because out then ends in the subject's
  // NUL.
  auto endLine = [&]() {
    if (out.size() > textStart && out.back() != kCr && out.back() != kLf) out += kCr;
  };
  if (!m.PassThru) {
    if (m.AddTear && !m.TearLine.empty() && FindTearLine(text, body) < 0) {
      out += "\r\n";
      out += Cut(m.TearLine.view(), 82);
      endLine();
      if (PktDebugEnabled) PktDebugLine("! Tear Line Added. (AddPSToPKT)");
    }
    if (echo && m.AddOrigin && !gateAdded && FindLineText(" * Origin: ", text, body) < 0) {
      endLine();
      out += MakeOriginLine(77, m.Origin.view(), AddrToStr(orig));
      out += kCr;
      if (PktDebugEnabled) PktDebugLine("! Origin Line Added (AddPSToPKT)");
    }
    if (echo) {
      const TPktHeader& h = m.PktHdr;
      // Net and node of both packet ends, not of the message's addresses: SEEN-BY and PATH
      // describe the systems that pass the message on.
      uint16_t on = h.OrigNet, onode = h.OrigNode, dn = h.DestNet, dnode = h.DestNode;
      if (m.AddSeenBy) {
        endLine();
        std::string sb = "SEEN-BY: ";
        // The lower net comes first, and a net is not repeated for a second node in it: 5020/10 to
        // 5020/20 gives "5020/10 20", while 5030/5 to 5020/7 gives "5020/7 5030/5".
        if (on == dn) {
          sb += std::to_string(on) + "/" + std::to_string(onode) + " " + std::to_string(dnode);
        } else if (on < dn) {
          sb += std::to_string(on) + "/" + std::to_string(onode) + " " + std::to_string(dn) + "/" + std::to_string(dnode);
        } else {
          sb += std::to_string(dn) + "/" + std::to_string(dnode) + " " + std::to_string(on) + "/" + std::to_string(onode);
        }
        out += sb;
        out += kCr;
        if (PktDebugEnabled) PktDebugLine(" ! SEENBY line Added (AddPSToPKT)");
      }
      if (m.AddPath) {
        endLine();
        out += "\x01PATH: " + std::to_string(on) + "/" + std::to_string(onode) + "\r\n";
        if (PktDebugEnabled) PktDebugLine("! PATH line added (AddPSToPKT)");
      }
    }
  }
  // The one NUL that ends the text. All trailing NULs of the caller's text were left out of BODY,
  // as one there would end the message before the lines added here.
  out += '\0';
  if (PktDebugEnabled) PktDebugFmt("Final Buffer Bytes: %d", static_cast<int>(out.size() - textStart));
  return out;
}

// Returns 2 when the file is new and the caller has to write the packet header, 0 when it is
// positioned for a further message, or an error code. An empty fileName asks for a new name in DIR
// and is filled in on success.
int32_t OpenPktAppend(std::string_view dir, plat::File& f, std::string& fileName) {
  if (fileName.empty()) {
    // A fresh name: the tick count, moved on past names already taken (by this
    // process within the same millisecond, or by any file in the directory).
    static std::mutex mu;
    static uint32_t last = 0;
    std::lock_guard<std::mutex> lock(mu);
    uint32_t value = plat::GetTickCount();
    // The signed difference still works when the 32-bit tick count wraps round. If the clock has
    // not passed the last name, the next number is used: with 1000 just given out and the count
    // still at 1000, the name is made from 1001.
    if (static_cast<int32_t>(value - last) <= 0) value = last + 1;
    const std::string base = dir.empty() ? std::string() : AddBackSlash(dir);
    for (int attempt = 0; attempt < 4096; ++attempt, ++value) {
      std::string name = base + LongToHex(value) + ".PKT";
      if (name.size() > 79) return plat::ERROR_FILENAME_EXCED_RANGE;
      // CreateNew both tests and claims the name in one step, so two processes cannot end up with
      // the same file.
      uint32_t err = f.Open(name, plat::kAccessReadWrite, plat::kShareRead, plat::FileCreate::CreateNew, 0600);
      if (err == plat::ERROR_FILE_EXISTS || err == plat::ERROR_ALREADY_EXISTS) continue;
      if (err != 0) return static_cast<int32_t>(err);
      last = value;
      fileName = name;
      return 2;
    }
    return plat::ERROR_FILE_EXISTS;
  }
  if (fileName.size() > 79) return plat::ERROR_FILENAME_EXCED_RANGE;
  bool created = false;
  uint32_t err = OpenForAppend(fileName, f, created);
  if (err != 0) return static_cast<int32_t>(err);
  return created ? 2 : 0;
}

int32_t ClosePktFile(plat::File& f) { return static_cast<int32_t>(f.Close()); }

// Writes at the current position and leaves the file right behind the message, without a zero
// word, so several calls can follow one another. The caller writes the packet header before and
// the zero word after. On a failed write the file is cut back to where this message began.
int32_t AddPSToPKT(plat::File& f, TPktMsgRec& msg) {
  uint64_t pos = 0;
  uint32_t err = CurrentPos(f, pos);
  if (err != 0) return static_cast<int32_t>(err);
  std::string bytes;
  try {
    bytes = BuildPackedMsg(msg);
  } catch (const std::bad_alloc&) {
    return plat::ERROR_NOT_ENOUGH_MEMORY;
  }
  err = f.Write(bytes.data(), bytes.size());
  if (err != 0) {
    CutBack(f, pos);
    return static_cast<int32_t>(err);
  }
  return 0;
}

// Adds one message and leaves a finished, closed packet. The name really used is stored in
// msg.PktFile, which matters when it was made up here.
int32_t WritePktMsgFile(std::string_view dir, TPktMsgRec& msg) {
  plat::File f;
  std::string name = msg.PktFile.str();
  int32_t rc = OpenPktAppend(dir, f, name);
  if (rc != 0 && rc != 2) return rc;
  msg.PktFile = name;
  uint64_t start = 0;
  uint32_t err = 0;
  if (rc == 2) {
    TPktHeader h = msg.PktHdr;
    err = f.Write(&h, sizeof h);
  } else {
    // START lies on the old closing word; if something fails, cutting back to it and writing the
    // word again restores the packet as it was.
    err = CurrentPos(f, start);
  }
  if (err == 0) err = static_cast<uint32_t>(AddPSToPKT(f, msg));
  if (err == 0) err = f.Write(kZeroWord, 2);
  if (err != 0) {
    if (rc == 2) {  // our own new file: nothing of it is worth keeping
      f.Close();
      std::remove(name.c_str());
    } else {
      CutBack(f, start);
      f.Write(kZeroWord, 2);
      f.Close();
    }
    return static_cast<int32_t>(err);
  }
  return static_cast<int32_t>(f.Close());
}

int32_t WriteRequestRec(plat::File& f, const TFixRequestRec& rec) {
  return static_cast<int32_t>(f.Write(&rec, sizeof rec));
}

// Returns 100 when the file is shorter than the record, which lets WritePktFromTextFile tell a
// plain short text from a read error, or the system's error code.
int32_t ReadRequestRec(plat::File& f, TFixRequestRec& rec) {
  std::memset(&rec, 0, sizeof rec);
  size_t got = 0;
  uint32_t err = f.Read(&rec, sizeof rec, &got);
  if (err != 0) return static_cast<int32_t>(err);
  return got < sizeof rec ? 100 : 0;
}

// Writes a text file as one or more messages. Result: 0 for success, -1 without a file name, -2
// when the text cannot be opened or rewound, -3 when the packet cannot be opened or memory is
// short, -4 when reading or writing fails later on.
int32_t WritePktFromTextFile(TPktMsgRec& msg) {
  if (msg.TextFile.empty()) return -1;
  plat::File in;
  if (in.Open(msg.TextFile.str(), plat::kAccessRead, plat::kShareReadWrite) != 0) return -2;

  TFixRequestRec rec;
  // A file may begin with a request record that replaces addresses, names, subject and attributes
  // in MSG; the text then starts behind it. Without the mark those bytes belong to the text, and
  // the file is read again from the start.
  if (ReadRequestRec(in, rec) == 0 && rec.Mark == kFixRequestMark) {
    TFtnAddr po = rec.PktOrig, pd = rec.PktDest, mo = rec.MsgOrig, md = rec.MsgDest;
    // A record without a password leaves the one the caller gave.
    const std::string given = PktPassword(msg.PktHdr);
    const std::string recorded = CharField(rec.Password, sizeof rec.Password);
    MakePktHeader(pd, po, msg.PktHdr);
    SetPktPassword(msg.PktHdr, recorded.empty() ? given : recorded);
    msg.OrigPktHdr = msg.PktHdr;
    TPackedMsgHeader mh{};
    mh.MsgType = 2;
    mh.OrigNode = mo.node;
    mh.DestNode = md.node;
    mh.OrigNet = mo.net;
    mh.DestNet = md.net;
    mh.Attr = rec.Attr;
    msg.MsgHdr = mh;
    std::string date = FtnDateNowLocal();
    std::memset(msg.DateTime, 0, sizeof msg.DateTime);
    // At most 19 of the 20 bytes are filled, so the zeroed last byte keeps the date ended.
    std::memcpy(msg.DateTime, date.data(), std::min<size_t>(date.size(), 19));
    MakeFullAddr(pd, {}, msg.PktDest);
    MakeFullAddr(po, {}, msg.PktOrig);
    msg.MsgDestAddr = md;
    msg.MsgOrigAddr = mo;
    msg.ToName = CharField(rec.ToName, sizeof rec.ToName);
    msg.FromName = CharField(rec.FromName, sizeof rec.FromName);
    msg.Subject = CharField(rec.Subject, sizeof rec.Subject);
  } else if (in.Seek(0, plat::SeekFrom::Begin) != 0) {
    return -2;
  }

  plat::File out;
  std::string name = msg.PktFile.str();
  int32_t rc = OpenPktAppend(msg.PktDir.view(), out, name);
  if (rc != 0 && rc != 2) return -3;
  msg.PktFile = name;
  uint64_t start = 0;
  uint32_t err = 0;
  if (rc == 2) {
    TPktHeader h = msg.PktHdr;
    err = out.Write(&h, sizeof h);
  }
  // Taken behind the header but before the first part, so a failure in a later part removes the
  // earlier ones too: an existing packet gets all parts or none.
  if (err == 0) err = CurrentPos(out, start);

  static constexpr std::string_view kContNext = "\r\n....Continue on next message\r\n";
  static constexpr std::string_view kContFrom = "\r\n....Continue from last message\r\n\r\n";
  std::string part;
  try {
    part.reserve(kNetmailTextMax + 64);
  } catch (const std::bad_alloc&) {
    return -3;
  }
  // Lends the part's buffer to the record for one call. The pointer is cleared afterwards, since
  // the buffer belongs to this function and is gone when it returns.
  auto writePart = [&]() -> uint32_t {
    msg.TextBuf = part.data();
    msg.TextLen = static_cast<int32_t>(part.size());
    uint32_t e = static_cast<uint32_t>(AddPSToPKT(out, msg));
    msg.TextBuf = nullptr;
    msg.TextLen = 0;
    return e;
  };
  bool splitDue = false;  // split before the next byte, so no part is left empty
  char block[65536];
  while (err == 0) {
    size_t got = 0;
    if ((err = in.Read(block, sizeof block, &got)) != 0 || got == 0) break;
    for (size_t i = 0; i < got && err == 0; ++i) {
      char c = block[i];
      // A NUL ends a message text in a packet: one inside the file is dropped.
      if (c == 0) continue;
      if (!msg.SplitLong) {
        // Without splitting, text beyond the limit is dropped and the result is still 0.
        if (part.size() < static_cast<size_t>(kNetmailTextMax)) part += c;
        continue;
      }
      if (splitDue) {
        // Each part becomes a message of its own, with its own control lines and MSGID; these two
        // lines show the reader how the parts belong together.
        part += kContNext;
        err = writePart();
        part.assign(kContFrom);
        splitDue = false;
      }
      part += c;
      // At a line end past the split mark, or, in a line that never ends, where
      // the buffer would overflow: nothing is dropped when splitting.
      if ((c == kLf && part.size() >= static_cast<size_t>(kNetmailSplitAt)) ||
          part.size() >= static_cast<size_t>(kNetmailTextMax) - kContNext.size())
        splitDue = true;
    }
  }
  // Writes what is left. For an empty file this is a message whose text has only the lines that
  // BuildPackedMsg adds.
  if (err == 0) err = writePart();
  if (err == 0) err = out.Write(kZeroWord, 2);
  if (err != 0) {
    if (rc == 2) {
      out.Close();
      std::remove(name.c_str());
    } else {
      CutBack(out, start);
      out.Write(kZeroWord, 2);
      out.Close();
    }
    return -4;
  }
  if (out.Close() != 0) return -4;
  return 0;
}

// Fills a message record from the parameters and hands it to WritePktFromTextFile. The detailed
// code goes into p.Result and the packet's name, also one made up on the way, into p.PktFile. A
// request record in the text file overrides addresses, names, subject and attributes set here.
bool WriteNetmailPkt(TNetmailPktParams& p) {
  TPktMsgRec m;
  ClearPktMsgRec(m);
  m.TextFile = p.TextFile;
  m.PktFile = p.PktFile;
  m.PktDir = p.PktDir;
  m.ToName = p.ToName;
  m.FromName = p.FromName;
  m.Subject = p.Subject;
  m.TearLine = p.TearLine;
  m.AddTear = true;
  m.AddMsgId = true;
  m.AddTopt = true;
  m.AddIntl = true;
  m.AddTzUtc = true;
  m.IdKind = 1;
  m.IdLine = p.IdLine;
  m.SplitLong = p.Split;
  m.EchoTag = p.EchoTag;
  m.Origin = p.Origin;
  m.ExtraLine = p.ExtraText;
  StrToFullAddr(p.DestAddr, m.PktDest);
  StrToFullAddr(p.OrigAddr, m.PktOrig);
  m.MsgDestAddr = m.PktDest.address;
  m.MsgOrigAddr = m.PktOrig.address;
  // A tag turns the message into echomail: it gets an origin line, no INTL, and its program line
  // counts as a TID and not as a PID.
  if (!p.EchoTag.empty()) {
    m.AddOrigin = true;
    m.AddIntl = false;
    m.IdKind = 2;
  }
  MakePktHeader(m.PktDest.address, m.PktOrig.address, m.PktHdr);
  if (!p.Password.empty()) SetPktPassword(m.PktHdr, p.Password);
  m.OrigPktHdr = m.PktHdr;
  TPackedMsgHeader mh{};
  mh.MsgType = 2;
  // Copied from the packet header, so MakePktHeader has to come first.
  mh.OrigNode = m.PktHdr.OrigNode;
  mh.DestNode = m.PktHdr.DestNode;
  mh.OrigNet = m.PktHdr.OrigNet == 0xFFFF ? m.MsgOrigAddr.net : m.PktHdr.OrigNet;
  mh.DestNet = m.PktHdr.DestNet;
  mh.Attr = p.Attr;
  mh.Cost = p.Cost;
  m.MsgHdr = mh;
  std::string date = FtnDateNowLocal();
  std::memcpy(m.DateTime, date.data(), std::min<size_t>(date.size(), 19));
  p.Result = WritePktFromTextFile(m);
  p.PktFile = m.PktFile.str();
  return p.Result == 0;
}

// ---------------------------------------------------------------------------
// Reading

std::string PktStatusText(int32_t status) {
  switch (status) {
    case kPktMsgOk: return "message read";
    case kPktMsgBadType: return "damaged packet: a message does not start with type 2";
    case kPktMsgBadDate: return "invalid message date";
    case kPktMsgCutHeader: return "packet ends inside a message header";
    case kPktMsgCutTo: return "packet ends inside the addressee's name";
    case kPktMsgCutFrom: return "packet ends inside the sender's name";
    case kPktMsgCutText: return "packet ends inside a message text";
    case kPktMsgBadField: return "damaged message: a name or subject has no end within its limit";
    default: return "packet status " + std::to_string(status);
  }
}

// For TPktFile's ErrorCode. The constructor itself sets 2, 8, 11 and 100; other values come from
// the system and are passed on with its text.
std::string PktOpenErrorText(int32_t errorCode) {
  switch (errorCode) {
    case 0: return "no error";
    case 2: return "no packet file (empty name or file not found)";
    case 8: return "not enough memory for the packet buffers";
    case 11: return "packet type word is not 2";
    case 100: return "packet header shorter than 58 bytes";
    default: return "I/O error " + std::to_string(errorCode) + ": " + plat::WinErrorText(static_cast<uint32_t>(errorCode));
  }
}

namespace {
// The most the first read of a packet takes behind the header.
constexpr int32_t kPktFirstReadMax = 64 * 1024;

// The text buffer of the last packet read on this thread, kept for the next
// one: a run of small packets would otherwise take and give back 64 KiB for
// each (and the allocator tidies its free lists at every such release).
// A buffer grown for a large message is not kept.
struct TSpareText {
  // Null while a packet has the buffer on loan; the borrower owns it until GiveText.
  char* buf = nullptr;
  size_t size = 0;
  ~TSpareText() { delete[] buf; }
};
thread_local TSpareText t_spareText;
constexpr size_t kSpareTextMax = 256 * 1024;

// Only a spare of exactly this size is used, so the size that comes back with the buffer is still
// true. The contents are left over from earlier use. Null means there is no memory.
char* TakeText(size_t size) {
  if (t_spareText.buf != nullptr && t_spareText.size == size) {
    char* b = t_spareText.buf;
    t_spareText.buf = nullptr;
    return b;
  }
  return new (std::nothrow) char[size];
}

// Takes over ownership, so the caller must drop its pointer. SIZE has to be the allocated size,
// including the two bytes behind the text, because TakeText trusts it.
void GiveText(char* buf, size_t size) {
  if (buf == nullptr) return;
  if (t_spareText.buf == nullptr && size <= kSpareTextMax) {
    t_spareText.buf = buf;
    t_spareText.size = size;
    return;
  }
  delete[] buf;
}

// The CR and LF bytes of [p, p + n), eight bytes at a time: a text of a few
// kilobytes is counted for every message read.
int32_t CountLineEnds(const uint8_t* p, size_t n) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  // A high bit for each byte of X that is zero, and for no other byte.
  auto zeroBytes = [](uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); };
  int32_t ends = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t w;
    // Copying makes unaligned positions allowed, where a cast pointer would not be.
    std::memcpy(&w, p + k, 8);
    // A byte is CR or LF, never both: one high bit per line-end byte, summed
    // by a multiply (a popcount instruction is not there on every x86-64).
    const uint64_t marks = zeroBytes(w ^ 0x0D0D0D0D0D0D0D0Dull) | zeroBytes(w ^ 0x0A0A0A0A0A0A0A0Aull);
    // The shift leaves a 1 in each marked byte, and the multiplication adds all eight into the top
    // byte. For eight bytes with one CR and one LF, this gives 2; the sum is at most 8, so it
    // fits.
    ends += int32_t(((marks >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; k < n; ++k) ends += (p[k] == uint8_t(kCr)) | (p[k] == uint8_t(kLf));
  return ends;
}
}  // namespace

// Two ways of working: with textBufSize above 0, a long text comes in pieces of at most that size;
// with 0 the text buffer grows to hold each text whole, and readBufSize is ignored. A failure
// leaves NoPacket true and the reason in ErrorCode; nothing is thrown for it.
TPktFile::TPktFile(const std::string& fileName, int32_t textBufSize, int32_t readBufSize) {
  NoPacket = true;
  InOpen = false;
  FileName = fileName;
  if (fileName.empty()) {
    ErrorCode = 2;
    return;
  }
  ReadBufWanted = readBufSize > 0 ? readBufSize : 0;
  TextBufMax = textBufSize > 0 ? textBufSize : 0;
  if (TextBufMax == 0) ReadBufWanted = 0;
  TextSlack = 500;
  ReadBufSize = ReadBufWanted;
  SplitAllowed = TextBufMax > 0;

  uint32_t err = InFile.Open(fileName, plat::kAccessRead, plat::kShareRead);
  if (err != 0) {
    ErrorCode = static_cast<int32_t>(err);
    return;
  }
  struct stat st {};
  if (::fstat(InFile.Fd(), &st) != 0) {
    ErrorCode = static_cast<int32_t>(plat::SetLastErrorFromErrno(errno));
    InFile.Close();
    return;
  }
  FileSize = static_cast<int64_t>(st.st_size);
  FileMtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  FileMtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  FileDev = static_cast<uint64_t>(st.st_dev);
  FileIno = static_cast<uint64_t>(st.st_ino);
  // At least 1, so a file with nothing behind the header still gets a buffer.
  const int64_t rest = std::max<int64_t>(FileSize - static_cast<int64_t>(sizeof(TPktHeader)), 1);
  if (ReadBufWanted == 0) {
    ReadBufSize = rest <= kPktWholeFileMax ? static_cast<int32_t>(rest) : kPktSlideBufSize;
  } else if (rest < ReadBufSize) {
    // A small packet gets a buffer of its own size, not the sliding one.
    ReadBufSize = static_cast<int32_t>(rest);
  }
  // Releases what has been taken so far and clears the pointers. The destructor still runs on an
  // object whose constructor returned early, and would free them a second time.
  auto fail = [&](int32_t code) {
    ErrorCode = code;
    delete[] ReadBuf;
    ReadBuf = nullptr;
    GiveText(TextBuf, static_cast<size_t>(TextBufSize) + 2);
    TextBuf = nullptr;
    InFile.Close();
  };
  ReadBuf = new (std::nothrow) uint8_t[static_cast<size_t>(ReadBufSize)];
  if (ReadBuf == nullptr) {
    fail(8);
    return;
  }
  if (TextBufMax > 0) {
    // Room for the piece and a NUL behind it: a full buffer still ends in NUL.
    TextBuf = TakeText(static_cast<size_t>(TextBufMax) + 2);
    if (TextBuf == nullptr) {
      fail(8);
      return;
    }
    TextBufSize = TextBufMax;
    TextBuf[0] = 0;
  }
  // The header and the first of the text in one read (a small packet whole);
  // what a file that is no packet brings along stays small.
  iovec iov[2] = {{&PktHdrRaw, sizeof PktHdrRaw},
                  {ReadBuf, static_cast<size_t>(std::min<int32_t>(ReadBufSize, kPktFirstReadMax))}};
  ssize_t n;
  // A signal can interrupt the read before it has taken any bytes; it is simply started again.
  do {
    n = ::readv(InFile.Fd(), iov, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    fail(static_cast<int32_t>(plat::SetLastErrorFromErrno(errno)));
    return;
  }
  size_t got = static_cast<size_t>(n);
  if (got < sizeof PktHdrRaw) {
    // Short of the header: the rest of it the usual way, which tells an error
    // from the end of the file.
    size_t more = 0;
    err = InFile.Read(reinterpret_cast<uint8_t*>(&PktHdrRaw) + got, sizeof PktHdrRaw - got, &more);
    if (err != 0 || got + more < sizeof PktHdrRaw) {
      fail(err != 0 ? static_cast<int32_t>(err) : 100);
      return;
    }
    got = sizeof PktHdrRaw;
  }
  if (PktHdrRaw.PktType != 2) {
    fail(11);
    return;
  }
  // Both forms are kept: the normalised one for addresses, the raw one for the domains and for
  // packets that WriteMsg and AppendMsg create.
  PktHdr = PktHdrRaw;
  Kind = NormalizePktHeader(PktHdr);
  IsType2Plus = ::IsType2Plus(PktHdrRaw);
  BufFileOffset = sizeof(TPktHeader);
  ReadLen = static_cast<int32_t>(got - sizeof PktHdrRaw);
  ++FillCount;
  // The open denies writers: the size seen then is where the file ends.
  if (BufFileOffset + ReadLen >= FileSize) InFileEof = true;
  // Tops the buffer up if it is larger than the first read. ReadLen, BufFileOffset and InFileEof
  // must be set before, as FillBuffer continues from them.
  FillBuffer();
  NoPacket = false;
  InOpen = true;
}

// Finishes packets still open for writing, so they get their zero word even if the caller forgot
// CloseOutPkt, and gives the default zone and net back the values they had before ReadMsg changed
// them.
TPktFile::~TPktFile() {
  delete[] ReadBuf;
  ReadBuf = nullptr;
  GiveText(TextBuf, static_cast<size_t>(TextBufSize) + 2);
  TextBuf = nullptr;
  CloseOutPkt();
  if (InOpen) InFile.Close();
  DefaultZone = savedDefaultZone_;
  DefaultNet = savedDefaultNet_;
}

// Moves the unread bytes to the front and reads more behind them. BufFileOffset is the file
// position of ReadBuf[0] and has to move along: with 100 of 130 bytes used, 30 are moved and it
// grows by 100. Pointers into ReadBuf and copies of ReadPos or ReadLen are stale after the call.
// True means that new bytes came in.
bool TPktFile::FillBuffer() {
  if (ReadBuf == nullptr) return false;
  if (ReadPos > 0) {
    int32_t rest = RoomLeft();
    if (rest > 0) std::memmove(ReadBuf, ReadBuf + ReadPos, static_cast<size_t>(rest));
    BufFileOffset += ReadPos;
    ReadLen = rest;
    ReadPos = 0;
    ++ShiftCount;
  }
  // With a full buffer or at the end of the file there is nothing to read; the bytes may still
  // have been moved.
  if (ReadLen >= ReadBufSize || InFileEof) return false;
  size_t want = static_cast<size_t>(ReadBufSize - ReadLen), got = 0;
  uint32_t err = InFile.Read(ReadBuf + ReadLen, want, &got);
  ++FillCount;
  if (err != 0) {
    ErrorCode = static_cast<int32_t>(err);  // what follows reads as the packet's end
    InFileEof = true;
  }
  ReadLen += static_cast<int32_t>(got);
  // The open denies writers: nothing comes behind the size seen then.
  if (got < want || BufFileOffset + ReadLen >= FileSize) InFileEof = true;
  return got > 0;
}

// The gate in front of single-byte reads: false means that the packet has no more bytes, either at
// its end or after a read error, which ErrorCode then tells.
inline bool TPktFile::EnsureByte() {
  if (ReadPos < ReadLen) return true;
  FillBuffer();
  return ReadPos < ReadLen;
}

// False means the data ended early; the bytes taken until then are used up and stay in DST.
bool TPktFile::TakeBytes(void* dst, int n) {
  auto* d = static_cast<uint8_t*>(dst);
  for (int i = 0; i < n; ++i) {
    if (!EnsureByte()) return false;
    d[i] = ReadBuf[ReadPos++];
  }
  return true;
}

// DST needs maxLen + 1 bytes. When the data ends inside the field, its length so far is returned
// and not an error; ReadMsg notices the end with its next EnsureByte.
int TPktFile::ReadField(int maxLen, char* dst) {
  int n = 0;
  while (n < maxLen) {
    if (!EnsureByte()) {
      dst[n] = 0;
      return n;
    }
    char c = static_cast<char>(ReadBuf[ReadPos]);
    if (c == 0) break;
    dst[n++] = c;
    ++ReadPos;
  }
  dst[n] = 0;
  // The terminator; after MaxLen characters a byte other than NUL means the
  // field has no end within its limit: damage (-1), not a longer field.
  if (EnsureByte()) {
    // For a limit of 35, a name of 35 characters and a NUL is good, while a 36th character gives
    // -1. The byte is used up in both cases.
    const bool unterminated = n == maxLen && ReadBuf[ReadPos] != 0;
    ++ReadPos;
    if (unterminated) return -1;
  }
  return n;
}

// NEED leaves out the two spare bytes that are allocated on top. Doubling keeps the number of
// copies low for long texts: from 1000 bytes, a need of 1200 gives 2000. On failure the old buffer
// and its text remain usable.
bool TPktFile::GrowTextBuf(int64_t need) {
  if (need <= TextBufSize) return true;
  int64_t size = std::max<int64_t>(need, static_cast<int64_t>(TextBufSize) * 2);
  if (size > INT32_MAX - 2) size = INT32_MAX - 2;
  if (need > size) return false;
  char* nb = new (std::nothrow) char[static_cast<size_t>(size) + 2];
  if (nb == nullptr) return false;
  if (TextBuf != nullptr && TextLen > 0) std::memcpy(nb, TextBuf, static_cast<size_t>(TextLen));
  delete[] TextBuf;
  TextBuf = nb;
  TextBufSize = static_cast<int32_t>(size);
  return true;
}

// Runs once per message and not per piece, so tag, names and control lines read in the first piece
// stay available for the later ones.
void TPktFile::ResetMessage() {
  TextLen = TextTotal = LineCount = LineTotal = 0;
  EchoTag.clear();
  InKludges = true;
  HeaderWritten = false;
  MsgComplete = false;
  Continued = false;
  TextCut = false;
  std::memset(Subject, 0, sizeof Subject);
  std::memset(ToName, 0, sizeof ToName);
  std::memset(FromName, 0, sizeof FromName);
  std::memset(&MsgHdr, 0, sizeof MsgHdr);
  std::memset(DateTime, 0, sizeof DateTime);
  OrigAddr = TFullAddr{};
  DestAddr = TFullAddr{};
  IntlLine.clear();
  MsgId.clear();
  ReplyId.clear();
  FatLine.clear();
  SubjLine.clear();
  PidLine.clear();
  TidLine.clear();
  TzUtc.clear();
  FmptValue = ToptValue = 0;
  CurLineLen = 0;
  if (TextBuf != nullptr) TextBuf[0] = 0;
}

// Gets a finished line of the leading control area without its line end. The first line that is
// neither AREA nor starts with ^A ends that area, and from then on ReadMsg no longer looks at
// lines.
void TPktFile::ExamineLine(const char* line, int len) {
  std::string_view l(line, static_cast<size_t>(len));
  // AREA is taken from any line of the leading kludge area, in whichever piece
  // it lies, so the tag does not depend on the text buffer's size.
  if (StartsWith(l, "AREA:") || StartsWith(l, "\x01" "AREA:")) {
    l.remove_prefix(l[0] == kSoh ? 6 : 5);
    EchoTag = CutStr(StrTrimBoth(l), 50);
    // The line end just read is already counted in TextLen, so this points right behind it; with
    // CR LF it points to the LF.
    TextStart = TextTotal + TextLen;  // offset in the whole text
    return;
  }
  if (l.empty() || l[0] != kSoh) {
    InKludges = false;
    return;
  }
  // Accepts 1 to 65535. Zero, text and larger numbers leave value and address as they were.
  auto point = [](std::string_view rest, int32_t& value) -> bool {
    std::string w = StrWordNo(StrTrimBoth(rest), 1);
    int32_t v = StrToLongInt(w);
    if (v <= 0 || v > 0xFFFF) return false;
    value = v;
    return true;
  };
  if (StartsWith(l, "\x01INTL")) {
    IntlLine = CutStr(DropColonTrim(l.substr(5)), 80);
    // The destination is the first word and the sender the second. A line with any other number of
    // words is kept as text but does not touch the addresses.
    if (StrWordCount(IntlLine, kBlankSet) == 2) {
      StrToFullAddr(StrExtractWord(1, IntlLine, kBlankSet), DestAddr);
      StrToFullAddr(StrExtractWord(2, IntlLine, kBlankSet), OrigAddr);
    }
  } else if (StartsWith(l, "\x01MSGID:")) {
    MsgId = StrTrimBoth(l.substr(7, 80));
    std::string first = StrFirstWord(MsgId);
    // Some ids start with something that is no address; those must not replace the sender taken
    // from the headers.
    if (HasZoneNet(first)) StrToFullAddr(first, OrigAddr);
  } else if (StartsWith(l, "\x01REPLY:")) {
    ReplyId = StrTrimBoth(l.substr(7, 80));
  } else if (StartsWith(l, "\x01" "FMPT")) {
    if (point(l.substr(5), FmptValue)) OrigAddr.address.point = static_cast<uint16_t>(FmptValue);
  } else if (StartsWith(l, "\x01TOPT")) {
    if (point(l.substr(5), ToptValue)) DestAddr.address.point = static_cast<uint16_t>(ToptValue);
  } else if (StartsWith(l, "\x01" "FAT:")) {
    FatLine = CutStr(StrTrimBoth(l.substr(5)), 80);
  } else if (StartsWith(l, "\x01SUBJ")) {
    SubjLine = CutStr(DropColonTrim(l.substr(5)), 72);
  } else if (StartsWith(l, "\x01PID")) {
    PidLine = CutStr(DropColonTrim(l.substr(4)), 80);
  } else if (StartsWith(l, "\x01TID")) {
    TidLine = CutStr(DropColonTrim(l.substr(4)), 80);
  } else if (StartsWith(l, "\x01TZUTC:")) {
    TzUtc = CutStr(StrTrimBoth(l.substr(7)), 50);
  }
}

// Delivers the next message or, while Continued is set, the next piece of the current one. False
// means the end of the packet. True does not yet mean a good message: Status has to be checked,
// because damage is reported with true as well. Text and fields are valid until the next call.
bool TPktFile::ReadMsg(int32_t& Status) {
  Status = kPktMsgOk;
  if (NoPacket || ReadBuf == nullptr) return false;

  if (!Continued) {
    // 34 bytes are the 14 of the message header and the 20 of the date, so these mostly come from
    // one filled buffer.
    if (RoomLeft() < 34) FillBuffer();
    ResetMessage();
    ++MsgCount;
    MsgStartPos = FilePos();

    // End of the packet: the closing zero word (or, tolerated, no word at all).
    if (RoomLeft() == 0) {
      // The end is not a message, so the count made in advance is taken back.
      --MsgCount;
      return false;
    }
    uint16_t type = 0;
    if (!TakeBytes(&type, 2)) {
      Status = kPktMsgCutHeader;
      return true;
    }
    if (type == 0) {
      --MsgCount;
      return false;
    }
    if (type != 2) {
      Status = kPktMsgBadType;
      return true;
    }
    uint8_t rest[12];
    if (!TakeBytes(rest, sizeof rest)) {
      Status = kPktMsgCutHeader;
      return true;
    }
    MsgHdr.MsgType = 2;
    std::memcpy(reinterpret_cast<uint8_t*>(&MsgHdr) + 2, rest, sizeof rest);
    int dl = ReadField(19, DateTime);
    // An 18-character date may be padded to 20 bytes with a second NUL. Left in place, it would be
    // read as an empty addressee and shift all the fields behind it.
    if (dl == 18 && EnsureByte() && ReadBuf[ReadPos] == 0) ++ReadPos;

    FmptValue = ToptValue = 0;
    // The message header knows only net and node. Zone and point come from the packet header for
    // now, and INTL, MSGID, FMPT or TOPT in the text may correct them.
    OrigAddr.address = TFtnAddr{PktHdr.OrigZone, MsgHdr.OrigNet, MsgHdr.OrigNode, PktHdr.OrigPoint};
    DestAddr.address = TFtnAddr{PktHdr.DestZone, MsgHdr.DestNet, MsgHdr.DestNode, PktHdr.DestPoint};
    if (Kind == TPktKind::Type22) {
      SetFullAddrDomain(OrigAddr, PktOrigDomain(PktHdrRaw));
      SetFullAddrDomain(DestAddr, PktDestDomain(PktHdrRaw));
    }
    // Addresses in the message may leave out zone or net; they are then understood as those of the
    // sending system.
    DefaultZone = PktHdr.OrigZone;
    DefaultNet = PktHdr.OrigNet;
    // A bad date is only noted and the reading goes on, so the message can still be used. Damage
    // found later replaces this status.
    if (CheckDate && !IsFtnDate(DateTime)) Status = kPktMsgBadDate;

    if (!EnsureByte()) {
      Status = kPktMsgCutHeader;
      return true;
    }
    if (ReadField(35, ToName) < 0) {
      Status = kPktMsgBadField;
      return true;
    }
    if (!EnsureByte()) {
      Status = kPktMsgCutTo;
      return true;
    }
    if (ReadField(35, FromName) < 0) {
      Status = kPktMsgBadField;
      return true;
    }
    if (!EnsureByte()) {
      Status = kPktMsgCutFrom;
      return true;
    }
    if (ReadField(71, Subject) < 0) {
      Status = kPktMsgBadField;
      return true;
    }
  }

  // Even an empty text has its NUL, so no byte at all here means that the packet was cut off.
  if (!EnsureByte()) {
    Status = kPktMsgCutText;
    Continued = false;
    if (TextBuf != nullptr) TextBuf[0] = 0;
    TextLen = LineCount = 0;
    return true;
  }

  if (TextBufMax == 0) {
    // A buffer for the whole text: up to its NUL if buffered, plus slack; it
    // grows when the text runs on past the buffered bytes.
    int32_t room = RoomLeft();
    const void* nul = std::memchr(ReadBuf + ReadPos, 0, static_cast<size_t>(room));
    // With the NUL in sight the buffer fits the text at once; otherwise the buffered bytes are the
    // first estimate.
    int64_t need = (nul ? static_cast<const uint8_t*>(nul) - (ReadBuf + ReadPos) + 1 : room) + TextSlack;
    TextLen = 0;
    if (!GrowTextBuf(need)) {
      ErrorCode = 8;
      Status = kPktMsgCutText;
      return true;
    }
  }
  // A line that runs across two pieces is still one line: the kludge area is
  // read the same whatever the text buffer's size.
  const bool firstPiece = TextTotal == 0;
  TextLen = 0;
  LineCount = 0;
  if (firstPiece) {
    TextStart = 0;
    CurLineLen = 0;
  }
  Continued = false;

  bool ended = false;  // the NUL was reached
  bool cut = false;    // the data ended first
  while (!ended) {
    if (ReadPos >= ReadLen && !EnsureByte()) {
      cut = true;
      break;
    }
    if (TextBufMax > 0 && TextLen >= TextBufMax) {
      if (SplitAllowed) {
        Continued = true;
        break;
      }
      // No pieces wanted: the rest of the text up to its NUL is dropped.
      TextCut = true;
      for (;;) {
        if (!EnsureByte()) {
          cut = true;
          break;
        }
        if (ReadBuf[ReadPos++] == 0) break;
      }
      // The NUL goes into the first of the two spare bytes behind a full buffer; the closing NUL
      // after the loop takes the second.
      TextBuf[TextLen++] = 0;
      ended = true;
      break;
    }
    if (TextBufMax == 0 && TextLen >= TextBufSize) {
      if (!GrowTextBuf(static_cast<int64_t>(TextLen) + RoomLeft() + TextSlack)) {
        ErrorCode = 8;
        TextBuf[TextLen] = 0;
        Status = kPktMsgCutText;
        return true;
      }
    }
    // The bytes available now without a refill or a buffer limit.
    int32_t limit = ReadLen;
    int32_t space = (TextBufMax > 0 ? TextBufMax : TextBufSize) - TextLen;
    if (limit - ReadPos > space) limit = ReadPos + space;
    // Near the end of a piece this shortcut is not used, because the piece should then stop at a
    // line end, which only the byte loop looks for. The 80 is the same margin as the one tested
    // there.
    if (!InKludges && (TextBufMax == 0 || !SplitAllowed || TextLen + (limit - ReadPos) + 80 < TextBufMax)) {
      // Behind the kludges only the NUL stops the copy (no piece can end in
      // this run): the run is copied whole and its line ends counted.
      const uint8_t* from = ReadBuf + ReadPos;
      const void* nul = std::memchr(from, 0, static_cast<size_t>(limit - ReadPos));
      const int32_t take = nul ? static_cast<int32_t>(static_cast<const uint8_t*>(nul) - from) + 1 : limit - ReadPos;
      std::memcpy(TextBuf + TextLen, from, static_cast<size_t>(take));
      LineCount += CountLineEnds(from, static_cast<size_t>(take));
      TextLen += take;
      ReadPos += take;
      if (nul != nullptr) ended = true;
      continue;
    }
    while (ReadPos < limit) {
      char c = static_cast<char>(ReadBuf[ReadPos++]);
      TextBuf[TextLen++] = c;
      if (c == 0) {
        ended = true;
        break;
      }
      if (c == kCr || c == kLf) {
        // CR and LF are counted one by one, so a line ended by CR LF adds 2; CountLineEnds does
        // the same.
        ++LineCount;
        // Empty lines are not passed on, so they do not end the control area.
        if (InKludges && CurLineLen > 0) ExamineLine(CurLine, CurLineLen);
        CurLineLen = 0;
        // With 80 bytes or less to spare the piece ends here, at a line end, instead of in the
        // middle of the next line. For a buffer of 16000 that is from 15920 on.
        if (TextBufMax > 0 && SplitAllowed && TextLen + 80 >= TextBufMax) {
          Continued = true;
          break;
        }
        if (!InKludges) break;  // the rest is copied a run at a time
      } else if (InKludges && CurLineLen < 255) {
        CurLine[CurLineLen++] = c;
      }
    }
    if (Continued) break;
  }
  // Ends the buffer for readers of C strings without being counted. The message's own NUL, when
  // reached, is part of TextLen.
  TextBuf[TextLen] = 0;

  TextTotal += TextLen;
  LineTotal += LineCount;
  MsgComplete = !Continued && !cut;
  if (cut) {
    Status = kPktMsgCutText;
    return true;
  }
  if (MsgComplete) {
    // An INTL or MSGID line behind TOPT or FMPT replaces the whole address and may lose the point
    // set before; here it is put back, whatever the order of the lines was.
    if (ToptValue != 0 && DestAddr.address.point == 0) DestAddr.address.point = static_cast<uint16_t>(ToptValue);
    if (FmptValue != 0 && OrigAddr.address.point == 0) OrigAddr.address.point = static_cast<uint16_t>(FmptValue);
  }
  return true;
}

// Starts over with the first message. Packets open for writing are not touched, but HeaderWritten
// is cleared, so a later piece of an unfinished message can no longer be added to them.
bool TPktFile::Rewind() {
  if (!InOpen) return false;
  uint32_t err = InFile.Seek(sizeof(TPktHeader), plat::SeekFrom::Begin);
  ErrorCode = static_cast<int32_t>(err);
  if (err != 0) return false;
  ReadPos = ReadLen = 0;
  BufFileOffset = sizeof(TPktHeader);
  InFileEof = false;
  MsgComplete = Continued = HeaderWritten = false;
  MsgCount = 0;
  ShiftCount = FillCount = 0;
  FillBuffer();
  return true;
}

// OFFSET must be where a message starts, such as an earlier MsgStartPos; this is not checked, and
// a wrong one makes ReadMsg report damage or read nonsense. msgCount is the number of messages
// before it, since ReadMsg adds one.
bool TPktFile::SeekMsg(int64_t offset, int32_t msgCount) {
  if (!InOpen || offset < int64_t(sizeof(TPktHeader))) return false;
  MsgComplete = Continued = false;
  MsgCount = msgCount;
  // The target is still buffered, so moving ReadPos is enough. The position right behind the last
  // byte is allowed too: the next read simply refills from there.
  if (offset >= BufFileOffset && offset <= BufFileOffset + ReadLen) {
    ReadPos = static_cast<int32_t>(offset - BufFileOffset);
    return true;
  }
  uint32_t err = InFile.Seek(offset, plat::SeekFrom::Begin);
  ErrorCode = static_cast<int32_t>(err);
  if (err != 0) return false;
  ReadPos = ReadLen = 0;
  BufFileOffset = offset;
  InFileEof = false;
  FillBuffer();
  return true;
}

// ---- writing what was read ----------------------------------------------

uint32_t TPktFile::WriteCurrent(plat::File& f, bool withHeader, size_t* written, uint8_t* last) {
  std::string b;
  if (withHeader) {
    TPackedMsgHeader mh = MsgHdr;
    mh.MsgType = 2;
    b.append(reinterpret_cast<const char*>(&mh), sizeof mh);
    b += CharField(DateTime, 19);
    b += '\0';
    if (strnlen(DateTime, 19) == 18) b += '\0';  // read back as the 20-byte field it came in
    b += CharField(ToName, 35);
    b += '\0';
    b += CharField(FromName, 35);
    b += '\0';
    b += CharField(Subject, 71);
    b += '\0';
  }
  if (TextLen > 0) b.append(TextBuf, static_cast<size_t>(TextLen));
  // The last piece closes the message; a text cut short by damage gets its NUL here.
  if (!Continued && (TextLen == 0 || TextBuf[TextLen - 1] != 0)) b += '\0';
  if (written) *written = b.size();
  if (last && b.size() >= 2) std::memcpy(last, b.data() + b.size() - 2, 2);
  return f.Write(b.data(), b.size());
}

// Takes the unfinished message out, closes the packet with its zero word and forgets it, so that
// the next WriteMsg opens it anew. A negative OutMsgStart means that no message was begun and
// there is nothing to cut.
void TPktFile::FailOutput(uint32_t err, const std::string& what) {
  OutError = err;
  if (OutFile.IsOpen()) {
    if (OutMsgStart >= 0) {
      CutBack(OutFile, static_cast<uint64_t>(OutMsgStart));
      OutFile.Write(kZeroWord, 2);
    }
    OutFile.Close();
  }
  // Copied first, because OutPktName is cleared before the report that shows it.
  std::string name = OutPktName;
  OutPktName.clear();
  OutMsgStart = -1;
  HeaderWritten = false;
  WriteError("! Error " + std::to_string(err) + " " + what + " " + name + ": " + plat::WinErrorText(err));
}

uint32_t TPktFile::OpenOutPkt(const std::string& name, bool& created) {
  OutKnown = false;
  uint32_t err = OpenForAppend(name, OutFile, created, OutMode);
  if (err != 0) return err;
  struct stat st {};
  // An inode of 0 stands for "could not be found out"; OutKnown then stays false and the state is
  // asked from the file when needed.
  OutInode = ::fstat(OutFile.Fd(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  if (created) {
    TPktHeader h = PktHdrRaw;  // the input header, byte for byte
    if ((err = OutFile.Write(&h, sizeof h)) != 0) {
      OutFile.Close();
      std::remove(name.c_str());
      return err;
    }
    OutEnd = sizeof h;
    std::memcpy(OutTail, reinterpret_cast<const uint8_t*>(&h) + sizeof h - 2, 2);
    OutKnown = OutInode != 0;
  }
  return err;
}

// The file name is the tag's CRC-32 in hex, so messages of one area find the same packet again,
// also in a later run.
std::string TPktFile::OutPktNameIn(const std::string& outDir) const {
  return (outDir.empty() ? std::string() : AddBackSlash(outDir)) + LongToHex(CrcOfStr(32, EchoTag)) + ".PKT";
}

// Tells inode, size and last two bytes of an output that is still open, without closing it.
// Remembered values are used where they are current; with a message half written, or a packet not
// yet written to, the file itself is asked. False means the packet is not held open here or could
// not be examined.
bool TPktFile::HeldOutState(const std::string& name, uint64_t& inode, uint64_t& size, uint8_t tail[2]) const {
  const plat::File* f = nullptr;
  if (OutFile.IsOpen() && OutPktName == name) {
    if (OutKnown && OutMsgStart < 0) {
      inode = OutInode;
      size = OutEnd;
      std::memcpy(tail, OutTail, 2);
      return true;
    }
    f = &OutFile;
  } else {
    for (const auto& p : ParkedOut) {
      if (p.Name != name || !p.File.IsOpen()) continue;
      if (p.Known) {
        inode = p.Inode;
        size = p.End;
        std::memcpy(tail, p.Tail, 2);
        return true;
      }
      f = &p.File;
    }
  }
  if (f == nullptr) return false;
  struct stat st {};
  if (::fstat(f->Fd(), &st) != 0) return false;
  inode = static_cast<uint64_t>(st.st_ino);
  size = static_cast<uint64_t>(st.st_size);
  // pread leaves the file position alone, which the next WriteMsg relies on. For a file of fewer
  // than two bytes TAIL is not filled.
  return size < 2 || ::pread(f->Fd(), tail, 2, st.st_size - 2) == 2;
}

// Adds the current message or piece to the packet of its area. The result tells only whether this
// call created the packet: false is also the normal answer for an existing one, so success has to
// be read from OutError. An index that cannot be written sets OutError too, but the message is
// still written.
bool TPktFile::WriteMsg(const std::string& indexName, const std::string& outDir) {
  OutError = 0;
  NewPktName = OutPktNameIn(outDir);
  bool created = false;
  // TextTotal already includes this piece. After pieces of 15930 and 400 bytes it is 16330 against
  // a TextLen of 400; for a first piece both are equal.
  const bool laterPiece = TextTotal != TextLen;  // this piece does not start the text
  if (laterPiece && (!HeaderWritten || NewPktName != OutPktName || !OutFile.IsOpen())) {
    // The start of this message is not in that packet: a lone tail would corrupt it.
    OutError = plat::ERROR_INVALID_PARAMETER;
    WriteError("! Message piece for " + NewPktName + " without the start of its message");
    return false;
  }
  if (NewPktName != OutPktName || !OutFile.IsOpen()) {
    HeaderWritten = false;
    ParkOutPkt();
    // Parking may have failed to close some other packet. That has been reported already and must
    // not count as a failure of this message.
    OutError = 0;
    OutPktName = NewPktName;
    if (!TakeParkedOutPkt(NewPktName)) {  // else still open, at its end
      uint32_t err = OpenOutPkt(NewPktName, created);
      if (err != 0) {
        FailOutput(err, "opening packet");
        return false;
      }
      OutIndexName = indexName;
      if (created && !indexName.empty()) {
        std::string idx = (outDir.empty() ? std::string() : AddBackSlash(outDir)) + indexName;
        std::string line = EchoTag + " " + NewPktName + "\r\n";
        // The index is shared by every tosser run: appended under the region
        // lock. A packet made again after a killed run may be listed already:
        // it is listed once.
        plat::File f;
        uint32_t e = OpenLockedFile(f, idx, true, true);
        if (e == 0) {
          uint64_t size = 0;
          std::string listed;
          size_t got = 0;
          e = f.Size(&size);
          if (e == 0 && size > 0) {
            listed.resize(static_cast<size_t>(size));
            e = f.ReadAt(0, listed.data(), listed.size(), &got);
            listed.resize(got);
          }
          // The line must stand at the start of the index or behind an LF, so the end of a longer
          // line is not taken for it.
          const bool there = listed.compare(0, line.size(), line) == 0 || listed.find("\n" + line) != std::string::npos;
          if (e == 0 && !there) e = f.Seek(0, plat::SeekFrom::End);
          if (e == 0 && !there) e = f.Write(line.data(), line.size());
          // Runs after an error as well, as the lock would otherwise stay; the first error is the
          // one kept.
          uint32_t c = CloseLockedFile(f, true);
          if (e == 0) e = c;
        }
        if (e != 0) {
          OutError = e;
          WriteError("! Error " + std::to_string(e) + " writing packet index " + idx + ": " + plat::WinErrorText(e));
        }
      }
    }
  }
  uint64_t pos = 0;
  if (!laterPiece) HeaderWritten = false;  // a whole message (again) from its start
  if (!HeaderWritten) {
    if (OutKnown) {
      pos = OutEnd;  // this run wrote it last: its data ends there
    } else if (uint32_t e = CurrentPos(OutFile, pos); e != 0) {
      FailOutput(e, "writing packet");
      return false;
    }
    // From here until the message is whole, this is the point to cut back to if a write fails or
    // the packet is closed early.
    OutMsgStart = static_cast<int64_t>(pos);
  }
  size_t written = 0;
  uint8_t last[2] = {0, 0};
  uint32_t err = WriteCurrent(OutFile, !HeaderWritten, &written, last);
  if (err != 0) {
    FailOutput(err, "writing packet");
    return false;
  }
  // A message is longer than the end word it may have written over, so the
  // file ends behind it.
  if (!HeaderWritten || OutKnown) {
    // A first piece starts at POS; a later one is added to the end known so far. HeaderWritten
    // must therefore be set only after this block.
    OutEnd = (HeaderWritten ? OutEnd : pos) + written;
    if (written >= 2) std::memcpy(OutTail, last, 2);
    OutKnown = OutInode != 0 && written >= 2;
  }
  HeaderWritten = true;
  // The message is whole, so nothing may be cut out any more and the packet can be parked.
  if (!Continued) OutMsgStart = -1;
  return created;
}

// A packet whose last message is whole stays open beside the others while
// messages of other areas are written: a hub's packet interleaves its areas,
// and closing and opening again for each message cost more than the writes.
void TPktFile::ParkOutPkt() {
  if (!OutFile.IsOpen()) return;
  if (OutMsgStart >= 0) {
    CloseCurrentOutPkt();  // a message still in pieces is taken out; the others stay open
    return;
  }
  // New entries go to the back and a packet in use is taken out of the list, so the front is the
  // one unused for longest. The limit keeps the number of open files down.
  if (ParkedOut.size() >= kParkedOutMax) {
    CloseParked(ParkedOut.front());  // the one longest unused
    ParkedOut.pop_front();
  }
  ParkCurrent();
}

// Moves the open file and what is known about it into the list. Call it only for an open file
// whose last message is whole, because OutMsgStart is not saved.
void TPktFile::ParkCurrent() {
  THeldOut h;
  h.Name = std::move(OutPktName);
  h.File = std::move(OutFile);
  h.Inode = OutInode;
  h.End = OutEnd;
  std::memcpy(h.Tail, OutTail, 2);
  h.Known = OutKnown;
  ParkedOut.push_back(std::move(h));
  OutPktName.clear();
  OutKnown = false;
}

// Parking writes no zero word and leaves the position at the end of the last message, so the next
// one can follow directly.
bool TPktFile::TakeParkedOutPkt(const std::string& name) {
  for (auto it = ParkedOut.begin(); it != ParkedOut.end(); ++it) {
    if (it->Name != name) continue;
    OutFile = std::move(it->File);
    OutInode = it->Inode;
    OutEnd = it->End;
    std::memcpy(OutTail, it->Tail, 2);
    OutKnown = it->Known;
    ParkedOut.erase(it);
    return true;
  }
  return false;
}

// Writes the missing zero word and closes the file, also when the write failed. The entry stays in
// the list; removing it is up to the caller.
uint32_t TPktFile::CloseParked(THeldOut& p) {
  uint32_t err = p.File.Write(kZeroWord, 2);
  const uint32_t c = p.File.Close();
  if (err == 0) err = c;
  if (err != 0) {
    OutError = err;
    WriteError("! Error " + std::to_string(err) + " closing packet " + p.Name + ": " + plat::WinErrorText(err));
  }
  return err;
}

// Goes through all open packets even after an error, so that one bad file does not leave the
// others without their zero word. The first error is returned, each is reported.
uint32_t TPktFile::CloseOutPkt() {
  uint32_t err = CloseCurrentOutPkt();
  for (auto& p : ParkedOut) {
    const uint32_t e = CloseParked(p);
    if (err == 0) err = e;
  }
  ParkedOut.clear();
  return err;
}

// Hands the open packets to the caller, so that another TPktFile can go on writing to them. They
// have no zero word yet: the list must go to AdoptOutputs or CloseOutputs, as dropping it would
// leave the packets unfinished.
TPktFile::OpenOutputs TPktFile::TakeOutputs() {
  if (OutFile.IsOpen()) {
    if (OutMsgStart >= 0) {
      CloseCurrentOutPkt();  // a message still in pieces is taken out, as on any close
    } else {
      ParkCurrent();
    }
  }
  HeaderWritten = false;
  OpenOutputs outs = std::move(ParkedOut);
  // A list that was moved from has no promised contents; clearing it gives it a definite state for
  // further use.
  ParkedOut.clear();
  return outs;
}

// The adopted packets join at the back as the most recently used. If there are too many now, the
// ones at the front are finished and closed. OUTS is empty afterwards.
void TPktFile::AdoptOutputs(OpenOutputs&& outs) {
  ParkedOut.splice(ParkedOut.end(), outs);
  while (ParkedOut.size() > kParkedOutMax) {
    CloseParked(ParkedOut.front());
    ParkedOut.pop_front();
  }
}

// Finishes packets that no TPktFile holds any more. It touches no members, so errors are gathered
// in WHY, separated by "; ", and the first code is returned.
uint32_t TPktFile::CloseOutputs(OpenOutputs& outs, std::string& why) {
  uint32_t first = 0;
  for (THeldOut& o : outs) {
    const std::string& name = o.Name;
    uint32_t err = o.File.Write(kZeroWord, 2);
    const uint32_t c = o.File.Close();
    if (err == 0) err = c;
    if (err == 0) continue;
    if (first == 0) first = err;
    why += (why.empty() ? "" : "; ") + ("error " + std::to_string(err) + " closing packet " + name + ": " +
                                        plat::WinErrorText(err));
  }
  outs.clear();
  return first;
}

// Closes the current packet only, parked ones stay open. A later piece of a message taken out here
// is refused by WriteMsg, since the file is no longer open.
uint32_t TPktFile::CloseCurrentOutPkt() {
  if (!OutFile.IsOpen()) {
    OutPktName.clear();
    return 0;
  }
  uint32_t err = 0;
  if (OutMsgStart >= 0) {
    // A message still in pieces is not whole: it is taken out again.
    CutBack(OutFile, static_cast<uint64_t>(OutMsgStart));
    OutMsgStart = -1;
  }
  err = OutFile.Write(kZeroWord, 2);
  uint32_t c = OutFile.Close();
  if (err == 0) err = c;
  if (err != 0) {
    OutError = err;
    WriteError("! Error " + std::to_string(err) + " closing packet " + OutPktName + ": " + plat::WinErrorText(err));
  }
  OutPktName.clear();
  return err;
}

// Writes the current message to a packet of any name and closes it again with its zero word, apart
// from the outputs that WriteMsg keeps open. It needs the message in one piece, because the packet
// is finished in this call and a later piece could not follow.
bool TPktFile::AppendMsg(const std::string& fileName) {
  OutError = 0;
  if (Continued || TextTotal != TextLen) {
    OutError = plat::ERROR_INVALID_PARAMETER;
    WriteError("! Cannot append a message read in pieces to " + fileName);
    return false;
  }
  plat::File f;
  bool created = false;
  uint32_t err = 0;
  // The file may be held by another writer for a moment; wait for it, but not forever.
  for (int attempt = 0; attempt < 40; ++attempt) {
    err = OpenForAppend(fileName, f, created, OutMode);
    if (err != plat::ERROR_ACCESS_DENIED && err != plat::ERROR_SHARING_VIOLATION) break;
    plat::SleepMs(250);
  }
  if (err != 0) {
    OutError = err;
    WriteError("! Error " + std::to_string(err) + " opening packet " + fileName + ": " + plat::WinErrorText(err));
    return false;
  }
  uint64_t start = 0;
  if (created) {
    TPktHeader h = PktHdrRaw;
    err = f.Write(&h, sizeof h);
  }
  // Taken behind a new header or over the old zero word. In an existing packet a failure cuts back
  // to here and the word is written again; a new file is removed instead.
  if (err == 0) err = CurrentPos(f, start);
  if (err == 0) err = WriteCurrent(f, true);
  if (err == 0) err = f.Write(kZeroWord, 2);
  if (err != 0) {
    if (created) {
      f.Close();
      std::remove(fileName.c_str());
    } else {
      CutBack(f, start);
      f.Write(kZeroWord, 2);
      f.Close();
    }
    OutError = err;
    WriteError("! Error " + std::to_string(err) + " writing packet " + fileName + ": " + plat::WinErrorText(err));
    return false;
  }
  // The message was written, but an error at closing can mean that it did not reach the disk, so
  // it counts as a failure.
  if ((err = f.Close()) != 0) {
    OutError = err;
    WriteError("! Error " + std::to_string(err) + " closing packet " + fileName + ": " + plat::WinErrorText(err));
    return false;
  }
  return true;
}

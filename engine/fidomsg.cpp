#include "engine/fidomsg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/dosextra.h"
#include "common/strlib.h"
#include "platform/files.h"

namespace {

// Texts of the attribute bits in bit order; bit 0x0400 has none.
constexpr const char* kAttrTexts[16] = {"pvt", "cra", "red", "snt", "fat", "fwd", "orp", "kms",
                                        "loc", "hld", "",    "frq", "rrq", "cpt", "arq", "urq"};

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (CharUpCase(s[i]) != prefix[i]) return false;
  return true;
}

// The value after a 4-letter kludge name: a leading ":" and then a leading blank dropped.
std::string_view ValueAfter(std::string_view line, size_t nameLen) {
  std::string_view v = line.substr(std::min(nameLen, line.size()));
  if (!v.empty() && v[0] == ':') v.remove_prefix(1);
  if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  return v;
}

void TakeKludge(std::string_view line, TFidoMsgKludges& k) {
  k.Lines.emplace_back(line);
  if (StartsNoCase(line, "INTL")) {
    // "INTL dest orig": the second and third words, each parsed whole.
    std::string l(line);
    std::string dest = StrExtractWord(2, l, CharSet(" "));
    std::string orig = StrExtractWord(3, l, CharSet(" "));
    k.HasIntl = true;
    // An INTL line names whole addresses: nothing is taken from elsewhere.
    TDefaultAddrScope whole(0, 0);
    StrToAddr(dest, k.IntlDest);
    StrToAddr(orig, k.IntlOrig);
  } else if (StartsNoCase(line, "TOPT")) {
    k.HasTopt = true;
    k.DestPoint = StrToWord(StrTrimBoth(ValueAfter(line, 4)));
  } else if (StartsNoCase(line, "FMPT")) {
    k.HasFmpt = true;
    k.OrigPoint = StrToWord(StrTrimBoth(ValueAfter(line, 4)));
  } else if (StartsNoCase(line, "FLAG")) {
    // Both word orders occur ("DIR KFS" from the writer, "KFS DIR" from the editor).
    k.HasFlags = true;
    std::string up = StrUpCase(line.substr(4));
    k.Direct = k.Direct || up.find("DIR") != std::string::npos;
    k.KillFile = k.KillFile || up.find("KFS") != std::string::npos;
    k.Immediate = k.Immediate || up.find("IMM") != std::string::npos;
  } else if (StartsNoCase(line, "MSGID")) {
    k.MsgId = StrTrimBoth(ValueAfter(line, 5));
  }
}

}  // namespace

std::string FidoMsgAttrText(uint16_t attribute) {
  std::string s;
  for (int bit = 0; bit < 16; ++bit) {
    if ((attribute & (1u << bit)) == 0 || kAttrTexts[bit][0] == 0) continue;
    s += ' ';
    s += kAttrTexts[bit];
  }
  if (!s.empty()) s.erase(0, 1);
  return s;
}

std::string FidoMsgField(const char* field, size_t size) {
  const void* nul = std::memchr(field, 0, size);
  return std::string(field, nul ? static_cast<const char*>(nul) - field : size);
}

void SetFidoMsgField(char* field, size_t size, std::string_view text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

size_t ScanFidoMsgKludges(std::string_view text, TFidoMsgKludges& k) {
  k = TFidoMsgKludges{};
  size_t pos = 0;
  while (pos < text.size() && text[pos] == '\x01') {
    size_t end = pos + 1;
    while (end < text.size() && text[end] != '\0' && text[end] != '\r' && text[end] != '\n') ++end;
    std::string_view line = text.substr(pos + 1, end - pos - 1);
    if (line.empty()) break;
    TakeKludge(line, k);
    pos = end;
    if (pos >= text.size() || text[pos] == '\0') break;
    if (text[pos] == '\r') {
      ++pos;
      if (pos < text.size() && text[pos] == '\n') ++pos;
    } else {
      ++pos;  // LF
    }
  }
  return pos;
}

uint32_t ParseFidoMsg(std::string_view data, TFidoMsg& msg, size_t maxText) {
  msg = TFidoMsg{};
  if (data.size() < kFidoMsgHeaderSize) return 100;
  std::memcpy(&msg.Header, data.data(), kFidoMsgHeaderSize);
  std::string_view body = data.substr(kFidoMsgHeaderSize);
  size_t nul = body.find('\0');
  msg.Terminated = nul != std::string_view::npos;
  if (msg.Terminated) body = body.substr(0, nul);
  if (body.size() > maxText) {
    body = body.substr(0, maxText);
    msg.TextCut = true;
  }
  msg.Text.assign(body);
  ScanFidoMsgKludges(msg.Text, msg.Kludges);
  return 0;
}

uint32_t ReadFidoMsg(const std::string& fileName, TFidoMsg& msg, size_t maxText) {
  msg = TFidoMsg{};
  plat::File f;
  if (uint32_t rc = f.Open(fileName, plat::kAccessRead, plat::kShareReadWrite); rc != 0) return rc;
  // Header, the text up to the limit, and one byte more to see a cut text.
  const size_t want = kFidoMsgHeaderSize + std::min(maxText, kMaxFidoMsgText * 64) + 1;
  std::string data;
  char buf[16384];
  while (data.size() < want) {
    size_t got = 0;
    if (uint32_t rc = f.Read(buf, std::min(sizeof buf, want - data.size()), &got); rc != 0) return rc;
    if (got == 0) break;
    const size_t old = data.size();
    data.append(buf, got);
    // Stop at the zero that ends the message.
    const size_t from = std::max(old, kFidoMsgHeaderSize);
    if (data.size() > from && std::memchr(data.data() + from, 0, data.size() - from) != nullptr) break;
  }
  return ParseFidoMsg(data, msg, maxText);
}

bool ReadMsgHeader(const std::string& fileName, TFidoMsgHeader& header, int64_t& textSize) {
  std::memset(&header, 0, sizeof header);
  textSize = 0;
  plat::File f;
  if (f.Open(fileName, plat::kAccessRead, plat::kShareReadWrite) != 0) return false;
  size_t got = 0;
  if (f.Read(&header, sizeof header, &got) != 0) return false;
  uint64_t size = 0;
  if (f.Size(&size) != 0) return false;
  textSize = static_cast<int64_t>(size) - static_cast<int64_t>(got);
  return got == sizeof header;
}

bool WriteMsgHeader(const std::string& fileName, const TFidoMsgHeader& header) {
  plat::File f;
  if (f.Open(fileName, plat::kAccessReadWrite, plat::kShareRead) != 0) return false;
  return f.WriteAt(0, &header, sizeof header) == 0 && f.Close() == 0;
}

std::string FidoMsgFileName(std::string_view dir, uint32_t number) {
  std::string name = dir.empty() ? std::string() : AddBackSlash(dir);
  return name + std::to_string(number) + ".msg";
}

bool FidoMsgNumberTaken(std::string_view dir, uint32_t number) {
  // The two cases writers use, by name: a scan of the directory for every
  // number would make each copy cost what a busy netmail directory holds.
  std::string path = FidoMsgFileName(dir, number);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  path.replace(path.size() - 4, 4, ".MSG");
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Creates DIR/N.msg only when it does not exist and writes the message into it.
// 0 written, 80 the number is taken, else the error (the half-written file removed).
uint32_t TryWriteNumber(std::string_view dir, uint32_t n, const TFidoMsgHeader& header, const char* text, int32_t len,
                        std::string& path) {
  path = FidoMsgFileName(dir, n);
  // One number, one message: N.MSG of another writer takes it as well.
  if (FidoMsgNumberTaken(dir, n)) return 80;
  plat::File f;
  // A netmail can hold what only its addressee may read (an areafix password).
  if (uint32_t rc = f.Open(path, plat::kAccessWrite, plat::kShareRead, plat::FileCreate::CreateNew, 0600); rc != 0)
    return rc;
  std::string data(reinterpret_cast<const char*>(&header), sizeof header);
  if (len > 0 && text != nullptr) data.append(text, static_cast<size_t>(len));
  data.push_back('\0');
  uint32_t rc = f.Write(data.data(), data.size());
  uint32_t rcClose = f.Close();
  if (rc == 0) rc = rcClose;
  if (rc != 0) DelFile(path);
  return rc;
}

}  // namespace

uint32_t WriteFidoMsgNew(std::string_view dir, uint32_t& counter, const TFidoMsgHeader& header, const char* text,
                         int32_t len, std::string& path) {
  // Above the counter first, so the numbers keep their order; then any gap from 1.
  for (uint32_t pass = 0; pass < 2; ++pass) {
    uint32_t from = pass == 0 ? counter + 1 : 1;
    uint32_t to = pass == 0 ? kMaxFidoMsgNumber : std::min(counter, kMaxFidoMsgNumber);
    for (uint32_t n = from; n <= to; ++n) {
      uint32_t rc = TryWriteNumber(dir, n, header, text, len, path);
      if (rc == 80) continue;
      if (rc == 0) counter = n;
      return rc;
    }
  }
  path.clear();
  return 80;
}

bool SetMsgKludge(std::string& text, std::string_view kludge, bool addIfMissing, std::string_view newLine) {
  const size_t at = kludge.empty() ? std::string::npos : text.find(kludge);
  if (at == std::string::npos) {
    if (addIfMissing && !newLine.empty()) {
      std::string line(newLine);
      if (line.find('\r') == std::string::npos) line += "\r\n";
      text.insert(0, line);
    }
    return false;
  }
  // A kludge on the last line has no line end of its own.
  size_t end = text.find_first_of(std::string_view("\0\r\n", 3), at);
  if (end == std::string::npos) end = text.size();
  if (newLine.empty()) {
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    text.erase(at, end - at);
  } else {
    text.replace(at, end - at, newLine);
  }
  return true;
}

namespace {

// zone:net/node, the form of the INTL line.
std::string IntlAddr(const TFtnAddr& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
}

// The value of the kludge line that starts with KLUDGE: after the name, a leading
// ":" dropped, trimmed. nullopt when there is no such line.
std::optional<std::string> KludgeValue(const std::string& text, std::string_view kludge) {
  const size_t at = text.find(kludge);
  if (at == std::string::npos) return std::nullopt;
  size_t end = text.find_first_of(std::string_view("\0\r\n", 3), at);
  if (end == std::string::npos) end = text.size();
  std::string_view v(text.data() + at + kludge.size(), end - at - kludge.size());
  if (!v.empty() && v[0] == ':') v.remove_prefix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

bool UpdateMsgFile(const std::string& fileName, const TFidoMsgHeader& header, const TFtnAddr& fromAddr,
                   uint32_t flags, const TFtnAddr& toAddr) {
  TFidoMsg msg;
  if (ReadFidoMsg(fileName, msg) != 0 || msg.TextCut) return false;
  std::string text = std::move(msg.Text);

  // A stale INTL line misroutes the message: it follows the addresses whenever
  // there is one, and one is added when the zones differ.
  const std::string intl = "\x01INTL " + IntlAddr(toAddr) + " " + IntlAddr(fromAddr);
  SetMsgKludge(text, "\x01INTL", fromAddr.zone != toAddr.zone, intl);
  // The header holds no points: the point lines carry them.
  SetMsgKludge(text, "\x01" "FMPT", fromAddr.point != 0,
               fromAddr.point != 0 ? "\x01" "FMPT " + std::to_string(fromAddr.point) : std::string());
  SetMsgKludge(text, "\x01TOPT", toAddr.point != 0,
               toAddr.point != 0 ? "\x01TOPT " + std::to_string(toAddr.point) : std::string());

  std::string words;
  if (flags & 32) words += " KFS";
  if (flags & 4) words += " DIR";
  if (flags & 2) words += " IMM";
  SetMsgKludge(text, "\x01" "FLAGS", true, words.empty() ? std::string() : "\x01" "FLAGS" + words);

  const std::string from = AddrToStr(fromAddr);
  if (auto old = KludgeValue(text, "\x01MSGID"); old && !from.empty()) {
    std::string_view rest(*old);
    const size_t blank = rest.find(' ');
    std::string serial;
    if (blank != std::string_view::npos) {
      rest.remove_prefix(blank);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      serial = std::string(rest.substr(0, rest.find(' ')));
    }
    SetMsgKludge(text, "\x01MSGID", false, "\x01MSGID: " + from + " " + serial);
  }

  std::string image(reinterpret_cast<const char*>(&header), sizeof header);
  if (!text.empty()) {
    image += text;
    image.push_back('\0');
  }
  // The new message beside the old one, then renamed over it. The work file
  // is made anew (one a killed edit left goes first, and nothing there is
  // written through) and is its owner's alone from the first byte.
  const std::string work = fileName + ".$$$";
  ::unlink(work.c_str());
  plat::File f;
  if (f.Open(work, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateNew, 0600) != 0) return false;
  const bool written = f.WriteAt(0, image.data(), image.size()) == 0 && f.Flush() == 0;
  f.Close();
  if (!written || std::rename(work.c_str(), fileName.c_str()) != 0) {
    std::remove(work.c_str());
    return false;
  }
  return true;
}

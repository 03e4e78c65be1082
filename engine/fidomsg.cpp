#include "engine/fidomsg.h"

#include <algorithm>
#include <cstring>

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

namespace {

// Creates DIR/N.msg only when it does not exist and writes the message into it.
// 0 written, 80 the number is taken, else the error (the half-written file removed).
uint32_t TryWriteNumber(std::string_view dir, uint32_t n, const TFidoMsgHeader& header, const char* text, int32_t len,
                        std::string& path) {
  path = FidoMsgFileName(dir, n);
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

/*
 * Builds, reads and logs the EMSI data two mailers exchange when a session starts. Outgoing,
 * BuildEmsiDat fills the line's LocalEmsi through BuildLocalEmsi, and MakeEmsiDatPacket turns it
 * into an escaped, counted and checksummed packet. Incoming, ReceiveEmsiDat reads length, data and
 * CRC from the port, and only a matching CRC lets ParseEmsiDat replace RemoteEmsi;
 * DeriveRemoteFields then works out addresses and flags from it. The results are kept in the
 * TSessionLine passed in, so ClearSessionData has to run before a new remote's values are set, not
 * after. Passwords reach the log and the debug copy only as a mask.
 */
#include "mailer/emsifunc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/tpzcrc.h"
#include "mailer/apcom.h"
#include "mailer/sessline.h"
#include "platform/clock.h"

// ---- CRCs and sequences --------------------------------------------------------

uint16_t EmsiCrc(std::string_view text) {
  uint16_t crc = 0;
  for (char c : text) crc = Crc16Update(crc, static_cast<uint8_t>(c));
  return crc;
}

std::string EmsiSequence(std::string_view name) { return "**" + std::string(name) + WordToHex(EmsiCrc(name)); }

// ---- escaping --------------------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Answers -1 for a character that is no hexadecimal digit. Both letter cases count, so a remote
// may send lower-case escapes and checksums.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hexadecimal text to a number; a text that is no hexadecimal number gives 0.
uint32_t HexToNumber(std::string_view s) {
  if (s.empty()) return 0;
  uint32_t v = 0;
  for (char c : s) {
    const int d = HexValue(c);
    if (d < 0) return 0;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The end of a field that closes with `close`: the first `close` that is not
// doubled, searched from pos; npos when the data end first. A doubled closer
// is a character of the field.
size_t FieldEnd(std::string_view data, size_t pos, char close) {
  while (pos < data.size()) {
    if (data[pos] == close) {
      // With "a}}b}" searched from 0, the pair at 1 and 2 is stepped over and the answer is 4.
      if (pos + 1 < data.size() && data[pos + 1] == close) {
        pos += 2;
        continue;
      }
      return pos;
    }
    ++pos;
  }
  return std::string_view::npos;
}

// Reads the next field opened by `open` and closed by `close` from pos: the
// raw (still escaped) content; pos moves past the closer (or to the end).
// False when no opener is left.
bool NextField(std::string_view data, size_t& pos, char open, char close, std::string_view& raw) {
  const size_t start = data.find(open, pos);
  if (start == std::string_view::npos) {
    pos = data.size();
    return false;
  }
  const size_t end = FieldEnd(data, start + 1, close);
  if (end == std::string_view::npos) {
    raw = data.substr(start + 1);  // a missing terminator ends the field at the end of the data
    pos = data.size();
  } else {
    raw = data.substr(start + 1, end - start - 1);
    pos = end + 1;
  }
  return true;
}

}  // namespace

// Doubles the two closers and the backslash, and writes bytes below 0x20 or from 0x7F up as a
// backslash with two hexadecimal digits: "a]" becomes "a]]" and byte 0x0D becomes \0D. An opener
// needs no escape, since inside a field only the closer is searched for.
std::string EmsiEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (ch == '}' || ch == ']' || ch == '\\') {
      out += ch;
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      out += '\\';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Undoes EmsiEscape. A backslash or closer that begins no valid pair or hexadecimal escape is kept
// as it is, so odd input loses no characters.
std::string EmsiUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if ((ch == '}' || ch == ']') && i + 1 < text.size() && text[i + 1] == ch) {
      out += ch;
      ++i;
    } else if (ch == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      // Both backslashes are consumed, so \\41 gives \41; leaving the second one to the next round
      // would turn it into the letter A.
      out += '\\';
      ++i;
    } else if (ch == '\\' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- EMSI_DAT ----------------------------------------------------------------------

std::string MakeEmsiDatPacket(const TEmsiData& emsi, const std::string* fullPassword) {
  auto field = [](std::string_view v) { return "{" + EmsiEscape(v) + "}"; };
  auto bracket = [](std::string_view v) { return "[" + EmsiEscape(v) + "]"; };
  // The field order is fixed: ParseEmsiDat assigns by position, so an added or moved field would
  // shift the values after it.
  std::string data = "{EMSI}";
  data += field(emsi.AddressList.view());
  data += field(fullPassword != nullptr ? std::string_view(*fullPassword) : emsi.Password.view());
  data += field(emsi.LinkCodes.view());
  data += field(emsi.CompatCodes.view());
  data += field(emsi.ProductCode.view());
  data += field(emsi.MailerName.view());
  data += field(emsi.MailerVersion.view());
  data += field(emsi.MailerSerial.view());
  // The ident values are escaped once, as bracket items. The outer braces need no second pass,
  // since a } inside an item is already doubled.
  data += "{IDENT}{";
  data += bracket(emsi.SystemName.view());
  data += bracket(emsi.City.view());
  data += bracket(emsi.Sysop.view());
  data += bracket(emsi.Phone.view());
  data += bracket(emsi.Baud.view());
  data += bracket(emsi.Flags.view());
  data += "}";
  // The length field has four digits; the fields' capacities keep the escaped
  // data far below 65,536 bytes.
  std::string body = "EMSI_DAT" + WordToHex(static_cast<uint16_t>(data.size())) + data;
  // The CRC covers the name, the length digits and the escaped data, but neither the leading
  // asterisks nor the closing carriage return.
  const uint16_t crc = EmsiCrc(body);
  return "**" + body + WordToHex(crc) + "\r";
}

void ParseEmsiDat(const void* dataPtr, size_t length, TEmsiData& emsi, std::string* fullPassword) {
  emsi = TEmsiData{};
  emsi.Kind = 5;
  if (fullPassword != nullptr) fullPassword->clear();
  const std::string_view data(static_cast<const char*>(dataPtr), dataPtr == nullptr ? 0 : length);
  size_t pos = 0;
  std::string_view raw;
  while (NextField(data, pos, '{', '}', raw)) {
    if (raw == "EMSI") {
      std::string f[8];
      for (auto& v : f) {
        if (!NextField(data, pos, '{', '}', raw)) break;
        v = EmsiUnescape(raw);
      }
      emsi.AddressList = f[0];
      // Values are cut after the escapes are taken back, so an escaped
      // character never splits at the capacity.
      if (f[1].size() > 255) f[1].resize(255);
      const std::string pw = StrTrimTrail(f[1]);
      emsi.Password = pw;
      if (fullPassword != nullptr) *fullPassword = pw;
      emsi.LinkCodes = f[2];
      emsi.CompatCodes = f[3];
      emsi.ProductCode = f[4];
      emsi.MailerName = f[5];
      emsi.MailerVersion = f[6];
      emsi.MailerSerial = f[7];
    } else if (raw == "IDENT") {
      // Stays escaped while it is split into items; each item is unescaped once on its own. When
      // the items run out, the remaining fields keep the empty values set at the start.
      std::string_view ident;
      if (!NextField(data, pos, '{', '}', ident)) break;
      ShortStr<80>* dest[6] = {&emsi.SystemName, &emsi.City, &emsi.Sysop, &emsi.Phone, &emsi.Baud, &emsi.Flags};
      size_t ipos = 0;
      std::string_view item;
      for (auto* d : dest) {
        if (!NextField(ident, ipos, '[', ']', item)) break;
        *d = EmsiUnescape(item);
      }
    }
    // Any other field (an extra field's name or value) is skipped.
  }
}

std::string EmsiTimeoutText(uint32_t code) {
  if (code % 10000 == ecTimeout) return "! Timeout: Receiving Remote EMSI Data";
  return "! Timeout (" + std::to_string(code) + ") Receiving Remote EMSI Data";
}

// The mask has a fixed length, so the log does not show how long the password is. An empty one
// stays empty, so a missing password can still be told.
std::string MaskPassword(std::string_view password) { return password.empty() ? "" : "********"; }

// ---- product names -------------------------------------------------------------------

std::string FtscProductNameFrom(const std::string& fileName, uint16_t code) {
  std::string def = "(UnKnown FTSC Product Code " + WordToHex(code) + ")";
  if (def.size() > 32) def.resize(32);
  if (code == 0xFE || code == 0xFF) return def;
  if (code == kOwnFtscProduct) return "Vantorim Ravelo";
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return def;
  const CharSet comma{','};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 255) line.resize(255);
    std::string first = StrTrimBoth(StrExtractWord(1, line, comma));
    // The code column may carry a leading $: "$1A" is compared as 26.
    if (!first.empty() && first[0] == '$') first.erase(0, 1);
    if (first.empty() || HexToNumber(first) != code) continue;
    // "0" is a code too: a word that is no hexadecimal number reads as 0 and matches only code 0.
    return StrExtractWord(2, line, comma);
  }
  return def;
}

std::string FtscProductName(uint16_t code) { return FtscProductNameFrom(SystemDir() + "FTSCPROD.DAT", code); }

// ---- Hello ---------------------------------------------------------------------------------

void InitHelloPacket(void* hello, bool generic) {
  // The caller's buffer must have room for a whole THelloPacket. The packet is built in a local
  // and copied, so the buffer needs no alignment, and the fields not set here are zero.
  THelloPacket h;
  std::memset(&h, 0, sizeof h);
  h.Signal = 0x6F;
  h.HelloVersion = 1;
  h.Product = generic ? kGenericFtscProduct : kOwnFtscProduct;
  h.ProductMajor = 3;
  h.ProductMinor = 0;
  std::memcpy(hello, &h, sizeof h);
}

// ---- the line's session data ---------------------------------------------------------------

namespace {

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

std::string FirstWord(std::string_view s) { return StrExtractWord(1, s, kBlankSet); }

// The EMSI_DAT copy for the debug file with the password field masked: the
// data's structure is walked as the parser walks it.
std::string MaskEmsiDatPassword(std::string_view data) {
  size_t pos = 0;
  std::string_view raw;
  while (NextField(data, pos, '{', '}', raw)) {
    if (raw != "EMSI") continue;
    if (!NextField(data, pos, '{', '}', raw)) break;  // addresses
    // The opener is located separately, because the text up to and including it is copied
    // unchanged. A password without a closer is masked to the end of the data.
    const size_t open = data.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = FieldEnd(data, open + 1, '}');
    const size_t end = close == std::string_view::npos ? data.size() : close;
    std::string out(data.substr(0, open + 1));
    out += MaskPassword(data.substr(open + 1, end - open - 1));
    out += data.substr(end);
    return out;
  }
  return std::string(data);
}

// Writes the debug copy of a bad EMSI_DAT under a free name; "" when it could
// not be written (said in the log).
std::string WriteEmsiDebugCopy(TSessionLine& line, const std::string& content) {
  uint32_t tick = plat::GetTickCount();
  for (int attempt = 0; attempt < 100; ++attempt, ++tick) {
    std::string name = line.WorkPath() + std::to_string(tick) + ".red";
    if (name.size() > 100) name.resize(100);
    // O_EXCL refuses an existing name, so no earlier copy is overwritten and the next tick value
    // is tried. Mode 0600 leaves the file to its owner.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      line.Error("! Cannot write EMSI debug copy " + name + ": " + std::strerror(errno));
      return "";
    }
    size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if (!ok) {
      line.Error("! Cannot write EMSI debug copy " + name + ": " + std::strerror(err));
      ::unlink(name.c_str());
      return "";
    }
    return name;
  }
  line.Error("! Cannot write EMSI debug copy: no free name in " + line.WorkPath());
  return "";
}

}  // namespace

// Gives RemoteEmsi provisional values from the address, the password and the line's nodelist
// entry; ReceiveEmsiDat replaces them once a packet is accepted. NodelistEntry must be filled
// beforehand, and ClearSessionData, which empties it, must not run in between.
void PresetRemoteEmsi(TSessionLine& line, const std::string& address, const std::string& password) {
  line.RemoteAddrText = Cut(address, 60);
  TEmsiData& e = line.RemoteEmsi;
  e = TEmsiData{};
  e.Kind = 2;
  e.AddressList = address;
  e.Password = password;
  line.RemotePassword = password;
  e.LinkCodes = "8N1,PUA";
  e.MailerName = "Unknown Mailer";
  e.SystemName = line.NodelistEntry.SystemName;
  e.City = line.NodelistEntry.Location;
  e.Sysop = line.NodelistEntry.Sysop;
  e.Phone = line.NodelistEntry.Phone;
  e.Baud = std::to_string(line.ConnectRate);
}

void ClearSessionData(TSessionLine& line) {
  line.RemoteEmsi = TEmsiData{};
  line.RemotePassword.clear();
  line.RemoteAddr = TFtnAddr{};
  line.RemoteHelloAddr = TFullAddr{};
  line.NodelistEntry = TNodelistIdent{};
  line.RemoteNodeBook = TNodeBookInfo{};
  line.RemoteAddrText.clear();
  line.RemoteHexName.clear();
  // Starts as the line's own setting until DeriveRemoteFields reads the remote's codes, so
  // BuildLocalEmsi can offer ZAP in a packet sent before the remote's has arrived.
  line.RemoteZedZap = line.ZedZapEnabled();
  line.DietIfnaAnswer = (line.AnswerSessionTypes() & kStDietIfna) != 0;
  line.RemoteAcceptsFreq = true;
  line.RemoteSameProduct = false;
  // A verdict on an earlier remote never carries over to the next one.
  line.PasswordFailed = line.LimitedSession = line.RemoteProven = false;
}

// Goes back to the main address. The text is made from the address and the parsed form from the
// text, so the three steps must keep this order.
void ResetOwnAddress(TSessionLine& line) {
  line.OwnAddress = line.Cfg.MainAddr;
  line.OwnAddressText = Cut(FullAddrToStr(line.OwnAddress), 60);
  StrToAddr(line.OwnAddressText, line.OwnFtnAddr);
}

// Turns the session type bits into the line's switches. A value of 0 becomes 31 in the caller's
// variable as well, since types is a reference. DietIfna switches Wazoo on before the last test,
// so such a line never counts as FTS only.
void SetSessionTypes(TSessionLine& line, uint8_t& types) {
  if (types == 0) types = 31;
  line.EmsiAllowed = (types & (kStEmsi | kStAll)) != 0;
  line.WazooAllowed = (types & (kStWazoo | kStAll)) != 0;
  line.DietIfnaAllowed = (types & (kStDietIfna | kStAll)) != 0;
  if (line.DietIfnaAllowed) line.WazooAllowed = true;
  line.FtsAllowed = (types & (kStFts | kStAll)) != 0;
  line.BatchMode3 = line.Cfg.BatchMode3 != 0;  // 2202
  line.XferOption2 = line.Cfg.XferOption2 != 0;  // 2203
  line.XferOption3 = line.Cfg.XferOption3 != 0;  // 2204
  line.XferZedZap = line.ZedZapEnabled();
  if (line.FtsAllowed && !line.EmsiAllowed && !line.WazooAllowed) {
    line.BatchMode3 = false;
    line.XferOption2 = false;
  }
}

void BuildLocalEmsi(TSessionLine& line, const std::string& remoteAddress, bool badPassword) {
  std::string akas;
  if (line.Directory != nullptr)
    akas = line.AkasForRemote() ? line.Directory->BuildAkaList(remoteAddress, 255) : line.Directory->AkaAddressList();
  if (!line.PresentAkas) akas.clear();
  // The blank separates the AKAs from the main address, which stays the first word; a receiver
  // running DeriveRemoteFields takes that word as the remote's address.
  if (!akas.empty()) akas = " " + akas;
  ResetOwnAddress(line);
  TEmsiData& e = line.LocalEmsi;
  e = TEmsiData{};
  e.Kind = 5;
  e.AddressList = FullAddrToStr(line.Cfg.MainAddr) + akas;
  e.Password = line.SessionPassword;
  e.LinkCodes = "8N1,PUA";
  std::string compat;
  // ZAP is offered only when both flags are set. With that and file requests not allowed, the text
  // is "ZAP,ZMO,ARC,XMA,FNC,NRQ".
  if (line.ZedZapEnabled() && line.RemoteZedZap) compat = "ZAP,";
  compat += "ZMO,ARC,XMA,FNC";
  if (!line.FreqAllowed) compat += ",NRQ";
  e.CompatCodes = compat;
  e.ProductCode = kOwnProductCode;
  e.MailerName = kOwnMailerName;
  e.MailerVersion = kOwnMailerVersion;
  e.MailerSerial = kOwnMailerSerial;
  e.SystemName = line.Cfg.SystemName.view();
  e.City = line.Cfg.Location.view();
  e.Sysop = line.Cfg.SysopName.view();
  e.Phone = line.Cfg.Phone.view();
  e.Baud = std::to_string(line.ConnectRate);
  e.Flags = line.Cfg.NodelistFlags.view();
  // Comes last so that it overrides the system name and password set above; the other fields go
  // out unchanged.
  if (badPassword) {
    e.SystemName = kBadPasswordName;
    e.Password.clear();
  }
}

// After a bad password no separate password is passed, so the one BuildLocalEmsi emptied goes out.
// Otherwise up to 20 characters are passed directly, whatever the Password field can hold.
std::string BuildEmsiDat(TSessionLine& line, bool badPassword, const std::string& remoteAddress) {
  BuildLocalEmsi(line, remoteAddress, badPassword);
  if (badPassword) return MakeEmsiDatPacket(line.LocalEmsi);
  const std::string pw = Cut(line.SessionPassword, 20);
  return MakeEmsiDatPacket(line.LocalEmsi, &pw);
}

// Expects the EMSI_DAT name to have been read already: the next four bytes are the length digits.
// The numbers [1] to [3] in the log tell whether the length, the data or the CRC failed to arrive.
// RemoteEmsi and RemotePassword change only on success.
bool ReceiveEmsiDat(TSessionLine& line) {
  TPortRec* p = line.Port;
  const TCharSet none;
  constexpr int32_t k3s = 55;  // 3 seconds in 55 ms ticks
  constexpr int32_t k5s = 91;
  uint8_t lenText[4];
  uint16_t got = 0;
  PortReadBlock(p, lenText, 4, k3s, none, got);
  if (p == nullptr || p->Status != 0 || got != 4) {
    line.Error(EmsiTimeoutText(p != nullptr ? p->Status : uint16_t{ecTimeout}) + " [1]");
    return false;
  }
  const std::string lenDigits(reinterpret_cast<char*>(lenText), 4);
  const uint32_t length = HexToNumber(lenDigits);
  // Digits that are not hexadecimal also read as 0 and end here, without a log line. Four digits
  // give at most 65535, so the cast to uint16_t below loses nothing.
  if (length == 0) return false;
  std::string data(length, '\0');
  PortReadBlock(p, reinterpret_cast<uint8_t*>(data.data()), static_cast<uint16_t>(length), k3s, none, got);
  if (p->Status != 0 || got != length) {
    line.Error(EmsiTimeoutText(p->Status != 0 ? p->Status : uint16_t{ecTimeout}) + " [2]");
    return false;
  }
  uint16_t crc = EmsiCrc("EMSI_DAT" + lenDigits);
  for (char c : data) crc = Crc16Update(crc, static_cast<uint8_t>(c));
  uint8_t tail[5];
  // Four CRC digits and the carriage return that ends the packet; the fifth byte must arrive but
  // its value is not compared.
  PortReadBlock(p, tail, 5, k5s, none, got);
  if (p->Status != 0 || got != 5) {
    line.Error(EmsiTimeoutText(p->Status != 0 ? p->Status : uint16_t{ecTimeout}) + " [3]");
    return false;
  }
  const std::string crcDigits(reinterpret_cast<char*>(tail), 4);
  bool crcValid = true;
  // HexToNumber gives 0 for text that is not hexadecimal, which would pass when the computed CRC
  // is 0; hence the check of each digit.
  for (char c : crcDigits) crcValid = crcValid && HexValue(c) >= 0;
  if (crcValid && HexToNumber(crcDigits) == crc) {
    ParseEmsiDat(data.data(), data.size(), line.RemoteEmsi, &line.RemotePassword);
    return true;
  }
  line.Error("! BAD CRC IN REMOTE EMSI DATA");
  line.Error("! EXPECTED: " + WordToHex(crc) + " REMOTE: " + crcDigits);
  if (line.VerboseLog) {
    // The length and CRC digits are the received ones while the password is masked, so they need
    // not match the data in the copy.
    const std::string name = WriteEmsiDebugCopy(line, "EMSI_DAT" + lenDigits + MaskEmsiDatPassword(data) + crcDigits);
    if (!name.empty()) line.Error("! DEBUG BACKUP: " + name);
  }
  return false;
}

bool RemoteEmsiUsable(TSessionLine& line) {
  // Without an address nothing of the session can be told apart: no
  // password, no mail, no request belongs to anybody.
  if (!StrTrimBoth(line.RemoteEmsi.AddressList.str()).empty()) return true;
  line.Error("! Remote EMSI Data Refused: no address (an {EMSI} field is missing or empty)");
  line.Error("Session Terminated");
  return false;
}

void DeriveRemoteFields(TSessionLine& line) {
  const TEmsiData& e = line.RemoteEmsi;
  line.RemoteAddrText = Cut(StripDomain(FirstWord(e.AddressList.view())), 60);
  const std::string compat = e.CompatCodes.str();
  line.RemoteAcceptsFreq = compat.find("NRQ") == std::string::npos;
  line.RemoteZedZap = compat.find("ZAP") != std::string::npos;
  line.RemoteSameProduct = e.ProductCode == kOwnProductCode;
  // Needs RemoteAddrText from above, and the hexadecimal name in turn needs the parsed address:
  // net 16 and node 100 become "00100064".
  StrToAddr(line.RemoteAddrText, line.RemoteAddr);
  line.RemoteHexName = WordToHex(line.RemoteAddr.net) + WordToHex(line.RemoteAddr.node);
}

void LogRemoteIdent(TSessionLine& line, bool showAkas, int32_t colour) {
  const TEmsiData& e = line.RemoteEmsi;
  std::string s = "Mailer : " + e.MailerName.str();
  if (!e.MailerVersion.empty()) s += " V" + e.MailerVersion.str();
  if (!e.MailerSerial.empty()) s += "/" + e.MailerSerial.str();
  line.Status(s, colour);
  s = "Address: " + FirstWord(e.AddressList.view());
  if (!e.Phone.empty()) s += ", " + e.Phone.str();
  if (!e.Sysop.empty()) s += ", " + e.Sysop.str();
  line.Status(s, colour);
  if (!e.CompatCodes.empty()) line.Status(Cut("Options: {" + e.CompatCodes.str(), 90) + "}", colour);
  if (!e.SystemName.empty() || !e.City.empty()) line.Status(e.SystemName.str() + ", " + e.City.str(), colour);
  if (showAkas) LogRemoteAkas(line);
}

void LogRemoteAkas(TSessionLine& line) {
  const std::string list = line.RemoteEmsi.AddressList.str();
  const int n = StrWordCount(list, kBlankSet);
  std::string text;
  for (int i = 1; i <= n; ++i) {
    const std::string w = StrExtractWord(i, list, kBlankSet);
    // The blank before each address in text counts: 50 characters and an address of 12 still fit
    // (62), while one of 13 starts a new line. An address longer than the limit gets a line to
    // itself.
    if (!text.empty() && text.size() + w.size() > 62) {
      line.Status("Akas: " + StrTrimLead(text), kClRed);
      text.clear();
    }
    text += " " + w;
  }
  if (!StrTrimLead(text).empty()) line.Status("Akas: " + StrTrimLead(text), kClRed);
}

// Only logs, and only masked passwords; EndOnBadPassword decides whether the termination line is
// added, but nothing here ends the session.
void LogPasswordMismatch(TSessionLine& line, const std::string& expected, const std::string& presented) {
  line.Status("! Session Level Password Mismatch", kClRed);
  line.Status("  Expected Password: \"" + MaskPassword(expected) + "\"", kClRed);
  line.Status("  Remote Password  : \"" + MaskPassword(presented) + "\"", kClRed);
  if (line.EndOnBadPassword()) line.Status("! Session Terminated", kClRed);
}

void LogPasswordPair(TSessionLine& line, const std::string& caller, const std::string& expected) {
  line.Status("Caller Password  : \"" + MaskPassword(caller) + "\"", kClWhite);
  line.Status("Expected Password: \"" + MaskPassword(expected) + "\"", kClWhite);
}

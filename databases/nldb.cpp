/*
 * Builds the search keys of the nodelist index and reads entries from its data file. A constructor
 * opens the index and, unless indexOnly is set, the data file; a lookup then finds a key, takes
 * the reference stored with it as a byte offset and hands that to ReadNodeData. The writer and the
 * lookup share SysopKeyName and NlAddrKey, so changing either one's result makes lookups miss in
 * lists already compiled.
 */
#include "databases/nldb.h"

#include <cstring>
#include <vector>

#include "common/isam/filer.h"
#include "common/isam/numkey32.h"
#include "platform/errors.h"

std::string SysopKeyName(std::string_view name) {
  std::string up = StrUpCase(name);
  if (up.empty()) return up;
  const size_t comma = up.find(',');
  if (comma != std::string::npos) {
    // Only a blank right after the first comma triggers the removal, so "SMITH,JOHN" keeps its
    // comma and gets another key than "SMITH, JOHN".
    if (comma + 1 < up.size() && up[comma + 1] == ' ') up.erase(comma, 1);
    return up;
  }
  // The last word first, then the words before it in their order, one blank
  // between each.
  const std::string_view u(up);
  // Trailing blanks must not count as a last word; a name of blanks alone gives an empty key name.
  const size_t end = u.find_last_not_of(' ');
  if (end == std::string_view::npos) return std::string();
  const size_t cut = u.find_last_of(' ', end);
  const size_t lastStart = cut == std::string_view::npos ? 0 : cut + 1;
  std::string out;
  out.reserve(up.size());
  out.append(u.substr(lastStart, end + 1 - lastStart));
  for (size_t i = 0; i < lastStart;) {
    while (i < lastStart && u[i] == ' ') ++i;
    const size_t start = i;
    while (i < lastStart && u[i] != ' ') ++i;
    if (i > start) {
      out += ' ';
      out.append(u.substr(start, i - start));
    }
  }
  return out;
}

// With the high byte first, byte order equals numeric order: 2:250/123.4 gives 00 02 00 FA 00 7B
// 00 04.
std::string NlAddrKey(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  std::string key(8, '\0');
  size_t at = 0;
  for (uint16_t v : {zone, net, node, point}) {  // each as WordToKey writes it, high byte first
    key[at++] = static_cast<char>(v >> 8);
    key[at++] = static_cast<char>(v & 0xFF);
  }
  return key;
}

std::string NlSysopKey(std::string_view sysopName) {
  std::string key;
  // TNodelistWriter::Add packs to the same 12 bytes by itself; the two lengths must stay equal.
  PackKeyUpper6(SysopKeyName(sysopName), 12, key);
  return key;
}

TNLbase::TNLbase(const std::string& dir, bool indexOnly, bool saveMode, bool net) {
  Init(dir, "KZNLIDX", "KZNLDAT.DAT", indexOnly, saveMode, net);
}

TNLbase::TNLbase(const std::string& dir, const std::string& indexName, const std::string& dataName, bool indexOnly,
                 bool saveMode, bool net) {
  Init(dir, indexName, dataName, indexOnly, saveMode, net);
}

void TNLbase::Init(const std::string& dir, const std::string& indexName, const std::string& dataName,
                   bool indexOnly, bool saveMode, bool net) {
  Create(dir + indexName, saveMode, net, 1, kNlIdxRecLen);
  if (!IsOpen || indexOnly) return;
  const uint32_t err = data_.Open(dir + dataName, plat::kAccessRead, plat::kShareReadWrite);
  if (err == 0) {
    dataOpen_ = true;
    return;
  }
  // IsOpen is left as it was, so a caller has to test CreateFailed as well.
  CreateFailed = true;
  IsamOK = false;
  if (err == plat::ERROR_FILE_NOT_FOUND || err == plat::ERROR_PATH_NOT_FOUND) {
    IsamError = 10410;
  } else {
    IsamError = 10140;
    ReportError("Unable to open nodelist data file - Error #" + std::to_string(err));
  }
}

TNLbase::~TNLbase() {
  if (dataOpen_) data_.Close();
  dataOpen_ = false;
  Destroy();
}

void TNLbase::DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) {
  recLen = kNlIdxRecLen;
  numKeys = 2;
  keys[0] = {8, 0};
  keys[1] = {12, 1};
}

namespace {

// The text as the lookup shows it: underscores become blanks.
void SetShown(ShortStr<255>& field, const char* p, size_t n) {
  std::string s(p, n);
  for (char& c : s)
    if (c == '_') c = ' ';
  field = s;
}

}  // namespace

uint16_t TNLbase::ReadNodeData(uint32_t offset, TNodelistRec& entry) {
  entry = TNodelistRec{};
  if (!dataOpen_) return plat::ERROR_INVALID_HANDLE;
  // One read takes the header and the longest texts an entry can have.
  char block[kNlEntryHeaderLen + 4 * 255];
  size_t got = 0;
  // A short read is normal near the end of the file, so got, not err, tells whether the entry is
  // whole.
  const uint32_t err = data_.ReadAt(offset, block, sizeof block, &got);
  if (err != 0) return static_cast<uint16_t>(err);
  if (got < headerSize_) return plat::ERROR_HANDLE_EOF;
  TNlEntryHeader h{};
  std::memcpy(&h, block, sizeof h);
  const size_t lens[4] = {h.SysopLen, h.PhoneLen, h.SystemLen, h.LocationLen};
  const size_t total = lens[0] + lens[1] + lens[2] + lens[3];
  const char* text = block + headerSize_;
  // From here got counts text bytes only, comparable with total.
  got -= headerSize_;
  entry.Zone = h.Zone;
  entry.Net = h.Net;
  entry.Node = h.Node;
  entry.Point = h.Point;
  entry.NodeFlags = h.NodeFlags;
  entry.ModemFlags = h.ModemFlags;
  // Texts in file order: sysop, phone, system name, location.
  size_t at = 0;
  auto take = [&](size_t n) {
    // Clips a text to the bytes read: with 10 text bytes and lengths 8 and 5, the sysop gets 8,
    // the phone 2 and later texts none.
    const size_t have = at < got ? std::min(n, got - at) : 0;
    const char* p = text + at;
    at += n;
    return std::pair<const char*, size_t>(p, have);
  };
  auto [sp, sn] = take(lens[0]);
  SetShown(entry.Sysop, sp, sn);
  auto [pp, pn] = take(lens[1]);
  entry.Phone = std::string_view(pp, pn);
  auto [yp, yn] = take(lens[2]);
  SetShown(entry.SystemName, yp, yn);
  auto [lp, ln] = take(lens[3]);
  SetShown(entry.Location, lp, ln);
  // The cut texts remain in entry on this error; FindNodelistEntry clears them.
  return got < total ? static_cast<uint16_t>(plat::ERROR_HANDLE_EOF) : 0;
}

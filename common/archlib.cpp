/*
 * Finds the archiver that belongs to a file or a tag in a table of fixed-size records, and lists
 * the table. DetectArchiver reads the table record by record and tests the signatures against the
 * file through MatchSignature, stopping at the first match. The lookups by tag or number and the
 * list load the whole table through ReadTable on each call, so nothing is cached between calls.
 * EffectiveTag gives these three the same idea of a record's tag.
 */
#include "common/archlib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/cfgio.h"
#include "common/cfglib.h"
#include "platform/errors.h"

namespace {

constexpr size_t kSignatureMax = 30;

std::string TableName() { return SystemDir() + kArchiverFileName; }

// A stored tag wins over the one derived from the signature; the result is empty when neither
// exists.
std::string EffectiveTag(const TArchiverRec& rec) {
  std::string tag = rec.Tag.str();
  return tag.empty() ? SignatureTag(rec.Signature.view()) : tag;
}

// Takes upper case only, so MatchSignature raises the letters first.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Reads every whole record of the table; false when it cannot be opened.
bool ReadTable(std::vector<TArchiverRec>& recs, bool& readError) {
  std::vector<unsigned char> bytes;
  std::string why;
  readError = false;
  if (!cfgio::ReadWholeFile(TableName(), bytes, why)) return false;
  // 600 bytes give 2 records of 278, and the 44 left over set readError.
  size_t n = bytes.size() / sizeof(TArchiverRec);
  readError = bytes.size() % sizeof(TArchiverRec) != 0;
  recs.resize(n);
  if (n) std::memcpy(static_cast<void*>(recs.data()), bytes.data(), n * sizeof(TArchiverRec));
  return true;
}

}  // namespace

// The text has to be equal to the last character, case and blanks included.
std::string SignatureTag(std::string_view signature) {
  static const struct {
    const char* sig;
    const char* tag;
  } known[] = {
      {"0,504B0304", "ZIP"}, {"0,1A", "ARC"}, {"-2,FE", "PAK"},
      {"0,60EA", "ARJ"},     {"2,2D6C68", "LHA"}, {"0,52617221", "RAR"},
  };
  for (const auto& k : known)
    if (signature == k.sig) return k.tag;
  return "";
}

// Splits the text into offset and hex, then compares that many bytes. "-2,FE" on a file of 100
// bytes reads 1 byte at 98; without a comma the offset is 0. Malformed text, a position before the
// start of the file and a short read all give false.
bool MatchSignature(int fd, std::string_view signatureIn) {
  std::string_view signature = signatureIn.substr(0, kSignatureMax);
  int64_t offset = 0;
  std::string hex;
  size_t comma = signature.find(',');
  if (comma == std::string_view::npos) {
    hex = Trim(signature);
  } else {
    std::string num = Trim(signature.substr(0, comma));
    const char* first = num.data();
    // from_chars takes no leading plus, so it is skipped here.
    if (!num.empty() && num[0] == '+') ++first;
    auto [end, ec] = std::from_chars(first, num.data() + num.size(), offset);
    if (ec != std::errc() || end != num.data() + num.size() || num.empty()) return false;
    hex = Trim(signature.substr(comma + 1));
  }
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
  size_t count = hex.size() / 2;
  if (count == 0 || hex.size() % 2 != 0) return false;
  for (char c : hex)
    if (!IsHexDigit(c)) return false;
  std::string why;
  if (offset < 0) {
    long long size = cfgio::FileSize(fd, why, "archive");
    if (size < 0) return false;
    offset += size;
    if (offset < 0) return false;
  }
  unsigned char buf[kSignatureMax];
  long got = cfgio::ReadAt(fd, buf, count, static_cast<uint64_t>(offset), why, "archive");
  if (got != static_cast<long>(count)) return false;
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < count; ++i)
    if (hex[2 * i] != digits[buf[i] >> 4] || hex[2 * i + 1] != digits[buf[i] & 15]) return false;
  return true;
}

// The file is opened before the table, so its error is the one reported when both fail. rec is
// written only on a match.
int32_t DetectArchiver(const std::string& fileName, TArchiverRec& rec) {
  int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is read before any other call can change it. An error without a Windows code becomes
    // 2, file not found.
    uint32_t code = plat::WinErrorFromErrno(errno);
    return code ? static_cast<int32_t>(code) : 2;
  }
  std::string why;
  cfgio::LockedFile table;
  std::string tableName = TableName();
  if (!table.Open(tableName, false, why)) {
    close(fd);
    return -2;
  }
  int32_t result = -1;
  TArchiverRec r;
  for (uint64_t pos = 0;; pos += sizeof r) {
    long got = cfgio::ReadAt(table.fd(), &r, sizeof r, pos, why, tableName);
    if (got != static_cast<long>(sizeof r)) break;  // end of the table or a read error
    if (r.Inactive != 0 || r.Signature.empty()) continue;
    if (MatchSignature(fd, r.Signature.view())) {
      rec = r;
      result = 0;
      break;
    }
  }
  close(fd);
  return result;
}

bool IsArchive(const std::string& fileName) {
  TArchiverRec rec;
  return DetectArchiver(fileName, rec) == 0;
}

bool FindArchiver(std::string_view tagIn, TArchiverRec& rec) {
  std::string tag(tagIn.substr(0, 3));
  std::vector<TArchiverRec> recs;
  bool readError = false;
  if (!ReadTable(recs, readError)) return false;
  for (const auto& r : recs) {
    if (tag.empty() || EffectiveTag(r) == tag) {
      rec = r;
      return true;
    }
  }
  return false;
}

bool ArchiverExists(std::string_view tag) {
  TArchiverRec rec;
  return FindArchiver(tag, rec);
}

std::string ArchiverTagOf(int16_t recNo) {
  std::string tag = "ZIP";
  if (recNo <= 0) return tag;  // 0 and -1: no archiver
  std::vector<TArchiverRec> recs;
  bool readError = false;
  // recNo is above 0 here, so the cast to an unsigned type keeps its value; number 1 is element 0.
  if (!ReadTable(recs, readError) || static_cast<size_t>(recNo) > recs.size()) return tag;
  return EffectiveTag(recs[static_cast<size_t>(recNo) - 1]).substr(0, 3);
}

bool WriteArchiverList(std::ostream& out, std::string_view currentTag) {
  std::vector<TArchiverRec> recs;
  bool readError = false;
  if (!ReadTable(recs, readError)) return false;
  out << "=============================\n";
  if (!out) return false;
  out << "Compression Methods Available\n"
      << "=============================\n"
      << "\n"
      << "  Tag   Description\n"
      << " ----------------------------\n";
  // Records that are inactive or have no tag get no row.
  for (const auto& r : recs) {
    if (r.Inactive != 0) continue;
    std::string tag = EffectiveTag(r);
    if (tag.empty()) continue;
    // Padding the tag to 5 places puts the description in column 9, under its heading.
    std::string padded = tag;
    padded.resize(5, ' ');
    out << ' ' << (tag == currentTag ? '*' : ' ') << padded << ' ' << r.Description.str() << '\n';
  }
  out << " ----------------------------\n";
  return static_cast<bool>(out);
}

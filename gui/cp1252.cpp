/*
 * Converts between Windows-1252 bytes and Unicode, one byte to one UTF-16 unit. Both directions
 * share kHigh for 0x80..0x9F; other bytes equal their code point.
 */
#include "gui/cp1252.h"

namespace {
// 0x80..0x9F; 0xA0..0xFF are Latin-1.
constexpr char16_t kHigh[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
}  // namespace

char16_t Cp1252ToUnicode(unsigned char b) { return b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t(b); }

QString Cp1252ToQString(const char* s, size_t n) {
  QString out(qsizetype(n), Qt::Uninitialized);
  QChar* d = out.data();
  for (size_t i = 0; i < n; ++i) d[i] = QChar(Cp1252ToUnicode(static_cast<unsigned char>(s[i])));
  return out;
}

std::string QStringToCp1252(const QString& s) {
  std::string out;
  out.reserve(size_t(s.size()));
  for (QChar q : s) {
    char16_t u = q.unicode();
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
      out.push_back(char(u));
      continue;
    }
    // What the code page lacks becomes '?', so a surrogate pair gives two. U+FFFD marks unassigned
    // bytes and must not match, or it would come back as one of them.
    char c = '?';
    for (int i = 0; i < 32; ++i)
      if (kHigh[i] == u && u != 0xFFFD) c = char(0x80 + i);
    out.push_back(c);
  }
  return out;
}

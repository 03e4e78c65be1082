/*
 * Checks the helpers that turn tags, network names, sysop names, addresses and numbers into index
 * keys. The tests compare exact bytes, or one key with another, and open no database. They pin
 * down which inputs share a key and which stay apart.
 */
#include <gtest/gtest.h>

#include "databases/dblib.h"
#include "databases/nldb.h"

namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index from going negative: 0xFA gives d[15] and d[10], "FA".
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(DbLib, KeyTexts) {
  // An empty tag still gives a key of full length: 25 bytes are 200 bits, 33 codes of six bits and
  // two bits more.
  EXPECT_EQ(TagKeyText(""), std::string(25, '\0'));
  EXPECT_EQ(NetKeyText(""), std::string(12, '\0'));
  EXPECT_EQ(SysopKeyText(""), std::string(12, '\0'));
  EXPECT_EQ(Hex(AddrKeyText(TFtnAddr{2, 250, 0, 0})), "00 02 00 FA 00 00 00 00");
  EXPECT_EQ(Hex(WordKeyText(65535)), "FF FF");
  // With the high byte first, text order follows number order: 00 01 sorts before FF FF.
  EXPECT_LT(WordKeyText(1), WordKeyText(65535));
  EXPECT_EQ(TagKeyText("fido_sysop"), TagKeyText("FIDO_SYSOP"));
  EXPECT_EQ(NetTagKeyText("fidonet", "x"), NetKeyText("FIDONET") + TagKeyText("X"));
  EXPECT_EQ(TagKeyText("A B"), TagKeyText("A~B"));  // blank and '~' both code 0
  // Only 33 characters and two bits of the 34th count.
  const std::string t33(33, 'Q');
  EXPECT_EQ(TagKeyText(t33 + "A" + "XYZ"), TagKeyText(t33 + "B" + "123"));  // 'A'=33,'B'=34: top bits 10
  EXPECT_NE(TagKeyText(t33 + "A"), TagKeyText(t33 + "!"));                  // '!'=1: top bits 00
  EXPECT_EQ(AddrFromKeyText(AddrKeyText(TFtnAddr{2, 250, 123, 4})), (TFtnAddr{2, 250, 123, 4}));
}

TEST(DbLib, NormalizeSysopName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"john  q   smith", "SMITH JOHN Q"},
      {"Smith,  John", "SMITH, JOHN"},
      {"Smith, John", "SMITH,JOHN"},
      {"Smith,John", "SMITH,JOHN"},
      {"Madonna", "MADONNA"},
      {"", ""},
      {"   ", ""},
  };
  // Without a comma the last word moves to the front; with one the order stays and a single blank
  // after the comma goes, so two blanks leave one.
  for (const auto& c : cases) EXPECT_EQ(NormalizeSysopName(c.in), c.out) << c.in;
  // The node book's keys tell the two forms apart (comma against blank).
  EXPECT_NE(SysopKeyText("Smith, John"), SysopKeyText("John Smith"));
}

TEST(DbLib, SysopKeyNameOfTheCompiledNodelist) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Smith, John", "SMITH JOHN"},
      {"John Smith", "SMITH JOHN"},
      {"john q smith", "SMITH JOHN Q"},
      {"Smith,John", "SMITH,JOHN"},
      {"  john   q  smith ", "SMITH JOHN Q"},
      {"Smith", "SMITH"},
      {"   ", ""},
      {"", ""},
  };
  // Unlike above, a comma with a blank after it turns into a blank; a bare comma stays.
  for (const auto& c : cases) EXPECT_EQ(SysopKeyName(c.in), c.out) << c.in;
  EXPECT_EQ(NlSysopKey("Smith, John"), NlSysopKey("John Smith"));
  // Only the first 16 characters of the key name count.
  EXPECT_EQ(NlSysopKey("ABCDEFGHIJKLMNOP1"), NlSysopKey("ABCDEFGHIJKLMNOP2"));
}

}  // namespace

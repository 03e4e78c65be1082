// Error texts and classes, and key packing.
#include <gtest/gtest.h>

#include "common/isam/btferror.h"
#include "common/isam/numkey32.h"

TEST(IsamErrorText, TextsAndClasses) {
  struct Case {
    int32_t code;
    const char* text;
    int cls;
  };
  // Codes 9500 to 9899 in the table print their distance from 9500, so 9899 gives <399>. The codes
  // without a text, 9902 and 12345, still get class 4; only code 0 has class 0.
  const Case cases[] = {
      {0, "", 0},
      {9500, "DOS error code <0>", 4},
      {9502, "DOS error code <2>", 4},
      {9899, "DOS error code <399>", 4},
      {9900, "Invalid path name", 2},
      {9902, "", 4},
      {9903, "File not found", 1},
      {10005, "Serious I/O error occurred while in save mode", 3},
      {10010, "File defect, that can be corrected by reindexing", 4},
      {10020, "Record length less than 22 or more than 2147483647 bytes", 4},
      {10125, "Key too long", 4},
      {10231, "Unique Key Already Exist", 1},
      {10250, "No larger key found", 1},
      {10306, "Too many Fileblock accesses", 2},
      {10323, "Close of Fileblock not possible because of a non-removeable lock", 4},
      {10341, "Fileblock unlock attempt failed", 4},
      {10355, "No repair during open, because theFileblock is not exclusively used", 2},
      {10397, "A lock prevents the operation", 2},
      {10398, "Fileblock must be locked", 4},
      {10399, "A lock prevents the operation", 2},
      {10410, "Data file not found", 1},
      {10445, "Invalid Fileblock", 4},
      {10480, "Fileblock cannot be opened in net mode", 4},
      {12345, "", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsamErrorText(c.code), c.text) << c.code;
    EXPECT_EQ(IsamErrorClassOf(c.code), c.cls) << c.code;
  }
  std::string t;
  IsamErrorText(10230, t);
  EXPECT_EQ(t, "Cannot add duplicate key");
}

// A code is the upper-case character less 32, which fits six bits: '!' (33) gives 1, '_' (95)
// gives 63, and 'z' counts as 'Z' (90) and gives 58. Blanks and characters outside that range give
// 0.
TEST(KeyPacking, CharCodes) {
  EXPECT_EQ(KeyCharCode('!'), 1);
  EXPECT_EQ(KeyCharCode('_'), 63);
  EXPECT_EQ(KeyCharCode('A'), 33);
  EXPECT_EQ(KeyCharCode('a'), 33);
  EXPECT_EQ(KeyCharCode('z'), 58);
  for (int ch : {0, 31, 32, int{'`'}, int{'{'}, int{'~'}, 127, 128, 255}) EXPECT_EQ(KeyCharCode(static_cast<uint8_t>(ch)), 0) << ch;
}

// The second argument is the key's size in bytes, not characters. "ABC" has the codes 33, 34 and
// 35, in bits 100001 100010 100011; packed from the top and filled with zeros they make 86 28 C0.
TEST(KeyPacking, PackUpper6) {
  std::string a, b;
  PackKeyUpper6("abc", 3, a);
  PackKeyUpper6("ABC", 3, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, std::string("\x86\x28\xC0", 3));
  PackKeyUpper6("", 5, a);
  EXPECT_EQ(a, std::string(5, '\0'));
  // 20 characters into 12 bytes keep the first 16.
  PackKeyUpper6("ABCDEFGHIJKLMNOPQRST", 12, a);
  // 12 bytes are 96 bits, room for 16 codes of six bits, so Q to T fall away. The next pair
  // differs only in the 16th character, which must still count.
  PackKeyUpper6("ABCDEFGHIJKLMNOP", 12, b);
  EXPECT_EQ(a, b);
  PackKeyUpper6("ABCDEFGHIJKLMNOZ", 12, b);
  EXPECT_NE(a, b);
  // Trailing blanks change nothing; a prefix sorts first.
  PackKeyUpper6("FIDO  ", 12, a);
  // A blank has code 0, the same as the filling.
  PackKeyUpper6("FIDO", 12, b);
  EXPECT_EQ(a, b);
  PackKeyUpper6("FIDONET", 12, b);
  EXPECT_LT(a, b);
}

// The high byte comes first so that comparing keys as bytes follows the numbers: 1 is 00 01 and
// 256 is 01 00. With the low byte first, 1 would sort after 256.
TEST(KeyPacking, Words) {
  std::string k, k1, k256;
  WordToKey(0x1234, k);
  EXPECT_EQ(k, std::string("\x12\x34", 2));
  EXPECT_EQ(KeyToWord(k), 0x1234);
  WordToKey(1, k1);
  WordToKey(256, k256);
  EXPECT_LT(k1, k256);
  EXPECT_EQ(KeyToWord(std::string("\xFF\xFE", 2)), 0xFFFE);
}

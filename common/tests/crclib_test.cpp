/*
 * Checks the CRC routines against fixed check values and then against Python's own functions on
 * random data. The string and buffer forms are compared directly, and the file forms read the same
 * bytes back from a temporary directory. The two 32-bit forms differ by a final inversion, which
 * the expected values have to allow for.
 */
#include "common/crclib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <vector>

#include "common/tests/test_util.h"

namespace {

using kztest::TempDir;

TEST(CrcLib, CheckValuesAndEdges) {
  EXPECT_EQ(0x31C3, Crc16OfBuffer("123456789", 9));
  // The string form leaves out the final inversion: 0x340BC6D9 ^ 0xFFFFFFFF is 0xCBF43926, the
  // file result below.
  EXPECT_EQ(0x340BC6D9u, CrcOfStr(32, "123456789"));
  EXPECT_EQ(CrcOfStr(32, "AREAFIX"), CrcOfStrUpper32("areafix"));
  EXPECT_EQ(0xFFFFFFFFu, CrcOfStr(16, ""));
  EXPECT_EQ(0xFFFFFFFFu, CrcOfStr(32, ""));
  // A width other than 16 or 32 gives all ones, the same value as empty text.
  EXPECT_EQ(0xFFFFFFFFu, CrcOfStr(8, "A"));
  EXPECT_LE(CrcOfStr(16, "A"), 0xFFFFu);
  TempDir dir;
  kztest::WriteFile(dir / "check", "123456789");
  kztest::WriteFile(dir / "empty", "");
  EXPECT_EQ(0xCBF43926u, CrcOfFile32(dir / "check"));
  EXPECT_EQ(0u, CrcOfFile32(dir / "empty"));
  EXPECT_EQ(0u, CrcOfFile32(dir / "missing"));
  // Starts at 1 to prove that the 0 is written. The bool tells an empty file from a missing one,
  // while CrcOfFile32 returns 0 for both.
  uint32_t crc = 1;
  EXPECT_TRUE(Crc32OfFile(dir / "empty", crc));
  EXPECT_EQ(0u, crc);
  EXPECT_FALSE(Crc32OfFile(dir / "missing", crc));
  EXPECT_FALSE(Crc32OfFile(dir.path(), crc));  // a directory cannot be read as a file
  EXPECT_EQ(-1, CrcOfFile(32, dir / "missing", 0));
  // The last argument is a start offset: 4 skips "1234".
  EXPECT_EQ(CrcOfStr(32, "56789"), CrcOfFile(32, dir / "check", 4));
  EXPECT_EQ(CrcOfStr(16, "123456789"), CrcOfFile(16, dir / "check", 0));
  EXPECT_EQ(0xFFFFFFFF, CrcOfFile(8, dir / "check", 0));
}

// Our CRCs against Python's binascii.crc_hqx and zlib.crc32 over random buffers,
// written to files so the file CRC (read in blocks) is checked too.
TEST(CrcLib, MatchPythonOnRandomBuffers) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_FAIL() << "python3 is missing";
  TempDir dir;
  std::mt19937 rng(std::random_device{}());
  // 65535, 65536 and 65537 lie around a likely block boundary.
  const size_t sizes[] = {1, 2, 3, 17, 255, 4096, 65535, 65536, 65537, 200000, 1 << 20};
  std::vector<std::string> bufs;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string b(sizes[i], '\0');
    for (char& c : b) c = static_cast<char>(rng());
    kztest::WriteFile(dir / ("b" + std::to_string(i)), b);
    bufs.push_back(std::move(b));
  }
  std::string script = dir / "crc.py";
  kztest::WriteFile(script,
                    "import binascii, sys, zlib\n"
                    "for p in sys.argv[1:]:\n"
                    "    s = open(p, 'rb').read()\n"
                    "    print(binascii.crc_hqx(s, 0), binascii.crc_hqx(s, 0x1D0F), zlib.crc32(s))\n");
  std::string cmd = "python3 '" + script + "'";
  for (size_t i = 0; i < bufs.size(); ++i) cmd += " '" + (dir / ("b" + std::to_string(i))) + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char line[256];
  while (fgets(line, sizeof line, p)) out += line;
  // The output is read to its end first, and a nonzero status means that the script failed.
  ASSERT_EQ(0, pclose(p));
  std::istringstream in(out);
  for (size_t i = 0; i < bufs.size(); ++i) {
    unsigned long hqx0 = 0, hqx1d0f = 0, z = 0;
    ASSERT_TRUE(in >> hqx0 >> hqx1d0f >> z) << "python output: " << out;
    const std::string& s = bufs[i];
    SCOPED_TRACE("size " + std::to_string(s.size()));
    EXPECT_EQ(hqx0, Crc16OfBuffer(s.data(), s.size()));
    // This form needs two zero bytes to push the last message bits through its register. Only then
    // does it equal crc_hqx started at 0x1D0F.
    EXPECT_EQ(hqx1d0f, CrcOfStr(16, s + std::string(2, '\0')));
    EXPECT_EQ(z ^ 0xFFFFFFFFul, CrcOfStr(32, s));
    EXPECT_EQ(z, CrcOfFile32(dir / ("b" + std::to_string(i))));
  }
}

}  // namespace

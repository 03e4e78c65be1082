// The SZDD expansion against Debian's mscompress and msexpand.
#include "utils/patch/lzexpand.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/kztest.h"

namespace {

bool HavePeer() { return std::filesystem::exists("/usr/bin/mscompress") && std::filesystem::exists("/usr/bin/msexpand"); }

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// mscompress's file of Data, and msexpand's reading of it.
void Peer(const kztest::TempDir& dir, const std::string& data, std::string& packed, std::string& theirs) {
  const std::string f = dir / "f";
  std::filesystem::remove(f + "_");
  kztest::WriteFile(f, data);
  ASSERT_EQ(Sh("/usr/bin/mscompress '" + f + "' >/dev/null"), 0);
  packed = kztest::ReadFile(f + "_");
  ASSERT_EQ(Sh("/usr/bin/msexpand < '" + f + "_' > '" + f + ".out'"), 0);
  theirs = kztest::ReadFile(f + ".out");
}

// An SZDD stream of nothing but plain bytes.
std::string Literal(const std::string& data) {
  std::string out("SZDD\x88\xF0\x27\x33\x41\0", 10);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(data.size() >> (8 * i)));
  for (size_t at = 0; at < data.size(); at += 8) {
    out.push_back('\xFF');
    out += data.substr(at, 8);
  }
  return out;
}

// mscompress (0.4) packs files shorter than 16 bytes wrongly: msexpand reads
// zeros back. Those are compared with msexpand only; the original is checked
// with streams made here.
TEST(LzExpand, AgreesWithMsexpandOnRandomAndTextFiles) {
  if (!HavePeer()) GTEST_SKIP() << "mscompress is not installed";
  kztest::TempDir dir("kzlz");
  std::mt19937 rnd(7);
  const std::string words[] = {"Zone ", "Host,", "Net_", "BBS ", "9600,", "CM,", "-Unpublished-", "\r\n", "the "};
  for (size_t size : {size_t{1}, size_t{2}, size_t{18}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65539},
                      size_t{1} << 20}) {
    for (const bool text : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (text ? " text" : " random"));
      std::string data;
      while (data.size() < size) {
        if (text) data += words[rnd() % std::size(words)];
        else data.push_back(static_cast<char>(rnd()));
      }
      data.resize(size);
      std::string packed, theirs;
      Peer(dir, data, packed, theirs);
      ASSERT_TRUE(IsSzdd(packed));
      std::string ours;
      ASSERT_EQ(LzExpandData(packed, ours), 0);
      if (size >= 16) {
        EXPECT_TRUE(ours == data);
      }
      EXPECT_TRUE(ours == theirs);
    }
  }
}

TEST(LzExpand, EmptyPlainCutAndForeignInput) {
  std::string out = "x";
  // An empty file expands to nothing (msexpand writes one stray byte there).
  const std::string empty = std::string("SZDD\x88\xF0\x27\x33\x41\0\0\0\0\0", 14);
  EXPECT_EQ(LzExpandData(empty, out), 0);
  EXPECT_EQ(out, "");
  // Without the header: copied as it is, also a text shorter than a header.
  for (const std::string& plain : {std::string(), std::string("SZD"), std::string("plain text\r\n", 12)}) {
    EXPECT_EQ(LzExpandData(plain, out), 0);
    EXPECT_EQ(out, plain);
  }
  // Short files, byte by byte.
  for (size_t n = 1; n <= 20; ++n) {
    const std::string data = std::string("0123456789abcdefghijklmn").substr(0, n);
    ASSERT_EQ(LzExpandData(Literal(data), out), 0) << n;
    EXPECT_EQ(out, data);
  }
  // "hello hello hello world\n" as mscompress packs it.
  const std::string packed("SZDD\x88\xF0\x27\x33\x41\x00\x18\x00\x00\x00\xbf\x68"
                           "ello \xf0\xf9\x77\x1f\x6f\x72\x6c\x64\x0a",
                           30);
  ASSERT_EQ(LzExpandData(packed, out), 0);
  EXPECT_EQ(out, "hello hello hello world\n");
  // Cut anywhere inside the data: damage, never a shorter file.
  for (size_t len = 14; len < packed.size(); ++len)
    EXPECT_EQ(LzExpandData(packed.substr(0, len), out), LZERROR_READ) << len;
  std::string other = packed;
  other[8] = 'B';
  EXPECT_EQ(LzExpandData(other, out), LZERROR_UNKNOWNALG);
}

// The expansion of Data with the address space limited to what this process
// has now and 1 GB more; exits 0 when it was refused as cut short without
// taking memory for the claim (a reservation of the claim aborts it).
[[noreturn]] void ExpandWithLittleMemory(const std::string& data) {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
  struct rlimit rl {};
  rl.rlim_cur = rl.rlim_max = limit;
  if (::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(3);
  std::string out;
  const bool refused = LzExpandData(data, out) == LZERROR_READ && out.capacity() < (size_t(1) << 20);
  std::_Exit(refused ? 0 : 1);
}

// A header may claim any size: 2.28 GB from a 127-byte input is refused as
// damage before any memory is taken for it, and the largest size the data
// could make is accepted.
TEST(LzExpand, AClaimLargerThanTheDataCanMakeIsRefusedWithoutItsMemory) {
  std::string bomb("SZDD\x88\xF0\x27\x33\x41\0\0\0\0\x88", 14);
  while (bomb.size() < 127) bomb += '\0';  // flag bytes of matches: 18 bytes per two
  EXPECT_EXIT(ExpandWithLittleMemory(bomb), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(LzMaxExpandedSize(127), 113u * 9);
  // Eight matches of 18 after each flag byte reach the bound's neighbourhood and expand whole.
  std::string dense("SZDD\x88\xF0\x27\x33\x41\0", 10);
  const uint32_t size = 4 * 8 * 18;
  for (int i = 0; i < 4; ++i) dense.push_back(static_cast<char>(size >> (8 * i)));
  for (int g = 0; g < 4; ++g) {
    dense.push_back('\0');
    for (int m = 0; m < 8; ++m) dense += std::string("\xF0\xFF", 2);  // 18 blanks from the window
  }
  std::string out;
  ASSERT_EQ(LzExpandData(dense, out), 0);
  EXPECT_EQ(out, std::string(size, ' '));
  EXPECT_LE(size, LzMaxExpandedSize(dense.size()));
}

TEST(LzExpand, FileFormsMakeTheirOutputExclusivelyAndRemoveItOnDamage) {
  kztest::TempDir dir("kzlzf");
  kztest::WriteFile(dir / "in", std::string("SZDD\x88\xF0\x27\x33\x41\x00\x05\x00\x00\x00\xff" "ab", 17));  // cut short
  uint32_t sys = 9;
  EXPECT_EQ(LzExpandFile(dir / "in", dir / "out", &sys), LZERROR_READ);
  EXPECT_EQ(sys, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  EXPECT_EQ(LzExpandFile(dir / "missing", dir / "out", &sys), LZERROR_BADINHANDLE);
  EXPECT_EQ(sys, 2u);
  // An existing output (or a link planted there) is never written through.
  kztest::WriteFile(dir / "plain", "abc");
  std::filesystem::create_symlink(dir / "target", dir / "planted");
  EXPECT_EQ(LzExpandFile(dir / "plain", dir / "planted", &sys), LZERROR_BADOUTHANDLE);
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  ASSERT_EQ(LzExpandFile(dir / "plain", dir / "copy", &sys), 0);
  EXPECT_EQ(kztest::ReadFile(dir / "copy"), "abc");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

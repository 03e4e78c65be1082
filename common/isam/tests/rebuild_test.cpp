// isamtool on damaged databases as an operator meets them: a lost index file
// rebuilt from the command line's definition, counts the file cannot hold
// refused without work or growth.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "common/isam/filer_impl.h"
#include "isam_fixture.h"

namespace {

const std::string kTool = std::string(KZ_BIN_DIR) + "/isamtool";

// rc is the tool's exit code, or -1 when no pipe could be opened or the tool did not exit by
// itself, so -1 matches none of the codes the tests expect. out holds stdout and stderr together.
struct ToolRun {
  int rc;
  std::string out;
};

// The shell splits args at blanks, so each test builds its command line as one string. "2>&1"
// joins stderr to the pipe, which lets a test look for error messages in out. The output is read
// to its end before pclose, so a tool with much to say cannot block on a full pipe.
ToolRun Tool(const std::string& args) {
  ToolRun r{-1, ""};
  FILE* p = popen((kTool + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Gives the permission bits alone, without the file type. A file that cannot be examined gives 0,
// which fails a comparison with 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Overwrites four bytes at off in place, in the byte order of the engine's own Put32. Opening with
// both in and out needs an existing file and does not truncate it, so the rest of the file and its
// size stay as they were.
void Patch32(const std::string& path, long off, int32_t v) {
  uint8_t b[4];
  isam_internal::Put32(b, v);
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(off);
  f.write(reinterpret_cast<const char*>(b), 4);
}

using ToolRebuild = IsamTest;

TEST_F(ToolRebuild, LostIndexIsRebuiltFromTheGivenDefinition) {
  const std::string db = Path("DB");
  ASSERT_EQ(Tool("make " + db + " 32 8 4d").rc, 0);
  // Each -k is offset:length within the record. The lengths 8 and 4 must agree with the "8 4d"
  // given to make above and to --like below.
  const std::string keys = " -k 4:8 -k 12:4";
  for (int i = 0; i < 40; ++i) {
    char name[9];
    std::snprintf(name, sizeof name, "N%07d", i);
    ASSERT_EQ(Tool("add " + db + keys + " 4=" + name + " 12=g" + std::to_string(i % 3)).rc, 0);
  }
  // A mode set by hand shows that the rebuild keeps it on the data file and gives the same mode to
  // the new index file.
  ASSERT_EQ(::chmod((db + ".DAT").c_str(), 0600), 0);
  std::filesystem::remove(db + ".IX");
  ToolRun r = Tool("rebuild " + db + keys);
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.out.find("give --like RECLEN KEYLEN[d]"), std::string::npos) << r.out;
  r = Tool("rebuild " + db + keys + " --like 32 8 4d");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("40 records read, 40 added, 0 dropped"), std::string::npos) << r.out;
  EXPECT_EQ(ModeOf(db + ".DAT"), 0600u);
  EXPECT_EQ(ModeOf(db + ".IX"), 0600u);
  TIsamFileBlock* fb = Open("DB");
  ASSERT_NE(fb, nullptr);
  for (int i = 0; i < 40; ++i) {
    char name[9];
    std::snprintf(name, sizeof name, "N%07d", i);
    int32_t ref = 0;
    IsamFindKey(fb, 1, ref, name);
    EXPECT_TRUE(IsamOK) << name;
    // The group key fills its four bytes with zeros: for i = 5 it is "g2" and two zero bytes.
    std::string g = "g" + std::to_string(i % 3) + std::string(2, '\0');
    std::string found = g;
    int32_t r2 = ref;
    // The 40 records share three groups (14, 13 and 13 records), so the key alone would not prove
    // that this record was indexed. The search therefore takes the key together with the record
    // number.
    IsamFindKeyAndRef(fb, 2, r2, 0, found);
    EXPECT_TRUE(IsamOK) << name << " by its group";
  }
  IsamCloseFileBlock(fb);
  EXPECT_EQ(Tool("check " + db).rc, 0);
}

TEST_F(ToolRebuild, CountsTheFileCannotHoldAreRefused) {
  const std::string db = Path("BIG");
  ASSERT_EQ(Tool("make " + db + " 240 8").rc, 0);
  ASSERT_EQ(Tool("add " + db + " -k 4:8 4=ONE").rc, 0);
  Patch32(db + ".DAT", 12, INT32_MAX);  // record length
  // Taken after the patch and before the refused add, so growth can only come from the add.
  const auto size = std::filesystem::file_size(db + ".DAT");
  ToolRun r = Tool("add " + db + " -k 4:8 4=TWO");
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.out.find("10170"), std::string::npos) << r.out;
  EXPECT_EQ(std::filesystem::file_size(db + ".DAT"), size) << "no record written far past the end";

  // The record length is put right again, so the allocated count is the only damage left for check
  // and rebuild to meet.
  Patch32(db + ".DAT", 12, 240);
  Patch32(db + ".DAT", 8, INT32_MAX);  // records allocated
  r = Tool("check " + db);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("header counts 2147483647 records, the file holds 1"), std::string::npos) << r.out;
  r = Tool("rebuild " + db + " -k 4:8");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("1 records read, 1 added"), std::string::npos) << r.out;
  EXPECT_EQ(Tool("check " + db).rc, 0);
}

}  // namespace

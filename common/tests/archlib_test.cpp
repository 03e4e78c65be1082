#include "common/archlib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/tests/cfg_testdir.h"

namespace {

TArchiverRec Rec(const char* desc, const char* sig, const char* tag = "", bool inactive = false) {
  TArchiverRec r{};
  r.Description = desc;
  r.Signature = sig;
  r.Tag = tag;
  r.Inactive = inactive ? 1 : 0;
  r.DecompressCmd = "unpack %f";
  return r;
}

void WriteTable(const std::string& path, const std::vector<TArchiverRec>& recs) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const auto& r : recs) f.write(reinterpret_cast<const char*>(&r), sizeof r);
}

// Runs a program in dir (no shell); its exit status.
int RunTool(const std::string& dir, std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ArchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetRootDir(dir.Root()));
    std::filesystem::create_directories(SystemDir());
    table = SystemDir() + "KZARCH.DAT";
    // The six known signatures, tags left empty so they come from the signature.
    WriteTable(table, {Rec("Old archiver", "0,1234", "OLD", true), Rec("PKZip", "0,504B0304"),
                       Rec("SEA Arc", "0,1A"), Rec("PAK", "-2,FE"), Rec("ARJ", "0,60EA"),
                       Rec("LHarc", "2,2D6C68"), Rec("RAR", "0,52617221"), Rec("No signature", "", "NOS")});
    std::ofstream(dir.Path("HELLO.TXT")) << "hello from the archiver test\n";
  }
  std::string Detect(const std::string& file) {
    TArchiverRec rec{};
    int32_t rc = DetectArchiver(file, rec);
    if (rc != 0) return "rc=" + std::to_string(rc);
    return SignatureTag(rec.Signature.view()) + "/" + rec.Description.str();
  }
  TestDir dir;
  std::string table;
};

TEST_F(ArchTest, DetectsArchivesOfRealArchivers) {
  ASSERT_EQ(RunTool(dir.Root(), {"zip", "-q", "hello.zip", "HELLO.TXT"}), 0) << "zip (scripts/deps.sh) is needed";
  ASSERT_EQ(RunTool(dir.Root(), {"arj", "a", "hello.arj", "HELLO.TXT"}), 0) << "arj (scripts/deps.sh) is needed";
  EXPECT_EQ(Detect(dir.Path("hello.zip")), "ZIP/PKZip");
  EXPECT_EQ(Detect(dir.Path("hello.arj")), "ARJ/ARJ");
  // Made with lha of jlha-utils.
  EXPECT_EQ(Detect(std::string(KZ_TEST_SOURCE_DIR) + "/data/fixture.lzh"), "LHA/LHarc");
  EXPECT_EQ(Detect(dir.Path("HELLO.TXT")), "rc=-1");
  EXPECT_TRUE(IsArchive(dir.Path("hello.zip")));
  EXPECT_FALSE(IsArchive(dir.Path("HELLO.TXT")));
}

TEST_F(ArchTest, SignatureForms) {
  const std::string f = dir.Path("bytes.bin");
  std::ofstream(f, std::ios::binary) << std::string("PK\x03\x04\x0A\x00\x01\x02\x03\x04\x05\x06\x07\x08\xFE\x99", 16);
  int fd = open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* sig;
    bool match;
  } cases[] = {
      {"0,504B0304", true},
      {"0,504b0304", true},  // hex digits in any case
      {"504B03", true},      // no comma: offset 0
      {" 0 , 504B0304 ", true},
      {"-2,FE", true},  // from the end
      {"-2,FF", false},
      {"4,0A00010203040506", true},              // 8 bytes
      {"0,504B03040A000102030405060708", true},  // 14 bytes, the most the field holds
      {"12,0708FE99", true},
      {"14,FE9900", false},  // past the end
      {"-20,50", false},     // before the start
      {"0,504", false},      // odd digit count
      {"x,50", false},
      {"0,ZZ", false},
      {"0,", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchSignature(fd, c.sig), c.match) << c.sig;
  close(fd);
}

TEST_F(ArchTest, DetectionFailures) {
  TArchiverRec rec{};
  EXPECT_EQ(DetectArchiver(dir.Path("missing.zip"), rec), 2);
  std::filesystem::remove(table);
  EXPECT_EQ(DetectArchiver(dir.Path("HELLO.TXT"), rec), -2);
  // An inactive record is skipped even when it matches.
  WriteTable(table, {Rec("off", "0,68656C6C6F", "HEL", true)});
  EXPECT_EQ(DetectArchiver(dir.Path("HELLO.TXT"), rec), -1);
}

TEST_F(ArchTest, TagsAndLookups) {
  EXPECT_EQ(SignatureTag("0,504B0304"), "ZIP");
  EXPECT_EQ(SignatureTag("2,2D6C68"), "LHA");
  EXPECT_EQ(SignatureTag("0,504b0304"), "");  // exact comparison
  TArchiverRec rec{};
  ASSERT_TRUE(FindArchiver("ARJ", rec));
  EXPECT_EQ(rec.Description.str(), "ARJ");
  ASSERT_TRUE(FindArchiver("ZIPX", rec));  // cut to 3 characters
  EXPECT_EQ(rec.Description.str(), "PKZip");
  ASSERT_TRUE(FindArchiver("", rec));
  EXPECT_EQ(rec.Description.str(), "Old archiver");
  EXPECT_TRUE(ArchiverExists("NOS"));
  EXPECT_FALSE(ArchiverExists("ZOO"));
  EXPECT_EQ(ArchiverTagOf(0), "ZIP");
  EXPECT_EQ(ArchiverTagOf(-1), "ZIP");
  EXPECT_EQ(ArchiverTagOf(1), "OLD");
  EXPECT_EQ(ArchiverTagOf(5), "ARJ");
  EXPECT_EQ(ArchiverTagOf(99), "ZIP");
  std::filesystem::remove(table);
  EXPECT_FALSE(FindArchiver("ZIP", rec));
  EXPECT_EQ(ArchiverTagOf(5), "ZIP");
}

TEST_F(ArchTest, ArchiverList) {
  std::ostringstream out;
  ASSERT_TRUE(WriteArchiverList(out, "ARJ"));
  EXPECT_EQ(out.str(),
            "=============================\n"
            "Compression Methods Available\n"
            "=============================\n"
            "\n"
            "  Tag   Description\n"
            " ----------------------------\n"
            "  ZIP   PKZip\n"
            "  ARC   SEA Arc\n"
            "  PAK   PAK\n"
            " *ARJ   ARJ\n"
            "  LHA   LHarc\n"
            "  RAR   RAR\n"
            "  NOS   No signature\n"
            " ----------------------------\n");
  std::filesystem::remove(table);
  std::ostringstream none;
  EXPECT_FALSE(WriteArchiverList(none, "ZIP"));
  EXPECT_EQ(none.str(), "");
}

}  // namespace

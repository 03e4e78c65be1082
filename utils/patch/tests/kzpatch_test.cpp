// kzpatch with installers made by mkpatch: patch data compressed by Debian's
// mscompress, the tests' stand-in engine, two placeholder libraries and a
// three-row table of installed files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/kztest.h"
#include "utils/patch/payload.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct TRun {
  int exitCode = -1;
  std::string out, err;
};

std::string Hex(const std::string& bytes) {
  std::string s;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

class Kzpatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/mscompress")) GTEST_SKIP() << "mscompress is not installed";
    installed = {{"KZONLINE", "online release 1"}, {"KZECHO", "echo release 1"}, {"KZTOOLS.HLP", "help 1"}};
    for (const auto& [name, bytes] : installed) kztest::WriteFile(inst / name, bytes);
    kztest::WriteFile(work / "kyuzip32.bin", "placeholder library one");
    kztest::WriteFile(work / "kyzip32.bin", "placeholder library two");
  }

  // The patch data: lines of the stand-in engine, compressed by mscompress.
  void Data(const std::string& lines) {
    kztest::WriteFile(work / "data", lines);
    fs::remove(work / "data_");
    ASSERT_EQ(std::system(("/usr/bin/mscompress '" + work / "data" + "' >/dev/null").c_str()), 0);
  }
  // An update that checks KZONLINE and changes it, and writes a new file.
  void GoodData() {
    Data("expect KZONLINE " + HexOf(Sha256Of("online release 1")) + "\nput KZONLINE " + Hex("online release 2") +
         "\nput NEWFILE.TXT " + Hex("new\r\n") + "\nexit 0\n");
  }
  std::string Make() {
    const std::string out = work / "patchinst";
    std::vector<std::string> argv{KZ_BIN_DIR "/mkpatch", out, "--data", work / "data_", "--engine",
                                  KZ_BIN_DIR "/kzpatch-engine-stub", "--kyuzip32", work / "kyuzip32.bin",
                                  "--kyzip32", work / "kyzip32.bin", "--program", KZ_BIN_DIR "/kzpatch"};
    for (const auto& [name, bytes] : installed) argv.insert(argv.end(), {"--require", inst / name});
    const TRun r = Run(argv, "");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return out;
  }
  // Runs argv in the installation with Input as standard input (nullptr:
  // /dev/null) and TEMP pointing at the test's own directory.
  TRun Run(std::vector<std::string> argv, const char* input, std::map<std::string, std::string> env = {}) {
    env["TEMP"] = temp.path();
    env["LD_LIBRARY_PATH"] = KZ_BIN_DIR;
    std::vector<std::string> full{"/usr/bin/env", "-C", inst.path()};
    for (const auto& [k, v] : env) full.push_back(k + "=" + v);
    full.insert(full.end(), argv.begin(), argv.end());
    kztest::WriteFile(work / "stdin", input ? input : "");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input ? (work / "stdin").c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (work / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (work / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> av;
    for (auto& a : full) av.push_back(a.data());
    av.push_back(nullptr);
    TRun r;
    pid_t pid = -1;
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) == 0) {
      int st = 0;
      waitpid(pid, &st, 0);
      r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = kztest::ReadFile(work / "out");
    r.err = kztest::ReadFile(work / "err");
    return r;
  }
  TRun Patch(const std::string& installer, std::vector<std::string> args, const char* input,
             std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), installer);
    return Run(args, input, env);
  }
  // The installation as it is, and whether the temporary directory is empty.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(inst.path())) m[e.path().filename()] = kztest::ReadFile(e.path());
    return m;
  }
  bool TempEmpty() const { return fs::is_empty(temp.path()); }

  std::map<std::string, std::string> installed;
  kztest::TempDir inst{"kzpinst"};
  kztest::TempDir work{"kzpwork"};
  kztest::TempDir temp{"kzptemp"};
};

TEST_F(Kzpatch, NoWritesNothingAndCheckAsksAgain) {
  GoodData();
  const std::string p = Make();
  const auto before = Files();
  TRun r = Patch(p, {}, "n\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("Continue")),
            kztest::ReadFile(std::string(KZ_TEST_SOURCE_DIR) + "/golden/infobox.txt"));
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(TempEmpty());
  // C shows the check and asks again; anything else asks again too.
  r = Patch(p, {}, "C\nmaybe\nN\n");
  EXPECT_EQ(r.exitCode, 0);
  const std::string q = "Continue with patch update v3.0pr1 to v3.0pr2? [Y,N,C]  ";
  EXPECT_NE(r.out.find(q + "\nAll proper files are available for updating. You may continue\n\n" + q + q), std::string::npos)
      << r.out;
  EXPECT_EQ(Files(), before);
  // The end of the input is no answer.
  r = Patch(p, {}, nullptr);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
  EXPECT_EQ(Files(), before);
}

TEST_F(Kzpatch, YesRunsTheEngineOnTheInstallation) {
  GoodData();
  const std::string p = Make();
  const TRun r = Patch(p, {"/V"}, "y\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto files = Files();
  EXPECT_EQ(files.at("KZONLINE"), "online release 2");
  EXPECT_EQ(files.at("NEWFILE.TXT"), "new\r\n");
  EXPECT_EQ(files.at("kyuzip32.dll"), "placeholder library one");
  EXPECT_EQ(files.at("kyzip32.dll"), "placeholder library two");
  EXPECT_EQ(files.at("KZECHO"), "echo release 1");
  EXPECT_TRUE(TempEmpty());
  EXPECT_NE(r.out.find("Current Directory........: " + inst.path() + "\n"), std::string::npos) << r.out;
  const size_t cmd = r.out.find("Patch Command............: " + temp.path() + "/kzpatch.");
  ASSERT_NE(cmd, std::string::npos) << r.out;
  const std::string line = r.out.substr(cmd, r.out.find('\n', cmd) - cmd);
  EXPECT_NE(line.find("/PATCH.EXE " + inst.path() + " " + temp.path()), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 13), "/duv30iz2.rtp");
  // Run again over the updated files: the libraries are written anew.
  kztest::WriteFile(inst / "kyzip32.dll", "old");
  Data("expect KZECHO " + HexOf(Sha256Of("echo release 1")) + "\nexit 0\n");
  EXPECT_EQ(Patch(Make(), {}, "Y\n").exitCode, 0);
  EXPECT_EQ(kztest::ReadFile(inst / "kyzip32.dll"), "placeholder library two");
}

// The installation's path is one argument of the engine, blanks and all.
TEST_F(Kzpatch, AnInstallationPathWithBlanksIsOneArgument) {
  GoodData();
  const std::string p = Make();
  const std::string spaced = inst / "my kz; $HOME";
  fs::create_directory(spaced);
  for (const auto& [name, bytes] : installed) fs::copy_file(inst / name, spaced + "/" + name);
  std::vector<std::string> argv{"/usr/bin/env", "-C", spaced, p};
  const TRun r = Run(argv, "Y\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(kztest::ReadFile(spaced + "/KZONLINE"), "online release 2");
  EXPECT_EQ(kztest::ReadFile(inst / "KZONLINE"), "online release 1");
  EXPECT_TRUE(TempEmpty());
}

TEST_F(Kzpatch, CheckFirstStopsOnAFileOfAnotherSize) {
  GoodData();
  const std::string p = Make();
  kztest::WriteFile(inst / "KZECHO", "echo release 1 and more");
  fs::remove(inst / "KZTOOLS.HLP");
  const auto before = Files();
  const TRun r = Patch(p, {"/C"}, "Y\n");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("\nFile mismatch: KZECHO  Date: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Size: 14 expected.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Required File: KZTOOLS.HLP not found\n\nYou can not continue with the update until the proper "
                       "files\nare restored.\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("!! Error"), std::string::npos);
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(TempEmpty());
}

TEST_F(Kzpatch, AFailingEngineShowsItsReturnCodeAndReport) {
  Data("expect KZONLINE " + std::string(64, '0') + "\nput KZONLINE " + Hex("never") + "\n");
  const std::string p = Make();
  const TRun r = Patch(p, {}, "Y\n");
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  const std::string dashes(33, '-');
  EXPECT_NE(r.out.find(dashes + "\n Patch Update Return Code: 3\n" + dashes +
                       "\nPatch engine error: KZONLINE is not the file this patch expects\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(kztest::ReadFile(inst / "KZONLINE"), "online release 1");
  EXPECT_TRUE(TempEmpty());
}

TEST_F(Kzpatch, ACutDataStreamIsAnErrorAndLeavesNothing) {
  GoodData();
  std::string packed = kztest::ReadFile(work / "data_");
  kztest::WriteFile(work / "data_", packed.substr(0, packed.size() - 5));
  const std::string p = Make();
  const auto before = Files();
  const TRun r = Patch(p, {}, "Y\n");
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("!! Error ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") : LzCopy/decompressing file " + temp.path() + "/kzpatch."), std::string::npos) << r.out;
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(TempEmpty());
}

// Engine bytes changed in the installer after mkpatch: refused before it runs.
TEST_F(Kzpatch, AChangedEngineIsNeverRun) {
  GoodData();
  const std::string p = Make();
  TPayload payload;
  ASSERT_TRUE(payload.Open(p)) << payload.Error();
  const TResourceEntry* engine = payload.Find("patchexe", "PATCHRTP");
  ASSERT_NE(engine, nullptr);
  std::string bytes = kztest::ReadFile(p);
  bytes[engine->Offset + engine->Size / 2] ^= 0x5A;
  kztest::WriteFile(p, bytes);
  const TRun r = Patch(p, {}, "Y\n");
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("!! Error (0) : Patch engine check failed " + temp.path() + "/kzpatch."), std::string::npos)
      << r.out;
  EXPECT_EQ(kztest::ReadFile(inst / "KZONLINE"), "online release 1");
  EXPECT_TRUE(TempEmpty());
}

TEST_F(Kzpatch, RtpWritesThePatchDataAsCarried) {
  GoodData();
  const std::string p = Make();
  TRun r = Patch(p, {"/rtp"}, nullptr);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "RTP file duv30iz2.rtp extracted\n");
  EXPECT_EQ(kztest::ReadFile(inst / "duv30iz2.rtp"), kztest::ReadFile(work / "data_"));
  r = Patch(p, {"/RTP"}, nullptr);  // again, over the first
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST_F(Kzpatch, GuiAnsweredNoEndsWithoutAnUpdate) {
  GoodData();
  const std::string p = Make();
  const auto before = Files();
  const std::string log = work / "dialogs.txt";
  const TRun r = Patch(p, {"/GUI"}, nullptr,
                       {{"QT_QPA_PLATFORM", "offscreen"}, {"KZ_TEST_DIALOGS", log}, {"KZ_TEST_ANSWERS", "No"}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(kztest::ReadFile(log),
            "KZ/Win Update Patch v3.0pr1 to v3.0pr2 | Continue with patch update v3.0pr1 to v3.0pr2? [Y,N,C]  | No\n");
  EXPECT_EQ(Files(), before);
}

TEST_F(Kzpatch, AMissingOrUnsavableResourceEndsWithItsMessage) {
  // A kzpatch without resources.
  TRun r = Patch(KZ_BIN_DIR "/kzpatch", {}, "Y\n");
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_EQ(r.err, "kzpatch: Resource Stream Create Error\n");
  EXPECT_TRUE(TempEmpty());
  // A library that cannot be saved: a directory holds its name.
  GoodData();
  const std::string p = Make();
  fs::create_directory(inst / "kyuzip32.dll");
  r = Patch(p, {}, "Y\n");
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_EQ(r.err, "kzpatch: Saving Resource to kyuzip32.dll\n");
  EXPECT_EQ(kztest::ReadFile(inst / "KZONLINE"), "online release 1");
  EXPECT_TRUE(TempEmpty());
}

TEST_F(Kzpatch, MkpatchRefusesMissingPartsAndAnInstallerAsProgram) {
  GoodData();
  const std::string p = Make();
  TRun r = Run({KZ_BIN_DIR "/mkpatch", work / "x", "--data", work / "data_"}, nullptr);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("the patchexe part is missing"), std::string::npos) << r.err;
  r = Run({KZ_BIN_DIR "/mkpatch", work / "x", "--data", work / "data_", "--engine", work / "data_", "--kyuzip32",
           work / "data_", "--kyzip32", work / "data_", "--program", p},
          nullptr);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("carries resources already"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work / "x"));
}

// The payload reader trusts no size: a damaged list is refused.
TEST(Payload, DamagedListsAreRefused) {
  kztest::TempDir dir("kzpay");
  const std::string prog = dir / "prog";
  kztest::WriteFile(prog, "#!/bin/sh\n");
  ASSERT_TRUE(WritePayloadProgram(prog, {{"a", "T", "abc"}, {"b", "T", std::string(1000, 'x')}}, dir / "out", nullptr));
  TPayload ok;
  ASSERT_TRUE(ok.Open(dir / "out")) << ok.Error();
  ASSERT_EQ(ok.Entries().size(), 2u);
  std::string a;
  ASSERT_TRUE(ok.Read(*ok.Find("A", "t"), a));
  EXPECT_EQ(a, "abc");
  EXPECT_EQ(ok.Entries()[1].Sha, Sha256Of(std::string(1000, 'x')));
  const std::string good = kztest::ReadFile(dir / "out");
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no payload", "#!/bin/sh\n"},
      {"cut inside a resource", good.substr(0, 20) + good.substr(good.size() - 24)},
      {"a size past the end", [&] {
         std::string b = good;
         b[10 + 4 + 2 + 2 + 7] = '\x7f';  // the high byte of resource a's size
         return b;
       }()},
      {"a start past the end", [&] {
         std::string b = good;
         b[b.size() - 24 + 7] = '\x7f';
         return b;
       }()},
  };
  for (const auto& c : cases) {
    kztest::WriteFile(dir / "bad", c.bytes);
    TPayload p;
    EXPECT_FALSE(p.Open(dir / "bad")) << c.what;
    EXPECT_TRUE(p.Entries().empty()) << c.what;
  }
}

}  // namespace

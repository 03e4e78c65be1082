// kzpatch with installers made by mkpatch: patch data compressed by Debian's
// mscompress, the tests' stand-in engine, two placeholder libraries and a
// three-row table of installed files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kztest.h"
#include "utils/patch/install.h"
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
  // /dev/null) and TEMP pointing at the test's own directory. No library
  // path: an installer finds its libraries wherever it is started.
  // Started by posix_spawn itself, not through env(1): execvp would hand an
  // installer whose program header is damaged to /bin/sh as a script, which
  // then writes files of its own into the installation.
  TRun Run(std::vector<std::string> argv, const char* input, std::map<std::string, std::string> env = {}) {
    env["TEMP"] = temp.path();
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (env.count(kv.substr(0, kv.find('='))) == 0) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> ev;
    for (auto& kv : envs) ev.push_back(kv.data());
    ev.push_back(nullptr);
    std::vector<std::string> full = argv;
    kztest::WriteFile(work / "stdin", input ? input : "");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, inst.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 0, input ? (work / "stdin").c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (work / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (work / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> av;
    for (auto& a : full) av.push_back(a.data());
    av.push_back(nullptr);
    TRun r;
    pid_t pid = -1;
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) == 0) {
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
  // The installation as it is (a directory as "<dir>"), and whether the
  // temporary directory is empty.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(inst.path()))
      m[e.path().filename()] = e.is_directory() ? "<dir>" : kztest::ReadFile(e.path());
    return m;
  }
  // The installation back as SetUp made it.
  void Reinstall() {
    for (const auto& e : fs::directory_iterator(inst.path())) fs::remove_all(e.path());
    for (const auto& [name, bytes] : installed) kztest::WriteFile(inst / name, bytes);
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
  // The engine works on a copy of the installation, which the run removes.
  EXPECT_NE(line.find("/PATCH.EXE " + inst.path() + "/.kzpatch-stage " + temp.path()), std::string::npos) << line;
  for (const auto& [name, bytes] : files) EXPECT_NE(name.rfind(".kzpatch", 0), 0u) << name;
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

// The engine changes one file and then refuses the update: the installation
// is as it was, the libraries included.
TEST_F(Kzpatch, AFailingEngineShowsItsReturnCodeAndReportAndChangesNothing) {
  Data("put KZECHO " + Hex("half done") + "\nexpect KZONLINE " + std::string(64, '0') + "\nput KZONLINE " +
       Hex("never") + "\n");
  const std::string p = Make();
  const auto before = Files();
  const TRun r = Patch(p, {}, "Y\n");
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  const std::string dashes(33, '-');
  EXPECT_NE(r.out.find(dashes + "\n Patch Update Return Code: 3\n" + dashes +
                       "\nPatch engine error: KZONLINE is not the file this patch expects\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Files(), before);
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
  const auto before = Files();
  const TRun r = Patch(p, {}, "Y\n");
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("!! Error (0) : The installer is damaged, nothing was changed: resource patchexe is damaged"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(TempEmpty());
}

// One bit changed anywhere in the installer: in its program, in each
// resource's header and bytes, in its checksum and its trailer. Each is
// refused before anything changes (or the program does not start at all):
// the installation stays byte for byte as it was, no work file stays.
TEST_F(Kzpatch, AFlippedBitAnywhereIsRefusedBeforeAnythingChanges) {
  GoodData();
  const std::string p = Make();
  const auto before = Files();
  const std::string good = kztest::ReadFile(p);
  TPayload payload;
  ASSERT_TRUE(payload.Open(p)) << payload.Error();
  std::vector<size_t> at{1, payload.Entries().front().Start - 1, payload.Entries().front().Start - 700};
  for (const TResourceEntry& e : payload.Entries()) {
    // The header: magic, name, type, size (low and high byte), checksum.
    const size_t h = e.Start, name = h + 5, type = name + e.Name.size() + 1, size = type + e.Type.size();
    for (size_t pos : {h, h + 4, name, type - 1, type, size, size + 7, size + 8, size + 39})
      at.push_back(pos);
    for (uint64_t pos : {e.Offset, e.Offset + e.Size / 2, e.Offset + e.Size - 1}) at.push_back(size_t(pos));
  }
  for (size_t i : {0, 7, 8, 11, 12, 15, 16, 23}) at.push_back(good.size() - 24 + i);  // each trailer field
  int n = 0;
  for (const size_t pos : at) {
    ASSERT_LT(pos, good.size());
    std::string bad = good;
    bad[pos] ^= static_cast<char>(1 << (n++ % 8));
    const std::string flipped = work / "flipped";
    kztest::WriteFile(flipped, bad);
    fs::permissions(flipped, fs::perms::owner_all);
    const TRun r = Patch(flipped, {}, "Y\n");
    EXPECT_NE(r.exitCode, 0) << "byte " << pos << "\n" << r.out << r.err;
    EXPECT_EQ(Files(), before) << "byte " << pos << "\n" << r.out;
    EXPECT_TRUE(TempEmpty()) << "byte " << pos;
  }
}

// kzpatch ends itself (SIGKILL) at each of its file steps in turn; after
// every kill each installed file is whole, old or new, and a rerun completes
// the update as one run without a kill does.
TEST_F(Kzpatch, KilledAtEveryFileStepLeavesWholeFilesAndARerunCompletes) {
  // Libraries of some size, so that a cut copy would show.
  kztest::WriteFile(work / "kyuzip32.bin", std::string(3 << 20, 'u'));
  kztest::WriteFile(work / "kyzip32.bin", std::string(2 << 20, 'z'));
  Data("expect KZONLINE " + HexOf(Sha256Of("online release 1")) + "\nput KZONLINE " + Hex("online release 2") +
       "\nput NEWFILE.TXT " + Hex("new\r\n") + "\nexit 0\n");
  const std::string p = Make();
  const auto old = Files();
  ASSERT_EQ(Patch(p, {}, "Y\n").exitCode, 0);
  const auto done = Files();
  ASSERT_NE(done, old);
  int kills = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    Reinstall();
    const TRun r = Patch(p, {}, "Y\n", {{"KZ_TEST_KILL_AT", std::to_string(step)}});
    if (r.exitCode == 0) break;  // the run has fewer steps: all were tried
    ASSERT_EQ(r.exitCode, -1) << r.out << r.err;
    ++kills;
    for (const auto& [name, bytes] : Files()) {
      if (name.rfind(".kzpatch", 0) == 0) continue;  // the run's own work files
      const bool isOld = old.count(name) && old.at(name) == bytes;
      const bool isNew = done.count(name) && done.at(name) == bytes;
      EXPECT_TRUE(isOld || isNew) << name << " is neither old nor new (" << bytes.size() << " bytes)";
    }
    const TRun again = Patch(p, {}, "Y\n");
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(Files(), done);
    EXPECT_TRUE(TempEmpty());
  }
  EXPECT_GE(kills, 12);
}

// The installer is stopped while its engine works: the engine holds the
// installation until it ended, nothing of its work reaches the installation,
// and the next run updates it.
TEST_F(Kzpatch, StoppedWhileItsEngineWorksTheNextRunUpdates) {
  Data("put KZONLINE " + Hex("from a stopped run") + "\nkillparent\nput KZECHO " + Hex("stopped too") + "\nexit 0\n");
  const std::string stopped = Make();
  fs::rename(stopped, work / "stopped");
  const auto before = Files();
  EXPECT_EQ(Patch(work / "stopped", {}, "Y\n").exitCode, -1);
  GoodData();
  const std::string p = Make();
  TRun r;
  for (int i = 0; i < 500; ++i) {  // until the stopped run's engine let go of the installation
    r = Patch(p, {}, "Y\n");
    if (r.out.find("is running") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(kztest::ReadFile(inst / "KZONLINE"), "online release 2");
  EXPECT_EQ(kztest::ReadFile(inst / "KZECHO"), before.at("KZECHO"));
  EXPECT_TRUE(TempEmpty());
  for (const auto& [name, bytes] : Files()) EXPECT_NE(name.rfind(".kzpatch", 0), 0u) << name;
}

// An installer copied anywhere runs there: it needs no library of the suite.
TEST_F(Kzpatch, AnInstallerStartedFromAnotherFolderWorks) {
  GoodData();
  const std::string p = Make();
  kztest::TempDir elsewhere("kzp elsewhere");
  const std::string copy = elsewhere / "update kz.bin";
  fs::copy_file(p, copy);
  fs::permissions(copy, fs::perms::owner_all);
  const TRun r = Patch(copy, {}, "Y\n", {{"LD_LIBRARY_PATH", ""}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(kztest::ReadFile(inst / "KZONLINE"), "online release 2");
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

// /GUI asks in a box: without a display, or with one that cannot be reached,
// one line says so and the program ends with the window programs' code
// (a display that cannot be reached used to abort with a core).
TEST_F(Kzpatch, GuiWithoutAReachableDisplayIsOneLineAndExitCodeFour) {
  GoodData();
  const std::string p = Make();
  const auto before = Files();
  for (const char* display : {"", ":99"}) {
    SCOPED_TRACE(std::string("DISPLAY=") + display);
    const TRun r = Patch(p, {"/GUI"}, "Y\n", {{"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("kzpatch: needs a display (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("without /GUI kzpatch asks on the console"), std::string::npos) << r.err;
    EXPECT_EQ(Files(), before);
    EXPECT_TRUE(TempEmpty());
  }
  const TRun help = Patch(p, {"--help"}, nullptr);
  EXPECT_NE(help.out.find("4 no display\nfor /GUI"), std::string::npos) << help.out;
}

// A directory that holds the journal of an update stopped half way: the run
// says so before it asks; Y finishes that update first. Only when the journal
// is this installer's own update is its update then applied (exit 0);
// another installer's (or one from before journals named their update) ends
// with 5, and so does N, which leaves the directory half done.
TEST_F(Kzpatch, AStoppedUpdateIsFinishedFirstAndTheExitCodeSaysWhetherThisOneWas) {
  GoodData();
  const std::string p = Make();
  const std::string own = HexOf(Sha256Of(kztest::ReadFile(work / "data_")));
  const std::string thisLine = "This update of the directory was stopped before it was finished: Y finishes it.\n";
  const std::string otherLine = "Another update of this directory was stopped before it was finished";
  struct Case {
    const char* what;
    std::string update;  // the journal's update name ("" writes none)
    const char* answer;
    int exitCode;
    std::string told;
    std::string kzonline;  // KZONLINE afterwards
  } cases[] = {
      {"this update, Y", own, "Y\n", 0, thisLine, "from the stopped run"},
      {"another update, Y", HexOf(Sha256Of("another update")), "Y\n", 5, otherLine, "from the stopped run"},
      {"an earlier installer's journal, Y", "", "Y\n", 5, otherLine, "from the stopped run"},
      {"this update, N", own, "N\n", 5, thisLine, "online release 1"},
      {"another update, N", HexOf(Sha256Of("another update")), "n\n", 5, otherLine, "online release 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reinstall();
    {
      // A run stopped right after its journal was written.
      kzpatch::TInstallation stopped(inst.path());
      std::string why;
      ASSERT_TRUE(stopped.Lock(why)) << why;
      ASSERT_TRUE(stopped.MakeStage(why)) << why;
      kztest::WriteFile(stopped.StageDir() + "KZONLINE", "from the stopped run");
      ASSERT_TRUE(stopped.WriteJournal(c.update, why)) << why;
      ASSERT_EQ(stopped.JournalUpdate(), c.update);
    }
    const TRun r = Patch(p, {}, c.answer);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const size_t told = r.out.find(c.told), asked = r.out.find("Continue with patch update");
    EXPECT_NE(told, std::string::npos) << r.out;
    EXPECT_LT(told, asked) << r.out;
    EXPECT_EQ(kztest::ReadFile(inst / "KZONLINE"), c.kzonline);
    const bool finished = c.answer[0] == 'Y';
    EXPECT_NE(fs::exists(inst / ".kzpatch-apply"), finished);
    if (!finished) {
      EXPECT_NE(r.out.find("Nothing was changed: the stopped update is still half done."), std::string::npos) << r.out;
    } else if (c.exitCode == 5) {
      EXPECT_NE(r.out.find("This installer's update was not applied: run kzpatch again to apply it.\n"),
                std::string::npos)
          << r.out;
      // Nothing of this installer's own update reached the directory.
      EXPECT_FALSE(fs::exists(inst / "NEWFILE.TXT"));
    }
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(Kzpatch, AMissingOrUnsavableResourceEndsWithItsMessage) {
  // A kzpatch without resources.
  TRun r = Patch(KZ_BIN_DIR "/kzpatch", {}, "Y\n");
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_EQ(r.err, "kzpatch: Resource Stream Create Error\n");
  EXPECT_TRUE(TempEmpty());
  // A library that cannot be put in place: a directory holds its name. That
  // is found before anything changes.
  GoodData();
  const std::string p = Make();
  fs::create_directory(inst / "kyuzip32.dll");
  const auto before = Files();
  r = Patch(p, {}, "Y\n");
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("!! Error (0) : Cannot replace " + inst.path() +
                       "/kyuzip32.dll: it is no file; the installation was not changed\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Files(), before);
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

// A journal whose new copy of a file is gone (or damaged) is not carried
// out blindly: what is left is named, the journal stays, and once the copy is
// back a rerun finishes it.
TEST(Installation, AJournalThatCannotBeCarriedOutNamesWhatIsLeft) {
  kztest::TempDir dir("kzpinstall");
  kztest::WriteFile(dir / "KEEP", "same");
  kztest::WriteFile(dir / "CHANGE", "old");
  kztest::WriteFile(dir / "GONE", "removed by the update");
  kzpatch::TInstallation inst(dir.path());
  std::string why;
  ASSERT_TRUE(inst.Lock(why)) << why;
  kzpatch::TInstallation other(dir.path());
  EXPECT_FALSE(other.Lock(why));
  EXPECT_NE(why.find("is running"), std::string::npos) << why;
  ASSERT_TRUE(inst.MakeStage(why)) << why;
  kztest::WriteFile(inst.StageDir() + "CHANGE", "new");
  kztest::WriteFile(inst.StageDir() + "ADDED", "added");
  fs::remove(inst.StageDir() + "GONE");
  ASSERT_TRUE(inst.WriteJournal(HexOf(Sha256Of("an update")), why)) << why;
  EXPECT_EQ(inst.JournalUpdate(), HexOf(Sha256Of("an update")));
  EXPECT_EQ(inst.Puts(), 2);
  EXPECT_EQ(inst.Deletes(), 1);
  // The new copy of ADDED is lost, that of CHANGE damaged.
  const std::string added = kztest::ReadFile(inst.StageDir() + "ADDED");
  fs::remove(inst.StageDir() + "ADDED");
  kztest::WriteFile(inst.StageDir() + "CHANGE", "nex");
  std::vector<std::string> left;
  EXPECT_FALSE(inst.Apply(left));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ADDED: its new copy is missing",
                                            "CHANGE: its new copy in " + inst.StageDir() + " is damaged"}));
  EXPECT_TRUE(inst.JournalPending());
  EXPECT_EQ(kztest::ReadFile(dir / "CHANGE"), "old");
  EXPECT_FALSE(fs::exists(dir / "GONE"));
  // Mended, the next run finishes it.
  kztest::WriteFile(inst.StageDir() + "ADDED", added);
  kztest::WriteFile(inst.StageDir() + "CHANGE", "new");
  EXPECT_TRUE(inst.Apply(left)) << (left.empty() ? "" : left.front());
  EXPECT_FALSE(inst.JournalPending());
  EXPECT_FALSE(fs::exists(inst.StageDir()));
  EXPECT_EQ(kztest::ReadFile(dir / "CHANGE"), "new");
  EXPECT_EQ(kztest::ReadFile(dir / "ADDED"), "added");
  EXPECT_EQ(kztest::ReadFile(dir / "KEEP"), "same");
}

// The payload reader trusts no size: a damaged list is refused.
TEST(Payload, DamagedListsAreRefused) {
  kztest::TempDir dir("kzpay");
  const std::string prog = dir / "prog";
  kztest::WriteFile(prog, "#!/bin/sh\n");
  ASSERT_TRUE(WritePayloadProgram(prog, {{"a", "T", "abc"}, {"b", "T", std::string(1000, 'x')}}, dir / "out", nullptr));
  TPayload ok;
  ASSERT_TRUE(ok.Open(dir / "out")) << ok.Error();
  ASSERT_EQ(ok.Entries().size(), 3u);  // and the installer's own checksum
  std::string why;
  EXPECT_TRUE(ok.Verify(why)) << why;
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
      {"the reserved trailer field set", [&] {
         std::string b = good;
         b[b.size() - 24 + 13] = '\x01';
         return b;
       }()},
  };
  for (const auto& c : cases) {
    kztest::WriteFile(dir / "bad", c.bytes);
    TPayload p;
    EXPECT_FALSE(p.Open(dir / "bad")) << c.what;
    EXPECT_TRUE(p.Entries().empty()) << c.what;
  }
  // A list that reads well but whose bytes changed: refused by the checksums.
  for (const size_t at : {size_t{3}, size_t{10 + 4 + 1 + 1 + 1 + 1 + 8 + 32 + 1}, good.size() - 24 - 40}) {
    std::string b = good;
    b[at] ^= 0x10;
    kztest::WriteFile(dir / "bad", b);
    TPayload p;
    ASSERT_TRUE(p.Open(dir / "bad")) << at;
    EXPECT_FALSE(p.Verify(why)) << at;
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace

/*
 * Runs real child processes through the runner and checks what reaches the caller: start results,
 * exit codes, log and trace lines, captured output, argument boundaries and inherited descriptors.
 * A runner subclass keeps its hooks' output in memory, while small shell scripts in a temporary
 * directory leave marker files that show whether and with which arguments they ran. The current
 * directory, PATH and the tool directory belong to the whole process and influence which program a
 * bare name finds, so the fixture resets them around each test. Launched programs and the file
 * scanner hook come last.
 */
#include "common/execlib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/tests/test_util.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// A runner that keeps what it is told.
class TestProc : public TRunProcess {
 public:
  void WriteLog(const std::string& text) override { log.push_back(text); }
  void WriteTrace(const std::string& text) override { trace.push_back(text); }
  void OutputChar(char ch) override { out += ch; }
  // The flag is looked at first, so a runner told to stop ends its wait at the first poll;
  // otherwise the base class decides.
  bool WaitPoll() override { return !stopWaiting && TRunProcess::WaitPoll(); }

  // Looks for a part of an entry, since many log lines carry temporary paths or exit codes that
  // differ between runs.
  bool Logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string AllLog() const {
    std::string s;
    for (const auto& l : log) s += l + "\n";
    return s;
  }

  std::vector<std::string> log, trace;
  std::string out;
  bool stopWaiting = false;
};

void WriteScript(const std::string& path, const std::string& body, bool executable = true) {
  kztest::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  // Mode 0644 makes a script that cannot be executed directly, so it runs only if the runner hands
  // it to a shell.
  chmod(path.c_str(), executable ? 0755 : 0644);
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Makes a zip bundle of the given members with the zip program (the test peer).
void MakeZip(const std::string& dir, const std::string& zipName, const std::vector<std::string>& members) {
  std::vector<std::string> argv{"zip", "-q", zipName};
  for (const auto& m : members) {
    kztest::WriteFile(dir + "/" + m, "packet " + m + "\n");
    argv.push_back(m);
  }
  plat::SpawnOptions o;
  // zip runs inside the directory, so the members are stored under their bare names and unpack
  // straight into the target directory.
  o.workDir = dir;
  std::vector<std::string> resolved;
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on without its
  // bundle.
  ASSERT_EQ(plat::ResolveCommand(argv, {"", "", true}, &resolved), 0u) << "zip is not installed";
  int code = -1;
  ASSERT_EQ(plat::RunAndWait(resolved, o, 20000, &code), 0u);
  ASSERT_EQ(code, 0);
  // The originals go away, so a member found later must have come out of the bundle.
  for (const auto& m : members) fs::remove(dir + "/" + m);
}

// Restores the current directory, PATH and the tool directory after a test.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd = fs::current_path();
    if (const char* p = getenv("PATH")) oldPath = p;
    SetToolDir("");
  }
  void TearDown() override {
    // This runs before the members are destroyed, so the process has left the temporary directory
    // by the time tmp goes.
    fs::current_path(oldCwd);
    setenv("PATH", oldPath.c_str(), 1);
    SetToolDir("");
  }

  // A KZARCH.DAT in a system directory of its own with one ZIP archiver.
  void InstallZipArchiver(const std::string& decompress = "unzip -o %f") {
    // Writes the table as the raw bytes of one record, so the record's layout is the file format.
    // The signature stands for the bytes 50 4B 03 04 at offset 0, the same "PK\x03\x04" that the
    // tests put in front of fake archives. A second call within a test replaces the archiver,
    // because the file is truncated first.
    std::string sys = tmp / "SYSTEM";
    fs::create_directories(sys);
    ASSERT_TRUE(SetSystemDir(sys + "/"));
    TArchiverRec r{};
    r.Description = "PKZip";
    r.Signature = "0,504B0304";
    r.DecompressCmd = decompress;
    r.CompressCmd = "zip -q -j %f %s";
    std::ofstream f(sys + "/KZARCH.DAT", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(&r), sizeof r);
  }

  kztest::TempDir tmp;
  fs::path oldCwd;
  std::string oldPath;
};

TEST_F(ExecTest, UnzipsBundleIntoChildWorkDirWithCapturedOutput) {
  MakeZip(tmp.path(), "bundle.su0", {"0001.pkt", "0002.pkt"});
  std::string out = tmp / "out";
  fs::create_directories(out);
  TestProc p;
  p.WorkDir = out;
  // %f becomes the full path of the bundle, since the child starts in another directory than the
  // one holding it.
  int32_t rc = ExecTemplate(p, "unzip -o %f", {{"f", tmp / "bundle.su0", false}}, true, false, kShowCapture);
  EXPECT_EQ(rc, 0) << p.AllLog();
  EXPECT_EQ(p.ExitCode, 0);
  EXPECT_NE(p.out.find("0001.pkt"), std::string::npos) << p.out;
  EXPECT_TRUE(fs::exists(out + "/0001.pkt"));
  EXPECT_TRUE(fs::exists(out + "/0002.pkt"));
  // Only the child ran in the output directory.
  EXPECT_EQ(fs::current_path(), oldCwd);
  ASSERT_EQ(p.trace.size(), 2u);
  // Only the start is compared, because the directory of unzip differs between systems; the slash
  // shows that the bare name was resolved to a full path.
  EXPECT_EQ(p.trace[0].rfind("Spawning Image cmd : \"/", 0), 0u) << p.trace[0];
  EXPECT_EQ(p.trace[1], "Spawning Image line: \"-o " + (tmp / "bundle.su0") + "\"");
}

TEST_F(ExecTest, DecompressArchiveByArchiverTableExtractsOneMember) {
  InstallZipArchiver();
  MakeZip(tmp.path(), "bundle.mo1", {"a.pkt", "b.pkt"});
  std::string out = tmp / "out";
  fs::create_directories(out);
  TestProc p;
  // The template has no place for the member name, so it is added as the last argument, as the log
  // line below shows.
  EXPECT_EQ(DecompressArchive(p, tmp / "bundle.mo1", "b.pkt", true, out + "/", kShowCapture), 0) << p.AllLog();
  EXPECT_FALSE(fs::exists(out + "/a.pkt"));
  EXPECT_TRUE(fs::exists(out + "/b.pkt"));
  EXPECT_TRUE(p.Logged("+ unzip -o " + (tmp / "bundle.mo1") + " b.pkt")) << p.AllLog();
}

TEST_F(ExecTest, FailedArchiverIsAFailureApartFromNotFound) {
  InstallZipArchiver();
  // A zip signature in front of garbage: unzip runs and exits non-zero.
  kztest::WriteFile(tmp / "bad.su0", std::string("PK\x03\x04", 4) + std::string(200, 'x'));
  TestProc p;
  int32_t rc = DecompressArchive(p, tmp / "bad.su0", "", false, tmp.path());
  EXPECT_EQ(rc, kExecExitFailed) << p.AllLog();
  // The number depends on the unzip in use, so the test asks only for a positive one and builds
  // the expected log line from it.
  EXPECT_GT(p.ExitCode, 0);
  EXPECT_TRUE(p.Logged("! Process Exit Code " + std::to_string(p.ExitCode) + ": ")) << p.AllLog();
  EXPECT_TRUE(p.Logged(" ! Decompress Error (1067)"));
  // The hidden archiver's last words are in the log.
  EXPECT_TRUE(p.Logged("! > ")) << p.AllLog();
  EXPECT_TRUE(p.Logged("bad.su0")) << p.AllLog();
  // The empty file spec passed above appears in the log as "*.*".
  EXPECT_TRUE(p.Logged(" ! Spec    : *.*"));

  // The archiver itself missing: 2, with its own two lines.
  InstallZipArchiver("kz-no-such-unpacker -x %f");
  TestProc q;
  EXPECT_EQ(DecompressArchive(q, tmp / "bad.su0", "", false, tmp.path()), 2);
  EXPECT_EQ(q.log[0], "! Process not found: \"kz-no-such-unpacker\"");
  EXPECT_EQ(q.log[1], "! SpawnProcess(\"kz-no-such-unpacker\")");
  // No program ran to an end, so the exit code stays at -1, which no exiting program can give.
  EXPECT_EQ(q.ExitCode, -1);

  // Not an archive at all.
  kztest::WriteFile(tmp / "plain.txt", "hello");
  TestProc r;
  // An unknown format ends the call with -1, and its report has a fixed order: the error first,
  // the output path as the fourth line.
  EXPECT_EQ(DecompressArchive(r, tmp / "plain.txt", "", false, "/x/"), -1);
  EXPECT_EQ(r.log[0], " ! Decompress Error (-1) Unknown Compression Format");
  EXPECT_EQ(r.log[3], " ! Outpath : /x/");
}

TEST_F(ExecTest, StartResultAndExitCodeStayApart) {
  WriteScript(tmp / "three", "exit 3");
  TestProc p;
  // The start succeeded; what the program answered is kept apart.
  EXPECT_EQ(p.SpawnProcess(tmp / "three", true, false, 0), 0);
  EXPECT_EQ(p.ExitCode, 3);
  // ExecCommand folds both answers into one: the same exit code 3 that SpawnProcess kept apart now
  // makes the result a failure.
  EXPECT_EQ(ExecCommand(p, tmp / "three", true, false, 0), kExecExitFailed);
  EXPECT_TRUE(p.Logged("! Process Exit Code 3: \"" + (tmp / "three") + "\""));
  // A missing working directory is told apart from a missing program.
  TestProc w;
  w.WorkDir = tmp / "no-such-dir";
  EXPECT_EQ(w.SpawnProcess(tmp / "three", true, false, 0), 3);
  // Comparing the whole log also proves that no second line about a missing program follows.
  EXPECT_EQ(w.log, std::vector<std::string>{"! Process Working Directory Not Found: \"" + w.WorkDir + "\""});
  EXPECT_EQ(RunProgram(tmp / "three", true, false, 0), kExecExitFailed);
  // Without waiting only the start counts.
  EXPECT_EQ(RunProgram(tmp / "three", false, false, 0), 0);
  EXPECT_EQ(LaunchProgram(tmp / "three", 10), 0);
  EXPECT_EQ(RunProgram("", true, false, 0), 2);
  TestProc e;
  // A command of blanks alone counts as empty and gives the same 2 as a program not found; the log
  // tells them apart.
  EXPECT_EQ(e.SpawnProcess("   ", true, false, 0), 2);
  EXPECT_EQ(e.log, std::vector<std::string>{"! Process Command Empty"});
  WriteScript(tmp / "killed", "kill -9 $$");
  TestProc k;
  // A program ended by a signal has no exit code of its own, so the log names the signal instead.
  EXPECT_EQ(ExecCommand(k, tmp / "killed", true, false, 0), kExecExitFailed);
  EXPECT_TRUE(k.Logged("! Process Ended by Signal 9: ")) << k.AllLog();
}

TEST_F(ExecTest, CapturedOutputReachesOutputCharInOrder) {
  TestProc p;
  // The text has no line end, so output must be passed on without waiting for a full line.
  EXPECT_EQ(p.SpawnProcess("printf ok", true, false, kShowCapture), 0);
  EXPECT_EQ(p.out, "ok");
  // Not captured: nothing reaches OutputChar.
  TestProc q;
  EXPECT_EQ(q.SpawnProcess("true", true, false, 0), 0);
  EXPECT_EQ(q.out, "");
}

TEST_F(ExecTest, WaitEndedByWaitPollLeavesTheProgramRunning) {
  TestProc p;
  p.stopWaiting = true;
  EXPECT_EQ(p.SpawnProcess("sleep 30", true, false, 0), 0);
  EXPECT_TRUE(p.WaitAborted);
  // The end of the program was not seen, so there is no exit code, although the start itself
  // counts as a success.
  EXPECT_EQ(p.ExitCode, -1);
  ASSERT_GT(p.Pid, 0);
  // Signal 0 is not delivered; the call only asks whether the process exists.
  EXPECT_EQ(kill(p.Pid, 0), 0) << "the program should run on";
  // The runner no longer looks after the program, so the test has to end it or it would sleep on
  // for 30 seconds.
  kill(p.Pid, SIGKILL);
  // A hidden program that writes after the wait ended still runs to its end.
  WriteScript(tmp / "late", "sleep 0.3; echo late output; touch " + tmp / "late-done");
  // The script echoes before it creates its marker. If its output led into a pipe with no reader
  // left, the echo would kill it and the marker would never appear, so the test covers both ways
  // of hiding.
  for (int32_t show : {0, kShowCapture}) {
    TestProc h;
    h.stopWaiting = true;
    EXPECT_EQ(h.SpawnProcess(tmp / "late", true, false, show), 0);
    EXPECT_TRUE(h.WaitAborted);
    for (int i = 0; i < 100 && !fs::exists(tmp / "late-done"); ++i) usleep(50000);
    EXPECT_TRUE(fs::exists(tmp / "late-done")) << show;
    fs::remove(tmp / "late-done");
  }
  TestProc q;
  q.stopWaiting = true;
  // Where SpawnProcess answers 0 for a wait given up, ExecCommand has a result of its own for it.
  EXPECT_EQ(ExecCommand(q, "sleep 30", true, false, 0), kExecWaitAborted);
  EXPECT_TRUE(q.Logged("! Process Wait Aborted: "));
  kill(q.Pid, SIGKILL);
}

// Each value reaches the program as one whole argument; nothing reaches a shell.
TEST_F(ExecTest, ValuesArriveAsWholeArgumentsAndCreateNothing) {
  std::string tools = tmp / "tools";
  fs::create_directories(tools);
  // Writes one argument per line into the working directory, so a value split in two would show up
  // as an extra line.
  WriteScript(tools + "/argdump", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt");
  SetToolDir(tools);
  std::string work = tmp / "work";
  fs::create_directories(work);
  // The directory name itself holds a blank, a semicolon and a command substitution, so the value
  // put in for %f is tested as hard as the appended one.
  std::string inbox = tmp / "in box;$(touch X)";
  fs::create_directories(inbox);
  std::string archive = inbox + "/bundle.su0";
  kztest::WriteFile(archive, "x");

  const char* metas[] = {"a;touch X", "$(touch X)", "`touch X`", "a|touch X", "a && touch X", "'\"x\"'", "*.pkt"};
  for (const char* m : metas) {
    SCOPED_TRACE(m);
    TestProc p;
    p.WorkDir = work;
    // Without this a run that wrote nothing could pass on the lines of the round before.
    fs::remove(work + "/args.txt");
    // The value with the empty name has no place in the template and follows as the last argument.
    ASSERT_EQ(ExecTemplate(p, "argdump -x %f", {{"f", archive, false}, {"", m, true}}, true, false, 0), 0)
        << p.AllLog();
    // Exactly three arguments: "a && touch X" stays one of them, the quotes in '"x"' survive and
    // "*.pkt" is not expanded.
    EXPECT_EQ(Lines(work + "/args.txt"), (std::vector<std::string>{"-x", archive, m}));
  }
  // Nothing was created by any of them, anywhere.
  for (const auto& d : {tmp.path(), work, inbox, oldCwd.string()}) EXPECT_FALSE(fs::exists(d + "/X")) << d;
}

TEST_F(ExecTest, UnsafeOutsideValuesAreRefusedBeforeAnyStart) {
  InstallZipArchiver("argdump %f");
  std::string tools = tmp / "tools";
  fs::create_directories(tools);
  WriteScript(tools + "/argdump", "touch ran");
  SetToolDir(tools);
  // The file carries the zip signature, so the format is recognised and the refusal comes from the
  // member name alone.
  kztest::WriteFile(tmp / "b.su0", "PK\x03\x04 data");
  // Names with path parts could lead out of the target directory, a leading dash would be read as
  // an option by the archiver, and the last ones hold control characters.
  const char* bad[] = {"../x", "..", ".", "a/b", "a\\b", "-d", "-o/tmp/x", "a\nb", "a\x01", ""};
  for (const char* v : bad) {
    SCOPED_TRACE(v);
    TestProc p;
    std::string value = v;
    if (value.empty()) continue;  // an empty FileSpec means "every member"
    EXPECT_EQ(DecompressArchive(p, tmp / "b.su0", value, false, tmp.path()), kExecUnsafeValue);
    EXPECT_EQ(p.log.at(0), "! Unsafe Name Refused: \"" + value + "\"");
    EXPECT_FALSE(fs::exists(tmp / "ran"));
  }
  EXPECT_TRUE(IsBareName("0001.pkt"));
  // A dash or blank inside a name is allowed; only a dash in front is refused above.
  EXPECT_TRUE(IsBareName("a b-c.zip"));
  EXPECT_FALSE(IsBareName(""));
}

TEST_F(ExecTest, ProgramsInTheCurrentAndInboundDirectoriesAreNeverRun) {
  MakeZip(tmp.path(), "bundle.su0", {"0001.pkt"});
  std::string cwd = tmp / "cwd", inbound = tmp / "inbound";
  fs::create_directories(cwd);
  fs::create_directories(inbound);
  // Decoys with the name of the real unpacker: each leaves a marker if a search of the current or
  // the working directory picks it.
  WriteScript(cwd + "/unzip", "touch " + tmp / "cwd-ran");
  WriteScript(inbound + "/unzip", "touch " + tmp / "inbound-ran");
  WriteScript(cwd + "/kzonlyhere", "touch " + tmp / "only-ran");
  fs::current_path(cwd);
  // Relative and empty PATH entries would mean the current directory.
  setenv("PATH", (".::" + oldPath + ":inbound").c_str(), 1);
  TestProc p;
  p.WorkDir = inbound;
  // The entries in front of the old PATH must be passed over without ending the search, so that
  // the real unzip is still found and unpacks.
  EXPECT_EQ(ExecTemplate(p, "unzip -o %f", {{"f", tmp / "bundle.su0", false}}, true, false, kShowCapture), 0)
      << p.AllLog();
  EXPECT_FALSE(fs::exists(tmp / "cwd-ran"));
  EXPECT_FALSE(fs::exists(tmp / "inbound-ran"));
  EXPECT_TRUE(fs::exists(inbound + "/0001.pkt"));
  TestProc q;
  EXPECT_EQ(q.SpawnProcess("kzonlyhere", true, false, 0), 2);
  // Spelling out the relative path does not help either: the file exists and is executable, yet
  // the answer is 2, not found.
  EXPECT_EQ(q.SpawnProcess("./kzonlyhere", true, false, 0), 2);
  EXPECT_FALSE(fs::exists(tmp / "only-ran"));
}

TEST_F(ExecTest, CommandsOver255CharactersAreRefusedNeverCut) {
  WriteScript(tmp / "ran", "touch " + tmp / "did-run");
  // The 250 characters plus "/ran" and a blank make 255 already, and the temporary path in front
  // takes the command over the limit.
  std::string value(250, 'a');
  TestProc p;
  EXPECT_EQ(p.SpawnTemplate(tmp / "ran %v", {{"v", value, false}}, true, false, 0), kExecTooLong);
  EXPECT_TRUE(p.Logged("! Process Command Too Long"));
  // Short enough as written, too long once the program's full path is in front.
  std::string deep = tmp / std::string(120, 'd');
  fs::create_directories(deep);
  WriteScript(deep + "/tool", "touch " + tmp / "did-run");
  SetToolDir(deep);
  TestProc q;
  // As typed this has 135 characters. With the full path it is 120 for the directory, 1 for the
  // slash before it, 5 for "/tool", 1 for the blank and 130 for the argument, so 257 plus the
  // temporary path.
  EXPECT_EQ(q.SpawnProcess("tool " + std::string(130, 'b'), true, false, 0), kExecTooLong);
  EXPECT_FALSE(fs::exists(tmp / "did-run"));
  TestProc r;
  // The same tool in the same deep directory with a short argument runs, so it was the length that
  // stopped the call above.
  EXPECT_EQ(r.SpawnProcess("tool " + std::string(10, 'b'), true, false, 0), 0);
  EXPECT_TRUE(fs::exists(tmp / "did-run"));
}

TEST_F(ExecTest, ScriptsRunThroughBinShWithTheirArguments) {
  std::string tools = tmp / "tools";
  fs::create_directories(tools);
  // Not executable: scripts are run by /bin/sh; job.com is never tried.
  WriteScript(tools + "/job.bat", "printf '%s|' \"$@\"", false);
  // This one is executable and prints "com", so picking it instead of job.bat would show in the
  // output.
  WriteScript(tools + "/job.com", "printf com", true);
  WriteScript(tools + "/tool.cmd", "printf cmd:%s \"$1\"", false);
  SetToolDir(tools);
  TestProc p;
  // The bare name finds job.bat. The quotes keep "a b" together, and the script prints a bar after
  // each argument, which gives "a b|c|".
  EXPECT_EQ(ExecCommand(p, "job \"a b\" c", true, false, kShowCapture), 0) << p.AllLog();
  EXPECT_EQ(p.out, "a b|c|");
  // Params keeps the quotes as typed, and CommandLine names the script itself, not the shell that
  // runs it.
  EXPECT_EQ(p.Params, "\"a b\" c");
  EXPECT_EQ(p.CommandLine, tools + "/job.bat \"a b\" c");
  TestProc q;
  EXPECT_EQ(ExecCommand(q, "tool.cmd x", true, true, kShowCapture), 0);
  EXPECT_EQ(q.out, "cmd:x");
}

TEST_F(ExecTest, OnlyThePortDescriptorIsInherited) {
  int port[2];
  // Both ends are closed on exec, so the child can have the port only if the runner passes it on.
  ASSERT_EQ(pipe2(port, O_CLOEXEC), 0);
  int stray = dup(port[0]);  // no close-on-exec: would leak without the rule
  ASSERT_GE(stray, 0);
  // The script gets two descriptor numbers as text: it writes to the first, exiting with 4 if that
  // fails, and looks up the second among its open files. The port must therefore keep its number
  // in the child.
  WriteScript(tmp / "child.sh",
              "echo hi >&$1 || exit 4; if [ -e /proc/$$/fd/$2 ]; then echo stray-open; else echo stray-closed; fi");
  TestProc p;
  p.InheritHandles = true;
  p.PortFd = port[1];
  std::string cmd = tmp / "child.sh";
  EXPECT_EQ(ExecCommand(p, cmd + " " + std::to_string(port[1]) + " " + std::to_string(stray), true, false,
                        kShowCapture),
            0)
      << p.AllLog() << p.out;
  EXPECT_EQ(p.out, "stray-closed\n");
  char buf[8] = {};
  // The child has ended by now, so its three bytes are already in the pipe and the read does not
  // block.
  EXPECT_EQ(read(port[0], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "hi\n");
  // RunProgramInherit hands the port on as well.
  EXPECT_EQ(RunProgramInherit(cmd + " " + std::to_string(port[1]) + " " + std::to_string(stray), false, 0, port[1]),
            0);
  EXPECT_EQ(read(port[0], buf, sizeof buf), 3);
  // Without the port the child's write fails and so does the run.
  TestProc q;
  EXPECT_EQ(ExecCommand(q, cmd + " " + std::to_string(port[1]) + " " + std::to_string(stray), true, false, kShowCapture),
            kExecExitFailed);
  close(port[0]);
  close(port[1]);
  close(stray);
}

// Waits up to ten seconds for a file to appear.
bool AwaitFile(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(path)) return true;
    usleep(50000);
  }
  // One more look, for a file that appeared during the last sleep.
  return fs::exists(path);
}

// The process state letter of PID ('\0' when there is no such process).
char ProcessState(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return '\0';
  // The program name stands in brackets and may itself hold blanks or brackets, so the last ')' is
  // what counts: in "12 (a) b) S 1" the state is two characters after it, the S.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// A launched program runs in a session of its own: an interrupt of its
// starter's process group (a Ctrl-C at the starter's terminal) ends the starter
// and not the program, which outlives it.
TEST_F(ExecTest, LaunchedProgramHasItsOwnSessionAndOutlivesItsStarter) {
  const std::string ids = tmp / "ids", alive = tmp / "alive";
  // Fields 5 and 6 of the stat line are the process group and the session. They are written under
  // another name and then moved, so the waiting test cannot read a half-written file.
  WriteScript(tmp / "resident", "set -- $(cut -d' ' -f5,6 /proc/$$/stat)\n"
                                "echo \"$$ $1 $2\" > " + ids + ".tmp && mv " + ids + ".tmp " + ids + "\n"
                                "sleep 1\n"
                                "touch " + alive);
  plat::Process starter;
  plat::SpawnOptions o;
  o.detached = true;  // a process group of its own, which the test may interrupt
  ASSERT_EQ(starter.Start({std::string(KZ_BIN_DIR) + "/common_helper_launcher", tmp / "resident"}, o), 0u);
  ASSERT_TRUE(AwaitFile(ids));
  std::string pid, group, session;
  std::ifstream(ids) >> pid >> group >> session;
  // The program's own number in both places means that it leads its own group and its own session.
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  // A wait of 0 only asks. The starter must still be running here, or the program would have
  // outlived it without the interrupt proving anything.
  ASSERT_EQ(starter.Wait(0), plat::ERROR_TIMEOUT) << "the starter ended early";
  // A negative number sends the signal to the whole process group, as a terminal does for Ctrl-C.
  ASSERT_EQ(kill(-starter.Pid(), SIGINT), 0);
  ASSERT_EQ(starter.Wait(10000), 0u);
  EXPECT_EQ(starter.TermSignal(), SIGINT);
  EXPECT_TRUE(AwaitFile(alive)) << "the launched program died with its starter";
}

// While the starter runs, it collects the end of what it launched.
TEST_F(ExecTest, LaunchedProgramLeavesNoZombie) {
  const std::string pidFile = tmp / "pid";
  WriteScript(tmp / "quick", "echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile);
  ASSERT_EQ(LaunchProgram(tmp / "quick", 10), 0);
  ASSERT_TRUE(AwaitFile(pidFile));
  std::string pid;
  std::ifstream(pidFile) >> pid;
  ASSERT_FALSE(pid.empty());
  char state = ProcessState(pid);
  // A program that has ended but was not collected keeps its entry with state Z, so only the
  // entry's disappearance shows that the starter collected it. The loop allows ten seconds for
  // that.
  for (int i = 0; i < 200 && state != '\0'; ++i) {
    usleep(50000);
    state = ProcessState(pid);
  }
  EXPECT_EQ(state, '\0') << "the ended program is still listed (Z: a zombie)";
}

TEST_F(ExecTest, FileScannerHookPrefersTheProgramAndPassesNamesWhole) {
  std::string dir = tmp / "prog";
  fs::create_directories(dir);
  EXPECT_EQ(FindFileScanner(dir), "");
  WriteScript(dir + "/KZFSCAN.BAT", "exit 0", false);
  // The batch file is accepted although it is not executable; once KZFSCAN exists beside it, that
  // one wins.
  EXPECT_EQ(FindFileScanner(dir), dir + "/KZFSCAN.BAT");
  WriteScript(dir + "/KZFSCAN", "printf '%s\\n' \"$@\"");
  std::string scanner = FindFileScanner(dir);
  EXPECT_EQ(scanner, dir + "/KZFSCAN");
  std::string received = tmp / "files dir/new file.zip";
  TestProc p;
  EXPECT_EQ(RunFileScanner(p, scanner, 3, "MY;AREA", received, "new file.zip", false), 0);
  TestProc q;
  q.WorkDir = tmp.path();
  // The received path is fine here, but the bare file name leads out of its directory, and that
  // alone is enough for the refusal.
  EXPECT_EQ(RunFileScanner(q, scanner, 3, "AREA", received, "../etc/passwd", false), kExecUnsafeValue);
  EXPECT_TRUE(q.Logged("! Unsafe Name Refused: \"../etc/passwd\""));
  // What the scanner was given, one argument per line.
  TestProc r;
  std::vector<std::string> argv;
  // BuildCommand only fills the argument list, so the split can be checked without starting
  // anything; the unnamed value again comes last and keeps its semicolon.
  ASSERT_EQ(r.BuildCommand("%s %t", {{"s", scanner, false}, {"t", "3", false}, {"", "MY;AREA", true}}, argv), 0);
  EXPECT_EQ(argv, (std::vector<std::string>{scanner, "3", "MY;AREA"}));
}

}  // namespace

/*
 * Checks how child processes are started, waited for, killed and found, and how command templates
 * become argument lists. Most of the run tests start the probe helper, which prints what it sees
 * as prefixed lines; the parent captures that text, and Lines picks out one prefix to compare with
 * what was asked for. The lookup tests fill temporary directories with small programs and scripts,
 * while the template tests work on strings alone. Working directory, umask and signal settings
 * belong to the whole test process, so a test that changes them puts them back.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/tests/test_util.h"

using namespace plat;
using kztest::TempDir;

namespace {

std::string Probe() { return std::string(KZ_BIN_DIR) + "/platform_helper_probe"; }

// Returns the rest of each line that starts with prefix, in the order printed. From
// "arg:a\nfd:5\narg:b\n" the prefix "arg:" gives {"a", "b"}. An empty result means that no such
// line was printed, which the descriptor tests rely on.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // rfind from position 0 can match only at the start of the line, so a prefix that turns up
    // inside an argument is not counted.
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    // A last line without a newline is still examined before the loop ends.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// chmod sets the exact mode, whatever the umask left of it at creation. A failed ASSERT here
// leaves only this helper; the calling test goes on.
void MakeFile(const std::string& path, const std::string& text, mode_t mode) {
  kztest::WriteFile(path, text);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

}  // namespace

TEST(ProcessRun, ArgumentsArriveWholeAndExitCodeIsApart) {
  // 99 is a value the probe is not told to return, so a code left unwritten would show.
  int code = 99;
  std::string out;
  // A shell would split, unquote or expand these, and the empty last one is easily dropped. The
  // probe must get each as it stands. It reports its own options too, hence "--exit=7" in the
  // expected list.
  std::vector<std::string> argv = {Probe(), "--exit=7", "two words", "\"quoted\"", "*.pkt", "$HOME", ""};
  ASSERT_EQ(RunAndWait(argv, {}, 10000, &code, &out), 0u);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(Lines(out, "arg:"),
            (std::vector<std::string>{"--exit=7", "two words", "\"quoted\"", "*.pkt", "$HOME", ""}));
  EXPECT_EQ(Lines(out, "stdin:"), std::vector<std::string>{"EOF"});
  ASSERT_EQ(RunAndWait({Probe()}, {}, 10000, &code, &out), 0u);
  EXPECT_EQ(code, 0);
}

TEST(ProcessRun, StartErrors) {
  TempDir dir;
  // The two files fail for different reasons: one lacks the execute bit, the other has it but
  // holds nothing the system can run.
  MakeFile(dir / "noexec", "#!/bin/sh\n", 0644);
  MakeFile(dir / "garbage", "\x01\x02\x03 not a program", 0755);
  struct Case {
    std::vector<std::string> argv;
    uint32_t want;
  } cases[] = {
      {{}, ERROR_INVALID_PARAMETER},
      {{dir / "missing"}, ERROR_FILE_NOT_FOUND},
      {{dir / "noexec"}, ERROR_ACCESS_DENIED},
      {{dir / "garbage"}, ERROR_BAD_EXE_FORMAT},
  };
  for (auto& c : cases) {
    // A fresh Process for each case shows that a failed start leaves nothing to wait for.
    Process p;
    EXPECT_EQ(p.Start(c.argv), c.want) << (c.argv.empty() ? "(empty)" : c.argv[0]);
    EXPECT_EQ(GetLastError(), c.want);
    EXPECT_FALSE(p.Started());
    EXPECT_EQ(p.Wait(0), ERROR_INVALID_HANDLE);
  }
  // Starting from 5 proves that a failed start writes -1 rather than leaving the caller's value.
  int code = 5;
  EXPECT_EQ(RunAndWait({dir / "missing"}, {}, 1000, &code), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(code, -1);
  // The program exists here, so the error can only come from the missing working directory; it is
  // the same code as for a missing program.
  SpawnOptions o;
  o.workDir = dir / "nodir";
  Process p;
  EXPECT_EQ(p.Start({Probe()}, o), ERROR_FILE_NOT_FOUND);
}

TEST(ProcessRun, WaitTimesOutThenKill) {
  Process p;
  // Twenty seconds is far beyond the 150 ms wait, so the child is still running when the wait runs
  // out.
  ASSERT_EQ(p.Start({Probe(), "--sleep=20000"}), 0u);
  uint64_t t0 = GetTickCount64();
  EXPECT_EQ(p.Wait(150), ERROR_TIMEOUT);
  // Ten milliseconds of slack allow for the coarseness of the tick count.
  EXPECT_GE(GetTickCount64() - t0, 140u);
  EXPECT_FALSE(p.Ended());
  EXPECT_EQ(p.ExitCode(), -1);
  // A limit of 0 asks without waiting, and a child that still runs is reported as a timeout.
  EXPECT_EQ(p.Wait(0), ERROR_TIMEOUT);
  ASSERT_EQ(p.Kill(), 0u);
  ASSERT_EQ(p.Wait(-1), 0u);
  EXPECT_TRUE(p.Ended());
  // Kill without an argument sends SIGTERM. The exit code follows the shell's convention of 128
  // plus the signal number, here 128 + 15 = 143.
  EXPECT_EQ(p.TermSignal(), SIGTERM);
  EXPECT_EQ(p.ExitCode(), 128 + SIGTERM);
  // Once the child has been collected its process number may be given to another process, so a
  // further Kill must be refused.
  EXPECT_EQ(p.Kill(), ERROR_INVALID_HANDLE);
  // An ended Process may start the next child; a running one may not.
  ASSERT_EQ(p.Start({Probe(), "--sleep=20000"}), 0u);
  // The new start has to clear the 143 of the previous child.
  EXPECT_EQ(p.ExitCode(), -1);
  EXPECT_EQ(p.Start({Probe()}), ERROR_INVALID_PARAMETER);
  // Passing true sends SIGKILL, which a program can neither catch nor ignore.
  ASSERT_EQ(p.Kill(true), 0u);
  ASSERT_EQ(p.Wait(10000), 0u);
  EXPECT_EQ(p.TermSignal(), SIGKILL);

  // RunAndWait that gives up leaves the child running and says so by -1.
  int code = 0;
  std::string out;
  // The start worked, so the result is 0 although 50 ms pass before the probe's 300 ms sleep is
  // over; only code tells this from a finished run. The short sleep lets the child left behind end
  // by itself.
  EXPECT_EQ(RunAndWait({Probe(), "--sleep=300"}, {}, 50, &code, &out), 0u);
  EXPECT_EQ(code, -1);
}

TEST(ProcessRun, WorkingDirectoryIsTheChildsOnly) {
  TempDir dir;
  char before[4096];
  ASSERT_TRUE(getcwd(before, sizeof before));
  SpawnOptions o;
  o.workDir = dir.path();
  int code = -1;
  std::string out;
  ASSERT_EQ(RunAndWait({Probe()}, o, 10000, &code, &out), 0u);
  char real[4096];
  // The child's getcwd gives a path without symbolic links, so the expected path has to be
  // resolved in the same way.
  ASSERT_TRUE(realpath(dir.path().c_str(), real));
  EXPECT_EQ(Lines(out, "cwd:"), std::vector<std::string>{real});
  char after[4096];
  ASSERT_TRUE(getcwd(after, sizeof after));
  EXPECT_STREQ(before, after);
}

TEST(ProcessRun, OnlyTheNamedDescriptorIsInherited) {
  TempDir dir;
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky = open((dir / "leak").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaky, 3);
  // With close-on-exec set, port can reach the child only if the start arranges it for that child.
  int port = open((dir / "port").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(port, 3);
  int code = -1;
  std::string out;
  ASSERT_EQ(RunAndWait({Probe()}, {}, 10000, &code, &out), 0u);
  EXPECT_EQ(Lines(out, "fd:"), std::vector<std::string>{});
  SpawnOptions o;
  o.inheritFd = port;
  ASSERT_EQ(RunAndWait({Probe()}, o, 10000, &code, &out), 0u);
  EXPECT_EQ(Lines(out, "fd:"), std::vector<std::string>{std::to_string(port)});
  // The parent's descriptor keeps its close-on-exec flag.
  EXPECT_TRUE(fcntl(port, F_GETFD) & FD_CLOEXEC);
  close(leaky);
  close(port);
}

TEST(ProcessRun, DetachedStartHasItsOwnSessionAndNothingElse) {
  TempDir dir;
  int leaky = open((dir / "leak").c_str(), O_CREAT | O_RDWR, 0600);  // no close-on-exec
  ASSERT_GE(leaky, 3);
  Process p;
  SpawnOptions o;
  o.detached = true;
  o.captureOutput = true;
  ASSERT_EQ(p.Start({Probe(), "resident"}, o), 0u);
  std::string out;
  // The pieces may break a line anywhere, so they are joined first and split by Lines afterwards.
  ASSERT_EQ(p.Wait(10000, [&](std::string_view s) { out.append(s); }), 0u);
  EXPECT_EQ(p.ExitCode(), 0);
  // A session leader has its own process number as session and group number, so both lines must
  // equal Pid, which still answers after the child has ended.
  const std::string pid = std::to_string(p.Pid());
  EXPECT_EQ(Lines(out, "sid:"), std::vector<std::string>{pid}) << out;
  EXPECT_EQ(Lines(out, "pgid:"), std::vector<std::string>{pid});
  EXPECT_EQ(Lines(out, "stdin:"), std::vector<std::string>{"EOF"});
  EXPECT_EQ(Lines(out, "fd:"), std::vector<std::string>{});
  close(leaky);

  // An ordinary start stays in the starter's session.
  std::string plain;
  int code = -1;
  ASSERT_EQ(RunAndWait({Probe()}, {}, 10000, &code, &plain), 0u);
  EXPECT_EQ(Lines(plain, "sid:"), std::vector<std::string>{std::to_string(getsid(0))});

  // Nothing may be handed to a detached program.
  SpawnOptions withStdin = o;
  withStdin.inheritStdin = true;
  EXPECT_EQ(p.Start({Probe()}, withStdin), 87u);
  SpawnOptions withFd = o;
  // 0 is a real descriptor, so it must count as one handed over and not as "none".
  withFd.inheritFd = 0;
  EXPECT_EQ(p.Start({Probe()}, withFd), 87u);
}

// A child's own umask is set in the child alone, and such a start does all
// an ordinary one does: arguments, exit code, working directory, standard
// input, captured output, the one descriptor handed over, a session of its
// own, default signal handling and the same start errors.
TEST(ProcessRun, AChildUmaskIsTheChildsAndChangesNothingElse) {
  TempDir dir;
  MakeFile(dir / "noexec", "#!/bin/sh\n", 0644);
  MakeFile(dir / "garbage", "\x01\x02\x03 not a program", 0755);
  // A known umask makes the expected value of the -1 round below certain: 0022.
  const mode_t mine = umask(022);
  // The destructor puts the settings back even when a failed ASSERT leaves the test early. Its
  // signal members are filled by the two calls below that change those settings.
  struct Restore {
    mode_t mask;
    sigset_t signals;
    struct sigaction usr2;
    ~Restore() {
      umask(mask);
      pthread_sigmask(SIG_SETMASK, &signals, nullptr);
      sigaction(SIGUSR2, &usr2, nullptr);
    }
  } restore{mine, {}, {}};
  // What the caller has that no child may start with.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal and an ignored one both survive exec, unlike a handler. The probe can report
  // 0 for both only if the start resets them in the child.
  pthread_sigmask(SIG_BLOCK, &block, &restore.signals);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &restore.usr2);
  const int port = open((dir / "port").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(port, 3);
  char real[4096];
  ASSERT_TRUE(realpath(dir.path().c_str(), real));
  // -1 asks for no umask of the child's own, so it gets the caller's 022; the other two must
  // replace it.
  for (const int mask : {-1, 077, 027}) {
    SCOPED_TRACE(mask);
    char octal[16];
    // The same format as the probe's, so 077 is compared as "0077".
    std::snprintf(octal, sizeof octal, "%04o", unsigned(mask < 0 ? 022 : mask));
    SpawnOptions o;
    o.childUmask = mask;
    o.workDir = dir.path();
    o.inheritFd = port;
    int code = -1;
    std::string out;
    ASSERT_EQ(RunAndWait({Probe(), "--exit=3", "two words"}, o, 10000, &code, &out), 0u);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(Lines(out, "umask:"), std::vector<std::string>{octal});
    EXPECT_EQ(Lines(out, "arg:"), (std::vector<std::string>{"--exit=3", "two words"}));
    EXPECT_EQ(Lines(out, "cwd:"), std::vector<std::string>{real});
    EXPECT_EQ(Lines(out, "fd:"), std::vector<std::string>{std::to_string(port)});
    EXPECT_EQ(Lines(out, "stdin:"), std::vector<std::string>{"EOF"});
    EXPECT_EQ(Lines(out, "blocked:"), std::vector<std::string>{"0"});
    EXPECT_EQ(Lines(out, "ignored:"), std::vector<std::string>{"0"});
    EXPECT_EQ(Lines(out, "sid:"), std::vector<std::string>{std::to_string(getsid(0))});

    // A detached start takes no descriptor, so this second set of options leaves out port and must
    // show no "fd:" line at all.
    SpawnOptions d;
    d.childUmask = mask;
    d.detached = true;
    d.captureOutput = true;
    Process p;
    ASSERT_EQ(p.Start({Probe(), "--stderr=also"}, d), 0u);
    std::string all;
    ASSERT_EQ(p.Wait(10000, [&](std::string_view s) { all.append(s); }), 0u);
    // The probe flushes standard error before it prints anything else, so its text must lead the
    // captured output.
    EXPECT_EQ(all.rfind("also\n", 0), 0u) << all;
    EXPECT_EQ(Lines(all, "sid:"), std::vector<std::string>{std::to_string(p.Pid())});
    EXPECT_EQ(Lines(all, "fd:"), std::vector<std::string>{});

    // The failures seen in StartErrors must come back with the same codes for each umask, and for
    // a detached start too.
    for (const auto& [argv0, want] : std::vector<std::pair<std::string, uint32_t>>{
             {dir / "missing", ERROR_FILE_NOT_FOUND},
             {dir / "noexec", ERROR_ACCESS_DENIED},
             {dir / "garbage", ERROR_BAD_EXE_FORMAT}}) {
      Process q;
      EXPECT_EQ(q.Start({argv0}, d), want) << argv0;
      EXPECT_FALSE(q.Started());
    }
    SpawnOptions noDir = d;
    noDir.workDir = dir / "nodir";
    Process q;
    EXPECT_EQ(q.Start({Probe()}, noDir), ERROR_FILE_NOT_FOUND);
  }
  // umask returns the value it replaces, so this call reads the current one: still 022 after all
  // the starts.
  EXPECT_EQ(umask(022), 022) << "the caller's umask is its own";
  close(port);
}

TEST(ProcessRun, CapturesOutputAndErrorAsItComes) {
  Process p;
  SpawnOptions o;
  o.captureOutput = true;
  ASSERT_EQ(p.Start({Probe(), "--stderr=oops", "ok"}, o), 0u);
  std::string all;
  int calls = 0;
  ASSERT_EQ(p.Wait(10000, [&](std::string_view s) {
    all.append(s);
    ++calls;
  }), 0u);
  // How many pieces the output arrives in depends on timing, so only a lower bound is checked.
  EXPECT_GE(calls, 1);
  EXPECT_EQ(all.rfind("oops\n", 0), 0u) << all;  // standard error came first
  EXPECT_EQ(Lines(all, "arg:"), (std::vector<std::string>{"--stderr=oops", "ok"}));
  EXPECT_EQ(p.ExitCode(), 0);

  // A lot of output does not block the child while the parent waits.
  std::string big;
  int code = -1;
  // dd writes 512 * 1024 = 524288 bytes, more than a pipe holds by default. It can finish only if
  // the parent keeps reading while it waits.
  ASSERT_EQ(RunAndWait({"/bin/dd", "if=/dev/zero", "bs=1024", "count=512", "status=none"}, {}, 20000,
                       &code, &big), 0u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(big.size(), 512u * 1024u);
}

TEST(ProcessLookup, FindProgram) {
  TempDir prog, tools, cwd;
  MakeFile(prog / "kzhelper", "#!/bin/sh\n", 0755);
  MakeFile(prog / "both", "#!/bin/sh\n", 0755);
  MakeFile(tools / "both", "#!/bin/sh\n", 0755);
  MakeFile(tools / "arj", "#!/bin/sh\n", 0755);
  MakeFile(tools / "nightly.bat", "echo\n", 0644);
  MakeFile(tools / "Tool.CMD", "echo\n", 0644);
  MakeFile(tools / "plain.txt", "text\n", 0644);
  ASSERT_EQ(mkdir((tools / "sub").c_str(), 0755), 0);
  MakeFile(tools / "sub/inner", "#!/bin/sh\n", 0755);
  MakeFile(cwd / "cwdonly", "#!/bin/sh\n", 0755);
  // The program directory, then the tools directory, with the search of PATH turned off.
  ProgramSearch s{prog.path(), tools.path(), false};

  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"kzhelper", prog / "kzhelper"},
      {"both", prog / "both"},               // the program directory comes first
      {"ARJ.EXE", tools / "arj"},            // .EXE matches without it, any case
      {"arj", tools / "arj"},
      {"NIGHTLY", tools / "nightly.bat"},    // a name without extension finds the script
      {"nightly.bat", tools / "nightly.bat"},
      {"tool.cmd", tools / "Tool.CMD"},      // case kept as found
      {"SUB/INNER", tools / "sub/inner"},
      {"plain.txt", std::nullopt},           // neither executable nor a script
      {"cwdonly", std::nullopt},             // never the current directory
      {"./cwdonly", std::nullopt},
      {"", std::nullopt},
      {prog / "kzhelper", prog / "kzhelper"},  // an absolute path as given
      {prog / "KZHELPER", std::nullopt},       // ... and never case-folded
  };
  char before[4096];
  ASSERT_TRUE(getcwd(before, sizeof before));
  // From inside this directory "cwdonly" could be opened by its bare name, so not finding it shows
  // that the search leaves the current directory out.
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  for (auto& c : cases) {
    auto got = FindProgram(c.name, s);
    EXPECT_EQ(got, c.want) << c.name;
    // A find also resets the last error to ERROR_SUCCESS, so the failure of an earlier row does
    // not linger.
    EXPECT_EQ(GetLastError(), c.want ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND) << c.name;
  }
  ASSERT_EQ(chdir(before), 0);

  // PATH comes last and only when asked for.
  EXPECT_FALSE(FindProgram("sh", s));
  // None of the temporary directories holds "sh", so finding it now is the work of PATH alone.
  s.usePath = true;
  auto sh = FindProgram("sh", s);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
}

TEST(ProcessLookup, ScriptsRunUnderBinSh) {
  TempDir tools, out;
  // The script has neither an execute bit nor a "#!" line, so it runs only when handed to /bin/sh.
  // printf repeats its format for each argument, writing each one followed by "|" into the file
  // named by the first.
  MakeFile(tools / "pack.bat", "printf '%s|' \"$@\" > \"$1\"\n", 0644);
  ProgramSearch s{"", tools.path(), false};
  std::vector<std::string> argv;
  ASSERT_EQ(ResolveCommand({"PACK", out / "result", "a b"}, s, &argv), 0u);
  EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", tools / "pack.bat", out / "result", "a b"}));
  int code = -1;
  ASSERT_EQ(RunAndWait(argv, {}, 10000, &code), 0u);
  EXPECT_EQ(code, 0);
  // The path is joined before the text is added: the file holds its own path, then "|a b|". The
  // blank in "a b" has not split the argument.
  EXPECT_EQ(kztest::ReadFile(out / "result"), out / "result" + "|a b|");
  EXPECT_EQ(ResolveCommand({"nosuch"}, s, &argv), ERROR_FILE_NOT_FOUND);
  // argv still held the four entries of the last success, so a failure must empty it.
  EXPECT_TRUE(argv.empty());
  EXPECT_EQ(ResolveCommand({}, s, &argv), ERROR_FILE_NOT_FOUND);
}

TEST(ProcessTemplate, SplitAndSubstitute) {
  // The values are chosen to cause trouble: a path with blanks, the name "1" that begins "10", an
  // empty value, and one holding quotes and percent signs of its own.
  std::map<std::string, std::string> v = {
      {"f", "/var/kz/out/00010002.MO0"}, {"s", "/tmp/dir with blank/a.pkt"},
      {"1", "x"},  {"10", "ten"},  {"e", ""},  {"q", "say \"hi\" %f 100%"},
  };
  // The rows show that quotes may open in the middle of an argument, that a doubled quote inside
  // quotes stands for one, and that a backslash is an ordinary character. Names match in any case,
  // and a percent sign without a known name stays as written.
  struct Case {
    const char* tmpl;
    std::vector<std::string> want;
  } cases[] = {
      {"zip -j -q %f %s", {"zip", "-j", "-q", "/var/kz/out/00010002.MO0", "/tmp/dir with blank/a.pkt"}},
      {"ZIP %F %S", {"ZIP", "/var/kz/out/00010002.MO0", "/tmp/dir with blank/a.pkt"}},
      {"  arj   a  ", {"arj", "a"}},
      {"tool \"C:\\Program Files\\x\" y", {"tool", "C:\\Program Files\\x", "y"}},
      {"tool -o\"a b\"c", {"tool", "-oa bc"}},
      {"tool \"\" end", {"tool", "", "end"}},
      {"tool \"say \"\"hi\"\"\"", {"tool", "say \"hi\""}},
      {"tool --file=%s", {"tool", "--file=/tmp/dir with blank/a.pkt"}},
      {"tool %q", {"tool", "say \"hi\" %f 100%"}},   // a value is never read again
      {"tool %e next", {"tool", "next"}},            // an empty value alone gives no argument
      {"tool \"%e\" next", {"tool", "", "next"}},    // unless quoted
      {"tool x%e", {"tool", "x"}},
      {"tool %10 %1 %1a", {"tool", "ten", "x", "xa"}},  // the longest name wins
      {"tool 50% %% %z", {"tool", "50%", "%", "%z"}},
      {"", {}},
  };
  for (auto& c : cases) {
    // The stale entry shows that the result replaces the list instead of being added to it; the
    // empty template must leave nothing.
    std::vector<std::string> argv{"stale"};
    EXPECT_EQ(SplitCommandTemplate(c.tmpl, v, &argv), 0u) << c.tmpl;
    EXPECT_EQ(argv, c.want) << c.tmpl;
  }
  std::vector<std::string> argv;
  // An unclosed quote refuses the whole command, and no partial list is handed back.
  EXPECT_EQ(SplitCommandTemplate("tool \"unclosed", v, &argv), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(argv.empty());
}

TEST(ProcessTemplate, LongCommandsAreRefusedNotCut) {
  std::map<std::string, std::string> v = {{"p", std::string(245, 'a')}};
  std::vector<std::string> argv;
  // "tool " + 245 + " " + 4 = 255 characters: fits.
  ASSERT_EQ(SplitCommandTemplate("tool %p 1234", v, &argv), 0u);
  EXPECT_EQ(CommandLineLength(argv), 255u);
  // One character more makes 256 and is refused. The quoted case below also comes to 256: 5 + 245
  // + 1 + 5, the last 5 being "1 3" with its two quotes.
  EXPECT_EQ(SplitCommandTemplate("tool %p 12345", v, &argv), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_TRUE(argv.empty());
  // An argument with a blank counts its quotes.
  EXPECT_EQ(SplitCommandTemplate("tool %p \"1 3\"", v, &argv), ERROR_FILENAME_EXCED_RANGE);
  // A limit of 0 turns the check off, so the command of 256 characters just refused now passes.
  EXPECT_EQ(SplitCommandTemplate("tool %p 12345", v, &argv, 0), 0u);
  EXPECT_EQ(argv.size(), 3u);
}

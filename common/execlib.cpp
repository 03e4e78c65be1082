/*
 * Turns a command template or a ready argument list into a running program and boils its outcome
 * down to one result code. BuildCommand checks and fills in the values, SpawnArgs resolves the
 * program, Run starts it and, when asked, waits for it, and JudgeRun turns exit code, signal or
 * broken-off wait into the code and log lines that callers see. Each run leaves its results in the
 * TRunProcess it was given, so they must be read before the next run resets them. The archiver and
 * file scanner routines at the end are thin layers over these steps. The tool directory is shared
 * by the whole process and guarded by a mutex.
 */
#include "common/execlib.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/strlib.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace {

std::mutex gToolDirMutex;
// Tells "not looked up yet" from "known to be empty": without it an empty directory would be
// looked up in the environment on each call.
bool gToolDirSet = false;
std::string gToolDir;

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// One argument as it shows in a command line: quoted when it holds a blank or is empty.
std::string ShownArg(const std::string& a) {
  // For logs and length counts: a quote inside the argument is not escaped, so the text cannot be
  // split back reliably.
  if (a.empty() || a.find_first_of(" \t") != std::string::npos) return Quoted(a);
  return a;
}

std::string JoinArgs(const std::vector<std::string>& argv, size_t from) {
  std::string out;
  for (size_t i = from; i < argv.size(); ++i) {
    // An empty argument shows as two quotes, so out is empty just before the first one and no
    // blank is lost.
    if (!out.empty()) out += ' ';
    out += ShownArg(argv[i]);
  }
  return out;
}

// The file need not exist: dots are resolved in the text alone, without following links. When the
// current directory cannot be had, the name comes back unchanged.
std::string FullPath(const std::string& name) {
  std::error_code ec;
  auto p = std::filesystem::absolute(name, ec);
  return ec ? name : p.lexically_normal().string();
}

}  // namespace

// ---- lookup ---------------------------------------------------------------------

std::string ToolDir() {
  std::lock_guard<std::mutex> lock(gToolDirMutex);
  if (!gToolDirSet) {
    const char* env = getenv("KZ_TOOL_DIR");
    // A relative directory is ignored, since its meaning would change with the current directory.
    // The flag is set either way, so the environment is read once.
    if (env && env[0] == '/') gToolDir = env;
    gToolDirSet = true;
  }
  return gToolDir;
}

void SetToolDir(std::string_view dir) {
  std::lock_guard<std::mutex> lock(gToolDirMutex);
  gToolDir = std::string(dir);
  // Also keeps a later ToolDir() from replacing this value with the environment's, even when dir
  // is empty.
  gToolDirSet = true;
}

// Built anew for each start, so a SetToolDir call takes effect from the next program on.
plat::ProgramSearch ExecSearch() {
  plat::ProgramSearch s;
  s.programDir = plat::ProgramDir();
  s.toolDir = ToolDir();
  s.usePath = true;
  return s;
}

// Accepts a name that stays within one directory and cannot pass for an option: "-x" fails on its
// first character, "a/b" on the slash, and "a..b" fails too, as two dots are refused anywhere.
// Blanks and bytes above 127 pass.
bool IsBareName(std::string_view name) {
  if (name.empty() || name == "." || name.front() == '-') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    // Where char is signed, a byte such as 0xE9 would be negative and count as a control character
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || b < 32 || b == 127) return false;
  }
  return true;
}

// ---- TRunProcess -------------------------------------------------------------------

void TRunProcess::WriteTrace(const std::string&) {}

// Run passes the output of a waited kShowCapture program here one character at a time, from inside
// the wait; this body drops it.
void TRunProcess::OutputChar(char) {}

// Run calls this after each 100 ms without an exit, so a round takes about 150 ms. False ends the
// wait, not the program.
bool TRunProcess::WaitPoll() {
  plat::SleepMs(50);
  return CanContinue();
}

// Returns 0 with Argv filled, or an error code with the reason logged. Values are checked before
// the template is split, so one bad outside value refuses the whole command.
int32_t TRunProcess::BuildCommand(const std::string& Template, const std::vector<TCmdValue>& Values,
                                  std::vector<std::string>& Argv) {
  Argv.clear();
  std::map<std::string, std::string> named;
  std::vector<std::string> extra;
  for (const auto& v : Values) {
    if (v.Outside && !IsBareName(v.Value)) {
      WriteLog("! Unsafe Name Refused: " + Quoted(v.Value));
      plat::SetLastError(kExecUnsafeValue);
      return kExecUnsafeValue;
    }
    // A value without a name becomes an argument of its own at the end. Of two values with the
    // same name the later one wins.
    if (v.Name.empty())
      extra.push_back(v.Value);
    else
      named[v.Name] = v.Value;
  }
  uint32_t rc = plat::SplitCommandTemplate(Template, named, &Argv, 0);
  if (rc != 0) {
    WriteLog("! Process Command Invalid (unclosed quote): " + Template);
    return static_cast<int32_t>(rc);
  }
  // Added after the split and in the order given, so a blank or quote inside such a value cannot
  // break it into several arguments.
  Argv.insert(Argv.end(), extra.begin(), extra.end());
  // Measured with the program as the template names it. Run measures again after the lookup, when
  // a short name may have grown into a full path.
  if (plat::CommandLineLength(Argv) > kMaxCommandLen) {
    WriteLog("! Process Command Too Long (" + std::to_string(plat::CommandLineLength(Argv)) +
             " characters): " + Quoted(Argv.empty() ? "" : Argv[0]));
    Argv.clear();
    plat::SetLastError(kExecTooLong);
    return kExecTooLong;
  }
  return 0;
}

int32_t TRunProcess::SpawnProcess(const std::string& Cmd, bool Wait, bool UseShell, int32_t ShowWindow) {
  return SpawnTemplate(Cmd, {}, Wait, UseShell, ShowWindow);
}

int32_t TRunProcess::SpawnTemplate(const std::string& Template, const std::vector<TCmdValue>& Values, bool Wait,
                                   bool UseShell, int32_t ShowWindow) {
  std::vector<std::string> argv;
  bool blank = Template.find_first_not_of(" \t") == std::string::npos;
  // A blank template is still usable with values: the first unnamed one then stands where the
  // program is expected.
  if (blank && Values.empty()) {
    WriteLog("! Process Command Empty");
    ExitCode = -1;
    plat::SetLastError(plat::ERROR_FILE_NOT_FOUND);
    return plat::ERROR_FILE_NOT_FOUND;
  }
  if (int32_t rc = BuildCommand(Template, Values, argv)) {
    ExitCode = -1;
    return rc;
  }
  return SpawnArgs(argv, Wait, UseShell, ShowWindow);
}

int32_t TRunProcess::SpawnArgs(const std::vector<std::string>& Argv, bool Wait, bool /*UseShell*/,
                               int32_t ShowWindow) {
  // One object may serve several runs, so the results of the last one are wiped before anything
  // can fail. The settings (WorkDir, ChildUmask, PortFd and the like) are left as the caller set
  // them.
  Program.clear();
  Params.clear();
  CommandLine.clear();
  ExitCode = -1;
  WaitAborted = false;
  Pid = 0;
  Child.reset();
  if (Argv.empty() || Argv[0].empty()) {
    WriteLog("! Process Command Empty");
    plat::SetLastError(plat::ERROR_FILE_NOT_FOUND);
    return plat::ERROR_FILE_NOT_FOUND;
  }
  std::vector<std::string> resolved;
  if (plat::ResolveCommand(Argv, ExecSearch(), &resolved) != 0) {
    WriteLog("! Process not found: " + Quoted(Argv[0]));
    WriteLog("! SpawnProcess(" + Quoted(Argv[0]) + ")");
    plat::SetLastError(plat::ERROR_FILE_NOT_FOUND);
    return plat::ERROR_FILE_NOT_FOUND;
  }
  return Run(std::move(resolved), Wait, ShowWindow);
}

int32_t TRunProcess::Run(std::vector<std::string> argv, bool wait, int32_t showWindow) {
  // argv is resolved: "/bin/sh SCRIPT ..." for a script, else "PROGRAM ...".
  size_t programAt = argv[0] == "/bin/sh" && argv.size() > 1 && plat::IsShellScript(argv[1]) ? 1 : 0;
  // For "/bin/sh /t/x.sh a" the index is 1: Program is "/t/x.sh" and Params is "a", while the
  // shell stays in the argv that is started. This is a reference into argv, which must therefore
  // not be moved or changed before the last log line.
  const std::string& program = argv[programAt];
  Program = program;
  Params = JoinArgs(argv, programAt + 1);
  CommandLine = ShownArg(program) + (Params.empty() ? "" : " " + Params);
  // The whole line (program path, one blank, parameters) must fit 255 characters.
  if (CommandLine.size() > kMaxCommandLen) {
    WriteLog("! Process Command Too Long (" + std::to_string(CommandLine.size()) +
             " characters): " + Quoted(program));
    plat::SetLastError(kExecTooLong);
    return kExecTooLong;
  }
  WriteTrace("Spawning Image cmd : " + Quoted(program));
  WriteTrace("Spawning Image line: " + Quoted(Params));

  OutputTail.clear();
  // With a wait, 0 gathers the output in OutputTail for JudgeRun and kShowCapture streams it to
  // OutputChar; with other values it is not captured.
  const bool hidden = showWindow == 0;
  plat::SpawnOptions opts;
  opts.workDir = WorkDir;
  opts.childUmask = ChildUmask;
  // Output is taken only from a program that is waited for: the pipe ends with
  // the wait, and a program left running must not write into a closed pipe.
  opts.captureOutput = wait && (showWindow == kShowCapture || hidden);
  // PortFd counts only together with InheritHandles; -1 means no port, which the detached test
  // below relies on.
  opts.inheritFd = InheritHandles ? PortFd : -1;
  // A program not waited for runs in a session of its own, as in a console of
  // its own: a hang-up or interrupt of the starter's terminal or process group
  // does not reach it, and it outlives the starter. One handed the port stays
  // with the line that started it.
  opts.detached = !wait && opts.inheritFd < 0;
  if (!WorkDir.empty()) {
    // A missing working directory is no missing program: say which it is.
    std::error_code ec;
    // The error_code form does not throw; a directory that cannot be examined counts as missing.
    if (!std::filesystem::is_directory(WorkDir, ec)) {
      WriteLog("! Process Working Directory Not Found: " + Quoted(WorkDir));
      plat::SetLastError(plat::ERROR_PATH_NOT_FOUND);
      return plat::ERROR_PATH_NOT_FOUND;
    }
  }
  plat::Process proc;
  uint32_t rc = proc.Start(argv, opts);
  if (rc != 0) {
    WriteTrace("! Spawn Error: " + std::to_string(rc));
    plat::SetLastError(rc);
    return static_cast<int32_t>(rc);
  }
  Pid = proc.Pid();
  if (!wait) {
    // Moved out because proc ends with this function; without KeepChild the caller is left with
    // just the Pid.
    if (KeepChild) Child = std::make_shared<plat::Process>(std::move(proc));
    plat::SetLastError(plat::ERROR_SUCCESS);
    return 0;
  }
  auto onOutput = [this, hidden](std::string_view s) {
    if (!hidden) {
      for (char c : s) OutputChar(c);
      return;
    }
    OutputTail.append(s);
    // Cuts from the front, so the newest kOutputTailMax bytes stay and the first line kept may be
    // a fragment.
    if (OutputTail.size() > kOutputTailMax) OutputTail.erase(0, OutputTail.size() - kOutputTailMax);
  };
  for (;;) {
    // 0 means the program has ended, ERROR_TIMEOUT that it still runs. The short limit lets
    // WaitPoll have its say between rounds.
    uint32_t w = proc.Wait(100, onOutput);
    if (w == 0) break;
    if (w != plat::ERROR_TIMEOUT) {
      // The wait itself failed: the program runs on, its answer unknown.
      WriteLog("! Process Wait Error " + std::to_string(w) + ": " + Quoted(program));
      WaitAborted = true;
      break;
    }
    if (!WaitPoll()) {
      WaitAborted = true;
      break;
    }
  }
  // After a broken-off wait ExitCode keeps the -1 that SpawnArgs put there.
  if (!WaitAborted) {
    ExitCode = proc.ExitCode();
  } else if (opts.captureOutput) {
    // The program runs on: something must go on reading its output, or its next
    // write would fail on a closed pipe and end it.
    try {
      // The thread owns the process object and holds no pointer to this TRunProcess, which may be
      // gone long before the program ends.
      std::thread([p = std::move(proc)]() mutable { p.Wait(-1); }).detach();
    } catch (const std::system_error& e) {
      WriteLog("! Process output left unread (" + std::string(e.what()) + "): " + Quoted(program));
    }
  }
  plat::SetLastError(plat::ERROR_SUCCESS);
  // 0 says that the program was started, even when the wait was broken off or it failed; JudgeRun
  // looks at WaitAborted and ExitCode for the rest.
  return 0;
}

// ---- run routines -------------------------------------------------------------------

namespace {

// The judgement of a waited run: 0 only for exit code 0.
int32_t JudgeRun(TRunProcess& proc, int32_t started, bool wait) {
  // A failed start keeps its own code, and a program not waited for has no exit code to judge.
  if (started != 0 || !wait) return started;
  std::string program = "\"" + proc.Program + "\"";
  // Must come before the exit code tests: ExitCode is -1 here and would be logged as if the
  // program had returned it.
  if (proc.WaitAborted) {
    proc.WriteLog("! Process Wait Aborted: " + program);
    plat::SetLastError(kExecWaitAborted);
    return kExecWaitAborted;
  }
  if (proc.ExitCode == 0) return 0;
  // Follows the shell's custom of 128 plus the signal number: 137 is logged as signal 9. A program
  // that itself exits with 137 looks the same.
  if (proc.ExitCode > 128)
    proc.WriteLog("! Process Ended by Signal " + std::to_string(proc.ExitCode - 128) + ": " + program);
  else
    proc.WriteLog("! Process Exit Code " + std::to_string(proc.ExitCode) + ": " + program);
  // What a hidden program said last tells the operator why it failed.
  std::vector<std::string> lines;
  size_t start = 0;
  const std::string& tail = proc.OutputTail;
  // Splits the tail into lines, with or without a final newline, and drops those left empty once
  // trailing blanks and carriage returns are gone. Without a hidden run the tail is empty and
  // nothing is logged.
  while (start < tail.size()) {
    size_t end = tail.find('\n', start);
    std::string line = tail.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Logs the last three lines: of five, i starts at 2. The size test keeps the unsigned
  // subtraction from wrapping when there are fewer than three.
  for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) proc.WriteLog("! > " + lines[i]);
  plat::SetLastError(kExecExitFailed);
  // The same code for each failing exit; a caller that needs the number reads ExitCode from its
  // TRunProcess.
  return kExecExitFailed;
}

}  // namespace

int32_t RunProgram(const std::string& Cmd, bool Wait, bool UseShell, int32_t ShowWindow) {
  TRunProcess proc;
  // The spawn is an argument of the call, so it has finished, wait included, before JudgeRun reads
  // proc. Destroy follows last because the judgement still logs through proc.
  int32_t rc = JudgeRun(proc, proc.SpawnProcess(Cmd, Wait, UseShell, ShowWindow), Wait);
  proc.Destroy();
  return rc;
}

// Waits for the program, so the caller does not go on using the port while the program has it.
int32_t RunProgramInherit(const std::string& Cmd, bool UseShell, int32_t ShowWindow, int PortFd) {
  TRunProcess proc;
  proc.InheritHandles = true;
  proc.PortFd = PortFd;
  int32_t rc = JudgeRun(proc, proc.SpawnProcess(Cmd, true, UseShell, ShowWindow), true);
  proc.Destroy();
  return rc;
}

// Without a wait, 0 means started and says nothing about how the program ends.
int32_t LaunchProgram(const std::string& Cmd, int32_t ShowWindow) { return RunProgram(Cmd, false, false, ShowWindow); }

// The caller owns Proc and can read ExitCode, OutputTail and the shown command line afterwards.
int32_t ExecCommand(TRunProcess& Proc, const std::string& CmdLine, bool Wait, bool UseShell, int32_t ShowWindow) {
  return JudgeRun(Proc, Proc.SpawnProcess(CmdLine, Wait, UseShell, ShowWindow), Wait);
}

int32_t ExecTemplate(TRunProcess& Proc, const std::string& Template, const std::vector<TCmdValue>& Values,
                     bool Wait, bool UseShell, int32_t ShowWindow) {
  return JudgeRun(Proc, Proc.SpawnTemplate(Template, Values, Wait, UseShell, ShowWindow), Wait);
}

// Takes the arguments as they are, without BuildCommand's check of outside values; names from
// elsewhere should pass through BuildCommand first, as the routines below do.
int32_t ExecArgs(TRunProcess& Proc, const std::vector<std::string>& Argv, bool Wait, bool UseShell,
                 int32_t ShowWindow) {
  return JudgeRun(Proc, Proc.SpawnArgs(Argv, Wait, UseShell, ShowWindow), Wait);
}

// ---- archivers ------------------------------------------------------------------------

int32_t DecompressArchive(TRunProcess& Proc, const std::string& FileName, const std::string& FileSpec, bool Show,
                          const std::string& OutPath, std::optional<int32_t> ShowWindow) {
  TArchiverRec rec;
  // Stays -1 when no archiver is recognised, which selects the "Unknown Compression Format"
  // message below.
  int32_t result = -1;
  if (DetectArchiver(FileName, rec) == 0) {
    // The full path is needed because the archiver runs in OutPath, where a relative archive name
    // would point elsewhere.
    std::vector<TCmdValue> values{{"f", FullPath(FileName), false}};
    // The spec is held to the bare name rule: "*.PKT" passes, "../x" refuses the run. An empty one
    // adds no argument.
    if (!FileSpec.empty()) values.push_back({"", FileSpec, true});
    std::vector<std::string> argv;
    result = Proc.BuildCommand(rec.DecompressCmd.str(), values, argv);
    if (result == 0) {
      if (Show) Proc.WriteLog("+ " + JoinArgs(argv, 0));
      // Proc belongs to the caller, so its directory and umask are put back after the run, whether
      // it succeeded or not.
      const std::string keepDir = Proc.WorkDir;
      const int keepUmask = Proc.ChildUmask;
      // An empty OutPath clears WorkDir, so the archiver runs in the current directory even if the
      // caller had set another.
      Proc.WorkDir = OutPath.empty() ? "" : DelBackSlash(OutPath);
      Proc.ChildUmask = kPrivateUmask;
      result = ExecArgs(Proc, argv, true, rec.UseShell != 0, ShowWindow ? *ShowWindow : (Show ? 2 : 0));
      Proc.WorkDir = keepDir;
      Proc.ChildUmask = keepUmask;
    }
  }
  if (result != 0) {
    if (result == -1)
      Proc.WriteLog(" ! Decompress Error (-1) Unknown Compression Format");
    else
      Proc.WriteLog(" ! Decompress Error (" + std::to_string(result) + ")");
    Proc.WriteLog(" ! File    : " + FileName);
    Proc.WriteLog(" ! Spec    : " + (FileSpec.empty() ? std::string("*.*") : FileSpec));
    Proc.WriteLog(" ! Outpath : " + OutPath);
  }
  return result;
}

// Unlike DecompressArchive this leaves WorkDir and ChildUmask as the caller set them, and adds no
// summary to the log on failure.
int32_t RunCompressCommand(TRunProcess& Proc, const TArchiverRec& Archiver, const std::string& Bundle,
                           const std::string& File, bool Show, std::optional<int32_t> ShowWindow) {
  std::vector<TCmdValue> values{{"f", FullPath(Bundle), false}, {"s", FullPath(File), false}};
  std::vector<std::string> argv;
  if (int32_t rc = Proc.BuildCommand(Archiver.CompressCmd.str(), values, argv)) return rc;
  if (Show) Proc.WriteLog("+ " + JoinArgs(argv, 0));
  // An explicit ShowWindow overrides Show; otherwise a run that is not shown uses 0, so its last
  // output lines reach the log if it fails.
  return ExecArgs(Proc, argv, true, Archiver.UseShell != 0, ShowWindow ? *ShowWindow : (Show ? 2 : 0));
}

// ---- the file scanner hook --------------------------------------------------------------

std::string FindFileScanner(const std::string& Dir) {
  plat::ProgramSearch s;
  s.programDir = Dir;
  // Keeps a program of the same name somewhere on PATH from being taken for the scanner.
  s.usePath = false;
  // The order decides when several exist: EXE before CMD before BAT. An empty result means there
  // is no scanner.
  for (const char* name : {"KZFSCAN.EXE", "KZFSCAN.CMD", "KZFSCAN.BAT"})
    if (auto hit = plat::FindProgram(name, s)) return *hit;
  return "";
}

int32_t RunFileScanner(TRunProcess& Proc, const std::string& Scanner, int Task, const std::string& AreaTag,
                       const std::string& ReceivedFile, const std::string& TicFileName, bool Show) {
  std::vector<std::string> argv;
  // The scanner receives task, area tag, full file path and TIC name in this order. Tag and TIC
  // name count as outside values, so an empty one, or one with a slash, refuses the run before
  // anything starts.
  int32_t rc = Proc.BuildCommand("%scanner %task", {{"scanner", Scanner, false},
                                                    {"task", std::to_string(Task), false},
                                                    {"", AreaTag, true},
                                                    {"", FullPath(ReceivedFile), false},
                                                    {"", TicFileName, true}},
                                 argv);
  if (rc) return rc;
  return ExecArgs(Proc, argv, true, true, Show ? 2 : 0);
}

// kzpatch: the update installer. It carries its patch data, the patch engine
// and two libraries at the end of its own program file (put there by
// mkpatch), checks the installed files against its table, writes its
// resources out, expands the patch data and runs the engine on the current
// directory, the installation to update.
//
// Nothing of the installer is used before every part of it passed its
// checksum. Its work files (the patch data, the expanded data, the engine and
// the engine's PATCH.ERR) live in a private directory made for the run and
// removed at its end (a killed run's is removed by the next); the engine runs
// only when its bytes are the ones the payload names, with two arguments and
// no shell, on a staging copy of the installation, and the installation
// changes only once the engine succeeded, file by file through renames that
// a rerun finishes (utils/patch/install.h).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <cctype>
#include <optional>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cmdlib.h"
#include "common/datelib.h"
#include "common/dosextra.h"
#include "common/progstart.h"
#include "gui/asklib.h"
#include "gui/displaycheck.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/names.h"
#include "platform/process.h"
#include "utils/patch/install.h"
#include "utils/patch/lzexpand.h"
#include "utils/patch/payload.h"

namespace {

enum : int {
  kExitDone = 0,
  kExitFailed = 1,
  kExitEngineFailed = 2,
  kExitResource = 3,
  // kExitNoDisplay (4): /GUI without a display, as the window programs end.
  kExitNotApplied = 5,
};

constexpr const char* kQuestion = "Continue with patch update v3.0pr1 to v3.0pr2? [Y,N,C] ";
constexpr const char* kCaption = "KZ/Win Update Patch v3.0pr1 to v3.0pr2";
constexpr const char* kRtpName = "duv30iz2.rtp";

// A resource that cannot be opened or saved; not caught by the update.
class EVerLibException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void Usage() {
  std::printf(
      "kzpatch - the update installer: brings an installed v3.0pr1 to v3.0pr2\n\n"
      "Usage: kzpatch [/C] [/V] [/GUI] | /RTP\n\n"
      "Run it with the installation to update as the current directory. It shows\n"
      "what it does and asks Y (update), N (stop) or C (check the installed files).\n\n"
      "  /C    check the installed files first; stop when one is missing or different\n"
      "  /V    show the current directory and the patch command before running it\n"
      "  /GUI  ask in a message box instead of on the console\n"
      "  /RTP  only write the patch data, as carried, to duv30iz2.rtp\n\n"
      "The installation changes only once the patch engine succeeded (it works on a\n"
      "copy); run again after a stop, kzpatch finishes the update or names what is left.\n"
      "An update stopped half way is named before the question and finished first\n"
      "on Y; when it was another installer's, this one's update is not applied.\n\n"
      "Exit codes: 0 updated, declined, or /RTP done; 1 the installer is damaged, the\n"
      "check failed, a file could not be written or expanded, the engine could not be\n"
      "run or checked, another update of the directory runs, no answer came, or a\n"
      "switch is none of these (nothing is done); 2 the\n"
      "patch engine ran and failed (its report is shown, nothing was changed);\n"
      "3 a resource of the installer is missing or could not be saved; 4 no display\n"
      "for /GUI; 5 this update was not applied because the directory held another\n"
      "installer's stopped update (finished now: run kzpatch again), or the answer\n"
      "was N while a stopped update is still half done.\n");
}

// The information box, drawn with the code page 437 line characters as UTF-8.
void PrintInformationBox() {
  const std::string h = "\u2500", v = "\u2502";
  std::string top = "\u250C";
  for (int i = 0; i < 8; ++i) top += h;
  top += "[ Vantorim Ravelo/Win Patch Update System ]";
  for (int i = 0; i < 8; ++i) top += h;
  top += "\u2510";
  std::cout << top << "\n";
  const char* lines[] = {"",
                         "This is a patch update (pre-release 2) for v3.0pr1",
                         "You must have v3.0pr1 installed first.  If you are",
                         "using any other version of KZ/WIN (in whole or in part),",
                         "extract the files in the MAIN.ZIP and BONUS.ZIP files",
                         "into KZW directory. MAIN.ZIP and BONUS.ZIP are found in",
                         "your KZW30PR1.ZIP file.",
                         "",
                         "You can type C to first check if you have the proper",
                         "v3.0pr1 files already installed.",
                         "",
                         "Otherwise, type Y to continue with the patch update."};
  for (const char* l : lines) {
    std::string text = l;
    text.resize(58, ' ');
    std::cout << v << " " << text << v << "\n";
  }
  std::string bottom = "\u2514";
  for (int i = 0; i < 59; ++i) bottom += h;
  bottom += "\u2518";
  std::cout << bottom << "\n\n";
}

// A step that changes a file. KZ_TEST_KILL_AT=N ends the run with SIGKILL at
// its N-th step: the kill tests choose their point by it, not by time.
void FileStep() {
  static const int killAt = [] {
    const char* v = std::getenv("KZ_TEST_KILL_AT");
    return v ? std::atoi(v) : 0;
  }();
  static int steps = 0;
  if (killAt > 0 && ++steps == killAt) {
    std::cout << std::flush;
    ::raise(SIGKILL);
  }
}

class TPatch {
 public:
  bool Verbose = false;
  bool CheckFirst = false;

  explicit TPatch(TPayload& payload) : payload_(payload) {}

  // What the directory holds of an update that was stopped half way.
  enum class TStopped { None, ThisUpdate, Another };
  TStopped StoppedUpdate() const {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return TStopped::None;  // Update() says why
    const kzpatch::TInstallation inst(cwd);
    if (!inst.JournalPending()) return TStopped::None;
    const std::string own = UpdateName();
    return !own.empty() && inst.JournalUpdate() == own ? TStopped::ThisUpdate : TStopped::Another;
  }

  // The installed files against the table; true when every one is as expected.
  bool CheckFiles() {
    std::vector<TRequiredFile> rows;
    if (const TResourceEntry* e = payload_.Find("required", "FILETABLE")) {
      std::string bytes;
      if (!payload_.Read(*e, bytes)) throw EVerLibException("Resource Stream Create Error");
      rows = RequiredTableRows(bytes);
    }
    bool ok = true;
    const auto report = [&](const std::string& line) {
      if (ok) std::cout << "\n";
      ok = false;
      std::cout << line << "\n";
    };
    for (const TRequiredFile& r : rows) {
      const std::string name = r.Name.str();
      const std::optional<std::string> found = plat::FindNameNoCase(".", name);
      struct stat st {};
      if (!found || ::stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        report("Required File: " + name + " not found");
        continue;
      }
      if (st.st_size != r.Size || FileDateByName(*found) != r.Time)
        report("File mismatch: " + name + "  Date: " + FileDateFmtStr("mm/dd/yy hh:nn:ss", r.Time) +
               "  Size: " + std::to_string(r.Size) + " expected.");
    }
    std::cout << "\n";
    if (ok) {
      std::cout << "All proper files are available for updating. You may continue\n";
    } else {
      std::cout << "You can not continue with the update until the proper files\n"
                << "are restored.\n";
    }
    std::cout << "\n" << std::flush;
    return ok;
  }

  // Nothing is used unless every part of the installer passed its checksum.
  // An installer without any resources is a resource that cannot be opened.
  int CheckInstaller() {
    if (payload_.Damaged()) return Fail(0, "The installer is damaged, nothing was changed: " + payload_.Error());
    if (payload_.Entries().empty()) throw EVerLibException("Resource Stream Create Error");
    std::string why;
    if (!payload_.Verify(why)) return Fail(0, "The installer is damaged, nothing was changed: " + why);
    return kExitDone;
  }

  // The update; its exit code. A resource that cannot be opened or saved
  // throws EVerLibException once the work files are gone.
  int Update() {
    if (const int rc = CheckInstaller(); rc != kExitDone) return rc;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return Fail(plat::WinErrorFromErrno(errno), "reading the current directory");
    kzpatch::TInstallation inst(cwd);
    inst.Step = FileStep;
    std::string why;
    if (!inst.Lock(why)) return Fail(0, why);
    // Work directories of runs that were killed go.
    TPrivateTempDir::RemoveDeadDirs("kzpatch");
    // A stopped run's files are put in place before anything else (its
    // installation is half new: the check would fail on it).
    if (inst.JournalPending()) return FinishStopped(inst);
    if (CheckFirst && !CheckFiles()) return kExitFailed;
    // A stage without journal: a run that ended before it changed anything.
    if (!inst.DropStage(why)) return Fail(0, why);
    TPrivateTempDir temp;
    if (!temp.Create("kzpatch", &why)) return Fail(plat::WinErrorFromErrno(errno), why);
    const std::string packed = temp.File("duv30iz2.rt_");
    const std::string expanded = temp.File("duv30iz2.rtp");
    const std::string engine = temp.File("PATCH.EXE");
    // The stage goes however this run ends before its journal is written.
    struct TStageGuard {
      kzpatch::TInstallation& inst;
      bool keep = false;
      ~TStageGuard() {
        std::string ignored;
        if (!keep) inst.DropStage(ignored);
      }
    } stageGuard{inst};

    // 1. The patch data, expanded; the packed copy goes either way.
    FileStep();
    SaveChecked("duv30iz2", "PATCHRTP", packed, 0600);
    uint32_t sysErr = 0;
    FileStep();
    const int32_t lz = LzExpandFile(packed, expanded, &sysErr);
    DelFile(packed);
    if (lz != 0) {
      const int32_t number = sysErr != 0 ? static_cast<int32_t>(sysErr) : lz;
      if (lz == LZERROR_BADINHANDLE) return Fail(number, "LZOpen input file " + packed);
      if (lz == LZERROR_BADOUTHANDLE) return Fail(number, "LZOpen output file " + expanded);
      return Fail(number, "LzCopy/decompressing file " + packed + " to " + expanded);
    }
    // 2. The engine, run only when it is the one the payload names.
    FileStep();
    const TResourceEntry& engineRes = SaveResource("patchexe", "PATCHRTP", engine, 0700);
    if (!WrittenAsCarried(engineRes, engine)) return Fail(0, "Patch engine check failed " + engine);
    // 3. The engine on a copy of the installation.
    if (!inst.MakeStage(why)) return Fail(0, why);
    const std::string target = inst.StageDir().substr(0, inst.StageDir().size() - 1);
    const std::vector<std::string> params{target, expanded};
    if (Verbose) {
      std::cout << Dotted("Current Directory") << cwd << "\n"
                << Dotted("Patch Command") << engine << " " << params[0] << " " << params[1] << "\n";
    }
    std::cout << std::flush;
    FileStep();
    plat::Process run;
    plat::SpawnOptions options;
    options.workDir = target;
    // The engine holds the installation's lock with this run: a rerun after
    // a kill waits for the engine to end rather than take its stage away.
    options.inheritFd = inst.LockFd();
    uint32_t started = run.Start({engine, params[0], params[1]}, options);
    if (started != 0 || run.Wait(-1) != 0 || run.ExitCode() < 0)
      return Fail(static_cast<int32_t>(started != 0 ? started : plat::GetLastError()),
                  "! Error Getting Spawn Exit Code");
    if (const int code = run.ExitCode(); code != 0) {
      const std::string line(33, '-');
      std::cout << line << "\n Patch Update Return Code: " << code << "\n" << line << "\n" << std::flush;
      FileCopyKB(temp.File("PATCH.ERR"), "");
      std::cout << "The installation was not changed.\n" << std::flush;
      return kExitEngineFailed;
    }
    // 4. The libraries, into the stage beside what the engine made.
    for (const char* lib : {"kyuzip32", "kyzip32"}) {
      FileStep();
      SaveChecked(lib, "KYFILES", inst.StageDir() + lib + ".dll", 0644, true);
    }
    // 5. Every new file is whole and checked: now the installation changes.
    if (!inst.WriteJournal(UpdateName(), why)) return Fail(0, why + "; the installation was not changed");
    stageGuard.keep = true;
    return ApplyJournal(inst, false);
  }

  // A rerun that finds the journal of a stopped run: its files are put in
  // place, or what is left is named. Only a journal of this update applies
  // this installer's update.
  int FinishStopped(kzpatch::TInstallation& inst) {
    const std::string own = UpdateName();
    const bool thisUpdate = !own.empty() && inst.JournalUpdate() == own;
    std::cout << "Finishing the update that was stopped.\n" << std::flush;
    const int rc = ApplyJournal(inst, true);
    if (rc != kExitDone || thisUpdate) return rc;
    std::cout << "This installer's update was not applied: run kzpatch again to apply it.\n" << std::flush;
    return kExitNotApplied;
  }

  // /RTP: the patch data as carried, into the current directory.
  int WriteRtp() {
    if (const int rc = CheckInstaller(); rc != kExitDone) return rc;
    try {
      SaveResource("duv30iz2", "PATCHRTP", kRtpName, 0644, true);
    } catch (const EVerLibException& e) {
      return Fail(static_cast<int32_t>(lastError_), e.what());
    }
    std::cout << "RTP file " << kRtpName << " extracted\n";
    return kExitDone;
  }

 private:
  // The update this installer carries: the SHA-256 of its patch data, in
  // hex; empty when the installer carries none.
  std::string UpdateName() const {
    const TResourceEntry* e = payload_.Find("duv30iz2", "PATCHRTP");
    return e ? HexOf(e->Sha) : std::string();
  }

  static std::string Dotted(const std::string& label) {
    std::string s = label;
    s.resize(25, '.');
    return s + ": ";
  }

  int Fail(int32_t number, const std::string& text) {
    std::cout << "!! Error (" << number << ") : " << text << "\n" << std::flush;
    return kExitFailed;
  }

  int ApplyJournal(kzpatch::TInstallation& inst, bool resumed) {
    std::vector<std::string> left;
    if (inst.Apply(left)) {
      if (resumed) std::cout << "The update is finished.\n" << std::flush;
      return kExitDone;
    }
    std::cout << "!! The update could not be finished. Left to do (run kzpatch again once it is mended):\n";
    for (const std::string& l : left) std::cout << "   " << l << "\n";
    std::cout << std::flush;
    return kExitFailed;
  }

  // Whether the file just written holds the resource's bytes.
  static bool WrittenAsCarried(const TResourceEntry& e, const std::string& path) {
    TSha256 written{};
    return Sha256OfFile(path, written) && written == e.Sha;
  }

  // A resource written and read back against its checksum; a file that does
  // not hold its bytes is a file that could not be saved.
  const TResourceEntry& SaveChecked(const std::string& name, const std::string& type, const std::string& out,
                                    unsigned mode, bool replace = false) {
    const TResourceEntry& e = SaveResource(name, type, out, mode, replace);
    if (!WrittenAsCarried(e, out)) {
      ::unlink(out.c_str());
      throw EVerLibException("Saving Resource to " + out);
    }
    return e;
  }

  // Writes a resource into the new file Out; Replace takes the place of an
  // earlier file of that name (the libraries and /RTP's file of a run before).
  const TResourceEntry& SaveResource(const std::string& name, const std::string& type, const std::string& out,
                                     unsigned mode, bool replace = false) {
    lastError_ = 0;
    const TResourceEntry* e = payload_.Find(name, type);
    if (!e) throw EVerLibException("Resource Stream Create Error");
    if (replace) ::unlink(out.c_str());
    lastError_ = payload_.Save(*e, out, mode);
    if (lastError_ != 0) throw EVerLibException("Saving Resource to " + out);
    return *e;
  }

  TPayload& payload_;
  uint32_t lastError_ = 0;
};

// The question on the console: true for Y, false for N; C checks and asks
// again. The end of the input ends the program (exit code 1).
enum class TAnswer { Yes, No, NoInput };
TAnswer AskOnConsole(TPatch& patch) {
  for (;;) {
    std::cout << kQuestion << " " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) {
      std::cout << "\n";
      std::fprintf(stderr, "kzpatch: no answer (the input ended)\n");
      return TAnswer::NoInput;
    }
    const char c = line.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    if (c == 'Y') return TAnswer::Yes;
    if (c == 'N') return TAnswer::No;
    if (c == 'C') patch.CheckFiles();
  }
}

}  // namespace

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage();
      return kExitDone;
    }
  // A mistyped /C would update without the check it asked for.
  if (const std::string problem = UnknownSwitchProblem({{"/V"}, {"/C"}, {"/GUI"}, {"/RTP"}}); !problem.empty()) {
    std::cout << "kzpatch: " << problem << ": nothing done\n\n";
    Usage();
    return kExitFailed;
  }
  TPayload payload;
  // Without resources every resource is missing: the update says so below.
  payload.Open(plat::ProgramPath());
  TPatch patch(payload);
  patch.Verbose = HasParam("/V");
  patch.CheckFirst = HasParam("/C");
  try {
    if (HasParam("/RTP")) return patch.WriteRtp();
    // The question's box needs a display: without one (or with one that
    // cannot be reached) nothing else is said or done.
    const bool gui = HasParam("/GUI");
    std::unique_ptr<QApplication> app;
    if (gui) {
      const char* const hint = "without /GUI kzpatch asks on the console";
      if (!RequireDisplay("kzpatch", hint)) return kExitNoDisplay;
      TDisplayGuard guard("kzpatch", hint);
      app = std::make_unique<QApplication>(argc, argv);
      guard.Release();
      QApplication::setApplicationName("KZPATCH");
    }
    PrintInformationBox();
    const TPatch::TStopped stopped = patch.StoppedUpdate();
    if (stopped == TPatch::TStopped::ThisUpdate)
      std::cout << "This update of the directory was stopped before it was finished: Y finishes it.\n\n";
    else if (stopped == TPatch::TStopped::Another)
      std::cout << "Another update of this directory was stopped before it was finished: Y finishes that one,\n"
                << "and this installer's update is not applied.\n\n";
    bool yes = false;
    if (gui) {
      yes = AskMessageBox(kCaption, kQuestion, MB_YESNO | MB_ICONQUESTION) == IDYES;
    } else {
      const TAnswer answer = AskOnConsole(patch);
      if (answer == TAnswer::NoInput) return kExitFailed;
      yes = answer == TAnswer::Yes;
    }
    if (!yes) {
      if (stopped == TPatch::TStopped::None) return kExitDone;
      std::cout << "Nothing was changed: the stopped update is still half done. Run kzpatch again and answer Y\n"
                << "to finish it.\n"
                << std::flush;
      return kExitNotApplied;
    }
    return patch.Update();
  } catch (const EVerLibException& e) {
    std::cout << std::flush;
    std::fprintf(stderr, "kzpatch: %s\n", e.what());
    return kExitResource;
  }
}

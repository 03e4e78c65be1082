/*
 * Reads and writes the start-up settings, writes the time-stamped log and console lines, and runs
 * the sequence that connects to or starts the host server, logs in to it and then brings up the
 * other programs in turn. TStartupRun::Run chains its steps with &&, so the first one that returns
 * false ends the run. The steps share the settings copy s_, the cancel flag, and server_, which
 * holds the id of a host server started by this run until a login succeeds. A program step does
 * nothing when its setting is off, starts the program only if it is not already running from its
 * expected folder, and then polls until it is.
 */
#include "startup/kzstartrun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/cfgio.h"
#include "common/cfglib.h"
#include "common/dosextra.h"
#include "common/qoapi.h"
#include "hostserver/datalock.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/registry.h"

const char* const kKZStartRoot = "Software";
const char* const kKZStartSection = "Quillbrook\\Vantorim Ravelo\\KZStart";

// ---- settings ----

namespace {

// Reading, writing and the existence test all build the key path here, so they cannot drift apart.
std::string SectionPath() { return std::string(kKZStartRoot) + "\\" + kKZStartSection; }

// A whole decimal number (blanks around it allowed, as the class library's
// conversion takes them); false for anything else.
bool ParseInt(std::string text, int32_t& value) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  // from_chars takes a leading minus but no plus, so a plus is skipped by hand: "+7" gives 7.
  if (first != last && *first == '+') ++first;
  // Blank text, or a plus with nothing behind it, ends here.
  if (first == last) return false;
  int32_t v = 0;
  const auto r = std::from_chars(first, last, v);
  // Both tests are needed. The error code catches text without digits and numbers beyond int32_t;
  // the end pointer catches trailing characters, so "12x" is refused although from_chars reads 12
  // from it.
  if (r.ec != std::errc() || r.ptr != last) return false;
  // The result is assigned only after every test has passed. ReadInteger ignores the return value
  // and relies on this to keep the default.
  value = v;
  return true;
}

// An integer value of the section: decimal text or a DWORD; Value keeps its
// default when the value is missing or unreadable.
void ReadInteger(plat::HKEY key, const char* name, int32_t& value) {
  uint32_t type = 0;
  std::string data;
  if (plat::RegGetValue(key, name, &type, &data) != 0) return;
  if (type == plat::REG_DWORD && data.size() == 4) {
    uint32_t v = 0;
    std::memcpy(&v, data.data(), 4);
    // The four bytes are taken as a signed number, so a DWORD of 0xFFFFFFFF reads as -1.
    value = int32_t(v);
  } else if (type == plat::REG_SZ || type == plat::REG_EXPAND_SZ) {
    ParseInt(data, value);
  }
}

// The local string keeps value untouched when the read fails. A value that is stored as empty text
// does replace it.
void ReadText(plat::HKEY key, const char* name, std::string& value) {
  std::string text;
  if (plat::RegGetString(key, name, &text) == 0) value = text;
}

void ReadBool(plat::HKEY key, const char* name, bool& value) {
  // Starting from the current value means a missing or non-numeric entry hands the same value
  // back. Any number other than 0 counts as true, so "2" reads like "1".
  int32_t v = value ? 1 : 0;
  ReadInteger(key, name, v);
  value = v != 0;
}

}  // namespace

// Any error on opening gives false, not only a key that is absent.
bool KZStartKeyExists() {
  plat::RegKey key;
  return key.Open(plat::HKEY_LOCAL_MACHINE, SectionPath()) == 0;
}

// Every reader leaves its field alone on failure, so the caller must pass s filled with defaults.
// A single unreadable value is not reported; only a failure to open the key is.
uint32_t ReadKZStartSettings(TKZStartSettings& s) {
  plat::RegKey key;
  const uint32_t rc = key.Open(plat::HKEY_LOCAL_MACHINE, SectionPath());
  if (rc == 2) return 0;  // never written: every value keeps its default
  if (rc != 0) return rc;
  const plat::HKEY k = key.Handle();
  ReadBool(k, "LoadQOServer", s.LoadQOServer);
  ReadBool(k, "LoadQOOnline", s.LoadQOOnline);
  ReadBool(k, "LoadQOUUCP", s.LoadQOUUCP);
  ReadBool(k, "LoadQOSMTP", s.LoadQOSMTP);
  ReadBool(k, "MinQOONLINE", s.MinQOONLINE);
  ReadBool(k, "MinQOUUCP", s.MinQOUUCP);
  ReadBool(k, "MinQOSMTP", s.MinQOSMTP);
  ReadBool(k, "LoadKZOnline", s.LoadKZOnline);
  ReadBool(k, "LoadKZECho", s.LoadKZEcho);
  ReadBool(k, "LoadKZTools", s.LoadKZTools);
  ReadInteger(k, "QoServerDelay", s.QoServerDelay);
  ReadInteger(k, "QoServerRetry", s.QoServerRetry);
  ReadInteger(k, "CountDown", s.CountDown);
  ReadInteger(k, "QOOnlineDelay", s.QOOnlineDelay);
  // Read into a copy so that a number out of range never reaches s: over the default of 30, "601"
  // leaves 30 while "600" is taken.
  int32_t timeout = s.QoServerTimeout;
  ReadInteger(k, "QoServerTimeout", timeout);
  if (timeout >= kMinHostCallSecs && timeout <= kMaxHostCallSecs) s.QoServerTimeout = timeout;
  ReadText(k, "QOServerData", s.QOServerData);
  ReadText(k, "QOServerSeed", s.QOServerSeed);
  return 0;
}

uint32_t WriteKZStartSettings(const TKZStartSettings& s) {
  plat::RegKey key;
  if (uint32_t rc = key.Create(plat::HKEY_LOCAL_MACHINE, SectionPath())) return rc;
  const plat::HKEY k = key.Handle();
  uint32_t rc = 0;
  // Once a write has failed, rc is nonzero and the later calls do nothing, so the first error is
  // the one returned. Values written before it stay written.
  auto put = [&](const char* name, const std::string& text) {
    if (rc == 0) rc = plat::RegSetString(k, name, text);
  };
  auto putBool = [&](const char* name, bool v) { put(name, v ? "1" : "0"); };
  auto putInt = [&](const char* name, int32_t v) { put(name, std::to_string(v)); };
  putBool("LoadQOServer", s.LoadQOServer);
  putInt("QoServerDelay", s.QoServerDelay);
  putInt("QoServerRetry", s.QoServerRetry);
  putBool("LoadQOOnline", s.LoadQOOnline);
  putBool("MinQOONLINE", s.MinQOONLINE);
  putBool("LoadQOUUCP", s.LoadQOUUCP);
  putBool("MinQOUUCP", s.MinQOUUCP);
  putBool("LoadQOSMTP", s.LoadQOSMTP);
  putBool("MinQOSMTP", s.MinQOSMTP);
  putBool("LoadKZOnline", s.LoadKZOnline);
  putBool("LoadKZEcho", s.LoadKZEcho);
  putBool("LoadKZTools", s.LoadKZTools);
  putInt("CountDown", s.CountDown);
  return rc;
}

uint32_t WriteHostServerFolders(const std::string& data, const std::string& seed) {
  plat::RegKey key;
  if (uint32_t rc = key.Create(plat::HKEY_LOCAL_MACHINE, SectionPath())) return rc;
  // The folder goes first; if it cannot be written, the seed is left as it was.
  if (uint32_t rc = plat::RegSetString(key.Handle(), "QOServerData", data)) return rc;
  return plat::RegSetString(key.Handle(), "QOServerSeed", seed);
}

int32_t EditFieldValue(const std::string& text, int32_t whenUnreadable) {
  int32_t v = 0;
  // A readable number comes back unchanged, zero and negative ones included. Only text that
  // ParseInt refuses, such as "" or "5s", gives whenUnreadable.
  return ParseInt(text, v) ? v : whenUnreadable;
}

// ---- log and console ----

std::string StartupClockText() {
  const std::tm t = plat::LocalNow();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

void TStartupLog::StartupLog(const std::string& text) {
  if (AppendLine(path_, text)) return;
  // The run goes on without its log, as the window still shows every line.
  if (!reported_) {
    // The flag is never reset, so a log that stays unwritable gives one message for this object
    // instead of one for each line.
    reported_ = true;
    std::fprintf(stderr, "kzstart: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
  }
}

void TStartupLog::Console(const std::string& text, uint32_t color, uint32_t bk) {
  // Without a console the lines still reach the log, since the callers log separately.
  if (console_) console_->ConsoleWrite(text, color, bk);
}

void TStartupLog::ConsoleNote(const std::string& text) {
  // The line is built once, so the console and the log show the same time even if the second
  // changes between the two writes.
  const std::string line = StartupClockText() + " " + text;
  Console(line + "\r\n", kNoteColor, kConsoleBack);
  StartupLog(line);
}

void TStartupLog::ConsoleError(const std::string& text) {
  const std::string line = StartupClockText() + " " + text;
  Console(line + "\r\n", kErrorColor, kErrorBack);
  StartupLog(line);
}

void TStartupLog::ConsoleCount(const std::string& text) {
  // No line ending is added here: the text brings its own, as the count-down does with its CR.
  Console(StartupClockText() + " " + text, kCountColor, kConsoleBack);
}

void TStartupLog::WriteHeader() {
  struct stat st {};
  // This test must come before the first line is written, because writing creates the file. A new
  // log therefore starts directly with the dashes, and an existing one gets an empty line between
  // two runs.
  if (::stat(path_.c_str(), &st) == 0) StartupLog("");
  const std::tm t = plat::LocalNow();
  char date[40];
  // tm_mon counts from 0 and tm_year from 1900, so 9 March 2031 arrives as 2 and 131 and is shown
  // as 03/09/31.
  std::snprintf(date, sizeof date, "%02d/%02d/%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100);
  StartupLog(StartupClockText() + " " + std::string(50, '-') + " " + date);
  StartupLog(StartupClockText() + " KZSTART v3.0pr");
}

// ---- count-down ----

bool TCountDown::Tick(std::string& text) {
  // The count goes down before the text is made: from 6, the first call shows 5, and the sixth
  // shows 0 and returns true.
  --counter_;
  char buf[32];
  std::snprintf(buf, sizeof buf, "COUNT DOWN %2d\r", counter_);
  text = buf;
  // Testing for 0 or below, not just 0, ends a count-down whose setting was already 0 or negative
  // on its first tick.
  return counter_ <= 0;
}

// ---- the host main directory ----

THostMainDirFill FillHostMainDir(const std::string& cfgFile, const std::string& hostDir, std::string& why) {
  // This read settles the cases that need no rewrite. It is made outside the replacement's lock,
  // so the field is tested again in the callback below.
  TKZConfig cfg;
  if (!ReadConfigRec(cfgFile, cfg, &why)) return THostMainDirFill::Failed;
  if (!cfg.HostMainDir.empty()) return THostMainDirFill::AlreadySet;
  // Refused before the file is touched, with the limit named in the message. A folder exactly as
  // long as the capacity still passes.
  if (hostDir.size() > cfg.HostMainDir.capacity()) {
    why = "the host's folder " + hostDir + " is longer than the " + std::to_string(cfg.HostMainDir.capacity()) +
          " characters of the host main directory of " + cfgFile;
    return THostMainDirFill::TooLong;
  }
  bool filled = false;
  const cfgio::ReplaceResult r = cfgio::ReplaceFileLocked(
      cfgFile, std::string(), false, [&](std::string& bytes, const std::string& current) {
        bytes = current;  // whatever happens, the record as it is on disk now
        TKZConfig now;
        // The copy below takes exactly sizeof now bytes and would read past the end of shorter
        // content, so content of any other size is passed back unchanged.
        if (current.size() != sizeof now) return;
        std::memcpy(static_cast<void*>(&now), current.data(), sizeof now);
        if (!now.HostMainDir.empty()) return;  // filled meanwhile
        now.HostMainDir = hostDir;
        // The file is the raw image of TKZConfig, so changing the size or layout of that type
        // changes what both copies mean. The whole record is written back, with the other fields
        // as just read from disk.
        bytes.assign(reinterpret_cast<const char*>(&now), sizeof now);
        filled = true;
      });
  if (!r.ok) {
    why = cfgFile + " cannot be written: " + r.why;
    return THostMainDirFill::Failed;
  }
  // A successful replacement does not prove that the folder was stored: filled stays false when
  // the callback left the record alone, for instance because another process set the field between
  // the two reads.
  return filled ? THostMainDirFill::Filled : THostMainDirFill::AlreadySet;
}

// ---- the start sequence ----

std::string FindHostProgramsDir(const std::string& programDir) {
  const auto found = plat::FindProgram("QOONLINE.EXE", plat::ProgramSearch{programDir, "", true});
  if (!found) return {};
  const size_t slash = found->rfind('/');
  // The slash is kept, so "/opt/host/QOONLINE.EXE" gives "/opt/host/". The start sequence needs
  // this form, as it builds paths by plain joining, such as HostDir + "QOSERVER.EXE".
  return slash == std::string::npos ? std::string() : found->substr(0, slash + 1);
}

namespace {
// A folder without its trailing separators, as the process list compares it.
std::string WithoutSeparator(std::string dir) {
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  // The loop stops at one character, so "/" stays the root instead of becoming empty.
  return dir;
}

// A folder as the file system names it (symbolic links resolved, no trailing
// separator); empty when it is no folder.
std::string RealDir(const std::string& dir) {
  if (dir.empty()) return {};
  char buf[PATH_MAX];
  struct stat st {};
  // realpath needs a buffer of PATH_MAX bytes and fails for a path that does not exist, so a
  // missing folder gives the same empty result as a plain file. Resolved names let the callers
  // compare folders as strings.
  if (!::realpath(dir.c_str(), buf) || ::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return buf;
}

// Path relative to Dir unless it is absolute.
std::string Beneath(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  // Removing the separator first lets "/srv/" and "host" give "/srv/host" without a doubled slash.
  return WithoutSeparator(dir) + "/" + path;
}

// The data folder and seed file a running host server was started with:
// "--data DIR" (without it the server serves its working directory) and
// "--seed FILE", each relative to its working directory; the last of each
// counts, as with the server itself.
void ServerFoldersOf(const TProcessList::TProcessArgs& p, std::string& data, std::string& seed) {
  data = p.Cwd;
  seed.clear();
  // Argv[0] is the program itself and is skipped. The bound of i + 1 ignores an option in last
  // place that has no value behind it.
  for (size_t i = 1; i + 1 < p.Argv.size(); ++i) {
    if (p.Argv[i] == "--data") {
      // The increment consumes the value, so it is not looked at again as an option: in "--data
      // --seed x" the folder is "--seed" beneath the working directory, and no seed is set.
      data = Beneath(p.Cwd, p.Argv[++i]);
    } else if (p.Argv[i] == "--seed") {
      seed = Beneath(p.Cwd, p.Argv[++i]);
    }
  }
}

// A data folder holds a host once the server made its database there.
constexpr const char* kHostDatabase = "host.db";
bool HoldsHost(const std::string& data) {
  struct stat st {};
  // Only a regular file, or a link to one, counts; a directory of that name does not.
  return ::stat((data + "/" + kHostDatabase).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A login that an answering server refused: the next one is refused too, and
// each further try counts towards locking the system login out.
bool LoginRefused(uint32_t error) {
  constexpr uint32_t kUnsupportedVersion = 0x20000001, kIncorrectPassword = 0x20000005, kLockedOut = 0x2000001F;
  // Any status not listed is taken by Step3Login as a server that is not ready yet and is tried
  // again, apart from a timed-out call, which it handles before asking here.
  return error == kUnsupportedVersion || error == kIncorrectPassword || error == kLockedOut;
}
}  // namespace

bool TStartupRun::Run() {
  running_ = true;
  bool done = Step1ErrorMode() && Step2Server() && Step3Login() && Step5QOOnline();
  if (done) {
    // The switch changes only which program is started; both use the QOUUCP settings and the same
    // check box.
    const std::string gateway = UseQOUUCP ? "QOUUCP" : "QOMAIL";
    done = StepGateway(gateway + ".EXE", gateway, s_.LoadQOUUCP, s_.MinQOUUCP, TStartupBox::QOUUCP) &&
           StepGateway("QOSMTP.EXE", "QOSMTP", s_.LoadQOSMTP, s_.MinQOSMTP, TStartupBox::QOSMTP) &&
           StepSuiteProgram("KZECHO", s_.LoadKZEcho, "KZECHO Started. Waiting for complete loading.",
                            TStartupBox::KZPServe) &&
           StepSuiteProgram("KZONLINE", s_.LoadKZOnline, "KZONLINE Started. Waiting for complete loading",
                            TStartupBox::KZOnline) &&
           StepSuiteProgram("KZTOOLS", s_.LoadKZTools, "KZTOOLS Started. Waiting for complete loading",
                            TStartupBox::KZTools);
  }
  if (done) {
    // The login from Step3Login is kept until here, after the last question to the server in
    // Step5QOOnline. A run that stops early reaches neither call.
    p_.Host->Logout();
    p_.View->CloseWindow();
  }
  running_ = false;
  return done;
}

bool TStartupRun::Step1ErrorMode() {
  // Must come before the first call to the server: the later steps count on getting
  // kHostCallTimedOut back from a server that hangs.
  p_.Host->SetCallLimit(s_.QoServerTimeout);
  // The result only chooses the log lines. The step succeeds either way, so an older host does not
  // stop the start.
  if (p_.Host->SetErrorMode(0) != 0) {
    p_.Log->ConsoleNote("Brakken! Server Warnings Disabled");
  } else {
    p_.Log->ConsoleNote("Brakken! Server Warnings Enabled. ");
    p_.Log->ConsoleNote("RECOMMEND UPDATING BRAKKEN! TO IMPROVE STARTUP.");
  }
  return true;
}

bool TStartupRun::HostDirUsable() {
  const std::string dir = WithoutSeparator(HostDir);
  struct stat st {};
  // An empty HostDir fails before stat is asked. X_OK on a directory is the right to enter it,
  // which is needed to reach the programs in it.
  if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), X_OK) == 0)
    return true;
  p_.Log->ConsoleError("ERROR WITH BRAKKEN DIRECTORY: " + HostDir);
  p_.Log->ConsoleError("DOUBLE CHECK " + HostDir);
  return false;
}

uint32_t TStartupRun::StartProgram(const std::string& dir, const std::string& name, int showState, int64_t& id) {
  // The program's folder also becomes its working directory, because the process list recognises a
  // program by the directory it runs in. An empty dir stays empty, and the child then keeps
  // KZSTART's own.
  const std::string workDir = WithoutSeparator(dir);
  return p_.Starter->Start(dir, name, {}, workDir, showState, id);
}

void TStartupRun::StartError(uint32_t error, const std::string& shown) {
  // The number takes at most 10 digits, so the prefix needs 26 characters at most. The path is
  // appended afterwards as a string, and its length does not matter here.
  char buf[64];
  std::snprintf(buf, sizeof buf, "ERROR %u Starting ", error);
  p_.Log->ConsoleError(buf + shown);
  p_.Log->ConsoleError("CANNOT CONTINUE");
}

TStartupRun::TWaitResult TStartupRun::WaitFor(const std::function<bool()>& ready, int64_t started, int& exitCode) {
  // Only the requested waits are counted, not the time the tests take. With steps of 500 ms and a
  // limit of 120 seconds there are at most 240 waits and 241 tests.
  for (int waited = 0;; waited += kWaitStepMs) {
    // Tested before the limit, so a program that already runs passes without a wait and one that
    // comes up during the last wait still counts.
    if (ready()) return TWaitResult::Ready;
    if (cancel_) return TWaitResult::Cancelled;
    // A program we started that is gone will never become ready.
    if (started >= 0 && p_.Starter->HasEnded(started, exitCode)) return TWaitResult::Ended;
    if (waited >= kWaitLimitSecs * 1000) return TWaitResult::TimedOut;
    p_.Clock->Wait(kWaitStepMs);
    // A cancel that arrives during the wait is answered here, before ready is tested again, so it
    // wins over a program that came up in the same wait.
    if (cancel_) return TWaitResult::Cancelled;
  }
}

void TStartupRun::WaitRanOut(const std::string& what, const std::string& toDo, const std::string& failLine) {
  p_.Log->ConsoleError(what + " after " + std::to_string(kWaitLimitSecs) + " seconds");
  p_.Log->ConsoleError(toDo);
  p_.Log->ConsoleError(failLine);
}

void TStartupRun::HostHangs(const std::string& call) {
  p_.Log->ConsoleError("The Brakken! Server did not answer " + call + " within " +
                       std::to_string(s_.QoServerTimeout) + " seconds: it runs but is stopped or hangs");
  p_.Log->ConsoleError(
      "Let it go on (kill -CONT on its process) or end it and start it again, then run KZSTART again");
}

bool TStartupRun::Step2Server() {
  uint32_t error = 0;
  if (p_.Host->ServerConnect(error)) {
    // The folder serves only to start the server on a later run, so it is learned only when
    // KZSTART is set to start one.
    if (s_.LoadQOServer) LearnHostServer();
    return true;
  }
  // A server that hangs is not one to start another beside.
  if (error == kHostCallTimedOut) {
    HostHangs("the look for it");
    return false;
  }
  if (!s_.LoadQOServer) {
    // Said at once: the tries that follow take a while, and the operator
    // (or the log of a start at boot) should know what is awaited.
    p_.Log->ConsoleNote("No Brakken! Server answers, and KZSTART starts none (Start QOSERVER is off): waiting for "
                        "one to answer, at most " + std::to_string(s_.QoServerRetry + 2) +
                        " login tries (CANCEL STARTUP ends the wait)");
    // This is no failure: the waiting is left to the login tries of Step3Login.
    return true;
  }
  if (!HostDirUsable()) return false;
  std::string data;
  // On success data holds the resolved folder, which is used from here on for the lock test and
  // for the start.
  if (!HostDataUsable(data)) return false;
  // A server that holds the folder but did not answer (stopped, or found only
  // by a discovery it no longer answers) is not one to start another beside.
  pid_t holder = 0;
  std::string why;
  switch (qohost::LookAtDataFolder(data, &holder, &why)) {
    case qohost::DataFolderLook::Free: break;
    case qohost::DataFolderLook::Held:
      p_.Log->ConsoleError("A Brakken! Server runs on its data folder " + data +
                           (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                           " but did not answer the look for it: it is stopped or hangs");
      p_.Log->ConsoleError(
          "Let it go on (kill -CONT on its process) or end it and start it again, then run KZSTART again");
      return false;
    // Not knowing blocks the start just as a held folder does, since a second server might
    // otherwise be started on data already in use.
    case qohost::DataFolderLook::Failed:
      p_.Log->ConsoleError("Cannot tell whether a Brakken! Server runs on its data folder: " + why);
      p_.Log->ConsoleError("KZSTART starts none: check the folder " + data + " and run KZSTART again");
      return false;
  }
  const std::string shown = HostDir + "QOSERVER.EXE";
  p_.Log->ConsoleNote("Starting " + shown);
  p_.Log->ConsoleNote("Brakken! Server data folder: " + data);
  int64_t id = -1;
  // The server works in its data folder: nothing of it lands among the programs.
  if (uint32_t rc = p_.Starter->Start(HostDir, "QOSERVER.EXE", {"--data", data}, data, kShowNormal, id)) {
    StartError(rc, shown);
    return false;
  }
  // From here until a login succeeds the server belongs to this run: Step3Login watches this id
  // for an early end and stops the server when it gives up.
  server_ = id;
  p_.Log->ConsoleNote("Brakken! Server Started");
  p_.Clock->Pause(1000);
  return true;
}

bool TStartupRun::IsProgramFolder(const std::string& real) const {
  for (const std::string& dir : {HostDir, ProgramDir}) {
    // The argument must come from RealDir, as the comparison is one of strings; with both sides
    // resolved, a symbolic link to the programs' folder is recognised too. A HostDir or ProgramDir
    // that names no folder resolves to empty and is passed over.
    const std::string programs = RealDir(dir);
    if (!programs.empty() && programs == real) return true;
  }
  return false;
}

void TStartupRun::LearnHostServer() {
  // Keyed by the resolved folder, so several processes on the same data count as one server and a
  // size above 1 means different folders.
  std::map<std::string, std::string> found;  // data folder -> seed
  for (const TProcessList::TProcessArgs& p : p_.Processes->ProgramProcesses("QOSERVER.EXE")) {
    std::string data, seed;
    ServerFoldersOf(p, data, seed);
    const std::string real = RealDir(data);
    if (real.empty() || !HoldsHost(real)) continue;
    if (IsProgramFolder(real)) {
      p_.Log->ConsoleError("The Brakken! Server that runs keeps its data in the programs' folder " + real);
      p_.Log->ConsoleError("Stop it and start it with a data folder of its own (qoserver --data DIR)");
      continue;
    }
    // The first seed that is not empty stays; an empty one gives way to the seed of a later
    // process on the same folder.
    if (!found.count(real) || found[real].empty()) found[real] = seed;
  }
  if (found.size() > 1) {
    // With several candidates it cannot be told which one answered, so nothing is remembered and
    // the earlier folder stays.
    p_.Log->ConsoleNote("Several Brakken! Servers run on this computer: the data folder to start one with stays " +
                        (s_.QOServerData.empty() ? std::string("unknown") : s_.QOServerData));
    return;
  }
  if (found.empty()) return;
  const std::string& data = found.begin()->first;
  std::string seed = found.begin()->second;
  // A server started without its seed (by KZSTART, or by hand once the host
  // existed) leaves the seed known for its data folder as it was.
  if (seed.empty() && data == s_.QOServerData) seed = s_.QOServerSeed;
  // Without this return, every start would store the same values again and log them as news.
  if (data == s_.QOServerData && seed == s_.QOServerSeed) return;
  s_.QOServerData = data;
  s_.QOServerSeed = seed;
  // s_ is this run's own copy, so the values have to be handed to the view to last beyond the run.
  p_.View->RememberHostServer(data, seed);
  p_.Log->ConsoleNote("Brakken! Server data folder remembered: " + data);
}

bool TStartupRun::HostDataUsable(std::string& data) {
  const std::string& known = s_.QOServerData;
  if (known.empty()) {
    p_.Log->ConsoleError("No data folder is known for the Brakken! Server: KZSTART starts none");
    p_.Log->ConsoleError(
        "Start it yourself (qoserver --data DIR) and run KZSTART again: it remembers the server it finds running");
    return false;
  }
  // From here data is the resolved folder, while the messages show the folder as it was stored,
  // which is the name the operator knows.
  data = RealDir(known);
  if (!data.empty() && IsProgramFolder(data)) {
    p_.Log->ConsoleError("The Brakken! Server's data folder " + known +
                         " is the programs' folder: KZSTART starts none");
    p_.Log->ConsoleError("Start it yourself with a data folder of its own (qoserver --data DIR) and run KZSTART again");
    return false;
  }
  // A disk that is not mounted can leave the folder missing, which makes data empty, or leave a
  // bare mount point without the database. Both must stop here, before a server is started on the
  // wrong place.
  if (data.empty() || !HoldsHost(data)) {
    p_.Log->ConsoleError("The Brakken! Server's data folder " + known + " holds no host (no " + kHostDatabase +
                         "): is its disk mounted?");
    p_.Log->ConsoleError("A new host is made by starting the server yourself with its seed: qoserver --data " + known +
                         " --seed " + (s_.QOServerSeed.empty() ? std::string("FILE") : s_.QOServerSeed));
    return false;
  }
  return true;
}

void TStartupRun::StopStartedServer(const std::string& why) {
  // A server that was found running is never stopped by this run, because server_ is set only
  // after a start in Step2Server.
  if (server_ < 0) return;
  p_.Log->ConsoleError("Stopping the Brakken! Server KZSTART started: " + why);
  if (!p_.Starter->Stop(server_)) p_.Log->ConsoleError("The Brakken! Server KZSTART started did not end");
  // Cleared even when the server did not end, so the id is not used again.
  server_ = -1;
}

bool TStartupRun::Step3Login() {
  int32_t failures = 0;
  uint32_t error = 0;
  while (!p_.Host->Login(error)) {
    if (error == kHostCallTimedOut) {
      HostHangs("the system login");
      StopStartedServer("it did not answer the system login");
      return false;
    }
    if (LoginRefused(error)) {
      p_.Log->ConsoleError("Brakken! System Login refused: " + HostLoginReason(error));
      StopStartedServer("it refused the system login");
      return false;
    }
    int exitCode = 0;
    if (server_ >= 0 && p_.Starter->HasEnded(server_, exitCode)) {
      // The process is gone, so there is nothing left for StopStartedServer to do.
      server_ = -1;
      p_.Log->ConsoleError("The Brakken! Server KZSTART started ended at once (exit code " +
                           std::to_string(exitCode) + "): its messages on standard error say why");
      return false;
    }
    // failures holds the failed tries before this one. With a setting of 0 the first failure
    // passes the test and raises it to 1, and the second ends the run, which makes two logins.
    if (failures > s_.QoServerRetry) {
      p_.Log->ConsoleError("Brakken! System Login failed: " + HostLoginReason(error));
      StopStartedServer("it accepted no login");
      p_.View->Beep();
      p_.View->Beep();
      p_.View->ShowMessage(
          "Timeout: No Brakken! Server Available. Startup Abort!\r\rTry increasing the Brakken! server startup delay "
          "value.");
      return false;
    }
    ++failures;
    p_.Log->ConsoleNote("Brakken! Server Not Ready! Try # " + std::to_string(failures));
    p_.Clock->Pause(1000);
    // Pause only keeps the window painted. This call runs the message loop, so that a cancel
    // pressed meanwhile is set before the test below.
    p_.Clock->Wait(0);
    if (cancel_) {
      p_.Log->ConsoleError("*** QOSERVER STARTUP DELAY ABORTED ****");
      StopStartedServer("the start was cancelled");
      return false;
    }
  }
  // A server that accepted the login is the installation's, whatever follows.
  server_ = -1;
  p_.Log->ConsoleNote("Brakken! System Login OK");
  p_.View->ProgramReady(TStartupBox::QOServer);
  if (s_.QoServerDelay > 0) {
    p_.Log->ConsoleNote("Waiting QOSERVER Startup Delay " + std::to_string(s_.QoServerDelay));
    p_.Clock->Pause(s_.QoServerDelay * 1000);
  }
  return true;
}

bool TStartupRun::StartQOOnline(int64_t& id) {
  if (!HostDirUsable()) return false;
  p_.Log->ConsoleNote("Starting QOONLINE.EXE");
  if (uint32_t rc = StartProgram(HostDir, "QOONLINE.EXE", s_.MinQOONLINE ? kShowMinimized : kShowNormal, id)) {
    StartError(rc, HostDir + "QOONLINE.EXE");
    return false;
  }
  p_.Log->ConsoleNote("QOONLINE Started. Waiting for complete loading.");
  p_.Clock->Pause(1000);
  return true;
}

bool TStartupRun::Step5QOOnline() {
  if (!s_.LoadQOOnline) return true;
  // Stays -1 while the QOONLINE in use was not started by this run. The loop below depends on
  // this: such a program may vanish and be started anew once, but after that id is set and a
  // further end counts as a failure.
  int64_t id = -1;
  const std::string hostWork = WithoutSeparator(HostDir);
  auto running = [&] { return p_.Processes->IsProgramRunning("QOONLINE.EXE", hostWork); };
  if (!running() && !StartQOOnline(id)) return false;
  const std::string failed = "*** QOONLINE FAILED TO LOAD ****";
  const std::string name = "\\\\" + ComputerName + "\\QOONLINE.EXE";
  // First until it runs, then (from the build that lists connections on) until
  // the host server lists its connection. A QOONLINE that was running already
  // and goes away meanwhile (one left from an earlier server ends once that
  // server is gone) is started anew; one started here that ends has failed.
  bool connecting = false;
  for (int waited = 0;; waited += kWaitStepMs) {
    const bool runs = running();
    if (!connecting && runs) {
      // An older host has no connection list to ask, so a running program is all that can be
      // tested: build 418 ends the wait here as a success, 419 goes on to the second phase.
      if (p_.Host->Build() < kConnectionListBuild) {
        p_.Log->ConsoleNote("Update Brakken! for better startup performance");
        break;
      }
      p_.Log->ConsoleNote("Waiting for QOONLINE Initialization");
      connecting = true;
      // The second phase gets the full 120 seconds of its own, however long the program took to
      // appear.
      waited = 0;
    }
    // Fresh on each pass and still 0 in the first phase, so the timeout test below concerns only a
    // question asked in this pass.
    uint32_t error = 0;
    if (connecting && p_.Host->IsProgramConnected(name, error)) break;
    if (error == kHostCallTimedOut) {
      HostHangs("the question whether QOONLINE is connected");
      p_.Log->ConsoleError(failed);
      return false;
    }
    if (cancel_) {
      p_.Log->ConsoleError(failed);
      return false;
    }
    int exitCode = 0;
    if (id >= 0 && p_.Starter->HasEnded(id, exitCode)) {
      p_.Log->ConsoleError("QOONLINE ended (exit code " + std::to_string(exitCode) + ")");
      p_.Log->ConsoleError(failed);
      return false;
    }
    if (id < 0 && !runs) {
      p_.Log->ConsoleNote("QOONLINE is no longer running");
      if (!StartQOOnline(id)) return false;
      // The new process has to be seen running before its connection is asked for, so the loop
      // goes back to its first phase with a new time limit.
      connecting = false;
      waited = 0;
      continue;
    }
    if (waited >= kWaitLimitSecs * 1000) {
      if (connecting)
        WaitRanOut("QOONLINE has not registered with the Brakken! Server",
                   "A QOONLINE left from an earlier server may hold its place: end the QOONLINE that runs from " +
                       hostWork + ", check that the server accepts its system login, and run KZSTART again",
                   failed);
      else
        WaitRanOut("QOONLINE is not running", "Check its messages and run KZSTART again", failed);
      return false;
    }
    p_.Clock->Wait(kWaitStepMs);
  }
  p_.Log->ConsoleNote("QOONLINE OK");
  p_.View->ProgramReady(TStartupBox::QOOnline);
  if (s_.QOOnlineDelay > 0) p_.Clock->Pause(s_.QOOnlineDelay * 1000);
  return true;
}

bool TStartupRun::StepGateway(const std::string& program, const std::string& shortName, bool load, bool minimize,
                              TStartupBox box) {
  if (!load) return true;
  int64_t id = -1;
  const std::string shown = HostDir + program;
  const std::string hostWork = WithoutSeparator(HostDir);
  if (!p_.Processes->IsProgramRunning(program, hostWork)) {
    if (!HostDirUsable()) return false;
    p_.Log->ConsoleNote("Starting " + shown);
    if (uint32_t rc = StartProgram(HostDir, program, minimize ? kShowMinimized : kShowNormal, id)) {
      StartError(rc, shown);
      return false;
    }
    p_.Log->ConsoleNote(shortName + " Started.  Waiting for complete loading");
  }
  int exitCode = 0;
  // For a program found running above, id is -1 and the first test normally returns Ready at once,
  // so it takes the same way to the OK line and the check box as one just started.
  const TWaitResult r =
      WaitFor([&] { return p_.Processes->IsProgramRunning(program, hostWork); }, id, exitCode);
  if (r == TWaitResult::Ended) {
    // It started and ended at once: its exit code stands for the start error.
    StartError(uint32_t(exitCode), shown);
    return false;
  }
  if (r == TWaitResult::Cancelled) return false;
  if (r == TWaitResult::TimedOut) {
    WaitRanOut(shortName + " is not running", "Check its messages and run KZSTART again",
               "*** " + shortName + " FAILED TO LOAD ****");
    return false;
  }
  p_.Log->ConsoleNote(shortName + " OK");
  p_.View->ProgramReady(box);
  return true;
}

bool TStartupRun::StepSuiteProgram(const std::string& shortName, bool load, const std::string& startedText,
                                   TStartupBox box) {
  if (!load) return true;
  const std::string program = shortName + ".EXE";
  int64_t id = -1;
  if (!p_.Processes->IsProgramRunning(program, Root)) {
    p_.Log->ConsoleNote("Starting " + program);
    // With an empty folder the program is found by the suite's own lookup and keeps KZSTART's
    // working directory, whereas the wait below counts it as running only from Root.
    if (uint32_t rc = StartProgram("", program, kShowNormal, id)) {
      StartError(rc, program);
      return false;
    }
    p_.Log->ConsoleNote(startedText);
  }
  int exitCode = 0;
  const TWaitResult r = WaitFor([&] { return p_.Processes->IsProgramRunning(program, Root); }, id, exitCode);
  if (r == TWaitResult::TimedOut) {
    WaitRanOut(shortName + " is not running", "Check " + program + " in the installation's root " + Root +
                                                   " and its log, and run KZSTART again",
               "*** " + shortName + " FAILED TO LOAD ****");
    return false;
  }
  // A cancel and a program that ended both land here and give the same line; the exit code is not
  // shown.
  if (r != TWaitResult::Ready) {
    p_.Log->ConsoleError("*** " + shortName + " FAILED TO LOAD ****");
    return false;
  }
  p_.Log->ConsoleNote(shortName + " OK");
  p_.View->ProgramReady(box);
  return true;
}

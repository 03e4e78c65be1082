/*
 * Ties the mail processors to the window: their virtual hooks pass log text, progress and
 * questions to the data processor and ask it whether the operator wants to stop. External programs
 * run through a TmyExecProc, which gathers the child's output into lines and logs each as it
 * completes; FlushOutput has to follow the run, or a last line without a newline is lost. Bundles
 * of the tosser and archives of the TIC processor share DecompressArchive, which detects the
 * format, builds the argument list, runs it and answers 0 or an error code. The hooks hold the
 * TDataProcessor by reference, so it must outlive them.
 */
#include "dataproc/dprocs.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "common/archlib.h"
#include "common/strlib.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "dataproc/dataproc.h"
#include "engine/scanlib.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace {

// Resolves the name against the current directory and removes "." and ".." by text alone, without
// looking at symbolic links: "in/../a.zip" under /x becomes /x/a.zip. If the system cannot resolve
// it, the name comes back unchanged.
std::string FullPath(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(name, ec);
  return ec ? name : p.lexically_normal().string();
}

// For the log line alone; the child is started from the vector itself. Nothing is quoted, so {"a
// b", "c"} and {"a", "b c"} both read "a b c".
std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

}  // namespace

namespace dataproc {

int32_t ShowMode(const TDataProcessor& dp) { return dp.Menu.ViewArchiver ? kShowCapture : 0; }

}  // namespace dataproc

// ---- external programs ------------------------------------------------------------

void TmyExecProc::WriteLog(const std::string& text) { dp_.LogAndPump(text); }

// A carriage return is dropped and does not end a line: "10%\r20%\n" is logged as "> 10%20%", and
// an empty line as a bare "> ".
void TmyExecProc::OutputChar(char ch) {
  if (ch == '\r') return;
  if (ch == '\n') {
    dp_.LogAndPump("> " + line_);
    line_.clear();
    return;
  }
  line_.push_back(ch);
}

// Call it once the child has ended. Clearing the buffer makes a second call do nothing.
void TmyExecProc::FlushOutput() {
  if (!line_.empty()) dp_.LogAndPump("> " + line_);
  line_.clear();
}

bool TmyExecProc::WaitPoll() { return !dp_.AbortRequested(); }

int32_t ExecCommand(TDataProcessor& dp, const std::string& cmdLine, bool wait, bool useShell) {
  TmyExecProc proc(dp);
  // The TmyExecProc as first argument selects the execlib overload, so this is no recursion.
  const int32_t rc = ExecCommand(proc, cmdLine, wait, useShell, dataproc::ShowMode(dp));
  proc.FlushOutput();
  return rc;
}

int32_t DecompressArchive(TDataProcessor& dp, const std::string& fileName, const std::string& fileSpec, bool show,
                          const std::string& outPath) {
  TmyExecProc proc(dp);
  TArchiverRec rec{};
  // Stays -1 when no archiver is detected, which selects the "Unknown Compression Format" text
  // below.
  int32_t result = -1;
  // Any answer but "found" is an unknown format (no table, unreadable file ...).
  if (DetectArchiver(fileName, rec) == 0) {
    // The archive name must be absolute because the child works in outPath, where a relative name
    // would point elsewhere. An empty fileSpec adds no value to the command; the error log then
    // shows it as "*.*".
    std::vector<TCmdValue> values{{"f", FullPath(fileName), false}};
    if (!fileSpec.empty()) values.push_back({"", fileSpec, true});
    std::vector<std::string> argv;
    result = proc.BuildCommand(rec.DecompressCmd.str(), values, argv);
    if (result == 0) {
      if (show) proc.WriteLog("+ " + JoinArgs(argv));
      proc.WorkDir = outPath.empty() ? "" : DelBackSlash(outPath);
      proc.ChildUmask = kPrivateUmask;  // what comes out holds mail
      result = ExecArgs(proc, argv, true, rec.UseShell != 0, show ? kShowCapture : 0);
      // Flushed before the error lines, so the archiver's last words stand above them in the log.
      proc.FlushOutput();
      // The archiver's own exit code says more than "the run failed".
      if (result == kExecExitFailed && proc.ExitCode > 0) result = proc.ExitCode;
    }
  }
  if (result != 0) {
    if (result == -1)
      proc.WriteLog(" ! Decompress Error (-1) Unknown Compression Format");
    else
      proc.WriteLog(" ! Decompress Error (" + std::to_string(result) + ")");
    proc.WriteLog(" ! File    : " + fileName);
    proc.WriteLog(" ! Spec    : " + (fileSpec.empty() ? std::string("*.*") : fileSpec));
    proc.WriteLog(" ! Outpath : " + outPath);
  }
  return result;
}

// ---- tosser ------------------------------------------------------------------------

TmyTossPacket::TmyTossPacket(TDataProcessor& dp) : TTossFix(dp.SysDir, dp.Cfg), dp_(dp) {}

bool TmyTossPacket::CanContinue() { return !dp_.AbortRequested(); }

void TmyTossPacket::WriteLog(const std::string& text) { dp_.LogAndPump(text); }

void TmyTossPacket::ProgressStart(int32_t, int32_t) { dp_.View().ShowProgress(0); }

void TmyTossPacket::ProgressStep(int32_t position) { dp_.View().ShowProgress(position); }

void TmyTossPacket::ProgressDone(int32_t position) { dp_.View().ShowProgress(position); }

// A node book that is not open counts as "not found". On a miss the record is reset, so the tosser
// never goes on with fields of the node looked up before.
bool TmyTossPacket::FindNode(const std::string& addrText, TNodeBookRec& rec) {
  const bool found = dp_.NodeBook() && dp_.NodeBook()->FindNode(addrText, rec) > 0;
  if (!found) rec = TNodeBookRec{};
  dp_.View().ShowAddress(found ? addrText : addrText + " (UnSecured)");
  return found;
}

bool TmyTossPacket::FindEcho(const std::string& tag, TMailEchoRec& rec) {
  const bool found = dp_.MailEchoes() && dp_.MailEchoes()->FindEcho(tag, rec) > 0;
  // As in FindNode, a miss leaves an empty record and no data of an earlier echo.
  if (!found) rec = TMailEchoRec{};
  return found;
}

void TmyTossPacket::ShowBundle(const std::string& fileName) {
  WriteLog("# Processing Bundle: " + fileName);
  dp_.View().ShowBundle(FileNameOf(fileName));
  // No packet of the new bundle is being read yet, so the previous bundle's packet name is taken
  // off the panel.
  dp_.View().ShowPacket("");
}

void TmyTossPacket::ShowPacket(const std::string& fileName) {
  // Quiet silences the log line; the panel still follows each packet.
  if (!Quiet) WriteLog("- Processing Packet: " + fileName);
  dp_.View().ShowPacket(FileNameOf(fileName));
}

int32_t TmyTossPacket::DecompressBundle(const std::string& fileName, const std::string& param,
                                        const std::string& targetDir) {
  // Cleared first, so that an error left by an earlier call is not taken for one of this
  // decompression.
  plat::SetLastError(0);
  WriteLog("- Decompressing " + fileName);
  return DecompressArchive(dp_, fileName, param, dp_.Menu.ViewArchiver, targetDir);
}

// ---- scanners ---------------------------------------------------------------------

bool TmyEchoScanner::CanContinue() {
  if (!dp_.AbortRequested()) return true;
  WriteLog("! Echo Scanner Abort");
  return false;
}

void TmyEchoScanner::WriteLog(const std::string& text) { dp_.LogAndPump(text); }

bool TmyEchoScanner::AskContinue(const std::string& text) {
  dp_.View().Beep();
  WriteLog(text);
  return dp_.View().AskWarningYesNo(text + "\r\n\r\nDo you wish to continue?");
}

// The command line given here is just logged. What runs is put together by CompressPacketToBundle
// from the scanner's Archiver and its current bundle and packet paths, so these must be set before
// the call.
bool TmyEchoScanner::RunPackCommand(const std::string& cmdLine) {
  WriteLog(cmdLine);
  TmyExecProc proc(dp_);
  const int32_t rc = CompressPacketToBundle(proc, Archiver, curBundlePath_, curPacketPath_, dp_.Menu.ViewArchiver);
  proc.FlushOutput();
  if (rc != 0) WriteLog(" ! Compression Error (" + std::to_string(rc) + ")");
  return rc == 0;
}

bool TmyNetScanner::CanContinue() { return !dp_.AbortRequested(); }

void TmyNetScanner::WriteLog(const std::string& text) { dp_.LogAndPump(text); }

// ---- TIC processor ---------------------------------------------------------------------

bool TmyTicProcessor::CanContinue() { return !dp_.AbortRequested(); }

void TmyTicProcessor::WriteLog(const std::string& text) { dp_.LogAndPump(text); }

int32_t TmyTicProcessor::DecompressFile(const std::string& fileName, const std::string& fileSpec,
                                        const std::string& outPath) {
  plat::SetLastError(0);
  return DecompressArchive(dp_, fileName, fileSpec, dp_.Menu.ViewArchiver, outPath);
}

int32_t TmyTicProcessor::ScanReceivedFile(const std::string& ticPath) {
  if (Tic.Hatch) return 0;
  // A scanner in the program's own directory wins over one in the tool directory.
  std::string scanner = FindFileScanner(plat::ProgramDir());
  if (scanner.empty() && !ToolDir().empty()) scanner = FindFileScanner(ToolDir());
  if (scanner.empty()) return 0;
  WriteLog("- File Scan: " + FileNameOf(scanner));
  // The processor holds the received file's full path once it found the file.
  std::string received = Tic.File.str();
  // A name without a slash is taken to lie beside its TIC: for /in/a.tic and X.ZIP the scanner
  // gets /in/X.ZIP.
  if (received.find('/') == std::string::npos) received = AddBackSlash(FilePathOf(ticPath)) + received;
  const std::string entry = FileNameOf(received);
  // Area and file name are handed to the scanner as arguments, so a value that is not a bare name
  // refuses the file before anything is started.
  if (!IsBareName(Tic.Area.str()) || !IsBareName(entry)) {
    WriteLog("! FAILED FILE SCAN");
    return 1;
  }
  TmyExecProc proc(dp_);
  const int32_t rc = RunFileScanner(proc, scanner, Task, Tic.Area.str(), received, entry, dp_.Menu.ViewArchiver);
  proc.FlushOutput();
  if (rc != 0) {
    WriteLog("! Error calling File Scanner");
    return 0;
  }
  // The scanner signals a bad file by removing it.
  if (::access(received.c_str(), F_OK) != 0) {
    WriteLog("! FAILED FILE SCAN");
    return 1;
  }
  return 0;
}

// ---- the others -------------------------------------------------------------------------

namespace dataproc {

bool TGuiNetworkUpdate::CanContinue() { return !dp_.AbortRequested(); }

void TGuiNetworkUpdate::WriteLog(const std::string& text) { dp_.LogAndPump(text); }

}  // namespace dataproc

// Uses LogLine instead of LogAndPump and overrides no CanContinue, so the abort item is not polled
// from this class.
void TmyNetRouter::WriteLog(const std::string& text) { dp_.LogLine(text); }

void TmyQueScanner::WriteLog(const std::string& text) { dp_.LogLine(text); }

// The semaphore commands: one pass over the semaphore directory per tick of the
// semaphore timer, each "$NAME.task" file handled by its command name.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/ftnaddr.h"
#include "common/semalib.h"
#include "common/strlib.h"
#include "dataproc/dataproc.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The regular files of Dir whose names begin with "$", in the byte order of
// their upper-cased names, so that every pass takes them in the same order.
std::vector<std::string> SemaphoreFiles(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> found;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] != '$') continue;
    struct stat st {};
    // Links are not followed: only the directory's own regular files count.
    if (::lstat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.emplace_back(Upper(name), name);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

// Cuts the first blank-separated word off Line.
std::string CutWord(std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) {
    line.clear();
    return {};
  }
  size_t j = line.find_first_of(" \t", i);
  std::string word = line.substr(i, j == std::string::npos ? std::string::npos : j - i);
  line = j == std::string::npos ? std::string() : line.substr(j);
  return word;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace

void TDataProcessor::SemaphoreTimerTimer() {
  SemaphoreTimer->SetEnabled(false);
  const bool in = InboundTimer->Enabled();
  const bool out = OutboundTimer->Enabled();
  CheckNodelistUpdate();
  SemaphoreCommand();
  SemaphoreTimer->SetEnabled(true);
  InboundTimer->SetEnabled(in);
  OutboundTimer->SetEnabled(out);
}

void TDataProcessor::LogSemaphore(const std::string& fileName) {
  WriteLogSeparator();
  LogLine("FILE SEMAPHORE: " + fileName);
}

void TDataProcessor::DeleteSemaphore(const std::string& fileName) { ::unlink(fileName.c_str()); }

void TDataProcessor::SetHoldState() {
  HoldActive = Menu.Hold;
  LogLine(HoldActive ? "! Semaphore Processing Disabled" : "! Semaphore Processing Enabled");
  view_.ShowHold(HoldActive ? "SEMAPHORE PROCESSING DISABLED" : "");
  view_.ShowHoldChecked(HoldActive);
}

void TDataProcessor::miHoldSemaProcessingClick() {
  if (!HoldFileName.empty() && ::access(HoldFileName.c_str(), F_OK) == 0) {
    if (!view_.AskYesNo("Delete $HOLD Semaphore?")) {
      view_.ShowHoldChecked(Menu.Hold);
      return;
    }
    DeleteSemaphore(HoldFileName);
    HoldFileName.clear();
  }
  Menu.Hold = !Menu.Hold;
  SetHoldState();
}

void TDataProcessor::SemaphoreCommand() {
  if (HoldActive) return;
  SemaPassActive = true;
  bool scanDone = false;
  bool endPass = false;
  for (const std::string& name : SemaphoreFiles(SemaphorePath)) {
    const std::string full = SemaphorePath + name;
    const std::string upper = Upper(name);
    const size_t dot = upper.find('.');
    const std::string cmd = upper == "$EXIT.ALL"       ? upper
                            : dot == std::string::npos ? std::string()
                                                       : upper.substr(0, dot);
    RunSemaphore(full, cmd, scanDone, endPass);
    if (endPass) break;
  }
  // A netmail run skipped for a busy queue runs once the queue is free.
  if (!endPass && NetRunOwed && ActiveProcess.empty() && !NetQueueBusy()) {
    WriteLogSeparator();
    LogLine("+ Netmail queue free again: the netmail run that waited starts");
    MemTraceBegin();
    NetmailRun();
    MemTraceEnd("Net Scan");
  }
  FlushLogFile();
  SemaPassActive = false;
  CheckPendingAnswers();
}

void TDataProcessor::RunSemaphore(const std::string& full, const std::string& cmd, bool& scanDone, bool& endPass) {
  // A command whose run cannot start now waits in its file for a later pass.
  auto busy = [&] { return !ActiveProcess.empty(); };
  // A handled semaphore is deleted before its run, not after: one dropped
  // again while the run works announces new work, which the next pass takes.
  auto claim = [&] { DeleteSemaphore(full); };
  auto traced = [&](const char* traceName, auto fn) {
    MemTraceBegin();
    fn();
    MemTraceEnd(traceName);
  };

  if (cmd == "$TIME") {
    LogSemaphore(full);
    claim();
  } else if (cmd == "$HOLD") {
    LogSemaphore(full);
    endPass = true;
    HoldFileName = full;
    if (!HoldActive) {
      Menu.Hold = true;
      SetHoldState();
    }
  } else if (cmd == "$EXIT.ALL") {
    LogSemaphore(full);
    endPass = true;
    LogLine("Semaphore Triggered Shutdown");
    CloseConfirmed = true;
    view_.CloseWindow();
  } else if (cmd == "$TRIMLOG") {
    LogSemaphore(full);
    TrimLog(full);
  } else if (cmd == "$ANOTIFY") {
    if (busy()) return;
    LogSemaphore(full);
    claim();
    traced("AreaFix Notify", [&] { MailEchoNotifyRun(); });
  } else if (cmd == "$FNOTIFY") {
    if (busy()) return;
    LogSemaphore(full);
    claim();
    traced("FileFix Notify", [&] { FileEchoNotifyRun(); });
  } else if (cmd == "$POSTMSG") {
    if (busy()) return;
    LogSemaphore(full);
    claim();
    traced("POST MSG", [&] {
      if (AnnounceRun()) {
        EchoScanRun();
        scanDone = true;
      }
    });
  } else if (cmd == "$TIC") {
    if (busy()) return;
    LogSemaphore(full);
    claim();
    traced("TIC Processor", [&] { TicRun(); });
  } else if (cmd == "$TOSS" || cmd == "$TOSSEMP") {
    if (busy()) return;
    LogSemaphore(full);
    const bool pkt = cmd == "$TOSS";
    claim();
    traced("Passthru", [&] {
      if (TossRun(pkt, !pkt)) PassThruRun();
    });
  } else if (cmd == "$NET") {
    if (busy()) return;
    FlushLogFile();
    LogSemaphore(full);
    claim();
    traced("Net Scan", [&] { NetmailRun(); });
  } else if (cmd == "$SCAN") {
    if (scanDone) return claim();
    if (busy()) return;
    LogSemaphore(full);
    claim();
    traced("Echo Scan", [&] { EchoScanRun(); });
  } else if (cmd == "$RESCAN") {
    if (busy()) return;
    LogSemaphore(full);
    if (!Rescan(full)) endPass = true;
  } else if (cmd == "$NEWDIFF") {
    LogSemaphore(full);
    claim();
    traced("New Diff", [&] {
      LogLine("* Nodelist Update/Compiler Started");
      const int32_t rc = LaunchNodelistUpdate();
      if (rc != 0) LogLine("! Error (" + std::to_string(rc) + ") starting KZNLIST /AUTO");
    });
  } else if (cmd == "$NEWNANO") {
    if (busy()) return;
    LogSemaphore(full);
    claim();
    traced("New NANO", [&] { NetworkUpdateRun(); });
  }
  // Any other name is left alone.
}

bool TDataProcessor::TrimLog(const std::string& full) {
  std::string days = "4";
  {
    std::ifstream f(full, std::ios::binary);
    std::string line;
    if (f && std::getline(f, line)) days = Trim(line.substr(0, 255));
  }
  DeleteSemaphore(full);
  if (log_.CloseLogFile() != 0) {
    ConsoleLine("! Error with closing log!");
    return false;
  }
  char* end = nullptr;
  long n = std::strtol(days.c_str(), &end, 10);
  if (days.empty() || *end != '\0' || n <= 0 || n > 65535) n = 4;
  const int32_t rc = TrimLogFile(log_.Path(), static_cast<int32_t>(n), 0);
  if (log_.OpenLogFile() == 0) log_.WriteBanner();
  if (rc != 0) LogLine("! Error (" + std::to_string(rc) + ") trimming " + log_.Path());
  return true;
}

bool TDataProcessor::Rescan(const std::string& full) {
  // Claimed under a name the pass does not reach, so that requests the
  // tosser appends meanwhile start a new file. A claimed file a crash left
  // behind is still a rescan file and is taken by a later pass.
  const std::string claimed = full + "~";
  if (::rename(full.c_str(), claimed.c_str()) != 0) {
    LogLine("! I/O ERROR (" + std::to_string(errno) + ") " + full);
    DeleteSemaphore(full);
    return false;
  }
  struct Done {
    TDataProcessor& dp;
    const std::string& path;
    ~Done() { dp.DeleteSemaphore(path); }
  } done{*this, claimed};
  std::ifstream f(claimed, std::ios::binary);
  if (!f) {
    LogLine("! I/O ERROR (" + std::to_string(errno) + ") " + full);
    return false;
  }
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = line.substr(0, 255);
    if (Trim(line).empty()) continue;
    RescanEchoes = CutWord(line).substr(0, 80);
    RescanNodes = CutWord(line).substr(0, 80);
    RescanAmount = Trim(line).substr(0, 80);
    if (RescanAmount.empty()) RescanAmount = "*";
    if (!RescanNodes.empty() && IsValidAddr(RescanNodes)) {
      EchoScanRun();
    } else {
      LogLine("! Invalid rescan address " + RescanNodes);
      // Nothing of a refused request may turn the next ordinary scan into a rescan.
      RescanEchoes.clear();
      RescanNodes.clear();
      RescanAmount = "-1";
    }
  }
  if (f.bad()) {
    LogLine("! I/O ERROR (" + std::to_string(errno) + ") " + full);
    return false;
  }
  return true;
}

#include "console/kzmail/mailprocs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "console/kzmail/maillog.h"
#include "console/kzmail/mailrun.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "platform/clock.h"

void TmyProcess::WriteLog(const std::string& text) { MailConsoleLog(text); }

void TmyProcess::WriteTrace(const std::string&) {}

void TmyProcess::OutputChar(char ch) {
  std::fputc(static_cast<unsigned char>(ch), stdout);
  std::fflush(stdout);
}

bool TmyProcess::WaitPoll() {
  plat::SleepMs(75);
  return true;
}

TmyTossPacket::TmyTossPacket(TMailRun& run) : TTossFix(run.SysDir, run.Cfg), run_(run) {}

void TmyTossPacket::WriteLog(const std::string& text) { MailConsoleLog(text); }

bool TmyTossPacket::FindNode(const std::string& addrText, TNodeBookRec& rec) {
  return run_.NodeBook->FindNode(addrText, rec) > 0;
}

bool TmyTossPacket::TFileMark::operator==(const TFileMark& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

bool TmyTossPacket::EchoBaseMark(TFileMark (&mark)[2], bool& aged) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  aged = true;
  const char* const names[2] = {"KZMECHO.DAT", "KZMECHO.IX"};
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  for (int i = 0; i < 2; ++i) {
    struct stat st;
    if (::stat((run_.SysDir + names[i]).c_str(), &st) != 0) return false;
    mark[i] = TFileMark{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    // A change within the file system's clock tick of the last one may leave
    // the times as they were: a file is trusted by its mark only once that
    // tick has passed. Times with a fraction of a second tick at most every
    // few milliseconds (the kernel's coarse clock); whole seconds every second.
    const bool fine = st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0;
    const int64_t last = std::max(ns(st.st_mtim), ns(st.st_ctim));
    aged = aged && (fine ? ns(now) - last > 50000000 : std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + 1 < now.tv_sec);
  }
  return true;
}

void TmyTossPacket::CheckEchoBase() {
  using namespace std::chrono;
  const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  if (echoCheckedMs_ != INT64_MIN && now - echoCheckedMs_ < kEchoRecheckMs) return;
  echoCheckedMs_ = now;
  TFileMark mark[2];
  bool aged = false;
  const bool marked = EchoBaseMark(mark, aged);
  if (!marked || !(mark[0] == echoMark_[0]) || !(mark[1] == echoMark_[1])) {
    echoCache_.clear();
    echoMark_[0] = mark[0];
    echoMark_[1] = mark[1];
  }
  echoKeep_ = marked && aged;
  // Files too young to be trusted are looked at again at the next lookup.
  if (!echoKeep_) echoCheckedMs_ = INT64_MIN;
}

bool TmyTossPacket::FindEcho(const std::string& tag, TMailEchoRec& rec) {
  CheckEchoBase();
  if (echoKeep_) {
    if (auto it = echoCache_.find(tag); it != echoCache_.end()) {
      rec = it->second.second;
      return it->second.first;
    }
  }
  const bool found = run_.EchoBase->FindEcho(tag, rec) > 0;
  if (echoKeep_) echoCache_[tag] = {found, rec};
  return found;
}

int32_t TmyTossPacket::ProcessFixRequest() {
  const int32_t r = TTossFix::ProcessFixRequest();
  echoCheckedMs_ = INT64_MIN;
  return r;
}

void TmyTossPacket::HoldLogLines() { HoldMailLines(); }

void TmyTossPacket::ReleaseLogLines() { ReleaseMailLines(); }

int32_t TmyTossPacket::DecompressBundle(const std::string& fileName, const std::string& param,
                                        const std::string& targetDir) {
  WriteLog("- Decompressing " + fileName);
  return UnpackArchive(fileName, param, targetDir, run_.Opt.WindowMode);
}

void TmyEchoScanner::WriteLog(const std::string& text) { MailConsoleLog(text); }

void TmyEchoScanner::WriteError(const std::string& text) {
  SetErrorFlag();
  MailConsoleLog(text);
  WriteErrorLog(text);
}

bool TmyEchoScanner::RunPackCommand(const std::string& cmdLine) {
  WriteLog(cmdLine);
  // Through kzmail's own runner: its trace lines are dropped, and with /SR the
  // archiver's output shows on the console.
  TmyProcess proc;
  return CompressPacketToBundle(proc, Archiver, curBundlePath_, curPacketPath_, windowMode_ != 0) == 0;
}

void TmyQueScanner::WriteLog(const std::string& text) { MailConsoleLog(text); }

int32_t UnpackArchive(const std::string& fileName, const std::string& params, const std::string& dir,
                      int32_t windowMode) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(fileName, ec);
  const std::string archive = ec ? fileName : full.lexically_normal().string();
  TmyProcess proc;
  try {
    return DecompressArchive(proc, archive, params, false, dir, windowMode);
  } catch (const std::exception& e) {
    MailConsoleLog(std::string("DEBUG: UNCOMPRESSION EXCEPTION (") + e.what() + ")");
    // A failed run, not an unknown format: the bundle stays for the next run.
    return kExecExitFailed;
  }
}

std::string MailBanner(const std::string& prefix, const std::string& title) {
  std::string text = prefix + title;
  if (text.size() < 50) text.append(50 - text.size(), '-');
  return text;
}

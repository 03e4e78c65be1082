#include "console/kzmail/mailprocs.h"

#include <cstdio>
#include <exception>
#include <filesystem>

#include "console/kzmail/maillog.h"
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

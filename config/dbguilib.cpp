/*
 * Formats database engine errors and sends them to one process-wide hook, or to standard output
 * when none is set. A mutex guards the hook, so one thread may set it while another reports.
 */
#include "config/dbguilib.h"

#include <cstdio>
#include <mutex>

#include "common/isam/btferror.h"

namespace {

std::mutex g_mu;
TIsamErrorDisplay g_display;

}  // namespace

void SetIsamErrorDisplay(TIsamErrorDisplay display) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_display = std::move(display);
}

std::string IsamErrorLine(int32_t error) { return "Isam Error (" + std::to_string(error) + ") " + IsamErrorText(error); }

std::string IsamErrorBoxText(const std::string& context, int32_t error) {
  const std::string line = IsamErrorLine(error);
  return context.empty() ? line : line + "\r" + context;
}

bool ShowIsamError(const std::string& context, int32_t error) {
  TIsamErrorDisplay display;
  {
    // Copied under the lock but called after its release, so a hook may itself report an error or
    // replace the hook without a deadlock.
    std::lock_guard<std::mutex> lk(g_mu);
    display = g_display;
  }
  if (display) {
    display(IsamErrorBoxText(context, error));
  } else {
    std::printf("%s\n", IsamErrorLine(error).c_str());
    if (!context.empty()) std::printf("%s\n", context.c_str());
    std::fflush(stdout);
  }
  return true;
}

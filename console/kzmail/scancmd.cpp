// kzmail SCAN and PASSTHRU. The echo scanner they drive is not part of this
// build yet: each says so and fails.
#include <string>

#include "console/kzmail/maillog.h"
#include "console/kzmail/mailrun.h"

namespace {

bool NotBuilt(const char* command) {
  MailConsoleLog(std::string("! ") + command + " is not part of this build yet");
  return false;
}

}  // namespace

bool RunScan(TMailRun&) { return NotBuilt("SCAN"); }
bool RunPassthru(TMailRun&) { return NotBuilt("PASSTHRU"); }

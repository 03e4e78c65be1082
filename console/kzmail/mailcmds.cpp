// The three commands of kzmail. The engine objects they drive land one by one;
// a command whose engine is not part of this build says so and fails.
#include <string>

#include "console/kzmail/maillog.h"
#include "console/kzmail/mailrun.h"

namespace {

bool NotBuilt(const char* command) {
  MailConsoleLog(std::string("! ") + command + " is not part of this build yet");
  return false;
}

}  // namespace

bool RunToss(TMailRun&) { return NotBuilt("TOSS"); }
bool RunScan(TMailRun&) { return NotBuilt("SCAN"); }
bool RunPassthru(TMailRun&) { return NotBuilt("PASSTHRU"); }

// modemchat: drives a modem on a serial device or pty through the port layer
// with a small script, printing each step, and saves the port trace.
//   modemchat DEVICE TRACEFILE STEP...
// Steps: send:TEXT (a modem command; "|" is CR, "~" pauses), expect:TEXT (waits
// up to 10 s), result (waits for the dial or answer result), nocarrier (waits
// up to 10 s for carrier loss).
#include <cstdio>
#include <cstring>
#include <string>

#include "common/apmisc.h"
#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "mailer/modemlib.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts("usage: modemchat DEVICE TRACEFILE STEP...\n"
              "steps: send:TEXT  expect:TEXT  result  nocarrier");
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "modemchat: usage: modemchat DEVICE TRACEFILE STEP... (see --help)\n");
    return 2;
  }
  InstallTermiosPortDriver();
  TModemLine line;
  line.Modem.ConnectWaitSecs = 10;
  line.StatusMsg = [](int32_t, uint32_t, const std::string& t) { std::printf("  [line] %s\n", t.c_str()); };
  uint16_t st = OpenComPort(line.Port, argv[1], 38400, 4096, 2048, 10);
  if (st != 0) {
    std::fprintf(stderr, "modemchat: Open Port %s Error (%u) %s\n", argv[1], st, ApStatusText(st).c_str());
    return 1;
  }
  InitPortTrace(line.Port, 4000);
  int rc = 0;
  for (int i = 3; i < argc && rc == 0; ++i) {
    std::string step = argv[i];
    if (step.rfind("send:", 0) == 0) {
      std::string out;
      ModemCmdText(step.substr(5), out);
      std::printf("send     %s\n", step.substr(5).c_str());
      if (!SendModemString(line.Port, step.substr(5))) rc = 1;
    } else if (step.rfind("expect:", 0) == 0) {
      bool ok = WaitForPortString(line.Port, step.substr(7), 10, false);
      std::printf("expect   %s: %s\n", step.substr(7).c_str(), ok ? "seen" : "not seen");
      if (!ok) rc = 1;
    } else if (step == "result") {
      bool ok = WaitModemResult(line);
      std::printf("result   %s (ModemResult %u, \"%s\")\n", ok ? "matched" : "none", line.ModemResult,
                  line.ConnectText.c_str());
      if (!ok) rc = 1;
    } else if (step == "nocarrier") {
      bool lost = false;
      for (int k = 0; k < 1000 && !lost; ++k) {
        lost = !PortCarrier(line.Port);
        if (!lost) plat::SleepMs(10);
      }
      std::printf("carrier  %s\n", lost ? "lost" : "still present");
      if (!lost) rc = 1;
    } else {
      std::fprintf(stderr, "modemchat: unknown step \"%s\"\n", step.c_str());
      rc = 2;
    }
  }
  SavePortTrace(line.Port, argv[2]);
  if (line.Port->Status != 0)
    std::fprintf(stderr, "modemchat: trace %s: %s\n", argv[2], ApStatusText(line.Port->Status).c_str());
  ClosePort(line.Port);
  return rc;
}

// xfer: runs the transfer driver on a serial device or pty, the way a session
// does, and prints the line window's lines.
//   xfer recv DEVICE DIR          ZModem receive; DIR gets in/, work/, echo/, tic/
//                                 and the transfer logs
//   xfer send DEVICE FILE...      ZModem send of a file list
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "mailer/xferfunc.h"

namespace {

struct PrintSink : TTransferSink {
  void LogLine(int32_t, uint32_t, const std::string& text) override { std::printf("%s\n", text.c_str()); }
  void ErrorLine(const std::string& text) override { std::printf("! %s\n", text.c_str()); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts("usage: xfer recv DEVICE DIR\n       xfer send DEVICE FILE...\n"
              "ZModem (ZedZap) through the transfer driver; prints the line window's lines.");
    return 0;
  }
  if (argc < 4 || (std::strcmp(argv[1], "recv") != 0 && std::strcmp(argv[1], "send") != 0)) {
    std::fprintf(stderr, "xfer: usage: xfer recv DEVICE DIR | xfer send DEVICE FILE... (see --help)\n");
    return 2;
  }
  InstallTermiosPortDriver();
  TTransferLine line;
  PrintSink sink;
  line.Sink = &sink;
  line.HostNode = 1;
  line.RemoteAddrText = "2:280/464";
  line.XferLogFlag = 1;
  line.ZedZapEnabled = line.RemoteZedZap = true;
  line.ConnectRate = 115200;
  if (OpenComPort(line.Port, argv[2], 115200, 16414, 16414, 0) != 0) {
    std::fprintf(stderr, "xfer: cannot open %s\n", argv[2]);
    return 1;
  }
  bool ok;
  if (std::strcmp(argv[1], "recv") == 0) {
    const std::string dir = argv[3];
    for (const char* d : {"in", "work", "echo", "tic"}) ::mkdir((dir + "/" + d).c_str(), 0755);
    line.InboundPath = dir + "/in";
    line.WorkPath = dir + "/work";
    line.EchoInPath = dir + "/echo";
    line.TicsInPath = dir + "/tic";
    line.LogDir = dir;
    ok = ReceiveFiles(line);
  } else {
    TStrList* list = NewStrList();
    for (int i = 3; i < argc; ++i) StrListAdd(StrNewCopy(argv[i]), list, nullptr, nullptr, 0);
    ok = SendFiles(line, list, "");
    WriteTransferLog(line, line.XferLogFlag, line.HostNode, 1, list, line.RemoteAddrText);
    DisposeStrList(list);
  }
  ClosePort(line.Port);
  return ok ? 0 : 1;
}

// sesspack: a mailer line that packs its session's netmail and is then killed
// with SIGKILL before its after-send pass, as a line dies mid-session.
//   sesspack SYSDIR CFGFILE REMOTELIST   CFGFILE: the line's configuration record
//                                        as raw bytes
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "mailer/linerec.h"
#include "mailer/sessout.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::puts("usage: sesspack SYSDIR CFGFILE REMOTELIST\n"
              "Packs the netmail of line 1 (host node 5) for the remote, prints the count and\n"
              "kills itself with SIGKILL before the after-send pass.");
    return argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) ? 0 : 2;
  }
  std::ifstream f(argv[2], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  TNodeRec& line = LineRec(1);
  if (bytes.size() != sizeof line.Cfg || !SetSystemDir(argv[1])) {
    std::fprintf(stderr, "sesspack: no configuration record in %s or bad system directory\n", argv[2]);
    return 2;
  }
  std::memcpy(&line.Cfg, bytes.data(), sizeof line.Cfg);
  line.LineNo = 1;
  line.HostNode = 5;
  line.RemoteAddrList = argv[3];
  line.OwnAkaList = AddrToStr(line.Cfg.MainAddr.address);
  line.OwnAddress = line.Cfg.MainAddr;
  line.RemoteHexName = "00010001";
  line.SessionPassword = "pw";
  TStrList* list = nullptr;
  int32_t attaches = 0;
  const int32_t packed = PackSessionNetmail(list, line, attaches);
  std::printf("%d\n", packed);
  std::fflush(stdout);
  raise(SIGKILL);
  return 3;
}

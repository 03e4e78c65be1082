#include "fuzz/zmodem_zfile/zmodem_zfile_fuzz.h"
#include "fuzz/fuzz_args.h"
#include "fuzz/fuzz_entry.h"

#include "fuzz/served_env.h"
#include "mailer/apabspcl.h"
#include "mailer/apzmodem.h"
#include "mailer/transfer.h"

bool ZmodemZfileCheck(const uint8_t* data, size_t size, std::string& why) {
  const kzfuzz::ServedEnv& env = kzfuzz::ServedEnv::Get();
  std::string name;
  uint64_t fileSize = 0;
  int64_t mtime = 0;
  ZParseFileInfo(data, size, name, fileSize, mtime);
  TTransferLine line;
  line.InboundPath = env.in;
  line.WorkPath = env.work;
  line.EchoInPath = env.echo;
  line.TicsInPath = env.tics;
  bool refused = false;
  // The receiver's own rule: a bare name in the receive directory, then the
  // directory its kind goes to.
  const std::string path = ZReceivePath(env.in, name, false, refused);
  if (!refused) {
    const std::string dir = RouteDirectory(line, path);
    const std::string final = dir.empty() ? path : JoinPath(dir, NamePart(path));
    if (!env.InInbound(final)) {
      why = "\"" + name + "\" is received as " + final;
      return false;
    }
  }
  // Keeping the sender's path stays below the inbound, part by part.
  const std::string kept = ZReceivePath(env.in, name, true, refused);
  if (!refused) {
    const std::string below = kept.substr(0, env.in.size()) == env.in ? kept.substr(env.in.size()) : std::string();
    const std::string wrapped = "/" + below + "/";
    if (below.empty() || below[0] == '/' || wrapped.find("/../") != std::string::npos ||
        wrapped.find("/./") != std::string::npos || wrapped.find("//") != std::string::npos) {
      why = "\"" + name + "\" with its path is received as " + kept;
      return false;
    }
  }
  return true;
}

KZ_FUZZ_ENTRY(ZmodemZfileCheck)
// The check makes another folder the current directory.
KZ_FUZZ_ABSOLUTE_PATHS()

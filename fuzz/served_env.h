// A small installation for the request and receive fuzz targets, made once a
// process: a served directory PUB/ (short, long, blank and hidden names) with
// a request directory entry and a magic name for it, a PRIVATE/ directory
// beside it that nothing may serve, a link in PUB/ that points there, the
// work directory and the inbound directories. Checks compare paths with these.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "mailer/freqlib.h"
#include "tests/support/kztest.h"

namespace kzfuzz {

class ServedEnv {
 public:
  static ServedEnv& Get() {
    static ServedEnv env;
    return env;
  }

  std::string root, pub, priv, sys, work, in, echo, tics;

  // True when Path is a file directly in PUB/ with a visible name.
  bool Served(const std::string& path) const {
    if (path.rfind(pub, 0) != 0) return false;
    const std::string name = path.substr(pub.size());
    return !name.empty() && name.find('/') == std::string::npos && name[0] != '.';
  }
  // True when Path is a file directly in one of the directories a received
  // file may go to.
  bool InInbound(const std::string& path) const {
    for (const std::string* d : {&in, &work, &echo, &tics}) {
      if (path.rfind(*d, 0) != 0) continue;
      const std::string name = path.substr(d->size());
      if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") return true;
    }
    return false;
  }

 private:
  ServedEnv() {
    root = work_.path() + "/";
    pub = root + "PUB/";
    priv = root + "PRIVATE/";
    sys = root + "SYSTEM/";
    work = root + "WORK/";
    in = root + "IN/";
    echo = root + "ECHO/";
    tics = root + "TICS/";
    for (const std::string* d : {&pub, &priv, &sys, &work, &in, &echo, &tics}) std::filesystem::create_directories(*d);
    for (const char* n : {"GOOD.ZIP", "NODELIST.Z12", "NODELIST.ZIP", "FILES.TXT", "NODELIST-ARCHIVE.ZIP",
                          "A FILE.TXT", ".HIDDEN.ZIP"})
      Write(pub + n, n);
    for (const char* n : {"KZW1.LOG", "SECRET.ZIP", "PASSWD"}) Write(priv + n, n);
    std::filesystem::create_symlink(priv + "SECRET.ZIP", pub + "LINK.ZIP");
    SetSystemDir(sys);
    TFreqDirRec dir{};
    dir.FileSpec.assign(pub + "*.*");
    dir.FileArea = kFreqUseFileSpec;
    Write(sys + kFreqDirFile, std::string(reinterpret_cast<const char*>(&dir), sizeof dir));
    TMagicRec magic{};
    magic.MagicName.assign("NL");
    magic.FileSpec.assign(pub + "NODELIST.*");
    magic.NewestOnly = 1;
    Write(sys + kMagicFile, std::string(reinterpret_cast<const char*>(&magic), sizeof magic));
    Write(sys + kFreqTemplateFile, "%result\r\n");
    // The current directory is PRIVATE/, as a mailer's root holds its logs:
    // a search that ran there would answer with them.
    std::filesystem::current_path(priv);
  }
  // Made before the constructor runs; removed when the process ends.
  kztest::TempDir work_{"kzfuzz"};
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
};

// A line of the installation: requests allowed, wildcards on, no limits.
inline void PrepareRequestLine(TSessionLine& line) {
  const ServedEnv& env = ServedEnv::Get();
  line.Cfg.WorkPath.assign(env.work);
  line.Cfg.AllowFileRequests = 1;
  line.Cfg.SearchMultiplePaths = 1;
  line.Cfg.AllowWildcardRequests = 1;
  line.ConnectRate = 33600;
  line.HostNode = 1;
  line.RemoteAddrText = "2:240/5";
  line.RemoteAddr = StrToAddr("2:240/5");
  line.FreqAllowed = true;
}

}  // namespace kzfuzz

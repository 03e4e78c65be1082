// Runs the optional library bindings once with a given library directory and
// prints what each wrapper answered, one "name=value" line each. The caller-id
// binding is made once per process, so every library set needs a process of its own.
//   bindings LIBDIR [--hold-fax]
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cfglib.h"
#include "common/kzcidapi.h"
#include "common/kzdlglib.h"
#include "common/kzfaxapi.h"
#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/lasterror.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: bindings LIBDIR [--hold-fax]\n");
    return argc < 2 ? 2 : 0;
  }
  SetLibraryDir(argv[1]);
  SetSystemDir("/srv/kz/SYSTEM/");
  bool holdFax = argc > 2 && std::strcmp(argv[2], "--hold-fax") == 0;
  plat::DynLib fax;
  if (holdFax) {
    // The process holds the fax library before the binding looks for it.
    if (fax.Open("kzfax", {"", argv[1]}) != 0) {
      std::printf("hold-fax failed: %s\n", fax.ErrorText().c_str());
      return 1;
    }
  }

  std::printf("file=%s\n", DlgLibFileName().c_str());
  std::printf("splash=%d\n", SplashAvailable());
  std::printf("loaded-after-splash=%d\n", DlgLibLoaded());
  std::printf("create=%d\n", CreateSplash());
  std::printf("action=%d\n", ActionSplash("Loading nodelist"));
  std::printf("display=%d\n", DisplaySplash(false, "Ready"));
  std::printf("remove=%d\n", RemoveSplash());
  EndSplash();
  std::printf("loaded-after-end=%d\n", DlgLibLoaded());
  TAboutData about{};
  about.Product = "untouched";
  bool inited = InitAboutData(about);
  std::printf("init-about=%d product=%s help=%d\n", inited, about.Product.str().c_str(), about.HelpContext);
  std::printf("show-about=%d\n", ShowAboutData(about));
  std::printf("query=%d\n", QueryShutDown("Ok to Shutdown", "KZONLINE", 0xFF));
  std::printf("loaded-after-query=%d\n", DlgLibLoaded());

  std::printf("cid-bound=%d\n", InitCallerIdApi());
  std::printf("cid-666=%d\n", CheckCallerId(0, "666"));
  std::printf("cid-123=%d\n", CheckCallerId(0, "123"));
  if (InitCallerIdApi()) {
    plat::DynLib cid;
    if (cid.Open("kzcid", {"", argv[1]}) == 0) {
      auto path = cid.Function<const char*()>("TestCidSysPath");
      if (path) std::printf("cid-syspath=%s\n", path());
    }
  }

  std::printf("fax-bound=%d\n", InitFaxApi());
  unsigned char result[528] = {};
  plat::SetLastError(0);
  int32_t rc = CallKZProcessFax(4, 0, nullptr, result);
  int32_t pages;
  std::memcpy(&pages, result + 20, 4);
  std::printf("fax=%08X lasterror=%u pages=%d\n", static_cast<unsigned>(rc), plat::GetLastError(), pages);
  return 0;
}

// Binds kzdlgs the way the GUI programs do, without a QApplication, and prints what
// the binding answers.
#include <cstdio>

#include "common/kzdlglib.h"

int main() {
  bool splash = SplashAvailable();
  bool go = QueryShutDown("", "", 0);
  std::printf("SplashAvailable=%d QueryShutDown=%d loaded=%d\n", splash ? 1 : 0, go ? 1 : 0, DlgLibLoaded() ? 1 : 0);
  return 0;
}

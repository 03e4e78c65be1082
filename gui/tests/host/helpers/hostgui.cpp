// A small GUI test program: runs one host action the way the GUI programs do and
// prints its result. Without --gui no QApplication is made (the boxes' texts then go
// to standard error). Qt's own diagnostics are dropped so that standard error holds
// only what the suite writes.
//   hostgui [--gui] connect          BrakkenServerConnect with the display hooks
//   hostgui [--gui] errors           ShowHostLoginError(2), then ShowHostApiError
//                                    ("DeleteMessage") after a call without context
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <QApplication>

#include "gui/qoerrapi.h"
#include "gui/serverchoice.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "platform/lasterror.h"

static void DropQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

int main(int argc, char** argv) {
  bool gui = false;
  std::string action;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gui") == 0)
      gui = true;
    else
      action = argv[i];
  }
  std::unique_ptr<QApplication> app;
  if (gui) {
    qInstallMessageHandler(DropQtMessages);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName("hostgui");
    RegisterHostDisplayHooks();
  }
  if (action == "connect") {
    int32_t rc = BrakkenServerConnect(nullptr);
    std::printf("rc=%d err=%08X\n", rc, plat::GetLastError());
    return 0;
  }
  if (action == "errors") {
    ShowHostLoginError(2);
    TMsgHeader h{};
    DeleteMessage(&h);
    ShowHostApiError("DeleteMessage");
    return 0;
  }
  std::fprintf(stderr, "usage: hostgui [--gui] connect|errors\n");
  return 2;
}

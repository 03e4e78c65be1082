// The nodelist compile through the compiler's window: the compiler
// benchmark's generated 150,000-line list compiled by pressing Start in an
// offscreen TCompileForm1 in this process, and by `kznlist --compile
// --headless` as a child process; best of three each. Prints both times and
// their ratio, which is what the window's painting and event runs (at most
// every 50 ms of work) cost. KZ_BENCH_LINES changes the size of the list.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench/nlbench.h"
#include "common/isam/btinit.h"
#include "nodelist/nlform.h"

using namespace nlbench;

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const char* e = std::getenv("KZ_BENCH_LINES");
  const int lines = e ? std::max(1000, std::atoi(e)) : 150000;
  const std::string kznlist = std::string(KZ_BIN_DIR) + "/kznlist";
  const std::string root = TempRoot("kznlwbench");
  if (root.empty() || !MakeRoot(root)) return std::fprintf(stderr, "cannot make the installation root\n"), 1;
  if (!Generate({"list", root + "/RAW/NODELIST.100", "--day", "100", "--nodes", std::to_string(lines), "--zones",
                 "5", "--seed", "11"}))
    return std::fprintf(stderr, "the generator failed\n"), 1;
  if (!BtInitStart()) return std::fprintf(stderr, "the database engine did not start\n"), 1;

  double console = 1e9, window = 1e9;
  for (int i = 0; i < 3; ++i) {
    const TRun o = Timed(root, {kznlist, "--compile", "--headless"});
    if (o.exitCode != 0) return std::fprintf(stderr, "kznlist --compile --headless failed (%d)\n", o.exitCode), 1;
    console = std::min(console, o.secs);

    TCompileForm1 form(root + "/", false);
    form.show();
    QApplication::processEvents();
    const auto t0 = std::chrono::steady_clock::now();
    form.bbStart->click();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (form.lbStatus->text() != "Successful Compile Completed.")
      return std::fprintf(stderr, "the window's compile failed: %s\n", form.lbStatus->text().toLocal8Bit().data()), 1;
    window = std::min(window, secs);
  }
  BtInitStop();
  std::printf("nodelist compile through the window: %d lines (best of 3)\n", lines);
  std::printf("  %-30s %8.3f s\n", "kznlist --compile --headless", console);
  std::printf("  %-30s %8.3f s\n", "TCompileForm1 Start (offscreen)", window);
  std::printf("  ratio window/console time: %.2f (above 1: what painting and events cost the window;\n"
              "  the console time holds the program's start as well)\n",
              window / console);
  fs::remove_all(root);
  return 0;
}

// Whether a window can be shown: a program that can run without one decides
// before it makes its Qt application, which would end the program when no
// display can be reached; a program that cannot says so in one line and ends.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

// The exit code of a window program started where no window can be shown
// (a program whose 4 means something else documents its own).
constexpr int kExitNoDisplay = 4;

// True when DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM names somewhere to show
// windows (the offscreen platform of the tests counts).
inline bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// The one line a window program writes to standard error when it has no
// display: "PROGRAM: needs a display (DISPLAY or WAYLAND_DISPLAY)", or, when
// one is named, "(DISPLAY=... cannot be reached)"; then "; " and HINT when one
// is given (how to do without, where the program can).
inline void SayNoDisplay(const char* program, const char* hint) {
  std::string why = "DISPLAY or WAYLAND_DISPLAY";
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) why = std::string(name) + "=" + v + " cannot be reached";
  }
  std::fprintf(stderr, "%s: needs a display (%s)%s%s\n", program, why.c_str(), hint ? "; " : "", hint ? hint : "");
  std::fflush(stderr);
}

// For a program that cannot work without a window: false, after SayNoDisplay,
// when no display is there; the caller then ends with kExitNoDisplay before it
// makes its Qt application.
inline bool RequireDisplay(const char* program, const char* hint = nullptr) {
  if (DisplayAvailable()) return true;
  SayNoDisplay(program, hint);
  return false;
}

// Held while the Qt application is made: a display that is named but cannot be
// reached (DISPLAY of a server that is gone) ends the program the same way,
// with SayNoDisplay and EXITCODE, instead of Qt's abort and core. What Qt
// says meanwhile is kept back and passed on once the application stands.
//   TDisplayGuard guard("kzconfig", hint);
//   QApplication app(argc, argv);
//   guard.Release();
class TDisplayGuard {
 public:
  TDisplayGuard(const char* program, const char* hint = nullptr, int exitCode = kExitNoDisplay);
  ~TDisplayGuard() { Release(); }
  // The application stands: Qt's messages go their usual way again.
  void Release();
  TDisplayGuard(const TDisplayGuard&) = delete;
  TDisplayGuard& operator=(const TDisplayGuard&) = delete;

 private:
  bool held_ = true;
};

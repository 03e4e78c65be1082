// Whether a window can be shown: a program that can run without one decides
// before it makes its Qt application, which would end the program when no
// display can be reached.
#pragma once
#include <cstdlib>

// True when DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM names somewhere to show
// windows (the offscreen platform of the tests counts).
inline bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

#include "console/kzfix/crt32.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool terminal = false;
// Light grey on black, the console's attribute at start.
uint8_t textAttr = 0x07;

// Console palette order (black, blue, green, cyan, red, magenta, brown, grey)
// to ANSI's (black, red, green, yellow, blue, magenta, cyan, white).
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void Emit(const std::string& seq) {
  if (!terminal) return;
  std::fflush(stdout);
  std::fputs(seq.c_str(), stdout);
  std::fflush(stdout);
}

void ApplyAttr() {
  std::string seq = "\x1b[0";
  if (textAttr & 0x08) seq += ";1";
  if (textAttr & 0x80) seq += ";5";
  seq += ";" + std::to_string(30 + kAnsiOf[textAttr & 0x07]);
  if (textAttr & 0x70) seq += ";" + std::to_string(40 + kAnsiOf[(textAttr >> 4) & 0x07]);
  Emit(seq + "m");
}

}  // namespace

void ConInit() {
  terminal = ::isatty(STDOUT_FILENO) == 1;
  textAttr = 0x07;
  ConMouseInput(false);
}

bool ConIsTerminal() { return terminal; }

void ConClearScreen() {
  ApplyAttr();
  Emit("\x1b[2J\x1b[H");
}

void ConSetColor(uint8_t color) {
  textAttr = static_cast<uint8_t>((textAttr & 0x70) | (color & 0x0F) | (color > 15 ? 0x80 : 0));
  ApplyAttr();
}

void ConMouseInput(bool on) { Emit(on ? "\x1b[?1000h" : "\x1b[?1000l"); }

uint8_t ConTextAttr() { return textAttr; }

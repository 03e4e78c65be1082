// Crt32: the console of the interactive programs: clearing the screen, text
// colours and mouse reporting. On a terminal they are ANSI sequences; when
// standard output is not a terminal (a pipe, a file) nothing but the text is
// written, so a log or a script sees plain lines.
#pragma once
#include <cstdint>

// Takes standard output, starts from the terminal's own colours and switches
// mouse reporting off. Called once at start.
void ConInit();
// True when ConInit found a terminal on standard output.
bool ConIsTerminal();
// Clears the screen and puts the cursor at the top-left corner.
void ConClearScreen();
// Text attribute := (attribute and 0x70) or (Color and 0x0F), plus blinking when
// Color is above 15: the foreground of the 16-colour console palette.
void ConSetColor(uint8_t color);
// Switches the terminal's mouse reporting on or off.
void ConMouseInput(bool on);
// The current text attribute (background in bits 4-6, foreground in 0-3, blink 7).
uint8_t ConTextAttr();

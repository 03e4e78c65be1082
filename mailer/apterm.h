// The serial port driver of this system: termios devices (real serial ports
// and pseudo-terminals) behind the port driver table.
//
// A pseudo-terminal has no modem lines: carrier is "the other end is open", and
// dropping DTR closes our end (the other side sees the hang-up); raising DTR
// opens the device again by its name.
#pragma once

// Fills PortDriverTable with the termios driver.
void InstallTermiosPortDriver();
// The name the controller's start-up uses; it installs the termios driver.
void InstallWin32PortDriver();

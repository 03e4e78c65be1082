// wavlib: sound playback of the tools program. A wave file is played by the
// system's player, "aplay -q FILE" (found in the program directory, the tool
// directory, then PATH; never started through a shell), and the call waits until
// it has finished. Plays are serialised.
#pragma once
#include <cstdint>
#include <string>

// 0 when played. An empty name or a file that does not exist: 2, with the last
// error 2, and nothing is started. Otherwise the start error of the player (2 when
// it is not installed) or its exit status.
int32_t PlayWaveFile(const std::string& fileName);

// The stored message reader's fuzz check, shared by the libFuzzer target and the
// regression run of the normal tests over the saved corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Reads DATA as a *.MSG file, from memory and from a file, and checks that both
// give the same message, that the kludge scan stays inside the text, and that the
// message written out again as a numbered copy reads back unchanged. False with
// the reason in WHY when they differ.
bool MsgReaderCheck(const uint8_t* data, size_t size, std::string& why);

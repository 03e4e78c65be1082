// The Bark request check: the text of a request packet ("name time
// password") becomes a request line whose name is one bare name, and the
// request processor answers it only with files of the served directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

bool BarkRequestCheck(const uint8_t* data, size_t size, std::string& why);

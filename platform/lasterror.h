// The thread's last-error value: what a failed call leaves for its caller to read.
// It lives in libkzplatform.so, so a program and every library it loads see one value.
#pragma once
#include <cstdint>

namespace plat {

uint32_t GetLastError() noexcept;
void SetLastError(uint32_t code) noexcept;

}  // namespace plat

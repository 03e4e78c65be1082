/*
 * Keeps one error code per thread, zero until something sets it.
 */
#include "platform/lasterror.h"

namespace plat {

namespace {
thread_local uint32_t t_lastError = 0;
}

uint32_t GetLastError() noexcept { return t_lastError; }
void SetLastError(uint32_t code) noexcept { t_lastError = code; }

}  // namespace plat

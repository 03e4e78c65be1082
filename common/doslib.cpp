/*
 * Reads environment variables, giving the same empty string for a null name, an unset variable and
 * an overlong value.
 */
#include "common/doslib.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kMaxEnvValue = 254;
}

std::string GetEnvVarP(const char* Name) {
  if (!Name) return {};
  const char* v = getenv(Name);
  if (!v || strlen(v) > kMaxEnvValue) return {};
  return v;
}

std::string GetEnvVar(const std::string& Name) { return GetEnvVarP(Name.c_str()); }

#pragma once
// Small readers of the host's fixed records, shared by the mail reader's units.

#include <cstddef>
#include <cstring>
#include <string>

#include "common/ftnaddr.h"
#include "hostclient/qorecords.h"

namespace readmail {

// A fixed field up to its first zero.
template <size_t N>
std::string Field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

// S cut to at most N characters.
inline std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

inline TFtnAddr FtnOf(const THostFtnAddr& a) {
  return TFtnAddr{uint16_t(a.Zone), uint16_t(a.Net), uint16_t(a.Node), uint16_t(a.Point)};
}

}  // namespace readmail

// The address texts every front end that stores an address is tried with:
// the parser's own test and the windows, command lines and imports that hand
// their text to it. A bad text must be refused with the parser's message and
// leave nothing stored; a good one is stored as the parser reads it.
#pragma once
#include <cstdint>

namespace kztest {

struct TAddrCase {
  const char* Text;
  bool Good;
  // What a good text stores (zone, net, node, point) and its domain.
  uint16_t Zone, Net, Node, Point;
  const char* Domain;
  // The part the refusal names ("zone 99999 is outside 1..65535").
  const char* Reason;
};

inline constexpr TAddrCase kAddrCases[] = {
    {"99999:1/1", false, 0, 0, 0, 0, "", "zone 99999 is outside 1..65535"},
    {"1:65536/1", false, 0, 0, 0, 0, "", "net 65536 is outside 1..65535"},
    {"1:1/65536", false, 0, 0, 0, 0, "", "node 65536 is outside 0..65535"},
    {"0:1/1", false, 0, 0, 0, 0, "", "zone 0 is outside 1..65535"},
    {"1:2/3.4.5", false, 0, 0, 0, 0, "", "point '4.5' is not a number"},
    {"1:2/3@a/b", false, 0, 0, 0, 0, "", "domain 'a/b' holds '/'"},
    {"2:200", false, 0, 0, 0, 0, "", "the node is missing"},
    {"1:2/-3", false, 0, 0, 0, 0, "", "node -3 is outside 0..65535"},
    {"1:1/65537", false, 0, 0, 0, 0, "", "node 65537 is outside 0..65535"},
    {"1:110/2x", false, 0, 0, 0, 0, "", "node '2x' is not a number"},
    {"2:200/1.-1", false, 0, 0, 0, 0, "", "point -1 is outside 0..65535"},
    {"", false, 0, 0, 0, 0, "", "the text is empty"},
    {"1:2/3", true, 1, 2, 3, 0, "", ""},
    {"2:280/1.7", true, 2, 280, 1, 7, "", ""},
    {"21:1/100.5@fsxnet", true, 21, 1, 100, 5, "fsxnet", ""},
    {"65535:65535/65535.65535", true, 65535, 65535, 65535, 65535, "", ""},
};

}  // namespace kztest

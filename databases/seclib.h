// SecLib: the access rule of areafix and filefix (a security level and flags)
// and the operator's names of the levels in KZDSECV.DAT (system directory).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/strlib.h"

#pragma pack(push, 1)
// What a node has, or what an echo needs (17 bytes, inside node and echo records).
struct TSecurityRec {
  ShortStr<10> Password;  // 0: the node's areafix/filefix password; not part of the rule
  uint16_t Level;         // 11
  uint32_t Flags;         // 13: one bit per security flag
};
static_assert(sizeof(TSecurityRec) == 17);
static_assert(offsetof(TSecurityRec, Level) == 11);
static_assert(offsetof(TSecurityRec, Flags) == 13);

// One named level of KZDSECV.DAT (77 bytes, written by the configuration program).
struct TSecValueRec {
  uint8_t Keep0[4];
  ShortStr<20> Label;  // 4
  uint16_t Level;      // 25
  uint8_t Keep27[50];  // 27
};
static_assert(sizeof(TSecValueRec) == 77);
static_assert(offsetof(TSecValueRec, Label) == 4);
static_assert(offsetof(TSecValueRec, Level) == 25);
#pragma pack(pop)

// Have.Level >= Need.Level (unsigned) and every flag of Need is in Have.
bool SecurityAllows(const TSecurityRec& have, const TSecurityRec& need);

// Level of the first record whose label equals label ignoring case; 0 when none.
uint16_t SecLevelOfLabel(std::string_view label);
// Label of the last record (file order) whose level is at most level; "" when none.
std::string SecLabelAtLevel(uint16_t level);
// Label of the last record whose level equals level; "" when none.
std::string SecLabelOfLevel(uint16_t level);

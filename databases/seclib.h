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

// One named level of KZDSECV.DAT (77 bytes, sorted by level; written by the
// configuration program's security setup).
struct TSecValueRec {
  uint8_t Keep0[4];    // 0: reserved, 0
  ShortStr<20> Label;  // 4: "Name/Label"
  uint16_t Level;      // 25: "Values (0-65K)"
  uint8_t Keep27[50];  // 27: reserved, 0
};
static_assert(sizeof(TSecValueRec) == 77);
static_assert(offsetof(TSecValueRec, Label) == 4);
static_assert(offsetof(TSecValueRec, Level) == 25);
static_assert(offsetof(TSecValueRec, Keep27) == 27);

// One flag's name in KZDSECF.DAT: exactly 32 records of 126 bytes in bit order,
// "A" to "Z" (bits 0 to 25), then "1" to "6" (bits 26 to 31).
struct TSecFlagLabelRec {
  uint8_t Reserved0[4];   // 0: 0
  ShortStr<20> Label;     // 4: "Name/Label"; may be empty
  ShortStr<50> Comment;   // 25: "Comment"
  uint8_t Reserved76[50]; // 76: 0
};
static_assert(sizeof(TSecFlagLabelRec) == 126);
static_assert(offsetof(TSecFlagLabelRec, Label) == 4);
static_assert(offsetof(TSecFlagLabelRec, Comment) == 25);
static_assert(offsetof(TSecFlagLabelRec, Reserved76) == 76);
constexpr int kSecFlagCount = 32;
inline constexpr const char* kSecValueFile = "KZDSECV.DAT";
inline constexpr const char* kSecFlagFile = "KZDSECF.DAT";
#pragma pack(pop)

// Have.Level >= Need.Level (unsigned) and every flag of Need is in Have.
bool SecurityAllows(const TSecurityRec& have, const TSecurityRec& need);

// Level of the first record whose label equals label ignoring case; 0 when none.
uint16_t SecLevelOfLabel(std::string_view label);
// Label of the last record (file order) whose level is at most level; "" when none.
std::string SecLabelAtLevel(uint16_t level);
// Label of the last record whose level equals level; "" when none.
std::string SecLabelOfLevel(uint16_t level);

// AliasLib: the system's own addresses (AKAs) of KZALIAS.DAT (system directory).
// Other records name an own address by its AKA number; 0 and 65535 (-1) stand for
// the main address and name no record. Read on every call, nothing cached.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ftnaddr.h"
#include "common/strlib.h"

constexpr uint16_t kAkaNone = 0xFFFF;  // -1

#pragma pack(push, 1)
// One own address (120 bytes, written by the configuration program).
struct TAliasRec {
  uint8_t Keep0[4];
  uint8_t Deleted;        // 4: not 0 = skipped (except by GetAkaNumber)
  TFullAddr Addr;         // 5
  ShortStr<30> Comment;   // 39
  uint16_t AkaNumber;     // 70
  uint8_t NotPresented;   // 72: 1 = left out of the session AKA list
  uint8_t Keep73[47];     // 73
};
static_assert(sizeof(TAliasRec) == 120);
static_assert(offsetof(TAliasRec, Deleted) == 4);
static_assert(offsetof(TAliasRec, Addr) == 5);
static_assert(offsetof(TAliasRec, Comment) == 39);
static_assert(offsetof(TAliasRec, AkaNumber) == 70);
static_assert(offsetof(TAliasRec, NotPresented) == 72);
#pragma pack(pop)

// Address text (with domain) of AKA number; "" for 0, -1 and unknown numbers.
std::string AliasAddrText(uint16_t number);
// The first live record with that number; false for 0, -1 and unknown numbers.
bool ReadAliasRec(uint16_t number, TAliasRec& rec);
// Its address without domain; all zero and false when there is none.
bool AliasAddr(uint16_t number, TFtnAddr& addr);
// Number of the first record (deleted ones too) whose address matches addrText
// taken as a mask; -1 for an empty text or no match.
uint16_t GetAkaNumber(std::string_view addrText);
// The first live record of zone (and of domain when one is given).
bool FindAkaForZone(uint16_t zone, std::string_view domain, TAliasRec& rec);
uint16_t AkaNumberForZone(uint16_t zone, std::string_view domain);
// Every live address, blank-separated, within 255 characters.
std::string AkaAddressList();
// Chooses the address to present first to remoteAddr (the AKA of its zone and
// domain when the main address is of another zone) and lists the others.
void BuildAkaList(std::string_view remoteAddr, TFullAddr& mainAddr, std::string& list, size_t maxLen);

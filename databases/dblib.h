// DbLib: the key texts of every index of the echo, link, master echo and node
// databases. Every program builds its keys with these builders, so an index
// written by one program is searched correctly by all the others.
//
// Texts (tags, networks, sysop names) are packed six bits per character into a
// fixed width, numbers are two bytes high byte first; composite keys are plain
// concatenations, so a composite key starts with the key text of its first part.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ftnaddr.h"

constexpr uint8_t kTagKeyLen = 25;
constexpr uint8_t kNetKeyLen = 12;
constexpr uint8_t kWordKeyLen = 2;
constexpr uint8_t kAddrKeyLen = 8;
constexpr uint8_t kSysopKeyLen = 12;
constexpr uint8_t kNetTagKeyLen = kNetKeyLen + kTagKeyLen;

void TagKeyText(std::string_view tag, std::string& key);
void NetKeyText(std::string_view net, std::string& key);
void WordKeyText(uint16_t number, std::string& key);
void AddrKeyText(const TFtnAddr& addr, std::string& key);
void SysopKeyText(std::string_view name, std::string& key);
void NetTagKeyText(std::string_view net, std::string_view tag, std::string& key);

std::string TagKeyText(std::string_view tag);
std::string NetKeyText(std::string_view net);
std::string WordKeyText(uint16_t number);
std::string AddrKeyText(const TFtnAddr& addr);
std::string SysopKeyText(std::string_view name);
std::string NetTagKeyText(std::string_view net, std::string_view tag);

// The node book's form of a sysop name: upper case; "SMITH, JOHN" loses the one
// blank after its first comma; a name without a comma is rebuilt last word first
// ("JOHN Q SMITH" gives "SMITH JOHN Q").
void NormalizeSysopName(std::string_view name, std::string& text);
std::string NormalizeSysopName(std::string_view name);

// The address read back out of the 8 bytes of an address key.
TFtnAddr AddrFromKeyText(std::string_view key);

/*
 * Parses the input into a record, builds a packet from it, checks that packet's frame, then parses
 * its data part again and compares the results. The raw input may be malformed, since only the
 * rebuilt packet is held to the format. Escaping is tested on the raw bytes, apart from the
 * records.
 */
#include "fuzz/emsi_dat/emsi_dat_fuzz.h"

#include <cstring>

#include "common/strlib.h"
#include "mailer/emsifunc.h"

bool EmsiDatCheck(const uint8_t* data, size_t size, std::string& why) {
  TEmsiData first{};
  std::string firstPw;
  ParseEmsiDat(data, size, first, &firstPw);
  if (first.Kind != 5) {
    why = "kind is not 5";
    return false;
  }
  const std::string packet = MakeEmsiDatPacket(first, &firstPw);
  if (packet.size() < 19 || packet.compare(0, 10, "**EMSI_DAT") != 0 || packet.back() != '\r') {
    why = "built packet has no frame";
    return false;
  }
  // The frame takes 19 bytes: 10 of header, 4 length digits, 4 CRC digits and the CR. A 119-byte
  // packet thus has a 100-byte body from offset 14; the size test above keeps this subtraction
  // from wrapping.
  const std::string body = packet.substr(14, packet.size() - 19);
  if (packet.substr(10, 4) != WordToHex(static_cast<uint16_t>(body.size()))) {
    why = "length digits do not match the data";
    return false;
  }
  if (packet.substr(packet.size() - 5, 4) != WordToHex(EmsiCrc(packet.substr(2, packet.size() - 7)))) {
    why = "CRC digits do not match";
    return false;
  }
  TEmsiData second{};
  std::string secondPw;
  ParseEmsiDat(body.data(), body.size(), second, &secondPw);
  if (std::memcmp(&first, &second, sizeof first) != 0 || firstPw != secondPw) {
    why = "a built packet parses to another record";
    return false;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (EmsiUnescape(EmsiEscape(text)) != text) {
    why = "escaping does not undo";
    return false;
  }
  return true;
}

#ifdef KZ_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!EmsiDatCheck(data, size, why)) __builtin_trap();
  return 0;
}
#endif

/*
 * Turns status codes into text, advances checksums one byte at a time, and wraps allocation and
 * flag tests. The status texts sit in one constant table that is searched by halving and whose
 * order is checked at compile time; the two CRC tables are computed at compile time too. No
 * function keeps state between calls: the running CRC or sum, the pointer and the flags belong to
 * the caller.
 */
#include "common/apmisc.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>

namespace {

// The code stays below 10000: ApStatusText searches for a remainder modulo 10000 and would never
// find a larger one.
struct StatusText {
  uint16_t code;
  const char* text;
};

// Sorted by code for the binary search below.
constexpr StatusText kTexts[] = {
    // operating-system and file errors
    {0, "Ok"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Invalid file handle"},
    {8, "Insufficient memory"},
    {15, "Invalid drive"},
    {18, "No more files"},
    {100, "Attempt to read beyond end of file"},
    {101, "Disk is full"},
    {102, "File not Assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Invalid format for packed window"},
    {150, "Disk is write-protected"},
    {151, "Unknown disk unit"},
    {152, "Drive is not ready"},
    {153, "Unknown command"},
    {154, "Data error"},
    {155, "Bad request structure length"},
    {156, "Seek error"},
    {157, "Unknown media type"},
    {158, "Disk sector not found"},
    {159, "Printer is out of paper"},
    {160, "Device write error"},
    {161, "Device read error"},
    {162, "General failure"},
    // port, buffer and wait errors
    {2900, "Cannot open port, no slots available"},
    {2901, "UART receiver overrun"},
    {2902, "UART receiver parity error"},
    {2903, "UART receiver framing error"},
    {2910, "Int14 transmit failed"},
    {2911, "Int14 receive failed"},
    {2920, "Block shorter than requested"},
    {2921, "No room for new char in buffer"},
    {2922, "No characters to get"},
    {2923, "Timed out waiting for data"},
    {2924, "String shorter than requested"},
    {2925, "String longer than 255"},
    {2926, "User aborted while waiting"},
    {2927, "Carrier drop while waiting"},
    {2930, "No room in table to add new entry"},
    {2931, "Modem - no command registered"},
    {2940, "Failed to open or write to the event file"},
    {2941, "Failed to open or write to the trace file"},
    // line control errors
    {7900, "GetLine() function error"},
    {7901, "SetLine() function error"},
    {7902, "HWFLOW Enable Error"},
    {7903, "HWFLOW Disable Error"},
    // device layer errors
    {8900, "Out-of-range port number"},
    {8901, "General out-of-range error"},
    {8902, "Port not open"},
    {8903, "Bad baud rate for this device"},
    {8904, "Invalid Argument. General programming error"},
    {8905, "No device layer installed"},
    {8906, "No UART at this address"},
    {8907, "Bad parity option for this device"},
    {8910, "Operation only allowed on buffered ports"},
    {8911, "Function not supported by device-layer"},
    // database errors
    {9701, "Key string too long"},
    {9703, "Data string too long"},
    {9704, "No fields defined"},
    {9705, "No index defined"},
    {9706, "Record already exists"},
    {9707, "Record not found"},
    {9708, "Group not found"},
    {9709, "Maximum number of records reached"},
    {9710, "No records in database"},
    {9711, "PrepareIniDatabase not called"},
    // fax and call progress
    {9800, "Call is VOICE"},
    {9801, "Call is DATA"},
    {9802, "Called modem is busy"},
    {9803, "Could not find font file"},
    {9804, "CASMGR TSR not installed"},
    {9805, "Unexpected response in init"},
    {9806, "Failed to train with remote modem"},
    {9807, "Error during session"},
    // transfer protocol states and errors
    {9900, "Xmodem init failed"},
    {9901, "Xmodem init was canceled on request"},
    {9902, "Cancel requested"},
    {9903, "Duplicate block received"},
    {9904, "Wrong block number received"},
    {9905, "Directory not found in protocol transmit"},
    {9906, "No matching files in protocol transmit"},
    {9907, "Long packet received during protocol"},
    {9908, "End of transmitted file"},
    {9909, "Protocol handshake in progress"},
    {9910, "Incoming file was renamed"},
    {9911, "Incoming file already exists"},
    {9912, "Header has bad file size"},
    {9913, "Header has bad date/time"},
    {9914, "Unexpected char during protocol"},
    {9915, "Incorrect CRC or checksum received"},
    {9916, "No search mask specified for transmit"},
    {9917, "No filename specified"},
    {9918, "ASCII receive - Press <ESC> to end"},
    {9919, "Received file rejected"},
    {9920, "Too many errors received during protocol"},
    {9921, "No end of list marker found in file list"},
    {9925, "Zmodem - got CrcE DataSubpacket"},
    {9926, "Zmodem - got CrcW DataSubpacket"},
    {9927, "Zmodem - got CrcQ DataSubpacket"},
    {9928, "Zmodem - got CrcG DataSubpacket"},
    {9929, "Zmodem - got garbage from remote"},
    {9930, "Zmodem - skip file"},
    {9931, "Zmodem - bad file position"},
    {9932, "Zmodem - specified file does not exist"},
    {9933, "Zmodem - not allowed to overwrite file"},
    {9934, "Zmodem - never got proper handshake"},
    {9935, "Zmodem - no files to receive"},
    // modem responses
    {9940, "Unexpected data in modem result"},
    {9941, "Modem response - CONNECT"},
    {9942, "Modem response - RING"},
    {9943, "Modem response - NO CARRIER"},
    {9944, "Modem response - NO DIALTONE"},
    {9945, "Modem response - BUSY"},
    {9947, "Modem response - NO ANSWER"},
    {9948, "Modem response - RINGING"},
    {9949, "Modem response - VOICE"},
    {9950, "Modem returned error (or other misc errors)"},
    // archive errors
    {9960, "Unknown compression method"},
    {9961, "Cannot extract, file is encrypted"},
    {9962, "Bad CRC, file is probably corrupted"},
    {9963, "Unable to create output file"},
    {9964, "Bad archive file format"},
    {9965, "Not an LZH file"},
    {9966, "Not a ZIP file"},
    // transfer resume states
    {9985, "Resyncing with host"},
    {9986, "Host busy, waiting"},
    {9987, "Unexpected break in connection"},
    {9988, "Host cancelled transfer"},
    {9989, "Attempting resume"},
    {9990, "Host verifying resume request"},
    {9991, "Resuming partial transfer"},
    {9992, "Host refused resume request"},
    {9993, "Unknown packet type received"},
};

// Equal codes fail as well as falling ones, so a duplicate, whose second row the search would
// never return, cannot be added.
constexpr bool SortedByCode() {
  for (size_t i = 1; i < std::size(kTexts); ++i)
    if (kTexts[i - 1].code >= kTexts[i].code) return false;
  return true;
}
// A misplaced row stops the build; otherwise the search would miss codes at run time without a
// sign.
static_assert(SortedByCode(), "status texts must stay sorted by code");

// Entry i is what the byte i leaves in the register after eight right shifts, the polynomial being
// xored in whenever a 1 drops out. For i = 128 the bit needs seven plain shifts to reach bit 0 and
// drops out on the eighth, so the entry is 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// Shifts left instead: the byte starts in bits 8 to 15, and bit 15 decides on the polynomial. For
// i = 1 seven shifts give 0x8000 and the eighth 0x11021, which the cast cuts to 0x1021.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 8;
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
    t[i] = static_cast<uint16_t>(c);
  }
  return t;
}

constexpr auto kCrc32 = MakeCrc32Table();
constexpr auto kCrc16 = MakeCrc16Table();

}  // namespace

// Replaces text in either case. 10002 leaves key 2 and gives "File not found"; 19999 leaves 9999,
// which has no row, and gives "Unknown error code 19999".
void ApStatusText(uint16_t code, std::string& text) {
  const uint16_t key = code % 10000;
  auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), key,
                             [](const StatusText& s, uint16_t k) { return s.code < k; });
  // lower_bound gives the first code not below the key, which may be a larger code or the end of
  // the table.
  if (it != std::end(kTexts) && it->code == key) {
    text = it->text;
    return;
  }
  text = "Unknown error code " + std::to_string(code);
}

std::string ApStatusText(uint16_t code) {
  std::string text;
  ApStatusText(code, text);
  return text;
}

// The low byte of the register, xored with b, picks the entry. A start value or final inversion is
// not applied here; that is left to the caller.
uint32_t ApCrc32Update(uint8_t b, uint32_t crc) { return kCrc32[(crc ^ b) & 0xFF] ^ (crc >> 8); }

// The high byte of the register picks the entry, and b fills the low byte that the shift leaves
// free. From crc 0, byte 1 gives 0x0001, a zero byte then gives 0x0100, and a second one gives
// kCrc16[1], 0x1021.
uint16_t ApCrc16Update(uint8_t b, uint16_t crc) {
  return static_cast<uint16_t>(kCrc16[crc >> 8] ^ static_cast<uint16_t>(crc << 8) ^ b);
}

uint16_t UpdateChecksum(uint8_t b, uint16_t sum) { return static_cast<uint16_t>(sum + b); }

// A size of 0 still asks for one byte, because malloc(0) may return null and would look like a
// failure. An earlier pointer in p is overwritten, not freed, and the new memory is not cleared.
bool GetMemCheck(void*& p, uint16_t size) {
  p = std::malloc(size == 0 ? 1 : size);
  return p != nullptr;
}

// Clearing p makes a second call on the same variable do nothing; other copies of the pointer keep
// the old address.
void FreeMemCheck(void*& p, uint16_t /*size*/) {
  if (p == nullptr) return;
  std::free(p);
  p = nullptr;
}

// One shared bit is enough: flags 1 with mask 3 is true. A zero mask is false.
bool FlagIsSet(uint16_t flags, uint16_t mask) { return (flags & mask) != 0; }
void SetFlag(uint32_t& flags, uint32_t mask) { flags |= mask; }
void ClearFlag(uint32_t& flags, uint32_t mask) { flags &= ~mask; }

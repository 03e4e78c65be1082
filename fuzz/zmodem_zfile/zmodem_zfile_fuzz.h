// The ZModem ZFILE check: the file information a sender gives (name, size,
// date ...) is read, and the file it announces is only ever written inside
// the receiving directories (the inbound, the work directory for packets and
// requests, the echomail and TIC inbound), as a bare name; with the trusted
// keep-path option only below the inbound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

bool ZmodemZfileCheck(const uint8_t* data, size_t size, std::string& why);

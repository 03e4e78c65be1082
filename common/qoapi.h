// qoapi: what the suite's programs do with the host in one call: the host's
// virtual paths of messages, attachments and file areas, and the host log line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// "qo:\conf(c)\message(id)": the message with host message id Id.
std::string HostMessagePath(uint32_t conference, uint32_t id);
// HostMessagePath + "\attach".
std::string HostAttachPath(uint32_t conference, uint32_t id);
// "qo:\file\area(N)\".
std::string HostFileAreaPath(uint32_t area);
// "qo:\file\area(N)\NAME".
std::string HostFileAreaFile(uint32_t area, std::string_view fileName);

// The line HostLogLine hands to the host: date left-aligned in 8 characters,
// three blanks, the time, a blank and Text, cut to 254 characters.
std::string HostLogLineText(std::string_view text);

// qoapi: what the suite's programs do with the host in one call: the host's
// virtual paths of messages, attachments and file areas, and the host log line.
#pragma once
#include <cstddef>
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

// ---- the host in one call (the thread's last error tells why a call failed) ----

// Writes "DATE   TIME Text" to the host's BRAKKEN.LOG; false without writing
// when Text is empty, else true (the host's answer is not examined).
bool HostLogLine(std::string_view text);
// Connects the process, creates the thread's context and logs it in as the
// system, then HostLogLine(Text). On failure the failing call's status stays
// the last error and no context is left.
bool HostLogin(std::string_view text);
// Why HostLogin failed, in words an operator can act on, with the host's or
// the system's own name for it (Status: the last error HostLogin left).
std::string HostLoginReason(uint32_t status);
// HostLogLine(Text), then deletes the thread's context; true when deleted.
bool HostLogout(std::string_view text);
// A further thread of a connected process: context and system login, then
// HostLogLine(Text). A context made before a failed login stays.
bool HostThreadLogin(std::string_view text);
bool HostThreadLogout(std::string_view text);
// The sysop name of the host's main configuration record; empty when unread.
std::string GetHostSysopName();
// The host's main configuration record; false when it cannot be read.
struct TMakebrak;
bool GetHostMakebrak(TMakebrak& rec);
// True when the host client build is above 440, else when node Node is idle.
bool HostNodeIdle(int32_t node);
// The same rule for a given client build (GetBrakkenBuild gives this one's).
bool HostNodeIdle(int32_t node, int32_t clientBuild);
std::string HostConfName(int32_t conference);
std::string HostFileAreaName(int32_t area);
bool HostUserExists(std::string_view name);
// Heap bytes the process has allocated.
size_t MemInUse();

/*
 * Turns several calls of the host client into one function each, reporting failure as false or an
 * empty string and leaving the reason in the thread's last error. HostLogin has to succeed first
 * in a process, because it makes the connection that HostThreadLogin on further threads relies on;
 * a logout writes its log line and then drops the calling thread's context. The record queries
 * share one pattern: zero a record, let one host call fill it, and return one field or a yes or
 * no.
 */
#include "common/qoapi.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/qoserror.h"
#include "hostclient/qorecords.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvsite.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/rpc.h"

// The "qo:\" start is what IsHostPath looks for, so HostFileOpen sends these names to the host and
// not to the local disk.
std::string HostMessagePath(uint32_t conference, uint32_t id) {
  return "qo:\\conf(" + std::to_string(conference) + ")\\message(" + std::to_string(id) + ")";
}

std::string HostAttachPath(uint32_t conference, uint32_t id) {
  return HostMessagePath(conference, id) + "\\attach";
}

std::string HostFileAreaPath(uint32_t area) { return "qo:\\file\\area(" + std::to_string(area) + ")\\"; }

// The area path already ends in a backslash, so the name is appended as it is.
std::string HostFileAreaFile(uint32_t area, std::string_view fileName) {
  return HostFileAreaPath(area) + std::string(fileName);
}

std::string HostLogLineText(std::string_view text) {
  const auto now = plat::LocalNow();
  char date[48];
  char time[48];
  // tm_mon counts from 0 and tm_year from 1900: 5 March 2024 has 2 and 124 and gives "03/05/24".
  std::snprintf(date, sizeof date, "%02d/%02d/%02d", now.tm_mon + 1, now.tm_mday, now.tm_year % 100);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);
  char header[112];
  std::snprintf(header, sizeof header, "%-8s   %s", date, time);
  std::string line = std::string(header) + " " + std::string(text);
  // Date, blanks and time take 8 + 3 + 8 characters and one more blank follows, so 234 characters
  // of the text fit before the cut.
  if (line.size() > 254) line.resize(254);
  return line;
}

// ---- the host in one call ---------------------------------------------------------

namespace {

// A name that fills its whole field has no closing 0 byte, so the search for the end stops at the
// field's width.
std::string CText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace

bool HostLogLine(std::string_view text) {
  // The login and logout functions ignore this result, so an empty text only skips their log line.
  if (text.empty()) return false;
  const std::string line = HostLogLineText(text);
  // Logging must not disturb the last error, which a caller may still want to read after an
  // earlier call.
  const uint32_t keep = plat::GetLastError();
  WriteLogEntry("BRAKKEN.LOG", line.c_str());
  plat::SetLastError(keep);
  return true;
}

bool HostLogin(std::string_view text) {
  if (!BrakkenServerConnect(nullptr)) return false;
  if (!BrakkenServerCreateContext()) return false;
  if (!LoginSystem()) {
    // Deleting the context can change the last error, so the login's status is saved first;
    // HostLoginReason needs it.
    const uint32_t status = plat::GetLastError();
    BrakkenServerDeleteContext();
    plat::SetLastError(status);
    return false;
  }
  HostLogLine(text);
  return true;
}

std::string HostLoginReason(uint32_t status) {
  char code[16];
  std::snprintf(code, sizeof code, "%08X", status);
  const std::string named = " [" + std::string(code) + " " + HostErrorText(status) + "]";
  switch (status) {
    case 0x20000002:  // CONTEXT_NOT_INITIALIZED: the client found no server to make a context on
      return "no host server was found (by BrakkenServer and BrakkenServerIP, the local endpoint or discovery; "
             "is qoserver running?)" + named;
    case 0x20000005:  // INCORRECT_PASSWORD
      return "the host refused the system login: the system password (SystemPassword in the registry) is not "
             "the host's" + named;
    case 0x20000001:  // UNSUPPORTED_VERSION
      return "the host server does not speak this client's version" + named;
    case plat::rpc::kRpcServerUnavailable:
    case plat::rpc::kRpcCallFailed:
    case plat::rpc::kRpcCallFailedDne:
      return "the host server did not answer (stopped, or its address or port is wrong)" + named;
    default:
      return "the host server refused the connection or the system login" + named;
  }
}

bool HostLogout(std::string_view text) {
  HostLogLine(text);
  return BrakkenServerDeleteContext() != 0;
}

bool HostThreadLogin(std::string_view text) {
  if (!BrakkenServerCreateContext()) return false;
  if (!LoginSystem()) return false;
  HostLogLine(text);
  return true;
}

bool HostThreadLogout(std::string_view text) {
  HostLogLine(text);
  return BrakkenServerDeleteContext() != 0;
}

bool GetHostMakebrak(TMakebrak& rec) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  return GetMakebrak(&rec) != 0;
}

std::string GetHostSysopName() {
  auto rec = std::make_unique<TMakebrak>();
  if (!GetHostMakebrak(*rec)) return std::string();
  return CText(rec->SysopName, sizeof rec->SysopName);
}

bool HostNodeIdle(int32_t node) { return HostNodeIdle(node, GetBrakkenBuild()); }

bool HostNodeIdle(int32_t node, int32_t clientBuild) {
  // Above client build 440 the host is not asked: every node counts as idle.
  if (clientBuild > 440) return true;
  TNodeInfo info;
  std::memset(static_cast<void*>(&info), 0, sizeof info);
  // A node that cannot be read counts as busy.
  if (!GetNodeInfo(node, &info)) return false;
  return info.Status == 0;  // the second 32-bit field
}

std::string HostConfName(int32_t conference) {
  TConfDesc desc;
  std::memset(static_cast<void*>(&desc), 0, sizeof desc);
  if (!GetConfDesc(conference, &desc)) return std::string();
  return CText(desc.Name, sizeof desc.Name);
}

std::string HostFileAreaName(int32_t area) {
  TFileArea desc;
  std::memset(static_cast<void*>(&desc), 0, sizeof desc);
  if (!GetFileArea(area, &desc)) return std::string();
  return CText(desc.Name, sizeof desc.Name);
}

bool HostUserExists(std::string_view name) {
  TUserNameRec rec;
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  // LookupName takes a C string, and a string_view need not end in a 0 byte.
  const std::string n(name);
  return LookupName(n.c_str(), &rec) != 0;
}

size_t MemInUse() {
  const struct mallinfo2 info = mallinfo2();
  // Blocks that malloc maps directly are counted in hblkhd and not in uordblks, so both are added.
  return info.uordblks + info.hblkhd;
}

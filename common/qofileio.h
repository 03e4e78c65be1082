// qofileio: one file interface over the local disk and the host server's file
// space. A name starting with "QO:\" (any case) is a host virtual path served by
// the host's remote file calls; every other name is a local file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct THostFile {
  int32_t Handle;   // 0: local or host handle; -1 when closed
  char Name[256];   // 4: the name as given, ended by a byte 0
  uint8_t IsHost;   // 260: 1 for a "QO:\" name
};
#pragma pack(pop)
static_assert(sizeof(THostFile) == 261);
static_assert(offsetof(THostFile, Name) == 4);
static_assert(offsetof(THostFile, IsHost) == 260);

// Windows create-file values, which the host interface takes as they are.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 1;
constexpr uint32_t kFileShareWrite = 2;
constexpr uint32_t kCreateNew = 1;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kTruncateExisting = 5;

// True when Name starts with "QO:\" in any case.
bool IsHostPath(const std::string& name);

// Clears F, stores Name and IsHost, last error 0, then opens. True when a
// handle was had; a name over 255 characters is refused (206).
bool HostFileOpen(const std::string& name, uint32_t access, uint32_t share, THostFile& f, uint32_t disposition);
bool HostFileClose(THostFile& f);
// Bytes read, 0 at the end, -1 when closed or failed.
int32_t HostFileRead(const THostFile& f, void* buffer, int32_t count);
bool HostFileWrite(const THostFile& f, const void* buffer, int32_t count, int32_t& written);
int64_t HostFileSize(const THostFile& f);
// Origin 0 start, 1 current, 2 end. The new position or -1.
int64_t HostFileSeek(const THostFile& f, int64_t offset, int origin);
// Last-write time: host files as the host gives it, local files as local time.
// FT unchanged (false) when F is closed or the time cannot be had.
bool HostFileGetTime(const THostFile& f, uint64_t& ft);
// Sets the last-write time of an open local file (as local time, the inverse of
// HostFileGetTime); false for host files and closed files.
bool HostFileSetTime(const THostFile& f, uint64_t ft);
// What a local source of a copy may be.
enum class THostCopySource {
  AsNamed,    // whatever the name leads to
  PlainFile,  // a regular file at the name itself: a symbolic link there is
              // not followed and, like a device or a directory, refused (1920)
};

// Copies Src to Dst (either may be on the host), keeping Src's last-write time
// on a local Dst. A failed copy never leaves a half-written Dst: a local Dst is
// written to the work file CopyWorkFile(Dst) beside it, which replaces Dst only
// after the copy succeeded (an earlier Dst stays as it was otherwise); a host
// Dst is deleted. A work file that a killed copy left is taken over by the
// next copy to the same Dst; one that a running copy holds fails this copy
// with 32.
bool HostFileCopy(const std::string& src, const std::string& dst, THostCopySource from = THostCopySource::AsNamed);
// The work file of a copy to the local file Dst.
std::string CopyWorkFile(const std::string& dst);
// Removes the work file of a copy to Dst that a killed run left (none while
// a copy holds it, and none for a host Dst). True when one was removed.
bool RemoveCopyLeftover(const std::string& dst);
// Tests: called once the work file of a local copy is written, before it
// replaces Dst (nullptr: none).
using THostCopyHook = void (*)(const std::string& workFile);
void SetHostCopyHook(THostCopyHook hook);
uint32_t HostFileLastError();

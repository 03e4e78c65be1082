// The engine's file primitives over the platform's file handles: positioned
// reads and writes and byte-range locks, each failure a Windows error code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/files.h"

namespace isamio {

// Creates (replaces) a file for reading and writing, shared with everybody,
// with the permission bits given (less the umask).
uint32_t Create(plat::File& f, const std::string& path, mode_t perm = 0644);
// Opens an existing file, shared with everybody or exclusively.
uint32_t Open(plat::File& f, const std::string& path, bool write, bool shared);
// Moves n bytes at off; false with err 0 for a short transfer.
bool ReadAt(plat::File& f, int64_t off, void* buf, size_t n, uint32_t& err);
bool WriteAt(plat::File& f, int64_t off, const void* buf, size_t n, uint32_t& err);
// Tests stand in for a failing disk: while set, every write asks the hook
// first and fails with the error it returns (0: the write goes ahead).
using WriteFaultHook = std::function<uint32_t(const std::string& path, int64_t off, size_t n)>;
void SetWriteFaultHook(WriteFaultHook hook);
// Tests that model a machine crash see every write (with its bytes), flush
// and size change that reaches the system, after it succeeded.
enum class IoEvent { Write, Sync, Truncate };
using IoObserver = std::function<void(IoEvent ev, const std::string& path, int64_t off, const void* buf, size_t n)>;
void SetIoObserver(IoObserver observer);
int64_t FileSize(plat::File& f, uint32_t& err);
bool Truncate(plat::File& f, int64_t size, uint32_t& err);
// Writes the file's data to the device (fdatasync): what was written before
// survives a machine crash.
bool SyncData(plat::File& f, uint32_t& err);
void Delete(const std::string& path);
bool Exists(const std::string& path);
// True when the directory part of path exists (tells "file" from "path" not found).
bool ParentExists(const std::string& path);

}  // namespace isamio

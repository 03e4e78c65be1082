// The engine's file primitives: positioned reads and writes, share modes and
// byte-range locks, each failure reported as a Windows error code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace isamio {

// Creates (replaces) a file for reading and writing; -1 and err set on failure.
int CreateFile(const std::string& path, uint32_t& err);
// Opens an existing file. shared: other openers are admitted; otherwise the
// open is exclusive (refused with 32 while another handle has the file).
int OpenFile(const std::string& path, bool write, bool shared, uint32_t& err);
// Reads/writes n bytes at off; done receives the bytes moved.
bool ReadAt(int fd, int64_t off, void* buf, size_t n, size_t& done, uint32_t& err);
bool WriteAt(int fd, int64_t off, const void* buf, size_t n, size_t& done, uint32_t& err);
int64_t FileSize(int fd, uint32_t& err);
bool Truncate(int fd, int64_t size, uint32_t& err);
bool Flush(int fd, uint32_t& err);
bool Close(int fd, uint32_t& err);
void Delete(const std::string& path);
bool Exists(const std::string& path);
// True when the directory part of path exists (tells "file" from "path" not found).
bool ParentExists(const std::string& path);

// Exclusive byte-range lock on an open file (one try); 33 when held elsewhere.
bool LockRange(int fd, uint64_t off, uint64_t len, uint32_t& err);
bool UnlockRange(int fd, uint64_t off, uint64_t len, uint32_t& err);

}  // namespace isamio

// Windows error codes that the suite tests by value, and the one mapping from errno.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

enum WinError : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_DATA = 13,
  ERROR_OUTOFMEMORY = 14,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_PROTECT = 19,
  ERROR_WRITE_FAULT = 29,
  ERROR_READ_FAULT = 30,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_EOF = 38,
  ERROR_HANDLE_DISK_FULL = 39,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_BROKEN_PIPE = 109,
  ERROR_DISK_FULL = 112,
  ERROR_CALL_NOT_IMPLEMENTED = 120,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_MOD_NOT_FOUND = 126,
  ERROR_PROC_NOT_FOUND = 127,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_NOT_LOCKED = 158,
  ERROR_BAD_PATHNAME = 161,
  ERROR_LOCK_FAILED = 167,
  ERROR_BUSY = 170,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_DIRECTORY = 267,
  ERROR_TIMEOUT = 1460,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_IO_PENDING = 997,
  ERROR_NOACCESS = 998,
  ERROR_CANTOPEN = 1011,
  ERROR_CANTREAD = 1012,
  ERROR_CANTWRITE = 1013,
  ERROR_CONNECTION_REFUSED = 1225,
  RPC_S_INVALID_BINDING = 1702,
  RPC_S_SERVER_UNAVAILABLE = 1722,
  RPC_S_CALL_FAILED = 1726,
  RPC_X_BAD_STUB_DATA = 1783,
  RPC_X_NULL_REF_POINTER = 1780,
};

// Windows error for an errno value (ENOENT -> 2, EACCES -> 5, EAGAIN on a lock -> 33 ...).
uint32_t WinErrorFromErrno(int err) noexcept;

// Sets the thread's last-error from errno and returns the Windows code.
uint32_t SetLastErrorFromErrno(int err) noexcept;

// Short English text of a Windows error code this table knows ("File not found.").
// Unknown codes give an empty string.
std::string WinErrorText(uint32_t code);

}  // namespace plat

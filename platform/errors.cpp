/*
 * Translates between three views of a failure: errno values, Windows error codes and English text.
 * WinErrorFromErrno() is a plain lookup, SetLastErrorFromErrno() also stores the result as the
 * last error, and WinErrorText() turns a code into a message without touching that state. The file
 * functions in platform/files.cpp pass errno in after a failed call and choose another code
 * themselves where the operation needs one.
 */
#include "platform/errors.h"

#include <cerrno>

#include "platform/lasterror.h"

namespace plat {

// Several errno values fold into one code, so the mapping cannot be turned back. Two names with
// the same value, such as EAGAIN and EWOULDBLOCK on Linux, cannot both be listed, because
// duplicate case labels do not compile.
uint32_t WinErrorFromErrno(int err) noexcept {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    // ENOENT gives 2 whether the file or a folder above it is missing; File::OpenAs() looks at the
    // parent folder itself to answer 3.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // Opening a directory for writing (EISDIR) or a program that is running (ETXTBSY) counts as
    // denied access, just like a missing permission.
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    // fcntl can report a conflicting lock as EAGAIN. File::AnnounceShare() tests for it before
    // coming here, because among share announcements it means a sharing violation (32) and not 33.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EDEADLK: return ERROR_LOCK_VIOLATION;
    case ENOLCK: return ERROR_LOCK_FAILED;
    // Gives 183. File::OpenAs() and CopyToNew() test EEXIST themselves, since their exclusive
    // create answers 80.
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_CALL_NOT_IMPLEMENTED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ELOOP: return ERROR_CANTOPEN;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case EIO: return ERROR_GEN_FAILURE;
    case EBUSY: return ERROR_BUSY;
    // Unlisted values get the same code as EIO, 31. ESPIPE, from a seek on a pipe, is one of them.
    default: return ERROR_GEN_FAILURE;
  }
}

// Takes the errno value as an argument, so a caller can save errno, clean up with close or unlink,
// and still report the first failure. An err of 0 stores and returns ERROR_SUCCESS.
uint32_t SetLastErrorFromErrno(int err) noexcept {
  uint32_t code = WinErrorFromErrno(err);
  SetLastError(code);
  return code;
}

// Each listed code has a non-empty text, so an empty result means an unknown code. A code added to
// the enum needs a case here as well, or it has no text.
std::string WinErrorText(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough storage is available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_OUTOFMEMORY: return "Not enough storage is available to complete this operation.";
    case ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case ERROR_NO_MORE_FILES: return "There are no more files.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    // 32 is for opens whose share modes exclude each other, 33 for a locked byte range;
    // File::AnnounceShare() and File::Lock() keep the two apart.
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    // Codes 39 and 112 both tell of a full disk; WinErrorFromErrno() gives only 112.
    case ERROR_HANDLE_DISK_FULL: return "The disk is full.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_NOT_LOCKED: return "The segment is already unlocked.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_LOCK_FAILED: return "Unable to lock a region of a file.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_BAD_EXE_FORMAT: return "The program is not a valid application.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_NOACCESS: return "Invalid access to memory location.";
    case ERROR_CANTOPEN: return "The file could not be opened.";
    case ERROR_CANTREAD: return "The file could not be read.";
    case ERROR_CANTWRITE: return "The file could not be written.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_BADKEY: return "The configuration registry key is invalid.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_INVALID_WINDOW_HANDLE: return "Invalid window handle.";
    case ERROR_CLASS_ALREADY_EXISTS: return "Class already exists.";
    case ERROR_DLL_NOT_FOUND: return "One of the library files needed to run this application cannot be found.";
    case ERROR_CONNECTION_REFUSED: return "The remote computer refused the network connection.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case RPC_S_INVALID_BINDING: return "The binding handle is invalid.";
    case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.";
    case RPC_S_SERVER_TOO_BUSY: return "The RPC server is too busy to complete this operation.";
    case RPC_S_CALL_FAILED: return "The remote procedure call failed.";
    case ERROR_CANT_ACCESS_FILE: return "The file cannot be accessed by the system.";
    case RPC_X_NULL_REF_POINTER: return "A null reference pointer was passed to the stub.";
    case RPC_X_BAD_STUB_DATA: return "The stub received bad data.";
    default: return {};
  }
}

}  // namespace plat

// fiolib: shared files opened under the suite's one-byte region lock. Every writer of
// a shared file (queues, events, polls, list files) opens it with OpenLockedFile, so
// processes take turns; the lock is advisory, so readers that care take it too.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/files.h"

// Pascal-style open modes: access in bits 0-1 (0 read, 1 write, 2 read-write), sharing
// in bits 4-6 (0 compatibility = exclusive, 1 deny all, 2 deny write, 3 deny read,
// 4 deny none). 66 is read-write, deny none.
constexpr int kFileModeKeep = -1;
constexpr int kFileModeDefault = 2;
constexpr int kFileModeShared = 66;

// Opens an existing file (record size 1); 0 or the I/O error (2 missing, 5 denied,
// 32 sharing violation ...). Sets the last I/O error and the success flag.
uint16_t OpenUntypedFile(plat::File& f, const std::string& name, int mode);
uint16_t CloseUntypedFile(plat::File& f);
// Locks or unlocks a region; false with the Windows error as the last I/O error.
bool LockFileRegion(plat::File& f, bool unlock, uint64_t offset, uint64_t length);

// Opens NAME read-write, deny none; with Create a missing file is created (an
// existing one is never truncated). With Lock, takes the one-byte lock at offset 0,
// retrying up to the lock retry count, 10 ms apart after a lock conflict; once locked
// it checks that the descriptor is still the file at the path (a pack may have
// renamed a new file over it) and opens the new one when not. 0 or the I/O error;
// after a failure nothing is left open.
uint16_t OpenLockedFile(plat::File& f, const std::string& name, bool lock, bool create);
// Releases the lock when Unlock is set, then closes; the close's I/O result.
uint16_t CloseLockedFile(plat::File& f, bool unlock);
void FileIODelay(uint32_t ms);

// The calling thread's last I/O error and success flag of this unit.
uint16_t FioLastIOError();
bool FioSuccess();
// Region locks held by the process through OpenLockedFile (a trace aid).
uint32_t FioLockCount();
// Attempts of OpenLockedFile at the lock (1500 by default, about 15 seconds).
uint32_t FioLockRetryCount();
void SetFioLockRetryCount(uint32_t count);
// Optional trace of locks and lock failures; TraceNumber starts every line.
void SetFioTrace(std::function<void(const std::string&)> hook, uint16_t traceNumber);

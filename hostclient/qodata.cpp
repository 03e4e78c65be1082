// The data families of libqosrv.so: remote files and GetText, conferences and
// groups, messages, effective lists and last-read pointers, logs, spell
// checking and channels. Each export is one call by the procedure table;
// the few local steps are written out here.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "hostclient/proctable.h"
#include "hostclient/qosrvdata.h"
#include "hostclient/qosrvint.h"
#include "platform/lasterror.h"
#include "platform/rpc.h"

using qoproc::ArgRef;
using qoproc::I;
using qoproc::In;
using qoproc::Out;
using qosrv::CtxCall;
using qosrv::FreeCall;

namespace {


// Value exports: the out int32, or 0 on failure.
int32_t Value(uint16_t op, std::initializer_list<ArgRef> args, int32_t& v) { return CtxCall(op, args) ? v : 0; }

// Per-message exports name the message by the header's conference (offset 4)
// and key (offset 0); the server's header comes back into the caller's.
bool HeaderKeys(const TMsgHeader* h, int32_t& conference, int32_t& key) {
  if (!h) {
    // The context rule comes first; then the null header is refused as the
    // run time refuses a null reference pointer.
    if (!qosrv::TakeContext()) return false;
    plat::SetLastError(plat::rpc::kRpcNullRefPointer);
    return false;
  }
  // Both fields are copied out with memcpy, so the read depends only on the byte offsets and not
  // on the header's alignment or member names. A change to the layout of TMsgHeader must keep the
  // key at 0 and the conference at 4.
  std::memcpy(&conference, reinterpret_cast<const uint8_t*>(h) + 4, 4);
  std::memcpy(&key, reinterpret_cast<const uint8_t*>(h), 4);
  return true;
}

// The keys are copied into locals before the call because the same header is the destination of
// the answer. The caller must therefore have filled in the conference and key beforehand.
int32_t PerMessage(uint16_t op, TMsgHeader* h) {
  int32_t conf = 0, key = 0;
  if (!HeaderKeys(h, conf, key)) return 0;
  return CtxCall(op, {I(conf), I(key), Out(h)}) ? 1 : 0;
}

// As PerMessage, with one more number. The flag stands between the key and the header, and that
// order has to match the procedure's parameters.
int32_t PerMessageFlag(uint16_t op, TMsgHeader* h, int32_t flag) {
  int32_t conf = 0, key = 0;
  if (!HeaderKeys(h, conf, key)) return 0;
  return CtxCall(op, {I(conf), I(key), I(flag), Out(h)}) ? 1 : 0;
}

// Position exports: -1 on failure, else the server's number (also -1).
int32_t Position(uint16_t op, std::initializer_list<ArgRef> args, int32_t& v) { return CtxCall(op, args) ? v : -1; }

// Room for N bytes of a GetMessages answer, cleared: kept from call to call
// on each thread, so that a walk of a large conference does not map and
// fault in a fresh 2 MiB for every batch (clearing pages already in place
// costs little beside that).
uint8_t* GetBatchBuffer(size_t n) {
  // The returned pointer stays good only until the next call on the same thread, since assign may
  // move the storage when a larger size is asked for. Each thread has its own vector, so no lock
  // is needed.
  thread_local std::vector<uint8_t> buffer;
  buffer.assign(n, 0);
  return buffer.data();
}

}  // namespace

extern "C" {

// ---- remote files ----

int32_t QoCloseHandle(int32_t handle) { return CtxCall(25, {I(handle)}); }
int32_t QoCreateDirectory(const char* path) { return CtxCall(26, {In(path)}); }
// The handle starts at -1 and is handed out only when the call succeeded, so callers test for -1
// and not for 0.
int32_t QoCreateFile(const char* path, int32_t access, int32_t shareMode, int32_t disposition) {
  int32_t h = -1;
  return CtxCall(27, {In(path), I(access), I(shareMode), I(disposition), Out(&h)}) ? h : -1;
}
int32_t QoDeleteFile(const char* path) { return CtxCall(28, {In(path)}); }
// There is no out value: the result is the success of the call itself. A 0 alone does not tell
// why; the last error has to be looked at.
int32_t QoExistFile(const char* path) { return CtxCall(29, {In(path)}); }
// Two results come back from one call, the first entry and the search handle. The handle goes on
// to QoFindNextFile and finally to QoFindClose.
int32_t QoFindFirstFile(const char* pattern, TQoFindData* entry) {
  int32_t h = -1;
  return CtxCall(30, {In(pattern), Out(entry), Out(&h)}) ? h : -1;
}
int32_t QoFindNextFile(int32_t find, TQoFindData* entry) { return CtxCall(31, {I(find), Out(entry)}); }
int32_t QoFindClose(int32_t find) { return CtxCall(32, {I(find)}); }
int32_t QoGetFileSize(int32_t handle) {
  int32_t size = -1;
  return CtxCall(33, {I(handle), Out(&size)}) ? size : -1;
}
int32_t QoGetFileTime(int32_t handle, TFileTime* time) { return CtxCall(34, {I(handle), Out(time)}); }
int32_t QoGetFileTimeByName(const char* path, TFileTime* time) { return CtxCall(35, {In(path), Out(time)}); }
int32_t QoMoveFile(const char* oldPath, const char* newPath) { return CtxCall(37, {In(oldPath), In(newPath)}); }
// A result of 1 says that the call worked, not that count bytes arrived: bytesRead may be smaller
// or 0, and GetText takes 0 as the end. On failure bytesRead is left untouched.
int32_t QoReadFile(int32_t handle, void* buffer, int32_t count, int32_t* bytesRead) {
  int32_t n = count;  // travels in and out: the server sends back how many it read
  if (!CtxCall(38, {I(handle), Out(buffer), Out(&n)})) return 0;
  if (bytesRead) *bytesRead = n;
  return 1;
}
int32_t QoReadLine(int32_t handle, char* buffer, int32_t size) {
  return CtxCall(39, {I(handle), Out(buffer), I(size)});
}
int32_t QoSetEndOfFile(int32_t handle) { return CtxCall(40, {I(handle)}); }
// The new position is the return value, with -1 for failure, which is why QoSetFilePointerEx can
// use it as its 32-bit step.
int32_t QoSetFilePointer(int32_t handle, int32_t distance, int32_t method) {
  int32_t pos = -1;
  return CtxCall(41, {I(handle), I(distance), I(method), Out(&pos)}) ? pos : -1;
}
int32_t QoSetFileTime(int32_t handle, const TFileTime* time) { return CtxCall(42, {I(handle), In(time)}); }

namespace {

// A host without the 64-bit size and position calls is asked with the 32-bit
// ones, which reach 2 GiB. Asked each time, not remembered: a process may
// connect to another host, and sizes and seeks are few (one a file sent).
bool HostLacksCall() {
  // Reads the thread's last error, so it has to be asked directly after the failed call, before
  // another call can replace the status.
  const uint32_t st = plat::GetLastError();
  return st == plat::rpc::kRpcProcnumOutOfRange || st == 120;  // 120: ERROR_CALL_NOT_IMPLEMENTED
}

}  // namespace

int32_t QoGetFileSizeEx(int32_t handle, int64_t* size) {
  int32_t low = -1, high = -1;
  if (CtxCall(205, {I(handle), Out(&low), Out(&high)})) {
    // Both halves pass through uint32_t first, so that a low half with its top bit set is not
    // sign-extended over the high one. With high 0 and low -1 the size is 4294967295, not -1; with
    // high 1 and low 0 it is 4294967296.
    if (size) *size = int64_t(uint64_t(uint32_t(high)) << 32 | uint32_t(low));
    return 1;
  }
  // Only a missing procedure leads to the 32-bit call. Any other failure, such as a bad handle, is
  // final and keeps its last error.
  if (!HostLacksCall()) return 0;
  const int32_t n = QoGetFileSize(handle);
  if (n == -1) return 0;
  if (size) *size = n;
  return 1;
}

int32_t QoSetFilePointerEx(int32_t handle, int64_t distance, int64_t* newPosition, int32_t method) {
  int32_t low = -1, high = -1;
  // The distance is split as an unsigned number, so the shift is well defined for negative values
  // too. 5000000000 goes out as high 1 and low 705032704; -1 goes out as two halves of all one
  // bits.
  const uint64_t d = uint64_t(distance);
  if (CtxCall(206, {I(handle), I(int32_t(uint32_t(d))), I(int32_t(uint32_t(d >> 32))), I(method), Out(&low),
                    Out(&high)})) {
    if (newPosition) *newPosition = int64_t(uint64_t(uint32_t(high)) << 32 | uint32_t(low));
    return 1;
  }
  if (!HostLacksCall()) return 0;
  // The 32-bit call cannot carry such a distance, and the cast below would cut it: 4294967296
  // would become 0 and move the pointer somewhere else without an error.
  if (distance < INT32_MIN || distance > INT32_MAX) {
    plat::SetLastError(qoproc::kErrorInvalidParameter);
    return 0;
  }
  const int32_t pos = QoSetFilePointer(handle, int32_t(distance), method);
  if (pos == -1) return 0;
  if (newPosition) *newPosition = pos;
  return 1;
}

// Unlike in QoReadFile, the count goes in as its own argument and n only comes back. The caller
// compares bytesWritten with count to learn whether everything was taken.
int32_t QoWriteFile(int32_t handle, const void* buffer, int32_t count, int32_t* bytesWritten) {
  int32_t n = 0;
  if (!CtxCall(44, {I(handle), In(buffer), I(count), Out(&n)})) return 0;
  if (bytesWritten) *bytesWritten = n;
  return 1;
}

namespace {

// False once a server answered that it has no whole-text procedure: the
// texts are then read with the file calls.
std::atomic<bool> g_oneCallText{true};
// The batch exports for messages further down test for this status as well, to tell a host without
// the procedure from a call that failed.
constexpr uint32_t kCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED

// The whole-text procedure: 1 read, 0 failed (last error set), -1 the server
// does not have it.
int OneCallText(const char* name, void* buffer, uint32_t size, uint32_t& len) {
  int32_t n = int32_t(size);  // in: the buffer's size; out: the file's
  // Success does not yet mean that the text fitted: len is the file's size and may exceed the
  // buffer. GetText makes that check.
  if (CtxCall(36, {In(name), Out(buffer), Out(&n)})) {
    len = uint32_t(n);
    return 1;
  }
  const uint32_t st = plat::GetLastError();
  // Any other status is the answer for this file, for instance that it cannot be opened, and
  // trying again with the file calls would not be right.
  if (st != plat::rpc::kRpcProcnumOutOfRange && st != kCallNotImplemented) return 0;
  // Nothing sets this back to true, so every later GetText in the process, on whatever thread,
  // goes straight to the file calls.
  g_oneCallText = false;
  return -1;
}

}  // namespace

int32_t GetText(const char* name, void* buffer, uint32_t size, uint32_t* length) {
  uint32_t dummy = 0;
  // Binding a reference lets the code below write the length without testing for null each time.
  // It also means that the caller sees the length on failure, which the too-small-buffer case
  // relies on.
  uint32_t& len = length ? *length : dummy;
  len = 0;
  // The whole-text call is tried only when the caller's buffer is no larger than one file block. A
  // larger buffer goes to the piecewise read even if the file itself is short.
  if (g_oneCallText && size <= qoproc::kFileBlock) {
    const int r = OneCallText(name, buffer, size, len);
    if (r == 0) return 0;
    if (r == 1) {
      // This test has to come before the look at the last byte, because buffer[len - 1] lies
      // inside the buffer only when len is at most size.
      if (len > size) {
        plat::SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER; the length tells the size needed
        return 0;
      }
      // Only one trailing byte is dropped: a text of 10 bytes ending in 26 is reported as 9, and
      // the byte itself stays in the buffer. The test for len > 0 keeps an empty text from reading
      // before the buffer.
      if (len > 0 && static_cast<const uint8_t*>(buffer)[len - 1] == 26) --len;  // Ctrl-Z marks the end
      return 1;
    }
    len = 0;
  }
  int32_t h = QoCreateFile(name, int32_t(0x80000000u), 1, 3);
  if (h == -1) return 0;
  int32_t fileSize = QoGetFileSize(h);
  if (fileSize == -1) {
    // The status is saved around QoCloseHandle, which is a call of its own and may replace the
    // last error the caller should see.
    uint32_t st = plat::GetLastError();
    QoCloseHandle(h);
    plat::SetLastError(st);
    return 0;
  }
  len = uint32_t(fileSize);
  // A file that is too large is not read at all. len keeps the full size, the handle is closed
  // below, and the caller gets the size to allocate.
  if (len <= size) {
    // One read carries at most a file block: larger texts come in pieces.
    uint32_t done = 0;
    // Each turn asks for the rest or one block, whichever is less, so a text of two and a half
    // blocks takes at least three reads. A short read is no error; the next turn goes on at done.
    // An empty file skips the loop and succeeds with length 0.
    while (done < len) {
      int32_t got = 0;
      const int32_t want = int32_t(std::min<uint32_t>(len - done, qoproc::kFileBlock));
      if (!QoReadFile(h, static_cast<uint8_t*>(buffer) + done, want, &got)) {
        uint32_t st = plat::GetLastError();
        QoCloseHandle(h);
        plat::SetLastError(st);
        return 0;
      }
      if (got <= 0) break;  // the file became shorter meanwhile
      done += uint32_t(got);
    }
    // From here on the length is what was really read, so the Ctrl-Z test looks at a byte that
    // arrived and not at one the file no longer had.
    len = done;
  }
  // The handle is closed before the size error is set, so that the close cannot overwrite that
  // error.
  QoCloseHandle(h);
  if (len > size) {
    plat::SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER; the length tells the size needed
    return 0;
  }
  if (len > 0 && static_cast<const uint8_t*>(buffer)[len - 1] == 26) --len;  // Ctrl-Z marks the end
  return 1;
}

// ---- conferences, groups, file areas ----

int32_t GetConferenceCount(void) {
  // The variable is passed twice: its address for the call to fill, and by reference so that Value
  // reads it after the call. Passed by value it would still be 0. A returned 0 can be a real count
  // or a failure.
  int32_t v = 0;
  return Value(62, {Out(&v)}, v);
}
int32_t GetConfDesc(int32_t conference, TConfDesc* desc) { return CtxCall(63, {I(conference), Out(desc)}); }
int32_t GetConferenceGroupCount(void) {
  int32_t v = 0;
  return Value(64, {Out(&v)}, v);
}
int32_t GetConferenceGroup(int32_t group, TGroupDesc* desc) { return CtxCall(65, {I(group), Out(desc)}); }
int32_t GetFileAreaCount(void) {
  int32_t v = 0;
  return Value(66, {Out(&v)}, v);
}
int32_t GetFileArea(int32_t area, TFileArea* desc) { return CtxCall(67, {I(area), Out(desc)}); }
int32_t GetFileGroupCount(void) {
  int32_t v = 0;
  return Value(68, {Out(&v)}, v);
}
int32_t GetFileGroup(int32_t group, TGroupDesc* desc) { return CtxCall(69, {I(group), Out(desc)}); }

// ---- messages ----

int32_t AddMessage(TMsgHeader* header, const char* text) { return CtxCall(106, {Out(header), In(text)}); }

// Returns 1 when the batch was answered, with the outcome of each message in statuses; 0 when the
// batch as a whole failed; -1 when the host has no batch procedure, so that the caller can fall
// back to AddMessage.
int32_t AddMessages(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                    uint32_t* statuses) {
  constexpr size_t kResult = 4 + sizeof(TMsgHeader);
  // The sign is tested before the cast to unsigned. The arrays may be null only when count is 0.
  if (count < 0 || uint32_t(count) > qoproc::kAddBatchMessages || (count > 0 && (!headers || !texts || !lengths || !statuses))) {
    if (!qosrv::TakeContext()) return 0;
    plat::SetLastError(qoproc::kErrorInvalidParameter);
    return 0;
  }
  // An empty batch succeeds without a call, and so without the context being looked at.
  if (count == 0) return 1;
  std::vector<uint8_t> batch;
  size_t total = 0;
  for (int32_t i = 0; i < count; ++i) total += sizeof(TMsgHeader) + 4 + lengths[i];
  // The sum is checked before the buffer is sized, so lengths that are too large are refused
  // without allocating for them.
  if (total > qoproc::kAddBatchBytes) {
    if (!qosrv::TakeContext()) return 0;
    plat::SetLastError(qoproc::kErrorInvalidParameter);
    return 0;
  }
  batch.resize(total);
  size_t at = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Each entry is the header, a 4-byte length and the text, with no padding. Entries after a
    // text may start at any offset, hence memcpy and not a cast pointer.
    std::memcpy(batch.data() + at, &headers[i], sizeof(TMsgHeader));
    std::memcpy(batch.data() + at + sizeof(TMsgHeader), &lengths[i], 4);
    at += sizeof(TMsgHeader) + 4;
    // With length 0 the text pointer is not touched, so it may be null.
    if (lengths[i] > 0) std::memcpy(batch.data() + at, texts[i], lengths[i]);
    at += lengths[i];
  }
  std::vector<uint8_t> results(size_t(count) * kResult);
  int32_t filled = int32_t(results.size());  // in: room; out: what came back
  if (!CtxCall(202, {In(batch.data()), I(int32_t(total)), Out(results.data()), Out(&filled)})) {
    const uint32_t st = plat::GetLastError();
    return st == plat::rpc::kRpcProcnumOutOfRange || st == kCallNotImplemented ? -1 : 0;
  }
  // Results are matched to messages by position alone, so an answer of any other size cannot be
  // assigned and is refused whole.
  if (filled != int32_t(results.size())) {
    plat::SetLastError(plat::rpc::kRpcBadStubData);
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(&statuses[i], results.data() + size_t(i) * kResult, 4);
    // A header is replaced only for a message that was taken. With statuses 0, 5, 0 the first and
    // third headers are the server's, while the second is still the caller's own.
    if (statuses[i] == 0) std::memcpy(&headers[i], results.data() + size_t(i) * kResult + 4, sizeof(TMsgHeader));
  }
  return 1;
}
// Returns 1 with the number of entries in count, 0 on failure, -1 when the host lacks the
// procedure. Texts are packed end to end without terminators; textLengths is the only way to find
// where each begins.
int32_t GetMessages(int32_t conference, int32_t afterId, int32_t max, int32_t withTexts, TMsgHeader* headers,
                    char* texts, uint32_t size, uint32_t* textLengths, int32_t* count) {
  constexpr size_t kEntry = sizeof(TMsgHeader) + 4;
  if (max < 1 || uint32_t(max) > qoproc::kGetBatchMessages || !headers || !textLengths || !count ||
      (withTexts && size > 0 && !texts)) {
    if (!qosrv::TakeContext()) return 0;
    plat::SetLastError(qoproc::kErrorInvalidParameter);
    return 0;
  }
  *count = 0;
  // Room for every header and length, and for the texts the caller can take.
  const size_t room = std::min<size_t>(qoproc::kGetBatchBytes, size_t(max) * kEntry + (withTexts ? size : 0));
  uint8_t* const batch = GetBatchBuffer(room);
  int32_t filled = int32_t(room);  // in: room; out: what came back
  if (!CtxCall(203, {I(conference), I(afterId), I(withTexts ? qoproc::kGetWithTexts : 0), I(max),
                     Out(batch), Out(&filled)})) {
    const uint32_t st = plat::GetLastError();
    return st == plat::rpc::kRpcProcnumOutOfRange || st == kCallNotImplemented ? -1 : 0;
  }
  // The answer is checked whole before anything reaches the caller's buffers.
  size_t at = 0, textBytes = 0;
  int32_t n = 0;
  for (; at < size_t(filled); ++n) {
    uint32_t len = 0;
    // Stops when there are more entries than the caller's arrays hold, or when the rest is too
    // short for a header and length. The offset has not moved yet, so it stays short of filled and
    // the answer is refused below.
    if (n == max || size_t(filled) - at < kEntry) break;
    std::memcpy(&len, batch + at + sizeof(TMsgHeader), 4);
    at += kEntry;
    // The marker is not a length and has no bytes behind it, so it must be recognized before len
    // is used as a size.
    if (len == qoproc::kTextNotSent) continue;
    // Written as subtractions so that no sum with a length from the answer can wrap. With room for
    // 100 bytes and 60 used, a text of 50 is stopped because 40 is less than 50.
    if (!withTexts || size_t(filled) - at < len || size - textBytes < len) break;
    at += len;
    textBytes += len;
  }
  if (at != size_t(filled)) {
    plat::SetLastError(plat::rpc::kRpcBadStubData);
    return 0;
  }
  // The second pass starts over and copies just the n entries that the first one counted.
  at = textBytes = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t len = 0;
    std::memcpy(&headers[i], batch + at, sizeof(TMsgHeader));
    std::memcpy(&len, batch + at + sizeof(TMsgHeader), 4);
    at += kEntry;
    // The marker for a text that was not sent is handed on as it is, so the caller must test for
    // it before adding up lengths to walk through texts.
    textLengths[i] = len;
    if (len == qoproc::kTextNotSent) continue;
    if (len > 0) std::memcpy(texts + textBytes, batch + at, len);
    at += len;
    textBytes += len;
  }
  *count = n;
  return 1;
}

int32_t MarkMessagesSent(int32_t conference, int32_t count, const int32_t* ids, uint32_t* statuses) {
  if (count < 0 || uint32_t(count) > qoproc::kMarkBatchMessages || (count > 0 && (!ids || !statuses))) {
    if (!qosrv::TakeContext()) return 0;
    plat::SetLastError(qoproc::kErrorInvalidParameter);
    return 0;
  }
  if (count == 0) return 1;
  // The answers land in a vector of their own, so the caller's statuses stay unchanged unless the
  // call succeeds.
  std::vector<int32_t> answers(size_t(count), 0);
  if (!CtxCall(204, {I(conference), I(count), In(ids), Out(answers.data())})) {
    const uint32_t st = plat::GetLastError();
    return st == plat::rpc::kRpcProcnumOutOfRange || st == kCallNotImplemented ? -1 : 0;
  }
  for (int32_t i = 0; i < count; ++i) statuses[i] = uint32_t(answers[size_t(i)]);
  return 1;
}
int32_t DeleteMessage(TMsgHeader* header) { return PerMessage(107, header); }
int32_t GetHighMessageIds(int32_t count, const int32_t* conferences, int32_t* ids) {
  // The context comes before the arguments here too. Unlike the batch exports, a count of 0 is not
  // answered locally but still makes the call.
  if (!qosrv::TakeContext()) return 0;
  if (count < 0 || (count > 0 && (!conferences || !ids))) {
    plat::SetLastError(qoproc::kErrorInvalidParameter);
    return 0;
  }
  return CtxCall(108, {I(count), In(conferences), Out(ids)});
}
int32_t GetHighMessageNumber(int32_t conference) {
  int32_t v = 0;
  return Value(109, {I(conference), Out(&v)}, v);
}
int32_t GetLowMessageNumber(int32_t conference) {
  int32_t v = 0;
  return Value(110, {I(conference), Out(&v)}, v);
}
int32_t GetMessageById(int32_t conference, int32_t id, TMsgHeader* header) {
  return CtxCall(111, {I(conference), I(id), Out(header)});
}
int32_t GetMsgIdFromNumber(int32_t conference, int32_t number) {
  int32_t v = 0;
  return Value(112, {I(conference), I(number), Out(&v)}, v);
}
int32_t GetMsgNumberFromId(int32_t conference, int32_t id) {
  int32_t v = 0;
  return Value(113, {I(conference), I(id), Out(&v)}, v);
}
// The header is both the starting point and the result: on success it holds the server's message,
// so passing it in again goes on from there.
int32_t GetNextMessage(TMsgHeader* header) { return PerMessage(114, header); }
int32_t GetPrevMessage(TMsgHeader* header) { return PerMessage(115, header); }
int32_t GetTotalMessages(void) {
  int32_t v = 0;
  return Value(116, {Out(&v)}, v);
}
int32_t GetTotalMessagesInConference(int32_t conference) {
  int32_t v = 0;
  return Value(117, {I(conference), Out(&v)}, v);
}
int32_t GetTotalMessagesInGroup(int32_t group) {
  int32_t v = 0;
  return Value(118, {I(group), Out(&v)}, v);
}
int32_t IncrementReplyCount(TMsgHeader* header) { return PerMessage(119, header); }
int32_t MarkMessageRead(TMsgHeader* header) { return PerMessage(120, header); }
int32_t MessageSearch(int32_t first, int32_t second, int32_t third, const char* text, TMsgHeader* header) {
  return CtxCall(121, {I(first), I(second), I(third), In(text), Out(header)});
}
int32_t SearchMessageById(int32_t conference, int32_t id, TMsgHeader* header) {
  return CtxCall(122, {I(conference), I(id), Out(header)});
}
int32_t SetMessagePrivate(TMsgHeader* header, int32_t isPrivate) { return PerMessageFlag(123, header, isPrivate); }
int32_t UpdateMessageFidoInfo(TMsgHeader* header) {
  int32_t conf = 0, key = 0;
  if (!HeaderKeys(header, conf, key)) return 0;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(header);
  // Besides the keys, this sends 20 bytes of the caller's header, offsets 316 to 335. They are
  // copied out first because the answer is written over the same header.
  uint8_t orig[8], dest[8];
  int32_t flags = 0;
  std::memcpy(orig, b + 316, 8);
  std::memcpy(dest, b + 324, 8);
  std::memcpy(&flags, b + 332, 4);
  return CtxCall(124, {I(conf), I(key), In(orig), In(dest), I(flags), Out(header)});
}
int32_t SetMessageExported(TMsgHeader* header, int32_t exported) { return PerMessageFlag(196, header, exported); }

// ---- effective lists, last-read pointers, conference flags ----

int32_t GetEffectiveConferenceGroupCount(void) {
  int32_t v = 0;
  return Value(145, {Out(&v)}, v);
}
int32_t GetEffectiveConferenceCount(int32_t group, int32_t option) {
  int32_t v = 0;
  return Value(146, {I(group), I(option), Out(&v)}, v);
}
int32_t GetFirstConference(int32_t group, int32_t option) {
  // Position and not Value, because here 0 is passed on as a possible position and only -1 stands
  // for none or failure.
  int32_t v = -1;
  return Position(147, {I(group), I(option), Out(&v)}, v);
}
int32_t GetLastConference(int32_t group, int32_t option) {
  int32_t v = -1;
  return Position(148, {I(group), I(option), Out(&v)}, v);
}
int32_t GetNextConference(int32_t group, int32_t option, int32_t conference) {
  // The starting conference goes in through v, the same argument that brings the next one back;
  // there is no separate I(conference). Starting v at -1 as in GetFirstConference would lose the
  // caller's place.
  int32_t v = conference;
  return Position(149, {I(group), I(option), Out(&v)}, v);
}
int32_t GetPrevConference(int32_t group, int32_t option, int32_t conference) {
  int32_t v = conference;
  return Position(150, {I(group), I(option), Out(&v)}, v);
}
int32_t GetFirstConferenceUnread(void) {
  int32_t v = -1;
  return Position(151, {Out(&v)}, v);
}
int32_t GetNextConferenceUnread(int32_t conference) {
  // As in GetNextConference, v carries the start in and the result out, but no group or option
  // limits the walk.
  int32_t v = conference;
  return Position(152, {Out(&v)}, v);
}
int32_t IsConferenceInGroup(int32_t conference, int32_t group) { return CtxCall(153, {I(conference), I(group)}); }
int32_t GetEffectiveFileGroupCount(void) {
  int32_t v = 0;
  return Value(154, {Out(&v)}, v);
}
int32_t GetEffectiveFileAreaCount(int32_t group, int32_t option) {
  int32_t v = 0;
  return Value(155, {I(group), I(option), Out(&v)}, v);
}
int32_t GetFirstFileArea(int32_t group, int32_t option) {
  int32_t v = -1;
  return Position(156, {I(group), I(option), Out(&v)}, v);
}
int32_t GetLastFileArea(int32_t group, int32_t option) {
  int32_t v = -1;
  return Position(157, {I(group), I(option), Out(&v)}, v);
}
int32_t GetNextFileArea(int32_t group, int32_t option, int32_t area) {
  // File areas follow the pattern of conferences: v is the current area going in and its neighbour
  // coming back, or -1.
  int32_t v = area;
  return Position(158, {I(group), I(option), Out(&v)}, v);
}
int32_t GetPrevFileArea(int32_t group, int32_t option, int32_t area) {
  int32_t v = area;
  return Position(159, {I(group), I(option), Out(&v)}, v);
}
int32_t IsFileAreaInGroup(int32_t area, int32_t group) { return CtxCall(160, {I(area), I(group)}); }
int32_t GetLastRead(int32_t conference) {
  int32_t v = 0;
  return Value(161, {I(conference), Out(&v)}, v);
}
int32_t GetFirstUnread(int32_t conference) {
  int32_t v = 0;
  return Value(162, {I(conference), Out(&v)}, v);
}
int32_t GetConfFlags(int32_t conference) {
  int32_t v = 0;
  return Value(163, {I(conference), Out(&v)}, v);
}
int32_t SetLastRead(int32_t conference, int32_t pointer) { return CtxCall(164, {I(conference), I(pointer)}); }
int32_t SetConfFlags(int32_t conference, int32_t flags) { return CtxCall(165, {I(conference), I(flags)}); }
int32_t GetUserLastRead(int32_t userId, int32_t conference) {
  // The user's number goes first, before the conference. GetLastRead sends no user at all and has
  // its own procedure, as do the other pairs of this kind.
  int32_t v = 0;
  return Value(166, {I(userId), I(conference), Out(&v)}, v);
}
int32_t GetUserFirstUnread(int32_t userId, int32_t conference) {
  int32_t v = 0;
  return Value(167, {I(userId), I(conference), Out(&v)}, v);
}
int32_t GetUserConfFlags(int32_t userId, int32_t conference) {
  int32_t v = 0;
  return Value(168, {I(userId), I(conference), Out(&v)}, v);
}
int32_t SetUserLastRead(int32_t userId, int32_t conference, int32_t pointer) {
  return CtxCall(169, {I(userId), I(conference), I(pointer)});
}
int32_t SetUserConfFlags(int32_t userId, int32_t conference, int32_t flags) {
  return CtxCall(170, {I(userId), I(conference), I(flags)});
}

// ---- logs, spell checking, channels ----

int32_t WriteLogEntry(const char* log, const char* line) { return CtxCall(171, {In(log), In(line)}); }
int32_t WriteActivityLogEntry(const char* line) { return CtxCall(172, {In(line)}); }
int32_t SpellCheckLine(const char* line, int32_t value, int32_t* first, int32_t* second) {
  // Spell checking goes by FreeCall, where the logs and channels around it use CtxCall.
  return FreeCall(173, {In(line), I(value), Out(first), Out(second)});
}
int32_t SpellCheckSuggest(const char* word, TSpellSuggestions* list) {
  // The count comes back apart from the list. A 0 means either no suggestions or a failed call.
  int32_t n = 0;
  return FreeCall(174, {In(word), Out(list), Out(&n)}) ? n : 0;
}
int32_t SpellCheckAddWord(const char* word) { return FreeCall(175, {In(word)}); }
int32_t OpenChannel(const char* name) {
  // The number returned is what WriteChannel and CloseChannel expect; 0 means that no channel was
  // opened.
  int32_t v = 0;
  return Value(176, {In(name), Out(&v)}, v);
}
int32_t CloseChannel(int32_t channel) { return CtxCall(177, {I(channel)}); }
int32_t WriteChannel(int32_t channel, int32_t second, int32_t third, const void* data, int32_t length) {
  if (!qosrv::TakeContext()) return 0;
  // The cast lets one comparison refuse negative lengths as well: -1 becomes 4294967295 and is
  // over the limit.
  if (uint32_t(length) > kChannelMaxData) {
    plat::SetLastError(qoproc::kErrorInvalidParameter);
    return 0;
  }
  return CtxCall(178, {I(channel), I(second), I(third), In(data), I(length)});
}

}  // extern "C"

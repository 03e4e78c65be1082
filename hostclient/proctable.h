// The host interface's procedures, one row each: number, context kind and the
// arguments in order with their direction, kind, size and maximum. The client
// stubs of libqosrv.so and the host server stand-in's dispatcher both marshal
// by this table, so the two sides cannot disagree.
//
// Wire forms (NDR 2.0):
//   Int32, Int16, UInt8   the scalar
//   Text (in)             conformant varying string, NUL included; at most `max` characters
//   Record                `size` bytes aligned to 4 (the records are little-endian blocks)
//   Bytes, Int32Array,    in: conformant array whose count is the value of argument `count`;
//   RecordArray           out: conformant varying array: the capacity (the count's value as
//                         sent) and the number of elements filled; at most `max` elements
//   Event                 TServerEvent: 12-byte head, then a varying array of its counted bytes
// A context handle (20 bytes) goes first for procedures that use or close one;
// a created context comes back after the out arguments. Out and in/out
// arguments come back in table order, followed by the int32 status.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc.h"

namespace qoproc {

// The host interface: 678dc7f0-f277-11cd-96ca-00801387253e version 1.0.
extern const plat::rpc::SyntaxId kInterface;
constexpr int32_t kInterfaceVersion = 1;
constexpr int32_t kInterfaceBuild = 447;
// The most one remote file read or write carries.
constexpr uint32_t kFileBlock = 1u << 20;
// AddMessages: the batch is, per message, its 512-byte header, the text's
// length (uint32) and the text; each result is the message's status (uint32)
// and the header as stored.
constexpr uint32_t kAddBatchBytes = 2u << 20;
constexpr uint32_t kAddBatchMessages = 256;
constexpr uint32_t kAddBatchResults = kAddBatchMessages * (4 + 512);
// GetMessages: per message, its 512-byte header, the text's length (uint32)
// and the text; the length kTextNotSent stands for a text left out (not asked
// for, or too large for the batch: it is read on its own then). The texts
// take at most what the batch's size leaves beside max entries' heads.
constexpr uint32_t kGetBatchBytes = 2u << 20;
constexpr uint32_t kGetBatchMessages = 256;
constexpr uint32_t kTextNotSent = 0xFFFFFFFFu;
constexpr int32_t kGetWithTexts = 1;
// MarkMessagesSent: ids of one conference, each answered with its status.
constexpr uint32_t kMarkBatchMessages = 256;

enum class Dir : uint8_t { In, Out, InOut };
enum class Kind : uint8_t { Int32, Int16, UInt8, Text, Record, Bytes, Int32Array, RecordArray, Event };
enum class Ctx : uint8_t { None, Uses, Creates, Closes };

struct Arg {
  const char* name;
  Dir dir;
  Kind kind;
  uint32_t size;   // Record, RecordArray: bytes of one record
  int8_t count;    // Bytes, arrays: index of the argument that holds the count
  uint32_t max;    // Text: characters; Bytes, arrays: elements; count arguments: the largest count
};

constexpr int kMaxArgs = 8;

struct Proc {
  uint16_t opnum;
  const char* name;  // the export that calls it
  Ctx ctx;
  bool status;       // false only for 0 and 1
  uint8_t argCount;
  Arg args[kMaxArgs];
};

// Every procedure of the interface in ascending order (0 to 206 without 6, 12, 43;
// 36 is this suite's own whole-text read, 202 its own batch of AddMessage calls,
// 203 a batch of headers and texts, 204 a batch of "mark sent", 205 and 206
// the 64-bit file size and file pointer).
std::span<const Proc> Procedures();
// The row of a procedure number; null for a number with no procedure.
const Proc* FindProc(uint16_t opnum);

// Status codes of the host that the transport rules name.
constexpr uint32_t kUnsupportedVersion = 0x20000001;
constexpr uint32_t kContextNotInitialized = 0x20000002;
constexpr uint32_t kErrorInvalidParameter = 87;

// ---- client side ----------------------------------------------------------------

// One argument of a call, by the table's row:
//   In scalar: i. In Text, Record, Bytes, arrays: in (the caller's data).
//   Out or InOut: out points at the caller's storage (int32_t/int16_t/uint8_t for
//   scalars; the record, buffer or array otherwise); an InOut is sent from it.
struct ArgRef {
  int32_t i = 0;
  const void* in = nullptr;
  void* out = nullptr;
};

// The three kinds of argument a stub passes: a number, an in block, an out block.
inline ArgRef I(int32_t v) {
  ArgRef a;
  a.i = v;
  return a;
}
inline ArgRef In(const void* p) {
  ArgRef a;
  a.in = p;
  return a;
}
inline ArgRef Out(void* p) {
  ArgRef a;
  a.out = p;
  return a;
}

// Sends a request stub and returns the status of the exchange (transport or fault).
using Transport = std::function<uint32_t(uint16_t opnum, std::span<const uint8_t> request,
                                         plat::rpc::Reply& reply)>;

// Marshals the request of a call. Returns 0, 1780 for a null pointer the call
// needs, 87 for a count outside 0..max.
uint32_t MarshalRequest(const Proc& p, const plat::rpc::ContextHandle* ctx, std::span<const ArgRef> args,
                        std::vector<uint8_t>& out);

// Reads a response into the caller's arguments. Returns 1783 when the reply is
// malformed or claims more than a caller's buffer holds (nothing is written
// then); else the procedure's status (0 for procedures without one). Records,
// buffers and arrays take the server's data whatever the status; scalars and a
// created or closed context only with status 0.
uint32_t UnmarshalResponse(const Proc& p, const plat::rpc::Reply& reply, plat::rpc::ContextHandle* ctx,
                           std::span<const ArgRef> args);

// The whole call: marshal, transport, unmarshal. Out arguments are left as
// they were when the call does not complete.
uint32_t ClientCall(const Proc& p, const Transport& transport, plat::rpc::ContextHandle* ctx,
                    std::span<const ArgRef> args);

// ---- server side ----------------------------------------------------------------

// One argument as the server sees it. In values are filled from the request;
// out buffers are sized before the handler runs (records zeroed, Bytes and
// arrays to their capacity) and the handler sets `filled` for those.
struct ServerArg {
  int32_t i = 0;
  std::string text;
  std::vector<uint8_t> data;  // records, byte blocks, arrays (int32 elements little-endian)
  // An in byte block: the request's own bytes, valid while the handler runs
  // (not copied into data: it may be a whole batch of messages or a file block).
  std::span<const uint8_t> bytes;
  uint32_t capacity = 0;      // out Bytes and arrays: elements the client can take
  uint32_t filled = 0;        // out Bytes and arrays: elements the handler filled
};

struct ServerCall {
  const Proc* proc = nullptr;
  plat::rpc::ContextHandle ctx;  // as sent (Uses, Closes); set by the handler (Creates, Closes)
  std::vector<ServerArg> args;
  bool countTooLarge = false;    // a count argument above the table's maximum (answered 87)
};

// Reads a request. False when it is malformed or breaks a bound (a fault).
bool UnmarshalRequest(const Proc& p, std::span<const uint8_t> in, bool bigEndian, ServerCall& call);
// Writes the response of a handled call with its status.
void MarshalResponse(const ServerCall& call, uint32_t status, std::vector<uint8_t>& out);

// A procedure of the server: returns the status to answer, or sets `fault`.
struct HandlerResult {
  uint32_t status = 0;
  uint32_t fault = 0;  // non-zero: answer with this fault instead
};
using Handler = std::function<HandlerResult(const plat::rpc::CallInfo& info, ServerCall& call)>;

// A transport dispatcher that reads each request by the table, runs the
// handler that `lookup` gives for its number (none: a range fault) and writes
// the response. A count above the table's maximum is answered with 87 without
// running the handler; a malformed request is a stub fault.
plat::rpc::Dispatcher MakeDispatcher(std::function<const Handler*(uint16_t opnum)> lookup);

}  // namespace qoproc

// kyras: the dial-up networking functions, reached through a backend.
//
// Linux has no remote-access service of its own, so the functions come from an
// optional library, libkzras.so ("rasapi32.dll" of the Windows build), bound by
// name once when the program starts (BindRasApi): beside the program, then in
// the configured library directory. None ships with the suite, so normally the
// backend is "none": RasApiAvailable is false and every call-through answers 1
// with last error 1 (ERROR_INVALID_FUNCTION); the reader then disables its dial
// items. A program or a test may instead hand over a backend that lives in the
// process (UseRasBackend).
//
// The records handed to a backend are the remote access records in their
// 1,052, 264 and 412 byte forms (plus the 160-byte connection status); texts in
// them are NUL-terminated. A password reaches the backend only in memory, in
// the dial parameters; nothing here writes it anywhere.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the records are little-endian");

#pragma pack(push, 1)
// Dial parameters, 1,052 bytes.
// | offset | width | field          |
// |      0 |     4 | Size           | 1052
// |      4 |   257 | EntryName      | phone-book entry
// |    261 |   129 | PhoneNumber    | empty: the entry's own
// |    390 |   129 | CallbackNumber |
// |    519 |   257 | UserName       |
// |    776 |   257 | Password       |
// |   1033 |    16 | Domain         |
// |   1049 |     3 | Pad            | zero
struct TRasDialParams {
  uint32_t Size;
  char EntryName[257];
  char PhoneNumber[129];
  char CallbackNumber[129];
  char UserName[257];
  char Password[257];
  char Domain[16];
  uint8_t Pad[3];
};

// One phone-book entry name, 264 bytes: Size (264) at 0, EntryName[257] at 4.
struct TRasEntryName {
  uint32_t Size;
  char EntryName[257];
  uint8_t Pad[3];
};

// One active connection, 412 bytes.
// | offset | width | field      |
// |      0 |     4 | Size       | 412
// |      4 |     4 | Conn       | the connection's handle
// |      8 |   257 | EntryName  |
// |    265 |    17 | DeviceType |
// |    282 |   129 | DeviceName |
// |    411 |     1 | Pad        |
struct TRasConn {
  uint32_t Size;
  uint32_t Conn;
  char EntryName[257];
  char DeviceType[17];
  char DeviceName[129];
  uint8_t Pad[1];
};

// A connection's status, 160 bytes: Size at 0, State at 4, Error at 8,
// DeviceType[17] at 12, DeviceName[129] at 29.
struct TRasConnStatus {
  uint32_t Size;
  int32_t State;
  uint32_t Error;
  char DeviceType[17];
  char DeviceName[129];
  uint8_t Pad[2];
};
#pragma pack(pop)
static_assert(sizeof(TRasDialParams) == 1052);
static_assert(offsetof(TRasDialParams, EntryName) == 4);
static_assert(offsetof(TRasDialParams, PhoneNumber) == 261);
static_assert(offsetof(TRasDialParams, CallbackNumber) == 390);
static_assert(offsetof(TRasDialParams, UserName) == 519);
static_assert(offsetof(TRasDialParams, Password) == 776);
static_assert(offsetof(TRasDialParams, Domain) == 1033);
static_assert(sizeof(TRasEntryName) == 264);
static_assert(offsetof(TRasEntryName, EntryName) == 4);
static_assert(sizeof(TRasConn) == 412);
static_assert(offsetof(TRasConn, Conn) == 4);
static_assert(offsetof(TRasConn, EntryName) == 8);
static_assert(offsetof(TRasConn, DeviceType) == 265);
static_assert(offsetof(TRasConn, DeviceName) == 282);
static_assert(sizeof(TRasConnStatus) == 160);
static_assert(offsetof(TRasConnStatus, DeviceType) == 12);
static_assert(offsetof(TRasConnStatus, DeviceName) == 29);

// Connection states that have a name here (RasStateText knows more).
enum : uint32_t { kRasConnected = 8192, kRasDisconnected = 8193 };
// Results a caller reads by value.
enum : uint32_t { kRasBufferTooSmall = 603 };

// A record's text field: the bytes up to the first NUL (or the whole field).
template <size_t N>
std::string RasText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string(field, n);
}
// Sets a text field, cut to leave room for the NUL, the rest zeroed.
template <size_t N>
void SetRasText(char (&field)[N], const std::string& text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  for (size_t i = 0; i < N; ++i) field[i] = i < n ? text[i] : 0;
}

// The exports of libkzras.so (C linkage). A dial reports its progress through
// Notify(Window, state, error), from any thread of the backend's, for as long as
// the dial runs; Window is the caller's token and means nothing to the backend.
extern "C" {
typedef void (*TRasDialNotify)(void* window, uint32_t state, uint32_t error);
typedef uint32_t (*TRasDialFn)(const void* extensions, const char* phonebook, TRasDialParams* params,
                               TRasDialNotify notify, void* window, uint32_t* conn);
typedef uint32_t (*TRasEnumEntriesFn)(const char* reserved, const char* phonebook, TRasEntryName* entries,
                                      uint32_t* bytes, uint32_t* count);
typedef uint32_t (*TRasEnumConnectionsFn)(TRasConn* conns, uint32_t* bytes, uint32_t* count);
typedef uint32_t (*TRasHangUpFn)(uint32_t conn);
typedef uint32_t (*TRasGetConnectStatusFn)(uint32_t conn, TRasConnStatus* status);
typedef uint32_t (*TRasGetErrorStringFn)(uint32_t code, char* buffer, uint32_t size);
typedef uint32_t (*TRasGetEntryDialParamsFn)(const char* phonebook, TRasDialParams* params, int32_t* passwordFound);
typedef uint32_t (*TRasGetProjectionInfoFn)(uint32_t conn, uint32_t projection, void* info, uint32_t* size);
}

// The eight functions, in the order they are bound.
enum class TRasFunction {
  Dial,
  EnumEntries,
  EnumConnections,
  HangUp,
  GetConnectStatus,
  GetErrorString,
  GetEntryDialParams,
  GetProjectionInfo,
};
inline constexpr int kRasFunctionCount = 8;

// A dial-up backend: the same calls as the library's exports (a null phone book
// is the default one). Has() says whether a function is there at all; a missing
// one is never called.
class TRasBackend {
 public:
  virtual ~TRasBackend() = default;
  // "none", the library's path, or what an in-process backend calls itself.
  virtual std::string Name() const = 0;
  virtual bool Has(TRasFunction) const { return true; }
  virtual uint32_t Dial(const void* extensions, const char* phonebook, TRasDialParams* params, TRasDialNotify notify,
                        void* window, uint32_t* conn) = 0;
  virtual uint32_t EnumEntries(const char* reserved, const char* phonebook, TRasEntryName* entries, uint32_t* bytes,
                               uint32_t* count) = 0;
  virtual uint32_t EnumConnections(TRasConn* conns, uint32_t* bytes, uint32_t* count) = 0;
  virtual uint32_t HangUp(uint32_t conn) = 0;
  virtual uint32_t GetConnectStatus(uint32_t conn, TRasConnStatus* status) = 0;
  virtual uint32_t GetErrorString(uint32_t code, char* buffer, uint32_t size) = 0;
  virtual uint32_t GetEntryDialParams(const char* phonebook, TRasDialParams* params, int32_t* passwordFound) = 0;
  virtual uint32_t GetProjectionInfo(uint32_t conn, uint32_t projection, void* info, uint32_t* size) = 0;
};

// Binds libkzras.so, once: takes the process's copy when it has one, else loads
// it; without it nothing is bound and nothing is said. Otherwise the eight
// exports are bound in order up to the first missing one, for which a line such
// as "_RASHangUp not defined 127" (the text, then the error number) goes to
// standard output; only when all eight are bound is dial-up available. True when
// it is.
bool BindRasApi();
// Uses BACKEND (one living in this process) from now on, in place of whatever
// was bound; it is available when it has all eight functions. Null goes back to
// "none".
void UseRasBackend(std::shared_ptr<TRasBackend> backend);
// Lets go of the backend and the library (at program end).
void ReleaseRasApi();
// True when a backend is bound and ready.
bool RasApiAvailable();
// "none" when nothing is bound, else the backend's name.
std::string RasBackendName();

// The call-throughs: the backend's answer, or 1 with last error 1 when that
// function is not bound.
uint32_t RasDial(const void* extensions, const char* phonebook, TRasDialParams* params, TRasDialNotify notify,
                 void* window, uint32_t* conn);
uint32_t RasEnumEntries(const char* reserved, const char* phonebook, TRasEntryName* entries, uint32_t* bytes,
                        uint32_t* count);
uint32_t RasEnumConnections(TRasConn* conns, uint32_t* bytes, uint32_t* count);
uint32_t RasHangUp(uint32_t conn);
uint32_t RasGetConnectStatus(uint32_t conn, TRasConnStatus* status);
uint32_t RasGetErrorString(uint32_t code, char* buffer, uint32_t size);
uint32_t RasGetEntryDialParams(const char* phonebook, TRasDialParams* params, int32_t* passwordFound);
uint32_t RasGetProjectionInfo(uint32_t conn, uint32_t projection, void* info, uint32_t* size);

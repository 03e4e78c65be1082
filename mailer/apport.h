// ApPort: the port record, the table of driver procedures through which every
// device access goes, the table of open ports and the per-port trace.
//
// Status values are class x 10000 + code (0 success); the texts are ApStatusText's.
// A port is used by one thread at a time; the open-port table is shared by all
// line threads and guarded.
#pragma once
#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Status codes this layer sets (the code part; add kClassPort for class 1).
enum : uint16_t {
  ecOk = 0,
  ecOutOfMemory = 8,
  ecNoMorePorts = 2900,
  ecBlockIncomplete = 2920,
  ecBufferIsFull = 2921,
  ecBufferIsEmpty = 2922,
  ecTimeout = 2923,
  ecStringIncomplete = 2924,
  ecStringOverrun = 2925,
  ecUserAbort = 2926,
  ecTraceFileError = 2941,
  ecSerialApiFailed = 2970,
  ecWriteByteFailed = 7000,  // + the Windows error
  ecGetLineFailed = 7900,
  ecSetLineFailed = 7901,
  ecHwFlowEnable = 7902,
  ecHwFlowDisable = 7903,
  ecOpenCrashed = 8900,
  ecBadArgument = 8904,
  ecNoDriver = 8905,
};
constexpr uint16_t kClassPort = 10000;

// Option bits of TPortRec::Options.
enum : uint16_t {
  ptKeepDelimiter = 0x0002,
  ptNoRoomCheck = 0x0004,
  ptIgnoreCase = 0x0008,
  ptBufferedInput = 0x1000,
  ptDefaultOptions = 0x0077,  // 0x0002 and 0x0004 plus bits that change nothing here
};

// Modem status bits (TPortRec::ModemStatus).
enum : uint8_t { msCTS = 0x10, msDSR = 0x20, msRI = 0x40, msDCD = 0x80 };
// Line status bit: everything written has left the device.
enum : uint8_t { lsTxEmpty = 0x40 };

// A set of delimiter characters.
using TCharSet = std::bitset<256>;
TCharSet MakeCharSet(const std::string& chars);

struct TPortRec;

// What a driver does with the device itself. The termios driver and the
// in-memory pair both implement it; the table's slots are shared.
class TPortDevice {
 public:
  virtual ~TPortDevice() = default;
  // Reads what is waiting, without blocking: bytes read, 0 none, -1 failure.
  virtual long Read(void* buf, size_t len) = 0;
  // Waits up to ms for input (or a hang-up): 1, 0 on time-out, -1 failure.
  virtual int WaitReadable(int ms) = 0;
  // Waits up to ms until the device takes more output: 1, 0 on time-out, -1 failure.
  virtual int WaitWritable(int ms) = 0;
  // Writes all of buf, waiting for room up to ms; bytes written.
  virtual size_t Write(const void* buf, size_t len, int ms) = 0;
  virtual bool Queues(uint32_t& inQueue, uint32_t& outQueue) = 0;
  // The input queue alone, for a device that can ask for it more cheaply.
  virtual bool InQueue(uint32_t& inQueue) {
    uint32_t out = 0;
    return Queues(inQueue, out);
  }
  virtual bool SetLine(uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) = 0;
  virtual bool GetLine(uint32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits) = 0;
  virtual bool SetControls(bool dtr, bool rts) = 0;
  // kComm*/ms* bits, -1 on failure.
  virtual int ModemBits() = 0;
  virtual bool TxEmpty() = 0;
  virtual bool Purge(bool input, bool output) = 0;
  virtual bool Break(bool on) = 0;
  virtual bool HardFlow(bool rtsCts) = 0;
  virtual bool ApplyTimeouts() = 0;
  // The descriptor to hand to another program, -1 when there is none.
  virtual int Descriptor() const = 0;
};

using TAbortTestFunc = bool (*)(TPortRec* p);
using TErrorRoutineFunc = void (*)(void* data, uint16_t status);
using TCloseRoutineFunc = void (*)(TPortRec*& p);
using TCharHookFunc = void (*)(TPortRec* p, uint8_t c, void* data);

struct TPortRec {
  std::unique_ptr<TPortDevice> Device;  // stands for the device handle
  uint32_t InQueue = 0;                 // device queue counts of the last query
  uint32_t OutQueue = 0;
  uint16_t Status = 0;
  uint16_t LastWinError = 0;
  uint8_t FileShareMode = 0;
  uint8_t DtrOn = 0;
  uint8_t RtsOn = 0;
  // Read without the trace lock by the line thread and by a trace window.
  std::atomic<uint8_t> Tracing{0};
  uint32_t TraceIndex = 0;
  uint32_t TraceEntries = 0;
  uint8_t TraceWrapped = 0;
  std::unique_ptr<uint8_t[]> TraceBuffer;
  // Held while the ring's entries and index change, so a window can copy them
  // while the line thread adds entries.
  std::mutex TraceLock;
  uint16_t Options = 0;
  uint16_t InSize = 0;
  uint16_t InCount = 0;
  uint16_t OutSize = 0;
  uint32_t Baud = 0;
  uint8_t Parity = 0;
  uint8_t DataBits = 0;
  uint8_t StopBits = 0;
  // The input ring: stored at RingHead, taken at RingTail; InCount tells a
  // full ring (head == tail, InCount == InSize) from an empty one.
  std::unique_ptr<uint8_t[]> Ring;
  uint8_t* RingStart = nullptr;
  uint8_t* RingHead = nullptr;
  uint8_t* RingTail = nullptr;
  uint8_t* RingEnd = nullptr;
  std::string Name;
  uint8_t PortNumber = 0;
  uint8_t ModemStatus = 0;
  uint8_t ModemControl = 0;
  uint8_t LineStatus = 0;
  uint8_t HardFlowOn = 0;
  uint8_t SplitStatus = 0;
  std::atomic<uint8_t> AbortRequest{0};  // set by the controller's threads
  // The last wait for input woke without a byte (a hang-up, as a rule).
  bool WokeEmpty = false;
  TCloseRoutineFunc CloseRoutine = nullptr;
  TErrorRoutineFunc ErrorRoutine = nullptr;
  void* ErrorRoutineData = nullptr;
  TAbortTestFunc AbortTest = nullptr;
  TCharHookFunc CharHook = nullptr;  // PortWaitString passes each character read
  void* CharHookData = nullptr;
};

// The driver procedures, in slot order.
struct TPortDriverTable {
  uint16_t (*DrvOpen)(TPortRec*& p, const std::string& name, uint32_t baud, uint8_t parity,
                      uint8_t dataBits, uint8_t stopBits, uint16_t inSize, uint16_t outSize,
                      uint16_t options);                                                       // 0
  uint16_t (*DrvOpenDevice)(TPortRec*& p, const std::string& name, uint16_t inSize,
                            uint16_t outSize, uint16_t options);                               // 1
  void (*DrvClose)(TPortRec*& p);                                                              // 2
  void (*DrvWriteLine)(TPortRec* p, uint32_t baud, uint8_t parity, uint8_t dataBits,
                       uint8_t stopBits);                                                      // 3
  void (*DrvReadLine)(TPortRec* p, uint32_t& baud, uint8_t& parity, uint8_t& dataBits,
                      uint8_t& stopBits, bool fromDevice);                                     // 4
  void (*DrvWriteControls)(TPortRec* p, bool dtr, bool rts);                                   // 5
  void (*DrvReadControls)(TPortRec* p, bool& dtr, bool& rts);                                  // 6
  void (*DrvTakeByte)(TPortRec* p, uint8_t& c);                                                // 7
  void (*DrvLookByte)(TPortRec* p, uint8_t& c);                                                // 8
  void (*DrvSendByte)(TPortRec* p, uint8_t c);                                                 // 9
  void (*DrvSendBlock)(TPortRec* p, const void* buf, uint16_t len, uint16_t& written);        // 10
  void (*Slot11)(TPortRec* p);                                                                 // 11
  bool (*DrvByteWaiting)(TPortRec* p);                                                         // 12
  bool (*DrvRoomToSend)(TPortRec* p);                                                          // 13
  void (*DrvBreakOn)(TPortRec* p);                                                             // 14
  void (*DrvBreakOff)(TPortRec* p);                                                            // 15
  void (*Slot16)(TPortRec* p);                                                                 // 16
  void (*Slot17)(TPortRec* p);                                                                 // 17
  void (*Slot18)(TPortRec* p);                                                                 // 18
  void (*Slot19)(TPortRec* p);                                                                 // 19
  uint16_t (*DrvRaise)(TPortRec* p, uint16_t status);                                          // 20
  uint8_t (*DrvLineBits)(TPortRec* p);                                                         // 21
  uint8_t (*DrvModemBits)(TPortRec* p);                                                        // 22
  void (*DrvHardFlow)(TPortRec* p, bool enable, uint16_t fullLevel, uint16_t resumeLevel,
                      uint16_t flowOptions);                                                   // 23
  bool (*DrvHardFlowOn)(TPortRec* p);                                                          // 24
  void (*DrvQueueLevels)(TPortRec* p, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                         uint16_t& outUsed);                                                   // 25
  void (*DrvPurge)(TPortRec* p, bool input, bool output);                                      // 26
  void (*DrvPulseDTR)(TPortRec* p);                                                            // 27
  void (*Slot28)(uintptr_t arg);                                                               // 28
  void (*DrvSendByte2)(TPortRec* p, uint8_t c);                                                // 29
};
static_assert(sizeof(TPortDriverTable) == 30 * sizeof(void*), "the driver table has 30 slots");

// The installed driver. Until one is installed every slot answers 8905.
extern TPortDriverTable PortDriverTable;
// Puts the stubs back (no driver installed).
void UninstallPortDriver();

// Process-wide delays read from the line settings: the longest wait of the
// byte-waiting test when nothing waits (default 30 ms; below 0 no wait) and the
// sleep of the default abort test (default -1: none). Both are upper bounds of a
// wait on the device, which ends as soon as a byte arrives.
extern std::atomic<int32_t> CharReadySleep;
extern std::atomic<int32_t> NoAbortSleep;

// Open-port table: numbers 1 to 32; drivers hand out 9 to 32.
constexpr int kMaxPorts = 32;
constexpr int kFirstDriverPort = 9;
TPortRec* OpenPortEntry(int number);
int OpenPortCount();
// Closes every port still open (the exit handler does this at process end).
void CloseAllPorts();

// Building blocks for drivers (apport.cpp and the device drivers).
namespace portdrv {
// Allocates a record, takes a port number and sets the defaults; on failure
// returns the status (8 or 2900) and leaves nothing behind.
uint16_t NewPort(TPortRec*& p, const std::string& name, uint16_t inSize, uint16_t outSize,
                 uint16_t options);
// Completes an open once the device is attached: ring, time-outs, line read.
uint16_t FinishOpen(TPortRec*& p);
// Frees the record and its table entry.
void FreePort(TPortRec*& p);
// The shared slots (everything but DrvOpenDevice).
TPortDriverTable SharedTable();
// The default abort test.
bool DefaultAbortTest(TPortRec* p);
}  // namespace portdrv

// Trace operations.
bool InitPortTrace(TPortRec* p, uint32_t entries);
void StopPortTrace(TPortRec* p);
void FreePortTrace(TPortRec* p);
void SavePortTrace(TPortRec* p, const std::string& fileName);
// Adds one entry while tracing is on: kind 'T' sent, 'R' received, others special.
void AddTraceEntry(TPortRec* p, char kind, uint8_t byte);

// The bytes already waiting at the front of the input ring in one piece, for a
// protocol's bulk path past the byte-wise driver calls: none when input is not
// buffered or is traced (each traced byte goes through the driver).
inline size_t PortInputSpan(const TPortRec* p, const uint8_t*& data) {
  if (!(p->Options & ptBufferedInput) || p->Tracing || p->InCount == 0) return 0;
  data = p->RingTail;
  return std::min<size_t>(p->InCount, static_cast<size_t>(p->RingEnd - p->RingTail));
}
// Reads what waits on the device into an empty input ring without waiting
// (one read); true when the ring holds bytes. False for unbuffered input.
bool PortFillInput(TPortRec* p);
// Whether input waits, in the ring or on the device, without reading: a read
// of a tty that holds nothing waits for the kernel's hand-off work, asking the
// queue's size does not.
bool PortInputWaiting(TPortRec* p);
// The bytes waiting in the input ring, oldest first, left in place.
std::string PortPendingInput(const TPortRec* p);
// Takes N bytes (at most what PortInputSpan gave) from the front of the ring.
inline void PortTakeSpan(TPortRec* p, size_t n) {
  p->RingTail += n;
  if (p->RingTail == p->RingEnd) p->RingTail = p->RingStart;
  p->InCount = static_cast<uint16_t>(p->InCount - n);
}

struct TTraceEntry {
  char Kind;
  uint8_t Byte;
};
// Copies, under the trace lock, the entries from index from up to the ring's
// current index (from 0 when from is beyond it: the ring was restarted) and
// gives that index. False when the port has no trace ring.
bool CopyTraceEntries(TPortRec* p, uint32_t from, std::vector<TTraceEntry>& out, uint32_t& index);

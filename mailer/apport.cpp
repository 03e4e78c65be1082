/*
 * Implements the serial port layer that is called through PortDriverTable, a global table of
 * function pointers. The table starts with stubs that answer ecNoDriver; a driver takes
 * SharedTable, adds its own DrvOpenDevice and installs the result. Opening runs NewPort, which
 * enters a record in the open-port table; the driver then attaches a device, and FinishOpen
 * allocates the input ring and reads the line settings. Buffered input flows from the device
 * through Refill into the ring and out by DrvTakeByte, while output goes straight to the device.
 * Both can be recorded in a trace that SavePortTrace writes to a text file.
 */
#include "mailer/apport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

// Milliseconds that DrvByteWaiting waits for input before it answers false; 0 or less makes it a
// plain test.
std::atomic<int32_t> CharReadySleep{30};
// Pause in milliseconds at each DefaultAbortTest call; with -1 there is none.
std::atomic<int32_t> NoAbortSleep{-1};

TCharSet MakeCharSet(const std::string& chars) {
  TCharSet s;
  for (unsigned char c : chars) s.set(c);
  return s;
}

namespace {

// ---- the open-port table -------------------------------------------------

std::mutex g_tableLock;
TPortRec* g_ports[kMaxPorts + 1] = {};  // 1-based
std::once_flag g_exitOnce;

void ExitHandler() { CloseAllPorts(); }

// Caps rather than cuts: 0x12345 becomes 0xFFFF, where a plain cast would give 0x2345, a different
// error.
uint16_t WinErr16(uint32_t e) { return static_cast<uint16_t>(e > 0xFFFF ? 0xFFFF : e); }

// ---- stubs: no driver installed ----------------------------------------

void StubStatus(TPortRec* p) {
  if (p != nullptr) p->Status = ecNoDriver;
}

// Fills the slots with functions that need no device, so calls made without a driver set
// ecNoDriver, or leave a null port alone, instead of jumping through a null pointer.
TPortDriverTable StubTable() {
  TPortDriverTable t{};
  t.DrvOpen = [](TPortRec*& p, const std::string&, uint32_t, uint8_t, uint8_t, uint8_t, uint16_t,
                 uint16_t, uint16_t) -> uint16_t {
    p = nullptr;
    return ecNoDriver;
  };
  t.DrvOpenDevice = [](TPortRec*& p, const std::string&, uint16_t, uint16_t, uint16_t) -> uint16_t {
    p = nullptr;
    return ecNoDriver;
  };
  t.DrvClose = [](TPortRec*& p) { StubStatus(p); };
  t.DrvWriteLine = [](TPortRec* p, uint32_t, uint8_t, uint8_t, uint8_t) { StubStatus(p); };
  t.DrvReadLine = [](TPortRec* p, uint32_t&, uint8_t&, uint8_t&, uint8_t&, bool) { StubStatus(p); };
  t.DrvWriteControls = [](TPortRec* p, bool, bool) { StubStatus(p); };
  t.DrvReadControls = [](TPortRec* p, bool&, bool&) { StubStatus(p); };
  t.DrvTakeByte = [](TPortRec* p, uint8_t&) { StubStatus(p); };
  t.DrvLookByte = [](TPortRec* p, uint8_t&) { StubStatus(p); };
  t.DrvSendByte = [](TPortRec* p, uint8_t) { StubStatus(p); };
  t.DrvSendBlock = [](TPortRec* p, const void*, uint16_t, uint16_t& w) {
    w = 0;
    StubStatus(p);
  };
  t.Slot11 = StubStatus;
  t.DrvByteWaiting = [](TPortRec* p) {
    StubStatus(p);
    return false;
  };
  t.DrvRoomToSend = [](TPortRec* p) {
    StubStatus(p);
    return false;
  };
  t.DrvBreakOn = StubStatus;
  t.DrvBreakOff = StubStatus;
  t.Slot16 = t.Slot17 = t.Slot18 = t.Slot19 = StubStatus;
  t.DrvRaise = [](TPortRec* p, uint16_t) -> uint16_t {
    StubStatus(p);
    return ecNoDriver;
  };
  t.DrvLineBits = [](TPortRec* p) -> uint8_t {
    StubStatus(p);
    return 0;
  };
  t.DrvModemBits = t.DrvLineBits;
  t.DrvHardFlow = [](TPortRec* p, bool, uint16_t, uint16_t, uint16_t) { StubStatus(p); };
  t.DrvHardFlowOn = [](TPortRec* p) {
    StubStatus(p);
    return false;
  };
  t.DrvQueueLevels = [](TPortRec* p, uint16_t& a, uint16_t& b, uint16_t& c, uint16_t& d) {
    a = b = c = d = 0;
    StubStatus(p);
  };
  t.DrvPurge = [](TPortRec* p, bool, bool) { StubStatus(p); };
  t.DrvPulseDTR = StubStatus;
  t.Slot28 = [](uintptr_t) {};
  t.DrvSendByte2 = t.DrvSendByte;
  return t;
}

// ---- shared slots --------------------------------------------------------

uint16_t Raise(TPortRec* p, uint16_t status) {
  p->Status = status;
  // The error routine gets the full code. With SplitStatus the code is then divided: 12926 leaves
  // 2926 in Status and returns 1; otherwise 0 is returned and the code is not divided.
  if (p->ErrorRoutine != nullptr) p->ErrorRoutine(p->ErrorRoutineData, status);
  if (p->SplitStatus) {
    p->Status = status % 10000;
    return status / 10000;
  }
  return 0;
}

void RecordWinError(TPortRec* p) { p->LastWinError = WinErr16(plat::GetLastError()); }

// A pty or serial driver hands over at most a few KB a read.
constexpr ptrdiff_t kRefillStretch = 4096;
// Bytes kept before the tail when an empty ring starts again at its front:
// a protocol may put back the last byte or two it took.
constexpr ptrdiff_t kKeptBehind = 8;

// Reads what the device holds into the free part of the ring: first up to
// RingEnd, then from RingStart up to RingTail. Never overwrites an untaken byte.
void Refill(TPortRec* p) {
  // An empty ring whose stretch to the end is short starts again at its
  // front: a read of the few bytes left before the end would be a read of its
  // own, and on a pty it makes the line hand over those few bytes alone.
  if (p->InCount == 0 && p->RingEnd - p->RingHead < kRefillStretch &&
      p->RingHead - p->RingStart > kKeptBehind && p->RingEnd - p->RingStart > kRefillStretch + kKeptBehind) {
    // With a ring of 8192 and both pointers at 6000, 2192 bytes remain before the end, so the 8
    // bytes from 5992 move to the front and filling resumes at 8. memmove is used since source and
    // target can overlap in a small ring.
    std::memmove(p->RingStart, p->RingHead - kKeptBehind, kKeptBehind);
    p->RingHead = p->RingTail = p->RingStart + kKeptBehind;
  }
  while (p->InCount < p->InSize) {
    size_t room;
    // Equal pointers mean an empty ring here, as the loop ends when it is full. In a ring of 100
    // with the head at 90 and the tail at 20, the first read may take 10 bytes and, after the
    // wrap, the second 20.
    if (p->RingHead >= p->RingTail)
      room = static_cast<size_t>(p->RingEnd - p->RingHead);
    else
      room = static_cast<size_t>(p->RingTail - p->RingHead);
    if (room == 0) break;
    long n = p->Device->Read(p->RingHead, room);
    if (n <= 0) break;  // nothing waits, or the device failed (a hang-up): nothing to store
    p->RingHead += n;
    if (p->RingHead == p->RingEnd) p->RingHead = p->RingStart;
    p->InCount = static_cast<uint16_t>(p->InCount + n);
    if (static_cast<size_t>(n) < room) break;
  }
}

void DrvWriteLine(TPortRec* p, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t /*stopBits*/) {
  // Cleared first because DrvOpen judges the outcome by Status after this call.
  p->Status = 0;
  // One stop bit whatever is asked: the modems of this system never want two.
  if (!p->Device->SetLine(baud, parity, dataBits, 1)) {
    RecordWinError(p);
    Raise(p, kClassPort + ecSetLineFailed);
    return;
  }
  // Reads the settings back so that the record shows what the device accepted; the locals only
  // satisfy the signature.
  uint32_t b;
  uint8_t pa, d, s;
  PortDriverTable.DrvReadLine(p, b, pa, d, s, true);
}

void DrvReadLine(TPortRec* p, uint32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                 bool fromDevice) {
  // Without fromDevice the values come from the record. After a failed query they are the last
  // known ones, with the error in Status.
  if (fromDevice) {
    uint32_t b = 0;
    uint8_t pa = 0, d = 0, s = 0;
    if (!p->Device->GetLine(b, pa, d, s)) {
      RecordWinError(p);
      Raise(p, kClassPort + ecGetLineFailed);
    } else {
      if (pa <= 2) p->Parity = pa;
      p->DataBits = d;
      p->StopBits = s;
      p->Baud = b;
    }
  }
  baud = p->Baud;
  parity = p->Parity;
  dataBits = p->DataBits;
  stopBits = p->StopBits;
}

void DrvWriteControls(TPortRec* p, bool dtr, bool rts) {
  if (!p->Device->SetControls(dtr, rts)) {
    RecordWinError(p);
    Raise(p, kClassPort + ecSerialApiFailed);
  }
  p->DtrOn = dtr ? 1 : 0;
  p->RtsOn = rts ? 1 : 0;
  // Bit 0 stands for DTR and bit 1 for RTS, so both on gives 3.
  p->ModemControl = static_cast<uint8_t>((dtr ? 1 : 0) | (rts ? 2 : 0));
}

void DrvReadControls(TPortRec* p, bool& dtr, bool& rts) {
  dtr = p->DtrOn != 0;
  rts = p->RtsOn != 0;
}

// Status is written only on failure, and c then keeps its old value; a caller that tests Status
// has to clear it beforehand.
void DrvTakeByte(TPortRec* p, uint8_t& c) {
  if (p->Options & ptBufferedInput) {
    if (p->InCount == 0) Refill(p);
    if (p->InCount > 0) {
      c = *p->RingTail++;
      if (p->RingTail == p->RingEnd) p->RingTail = p->RingStart;
      --p->InCount;
      AddTraceEntry(p, 'R', c);
      return;
    }
    Raise(p, kClassPort + ecBufferIsEmpty);
    return;
  }
  uint8_t b;
  if (p->Device->Read(&b, 1) == 1) {
    c = b;
    AddTraceEntry(p, 'R', c);
    return;
  }
  Raise(p, kClassPort + ecBufferIsEmpty);
}

void DrvLookByte(TPortRec* p, uint8_t& c) {
  // Looking ahead needs the ring: without it a byte read from the device could not be given back.
  if (!(p->Options & ptBufferedInput)) {
    Raise(p, kClassPort + ecBadArgument);
    return;
  }
  if (p->InCount == 0) Refill(p);
  if (p->InCount == 0) {
    Raise(p, kClassPort + ecBufferIsEmpty);
    return;
  }
  c = *p->RingTail;
}

// A single byte waits for the device at most this long (a stalled flow control
// must not hold the line thread for ever).
constexpr int kWriteLimitMs = 30000;

void DrvSendByte(TPortRec* p, uint8_t c) {
  if (p->Device->Write(&c, 1, kWriteLimitMs) != 1) {
    RecordWinError(p);
    // The system error is added to the port error so that one number carries both; the sum is
    // capped at 0xFFFF.
    uint32_t st = kClassPort + ecWriteByteFailed + p->LastWinError;
    Raise(p, static_cast<uint16_t>(st > 0xFFFF ? 0xFFFF : st));
    return;
  }
  AddTraceEntry(p, 'T', c);
}

void DrvSendBlock(TPortRec* p, const void* buf, uint16_t len, uint16_t& written) {
  size_t n = p->Device->Write(buf, len, kWriteLimitMs);
  written = static_cast<uint16_t>(n);
  if (p->Tracing) {
    const auto* b = static_cast<const uint8_t*>(buf);
    // Only the n bytes the device took are traced, so a partial write shows in the trace as it
    // went out.
    for (size_t i = 0; i < n; ++i) AddTraceEntry(p, 'T', b[i]);
  }
  if (n != len) {
    RecordWinError(p);
    Raise(p, kClassPort + ecSerialApiFailed);
  }
}

void NoOp(TPortRec*) {}

bool DrvByteWaiting(TPortRec* p) {
  // A failing device query counts as no input here and raises nothing; the buffered path pulls
  // bytes into the ring, which DrvTakeByte then hands out.
  auto holds = [p]() -> bool {
    if (p->Options & ptBufferedInput) {
      if (p->InCount == 0) Refill(p);
      return p->InCount > 0;
    }
    uint32_t in = 0, out = 0;
    if (!p->Device->Queues(in, out)) return false;
    p->InQueue = in;
    p->OutQueue = out;
    return in > 0;
  };
  if (holds()) {
    p->WokeEmpty = false;
    return true;
  }
  const int32_t sleep = CharReadySleep.load(std::memory_order_relaxed);
  if (sleep <= 0) return false;
  // Wait on the device itself: a byte that arrives ends the wait at once.
  const auto start = std::chrono::steady_clock::now();
  p->Device->WaitReadable(sleep);
  if (holds()) {
    p->WokeEmpty = false;
    return true;
  }
  // Woken without a byte (the other end hung up): the caller hears of it at
  // once the first time, so that its carrier test ends a transfer without
  // waiting; after that the wait keeps its length so that polling loops
  // never spin.
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // With a sleep of 30 ms and a wake-up after 5, the first call returns at 5 ms; the next such
  // call sleeps out its remaining 25. WokeEmpty is cleared once a byte is seen.
  if (spent < sleep && !p->WokeEmpty) {
    p->WokeEmpty = true;
    return false;
  }
  if (spent < sleep) plat::SleepMs(static_cast<uint32_t>(sleep - spent));
  return false;
}

bool DrvRoomToSend(TPortRec* p) {
  uint32_t in = 0, out = 0;
  if (!p->Device->Queues(in, out)) {
    RecordWinError(p);
    Raise(p, kClassPort + ecSerialApiFailed);
    return false;
  }
  p->InQueue = in;
  p->OutQueue = out;
  return out < p->OutSize;
}

void DrvBreakOn(TPortRec* p) {
  if (!p->Device->Break(true)) {
    RecordWinError(p);
    Raise(p, kClassPort + ecSerialApiFailed);
  }
}

void DrvBreakOff(TPortRec* p) {
  if (!p->Device->Break(false)) {
    RecordWinError(p);
    Raise(p, kClassPort + ecSerialApiFailed);
  }
}

uint8_t DrvModemBits(TPortRec* p) {
  int bits = p->Device->ModemBits();
  if (bits < 0) {
    RecordWinError(p);
    Raise(p, kClassPort + ecSerialApiFailed);
    bits = 0;
  }
  p->ModemStatus = static_cast<uint8_t>(bits);
  return p->ModemStatus;
}

uint8_t DrvLineBits(TPortRec* p) {
  DrvModemBits(p);
  // This driver can tell when the transmitter has emptied; waiting for output
  // to drain relies on it.
  p->LineStatus = p->Device->TxEmpty() ? lsTxEmpty : 0;
  return p->LineStatus;
}

void DrvHardFlow(TPortRec* p, bool enable, uint16_t fullLevel, uint16_t resumeLevel, uint16_t flowOptions) {
  if (!enable) {
    if (!p->Device->HardFlow(false)) {
      RecordWinError(p);
      Raise(p, kClassPort + ecHwFlowDisable);
      return;
    }
    p->HardFlowOn = 0;
    return;
  }
  // The levels must satisfy resume < full < InSize: with InSize 4096, 1024 and 3072 pass, while a
  // full level of 4096 is refused. Flags above the low four bits are refused too.
  if ((flowOptions & 0xF0) != 0 || resumeLevel >= fullLevel || fullLevel >= p->InSize) {
    Raise(p, kClassPort + ecBadArgument);
    return;
  }
  // termios knows one hardware handshake, RTS/CTS; DTR/DSR handshaking has no
  // counterpart and leaves the line as it is.
  const bool rtsCts = (flowOptions & 0x02) != 0 || (flowOptions & 0x08) != 0;
  if (!p->Device->HardFlow(rtsCts)) {
    RecordWinError(p);
    Raise(p, kClassPort + ecHwFlowEnable);
    return;
  }
  p->HardFlowOn = 1;
}

bool DrvHardFlowOn(TPortRec* p) { return p->HardFlowOn == 1; }

void DrvQueueLevels(TPortRec* p, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed, uint16_t& outUsed) {
  uint32_t in = 0, out = 0;
  if (!p->Device->Queues(in, out)) {
    RecordWinError(p);
    Raise(p, kClassPort + ecSerialApiFailed);
    inFree = outFree = inUsed = outUsed = 0;
    return;
  }
  p->InQueue = in;
  p->OutQueue = out;
  // Bytes already taken into the ring are waiting too.
  uint32_t used = in + p->InCount;
  // With InSize 4096, 100 bytes in the device and 50 in the ring, used is 150 and free 3946. More
  // than 4096 waiting gives 0 free, not a wrapped value.
  inUsed = static_cast<uint16_t>(used > 0xFFFF ? 0xFFFF : used);
  outUsed = static_cast<uint16_t>(out > 0xFFFF ? 0xFFFF : out);
  inFree = static_cast<uint16_t>(p->InSize > inUsed ? p->InSize - inUsed : 0);
  outFree = static_cast<uint16_t>(p->OutSize > outUsed ? p->OutSize - outUsed : 0);
}

void DrvPurge(TPortRec* p, bool input, bool output) {
  if (!p->Device->Purge(input, output)) {
    RecordWinError(p);
    Raise(p, kClassPort + ecSerialApiFailed);
  }
  // The ring has to go with the device queue, or bytes from before the purge would still be read.
  // Unbuffered ports have no ring.
  if (input && p->RingStart != nullptr) {
    p->RingHead = p->RingTail = p->RingStart;
    p->InCount = 0;
  }
  uint32_t in = 0, out = 0;
  if (p->Device->Queues(in, out)) {
    p->InQueue = in;
    p->OutQueue = out;
  }
}

// Blocks the caller for about 700 ms: DTR is down for 500, then up with 200 to settle. RTS keeps
// its recorded state.
void DrvPulseDTR(TPortRec* p) {
  if (p == nullptr) return;
  DrvWriteControls(p, false, p->RtsOn != 0);
  plat::SleepMs(500);
  DrvWriteControls(p, true, p->RtsOn != 0);
  plat::SleepMs(200);
}

uint16_t DrvOpen(TPortRec*& p, const std::string& name, uint32_t baud, uint8_t parity, uint8_t dataBits,
                 uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options) {
  uint16_t st = PortDriverTable.DrvOpenDevice(p, name, inSize, outSize, options);
  if (st != 0) return st;
  PortDriverTable.DrvWriteLine(p, baud, parity, dataBits, stopBits);
  if (p->Status != 0) {
    // Saved first, because DrvClose frees the record.
    st = p->Status;
    PortDriverTable.DrvClose(p);
    return st;
  }
  p->Options = options;
  return 0;
}

void DrvClose(TPortRec*& p) {
  if (p == nullptr) return;
  portdrv::FreePort(p);
}

}  // namespace

TPortDriverTable PortDriverTable = StubTable();

// Refills only an empty ring; true means that at least one byte can be taken without asking the
// device.
bool PortFillInput(TPortRec* p) {
  if (p == nullptr || !(p->Options & ptBufferedInput) || p->RingStart == nullptr || !p->Device) return false;
  if (p->InCount == 0) Refill(p);
  return p->InCount > 0;
}

bool PortInputWaiting(TPortRec* p) {
  if (p == nullptr || !p->Device) return false;
  if (p->InCount > 0) return true;
  uint32_t in = 0;
  return p->Device->InQueue(in) && in > 0;
}

std::string PortPendingInput(const TPortRec* p) {
  std::string out;
  if (p == nullptr || p->RingStart == nullptr || p->InCount == 0) return out;
  // The waiting bytes may wrap: in a ring of 100 with the tail at 90 and 30 waiting, 10 come from
  // the tail and 20 from the start. Nothing is taken from the ring.
  const size_t first = std::min<size_t>(p->InCount, static_cast<size_t>(p->RingEnd - p->RingTail));
  out.assign(reinterpret_cast<const char*>(p->RingTail), first);
  out.append(reinterpret_cast<const char*>(p->RingStart), p->InCount - first);
  return out;
}

// Ports still open stay in the table and keep the CloseRoutine copied when they were opened, so
// CloseAllPorts can still free them.
void UninstallPortDriver() { PortDriverTable = StubTable(); }

// The caller does not own the result, which is valid only until the port is freed.
TPortRec* OpenPortEntry(int number) {
  if (number < 1 || number > kMaxPorts) return nullptr;
  std::lock_guard<std::mutex> lock(g_tableLock);
  return g_ports[number];
}

int OpenPortCount() {
  std::lock_guard<std::mutex> lock(g_tableLock);
  int n = 0;
  for (int i = 1; i <= kMaxPorts; ++i)
    if (g_ports[i] != nullptr) ++n;
  return n;
}

void CloseAllPorts() {
  for (int i = 1; i <= kMaxPorts; ++i) {
    TPortRec* p;
    {
      // The lock is held only for the look-up: closing through DrvClose ends in FreePort, which
      // takes the same non-recursive mutex and would deadlock.
      std::lock_guard<std::mutex> lock(g_tableLock);
      p = g_ports[i];
    }
    if (p == nullptr) continue;
    if (p->CloseRoutine != nullptr)
      p->CloseRoutine(p);
    else
      portdrv::FreePort(p);
  }
}

namespace portdrv {

bool DefaultAbortTest(TPortRec*) {
  int32_t ms = NoAbortSleep.load(std::memory_order_relaxed);
  if (ms > 0) plat::SleepMs(static_cast<uint32_t>(ms));
  return false;
}

// Reserves a slot and fills in the defaults, but the record has no device yet: the driver must set
// Device and then call FinishOpen.
uint16_t NewPort(TPortRec*& p, const std::string& name, uint16_t inSize, uint16_t outSize, uint16_t options) {
  p = nullptr;
  std::call_once(g_exitOnce, [] { std::atexit(ExitHandler); });
  auto* rec = new (std::nothrow) TPortRec();
  if (rec == nullptr) return ecOutOfMemory;
  {
    std::lock_guard<std::mutex> lock(g_tableLock);
    int slot = 0;
    for (int i = kFirstDriverPort; i <= kMaxPorts; ++i)
      if (g_ports[i] == nullptr) {
        slot = i;
        break;
      }
    if (slot == 0) {
      delete rec;
      return ecNoMorePorts;
    }
    g_ports[slot] = rec;
    rec->PortNumber = static_cast<uint8_t>(slot);
  }
  rec->DtrOn = 1;
  rec->RtsOn = 1;
  rec->FileShareMode = 0x40;
  rec->Options = options;
  rec->InSize = inSize;
  rec->OutSize = outSize;
  rec->AbortTest = DefaultAbortTest;
  rec->CloseRoutine = PortDriverTable.DrvClose;
  rec->Name = name;
  p = rec;
  return 0;
}

// Expects Device to be set. Each failure frees the port and leaves p null, so the driver can just
// pass the status on.
uint16_t FinishOpen(TPortRec*& p) {
  if (p->Options & ptBufferedInput) {
    if (p->InSize == 0) {
      FreePort(p);
      return ecBadArgument;
    }
    p->Ring.reset(new (std::nothrow) uint8_t[p->InSize]);
    if (!p->Ring) {
      FreePort(p);
      return ecOutOfMemory;
    }
    p->RingStart = p->RingHead = p->RingTail = p->Ring.get();
    p->RingEnd = p->RingStart + p->InSize;
  }
  if (!p->Device->ApplyTimeouts()) {
    // Read before FreePort, whose clean-up could change the last error. A zero would look like
    // success, so a general port error replaces it.
    uint16_t st = WinErr16(plat::GetLastError());
    FreePort(p);
    return st == 0 ? static_cast<uint16_t>(kClassPort + ecSerialApiFailed) : st;
  }
  uint32_t b;
  uint8_t pa, d, s;
  DrvReadLine(p, b, pa, d, s, true);
  if (p->Status != 0) {
    uint16_t st = p->Status;
    FreePort(p);
    return st;
  }
  return 0;
}

void FreePort(TPortRec*& p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_tableLock);
    // The slot is cleared before the delete so that OpenPortEntry cannot hand out a dead record;
    // the comparison protects a slot that holds another port.
    if (p->PortNumber >= 1 && p->PortNumber <= kMaxPorts && g_ports[p->PortNumber] == p)
      g_ports[p->PortNumber] = nullptr;
  }
  delete p;
  p = nullptr;
}

TPortDriverTable SharedTable() {
  // DrvOpenDevice stays the stub here, so a driver must fill it in before ports can be opened.
  TPortDriverTable t = StubTable();
  t.DrvOpen = DrvOpen;
  t.DrvClose = DrvClose;
  t.DrvWriteLine = DrvWriteLine;
  t.DrvReadLine = DrvReadLine;
  t.DrvWriteControls = DrvWriteControls;
  t.DrvReadControls = DrvReadControls;
  t.DrvTakeByte = DrvTakeByte;
  t.DrvLookByte = DrvLookByte;
  t.DrvSendByte = DrvSendByte;
  t.DrvSendBlock = DrvSendBlock;
  t.DrvByteWaiting = DrvByteWaiting;
  t.DrvRoomToSend = DrvRoomToSend;
  t.DrvBreakOn = DrvBreakOn;
  t.DrvBreakOff = DrvBreakOff;
  t.Slot16 = t.Slot17 = t.Slot18 = t.Slot19 = NoOp;
  t.DrvRaise = Raise;
  t.DrvLineBits = DrvLineBits;
  t.DrvModemBits = DrvModemBits;
  t.DrvHardFlow = DrvHardFlow;
  t.DrvHardFlowOn = DrvHardFlowOn;
  t.DrvQueueLevels = DrvQueueLevels;
  t.DrvPurge = DrvPurge;
  t.DrvPulseDTR = DrvPulseDTR;
  t.DrvSendByte2 = DrvSendByte;
  return t;
}

}  // namespace portdrv

// ---- trace ---------------------------------------------------------------

constexpr uint32_t kMaxTraceEntries = 32760;

bool InitPortTrace(TPortRec* p, uint32_t entries) {
  if (p == nullptr) return false;
  std::lock_guard<std::mutex> hold(p->TraceLock);
  // A buffer that already exists is emptied and used again at its old size, whatever entries says.
  // A new one needs 1 to 32760 entries of two bytes each.
  if (p->TraceBuffer) {
    p->TraceIndex = 0;
    p->TraceWrapped = 0;
    p->Tracing = 1;
    return true;
  }
  if (entries > kMaxTraceEntries || entries == 0) {
    p->Status = ecBadArgument;
    return false;
  }
  p->TraceBuffer.reset(new (std::nothrow) uint8_t[entries * 2]);
  if (!p->TraceBuffer) {
    p->Status = ecOutOfMemory;
    return false;
  }
  p->TraceEntries = entries;
  p->TraceIndex = 0;
  p->TraceWrapped = 0;
  p->Tracing = 1;
  return true;
}

void StopPortTrace(TPortRec* p) {
  // The buffer stays, so what was recorded can still be saved.
  if (p != nullptr) p->Tracing = 0;
}

void FreePortTrace(TPortRec* p) {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> hold(p->TraceLock);
  p->Tracing = 0;
  p->TraceBuffer.reset();
  p->TraceEntries = 0;
  p->TraceIndex = 0;
  p->TraceWrapped = 0;
}

void AddTraceEntry(TPortRec* p, char kind, uint8_t byte) {
  if (!p->Tracing) return;
  std::lock_guard<std::mutex> hold(p->TraceLock);
  // FreePortTrace may have run between the unlocked test of Tracing and the lock.
  if (!p->TraceBuffer) return;
  p->TraceBuffer[p->TraceIndex * 2] = static_cast<uint8_t>(kind);
  p->TraceBuffer[p->TraceIndex * 2 + 1] = byte;
  // With 4 entries the fourth byte sets the index back to 0 and marks the wrap; the fifth then
  // overwrites the oldest.
  if (++p->TraceIndex >= p->TraceEntries) {
    p->TraceIndex = 0;
    p->TraceWrapped = 1;
  }
}

bool CopyTraceEntries(TPortRec* p, uint32_t from, std::vector<TTraceEntry>& out, uint32_t& index) {
  out.clear();
  if (p == nullptr) return false;
  std::lock_guard<std::mutex> hold(p->TraceLock);
  if (!p->TraceBuffer) return false;
  index = p->TraceIndex;
  // A start beyond the index means the trace wrapped or began again: with from 30 and index 5,
  // entries 0 to 4 are copied. The returned index serves as from in the next call.
  if (from > index) from = 0;
  out.reserve(index - from);
  for (uint32_t i = from; i < index; ++i)
    out.push_back({static_cast<char>(p->TraceBuffer[i * 2]), p->TraceBuffer[i * 2 + 1]});
  return true;
}

namespace {

// Appends to the caller's string and tracks the column, breaking lines so that trace bytes stay
// within 78 columns.
class TraceWriter {
 public:
  explicit TraceWriter(std::string& out) : out_(out) {}
  void Label(const std::string& label, bool first) {
    if (!first) out_ += "\n";
    if (!first || col_ != 0) NewLine();
    out_ += label;
    col_ = label.size();
  }
  void Byte(uint8_t b) {
    char item[8];
    size_t w;
    // Spaces and control bytes are written in hex, so 0x0D shows as [0D] and takes four columns;
    // at column 75 it moves to the next line.
    if (b >= '!' && b <= '~') {
      item[0] = static_cast<char>(b);
      item[1] = 0;
      w = 1;
    } else {
      std::snprintf(item, sizeof item, "[%02X]", b);
      w = 4;
    }
    if (col_ + w > 78) NewLine();
    out_ += item;
    col_ += w;
  }
  void NewLine() {
    out_ += "\n";
    col_ = 0;
  }

 private:
  std::string& out_;
  size_t col_ = 0;
};

}  // namespace

void SavePortTrace(TPortRec* p, const std::string& fileName) {
  if (p == nullptr || !p->TraceBuffer) return;
  // From here on each way out drops the trace, also after a failed write.
  auto release = [p] { FreePortTrace(p); };
  if (!p->TraceWrapped && p->TraceIndex == 0) {
    release();
    return;
  }
  // Trace file names live in 79-character fields; a longer one is refused
  // rather than cut into another name.
  if (fileName.empty() || fileName.size() > 79) {
    p->Status = ecTraceFileError;
    release();
    return;
  }
  struct stat st {};
  const bool exists = ::stat(fileName.c_str(), &st) == 0;
  // The trace holds the session's bytes, passwords included: owner only.
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    p->Status = ecTraceFileError;
    release();
    return;
  }
  std::string out;
  if (exists && st.st_size > 0) out += "\n";
  std::tm tm = plat::LocalNow();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d  %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += std::string(50, '-') + stamp + "\n\n";

  TraceWriter w(out);
  // After a wrap the oldest entry lies at TraceIndex: with 4 entries and index 1 the order is 1,
  // 2, 3, 0.
  const uint32_t count = p->TraceWrapped ? p->TraceEntries : p->TraceIndex;
  uint32_t i = p->TraceWrapped ? p->TraceIndex : 0;
  int lastKind = -1;
  for (uint32_t n = 0; n < count; ++n) {
    const uint8_t kind = p->TraceBuffer[i * 2];
    const uint8_t byte = p->TraceBuffer[i * 2 + 1];
    if (kind != lastKind) {
      std::string label = kind == 'T'   ? "Transmit: "
                          : kind == 'R' ? "Receive: "
                                        : std::string("Special-") + static_cast<char>(kind) + ": ";
      w.Label(label, lastKind < 0);
      lastKind = kind;
    }
    w.Byte(byte);
    if (++i >= p->TraceEntries) i = 0;
  }
  w.NewLine();
  bool ok = true;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // A delayed write error may show up only at close, so that counts as a failure too.
  if (::close(fd) != 0) ok = false;
  if (!ok) p->Status = ecTraceFileError;
  release();
}

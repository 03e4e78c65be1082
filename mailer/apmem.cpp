/*
 * Joins two in-process byte queues into a serial line, so that the port layer and a modem can talk
 * without hardware. MemoryOpenDevice finds a pair by name, claims its port-layer end and wraps it
 * in a TMemoryDevice, which the shared driver routines then read and write. Bytes are queued under
 * the pair's lock and the other side is woken through an eventfd; a writer facing a full queue
 * waits on a condition variable until space appears. A pair must exist before a port opens on it,
 * and one port at a time holds it.
 */
#include "mailer/apmem.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "mailer/apport.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

std::mutex g_pairsLock;
// Weak references, so the registry never keeps a pair alive; a name whose pair has died counts as
// free in Create.
std::map<std::string, std::weak_ptr<TMemPortPair>> g_pairs;

void Signal(int fd) {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;  // the counter cannot overflow in practice; a full counter still reads ready
}

void Drain(int fd) {
  uint64_t v;
  // The first read resets the counter to zero; the next fails at once because the descriptor is
  // non-blocking, which ends the loop.
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

int PollFd(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) {
      plat::SetLastErrorFromErrno(errno);
      return -1;
    }
  }
}

}  // namespace

// lock guards the queues, the open flag and the modem lines; hookLock is separate so that the hook
// can run while the queues stay usable.
struct TMemPortPair::Impl {
  std::string name;
  size_t capacity = 0;
  mutable std::mutex lock;
  std::condition_variable room;  // the port layer waits here for the modem to take bytes
  std::deque<uint8_t> toDte, toDce;
  int dteEvent = -1, dceEvent = -1;
  bool dteOpen = false, dtr = false, rts = false;
  uint8_t lines = 0;
  std::atomic<uint64_t> emptyWaits{0};
  std::mutex hookLock;
  std::function<void()> emptyWaitHook;
};

TMemPortPair::TMemPortPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<TMemPortPair> TMemPortPair::Create(const std::string& name, size_t capacity) {
  std::lock_guard<std::mutex> g(g_pairsLock);
  auto it = g_pairs.find(name);
  if (it != g_pairs.end() && !it->second.expired()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->name = name;
  // A queue of size 0 would never have room, and DteWrite could wait on it for ever.
  impl->capacity = capacity == 0 ? 1 : capacity;
  impl->dteEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl->dceEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->dteEvent < 0 || impl->dceEvent < 0) {
    plat::SetLastErrorFromErrno(errno);
    if (impl->dteEvent >= 0) ::close(impl->dteEvent);
    if (impl->dceEvent >= 0) ::close(impl->dceEvent);
    return nullptr;
  }
  std::shared_ptr<TMemPortPair> pair(new TMemPortPair(std::move(impl)));
  g_pairs[name] = pair;
  return pair;
}

std::shared_ptr<TMemPortPair> TMemPortPair::Find(const std::string& name) {
  std::lock_guard<std::mutex> g(g_pairsLock);
  auto it = g_pairs.find(name);
  return it == g_pairs.end() ? nullptr : it->second.lock();
}

TMemPortPair::~TMemPortPair() {
  {
    std::lock_guard<std::mutex> g(g_pairsLock);
    auto it = g_pairs.find(impl_->name);
    // Between the last reference going and this lock, Create may have stored a new pair under the
    // same name; that entry is not expired and must stay.
    if (it != g_pairs.end() && it->second.expired()) g_pairs.erase(it);
  }
  ::close(impl_->dteEvent);
  ::close(impl_->dceEvent);
}

const std::string& TMemPortPair::Name() const { return impl_->name; }

// Never waits. With a capacity of 8, 5 bytes queued and len 6, room is 3, so 3 is returned and the
// rest is left to the caller.
size_t TMemPortPair::DceWrite(const void* buf, size_t len) {
  const auto* b = static_cast<const uint8_t*>(buf);
  size_t n;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    size_t room = impl_->capacity - std::min(impl_->capacity, impl_->toDte.size());
    n = std::min(room, len);
    impl_->toDte.insert(impl_->toDte.end(), b, b + n);
  }
  if (n > 0) Signal(impl_->dteEvent);
  return n;
}

size_t TMemPortPair::DceRead(void* buf, size_t len) {
  auto* b = static_cast<uint8_t*>(buf);
  size_t n;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    n = std::min(len, impl_->toDce.size());
    std::copy(impl_->toDce.begin(), impl_->toDce.begin() + static_cast<long>(n), b);
    impl_->toDce.erase(impl_->toDce.begin(), impl_->toDce.begin() + static_cast<long>(n));
  }
  if (n > 0) impl_->room.notify_all();
  return n;
}

size_t TMemPortPair::DceInWaiting() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->toDce.size();
}

int TMemPortPair::DceEventFd() const { return impl_->dceEvent; }
void TMemPortPair::DceDrainEvents() { Drain(impl_->dceEvent); }

void TMemPortPair::SetDceLines(uint8_t bits) {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->lines = bits;
  }
  // Ends a wait in DteWaitReadable although no byte came, so a dropped carrier can be noticed
  // without waiting out the time.
  Signal(impl_->dteEvent);
}

uint8_t TMemPortPair::DceLines() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->lines;
}

bool TMemPortPair::DteOpen() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->dteOpen;
}
bool TMemPortPair::DteDtr() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->dteOpen && impl_->dtr;
}
bool TMemPortPair::DteRts() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->dteOpen && impl_->rts;
}

// Refuses a second opener while the first holds the end. DTR and RTS rise with the open, matching
// what NewPort records.
bool TMemPortPair::AttachDte() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (impl_->dteOpen) return false;
    impl_->dteOpen = true;
    impl_->dtr = impl_->rts = true;
  }
  Signal(impl_->dceEvent);
  return true;
}

// Queued bytes stay in both directions, so the modem end can still read what was written before
// the close.
void TMemPortPair::DetachDte() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->dteOpen = false;
    impl_->dtr = impl_->rts = false;
  }
  impl_->room.notify_all();
  Signal(impl_->dceEvent);
}

// Stores what fits, wakes the modem end and waits for room until len bytes are in. With a capacity
// of 4 and len 10 the bytes go as 4, 4 and 2 if the modem empties the queue each time. A negative
// time-out waits without limit; 0 stores what fits and stops.
size_t TMemPortPair::DteWrite(const void* buf, size_t len, int timeoutMs) {
  const auto* b = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  // The deadline is fixed once for the whole call, so the waits after partial writes share it
  // rather than each getting the full time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::unique_lock<std::mutex> g(impl_->lock);
  while (done < len) {
    size_t room = impl_->capacity - std::min(impl_->capacity, impl_->toDce.size());
    if (room > 0) {
      size_t n = std::min(room, len - done);
      impl_->toDce.insert(impl_->toDce.end(), b + done, b + done + n);
      done += n;
      g.unlock();
      Signal(impl_->dceEvent);
      g.lock();
      continue;
    }
    if (timeoutMs >= 0) {
      if (impl_->room.wait_until(g, deadline) == std::cv_status::timeout) {
        plat::SetLastError(plat::ERROR_TIMEOUT);
        break;
      }
    } else {
      impl_->room.wait(g);
    }
  }
  return done;
}

size_t TMemPortPair::DteRead(void* buf, size_t len) {
  auto* b = static_cast<uint8_t*>(buf);
  std::lock_guard<std::mutex> g(impl_->lock);
  size_t n = std::min(len, impl_->toDte.size());
  std::copy(impl_->toDte.begin(), impl_->toDte.begin() + static_cast<long>(n), b);
  impl_->toDte.erase(impl_->toDte.begin(), impl_->toDte.begin() + static_cast<long>(n));
  return n;
}

// A result of 1 does not promise a byte: SetDceLines signals the same event, so the caller has to
// look at the queue again.
int TMemPortPair::DteWaitReadable(int ms) {
  if (DteInWaiting() > 0) return 1;
  // Clear stale wake-ups, then look again: a write after the check signals anew.
  Drain(impl_->dteEvent);
  if (DteInWaiting() > 0) return 1;
  impl_->emptyWaits.fetch_add(1, std::memory_order_release);
  {
    // The queue lock is not held here, so the hook may call DceWrite, and the poll below then ends
    // at once. It must not call OnDteEmptyWait, which takes the same hookLock.
    std::lock_guard<std::mutex> g(impl_->hookLock);
    if (impl_->emptyWaitHook) impl_->emptyWaitHook();
  }
  return PollFd(impl_->dteEvent, ms);
}

void TMemPortPair::OnDteEmptyWait(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(impl_->hookLock);
  impl_->emptyWaitHook = std::move(hook);
}

uint64_t TMemPortPair::DteEmptyWaits() const { return impl_->emptyWaits.load(std::memory_order_acquire); }

int TMemPortPair::DteWaitRoom(int ms) {
  std::unique_lock<std::mutex> g(impl_->lock);
  if (impl_->toDce.size() < impl_->capacity) return 1;
  return impl_->room.wait_for(g, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                              [this] { return impl_->toDce.size() < impl_->capacity; })
             ? 1
             : 0;
}

size_t TMemPortPair::DteInWaiting() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->toDte.size();
}

size_t TMemPortPair::DteOutWaiting() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->toDce.size();
}

void TMemPortPair::DtePurge(bool input, bool output) {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (input) impl_->toDte.clear();
    if (output) impl_->toDce.clear();
  }
  // Clearing the output queue makes room just as a read by the modem does, so waiting writers are
  // woken.
  if (output) impl_->room.notify_all();
}

void TMemPortPair::SetDteControls(bool dtr, bool rts) {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->dtr = dtr;
    impl_->rts = rts;
  }
  Signal(impl_->dceEvent);
}

namespace {

class TMemoryDevice final : public TPortDevice {
 public:
  explicit TMemoryDevice(std::shared_ptr<TMemPortPair> pair) : pair_(std::move(pair)) {}
  // Deleting the port record destroys its device, which frees the pair for the next open.
  ~TMemoryDevice() override { pair_->DetachDte(); }
  long Read(void* buf, size_t len) override { return static_cast<long>(pair_->DteRead(buf, len)); }
  int WaitReadable(int ms) override { return pair_->DteWaitReadable(ms); }
  int WaitWritable(int ms) override { return pair_->DteWaitRoom(ms); }
  size_t Write(const void* buf, size_t len, int ms) override { return pair_->DteWrite(buf, len, ms); }
  bool Queues(uint32_t& in, uint32_t& out) override {
    in = static_cast<uint32_t>(pair_->DteInWaiting());
    out = static_cast<uint32_t>(pair_->DteOutWaiting());
    return true;
  }
  bool SetLine(uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) override {
    baud_ = baud;
    parity_ = parity;
    dataBits_ = dataBits;
    stopBits_ = stopBits;
    return true;
  }
  bool GetLine(uint32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits) override {
    baud = baud_;
    parity = parity_;
    dataBits = dataBits_;
    stopBits = stopBits_;
    return true;
  }
  bool SetControls(bool dtr, bool rts) override {
    pair_->SetDteControls(dtr, rts);
    return true;
  }
  int ModemBits() override { return pair_->DceLines(); }
  // The modem end takes bytes as it reads them; until then they are "in the transmitter".
  bool TxEmpty() override { return pair_->DteOutWaiting() == 0; }
  bool Purge(bool input, bool output) override {
    pair_->DtePurge(input, output);
    return true;
  }
  bool Break(bool) override { return true; }
  bool HardFlow(bool) override { return true; }
  bool ApplyTimeouts() override { return true; }
  int Descriptor() const override { return -1; }

 private:
  std::shared_ptr<TMemPortPair> pair_;
  // The line settings are only stored and given back; the defaults answer the query in FinishOpen,
  // which comes before any SetLine.
  uint32_t baud_ = 19200;
  uint8_t parity_ = 0, dataBits_ = 8, stopBits_ = 1;
};

uint16_t MemoryOpenDevice(TPortRec*& p, const std::string& name, uint16_t inSize, uint16_t outSize,
                          uint16_t options) {
  auto pair = TMemPortPair::Find(name);
  if (!pair) {
    p = nullptr;
    return plat::ERROR_FILE_NOT_FOUND;
  }
  uint16_t st = portdrv::NewPort(p, name, inSize, outSize, options);
  if (st != 0) return st;
  // The end is attached before the device object exists: the TMemoryDevice destructor detaches, so
  // building it first would cut off the present holder when AttachDte refuses.
  if (!pair->AttachDte()) {  // opened without sharing, like a serial device
    portdrv::FreePort(p);
    return plat::ERROR_ACCESS_DENIED;
  }
  p->Device = std::make_unique<TMemoryDevice>(std::move(pair));
  return portdrv::FinishOpen(p);
}

}  // namespace

void InstallMemoryPortDriver() {
  // Only the opening routine is the memory driver's own; DrvOpen in the shared table reaches it
  // through PortDriverTable.
  TPortDriverTable t = portdrv::SharedTable();
  t.DrvOpenDevice = MemoryOpenDevice;
  PortDriverTable = t;
}

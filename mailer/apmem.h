// An in-memory port pair: the port layer's end (DTE, opened through the memory
// driver by the pair's name) and the modem's end (DCE), used by tests and by
// the virtual modem. Each end can be waited on through a descriptor, so the
// port layer's waits are the same polls as with a real device.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TMemPortPair {
 public:
  // Creates a pair and makes it known under its name (refused when the name
  // is taken). capacity bounds each direction's queue.
  static std::shared_ptr<TMemPortPair> Create(const std::string& name, size_t capacity = 65536);
  static std::shared_ptr<TMemPortPair> Find(const std::string& name);
  ~TMemPortPair();
  TMemPortPair(const TMemPortPair&) = delete;
  TMemPortPair& operator=(const TMemPortPair&) = delete;

  const std::string& Name() const;

  // ---- the modem's end ----
  // Queues bytes for the port layer; returns how many fitted.
  size_t DceWrite(const void* buf, size_t len);
  // Takes what the port layer wrote: bytes read, 0 when nothing waits.
  size_t DceRead(void* buf, size_t len);
  size_t DceInWaiting() const;
  // Readable when the port layer wrote bytes or changed DTR/RTS or opened/closed.
  int DceEventFd() const;
  // Clears the event descriptor once everything it announced was handled.
  void DceDrainEvents();
  // Modem lines the port layer reads (msCTS, msDSR, msRI, msDCD).
  void SetDceLines(uint8_t bits);
  uint8_t DceLines() const;
  // What the port layer drives.
  bool DteOpen() const;
  bool DteDtr() const;
  bool DteRts() const;

  // ---- the port layer's end (used by the memory driver) ----
  bool AttachDte();
  void DetachDte();
  size_t DteWrite(const void* buf, size_t len, int timeoutMs);
  size_t DteRead(void* buf, size_t len);
  int DteWaitReadable(int ms);
  // Waits up to ms until the modem end has taken bytes (or nothing is queued).
  int DteWaitRoom(int ms);
  size_t DteInWaiting() const;
  size_t DteOutWaiting() const;
  // How often the port layer has waited on an empty line: a test that moves a
  // manual clock waits for this to grow, so the session has dealt with what it
  // read before the clock moves on. What the port layer's thread did before a
  // wait it counted is seen by the thread that reads the count.
  uint64_t DteEmptyWaits() const;
  // Called on the port layer's thread each time it finds the line empty and
  // is about to wait: a test moves its manual clock there, so the clock moves
  // only while the session has nothing left to read (none: nothing is called).
  // Once this returns, the previous hook is no longer running.
  void OnDteEmptyWait(std::function<void()> hook);
  void DtePurge(bool input, bool output);
  void SetDteControls(bool dtr, bool rts);

  struct Impl;

 private:
  explicit TMemPortPair(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fills PortDriverTable with the memory driver: a port name is a pair's name.
void InstallMemoryPortDriver();

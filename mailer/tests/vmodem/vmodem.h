// A virtual modem for tests. It answers AT commands; ATDT<number> connects to a
// loopback TCP port ("CONNECT 33600"); a TCP connection to its listening port
// is an incoming call that rings until ATA (or the S0 count), with an optional
// caller-ID line; DTR drop or ATH hangs up; a peer that closes gives "NO CARRIER"
// and drops carrier.
//
// It serves either the modem end of an in-memory port pair (in-process) or a
// pseudo-terminal whose slave is reachable under a link path (standalone). On a
// pty, carrier is "the master is open": dropping it closes the master and opens
// a fresh pty under the same link, which the port layer reaches again by
// raising DTR.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "mailer/apmem.h"

class TVirtualModem {
 public:
  struct Options {
    // Numbers the modem can dial, each a loopback TCP port.
    std::map<std::string, uint16_t> Numbers;
    // A number that is not in the table and is a valid port number is dialled as that port.
    bool NumberIsPort = true;
    int RingIntervalMs = 1000;
    std::string CallerId;  // sent as "NMBR = <id>" after the first ring when set
    uint32_t ConnectRate = 33600;
    int GuardMs = 1000;  // escape guard time around "+++"
  };

  static std::unique_ptr<TVirtualModem> OnMemoryPair(std::shared_ptr<TMemPortPair> pair, const Options& opt);
  // Creates the pty and links its slave at linkPath (replacing what is there).
  static std::unique_ptr<TVirtualModem> OnPty(const std::string& linkPath, const Options& opt);
  ~TVirtualModem();

  // The loopback port on which calls come in.
  uint16_t ListenPort() const;
  // State as the modem sees it.
  bool Connected() const;
  int RingsSent() const;
  std::string LastError() const;
  void Stop();

  struct Impl;

 private:
  explicit TVirtualModem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Test helper: a loopback TCP server on an ephemeral port, standing in for the
// far end of a modem call.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

class LoopbackServer {
 public:
  LoopbackServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackServer() {
    Close();
    ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  bool Accept(int ms = 30000) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  void Send(const std::string& s) { ::send(conn_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `want` bytes arrived, the peer closed or ms passed.
  std::string Recv(size_t want, int ms = 30000) {
    std::string out;
    while (out.size() < want) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) break;
      char buf[65536];
      ssize_t n = ::recv(conn_, buf, std::min(sizeof buf, want - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer closed within ms.
  bool PeerClosed(int ms = 30000) {
    pollfd p{conn_, POLLIN, 0};
    for (;;) {
      if (::poll(&p, 1, ms) != 1) return false;
      char buf[256];
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  void Close() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// A caller: connects to a loopback port.
inline int ConnectLoopback(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// libqofront.so: a stand-in of the host's front end, for the mailer's human
// callers. FeConnect greets the caller on the line's port with the host's name
// and the node, echoes each line back until the caller sends "BYE" or hangs
// up, and answers 0; it refuses a wrong process id (1), a port descriptor that
// is not open (2), a node number out of range (3) and a node already in use (4).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

constexpr int32_t kMaxNode = 250;

std::mutex gLock;
std::set<int32_t> gInUse;

int32_t Int(const uint8_t* rec, size_t off) {
  int32_t v;
  std::memcpy(&v, rec + off, 4);
  return v;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string HostName() {
  const char* name = std::getenv("BrakkenServer");
  return name != nullptr && *name ? name : "Brakken";
}

// Echoes lines until "BYE", a hang-up or a read error.
void Serve(int fd, int32_t node) {
  WriteAll(fd, "Welcome to " + HostName() + ", node " + std::to_string(node) + "\r\n");
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    if (r == 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // hung up
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\r' || c == '\n') {
        if (line.empty()) continue;
        if (line == "BYE") {
          WriteAll(fd, "Goodbye\r\n");
          return;
        }
        if (!WriteAll(fd, line + "\r\n")) return;
        line.clear();
      } else if (line.size() < 1024) {
        line.push_back(c);
      }
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t FeConnect(int32_t hostNode, uint8_t* rec) {
  if (rec == nullptr || Int(rec, 0) != static_cast<int32_t>(::getpid())) return 1;
  const int fd = Int(rec, 4);
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return 2;
  if (hostNode < 1 || hostNode > kMaxNode) return 3;
  {
    std::lock_guard<std::mutex> g(gLock);
    if (!gInUse.insert(hostNode).second) return 4;
  }
  Serve(fd, hostNode);
  std::lock_guard<std::mutex> g(gLock);
  gInUse.erase(hostNode);
  return 0;
}

__attribute__((visibility("default"))) int32_t FeSetStatus(int32_t hostNode, int32_t, const void*) {
  return hostNode >= 1 && hostNode <= kMaxNode ? 0 : 3;
}

}  // extern "C"

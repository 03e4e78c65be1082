// A whole file read for the benchmarks, empty when it cannot be read. Files
// under /proc of a process that ends meanwhile fail in the read itself (ESRCH),
// and a stream iterator would throw that out of the measuring thread.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>

// What is left to read on Fd, empty when a read fails (a file cut short is no file).
inline std::string BenchReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

inline std::string BenchReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = BenchReadAll(fd);
  ::close(fd);
  return out;
}

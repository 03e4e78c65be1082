// kzpatch-engine-stub: a patch engine of the tests' own that proves what
// kzpatch hands an engine. Run as STUB TARGET-DIRECTORY DATA-FILE, it runs
// the data file's lines in order:
//   expect NAME SHA256   TARGET/NAME must have that SHA-256 (lower-case hex)
//   put NAME HEXBYTES    TARGET/NAME is written with these bytes
//   exit N               ends with exit code N
//   killparent           sends SIGKILL to the program that started it (the
//                        kill tests: an installer stopped while its engine works)
// A failed "expect" (or a line it cannot run) writes PATCH.ERR beside the
// stub and ends with exit code 3. It links nothing of the suite: kzpatch
// copies it into a directory of its own before running it.
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

bool Read(const std::string& path, std::string& bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  bytes.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

bool BareName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

int Fail(const std::string& why) {
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = len > 0 ? std::string(self, static_cast<size_t>(len)) : std::string("./x");
  dir = dir.substr(0, dir.rfind('/') + 1);
  std::ofstream(dir + "PATCH.ERR") << "Patch engine error: " << why << "\r\n";
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: kzpatch-engine-stub TARGET-DIRECTORY DATA-FILE");
  const std::string target = std::string(argv[1]) + "/";
  std::ifstream data(argv[2]);
  if (!data) return Fail(std::string("cannot read ") + argv[2]);
  std::string line;
  while (std::getline(data, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string cmd, name, value;
    words >> cmd >> name >> value;
    if (cmd.empty()) continue;
    if (cmd == "exit") return std::stoi(name);
    if (cmd == "killparent") {
      ::kill(::getppid(), SIGKILL);
      continue;
    }
    if (!BareName(name)) return Fail("no file name a line may name: " + line);
    if (cmd == "expect") {
      std::string bytes;
      if (!Read(target + name, bytes)) return Fail(name + " is missing");
      if (Sha256Hex(bytes) != value) return Fail(name + " is not the file this patch expects");
    } else if (cmd == "put") {
      std::string bytes;
      for (size_t i = 0; i + 1 < value.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16)));
      std::ofstream out(target + name, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out.flush()) return Fail("cannot write " + name);
    } else {
      return Fail("unknown line: " + line);
    }
  }
  return 0;
}

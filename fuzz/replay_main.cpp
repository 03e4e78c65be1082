// Replays saved fuzz inputs through a target's entry point without libFuzzer,
// so that any compiler (CI's GCC, under AddressSanitizer and UBSan) runs every
// corpus the way the fuzzer runs it:
//
//   fuzz_replay_<name> DIR_OR_FILE...
//
// Each file (a folder gives its files, in name order) is read whole and handed
// to LLVMFuzzerTestOneInput once, after LLVMFuzzerInitialize where the target
// has one. Each input's name is printed before it runs, so that a fault (a
// sanitizer's report, a trap of a failed check), which stops the program as it
// stops the fuzzer, is seen after the name of the input that caused it.
// Exit codes: 0 every input ran, 1 an input could not be read or there was
// none, 2 usage; a fault ends it by its signal or the sanitizer's code.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool Collect(const std::string& arg, std::vector<std::string>& files) {
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    std::vector<std::string> here;
    for (const auto& e : fs::directory_iterator(arg, ec))
      if (e.is_regular_file(ec)) here.push_back(fs::absolute(e.path()).string());
    if (ec) {
      std::fprintf(stderr, "fuzz replay: cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
      return false;
    }
    std::sort(here.begin(), here.end());
    files.insert(files.end(), here.begin(), here.end());
    return true;
  }
  if (fs::is_regular_file(arg, ec)) {
    files.push_back(fs::absolute(arg).string());
    return true;
  }
  std::fprintf(stderr, "fuzz replay: %s is neither a file nor a folder\n", arg.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(argc < 2 ? stderr : stdout,
                 "usage: %s DIR_OR_FILE...\n"
                 "Runs the fuzz target's entry point once on every file given (a folder: on each of its\n"
                 "files), as libFuzzer runs its corpus, naming each input before it runs. Exit codes: 0\n"
                 "every input ran; 1 an input could not be read, or none was found; 2 usage. A fault found\n"
                 "ends the program as it ends the fuzzer.\n",
                 argv[0]);
    return argc < 2 ? 2 : 0;
  }
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i)
    if (!Collect(argv[i], files)) return 1;
  if (files.empty()) {
    std::fprintf(stderr, "fuzz replay: no input found\n");
    return 1;
  }
  // Every input is read before the target runs: a target may change the
  // current folder or the files around it.
  std::vector<std::string> inputs;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", f.c_str());
      return 1;
    }
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::fprintf(stderr, "fuzz replay: %s\n", files[i].c_str());
    // A heap copy of exactly its size, as libFuzzer hands each input (never a
    // null pointer, even when empty): a read past its end is a read past the
    // buffer.
    const size_t size = inputs[i].size();
    const std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    std::memcpy(data.get(), inputs[i].data(), size);
    LLVMFuzzerTestOneInput(data.get(), size);
  }
  std::printf("fuzz replay: %zu inputs ran\n", inputs.size());
  return 0;
}

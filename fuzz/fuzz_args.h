// The command line of a libFuzzer program whose check changes the current
// directory (the request and receive targets make PRIVATE/ of their
// installation the current directory, as a mailer's root is). libFuzzer reads
// its corpus folders and writes new finds and crash inputs by the paths it
// was given, long after that change: relative paths are made absolute first,
// against the directory the program was started in, and a crash input goes
// there too unless -artifact_prefix says else.
#pragma once
#include <string>
#include <vector>

namespace kzfuzz {

// The flags whose values are paths.
inline bool IsPathFlag(const std::string& name) {
  for (const char* f : {"artifact_prefix", "exact_artifact_path", "dict", "merge_control_file", "features_dir",
                        "data_flow_trace", "mutation_graph_file", "seed_inputs"})
    if (name == f) return true;
  return false;
}

// PATH made absolute against CWD (a trailing "/" kept: artifact_prefix is a prefix).
inline std::string AbsolutePath(const std::string& path, const std::string& cwd) {
  if (path.empty() || path[0] == '/') return path;
  return cwd + (cwd.empty() || cwd.back() != '/' ? "/" : "") + path;
}

// ARGS (ARGS[0] the program) with every path made absolute against CWD, and
// -artifact_prefix=CWD/ added when none is given.
inline std::vector<std::string> AbsoluteArgs(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> out;
  bool prefixGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i == 0) {
      out.push_back(a);
      continue;
    }
    if (a.empty() || a[0] != '-') {
      out.push_back(AbsolutePath(a, cwd));  // a corpus folder or an input file
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
    if (eq == std::string::npos || !IsPathFlag(name)) {
      out.push_back(a);
      continue;
    }
    if (name == "artifact_prefix") prefixGiven = true;
    std::string value = a.substr(eq + 1);
    if (name == "seed_inputs") {
      // A comma-separated list, or @FILE holding one.
      std::string list;
      if (!value.empty() && value[0] == '@') {
        list = "@" + AbsolutePath(value.substr(1), cwd);
      } else {
        size_t at = 0;
        while (at <= value.size()) {
          size_t comma = value.find(',', at);
          if (comma == std::string::npos) comma = value.size();
          if (!list.empty()) list += ",";
          list += AbsolutePath(value.substr(at, comma - at), cwd);
          at = comma + 1;
        }
      }
      value = list;
    } else {
      value = AbsolutePath(value, cwd);
    }
    out.push_back(a.substr(0, eq + 1) + value);
  }
  if (!prefixGiven && !cwd.empty()) out.push_back("-artifact_prefix=" + cwd + (cwd.back() == '/' ? "" : "/"));
  return out;
}

}  // namespace kzfuzz

#ifdef KZ_LIBFUZZER
#include <unistd.h>

#include <climits>

// Defines LLVMFuzzerInitialize, which libFuzzer calls before it reads its
// command line, to hand it the command line with absolute paths.
#define KZ_FUZZ_ABSOLUTE_PATHS()                                                   \
  extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {                   \
    static std::vector<std::string> args;                                          \
    static std::vector<char*> pointers;                                            \
    char cwd[PATH_MAX];                                                            \
    if (!::getcwd(cwd, sizeof cwd)) return 0;                                      \
    args = kzfuzz::AbsoluteArgs(std::vector<std::string>(*argv, *argv + *argc), cwd); \
    for (std::string& a : args) pointers.push_back(a.data());                      \
    pointers.push_back(nullptr);                                                   \
    *argc = static_cast<int>(args.size());                                         \
    *argv = pointers.data();                                                       \
    return 0;                                                                      \
  }
#else
#define KZ_FUZZ_ABSOLUTE_PATHS()
#endif

// What the tests that hand our packets to Debian's crashmail share: running a
// peer program, and reading the *.MSG files crashmail stores.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/strlib.h"
#include "platform/files.h"
#include "tests/support/kztest.h"

extern char** environ;

namespace crashtest {

// Runs a program (looked up on PATH) without a shell in CWD; its output goes
// to LOG. The exit status, or -1 when it could not start or did not exit.
inline int RunPeer(const std::vector<std::string>& args, const std::string& cwd, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A stored message (*.MSG): From 36, To 36, subject 72, date 20 ... text at 190.
struct StoredMsg {
  std::string from, to, subject, text;
};

inline StoredMsg ParseMsgFile(const std::string& path) {
  const std::string b = kztest::ReadFile(path);
  StoredMsg m;
  if (b.size() < 190) return m;
  auto field = [&](size_t at, size_t n) { return std::string(b.c_str() + at, strnlen(b.c_str() + at, n)); };
  m.from = field(0, 36);
  m.to = field(36, 36);
  m.subject = field(72, 72);
  m.text = field(190, b.size() - 190);
  return m;
}

// The *.msg files of a directory, whatever the case of their extension, sorted.
inline std::vector<std::string> MsgFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file() && plat::WildcardMatch("*.msg", e.path().filename().string())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The net/node entries of the lines that begin with PREFIX, a node alone taking
// the net before it.
inline std::set<std::string> Entries(const std::string& text, const std::string& prefix) {
  std::set<std::string> out;
  size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    if (at > 0 && text[at - 1] != '\r' && text[at - 1] != '\n') {
      ++at;
      continue;
    }
    const size_t e = text.find_first_of("\r\n", at);
    const std::string line = text.substr(at + prefix.size(), e == std::string::npos ? e : e - at - prefix.size());
    std::string net;
    for (int i = 1; !StrWordNo(line, i).empty(); ++i) {
      const std::string w = StrWordNo(line, i);
      const size_t slash = w.find('/');
      if (slash != std::string::npos) {
        net = w.substr(0, slash);
        out.insert(w);
      } else {
        out.insert(net + "/" + w);
      }
    }
    at = e == std::string::npos ? text.size() : e;
  }
  return out;
}

}  // namespace crashtest

// The console under a font setup whose preferred fixed font Qt reports as not
// fixed-pitch: the program starts, its console takes a font whose cells it can
// measure, and it ends normally. Run as a separate process: the font setup is read
// once per process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/kztest.h"
#include "tests/support/notfixedfont.h"

extern char** environ;

namespace {

struct Ran {
  int status = -1;  // the exit code; -1 killed by a signal
  int signal = 0;
  std::string output;
};

// Runs ARGV with the environment plus EXTRA; standard output and error go to OUT.
Ran RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra, const std::string& out) {
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) envMap[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  Ran r;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.output = "posix_spawn failed: " + std::to_string(rc);
    return r;
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  r.output = kztest::ReadFile(out);
  return r;
}

}  // namespace

TEST(ConsoleFont, AFixedFontReportedAsProportionalNeverEndsTheProgram) {
  kztest::TempDir dir{"kzfont"};
  const std::string conf = kztest::WriteNotFixedFontconfig(dir.path());
  const std::string png = dir / "console.png";
  const Ran r = RunProgram({std::string(KZ_BIN_DIR) + "/consoledemo", "--png", png},
                           {{"FONTCONFIG_FILE", conf},
                            {"QT_QPA_PLATFORM", "offscreen"},
                            {"KZ_REGISTRY_DIR", dir / "reg"},
                            {"XDG_RUNTIME_DIR", dir.path()}},
                           dir / "out.txt");
  ASSERT_EQ(r.signal, 0) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  // The setup is in force: the system's fixed font is a proportional one ...
  EXPECT_NE(r.output.find("the system fixed font DejaVu Sans is not fixed-pitch"), std::string::npos) << r.output;
  // ... and the console took the monospaced font that is flagged proportional.
  EXPECT_NE(r.output.find("console font DejaVu Sans Mono, cells"), std::string::npos) << r.output;
  EXPECT_GT(std::filesystem::file_size(png), 0u);
  if (const char* keep = std::getenv("KZ_GUI_SHOTS_DIR"))
    std::filesystem::copy_file(png, std::string(keep) + "/console_notfixed.png",
                               std::filesystem::copy_options::overwrite_existing);
}

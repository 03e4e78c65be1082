/*
 * Plays a sound file in three steps, checking the file, resolving the player's command and waiting
 * for it to end, and folds platform errors and the player's exit status into one result.
 */
#include "tools/wavlib.h"

#include <sys/stat.h>

#include <mutex>

#include "common/execlib.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/process.h"

int32_t PlayWaveFile(const std::string& fileName) {
  struct stat st{};
  if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    plat::SetLastError(plat::ERROR_FILE_NOT_FOUND);
    return static_cast<int32_t>(plat::ERROR_FILE_NOT_FOUND);
  }
  // One lock for all callers in this process, held until the player ends, so a second call waits
  // for the first sound.
  static std::mutex playing;
  std::lock_guard<std::mutex> g(playing);
  // A name starting with "-" would read as an option.
  const std::string arg = fileName[0] == '-' ? "./" + fileName : fileName;
  std::vector<std::string> argv;
  uint32_t rc = plat::ResolveCommand({"aplay", "-q", arg}, ExecSearch(), &argv);
  int exitCode = -1;
  if (rc == 0) rc = plat::RunAndWait(argv, {}, -1, &exitCode);
  if (rc != 0) {
    plat::SetLastError(rc);
    return static_cast<int32_t>(rc);
  }
  return exitCode;
}

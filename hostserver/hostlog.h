// The host's log files as clients write them (WriteLogEntry): only the bare
// name "BRAKKEN.LOG" is accepted, so no client names a file of its own
// choosing; control bytes of a line are replaced, so a line cannot forge
// others. The activity log is "ACTIVITY.LOG" beside it.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

namespace qohost {

class HostLog {
 public:
  // The directory of the logs (created when missing). False with a message.
  bool Open(const std::string& dir, std::string& error);
  // 0, 5 for another log name, or the Windows error of the write.
  uint32_t Write(const std::string& logName, const std::string& line);
  uint32_t WriteActivity(const std::string& line);
  std::string Path(const char* name) const { return dir_ + "/" + name; }

 private:
  uint32_t Append(const char* name, const std::string& line);
  std::string dir_;
  std::mutex mu_;
};

// The line with every control character (ControlAt) replaced by a blank.
std::string CleanLogLine(const std::string& line);

}  // namespace qohost

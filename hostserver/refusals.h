// Refusal lines held back per caller and kind, so that a caller refused
// again and again cannot fill the disk or bury the operator's lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qohost {

class RefusalLog {
 public:
  static constexpr uint32_t kPeriodMs = 10000;
  // Callers whose repeats are counted each; refusals of further callers
  // within the period share one count.
  static constexpr size_t kCallers = 1024;
  // Lines of one caller and kind said in a period before its refusals are
  // counted, for refusals of a user's own acts: a user who tries a few
  // things sees each one said, a loop is counted.
  static constexpr size_t kBurst = 100;
  // Lines of all callers together said at once in a period: past them every
  // refusal is counted with its caller's, however many callers there are.
  static constexpr size_t kLinesAtOnce = 2000;

  // A refusal: LINE is said at once while fewer than BURST lines of KEY (its
  // kind and its caller: source and account) were said in the period that
  // began with the first of them; past that it is counted, and said with
  // "(N more refused to WHO since the last such line)" by the first line of
  // that key in a later period, by a later look over the table, or by Flush.
  void Say(const std::string& key, const std::string& who, const std::string& line, size_t burst = 1);
  // Says every count held (the server stops).
  void Flush();

 private:
  struct Held {
    uint32_t since = 0;  // tick of the first line said in this period
    size_t said = 0;     // lines said in it
    size_t count = 0;    // refusals since the last line said, not said
    std::string who;
    std::string last;  // the line of the latest of them
  };
  static std::string Counted(const std::string& line, size_t more, const std::string& who);
  // Says the counts of the keys whose period is over and forgets those keys (under mu_).
  void Sweep(uint32_t now);
  // LINE for HELD's key at NOW: said, or counted (under mu_).
  void Refusal(Held& held, bool fresh, uint32_t now, const std::string& who, const std::string& line, size_t burst);

  std::mutex mu_;
  std::map<std::string, Held> table_;
  Held others_;  // callers that found no place in the table
  bool othersUsed_ = false;
  uint32_t sweptAt_ = 0;
  uint32_t linesSince_ = 0;  // tick of the period of kLinesAtOnce
  size_t lines_ = 0;         // lines said at once in it
};

}  // namespace qohost

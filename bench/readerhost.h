// What the reader's benchmarks share: an operator's side that answers nothing
// and reports host errors, a progress window that never cancels, and messages
// posted to the benchmark's host in batches.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hostclient/proctable.h"
#include "hostclient/qosrvdata.h"
#include "tools/readmailsearch.h"

namespace readerbench {

class TBenchUi : public TReaderUi {
 public:
  void Beep() override {}
  void HostApiError(const std::string& context) override { std::fprintf(stderr, "host error: %s\n", context.c_str()); }
  void Message(const std::string&) override {}
  bool AskYesNo(const std::string&) override { return false; }
  bool AskInput(const std::string&, const std::string&, std::string&) override { return false; }
  void WaitCursor(bool) override {}
};

class TNoProgress : public TReaderProgress {
 public:
  void Open(const std::string&, const std::string&) override {}
  void SetInfo(const std::string&) override {}
  void SetPosition(int) override {}
  void Pump() override {}
  bool Cancelled() override { return false; }
  void Close() override {}
};

// Posts COUNT messages, numbered from 1, MAKE filling each one's header and
// text, many to a call; "" when every one was stored, else what failed.
inline std::string PostMessages(int count, const std::function<void(int number, TMsgHeader&, std::string&)>& make) {
  std::vector<TMsgHeader> headers(qoproc::kAddBatchMessages);
  std::vector<std::string> bodies(headers.size());
  std::vector<const char*> texts(headers.size());
  std::vector<uint32_t> lengths(headers.size()), statuses(headers.size());
  for (int done = 0; done < count;) {
    const int n = std::min(int(headers.size()), count - done);
    for (int i = 0; i < n; ++i) {
      headers[size_t(i)] = TMsgHeader{};
      make(done + i + 1, headers[size_t(i)], bodies[size_t(i)]);
      texts[size_t(i)] = bodies[size_t(i)].c_str();
      lengths[size_t(i)] = uint32_t(bodies[size_t(i)].size());
    }
    if (AddMessages(n, headers.data(), texts.data(), lengths.data(), statuses.data()) != 1) return "posting failed";
    for (int i = 0; i < n; ++i)
      if (statuses[size_t(i)] != 0) return "a message was refused: " + std::to_string(statuses[size_t(i)]);
    done += n;
  }
  return {};
}

}  // namespace readerbench

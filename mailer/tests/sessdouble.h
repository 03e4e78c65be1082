// Test helper for the session tests: a hand-over double that stands in for
// session mail, the FTS-0001 sessions and the request processor. It sends the
// files it is given (by ZModem, as session mail would, with the report of each
// file), records what the
// sessions asked of it and answers the request files it is shown with the
// files it is given.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/llistlib.h"
#include "mailer/linerec.h"
#include "mailer/sesshand.h"
#include "mailer/xferfunc.h"
#include "sesslink.h"

// Collects a line's session lines and its transfer lines in one list.
class LineLog : public CollectSink, public TTransferSink {
 public:
  void LogLine(int32_t, uint32_t colour, const std::string& text) override {
    CollectSink::Status(text, static_cast<int32_t>(colour));
  }
  void ErrorLine(const std::string& text) override { CollectSink::Error(text); }
  void Attach(TNodeRec& line) {
    line.TSessionLine::Sink = this;
    line.TTransferLine::Sink = this;
  }
};

class RecordingHandOver : public ISessionHandOver {
 public:
  std::vector<std::string> ToSend;   // files SendSessionMail sends
  std::vector<std::string> ToServe;  // files each request file is answered with
  std::atomic<int> MailCalls{0}, FtscSendCalls{0}, FtscAnswerCalls{0};
  std::atomic<int> StateAtFtsc{0}, KindAtFtsc{0};
  // Whether the transfer that session mail started would use 8 KB subpackets.
  std::atomic<bool> ZedZapAtSend{false};
  bool FtscAnswer = true;
  bool FtscSend = true;  // what FtscSendMail answers: false when nothing crossed

  bool SendSessionMail(TNodeRec& line) override {
    ++MailCalls;
    ZedZapAtSend = line.TTransferLine::ZedZapEnabled;
    if (ToSend.empty()) return false;
    TStrList* list = nullptr;
    for (const auto& f : ToSend) StrListAdd(StrNewCopy(f), list, nullptr, nullptr, 0);
    SendFiles(line, list, "");
    WriteTransferLog(line, 0, line.HostNode, 1, list, line.RemoteAddrText);  // to the window only
    DisposeStrList(list);
    return true;
  }
  bool FtscAnswerSession(TNodeRec& line) override {
    StateAtFtsc = line.State;
    KindAtFtsc = line.RemoteKind;
    ++FtscAnswerCalls;
    return FtscAnswer;
  }
  bool FtscSendMail(TNodeRec& line) override {
    StateAtFtsc = line.State;
    KindAtFtsc = line.RemoteKind;
    ++FtscSendCalls;
    return FtscSend;
  }
  void ServeRequestFile(TNodeRec&, const std::string& requestFile, TStrList*& list) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      served_.push_back(requestFile);
    }
    for (const auto& f : ToServe) StrListAdd(StrNewCopy(f), list, nullptr, nullptr, 0);
  }
  std::vector<std::string> Served() {
    std::lock_guard<std::mutex> g(lock_);
    return served_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> served_;
};

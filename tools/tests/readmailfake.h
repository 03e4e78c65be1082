// A host in memory for the reader's model: conferences of messages with fixed
// numbers, per-user last-read pointers, the direct-mail link at 340 and the calls
// counted; and an operator's side that records what the reader showed.
#pragma once
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/qoapi.h"
#include "common/strlib.h"
#include "platform/lasterror.h"
#include "tools/editglob.h"
#include "tools/readmailmodel.h"

namespace readtest {

// Stands in for the server and the operator so that the model's decisions can be seen as plain
// data. The host answers from public containers that a test fills and inspects directly, and the
// headers its lookups and walks return pass through Out, which works out the direct-mail link at
// that moment. A failed host call returns false and leaves its code in the platform's last error,
// from where the operator's side copies it into the log. SignInJohn ties the settings and the host
// to the same user and should run before links are looked at. This constant is the code used when
// a failure names no other.
inline constexpr uint32_t kNotFound = 0x20000005;

struct FakeMessage {
  TMsgHeader h{};
  std::string text;
};

// Lookups by id or number scan the conference's vector, which is fine for a handful of messages.
// Indexing msgs with an unknown conference creates an empty list rather than failing; GetConfDesc
// is what tells a missing conference from an empty one.
class FakeHost : public TReaderHost {
 public:
  std::map<int32_t, TConfDesc> confs;
  // The walks take the first match, so they depend on this order. Post keeps it by appending
  // rising ids; setting nextId back is sound only once the lists have been emptied.
  std::map<int32_t, std::vector<FakeMessage>> msgs;  // by conference, in id order
  std::map<std::pair<int32_t, int32_t>, int32_t> lastRead;
  std::map<int32_t, std::string> userNames;  // user id -> name, for the link at 340
  std::map<int32_t, int32_t> linkOverride;   // message id -> link
  int32_t node = 0;
  std::map<int32_t, int32_t> objectFlags;
  std::vector<FakeMessage> added;
  std::vector<int32_t> marked;
  std::vector<std::string> activities;
  int32_t nextId = 100;
  int32_t user = 0;  // whose link chain the headers carry
  bool failText = false;
  // Goes up in the host's message and conference calls, but not in GetNode, GetObjectFlags or
  // SetNodeActivity. GetUserFirstUnread counts twice because it calls GetUserLastRead.
  int calls = 0;

  void AddConf(int32_t n, const std::string& name, int32_t type = 1, int32_t object = 0) {
    TConfDesc d{};
    d.Unused0 = object;
    d.Unused4 = n;
    // The description starts zeroed and the copy stops one byte short, so a name that is too long
    // is cut and still terminated.
    std::strncpy(d.Name, name.c_str(), sizeof d.Name - 1);
    d.MailType = type;
    confs[n] = d;
    msgs[n];
  }
  // Adds a message; its number is the next of the conference. Returns the id.
  int32_t Post(int32_t conf, const std::string& from, const std::string& to, const std::string& subject,
               const std::string& text = "Hello\r", int32_t fromId = 0, int32_t toId = 0) {
    FakeMessage m;
    m.h.Conference = conf;
    m.h.Key = m.h.MessageId = nextId++;
    auto& list = msgs[conf];
    // Ids are never handed out twice, but a number can be: after number 5 at the end is erased,
    // the next message posted is number 5 again.
    m.h.MessageNumber = list.empty() ? 1 : list.back().h.MessageNumber + 1;
    std::strncpy(m.h.From.Name, from.c_str(), sizeof m.h.From.Name - 1);
    std::strncpy(m.h.To.Name, to.c_str(), sizeof m.h.To.Name - 1);
    std::strncpy(m.h.Subject, subject.c_str(), sizeof m.h.Subject - 1);
    m.h.From.UserId = fromId;
    m.h.To.UserId = toId;
    m.h.MessageTime = 132000000000000000ull;
    m.h.MsgSize = int32_t(text.size());
    m.text = text;
    list.push_back(m);
    return m.h.MessageId;
  }
  // The pointer goes into the vector, so a later Post or Erase in the same conference can
  // invalidate it.
  FakeMessage* Find(int32_t conf, int32_t id) {
    for (auto& m : msgs[conf])
      if (m.h.MessageId == id) return &m;
    return nullptr;
  }
  // The remaining messages keep their numbers, which leaves gaps: without number 3 the conference
  // runs 1, 2, 4, 5. An unknown id changes nothing.
  void Erase(int32_t conf, int32_t id) {
    auto& l = msgs[conf];
    l.erase(std::remove_if(l.begin(), l.end(), [&](const FakeMessage& m) { return m.h.MessageId == id; }), l.end());
  }

  // Returns false so that a method can set the code and leave in one statement.
  bool Fail(uint32_t code = kNotFound) {
    plat::SetLastError(code);
    return false;
  }
  // Works on a copy, so the link is never stored and follows later posts and deletions. It is the
  // first higher id addressed to the signed-in user, compared without case: with 100 to All and
  // 101 to John, 100 links to 101. An entry in linkOverride wins, even one that points backwards.
  TMsgHeader Out(int32_t conf, const FakeMessage& m) {
    TMsgHeader h = m.h;
    h.LinkedId = 0;
    std::string name = StrUpCase(userNames[user]);
    for (auto& n : msgs[conf])
      if (n.h.MessageId > m.h.MessageId && StrUpCase(n.h.To.Name) == name) {
        h.LinkedId = n.h.MessageId;
        break;
      }
    if (auto it = linkOverride.find(m.h.MessageId); it != linkOverride.end()) h.LinkedId = it->second;
    return h;
  }

  bool GetConfDesc(int32_t c, TConfDesc& d) override {
    ++calls;
    auto it = confs.find(c);
    if (it == confs.end()) return Fail(0x20000007);
    d = it->second;
    return true;
  }
  int32_t GetUserLastRead(int32_t u, int32_t c) override {
    ++calls;
    auto it = lastRead.find({u, c});
    return it == lastRead.end() ? 0 : it->second;
  }
  bool SetUserLastRead(int32_t u, int32_t c, int32_t id) override {
    ++calls;
    lastRead[{u, c}] = id;
    return true;
  }
  int32_t GetUserFirstUnread(int32_t u, int32_t c) override {
    ++calls;
    int32_t lr = GetUserLastRead(u, c);
    for (auto& m : msgs[c])
      if (m.h.MessageId > lr) return m.h.MessageId;
    return 0;
  }
  // Accepts the nearest higher id, unlike GetMessageById: with 102 erased, asking for 102 gives
  // 103.
  bool SearchMessageById(int32_t c, int32_t id, TMsgHeader& h) override {
    ++calls;
    for (auto& m : msgs[c])
      if (m.h.MessageId >= id) {
        h = Out(c, m);
        return true;
      }
    return Fail();
  }
  // The header is both the starting position and the result. Its id need not exist any more, so a
  // walk can go on from a deleted message, and on failure the header is left as it was.
  bool GetNextMessage(TMsgHeader& h) override {
    ++calls;
    for (auto& m : msgs[h.Conference])
      if (m.h.MessageId > h.MessageId) {
        h = Out(h.Conference, m);
        return true;
      }
    return Fail();
  }
  bool GetPrevMessage(TMsgHeader& h) override {
    ++calls;
    auto& l = msgs[h.Conference];
    for (auto it = l.rbegin(); it != l.rend(); ++it)
      if (it->h.MessageId < h.MessageId) {
        h = Out(h.Conference, *it);
        return true;
      }
    return Fail();
  }
  int32_t reportHigh = -1;  // when set, the high number the host claims
  int32_t GetHighMessageNumber(int32_t c) override {
    ++calls;
    if (reportHigh >= 0) return reportHigh;
    return msgs[c].empty() ? 0 : msgs[c].back().h.MessageNumber;
  }
  int32_t GetLowMessageNumber(int32_t c) override {
    ++calls;
    return msgs[c].empty() ? 0 : msgs[c].front().h.MessageNumber;
  }
  int32_t GetMsgIdFromNumber(int32_t c, int32_t n) override {
    ++calls;
    for (auto& m : msgs[c])
      if (m.h.MessageNumber == n) return m.h.MessageId;
    return 0;
  }
  int32_t GetMsgNumberFromId(int32_t c, int32_t id) override {
    ++calls;
    auto* m = Find(c, id);
    return m ? m->h.MessageNumber : 0;
  }
  bool GetMessageById(int32_t c, int32_t id, TMsgHeader& h) override {
    ++calls;
    auto* m = Find(c, id);
    if (!m) return Fail();
    h = Out(c, *m);
    return true;
  }
  // A text is found by building each message's path and comparing it with the one asked for. One
  // longer than the given size is refused whole instead of being cut.
  bool GetText(const std::string& path, uint32_t size, std::string& text) override {
    ++calls;
    if (failText) return Fail(0x20000001);
    for (auto& [c, l] : msgs)
      for (auto& m : l)
        if (HostMessagePath(uint32_t(c), uint32_t(m.h.MessageId)) == path) {
          if (m.text.size() > size) return Fail(122);
          text = m.text;
          return true;
        }
    return Fail(2);
  }
  // Sets the flag in the stored message and in the caller's copy, so that the copy need not be
  // fetched again.
  bool MarkMessageRead(TMsgHeader& h) override {
    ++calls;
    auto* m = Find(h.Conference, h.MessageId);
    if (!m) return Fail();
    m->h.Received = 1;
    h.Received = 1;
    marked.push_back(h.MessageId);
    return true;
  }
  // Keeps the message apart from the conferences, so a receipt can be checked without turning up
  // as new mail in a later walk.
  bool AddMessage(TMsgHeader& h, const std::string& text) override {
    ++calls;
    added.push_back({h, text});
    return true;
  }
  bool DeleteMessage(TMsgHeader& h) override {
    ++calls;
    if (!Find(h.Conference, h.MessageId)) return Fail();
    Erase(h.Conference, h.MessageId);
    return true;
  }
  int32_t GetNode() override { return node; }
  int32_t GetObjectFlags(int32_t id) override {
    auto it = objectFlags.find(id);
    return it == objectFlags.end() ? 0 : it->second;
  }
  bool SetNodeActivity(const std::string& t) override {
    activities.push_back(t);
    return true;
  }

  // With batch set, walks read that many messages a call, as the host
  // client's does, carrying the texts of at most batchText bytes; a longer
  // one is left out for GetText.
  int batch = 0;
  size_t batchText = 1u << 20;
  std::unique_ptr<TReaderWalk> WalkAfter(int32_t c, int32_t afterId, bool withTexts) override {
    // With batch at zero the walk of the base class is used.
    if (batch <= 0) return TReaderHost::WalkAfter(c, afterId, withTexts);
    return std::make_unique<BatchWalk>(*this, c, afterId, withTexts);
  }

 private:
  class BatchWalk : public TReaderWalk {
   public:
    BatchWalk(FakeHost& host, int32_t c, int32_t after, bool texts) : host_(host), c_(c), after_(after), texts_(texts) {}
    bool Next(TMsgHeader& h) override {
      // Refills once the batch is used up, starting after the last id given out. With a batch of
      // 2, ids 100 to 104 take four calls: two pairs, the single 104, and an empty one that ends
      // the walk. The batch holds pointers into the host's list, so messages must not be added or
      // erased while it is being read.
      if (pos_ == got_.size()) {
        ++host_.calls;
        got_.clear();
        pos_ = 0;
        for (auto& m : host_.msgs[c_])
          if (m.h.MessageId > after_ && got_.size() < size_t(host_.batch)) got_.push_back(&m);
        if (got_.empty()) return host_.Fail();
      }
      const FakeMessage* m = got_[pos_++];
      h = host_.Out(c_, *m);
      after_ = h.MessageId;
      // Stays null if texts were not asked for or this one exceeds the limit. Text then returns
      // null and leaves the length untouched.
      text_ = texts_ && m->text.size() <= host_.batchText ? &m->text : nullptr;
      return true;
    }
    const char* Text(uint32_t& len) override {
      if (text_ == nullptr) return nullptr;
      len = uint32_t(text_->size());
      return text_->data();
    }

   private:
    FakeHost& host_;
    int32_t c_, after_;
    bool texts_;
    std::vector<const FakeMessage*> got_;
    size_t pos_ = 0;
    const std::string* text_ = nullptr;
  };
};

class FakeUi : public TReaderUi {
 public:
  std::vector<std::string> log;
  std::deque<bool> yesNo;
  std::deque<std::string> inputs;  // "\x18" cancels
  int waits = 0;

  void Beep() override { log.push_back("(beep)"); }
  void HostApiError(const std::string& context) override {
    log.push_back("host: " + context + " (" + std::to_string(plat::GetLastError()) + ")");
  }
  void Message(const std::string& text) override { log.push_back(text); }
  bool AskYesNo(const std::string& text) override {
    log.push_back("ask: " + text);
    // A question without a prepared answer counts as No, so a forgotten answer cannot delete
    // anything.
    bool a = yesNo.empty() ? false : yesNo.front();
    if (!yesNo.empty()) yesNo.pop_front();
    return a;
  }
  bool AskInput(const std::string& caption, const std::string& prompt, std::string& text) override {
    log.push_back("input: " + caption + " | " + prompt);
    // An empty queue cancels too. An empty string in the queue is different: it is handed over as
    // an answer, and the box counts as confirmed.
    if (inputs.empty() || inputs.front() == "\x18") {
      if (!inputs.empty()) inputs.pop_front();
      return false;
    }
    text = inputs.front();
    inputs.pop_front();
    return true;
  }
  void WaitCursor(bool on) override { waits += on ? 1 : -1; }
};

// The reader's settings and the host as user John Smith (id USER) has them
// after his login, in conference 1.
inline void SignInJohn(TEditorOptions& opts, FakeHost& host, int32_t user) {
  SetEditorDefaults(opts);
  opts.UserName.UserId = user;
  opts.UserNameText = "John Smith";
  opts.LastConference = 1;
  host.userNames[user] = "John Smith";
  host.user = user;
}

}  // namespace readtest

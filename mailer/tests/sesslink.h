// Test helper for the session tests: two lines joined back to back. Each line
// is the port layer's end of an in-memory port pair; a pump thread carries
// what one line's port writes to the other's, with carrier up on both, until
// Drop() takes the carrier away. Also a sink that collects a line's log lines
// and a directory double with a node book, a nodelist and an AKA list.
#pragma once
#include <poll.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ftnaddr.h"
#include "mailer/apmem.h"
#include "mailer/apport.h"
#include "mailer/sessline.h"

class CollectSink : public ILineSink {
 public:
  // Called with each line as it comes, on the line's own thread (a test
  // drops the line at a point of the session this way).
  std::function<void(const std::string&)> OnLine;

  void Status(const std::string& text, int32_t) override { Add(text); }
  void Error(const std::string& text) override { Add(text); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  std::string All() {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }
  bool Has(const std::string& text) {
    for (const auto& l : Lines())
      if (l == text) return true;
    return false;
  }

 private:
  void Add(const std::string& t) {
    {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(t);
    }
    if (OnLine) OnLine(t);
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class FakeDirectory : public ISessionDirectory {
 public:
  std::map<std::string, TNodeBookInfo> NodeBook;   // by address
  std::map<std::string, TNodelistIdent> Nodelist;  // by address
  std::string Akas;
  std::vector<TFullAddr> ZoneAkas;

  bool LookupNodeBook(const std::string& addressList, TNodeBookInfo& info) override {
    for (int i = 1;; ++i) {
      const std::string w = StrExtractWord(i, addressList, kBlankSet);
      if (w.empty()) return false;
      auto it = NodeBook.find(StripDomain(w));
      if (it != NodeBook.end()) {
        info = it->second;
        info.Address = it->first;
        return true;
      }
    }
  }
  bool FindNodelistEntry(const std::string& address, TNodelistIdent& entry) override {
    auto it = Nodelist.find(address);
    if (it == Nodelist.end()) return false;
    entry = it->second;
    return true;
  }
  std::string AkaAddressList() override { return Akas; }
  std::string BuildAkaList(const std::string&, size_t) override { return Akas; }
  bool FindAkaForZone(uint16_t zone, const std::string&, TFullAddr& aka) override {
    for (const auto& a : ZoneAkas) {
      const TFtnAddr x = a.address;
      if (x.zone == zone) {
        aka = a;
        return true;
      }
    }
    return false;
  }
};

class MemLink {
 public:
  explicit MemLink(const std::string& tag) {
    a_ = TMemPortPair::Create(tag + "-A");
    b_ = TMemPortPair::Create(tag + "-B");
    a_->SetDceLines(msDCD | msDSR | msCTS);
    b_->SetDceLines(msDCD | msDSR | msCTS);
    pump_ = std::thread([this] { Pump(); });
  }
  ~MemLink() {
    stop_ = true;
    pump_.join();
  }
  std::string NameA() const { return a_->Name(); }
  std::string NameB() const { return b_->Name(); }
  // Nothing is on its way: every byte either line wrote has reached the
  // other line's port.
  bool Quiet() const { return a_->DceInWaiting() == 0 && b_->DceInWaiting() == 0 && pending_ == 0; }
  // Carrier lost on both lines.
  void Drop() {
    a_->SetDceLines(msDSR | msCTS);
    b_->SetDceLines(msDSR | msCTS);
  }

 private:
  static void Move(TMemPortPair& from, TMemPortPair& to, std::string& pending) {
    char buf[4096];
    size_t n;
    while ((n = from.DceRead(buf, sizeof buf)) > 0) pending.append(buf, n);
    if (!pending.empty()) pending.erase(0, to.DceWrite(pending.data(), pending.size()));
  }
  void Pump() {
    std::string ab, ba;
    while (!stop_) {
      pollfd p[2] = {{a_->DceEventFd(), POLLIN, 0}, {b_->DceEventFd(), POLLIN, 0}};
      ::poll(p, 2, 5);
      a_->DceDrainEvents();
      b_->DceDrainEvents();
      pending_ = 1;  // taken off a line, not yet on the other
      Move(*a_, *b_, ab);
      Move(*b_, *a_, ba);
      pending_ = ab.size() + ba.size();
    }
  }
  std::shared_ptr<TMemPortPair> a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> pending_{0};
  std::thread pump_;
};

// A test line with its own configuration identity.
inline void SetIdentity(TSessionLine& line, const std::string& addr, const std::string& system, const std::string& sysop,
                        const std::string& city) {
  line.Cfg.MainAddr = StrToFullAddr(addr);
  line.Cfg.SystemName = system;
  line.Cfg.SysopName = sysop;
  line.Cfg.Location = city;
  line.Cfg.Phone = "1-555-0100";
  line.Cfg.NodelistFlags = "CM,XA,V34";
  line.ConnectRate = 33600;
  ResetOwnAddress(line);
}

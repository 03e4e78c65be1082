// A small host server on platform/rpc for the client's tests: the procedures
// the tests need, dispatched by the procedure table, on an ephemeral TCP port.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hostclient/proctable.h"
#include "hostclient/qorecords.h"
#include "platform/rpc.h"

namespace kztest {

using qoproc::Handler;
using qoproc::HandlerResult;
using qoproc::ServerCall;

// Each incoming call goes through the dispatcher built in Start, which counts it and looks up its
// number in handlers. A test swaps or adds an entry to change one answer. The mutex mu guards
// lastText, lastWrite, lastGuid and events, which handlers touch on the server's side while the
// test reads them; the handlers map is read without it.
struct TestServer {
  std::map<uint16_t, Handler> handlers;
  // Indexed by the low byte of the procedure number, so numbers 5 and 261 would share a slot.
  // Calls without a handler are counted too.
  std::array<std::atomic<int>, 256> calls{};
  std::unique_ptr<plat::rpc::Server> server;
  int port = 0;
  // Read at the time of each call, so a test may change version or build after the server has
  // started.
  int32_t version = 1;
  int32_t build = 447;
  std::string lastText;               // the last text received (AddMessage, LookupName)
  std::vector<uint8_t> lastWrite;     // the last QoWriteFile block
  TClientGuid lastGuid{};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int32_t, TServerEvent>> events;  // for procedure 9

  // With withVersion false, procedures 0 and 1 have no entry and the dispatcher gets a null
  // handler for them.
  explicit TestServer(bool withVersion = true) {
    if (withVersion) {
      handlers[0] = [this](const plat::rpc::CallInfo&, ServerCall& c) {
        c.args[0].i = version;
        return HandlerResult{};
      };
      handlers[1] = [this](const plat::rpc::CallInfo&, ServerCall& c) {
        c.args[0].i = build;
        return HandlerResult{};
      };
    }
    // The handle belongs to the caller's association group; Ctx later looks it up under that same
    // group. The lambda reaches server through this, since Start creates it only after the table
    // is filled.
    auto create = [this](const plat::rpc::CallInfo& ci, ServerCall& c) {
      c.ctx = server->Contexts().Create(ci.assocGroup, std::make_shared<std::string>(c.args[0].text));
      return HandlerResult{};
    };
    handlers[2] = create;
    handlers[3] = create;
    handlers[4] = create;
    handlers[5] = Ctx([](const plat::rpc::CallInfo&, ServerCall& c) {
      c.args[0].i = 1234;
      return HandlerResult{};
    });
    handlers[7] = [this](const plat::rpc::CallInfo& ci, ServerCall& c) {
      if (!server->Contexts().Close(ci.assocGroup, c.ctx)) return HandlerResult{0, plat::rpc::kNcaContextMismatch};
      // A cleared handle goes back, so the closed one does not stay in the answer.
      c.ctx = plat::rpc::ContextHandle{};
      return HandlerResult{};
    };
    handlers[8] = Ctx([this](const plat::rpc::CallInfo&, ServerCall& c) {
      std::lock_guard lk(mu);
      std::memcpy(&lastGuid, c.args[0].data.data(), sizeof lastGuid);
      return HandlerResult{};
    });
    handlers[9] = [this](const plat::rpc::CallInfo&, ServerCall& c) {
      std::unique_lock lk(mu);
      // Waits at most 100 ms. The predicate is tested first, so an event posted earlier is taken
      // at once; on a timeout the arguments go back untouched. One call takes one event.
      cv.wait_for(lk, std::chrono::milliseconds(100), [this] { return !events.empty(); });
      if (!events.empty()) {
        c.args[1].i = events.front().first;
        std::memcpy(c.args[2].data.data(), &events.front().second, sizeof(TServerEvent));
        events.pop_front();
      }
      return HandlerResult{};
    };
    handlers[45] = Ctx([](const plat::rpc::CallInfo&, ServerCall& c) {
      c.args[0].i = 77;
      return HandlerResult{};
    });
    // LookupName: "nobody" is not found, but the record still comes back.
    handlers[17] = Ctx([this](const plat::rpc::CallInfo&, ServerCall& c) {
      TUserNameRec rec{};
      std::snprintf(rec.Name, sizeof rec.Name, "%s", c.args[0].text.c_str());
      {
        std::lock_guard lk(mu);
        lastText = c.args[0].text;
      }
      rec.UserId = c.args[0].text == "nobody" ? -7 : 42;
      std::memcpy(c.args[1].data.data(), &rec, sizeof rec);
      return HandlerResult{c.args[0].text == "nobody" ? 0x20000004u : 0u, 0};
    });
    // AddMessage: the header comes back with an id and the text's length.
    handlers[106] = Ctx([this](const plat::rpc::CallInfo&, ServerCall& c) {
      TMsgHeader h;
      // The client's header is copied, three fields are changed and it is copied back, so the
      // other fields return as sent.
      std::memcpy(&h, c.args[0].data.data(), sizeof h);
      h.MessageId = 1001;
      h.MessageNumber = 1;
      h.MsgSize = int32_t(c.args[1].text.size());
      std::memcpy(c.args[0].data.data(), &h, sizeof h);
      std::lock_guard lk(mu);
      lastText = c.args[1].text;
      return HandlerResult{};
    });
    // QoReadFile: fills the buffer with i*7+handle.
    handlers[38] = Ctx([](const plat::rpc::CallInfo&, ServerCall& c) {
      auto& buf = c.args[1];
      // The pattern wraps at 256: handle 3 gives byte 40 the value 40*7+3 = 283, stored as 27.
      for (uint32_t i = 0; i < buf.capacity; ++i) buf.data[i] = uint8_t(i * 7 + c.args[0].i);
      buf.filled = buf.capacity;
      c.args[2].i = int32_t(buf.capacity);
      return HandlerResult{};
    });
    handlers[44] = Ctx([this](const plat::rpc::CallInfo&, ServerCall& c) {
      std::lock_guard lk(mu);
      lastWrite.assign(c.args[1].bytes.begin(), c.args[1].bytes.end());
      c.args[3].i = int32_t(c.args[1].bytes.size());
      return HandlerResult{};
    });
    Start();
  }

  // Wraps a handler with the context check every context procedure makes.
  Handler Ctx(Handler inner) {
    // The server pointer is read when a call arrives, so handlers can be wrapped before Start has
    // made the server.
    return [this, inner](const plat::rpc::CallInfo& ci, ServerCall& c) {
      if (!server->Contexts().Find(ci.assocGroup, c.ctx)) return HandlerResult{0, plat::rpc::kNcaContextMismatch};
      return inner(ci, c);
    };
  }

  void Start() {
    plat::rpc::ServerOptions o;
    o.interface = qoproc::kInterface;
    // The dispatcher receives a pointer into the map, which stays valid while other entries are
    // added but not once its own entry is erased.
    server = std::make_unique<plat::rpc::Server>(o, qoproc::MakeDispatcher([this](uint16_t op) -> const Handler* {
      calls[op & 0xFF]++;
      auto it = handlers.find(op);
      return it == handlers.end() ? nullptr : &it->second;
    }));
    // Port 0 lets the system pick a free port; the real one is kept for Binding.
    port = server->ListenTcp("127.0.0.1", 0);
    server->Start();
  }
  void Stop() {
    if (server) server->Stop();
  }
  // The lock is released before the notify, so a woken handler does not block on mu at once.
  void Post(int32_t connection, const TServerEvent& e) {
    {
      std::lock_guard lk(mu);
      events.emplace_back(connection, e);
    }
    cv.notify_all();
  }
  std::string Binding() const { return "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]"; }
};

}  // namespace kztest

// The user list's filler over loopback: 10,000 users of the host server stand-in
// (in this process) listed by each key, with the host calls per listed user
// counted by a wrapper over the filler's host interface. KZ_USERLIST_USERS sets
// another number of users.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/benchhost.h"
#include "libs/acctdlgs/accthost.h"
#include "libs/acctdlgs/userfill.h"

namespace {

// The client library's host, every call counted.
class CountingHost : public TQoAcctHost {
 public:
  long calls = 0;
  int32_t GetTotalUsers() override {
    ++calls;
    return TQoAcctHost::GetTotalUsers();
  }
  bool GetFirstUser(int32_t key, TUserRecord& rec, int32_t& position) override {
    ++calls;
    return TQoAcctHost::GetFirstUser(key, rec, position);
  }
  bool GetNextUser(int32_t key, TUserRecord& rec, int32_t& position) override {
    ++calls;
    return TQoAcctHost::GetNextUser(key, rec, position);
  }
};

int UserCount() {
  const char* v = getenv("KZ_USERLIST_USERS");
  const int n = v ? atoi(v) : 0;
  return n > 0 ? n : 10000;
}

// A seeded host with the users, and this thread's context logged in as the system.
bool HostReady(std::string& why) {
  static std::string error = [] {
    const char* profiles[] = {"User", "Guest", "Sysop", "Uploader"};
    const char* first[] = {"Anna", "Bert", "Carl", "Dora", "Emil", "Fay", "Gus", "Hanna"};
    std::string users = "\"users\": [";
    for (int i = 1; i <= UserCount(); ++i) {
      users += (i > 1 ? ",\n" : "\n");
      users += "{\"id\": " + std::to_string(i) + ", \"name\": \"" + first[i % 8] + " Surname" +
               std::to_string((i * 7919) % 100003) + "\", \"password\": \"pw\", \"security\": \"" +
               profiles[i % 4] + "\"}";
    }
    users += "]";
    std::string e = benchhost::Start("kzuserlistbench", users);
    if (e.empty() && (!BrakkenServerCreateContext() || !LoginSystem())) e = "no system login";
    return e;
  }();
  why = error;
  return error.empty();
}

void BM_ListUsers(benchmark::State& state) {
  std::string why;
  if (!HostReady(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const int32_t key = int32_t(state.range(0));
  CountingHost host;
  size_t listed = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<TUserListRow> rows;
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = TUserListFiller(host).Fill(key, {}, rows);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.FirstFailed || r.NextFailed) {
      state.SkipWithError("the walk failed");
      return;
    }
    listed += rows.size();
  }
  static const char* keys[] = {"user id", "user name", "last name", "security"};
  state.SetLabel(std::string("by ") + keys[key] + ", " + std::to_string(UserCount()) + " users");
  state.counters["users_per_s"] = seconds > 0 ? double(listed) / seconds : 0;
  state.counters["host_calls_per_user"] = listed ? double(host.calls) / double(listed) : 0;
}
BENCHMARK(BM_ListUsers)->DenseRange(0, 3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// What the tests of the tosser against an in-process host share: starting the
// host and logging in, reading a conference back and dropping the connection
// after a test.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/qoapi.h"
#include "engine/tests/tosspkt_support.h"
#include "hostclient/qopassword.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"

namespace tosstest {

// Starts S with the tosser's conferences, points this process at it and logs
// the thread in as the system, whose folder is SYSDIR.
inline void StartHostAndLogIn(hosttest::LocalServer& s, const std::string& sysDir) {
  hosttest::SetRegistryText("UpdWaitSecs", "1");
  hosttest::SetRegistryText("SystemPassword", "tarn-secret");
  std::string seed = hosttest::StandardSeed(s.dir, qopw::HashPassword14(std::string("oldpass")));
  seed.insert(seed.rfind('}'), SeedConferences());
  hosttest::WriteFile(s.dir + "/seed.json", seed);
  ASSERT_EQ(s.Start(), "");
  hosttest::AimAt(s);
  ASSERT_TRUE(SetSystemDir(sysDir));
  ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
}

// A message as the host holds it.
struct HostMsg {
  TMsgHeader hdr;
  std::string text;
};

// Every message of a host conference, in number order (the thread is logged in).
inline std::vector<HostMsg> HostMessages(int32_t conf) {
  std::vector<HostMsg> out;
  const int32_t high = GetHighMessageNumber(conf);
  for (int32_t n = 1; n <= high; ++n) {
    const int32_t id = GetMsgIdFromNumber(conf, n);
    if (id <= 0) continue;
    HostMsg m{};
    EXPECT_TRUE(GetMessageById(conf, id, &m.hdr)) << std::hex << plat::GetLastError();
    std::vector<char> buf(65536);
    uint32_t len = 0;
    EXPECT_TRUE(GetText(HostMessagePath(uint32_t(conf), uint32_t(id)).c_str(), buf.data(), uint32_t(buf.size()), &len));
    m.text.assign(buf.data(), len);
    out.push_back(m);
  }
  return out;
}

// Ends the thread's host context and the connection, so the next test starts clean.
inline void DropHostConnection() {
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  QosrvDisconnect();
  SetBrakkenThreadContext(nullptr);
}

}  // namespace tosstest

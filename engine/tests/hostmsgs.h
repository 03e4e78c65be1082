// What the tests of the tosser against an in-process host share: reading a
// conference back and dropping the connection after a test.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "platform/lasterror.h"

namespace tosstest {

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

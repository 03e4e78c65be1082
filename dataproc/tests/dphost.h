// A host server in this process for the data processor's host-side tests:
// this thread logged in to it, and all of it undone when the test ends.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/datelib.h"
#include "common/qoapi.h"
#include "engine/tests/hostmsgs.h"
#include "hostserver/tests/hosttest.h"

namespace dptest {

class HostTest : public ::testing::Test {
 protected:
  // Starts the host with CONFERENCES and USERS more (as SeedConferences takes
  // them) and logs this thread in.
  void StartHost(const std::string& conferences, const std::string& users = "") {
    hosttest::SetRegistryText("UpdWaitSecs", "1");
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    hosttest::SeedConferences(s, conferences, users);
    ASSERT_EQ(s.Start(), "");
    hosttest::AimAt(s);
    ASSERT_TRUE(HostLogin("")) << std::hex << plat::GetLastError();
  }
  void TearDown() override {
    tosstest::DropHostConnection();
    hosttest::Unaim();
  }

  // A message header of CONF from FROM to TO about SUBJECT, written now.
  static TMsgHeader NewHeader(int32_t conf, const char* from, const char* to, const std::string& subject) {
    TMsgHeader h{};
    h.Conference = conf;
    std::strncpy(h.From.Name, from, sizeof h.From.Name - 1);
    std::strncpy(h.To.Name, to, sizeof h.To.Name - 1);
    std::strncpy(h.Subject, subject.c_str(), sizeof h.Subject - 1);
    h.MessageTime = NowFileTime();
    return h;
  }

  hosttest::LocalServer s;
};

}  // namespace dptest

// Our stored netmail to the far end's sysop in the whole-session tests: Ada
// Lovelace at 2:280/5555 to Grace Hopper at 1:153/7715, queued the way an
// operator's netmail is, by a scan of the netmail directory.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "engine/fidomsg.h"
#include "engine/tests/netscan_support.h"
#include "sessfiles.h"

namespace sesstest {

// Writes the message as File (in Cfg's netmail directory), its text Body
// after the INTL line, and scans that directory with Cfg. Call through
// ASSERT_NO_FATAL_FAILURE.
inline void QueueStoredNetmail(const TKZConfig& cfg, const std::string& file, const std::string& subject,
                               const std::string& body, uint16_t attributes = 0) {
  TFidoMsgHeader h{};
  SetFidoMsgField(h.FromName, sizeof h.FromName, "Ada Lovelace");
  SetFidoMsgField(h.ToName, sizeof h.ToName, "Grace Hopper");
  SetFidoMsgField(h.Subject, sizeof h.Subject, subject);
  SetFidoMsgField(h.DateTime, sizeof h.DateTime, "01 Mar 26  12:00:00");
  h.DestNet = 153;
  h.DestNode = 7715;
  h.OrigNet = 280;
  h.OrigNode = 5555;
  h.Attribute = static_cast<uint16_t>(kAttrLocal | kAttrPrivate | attributes);
  const std::string text = "\x01INTL 1:153/7715 2:280/5555\r" + body;
  WriteAll(file, std::string(reinterpret_cast<const char*>(&h), sizeof h) + text + std::string(1, '\0'));
  netscantest::LoggedScanner scanner(1, cfg);
  TNetScanStats stats;
  ASSERT_TRUE(scanner.ScanMsgDir(stats)) << scanner.All();
}

}  // namespace sesstest

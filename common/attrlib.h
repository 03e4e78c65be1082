// The outbound flag word of netmail the suite creates, as FTN message attributes.
#pragma once
#include <cstdint>
#include <string>

// Bits of the outbound flag word (queues and created netmail).
enum : uint32_t {
  kMailHold = 1,
  kMailImmed = 2,
  kMailDirect = 4,
  kMailKillMsg = 16,
  kMailKillFile = 32,
  kMailLocked = 64,
  kMailFileReq = 128,
  kMailFileAttach = 256,
  kMailUpdateReq = 512,
  kMailCrash = 1024,
  kMailSent = 2048,
  kMailInTransit = 4096,
  kMailOrphan = 8192,
  kMailTrunc = 16384,
};

// FTS-0001 attribute bits.
enum : uint16_t {
  kAttrPrivate = 1,
  kAttrCrash = 2,
  kAttrReceived = 4,
  kAttrSent = 8,
  kAttrFileAttached = 16,
  kAttrInTransit = 32,
  kAttrOrphan = 64,
  kAttrKillSent = 128,
  kAttrLocal = 256,
  kAttrHold = 512,
  kAttrFileRequest = 2048,
  kAttrReturnReceiptReq = 4096,
  kAttrIsReturnReceipt = 8192,
  kAttrAuditRequest = 16384,
  kAttrFileUpdateReq = 32768,
};

uint16_t MailFlagsToFtnAttr(uint32_t flags);
// "\x01FLAGS" and "DIR", "IMMED", "KFS" for the set flags; empty when none is set.
// The caller adds the line end.
std::string MailFlagsToFlagsKludge(uint32_t flags);

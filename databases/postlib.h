// postlib: TPostMessage leaves a text file as a message in a host conference.
// Callers fill the parameters (ClearParams first) and call PostFile; the lines
// go through WriteLog, so a subclass routes them to its program's log.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/basclass.h"
#include "common/ftnaddr.h"
#include "hostclient/qorecords.h"

#pragma pack(push, 1)
// The message parameters, 1563 bytes; texts end in a byte 0.
struct TPostParams {
  uint16_t PostConf;          // 0
  uint8_t PostSkip;           // 2: not 0: post nothing
  char PostFileName[256];     // 3
  char PostTo[256];           // 259
  char PostFrom[256];         // 515
  char PostSubject[256];      // 771
  char PostNetwork[256];      // 1027
  TFtnAddr PostOrigAddr;      // 1283
  TFtnAddr PostDestAddr;      // 1291
  uint8_t PostPrivate;        // 1299
  uint16_t PostFtnFlags;      // 1300
  uint8_t PostPrepareText;    // 1302: normalise and wrap at 79
  int32_t PostReplyTo;        // 1303
  char PostAttach[256];       // 1307
};
#pragma pack(pop)
static_assert(sizeof(TPostParams) == 1563);
static_assert(offsetof(TPostParams, PostFileName) == 3);
static_assert(offsetof(TPostParams, PostOrigAddr) == 1283);
static_assert(offsetof(TPostParams, PostPrivate) == 1299);
static_assert(offsetof(TPostParams, PostReplyTo) == 1303);
static_assert(offsetof(TPostParams, PostAttach) == 1307);

class TPostMessage : public TBasicProcessClass {
 public:
  TPostMessage();
  // Log-in and add rounds after the host answered "no context" (0x20000002).
  static constexpr int kMaxPostRounds = 3;

  void ClearParams();
  // Posts one message; the host message number, or 0 (also when PostSkip).
  int32_t PostFile();

  TMsgHeader MsgHeader;
  bool ToFound = false;
  TPostParams Params;

 private:
  void BuildHeader();
};

// HoldType: the record of the held-mail index (holdmail.idx) and of every item of
// the held-mail list, and the string-list handle that carries a held message's
// text across the library's C interface.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/strlib.h"
#include "hostclient/qorecords.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "holdmail.idx is little-endian");

#pragma pack(push, 1)
// HoldMailRecord, 884 bytes; holdmail.idx is a flat run of them in list order.
//
// | offset | width | field      |
// |      0 |   512 | Header     | the host message header as the editor filled it
// |    512 |     4 | Conference | int32, host conference; first sort key
// |    516 |     4 | MailId     | int32, held-mail id; second sort key; 0 = not stored
// |    520 |     8 | SaveTime   | double, TDateTime of the save (local time)
// |    528 |   256 | Attachment | String[255], path of the attached file, empty for none
// |    784 |   100 | Reserved   | zero
struct HoldMailRecord {
  TMsgHeader Header;
  int32_t Conference;
  int32_t MailId;
  double SaveTime;
  ShortStr<255> Attachment;
  uint8_t Reserved[100];
};
#pragma pack(pop)
static_assert(sizeof(HoldMailRecord) == 884);
static_assert(offsetof(HoldMailRecord, Header) == 0);
static_assert(offsetof(HoldMailRecord, Conference) == 512);
static_assert(offsetof(HoldMailRecord, MailId) == 516);
static_assert(offsetof(HoldMailRecord, SaveTime) == 520);
static_assert(offsetof(HoldMailRecord, Attachment) == 528);
static_assert(offsetof(HoldMailRecord, Reserved) == 784);
static_assert(sizeof(double) == 8);

// The lines of a held message's text (HoldTextCreate ... HoldTextFree). Opaque to
// callers.
struct THoldText;

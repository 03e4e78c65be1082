/*
 * Gathers a record spread over several slots into one caller buffer. Each slot is read whole into
 * a work buffer, its trailer gives the data length and the next slot, and the data is appended
 * until the chain ends or the room is used up. Failures are left in the engine's status, and len
 * then tells how much was copied before.
 */
#include "common/isam/vrec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/isam/filer.h"
#include "common/isam/filer_impl.h"

void GetVariableRec(TIsamFileBlock* fb, int32_t ref, void* buf, uint16_t& len) {
  const uint16_t room = len;
  len = 0;
  int32_t recLen = IsamRecordLength(fb);
  if (!IsamOK) return;
  // The trailer takes six bytes, so seven is the least that leaves a byte for data.
  if (recLen < 7) {
    isam_internal::SetErr(10412);
    return;
  }
  std::vector<uint8_t> work;
  try {
    work.resize(static_cast<size_t>(recLen));
  } catch (const std::bad_alloc&) {
    isam_internal::SetErr(10040);
    return;
  }
  auto* out = static_cast<uint8_t*>(buf);
  bool first = true;
  int32_t section = ref;
  // A chain longer than the records in use can only be a loop.
  const int32_t limit = IsamUsedRecs(fb);
  for (int32_t guard = 0; guard <= limit; ++guard) {
    IsamGetRec(fb, section, work.data(), work.size(), false);
    if (!IsamOK) return;
    uint16_t dataLen = isam_internal::Get16(&work[static_cast<size_t>(recLen - 6)]);
    int32_t next = isam_internal::Get32(&work[static_cast<size_t>(recLen - 4)]);
    // Sections after the first carry their data from byte 1. With 32-byte slots the first holds up
    // to 26 bytes and each later one up to 25.
    size_t start = first ? 0 : 1;
    size_t avail = static_cast<size_t>(recLen - 6) - start;
    // The stored length is capped by the slot's data area and by the room left, so a damaged
    // length neither copies the trailer nor overruns buf.
    size_t n = std::min<size_t>({static_cast<size_t>(room - len), dataLen, avail});
    std::memcpy(out + len, &work[start], n);
    len = static_cast<uint16_t>(len + n);
    first = false;
    if (next == 0 || len >= room) return;
    section = next;
  }
  isam_internal::SetErr(10170);
}

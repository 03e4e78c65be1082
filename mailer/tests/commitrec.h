// What the commit of a received file leaves when the session dies before the
// sender hears of it: the record of the offer with the CRC of its bytes. The
// file itself is taken away afterwards, as a toss takes a received packet.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/tpzcrc.h"
#include "mailer/apabspcl.h"

namespace kztest {

// Commits BYTES under TARGET as the offer (TARGET, its size, DATE, REMOTE)
// with the record kept, then removes TARGET. Call through ASSERT_NO_FATAL_FAILURE.
inline void CommitAndTakeAway(const std::string& target, const std::string& bytes, int64_t date,
                              const std::string& remote) {
  TProtocolRec p;
  ASSERT_EQ(InitProtocolRec(p, nullptr, 0), 0);
  p.RememberCommits = true;
  p.FilePath = target;
  p.AnnouncedSize = bytes.size();
  p.SizeKnown = true;
  p.FileDate = date;
  p.RemoteAddress = remote;
  p.CommitCrc = Crc32Block(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  uint64_t have = 0;
  ASSERT_TRUE(OpenWorkFile(p, 0, have));
  p.BlockPos = 0;
  ASSERT_FALSE(WriteBlock(p, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())));
  CloseReceive(p, true);
  ASSERT_EQ(p.FilePath, target);
  ASSERT_EQ(::unlink(target.c_str()), 0);
}

}  // namespace kztest

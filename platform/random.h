// random: bytes from the kernel's random source, for every name a rival must
// not guess (work files, received-mail entries, session challenges, context
// handles). A source that keeps failing is given up after a few tries with
// the reason, rather than waited on for ever or replaced by guessable bytes.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace plat {

// Fills P with N random bytes. False, with Why saying what failed, when the
// source failed kRandomTries times in a row (an interrupted call is no failure).
bool RandomBytes(void* p, size_t n, std::string& why);
// 2 * N lower-case hex digits of N random bytes; empty, with Why, as above.
std::string RandomHex(size_t n, std::string& why);

inline constexpr int kRandomTries = 5;

// Test seam: the source getrandom(2) stands for (nullptr restores it).
using TRandomSource = ssize_t (*)(void* buf, size_t len, unsigned int flags);
void SetRandomSourceForTest(TRandomSource source);

}  // namespace plat

// Every input of the request fuzz corpus (seeds and kept findings), run
// through the processor's check in the normal build.
#include "fuzz/corpus_check.h"
#include "fuzz/freq_request/freq_request_fuzz.h"

TEST(FreqRequestCorpus, EverySavedInputPassesTheCheck) {
  kzfuzz::CheckCorpus("fuzz/freq_request/corpus", FreqRequestCheck, 6);
}

// Every input of the Bark request fuzz corpus, run through its check in the
// normal build.
#include "fuzz/bark_request/bark_request_fuzz.h"
#include "fuzz/corpus_check.h"

TEST(BarkRequestCorpus, EverySavedInputPassesTheCheck) {
  kzfuzz::CheckCorpus("fuzz/bark_request/corpus", BarkRequestCheck, 5);
}

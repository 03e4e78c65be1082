// The packet reader's fuzz check over the saved corpus (fuzz/pkt_reader/corpus):
// every input that once found a fault, and the seeds, stay covered.
#include "fuzz/corpus_check.h"
#include "fuzz/pkt_reader/pkt_reader_fuzz.h"

TEST(PktFuzzCorpus, EveryInputReadsTheSameWithEveryBuffer) {
  kzfuzz::CheckCorpus("fuzz/pkt_reader/corpus", PktReaderCheck, 10);
}

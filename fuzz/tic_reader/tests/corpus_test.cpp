// The TIC reader's fuzz check over the saved corpus (fuzz/tic_reader/corpus):
// every input that once found a fault, and the seeds, stay covered.
#include "fuzz/corpus_check.h"
#include "fuzz/tic_reader/tic_reader_fuzz.h"

TEST(TicFuzzCorpus, EveryInputKeepsTheReadersPromises) {
  kzfuzz::CheckCorpus("fuzz/tic_reader/corpus", TicReaderCheck, 10);
}

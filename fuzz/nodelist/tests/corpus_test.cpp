// Pass 1 of the nodelist compile over the saved corpus (fuzz/nodelist/corpus):
// every input that once found a fault, and the seeds, stay covered.
#include "fuzz/corpus_check.h"
#include "fuzz/nodelist/nodelist_fuzz.h"

TEST(NodelistFuzzCorpus, EveryInputCompilesConsistently) {
  kzfuzz::CheckCorpus("fuzz/nodelist/corpus", NodelistPass1Check, 5);
}

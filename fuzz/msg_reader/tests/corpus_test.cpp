// The stored message reader's fuzz check over the saved corpus
// (fuzz/msg_reader/corpus): every input that once found a fault, and the seeds,
// stay covered.
#include "fuzz/corpus_check.h"
#include "fuzz/msg_reader/msg_reader_fuzz.h"

TEST(MsgFuzzCorpus, EveryInputReadsTheSameEveryWay) {
  kzfuzz::CheckCorpus("fuzz/msg_reader/corpus", MsgReaderCheck, 8);
}

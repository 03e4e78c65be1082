// Applying a nodediff over the saved corpus (fuzz/nodediff/corpus): every input
// that once found a fault, and the seeds, stay covered.
#include "fuzz/corpus_check.h"
#include "fuzz/nodediff/nodediff_fuzz.h"

TEST(NodeDiffFuzzCorpus, EveryDiffAppliesAsTheModelSaysOrChangesNothing) {
  kzfuzz::CheckCorpus("fuzz/nodediff/corpus", NodeDiffApplyCheck, 7);
}

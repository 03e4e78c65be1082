// The echo list importers' check over the saved corpus (fuzz/importers/corpus):
// every input that once found a fault, and the seeds, stay covered.
#include "fuzz/corpus_check.h"
#include "fuzz/importers/importers_fuzz.h"

TEST(ImportersFuzzCorpus, EveryInputKeepsTheImportersPromises) {
  kzfuzz::CheckCorpus("fuzz/importers/corpus", ImportersCheck, 6);
}

// Every input of the EMSI wire fuzz corpus, run through its check in the
// normal build.
#include "fuzz/corpus_check.h"
#include "fuzz/emsi_wire/emsi_wire_fuzz.h"

TEST(EmsiWireCorpus, EverySavedInputPassesTheCheck) {
  kzfuzz::CheckCorpus("fuzz/emsi_wire/corpus", EmsiWireCheck, 5);
}

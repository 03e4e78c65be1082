// Every input of the EMSI_DAT fuzz corpus (seeds and kept findings), run
// through the parser's check in the normal build.
#include "fuzz/corpus_check.h"
#include "fuzz/emsi_dat/emsi_dat_fuzz.h"

TEST(EmsiDatCorpus, EverySavedInputPassesTheCheck) {
  kzfuzz::CheckCorpus("fuzz/emsi_dat/corpus", EmsiDatCheck, 8);
}

// Every input of the ZFILE fuzz corpus, run through its check in the normal
// build.
#include "fuzz/corpus_check.h"
#include "fuzz/zmodem_zfile/zmodem_zfile_fuzz.h"

TEST(ZmodemZfileCorpus, EverySavedInputPassesTheCheck) {
  kzfuzz::CheckCorpus("fuzz/zmodem_zfile/corpus", ZmodemZfileCheck, 6);
}

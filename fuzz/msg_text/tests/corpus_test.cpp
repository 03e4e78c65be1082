// The message text check over the saved corpus (fuzz/msg_text/corpus): every input
// that once found a fault, and the seeds, stay covered.
#include "fuzz/corpus_check.h"
#include "fuzz/msg_text/msg_text_fuzz.h"

TEST(MsgTextFuzzCorpus, EveryInputKeepsThePreparationsPromises) {
  kzfuzz::CheckCorpus("fuzz/msg_text/corpus", MsgTextCheck, 5);
}

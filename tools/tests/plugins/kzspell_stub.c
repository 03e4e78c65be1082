/* Test stand-in of the spell checker: "PerformSpellCheck" answers the text in upper
   case, prefixed with the flag ("1:" or "0:"), from a buffer of its own; a text
   starting with "ok" is left alone (answer 0). The "noexport" build lacks it. */
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef KZSPELL_WITHOUT_EXPORT
static char* checked;

__attribute__((visibility("default"))) uint8_t PerformSpellCheck(char** text, uint8_t flag) {
  if (strncmp(*text, "ok", 2) == 0) return 0;
  size_t n = strlen(*text);
  free(checked);
  checked = malloc(n + 3);
  if (!checked) return 0;
  checked[0] = flag ? '1' : '0';
  checked[1] = ':';
  for (size_t i = 0; i <= n; ++i) checked[i + 2] = (char)toupper((unsigned char)(*text)[i]);
  *text = checked;
  return 1;
}
#else
__attribute__((visibility("default"))) int SomethingElse(void) { return 0; }
#endif

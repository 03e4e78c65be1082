/* Test stand-in of the dialogs library: every export, answers recorded. */
#include <stdint.h>
#include <string.h>

static int calls;
/* A length byte reaches 255 at most, so 256 bytes hold the longest text and the terminator Keep
   adds. */
static char lastText[256];

/* The texts arrive as a length byte followed by the characters, without a terminator. */
static void Keep(const uint8_t* s) {
  memcpy(lastText, s + 1, s[0]);
  lastText[s[0]] = 0;
}

int32_t TestDlgCalls(void) { return calls; }
const char* TestDlgLastText(void) { return lastText; }

int32_t CreateKZOnlineSplash(void) { ++calls; return 0; }
int32_t ActionKZOnlineSplash(const uint8_t* text) { ++calls; Keep(text); return 0; }
int32_t DisplayKZOnlineSplash(uint8_t modal, const uint8_t* text) { (void)modal; ++calls; Keep(text); return 0; }
int32_t RemoveKZOnlineSplash(void) { ++calls; return 0; }
/* The operator pressed Abort. */
uint8_t ShutDownAppQuery(const uint8_t* text, const uint8_t* caption, int32_t colour) {
  (void)caption; (void)colour; ++calls; Keep(text); return 0;
}
void ShowAboutMe(void) { ++calls; }
void InitAboutMeData(uint8_t* data) {
  memset(data, 0, 1033);
  int32_t help = 60400;
  memcpy(data, &help, 4);
  const char* product = "Vantorim Ravelo/Win/Brakken5!";
  /* The length byte sits at 4 and its characters from 5. The second string follows at 4 + 256 =
     260 in the same form. */
  data[4] = (uint8_t)strlen(product);
  memcpy(data + 5, product, strlen(product));
  data[260] = 5;
  memcpy(data + 261, "3.0pr", 5);
  ++calls;
}
void ShowAboutMeData(uint8_t* data) { ++calls; Keep(data + 4); }

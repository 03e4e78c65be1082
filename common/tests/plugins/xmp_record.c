/* Test plug-in: sees the message before it is tossed and answers with what the
 * record holds; the subject picks the status of XMPProcess. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#pragma pack(push, 1)
/* Four 16-bit numbers make 8 bytes. Packing matters for the records below: hostFlags falls at
   offset 462, which normal alignment would push to 464. */
typedef struct { uint16_t zone, net, node, point; } Addr;
typedef struct {
  uint16_t size, version;
  char regKey[81], data[81];
  Addr pktOrig, pktDest;
  char to[81], from[81], subject[81], date[21];
  Addr msgOrig, msgDest;
  uint32_t hostFlags, textLen, textPtr32;
  char workDir[81];
  uint16_t task;
  uint8_t zero557[3];
  uint64_t textPtr64;
  uint8_t zero568[74];
  uint16_t trailer;
} ParamRec;
/* The sizes add up to 4 + 8 + 356 + 2 = 370, the value XMPProcess expects in size. */
typedef struct {
  uint16_t size, version;
  uint8_t reserved[8];
  char answer[356];
  uint16_t trailer;
} MsgRec;
#pragma pack(pop)

static int loads;
/* Runs when the library is loaded, before the host can call an export. */
__attribute__((constructor)) static void Loaded(void) { ++loads; }

int32_t XmpTestLoads(void) { return loads; }

int32_t XMPInit(void) { return 0x05500067; }

int32_t XMPProcess(ParamRec* p, MsgRec* m) {
  if (p->size != 644 || p->version != 256 || m->size != 370 || m->version != 256) return -1;
  const char* text = (const char*)(uintptr_t)p->textPtr64;
  char body[40] = {0};
  /* Copying fewer than 40 bytes into the zeroed buffer keeps a terminator at its end; a longer
     text is reported as empty, though len still shows its length. */
  if (text && p->textLen < sizeof body) memcpy(body, text, p->textLen);
  int n = snprintf(m->answer, sizeof m->answer,
           "key=%s data=%s pkt=%u:%u/%u.%u>%u:%u/%u to=%s from=%s subj=%s date=%s msg=%u:%u/%u>%u:%u/%u "
           "flags=%u len=%u ptr32=%u text=%s work=%s task=%u",
           p->regKey, p->data, p->pktOrig.zone, p->pktOrig.net, p->pktOrig.node, p->pktOrig.point,
           p->pktDest.zone, p->pktDest.net, p->pktDest.node, p->to, p->from, p->subject, p->date,
           p->msgOrig.zone, p->msgOrig.net, p->msgOrig.node, p->msgDest.zone, p->msgDest.net, p->msgDest.node,
           p->hostFlags, p->textLen, p->textPtr32, body, p->workDir, p->task);
  if (n < 0 || n >= (int)sizeof m->answer) return -2; /* the answer did not fit */
  /* The answer is already filled in at this point, so the host gets it whichever status the
     subject selects. */
  if (strcmp(p->subject, "C9") == 0) return 0x055000C9;
  if (strcmp(p->subject, "CA") == 0) return 0x055000CA;
  if (strcmp(p->subject, "CB") == 0) return 0x055000CB;
  return 0;
}

/* Test stand-in of the address book. Every entry point counts its calls
   (StubCalls answers them by name); the "partial" build lacks AddAddressBook.
   SelectAddressList picks two recipients: a To and a carbon copy, unless a test
   has named its own picks with StubSetPicks; StubLastAdded answers the entry
   AddAddressBook was offered last. */
#include <stdint.h>
#include <string.h>

struct AbRec {
  uint8_t reserved0[4];
  uint8_t name[51];
  uint8_t reserved55;
  uint8_t mail[81];
  uint8_t ftn[31];
  uint8_t reserved168[88];
};
struct RcplistEntry {
  struct AbRec rec;
  int32_t kind;
};

static int calls[7];
static char lastPath[256];
static struct RcplistEntry picks[8];
static int pickCount = -1; /* -1: the two default picks */
static uint8_t lastAdded[sizeof(struct AbRec)];

static void Put(uint8_t* field, const char* text) {
  field[0] = (uint8_t)strlen(text);
  memcpy(field + 1, text, strlen(text));
}

int StubCalls(const char* name) {
  static const char* names[7] = {"InitABPath",       "ClearAbRec", "AddAddressBook",   "SetupAddressBook",
                                 "SelectAddressList", "ClearAGRec", "SelectAddressBook"};
  for (int i = 0; i < 7; ++i)
    if (strcmp(names[i], name) == 0) return calls[i];
  return -1;
}

const char* StubLastPath(void) { return lastPath; }

/* The bytes of the last entry AddAddressBook was offered. */
const uint8_t* StubLastAdded(void) { return lastAdded; }

void InitABPath(const uint8_t* dir) {
  ++calls[0];
  memcpy(lastPath, dir + 1, dir[0]);
  lastPath[dir[0]] = 0;
}

void ClearAbRec(struct AbRec* rec) {
  ++calls[1];
  memset(rec, 0, sizeof *rec);
}

#ifndef CONTACTLIB_WITHOUT_ADD
uint8_t AddAddressBook(void* owner, struct AbRec* rec) {
  ++calls[2];
  memcpy(lastAdded, rec, sizeof lastAdded);
  return owner != 0 && rec->name[0] != 0;
}
#endif

uint8_t SetupAddressBook(void* owner) {
  (void)owner;
  ++calls[3];
  return 1;
}

/* The next picks: COUNT entries (at most 8), or the default two when COUNT < 0. */
void StubSetPicks(const struct RcplistEntry* list, int count) {
  pickCount = count < 0 ? -1 : (count > 8 ? 8 : count);
  if (pickCount > 0) memcpy(picks, list, (size_t)pickCount * sizeof *list);
}

uint8_t SelectAddressList(void* owner, struct RcplistEntry* list, int32_t capacity, int32_t* count) {
  (void)owner;
  ++calls[4];
  if (pickCount >= 0) {
    if (pickCount == 0 || capacity < pickCount) return 0;
    memcpy(list, picks, (size_t)pickCount * sizeof *list);
    *count = pickCount;
    return 1;
  }
  if (capacity < 2) return 0;
  memset(list, 0, 2 * sizeof *list);
  Put(list[0].rec.name, "Jane Doe");
  Put(list[0].rec.mail, "jane@example.org");
  list[0].kind = 0;
  Put(list[1].rec.name, "Sysop");
  Put(list[1].rec.ftn, "2:3/4");
  list[1].kind = 1;
  *count = 2;
  return 1;
}

void ClearAGRec(void* rec) {
  (void)rec;
  ++calls[5];
}

uint8_t SelectAddressBook(void* owner, struct AbRec* rec) {
  (void)owner;
  (void)rec;
  ++calls[6];
  return 0;
}

/* Test stand-in of the dial-up backend, libkzras.so. Its phone book holds
   "Home ISP" (user "jo" and a password stored) and "Office" (nothing stored).
   A dial reports "Opening Port...", "Dialing..." and "Connected..." at once, on
   the caller's thread, and leaves one active connection (handle 7) until it is
   hung up; "Office" is busy (676). The "nohangup" build lacks RasHangUpA.
   StubLastUser/StubLastPassword answer what the last dial was given. */
#include <stdint.h>
#include <string.h>

struct DialParams {
  uint32_t size;
  char entry[257];
  char phone[129];
  char callback[129];
  char user[257];
  char password[257];
  char domain[16];
  uint8_t pad[3];
};
struct EntryName {
  uint32_t size;
  char entry[257];
  uint8_t pad[3];
};
struct Conn {
  uint32_t size;
  uint32_t conn;
  char entry[257];
  char deviceType[17];
  char deviceName[129];
  uint8_t pad[1];
};
struct ConnStatus {
  uint32_t size;
  int32_t state;
  uint32_t error;
  char deviceType[17];
  char deviceName[129];
  uint8_t pad[2];
};
typedef void (*Notify)(void* window, uint32_t state, uint32_t error);

enum { kInvalidSize = 632, kBufferTooSmall = 603, kNoEntry = 623, kBusy = 676, kInvalidHandle = 6 };

static const char* entries[2] = {"Home ISP", "Office"};
static uint32_t active; /* the handle of the connection, 0 when none */
static char activeEntry[257];
static char lastUser[257], lastPassword[257];

static void Copy(char* dst, size_t room, const char* src) {
  size_t n = strlen(src);
  if (n >= room) n = room - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

const char* StubLastUser(void) { return lastUser; }
const char* StubLastPassword(void) { return lastPassword; }

uint32_t RasDialA(const void* extensions, const char* phonebook, struct DialParams* params, Notify notify,
                  void* window, uint32_t* conn) {
  (void)extensions;
  (void)phonebook;
  if (params->size != sizeof *params) return kInvalidSize;
  Copy(lastUser, sizeof lastUser, params->user);
  Copy(lastPassword, sizeof lastPassword, params->password);
  if (strcmp(params->entry, entries[0]) != 0 && strcmp(params->entry, entries[1]) != 0) return kNoEntry;
  *conn = 7;
  if (notify) notify(window, 0, 0);
  if (notify) notify(window, 2, 0);
  if (strcmp(params->entry, entries[1]) == 0) return kBusy;
  active = 7;
  Copy(activeEntry, sizeof activeEntry, params->entry);
  if (notify) notify(window, 8192, 0);
  return 0;
}

uint32_t RasEnumEntriesA(const char* reserved, const char* phonebook, struct EntryName* list, uint32_t* bytes,
                         uint32_t* count) {
  (void)reserved;
  (void)phonebook;
  if (list->size != sizeof *list) return kInvalidSize;
  if (*bytes < 2 * sizeof *list) {
    *bytes = 2 * sizeof *list;
    return kBufferTooSmall;
  }
  for (int i = 0; i < 2; ++i) {
    list[i].size = sizeof *list;
    Copy(list[i].entry, sizeof list[i].entry, entries[i]);
  }
  *count = 2;
  return 0;
}

uint32_t RasEnumConnectionsA(struct Conn* list, uint32_t* bytes, uint32_t* count) {
  if (list->size != sizeof *list) return kInvalidSize;
  *count = 0;
  if (!active) return 0;
  if (*bytes < sizeof *list) {
    *bytes = sizeof *list;
    return kBufferTooSmall;
  }
  memset(list, 0, sizeof *list);
  list->size = sizeof *list;
  list->conn = active;
  Copy(list->entry, sizeof list->entry, activeEntry);
  Copy(list->deviceType, sizeof list->deviceType, "modem");
  *count = 1;
  return 0;
}

#ifndef KZRAS_WITHOUT_HANGUP
uint32_t RasHangUpA(uint32_t conn) {
  if (conn == 0) return kInvalidHandle;
  if (conn == active) active = 0;
  return 0;
}
#endif

uint32_t RasGetConnectStatusA(uint32_t conn, struct ConnStatus* status) {
  if (status->size != sizeof *status) return kInvalidSize;
  if (conn == 0 || conn != active) return kInvalidHandle;
  status->state = 8192;
  status->error = 0;
  return 0;
}

uint32_t RasGetErrorStringA(uint32_t code, char* buffer, uint32_t size) {
  const char* text = code == kBusy ? "The line is busy." : code == kNoEntry ? "No such phone-book entry." : 0;
  if (!text || size == 0) return 87;
  Copy(buffer, size, text);
  return 0;
}

uint32_t RasGetEntryDialParamsA(const char* phonebook, struct DialParams* params, int32_t* passwordFound) {
  (void)phonebook;
  if (params->size != sizeof *params) return kInvalidSize;
  *passwordFound = 0;
  if (strcmp(params->entry, entries[0]) == 0) {
    Copy(params->user, sizeof params->user, "jo");
    Copy(params->password, sizeof params->password, "stored-pw");
    *passwordFound = 1;
    return 0;
  }
  if (strcmp(params->entry, entries[1]) == 0) {
    params->user[0] = 0;
    params->password[0] = 0;
    return 0;
  }
  return kNoEntry;
}

uint32_t RasGetProjectionInfoA(uint32_t conn, uint32_t projection, void* info, uint32_t* size) {
  (void)conn;
  (void)projection;
  (void)info;
  (void)size;
  return 120;
}

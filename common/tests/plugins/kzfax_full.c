/* Test stand-in of the fax library: reports one fax of Line pages. */
#include <stdint.h>
#include <string.h>

int32_t KZProcessFax(uint16_t line, uint8_t flag, void* params, uint8_t* result) {
  (void)params;
  int32_t faxes = 1, pages = line;
  memcpy(result + 16, &faxes, 4);
  memcpy(result + 20, &pages, 4);
  return flag;
}
int32_t KZFaxVersion(void) { return 0x0100; }
int32_t KZFaxSetSysPath(const uint8_t* path) { (void)path; return 0; }

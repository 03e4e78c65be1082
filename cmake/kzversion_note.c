/* The version record of each program and library of the suite, kept in the file as
   an ELF note (owner "KZ", type "KZV1") so that the version of any of our files can be
   read without running it. The two words are the file version as Windows keeps it:
   major and minor in the high and low half of the first, release and build in the
   second. Compiled into every program and shared library by kz_embed_version_note(). */
#include <stdint.h>

#include "kzversion.h"

struct kz_version_note {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  char name[4];
  uint32_t desc[2];
};

__attribute__((section(".note.kz.version"), aligned(4), used)) static const struct kz_version_note
    kz_version_note = {
        3,
        8,
        0x31565A4Bu,
        "KZ",
        {((uint32_t)KZ_VERSION_MAJOR << 16) | (uint32_t)KZ_VERSION_MINOR,
         ((uint32_t)KZ_VERSION_PATCH << 16) | (uint32_t)KZ_VERSION_BUILD},
};

// Packing of configuration passwords into the hexadecimal text that the configuration file
// stores, and unpacking them again. Stateless: no lock, no log.
#pragma once

#include <stdint.h>

#include "mox_export.h"

// Packs `pwd` into `buf` (capacity `*size`). Results: 0 packed (`*packlen` = bytes used with the
// terminator); 1 null output buffer or size pointer, or a password of more than 256 characters;
// 2 buffer too small (`*size` becomes the size needed); 3 no clock, out of memory or an invalid
// scramble setting.
MOX_API int mci_pack_pwd(const char* pwd, char* buf, uint32_t* size, int32_t* packlen);

// Unpacks `packed` into `buf` of `size` bytes. Results: 0 unpacked; 1 null buffer or malformed
// text (too long, not 8 + 8k hex digits, a length beyond its groups); 2 buffer too small;
// 3 out of memory or an invalid scramble setting; 4 row number above 15; 5 addend above 120.
// Callers clear `buf` once they have used the password.
MOX_API int mci_unpack_pwd(const char* packed, char* buf, int32_t size);

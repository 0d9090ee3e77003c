/* The LZSS encoder of one chunk (the compression threads' work). */
#ifndef MIRKERN_LZSS_H
#define MIRKERN_LZSS_H

#include "mirkern_ksvc.h"

/* Encodes in[0, len) into out[0, cap). 1 when the whole input was encoded, 0 when the next
 * group would pass cap (*out_len then counts the groups written), -1 when the encoder
 * state could not be allocated. */
int mirkern_lzss_encode(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t cap,
                        uint32_t* out_len);

#endif

/* Compression of mirror data: LZSS with a 4096-byte window that starts zero-filled, one
 * buffer split into 1, 2, 4 or 8 chunks compressed by threads of their own. Callers
 * decide from the results whether to send the encoding or the data itself. */
#ifndef MIRKERN_COMPRESS_H
#define MIRKERN_COMPRESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIRKERN_LZSS_N 4096
#define MIRKERN_LZSS_F 18
#define MIRKERN_LZSS_THRESHOLD 2
#define MIRKERN_COMPRESS_MAX_CHUNKS 8

/* One chunk as it is to be sent: `data` holds out_len bytes, the LZSS encoding when
 * `compressed` is 1, else the chunk's input itself. */
struct compress_result {
    uint32_t in_len;
    uint32_t out_len;
    const uint8_t* data;
    int compressed;
};

/* Splits `in` into n chunks (the last one takes the remainder) and encodes each into the
 * same offset of `out`, which must hold in_len bytes. 0, or a result word: 0x800007 bad
 * arguments, 0x800002 no memory, 0x800001 a thread could not be started. */
int mirkern_compress(const void* in, uint32_t in_len, void* out, uint32_t out_len,
                     uint32_t* total_out, int* compressed_out, struct compress_result* results,
                     int n);

/* Decodes a whole stream. 0, 0x800007 when the output would pass `cap`, 0x800002 when the
 * window cannot be allocated; *produced (when given) gets the bytes written either way. */
int mirkern_uncompress(void* out, uint32_t cap, const void* in, uint32_t in_len,
                       uint32_t* produced);

#ifdef __cplusplus
}
#endif

#endif

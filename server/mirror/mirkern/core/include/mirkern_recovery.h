/* The receiving end of a recovery range: the head (command 12, or the older 3) and the
 * parts that follow it, each checked against the range before a byte of it is believed,
 * decompressed when it came compressed, and handed to the writer. */
#ifndef MIRKERN_RECOVERY_H
#define MIRKERN_RECOVERY_H

#include "mirkern_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIRKERN_RECOVERY_PART_SECTORS 128
#define MIRKERN_RECOVERY_PART_BYTES (MIRKERN_RECOVERY_PART_SECTORS * 512)

/* Results of a range, as the acknowledgement (command 4) carries them. */
#define MIRKERN_RECOVERY_OK 0
#define MIRKERN_RECOVERY_FAILED 1
#define MIRKERN_RECOVERY_CANCELLED 3
#define MIRKERN_RECOVERY_RECV_TIMEOUT 4
#define MIRKERN_RECOVERY_SIGNAL 5

/* Sectors [first, last] of the NMP and their bytes. */
struct mirkern_recovery_part {
    uint64_t first, last;
    const uint8_t* data;
    uint32_t len;
};

/* Writes one part; 0, or MIRKERN_RECOVERY_FAILED to end the range. */
typedef int (*mirkern_recovery_sink)(void* ctx, const struct mirkern_recovery_part* p);

/* Reads the range whose head h (command 12 or 3) was read, for an NMP of nmp_sectors
 * sectors, handing every part to sink. The range's result: 0, 4 when receiving timed out,
 * else 1 (its event is logged). Anything but 0 leaves the stream out of step: the
 * connection must end once the peer is answered. */
int mirkern_read_recovery(int minor, struct mirkern_rx* rx, const struct head_part* h,
                          uint64_t nmp_sectors, mirkern_recovery_sink sink, void* ctx);

/* The buffer (MIRKERN_RECOVERY_PART_BYTES) that the next part is to be received into; the
 * sink is then handed that buffer and may keep it while the part is written. NULL ends the
 * range with result 1. */
typedef uint8_t* (*mirkern_recovery_buffer)(void* ctx);

/* As mirkern_read_recovery, each part received into a buffer that next_buffer gives. */
int mirkern_read_recovery_into(int minor, struct mirkern_rx* rx, const struct head_part* h,
                               uint64_t nmp_sectors, mirkern_recovery_buffer next_buffer,
                               mirkern_recovery_sink sink, void* ctx);

#ifdef __cplusplus
}
#endif

#endif

/* Entry points of the mirror driver's core, called by a layer. */
#ifndef MIRKERN_CORE_H
#define MIRKERN_CORE_H

#include "mirkern_ksvc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIRKERN_MAX_NMP 16

/* Module parameters, as insmod gives them. */
extern int g_mirkern_major;
extern int nmp_minor[MIRKERN_MAX_NMP];
extern int nmp_minor_argc; /* number of nmp_minor elements given */
extern int g_nmp_count;

int mirkern_init_module(void);
void mirkern_cleanup_module(void);
/* A control call on the NMP device `devnum` (major << 20 | minor); has_inode 0 is refused. */
int mirkern_ioctl(int has_inode, uint32_t devnum, unsigned cmd, unsigned long arg);
/* Marks the bitmap blocks of sectors [first, last] of NMP `minor` dirty on its CP, as an
 * unmirrored write would (through the queue, cache and writer): for layers that stage
 * differences, such as a test's fault table. 0, or -1 when the NMP does not exist. */
int mirkern_mark_dirty(int minor, uint64_t first, uint64_t last);
/* The time-out ratio NMP `minor` last took (1 before any), or -1 when it does not exist:
 * the driver has no call that reads it back, a simulating layer shows it. */
int mirkern_get_ratio(int minor);
/* A block request to NMP bio->minor; the outcome arrives through bio->end_io. */
int mirkern_make_request(struct mk_bio* bio);
/* A performance total after adding n: collectors read totals as differences, so one that
 * passes 2^50 goes on from the remainder. */
uint64_t mirkern_perf_total_add(uint64_t total, uint64_t n);

#ifdef __cplusplus
}
#endif

#endif

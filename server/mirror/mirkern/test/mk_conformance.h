/* Cases the kernel services must pass on every layer: the same table runs against the
 * user-space layer (unit test) and, inside a guest, against the Linux layer
 * (mirkern_svctest.ko). Plain C on mirkern_ksvc.h only. */
#ifndef MK_CONFORMANCE_H
#define MK_CONFORMANCE_H

#include "mirkern_ksvc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mkc_case {
    const char* name;
    /* 0 passed; otherwise `why` says what was seen. Runs in a thread that may sleep. */
    int (*run)(char* why, size_t len);
};

extern const struct mkc_case mkc_cases[];
extern const unsigned mkc_case_count;

/* Supplied by each runner: the nth next allocation of this kind fails. */
void mkc_fail_alloc(enum mk_mem_kind kind, int nth);

#ifdef __cplusplus
}
#endif

#endif

/* The services as the test module carries them: with the allocation fault table. */
#define MIRKERN_SVCTEST
#include "mk_svc.c"

static atomic_t mk_alloc_fail_nth[MK_MEM_KINDS];

int mk_svc_alloc_fails(enum mk_mem_kind kind) {
    return atomic_read(&mk_alloc_fail_nth[kind]) > 0 &&
           atomic_dec_return(&mk_alloc_fail_nth[kind]) == 0;
}

void mkc_fail_alloc(enum mk_mem_kind kind, int nth) {
    atomic_set(&mk_alloc_fail_nth[kind], nth);
}

/* What the Linux layer's services offer the module frames beyond the core's contract. */
#ifndef MK_SVC_H
#define MK_SVC_H

#include "mirkern_ksvc.h"

/* Waits until every thread the services started has run its last instruction: the
 * module's code must outlive them. */
void mk_svc_threads_exit(void);

#ifdef MIRKERN_SVCTEST
/* The test module fails chosen allocations, as the user layer's fault table does. */
int mk_svc_alloc_fails(enum mk_mem_kind kind);
#else
static inline int mk_svc_alloc_fails(enum mk_mem_kind kind) {
    return 0;
}
#endif

#endif

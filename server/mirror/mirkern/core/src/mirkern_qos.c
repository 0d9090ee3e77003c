/* The bandwidth limit of an NMP's senders: bytes sent are counted in a window of one
 * second; a send that finds the window full waits for its end. So at most about the
 * limit leaves each second, in bursts. */
#include "mirkern.h"

void mirkern_qos_count_nmp(struct nmp_info* nmp, uint32_t bytes) {
    if (!nmp->qos_limit) return;
    mk_spin_lock(nmp->var->state_lock);
    nmp->qos_window_bytes += bytes;
    mk_spin_unlock(nmp->var->state_lock);
}

void mirkern_qos_sleep_nmp(struct nmp_info* nmp) {
    uint64_t now = mk_ticks_ms(), start, bytes;
    const int limit = nmp->qos_limit;
    if (limit <= 0) return;
    mk_spin_lock(nmp->var->state_lock);
    start = nmp->qos_window_start;
    bytes = nmp->qos_window_bytes;
    mk_spin_unlock(nmp->var->state_lock);
    if (now - start < 1000) {
        if (bytes < (uint64_t)limit) return;
        mk_msleep((unsigned)(start + 1000 - now), 1);
        now = mk_ticks_ms();
    }
    mk_spin_lock(nmp->var->state_lock);
    nmp->qos_window_start = now;
    nmp->qos_window_bytes = 0;
    mk_spin_unlock(nmp->var->state_lock);
}

/* The MDCs of an NMP: which one its connections use, and switching on request (call 79). Data, HB
 * and ACK2 connections all take their MDC from mirkern_get_using_network, so they always run over
 * the same pair of addresses. */
#include "mirkern.h"

/* The MDC in use, or the first free one made so; none when every MDC is in error.
 * The caller holds the MDC lock. */
struct mdc* mirkern_using_mdc_locked(struct nmp_info* nmp) {
    struct mdc* m;
    for (m = nmp->mdc_list; m; m = m->next)
        if (m->status == MDC_USING) return m;
    /* Reached only when no MDC is USING. List order decides, so ERROR, FREE, FREE promotes the
       second entry. */
    for (m = nmp->mdc_list; m; m = m->next)
        if (m->status == MDC_FREE) {
            /* This lookup writes: the search and the promotion share one hold of the lock, so two
               callers cannot each promote a different MDC. */
            m->status = MDC_USING;
            return m;
        }
    return 0;
}

/* Takes the MDC lock itself, so a caller must not already hold it. The lock is released before the
   return, so the MDC's status and addresses may change afterwards and are to be read under the
   lock again. */
struct mdc* mirkern_get_using_network(struct nmp_info* nmp) {
    struct mdc* m;
    mk_spin_lock(nmp->var->mdc_lock);
    m = mirkern_using_mdc_locked(nmp);
    mk_spin_unlock(nmp->var->mdc_lock);
    if (!m) mirkern_close_com_port(nmp);
    return m;
}

/* Reads the status and addresses without locking; the callers hold the MDC lock. A type other than
   1 to 3 leaves the suffix empty. */
void mirkern_disp_current_mdc(struct nmp_info* nmp, const struct mdc* m, int type) {
    static const char* const words[] = {"FREE ", "USING", "ERROR"};
    /* The status is the index into words, hence the range check. m is tested here too because this
       initializer runs before the return for a null m. */
    const char* word = m && m->status >= 0 && m->status <= 2 ? words[m->status] : "";
    char suffix[24] = "";
    if (!m) return;
    if (type == 1) mk_snprintf(suffix, sizeof suffix, " :%d(DATA)", nmp->port);
    if (type == 2) mk_snprintf(suffix, sizeof suffix, " :%d(HB)", nmp->hb_port);
    if (type == 3) mk_snprintf(suffix, sizeof suffix, " :%d(ACK2)", nmp->ack2port);
    if (nmp->ip_version == 6) {
        const uint8_t *a = m->own_ip, *b = m->other_ip;
/* Group i in network byte order: bytes 0x20, 0x01 give 2001. */
#define G(p, i) ((unsigned)((p)[2 * (i)] << 8 | (p)[2 * (i) + 1]))
        mirkern_printk(LI "NMP%d N/W is %s %x:%x:%x:%x:%x:%x:%x:%x - %x:%x:%x:%x:%x:%x:%x:%x%s\n",
                       243, nmp->minor, word, G(a, 0), G(a, 1), G(a, 2), G(a, 3), G(a, 4), G(a, 5),
                       G(a, 6), G(a, 7), G(b, 0), G(b, 1), G(b, 2), G(b, 3), G(b, 4), G(b, 5),
                       G(b, 6), G(b, 7), suffix);
#undef G
    } else {
        /* An IPv4 address occupies the last four of the 16 bytes. */
        const uint8_t *a = m->own_ip + 12, *b = m->other_ip + 12;
        mirkern_printk(LI "NMP%d N/W is %s %u.%u.%u.%u - %u.%u.%u.%u%s\n", 243, nmp->minor, word,
                       a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], suffix);
    }
}

/* The switch's target under the MDC lock, or none with r->error set and the line logged. */
static struct mdc* switch_target(struct nmp_info* nmp, PG_NMP_MDC_SWITCH* r, struct mdc* cur) {
    struct mdc* m;
    int i, using = 0, error = 0, count = 0;
    if (r->mdc_priority) {
        /* Priorities are list positions counted from 1: priority 3 advances m twice. m ends null
           if the list is shorter. */
        for (i = 1, m = nmp->mdc_list; m && i < r->mdc_priority; m = m->next) i++;
        if (m && m->status == MDC_USING) {
            mirkern_printk(LI "NMP%d already switched N/W to (priority:%d).\n", 261, nmp->minor,
                           r->mdc_priority);
            r->error = PG_DRV_MDC_IN_USE;
            return 0;
        }
        if (!m || m->status == MDC_ERROR) {
            mirkern_printk(LW
                           "NMP%d failed to switch N/W to (priority:%d). (Specified network has "
                           "been error)\n",
                           260, nmp->minor, r->mdc_priority);
            r->error = PG_DRV_MDC_ERROR;
            return 0;
        }
        return m;
    }
    for (m = nmp->mdc_list; m; m = m->next) {
        count++;
        using += m->status == MDC_USING;
        error += m->status == MDC_ERROR;
    }
    /* Refused when all are in error, or when the one in use is the only one that is not: USING,
       ERROR, ERROR gives count 3, using 1, error 2. */
    if (error == count || (using == 1 && error == count - 1)) {
        mirkern_printk(
            LW "NMP%d failed to switch N/W to (priority:%d). (%s)\n", 260, nmp->minor, 0,
            error == count ? "All of the networks ERROR" : "All the other network ERROR");
        r->error = PG_DRV_ALL_MDC_ERROR;
        return 0;
    }
    /* The search starts behind the current MDC and then wraps to the list's start, so repeated
       requests rotate: with FREE, USING, FREE the third is taken, not the first. */
    for (m = cur ? cur->next : 0; m; m = m->next)
        if (m->status == MDC_FREE) return m;
    for (m = nmp->mdc_list; m; m = m->next)
        if (m->status == MDC_FREE) return m;
    r->error = PG_DRV_ALL_MDC_ERROR; /* only USING and ERROR ones left: nothing to switch to */
    return 0;
}

/* The inverse of the walk in switch_target, with the first entry as 1. The caller holds the MDC
   lock. */
static int priority_of(struct nmp_info* nmp, const struct mdc* t) {
    const struct mdc* m;
    int i = 1;
    for (m = nmp->mdc_list; m && m != t; m = m->next) i++;
    return i;
}

/* On success returns 0 and overwrites r->mdc_priority with the position chosen, which tells a
   caller that passed 0 where it landed. On failure returns -1 with the reason in r->error. */
int mirkern_nmp_mdc_switch(int minor, PG_NMP_MDC_SWITCH* r) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(minor);
    struct mdc *m, *cur = 0, *target;
    int from = 0;
    r->error = PG_DRV_OK;
    if (!nmp) {
        mirkern_printk(LW "NMP%d device does not exist. (%s)\n", 141, minor,
                       "mirkern_nmp_mdc_switch");
        r->error = PG_DRV_NO_NMP;
        return -1;
    }
    if (r->mdc_priority < 0 || r->mdc_priority > nmp->mdc_cnt) {
        mirkern_printk(LE "NMP%d mdc_priority (%d) is invalid. (mirkern_nmp_mdc_switch)\n", 182,
                       minor, r->mdc_priority);
        r->error = PG_DRV_INVALID;
        return -1;
    }
    mk_spin_lock(nmp->var->mdc_lock);
    if (!nmp->mdc_list) {
        mk_spin_unlock(nmp->var->mdc_lock);
        mirkern_printk(LW "NMP%d N/W is not initialized yet. (mirkern_nmp_mdc_switch)\n", 142,
                       minor);
        r->error = PG_DRV_FAILED;
        return -1;
    }
    /* Searched here rather than through mirkern_using_mdc_locked, which would promote a free MDC
       and make it look like the one being switched away from. */
    for (m = nmp->mdc_list; m && !cur; m = m->next)
        if (m->status == MDC_USING) cur = m;
    if (cur) from = priority_of(nmp, cur);
    target = switch_target(nmp, r, cur);
    if (!target) {
        mk_spin_unlock(nmp->var->mdc_lock);
        return -1;
    }
    /* Both statuses change under one hold of the lock; otherwise mirkern_get_using_network could
       find none in use between them and promote another. */
    if (cur) cur->status = MDC_FREE;
    target->status = MDC_USING;
    r->mdc_priority = priority_of(nmp, target);
    mk_spin_unlock(nmp->var->mdc_lock);
    /* Done after the status change, so that reconnects pick the target, and after the unlock,
       because it waits on semaphores and takes locks of its own. The 0 releases the old sockets at
       once instead of parking them. */
    mirkern_drop_connections(nmp, 0);
    mirkern_hb_kick(nmp);
    if (!cur) {
        mirkern_printk(LI "NMP%d uses N/W (priority:%d).\n", 262, minor, r->mdc_priority);
    } else {
        mirkern_printk(LI "NMP%d switched N/W from (priority:%d) to (priority:%d).\n", 263, minor,
                       from, r->mdc_priority);
        mk_spin_lock(nmp->var->mdc_lock);
        mirkern_disp_current_mdc(nmp, cur, 0);
        mk_spin_unlock(nmp->var->mdc_lock);
    }
    mk_spin_lock(nmp->var->mdc_lock);
    mirkern_disp_current_mdc(nmp, target, 0);
    mk_spin_unlock(nmp->var->mdc_lock);
    return 0;
}

/* The performance counters of an NMP: totals kept by the I/O, send and recovery paths under
 * one lock, and the collectors (processes that read a snapshot every interval and see the
 * peaks since their own last read). */
#include "mirkern.h"

/* Totals run from 0 to 2^50 - 1, so a total that is smaller than in an earlier snapshot has either
   wrapped or been cleared. */
#define PERF_TOTAL_WRAP ((uint64_t)1 << 50)
/* In force from mirkern_perf_init_nmp until a collector is started and mirkern_nmp_set_perf stores
   that caller's flags. */
#define PERF_FLAGS_DEFAULT 0x7FFFFFFFu

/* One entry per collecting process, found by pid in the list at nmp->perf_collectors. The list and
   the fields of its entries change under perf_lock. The peaks are kept here and not in nmp->perf,
   so that one process reading and resetting its peaks does not disturb those of another. */
struct perf_collector {
    struct perf_collector* next;
    int pid;
    /* Also sets the timeout: an entry unread for more than three intervals is dropped when another
       process's read walks past it. */
    uint32_t interval;       /* seconds */
    uint64_t last_read;      /* ms tick */
    uint64_t send_req_peak;  /* largest send_req_byte since the last read */
    uint32_t ack1_msec_peak; /* largest ACK1 delay since the last read */
};

/* Subtracts the wrap value at most once, so the result stays in range only if total is already
   below 2^50 and n is not above it. Example: a total of 2^50 - 10 plus 25 gives 15. */
uint64_t mirkern_perf_total_add(uint64_t total, uint64_t n) {
    total += n;
    return total >= PERF_TOTAL_WRAP ? total - PERF_TOTAL_WRAP : total;
}

/* A plain read, add and store, so perf_lock must be held or concurrent additions get lost. The nmp
   argument is expanded twice and must have no side effects. */
#define ADD_TOTAL(nmp, field, n) \
    ((nmp)->perf.field = mirkern_perf_total_add((nmp)->perf.field, (uint64_t)(n)))

/* Drops the list head without freeing entries and takes no lock, so it belongs before any
   collector is registered and before the counting paths run. */
void mirkern_perf_init_nmp(struct nmp_info* nmp) {
    mk_memset(&nmp->perf, 0, sizeof nmp->perf);
    nmp->perf_collectors = 0;
    nmp->perf_flags = PERF_FLAGS_DEFAULT;
}

/* Takes no lock, so the caller must make sure that nothing can still walk or extend the list. The
   head ends up null, which makes a second call harmless. */
void mirkern_perf_free_nmp(struct nmp_info* nmp) {
    while (nmp->perf_collectors) {
        struct perf_collector* c = nmp->perf_collectors;
        nmp->perf_collectors = c->next;
        mk_kfree(c);
    }
}

void mirkern_perf_cnt_io(struct nmp_info* nmp, int active, int write, uint64_t bytes) {
    mk_spin_lock(nmp->var->perf_lock);
    /* Exactly one of four totals moves per call. With active set and write clear, 4096 bytes go to
       dpa_read_byte_total; with both clear they go to nmp_read_byte_total. */
    if (active && write)
        ADD_TOTAL(nmp, dpa_writ_byte_total, bytes);
    else if (active)
        ADD_TOTAL(nmp, dpa_read_byte_total, bytes);
    else if (write)
        ADD_TOTAL(nmp, nmp_writ_byte_total, bytes);
    else
        ADD_TOTAL(nmp, nmp_read_byte_total, bytes);
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_recovery_io(struct nmp_info* nmp, int write, uint64_t bytes) {
    mk_spin_lock(nmp->var->perf_lock);
    if (write)
        ADD_TOTAL(nmp, dpr_writ_byte_total, bytes);
    else
        ADD_TOTAL(nmp, dpr_read_byte_total, bytes);
    mk_spin_unlock(nmp->var->perf_lock);
}

/* Both totals move under one hold of the lock, so a snapshot never contains the sent bytes of a
   block without its original bytes. */
void mirkern_perf_cnt_recovery_data(struct nmp_info* nmp, uint64_t sent, uint64_t original) {
    mk_spin_lock(nmp->var->perf_lock);
    ADD_TOTAL(nmp, cmp_rcvr_byte_total, sent);
    ADD_TOTAL(nmp, org_rcvr_byte_total, original);
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_sync_data(struct nmp_info* nmp, uint64_t sent, uint64_t original) {
    mk_spin_lock(nmp->var->perf_lock);
    ADD_TOTAL(nmp, cmp_sync_byte_total, sent);
    ADD_TOTAL(nmp, org_sync_byte_total, original);
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_tcp_send(struct nmp_info* nmp, uint64_t bytes) {
    mk_spin_lock(nmp->var->perf_lock);
    ADD_TOTAL(nmp, tcp_send_byte_total, bytes);
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_write_request_count(struct nmp_info* nmp, int up) {
    mk_spin_lock(nmp->var->perf_lock);
    if (up) {
        /* The peak is compared only on the way up, since a decrement cannot set a new maximum. */
        if (++nmp->perf.writ_req_cnt > nmp->perf.writ_req_cnt_peak)
            nmp->perf.writ_req_cnt_peak = nmp->perf.writ_req_cnt;
    } else if (nmp->perf.writ_req_cnt) {
        /* Reached only above zero, because the unsigned count would otherwise wrap to a huge
           value. A down call can meet zero after clear_all has zeroed the count while requests
           counted earlier were still open. */
        nmp->perf.writ_req_cnt--;
    }
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_dcpq(struct nmp_info* nmp, int up) {
    mk_spin_lock(nmp->var->perf_lock);
    if (up) {
        if (++nmp->perf.dcpq_cnt > nmp->perf.dcpq_cnt_peak)
            nmp->perf.dcpq_cnt_peak = nmp->perf.dcpq_cnt;
    } else if (nmp->perf.dcpq_cnt) {
        nmp->perf.dcpq_cnt--;
    }
    mk_spin_unlock(nmp->var->perf_lock);
}

/* Tracks a current amount rather than a running total, so it goes up and down and does not use the
   2^50 wrap. The subtraction is capped at what is left: taking 8192 from 4096 gives 0. */
void mirkern_perf_cnt_send_req_byte(struct nmp_info* nmp, uint64_t bytes, int add) {
    struct perf_collector* c;
    mk_spin_lock(nmp->var->perf_lock);
    if (add)
        nmp->perf.send_req_byte += bytes;
    else
        nmp->perf.send_req_byte -=
            bytes < nmp->perf.send_req_byte ? bytes : nmp->perf.send_req_byte;
    /* Every collector compares the new amount with its own peak, because each one last reset that
       peak at a different time. */
    for (c = nmp->perf_collectors; c; c = c->next)
        if (nmp->perf.send_req_byte > c->send_req_peak) c->send_req_peak = nmp->perf.send_req_byte;
    mk_spin_unlock(nmp->var->perf_lock);
}

/* A delay since `since_ms`, when the clock is not behind it. */
static int delay_since(uint64_t since_ms, uint32_t* ms) {
    const uint64_t now = mk_ticks_ms();
    /* Returning 0 leaves *ms unset, and callers then skip the sample entirely. Without this test
       the unsigned subtraction would yield an enormous delay. Valid delays too long for 32 bits
       are held at the maximum. */
    if (now < since_ms) return 0;
    *ms = now - since_ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)(now - since_ms);
    return 1;
}

void mirkern_perf_cnt_ack1_time(struct nmp_info* nmp, uint64_t enqueued_ms) {
    struct perf_collector* c;
    uint32_t ms;
    /* The delay is worked out before the lock is taken, which keeps the locked section short. */
    if (!delay_since(enqueued_ms, &ms)) return;
    mk_spin_lock(nmp->var->perf_lock);
    nmp->perf.ack1_msec = ms;
    if (ms > nmp->perf.ack1_msec_peak) nmp->perf.ack1_msec_peak = ms;
    /* Count and sum advance together, so a reader can divide the change in one by the change in
       the other. Delays of 10 and 30 ms add 2 and 40, an average of 20 ms. */
    ADD_TOTAL(nmp, ack1_cnt_total, 1);
    ADD_TOTAL(nmp, ack1_msec_total, ms);
    for (c = nmp->perf_collectors; c; c = c->next)
        if (ms > c->ack1_msec_peak) c->ack1_msec_peak = ms;
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_ack2_time(struct nmp_info* nmp, uint64_t arrived_ms) {
    uint32_t ms;
    if (!delay_since(arrived_ms, &ms)) return;
    mk_spin_lock(nmp->var->perf_lock);
    nmp->perf.ack2_msec = ms;
    if (ms > nmp->perf.ack2_msec_peak) nmp->perf.ack2_msec_peak = ms;
    ADD_TOTAL(nmp, ack2_cnt_total, 1);
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_ack_time(struct nmp_info* nmp, uint64_t sent_ms) {
    uint32_t ms;
    if (!delay_since(sent_ms, &ms)) return;
    mk_spin_lock(nmp->var->perf_lock);
    nmp->perf.ack0_msec = ms;
    if (ms > nmp->perf.ack0_msec_peak) nmp->perf.ack0_msec_peak = ms;
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_ack2_timeout(struct nmp_info* nmp) {
    mk_spin_lock(nmp->var->perf_lock);
    ADD_TOTAL(nmp, ack2_timeout_cnt_total, 1);
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_standby_io(struct nmp_info* nmp, uint64_t bytes) {
    mk_spin_lock(nmp->var->perf_lock);
    ADD_TOTAL(nmp, dps_writ_byte_total, bytes);
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_echo_send(struct nmp_info* nmp, uint64_t bytes) {
    mk_spin_lock(nmp->var->perf_lock);
    ADD_TOTAL(nmp, eco_send_byte_total, bytes);
    mk_spin_unlock(nmp->var->perf_lock);
}

/* The caller measures the wait; recovery_waited only selects which side's total receives it. */
void mirkern_perf_cnt_wait(struct nmp_info* nmp, int recovery_waited, uint64_t ms) {
    mk_spin_lock(nmp->var->perf_lock);
    if (recovery_waited)
        ADD_TOTAL(nmp, rcvr_wait_sync_msec_total, ms);
    else
        ADD_TOTAL(nmp, sync_wait_rcvr_msec_total, ms);
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_cnt_last_update_after_umount(struct nmp_info* nmp, uint64_t bytes) {
    mk_spin_lock(nmp->var->perf_lock);
    ADD_TOTAL(nmp, lastupdate_on_deactive_cnt, 1);
    ADD_TOTAL(nmp, lastupdate_on_deactive_byte, bytes);
    mk_spin_unlock(nmp->var->perf_lock);
}

void mirkern_perf_printk_nmp_req_to_be_freed(struct nmp_info* nmp) {
    uint32_t count;
    uint64_t bytes;
    /* The two locks are taken one after the other, never nested, so the count and the bytes may
       come from slightly different moments. */
    mk_spin_lock(nmp->var->reqq_lock);
    count = nmp->req_count;
    mk_spin_unlock(nmp->var->reqq_lock);
    if (!count) return;
    mk_spin_lock(nmp->var->perf_lock);
    bytes = nmp->perf.send_req_byte;
    mk_spin_unlock(nmp->var->perf_lock);
    mirkern_printk(LI
                   "NMP%d %lu I/O requests (%lluB) may not be sent to remote server "
                   "completely.\n",
                   125, nmp->minor, (unsigned long)count, (unsigned long long)bytes);
}

void mirkern_perf_printk_nmp_differences(struct nmp_info* nmp) {
    uint64_t count, bytes;
    mk_spin_lock(nmp->var->perf_lock);
    count = nmp->perf.lastupdate_on_deactive_cnt;
    bytes = nmp->perf.lastupdate_on_deactive_byte;
    mk_spin_unlock(nmp->var->perf_lock);
    if (!count && !bytes) return;
    mirkern_printk(LI
                   "NMP%d %llu I/O requests (%lluB) did not be sent to remote server after "
                   "unmount.\n",
                   125, nmp->minor, (unsigned long long)count, (unsigned long long)bytes);
}

/* The set argument only selects the function name shown in the warning. Callers must handle a null
   result. */
static struct nmp_info* perf_nmp(int minor, int set) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(minor);
    if (!nmp)
        mirkern_printk(LW "NMP%d device does not exist. (%s)\n", 141, minor,
                       set ? "mirkern_nmp_set_perf" : "mirkern_nmp_get_perf");
    return nmp;
}

void mirkern_nmp_set_perf(int minor, PG_NMP_SET_PERF* r) {
    struct nmp_info* nmp = perf_nmp(minor, 1);
    struct perf_collector *c, **link, *fresh = 0;
    if (!nmp) {
        r->error = PG_DRV_NO_NMP;
        return;
    }
    /* allocated before the lock: the lock is taken where sleeping is not allowed */
    if (r->enable && !(fresh = mk_kmalloc(sizeof *fresh, MK_GFP_ATOMIC, MK_MEM_MISC))) {
        mirkern_printk(LE "Failed to allocate perf_area for nmp_set_perf.\n", 145);
        r->error = PG_DRV_NOMEM;
        return;
    }
    mk_spin_lock(nmp->var->perf_lock);
    /* Stops with link at the pointer that leads to the matching entry, or at the terminating null
       pointer. Removal is then one store through link, with no special case for the head. */
    for (link = &nmp->perf_collectors; *link && (*link)->pid != r->pid; link = &(*link)->next) {
    }
    c = *link;
    /* Stopping a collector leaves perf_flags and the totals as they are. */
    if (!r->enable) {
        if (c) *link = c->next;
        mk_spin_unlock(nmp->var->perf_lock);
        if (c)
            mirkern_printk(LI "NMP%d logging statistics information stopped.  (PID=%d)\n", 291,
                           nmp->minor, r->pid);
        else
            mirkern_printk(LW
                           "NMP%d logging statistics information stopped. (PID=%d, already "
                           "stopped)\n",
                           291, nmp->minor, r->pid);
        /* The entry was unlinked under the lock, so no other walk can reach it by now. */
        mk_kfree(c);
        r->error = c ? PG_DRV_OK : PG_DRV_NO_COLLECTOR;
        return;
    }
    if (c) {
        mirkern_printk(LI
                       "NMP%d logging statistics information started.  (PID=%d, already "
                       "started)\n",
                       290, nmp->minor, r->pid);
    } else {
        /* Clearing fresh hands the allocation to the list. If the pid was already registered,
           fresh keeps its value and is released after the unlock. */
        c = fresh;
        fresh = 0;
        c->pid = r->pid;
        c->next = nmp->perf_collectors;
        nmp->perf_collectors = c;
        mirkern_printk(LI "NMP%d logging statistics information started.  (PID=%d)\n", 290,
                       nmp->minor, r->pid);
    }
    /* The totals are shared, so clearing restarts them for all collectors of this NMP, while only
       the caller's own peaks are reset. */
    if (r->clear_all) {
        mk_memset(&nmp->perf, 0, sizeof nmp->perf);
        c->send_req_peak = 0;
        c->ack1_msec_peak = 0;
        mirkern_printk(LI "NMP%d logging statistics information cleared.\n", 292, nmp->minor);
    }
    /* The timeout is measured from this tick until the first read replaces it. */
    c->last_read = mk_ticks_ms();
    c->interval = r->collect_interval;
    /* The flags belong to the NMP, not to the collector, so the latest start overrides those set
       by other processes. */
    nmp->perf_flags = r->collect_flags;
    mk_spin_unlock(nmp->var->perf_lock);
    mk_kfree(fresh);
    mirkern_perf_proc_follow_flags(r->collect_flags);
    r->error = PG_DRV_OK;
}

void mirkern_nmp_get_perf(int minor, PG_NMP_GET_PERF* r) {
    struct nmp_info* nmp = perf_nmp(minor, 0);
    struct perf_collector *c, **link, *gone = 0;
    uint64_t now = mk_ticks_ms();
    uint32_t count, peak, reply = 0, reply_peak = 0;
    if (!nmp) {
        r->error = PG_DRV_NO_NMP;
        return;
    }
    /* The three locks in this function are held in turn and never together, so the values are
       gathered into locals first and stored once perf_lock is held. */
    mk_spin_lock(nmp->var->mdc_lock);
    {
        struct mdc* m = mirkern_using_mdc_locked(nmp);
        static const int order[] = {MDC_USING, MDC_FREE, MDC_ERROR};
        unsigned i;
        /* With no mdc in use, the first one in the list with the best remaining status is taken.
           If the list holds one in MDC_ERROR followed by one in MDC_FREE, the free one wins. With
           no match both reply times stay 0. */
        for (i = 0; !m && i < sizeof order / sizeof order[0]; i++)
            for (m = nmp->mdc_list; m && m->status != order[i]; m = m->next) {
            }
        if (m) {
            reply = (uint32_t)m->rtt_ms;
            reply_peak = (uint32_t)m->rtt_max_ms;
        }
    }
    mk_spin_unlock(nmp->var->mdc_lock);
    mk_spin_lock(nmp->var->reqq_lock);
    count = nmp->req_count;
    peak = nmp->req_peak;
    mk_spin_unlock(nmp->var->reqq_lock);
    mk_spin_lock(nmp->var->perf_lock);
    link = &nmp->perf_collectors;
    /* The walk ends at the caller's own entry, so a late reader is not expired by its own call,
       and entries behind it are not checked this time. */
    while ((c = *link) && c->pid != r->pid) {
        /* a collector that stopped reading is noticed at another's read */
        if (now - c->last_read > (uint64_t)c->interval * 3000) {
            *link = c->next;
            /* The next pointer is reused for the private list, so it must be read by the unlinking
               store first. link stays where it is, as it already points to the following entry.
               With an interval of 10, an entry is dropped after more than 30000 ms. */
            c->next = gone;
            gone = c;
            continue;
        }
        link = &c->next;
    }
    if (c) {
        /* The delta fields in the shared structure only carry this reader's peaks into the copy
           below; the next reader overwrites them. Storing, resetting and copying under one hold
           keeps a peak from being lost or given to another process. */
        nmp->perf.send_req_byte_delta_peak = c->send_req_peak;
        nmp->perf.ack1_msec_delta_peak = c->ack1_msec_peak;
        c->send_req_peak = 0;
        c->ack1_msec_peak = 0;
        nmp->perf.send_req_cnt = count;
        nmp->perf.send_req_cnt_peak = peak;
        nmp->perf.icmp_reply_msec = reply;
        nmp->perf.icmp_reply_msec_peak = reply_peak;
        mk_memcpy(&r->perf, &nmp->perf, sizeof r->perf);
        c->last_read = now;
    }
    mk_spin_unlock(nmp->var->perf_lock);
    /* Expired entries are logged and freed here, after the spin lock has been released. */
    while (gone) {
        struct perf_collector* next = gone->next;
        mirkern_printk(LI "NMP%d logging statistics information stopped.  (PID=%d, timeout)\n", 291,
                       nmp->minor, gone->pid);
        mk_kfree(gone);
        gone = next;
    }
    /* From here c only tells whether the entry was found. It must not be dereferenced without the
       lock, since another call may have freed it. */
    if (!c) {
        mirkern_printk(LW "NMP%d statistics information not found. (PID=%d)\n", 293, nmp->minor,
                       r->pid);
        r->error = PG_DRV_NO_COLLECTOR;
        return;
    }
    r->error = PG_DRV_OK;
}

/* The counters of an NMP as text: one file per configured minor in "/proc/mirkernperf",
 * and the same lines in the kernel log at unload. One renderer serves both, so the file
 * and the log never disagree. */
#include "mirkern.h"

#define PERF_DIR "mirkernperf"
/* One NMP's whole text has to fit here; add() drops the lines that do not. */
#define PERF_TEXT_SIZE 4096
#define PERF_FLAG_NO_PROC 0x40000000u
#define PERF_FLAG_NO_SUMMARY 0x20000000u
/* Each of these bits switches one output off; for the trailer and the unload summary, a setting of
   1 in g_driver_adj overrides the bit. */
#define PERF_FLAG_NO_TRAILER 0x10000000u

/* Between calls of add(), buf[len] is 0, so buf is a complete string at any moment; len leaves
   that terminator out, size counts it. */
struct perf_text {
    char* buf;
    size_t size, len;
};

static void add(struct perf_text* t, const char* fmt, ...) MK_PRINTF(2, 3);

/* One line; a line that does not fit is left out whole rather than cut. */
static void add(struct perf_text* t, const char* fmt, ...) {
    va_list ap;
    int n;
    if (t->len + 1 >= t->size) return;
    va_start(ap, fmt);
    n = mk_vsnprintf(t->buf + t->len, t->size - t->len, fmt, ap);
    va_end(ap);
    /* A line needs its n characters, the newline and the terminator. With 10 bytes left, n = 8
       just fits, while n = 9 is dropped. The formatter may already have written part of the line,
       so the terminator is put back at len to hide it. A shorter line that follows can still be
       added. */
    if (n < 0 || (size_t)n + 1 >= t->size - t->len) {
        t->buf[t->len] = 0;
        return;
    }
    t->len += (size_t)n;
    t->buf[t->len++] = '\n';
    t->buf[t->len] = 0;
}

static char yes(int v) {
    return v ? 'Y' : '-';
}

/* latest and peak are milliseconds shown as seconds with three decimals, so 1234 becomes 1.234;
   limit is printed as it is given. */
static void add_reply(struct perf_text* t, const char* head, uint32_t latest, uint32_t peak,
                      int limit) {
    add(t, "%s:Latest/Peak/Limit= %d.%03d / %d.%03d / %d", head, (int)(latest / 1000),
        (int)(latest % 1000), (int)(peak / 1000), (int)(peak % 1000), limit);
}

/* The caller holds mdc_lock, which keeps the status, times and list links steady while the lines
   are built. n is the position in the list, counted from 1. */
static void add_mdc(struct perf_text* t, struct nmp_info* nmp, struct mdc* m, int n, uint64_t now) {
    static const char* const state[] = {"FREE ", "USING", "ERROR"};
    const uint8_t *own = m->own_ip, *peer = m->other_ip;
    const char* st = m->status >= 0 && m->status <= 2 ? state[m->status] : "";
    /* In seconds: a receive time-out of 3 with 10 retries gives 30, and the wait below is then
       compared with 30000 ms. */
    int limit_s = MK_READ_ONCE(nmp->hb_recv_timeout) * nmp->hb_recv_retry;
    uint64_t waiting = 0;
    if (nmp->ip_version == 6) {
/* Group i of an IPv6 address is bytes 2i and 2i+1, high byte first: 0x20, 0x01 print as 2001. */
#define G(p, i) (unsigned)((p)[2 * (i)] << 8 | (p)[2 * (i) + 1])
        add(t, "[MDC%-2dECHO ]:%x:%x:%x:%x:%x:%x:%x:%x - %x:%x:%x:%x:%x:%x:%x:%x %s", n, G(own, 0),
            G(own, 1), G(own, 2), G(own, 3), G(own, 4), G(own, 5), G(own, 6), G(own, 7), G(peer, 0),
            G(peer, 1), G(peer, 2), G(peer, 3), G(peer, 4), G(peer, 5), G(peer, 6), G(peer, 7), st);
#undef G
    } else {
        /* An IPv4 address lies in the last four bytes of the 16-byte field. */
        add(t, "[MDC%-2dECHO ]:%u.%u.%u.%u - %u.%u.%u.%u %s", n, own[12], own[13], own[14], own[15],
            peer[12], peer[13], peer[14], peer[15], st);
    }
    add_reply(t, "[     Reply]", (uint32_t)m->rtt_ms, (uint32_t)m->rtt_max_ms, limit_s);
    /* a request still unanswered; once past the limit the MDC is judged, not waited on */
    if (m->send_time > m->reply_time && now >= m->send_time) {
        /* now was read before mdc_lock was taken, so a request may have been sent since; the test
           above keeps this unsigned subtraction from wrapping to a huge wait. With a limit of 30
           s, 30000 ms still shows as 30.000 and 30001 ms as 0.000. */
        waiting = now - m->send_time;
        if (waiting > (uint64_t)limit_s * 1000) waiting = 0;
    }
    add(t, "            :Waiting=%d.%03d", (int)(waiting / 1000), (int)(waiting % 1000));
}

/* Appends to t without emptying it; a caller that reuses the buffer resets len first. The counters
   are copied under their locks, one lock at a time, and formatted afterwards; only the MDC lines
   are built with a lock held. nmp->var and its perf_lock must exist, which both callers check. */
static void render(struct perf_text* t, struct nmp_info* nmp) {
    PG_PERF_INFO p;
    uint32_t req_count, req_peak, req_id, max_cnt;
    int index = mirkern_get_index_from_minor(nmp->minor, "mirkern_perf_text");
    int openers = 0, holders = 0, n = 0;
    uint64_t now = mk_ticks_ms();
    char sync_text[8];
    struct mdc* m;
    /* The whole structure is copied in one hold, so the totals and peaks in p belong to the same
       moment and the senders are not held up by the formatting. */
    mk_spin_lock(nmp->var->perf_lock);
    mk_memcpy(&p, &nmp->perf, sizeof p);
    mk_spin_unlock(nmp->var->perf_lock);
    /* The queue counters have a lock of their own, so they may be a moment newer than p. */
    mk_spin_lock(nmp->var->reqq_lock);
    req_count = nmp->req_count;
    req_peak = nmp->req_peak;
    req_id = nmp->req_id_counter;
    mk_spin_unlock(nmp->var->reqq_lock);
    mk_spin_lock(g_max_lock);
    max_cnt = g_make_request_max_cnt;
    mk_spin_unlock(g_max_lock);
    /* With a negative index the openers stay 0. */
    if (index >= 0) mk_disk_holders(index, &openers, &holders);
    mirkern_render_sync_flag(nmp->sync_switch_flag, sync_text);

    add(t, "[Read/Write]:NMP%-2d%7s R/W= %llu / %llu", nmp->minor,
        nmp->sync_mode == 1 ? "(SYNC) " : "(ASYNC)", (unsigned long long)p.nmp_read_byte_total,
        (unsigned long long)p.nmp_writ_byte_total);
    add(t, "            :DP(Active)   R/W= %llu / %llu", (unsigned long long)p.dpa_read_byte_total,
        (unsigned long long)p.dpa_writ_byte_total);
    add(t, "            :DP(Standby)  R/W= %llu / %llu", (unsigned long long)p.dps_read_byte_total,
        (unsigned long long)p.dps_writ_byte_total);
    add(t, "            :DP(Recovery) R/W= %llu / %llu", (unsigned long long)p.dpr_read_byte_total,
        (unsigned long long)p.dpr_writ_byte_total);
    add(t, "[Send Total]:TCP/ECHO= %llu / %llu", (unsigned long long)p.tcp_send_byte_total,
        (unsigned long long)p.eco_send_byte_total);
    add(t, "[  SyncData]:Send/Data= %llu / %llu", (unsigned long long)p.cmp_sync_byte_total,
        (unsigned long long)p.org_sync_byte_total);
    add(t, "[  Recovery]:Send/Data= %llu / %llu", (unsigned long long)p.cmp_rcvr_byte_total,
        (unsigned long long)p.org_rcvr_byte_total);
    add(t, "[Request Q ]:Write Now/Peak/Limit= %u / %u / %lu", (unsigned)p.writ_req_cnt,
        (unsigned)p.writ_req_cnt_peak, (unsigned long)max_cnt);
    /* In synchronous mode the sends are bounded by the driver-wide request maximum, otherwise by
       the NMP's own send queue size. */
    add(t, "            :Send  Now/Peak/Limit= %lu / %lu / %lu", (unsigned long)req_count,
        (unsigned long)req_peak,
        (unsigned long)(nmp->sync_mode == 1 ? max_cnt : nmp->send_queue_size));
    add(t, "[Ack1 T.O. ]:DCP Q Now/Peak/Limit= %u / %u / -", (unsigned)p.dcpq_cnt,
        (unsigned)p.dcpq_cnt_peak);
    add(t, "[Ack1 Wait ]:Waiting Sync Bytes=%llu, RequestCount=%lu",
        (unsigned long long)p.send_req_byte, (unsigned long)req_count);
    add(t, "[Deactivate]:Did not Sync Bytes=%llu, RequestCount=%llu",
        (unsigned long long)p.lastupdate_on_deactive_byte,
        (unsigned long long)p.lastupdate_on_deactive_cnt);
    {
        /* Kept in a local so that the decimal and the hexadecimal form show the same id. */
        uint32_t next = mirkern_trans_next_id();
        add(t, "[Request ID]:NextRecovery(1-)=%u (%#010x)", next, next);
    }
    /* The id is the low 24 bits of the counter with the minor in the top byte. For minor 2 and a
       counter of 0x01000005 this prints 5 and 0x02000005. */
    add(t, "            :NextSyncData(0-)=%u (%#010x)", req_id & 0xFFFFFFu,
        ((uint32_t)nmp->minor << 24) | (req_id & 0xFFFFFFu));
    add(t, "[Ack1 Count]:Received=%llu, Total(ms)=%llu", (unsigned long long)p.ack1_cnt_total,
        (unsigned long long)p.ack1_msec_total);
    add(t, "[Ack2 Count]:Received=%llu", (unsigned long long)p.ack2_cnt_total);
    add_reply(t, "[Ack1 Reply]", p.ack1_msec, p.ack1_msec_peak, MK_READ_ONCE(nmp->ack_timeout));
    add_reply(t, "[Ack2 Reply]", p.ack2_msec, p.ack2_msec_peak, MK_READ_ONCE(nmp->ack_timeout));
    add_reply(t, "[Ack  Reply]", p.ack0_msec, p.ack0_msec_peak, MK_READ_ONCE(nmp->ack_timeout));
    add(t, "[Recovery  ]:Waiting R/W(ms)= %llu / %llu",
        (unsigned long long)p.sync_wait_rcvr_msec_total,
        (unsigned long long)p.rcvr_wait_sync_msec_total);
    /* the driver knows its own holds of the DP and CP, not other openers of them */
    add(t, "[Holder    ]:NMP=%d DP=%d CP=%d", openers, nmp->dp_bdev ? 1 : 0, nmp->cp_bdev ? 1 : 0);
    /* SYNC shows Y for a flag of 0 or from 256 up, and '-' for 1 to 255; sync_text, rendered from
       the same flag, follows directly. */
    add(t, "[Flags     ]:MNT=%c IO=%c NW=%c<%c%c> SYNC=%c%s", yes(nmp->mount_port_open),
        yes(nmp->io_port_open), yes(nmp->com_port_open), nmp->hb_client_ok ? 'c' : '-',
        nmp->hb_server_ok ? 's' : '-',
        yes(nmp->sync_switch_flag == 0 || nmp->sync_switch_flag >= 256), sync_text);
    add(t, "            :DiskError=%c Rmmod=%c", yes(nmp->cp_disk_error), yes(g_mirkern_shutdown));
    add(t, "[Times     ]:MB=%llu LU=%llu DC=%llu",
        (unsigned long long)mirkern_cp_time(nmp, &nmp->mirrorbreak_time),
        (unsigned long long)mirkern_cp_time(nmp, &nmp->lastupdate_time),
        (unsigned long long)mirkern_cp_time(nmp, &nmp->disconnect_time));
    /* the driver's tick is the millisecond */
    add(t, "[Current   ]:TM=%llu JF=%#lx HZ=%u", (unsigned long long)mk_seconds(),
        (unsigned long)now, 1000u);
    mk_spin_lock(nmp->var->mdc_lock);
    mirkern_using_mdc_locked(nmp);
    for (m = nmp->mdc_list; m; m = m->next) add_mdc(t, nmp, m, ++n, now);
    mk_spin_unlock(nmp->var->mdc_lock);
}

static int perf_text_alloc(struct perf_text* t) {
    t->size = PERF_TEXT_SIZE;
    t->len = 0;
    t->buf = mk_kmalloc(t->size, MK_GFP_NOIO, MK_MEM_MISC);
    if (t->buf) t->buf[0] = 0;
    return t->buf ? 0 : -1;
}

/* The minor was bound to the file when it was created, which can be before its NMP is set up; the
   reader then gets a message instead of counters. If the buffer cannot be allocated, nothing is
   printed. */
static void perf_show(struct mk_seq* s, long minor, size_t asked) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor((int)minor);
    struct perf_text t;
    if (!nmp) {
        mk_seq_printf(s, "NMP%d is not initialized yet.\n", (int)minor);
        return;
    }
    if (!nmp->var || !nmp->var->perf_lock) {
        mk_seq_printf(s, "NMP%d perf-area is not initialized yet.\n", (int)minor);
        return;
    }
    if (perf_text_alloc(&t) < 0) return;
    render(&t, nmp);
    mk_seq_printf(s, "%s", t.buf);
    mk_kfree(t.buf);
    /* The length is taken before the trailer is appended, so it covers the text above it and not
       the trailer itself. */
    if (!(nmp->perf_flags & PERF_FLAG_NO_TRAILER) || g_driver_adj.mirkernperf == 1)
        mk_seq_printf(s, "-------------------%d/%d-------------------\n", (int)mk_seq_len(s),
                      (int)asked);
}

/* Under one semaphore: a set call removing the directory must not meet another creating
 * its files. */
static struct mk_sem* g_perf_dir_sem;
/* Read and written under g_perf_dir_sem; it makes repeated creates and removes harmless. */
static int g_perf_dir_exists;

/* Has to succeed before the directory can be made: without the semaphore, create and remove return
   without doing anything. */
int mirkern_perf_text_init(void) {
    g_perf_dir_sem = mk_sem_alloc(1);
    return g_perf_dir_sem ? 0 : -1;
}

void mirkern_perf_proc_create(void) {
    int i;
    if (!g_perf_dir_sem) return;
    mk_sem_down(g_perf_dir_sem);
    if (!g_perf_dir_exists) {
        if (mk_proc_mkdir(PERF_DIR) < 0) {
            mirkern_printk(LE "Failed to create a proc file %s.\n", 121, PERF_DIR);
        } else {
            /* Set before the files are made, so that a file that fails costs only itself and the
               directory is still removed later. */
            g_perf_dir_exists = 1;
            for (i = 0; i < g_nmp_count; i++) {
                char name[16];
                /* "NMP", the longest int (11 characters) and the terminator take 15 bytes, so the
                   name is not cut. */
                mk_snprintf(name, sizeof name, "NMP%d", nmp_minor[i]);
                if (mk_proc_create_in(PERF_DIR, name, 1, perf_show, nmp_minor[i]) < 0)
                    mirkern_printk(LE "Failed to create a proc file %s.\n", 121, name);
            }
        }
    }
    mk_sem_up(g_perf_dir_sem);
}

void mirkern_perf_proc_remove(void) {
    if (!g_perf_dir_sem) return;
    mk_sem_down(g_perf_dir_sem);
    if (g_perf_dir_exists) mk_proc_remove_dir(PERF_DIR);
    g_perf_dir_exists = 0;
    mk_sem_up(g_perf_dir_sem);
}

void mirkern_perf_proc_follow_flags(uint32_t flags) {
    if (flags & PERF_FLAG_NO_PROC)
        mirkern_perf_proc_remove();
    else
        mirkern_perf_proc_create();
}

void mirkern_perf_text_free(void) {
    /* The removal takes the semaphore, so it comes before the free; the pointer is then cleared,
       and later create or remove calls do nothing. */
    mirkern_perf_proc_remove();
    if (g_perf_dir_sem) mk_sem_free(g_perf_dir_sem);
    g_perf_dir_sem = 0;
}

/* One buffer serves all NMPs in turn, emptied before each render. */
void mirkern_perf_printk_all(void) {
    struct nmp_info* nmp;
    struct perf_text t;
    if (perf_text_alloc(&t) < 0) {
        mirkern_printk(LE "Failed to allocate statistics buffer.\n", 145);
        return;
    }
    for (nmp = g_nmp_head; nmp; nmp = nmp->next) {
        char* line;
        if (!nmp->var || !nmp->var->perf_lock) continue;
        if ((nmp->perf_flags & PERF_FLAG_NO_SUMMARY) && g_driver_adj.printkperf != 1) continue;
        t.len = 0;
        t.buf[0] = 0;
        render(&t, nmp);
        mirkern_printk(LI "Perf-------------NMP%d-------------\n", 294, nmp->minor);
        /* add() ends each line with a newline, so the inner search finds one before the
           terminator. The newline is overwritten with 0 to log each line as a message of its own,
           and the loop stops at the terminator after the last line. */
        for (line = t.buf; *line;) {
            char* end = line;
            while (*end != '\n') end++;
            *end = 0;
            mirkern_printk(LI "Perf%s\n", 294, line);
            line = end + 1;
        }
        mirkern_printk(LI "Perf\n", 294);
    }
    mk_kfree(t.buf);
}

/* Sending a recovery range (control call 10): the bits' sectors are locked against new
 * writes, the writes already in flight to the DP are waited for, the range is read in
 * 128-sector parts (8-sector pieces) and sent after a head on the data connection, each
 * part compressed when that makes it shorter; the peer's command 4 then decides. A range
 * is retried once, from its head, after a part that could not be sent, a missing
 * acknowledgement or the peer's receive time-out; a range the peer refused for its closed
 * N/W port is sent again, uncounted, until the port opens. The transfer table matches the
 * acknowledgements to the waiting calls, one entry for each of at most 16 ranges. */
#include "mirkern.h"
#include "mirkern_compress.h"
#include "mirkern_recovery.h"

#define TRANS_TABLE_SIZE 16
#define WRT_WAIT_SLEEPS 3001

struct trans_entry {
    uint32_t id;
    int in_use, done;
    int refused; /* the peer's N/W port was closed when the range reached it */
    int result;
    struct nmp_info* nmp;
};

static struct trans_entry g_trans[TRANS_TABLE_SIZE];
static struct mk_spinlock* g_trans_lock;
static struct mk_waitq* g_trans_wq;
static uint32_t g_trans_counter;

int mirkern_trans_table_init(void) {
    mk_memset(g_trans, 0, sizeof g_trans);
    g_trans_counter = 1;
    if (!(g_trans_lock = mk_spin_alloc()) || !(g_trans_wq = mk_waitq_alloc())) {
        mirkern_printk(LE "Failed to allocate trans_table.\n", 145);
        return -1;
    }
    return 0;
}

void mirkern_trans_table_free(void) {
    mk_spin_free(g_trans_lock);
    mk_waitq_free(g_trans_wq);
    g_trans_lock = 0;
    g_trans_wq = 0;
}

/* The id the next range will get, as the status text shows it. */
uint32_t mirkern_trans_next_id(void) {
    uint32_t next;
    if (g_trans_lock) mk_spin_lock(g_trans_lock);
    next = g_trans_counter & 0x7FFFFFFFu;
    if (!next) next = (g_trans_counter + 1) & 0x7FFFFFFFu;
    if (g_trans_lock) mk_spin_unlock(g_trans_lock);
    return next;
}

static struct trans_entry* find_locked(uint32_t id) {
    int i;
    for (i = 0; i < TRANS_TABLE_SIZE; i++)
        if (g_trans[i].in_use && g_trans[i].id == id) return &g_trans[i];
    return 0;
}

static uint32_t trans_take(struct nmp_info* nmp) {
    uint32_t id = 0;
    int i;
    mk_spin_lock(g_trans_lock);
    for (i = 0; i < TRANS_TABLE_SIZE && !id; i++) {
        if (g_trans[i].in_use) continue;
        id = g_trans_counter++ & 0x7FFFFFFFu;
        if (!id) id = g_trans_counter++ & 0x7FFFFFFFu; /* 0 means none */
        g_trans[i].id = id;
        g_trans[i].in_use = 1;
        g_trans[i].done = 0;
        g_trans[i].refused = 0;
        g_trans[i].result = MIRKERN_RECOVERY_FAILED;
        g_trans[i].nmp = nmp;
    }
    mk_spin_unlock(g_trans_lock);
    return id;
}

static void trans_release(uint32_t id, const char* where) {
    struct trans_entry* e;
    mk_spin_lock(g_trans_lock);
    e = find_locked(id);
    if (e) e->in_use = 0;
    mk_spin_unlock(g_trans_lock);
    if (!e)
        mirkern_printk(LW "request_id(%#lx) of ACK is not found in trans_table. (%s)\n", 178,
                       (unsigned long)id, where);
}

static void trans_set(uint32_t id, int result) {
    struct trans_entry* e;
    mk_spin_lock(g_trans_lock);
    if ((e = find_locked(id)) != 0) {
        e->result = result;
        e->done = 1;
    }
    mk_spin_unlock(g_trans_lock);
    mk_wake_up(g_trans_wq);
}

/* Command 4: the peer's outcome of a range; one no call waits for is ignored. */
int mirkern_recv_build_ack(struct nmp_info* nmp, const struct head_part* h) {
    trans_set(mirkern_head_id(h), (int)h->result);
    return 1;
}

/* The peer's stop-sending for a range: it ends the range's wait at once. */
void mirkern_trans_refused(uint32_t id) {
    struct trans_entry* e;
    mk_spin_lock(g_trans_lock);
    if ((e = find_locked(id)) != 0 && !e->done) {
        e->result = MIRKERN_RECOVERY_FAILED;
        e->done = 1;
        e->refused = 1;
    }
    mk_spin_unlock(g_trans_lock);
    mk_wake_up(g_trans_wq);
}

/* Call 80, and a failed heartbeat: every range of the NMP still waiting ends with 3. */
void mirkern_cancel_waiting_ack(struct nmp_info* nmp) {
    int i;
    mk_spin_lock(g_trans_lock);
    for (i = 0; i < TRANS_TABLE_SIZE; i++) {
        if (!g_trans[i].in_use || g_trans[i].nmp != nmp || g_trans[i].done) continue;
        g_trans[i].result = MIRKERN_RECOVERY_CANCELLED;
        g_trans[i].done = 1;
        g_trans[i].nmp = 0;
    }
    mk_spin_unlock(g_trans_lock);
    mk_wake_up(g_trans_wq);
}

/* Whether the range of `id` was cancelled (call 80, a failed heartbeat) while it still sends:
 * its parts then stop at once instead of waiting for the send time-out of a silent peer. */
static int trans_cancelled(uint32_t id) {
    struct trans_entry* e;
    int cancelled;
    mk_spin_lock(g_trans_lock);
    e = find_locked(id);
    cancelled = e && e->done && e->result == MIRKERN_RECOVERY_CANCELLED && !e->nmp;
    mk_spin_unlock(g_trans_lock);
    return cancelled;
}

/* ---- the sector lock ---- */

static int lock_sectors(struct nmp_info* nmp, uint64_t first, uint64_t last) {
    int i, locked;
    /* The lock is up before the cursors are taken: a write that found the range free had
     * listed itself before it looked, so it lies at or before its list's cursor and is
     * waited for; a write listed after the cursor looks after the lock is up and waits. */
    mk_spin_lock(nmp->var->recovery_lock);
    locked = nmp->recovery_lock_active;
    if (!locked) {
        nmp->recovery_lock_start = first;
        nmp->recovery_lock_end = last;
        nmp->recovery_lock_active = 1;
    }
    mk_spin_unlock(nmp->var->recovery_lock);
    if (locked) {
        mirkern_printk(LW "NMP%d current NMP has been already locked.\n", 206, nmp->minor);
        return -1;
    }
    mk_spin_lock(nmp->var->wrt_lock);
    for (i = 0; i < NMP_LOCAL_WRT_LISTS; i++)
        nmp->local_wrt_queue[i].cursor = nmp->local_wrt_queue[i].tail;
    mk_spin_unlock(nmp->var->wrt_lock);
    return 0;
}

static void unlock_sectors(struct nmp_info* nmp) {
    int was;
    mk_spin_lock(nmp->var->recovery_lock);
    was = nmp->recovery_lock_active;
    nmp->recovery_lock_active = 0;
    mk_spin_unlock(nmp->var->recovery_lock);
    mk_wake_up(nmp->var->recovery_wq);
    if (!was) mirkern_printk(LW "NMP%d current NMP has not been locked.\n", 207, nmp->minor);
}

/* A write listed before the lock whose sectors meet first..last: its first sector, or -1.
 * The lists are keyed by a write's first sector, so one that begins before the range and
 * reaches into it (a journal write across a bit's edge) is in any of them. */
static int64_t write_in_flight(struct nmp_info* nmp, uint64_t first, uint64_t last) {
    int64_t found = -1;
    int i;
    mk_spin_lock(nmp->var->wrt_lock);
    for (i = 0; i < NMP_LOCAL_WRT_LISTS && found < 0; i++) {
        const struct wrt_entry* e;
        for (e = nmp->local_wrt_queue[i].cursor; e; e = e->prev)
            if (e->sector <= last && e->last >= first) {
                found = (int64_t)e->sector;
                break;
            }
    }
    mk_spin_unlock(nmp->var->wrt_lock);
    return found;
}

static void wait_writetodisk(struct nmp_info* nmp, uint64_t first, uint64_t last) {
    uint64_t since = mk_ticks_ms();
    int64_t s;
    int sleeps = 0;
    while ((s = write_in_flight(nmp, first, last)) >= 0) {
        if (++sleeps > WRT_WAIT_SLEEPS) {
            mirkern_printk(LW
                           "NMP%d waited for sync data (sector=%llu) written to disk "
                           "completely, but timeout.\n",
                           208, nmp->minor, (unsigned long long)s);
            break;
        }
        mk_msleep(100, 0);
    }
    mirkern_perf_cnt_wait(nmp, 1, mk_ticks_ms() - since);
}

/* ---- reading a part ---- */

struct part_read {
    struct nmp_info* nmp;
    int completed, expected, error;
};

struct read_piece {
    struct mk_bio bio;
    struct mk_bvec vec;
    struct part_read* r;
};

static void read_piece_end(struct mk_bio* bio, int error) {
    struct read_piece* p = bio->private_data;
    struct part_read* r = p->r;
    struct nmp_info* nmp = r->nmp;
    if (error) {
        mirkern_printk(LE
                       "NMP%d disk I/O error (%d). (bi_flags=%x, bi_sector=%llu, bi_size=%d, "
                       "__mirkern_receive_io_read_end)\n",
                       160, nmp->minor, error, 0u, (unsigned long long)bio->sector, (int)bio->size);
        mk_dump_stack();
    }
    mk_kfree(p);
    mk_spin_lock(nmp->var->recovery_lock);
    if (error) r->error = 1;
    r->completed++;
    mk_spin_unlock(nmp->var->recovery_lock);
    mk_wake_up(nmp->var->recovery_wq);
}

static int part_read_done(void* arg) {
    struct part_read* r = arg;
    int done;
    mk_spin_lock(r->nmp->var->recovery_lock);
    done = r->completed >= r->expected;
    mk_spin_unlock(r->nmp->var->recovery_lock);
    return done;
}

/* Submits the reads of sectors first..last into buf, counted in r. */
static void sec_trans_read_start(struct nmp_info* nmp, uint64_t first, uint64_t last, uint8_t* buf,
                                 struct part_read* r) {
    uint32_t len = (uint32_t)(last - first + 1) * 512, off;
    /* the part's pieces reach the disk as one request or a few, not one each */
    struct mk_plug* plug = mk_plug_start();
    r->nmp = nmp;
    r->completed = r->expected = r->error = 0;
    for (off = 0; off < len; off += MIRKERN_PAGE_SIZE) {
        struct read_piece* p = mk_kmalloc(sizeof *p, MK_GFP_NOIO, MK_MEM_BIO);
        if (!p) {
            mirkern_printk(LE "NMP%d failed to allocate bio_request.\n", 145, nmp->minor);
            r->error = 1;
            break;
        }
        p->r = r;
        p->vec.data = buf + off;
        p->vec.len = len - off < MIRKERN_PAGE_SIZE ? len - off : MIRKERN_PAGE_SIZE;
        p->bio.bdev = nmp->dp_bdev;
        p->bio.sector = first + off / 512;
        p->bio.size = p->vec.len;
        p->bio.minor = nmp->minor;
        p->bio.vcnt = 1;
        p->bio.vec = &p->vec;
        p->bio.end_io = read_piece_end;
        p->bio.private_data = p;
        mk_spin_lock(nmp->var->recovery_lock);
        r->expected++;
        mk_spin_unlock(nmp->var->recovery_lock);
        mk_submit_bio(&p->bio);
    }
    mk_plug_finish(plug);
}

/* Waits for the reads of r; 0, or -1 after a read error (its event is logged when report). */
static int sec_trans_read_wait(struct part_read* r, int report) {
    struct nmp_info* nmp = r->nmp;
    /* the pieces write into the buffer: the wait never ends before every one has */
    while (!part_read_done(r)) {
        if (mk_stop_pending())
            mirkern_printk(LI "NMP%d waiting for recovery data to be read. (%lu/%lu)\n", 209,
                           nmp->minor, (unsigned long)r->completed, (unsigned long)r->expected);
        mk_wait_event(nmp->var->recovery_wq, part_read_done, r, 1000, 0);
    }
    if (r->error && report)
        mirkern_printk(LE "NMP%d failed to read recovery data.\n", 213, nmp->minor);
    return r->error ? -1 : 0;
}

/* ---- one attempt ---- */

enum attempt_end { SENT, SEND_FAILED, HEAD_FAILED, READ_FAILED, CANCELLED };

static uint32_t be32(uint32_t v) {
    return __builtin_bswap32(v);
}

#define SEND_STEP_MS 1000u
#define SEND_CANCELLED (-125) /* -ECANCELED: the range was cancelled while it sent */

/* Bytes of a range on its connection, waited for a second at a time: a cancel of the range
 * ends a send that a silent peer holds at the next step, while the send time-out still
 * counts from the last byte that left, as for every other send on the connection. */
static int send_range_bytes(struct nmp_info* nmp, uint32_t id, const void* buf, uint32_t len) {
    const uint64_t limit = (uint64_t)MK_READ_ONCE(nmp->send_timeout) * 1000u;
    uint64_t moved = mk_ticks_ms();
    uint32_t done = 0;
    int r = 0;
    if (!nmp->data_sock) return -107;
    while (done < len) {
        struct mk_bvec v = {(uint8_t*)buf + done, len - done};
        uint32_t sent = 0;
        r = mk_sock_sendv(nmp->data_sock, &v, 1, SEND_STEP_MS, &sent);
        done += sent;
        if (r >= 0) break;
        if (sent) moved = mk_ticks_ms();
        if (r != MK_ETIMEDOUT) break;
        if (trans_cancelled(id)) {
            r = SEND_CANCELLED;
            break;
        }
        if (limit && mk_ticks_ms() - moved >= limit) break;
    }
    if (r < 0) {
        mirkern_release_data_sock(nmp);
        return r;
    }
    mirkern_perf_cnt_tcp_send(nmp, len);
    return (int)len;
}

/* A part's head inside a recovery range goes on the range's connection or not at all. A
 * peer that refused the range (its N/W port closed) ends that connection after the range
 * head; reconnecting here would hand the rest of the range to a new connection that reads
 * the part's head as a command and drops it, and the sender would then wait the whole ACK
 * time-out for an answer that cannot come, instead of trying the range again at once. */
static int send_range_head(struct nmp_info* nmp, uint32_t id, const struct head_part* h) {
    uint8_t raw[MIRKERN_HEAD_PART_SIZE];
    if (nmp->data_sock && mk_sock_peer_closed(nmp->data_sock)) mirkern_release_data_sock(nmp);
    mirkern_head_encode(h, raw);
    return send_range_bytes(nmp, id, raw, sizeof raw);
}

/* One part, compressed when that makes it shorter: the bytes sent, or a send error. */
static int send_part(struct nmp_info* nmp, uint32_t id, struct head_part* h, uint8_t* data,
                     uint8_t* zbuf) {
    struct compress_result res[MIRKERN_COMPRESS_MAX_CHUNKS];
    uint32_t total = 0;
    int all = 0, r, k, n = nmp->compress_chunks;
    if ((nmp->compress_flag & 2) && zbuf &&
        mirkern_compress(data, h->data_size, zbuf, h->data_size, &total, &all, res, n) == 0 &&
        all && total + 4u * (uint32_t)n < h->data_size) {
        h->cmd = MK_CMD_RECOVERY_SUB_Z;
        h->vec_cnt = (uint16_t)n;
        if ((r = send_range_head(nmp, id, h)) < 0) return r;
        for (k = 0; k < n; k++) {
            uint32_t len = be32(res[k].out_len);
            if ((r = send_range_bytes(nmp, id, &len, 4)) < 0) return r;
            if ((r = send_range_bytes(nmp, id, res[k].data, res[k].out_len)) < 0) return r;
        }
        return (int)(MIRKERN_HEAD_PART_SIZE + total + 4u * (uint32_t)n);
    }
    if ((r = send_range_head(nmp, id, h)) < 0) return r;
    r = send_range_bytes(nmp, id, data, h->data_size);
    return r < 0 ? r : (int)(MIRKERN_HEAD_PART_SIZE + h->data_size);
}

struct range {
    uint64_t first, last, parts, dev_last;
};

static void part_sectors(const struct range* rg, uint64_t i, uint64_t* s, uint64_t* e) {
    *s = rg->first + i * MIRKERN_RECOVERY_PART_SECTORS;
    *e = *s + MIRKERN_RECOVERY_PART_SECTORS - 1;
    if (*e > rg->last) *e = rg->last;
}

/* Part i into buf. */
static void start_part_read(struct nmp_info* nmp, const struct range* rg, uint64_t i, uint8_t* buf,
                            struct part_read* r) {
    uint64_t s, e;
    part_sectors(rg, i, &s, &e);
    mk_memset(buf, 0, MIRKERN_RECOVERY_PART_BYTES);
    sec_trans_read_start(nmp, s, e, buf, r);
}

#define QUEUED_WAIT_STEP_MS 100u
#define QUEUED_WAIT_SLACK_MS 5000u

/* Whether the N/W port is closed, said in the log: a recovery sends nothing then. */
static int port_closed_for_recovery(struct nmp_info* nmp) {
    int com;
    mk_spin_lock(nmp->var->state_lock);
    com = nmp->com_port_open;
    mk_spin_unlock(nmp->var->state_lock);
    if (!com)
        mirkern_printk(LI
                       "NMP%d failed to send recovery data, because N/W port has been "
                       "closed.\n",
                       156, nmp->minor);
    return !com;
}

/* Waits, without the send semaphore, until the writes of the range that were in flight
 * when it was locked are on the disk and sent. A synchronous write that passed its range
 * check just before the lock takes the semaphore only after that check: a range holding
 * it meanwhile would wait for a write that waits for the range. An asynchronous write
 * still queued (the N/W port closed and opened again since it was queued) has to leave
 * before the range, or it would land on the peer after the newer data of the range, whose
 * bits are then cleared. No write enters the locked range, so nothing of it is queued
 * once this returns. PG_DRV_OK, or the result word the range ends with. */
static int wait_earlier_writes_of(struct nmp_info* nmp, const struct range* rg) {
    /* the ACK1 timer gives a queued write up within its time-out, and it is never sent then */
    const uint64_t limit = (uint64_t)MK_READ_ONCE(nmp->ack_timeout) * 1000u + QUEUED_WAIT_SLACK_MS;
    const uint64_t since = mk_ticks_ms();
    uint64_t i, s, e;
    int64_t queued;
    for (i = 0; i < rg->parts; i++) {
        part_sectors(rg, i, &s, &e);
        wait_writetodisk(nmp, s, e);
    }
    while ((queued = mirkern_queued_write_into(nmp, rg->first, rg->last)) >= 0) {
        if (port_closed_for_recovery(nmp)) return PG_DRV_RECOVERY_CLOSED;
        if (mk_ticks_ms() - since >= limit) {
            mirkern_printk(LW
                           "NMP%d waited for sync data (sector=%llu) written to disk "
                           "completely, but timeout.\n",
                           208, nmp->minor, (unsigned long long)queued);
            return PG_DRV_FAILED;
        }
        mk_msleep(QUEUED_WAIT_STEP_MS, 0);
    }
    return PG_DRV_OK;
}

/* A part that could not be sent leaves its sectors in `failed`. */
static int attempt_send(struct nmp_info* nmp, const struct range* rg, uint32_t id, int* err,
                        uint64_t failed[2]) {
    struct head_part h;
    struct part_read reads[2];
    struct part_read* ahead = 0;
    uint8_t *zbuf = 0, *bufs[2] = {nmp->recover_buff, 0};
    uint64_t i;
    int r, nbuf = 1, end = SENT;
    mk_memset(&h, 0, sizeof h);
    h.magic = MIRKERN_MAGIC;
    h.cmd = MK_CMD_RECOVERY;
    h.start_sector = rg->first;
    h.end_sector = rg->last;
    h.request_id = id;
    h.data_size = (uint32_t)rg->parts;
    if ((r = mirkern_send_head_part(nmp, &h)) < 0) {
        *err = r;
        return HEAD_FAILED;
    }
    if (nmp->compress_flag & 2) {
        zbuf = mk_kmalloc(MIRKERN_RECOVERY_PART_BYTES, MK_GFP_NOIO, MK_MEM_MISC);
        if (!zbuf)
            mirkern_printk(LE
                           "NMP%d failed to allocate buffer to compress data. Uncompressed "
                           "data will be sent instead.\n",
                           145, nmp->minor);
    }
    /* A second buffer lets the next part be read while this one is sent, so that disk and
     * link do not take turns; without it the parts are read one after the other. */
    if (rg->parts > 1 &&
        (bufs[1] = mk_kmalloc(MIRKERN_RECOVERY_PART_BYTES, MK_GFP_NOIO, MK_MEM_MISC)) != 0)
        nbuf = 2;
    for (i = 0; i < rg->parts; i++) {
        uint8_t* buf = bufs[i % (uint64_t)nbuf];
        struct part_read* cur = &reads[i % (uint64_t)nbuf];
        uint64_t s, e;
        if (!ahead) start_part_read(nmp, rg, i, buf, cur);
        ahead = 0;
        if (sec_trans_read_wait(cur, 1) < 0) {
            end = READ_FAILED;
            break;
        }
        part_sectors(rg, i, &s, &e);
        mirkern_perf_cnt_recovery_io(nmp, 0, (e - s + 1) * 512);
        if (nbuf == 2 && i + 1 < rg->parts) {
            ahead = &reads[(i + 1) % 2];
            start_part_read(nmp, rg, i + 1, bufs[(i + 1) % 2], ahead);
        }
        mk_memset(&h, 0, sizeof h);
        h.magic = MIRKERN_MAGIC;
        h.cmd = MK_CMD_RECOVERY_SUB;
        h.start_sector = s;
        h.end_sector = e;
        h.request_id = id;
        h.data_size = (uint32_t)(e - s + 1) * 512;
        mirkern_qos_sleep_nmp(nmp);
        if (trans_cancelled(id)) {
            end = CANCELLED;
            break;
        }
        if ((r = send_part(nmp, id, &h, buf, zbuf)) < 0) {
            *err = r;
            if (r == SEND_CANCELLED) {
                end = CANCELLED;
                break;
            }
            failed[0] = s;
            failed[1] = e;
            end = SEND_FAILED;
            break;
        }
        mirkern_qos_count_nmp(nmp, (uint32_t)r);
        mirkern_perf_cnt_recovery_data(nmp, (uint64_t)r - MIRKERN_HEAD_PART_SIZE, h.data_size);
    }
    /* a read still going on writes into its buffer */
    if (ahead) sec_trans_read_wait(ahead, 0);
    mk_kfree(bufs[1]);
    mk_kfree(zbuf);
    return end;
}

struct ack_wait {
    uint32_t id;
};

static int ack_done(void* arg) {
    struct trans_entry* e;
    int done;
    mk_spin_lock(g_trans_lock);
    e = find_locked(((struct ack_wait*)arg)->id);
    done = !e || e->done;
    mk_spin_unlock(g_trans_lock);
    return done;
}

/* The entry's result once done; -1 when no acknowledgement came in time. */
static int wait_ack(struct nmp_info* nmp, uint32_t id, struct nmp_info** entry_nmp) {
    struct ack_wait w = {id};
    struct trans_entry* e;
    int sleeps, result = -1;
    for (sleeps = 0; sleeps < nmp->ack_timeout * 10 && !ack_done(&w); sleeps++) {
        if (mk_stop_pending()) {
            trans_set(id, MIRKERN_RECOVERY_SIGNAL);
            break;
        }
        mk_wait_event(g_trans_wq, ack_done, &w, 100, 0);
    }
    mk_spin_lock(g_trans_lock);
    if ((e = find_locked(id)) != 0 && e->done) {
        result = e->result;
        *entry_nmp = e->nmp;
    }
    mk_spin_unlock(g_trans_lock);
    return result;
}

#define REFUSAL_NOTICE_MS 1000u
#define REFUSED_RETRY_MS 500u

/* Whether the peer refused the range of `id` for its closed N/W port. Its stop-sending
 * comes on the peer's own connection, so a send that failed on the ended connection may
 * come first: it is given a moment. */
static int range_refused(uint32_t id, int wait) {
    struct ack_wait w = {id};
    struct trans_entry* e;
    int refused;
    if (wait) mk_wait_event(g_trans_wq, ack_done, &w, REFUSAL_NOTICE_MS, 0);
    mk_spin_lock(g_trans_lock);
    e = find_locked(id);
    refused = e && e->refused;
    mk_spin_unlock(g_trans_lock);
    return refused;
}

static void stamp_mirror_break(struct nmp_info* nmp) {
    mirkern_write_cptime(nmp, 0, CPTIME_MIRRORBREAK);
}

static void drop_data_sock(struct nmp_info* nmp) {
    mk_sem_down(nmp->var->send_sem);
    mirkern_release_data_sock(nmp);
    mk_sem_up(nmp->var->send_sem);
}

/* A heartbeat error or a cancel ended the recovery: the mirror is broken from here on. */
static int recovery_cancelled(struct nmp_info* nmp) {
    mirkern_printk(LI
                   "NMP%d failed to recover because of HB error detected or recovery "
                   "cancelled.\n",
                   215, nmp->minor);
    stamp_mirror_break(nmp);
    return PG_DRV_RECOVERY_NO_ACK;
}

/* A range the peer refused for its closed N/W port: the call goes on with it, no try of
 * it counted, while the peer's port may still open. */
#define TRANSFER_REFUSED (-1)

/* The pause before a refused range goes again, with its sectors unlocked: the writes into
 * them go on meanwhile, whatever they meet at the peer. The peer's port opens once its own
 * side has found this one again; the ACK time-out from the first refusal bounds the wait.
 * A cancel ends the pause. PG_DRV_OK to go again, or the call's result word. */
static int after_refusal(struct nmp_info* nmp, uint64_t* since) {
    const uint64_t limit = (uint64_t)MK_READ_ONCE(nmp->ack_timeout) * 1000u;
    uint32_t id;
    int cancelled = 0;
    if (!*since) *since = mk_ticks_ms();
    if (mk_ticks_ms() - *since >= limit) {
        mirkern_printk(LW "NMP%d failed to write recovery data at remote server.\n", 214,
                       nmp->minor);
        stamp_mirror_break(nmp);
        return PG_DRV_RECOVERY_PEER;
    }
    if ((id = trans_take(nmp)) != 0) {
        struct ack_wait w = {id};
        mk_wait_event(g_trans_wq, ack_done, &w, REFUSED_RETRY_MS, 0);
        cancelled = trans_cancelled(id);
        trans_release(id, "mirkern_block_trans");
    } else {
        mk_msleep(REFUSED_RETRY_MS, 0);
    }
    if (cancelled) return recovery_cancelled(nmp);
    if (port_closed_for_recovery(nmp)) return PG_DRV_RECOVERY_CLOSED;
    return PG_DRV_OK;
}

/* Attempts of one locked range; the call's result word, or TRANSFER_REFUSED. */
static int transfer(struct nmp_info* nmp, const struct range* rg, int startbit, int endbit) {
    int retry;
    for (retry = 0; retry < 2; retry++) {
        struct nmp_info* entry_nmp = nmp;
        uint32_t id;
        uint64_t sent_ms, failed[2] = {0, 0};
        int err = 0, end, result;
        if (mk_stop_pending()) {
            mirkern_printk(LI "NMP%d failed to recover because of shutdown or rmmod.\n", 215,
                           nmp->minor);
            return PG_DRV_FAILED;
        }
        if ((result = wait_earlier_writes_of(nmp, rg)) != PG_DRV_OK) return result;
        if (!(id = trans_take(nmp))) {
            mirkern_printk(LW "NMP%d no trans_table available, recovery failed.\n", 204,
                           nmp->minor);
            return PG_DRV_FAILED;
        }
        mk_sem_down(nmp->var->send_sem);
        end = attempt_send(nmp, rg, id, &err, failed);
        if (end != SENT) mirkern_release_data_sock(nmp);
        mk_sem_up(nmp->var->send_sem);
        if (end == HEAD_FAILED) {
            mirkern_printk(LW
                           "NMP%d failed to send recovery head part (err=%d%s), start(%llu) "
                           "end(%llu) loopnum(%d), recovery failed.\n",
                           212, nmp->minor, err, mirkern_err(err), (unsigned long long)rg->first,
                           (unsigned long long)rg->last, retry);
            stamp_mirror_break(nmp);
            trans_release(id, "mirkern_block_trans");
            return PG_DRV_RECOVERY_SEND;
        }
        if (end == READ_FAILED) {
            trans_release(id, "mirkern_block_trans");
            return PG_DRV_RECOVERY_READ;
        }
        if (end == CANCELLED) {
            trans_release(id, "mirkern_block_trans");
            return recovery_cancelled(nmp);
        }
        if (end == SEND_FAILED) {
            if (range_refused(id, 1)) {
                trans_release(id, "mirkern_block_trans");
                return TRANSFER_REFUSED;
            }
            trans_release(id, "mirkern_block_trans");
            if (!retry)
                mirkern_printk(LI
                               "NMP%d failed to send recovery data part (err=%d%s), "
                               "start(%llu) end(%llu), retrying again.\n",
                               211, nmp->minor, err, mirkern_err(err),
                               (unsigned long long)failed[0], (unsigned long long)failed[1]);
            else
                mirkern_printk(LW
                               "NMP%d failed to send recovery data part again (err=%d%s), "
                               "start(%llu) end(%llu), recovery failed.\n",
                               212, nmp->minor, err, mirkern_err(err),
                               (unsigned long long)failed[0], (unsigned long long)failed[1]);
            if (retry) {
                stamp_mirror_break(nmp);
                return PG_DRV_RECOVERY_SEND;
            }
            continue;
        }
        sent_ms = mk_ticks_ms();
        result = wait_ack(nmp, id, &entry_nmp);
        if (result >= 0) mirkern_perf_cnt_ack_time(nmp, sent_ms);
        if (range_refused(id, 0)) {
            trans_release(id, "mirkern_block_trans");
            drop_data_sock(nmp);
            return TRANSFER_REFUSED;
        }
        trans_release(id, "mirkern_block_trans");
        if (result == MIRKERN_RECOVERY_OK) {
            if (mirkern_bitmap_clear1((uint64_t)startbit, (uint64_t)endbit, nmp, 0) < 0) {
                mirkern_printk(LW
                               "NMP%d failed to clear the bitmap. bit(start,end)=(%d,%d) "
                               "(mirkern_block_trans)\n",
                               162, nmp->minor, startbit, endbit);
                return PG_DRV_FAILED;
            }
            return PG_DRV_OK;
        }
        drop_data_sock(nmp);
        if (result < 0) {
            if (!retry) {
                mirkern_printk(LI "NMP%d ACK timeout, start(%llu) end(%llu), retrying again.\n",
                               216, nmp->minor, (unsigned long long)rg->first,
                               (unsigned long long)rg->last);
                continue;
            }
            mirkern_printk(LW "NMP%d ACK timeout, start(%llu) end(%llu), recovery failed.\n", 217,
                           nmp->minor, (unsigned long long)rg->first, (unsigned long long)rg->last);
            stamp_mirror_break(nmp);
            return PG_DRV_RECOVERY_NO_ACK;
        }
        switch (result) {
            case MIRKERN_RECOVERY_FAILED:
                mirkern_printk(LW "NMP%d failed to write recovery data at remote server.\n", 214,
                               nmp->minor);
                stamp_mirror_break(nmp);
                return PG_DRV_RECOVERY_PEER;
            case MIRKERN_RECOVERY_SIGNAL:
                mirkern_printk(LI "NMP%d failed to recover because of shutdown or rmmod.\n", 215,
                               nmp->minor);
                stamp_mirror_break(nmp);
                return PG_DRV_RECOVERY_NO_ACK;
            case MIRKERN_RECOVERY_RECV_TIMEOUT:
                if (!retry) {
                    mirkern_printk(LI
                                   "NMP%d failed to receive recovery data at remote server, "
                                   "retrying again.\n",
                                   233, nmp->minor);
                    continue;
                }
                mirkern_printk(LW
                               "NMP%d failed to receive recovery data at remote server, "
                               "recovery failed.\n",
                               234, nmp->minor);
                stamp_mirror_break(nmp);
                return PG_DRV_RECOVERY_PEER;
            default:
                if (result == MIRKERN_RECOVERY_CANCELLED && !entry_nmp)
                    return recovery_cancelled(nmp);
                mirkern_printk(LW "NMP%d failed to write recovery data.\n", 214, nmp->minor);
                return PG_DRV_RECOVERY_PEER;
        }
    }
    return PG_DRV_FAILED; /* not reached: the second attempt always ends the call */
}

static int check_and_transfer(int minor, PG_BLOCK_OPERATE* r) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(minor);
    struct range rg;
    int64_t total;
    uint64_t refused_since = 0;
    int com, endbit = r->endbit;
    uint64_t b;
    if (r->startbit < 0 || r->endbit < r->startbit) {
        mirkern_printk(LE "NMP%d startbit (%d) or endbit (%d) is invalid. (mirkern_block_trans)\n",
                       182, minor, r->startbit, r->endbit);
        return PG_DRV_INVALID;
    }
    if (!nmp) {
        mirkern_printk(LW "NMP%d device does not exist. (%s)\n", 141, minor, "mirkern_block_trans");
        return PG_DRV_NO_NMP;
    }
    if (port_closed_for_recovery(nmp)) return PG_DRV_RECOVERY_CLOSED;
    if (nmp->bmp_blksize < 1) {
        mirkern_printk(LW "NMP%d bmp_size_in_sec (%d) is invalid.\n", 200, nmp->minor,
                       nmp->bmp_blksize);
        return PG_DRV_INVALID;
    }
    /* bits past the bitmap lie in other areas of the CP */
    total = mirkern_total_bits(nmp);
    if (total <= 0 || r->startbit >= total || !nmp->recover_buff || my_disk[minor] == 0)
        return PG_DRV_INVALID;
    if (endbit >= total) endbit = (int)(total - 1);
    b = (uint64_t)nmp->bmp_blksize;
    rg.dev_last = my_disk[minor] - 1;
    rg.first = (uint64_t)r->startbit * b;
    rg.last = ((uint64_t)endbit + 1) * b - 1;
    if (rg.last > rg.dev_last) rg.last = rg.dev_last;
    if (rg.first > rg.last) return PG_DRV_INVALID;
    rg.parts = (rg.last - rg.first) / MIRKERN_RECOVERY_PART_SECTORS + 1;
    for (;;) {
        if (lock_sectors(nmp, rg.first, rg.last) < 0) {
            mirkern_printk(LW "NMP%d failed to lock disk I/O, recovery failed.\n", 205, nmp->minor);
            return PG_DRV_FAILED;
        }
        com = transfer(nmp, &rg, r->startbit, endbit);
        unlock_sectors(nmp);
        if (com != TRANSFER_REFUSED) return com;
        if ((com = after_refusal(nmp, &refused_since)) != PG_DRV_OK) return com;
    }
}

int mirkern_block_trans(int minor, PG_BLOCK_OPERATE* r) {
    r->error = check_and_transfer(minor, r);
    return 0;
}

/* The sending side of a mirrored write: the head, its vectors and data on the data
 * connection, and what the peer answers: ACK1 or stop-sending. */
#include "mirkern.h"
#include "mirkern_compress.h"

/* A write travels as pieces of at most a page, as a receiver takes them. */
static uint32_t piece_count(const struct mk_bio* clone) {
    uint32_t i, n = 0;
    for (i = 0; i < clone->vcnt; i++)
        n += (clone->vec[i].len + MIRKERN_PAGE_SIZE - 1) / MIRKERN_PAGE_SIZE;
    return n;
}

/* Which part of a write failed to leave, for its log line. */
enum write_part { PART_HEAD, PART_VECTORS, PART_DATA };

/* One piece of a command 16 write: its length and its LZSS encoding when that is shorter,
 * else its own length and the data unchanged. */
static int send_compressed_piece(struct nmp_info* nmp, const uint8_t* data, uint32_t len,
                                 uint32_t* sent) {
    uint8_t* out = mk_kmalloc(len, MK_GFP_NOIO, MK_MEM_MISC);
    const uint8_t* bytes = data;
    struct compress_result res;
    uint32_t total = 0, n = len, word;
    int all = 0, r;
    if (!out) {
        mirkern_printk(LE "NMP%d failed to allocate compress buffer, length=%lu.\n", 145,
                       nmp->minor, (unsigned long)len);
        return -MK_ENOMEM;
    }
    if (mirkern_compress(data, len, out, len, &total, &all, &res, 1) == 0 && all && total < len) {
        bytes = out;
        n = total;
    }
    word = __builtin_bswap32(n);
    r = mirkern_send_data_part(nmp, &word, 4);
    if (r > 0) r = mirkern_send_data_part(nmp, bytes, n);
    mk_kfree(out);
    if (r > 0) {
        mirkern_perf_cnt_sync_data(nmp, 4u + n, len);
        *sent += 4u + n;
    }
    return r;
}

/* The n piece sizes (big-endian) and then n offsets into words[0..2n): every piece starts
 * its page, so the offsets are 0. */
static void encode_vectors(const struct mk_bio* clone, uint32_t n, uint32_t* words) {
    uint32_t i, k = 0, off;
    for (i = 0; i < clone->vcnt; i++)
        for (off = 0; off < clone->vec[i].len; off += MIRKERN_PAGE_SIZE) {
            uint32_t len = clone->vec[i].len - off;
            uint8_t* b = (uint8_t*)&words[k++];
            if (len > MIRKERN_PAGE_SIZE) len = MIRKERN_PAGE_SIZE;
            b[0] = (uint8_t)(len >> 24);
            b[1] = (uint8_t)(len >> 16);
            b[2] = (uint8_t)(len >> 8);
            b[3] = (uint8_t)len;
        }
    /* the offsets: every piece starts its page */
    mk_memset(words + n, 0, 4u * n);
}

/* The vectors, then each piece compressed (command 16). */
static int send_compressed_pieces(struct nmp_info* nmp, const struct mk_bio* clone, uint32_t n,
                                  uint32_t* sent, enum write_part* failed) {
    uint32_t* words = mk_kmalloc(8u * n, MK_GFP_NOIO, MK_MEM_MISC);
    uint32_t i, off;
    int r;
    *failed = PART_VECTORS;
    if (!words) return -MK_ENOMEM;
    encode_vectors(clone, n, words);
    r = mirkern_send_data_part(nmp, words, 8u * n);
    mk_kfree(words);
    if (r > 0) {
        *failed = PART_DATA;
        *sent += 8u * n;
    }
    for (i = 0; i < clone->vcnt && r > 0; i++)
        for (off = 0; off < clone->vec[i].len && r > 0; off += MIRKERN_PAGE_SIZE) {
            uint32_t len = clone->vec[i].len - off;
            if (len > MIRKERN_PAGE_SIZE) len = MIRKERN_PAGE_SIZE;
            r = send_compressed_piece(nmp, (uint8_t*)clone->vec[i].data + off, len, sent);
        }
    return r;
}

/* An uncompressed write leaves in one send: its head, the vectors and every piece's data,
 * one buffer for each of the clone's, which hold the pieces one behind the other. Sending
 * them a call each let a 1 MiB write's last piece wait for every earlier one to be handed
 * over; the bytes on the wire are the same. */
static int send_write_whole(struct nmp_info* nmp, const struct io_request* req, uint32_t n,
                            const struct head_part* h, uint32_t* sent, enum write_part* failed) {
    const struct mk_bio* clone = req->clone;
    const uint32_t cnt = 2 + clone->vcnt;
    uint32_t* words = mk_kmalloc(8u * n + sizeof(struct mk_bvec) * cnt, MK_GFP_NOIO, MK_MEM_MISC);
    struct mk_bvec* v = (struct mk_bvec*)(words + 2u * n);
    uint32_t i, left;
    int r;
    *failed = PART_HEAD;
    if (!words) return -MK_ENOMEM;
    encode_vectors(clone, n, words);
    v[1].data = words;
    v[1].len = 8u * n;
    for (i = 0; i < clone->vcnt; i++) v[2 + i] = clone->vec[i];
    r = mirkern_send_head_data(nmp, h, v, cnt, sent);
    mk_kfree(words);
    if (r > 0) {
        mirkern_perf_cnt_sync_data(nmp, clone->size, clone->size);
        return r;
    }
    /* the part that did not leave, for the log, and the bytes of those that did */
    left = *sent;
    if (left >= MIRKERN_HEAD_PART_SIZE) {
        *failed = PART_VECTORS;
        left -= MIRKERN_HEAD_PART_SIZE;
        *sent = MIRKERN_HEAD_PART_SIZE;
        if (left >= 8u * n) {
            *failed = PART_DATA;
            *sent += 8u * n;
        }
    } else {
        *sent = 0;
    }
    return r;
}

/* The head of a queued request and its data; the caller holds the send semaphore. Only
 * asynchronous writes are ever compressed (command 16). */
static int send_write(struct nmp_info* nmp, struct io_request* req, int compress, uint32_t* sent,
                      enum write_part* failed) {
    const struct mk_bio* clone = req->clone;
    const uint32_t n = piece_count(clone);
    struct head_part h;
    int r;
    mirkern_head_sync(&h, req->sector, req->nsect, req->request_id, clone->size, (uint16_t)n, 0);
    if (!compress) return send_write_whole(nmp, req, n, &h, sent, failed);
    h.cmd = MK_CMD_SYNC_Z;
    *failed = PART_HEAD;
    *sent = 0;
    r = mirkern_send_head_part(nmp, &h);
    if (r > 0) {
        *sent = MIRKERN_HEAD_PART_SIZE;
        r = send_compressed_pieces(nmp, clone, n, sent, failed);
    }
    return r;
}

static int com_port_open(struct nmp_info* nmp) {
    int open;
    mk_spin_lock(nmp->var->state_lock);
    open = nmp->com_port_open;
    mk_spin_unlock(nmp->var->state_lock);
    return open;
}

/* Sends the request in the writer's context. The send semaphore is taken before the request
 * is queued: its ACK1 wait must not run while it waits for the socket behind another
 * writer, and a port closed meanwhile leaves it unqueued. > 0: sent, or already answered;
 * otherwise the request is off the queue again and the caller breaks the mirror. */
int mirkern_send_sync(struct nmp_info* nmp, struct io_request* req) {
    static const char* const parts[] = {"head", "vec_size", "data"};
    const uint32_t n = piece_count(req->clone);
    enum write_part failed;
    uint32_t id, sent;
    int r;
    if (n == 0 || n > MIRKERN_MAX_VEC) return -MK_EINVAL;
    mk_sem_down(nmp->var->send_sem);
    if (!com_port_open(nmp)) {
        mirkern_printk(LI
                       "NMP%d failed to send sync data (secnr=%llu), because N/W port has "
                       "been closed.\n",
                       156, nmp->minor, (unsigned long long)req->sector);
        mk_sem_up(nmp->var->send_sem);
        return -1;
    }
    /* Held while its data goes out: a request given up meanwhile (its ACK1 time-out, a
     * break by another writer) writes its DP copy and may end before the last page left. */
    mk_spin_lock(req->lock);
    req->held++;
    mk_spin_unlock(req->lock);
    id = mirkern_add_req_queue(nmp, req);
    r = send_write(nmp, req, 0, &sent, &failed);
    if (r > 0) {
        mk_sem_up(nmp->var->send_sem);
        mirkern_req_release(req);
        return r;
    }
    mirkern_printk(LW "NMP%d failed to send sync %s part (secnr=%llu) (err=%d%s).\n", 212,
                   nmp->minor, parts[failed], (unsigned long long)req->sector, r, mirkern_err(r));
    mk_sem_up(nmp->var->send_sem);
    if (mirkern_del_req_queue(nmp, id)) {
        mirkern_req_release(req); /* off the queue, not ended: the caller breaks the mirror */
        return r;
    }
    mirkern_printk(LW
                   "NMP%d failed to send, but its ID was not found in request_queue. "
                   "(mirkern_send_data)\n",
                   173, nmp->minor);
    mirkern_req_release(req);
    return 1;
}

/* ---- writes whose answer may be lost with a connection ----
 * A write waits for its ACK1 on the peer's connection to this side. When that connection
 * ends, or a silence of the link ends, an ACK1 may be lost (the peer sent it into a
 * connection it dropped) or the write may never have left this side's socket: after a
 * silence of tens of seconds the kernel's backed-off retransmission sends it again only as
 * late as the silence was long. Left alone, such a write waits for its ACK1 time-out with
 * the link long back. It is sent again instead, with the writes after it, in their order
 * and with their ids, ahead of any later send: the peer writes a block's writes in the order
 * received, so a copy it already had is only written once more, and its answer ends the
 * write; a second answer finds nothing to end. One that a later write of its sectors has
 * overtaken stays (mark_overtaken). */

/* Under the queue lock: a request that left whole and still waits for its ACK1, and may
 * go again. */
static int waits_for_ack1(const struct nmp_info* nmp, struct io_request* req) {
    int waiting;
    if (nmp->sync_mode == 0 && req->send_state != SEND_SENT) return 0;
    if (req->overtaken) return 0;
    mk_spin_lock(req->lock);
    waiting = req->dcq != 0;
    mk_spin_unlock(req->lock);
    return waiting;
}

static int any_unanswered(struct nmp_info* nmp) {
    struct io_request* req;
    int found = 0;
    mk_spin_lock(nmp->var->reqq_lock);
    for (req = nmp->req_head; req && !found; req = req->next) found = waits_for_ack1(nmp, req);
    mk_spin_unlock(nmp->var->reqq_lock);
    return found;
}

/* The oldest request still waiting for ACK1 that this round has not sent, held for sending. */
static struct io_request* next_unanswered(struct nmp_info* nmp, uint32_t round) {
    struct io_request* req;
    mk_spin_lock(nmp->var->reqq_lock);
    for (req = nmp->req_head; req; req = req->next) {
        if (req->resent_round == round || !waits_for_ack1(nmp, req)) continue;
        req->resent_round = round;
        mk_spin_lock(req->lock);
        req->held++;
        mk_spin_unlock(req->lock);
        break;
    }
    mk_spin_unlock(nmp->var->reqq_lock);
    return req;
}

static int any_mdc_silent(struct nmp_info* nmp) {
    struct mdc* m;
    int silent = 0;
    mk_spin_lock(nmp->var->mdc_lock);
    for (m = nmp->mdc_list; m && !silent; m = m->next) silent = m->silent;
    mk_spin_unlock(nmp->var->mdc_lock);
    return silent;
}

int mirkern_writes_wait_for_link(struct nmp_info* nmp) {
    return nmp->var && any_mdc_silent(nmp) && any_unanswered(nmp);
}

void mirkern_resend_unanswered(struct nmp_info* nmp, int reconnect) {
    static const char* const parts[] = {"head", "vec_size", "data"};
    struct io_request* req;
    enum write_part failed = PART_HEAD;
    uint32_t round, sent;
    int n = 0, r = 1;
    if (reconnect) {
        /* The old connections are reset, not closed, so that the peer's readers end and
         * take the new ones, and nothing left in them is sent after the new ones' data.
         * The reset waits for the next connection to be made, which shows that the link
         * carries this side's packets: one sent before may be lost, leaving the peer
         * reading the old connection for good. */
        mk_sem_down(nmp->var->ack2_sem);
        mirkern_park_sock(&nmp->stale_ack2_sock, &nmp->ack2_sock);
        mk_sem_up(nmp->var->ack2_sem);
    }
    mk_sem_down(nmp->var->send_sem);
    if (reconnect) mirkern_park_sock(&nmp->stale_data_sock, &nmp->data_sock);
    if (!com_port_open(nmp)) {
        mk_sem_up(nmp->var->send_sem);
        return;
    }
    round = ++nmp->resend_round;
    while (r > 0 && (req = next_unanswered(nmp, round)) != 0) {
        r = send_write(nmp, req, nmp->sync_mode == 0 && (nmp->compress_flag & 1), &sent, &failed);
        if (r > 0)
            n++;
        else
            mirkern_printk(LW "NMP%d failed to send %s part again (secnr=%llu) (err=%d%s).\n", 212,
                           nmp->minor, parts[failed], (unsigned long long)req->sector, r,
                           mirkern_err(r));
        mirkern_req_release(req);
    }
    mk_sem_up(nmp->var->send_sem);
    if (n)
        mirkern_printk(LI "NMP%d %d writes without ACK1 sent again%s.\n", 163, nmp->minor, n,
                       reconnect ? " over a new connection" : "");
    if (n && reconnect) mirkern_end_served_data(nmp);
}

void mirkern_resend_wanted(struct nmp_info* nmp, int reconnect) {
    __atomic_fetch_or(&nmp->resend_kick, reconnect ? 3 : 1, __ATOMIC_ACQ_REL);
    mirkern_hb_kick(nmp);
}

void mirkern_resend_if_wanted(struct nmp_info* nmp) {
    const int kick = __atomic_exchange_n(&nmp->resend_kick, 0, __ATOMIC_ACQ_REL);
    if (kick) mirkern_resend_unanswered(nmp, kick & 2);
}

/* The peer's connection to this side ended, so the ACK1s it carried may be lost; or the
 * N/W port opened again after a send failed behind it, the writes then left unsent. */
void mirkern_resend_unanswered_soon(struct nmp_info* nmp) {
    if (any_unanswered(nmp)) mirkern_resend_wanted(nmp, 0);
}

/* ---- asynchronous mode ---- */

/* Queues the request for the send thread; it is sent from the request's own copy of the
 * data, so the writer is free once its local write ends. 1 queued, -1 refused. */
int mirkern_send_data2(struct nmp_info* nmp, struct io_request* req) {
    const uint32_t n = piece_count(req->clone);
    if (!com_port_open(nmp)) {
        mirkern_printk(LI
                       "NMP%d failed to send async data (secnr=%llu), because N/W port has "
                       "been closed.\n",
                       156, nmp->minor, (unsigned long long)req->sector);
        return -1;
    }
    if (n == 0 || n > MIRKERN_MAX_VEC) return -1;
    req->send_state = SEND_QUEUED;
    mirkern_add_req_queue(nmp, req);
    __atomic_store_n(&nmp->send_kick, 1, __ATOMIC_RELEASE);
    mk_wake_up(nmp->var->send_wq);
    return 1;
}

/* The first sector of an asynchronous write meeting first..last that still waits in the
 * queue for the send thread, or -1; the thread is woken to send it. One whose ACK1 wait
 * was given up is never sent and does not count. */
int64_t mirkern_queued_write_into(struct nmp_info* nmp, uint64_t first, uint64_t last) {
    struct io_request* req;
    int64_t found = -1;
    mk_spin_lock(nmp->var->reqq_lock);
    for (req = nmp->req_head; req && found < 0; req = req->next) {
        const uint64_t end = req->sector + (req->nsect ? req->nsect - 1 : 0);
        int waiting;
        if (req->send_state != SEND_QUEUED || req->sector > last || end < first) continue;
        mk_spin_lock(req->lock);
        waiting = req->dcq != 0;
        mk_spin_unlock(req->lock);
        if (waiting) found = (int64_t)req->sector;
    }
    mk_spin_unlock(nmp->var->reqq_lock);
    if (found >= 0) {
        __atomic_store_n(&nmp->send_kick, 1, __ATOMIC_RELEASE);
        mk_wake_up(nmp->var->send_wq);
    }
    return found;
}

/* The oldest queued request, held for sending. One whose ACK1 wait was already given up
 * is passed over for good. */
static struct io_request* mirkern_get_data_from_queue(struct nmp_info* nmp) {
    struct io_request* req;
    mk_spin_lock(nmp->var->reqq_lock);
    for (req = nmp->req_head; req; req = req->next) {
        int waiting;
        if (req->send_state != SEND_QUEUED) continue;
        mk_spin_lock(req->lock);
        waiting = req->dcq != 0;
        if (waiting) req->held++;
        mk_spin_unlock(req->lock);
        if (waiting) {
            req->send_state = SEND_SENDING;
            break;
        }
        req->send_state = SEND_SKIPPED;
    }
    mk_spin_unlock(nmp->var->reqq_lock);
    return req;
}

static void set_send_state(struct nmp_info* nmp, struct io_request* req, int state) {
    mk_spin_lock(nmp->var->reqq_lock);
    req->send_state = state;
    mk_spin_unlock(nmp->var->reqq_lock);
}

static int send_queued(struct nmp_info* nmp, struct io_request* req, uint32_t* sent) {
    static const char* const parts[] = {"head", "vec_size", "data"};
    enum write_part failed = PART_HEAD;
    int r;
    if (req->sector > my_disk[nmp->minor]) {
        mirkern_printk(LW "NMP%d requested sector is out of NMP area. (mirkern_send_all_data)\n",
                       165, nmp->minor);
        return -1;
    }
    r = send_write(nmp, req, nmp->compress_flag & 1, sent, &failed);
    if (r <= 0)
        mirkern_printk(LW "NMP%d failed to send async %s part. (sector=%llu) (err=%d%s)\n", 212,
                       nmp->minor, parts[failed], (unsigned long long)req->sector, r,
                       mirkern_err(r));
    return r;
}

/* A request that could not be sent breaks the mirror for itself and every write waiting
 * for ACK1. */
static void send_failed(struct nmp_info* nmp, struct io_request* req) {
    const uint32_t id = req->request_id;
    struct io_request* found = mirkern_del_req_queue(nmp, id);
    if (found) {
        req->not_mirrored = 1;
        mirkern_end_req(req, REQ_PART_PEER);
        mirkern_stamp_unmirrored(nmp, req);
    }
    mirkern_req_release(req);
    if (found)
        mirkern_do_all_request_ack1_timeout(nmp);
    else
        mirkern_printk(LW
                       "NMP%d failed to send, but its ID was not found in request_queue. "
                       "(mirkern_send_all_data)\n",
                       173, nmp->minor);
}

#define SEND_STOP 2
#define SEND_PORT_CLOSED 0x800008

static int mirkern_send_all_data(struct nmp_info* nmp) {
    uint64_t check = mk_ticks_ms() + 5000;
    for (;;) {
        struct io_request* req;
        uint32_t sent = 0;
        int waiting;
        if (mk_ticks_ms() >= check) {
            check += 5000;
            if (mk_stop_pending()) return SEND_STOP;
        }
        mk_sem_down(nmp->var->send_sem);
        if (!com_port_open(nmp)) {
            mk_spin_lock(nmp->var->reqq_lock);
            waiting = nmp->req_head != 0;
            mk_spin_unlock(nmp->var->reqq_lock);
            mk_sem_up(nmp->var->send_sem);
            return waiting ? SEND_PORT_CLOSED : 1;
        }
        req = mirkern_get_data_from_queue(nmp);
        if (!req) {
            mk_sem_up(nmp->var->send_sem);
            return 1;
        }
        /* the bandwidth limit: a request waits while this second's bytes are out */
        mirkern_qos_sleep_nmp(nmp);
        if (send_queued(nmp, req, &sent) > 0) {
            set_send_state(nmp, req, SEND_SENT);
            mirkern_qos_count_nmp(nmp, sent);
            mk_sem_up(nmp->var->send_sem);
            mirkern_req_release(req);
            continue;
        }
        mirkern_release_data_sock(nmp);
        mirkern_close_com_port(nmp);
        mk_sem_up(nmp->var->send_sem);
        set_send_state(nmp, req, SEND_SENT);
        send_failed(nmp, req);
        return -1;
    }
}

static int send_kicked(void* arg) {
    return __atomic_load_n(&((struct nmp_info*)arg)->send_kick, __ATOMIC_ACQUIRE);
}

int mirkern_send_data_thread(void* arg) {
    struct thread_info* ti = arg;
    struct nmp_info* nmp = ti->nmp;
    int closed_logged = 0;
    while (nmp && mirkern_thread_wait(nmp->var->send_wq, send_kicked, nmp, 100)) {
        int r;
        __atomic_store_n(&nmp->send_kick, 0, __ATOMIC_RELEASE);
        r = mirkern_send_all_data(nmp);
        if (r == SEND_STOP) break;
        if (r != SEND_PORT_CLOSED) {
            closed_logged = 0;
        } else if (!closed_logged) {
            mirkern_printk(LI "NMP%d can not send async data, because N/W port has been closed.\n",
                           219, nmp->minor);
            closed_logged = 1;
        }
    }
    if (nmp)
        mirkern_printk(LI "NMP%d killing thread......OK (mirkern_send_data_thread)\n", 132,
                       nmp->minor);
    __atomic_store_n(&ti->running, 0, __ATOMIC_RELEASE);
    return 0;
}

/* The ACK1 timers: a request whose ACK1 has not come within ack_timeout hands its dcq
 * entry to the disconnection thread, which gives it up. Checked on that thread's every
 * round, so a timer fires within a second of its time. */
void mirkern_ack1_timer_scan(void) {
    const uint64_t now = mk_ticks_ms();
    struct nmp_info* nmp;
    mk_spin_lock(g_nmp_list_lock);
    for (nmp = g_nmp_head; nmp; nmp = nmp->next) {
        struct dcq_entry *fired = 0, *e;
        struct io_request* req;
        const uint64_t limit = (uint64_t)nmp->ack_timeout * 1000u;
        mk_spin_lock(nmp->var->reqq_lock);
        for (req = nmp->req_head; req; req = req->next) {
            if (now - req->enqueue_time < limit) break; /* queued in order of time */
            mk_spin_lock(req->lock);
            e = req->dcq;
            req->dcq = 0;
            mk_spin_unlock(req->lock);
            if (!e) continue;
            e->request_id = req->request_id;
            e->next = fired;
            fired = e;
        }
        mk_spin_unlock(nmp->var->reqq_lock);
        if (!fired) continue;
        mk_spin_lock(nmp->var->mirror_break_lock);
        if (nmp->mirror_break_state == 1) nmp->mirror_break_state = 2;
        mk_spin_unlock(nmp->var->mirror_break_lock);
        while ((e = fired) != 0) {
            fired = e->next;
            mirkern_printk(LI "NMP%d ACK1 timeout.\n", 151, nmp->minor);
            mirkern_add_dcp_queue(e, 1);
            mirkern_perf_cnt_dcpq(nmp, 1);
        }
    }
    mk_spin_unlock(g_nmp_list_lock);
}

static void check_id(struct nmp_info* nmp, uint32_t id, const char* where) {
    if (!mirkern_id_in_bounds(id))
        mirkern_printk(LW "NMP%d request_id(%#lx) is too big. (%s)\n", 172, nmp->minor,
                       (unsigned long)id, where);
}

/* The peer could not write it: its sectors stay dirty here. */
static void end_unmirrored(struct nmp_info* nmp, struct io_request* req) {
    add_write_bitmap_queue2(nmp, req);
    req->request_id = 0;
    mirkern_end_req(req, REQ_PART_PEER);
    mirkern_write_cptime(nmp, req, CPTIME_LASTUPDATE | CPTIME_MIRRORBREAK);
}

static uint64_t last_of(const struct io_request* req) {
    return req->sector + (req->nsect ? req->nsect - 1 : 0);
}

/* The request `id` is answered while earlier ones of its sectors still wait: their ACK1s
 * were lost with a connection (the peer answers a block's writes in the order sent), and
 * the peer holds this later data there whether it wrote them or never got them. Sent again,
 * an earlier one would put its older data over it on the peer alone, this side's DP keeping
 * the later, with no bit on either side; it is left to its ACK1 time-out, which marks it. */
static void mark_overtaken(struct nmp_info* nmp, uint32_t id) {
    struct io_request *answered, *req;
    mk_spin_lock(nmp->var->reqq_lock);
    for (answered = nmp->req_head; answered && answered->request_id != id;
         answered = answered->next) {
    }
    for (req = nmp->req_head; answered && req != answered; req = req->next)
        if (mirkern_sectors_meet(req->sector, last_of(req), answered->sector, last_of(answered)))
            req->overtaken = 1;
    mk_spin_unlock(nmp->var->reqq_lock);
}

int mirkern_recv_Ack1(struct nmp_info* nmp, const struct head_part* h) {
    const uint32_t id = mirkern_head_id(h);
    struct io_request* req;
    check_id(nmp, id, "mirkern_recv_Ack1");
    mark_overtaken(nmp, id);
    req = mirkern_del_req_queue(nmp, id);
    if (!req) {
        mirkern_printk(LI "NMP%d received ACK1, but its ID was not found in request_queue.\n", 176,
                       nmp->minor);
        return 1;
    }
    mirkern_perf_cnt_ack1_time(nmp, req->enqueue_time);
    if (h->result)
        end_unmirrored(nmp, req);
    else
        mirkern_end_req(req, REQ_PART_PEER | REQ_PART_LASTUPDATE | REQ_PART_MIRRORBREAK);
    return 1;
}

int mirkern_recv_port_problem(struct nmp_info* nmp, const struct head_part* h) {
    struct io_request* req;
    if (h->result) {
        mirkern_trans_refused(mirkern_head_id(h));
        mirkern_printk(LI
                       "NMP%d failed to recover, because N/W port of remote server has been "
                       "closed.\n",
                       157, nmp->minor);
        return 1;
    }
    mirkern_printk(LI "NMP%d received request to stop sending data from remote server.\n", 159,
                   nmp->minor);
    req = mirkern_del_req_queue(nmp, mirkern_head_id(h));
    if (!req) {
        mirkern_printk(LI
                       "NMP%d received request to stop sending data, but its ID was not "
                       "found in request_queue.\n",
                       179, nmp->minor);
        return 1;
    }
    mirkern_close_com_port(nmp);
    end_unmirrored(nmp, req);
    mirkern_do_all_request_ack1_timeout(nmp);
    return 1;
}

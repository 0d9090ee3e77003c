/* The sending side of a mirrored write: the head, its vectors and data on the data
 * connection, and what the peer answers: ACK1 or stop-sending. */
#include "mirkern.h"

/* A write travels as pieces of at most a page, as a receiver takes them. */
static uint32_t piece_count(const struct mk_bio* clone) {
    uint32_t i, n = 0;
    for (i = 0; i < clone->vcnt; i++)
        n += (clone->vec[i].len + MIRKERN_PAGE_SIZE - 1) / MIRKERN_PAGE_SIZE;
    return n;
}

static int send_pieces(struct nmp_info* nmp, const struct mk_bio* clone, uint32_t n) {
    uint32_t* words = mk_kmalloc(8u * n, MK_GFP_NOIO, MK_MEM_MISC);
    uint32_t i, k = 0, off;
    int r;
    if (!words) return -MK_ENOMEM;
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
    r = mirkern_send_data_part(nmp, words, 8u * n);
    mk_kfree(words);
    for (i = 0; i < clone->vcnt && r > 0; i++)
        for (off = 0; off < clone->vec[i].len && r > 0; off += MIRKERN_PAGE_SIZE) {
            uint32_t len = clone->vec[i].len - off;
            if (len > MIRKERN_PAGE_SIZE) len = MIRKERN_PAGE_SIZE;
            r = mirkern_send_data_part(nmp, (uint8_t*)clone->vec[i].data + off, len);
        }
    return r;
}

/* Queues the request (its id and ACK1 wait start now) and sends it. > 0: sent, or already
 * answered; otherwise the request is off the queue again and the caller breaks the mirror. */
int mirkern_send_sync(struct nmp_info* nmp, struct io_request* req) {
    const struct mk_bio* clone = req->clone;
    const uint32_t n = piece_count(clone);
    struct head_part h;
    uint32_t id;
    int r;
    if (n == 0 || n > MIRKERN_MAX_VEC) return -MK_EINVAL;
    id = mirkern_add_req_queue(nmp, req);
    mirkern_head_sync(&h, req->sector, req->nsect, id, clone->size, (uint16_t)n, 0);
    mk_sem_down(nmp->var->send_sem);
    r = mirkern_send_head_part(nmp, &h);
    if (r > 0) r = send_pieces(nmp, clone, n);
    mk_sem_up(nmp->var->send_sem);
    if (r > 0) return r;
    /* an answer that came anyway has taken the request off the queue */
    return mirkern_del_req_queue(nmp, id) ? r : 1;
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

int mirkern_recv_Ack1(struct nmp_info* nmp, const struct head_part* h) {
    const uint32_t id = mirkern_head_id(h);
    struct io_request* req;
    check_id(nmp, id, "mirkern_recv_Ack1");
    req = mirkern_del_req_queue(nmp, id);
    if (!req) {
        mirkern_printk(LI "NMP%d received ACK1, but its ID was not found in request_queue.\n", 176,
                       nmp->minor);
        return 1;
    }
    if (h->result)
        end_unmirrored(nmp, req);
    else
        mirkern_end_req(req, REQ_PART_PEER | REQ_PART_LASTUPDATE | REQ_PART_MIRRORBREAK);
    return 1;
}

int mirkern_recv_port_problem(struct nmp_info* nmp, const struct head_part* h) {
    struct io_request* req;
    if (h->result) {
        /* recovery data refused: the recovery transfer is not served here yet */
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

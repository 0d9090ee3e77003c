/* The write path: every request to an NMP enters here. Reads go to the DP unchanged.
 * A write is counted against the global limit, copied into private buffers (following the
 * caller's segments), listed in local_wrt_queue while it is in flight to the DP, and
 * either mirrored or, when mirroring is off or the N/W port closed, written locally with
 * its sectors marked dirty. In synchronous mode the DP write starts once the peer has
 * answered or the write is given up and stamped; in asynchronous mode beside the send. The
 * caller's request ends when the completion mask is whole (synchronous mode) or when the
 * DP write ends (asynchronous mode). Writes of one block reach the DP in the order they
 * were sent to the peer, which writes them in that order too. */
#include "mirkern.h"

static int notice_missing = 1;
static int notice_port_closed = 1;

static void give_back_counter(void) {
    mk_spin_lock(g_max_lock);
    if (g_make_request_cnt) g_make_request_cnt--;
    mk_spin_unlock(g_max_lock);
}

static void free_clone(struct mk_bio* clone) {
    uint32_t i;
    if (!clone) return;
    if (clone->write)
        for (i = 0; i < clone->vcnt; i++) mk_kfree(clone->vec[i].data);
    mk_kfree(clone->vec);
    mk_kfree(clone);
}

static void free_request(struct io_request* req) {
    free_clone(req->clone);
    mirkern_cp_buf_free(req->cp_lastupdate);
    mirkern_cp_buf_free(req->cp_mirrorbreak);
    mk_kfree(req->dcq);
    mk_kfree(req->wbq);
    mk_kfree(req->a2q);
    mk_spin_free(req->lock);
    mk_kfree(req);
}

static struct io_request* mirkern_allocate_request(void) {
    struct io_request* req = mirkern_loop_kmalloc(sizeof *req, MK_MEM_REQUEST,
                                                  "Failed to allocate request, retrying.", -1);
    int i;
    if (!req) return 0;
    for (i = 0; i < 5 && !(req->lock = mk_spin_alloc()); i++) {
        mirkern_printk(LI "Failed to allocate request->sys_var, retrying.\n", 146);
        if (i < 4) mk_msleep(1000, 0);
    }
    if (!req->lock) goto fail;
    req->dcq = mirkern_loop_kmalloc(sizeof *req->dcq, MK_MEM_REQUEST,
                                    "Failed to allocate request->dcq, retrying.", -1);
    if (!req->dcq) goto fail;
    req->wbq = mirkern_loop_kmalloc(sizeof *req->wbq, MK_MEM_REQUEST,
                                    "Failed to allocate request->wbq, retrying.", -1);
    if (!req->wbq) goto fail;
    req->a2q = mirkern_loop_kmalloc(sizeof(struct net_entry), MK_MEM_REQUEST,
                                    "Failed to allocate request->a2q, retrying.", -1);
    if (!req->a2q) goto fail;
    return req;
fail:
    free_request(req);
    return 0;
}

static void end_make_request(struct mk_bio* clone, int error);

/* A clone aimed at the DP; a write gets private copies of the caller's segments, so the
 * caller's memory is free once its request ends. */
static struct mk_bio* mirkern_clone_bio(struct nmp_info* nmp, struct mk_bio* bio) {
    struct mk_bio* c = mirkern_loop_kmalloc(
        sizeof *c, MK_MEM_BIO, "failed to allocate bio for I/O, retrying.", nmp->minor);
    uint32_t i;
    if (!c) return 0;
    *c = *bio;
    c->vec = 0;
    c->vcnt = 0;
    c->bdev = nmp->dp_bdev;
    c->end_io = end_make_request;
    c->vec = mirkern_loop_kmalloc(sizeof(struct mk_bvec) * (bio->vcnt ? bio->vcnt : 1), MK_MEM_BIO,
                                  "failed to allocate bio for I/O, retrying.", nmp->minor);
    if (!c->vec) goto fail;
    for (i = 0; i < bio->vcnt; i++) {
        if (!bio->write) {
            c->vec[i] = bio->vec[i];
        } else {
            c->vec[i].data =
                mirkern_loop_kmalloc(bio->vec[i].len, MK_MEM_PAGE,
                                     "failed to allocate bv_page for I/O, retrying.", nmp->minor);
            if (!c->vec[i].data) goto fail;
            c->vec[i].len = bio->vec[i].len;
            mk_memcpy(c->vec[i].data, bio->vec[i].data, bio->vec[i].len);
        }
        c->vcnt = i + 1;
    }
    return c;
fail:
    free_clone(c);
    return 0;
}

static int add_wrt_queue2(struct nmp_info* nmp, struct mk_bio* bio, uint64_t sector) {
    struct wrt_entry* e = mirkern_loop_kmalloc(
        sizeof *e, MK_MEM_MISC, "failed to allocate local_wrt_queue, retrying.", nmp->minor);
    struct wrt_list* l = &nmp->local_wrt_queue[sector % NMP_LOCAL_WRT_LISTS];
    if (!e) return -1;
    e->bio = bio;
    e->sector = sector;
    e->last = sector + (bio->size ? bio->size / 512 - 1 : 0);
    mk_spin_lock(nmp->var->wrt_lock);
    e->prev = l->tail;
    if (l->tail)
        l->tail->next = e;
    else
        l->head = e;
    l->tail = e;
    mk_spin_unlock(nmp->var->wrt_lock);
    return 0;
}

static void unlink_wrt(struct wrt_list* l, struct wrt_entry* e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        l->head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        l->tail = e->prev;
    if (l->cursor == e) l->cursor = e->prev;
}

/* Found by its bio: another write from the same sector may still be in flight, and a
 * recovery must go on waiting for that one, which may reach further. */
static int del_write_request_queue(struct nmp_info* nmp, struct mk_bio* bio, uint64_t sector) {
    struct wrt_list* l = &nmp->local_wrt_queue[sector % NMP_LOCAL_WRT_LISTS];
    struct wrt_entry* e;
    mk_spin_lock(nmp->var->wrt_lock);
    for (e = l->head; e && e->bio != bio; e = e->next) {
    }
    if (e) unlink_wrt(l, e);
    mk_spin_unlock(nmp->var->wrt_lock);
    if (!e) return -1;
    mk_kfree(e);
    return 0;
}

/* Moves this write's entry behind the tail, so that a search from the cursor no longer
 * sees it: it waits for the recovery lock, which waits for the entries before the cursor.
 * Found by its bio, not its sector: an earlier write of the same sector is still in
 * flight and must stay before the cursor. The tail entry moves too, the cursor taking
 * the one before it. */
static void del_wrt_queue(struct nmp_info* nmp, struct mk_bio* bio, uint64_t sector) {
    struct wrt_list* l = &nmp->local_wrt_queue[sector % NMP_LOCAL_WRT_LISTS];
    struct wrt_entry* e;
    mk_spin_lock(nmp->var->wrt_lock);
    for (e = l->cursor; e && e->bio != bio; e = e->prev) {
    }
    if (e) {
        unlink_wrt(l, e);
        e->next = 0;
        e->prev = l->tail;
        if (l->tail)
            l->tail->next = e;
        else
            l->head = e;
        l->tail = e;
    }
    mk_spin_unlock(nmp->var->wrt_lock);
}

/* ---- one order of a block's writes on both DPs ----
 * The peer writes a block's writes in the order they were sent, one after the other. A disk
 * ends two requests in flight in either order, so this side's DP write of a block waits
 * for every earlier write of its sectors still on (or about to go to) this DP; the ended
 * one starts it. Nothing here sleeps: a write falls due in the ACK1 thread or in the end
 * of a time stamp's write, which must not block. */

static void list_write_locked(struct nmp_info* nmp, struct io_request* req, int state) {
    req->dp_state = state;
    req->order_next = 0;
    req->order_prev = nmp->order_tail;
    if (nmp->order_tail)
        nmp->order_tail->order_next = req;
    else
        nmp->order_head = req;
    nmp->order_tail = req;
}

static int dp_busy_before(const struct io_request* req) {
    const uint64_t last = req->sector + (req->nsect ? req->nsect - 1 : 0);
    const struct io_request* e;
    for (e = req->order_prev; e; e = e->order_prev)
        if (e->dp_state >= DP_COMING &&
            mirkern_sectors_meet(e->sector, e->sector + (e->nsect ? e->nsect - 1 : 0), req->sector,
                                 last))
            return 1;
    return 0;
}

/* The clone goes to the DP now, or once the earlier writes of its sectors have ended
 * there; the request may be ended and freed once this returns. */
static void start_dp_write(struct io_request* req) {
    struct nmp_info* nmp = req->nmp;
    int parked;
    mk_spin_lock(nmp->var->wrt_lock);
    if (req->dp_state == DP_UNLISTED) list_write_locked(nmp, req, DP_COMING);
    parked = dp_busy_before(req);
    req->dp_state = parked ? DP_PARKED : DP_STARTED;
    if (parked) nmp->writes_parked++;
    mk_spin_unlock(nmp->var->wrt_lock);
    if (!parked) mk_submit_bio(req->clone);
}

/* The write's DP write has ended, or it will never start: the parked writes it held back
 * start, in their order. */
static void unlist_write(struct nmp_info* nmp, struct io_request* req) {
    struct io_request *e, *start = 0, **tail = &start;
    mk_spin_lock(nmp->var->wrt_lock);
    if (req->dp_state == DP_UNLISTED) {
        mk_spin_unlock(nmp->var->wrt_lock);
        return;
    }
    e = req->order_next;
    if (req->order_prev)
        req->order_prev->order_next = req->order_next;
    else
        nmp->order_head = req->order_next;
    if (req->order_next)
        req->order_next->order_prev = req->order_prev;
    else
        nmp->order_tail = req->order_prev;
    req->order_next = req->order_prev = 0;
    req->dp_state = DP_UNLISTED;
    for (; e && nmp->writes_parked; e = e->order_next)
        if (e->dp_state == DP_PARKED && !dp_busy_before(e)) {
            e->dp_state = DP_STARTED;
            nmp->writes_parked--;
            e->start_next = 0;
            *tail = e;
            tail = &e->start_next;
        }
    mk_spin_unlock(nmp->var->wrt_lock);
    while ((e = start) != 0) {
        start = e->start_next;
        mk_submit_bio(e->clone);
    }
}

static void end_make_request(struct mk_bio* clone, int error) {
    struct io_request* req = clone->private_data;
    struct nmp_info* nmp = req->nmp;
    if (req->is_write) unlist_write(nmp, req);
    if (req->is_write && del_write_request_queue(nmp, req->bio, req->sector) < 0)
        mirkern_printk(LW "NMP%d sector %llu not found. (del_write_request_queue)\n", 164,
                       nmp->minor, (unsigned long long)req->sector);
    /* -95 and -11 say the request was not accepted, not that the disk failed */
    if (error && error != -MK_EOPNOTSUPP && error != -MK_EAGAIN) {
        mirkern_printk(LE
                       "NMP%d disk I/O error (%d). (bi_rw=%d, bi_flags=%x, bi_sector=%llu, "
                       "bi_size=%d, __mirkern_end_make_request)\n",
                       160, nmp->minor, error, clone->write, 0u, (unsigned long long)clone->sector,
                       (int)clone->size);
        mk_dump_stack();
        if (req->is_write) mirkern_raise_disk_error(nmp, 0);
    }
    req->local_error = error;
    req->bytes_done = error ? 0 : clone->size;
    if (!error) mirkern_perf_cnt_io(nmp, 1, req->is_write, clone->size);
    mirkern_end_req(req, REQ_PART_LOCAL);
}

static void count_in_flight(struct nmp_info* nmp, struct io_request* req) {
    mk_spin_lock(nmp->var->mirror_break_lock);
    req->generation = (int)(nmp->write_flips & 1);
    nmp->writes_in_flight[req->generation]++;
    req->in_flight = 1;
    mk_spin_unlock(nmp->var->mirror_break_lock);
}

/* Only the last write of a generation a recovery's preparation waits for wakes it. */
static void end_in_flight(struct nmp_info* nmp, struct io_request* req) {
    int wake;
    if (!req->in_flight) return;
    req->in_flight = 0;
    mk_spin_lock(nmp->var->mirror_break_lock);
    wake = --nmp->writes_in_flight[req->generation] == 0 &&
           req->generation != (int)(nmp->write_flips & 1);
    mk_spin_unlock(nmp->var->mirror_break_lock);
    if (wake) mk_wake_up(nmp->var->recovery_wq);
}

static void end_caller(struct io_request* req) {
    struct mk_bio* bio = req->bio;
    req->bio = 0;
    if (!bio) return;
    if (!req->local_error) {
        mirkern_perf_cnt_io(req->nmp, 0, req->is_write, bio->size);
        if (req->is_write && !req->nmp->mount_port_open)
            mirkern_perf_cnt_last_update_after_umount(req->nmp, bio->size);
    }
    if (req->is_write) mirkern_perf_cnt_write_request_count(req->nmp, 0);
    bio->end_io(bio, req->local_error);
    if (req->is_write) give_back_counter();
}

void mirkern_end_req(struct io_request* req, uint32_t parts) {
    struct nmp_info* nmp = req->nmp;
    uint32_t mask;
    int held;
    if (nmp->sync_mode == 0 && (parts & REQ_PART_LOCAL)) end_caller(req);
    int submit;
    mk_spin_lock(req->lock);
    req->mask |= parts;
    mask = req->mask;
    submit = req->local_pending && (mask & REQ_PART_REMOTE_DONE) == REQ_PART_REMOTE_DONE;
    if (submit) req->local_pending = 0;
    mk_spin_unlock(req->lock);
    if (submit) { /* its completion brings part 1 */
        start_dp_write(req);
        return;
    }
    if (mask != REQ_PART_ALL) return;
    if (nmp->sync_mode != 0) end_caller(req);
    if (req->is_write) {
        if (req->not_mirrored || req->local_error)
            add_write_bitmap_queue2(nmp, req);
        else if (req->request_id)
            mirkern_queue_ack2(nmp, req); /* both copies are written */
        end_in_flight(nmp, req);
    }
    /* the asynchronous sender may still be reading its data: it frees the request */
    mk_spin_lock(req->lock);
    held = req->held;
    req->free_when_released = held != 0;
    mk_spin_unlock(req->lock);
    if (!held) free_request(req);
}

void mirkern_req_release(struct io_request* req) {
    int ended;
    mk_spin_lock(req->lock);
    ended = --req->held == 0 && req->free_when_released;
    mk_spin_unlock(req->lock);
    if (ended) free_request(req);
}

/* A synchronous write whose clone was never submitted ends with an I/O error: its DP keeps
 * the old data, and the caller is told it failed. */
void mirkern_fail_unwritten(struct io_request* req) {
    mk_spin_lock(req->lock);
    req->local_pending = 0;
    mk_spin_unlock(req->lock);
    unlist_write(req->nmp, req);
    del_write_request_queue(req->nmp, req->bio, req->sector);
    req->local_error = -MK_EIO;
    mirkern_end_req(req, REQ_PART_LOCAL | REQ_PART_LASTUPDATE | REQ_PART_MIRRORBREAK);
}

uint32_t mirkern_add_req_queue(struct nmp_info* nmp, struct io_request* req) {
    mk_spin_lock(nmp->var->reqq_lock);
    req->request_id = ((uint32_t)nmp->minor << 24) | (nmp->req_id_counter & 0xFFFFFF);
    nmp->req_id_counter++;
    req->enqueue_time = mk_ticks_ms();
    req->next = 0;
    req->prev = nmp->req_tail;
    if (nmp->req_tail)
        nmp->req_tail->next = req;
    else
        nmp->req_head = req;
    nmp->req_tail = req;
    if (++nmp->req_count > nmp->req_peak) nmp->req_peak = nmp->req_count;
    /* the order of the queue is the order the peer gets the writes in */
    mk_spin_lock(nmp->var->wrt_lock);
    list_write_locked(nmp, req, req->local_pending ? DP_AWAITS_PEER : DP_COMING);
    mk_spin_unlock(nmp->var->wrt_lock);
    mk_spin_unlock(nmp->var->reqq_lock);
    mirkern_perf_cnt_send_req_byte(nmp, (uint64_t)req->nsect * 512, 1);
    return req->request_id;
}

struct io_request* mirkern_del_req_queue(struct nmp_info* nmp, uint32_t id) {
    struct io_request* req;
    mk_spin_lock(nmp->var->reqq_lock);
    for (req = nmp->req_head; req && req->request_id != id; req = req->next) {
    }
    if (req) {
        if (req->prev)
            req->prev->next = req->next;
        else
            nmp->req_head = req->next;
        if (req->next)
            req->next->prev = req->prev;
        else
            nmp->req_tail = req->prev;
        if (nmp->req_send == req) nmp->req_send = req->prev;
        req->next = req->prev = 0;
        nmp->req_count--;
    }
    mk_spin_unlock(nmp->var->reqq_lock);
    if (req) mirkern_perf_cnt_send_req_byte(nmp, (uint64_t)req->nsect * 512, 0);
    return req;
}

/* Gives up every request still waiting for ACK1: the disconnection-timer thread takes
 * them off the queue, sets their bits and writes the time stamps. */
void mirkern_do_all_request_ack1_timeout(struct nmp_info* nmp) {
    struct io_request* req;
    mk_spin_lock(nmp->var->reqq_lock);
    for (req = nmp->req_head; req; req = req->next) {
        struct dcq_entry* e;
        mk_spin_lock(req->lock);
        e = req->dcq;
        req->dcq = 0;
        mk_spin_unlock(req->lock);
        if (!e) continue;
        e->request_id = req->request_id;
        mirkern_add_dcp_queue(e, 0);
        mirkern_perf_cnt_dcpq(nmp, 1);
    }
    mk_spin_unlock(nmp->var->reqq_lock);
    mk_wake_up(g_dcq_wq);
}

void mirkern_wait_request_queue_empty(struct nmp_info* nmp) {
    for (;;) {
        struct io_request* req;
        mk_spin_lock(nmp->var->reqq_lock);
        req = nmp->req_head;
        mk_spin_unlock(nmp->var->reqq_lock);
        if (!req || !(req = mirkern_del_req_queue(nmp, req->request_id))) break;
        add_write_bitmap_queue2(nmp, req);
        req->request_id = 0;
        req->not_mirrored = 1;
        mirkern_end_req(req, REQ_PART_PEER);
        mirkern_stamp_unmirrored(nmp, req);
    }
}

/* Synchronous mode sends at once; asynchronous mode leaves it to the send thread. */
static int mirkern_send_data(struct nmp_info* nmp, struct io_request* req) {
    return nmp->sync_mode == 1 ? mirkern_send_sync(nmp, req) : mirkern_send_data2(nmp, req);
}

static void mirror_break(struct nmp_info* nmp, struct io_request* req) {
    req->not_mirrored = 1;
    mirkern_close_com_port(nmp);
    mirkern_end_req(req, REQ_PART_PEER);
    mirkern_stamp_unmirrored(nmp, req);
    mirkern_do_all_request_ack1_timeout(nmp);
}

struct overlap {
    struct nmp_info* nmp;
    uint64_t s, e;
};

static int recovery_overlap(struct nmp_info* nmp, uint64_t s, uint64_t e) {
    int hit;
    mk_spin_lock(nmp->var->recovery_lock);
    hit = nmp->recovery_lock_active &&
          mirkern_sectors_meet(s, e, nmp->recovery_lock_start, nmp->recovery_lock_end);
    mk_spin_unlock(nmp->var->recovery_lock);
    return hit;
}

static int no_overlap(void* arg) {
    struct overlap* o = arg;
    return !recovery_overlap(o->nmp, o->s, o->e);
}

/* Ends the caller's request with EIO; the bio may be gone afterwards. */
static void refuse(struct mk_bio* bio) {
    bio->end_io(bio, -MK_EIO);
}

int mirkern_make_request(struct mk_bio* bio) {
    int minor = bio->minor;
    uint64_t s = bio->sector, nsect = bio->size / 512, e = s + (nsect ? nsect - 1 : 0);
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(minor);
    struct io_request* req;
    struct mk_bio* clone;
    int io_open, mount_open, deferred;
    if (!nmp) {
        if (__atomic_exchange_n(&notice_missing, 0, __ATOMIC_RELAXED)) {
            mirkern_printk(LW "NMP%d device does not exist. (%s)\n", 141, minor,
                           "mirkern_make_request");
            mirkern_printk(LI
                           "- This message can be recorded on udev environment when mirkern "
                           "is initializing NMPx.\n",
                           141);
            mirkern_printk(LI
                           "- Ignore this and following messages 'Buffer I/O error on device "
                           "NMPx' on udev environment.\n",
                           141);
        }
        refuse(bio);
        return 0;
    }
    __atomic_store_n(&notice_missing, 1, __ATOMIC_RELAXED);
    mk_spin_lock(nmp->var->state_lock);
    io_open = nmp->io_port_open;
    mount_open = nmp->mount_port_open;
    mk_spin_unlock(nmp->var->state_lock);
    if (!io_open) {
        mirkern_printk(LW "NMP%d I/O port has been closed, mount(%d), io(%d). (PID=%d)\n", 144,
                       minor, mount_open, 0, mk_current_pid());
        if (__atomic_exchange_n(&notice_port_closed, 0, __ATOMIC_RELAXED)) {
            mirkern_printk(LI
                           "- This message can be recorded on hotplug service starting when "
                           "NMPx is not active.\n",
                           144);
            mirkern_printk(LI
                           "- This message can be recorded by fsck command when NMPx becomes "
                           "active.\n",
                           144);
            mirkern_printk(LI
                           "- Ignore this and following messages 'Buffer I/O error on device "
                           "NMPx' on such environment.\n",
                           144);
        }
        refuse(bio);
        return 0;
    }
    if (minor < 0 || minor > MIRKERN_MINOR_MAX || s + nsect > my_disk[minor]) {
        mirkern_printk(LW "NMP%d requested sector is out of NMP area. (mirkern_make_request)\n",
                       165, minor);
        refuse(bio);
        return 0;
    }
    if (bio->write) {
        mk_spin_lock(g_max_lock);
        while (g_make_request_max_cnt && g_make_request_cnt >= g_make_request_max_cnt) {
            mk_spin_unlock(g_max_lock);
            mk_flush_scheduled_work();
            mk_msleep(2000, 1);
            mk_spin_lock(g_max_lock);
        }
        if (++g_make_request_cnt > g_make_request_peak) g_make_request_peak = g_make_request_cnt;
        mk_spin_unlock(g_max_lock);
    }
    req = mirkern_allocate_request();
    if (!req) {
        mirkern_printk(LE "NMP%d failed to allocate I/O request.\n", 145, minor);
        if (bio->write) give_back_counter();
        refuse(bio);
        return 0;
    }
    clone = mirkern_clone_bio(nmp, bio);
    if (!clone) {
        mirkern_printk(LE "NMP%d failed to allocate local_bio.\n", 145, minor);
        free_request(req);
        if (bio->write) give_back_counter();
        refuse(bio);
        return 0;
    }
    clone->private_data = req;
    req->nmp = nmp;
    req->bio = bio;
    req->clone = clone;
    req->is_write = bio->write;
    req->sector = s;
    req->nsect = (uint32_t)nsect;
    if (!bio->write) {
        mirkern_end_req(req, REQ_PART_PEER | REQ_PART_LASTUPDATE | REQ_PART_MIRRORBREAK);
        mk_submit_bio(clone);
        return 0;
    }
    if (add_wrt_queue2(nmp, bio, s) < 0) {
        mirkern_printk(LE "NMP%d failed to allocate wrt_queue.\n", 145, minor);
        req->bio = 0;
        free_request(req);
        refuse(bio);
        give_back_counter();
        return 0;
    }
    while (recovery_overlap(nmp, s, e)) {
        struct overlap o = {nmp, s, e};
        uint64_t since = mk_ticks_ms();
        del_wrt_queue(nmp, bio, s);
        mk_wait_event(nmp->var->recovery_wq, no_overlap, &o, 1000, 0);
        mirkern_perf_cnt_wait(nmp, 0, mk_ticks_ms() - since);
    }
    if (g_mirkern_shutdown) {
        del_write_request_queue(nmp, bio, s);
        req->bio = 0;
        free_request(req);
        refuse(bio);
        give_back_counter();
        return 0;
    }
    mirkern_perf_cnt_write_request_count(nmp, 1); /* every path from here ends the caller */
    count_in_flight(nmp, req);
    /* A synchronous write reaches the DP only once the peer has written it (ACK1), or once
     * it is given up with its stamps on the CP. Written beside the send, a write the peer
     * never received would sit on this DP with no mark when this server goes down before
     * the ACK1 time-out: the recovery after its return would leave the two DPs different. */
    deferred = req->local_pending = nmp->sync_mode != 0;
    if (nmp->lastupdate_time)
        nmp->sync_switch_flag |= SYNC_FLAG_B;
    else
        nmp->sync_switch_flag &= ~SYNC_FLAG_B;
    if ((nmp->sync_switch_flag >= 1 && nmp->sync_switch_flag <= 255) || !nmp->com_port_open) {
        req->not_mirrored = 1;
        mirkern_end_req(req, REQ_PART_PEER);
        mirkern_stamp_unmirrored(nmp, req);
    } else if (nmp->sync_mode == 1) {
        if (mirkern_send_data(nmp, req) <= 0) {
            mirkern_printk(LW "NMP%d failed to send sync data (sector=%llu length=%u).\n", 212,
                           minor, (unsigned long long)s, clone->size);
            mirror_break(nmp, req);
        }
    } else if (nmp->send_queue_size == 0 || nmp->req_count < nmp->send_queue_size) {
        if (mirkern_send_data(nmp, req) <= 0) {
            mirkern_printk(LW "NMP%d failed to send async data (sector=%llu length=%u).\n", 212,
                           minor, (unsigned long long)s, clone->size);
            mirror_break(nmp, req);
        }
        nmp->async_queue_ok = 1;
    } else {
        if (nmp->async_queue_ok)
            mirkern_printk(LW "NMP%d async send queue is full. Mirror break.\n", 218, minor);
        nmp->async_queue_ok = 0;
        mirror_break(nmp, req);
    }
    if (!deferred) start_dp_write(req); /* a deferred one may be ended and freed by now */
    return 0;
}

/* The cluster partition as the driver's record of the mirror's state: CP block I/O, the
 * three time stamps and the disk-error flag, the disk-error actions and the
 * disconnection-timer thread. Completions only set flags and wake threads; every action
 * that sleeps (CP writes, panic) runs in the disk-error thread. */
#include "mirkern.h"

#define CP_DISKERROR_OFFSET 4096
#define CP_DISKERROR_BYTE 20
#define CP_DISCONNECT_OFFSET 8192

uint64_t mirkern_lastupdate_offset(struct nmp_info* nmp) {
    return nmp->cp_blksize == 4096 ? 12288 : 8704;
}

uint64_t mirkern_mirrorbreak_offset(struct nmp_info* nmp) {
    return nmp->cp_blksize == 4096 ? 16384 : 9216;
}

static uint32_t cp_block(struct nmp_info* nmp) {
    return nmp->cp_blksize == 4096 ? 4096 : 512;
}

struct mk_bio* mirkern_cp_buf(struct nmp_info* nmp, uint64_t byte_offset, uint32_t len, int write) {
    struct mk_bio* bio;
    /* CP state must reach the disk: wait for memory as long as it takes */
    for (;;) {
        bio = mk_kmalloc(sizeof *bio + sizeof(struct mk_bvec), MK_GFP_NOIO, MK_MEM_CPBUF);
        if (bio) {
            bio->vec = (struct mk_bvec*)(bio + 1);
            bio->vec[0].data = mk_kmalloc(len, MK_GFP_NOIO, MK_MEM_CPBUF);
            if (bio->vec[0].data) break;
            mk_kfree(bio);
        }
        mk_msleep(1000, 0);
    }
    bio->vec[0].len = len;
    bio->vcnt = 1;
    bio->size = len;
    bio->sector = byte_offset / 512;
    bio->write = write;
    bio->bdev = nmp->cp_bdev;
    bio->minor = nmp->minor;
    return bio;
}

void mirkern_cp_buf_free(struct mk_bio* bio) {
    if (!bio) return;
    mk_kfree(bio->vec[0].data);
    mk_kfree(bio);
}

void mirkern_raise_disk_error(struct nmp_info* nmp, int cp) {
    mk_spin_lock(nmp->var->state_lock);
    if (cp)
        nmp->cp_error = 1;
    else
        nmp->dp_error = 1;
    mk_spin_unlock(nmp->var->state_lock);
    if (g_disk_error_wq) mk_wake_up(g_disk_error_wq);
}

void mirkern_cp_error(struct nmp_info* nmp, int error, struct mk_bio* bio, const char* where) {
    mirkern_printk(LE
                   "NMP%d disk I/O error (%d). (bi_rw=%d, bi_flags=%x, bi_sector=%llu, "
                   "bi_size=%d, %s)\n",
                   160, nmp->minor, error, bio->write, 0u, (unsigned long long)bio->sector,
                   (int)bio->size, where);
    mk_dump_stack();
    mirkern_raise_disk_error(nmp, 1);
}

struct cp_wait {
    struct nmp_info* nmp;
    const char* where;
    int done;
    int error;
    int report; /* a CP error raises the CP action */
};

static void cp_sync_end_io(struct mk_bio* bio, int error) {
    struct cp_wait* w = bio->private_data;
    struct nmp_info* nmp = w->nmp;
    struct mk_waitq* q = nmp->var->cp_wq;
    if (error && w->report) mirkern_cp_error(nmp, error, bio, w->where);
    w->error = error;
    __atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
    mk_wake_up(q);
}

static int cp_done(void* arg) {
    return __atomic_load_n(&((struct cp_wait*)arg)->done, __ATOMIC_ACQUIRE);
}

static int cp_io(struct nmp_info* nmp, struct mk_bio* bio, const char* where, int report) {
    struct cp_wait w = {nmp, where, 0, 0, report};
    bio->private_data = &w;
    bio->end_io = cp_sync_end_io;
    mk_sem_down(nmp->var->cp_sem);
    mk_submit_bio(bio);
    mk_sem_up(nmp->var->cp_sem);
    while (!cp_done(&w)) mk_wait_event(nmp->var->cp_wq, cp_done, &w, 1000, 0);
    return w.error ? -1 : 0;
}

int mirkern_cp_sync_io(struct nmp_info* nmp, struct mk_bio* bio, const char* where) {
    return cp_io(nmp, bio, where, 1);
}

/* One CP block holding a 32-bit value in its first bytes, the rest zero. */
static int write_stamp_sync(struct nmp_info* nmp, uint64_t offset, uint32_t value) {
    struct mk_bio* bio = mirkern_cp_buf(nmp, offset, cp_block(nmp), 1);
    int r;
    mk_memcpy(bio->vec[0].data, &value, 4);
    r = mirkern_cp_sync_io(nmp, bio, "__dc_end_io_req_null");
    mirkern_cp_buf_free(bio);
    return r;
}

static void cptime_end_io(struct mk_bio* bio, int error) {
    struct io_request* req = bio->private_data;
    struct nmp_info* nmp = req->nmp;
    uint32_t part = 0;
    if (error) mirkern_cp_error(nmp, error, bio, "__mirkern_write_cptime_end_io");
    mk_spin_lock(req->lock);
    if (req->cptime_flags & CPTIME_LASTUPDATE) {
        req->cptime_flags &= ~(uint32_t)CPTIME_LASTUPDATE;
        part = REQ_PART_LASTUPDATE;
    } else if (req->cptime_flags & 0x10) {
        req->cptime_flags &= ~(uint32_t)0x10;
        part = REQ_PART_MIRRORBREAK;
    }
    mk_spin_unlock(req->lock);
    if (part) mirkern_end_req(req, part);
}

static void submit_stamp_async(struct nmp_info* nmp, struct io_request* req, uint64_t offset,
                               uint32_t value, uint32_t pending, struct mk_bio** holder) {
    struct mk_bio* bio = mirkern_cp_buf(nmp, offset, cp_block(nmp), 1);
    mk_memcpy(bio->vec[0].data, &value, 4);
    bio->private_data = req;
    bio->end_io = cptime_end_io;
    mk_sem_down(nmp->var->cp_sem);
    mk_spin_lock(req->lock);
    req->cptime_flags |= pending;
    *holder = bio;
    mk_spin_unlock(req->lock);
    mk_submit_bio(bio);
    mk_sem_up(nmp->var->cp_sem);
}

static void log_sync_off(struct nmp_info* nmp) {
    char text[8];
    mirkern_render_sync_flag(nmp->sync_switch_flag, text);
    mirkern_printk(LI "NMP%d sync switch flag is set to OFF. %s\n", 191, nmp->minor, text);
}

void mirkern_write_cptime(struct nmp_info* nmp, struct io_request* req, uint32_t flags) {
    uint32_t t = mk_seconds();
    uint32_t last_at_entry = mirkern_cp_time(nmp, &nmp->lastupdate_time);
    if ((flags & CPTIME_LASTUPDATE) && req) {
        int skip;
        mk_spin_lock(nmp->var->state_lock);
        skip = (t - nmp->lastupdate_time) < (uint32_t)nmp->lastupdate_delay || nmp->cp_disk_error;
        if (!skip) nmp->lastupdate_time = t;
        mk_spin_unlock(nmp->var->state_lock);
        if (skip)
            mirkern_end_req(req, REQ_PART_LASTUPDATE);
        else
            submit_stamp_async(nmp, req, mirkern_lastupdate_offset(nmp), t, CPTIME_LASTUPDATE,
                               &req->cp_lastupdate);
    }
    if (flags & CPTIME_DISCONNECT) {
        int write;
        mk_spin_lock(nmp->var->state_lock);
        write = nmp->disconnect_time == 0;
        if (write) nmp->disconnect_time = t;
        mk_spin_unlock(nmp->var->state_lock);
        if (write) write_stamp_sync(nmp, CP_DISCONNECT_OFFSET, t);
    }
    if (flags & CPTIME_MIRRORBREAK) {
        int write;
        mk_spin_lock(nmp->var->mirror_break_lock);
        if (nmp->mirror_break_state == 1) nmp->mirror_break_state = 2;
        mk_spin_unlock(nmp->var->mirror_break_lock);
        mk_spin_lock(nmp->var->state_lock);
        write = nmp->mirrorbreak_time == 0;
        if (write) nmp->mirrorbreak_time = t;
        mk_spin_unlock(nmp->var->state_lock);
        if (!write) {
            if (req) mirkern_end_req(req, REQ_PART_MIRRORBREAK);
        } else {
            mirkern_printk(LI
                           "NMP%d mirror break, writing mirror_break_time to Cluster "
                           "Partition.\n",
                           150, nmp->minor);
            if (req)
                submit_stamp_async(nmp, req, mirkern_mirrorbreak_offset(nmp), t, 0x10,
                                   &req->cp_mirrorbreak);
            else
                write_stamp_sync(nmp, mirkern_mirrorbreak_offset(nmp), t);
        }
    }
    if (last_at_entry == 0 && mirkern_cp_time(nmp, &nmp->lastupdate_time) != 0) {
        nmp->sync_switch_flag |= SYNC_FLAG_B;
        if (nmp->sync_switch_flag >= 1 && nmp->sync_switch_flag <= 255) log_sync_off(nmp);
    }
}

/* A synchronous write the peer never confirmed (it went silent, the connection was lost,
 * the N/W port is closed) is held back whole while nobody but this driver knows of the
 * break: no stamp, no local write, no answer to its caller. Acknowledged from this disk
 * alone, it would be lost if this server went down before the cluster or the peer's agent
 * knew the peer stale: the peer would take over without it. The agent lets the held writes
 * go on alone (call 67 with SYNC_FLAG_GO) once the peer is marked stale or the cluster
 * has decided this server goes on; if this server is stopped instead, none of them was
 * acknowledged. A break already known (the switch off, an isolation, a forced activation,
 * a last update already stamped) holds nothing, nor does a side whose N/W port has not been
 * open since it became active: its peer was never in step with it (a standby taking over
 * from a lost peer writes alone at once). */
static int hold_unmirrored(struct nmp_info* nmp, struct io_request* req) {
    int hold, first = 0;
    if (nmp->sync_mode != 1 || !req->is_write) return 0;
    mk_spin_lock(nmp->var->state_lock);
    hold = nmp->port_was_open &&
           !(nmp->sync_switch_flag & (SYNC_FLAG_N | SYNC_FLAG_I | SYNC_FLAG_F)) &&
           nmp->lastupdate_time == 0 && !g_mirkern_shutdown;
    if (hold) {
        first = !nmp->hold_head;
        req->hold_next = 0;
        if (nmp->hold_tail)
            nmp->hold_tail->hold_next = req;
        else
            nmp->hold_head = req;
        nmp->hold_tail = req;
    }
    mk_spin_unlock(nmp->var->state_lock);
    if (first)
        mirkern_printk(LW "NMP%d mirror break not known yet, holding unmirrored writes.\n", 153,
                       nmp->minor);
    return hold;
}

void mirkern_stamp_unmirrored(struct nmp_info* nmp, struct io_request* req) {
    if (!hold_unmirrored(nmp, req))
        mirkern_write_cptime(nmp, req, CPTIME_LASTUPDATE | CPTIME_MIRRORBREAK);
}

int mirkern_holding(struct nmp_info* nmp) {
    int holding;
    if (!nmp->var) return 0;
    mk_spin_lock(nmp->var->state_lock);
    holding = nmp->hold_head != 0;
    mk_spin_unlock(nmp->var->state_lock);
    return holding;
}

/* The held writes go on: stamped, written here and answered; or, with `fail` (the driver
 * stops with the break still unknown, or the peer is active itself), ended with an I/O
 * error and never written. */
void mirkern_release_held(struct nmp_info* nmp, int fail) {
    struct io_request* req;
    int n = 0;
    if (!nmp->var) return;
    mk_spin_lock(nmp->var->state_lock);
    req = nmp->hold_head;
    nmp->hold_head = nmp->hold_tail = 0;
    mk_spin_unlock(nmp->var->state_lock);
    while (req) {
        struct io_request* next = req->hold_next;
        req->hold_next = 0;
        n++;
        if (fail) {
            mirkern_fail_unwritten(req);
        } else {
            mirkern_write_cptime(nmp, req, CPTIME_LASTUPDATE | CPTIME_MIRRORBREAK);
        }
        req = next;
    }
    if (n)
        mirkern_printk(LI "NMP%d %d held writes %s.\n", 162, nmp->minor, n,
                       fail ? "failed, never written" : "go on unmirrored");
}

void mirkern_write_lastupdatetime(struct nmp_info* nmp) {
    uint32_t now = mk_seconds();
    uint32_t old;
    mk_spin_lock(nmp->var->state_lock);
    old = nmp->lastupdate_time;
    nmp->lastupdate_time = now;
    mk_spin_unlock(nmp->var->state_lock);
    write_stamp_sync(nmp, mirkern_lastupdate_offset(nmp), now);
    if (old == 0) {
        if (now)
            nmp->sync_switch_flag |= SYNC_FLAG_B;
        else
            nmp->sync_switch_flag &= ~SYNC_FLAG_B;
        if (nmp->sync_switch_flag >= 1 && nmp->sync_switch_flag <= 255) log_sync_off(nmp);
    }
}

void mirkern_write_diskerror(struct nmp_info* nmp) {
    struct mk_bio* bio = mirkern_cp_buf(nmp, CP_DISKERROR_OFFSET, cp_block(nmp), 1);
    ((uint8_t*)bio->vec[0].data)[CP_DISKERROR_BYTE] = 1;
    if (cp_io(nmp, bio, "__disk_error_end_io", 0) < 0)
        mirkern_printk(LE "NMP%d failed to write disk_error_flag to Cluster Partition.\n", 161,
                       nmp->minor);
    mirkern_cp_buf_free(bio);
}

/* The device takes whole logical blocks only, so the word's block is read. */
int mirkern_read_cp_word(struct nmp_info* nmp, uint64_t offset, uint32_t* out, const char* what) {
    uint32_t block = cp_block(nmp);
    struct mk_bio* bio = mirkern_cp_buf(nmp, offset - offset % block, block, 0);
    int r = mirkern_cp_sync_io(nmp, bio, "__cp_data_end_io");
    if (r == 0) mk_memcpy(out, (uint8_t*)bio->vec[0].data + offset % block, 4);
    mirkern_cp_buf_free(bio);
    if (r < 0)
        mirkern_printk(LE "NMP%d failed to read %s from Cluster Partition.\n", 161, nmp->minor,
                       what);
    return r;
}

int mirkern_read_all_cptime(struct nmp_info* nmp) {
    uint32_t mb, lu, dc, de;
    if (mirkern_read_cp_word(nmp, mirkern_mirrorbreak_offset(nmp), &mb, "mirror_break_time") < 0 ||
        mirkern_read_cp_word(nmp, mirkern_lastupdate_offset(nmp), &lu, "last_update_time") < 0 ||
        mirkern_read_cp_word(nmp, CP_DISCONNECT_OFFSET, &dc, "disconnect_time") < 0 ||
        mirkern_read_cp_word(nmp, CP_DISKERROR_OFFSET + CP_DISKERROR_BYTE, &de, "disk_error_flag") <
            0)
        return -1;
    mk_spin_lock(nmp->var->state_lock);
    nmp->mirrorbreak_time = mb;
    nmp->lastupdate_time = lu;
    nmp->disconnect_time = dc;
    nmp->cp_disk_error = de & 0xFF;
    mk_spin_unlock(nmp->var->state_lock);
    return 0;
}

/* The stamps are shown by the status files while requests and ioctls change them. */
uint32_t mirkern_cp_time(struct nmp_info* nmp, const uint32_t* field) {
    uint32_t v;
    mk_spin_lock(nmp->var->state_lock);
    v = *field;
    mk_spin_unlock(nmp->var->state_lock);
    return v;
}

void mirkern_set_cp_time(struct nmp_info* nmp, uint32_t* field, uint32_t value) {
    mk_spin_lock(nmp->var->state_lock);
    *field = value;
    mk_spin_unlock(nmp->var->state_lock);
}

/* ---- disk-error actions ---- */

/* The request is in the status file before the line that announces it. */
static void request_reset(struct nmp_info* nmp, const char* why) {
    mk_spin_lock(nmp->var->state_lock);
    nmp->reset_requested = 1;
    mk_spin_unlock(nmp->var->state_lock);
    mirkern_printk(LE "NMP%d disk I/O error. %s\n", 160, nmp->minor, why);
}

static void panic_now(struct nmp_info* nmp) {
    mirkern_printk(LE "NMP%d disk I/O error. Kernel panic.\n", 160, nmp->minor);
    mk_panic("<2>mirkern: kernel panic");
}

static void mirkern_disk_error_action_cp(struct nmp_info* nmp) {
    mirkern_write_diskerror(nmp);
    if (g_disk_error_action.cp_action == DISK_ERROR_ACTION_PANIC) {
        panic_now(nmp);
        return;
    }
    if (g_disk_error_action.cp_action == DISK_ERROR_ACTION_RESET)
        request_reset(nmp, "System reset.");
    else
        request_reset(nmp, "CP action is invalid parameter. Execute default action(Reset).");
}

static void mirkern_disk_error_action_dp(struct nmp_info* nmp) {
    switch (g_disk_error_action.dp_action) {
        case DISK_ERROR_ACTION_RESET:
            request_reset(nmp, "System reset.");
            break;
        case DISK_ERROR_ACTION_PANIC:
            panic_now(nmp);
            break;
        case DISK_ERROR_ACTION_NONE:
            /* cleared before the stamps are written: an error arriving meanwhile is seen */
            mk_spin_lock(nmp->var->state_lock);
            nmp->dp_error = 0;
            mk_spin_unlock(nmp->var->state_lock);
            mirkern_printk(LE "NMP%d disk I/O error. Mirrorbreak.\n", 160, nmp->minor);
            mirkern_write_lastupdatetime(nmp);
            mirkern_write_cptime(nmp, 0, CPTIME_MIRRORBREAK);
            mk_spin_lock(nmp->var->state_lock);
            nmp->disk_error_busy = 0;
            mk_spin_unlock(nmp->var->state_lock);
            break;
        default:
            request_reset(nmp, "DP action is invalid parameter. Execute default action(Reset).");
    }
}

static struct nmp_info* first_nmp(void) {
    struct nmp_info* n;
    mk_spin_lock(g_nmp_list_lock);
    n = g_nmp_head;
    mk_spin_unlock(g_nmp_list_lock);
    return n;
}

/* Records are never freed before unload and are appended under the list lock. */
static struct nmp_info* next_nmp(struct nmp_info* n) {
    struct nmp_info* next;
    mk_spin_lock(g_nmp_list_lock);
    next = n->next;
    mk_spin_unlock(g_nmp_list_lock);
    return next;
}

static int error_waiting(void* arg) {
    struct nmp_info* n;
    int waiting = 0;
    (void)arg;
    for (n = first_nmp(); n && !waiting; n = next_nmp(n)) {
        mk_spin_lock(n->var->state_lock);
        waiting = (n->cp_error || n->dp_error) && !n->disk_error_busy;
        mk_spin_unlock(n->var->state_lock);
    }
    return waiting;
}

int mirkern_disk_error_operate_thread(void* arg) {
    struct thread_info* ti = arg;
    while (mirkern_thread_wait(g_disk_error_wq, error_waiting, 0, 1000)) {
        struct nmp_info* nmp;
        for (nmp = first_nmp(); nmp; nmp = next_nmp(nmp)) {
            int cp, dp;
            mk_spin_lock(nmp->var->state_lock);
            cp = nmp->cp_error;
            dp = nmp->dp_error;
            if ((!cp && !dp) || nmp->disk_error_busy) {
                mk_spin_unlock(nmp->var->state_lock);
                continue;
            }
            nmp->disk_error_busy = 1;
            mk_spin_unlock(nmp->var->state_lock);
            if (cp || !dp)
                mirkern_disk_error_action_cp(nmp);
            else
                mirkern_disk_error_action_dp(nmp);
        }
    }
    mirkern_thread_end(ti, "mirkern_disk_error_operate_thread");
    return 0;
}

/* ---- disconnection timer ---- */

void mirkern_add_dcp_queue(struct dcq_entry* e, int wake) {
    e->next = 0;
    mk_spin_lock(g_dcq_lock);
    if (g_dcq_tail)
        g_dcq_tail->next = e;
    else
        g_dcq_head = e;
    g_dcq_tail = e;
    mk_spin_unlock(g_dcq_lock);
    if (wake) mk_wake_up(g_dcq_wq);
}

static struct dcq_entry* dcq_pop(void) {
    struct dcq_entry* e;
    mk_spin_lock(g_dcq_lock);
    e = g_dcq_head;
    if (e) {
        g_dcq_head = e->next;
        if (!g_dcq_head) g_dcq_tail = 0;
    }
    mk_spin_unlock(g_dcq_lock);
    return e;
}

static int dcq_waiting(void* arg) {
    (void)arg;
    return __atomic_load_n(&g_dcq_head, __ATOMIC_ACQUIRE) != 0;
}

static void drain_timeouts(void) {
    struct dcq_entry* stop_at = 0;
    struct dcq_entry* e;
    while ((e = dcq_pop())) {
        struct nmp_info* nmp = mirkern_get_nmp_by_minor((int)(e->request_id >> 24));
        struct io_request* req;
        uint32_t id;
        if (!nmp) {
            mirkern_printk(LE
                           "request_id(%#lx) ACK1 timeout, but its NMP%d not found. "
                           "(timer_disconnection_thread)\n",
                           175, (unsigned long)e->request_id, (int)(e->request_id >> 24));
            mk_kfree(e);
            continue;
        }
        mirkern_perf_cnt_dcpq(nmp, 0);
        mk_spin_lock(nmp->var->reqq_lock);
        for (req = nmp->req_head; req && req->request_id != e->request_id; req = req->next) {
        }
        if (req && req->send_state == 2) {
            mk_spin_unlock(nmp->var->reqq_lock);
            /* still being sent: look again on the next round */
            mirkern_add_dcp_queue(e, 0);
            mirkern_perf_cnt_dcpq(nmp, 1);
            if (e == stop_at) break;
            if (!stop_at) stop_at = e;
            continue;
        }
        mk_spin_unlock(nmp->var->reqq_lock);
        id = e->request_id;
        mk_kfree(e);
        /* whoever removes it from the queue completes it; ACK1 may have won meanwhile */
        if (!req || !(req = mirkern_del_req_queue(nmp, id))) continue;
        /* not mirrored: the request's end queues its sectors for the bitmap, once */
        req->request_id = 0;
        req->not_mirrored = 1;
        mirkern_end_req(req, REQ_PART_PEER);
        mirkern_stamp_unmirrored(nmp, req);
    }
}

int timer_disconnection_thread(void* arg) {
    struct thread_info* ti = arg;
    struct nmp_info* nmp;
    while (mirkern_thread_wait(g_dcq_wq, dcq_waiting, 0, 1000)) {
        mirkern_ack1_timer_scan();
        drain_timeouts();
    }
    g_mirkern_shutdown = 1;
    for (nmp = g_nmp_head; nmp; nmp = nmp->next) {
        mirkern_release_held(nmp, 1);
        if (!nmp->mount_port_open) continue;
        mirkern_close_com_port(nmp);
        mirkern_printk(LI "NMP%d mirkern will shutdown, N/W port closed.\n", 140, nmp->minor);
        mirkern_wait_request_queue_empty(nmp);
    }
    mirkern_thread_end(ti, "timer_disconnection_thread");
    return 0;
}

/* Receiving a recovery range on the NMP's data connection: the parts the stream reader
 * checked are written to the DP in 8-sector pieces, each part's submitted at once and
 * waited for before its buffer takes another part, the whole range before the answer; the
 * peer is answered with command 4 carrying the range's result, and a range written whole
 * clears its bits here. A range that failed ends the connection after the answer, as the
 * rest of its stream cannot be read in step. */
#include "mirkern_recovery.h"
#include "mirkern.h"

/* Parts whose writes may be in flight at once: the next parts are received while the
 * earlier ones are written, so that link and disk do not take turns. */
#define RX_SLOTS 4

/* One part's buffer and its pieces; the counts under the NMP's recovery lock. */
struct recovery_slot {
    uint8_t* buf;
    int submitted, completed;
    uint32_t len;
};

struct recovery_write {
    struct nmp_info* nmp;
    int error;       /* a piece failed; under the NMP's recovery lock */
    int next;        /* the slot the next part is received into */
    int wait_rounds; /* left of the range's wait for received writes into it */
    struct recovery_slot slot[RX_SLOTS];
};

struct recovery_piece {
    struct mk_bio bio;
    struct mk_bvec vec;
    struct recovery_write* w;
    struct recovery_slot* slot;
};

static void piece_end(struct mk_bio* bio, int error) {
    struct recovery_piece* p = bio->private_data;
    struct recovery_write* w = p->w;
    struct recovery_slot* slot = p->slot;
    struct nmp_info* nmp = w->nmp;
    if (error) {
        mirkern_printk(LE
                       "NMP%d disk I/O error (%d). (bi_flags=%x, bi_sector=%llu, bi_size=%d, "
                       "__mirkern_receive_io_end_write)\n",
                       160, nmp->minor, error, 0u, (unsigned long long)bio->sector, (int)bio->size);
        mk_dump_stack();
    }
    mk_kfree(p);
    mk_spin_lock(nmp->var->recovery_lock);
    if (error) w->error = 1;
    slot->completed++;
    mk_spin_unlock(nmp->var->recovery_lock);
    mk_wake_up(nmp->var->recovery_wq);
    if (error && g_disk_error_action.dp_action != DISK_ERROR_ACTION_NONE)
        mirkern_raise_disk_error(nmp, 0);
}

struct slot_wait {
    struct recovery_write* w;
    struct recovery_slot* slot;
};

static int slot_done(void* arg) {
    struct slot_wait* sw = arg;
    int done;
    mk_spin_lock(sw->w->nmp->var->recovery_lock);
    done = sw->slot->completed >= sw->slot->submitted;
    mk_spin_unlock(sw->w->nmp->var->recovery_lock);
    return done;
}

static int write_failed(struct recovery_write* w) {
    int error;
    mk_spin_lock(w->nmp->var->recovery_lock);
    error = w->error;
    mk_spin_unlock(w->nmp->var->recovery_lock);
    return error;
}

/* Waits until the slot's part is on the disk; its buffer is read by the pieces until then. */
static void slot_wait(struct recovery_write* w, struct recovery_slot* slot) {
    struct slot_wait sw = {w, slot};
    while (!slot_done(&sw)) mk_wait_event(w->nmp->var->recovery_wq, slot_done, &sw, 1000, 0);
    if (slot->len && !write_failed(w)) mirkern_perf_cnt_recovery_io(w->nmp, 1, slot->len);
    slot->submitted = slot->completed = 0;
    slot->len = 0;
}

/* The reader's buffer for the next part: the oldest slot, once its part is written. */
static uint8_t* next_part_buffer(void* ctx) {
    struct recovery_write* w = ctx;
    struct recovery_slot* slot = &w->slot[w->next];
    slot_wait(w, slot);
    if (!slot->buf && !(slot->buf = mirkern_loop_kmalloc(MIRKERN_RECOVERY_PART_BYTES, MK_MEM_MISC,
                                                         0, w->nmp->minor))) {
        mirkern_printk(LE "NMP%d failed to allocate recovery uncompress buffer, len(%lu).\n", 145,
                       w->nmp->minor, (unsigned long)MIRKERN_RECOVERY_PART_BYTES);
        return 0;
    }
    w->next = (w->next + 1) % RX_SLOTS;
    return slot->buf;
}

static void write_all_done(struct recovery_write* w) {
    int i;
    for (i = 0; i < RX_SLOTS; i++) {
        slot_wait(w, &w->slot[i]);
        mk_kfree(w->slot[i].buf);
        w->slot[i].buf = 0;
    }
}

/* The sink of the stream reader: one part's writes submitted; the part is waited for when
 * its buffer is needed again, and the whole range before it is answered. A write of an
 * earlier part that failed ends the range. */
static int write_part(void* ctx, const struct mirkern_recovery_part* part) {
    struct recovery_write* w = ctx;
    struct nmp_info* nmp = w->nmp;
    struct recovery_slot* slot = 0;
    struct mk_plug* plug;
    uint32_t off;
    int64_t busy;
    int i, result = MIRKERN_RECOVERY_OK;
    if (write_failed(w)) return MIRKERN_RECOVERY_FAILED;
    for (i = 0; i < RX_SLOTS && !slot; i++)
        if (w->slot[i].buf == part->data) slot = &w->slot[i];
    if (!slot) return MIRKERN_RECOVERY_FAILED; /* not a buffer of this range */
    busy = mirkern_wait_received_writes_into(nmp, part->first, part->last, &w->wait_rounds);
    if (busy >= 0) {
        /* written now, the part could be overwritten by the older write while the range's
         * bits are cleared; refused, they stay set on both sides */
        mirkern_printk(LW
                       "NMP%d waited for sync data (sector=%llu) written to disk completely, "
                       "but timeout.\n",
                       208, nmp->minor, (unsigned long long)busy);
        return MIRKERN_RECOVERY_FAILED;
    }
    /* the part's pieces reach the disk as one request or a few, not one each */
    plug = mk_plug_start();
    for (off = 0; off < part->len; off += MIRKERN_PAGE_SIZE) {
        struct recovery_piece* p = mk_kmalloc(sizeof *p, MK_GFP_NOIO, MK_MEM_BIO);
        uint32_t len = part->len - off < MIRKERN_PAGE_SIZE ? part->len - off : MIRKERN_PAGE_SIZE;
        if (!p) {
            mirkern_printk(LE "NMP%d failed to allocate recovery bio, start(%llu) end(%llu).\n",
                           145, nmp->minor, (unsigned long long)part->first,
                           (unsigned long long)part->last);
            result = MIRKERN_RECOVERY_FAILED;
            break;
        }
        p->w = w;
        p->slot = slot;
        p->vec.data = (void*)(part->data + off);
        p->vec.len = len;
        p->bio.bdev = nmp->dp_bdev;
        p->bio.sector = part->first + off / 512;
        p->bio.size = len;
        p->bio.write = 1;
        p->bio.minor = nmp->minor;
        p->bio.vcnt = 1;
        p->bio.vec = &p->vec;
        p->bio.end_io = piece_end;
        p->bio.private_data = p;
        mk_spin_lock(nmp->var->recovery_lock);
        slot->submitted++;
        mk_spin_unlock(nmp->var->recovery_lock);
        mk_submit_bio(&p->bio);
    }
    mk_plug_finish(plug);
    if (result == MIRKERN_RECOVERY_OK) slot->len = part->len;
    return result;
}

static void send_build_ack(struct nmp_info* nmp, const struct head_part* received, int result) {
    struct head_part h = *received;
    int r;
    h.cmd = MK_CMD_RECOVERY_ACK;
    h.result = (uint32_t)result;
    mk_sem_down(nmp->var->send_sem);
    r = mirkern_send_head_part(nmp, &h);
    mk_sem_up(nmp->var->send_sem);
    if (r < 0)
        mirkern_printk(LW
                       "NMP%d failed to send ACK of recovery data (err=%d%s), recovery "
                       "failed.\n",
                       212, nmp->minor, r, mirkern_err(r));
}

static void clear_range_bits(struct nmp_info* nmp, const struct head_part* h) {
    const uint64_t b = (uint64_t)nmp->bmp_blksize;
    const int64_t total = mirkern_total_bits(nmp);
    uint64_t first, last;
    if (nmp->bmp_blksize <= 0 || total <= 0) return;
    /* only bits whose sectors were all written; never past the bitmap */
    first = (h->start_sector + b - 1) / b;
    if ((h->end_sector + 1) / b == 0) return;
    last = (h->end_sector + 1) / b - 1;
    if (last >= (uint64_t)total) last = (uint64_t)total - 1;
    if (first > last) return;
    if (mirkern_bitmap_clear1(first, last, nmp, 0) < 0) {
        mirkern_printk(LW
                       "NMP%d failed to clear the bitmap. (bit,sector)(start,end)=(%lu,%lu),"
                       "(%llu,%llu) (mirkern_write_build_data2)\n",
                       162, nmp->minor, (unsigned long)first, (unsigned long)last,
                       (unsigned long long)h->start_sector, (unsigned long long)h->end_sector);
        return;
    }
    mk_spin_lock(nmp->var->mirror_break_lock);
    nmp->mirror_break_state = 0;
    mk_spin_unlock(nmp->var->mirror_break_lock);
}

int mirkern_recv_recovery(struct nmp_info* nmp, struct mirkern_rx* rx, const struct head_part* h) {
    struct recovery_write w;
    int com, result;
    mk_spin_lock(nmp->var->state_lock);
    com = nmp->com_port_open;
    mk_spin_unlock(nmp->var->state_lock);
    if (!com) {
        struct head_part stop;
        mirkern_printk(LI
                       "NMP%d failed to receive recovery data (start=%llu, end=%llu), because "
                       "N/W port has been closed.\n",
                       156, nmp->minor, (unsigned long long)h->start_sector,
                       (unsigned long long)h->end_sector);
        mirkern_head_stop_sending(&stop, h, 1);
        mk_sem_down(nmp->var->send_sem);
        mirkern_send_head_part(nmp, &stop);
        mk_sem_up(nmp->var->send_sem);
        return 0;
    }
    mk_memset(&w, 0, sizeof w);
    w.nmp = nmp;
    /* the sender gives the range up once its ACK time-out has passed */
    w.wait_rounds = MK_READ_ONCE(nmp->ack_timeout) * 10;
    result = mirkern_read_recovery_into(nmp->minor, rx, h, my_disk[nmp->minor], next_part_buffer,
                                        write_part, &w);
    write_all_done(&w);
    if (result == MIRKERN_RECOVERY_OK && w.error) result = MIRKERN_RECOVERY_FAILED;
    send_build_ack(nmp, h, result);
    if (result != MIRKERN_RECOVERY_OK) return 0;
    /* the older form leaves the bits to its sender */
    if (h->cmd == MK_CMD_RECOVERY) clear_range_bits(nmp, h);
    return 1;
}

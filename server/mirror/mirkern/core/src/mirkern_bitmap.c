/* The dirty bitmap on each NMP's cluster partition: one bit per bitmap block, most
 * significant bit first, in units of 1024 bytes (512-byte CP) or 4096 bytes (4096-byte
 * CP) from unit 10 or 5 on. Bits reach it three ways: through the cache shared by all NMPs
 * (set by the local and remote writer threads from the write queue, written back in bulk
 * at each flush), and directly, unit by unit, for range set and clear and the fill. A direct
 * change goes into the unit's cached copy too, and units are loaded into the cache only
 * under the cache semaphore, so no stale copy can later be written back over it. A failed
 * unit write leaves the cached bits dirty, so the next flush tries again. */
#include "mirkern.h"

struct cache_entry {
    uint8_t data[4096];
    uint32_t unit_start; /* byte index of the unit's first byte; all ones = free */
    uint64_t last_use;
    int users;
    int dirty;
    int owner_minor;
    struct mk_sem* sem;
    struct cache_entry* next;
};

#define UNIT_FREE 0xFFFFFFFFu

static struct cache_entry* g_cachetable;
static struct mk_sem* g_cache_sem;
static int g_cachenum;
static int g_malloc_cache_table_isError;

static struct wbq_entry *g_wrbmp_head, *g_wrbmp_tail;
static struct mk_spinlock* g_wrbmp_lock;
static struct mk_waitq* g_wrbmp_wq;

int mirkern_bitmap_unit_size(struct nmp_info* nmp) {
    return nmp->cp_blksize == 4096 ? 4096 : 1024;
}

int mirkern_bitmap_base_unit(struct nmp_info* nmp) {
    return nmp->cp_blksize == 4096 ? 5 : 10;
}

int64_t mirkern_total_bits(struct nmp_info* nmp) {
    uint64_t sectors;
    if (nmp->bmp_blksize <= 0) return -1;
    sectors = (nmp->minor >= 0 && nmp->minor <= MIRKERN_MINOR_MAX) ? my_disk[nmp->minor] : 0;
    return (int64_t)((sectors + (uint64_t)nmp->bmp_blksize - 1) / (uint64_t)nmp->bmp_blksize);
}

int mirkern_bitmap_readwrite(void* buf, int unit, struct nmp_info* nmp, int write) {
    int size = mirkern_bitmap_unit_size(nmp), base = mirkern_bitmap_base_unit(nmp);
    struct mk_bio* bio;
    int r;
    if (unit < base) {
        /* the area below holds flags and time stamps: never overwrite them */
        mirkern_printk(LE "NMP%d failed to read/write bitmap. Invalid offset %d (<%d).\n", 168,
                       nmp->minor, unit, base);
        mk_dump_stack();
        return -1;
    }
    bio = mirkern_cp_buf(nmp, (uint64_t)unit * (uint64_t)size, (uint32_t)size, write);
    if (write) mk_memcpy(bio->vec[0].data, buf, (size_t)size);
    r = mirkern_cp_sync_io(nmp, bio, "__cp_data_end_io");
    if (r == 0 && !write) mk_memcpy(buf, bio->vec[0].data, (size_t)size);
    mirkern_cp_buf_free(bio);
    if (r < 0) {
        if (write)
            mirkern_printk(LE "NMP%d failed to write bitmap to Cluster Partition.\n", 161,
                           nmp->minor);
        else
            mirkern_printk(LE "NMP%d failed to read bitmap from Cluster Partition.\n", 161,
                           nmp->minor);
        return -1;
    }
    return 0;
}

static struct cache_entry* new_cache_entry(int minor) {
    struct cache_entry* e = mk_kmalloc(sizeof *e, MK_GFP_ATOMIC, MK_MEM_CACHE);
    if (!e) {
        mirkern_printk(LE "NMP%d failed to allocate cache_table, cachenum(%d).\n", 145, minor,
                       g_cachenum);
        return 0;
    }
    e->sem = mk_sem_alloc(1);
    if (!e->sem) {
        mirkern_printk(LE "NMP%d failed to allocate cache_table->sig_sem, cachenum(%d).\n", 145,
                       minor, g_cachenum);
        mk_kfree(e);
        return 0;
    }
    e->unit_start = UNIT_FREE;
    e->owner_minor = -1;
    e->last_use = mk_ticks_ms();
    return e;
}

static void append_entry(struct cache_entry* e) {
    struct cache_entry** at = &g_cachetable;
    while (*at) at = &(*at)->next;
    *at = e;
    g_cachenum++;
}

void malloc_bitmap_cache(void) {
    if (!g_cachetable || !g_cache_sem) return;
    mk_sem_down(g_cache_sem);
    while (g_cachenum < g_max_cachenum && !g_malloc_cache_table_isError) {
        struct cache_entry* e = new_cache_entry(-1);
        if (!e) {
            g_malloc_cache_table_isError = 1;
            break;
        }
        append_entry(e);
    }
    mk_sem_up(g_cache_sem);
}

/* Writes the entry's unit to its owner's CP; the caller holds the entry semaphore. */
static int write_back(struct cache_entry* e, const char* caller) {
    struct nmp_info* owner = mirkern_get_nmp_by_minor(e->owner_minor);
    int dirty = e->dirty, r;
    if (!owner) {
        mirkern_printk(LW "NMP%d device does not exist. (%s)\n", 141, e->owner_minor, caller);
        e->dirty = 0;
        return 1;
    }
    r = mirkern_bitmap_readwrite(e->data,
                                 (int)(e->unit_start / (uint32_t)mirkern_bitmap_unit_size(owner)) +
                                     mirkern_bitmap_base_unit(owner),
                                 owner, 1);
    if (r < 0) return r;
    e->dirty -= dirty;
    e->last_use = mk_ticks_ms();
    return 0;
}

int flush_bitmap_cache(void) {
    struct cache_entry* e;
    int result = 0;
    if (!g_cache_sem) return 0;
    mk_sem_down(g_cache_sem);
    for (e = g_cachetable; e && e->owner_minor != -1; e = e->next) {
        int r = 0;
        e->users++;
        mk_sem_down(e->sem);
        mk_sem_up(g_cache_sem);
        if (e->dirty) r = write_back(e, "flush_bitmap_cache");
        mk_sem_up(e->sem);
        mk_sem_down(g_cache_sem);
        e->users--;
        if (r < 0) {
            mirkern_printk(LE "NMP%d failed to flush bitmap to Cluster Partition.\n", 161,
                           e->owner_minor);
            result = r;
            break;
        }
    }
    mk_sem_up(g_cache_sem);
    return result;
}

/* Rewrites an NMP's bitmap area through `build` while the cache is held: the NMP's dirty
 * units are written first and its cached units dropped, so no unit read before the rewrite
 * is later written back over it. 0, or -1 when a unit could not be written back. */
int mirkern_bitmap_rewrite(struct nmp_info* nmp, int (*build)(struct nmp_info*, void*), void* arg) {
    struct cache_entry **at, *dropped = 0;
    int r = 0;
    if (!g_cache_sem) return build(nmp, arg);
    for (;;) {
        struct cache_entry* e;
        int busy = 0;
        mk_sem_down(g_cache_sem);
        for (e = g_cachetable; e; e = e->next)
            if (e->owner_minor == nmp->minor && e->users) busy = 1;
        if (!busy) break;
        mk_sem_up(g_cache_sem);
        mk_msleep(10, 0);
    }
    at = &g_cachetable;
    while (*at) {
        struct cache_entry* e = *at;
        if (e->owner_minor != nmp->minor) {
            at = &e->next;
            continue;
        }
        mk_sem_down(e->sem);
        if (e->dirty && write_back(e, "mirkern_set_bitmap_from_fs") < 0) r = -1;
        mk_sem_up(e->sem);
        if (r < 0) break;
        /* free entries stay behind used ones */
        *at = e->next;
        g_cachenum--;
        e->next = dropped;
        e->owner_minor = -1;
        e->unit_start = UNIT_FREE;
        e->dirty = 0;
        dropped = e;
    }
    while (dropped) {
        struct cache_entry* e = dropped;
        dropped = e->next;
        e->next = 0;
        append_entry(e);
    }
    if (r == 0) r = build(nmp, arg);
    mk_sem_up(g_cache_sem);
    return r;
}

/* Read-modify-write of one unit when no cache exists at all. */
static int write_bit_direct(uint32_t byte, uint8_t mask, struct nmp_info* nmp) {
    int size = mirkern_bitmap_unit_size(nmp);
    int unit = (int)(byte / (uint32_t)size) + mirkern_bitmap_base_unit(nmp);
    uint8_t* buf = mirkern_loop_kmalloc((size_t)size, MK_MEM_CACHE, 0, nmp->minor);
    int r = -1;
    if (!buf) {
        mirkern_printk(LE "NMP%d failed to allocate bitmap_readwrite_buffer.\n", 145, nmp->minor);
        return -1;
    }
    mk_sem_down(g_cache_sem);
    if (mirkern_bitmap_readwrite(buf, unit, nmp, 0) == 0) {
        r = 0;
        if (!(buf[byte % (uint32_t)size] & mask)) {
            buf[byte % (uint32_t)size] |= mask;
            r = mirkern_bitmap_readwrite(buf, unit, nmp, 1);
        }
    }
    mk_sem_up(g_cache_sem);
    mk_kfree(buf);
    return r;
}

/* Gives an idle entry the unit at `start` of `nmp`: its old unit written back first, the
 * new one read. The caller holds the cache semaphore and keeps it, so that no unit is read
 * into the cache while a direct change of the same unit is under way; with no users
 * nobody else reaches the entry. 0, or negative with the entry left holding its old unit
 * (a failed write back, whose bits stay dirty) or free (a failed read). */
static int load_unit(struct cache_entry* e, struct nmp_info* nmp, uint32_t start) {
    const uint32_t size = (uint32_t)mirkern_bitmap_unit_size(nmp);
    /* an old owner that is gone has had its bits dropped (1): the unit is taken all the same */
    int r = e->dirty ? write_back(e, "mirkern_write_cache_bitmap") : 0;
    if (r < 0) return r;
    e->unit_start = start;
    e->owner_minor = nmp->minor;
    e->dirty = 0;
    r = mirkern_bitmap_readwrite(e->data, (int)(start / size) + mirkern_bitmap_base_unit(nmp), nmp,
                                 0);
    if (r < 0) {
        e->unit_start = UNIT_FREE;
        e->owner_minor = -1;
    }
    return r;
}

static int write_cache_bitmap(uint32_t byte, uint8_t mask, struct nmp_info* nmp) {
    uint32_t size = (uint32_t)mirkern_bitmap_unit_size(nmp);
    uint32_t start = byte - byte % size;
    for (;;) {
        struct cache_entry *e, *victim = 0, *hit = 0;
        int r;
        mk_sem_down(g_cache_sem);
        for (e = g_cachetable; e; e = e->next) {
            if (e->owner_minor == -1) {
                victim = e;
                break;
            }
            if (e->owner_minor == nmp->minor && e->unit_start == start) {
                hit = e;
                break;
            }
        }
        if (!hit && !victim) {
            if (g_cachenum < g_max_cachenum && !g_malloc_cache_table_isError) {
                victim = new_cache_entry(nmp->minor);
                if (victim)
                    append_entry(victim);
                else
                    g_malloc_cache_table_isError = 1;
            }
            if (!victim) {
                victim = g_cachetable;
                for (e = g_cachetable; e; e = e->next)
                    if (!e->users && !e->dirty && e->last_use < victim->last_use) victim = e;
            }
        }
        if (hit) {
            hit->users++;
            mk_sem_down(hit->sem);
            mk_sem_up(g_cache_sem);
            hit->data[byte % size] |= mask;
            hit->dirty++;
            hit->last_use = mk_ticks_ms();
            mk_sem_up(hit->sem);
            mk_sem_down(g_cache_sem);
            hit->users--;
            mk_sem_up(g_cache_sem);
            return 1;
        }
        if (victim->users) {
            mk_sem_up(g_cache_sem);
            flush_bitmap_cache();
            continue;
        }
        r = load_unit(victim, nmp, start);
        if (r == 0) {
            victim->data[byte % size] |= mask;
            victim->dirty++;
            victim->last_use = mk_ticks_ms();
        } else if (victim->owner_minor == -1 && victim->next && victim->next->owner_minor != -1) {
            /* a failed read left a free entry among used ones: move it behind them */
            struct cache_entry** at = &g_cachetable;
            while (*at != victim) at = &(*at)->next;
            *at = victim->next;
            victim->next = 0;
            g_cachenum--;
            append_entry(victim);
        }
        mk_sem_up(g_cache_sem);
        return r;
    }
}

/* Changes one unit of an NMP's bitmap directly on the CP, and its cached copy with it. The
 * change is made to the cached copy where there is one (its bits not yet written go along)
 * or else to the unit as read from the CP (`read`; a change of the whole unit needs none),
 * in `buf`, and written; the cached copy takes it only once it is written. The cache
 * semaphore is held throughout and units are loaded only under it, so no copy older than
 * this write outlives it to be written back over it later. `index` counts the units of
 * the bitmap area from 0. 0, or -1 when the unit could not be read or written. */
static int change_unit(struct nmp_info* nmp, uint32_t index, uint8_t* buf, int read,
                       void (*change)(uint8_t* unit, uint32_t size, const void* arg),
                       const void* arg) {
    const uint32_t size = (uint32_t)mirkern_bitmap_unit_size(nmp);
    const uint32_t start = index * size;
    const int unit = (int)index + mirkern_bitmap_base_unit(nmp);
    struct cache_entry* e;
    int r = 0;
    if (g_cache_sem) mk_sem_down(g_cache_sem);
    for (e = g_cachetable; e && !(e->owner_minor == nmp->minor && e->unit_start == start);
         e = e->next) {
    }
    if (e) {
        mk_sem_down(e->sem); /* a bit being set in it, or the unit being written back */
        mk_memcpy(buf, e->data, size);
    } else if (read) {
        r = mirkern_bitmap_readwrite(buf, unit, nmp, 0);
    }
    if (r == 0) {
        change(buf, size, arg);
        r = mirkern_bitmap_readwrite(buf, unit, nmp, 1);
    }
    if (e) {
        if (r == 0) {
            mk_memcpy(e->data, buf, size);
            e->dirty = 0; /* every bit it held went with the write */
            e->last_use = mk_ticks_ms();
        }
        mk_sem_up(e->sem);
    }
    if (g_cache_sem) mk_sem_up(g_cache_sem);
    return r;
}

int mirkern_write_bitmap_from_secnr(uint64_t sector, struct nmp_info* nmp) {
    uint32_t bit;
    if (nmp->bmp_blksize <= 0) {
        mirkern_printk(LW "NMP%d bmp_size_in_sec (%d) is invalid.\n", 200, nmp->minor,
                       nmp->bmp_blksize);
        return -1;
    }
    bit = (uint32_t)(sector / (uint64_t)nmp->bmp_blksize);
    if (!g_cachetable) return write_bit_direct(bit / 8, (uint8_t)(0x80u >> (bit % 8)), nmp);
    return write_cache_bitmap(bit / 8, (uint8_t)(0x80u >> (bit % 8)), nmp);
}

static void set_range(struct nmp_info* nmp, uint64_t first, uint64_t last) {
    uint64_t s, step;
    if (nmp->bmp_blksize <= 0) {
        mirkern_write_bitmap_from_secnr(first, nmp); /* reports the bad size */
        return;
    }
    step = (uint64_t)nmp->bmp_blksize;
    for (s = first - first % step; s <= last; s += step) mirkern_write_bitmap_from_secnr(s, nmp);
}

/* Appends a range for the local writer, which owns the entry from now on. */
static void enqueue(struct wbq_entry* e, struct nmp_info* nmp, uint64_t first, uint64_t last) {
    e->first = first;
    e->last = last;
    e->nmp = nmp;
    e->next = 0;
    mk_spin_lock(g_wrbmp_lock);
    e->prev = g_wrbmp_tail;
    if (g_wrbmp_tail)
        g_wrbmp_tail->next = e;
    else
        g_wrbmp_head = e;
    g_wrbmp_tail = e;
    nmp->bitmap_pending++;
    mk_spin_unlock(g_wrbmp_lock);
    mk_wake_up(g_wrbmp_wq);
}

int add_write_bitmap_queue2(struct nmp_info* nmp, struct io_request* req) {
    struct wbq_entry* e;
    mk_spin_lock(req->lock);
    e = req->wbq;
    req->wbq = 0;
    mk_spin_unlock(req->lock);
    if (!e) {
        mirkern_printk(LI "NMP%d request_queue->wbq is null. (add_write_bitmap_queue2)\n", 166,
                       nmp->minor);
        return -12;
    }
    enqueue(e, nmp, req->sector, req->sector + (req->nsect ? req->nsect - 1 : 0));
    mk_spin_lock(nmp->var->mirror_break_lock);
    if (nmp->mirror_break_state == 1) nmp->mirror_break_state = 2;
    mk_spin_unlock(nmp->var->mirror_break_lock);
    return 1;
}

int mirkern_mark_dirty(int minor, uint64_t first, uint64_t last) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(minor);
    struct wbq_entry* e;
    if (!nmp || last < first) return -1;
    e = mk_kmalloc(sizeof *e, MK_GFP_NOIO, MK_MEM_MISC);
    if (!e) return -1;
    enqueue(e, nmp, first, last);
    return 0;
}

void mirkern_bitmap_wake(void) {
    if (g_wrbmp_wq) mk_wake_up(g_wrbmp_wq);
}

static void drain_queue(void) {
    for (;;) {
        struct wbq_entry* e;
        struct nmp_info* nmp;
        int drained;
        mk_spin_lock(g_wrbmp_lock);
        e = g_wrbmp_head;
        if (e) {
            g_wrbmp_head = e->next;
            if (g_wrbmp_head)
                g_wrbmp_head->prev = 0;
            else
                g_wrbmp_tail = 0;
        }
        mk_spin_unlock(g_wrbmp_lock);
        if (!e) break;
        nmp = e->nmp;
        set_range(nmp, e->first, e->last);
        mk_spin_lock(g_wrbmp_lock);
        drained = --nmp->bitmap_pending == 0;
        mk_spin_unlock(g_wrbmp_lock);
        mk_kfree(e);
        if (drained) mk_wake_up(nmp->var->recovery_wq); /* a recovery's preparation */
    }
    flush_bitmap_cache();
}

static int queue_not_empty(void* arg) {
    int waiting;
    (void)arg;
    mk_spin_lock(g_wrbmp_lock);
    waiting = g_wrbmp_head != 0;
    mk_spin_unlock(g_wrbmp_lock);
    return waiting;
}

static int timer_thread_ended(void* arg) {
    (void)arg;
    return !__atomic_load_n(&g_disconnection_thread.running, __ATOMIC_ACQUIRE);
}

int mirkern_local_bitmap_write_thread(void* arg) {
    struct thread_info* ti = arg;
    int told = 0;
    while (mirkern_thread_wait(g_wrbmp_wq, queue_not_empty, 0, 5000)) drain_queue();
    drain_queue();
    while (__atomic_load_n(&g_disconnection_thread.running, __ATOMIC_ACQUIRE)) {
        if (!told)
            mirkern_printk(LI
                           "mirkern_local_bitmap_write_thread is waiting for "
                           "timer_disconnection_thread terminated.\n",
                           133);
        told = 1;
        mk_wait_event(g_wrbmp_wq, timer_thread_ended, 0, 1000, 0);
        drain_queue();
    }
    mirkern_thread_end(ti, "mirkern_local_bitmap_write_thread");
    return 0;
}

static int never(void* arg) {
    (void)arg;
    return 0;
}

int mirkern_remote_bitmap_write_thread(void* arg) {
    struct thread_info* ti = arg;
    while (mirkern_thread_wait(
        g_remote_wrbmp_wq, never, 0,
        (unsigned)__atomic_load_n(&g_bmp_chk_interval, __ATOMIC_RELAXED) * 1000u)) {
        mirkern_expire_wait_ack2(0);
        flush_bitmap_cache();
    }
    mirkern_expire_wait_ack2(1);
    flush_bitmap_cache();
    mirkern_thread_end(ti, "mirkern_remote_bitmap_write_thread");
    return 0;
}

struct bit_range {
    uint64_t first, last; /* bits of one unit */
    int value;
};

static void change_bits(uint8_t* unit, uint32_t size, const void* arg) {
    const struct bit_range* br = arg;
    const uint64_t bits_per_unit = (uint64_t)size * 8;
    uint64_t b;
    for (b = br->first; b <= br->last; b++) {
        uint32_t in = (uint32_t)(b % bits_per_unit);
        uint8_t mask = (uint8_t)(0x80u >> (in % 8));
        if (br->value == 1)
            unit[in / 8] |= mask;
        else if (br->value == 0)
            unit[in / 8] &= (uint8_t)~mask;
        else
            unit[in / 8] = 0;
    }
}

static int clear2(uint64_t first, uint64_t last, struct nmp_info* nmp, int value) {
    const int size = mirkern_bitmap_unit_size(nmp);
    const struct bit_range br = {first, last, value};
    uint8_t* buf = mirkern_loop_kmalloc((size_t)size, MK_MEM_CACHE, 0, nmp->minor);
    int r;
    if (!buf) {
        mirkern_printk(LE "NMP%d failed to allocate bitmap_readwrite_buffer.\n", 145, nmp->minor);
        return -1;
    }
    if (value != 0 && value != 1)
        mirkern_printk(LE "NMP%d bitmap clear flag (%d) is invalid. (mirkern_bitmap_clear2)\n", 182,
                       nmp->minor, value);
    r = change_unit(nmp, (uint32_t)(first / ((uint64_t)size * 8)), buf, 1, change_bits, &br);
    mk_kfree(buf);
    return r;
}

static void fill_unit(uint8_t* unit, uint32_t size, const void* arg) {
    mk_memset(unit, *(const int*)arg ? 0xFF : 0, size);
}

int mirkern_bitmap_fill(struct nmp_info* nmp, uint64_t units, int value, uint8_t* buf) {
    uint64_t u;
    for (u = 0; u < units; u++)
        if (change_unit(nmp, (uint32_t)u, buf, 0, fill_unit, &value) < 0) return -1;
    return 0;
}

int mirkern_bitmap_clear1(uint64_t first, uint64_t last, struct nmp_info* nmp, int value) {
    uint64_t per = (uint64_t)mirkern_bitmap_unit_size(nmp) * 8;
    while (first <= last) {
        uint64_t end = first - first % per + per - 1;
        if (end > last) end = last;
        if (clear2(first, end, nmp, value) < 0) {
            mirkern_printk(LE "NMP%d failed to clear bitmap to Cluster Partition.\n", 161,
                           nmp->minor);
            return -1;
        }
        first = end + 1;
    }
    return 0;
}

/* The longest a recovery's preparation waits for the writes before it: the ten 2-second
 * pauses of its former fixed rounds. A write still going on after it is left to the
 * recovery's watch, which any write that ends unmirrored trips. */
#define EARLIER_WRITES_WAIT_MS 20000u
#define BITMAP_WAIT_MS 5000u
#define BITMAP_WAITS 120

struct generation_wait {
    struct nmp_info* nmp;
    uint32_t flips;
    int only_while_mirrored;
};

static int mirrored(struct nmp_info* nmp) {
    int open;
    mk_spin_lock(nmp->var->state_lock);
    open = nmp->com_port_open;
    mk_spin_unlock(nmp->var->state_lock);
    return open && !mirkern_holding(nmp);
}

/* The generation before the current one has ended, or another preparation has started a
 * generation since, which it only does once this one has ended. */
static int previous_generation_ended(void* arg) {
    struct generation_wait* w = arg;
    struct nmp_info* nmp = w->nmp;
    int ended;
    mk_spin_lock(nmp->var->mirror_break_lock);
    ended = nmp->write_flips != w->flips || nmp->writes_in_flight[(w->flips & 1) ^ 1] == 0;
    mk_spin_unlock(nmp->var->mirror_break_lock);
    return ended || (w->only_while_mirrored && !mirrored(nmp));
}

static int wait_generation(struct generation_wait* w, uint64_t deadline) {
    for (;;) {
        const uint64_t now = mk_ticks_ms();
        if (previous_generation_ended(w)) return 1;
        if (now >= deadline) return 0;
        mk_wait_event(w->nmp->var->recovery_wq, previous_generation_ended, w,
                      (unsigned)(deadline - now), 0);
    }
}

/* Waits until every write that had started when it was called is on both DPs or queued
 * for the bitmap: it starts a new generation of writes and waits for the one before to
 * end. With nothing in flight it returns at once. A generation is started only once the
 * one before it has ended, so that writes of two calls never share one. With
 * `only_while_mirrored`, it stops waiting once the N/W port is closed or writes are held
 * for an unknown break: those writes cannot end before the caller hears of the break. */
static void wait_earlier_writes(struct nmp_info* nmp, int only_while_mirrored) {
    const uint64_t deadline = mk_ticks_ms() + EARLIER_WRITES_WAIT_MS;
    struct generation_wait w = {nmp, 0, only_while_mirrored};
    mk_spin_lock(nmp->var->mirror_break_lock);
    w.flips = nmp->write_flips;
    mk_spin_unlock(nmp->var->mirror_break_lock);
    for (;;) {
        int flipped = 0;
        if (!wait_generation(&w, deadline)) return;
        if (only_while_mirrored && !mirrored(nmp)) return;
        mk_spin_lock(nmp->var->mirror_break_lock);
        if (nmp->write_flips != w.flips) {
            w.flips = nmp->write_flips; /* another call started one: wait for that one too */
        } else if (nmp->writes_in_flight[(w.flips & 1) ^ 1] == 0) {
            w.flips = ++nmp->write_flips;
            flipped = 1;
        }
        mk_spin_unlock(nmp->var->mirror_break_lock);
        if (flipped) break;
    }
    wait_generation(&w, deadline);
}

static int bitmap_queue_drained(void* arg) {
    struct nmp_info* nmp = arg;
    uint32_t pending;
    mk_spin_lock(g_wrbmp_lock);
    pending = nmp->bitmap_pending;
    mk_spin_unlock(g_wrbmp_lock);
    return pending == 0;
}

static int drain_bitmap_queue(struct nmp_info* nmp) {
    int waits = 0;
    while (!bitmap_queue_drained(nmp)) {
        if (waits++ >= BITMAP_WAITS) return PG_DRV_BITMAP_WAIT_TIMEOUT;
        mk_wake_up(g_wrbmp_wq);
        mk_wait_event(nmp->var->recovery_wq, bitmap_queue_drained, nmp, BITMAP_WAIT_MS, 0);
    }
    flush_bitmap_cache();
    return PG_DRV_OK;
}

static int nmp_configured(struct nmp_info* nmp) {
    return mirkern_get_index_from_minor(nmp->minor, "mirkern_wait_bitmap_queue_empty") >= 0;
}

int mirkern_wait_bitmap_queue_empty(struct nmp_info* nmp) {
    if (!nmp_configured(nmp)) return PG_DRV_NO_NMP;
    wait_earlier_writes(nmp, 0);
    return drain_bitmap_queue(nmp);
}

/* The watch is set before the last drain: a write that ends unmirrored from here on either
 * queued its bits before the watch, and they are on the CP when this returns, or trips it.
 * Set after, a write ending in between would do neither. */
int mirkern_prepare_recovery(struct nmp_info* nmp) {
    int r;
    if (!nmp_configured(nmp)) return PG_DRV_NO_NMP;
    wait_earlier_writes(nmp, 1);
    mk_spin_lock(nmp->var->mirror_break_lock);
    nmp->mirror_break_state = 1;
    mk_spin_unlock(nmp->var->mirror_break_lock);
    r = drain_bitmap_queue(nmp);
    if (r == PG_DRV_OK && !nmp_configured(nmp)) r = PG_DRV_NO_NMP;
    if (r != PG_DRV_OK) {
        mk_spin_lock(nmp->var->mirror_break_lock);
        nmp->mirror_break_state = 0;
        mk_spin_unlock(nmp->var->mirror_break_lock);
    }
    return r;
}

int mirkern_bitmap_init(void) {
    if (!(g_wrbmp_lock = mk_spin_alloc()) || !(g_wrbmp_wq = mk_waitq_alloc())) {
        mirkern_printk(LE "Failed to allocate g_wrbmp.sys_var.\n", 145);
        return -1;
    }
    if (!(g_cache_sem = mk_sem_alloc(1))) {
        mirkern_printk(LE "Failed to allocate g_cache_sem.\n", 145);
        return -1;
    }
    g_cachenum = 0;
    g_malloc_cache_table_isError = 0;
    g_cachetable = mk_kmalloc(sizeof *g_cachetable, MK_GFP_ATOMIC, MK_MEM_CACHE);
    if (g_cachetable) {
        g_cachetable->sem = mk_sem_alloc(1);
        if (!g_cachetable->sem) {
            mirkern_printk(LE "Failed to allocate g_cachetable->sig_sem.\n", 145);
            mk_kfree(g_cachetable);
            g_cachetable = 0;
        } else {
            g_cachetable->unit_start = UNIT_FREE;
            g_cachetable->owner_minor = -1;
            g_cachenum = 1;
        }
    }
    return 0;
}

void mirkern_bitmap_free(void) {
    while (g_cachetable) {
        struct cache_entry* e = g_cachetable;
        g_cachetable = e->next;
        mk_sem_free(e->sem);
        mk_kfree(e);
    }
    while (g_wrbmp_head) {
        struct wbq_entry* e = g_wrbmp_head;
        g_wrbmp_head = e->next;
        mk_kfree(e);
    }
    g_wrbmp_tail = 0;
    g_cachenum = 0;
    mk_sem_free(g_cache_sem);
    mk_spin_free(g_wrbmp_lock);
    mk_waitq_free(g_wrbmp_wq);
    g_cache_sem = 0;
    g_wrbmp_lock = 0;
    g_wrbmp_wq = 0;
}

/* The driver's frame: module parameters and globals, the log function, load and unload,
 * NMP look-ups, and the life of the driver's threads. Every other file of the core stands
 * in this one: control calls create NMPs (mirkern_init.c), requests enter through the
 * write path (mirkern_write.c), the bitmap and time stamps have their own files. */
#include "mirkern.h"

/* Loading builds the driver in layers: proc entries, block device number, disks, then locks and
   queues, and a failure at one layer undoes those before it. Threads are tracked by two fields:
   the starter sets running and stores the pid, the thread clears running through
   mirkern_thread_end as it finishes, and the stop loops keep signalling until running reads 0.
   Unloading stops the threads before it frees the NMPs, the dcq entries and the locks. Code that
   can run before the locks exist, such as the log function and the look-up by minor, tests the
   pointer first. */
int g_mirkern_major = 218;
/* The position in this array is the disk slot passed to mk_disk_add, so slot and minor differ in
   general: with minors {2, 5}, minor 5 is slot 1. */
int nmp_minor[MIRKERN_MAX_NMP];
int nmp_minor_argc;
int g_nmp_count;

struct nmp_info* g_nmp_head;
/* Null until load has allocated it and again after unload; mirkern_get_nmp_by_minor then reports
   no NMP. */
struct mk_spinlock* g_nmp_list_lock;
/* Indexed by minor, not by disk slot; load stores the same 1024 here that it gives the disk as
   capacity. */
uint64_t my_disk[MIRKERN_MINOR_MAX + 1];
int g_max_minor;
struct mk_spinlock* g_max_lock;
uint32_t g_make_request_cnt, g_make_request_max_cnt, g_make_request_peak;
int mirkern_min_request_count = 256, mirkern_max_request_count = 12288;
volatile int g_mirkern_shutdown;
struct dcq_entry *g_dcq_head, *g_dcq_tail;
struct mk_spinlock* g_dcq_lock;
struct mk_waitq* g_dcq_wq;
int g_max_cachenum = 256, g_bmp_chk_interval = 100;
struct mk_waitq *g_remote_wrbmp_wq, *g_disk_error_wq;
PG_DISK_ERROR_ACTION g_disk_error_action = {0, 1, DISK_ERROR_ACTION_RESET, DISK_ERROR_ACTION_RESET};
PG_DRIVER_ADJ g_driver_adj = {0, 0, 0, 0, 1, 0};
/* A nonzero pid marks a thread as started and is cleared only at unload; running tells whether it
   is still alive. */
struct thread_info g_disconnection_thread, g_local_bitmap_thread, g_remote_bitmap_thread,
    g_disk_error_thread;

static char mirkern_printk_buf[1024];
static struct mk_spinlock* printk_fallback_lock;
/* Slots 0 to disks_added - 1 are registered with the kernel, which is what mirkern_disk_clean has
   to undo. */
static int disks_added;

/* The message is formatted in a buffer of its own, so threads do not share text, and the
   allocation is atomic so that logging does not sleep for memory. Longer messages are cut at the
   1024-byte buffer. The LI, LW and LE prefixes consume the first argument, the message number,
   which is why it precedes the values the visible text names. */
void mirkern_printk(const char* fmt, ...) {
    va_list ap;
    char* buf = mk_kmalloc(1024, MK_GFP_ATOMIC, MK_MEM_PRINTK);
    if (!buf) {
        mk_snprintf(mirkern_printk_buf, sizeof mirkern_printk_buf,
                    LW "Failed to allocate printk_buf, other area used instead.\n", 147);
        mk_log(mirkern_printk_buf);
        /* the fallback is one buffer for every thread */
        if (printk_fallback_lock) mk_spin_lock(printk_fallback_lock);
        va_start(ap, fmt);
        mk_vsnprintf(mirkern_printk_buf, sizeof mirkern_printk_buf, fmt, ap);
        va_end(ap);
        mk_log(mirkern_printk_buf);
        if (printk_fallback_lock) mk_spin_unlock(printk_fallback_lock);
        return;
    }
    va_start(ap, fmt);
    mk_vsnprintf(buf, 1024, fmt, ap);
    va_end(ap);
    mk_log(buf);
    mk_kfree(buf);
}

/* The minor takes the low 20 bits, so it must stay below 1048576 or it would run into the major.
   Major 218 with minor 3 gives 0x0DA00003; mirkern_get_nmp_info masks with 0xFFFFF to get the 3
   back. */
uint32_t mirkern_MKDEV(int major, int minor) {
    return ((uint32_t)major << 20) | (uint32_t)minor;
}

/* Returns null when no NMP has this minor, since the walk then ends with n null. The lock covers
   the walk only, not the caller's later use of the node. */
struct nmp_info* mirkern_get_nmp_by_minor(int minor) {
    struct nmp_info* n;
    if (!g_nmp_list_lock) return 0;
    mk_spin_lock(g_nmp_list_lock);
    for (n = g_nmp_head; n; n = n->next)
        if (n->minor == minor) break;
    mk_spin_unlock(g_nmp_list_lock);
    return n;
}

struct nmp_info* mirkern_get_nmp_info(uint32_t devnum) {
    return mirkern_get_nmp_by_minor((int)(devnum & 0xFFFFF));
}

/* Searches only the first g_nmp_count entries, because the unused ones are zeroed and would look
   like minor 0. The caller's name is there only for the warning. */
int mirkern_get_index_from_minor(int minor, const char* caller) {
    int i;
    for (i = 0; i < g_nmp_count; i++)
        if (nmp_minor[i] == minor) return i;
    mirkern_printk(LW "NMP%d device does not exist. (%s)\n", 141, minor, caller);
    return -1;
}

/* Makes up to five attempts with four one-second sleeps between them, so a final failure takes
   about four seconds and the caller must be able to sleep. A null retry_msg keeps the retries
   silent, and a negative minor leaves out the NMP prefix. Null is returned after the fifth
   failure. */
void* mirkern_loop_kmalloc(size_t size, enum mk_mem_kind kind, const char* retry_msg, int minor) {
    int attempt;
    for (attempt = 0; attempt < 5; attempt++) {
        /* NOIO keeps the allocator from starting I/O to reclaim memory, which could come back to
           this block driver and wait on itself. */
        void* p = mk_kmalloc(size, MK_GFP_NOIO, kind);
        if (p) return p;
        if (retry_msg && minor < 0) mirkern_printk(LI "%s\n", 146, retry_msg);
        if (retry_msg && minor >= 0) mirkern_printk(LI "NMP%d %s\n", 146, minor, retry_msg);
        /* No wait after the last attempt, as nothing would be tried afterwards. */
        if (attempt < 4) {
            mk_flush_scheduled_work();
            mk_msleep(1000, 0);
        }
    }
    return 0;
}

/* Writes seven characters and a terminator, filling out exactly. With SYNC_FLAG_R set the letters
   after the R are lower case: R and B alone give "<Rb--s>", while a flag of 0 gives "<----S>". */
void mirkern_render_sync_flag(int flag, char out[8]) {
    out[0] = '<';
    if (flag & SYNC_FLAG_R) {
        out[1] = 'R';
        out[2] = (flag & SYNC_FLAG_B) ? 'b' : '-';
        out[3] = (flag & SYNC_FLAG_I) ? 'i' : '-';
        out[4] = (flag & SYNC_FLAG_F) ? 'f' : '-';
        out[5] = (flag & SYNC_FLAG_N) ? 'n' : 's';
    } else {
        out[1] = '-';
        out[2] = (flag & SYNC_FLAG_B) ? 'B' : '-';
        out[3] = (flag & SYNC_FLAG_I) ? 'I' : '-';
        out[4] = (flag & SYNC_FLAG_F) ? 'F' : '-';
        /* Without N, the capital S appears only when all four low bits are clear; one of them set
           turns it into a small s. */
        out[5] = (flag & SYNC_FLAG_N) ? 'N' : (flag & 15) ? 's' : 'S';
    }
    out[6] = '>';
    out[7] = 0;
}

/* Called once for each direction; whichever call completes the pair opens the port. Test and set
   happen under state_lock, so one caller alone logs the opening and triggers the resend, and later
   calls on an open port change nothing but the flags. */
void mirkern_open_com_port(struct nmp_info* nmp, int side) {
    mk_spin_lock(nmp->var->state_lock);
    if (side == 0)
        nmp->hb_client_ok = 1;
    else
        nmp->hb_server_ok = 1;
    if (nmp->hb_client_ok && nmp->hb_server_ok && !nmp->com_port_open) {
        nmp->com_port_open = 1;
        nmp->port_was_open = nmp->io_port_open;
        /* The lock is dropped before logging and resending, so neither runs with the spinlock
           held. */
        mk_spin_unlock(nmp->var->state_lock);
        mirkern_printk(LI "NMP%d N/W port opened.\n", 154, nmp->minor);
        mirkern_resend_unanswered_soon(nmp);
        return;
    }
    mk_spin_unlock(nmp->var->state_lock);
}

/* The port opens when both directions have answered since the connection was last lost:
 * this side's HB request, and the peer's. A client answer left over from before a loss
 * would let the peer's next request alone open the port while every MDC is still in
 * error, and the first ACK1 sent back would find no network to go over. */
void mirkern_close_com_port(struct nmp_info* nmp) {
    /* The old state is kept so that closing a port that is already closed logs nothing. */
    int was_open;
    mk_spin_lock(nmp->var->state_lock);
    was_open = nmp->com_port_open;
    nmp->com_port_open = 0;
    nmp->hb_client_ok = 0;
    mk_spin_unlock(nmp->var->state_lock);
    if (was_open) mirkern_printk(LI "NMP%d N/W port closed.\n", 155, nmp->minor);
}

/* Reads and consumes the event in one locked step: state 2 is reported once and reset to 0, so a
   second call returns 0 until it is set again. Other states are left as they are. */
int mirkern_isMirrorbreak(struct nmp_info* nmp) {
    int broke;
    mk_spin_lock(nmp->var->mirror_break_lock);
    broke = nmp->mirror_break_state == 2;
    if (broke) nmp->mirror_break_state = 0;
    mk_spin_unlock(nmp->var->mirror_break_lock);
    return broke;
}

/* ---- threads ---- */

int mirkern_thread_wait(struct mk_waitq* q, int (*cond)(void*), void* arg, unsigned ms) {
    if (mk_stop_pending()) return 0;
    if (q && cond)
        return mk_wait_event(q, cond, arg, ms, 1) != MK_ERESTARTSYS && !mk_stop_pending();
    return mk_msleep(ms, 1) == 0 && !mk_stop_pending();
}

/* Must be the thread's last use of ti: once running reads 0, the stopping side may go on to free
   the NMP that holds it. The release store pairs with the acquire loads of the stop loops, so they
   also see what the thread wrote before. */
void mirkern_thread_end(struct thread_info* ti, const char* name) {
    mirkern_printk(LI "killing thread...........OK (%s)\n", 132, name);
    __atomic_store_n(&ti->running, 0, __ATOMIC_RELEASE);
}

/* Each row points at the global thread_info itself, so starting it updates the very fields the
   stop loop polls. */
struct global_thread {
    struct thread_info* ti;
    int (*fn)(void*);
    const char* name; /* padded as the log lines show it */
};

/* May be called again: threads with a pid are skipped. On failure it returns -1 and leaves those
   already started running, so a later call tries only the rest. */
int mirkern_start_global_threads(void) {
    static const struct global_thread order[] = {
        {&g_disconnection_thread, timer_disconnection_thread, "timer_disconnection_thread        "},
        {&g_local_bitmap_thread, mirkern_local_bitmap_write_thread,
         "mirkern_local_bitmap_write_thread  "},
        {&g_remote_bitmap_thread, mirkern_remote_bitmap_write_thread,
         "mirkern_remote_bitmap_write_thread "},
        {&g_disk_error_thread, mirkern_disk_error_operate_thread,
         "mirkern_disk_error_operate_thread  "},
    };
    unsigned i;
    for (i = 0; i < sizeof order / sizeof order[0]; i++) {
        int pid;
        if (order[i].ti->pid) continue;
        /* Set before the start, since a thread that ended at once would clear it first; setting it
           afterwards would leave a dead thread marked as running and the stop loop waiting on it. */
        order[i].ti->running = 1;
        pid = mk_thread_start(MIRKERN_THREAD_NAME, order[i].fn, order[i].ti);
        if (pid < 0) {
            order[i].ti->running = 0;
            mirkern_printk(LE "Failed to fork thread: %s(err=%d)\n", 131, order[i].name, pid);
            return -1;
        }
        order[i].ti->pid = pid;
        mirkern_printk(LI "New thread: %s(PID=%d)\n", 130, order[i].name, pid);
    }
    return 0;
}

/* Filled by position, so the order must follow the NT_ constants; the function table below names
   its slots and does not depend on order. */
static const char* const nmp_thread_names[NT_COUNT] = {
    "mirkern_remote_write_thread", "mirkern_send_ack1_thread", "mirkern_send_data_thread",
    "mirkern_accept_thread",       "mirkern_send_ack2_thread", "mirkern_ack2_svr_thread",
    "mirkern_hb_svr_thread",       "mirkern_hb_client_thread"};

static int (*const nmp_thread_fns[NT_COUNT])(void*) = {
    [NT_REMOTE_WRITE] = mirkern_remote_write_thread,
    [NT_SEND_ACK1] = mirkern_send_ack1_thread,
    [NT_ACCEPT] = mirkern_accept_thread,
    [NT_SEND_ACK2] = mirkern_send_ack2_thread,
    [NT_ACK2_SVR] = mirkern_ack2_svr_thread,
    [NT_HB_SVR] = mirkern_hb_svr_thread,
    [NT_SEND_DATA] = mirkern_send_data_thread,
    [NT_HB_CLIENT] = mirkern_hb_client_thread,
};

/* Stops at the first failure with -1 and leaves the threads started so far alive; ending them is
   up to the caller, through mirkern_stop_nmp_threads. */
int mirkern_start_nmp_threads(struct nmp_info* nmp) {
    static const int order[] = {NT_ACK2_SVR,     NT_SEND_ACK2, NT_HB_SVR, NT_HB_CLIENT,
                                NT_REMOTE_WRITE, NT_SEND_ACK1, NT_ACCEPT, NT_SEND_DATA};
    unsigned i;
    for (i = 0; i < sizeof order / sizeof order[0]; i++) {
        int slot = order[i], pid;
        struct thread_info* ti = &nmp->threads[slot];
        /* The data sender runs only in sync_mode 0; in other modes its slot is left untouched and
           does not hold up the stop loop. */
        if (slot == NT_SEND_DATA && nmp->sync_mode != 0) continue;
        ti->running = 1;
        /* Name and NMP are filled in before the start because the new thread receives ti as its
           argument and may read them at once. */
        ti->name = nmp_thread_names[slot];
        ti->nmp = nmp;
        pid = mk_thread_start(MIRKERN_THREAD_NAME, nmp_thread_fns[slot], ti);
        if (pid < 0) {
            ti->running = 0;
            mirkern_printk(LE "NMP%d failed to fork thread: %-30s(err=%d)\n", 131, nmp->minor,
                           nmp_thread_names[slot], pid);
            return -1;
        }
        ti->pid = pid;
        mirkern_printk(LI "NMP%d new thread: %-30s(PID=%d)\n", 130, nmp->minor,
                       nmp_thread_names[slot], pid);
    }
    return 0;
}

/* Stopping threads is polled once a second at most; nothing wakes this queue. */
static struct mk_waitq* g_thread_end_wq;

static int nmp_threads_ended(void* arg) {
    return mirkern_nmp_threads_running(arg) == 0;
}

static int global_threads_ended(void* arg) {
    (void)arg;
    return !__atomic_load_n(&g_disconnection_thread.running, __ATOMIC_ACQUIRE) &&
           !__atomic_load_n(&g_remote_bitmap_thread.running, __ATOMIC_ACQUIRE) &&
           !__atomic_load_n(&g_local_bitmap_thread.running, __ATOMIC_ACQUIRE) &&
           !__atomic_load_n(&g_disk_error_thread.running, __ATOMIC_ACQUIRE);
}

/* Callers loop around this and check again themselves, so returning early or late does no harm.
   The plain sleep covers a queue that was not allocated. */
static void wait_a_second_for(int (*ended)(void*), void* arg) {
    if (g_thread_end_wq)
        mk_wait_event(g_thread_end_wq, ended, arg, 1000, 0);
    else
        mk_msleep(1000, 0);
}

/* Each flag is 0 or 1, so the sum is the number of live threads, and 0 means all have ended. */
int mirkern_nmp_threads_running(struct nmp_info* nmp) {
    int i, n = 0;
    for (i = 0; i < NT_COUNT; i++) n += __atomic_load_n(&nmp->threads[i].running, __ATOMIC_ACQUIRE);
    return n;
}

/* Signals every thread still running, waits up to a second, and repeats until none is left, so a
   thread that missed a signal gets another. There is no time limit: a thread that never ends keeps
   the caller here. */
void mirkern_stop_nmp_threads(struct nmp_info* nmp) {
    static const int order[] = {NT_ACCEPT,    NT_REMOTE_WRITE, NT_SEND_ACK1, NT_SEND_DATA,
                                NT_SEND_ACK2, NT_ACK2_SVR,     NT_HB_CLIENT, NT_HB_SVR};
    while (mirkern_nmp_threads_running(nmp)) {
        unsigned i;
        for (i = 0; i < sizeof order / sizeof order[0]; i++) {
            struct thread_info* ti = &nmp->threads[order[i]];
            /* The pid is stored only after mk_thread_start returns, so a thread may be running
               with pid 0 for a moment; it cannot be signalled yet and is caught in a later round. */
            if (__atomic_load_n(&ti->running, __ATOMIC_ACQUIRE) && ti->pid)
                mk_thread_signal_stop(ti->pid);
        }
        wait_a_second_for(nmp_threads_ended, nmp);
    }
    /* Cleared only after all have ended, so that no later signal goes to a process number the
       kernel has since given to another. */
    for (unsigned i = 0; i < NT_COUNT; i++) nmp->threads[i].pid = 0;
    /* Comes last, when no thread of this NMP is left to take in further writes. */
    mirkern_wait_received_writes(nmp);
}

/* Ends on the first round that finds no started thread running. Pids are left set here;
   mirkern_cleanup_module clears them. */
static void stop_global_threads(void) {
    struct thread_info* order[] = {&g_disconnection_thread, &g_remote_bitmap_thread,
                                   &g_local_bitmap_thread, &g_disk_error_thread};
    for (;;) {
        unsigned i;
        int running = 0;
        for (i = 0; i < 4; i++) {
            if (__atomic_load_n(&order[i]->running, __ATOMIC_ACQUIRE) && order[i]->pid) {
                mk_thread_signal_stop(order[i]->pid);
                running = 1;
            }
        }
        if (!running) break;
        wait_a_second_for(global_threads_ended, 0);
    }
}

/* An open mount port or outstanding requests are only logged; the threads are stopped all the
   same. The per-NMP threads go before the global ones. */
static void mirkern_kill_all_thread(void) {
    struct nmp_info* nmp;
    for (nmp = g_nmp_head; nmp; nmp = nmp->next) {
        if (nmp->mount_port_open)
            mirkern_printk(LE "NMP%d killing thread, but mount port is still opened.\n", 136,
                           nmp->minor);
        if (nmp->req_count)
            mirkern_printk(LE "NMP%d killing thread, but %lu I/O request still exist.\n", 137,
                           nmp->minor, (unsigned long)nmp->req_count);
        mirkern_stop_nmp_threads(nmp);
    }
    stop_global_threads();
}

/* ---- load and unload ---- */

static void mirkern_disk_clean(void) {
    int i;
    for (i = 0; i < disks_added; i++) {
        mirkern_printk(LI "Deleting disk NMP%-2d with major=%d minor=%d.\n", 111, nmp_minor[i],
                       g_mirkern_major, nmp_minor[i]);
        mk_disk_del(i);
        mirkern_printk(LI "Cleaning up   NMP%-2d queue.\n", 112, nmp_minor[i]);
    }
    disks_added = 0;
}

static int mirkern_disk_init(void) {
    int i;
    for (i = 0; i < g_nmp_count; i++) {
        char name[16];
        mk_snprintf(name, sizeof name, "NMP%d", nmp_minor[i]);
        if (mk_disk_add(i, g_mirkern_major, nmp_minor[i], name) < 0) {
            mirkern_printk(LE "Failed to allocate disk.\n", 145);
            mirkern_disk_clean();
            return -1;
        }
        /* Advanced after each success, so if slot 2 fails, mirkern_disk_clean removes slots 0 and
           1 and does not touch slot 2. */
        disks_added = i + 1;
        mk_disk_set_capacity(i, 1024);
        /* The minor comes from a module parameter, so it is checked before it indexes my_disk. */
        if (nmp_minor[i] >= 0 && nmp_minor[i] <= MIRKERN_MINOR_MAX) my_disk[nmp_minor[i]] = 1024;
        mirkern_printk(LI "Adding disk NMP%-2d with major=%d minor=%d.\n", 110, nmp_minor[i],
                       g_mirkern_major, nmp_minor[i]);
    }
    return 0;
}

/* Also runs after a partly failed load, when some of these pointers are still null. They are reset
   to null because the log function and the look-ups use that to tell that a lock is gone. */
static void free_module_variable(void) {
    mk_spin_free(g_nmp_list_lock);
    mk_spin_free(g_dcq_lock);
    mk_waitq_free(g_dcq_wq);
    mk_spin_free(g_max_lock);
    mk_waitq_free(g_remote_wrbmp_wq);
    mk_waitq_free(g_disk_error_wq);
    mk_spin_free(printk_fallback_lock);
    mk_waitq_free(g_thread_end_wq);
    g_thread_end_wq = 0;
    g_nmp_list_lock = 0;
    g_dcq_lock = 0;
    g_dcq_wq = 0;
    g_max_lock = 0;
    g_remote_wrbmp_wq = g_disk_error_wq = 0;
    printk_fallback_lock = 0;
    mirkern_wait_ack2_free();
    mirkern_compress_free();
    mirkern_trans_table_free();
    mirkern_bitmap_free();
}

/* On failure it releases everything itself through free_module_variable, so the caller only has to
   undo its own earlier steps. */
static int mirkern_init_module_variable(void) {
    if (!(g_nmp_list_lock = mk_spin_alloc())) {
        mirkern_printk(LE "Failed to allocate g_nmp_list.nmp_list_lock.\n", 145);
        goto fail;
    }
    if (!(g_dcq_lock = mk_spin_alloc()) || !(g_dcq_wq = mk_waitq_alloc())) {
        mirkern_printk(LE "Failed to allocate g_dcq_head.sys.\n", 145);
        goto fail;
    }
    if (mirkern_bitmap_init() < 0 || mirkern_wait_ack2_init() < 0 || mirkern_compress_init() < 0 ||
        mirkern_trans_table_init() < 0)
        goto fail;
    g_make_request_cnt = 0;
    g_make_request_max_cnt = 4096;
    g_make_request_peak = 0;
    return 0;
fail:
    free_module_variable();
    return -PG_DRV_NOMEM;
}

/* Waits for readers of each entry for up to 30 one-second rounds, then removes it regardless; with
   both entries held open, unloading is delayed by about a minute. */
static void remove_procs(void) {
    static const char* const names[] = {"mirkerninner", "mirkernstat"};
    unsigned i;
    for (i = 0; i < 2; i++) {
        int waited = 0, users;
        while ((users = mk_proc_users(names[i])) > 0 && waited < 30) {
            mirkern_printk(LI "%s is busy. (proc->count=%d)\n", 122, names[i], users);
            mk_msleep(1000, 0);
            waited++;
        }
        if (waited >= 30)
            mirkern_printk(LI "Forced to remove %s after waiting %d seconds.\n", 123, names[i], 30);
        mk_proc_remove(names[i]);
    }
}

/* Returns 0 or a negative error. Each failure branch must undo every step that came before it, so
   a new step needs its undo added to all the later branches. */
int mirkern_init_module(void) {
    int i, r;
    /* Entries beyond those passed in are zeroed, so no minor from elsewhere stays in the unused
       slots. */
    for (i = 0; i < MIRKERN_MAX_NMP; i++)
        if (i >= nmp_minor_argc) nmp_minor[i] = 0;
    for (i = 0; i <= MIRKERN_MINOR_MAX; i++) my_disk[i] = 0;
    g_nmp_count = nmp_minor_argc;
    g_mirkern_shutdown = 0;
    if (g_nmp_count <= 0) {
        mirkern_printk(LE "insmod did not pass nmp_minor array to %s with module_param_array.\n",
                       120, MIRKERN_NAME);
        return -MK_EIO;
    }
    /* Starts from the first minor, which exists because the count was checked above; minors {1, 4,
       2} give 4. */
    g_max_minor = nmp_minor[0];
    for (i = 1; i < g_nmp_count; i++)
        if (nmp_minor[i] > g_max_minor) g_max_minor = nmp_minor[i];
    if (mk_proc_create("mirkernstat", mirkern_proc_stat_show) < 0) {
        mirkern_printk(LE "Failed to create a proc file %s.\n", 121, "mirkernstat");
        return -MK_EIO;
    }
    if (mk_proc_create("mirkerninner", mirkern_proc_inner_show) < 0) {
        mirkern_printk(LE "Failed to create a proc file %s.\n", 121, "mirkerninner");
        mk_proc_remove("mirkernstat");
        return -MK_EIO;
    }
    if (mk_register_blkdev(g_mirkern_major, MIRKERN_NAME) < 0) {
        mirkern_printk(LE "Failed to register blkdev with major=%d.\n", 102, g_mirkern_major);
        remove_procs();
        return -MK_EIO;
    }
    mirkern_printk(LI "Registered blkdev with major=%d.\n", 101, g_mirkern_major);
    if (mirkern_disk_init() < 0) {
        mk_unregister_blkdev(g_mirkern_major, MIRKERN_NAME);
        mirkern_printk(LI "Unregistered blkdev with major=%d.\n", 103, g_mirkern_major);
        remove_procs();
        return -MK_EIO;
    }
    r = mirkern_init_module_variable();
    if (r < 0) {
        mirkern_disk_clean();
        mk_unregister_blkdev(g_mirkern_major, MIRKERN_NAME);
        mirkern_printk(LI "Unregistered blkdev with major=%d.\n", 103, g_mirkern_major);
        remove_procs();
        return r;
    }
    g_max_lock = mk_spin_alloc();
    g_remote_wrbmp_wq = mk_waitq_alloc();
    g_disk_error_wq = mk_waitq_alloc();
    printk_fallback_lock = mk_spin_alloc();
    g_thread_end_wq = mk_waitq_alloc();
    /* The perf text is set up only when all five allocations succeeded, as the tests stop at the
       first failure. The branch below calls mirkern_perf_text_free in either case, so that
       function has to cope with an init that never ran. */
    if (!g_max_lock || !g_remote_wrbmp_wq || !g_disk_error_wq || !printk_fallback_lock ||
        !g_thread_end_wq || mirkern_perf_text_init() < 0) {
        mirkern_printk(LE "Failed to allocate g_max_lock.\n", 145);
        mirkern_perf_text_free();
        free_module_variable();
        mirkern_disk_clean();
        mk_unregister_blkdev(g_mirkern_major, MIRKERN_NAME);
        remove_procs();
        return -PG_DRV_NOMEM;
    }
    return 0;
}

/* Threads must end first, since they use the NMPs, queues and locks released below. */
void mirkern_cleanup_module(void) {
    struct nmp_info* nmp;
    mirkern_kill_all_thread();
    mk_unregister_blkdev(g_mirkern_major, MIRKERN_NAME);
    mirkern_printk(LI "Unregistered blkdev with major=%d.\n", 103, g_mirkern_major);
    remove_procs();
    mirkern_perf_text_free();
    mirkern_perf_printk_all();
    while ((nmp = g_nmp_head)) {
        /* The head moves on before the node is freed, as its next pointer cannot be read
           afterwards; the dcq loop below does the same. */
        g_nmp_head = nmp->next;
        mirkern_free_nmp(nmp);
    }
    while (g_dcq_head) {
        struct dcq_entry* e = g_dcq_head;
        g_dcq_head = e->next;
        mk_kfree(e);
    }
    g_dcq_tail = 0;
    free_module_variable();
    mirkern_disk_clean();
    /* mirkern_start_global_threads takes a nonzero pid as already started, so stale ones would
       keep these threads from starting again. */
    g_disconnection_thread.pid = g_local_bitmap_thread.pid = 0;
    g_remote_bitmap_thread.pid = g_disk_error_thread.pid = 0;
}

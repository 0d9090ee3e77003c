/* Network and NMP initialisation: the global parameters and threads (call 101), the
 * creation of an NMP with its devices, ports, time-outs and MDC list (call 102), and the
 * later parameter, ratio, MDC and role calls. An NMP joins the list only when every step
 * of its creation succeeded. */
#include "mirkern.h"

/* Both bounds belong to the range: with 1 and 600, the values 1 and 600 pass while 0 and 601 fail. */
static int in_range(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}

/* Validates the caller's record, stores the global settings, then starts the global threads. An
   out-of-range setting does not fail the call; it is logged and replaced by its default. The
   result travels back in the record's error field, since the function itself returns nothing. */
void mirkern_network_init(unsigned long arg) {
    PG_DRIVER_NETWORK_INFO r;
    /* When the record cannot be read there is no result to report, so the call ends without
       writing anything back. */
    if (mk_copy_from_user(&r, arg, sizeof r) < 0) return;
    /* The error field is also an input: the caller must hand it over as 0, otherwise the record is
       refused even if its magic matches. */
    if (r.error != 0 || r.magic != PG_DRIVER_MAGIC) {
        mirkern_printk(LI "ioctl (cmd=%d, pid=%d) is invalid. ignored. (mirkern_network_init)\n",
                       185, MIRKERN_NETWORK_INIT, mk_current_pid());
        r.error = PG_DRV_INVALID;
        mk_copy_to_user(arg, &r, sizeof r);
        return;
    }
    r.error = PG_DRV_OK;
    /* the remote bitmap writer reads it while it runs */
    if (!in_range(r.remote_bitmap_write_timeout, 1, 600)) {
        mirkern_printk(LW
                       "Bitmap refresh interval (%d) is invalid. The default setting (%d) "
                       "will be used instead.\n",
                       180, r.remote_bitmap_write_timeout, 100);
        /* The default goes into the record as well, so the caller gets the corrected interval
           back. The settings below are corrected in their global copies instead, and the returned
           record keeps the values that were passed in for them. */
        r.remote_bitmap_write_timeout = 100;
    }
    __atomic_store_n(&g_bmp_chk_interval, r.remote_bitmap_write_timeout, __ATOMIC_RELAXED);
    g_max_cachenum = r.max_cachenum;
    if (!in_range(g_max_cachenum, 1, 512)) {
        mirkern_printk(LW
                       "max_cachenum (%d) is invalid. The default setting (%d) will be used "
                       "instead.\n",
                       180, g_max_cachenum, 256);
        g_max_cachenum = 256;
    }
    g_driver_adj = r.driver_adj;
    if (!in_range(g_driver_adj.barrier_check_method, 0, 1)) {
        mirkern_printk(LW
                       "barrier_check_method (%d) is invalid. The default setting (%d) will be "
                       "used instead.\n",
                       180, g_driver_adj.barrier_check_method, 0);
        g_driver_adj.barrier_check_method = 0;
    }
    if (!in_range(g_driver_adj.queue_limits_method, 0, 3)) {
        mirkern_printk(LW
                       "queue_limits_method (%d) is invalid. The default setting (%d) will be "
                       "used instead.\n",
                       180, g_driver_adj.queue_limits_method, 1);
        g_driver_adj.queue_limits_method = 1;
    }
    if (!in_range(g_driver_adj.mirkernperf, 0, 1)) {
        mirkern_printk(LW
                       "mirkernperf (%d) is invalid. The default setting (%d) will be used "
                       "instead.\n",
                       180, g_driver_adj.mirkernperf, 0);
        g_driver_adj.mirkernperf = 0;
    }
    if (!in_range(g_driver_adj.printkperf, 0, 1)) {
        mirkern_printk(LW
                       "printkperf (%d) is invalid. The default setting (%d) will be used "
                       "instead.\n",
                       180, g_driver_adj.printkperf, 0);
        g_driver_adj.printkperf = 0;
    }
    /* The threads start after every global above has been checked and stored, so they never run
       with an out-of-range setting from this call. Keep new settings above this line. */
    if (mirkern_start_global_threads() < 0) {
        r.error = PG_DRV_FAILED;
    } else {
        /* The bitmap cache and the optional performance entry are set up only once the threads
           run; after a failed start neither is created and the caller sees PG_DRV_FAILED. */
        malloc_bitmap_cache();
        if (g_driver_adj.mirkernperf == 1) mirkern_perf_proc_create();
    }
    mk_copy_to_user(arg, &r, sizeof r);
}

/* One parameter: out-of-range values become the default, with the parameter's message. */
#define CHECK_PARAM(nmp, field, lo, hi, def)                                \
    do {                                                                    \
        if (!in_range((nmp)->field, lo, hi)) {                              \
            mirkern_printk(LW "NMP%d " #field                               \
                              " (%d) is invalid. The default setting (%d) " \
                              "will be used instead.\n",                    \
                           180, (nmp)->minor, (nmp)->field, def);           \
            MK_WRITE_ONCE((nmp)->field, def);                               \
        }                                                                   \
    } while (0)

/* Brings the timing fields of an NMP into range in place, so the raw values must already be stored
   in it. build_nmp calls this before other code can reach the NMP; mirkern_set_nmp_param calls it
   with the state lock held. */
static void check_timeouts(struct nmp_info* nmp) {
    CHECK_PARAM(nmp, hb_interval, 1, 600, 10);
    /* Zero is a legal setting here that turns the heartbeat check off. It needs its own branch
       because CHECK_PARAM would see 0 as below 1 and turn it into 2. */
    if (nmp->hb_recv_timeout == 0)
        mirkern_printk(LI
                       "NMP%d hb_recv_timeout is 0. Heartbeat of mirror disk connection will "
                       "be ignored.\n",
                       183, nmp->minor);
    else
        CHECK_PARAM(nmp, hb_recv_timeout, 1, 100, 2);
    CHECK_PARAM(nmp, hb_recv_retry, 1, 50, 8);
    CHECK_PARAM(nmp, ack_timeout, 1, 600, 100);
    CHECK_PARAM(nmp, connect_timeout, 1, 100, 10);
    CHECK_PARAM(nmp, send_timeout, 1, 100, 30);
    CHECK_PARAM(nmp, keepalive_time, 1, 100, 30);
    CHECK_PARAM(nmp, keepalive_probe, 1, 100, 3);
    CHECK_PARAM(nmp, keepalive_interval, 1, 100, 1);
    CHECK_PARAM(nmp, lastupdate_delay, 1, 100, 5);
    CHECK_PARAM(nmp, receive_normal_timeout, 1, 600, 100);
}

/* Zero is accepted and kept, since the size is unsigned and only the upper bound is tested: 999999
   stays, 1000000 becomes 65535. */
static void check_send_queue(struct nmp_info* nmp, uint32_t size) {
    nmp->send_queue_size = size;
    if (size > 999999) {
        mirkern_printk(LW
                       "NMP%d send_queue_cnt (%lu) is invalid. The default setting (%d) will "
                       "be used instead.\n",
                       180, nmp->minor, (unsigned long)size, 65535);
        nmp->send_queue_size = 65535;
    }
}

/* Turns a mode and a limit in KB per second into the bytes per second kept in qos_limit, where 0
   means no limit. Mode 1 with a limit of 500 gives 512000; mode 0 drops the limit silently, and
   another mode drops it with a warning. */
static int band_limit(struct nmp_info* nmp, int mode, int limit) {
    if (mode == 1) {
        if (!in_range(limit, 0, 999999)) {
            mirkern_printk(LW
                           "NMP%d band_limit (%d) is invalid. The default setting (%d) will be "
                           "used instead.\n",
                           180, nmp->minor, limit, 0);
            limit = 0;
        }
    } else {
        if (mode != 0)
            mirkern_printk(LW
                           "NMP%d band_limit_mode (%d) is invalid. The default setting (%d) "
                           "will be used instead.\n",
                           180, nmp->minor, mode, 0);
        limit = 0;
    }
    /* A synchronous mirror is not throttled, whatever the record asks for. This reads
       nmp->sync_mode, so that field has to be set before the call, as build_nmp does. */
    if (nmp->sync_mode == 1) limit = 0;
    if (limit) mirkern_printk(LI "NMP%d QoS %d KB/sec.\n", 300, nmp->minor, limit);
    /* The range check above keeps this product inside an int: 999999 * 1024 is 1023998976, below
       2147483647. */
    return limit * 1024;
}

static void free_mdcs(struct nmp_info* nmp) {
    while (nmp->mdc_list) {
        struct mdc* m = nmp->mdc_list;
        nmp->mdc_list = m->next;
        mk_kfree(m);
    }
}

/* Releases an NMP at whatever stage its creation stopped, which is why build_nmp can use it for
   every failure after the allocation. It does not unlink the NMP from the list or stop its
   threads, so the caller must have dealt with both. */
void mirkern_free_nmp(struct nmp_info* nmp) {
    int i;
    if (!nmp) return;
    /* a received write's end would use the freed NMP: a disk that never answers costs its
     * memory instead (the threads' stop has already waited its bound for them) */
    if (__atomic_load_n(&nmp->received_in_flight, __ATOMIC_ACQUIRE)) return;
    /* Entries still waiting in the local write queues belong to the NMP. The head moves on before
       the entry is freed, because e->next cannot be read afterwards. */
    for (i = 0; i < NMP_LOCAL_WRT_LISTS; i++) {
        while (nmp->local_wrt_queue[i].head) {
            struct wrt_entry* e = nmp->local_wrt_queue[i].head;
            nmp->local_wrt_queue[i].head = e->next;
            mk_kfree(e);
        }
    }
    /* These calls get the whole NMP, so they come before its locks, devices and memory are
       released below. */
    mirkern_free_net(nmp);
    mirkern_perf_free_nmp(nmp);
    free_mdcs(nmp);
    mk_bdev_put(nmp->cp_bdev);
    mk_bdev_put(nmp->dp_bdev);
    mk_kfree(nmp->recover_buff);
    /* var is still null when creation failed before alloc_variable, for example while the MDC list
       was being built. */
    if (nmp->var) {
        mk_spin_free(nmp->var->state_lock);
        mk_sem_free(nmp->var->cp_sem);
        mk_waitq_free(nmp->var->recovery_wq);
        mk_waitq_free(nmp->var->cp_wq);
        mk_spin_free(nmp->var->recovery_lock);
        mk_spin_free(nmp->var->reqq_lock);
        mk_spin_free(nmp->var->mirror_break_lock);
        mk_spin_free(nmp->var->wrt_lock);
        mk_spin_free(nmp->var->mdc_lock);
        mk_sem_free(nmp->var->send_sem);
        mk_sem_free(nmp->var->ack2_sem);
        mk_spin_free(nmp->var->net_lock);
        mk_waitq_free(nmp->var->net_wq);
        mk_sem_free(nmp->var->hb_sem);
        mk_sem_free(nmp->var->served_sem);
        mk_waitq_free(nmp->var->hb_wq);
        mk_waitq_free(nmp->var->send_wq);
        mk_spin_free(nmp->var->perf_lock);
        mk_kfree(nmp->var);
    }
    mk_kfree(nmp);
}

/* Allocates the block of locks, semaphores and wait queues. On -1 it frees nothing: the caller
   passes the NMP to mirkern_free_nmp, which releases whatever was obtained. A new member needs its
   line here, in the final test and in mirkern_free_nmp. */
static int alloc_variable(struct nmp_info* nmp) {
    struct nmp_variable* v = mk_kmalloc(sizeof *v, MK_GFP_ATOMIC, MK_MEM_LOCK);
    if (!v) return -1;
    /* Attached before the members are allocated, so that a partly filled block is found and
       released after a failure. */
    nmp->var = v;
    v->state_lock = mk_spin_alloc();
    v->cp_sem = mk_sem_alloc(1);
    v->recovery_wq = mk_waitq_alloc();
    v->cp_wq = mk_waitq_alloc();
    v->recovery_lock = mk_spin_alloc();
    v->reqq_lock = mk_spin_alloc();
    v->mirror_break_lock = mk_spin_alloc();
    v->wrt_lock = mk_spin_alloc();
    v->mdc_lock = mk_spin_alloc();
    v->send_sem = mk_sem_alloc(1);
    v->ack2_sem = mk_sem_alloc(1);
    v->net_lock = mk_spin_alloc();
    v->net_wq = mk_waitq_alloc();
    v->hb_sem = mk_sem_alloc(1);
    v->served_sem = mk_sem_alloc(1);
    v->hb_wq = mk_waitq_alloc();
    v->send_wq = mk_waitq_alloc();
    v->perf_lock = mk_spin_alloc();
    /* One test at the end covers all the allocations, so a failure in the middle does not need its
       own exit. */
    return (v->state_lock && v->cp_sem && v->recovery_wq && v->cp_wq && v->recovery_lock &&
            v->reqq_lock && v->mirror_break_lock && v->wrt_lock && v->mdc_lock && v->send_sem &&
            v->ack2_sem && v->net_lock && v->net_wq && v->hb_sem && v->served_sem && v->hb_wq &&
            v->send_wq && v->perf_lock)
               ? 0
               : -1;
}

/* Remembers the time-outs that mirkern_set_ratio multiplies. It has to run after check_timeouts,
   so that the bases are in range: each is at least 1, except hb_recv_timeout, which may be 0. */
static void keep_bases(struct nmp_info* nmp) {
    nmp->base_keepalive_time = nmp->keepalive_time;
    nmp->base_ack_timeout = nmp->ack_timeout;
    nmp->base_receive_normal_timeout = nmp->receive_normal_timeout;
    nmp->base_send_timeout = nmp->send_timeout;
    nmp->base_connect_timeout = nmp->connect_timeout;
    nmp->base_hb_recv_timeout = nmp->hb_recv_timeout;
    nmp->ratio = 1;
}

/* A port of the record that the NMP `other` listens on too, or 0. */
static int shared_port(const struct nmp_info* other, const PG_DRIVER_NMP_INIT* r) {
    const int mine[3] = {r->port, r->hb_port, r->ack2port};
    const int theirs[3] = {other->port, other->hb_port, other->ack2port};
    int i, j;
    for (i = 0; i < 3; i++)
        for (j = 0; j < 3; j++)
            if (mine[i] == theirs[j]) return mine[i];
    return 0;
}

/* Everything after the record checks; the record's result word is set here. */
static int build_nmp(uint32_t devnum, unsigned long arg, PG_DRIVER_NMP_INIT* r,
                     struct nmp_info** out) {
    /* The low 20 bits of the device number hold the minor: 0x0DA00005 gives 5. */
    int minor = (int)(devnum & 0xFFFFF), i;
    struct mk_bdev *cp, *dp;
    struct nmp_info *nmp, *other;
    PG_NETCARD_DETAIL detail[PG_MDC_MAX];
    int shared = 0;

    /* Until the NMP takes over the two devices below, the exits of this function must put them
       back themselves; from then on mirkern_free_nmp does it. */
    cp = mk_bdev_from_fd(r->cp_fd);
    dp = mk_bdev_from_fd(r->dp_fd);
    if (!cp || !dp) {
        mk_bdev_put(cp);
        mk_bdev_put(dp);
        return PG_DRV_FAILED;
    }
    /* The new NMP must come back zeroed: mdc_list is read below before anything is stored in it,
       and mirkern_free_nmp tests pointers that an early failure leaves unset. */
    nmp = mk_kmalloc(sizeof *nmp, MK_GFP_ATOMIC, MK_MEM_NMP);
    if (!nmp) {
        mirkern_printk(LE "NMP%d failed to allocate nmp.\n", 145, minor);
        mk_bdev_put(cp);
        mk_bdev_put(dp);
        return PG_DRV_NOMEM;
    }
    nmp->cp_bdev = cp;
    nmp->dp_bdev = dp;
    nmp->minor = minor;
    nmp->major = g_mirkern_major;
    nmp->isCurrent = r->isCurrent;
    /* The MDC details follow at their own offset in the caller's buffer and are read separately.
       mirkern_nmp_init has already limited mdc_cnt to 1 or 2, which bounds this copy into the
       array on the stack. */
    if (mk_copy_from_user(detail, arg + PG_NMP_INIT_MDC_OFFSET,
                          sizeof detail[0] * (size_t)r->mdc_cnt) < 0)
        goto invalid;
    /* Each entry is pushed at the head of the list, so walking the record backwards keeps its
       order: with two entries, detail[1] goes in first and detail[0] ends up in front. */
    for (i = r->mdc_cnt - 1; i >= 0; i--) {
        struct mdc* m = mk_kmalloc(sizeof *m, MK_GFP_ATOMIC, MK_MEM_MISC);
        if (!m) {
            mirkern_printk(LE "NMP%d failed to allocate network_list.network.\n", 145, minor);
            goto nomem;
        }
        mk_memcpy(m->own_ip, detail[i].own_ip, 16);
        if (r->isCurrent) {
            mk_memcpy(m->other_ip, detail[i].other_ip, 16);
            m->status = detail[i].status;
        } else {
            /* On a server that is not current the peer address is not taken from the record, and
               the status is fixed at 2. */
            m->status = 2;
        }
        m->next = nmp->mdc_list;
        nmp->mdc_list = m;
    }
    if (alloc_variable(nmp) < 0) {
        mirkern_printk(LE "NMP%d failed to allocate nmp_variable.\n", 145, minor);
        goto nomem;
    }
    mirkern_perf_init_nmp(nmp);
    nmp->ip_version = r->ip_version;
    nmp->mdc_cnt = r->mdc_cnt;
    nmp->ack2port = r->ack2port;
    nmp->hb_port = r->hb_port;
    nmp->hb_interval = r->hb_interval;
    MK_WRITE_ONCE(nmp->hb_recv_timeout, r->hb_recv_timeout);
    nmp->hb_recv_retry = r->hb_recv_retry;
    MK_WRITE_ONCE(nmp->ack_timeout, r->ack_timeout);
    MK_WRITE_ONCE(nmp->connect_timeout, r->connect_timeout);
    MK_WRITE_ONCE(nmp->send_timeout, r->send_timeout);
    MK_WRITE_ONCE(nmp->keepalive_time, r->keepalive_time);
    nmp->keepalive_probe = r->keepalive_probe;
    nmp->keepalive_interval = r->keepalive_interval;
    nmp->lastupdate_delay = r->lastupdate_delay;
    MK_WRITE_ONCE(nmp->receive_normal_timeout, r->receive_normal_timeout);
    /* Correct first, then save: keep_bases copies the fields as they stand, so the reverse order
       would keep out-of-range values as the bases of later ratio changes. */
    check_timeouts(nmp);
    keep_bases(nmp);
    nmp->dp_major = r->major;
    nmp->dp_minor = r->minor;
    nmp->cp_major = r->cp_major;
    nmp->cp_minor = r->cp_minor;
    /* each of the three listens on its own port, on every address of the server */
    if (r->port == r->hb_port || r->port == r->ack2port || r->hb_port == r->ack2port) {
        mirkern_printk(LE
                       "NMP%d port (%d), hb_port (%d) and ack2port (%d) must be different. "
                       "(mirkern_nmp_init)\n",
                       182, minor, r->port, r->hb_port, r->ack2port);
        goto invalid;
    }
    /* Looks for an NMP that already uses this minor, one of the two partitions or one of the
       ports. The loop leaves other at the first conflict, or null when there is none. */
    mk_spin_lock(g_nmp_list_lock);
    for (other = g_nmp_head; other; other = other->next) {
        if (other->minor == minor) break;
        if ((other->cp_major == nmp->cp_major && other->cp_minor == nmp->cp_minor) ||
            (other->dp_major == nmp->dp_major && other->dp_minor == nmp->dp_minor))
            break;
        /* This test runs last, so shared is nonzero only if the minor and both partitions differ.
           The message below relies on that to tell a port conflict from the other kinds. */
        if ((shared = shared_port(other, r)) != 0) break;
    }
    mk_spin_unlock(g_nmp_list_lock);
    if (other) {
        if (shared)
            /* the second mirror's servers could not bind, or its peer's connections would
             * reach the first one's */
            mirkern_printk(LE
                           "The same port (%d) is specified. Specify different ports. (NMP%d, "
                           "NMP%d)\n",
                           184, shared, other->minor, minor);
        else if (other->minor == minor)
            mirkern_printk(LE
                           "NMP%d ioctl (cmd=%d, pid=%d) is invalid. ignored. "
                           "(mirkern_nmp_init)\n",
                           185, minor, MIRKERN_NMP_INIT, mk_current_pid());
        else if (other->cp_major == nmp->cp_major && other->cp_minor == nmp->cp_minor)
            mirkern_printk(LE
                           "The same Cluster Partition is specified. Specify different "
                           "partitions. (NMP%d, NMP%d)\n",
                           184, other->minor, minor);
        else
            mirkern_printk(LE
                           "The same Data Partition is specified. Specify different "
                           "partitions. (NMP%d, NMP%d)\n",
                           184, other->minor, minor);
        goto invalid;
    }
    {
        int index = mirkern_get_index_from_minor(minor, "mirkern_nmp_init");
        if (index < 0) goto invalid;
        /* The mirror disk starts with capacity 0 and takes its block sizes from the data
           partition. */
        mk_disk_set_capacity(index, 0);
        my_disk[minor] = 0;
        mk_disk_set_block_sizes(index, mk_bdev_logical_block_size(dp),
                                mk_bdev_physical_block_size(dp));
    }
    nmp->cp_blksize = mk_bdev_logical_block_size(cp) == 4096 ? 4096 : 512;
    nmp->dp_blksize = mk_bdev_logical_block_size(dp);
    nmp->nmp_blksize = nmp->dp_blksize;
    nmp->bmp_blksize = r->bmp_blksize;
    /* Stops one short of the array's length, so the last byte keeps its zero and the path stays
       terminated even when the record fills the whole field. */
    for (i = 0; i < NMP_PATH_LEN - 1 && r->nmp_path[i]; i++) nmp->nmp_path[i] = r->nmp_path[i];
    nmp->sync_mode = r->sync_mode == 0 ? 0 : 1;
    /* -1 stands for "not set" in both fields and gives no compression and type 1. In the flag, bit
       0 covers sync data and bit 1 recovery data, so 3 switches both on. */
    nmp->compress_flag = r->compress_flag == -1 ? 0 : r->compress_flag;
    nmp->compress_type = r->compress_type == -1 ? 1 : r->compress_type;
    if (nmp->compress_flag)
        mirkern_printk(LI "NMP%d flag of compress (Sync data:%s) (Recovery data:%s)\n", 281, minor,
                       (nmp->compress_flag & 1) ? "ON" : "OFF",
                       (nmp->compress_flag & 2) ? "ON" : "OFF");
    nmp->compress_chunks = 2;
    nmp->port = r->port;
    check_send_queue(nmp, r->send_queue_size);
    nmp->recover_buff = mirkern_loop_kmalloc(65536, MK_MEM_MISC, 0, minor);
    if (!nmp->recover_buff) {
        mirkern_printk(LE "NMP%d failed to allocate recover_buff.\n", 145, minor);
        goto nomem;
    }
    /* This failure is reported as PG_DRV_FAILED, which neither label at the end returns, so it
       cleans up on its own. */
    if (mirkern_read_all_cptime(nmp) < 0) {
        mirkern_free_nmp(nmp);
        return PG_DRV_FAILED;
    }
    nmp->qos_limit = band_limit(nmp, r->band_limit_mode, r->band_limit);
    /* Two settings share one word: the data partition's flags start at bit 0 and the cluster
       partition's at bit 5. With 1 in both, the result is 33. */
    nmp->ssd_flags = r->ssd_dp | (r->ssd_cp << 5);
    nmp->ssd_debug = r->ssd_debug != 0;
    /* the block layer unplugs by itself now: the choice is kept for the log only */
    if (nmp->ssd_debug)
        mirkern_printk(LI "Perf[UNPLUG    ]:NMP%d unplug is %s.\n", 294, minor,
                       (nmp->ssd_flags & 1) ? "ON" : "OFF");
    nmp->async_queue_ok = 1;
    /* Nothing in this function stores lastupdate_time, so a nonzero value here comes from one of
       the calls above. */
    if (nmp->lastupdate_time) nmp->sync_switch_flag |= SYNC_FLAG_B;
    /* Comes last because the threads use the NMP as soon as they start. Set any new field above
       this point. A failed start may leave some of them running, so they are stopped before the
       memory goes. An NMP that is not current is created without threads. */
    if (nmp->isCurrent && mirkern_start_nmp_threads(nmp) < 0) {
        mirkern_stop_nmp_threads(nmp);
        mirkern_free_nmp(nmp);
        return PG_DRV_FAILED;
    }
    *out = nmp;
    return PG_DRV_OK;
invalid:
    mirkern_free_nmp(nmp);
    return PG_DRV_INVALID;
nomem:
    mirkern_free_nmp(nmp);
    return PG_DRV_NOMEM;
}

/* Handles the record and the list, and leaves the construction to build_nmp. Apart from a record
   that cannot be read, every outcome is reported through the error word at the start of the
   caller's buffer. */
void mirkern_nmp_init(uint32_t devnum, unsigned long arg) {
    int minor = (int)(devnum & 0xFFFFF);
    PG_DRIVER_NMP_INIT* r = mk_kmalloc(sizeof *r, MK_GFP_ATOMIC, MK_MEM_MISC);
    struct nmp_info* nmp = 0;
    if (!r) {
        /* Without a buffer for the record, just the result word is written to the caller. */
        int32_t word = PG_DRV_NOMEM;
        mirkern_printk(LE "NMP%d failed to allocate ioctl buffer for NMP initialization.\n", 145,
                       minor);
        mk_copy_to_user(arg, &word, sizeof word);
        return;
    }
    if (mk_copy_from_user(r, arg, sizeof *r) < 0) {
        mk_kfree(r);
        return;
    }
    if (r->error != 0 || r->magic != PG_DRIVER_MAGIC) {
        mirkern_printk(LI "NMP%d ioctl (cmd=%d, pid=%d) is invalid. ignored. (mirkern_nmp_init)\n",
                       185, minor, MIRKERN_NMP_INIT, mk_current_pid());
        r->error = PG_DRV_INVALID;
    } else if ((r->ip_version != 4 && r->ip_version != 6) || r->mdc_cnt < 1 || r->mdc_cnt > 2) {
        mirkern_printk(LE "NMP%d ip_version (%d) or mdc_cnt (%d) is invalid. (mirkern_nmp_init)\n",
                       182, minor, r->ip_version, r->mdc_cnt);
        r->error = PG_DRV_INVALID;
    } else {
        r->error = build_nmp(devnum, arg, r, &nmp);
    }
    /* build_nmp sets this pointer only when it returns PG_DRV_OK, so a failed creation, already
       freed there, cannot reach the list. */
    if (nmp) {
        struct nmp_info** at;
        mk_spin_lock(g_nmp_list_lock);
        /* Walking the address of the link instead of the node lets an empty list and a filled one
           end in the same store. The new NMP goes to the tail. */
        for (at = &g_nmp_head; *at; at = &(*at)->next) {
        }
        *at = nmp;
        mk_spin_unlock(g_nmp_list_lock);
    }
    mk_copy_to_user(arg, r, sizeof *r);
    mk_kfree(r);
}

/* The parameters change while the connection, heartbeat and send threads run: they are
 * stored (and checked) under the state lock, so a thread that reads several under it sees
 * one setting, never half of two. */
int mirkern_set_nmp_param(struct nmp_info* nmp, PG_DRIVER_NMP_PARAM* r) {
    /* Raw values are stored first and corrected by check_timeouts before the lock is released. A
       bad value therefore never fails the call, which returns PG_DRV_OK in every case. */
    mk_spin_lock(nmp->var->state_lock);
    nmp->hb_interval = r->hb_interval;
    MK_WRITE_ONCE(nmp->hb_recv_timeout, r->hb_recv_timeout);
    nmp->hb_recv_retry = r->hb_recv_retry;
    MK_WRITE_ONCE(nmp->connect_timeout, r->connect_timeout);
    MK_WRITE_ONCE(nmp->send_timeout, r->send_timeout);
    MK_WRITE_ONCE(nmp->keepalive_time, r->keepalive_time);
    nmp->keepalive_probe = r->keepalive_probe;
    nmp->keepalive_interval = r->keepalive_interval;
    nmp->lastupdate_delay = r->lastupdate_delay;
    MK_WRITE_ONCE(nmp->ack_timeout, r->ack_timeout);
    MK_WRITE_ONCE(nmp->receive_normal_timeout, r->receive_normal_timeout);
    check_send_queue(nmp, r->send_queue_size);
    /* The limit is worked out with the sync_mode chosen at creation, so it stays 0 for a
       synchronous mirror. */
    nmp->qos_limit = band_limit(nmp, r->band_limit_mode, r->band_limit);
    check_timeouts(nmp);
    mk_spin_unlock(nmp->var->state_lock);
    return PG_DRV_OK;
}

/* Unlike CHECK_PARAM, this falls back to the maximum and not to a default, because a value that
   leaves the range after scaling has grown too large. */
#define CAP_RATIO(nmp, field, max)                                         \
    do {                                                                   \
        if (!in_range((nmp)->field, 1, max)) {                             \
            mirkern_printk(LI "NMP%d " #field                              \
                              " (%d) is invalid. The maximum number (%d) " \
                              "will be used instead.\n",                   \
                           181, (nmp)->minor, (nmp)->field, max);          \
            MK_WRITE_ONCE((nmp)->field, max);                              \
        }                                                                  \
    } while (0)

/* Reads the ratio without the state lock, which is enough for a single value. Valid ratios are at
   least 1, so -1 clearly means that no NMP has this minor. */
int mirkern_get_ratio(int minor) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(minor);
    return nmp ? MK_READ_ONCE(nmp->ratio) : -1;
}

/* Stretches the time-outs from their saved bases, not from their current values, so repeated calls
   do not add up. With a keepalive_time base of 30, ratio 2 gives 60, ratio 4 gives 120 capped to
   100, and ratio 1 brings back 30. */
int mirkern_set_ratio(struct nmp_info* nmp, int ratio) {
    if (ratio <= 0) {
        mirkern_printk(LE "NMP%d the ratio value (%d) is invalid. (mirkern_set_ratio)\n", 182,
                       nmp->minor, ratio);
        return PG_DRV_INVALID;
    }
    mk_spin_lock(nmp->var->state_lock);
    /* The ratio is kept as requested even when some time-outs below hit their maximum, so
       mirkern_get_ratio reports the requested number. */
    MK_WRITE_ONCE(nmp->ratio, ratio);
    /* 64-bit products: a huge ratio must saturate at the maximum, not wrap */
#define SCALE(field, base)    \
    MK_WRITE_ONCE(nmp->field, \
                  (int64_t)nmp->base* ratio > 0x7FFFFFFF ? 0x7FFFFFFF : nmp->base * ratio)
    /* With an ack_timeout base of 600 and a ratio of 10000000 the product is 6000000000; it is
       stored as 0x7FFFFFFF and then capped to 600 below. */
    SCALE(keepalive_time, base_keepalive_time);
    SCALE(ack_timeout, base_ack_timeout);
    SCALE(receive_normal_timeout, base_receive_normal_timeout);
    SCALE(send_timeout, base_send_timeout);
    SCALE(connect_timeout, base_connect_timeout);
    SCALE(hb_recv_timeout, base_hb_recv_timeout);
#undef SCALE
    /* A base of 0 stays 0 under any ratio and keeps the heartbeat check off. CAP_RATIO would treat
       that 0 as out of range and raise it to 100. */
    if (nmp->hb_recv_timeout == 0)
        mirkern_printk(LI
                       "NMP%d hb_recv_timeout is 0. Heartbeat of mirror disk connection will "
                       "be ignored.\n",
                       183, nmp->minor);
    else
        CAP_RATIO(nmp, hb_recv_timeout, 100);
    CAP_RATIO(nmp, ack_timeout, 600);
    CAP_RATIO(nmp, connect_timeout, 100);
    CAP_RATIO(nmp, send_timeout, 100);
    CAP_RATIO(nmp, keepalive_time, 100);
    CAP_RATIO(nmp, receive_normal_timeout, 600);
    mk_spin_unlock(nmp->var->state_lock);
    return PG_DRV_OK;
}

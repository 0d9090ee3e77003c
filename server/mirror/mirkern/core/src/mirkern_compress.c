/* Splitting a buffer into chunks compressed by threads of their own, and the control
 * calls that switch compression per NMP. The caller sleeps until every chunk's thread has
 * reported; each thread writes only its own instance and output range. One queue, made at
 * load, serves every call: a thread's last use of it is the wake-up, so the queue must
 * outlive the instance the caller frees as soon as it sees the report, and the unload waits
 * for every such wake-up before it frees the queue. */
#include "mirkern_compress.h"
#include "mirkern.h"
#include "mirkern_lzss.h"

struct compress_instance {
    int done;
    const uint8_t* in;
    uint32_t in_len;
    uint8_t* out;
    uint32_t out_len;
    int success;
};

static struct mk_waitq* g_compress_wq;
/* Chunk threads that have not yet made their wake-up: the caller may already have returned
 * (it saw the done flag), and the unload must not free the queue under that last call. */
static int g_compress_threads;

int mirkern_compress_init(void) {
    if (!(g_compress_wq = mk_waitq_alloc())) {
        mirkern_printk(LE "Failed to allocate g_compress_wq.\n", 145);
        return -1;
    }
    return 0;
}

void mirkern_compress_free(void) {
    while (__atomic_load_n(&g_compress_threads, __ATOMIC_ACQUIRE) > 0) mk_msleep(1, 0);
    mk_waitq_free(g_compress_wq);
    g_compress_wq = 0;
}

static int compress_thread(void* arg) {
    struct compress_instance* ci = arg;
    uint32_t out_len = 0;
    int r = mirkern_lzss_encode(ci->in, ci->in_len, ci->out, ci->in_len, &out_len);
    ci->out_len = out_len;
    ci->success = r == 1;
    __atomic_store_n(&ci->done, 1, __ATOMIC_RELEASE);
    mk_wake_up(g_compress_wq);
    __atomic_sub_fetch(&g_compress_threads, 1, __ATOMIC_RELEASE);
    return r < 0 ? PG_DRV_NOMEM : 0;
}

static int chunk_done(void* arg) {
    return __atomic_load_n(&((struct compress_instance*)arg)->done, __ATOMIC_ACQUIRE);
}

int mirkern_compress(const void* in, uint32_t in_len, void* out, uint32_t out_len,
                     uint32_t* total_out, int* compressed_out, struct compress_result* results,
                     int n) {
    struct compress_instance* ci;
    uint32_t chunk;
    int k, started = 0, result = 0;
    if (!total_out || !compressed_out || !results) return PG_DRV_INVALID;
    if (n != 1 && n != 2 && n != 4 && n != 8) return PG_DRV_INVALID;
    /* each chunk writes its encoding where its input sits */
    if (!in || !out || out_len < in_len) return PG_DRV_INVALID;
    *total_out = 0;
    *compressed_out = 0;
    mk_memset(results, 0, sizeof *results * (size_t)n);
    if (!g_compress_wq) return PG_DRV_NOMEM;
    ci = mk_kmalloc(sizeof *ci * (size_t)n, MK_GFP_NOIO, MK_MEM_MISC);
    if (!ci) return PG_DRV_NOMEM;
    chunk = in_len / (uint32_t)n;
    for (k = 0; k < n; k++) {
        ci[k].in = (const uint8_t*)in + (size_t)k * chunk;
        ci[k].in_len = k == n - 1 ? in_len - (uint32_t)k * chunk : chunk;
        ci[k].out = (uint8_t*)out + (size_t)k * chunk;
        __atomic_add_fetch(&g_compress_threads, 1, __ATOMIC_RELAXED);
        if (mk_thread_start("moxcompress", compress_thread, &ci[k]) < 0) {
            __atomic_sub_fetch(&g_compress_threads, 1, __ATOMIC_RELAXED);
            result = PG_DRV_FAILED;
            break;
        }
        started++;
    }
    *compressed_out = 1;
    for (k = 0; k < started; k++) {
        struct compress_result* res = &results[k];
        while (!mk_wait_event(g_compress_wq, chunk_done, &ci[k], 1000, 0)) {
        }
        res->in_len = ci[k].in_len;
        res->compressed = ci[k].success;
        /* a chunk that did not shrink goes as it is, never as a partial encoding */
        res->out_len = res->compressed ? ci[k].out_len : ci[k].in_len;
        res->data = res->compressed ? ci[k].out : ci[k].in;
        if (!res->compressed) *compressed_out = 0;
        *total_out += res->out_len;
    }
    mk_kfree(ci);
    if (result) *compressed_out = 0;
    return result;
}

/* Calls 75 and 76; -1 in a field of call 75 keeps that setting. */
int mirkern_nmp_compress_flag(int minor, PG_NMP_COMPRESS_FLAG* r, int set) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(minor);
    if (!nmp) {
        mirkern_printk(LW "NMP%d device does not exist. (%s)\n", 141, minor,
                       set ? "mirkern_nmp_set_compress_flag" : "mirkern_nmp_get_compress_flag");
        r->error = PG_DRV_NO_NMP;
        return 0;
    }
    if (set) {
        if (r->compress_flag != -1) nmp->compress_flag = r->compress_flag;
        if (r->compress_type != -1) nmp->compress_type = r->compress_type;
        mirkern_printk(LI
                       "NMP%d requested to change compress flag. (Sync data : %s) (Recovery "
                       "data : %s)\n",
                       280, nmp->minor, (nmp->compress_flag & 1) ? "ON" : "OFF",
                       (nmp->compress_flag & 2) ? "ON" : "OFF");
    } else {
        r->compress_flag = nmp->compress_flag;
        r->compress_type = nmp->compress_type;
    }
    r->error = PG_DRV_OK;
    return 0;
}

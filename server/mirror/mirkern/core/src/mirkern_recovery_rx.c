/* Reading a recovery range from the peer. The head announces the range [S, E] and its
 * number of parts; every part header must then name the sectors that follow the last
 * part's, at most 128 of them, with the length they need, and the parts must cover the
 * range (its bits are cleared afterwards, so a gap would lose a difference); a compressed part's
 * chunks must stay within the part and decode to exactly its length. Nothing is allocated from a
 * length the peer sent: both buffers are one part long, allocated once per range. */
#include "mirkern.h"
#include "mirkern_compress.h"
#include "mirkern_recovery.h"

struct range_rx {
    int minor;
    struct mirkern_rx* rx;
    uint64_t start, end;
    uint8_t* data;     /* one part as written, when no buffer is given for each */
    uint8_t* encoding; /* one compressed chunk */
    mirkern_recovery_buffer next_buffer;
    void* ctx;
};

static uint8_t* rr_buffer(struct range_rx* x) {
    return x->next_buffer ? x->next_buffer(x->ctx) : x->data;
}

static int rr_result(int r) {
    return r == MK_ETIMEDOUT || r == -110 ? MIRKERN_RECOVERY_RECV_TIMEOUT : MIRKERN_RECOVERY_FAILED;
}

static int rr_receive(struct range_rx* x, void* buf, uint32_t len, const char* what) {
    int r = mirkern_rx_read(x->rx, buf, len);
    if (r == (int)len) return MIRKERN_RECOVERY_OK;
    if (r == 0) r = -104; /* the peer closed inside a range */
    mirkern_printk(LW "NMP%d failed to receive recovery %s (err=%d%s), start(%llu) end(%llu).\n",
                   224, x->minor, what, r, mirkern_err(r), (unsigned long long)x->start,
                   (unsigned long long)x->end);
    return rr_result(r);
}

static int rr_refuse(struct range_rx* x, const struct head_part* h) {
    mirkern_printk(LW
                   "NMP%d failed to receive recovery head data (err=%d%s), start(%llu) "
                   "end(%llu).\n",
                   224, x->minor, -MK_EINVAL, mirkern_err(-MK_EINVAL),
                   (unsigned long long)h->start_sector, (unsigned long long)h->end_sector);
    return MIRKERN_RECOVERY_FAILED;
}

static int rr_bad_decode(struct range_rx* x, const struct head_part* h, int code) {
    if (code)
        mirkern_printk(LW
                       "NMP%d failed to uncompress recovery data(%#x), start(%llu) "
                       "end(%llu).\n",
                       227, x->minor, code, (unsigned long long)h->start_sector,
                       (unsigned long long)h->end_sector);
    else
        mirkern_printk(LW "NMP%d failed to uncompress recovery data, start(%llu) end(%llu).\n", 227,
                       x->minor, (unsigned long long)h->start_sector,
                       (unsigned long long)h->end_sector);
    return MIRKERN_RECOVERY_FAILED;
}

/* The chunks of a command 15 part, decoded one behind the other into data. */
static int rr_chunks(struct range_rx* x, const struct head_part* h, uint8_t* data) {
    uint32_t done = 0, left = h->data_size, k;
    for (k = 0; k < h->vec_cnt; k++) {
        uint8_t be[4];
        uint32_t len, produced = 0;
        int r = rr_receive(x, be, 4, "data");
        if (r) return r;
        len = (uint32_t)be[0] << 24 | (uint32_t)be[1] << 16 | (uint32_t)be[2] << 8 | be[3];
        if (len > left) return rr_refuse(x, h);
        left -= len;
        if ((r = rr_receive(x, x->encoding, len, "data"))) return r;
        r = mirkern_uncompress(data + done, h->data_size - done, x->encoding, len, &produced);
        if (r) return rr_bad_decode(x, h, r);
        done += produced;
    }
    /* a short decode would write stale bytes of an earlier part to the disk */
    return done == h->data_size ? MIRKERN_RECOVERY_OK : rr_bad_decode(x, h, 0);
}

static int rr_part(struct range_rx* x, uint64_t* next, mirkern_recovery_sink sink, void* ctx) {
    uint8_t raw[MIRKERN_HEAD_PART_SIZE];
    struct head_part h;
    struct mirkern_recovery_part p;
    uint8_t* data;
    int r = rr_receive(x, raw, sizeof raw, "head data");
    if (r) return r;
    mirkern_head_decode(raw, &h);
    if (h.magic != MIRKERN_MAGIC ||
        (h.cmd != MK_CMD_RECOVERY_SUB && h.cmd != MK_CMD_RECOVERY_SUB_Z) ||
        h.start_sector != *next || h.start_sector > h.end_sector || h.end_sector > x->end ||
        h.end_sector - h.start_sector >= MIRKERN_RECOVERY_PART_SECTORS ||
        h.data_size != (h.end_sector - h.start_sector + 1) * 512 ||
        (h.cmd == MK_CMD_RECOVERY_SUB_Z &&
         (h.vec_cnt < 1 || h.vec_cnt > MIRKERN_COMPRESS_MAX_CHUNKS)))
        return rr_refuse(x, &h);
    if (!(data = rr_buffer(x))) return MIRKERN_RECOVERY_FAILED;
    r = h.cmd == MK_CMD_RECOVERY_SUB ? rr_receive(x, data, h.data_size, "data")
                                     : rr_chunks(x, &h, data);
    if (r) return r;
    *next = h.end_sector + 1;
    p.first = h.start_sector;
    p.last = h.end_sector;
    p.data = data;
    p.len = h.data_size;
    return sink(ctx, &p);
}

static int rr_range(struct range_rx* x, const struct head_part* h, mirkern_recovery_sink sink,
                    void* ctx) {
    uint64_t next = x->start, parts = (x->end - x->start) / MIRKERN_RECOVERY_PART_SECTORS + 1, i;
    struct mirkern_recovery_part p;
    uint8_t* data;
    int r;
    if (h->cmd == MK_CMD_RECOVERY) {
        if (h->data_size != parts) return rr_refuse(x, h);
        for (i = 0; i < parts; i++)
            if ((r = rr_part(x, &next, sink, ctx))) return r;
        return next == x->end + 1 ? MIRKERN_RECOVERY_OK : rr_refuse(x, h);
    }
    if (h->data_size != (x->end - x->start + 1) * 512) return rr_refuse(x, h);
    if (!(data = rr_buffer(x))) return MIRKERN_RECOVERY_FAILED;
    if ((r = rr_receive(x, data, h->data_size, "data"))) return r;
    p.first = x->start;
    p.last = x->end;
    p.data = data;
    p.len = h->data_size;
    return sink(ctx, &p);
}

int mirkern_read_recovery(int minor, struct mirkern_rx* rx, const struct head_part* h,
                          uint64_t nmp_sectors, mirkern_recovery_sink sink, void* ctx) {
    return mirkern_read_recovery_into(minor, rx, h, nmp_sectors, 0, sink, ctx);
}

int mirkern_read_recovery_into(int minor, struct mirkern_rx* rx, const struct head_part* h,
                               uint64_t nmp_sectors, mirkern_recovery_buffer next_buffer,
                               mirkern_recovery_sink sink, void* ctx) {
    struct range_rx x = {minor, rx, h->start_sector, h->end_sector, 0, 0, next_buffer, ctx};
    int r;
    /* 2^31 parts of a range past the NMP would keep this thread for ever */
    if (h->start_sector > h->end_sector || h->end_sector >= nmp_sectors ||
        (h->cmd != MK_CMD_RECOVERY && h->cmd != MK_CMD_RECOVERY_OLD) ||
        (h->cmd == MK_CMD_RECOVERY_OLD &&
         h->end_sector - h->start_sector >= MIRKERN_RECOVERY_PART_SECTORS))
        return rr_refuse(&x, h);
    if (!next_buffer)
        x.data = mirkern_loop_kmalloc(MIRKERN_RECOVERY_PART_BYTES, MK_MEM_MISC, 0, minor);
    x.encoding = x.data || next_buffer
                     ? mirkern_loop_kmalloc(MIRKERN_RECOVERY_PART_BYTES, MK_MEM_MISC, 0, minor)
                     : 0;
    if (!x.encoding) {
        mirkern_printk(LE "NMP%d failed to allocate recovery uncompress buffer, len(%lu).\n", 145,
                       minor, (unsigned long)MIRKERN_RECOVERY_PART_BYTES);
        r = MIRKERN_RECOVERY_FAILED;
    } else {
        r = rr_range(&x, h, sink, ctx);
    }
    mk_kfree(x.encoding);
    mk_kfree(x.data);
    return r;
}

/* The LZSS format: groups of a flag byte (bit k, least significant first: item k is a
 * literal when set) and up to 8 items, a literal byte or a two-byte reference (12-bit
 * window position, length - 3 in the low nibble of the second byte). Both ends keep a
 * 4096-byte window that starts zero-filled with its write position at 4078, so a run of
 * zeros refers back into it from the first byte on. The encoder finds the longest match
 * with a binary search tree over the window's 18-byte strings, one tree per first byte. */
#include "mirkern_lzss.h"
#include "mirkern.h"
#include "mirkern_compress.h"

#define N MIRKERN_LZSS_N
#define F MIRKERN_LZSS_F
#define THRESHOLD MIRKERN_LZSS_THRESHOLD
#define NIL N

/* The string at position p extends up to F - 1 bytes past the window's end: those bytes
 * are kept again after it, so that comparisons need no modulo. */
struct lzss_state {
    uint8_t text[N + F - 1];
    int32_t lson[N + 1], dad[N + 1];
    int32_t rson[N + 257]; /* N + 1 + c: the root of the strings starting with byte c */
    int32_t match_position, match_length;
};

/* Adds the string at r to its tree and leaves the longest earlier match in the state;
 * an equal full-length string is replaced, as the newer one is closer. */
static void insert_node(struct lzss_state* st, int32_t r) {
    const uint8_t* key = &st->text[r];
    int32_t p = N + 1 + key[0], i;
    int cmp = 1;
    st->rson[r] = st->lson[r] = NIL;
    st->match_length = 0;
    for (;;) {
        if (cmp >= 0) {
            if (st->rson[p] == NIL) {
                st->rson[p] = r;
                st->dad[r] = p;
                return;
            }
            p = st->rson[p];
        } else {
            if (st->lson[p] == NIL) {
                st->lson[p] = r;
                st->dad[r] = p;
                return;
            }
            p = st->lson[p];
        }
        for (i = 1; i < F; i++)
            if ((cmp = (int)key[i] - (int)st->text[p + i]) != 0) break;
        if (i > st->match_length) {
            st->match_position = p;
            if ((st->match_length = i) >= F) break;
        }
    }
    st->dad[r] = st->dad[p];
    st->lson[r] = st->lson[p];
    st->rson[r] = st->rson[p];
    st->dad[st->lson[p]] = r;
    st->dad[st->rson[p]] = r;
    if (st->rson[st->dad[p]] == p)
        st->rson[st->dad[p]] = r;
    else
        st->lson[st->dad[p]] = r;
    st->dad[p] = NIL;
}

static void delete_node(struct lzss_state* st, int32_t p) {
    int32_t q;
    if (st->dad[p] == NIL) return;
    if (st->rson[p] == NIL) {
        q = st->lson[p];
    } else if (st->lson[p] == NIL) {
        q = st->rson[p];
    } else {
        q = st->lson[p];
        if (st->rson[q] != NIL) {
            do q = st->rson[q];
            while (st->rson[q] != NIL);
            st->rson[st->dad[q]] = st->lson[q];
            st->dad[st->lson[q]] = st->dad[q];
            st->lson[q] = st->lson[p];
            st->dad[st->lson[p]] = q;
        }
        st->rson[q] = st->rson[p];
        st->dad[st->rson[p]] = q;
    }
    st->dad[q] = st->dad[p];
    if (st->rson[st->dad[p]] == p)
        st->rson[st->dad[p]] = q;
    else
        st->lson[st->dad[p]] = q;
    st->dad[p] = NIL;
}

struct lzss_out {
    uint8_t* buf;
    uint32_t cap, len;
    uint8_t group[1 + 2 * 8];
    uint32_t group_len;
};

/* Moves the pending group to the output; 0 when it does not fit. */
static int flush_group(struct lzss_out* o) {
    if (o->group_len > o->cap - o->len) return 0;
    mk_memcpy(o->buf + o->len, o->group, o->group_len);
    o->len += o->group_len;
    o->group[0] = 0;
    o->group_len = 1;
    return 1;
}

static int encode(struct lzss_state* st, const uint8_t* in, uint32_t in_len, struct lzss_out* o) {
    uint32_t pos = 0;
    int32_t i, len, r = N - F, s = 0, last;
    uint8_t mask = 1;
    for (i = 0; i < N + 1; i++) st->dad[i] = NIL;
    for (i = N + 1; i < N + 257; i++) st->rson[i] = NIL;
    mk_memset(st->text, 0, (size_t)r);
    for (len = 0; len < F && pos < in_len; len++) st->text[r + len] = in[pos++];
    for (i = 1; i <= F; i++) insert_node(st, r - i);
    insert_node(st, r);
    o->group[0] = 0;
    o->group_len = 1;
    do {
        if (st->match_length > len) st->match_length = len;
        if (st->match_length <= THRESHOLD) {
            st->match_length = 1;
            o->group[0] |= mask;
            o->group[o->group_len++] = st->text[r];
        } else {
            o->group[o->group_len++] = (uint8_t)st->match_position;
            o->group[o->group_len++] = (uint8_t)(((st->match_position >> 4) & 0xF0) |
                                                 (st->match_length - (THRESHOLD + 1)));
        }
        if ((mask = (uint8_t)(mask << 1)) == 0) {
            if (!flush_group(o)) return 0;
            mask = 1;
        }
        last = st->match_length;
        for (i = 0; i < last && pos < in_len; i++) {
            uint8_t c = in[pos++];
            delete_node(st, s);
            st->text[s] = c;
            if (s < F - 1) st->text[s + N] = c;
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            insert_node(st, r);
        }
        for (; i < last; i++) {
            delete_node(st, s);
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            if (--len) insert_node(st, r);
        }
    } while (len > 0);
    return o->group_len <= 1 || flush_group(o);
}

int mirkern_lzss_encode(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t cap,
                        uint32_t* out_len) {
    struct lzss_out o = {out, cap, 0, {0}, 0};
    struct lzss_state* st;
    int ok;
    *out_len = 0;
    if (len == 0) return 0;
    st = mirkern_loop_kmalloc(sizeof *st, MK_MEM_MISC, 0, -1);
    if (!st) {
        mirkern_printk(LE "Failed to allocate structure to compress.\n", 145);
        return -1;
    }
    ok = encode(st, in, len, &o);
    mk_kfree(st);
    *out_len = o.len;
    return ok;
}

int mirkern_uncompress(void* out, uint32_t cap, const void* in, uint32_t in_len,
                       uint32_t* produced) {
    const uint8_t* src = in;
    uint8_t *dst = out, *window;
    uint32_t at = 0, done = 0, flags = 0, r = N - F, pos, len, k;
    int result = 0;
    window = mirkern_loop_kmalloc(N + F - 1, MK_MEM_MISC, 0, -1);
    if (!window) {
        mirkern_printk(LE "Failed to allocate text buffer to uncompress.\n", 145);
        if (produced) *produced = 0;
        return PG_DRV_NOMEM;
    }
    for (;;) {
        flags >>= 1;
        if (!(flags & 0x100)) {
            if (at >= in_len) break;
            flags = src[at++] | 0xFF00u;
        }
        if (flags & 1) {
            if (at >= in_len) break;
            if (done >= cap) {
                result = PG_DRV_INVALID;
                break;
            }
            window[r] = dst[done++] = src[at++];
            r = (r + 1) & (N - 1);
        } else {
            if (in_len - at < 2) break;
            pos = src[at] | ((uint32_t)(src[at + 1] & 0xF0) << 4);
            len = (uint32_t)(src[at + 1] & 0x0F) + THRESHOLD + 1;
            at += 2;
            if (len > cap - done) {
                result = PG_DRV_INVALID;
                break;
            }
            for (k = 0; k < len; k++) {
                window[r] = dst[done++] = window[(pos + k) & (N - 1)];
                r = (r + 1) & (N - 1);
            }
        }
    }
    mk_kfree(window);
    if (produced) *produced = done;
    return result;
}

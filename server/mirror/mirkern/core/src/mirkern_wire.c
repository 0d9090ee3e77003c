/* The heads and write payloads between two mirror drivers, and the readers that take
 * them from a peer. Both heads come from one field table so that the wire layout is
 * written down once. */
#include "mirkern_wire.h"

#include "mirkern.h"
#include "mirkern_compress.h"

/* Converts heads between host structs and big-endian wire bytes, builds outgoing heads, and reads
   and checks what arrives on the negotiation, data, ACK2 and heartbeat connections. Connection
   bytes all pass through rx_read, which reduces a receive to the full length, 0 or a negative
   error. A data write goes through fixed steps: mirkern_read_data_head, then mirkern_sync_head_ok,
   then mirkern_recv_write_payload, which indexes arrays and fills pages relying on the limits the
   second step checked. mirkern_recv_write_free then releases the pages, also after a payload that
   failed halfway. The number-to-text lookups serve the log lines. */
struct wire_field {
    uint8_t wire_off;
    /* Bytes on the wire, which must equal the size of the host field: 2, 4 or 8. host_get and
       host_put treat anything but 2 and 4 as a 64-bit access. */
    uint8_t width;
    /* Held in eight bits, so a field listed in the table must start within the first 256 bytes of
       struct head_part. */
    uint8_t host_off;
};

#define FIELD(off, width, name) \
    { off, width, offsetof(struct head_part, name) }
/* The rows cover wire bytes 0 to 43 without a gap. A new field needs its own wire offset here and
   a matching peer, and magic and cmd must stay the first two rows because the short head is coded
   as a prefix of this table. */
static const struct wire_field head_fields[] = {
    FIELD(0, 4, magic),       FIELD(4, 4, cmd),         FIELD(8, 8, start_sector),
    FIELD(16, 8, end_sector), FIELD(24, 8, request_id), FIELD(32, 4, result),
    FIELD(36, 4, data_size),  FIELD(40, 2, vec_cnt),    FIELD(42, 2, vec_idx),
};
#undef FIELD
/* The short head is the table's first two fields. */
#define SHORT_HEAD_FIELDS 2
_Static_assert(offsetof(struct short_head, magic) == offsetof(struct head_part, magic) &&
                   offsetof(struct short_head, cmd) == offsetof(struct head_part, cmd),
               "short_head shares head_part's first fields");

/* Widens the field to 64 bits so that the encoder needs one loop for every width. rec must be laid
   out like struct head_part for the fields asked for. */
static uint64_t host_get(const void* rec, const struct wire_field* f) {
    const uint8_t* p = (const uint8_t*)rec + f->host_off;
    switch (f->width) {
        case 2:
            return *(const uint16_t*)p;
        case 4:
            return *(const uint32_t*)p;
        default:
            return *(const uint64_t*)p;
    }
}

/* Stores exactly the field's width and touches nothing beside it, which is what lets the decoder
   fill a struct short_head directly. */
static void host_put(void* rec, const struct wire_field* f, uint64_t v) {
    uint8_t* p = (uint8_t*)rec + f->host_off;
    switch (f->width) {
        case 2:
            *(uint16_t*)p = (uint16_t)v;
            break;
        case 4:
            *(uint32_t*)p = (uint32_t)v;
            break;
        default:
            *(uint64_t*)p = v;
            break;
    }
}

/* Big-endian: a 64-bit field goes high word first, which is the same bytes. */
static void encode_fields(const void* rec, uint8_t* out, unsigned nfields) {
    unsigned i, b;
    for (i = 0; i < nfields; i++) {
        const struct wire_field* f = &head_fields[i];
        uint64_t v = host_get(rec, f);
        /* The most significant byte goes first whatever the host's byte order: for width 4 the
           shifts are 24, 16, 8 and 0, so command 14 becomes 00 00 00 0E. */
        for (b = 0; b < f->width; b++)
            out[f->wire_off + b] = (uint8_t)(v >> (8 * (f->width - 1 - b)));
    }
}

static void decode_fields(const uint8_t* in, void* rec, unsigned nfields) {
    unsigned i, b;
    for (i = 0; i < nfields; i++) {
        const struct wire_field* f = &head_fields[i];
        uint64_t v = 0;
        /* Each byte pushes the earlier ones up by eight bits, so 00 00 00 0E gives 14 again. */
        for (b = 0; b < f->width; b++) v = (v << 8) | in[f->wire_off + b];
        host_put(rec, f, v);
    }
}

void mirkern_short_head_encode(const struct short_head* h, uint8_t out[MIRKERN_SHORT_HEAD_SIZE]) {
    /* Read from a whole head: the table's reads are sized for one, and a short head
     * ends where the wider of them would go on. */
    struct head_part whole;
    mk_memset(&whole, 0, sizeof whole);
    whole.magic = h->magic;
    whole.cmd = h->cmd;
    encode_fields(&whole, out, SHORT_HEAD_FIELDS);
}

/* No intermediate whole head is needed in this direction: both fields are written at their own
   width, and the assertion above pins their offsets to those of head_part. */
void mirkern_short_head_decode(const uint8_t in[MIRKERN_SHORT_HEAD_SIZE], struct short_head* h) {
    decode_fields(in, h, SHORT_HEAD_FIELDS);
}

void mirkern_head_encode(const struct head_part* h, uint8_t out[MIRKERN_HEAD_PART_SIZE]) {
    encode_fields(h, out, sizeof head_fields / sizeof head_fields[0]);
}

/* Only converts. Magic, command and sizes are still the peer's unchecked values when this returns. */
void mirkern_head_decode(const uint8_t in[MIRKERN_HEAD_PART_SIZE], struct head_part* h) {
    decode_fields(in, h, sizeof head_fields / sizeof head_fields[0]);
}

uint32_t mirkern_head_id(const struct head_part* h) {
    /* The wire field has 64 bits but the ids built here have 32, so the upper half is dropped. An
       id made by mirkern_add_req_queue holds the minor in its top byte and a 24-bit counter below:
       minor 2 with counter 5 gives 0x02000005. */
    return (uint32_t)h->request_id;
}

static void head_start(struct head_part* h, uint32_t cmd) {
    /* Fields a builder does not set must go out as zero; without this the encoder would send
       whatever the caller's memory held. */
    mk_memset(h, 0, sizeof *h);
    h->magic = MIRKERN_MAGIC;
    h->cmd = cmd;
}

void mirkern_head_sync(struct head_part* h, uint64_t sector, uint32_t nsect, uint32_t id,
                       uint32_t data_size, uint16_t vec_cnt, uint16_t vec_idx) {
    head_start(h, MK_CMD_SYNC);
    h->start_sector = sector;
    /* The end is inclusive: sector 1000 with 8 sectors gives 1007. */
    h->end_sector = sector + nsect - 1;
    h->request_id = id;
    h->data_size = data_size;
    h->vec_cnt = vec_cnt;
    h->vec_idx = vec_idx;
}

/* Start sector and id are echoed from the received head, the id at its full 64 bits, so the sender
   can match the answer to its request. The other fields, end_sector among them, stay zero. */
void mirkern_head_ack1(struct head_part* h, const struct head_part* received, uint32_t result) {
    head_start(h, MK_CMD_ACK1);
    h->start_sector = received->start_sector;
    h->request_id = received->request_id;
    h->result = result;
}

void mirkern_head_ack2(struct head_part* h, uint32_t id) {
    head_start(h, MK_CMD_ACK2);
    h->request_id = id;
}

void mirkern_head_stop_sending(struct head_part* h, const struct head_part* received,
                               uint32_t flag) {
    head_start(h, MK_CMD_STOP_SENDING);
    h->request_id = received->request_id;
    /* This command carries its flag in the result field, as the head has no field of its own for
       it. */
    h->result = flag;
}

/* Texts */

struct num_text {
    uint32_t num;
    /* Starts with a colon and a space because the log lines print it directly behind the number. */
    const char* text;
};

static const struct num_text cmd_names[] = {
    {0, ": Write sync data (old version)"},
    {1, ": ACK1 of sync data"},
    {2, ": ACK2 of ACK1"},
    {3, ": Write recovery data (old version)"},
    {4, ": ACK of recovery data"},
    {7, ": Stop sending data"},
    {8, ": Negotiate mirror connection"},
    {12, ": Write recovery data"},
    {13, ": Sub-header of recovery data"},
    {14, ": Write sync data"},
    {15, ": Sub-header of compressed recovery data"},
    {16, ": Write compressed sync data"},
    {200, ": HB request"},
    {201, ": HB response"},
};

static const struct num_text err_texts[] = {
    {0, ": Disconnected normally by remote server"},
    {512, ": Signal received normally"},
    {61, ": No N/W available"},
    {104, ": Connection reset by remote server"},
    {62, ": MDC connection timed out"},
    {110, ": TCP connection timed out"},
    {99, ": Can not assign requested address"},
    {111, ": Connection refused"},
    {112, ": Host is down"},
    {113, ": No route to host"},
    {100, ": Network is down"},
    {11, ": Try again"},
    {12, ": Out of memory"},
    {13, ": Permission denied"},
    {14, ": Bad address"},
    {16, ": Device is busy"},
    {19, ": No such device"},
    {22, ": Invalid argument"},
    {28, ": No space left on device"},
    {90, ": Message too long"},
    {91, ": Protocol wrong type for socket"},
    {92, ": Protocol not available"},
    {93, ": Protocol not supported"},
    {94, ": Socket type not supported"},
    {95, ": Operation not supported on transport endpoint"},
    {96, ": Protocol family not supported"},
    {97, ": Address family not supported by protocol"},
    {98, ": Address already in use"},
    {101, ": Network is unreachable"},
    {102, ": Network dropped connection because of reset"},
    {103, ": Software caused connection abort"},
    {105, ": No buffer space available"},
    {106, ": Transport endpoint is already connected"},
    {107, ": Transport endpoint is not connected"},
    {108, ": Cannot send after transport endpoint shutdown"},
    {109, ": Too many references: cannot splice"},
};

/* The first match wins and a missing number gives null, which the two callers replace with their
   own default. The order of the rows is therefore free as long as no number appears twice. */
static const char* find_text(const struct num_text* t, size_t n, uint32_t num) {
    size_t i;
    for (i = 0; i < n; i++)
        if (t[i].num == num) return t[i].text;
    return 0;
}

const char* mirkern_cmd(uint32_t cmd) {
    const size_t n = sizeof cmd_names / sizeof cmd_names[0];
    const char* text = find_text(cmd_names, n, cmd);
    /* A command still in the other byte order also finds its name: 0x0E000000 swaps to 14. The
       plain value is tried first, so a number that is listed as it stands is never swapped. */
    if (!text) text = find_text(cmd_names, n, __builtin_bswap32(cmd));
    return text ? text : "Unknown";
}

const char* mirkern_err(int err) {
    /* INT_MIN has no absolute value and no text */
    uint32_t num = err < 0 ? 0u - (uint32_t)err : (uint32_t)err;
    /* Errors are looked up by magnitude, so -110 and 110 give the same text. */
    const char* text = find_text(err_texts, sizeof err_texts / sizeof err_texts[0], num);
    /* An unlisted error gives an empty text, so the log line still shows its number. */
    return text ? text : "";
}

const char* mirkern_disp_sync_flag(int flag, char* buf, size_t len) {
    /* mirkern_render_sync_flag is not told the buffer's length, so this is the only place where a
       short buffer is turned away. The caller then gets a constant empty string and its buffer is
       left alone. */
    if (!buf || len < 8) return "";
    mirkern_render_sync_flag(flag, buf);
    return buf;
}

/* Readers */

static int rx_read(struct mirkern_rx* rx, void* buf, uint32_t len) {
    int r;
    /* An empty read succeeds without calling the layer. A result of 0 thus means success only when
       nothing was asked for; for a longer read it means the connection has ended. */
    if (len == 0) return 0;
    r = rx->recv(rx->ctx, buf, len);
    /* a layer returns all or nothing; a short count is its fault, not the peer's */
    return r == (int)len ? (int)len : r > 0 ? -MK_EIO : r;
}

/* How a connection's reader names itself in the lines about why its receive ended. */
struct reader {
    const char* fname;
    const char* closed; /* the connection in "disconnected ..." */
    const char* what;   /* what it failed to receive */
};

static const struct reader data_reader = {"mirkern_recv_data_main", "DATA N/W. ", "head part"};
static const struct reader ack2_reader = {"mirkern_recv_ack2_main", "ACK2 N/W. ", "ACK2"};
static const struct reader hb_reader = {"mirkern_recv_hb_main", "HB N/W.   ", "HB request"};

/* 1 when all len bytes came; otherwise the reader ends, its reason logged. */
static int reader_read(int minor, struct mirkern_rx* rx, void* buf, uint32_t len,
                       const struct reader* who) {
    int r = rx_read(rx, buf, len);
    if (r == (int)len) return 1;
    if (r == MK_ERESTARTSYS)
        mirkern_printk(LI "NMP%d received signal.       (%s)\n", 134, minor, who->fname);
    else if (r == 0)
        mirkern_printk(LI "NMP%d disconnected %s(%s)\n", 232, minor, who->closed, who->fname);
    else
        mirkern_printk(LW "NMP%d failed to receive %s. (err=%d%s)\n", 224, minor, who->what, r,
                       mirkern_err(r));
    return 0;
}

/* Gives other files the same result rule the readers here use: len when whole, otherwise 0 or a
   negative error, and never a partial count. Asked for 44 bytes, a layer that returns 20 yields
   -MK_EIO. */
int mirkern_rx_read(struct mirkern_rx* rx, void* buf, uint32_t len) {
    return rx_read(rx, buf, len);
}

int mirkern_read_negotiation(int minor, struct mirkern_rx* rx) {
    uint8_t raw[MIRKERN_SHORT_HEAD_SIZE];
    struct short_head h;
    int r = rx_read(rx, raw, sizeof raw);
    if (r != (int)sizeof raw) {
        mirkern_printk(LW "NMP%d failed to receive connection data. (err=%d%s)\n", 224, minor, r,
                       mirkern_err(r));
        return 0;
    }
    mirkern_short_head_decode(raw, &h);
    /* The magic is tested before the command, so a stream that does not speak this protocol is
       reported as a wrong head and not as an unknown command. */
    if (h.magic != MIRKERN_MAGIC) {
        mirkern_printk(LW
                       "NMP%d received wrong head part. (magic=%#lx, cmd=%#lx) "
                       "(mirkern_accept_thread)\n",
                       225, minor, (unsigned long)h.magic, (unsigned long)h.cmd);
        return 0;
    }
    if (h.cmd != MK_CMD_NEGOTIATE) {
        mirkern_printk(LW "NMP%d received wrong command. (cmd=%#lx)\n", 226, minor,
                       (unsigned long)h.cmd);
        return 0;
    }
    return 1;
}

/* The commands the data connection may carry. ACK2, negotiation and heartbeat commands are refused
   here because they have readers of their own. A new data command must be added to this list or
   its connection ends at the first head. */
static int data_dispatchable(uint32_t cmd) {
    switch (cmd) {
        case MK_CMD_SYNC_OLD:
        case MK_CMD_ACK1:
        case MK_CMD_RECOVERY_OLD:
        case MK_CMD_RECOVERY_ACK:
        case MK_CMD_STOP_SENDING:
        case MK_CMD_RECOVERY:
        case MK_CMD_SYNC:
        case MK_CMD_SYNC_Z:
            return 1;
        default:
            return 0;
    }
}

/* Fills both forms of the head: raw keeps the bytes as they came, h the decoded values. A result
   of 1 vouches for magic and command only; sizes and vector counts of a sync write still have to
   pass mirkern_sync_head_ok. */
int mirkern_read_data_head(int minor, struct mirkern_rx* rx, struct head_part* h,
                           uint8_t raw[MIRKERN_HEAD_PART_SIZE]) {
    if (!reader_read(minor, rx, raw, MIRKERN_HEAD_PART_SIZE, &data_reader)) return 0;
    mirkern_head_decode(raw, h);
    if (h->magic != MIRKERN_MAGIC) {
        mirkern_printk(LW
                       "NMP%d received wrong head part. (magic=%#lx, cmd=%#lx) "
                       "(mirkern_recv_data_main)\n",
                       225, minor, (unsigned long)h->magic, (unsigned long)h->cmd);
        return 0;
    }
    if (!data_dispatchable(h->cmd)) {
        mirkern_printk(LW "NMP%d received wrong command (cmd=%lu).\n", 226, minor,
                       (unsigned long)h->cmd);
        mirkern_printk(LW "NMP%d failed to execute received command. (cmd=%lu%s, err=%d)\n", 228,
                       minor, (unsigned long)h->cmd, mirkern_cmd(h->cmd), 0);
        return 0;
    }
    return 1;
}

static void refuse_limits(int minor, const struct head_part* h) {
    mirkern_printk(LW
                   "NMP%d received sync data beyond the receive limits. (cmd=%lu, "
                   "data_size=%lu, vec_cnt=%u, vec_idx=%u)\n",
                   224, minor, (unsigned long)h->cmd, (unsigned long)h->data_size,
                   (unsigned)h->vec_cnt, (unsigned)h->vec_idx);
}

/* Must pass before mirkern_recv_write_payload runs, since the payload readers take vec_cnt,
   vec_idx and the old command's data_size as they are. Without it a peer's count could run past
   the vector arrays, or an old-style write past its single page. A refusal is logged here, so the
   caller need not do so. */
int mirkern_sync_head_ok(int minor, const struct head_part* h) {
    int ok;
    if (h->cmd == MK_CMD_SYNC_OLD)
        ok = h->data_size <= MIRKERN_PAGE_SIZE;
    else
        ok = (h->cmd == MK_CMD_SYNC || h->cmd == MK_CMD_SYNC_Z) && h->vec_cnt >= 1 &&
             h->vec_cnt <= MIRKERN_MAX_VEC && h->vec_idx < h->vec_cnt && h->data_size % 512 == 0;
    if (!ok) refuse_limits(minor, h);
    return ok;
}

/* n big-endian words, converted in place; the read's result, n * 4 when whole. */
static int read_words(struct mirkern_rx* rx, uint32_t* words, unsigned n) {
    unsigned i;
    int r = rx_read(rx, words, n * 4);
    /* On a short or failed read the words are left unconverted and must not be used. */
    if (r != (int)(n * 4)) return r;
    for (i = 0; i < n; i++) {
        const uint8_t* b = (const uint8_t*)&words[i];
        /* All four bytes are read before the word is stored, so converting in place is sound.
           Bytes 00 00 10 00 become 4096 on any host. */
        words[i] = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    }
    return r;
}

/* Vector i of a command 16 write: its length L, then L bytes, the LZSS encoding of the
 * vector when L is below its size, else the data itself. A longer L, or an encoding that
 * does not decode to exactly the vector, is refused: a short decode would leave stale page
 * bytes to be written. */
static int read_compressed_vector(int minor, struct mirkern_rx* rx, struct mirkern_recv_write* w,
                                  unsigned i) {
    /* Already known to fit a page, because read_sync_vectors checks every vector before it reads
       the first one's data. That also bounds the allocation for the encoding below. */
    const uint32_t size = w->vec_size[i];
    uint32_t len, produced = 0;
    uint8_t* encoded;
    int r = read_words(rx, &len, 1);
    if (r != 4) {
        mirkern_printk(LW "NMP%d failed to receive compressed sync length part. (err=%d%s)\n", 224,
                       minor, r, mirkern_err(r));
        return 0;
    }
    if (len > size) {
        refuse_limits(minor, &w->head);
        return 0;
    }
    /* An uncompressed vector goes straight into its page without a second buffer. A vector of size
       0 also ends up here, with a length of 0 and nothing to read. */
    if (len == size) {
        r = rx_read(rx, w->page[i], len);
        if (r != (int)len) {
            mirkern_printk(LW "NMP%d failed to receive compressed sync data. (err=%d%s)\n", 224,
                           minor, r, mirkern_err(r));
            return 0;
        }
        return 1;
    }
    /* A length of 0 is still read and decoded like any other, so at least one byte is requested to
       avoid a zero-sized allocation. */
    encoded = mirkern_loop_kmalloc(len ? len : 1, MK_MEM_MISC, 0, minor);
    if (!encoded) {
        mirkern_printk(LE "NMP%d failed to allocate uncompress buffer.\n", 145, minor);
        return 0;
    }
    r = rx_read(rx, encoded, len);
    if (r != (int)len) {
        mirkern_printk(LW "NMP%d failed to receive compressed sync data. (err=%d%s)\n", 224, minor,
                       r, mirkern_err(r));
        mk_kfree(encoded);
        return 0;
    }
    r = mirkern_uncompress(w->page[i], size, encoded, len, &produced);
    mk_kfree(encoded);
    /* A decode that reports success but yields fewer bytes than the vector is turned into a
       failure, so that it takes the same logged exit. As produced starts at 0, an encoding that
       yields nothing fails too. */
    if (r == 0 && produced != size) r = PG_DRV_FAILED;
    if (r != 0) {
        mirkern_printk(LW "NMP%d failed to uncompress compressed sync data. (err=%#x)\n", 227,
                       minor, (unsigned)r);
        return 0;
    }
    return 1;
}

/* On the wire come all the sizes, then all the offsets, then the data: with three vectors, 12
   bytes, 12 bytes and the payload. On failure the pages already allocated stay in w for
   mirkern_recv_write_free. */
static int read_sync_vectors(int minor, struct mirkern_rx* rx, struct mirkern_recv_write* w) {
    const struct head_part* h = &w->head;
    /* Sum of the vector sizes this message carries, counted before compression, since data_size is
       compared with it for command 16 as well. */
    uint64_t carried = 0;
    unsigned i;
    int r;
    if ((r = read_words(rx, w->vec_size, h->vec_cnt)) != h->vec_cnt * 4) {
        mirkern_printk(LW "NMP%d failed to receive sync vec_size part. (err=%d%s)\n", 224, minor, r,
                       mirkern_err(r));
        return 0;
    }
    if ((r = read_words(rx, w->vec_offset, h->vec_cnt)) != h->vec_cnt * 4) {
        mirkern_printk(LW "NMP%d failed to receive sync vec_offset part. (err=%d%s)\n", 224, minor,
                       r, mirkern_err(r));
        return 0;
    }
    for (i = 0; i < h->vec_cnt; i++) {
        /* The sum is taken in 64 bits: offset 0xFFFFFF00 plus size 0x200 would wrap to 0x100 in 32
           bits and pass. Vectors before vec_idx are checked too, though their data is not read. */
        if ((uint64_t)w->vec_offset[i] + w->vec_size[i] > MIRKERN_PAGE_SIZE) break;
        if (i >= h->vec_idx) carried += w->vec_size[i];
    }
    /* Leaving the loop early keeps i below vec_cnt, which marks a vector that does not fit its
       page. Otherwise the sizes must add up exactly: with sizes 4096, 4096 and 512 and vec_idx 1,
       data_size has to be 4608. A mismatch would leave the reader out of step with the stream. */
    if (i < h->vec_cnt || carried != h->data_size) {
        refuse_limits(minor, h);
        return 0;
    }
    /* Only vectors from vec_idx on have data in the message, so the page slots before it are not
       filled. Data lands at the start of its page; vec_offset is only recorded, not applied here. */
    for (i = h->vec_idx; i < h->vec_cnt; i++) {
        w->page[i] = mirkern_loop_kmalloc(MIRKERN_PAGE_SIZE, MK_MEM_PAGE,
                                          "failed to allocate bv_page for writing received data, "
                                          "retrying.",
                                          minor);
        if (!w->page[i]) return 0;
        if (h->cmd == MK_CMD_SYNC_Z) {
            if (!read_compressed_vector(minor, rx, w, i)) return 0;
            continue;
        }
        r = rx_read(rx, w->page[i], w->vec_size[i]);
        if (r != (int)w->vec_size[i]) {
            mirkern_printk(LW "NMP%d failed to receive sync data part. (err=%d%s)\n", 224, minor, r,
                           mirkern_err(r));
            return 0;
        }
    }
    return 1;
}

static int read_old_sync(int minor, struct mirkern_rx* rx, struct mirkern_recv_write* w) {
    int r;
    /* The old command has no size or offset tables, so data_size serves as the size of one vector
       in slot 0. Its offset is not set here. */
    w->vec_size[0] = w->head.data_size;
    w->page[0] = mirkern_loop_kmalloc(MIRKERN_PAGE_SIZE, MK_MEM_PAGE,
                                      "failed to allocate bv_page for recovery, retrying.", minor);
    if (!w->page[0]) return 0;
    r = rx_read(rx, w->page[0], w->head.data_size);
    if (r != (int)w->head.data_size) {
        mirkern_printk(LW "NMP%d failed to receive sync data part. (err=%d%s)\n", 224, minor, r,
                       mirkern_err(r));
        return 0;
    }
    return 1;
}

/* Any command other than the old sync is read as a vector write, so only heads accepted by
   mirkern_sync_head_ok belong here. After a result of 0 the caller still has to release w. */
int mirkern_recv_write_payload(int minor, struct mirkern_rx* rx, struct mirkern_recv_write* w) {
    if (w->head.cmd == MK_CMD_SYNC_OLD) return read_old_sync(minor, rx, w);
    return read_sync_vectors(minor, rx, w);
}

void mirkern_recv_write_free(struct mirkern_recv_write* w) {
    unsigned i;
    /* Visits every slot and not just those below vec_cnt, so the page array must be cleared before
       the payload is read; an uninitialised slot would be handed to mk_kfree as a pointer. */
    for (i = 0; i < MIRKERN_MAX_VEC; i++) {
        mk_kfree(w->page[i]);
        /* Clearing the slot keeps a second call from releasing the same page again. */
        w->page[i] = 0;
    }
}

/* An ACK2 arrives as a whole head, not a short one. The id is stored only on success, so on 0 the
   caller's variable keeps its old value. */
int mirkern_read_ack2(int minor, struct mirkern_rx* rx, uint32_t* id) {
    uint8_t raw[MIRKERN_HEAD_PART_SIZE];
    struct head_part h;
    if (!reader_read(minor, rx, raw, sizeof raw, &ack2_reader)) return 0;
    mirkern_head_decode(raw, &h);
    if (h.cmd != MK_CMD_ACK2) {
        mirkern_printk(LW "NMP%d received wrong command (cmd=%#lx) instead of ACK2.\n", 226, minor,
                       (unsigned long)h.cmd);
        return 0;
    }
    *id = mirkern_head_id(&h);
    return 1;
}

static int read_short(struct mirkern_rx* rx, struct short_head* h) {
    uint8_t raw[MIRKERN_SHORT_HEAD_SIZE];
    int r = rx_read(rx, raw, sizeof raw);
    if (r != (int)sizeof raw) return r;
    mirkern_short_head_decode(raw, h);
    /* Returns 1 and not the byte count, which leaves 0 and negative values for a closed or failed
       connection. */
    return 1;
}

int mirkern_read_hb_request(int minor, struct mirkern_rx* rx) {
    uint8_t raw[MIRKERN_SHORT_HEAD_SIZE];
    struct short_head h;
    if (!reader_read(minor, rx, raw, sizeof raw, &hb_reader)) return 0;
    mirkern_short_head_decode(raw, &h);
    if (h.cmd != MK_CMD_HB_REQUEST) {
        mirkern_printk(LW "NMP%d received wrong command (cmd=%#lx) instead of HB.\n", 226, minor,
                       (unsigned long)h.cmd);
        return 0;
    }
    return 1;
}

/* Logs nothing and leaves the verdict to the caller: 1 for a proper response, 2 for a whole head
   with the wrong magic or command, otherwise 0 or the negative receive error. h is filled only for
   1 and 2. */
int mirkern_read_hb_response(struct mirkern_rx* rx, struct short_head* h) {
    int r = read_short(rx, h);
    if (r != 1) return r;
    return h->magic == MIRKERN_MAGIC && h->cmd == MK_CMD_HB_RESPONSE ? 1 : 2;
}

int mirkern_icmp_parse(const uint8_t* pkt, int len, int ipv6, struct icmp_msg* m) {
    const uint8_t* icmp = pkt;
    int n = len;
    if (!ipv6 && len > 0) {
        /* An IPv4 packet still has its IP header in front, with the length in the low four bits of
           the first byte, counted in 4-byte words: 0x45 gives 20 bytes. An IPv6 packet is taken to
           begin with the ICMP header itself. */
        const int header = (pkt[0] & 0x0f) * 4;
        icmp = pkt + header;
        n = len - header;
    }
    /* Type, code, checksum, id and sequence take 8 bytes, so an IPv4 packet with a 20-byte header
       needs at least 28. A header length beyond the packet makes n negative and is refused here
       before icmp is read, as is an empty or negative len. */
    if (n < 8) return 0;
    m->type = icmp[0];
    m->code = icmp[1];
    /* Copied bytewise because the position may be unaligned. The id keeps the packet's byte order,
       so it must be compared with a value in that same order. */
    mk_memcpy(&m->id, icmp + 4, 2);
    return 1;
}

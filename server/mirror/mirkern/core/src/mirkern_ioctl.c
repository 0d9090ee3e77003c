/* Control calls: the dispatcher and the small handlers. Every numbered call reads its
 * record from the caller, answers in the record's result word and returns 0; other
 * numbers are block-device requests whose return value is the answer. Only an
 * administrator may call: the nodes are readable by all, and call 3 alone could wipe a
 * bitmap. */
#include "mirkern.h"

/* Standard Linux block-device request numbers; no handler above other_ioctl answers them, it takes
   whatever the switch in mirkern_ioctl does not know. */
#define BLKROSET 0x125D
#define BLKROGET 0x125E
#define BLKGETSIZE 0x1260
#define BLKFLSBUF 0x1261
#define BLKSSZGET 0x1268
#define BLKPG 0x1269
#define BLKPBSZGET 0x127B
/* The argument size is part of such a number: 0x0008 in the upper half here and 0x0004 in the next
   one, with the low half 0x1272 in both. Both numbers therefore need their own case, although the
   answer is the same. */
#define BLKGETSIZE64 0x80081272u
#define BLKGETSIZE64_32 0x80041272u /* the same request as a 32-bit caller numbers it */

/* What a handler needs to know about one call. It carries cmd because several handlers serve a get
   and a set, or an open and a close, and choose between them by the number. arg is an address in
   the caller's memory and is reached only through the copy routines. */
struct ioctl_ctx {
    unsigned cmd;
    int minor;
    unsigned long arg;
};

/* Finds the NMP behind the called node or logs its absence under the name given in handler. It
   does not touch the record: on NULL the caller must put PG_DRV_NO_NMP in the result word itself
   and still write the record back. */
static struct nmp_info* need_nmp(struct ioctl_ctx* c, const char* handler) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(c->minor);
    if (!nmp) mirkern_printk(LW "NMP%d device does not exist. (%s)\n", 141, c->minor, handler);
    return nmp;
}

/* Reads a record of `size` bytes; 0 when the caller's memory cannot be read. */
static int get_rec(struct ioctl_ctx* c, void* rec, size_t size) {
    /* The handlers that return void just leave when this gives 0: no result word is written and
       the call still returns 0, so such a caller sees its record unchanged. */
    return mk_copy_from_user(rec, c->arg, size) == 0;
}

/* Writes back the whole record, so fields a handler did not set return as the caller sent them.
   The outcome of the copy is not passed on. */
static void put_rec(struct ioctl_ctx* c, const void* rec, size_t size) {
    mk_copy_to_user(c->arg, rec, size);
}

/* Size in bytes of one block of the bitmap, the unit in which the handlers below allocate their
   buffers and number their reads. */
static int bitmap_block(struct nmp_info* nmp) {
    return mirkern_bitmap_unit_size(nmp);
}

/* Overwrites the complete bitmap with zeros or ones, block by block, without looking at the old
   bits. The checks run in the order NMP, value, bitmap size, and the first that fails decides the
   result word. set_bitmap takes the same record but goes through the bitmap cache. */
static void bitmap_fill(struct ioctl_ctx* c) {
    PG_BITMAP_CLEAR r;
    struct nmp_info* nmp;
    int64_t n;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_bitmap_clear"))) {
        r.error = PG_DRV_NO_NMP;
    } else if (r.init_value != 0 && r.init_value != 1) {
        mirkern_printk(LE "NMP%d init_value (%d) is invalid. (mirkern_bitmap_clear)\n", 182,
                       nmp->minor, r.init_value);
        r.error = PG_DRV_BAD_INIT_VALUE;
    } else if ((n = mirkern_total_bits(nmp)) < 0) {
        mirkern_printk(LW "NMP%d failed to get total_bitmap_in_bits (%d). (mirkern_bitmap_clear)\n",
                       203, nmp->minor, (int)n);
        r.error = PG_DRV_NO_BITMAP_NUM;
    } else {
        int size = bitmap_block(nmp);
        /* Both divisions round up, so a partly used last byte and a partly used last block are
           filled too. With 10000 bits and blocks of 1024 bytes: 1250 bytes, then (1250 + 1023) /
           1024 = 2 blocks. */
        uint64_t bytes = ((uint64_t)n + 7) / 8,
                 blocks = (bytes + (uint64_t)size - 1) / (uint64_t)size;
        /* NOIO keeps the allocator from starting block I/O to free memory, which could come back
           to this very device. */
        uint8_t* buf = mk_kmalloc((size_t)size, MK_GFP_NOIO, MK_MEM_CACHE);
        r.error = PG_DRV_OK;
        if (!buf) {
            mirkern_printk(LE "NMP%d failed to allocate bitmap_readwrite_buffer.\n", 145,
                           nmp->minor);
            r.error = PG_DRV_NOMEM;
        } else {
            if (mirkern_bitmap_fill(nmp, blocks, r.init_value, buf) < 0) r.error = PG_DRV_FAILED;
            mk_kfree(buf);
            /* The mirror break state goes back to 0 only after the fill has succeeded; after a
               failure it stays, as the bitmap may then be filled in part. */
            if (r.error == PG_DRV_OK) {
                mk_spin_lock(nmp->var->mirror_break_lock);
                nmp->mirror_break_state = 0;
                mk_spin_unlock(nmp->var->mirror_break_lock);
            }
        }
    }
    put_rec(c, &r, sizeof r);
}

/* Logs one port change. The caller must pass open as exactly 0 or 1, because it is added to the
   doubled port number to choose the message. */
static void port_message(struct nmp_info* nmp, int port, int open) {
    /* Doubling the port leaves the lowest bit free for open, so the six combinations of port and
       direction cannot collide: a port value of 2 gives 4 for close and 5 for open. */
    switch (port * 2 + open) {
        case PG_PORT_COM * 2 + 1:
            mirkern_printk(LI "NMP%d open N/W port OK.\n", 196, nmp->minor);
            break;
        case PG_PORT_COM * 2:
            mirkern_printk(LI "NMP%d close N/W port OK.\n", 197, nmp->minor);
            break;
        case PG_PORT_IO * 2 + 1:
            mirkern_printk(LI "NMP%d open I/O   port OK.\n", 192, nmp->minor);
            break;
        case PG_PORT_IO * 2:
            mirkern_printk(LI "NMP%d close I/O   port OK.\n", 193, nmp->minor);
            break;
        case PG_PORT_MOUNT * 2 + 1:
            mirkern_printk(LI "NMP%d open mount port OK.\n", 194, nmp->minor);
            break;
        default:
            mirkern_printk(LI "NMP%d close mount port OK.\n", 195, nmp->minor);
    }
}

/* Maps a port bit to its flag in the NMP. What is neither COM nor I/O ends at the mount port, so
   pass one single bit and not a combined mask. */
static int* port_field(struct nmp_info* nmp, int port) {
    return port == PG_PORT_COM  ? &nmp->com_port_open
           : port == PG_PORT_IO ? &nmp->io_port_open
                                : &nmp->mount_port_open;
}

/* Serves open, close and get for the ports chosen by the bits in flag. An open or close changes a
   port only if it is not already in that state; in all three calls the state of the chosen ports
   is then reported in port_info. Ports not chosen keep the caller's values in the reply. */
static void port_operate(struct ioctl_ctx* c) {
    /* When several ports are chosen they are handled in this order, for closing as well as for
       opening. */
    static const int order[] = {PG_PORT_COM, PG_PORT_IO, PG_PORT_MOUNT};
    PG_DRIVE_PORT_OPERATE r;
    struct nmp_info* nmp;
    unsigned i;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_port_operate"))) {
        r.error = PG_DRV_NO_NMP;
    } else if (r.flag < 0 || r.flag >= 8) {
        mirkern_printk(LE "NMP%d the port flag (%#x) is invalid. (mirkern_port_operate)\n", 182,
                       nmp->minor, (unsigned)r.flag);
        r.error = PG_DRV_INVALID;
    } else {
        /* From here on no step can fail. A flag of 0 is valid too: it touches no port and answers
           OK. */
        r.error = PG_DRV_OK;
        for (i = 0; i < 3; i++) {
            int port = order[i], changed = 0, *field = port_field(nmp, port);
            if (!(r.flag & port)) continue;
            /* The lock is taken anew for each port, so a reader may see the first port already
               changed and the next one not yet. */
            mk_spin_lock(nmp->var->state_lock);
            /* The test of the old state makes a repeated open harmless: no log line, and
               port_was_open is not worked out again. It becomes 1 when the second of COM and I/O
               opens, whichever that is; a close here leaves it, and to_reserve clears it. */
            if (c->cmd == MIRKERN_OPEN_DRV_PORT && !*field) {
                *field = 1;
                changed = 1;
                /* a standby's connection does not count once it is made active */
                if (port == PG_PORT_COM || port == PG_PORT_IO)
                    nmp->port_was_open = nmp->com_port_open && nmp->io_port_open;
            } else if (c->cmd == MIRKERN_CLOSE_DRV_PORT && *field) {
                *field = 0;
                changed = 1;
            }
            /* Read back under the same lock as the change, so the reply shows the state this call
               produced. The get call does nothing but these three lines. */
            if (port == PG_PORT_COM) r.port_info.isCOMOpen = *field;
            if (port == PG_PORT_IO) r.port_info.isIOOpen = *field;
            if (port == PG_PORT_MOUNT) r.port_info.isMountOpen = *field;
            mk_spin_unlock(nmp->var->state_lock);
            /* Logged after the unlock, to keep the time under the spinlock short. */
            if (changed) port_message(nmp, port, c->cmd == MIRKERN_OPEN_DRV_PORT);
        }
    }
    put_rec(c, &r, sizeof r);
}

/* Reports the addresses and the status of the NMP's network connections. The caller's memory holds
   the header record followed directly by an array of details, and the caller must already know how
   many details there are. */
static void netstatus(struct ioctl_ctx* c) {
    PG_NMP_NETSTATUS r;
    PG_NETCARD_DETAIL d[PG_MDC_MAX];
    struct nmp_info* nmp;
    struct mdc* m;
    int i;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_get_nmp_netstatus"))) {
        r.error = PG_DRV_NO_NMP;
        put_rec(c, &r, sizeof r);
        return;
    }
    if (!nmp->mdc_list || nmp->mdc_cnt <= 0) {
        mirkern_printk(LW "NMP%d N/W is not initialized yet. (mirkern_get_nmp_netstatus)\n", 142,
                       nmp->minor);
        r.error = PG_DRV_NET_NOT_INIT;
        put_rec(c, &r, sizeof r);
        return;
    }
    /* The caller states how many details it has room for. Any other number than the current one is
       refused before the array is written, so the copy at the end does not run past what the
       caller announced. */
    if (r.mdc_cnt != nmp->mdc_cnt) {
        r.error = PG_DRV_INVALID;
        put_rec(c, &r, sizeof r);
        return;
    }
    /* The list is copied to a local array under the lock and given to the caller after the unlock,
       because a copy to user memory can fault and sleep, which is not allowed while a spinlock is
       held. */
    mk_spin_lock(nmp->var->mdc_lock);
    mirkern_using_mdc_locked(nmp);
    /* The loop stops at the end of the list or of the local array, whichever comes first; i is
       then the number of entries filled. */
    for (i = 0, m = nmp->mdc_list; m && i < PG_MDC_MAX; m = m->next, i++) {
        mk_memcpy(d[i].own_ip, m->own_ip, 16);
        mk_memcpy(d[i].other_ip, m->other_ip, 16);
        d[i].status = m->status;
    }
    mk_spin_unlock(nmp->var->mdc_lock);
    r.ip_version = nmp->ip_version;
    r.error = PG_DRV_OK;
    put_rec(c, &r, sizeof r);
    /* The array begins right after the header, and only the i entries that were filled are copied,
       so no uninitialised stack reaches the caller. */
    mk_copy_to_user(c->arg + sizeof r, d, sizeof d[0] * (size_t)i);
}

/* Reads the three time stamps from the Cluster Partition itself, not from the copies held in
   memory. */
static void read_cp_time(struct ioctl_ctx* c) {
    PG_CP_TIME_OPERATE r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_read_cp_time"))) {
        r.error = PG_DRV_NO_NMP;
    } else {
        r.error = PG_DRV_OK;
        /* The reads stop at the first failure. The fields behind it then still hold what the
           caller sent, so cp_time means something only when the result is OK. The disconnect time
           lies at the fixed offset 8192, which mirkern_clear_disconnect_time uses too; the other
           two offsets depend on the NMP. */
        if (mirkern_read_cp_word(nmp, 8192, &r.cp_time.disconnectTime, "disconnect_time_bio") < 0 ||
            mirkern_read_cp_word(nmp, mirkern_lastupdate_offset(nmp), &r.cp_time.lastupdateTime,
                                 "last_update_time") < 0 ||
            mirkern_read_cp_word(nmp, mirkern_mirrorbreak_offset(nmp), &r.cp_time.mirrorbreakTime,
                                 "mirror_break_time") < 0)
            r.error = PG_DRV_FAILED;
    }
    put_rec(c, &r, sizeof r);
}

/* Clears one block of the Cluster Partition by synchronous I/O and logs a failure with the name in
   what. It leaves the copy in memory alone: the callers reset that themselves, and only when this
   returns 0 or more. */
static int clear_cp_block(struct nmp_info* nmp, uint64_t offset, const char* what) {
    /* A partition with blocks of 4096 bytes cannot take a shorter transfer; for every other
       cp_blksize 512 bytes are used. */
    struct mk_bio* bio = mirkern_cp_buf(nmp, offset, nmp->cp_blksize == 4096 ? 4096 : 512, 1);
    int r = mirkern_cp_sync_io(nmp, bio, "__cp_data_end_io");
    mirkern_cp_buf_free(bio);
    if (r < 0)
        mirkern_printk(LE "NMP%d failed to clear %s to Cluster Partition.\n", 161, nmp->minor,
                       what);
    return r;
}

/* Clears the disconnect time on the Cluster Partition and then in memory. It returns 0 also when
   there was nothing to clear, and -1 when the write failed. It is not static, so changes here can
   affect callers outside this file. */
int mirkern_clear_disconnect_time(struct nmp_info* nmp) {
    /* A time of 0 in memory means that none is recorded, and the write is saved. */
    if (!mirkern_cp_time(nmp, &nmp->disconnect_time)) return 0;
    /* Partition first, memory second: after a failed write the time in memory is still set, so a
       later call tries again instead of taking the early return above. */
    if (clear_cp_block(nmp, 8192, "disconnet_time") < 0) return -1;
    mirkern_set_cp_time(nmp, &nmp->disconnect_time, 0);
    return 0;
}

/* Clears the items chosen by the bits in flag. They are independent: a failure of one does not
   stop the next, and since the result is set to OK only once, before the first, a later success
   cannot hide an earlier failure. */
static void clear_cp_time(struct ioctl_ctx* c) {
    PG_CP_TIME_OPERATE r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_clear_cp_time"))) {
        r.error = PG_DRV_NO_NMP;
    } else if (r.flag < 0 || r.flag >= 16) {
        mirkern_printk(LE "flag (%#x) is invalid. (mirkern_clear_cp_time)\n", 182,
                       (unsigned)r.flag);
        r.error = PG_DRV_INVALID;
    } else {
        r.error = PG_DRV_OK;
        if ((r.flag & PG_IOCTL_DISCONNECT_TIME) && mirkern_clear_disconnect_time(nmp) < 0)
            r.error = PG_DRV_FAILED;
        if ((r.flag & PG_IOCTL_LASTUPDATE_TIME) && mirkern_cp_time(nmp, &nmp->lastupdate_time)) {
            if (clear_cp_block(nmp, mirkern_lastupdate_offset(nmp), "last_update_time") < 0)
                r.error = PG_DRV_FAILED;
            else
                mirkern_set_cp_time(nmp, &nmp->lastupdate_time, 0);
        }
        /* The mirror break time needs more care than the others: it must survive when the mirror
           broke again while the recovery was running, since clearing it would present the failed
           recovery as a good one. */
        if (r.flag & PG_IOCTL_MIRRORBREAK_TIME) {
            int watched;
            mk_spin_lock(nmp->var->mirror_break_lock);
            /* State 2 stands for that new break, as the message below says. The value is copied
               out so that the lock is not held during logging or partition I/O. */
            watched = nmp->mirror_break_state == 2;
            mk_spin_unlock(nmp->var->mirror_break_lock);
            if (watched) {
                mirkern_printk(LI
                               "NMP%d mirror break has occurred during recovery, recovery "
                               "failed.\n",
                               152, nmp->minor);
                r.error = PG_DRV_FAILED;
            } else if (mirkern_cp_time(nmp, &nmp->mirrorbreak_time)) {
                if (clear_cp_block(nmp, mirkern_mirrorbreak_offset(nmp), "mirror_break_time") < 0)
                    r.error = PG_DRV_FAILED;
                else {
                    /* Reached only when the partition has been cleared; time and state are then
                       reset together. With no time recorded, neither the partition nor the state
                       is touched. */
                    mirkern_set_cp_time(nmp, &nmp->mirrorbreak_time, 0);
                    mk_spin_lock(nmp->var->mirror_break_lock);
                    nmp->mirror_break_state = 0;
                    mk_spin_unlock(nmp->var->mirror_break_lock);
                }
            }
        }
        if (r.flag & PG_IOCTL_DISK_ERROR) {
            mk_spin_lock(nmp->var->state_lock);
            /* The error marks in memory are dropped in any case, even if clearing the mark on the
               partition fails below. */
            nmp->disk_error_busy = nmp->cp_error = nmp->dp_error = nmp->reset_requested = 0;
            mk_spin_unlock(nmp->var->state_lock);
            if (nmp->cp_disk_error) {
                /* cp_disk_error goes to 0 only after the block at 4096 has been cleared. Until
                   then drive_info keeps reporting the disk error, and a repeated call tries the
                   write again. */
                if (clear_cp_block(nmp, 4096, "disk_error_flag") < 0)
                    r.error = PG_DRV_FAILED;
                else
                    nmp->cp_disk_error = 0;
            }
        }
    }
    put_rec(c, &r, sizeof r);
}

/* Gets or sets nmp_blksize. A new size must be above 0; beyond that it is stored as given, and a
   refused one leaves the old size in force. */
static void block_size(struct ioctl_ctx* c) {
    PG_BLOCK_SIZE_OPERATE r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, c->cmd == MIRKERN_GET_BLOCK_SIZE ? "mirkern_get_block_size"
                                                             : "mirkern_set_block_size"))) {
        r.error = PG_DRV_NO_NMP;
    } else if (c->cmd == MIRKERN_GET_BLOCK_SIZE) {
        r.block_size = nmp->nmp_blksize;
        r.error = PG_DRV_OK;
    } else if (r.block_size <= 0) {
        r.error = PG_DRV_INVALID;
    } else {
        nmp->nmp_blksize = r.block_size;
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

/* Sets the size of the NMP and, from the same record, bmp_blksize. */
static void nmp_size(struct ioctl_ctx* c) {
    PG_DRIVER_NMP_SIZE r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_set_nmp_size"))) {
        r.error = PG_DRV_NO_NMP;
    } else {
        int index = mirkern_get_index_from_minor(nmp->minor, "mirkern_set_nmp_size");
        /* The caller counts in units of 1024 bytes, the kernel in sectors of 512: a size of 1000
           becomes 2000 sectors, which BLKGETSIZE64 later reports as 1024000 bytes. */
        uint64_t sectors = r.nmp_size * 2;
        /* The block layer and my_disk must agree: the first bounds the I/O, the second answers the
           size requests in other_ioctl. If no index is found for the minor, only my_disk is set. */
        if (index >= 0) mk_disk_set_capacity(index, sectors);
        my_disk[nmp->minor] = sectors;
        nmp->bmp_blksize = r.bmp_blksize;
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

static void get_bmp_blksize(struct ioctl_ctx* c) {
    PG_DRIVER_BMP_BLKSIZE r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_get_bmp_blksize"))) {
        r.error = PG_DRV_NO_NMP;
    } else {
        r.bmp_blksize = nmp->bmp_blksize;
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

/* Sets what is done on a disk error. The setting is one global for all NMPs, so there is no lookup
   and the node used for the call does not matter. */
static void disk_error_action(struct ioctl_ctx* c) {
    PG_DISK_ERROR_ACTION r;
    if (!get_rec(c, &r, sizeof r)) return;
    if (r.action_flg != 0 && r.action_flg != 1) {
        mirkern_printk(LE "action_flg(%d) is invalid. (mirkern_set_disk_error_action)\n", 182,
                       r.action_flg);
        r.error = PG_DRV_INVALID;
    } else if (r.cp_action != 0 && r.cp_action != 1) {
        mirkern_printk(LE "cp_action(%d) is invalid. (mirkern_set_disk_error_action)\n", 182,
                       r.cp_action);
        r.error = PG_DRV_INVALID;
    } else if (r.dp_action < 0 || r.dp_action > 2) {
        mirkern_printk(LE "dp_action(%d) is invalid. (mirkern_set_disk_error_action)\n", 182,
                       r.dp_action);
        r.error = PG_DRV_INVALID;
    } else {
        /* The record is taken over as a whole and only after all three fields have passed, so a
           refused call leaves the old setting complete. */
        g_disk_error_action = r;
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

/* Reads one KB of the bitmap. The Cluster Partition is read in blocks, so the block holding that
   KB is fetched and the KB cut out of it. */
static void bitmap_operate(struct ioctl_ctx* c) {
    /* The record carries the KB of data inside it and is therefore allocated instead of being put
       on the small kernel stack. */
    PG_BITMAP_OPERATE* r = mirkern_loop_kmalloc(sizeof *r, MK_MEM_MISC, 0, c->minor);
    struct nmp_info* nmp;
    if (!r) {
        /* Without a record only these four bytes can be answered. They go to the very start of the
           caller's memory, which relies on the result word being the first field of the record. */
        int32_t word = PG_DRV_NOMEM;
        mirkern_printk(LE "NMP%d failed to allocate ioctl buffer for reading bitmap.\n", 145,
                       c->minor);
        mk_copy_to_user(c->arg, &word, sizeof word);
        return;
    }
    if (!get_rec(c, r, sizeof *r)) {
        mk_kfree(r);
        return;
    }
    if (!(nmp = need_nmp(c, "mirkern_bitmap_operate"))) {
        r->error = PG_DRV_NO_NMP;
    } else if (r->KBnumber <= 0 || r->startKB < 0) {
        mirkern_printk(LE
                       "NMP%d startKB (%d) or KBnumber (%d) is invalid. "
                       "(mirkern_bitmap_operate)\n",
                       182, nmp->minor, r->startKB, r->KBnumber);
        r->error = PG_DRV_INVALID;
    } else if (r->KBnumber != 1) {
        mirkern_printk(LE "NMP%d KBnumber (%d) is invalid. (mirkern_bitmap_operate)\n", 182,
                       nmp->minor, r->KBnumber);
        r->error = PG_DRV_INVALID;
    } else {
        /* k is the number of KBs in one block, 4 for a block of 4096 bytes. */
        int size = bitmap_block(nmp), k = size / 1024;
        int64_t bits = mirkern_total_bits(nmp);
        /* Length of the bitmap in KBs, rounded up twice: 10000 bits are 1250 bytes and so 2 KBs,
           and startKB may be 0 or 1. If the number of bits cannot be found it becomes 0, and every
           startKB is refused below. */
        int64_t kbs = bits < 0 ? 0 : ((bits + 7) / 8 + 1023) / 1024;
        if (r->startKB >= kbs) {
            /* past this NMP's bitmap lies another CP area, or the partition's end */
            mirkern_printk(LE
                           "NMP%d startKB (%d) or KBnumber (%d) is invalid. "
                           "(mirkern_bitmap_operate)\n",
                           182, nmp->minor, r->startKB, r->KBnumber);
            r->error = PG_DRV_INVALID;
        } else {
            uint8_t* buf = mirkern_loop_kmalloc((size_t)size, MK_MEM_CACHE, 0, nmp->minor);
            if (!buf) {
                mirkern_printk(LE "NMP%d failed to allocate bitmap_read_buffer.\n", 145,
                               nmp->minor);
                r->error = PG_DRV_NOMEM;
            } else if (c->cmd == MIRKERN_BITMAP_WRITE) {
                mk_kfree(buf);
            } else if (mirkern_bitmap_readwrite(buf, r->startKB / k + mirkern_bitmap_base_unit(nmp),
                                                nmp, 0) < 0) {
                mirkern_printk(LE "NMP%d failed to read bitmap from Cluster Partition.\n", 161,
                               nmp->minor);
                r->error = PG_DRV_FAILED;
                mk_kfree(buf);
            } else {
                /* With k = 4, startKB 5 lies in block 5 / 4 = 1, counted from the NMP's base unit,
                   at byte (5 % 4) * 1024 = 1024 of it. */
                mk_memcpy(r->buffer, buf + (r->startKB % k) * 1024, 1024);
                r->error = PG_DRV_OK;
                mk_kfree(buf);
            }
        }
    }
    put_rec(c, r, sizeof *r);
    mk_kfree(r);
}

/* Counts the bits set in the NMP's bitmap, reading it block by block. The result is a number of
   bits, not of bytes or sectors. */
static void diff_size(struct ioctl_ctx* c) {
    PG_BITMAP_GET_DIFF_SIZE r;
    struct nmp_info* nmp;
    int64_t n;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_bitmap_get_diff_size"))) {
        r.error = PG_DRV_NO_NMP;
    } else if ((n = mirkern_total_bits(nmp)) < 0) {
        mirkern_printk(LW
                       "NMP%d failed to get total_bitmap_in_bits (%d). "
                       "(mirkern_bitmap_get_diff_size)\n",
                       203, nmp->minor, (int)n);
        r.error = PG_DRV_FAILED;
    } else {
        /* Blocks are numbered across the whole bitmap area, so the walk starts at this NMP's base
           unit and not at 0. */
        int size = bitmap_block(nmp), unit = mirkern_bitmap_base_unit(nmp);
        uint8_t* buf = mirkern_loop_kmalloc((size_t)size, MK_MEM_CACHE, 0, nmp->minor);
        int64_t left = n;
        int count = 0;
        r.error = PG_DRV_OK;
        if (!buf) r.error = PG_DRV_NOMEM;
        /* left counts the bits still to be looked at. It ends both loops, so neither a block
           behind the bitmap is read nor a byte behind its last one counted. */
        while (buf && left > 0) {
            int i;
            if (mirkern_bitmap_readwrite(buf, unit++, nmp, 0) < 0) {
                mirkern_printk(LE "NMP%d failed to read bitmap from Cluster Partition.\n", 161,
                               nmp->minor);
                r.error = PG_DRV_FAILED;
                break;
            }
            for (i = 0; i < size && left > 0; i++) {
                uint8_t byte = buf[i];
                /* Bits are numbered from the top of a byte, so a partly used last byte keeps its
                   upper ones. With left = 3, 0xFF00 >> 3 is 0x1FE0, cut to 0xE0: the top three
                   bits. Without the mask, unused bits would be counted as differences. */
                if (left < 8) byte &= (uint8_t)(0xFF00u >> left);
                count += __builtin_popcount(byte);
                left -= 8;
            }
        }
        mk_kfree(buf);
        /* After a failed read this holds the count up to that block; the result word tells whether
           it is complete. */
        r.diffsize = count;
    }
    put_rec(c, &r, sizeof r);
}

/* Reports how many bits of the bitmap are in use for this NMP, the same number that bounds the
   walk in diff_size. */
static void valid_num(struct ioctl_ctx* c) {
    PG_BITMAP_GET_VALID_NUM r;
    struct nmp_info* nmp;
    int64_t n;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_get_bitmap_valid_num"))) {
        r.error = PG_DRV_NO_NMP;
    } else if ((n = mirkern_total_bits(nmp)) < 0) {
        mirkern_printk(LW
                       "NMP%d failed to get total_bitmap_in_bits (%d). "
                       "(mirkern_get_bitmap_valid_num)\n",
                       203, nmp->minor, (int)n);
        r.error = PG_DRV_INVALID;
    } else {
        r.bitmapnum = (int32_t)n;
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

static void drive_info(struct ioctl_ctx* c) {
    PG_DRIVER_INFO r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_get_drive_info"))) {
        r.error = PG_DRV_NO_NMP;
    } else {
        /* One lock around the four reads gives a picture from a single moment with respect to
           port_operate, which changes the ports under the same lock. */
        mk_spin_lock(nmp->var->state_lock);
        r.isComPortOpen = nmp->com_port_open;
        r.isIoPortOpen = nmp->io_port_open;
        r.isMountPortOpen = nmp->mount_port_open;
        r.isDiskError = nmp->cp_disk_error;
        mk_spin_unlock(nmp->var->state_lock);
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

/* Serves three calls on one global limit. The init call has a record of its own and sets the
   bounds; get and set share the other record. Get and set insist on an existing NMP although the
   value is not kept per NMP. */
static void request_count(struct ioctl_ctx* c) {
    if (c->cmd == MIRKERN_INIT_MAKE_REQUEST_COUNT) {
        PG_REQ_COUNT_INIT r;
        if (!get_rec(c, &r, sizeof r)) return;
        mk_spin_lock(g_max_lock);
        /* The bounds are stored before the default is looked at. A default that is refused leaves
           them in force and the limit itself as it was. */
        mirkern_min_request_count = r.reqmin;
        mirkern_max_request_count = r.reqmax;
        /* 0 is accepted outside the bounds, here and in the set call. With bounds 100 and 1000,
           the values 0 and 500 are taken and 50 is refused. */
        if (r.reqdef == 0 || (r.reqdef >= r.reqmin && r.reqdef <= r.reqmax)) {
            g_make_request_max_cnt = (uint32_t)r.reqdef;
            r.error = PG_DRV_OK;
        } else {
            r.error = PG_DRV_INVALID;
        }
        mk_spin_unlock(g_max_lock);
        put_rec(c, &r, sizeof r);
    } else {
        PG_REQ_COUNT_SET r;
        if (!get_rec(c, &r, sizeof r)) return;
        if (!need_nmp(c, c->cmd == MIRKERN_GET_MAKE_REQUEST_COUNT
                             ? "mirkern_get_make_request_count"
                             : "mirkern_set_make_request_count")) {
            r.error = PG_DRV_NO_NMP;
        } else {
            /* Unlike the init call, set does not refuse a value outside the bounds but moves it to
               the nearer one: with 100 and 1000, 50 becomes 100 and 5000 becomes 1000. The record
               returns with the caller's number, so the value in force has to be read with the get
               call. */
            mk_spin_lock(g_max_lock);
            if (c->cmd == MIRKERN_GET_MAKE_REQUEST_COUNT)
                r.count = (int32_t)g_make_request_max_cnt;
            else if (r.count == 0)
                g_make_request_max_cnt = 0;
            else if (r.count <= mirkern_min_request_count)
                g_make_request_max_cnt = (uint32_t)mirkern_min_request_count;
            else if (r.count >= mirkern_max_request_count)
                g_make_request_max_cnt = (uint32_t)mirkern_max_request_count;
            else
                g_make_request_max_cnt = (uint32_t)r.count;
            mk_spin_unlock(g_max_lock);
            r.error = PG_DRV_OK;
        }
        put_rec(c, &r, sizeof r);
    }
}

/* Blocks the caller until the NMP's request queue is empty. It ends in one of three ways: the
   queue drains by itself, the N/W port is closed, or the time is up. In the last two
   mirkern_wait_request_queue_empty finishes the job, and the answer is OK in all three. */
static void wait_send_queue(struct ioctl_ctx* c) {
    PG_WAIT_SEND_QUEUE r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_wait_send_queue_empty"))) {
        r.error = PG_DRV_NO_NMP;
    } else {
        /* Counts seconds, including the sleep about to come, so the sleeps together do not exceed
           ack_timeout. With a timeout of 10 the loop sleeps at 2, 4, 6, 8 and 10, ten seconds in
           all, and gives up at 12. */
        int waited = 2;
        for (;;) {
            uint32_t count;
            int com_open;
            /* The two locks are taken one after the other and never nested, so no lock order
               arises here. Both are free again before the sleep, which a spinlock would forbid. */
            mk_spin_lock(nmp->var->reqq_lock);
            count = nmp->req_count;
            mk_spin_unlock(nmp->var->reqq_lock);
            if (!count) break;
            mk_spin_lock(nmp->var->state_lock);
            com_open = nmp->com_port_open;
            mk_spin_unlock(nmp->var->state_lock);
            /* Behind a closed N/W port nothing more is sent and no ACK1 is waited for: the
             * wait would only hold up the caller (a deactivation towards a lost peer) for
             * the ACK1 time-out, and the writes end up in the bitmap either way. */
            if (!com_open) {
                mirkern_wait_request_queue_empty(nmp);
                break;
            }
            /* Read afresh in each round, so a timeout changed during the wait takes effect at the
               next check. */
            if (waited > MK_READ_ONCE(nmp->ack_timeout)) {
                mirkern_perf_printk_nmp_req_to_be_freed(nmp);
                mirkern_perf_printk_nmp_differences(nmp);
                mirkern_printk(LW
                               "NMP%d waited for all I/O requests to be sent completely, but "
                               "timeout occurred. Writing differences to bitmap.\n",
                               124, nmp->minor);
                mirkern_wait_request_queue_empty(nmp);
                break;
            }
            mk_msleep(2000, 0);
            waited += 2;
        }
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

/* Gets or sets the send queue size. The record returns with the size in force, which may differ
   from the one asked for. */
static void send_queue_size(struct ioctl_ctx* c) {
    PG_SEND_QUEUE_SIZE r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_send_queue_size"))) {
        r.error = PG_DRV_NO_NMP;
    } else {
        if (c->cmd == MIRKERN_SET_SEND_QUEUE_SIZE) nmp->send_queue_size = r.send_queue_size;
        /* Applied after a set and on a plain get as well, so a too large value that came from
           elsewhere is corrected too: 999999 stays, 1000000 becomes 65535. */
        if (nmp->send_queue_size > 999999) nmp->send_queue_size = 65535;
        r.send_queue_size = nmp->send_queue_size;
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

/* Prepares the bitmap for a recovery. The order matters: reset the break state, let outstanding
   ranges expire, write the cache back, and only then prepare from the bitmap. */
static void wait_bitmap(struct ioctl_ctx* c) {
    PG_WAIT_BITMAP r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_wait_bitmap_queue"))) {
        r.error = PG_DRV_NO_NMP;
    } else {
        /* Starts from a clean state, so that a break noted later belongs to this recovery;
           clear_cp_time looks at it when the recovery is to be finished. */
        mk_spin_lock(nmp->var->mirror_break_lock);
        nmp->mirror_break_state = 0;
        mk_spin_unlock(nmp->var->mirror_break_lock);
        /* A recovery reads this bitmap next. The ranges this side received as the standby
         * and whose ACK2 never came may be missing on the other DP (its server went down
         * before its own write ended): waiting for their ack_timeout would leave them out. */
        mirkern_expire_wait_ack2_nmp(nmp->minor);
        /* The bitmap cache may hold bits not yet on the Cluster Partition. They have to be there
           before the preparation, or their ranges would be missing from the recovery. */
        flush_bitmap_cache();
        r.error = mirkern_prepare_recovery(nmp);
        /* Checked after the preparation, as the port may have closed meanwhile. This answer
           replaces whatever the preparation returned, since without the N/W port nothing can be
           recovered. */
        if (!nmp->com_port_open) {
            mirkern_printk(LI
                           "NMP%d failed to prepare recovery data, because N/W port has been "
                           "closed.\n",
                           156, nmp->minor);
            r.error = PG_DRV_PORT_CLOSED;
            /* The recovery does not take place, so the state is put back to 0 and no break of this
               attempt is left for clear_cp_time to find. */
            mk_spin_lock(nmp->var->mirror_break_lock);
            nmp->mirror_break_state = 0;
            mk_spin_unlock(nmp->var->mirror_break_lock);
        }
    }
    put_rec(c, &r, sizeof r);
}

/* Gets or sets the sync switch flag. Some bits are stored, some are orders carried out once, and
   some are worked out for the reply, so the word read back need not equal the word set. */
static void sync_flag(struct ioctl_ctx* c) {
    PG_DRIVER_NMP_SYNC_FLAG r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, c->cmd == MIRKERN_GET_NMP_SYNC_FLAG ? "mirkern_get_nmp_sync_flag"
                                                                : "mirkern_set_nmp_sync_flag"))) {
        r.error = PG_DRV_NO_NMP;
    } else if (c->cmd == MIRKERN_SET_NMP_SYNC_FLAG && r.flag < 0) {
        mirkern_printk(LE "NMP%d sync switch flag (%#x) is invalid. (mirkern_set_nmp_sync_flag)\n",
                       182, nmp->minor, (unsigned)r.flag);
        r.error = PG_DRV_INVALID;
    } else {
        /* GO and FAIL are orders about the held writes and are not stored. If both are given, FAIL
           wins, as it is tested first below. */
        const int go = c->cmd == MIRKERN_SET_NMP_SYNC_FLAG && (r.flag & SYNC_FLAG_GO);
        /* the peer took the mirror over with writes of its own: these were never
         * acknowledged, and written here they would only widen the split */
        const int fail = c->cmd == MIRKERN_SET_NMP_SYNC_FLAG && (r.flag & SYNC_FLAG_FAIL);
        /* H and W are removed as well because they describe a state the caller cannot set. A word
           of N and GO is thus stored as N alone. */
        int flag = c->cmd == MIRKERN_SET_NMP_SYNC_FLAG
                       ? r.flag & ~(SYNC_FLAG_H | SYNC_FLAG_W | SYNC_FLAG_GO | SYNC_FLAG_FAIL)
                       : nmp->sync_switch_flag;
        char text[8];
        /* B is not taken from the caller either: it follows from whether a last update time is
           recorded. The get call passes here too and so refreshes B in the stored flag. */
        flag = mirkern_cp_time(nmp, &nmp->lastupdate_time) ? (flag | SYNC_FLAG_B)
                                                           : (flag & ~SYNC_FLAG_B);
        /* Stored before the held writes are released, so the new switch setting is already in
           place when they go on. */
        nmp->sync_switch_flag = flag;
        /* the agent's word, the switch set off, an isolation or a forced activation: the
         * break is known */
        if (fail)
            mirkern_release_held(nmp, 1);
        else if (go || (c->cmd == MIRKERN_SET_NMP_SYNC_FLAG &&
                        (flag & (SYNC_FLAG_N | SYNC_FLAG_I | SYNC_FLAG_F))))
            mirkern_release_held(nmp, 0);
        /* released, the held writes stamped the last update: the word stored and logged
         * says so, not "ON" after the break */
        flag = mirkern_cp_time(nmp, &nmp->lastupdate_time) ? (flag | SYNC_FLAG_B)
                                                           : (flag & ~SYNC_FLAG_B);
        nmp->sync_switch_flag = flag;
        /* H and W are added to the reply only, from the state after the release, and do not enter
           sync_switch_flag. */
        r.flag = flag | (mirkern_holding(nmp) ? SYNC_FLAG_H : 0) |
                 (mirkern_writes_wait_for_link(nmp) ? SYNC_FLAG_W : 0);
        r.error = PG_DRV_OK;
        if (c->cmd == MIRKERN_SET_NMP_SYNC_FLAG) {
            mirkern_render_sync_flag(flag, text);
            /* Judged on the stored word without H and W: 0 is logged as ON, and a single bit such
               as N or B is enough for OFF. */
            if (flag >= 1 && flag <= 255)
                mirkern_printk(LI "NMP%d sync switch flag is set to OFF. %s\n", 191, nmp->minor,
                               text);
            else
                mirkern_printk(LI "NMP%d sync switch flag is set to ON.  %s\n", 190, nmp->minor,
                               text);
        }
    }
    put_rec(c, &r, sizeof r);
}

/* Sets or clears the bits of the whole bitmap. Unlike bitmap_fill it works through the bitmap
   cache and leaves the mirror break state alone. */
static void set_bitmap(struct ioctl_ctx* c) {
    PG_BITMAP_CLEAR r;
    struct nmp_info* nmp;
    int64_t n;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_set_bitmap"))) {
        r.error = PG_DRV_NO_NMP;
    } else if (r.init_value != 0 && r.init_value != 1) {
        mirkern_printk(LE "NMP%d init_value (%d) is invalid. (mirkern_set_bitmap)\n", 182,
                       nmp->minor, r.init_value);
        r.error = PG_DRV_INVALID;
    } else if ((n = mirkern_total_bits(nmp)) <= 0) {
        /* An empty bitmap is done at once. It must not go further, as n - 1 would wrap to a huge
           end bit in the clearing branch. */
        r.error = n < 0 ? PG_DRV_FAILED : PG_DRV_OK;
    } else {
        r.error = PG_DRV_OK;
        if (r.init_value == 1) {
            /* The cache is addressed by sector and not by bit, so one sector per bit is enough:
               with bmp_blksize 8, bit 3 is set through sector 24. */
            uint64_t b, step = (uint64_t)nmp->bmp_blksize;
            for (b = 0; b < (uint64_t)n; b++)
                if (mirkern_write_bitmap_from_secnr(b * step, nmp) < 0) {
                    r.error = PG_DRV_FAILED;
                    break;
                }
            /* The loop fills the cache; only the flush brings the bits to the partition, and so
               its failure counts as a failure of the call. */
            if (r.error == PG_DRV_OK && flush_bitmap_cache() < 0) r.error = PG_DRV_FAILED;
        } else {
            /* clearing cannot pass the cache (it only sets bits): write it back first */
            if (flush_bitmap_cache() < 0 || mirkern_bitmap_clear1(0, (uint64_t)n - 1, nmp, 0) < 0)
                r.error = PG_DRV_FAILED;
        }
        if (r.error != PG_DRV_OK)
            mirkern_printk(LW
                           "NMP%d failed to set the bitmap. bit(start,end,value)=(%lu,%lu,%d) "
                           "(mirkern_set_bitmap)\n",
                           162, nmp->minor, 0ul, (unsigned long)(n - 1), r.init_value);
    }
    put_rec(c, &r, sizeof r);
}

static void sync_mode(struct ioctl_ctx* c) {
    PG_DRIVER_NMP_SYNC_MODE_FLAG r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_get_nmp_sync_mode_flag"))) {
        r.error = PG_DRV_NO_NMP;
    } else {
        r.flag = nmp->sync_mode;
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

/* Passes the record to mirkern_set_nmp_param, whose return value becomes the result word; checking
   the values is left to that function. */
static void set_param(struct ioctl_ctx* c) {
    PG_DRIVER_NMP_PARAM r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_set_nmp_param")))
        r.error = PG_DRV_NO_NMP;
    else
        r.error = mirkern_set_nmp_param(nmp, &r);
    put_rec(c, &r, sizeof r);
}

/* Like set_param: the return value of mirkern_set_ratio is the result word. */
static void set_ratio(struct ioctl_ctx* c) {
    PG_DRIVER_RATIO r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_set_ratio")))
        r.error = PG_DRV_NO_NMP;
    else
        r.error = mirkern_set_ratio(nmp, r.ratio);
    put_rec(c, &r, sizeof r);
}

/* Replaces addresses and status of all the NMP's connections with those sent by the caller. As in
   netstatus, the details follow the header directly in the caller's memory. The number of
   connections cannot be changed here. */
static void mdc_update(struct ioctl_ctx* c) {
    /* The record as first read and finally written back: the header and one detail. At least one
       detail must therefore be readable, and the first returns unchanged. */
    struct {
        PG_NETCARD_STATUS head;
        PG_NETCARD_DETAIL d[1];
    } r;
    PG_NETCARD_DETAIL d[PG_MDC_MAX];
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_nmp_mdc_update"))) {
        r.head.error = PG_DRV_NO_NMP;
    } else if (r.head.ip_version != nmp->ip_version || r.head.netcardnum != nmp->mdc_cnt) {
        mirkern_printk(LE
                       "NMP%d ip_version (%d) or mdc_cnt (%d) is invalid. "
                       "(mirkern_nmp_mdc_update)\n",
                       182, nmp->minor, r.head.ip_version, r.head.netcardnum);
        r.head.error = PG_DRV_INVALID;
    } else if (mk_copy_from_user(d, c->arg + sizeof r.head, sizeof d[0] * (size_t)nmp->mdc_cnt) <
               0) {
        return;
    } else {
        struct mdc* m;
        int i = 0;
        /* The details are already in local memory at this point, because reading from the caller
           may sleep. Under the lock they are assigned by position, so the caller must send them in
           list order, the order netstatus reports. */
        mk_spin_lock(nmp->var->mdc_lock);
        for (m = nmp->mdc_list; m && i < nmp->mdc_cnt; m = m->next, i++) {
            mk_memcpy(m->own_ip, d[i].own_ip, 16);
            mk_memcpy(m->other_ip, d[i].other_ip, 16);
            m->status = d[i].status;
        }
        mk_spin_unlock(nmp->var->mdc_lock);
        r.head.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
}

/* Starts the NMP's threads and makes it current. A repeated call finds the threads running and
   answers OK without reading the times again. */
static void thread_init(struct ioctl_ctx* c) {
    PG_NMP_THREAD_INIT r;
    struct nmp_info* nmp;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_nmp_thread_init"))) {
        r.error = PG_DRV_NO_NMP;
    } else if (mirkern_nmp_threads_running(nmp)) {
        r.error = PG_DRV_OK; /* already current: one set of threads per NMP */
    } else if (mirkern_start_nmp_threads(nmp) < 0) {
        r.error = PG_DRV_FAILED;
    } else {
        /* The times are loaded into memory here; the clearing calls above rely on those copies. If
           that fails the answer is FAILED, but the threads run and the NMP is current all the
           same. */
        r.error = mirkern_read_all_cptime(nmp) < 0 ? PG_DRV_FAILED : PG_DRV_OK;
        nmp->isCurrent = 1;
    }
    put_rec(c, &r, sizeof r);
}

/* The way back from thread_init: takes the NMP out of service, drains its queues and forgets the
   other side. An open mount port or waiting requests are logged but do not stop it. */
static void to_reserve(struct ioctl_ctx* c) {
    PG_DRIVER_NMP_FREE r;
    struct nmp_info* nmp;
    struct mdc* m;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!(nmp = need_nmp(c, "mirkern_set_nmp_to_reserve"))) {
        r.error = PG_DRV_NO_NMP;
        put_rec(c, &r, sizeof r);
        return;
    }
    /* Done first, before the threads end, so the NMP no longer counts as current while it is being
       taken down. */
    nmp->isCurrent = 0;
    nmp->port_was_open = 0;
    if (nmp->mount_port_open)
        mirkern_printk(LE "NMP%d killing thread, but mount port is still opened.\n", 136,
                       nmp->minor);
    if (nmp->req_count)
        mirkern_printk(LE "NMP%d killing thread, but %lu I/O request still exist.\n", 137,
                       nmp->minor, (unsigned long)nmp->req_count);
    /* The threads are stopped before the queues are drained. Requests are emptied before the
       bitmap queue, since requests given up here are noted in the bitmap. */
    mirkern_stop_nmp_threads(nmp);
    mirkern_wait_request_queue_empty(nmp);
    /* The only step that affects the answer. A time-out is reported, but the rest of the work is
       still done. */
    r.error =
        mirkern_wait_bitmap_queue_empty(nmp) == PG_DRV_OK ? PG_DRV_OK : PG_DRV_BITMAP_WAIT_TIMEOUT;
    mk_spin_lock(nmp->var->mdc_lock);
    for (m = nmp->mdc_list; m; m = m->next) {
        /* Only the other side's address is erased; own_ip stays in the list. */
        mk_memset(m->other_ip, 0, 16);
        m->status = 2;
    }
    mk_spin_unlock(nmp->var->mdc_lock);
    mirkern_close_com_port(nmp);
    put_rec(c, &r, sizeof r);
}

/* Call 80: gives up the NMP's waits for recovery acknowledgements. */
static int recovery_cancel(struct ioctl_ctx* c) {
    PG_NMP_RECOVERY_CANCEL r;
    struct nmp_info* nmp;
    int result = 0;
    if (!get_rec(c, &r, sizeof r)) return -MK_EFAULT;
    if (!(nmp = need_nmp(c, "mirkern_nmp_cancel_waiting_ack"))) {
        r.error = PG_DRV_NO_NMP;
        /* The dispatcher returns this value directly, so here a missing NMP shows in the return
           value as well as in the record. mdc_switch is the only other record call that works this
           way. */
        result = -1;
    } else {
        mirkern_cancel_waiting_ack(nmp);
        r.error = PG_DRV_OK;
    }
    put_rec(c, &r, sizeof r);
    return result;
}

/* This handler and the five after it make no lookup of their own: they pass the minor and the
   record on, and send back the record as the called function left it. */
static void block_trans(struct ioctl_ctx* c) {
    PG_BLOCK_OPERATE r;
    if (!get_rec(c, &r, sizeof r)) return;
    mirkern_block_trans(c->minor, &r);
    put_rec(c, &r, sizeof r);
}

static void compress_flag(struct ioctl_ctx* c) {
    PG_NMP_COMPRESS_FLAG r;
    if (!get_rec(c, &r, sizeof r)) return;
    mirkern_nmp_compress_flag(c->minor, &r, c->cmd == MIRKERN_SET_NMP_COMPRESS_FLAG);
    put_rec(c, &r, sizeof r);
}

static void fs_to_bitmap(struct ioctl_ctx* c) {
    PG_NMP_FS_TO_BITMAP r;
    if (!get_rec(c, &r, sizeof r)) return;
    mirkern_nmp_set_bitmap_from_fs(c->minor, &r);
    put_rec(c, &r, sizeof r);
}

static void fs_block_data(struct ioctl_ctx* c) {
    PG_NMP_BLOCK_DATA r;
    if (!get_rec(c, &r, sizeof r)) return;
    mirkern_nmp_get_fs_block_count(c->minor, &r);
    put_rec(c, &r, sizeof r);
}

static void set_perf(struct ioctl_ctx* c) {
    PG_NMP_SET_PERF r;
    if (!get_rec(c, &r, sizeof r)) return;
    mirkern_nmp_set_perf(c->minor, &r);
    put_rec(c, &r, sizeof r);
}

static void get_perf(struct ioctl_ctx* c) {
    PG_NMP_GET_PERF r;
    if (!get_rec(c, &r, sizeof r)) return;
    mirkern_nmp_get_perf(c->minor, &r);
    put_rec(c, &r, sizeof r);
}

/* Returns the result of the switch itself to the caller, in addition to the record, and -MK_EFAULT
   when the record cannot be read. */
static int mdc_switch(struct ioctl_ctx* c) {
    PG_NMP_MDC_SWITCH r;
    int result;
    if (!get_rec(c, &r, sizeof r)) return -MK_EFAULT;
    result = mirkern_nmp_mdc_switch(c->minor, &r);
    put_rec(c, &r, sizeof r);
    return result;
}

/* Reports how many openers and holders the NMP's disk has and, if log is set, writes them to the
   log with the caller's own text. */
static void check_holders(struct ioctl_ctx* c) {
    PG_NMP_CHECK_HOLDERS r;
    int index;
    if (!get_rec(c, &r, sizeof r)) return;
    if (!mirkern_get_nmp_by_minor(c->minor)) {
        r.error = PG_DRV_NO_NMP;
    } else {
        index = mirkern_get_index_from_minor(c->minor, "mirkern_nmp_check_holders");
        /* Both are set to 0 first, so the reply is defined even when no disk index belongs to the
           minor. */
        r.openers = r.holders = 0;
        if (index >= 0) mk_disk_holders(index, &r.openers, &r.holders);
        r.error = PG_DRV_OK;
        if (r.log) {
            /* The caller's text may fill its 32 bytes without a terminating zero, so it is copied
               to a buffer one byte longer and closed there before it is printed as a string. */
            char timing[33];
            mk_memcpy(timing, r.timing, 32);
            timing[32] = 0;
            /* The count is logged in halves: 3 holders appear as 1.5, and 4 as 2 with a blank
               after the point. */
            mirkern_printk(LI "NMP%d holder %d.%c(%s)\n", 148, c->minor, r.holders / 2,
                           (r.holders & 1) ? '5' : ' ', timing);
        }
    }
    put_rec(c, &r, sizeof r);
}

/* Answers the plain block-device requests. There is no result word: arg points to a bare number,
   and success or failure is the return value alone, with -MK_EINVAL for a number it does not know. */
static int other_ioctl(struct ioctl_ctx* c) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(c->minor);
    if (!nmp) {
        mirkern_printk(LW "NMP%d device does not exist. (mirkern_other_ioctl %#x)\n", 141, c->minor,
                       c->cmd);
        return -MK_EINVAL;
    }
    switch (c->cmd) {
        case BLKGETSIZE: {
            /* the caller's unsigned long: 64 bits on this build */
            unsigned long v = (unsigned long)my_disk[c->minor];
            return mk_copy_to_user(c->arg, &v, sizeof v);
        }
        case BLKGETSIZE64_32:
        case BLKGETSIZE64: {
            /* my_disk counts sectors of 512 bytes, as stored by nmp_size. The value written is 64
               bits wide for both request numbers. */
            uint64_t v = my_disk[c->minor] * 512;
            return mk_copy_to_user(c->arg, &v, sizeof v);
        }
        case BLKSSZGET: {
            /* The NMP has no sector size of its own: logical and physical size are those of the
               data partition below it. */
            int v = mk_bdev_logical_block_size(nmp->dp_bdev);
            return mk_copy_to_user(c->arg, &v, sizeof v);
        }
        case BLKPBSZGET: {
            unsigned v = (unsigned)mk_bdev_physical_block_size(nmp->dp_bdev);
            return mk_copy_to_user(c->arg, &v, sizeof v);
        }
        /* Accepted without doing anything: arg is not read, and nothing is written to it. */
        case BLKROSET:
        case BLKROGET:
        case BLKFLSBUF:
            return 0;
        case BLKPG:
            return -MK_EINVAL; /* the NMP has no partitions to change */
        default:
            return -MK_EINVAL;
    }
}

/* Entry point for control calls on a device node. It checks the inode and the right to call, then
   hands over by number. Most handlers report through their record, so a return value of 0 says
   only that the call was dispatched; the result word has to be read as well. */
int mirkern_ioctl(int has_inode, uint32_t devnum, unsigned cmd, unsigned long arg) {
    /* The low 20 bits of a Linux device number are the minor: major 240 with minor 3 is 0xF000003,
       and the mask leaves 3. */
    struct ioctl_ctx c = {cmd, (int)(devnum & 0xFFFFF), arg};
    if (!has_inode) {
        mirkern_printk(LW "ioctl() got inode with NULL, exit.\n", 170);
        return -MK_EINVAL;
    }
    /* Stands before the switch, so it also covers the harmless size requests. A new case needs no
       check of its own as long as it stays below this line. */
    if (!mk_capable_admin()) return -MK_EPERM;
    switch (cmd) {
        case MIRKERN_BITMAP_CLEAR:
            bitmap_fill(&c);
            break;
        case MIRKERN_OPEN_DRV_PORT:
        case MIRKERN_CLOSE_DRV_PORT:
        case MIRKERN_GET_DRV_PORT:
            port_operate(&c);
            break;
        case MIRKERN_SET_NMP_PARAM:
            set_param(&c);
            break;
        case MIRKERN_GET_ALL_NETCARD:
            netstatus(&c);
            break;
        case MIRKERN_READ_CP_TIME:
            read_cp_time(&c);
            break;
        case MIRKERN_CLEAR_CP_TIME:
            clear_cp_time(&c);
            break;
        case MIRKERN_GET_BLOCK_SIZE:
        case MIRKERN_SET_BLOCK_SIZE:
            block_size(&c);
            break;
        case MIRKERN_SET_NMP_SIZE:
            nmp_size(&c);
            break;
        case MIRKERN_GET_BMP_BLK_SIZE:
            get_bmp_blksize(&c);
            break;
        case MIRKERN_DISK_ERROR_ACTION:
            disk_error_action(&c);
            break;
        case MIRKERN_BITMAP_READ:
        case MIRKERN_BITMAP_WRITE:
            bitmap_operate(&c);
            break;
        case MIRKERN_BITMAP_GET_DIFF_SIZE:
            diff_size(&c);
            break;
        case MIRKERN_GET_BITMAP_VALID_NUM:
            valid_num(&c);
            break;
        case MIRKERN_GET_DRIVE_INFO:
            drive_info(&c);
            break;
        case MIRKERN_GET_MAKE_REQUEST_COUNT:
        case MIRKERN_SET_MAKE_REQUEST_COUNT:
        case MIRKERN_INIT_MAKE_REQUEST_COUNT:
            request_count(&c);
            break;
        case MIRKERN_WAIT_SEND_QUEUE_EMPTY:
            wait_send_queue(&c);
            break;
        case MIRKERN_GET_SEND_QUEUE_SIZE:
        case MIRKERN_SET_SEND_QUEUE_SIZE:
            send_queue_size(&c);
            break;
        case MIRKERN_WAIT_BITMAP_QUEUE:
            wait_bitmap(&c);
            break;
        case MIRKERN_SET_TORATIO:
            set_ratio(&c);
            break;
        case MIRKERN_GET_NMP_SYNC_FLAG:
        case MIRKERN_SET_NMP_SYNC_FLAG:
            sync_flag(&c);
            break;
        case MIRKERN_SET_NMP_BITMAP:
            set_bitmap(&c);
            break;
        case MIRKERN_GET_NMP_SYNC_MODE_FLAG:
            sync_mode(&c);
            break;
        case MIRKERN_SET_NMP_TO_RESERVE:
            to_reserve(&c);
            break;
        case MIRKERN_NMP_MDC_UPDATE:
            mdc_update(&c);
            break;
        case MIRKERN_NMP_THREAD_INIT:
            thread_init(&c);
            break;
        case MIRKERN_NMP_CHECK_HOLDERS:
            check_holders(&c);
            break;
        case MIRKERN_NETWORK_INIT:
            /* The two init calls get the caller's address itself and read their records on their
               own, so the context is not used for them. */
            mirkern_network_init(arg);
            break;
        case MIRKERN_NMP_INIT:
            mirkern_nmp_init(devnum, arg);
            break;
        case MIRKERN_BLOCK_TRANS:
            block_trans(&c);
            break;
        case MIRKERN_SET_NMP_COMPRESS_FLAG:
        case MIRKERN_GET_NMP_COMPRESS_FLAG:
            compress_flag(&c);
            break;
        case MIRKERN_NMP_FS_TO_BITMAP:
            fs_to_bitmap(&c);
            break;
        case MIRKERN_NMP_GET_BLOCK_DATA:
            fs_block_data(&c);
            break;
        case MIRKERN_NMP_RECOVERY_CANCEL:
            /* Returned directly and not through the common 0 at the end, so its errors reach the
               caller as the return value. */
            return recovery_cancel(&c);
        case MIRKERN_NMP_MDC_SWITCH:
            return mdc_switch(&c);
        case MIRKERN_NMP_SET_PERF:
            set_perf(&c);
            break;
        case MIRKERN_NMP_GET_PERF:
            get_perf(&c);
            break;
        default:
            return other_ioctl(&c);
    }
    return 0;
}

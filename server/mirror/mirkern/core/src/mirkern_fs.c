/* The file-system-aware first copy: an ext2/3/4 file system on the DP tells which blocks
 * it uses, and the bitmap gets exactly the bits covering them (call 77), so the recovery
 * copies only those; call 78 estimates its blocks for data. The superblock and every
 * descriptor are outside input: nothing is divided, indexed or read from a field before
 * it is checked, and no bit is written past the NMP's own bitmap. */
#include "mirkern_fs.h"
#include "mirkern.h"

#define SB_OFFSET 1024
#define EXT_MAGIC 0xEF53
#define COMPAT_JOURNAL 0x4
#define INCOMPAT_META_BG 0x10
#define INCOMPAT_64BIT 0x80
#define RO_COMPAT_SPARSE_SUPER 0x1
#define RO_COMPAT_GDT_CSUM 0x10
#define RO_COMPAT_METADATA_CSUM 0x400
#define BG_BLOCK_UNINIT 0x2
#define DESC_SIZE 32

static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t le16(const uint8_t* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

/* One page of disk I/O, released by mirkern_free_disk_page. */
static uint8_t* mirkern_alloc_disk_page(void) {
    uint8_t* p =
        mirkern_loop_kmalloc(MIRKERN_PAGE_SIZE, MK_MEM_PAGE,
                             "Failed to allocate page for disk I/O to superblock, retrying.", -1);
    if (!p) mirkern_printk(LE "Failed to allocate page for disk I/O to superblock.\n", 145);
    return p;
}

static void mirkern_free_disk_page(uint8_t* p) {
    mk_kfree(p);
}

struct page_wait {
    struct mk_waitq* wq;
    int done, error;
};

static void __mirkern_bi_complete(struct mk_bio* bio, int error) {
    struct page_wait* w = bio->private_data;
    struct mk_waitq* q = w->wq;
    w->error = error;
    __atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
    mk_wake_up(q);
}

static int page_done(void* arg) {
    return __atomic_load_n(&((struct page_wait*)arg)->done, __ATOMIC_ACQUIRE);
}

/* Reads len bytes (at most a page) from the DP at `sector`; 1 when the data are valid. */
static int mirkern_page_io_with_sync(void* ctx, uint64_t sector, uint32_t len, uint8_t* page) {
    struct nmp_info* nmp = ctx;
    struct page_wait w = {0, 0, 0};
    struct mk_bvec vec = {page, len};
    struct mk_bio bio;
    if (len > MIRKERN_PAGE_SIZE || !(w.wq = mk_waitq_alloc())) return 0;
    mk_memset(&bio, 0, sizeof bio);
    bio.bdev = nmp->dp_bdev;
    bio.sector = sector;
    bio.size = len;
    bio.minor = nmp->minor;
    bio.vcnt = 1;
    bio.vec = &vec;
    bio.end_io = __mirkern_bi_complete;
    bio.private_data = &w;
    mk_submit_bio(&bio);
    while (!page_done(&w)) mk_wait_event(w.wq, page_done, &w, 1000, 0);
    mk_waitq_free(w.wq);
    return w.error == 0;
}

static uint64_t mirkern_ext_fs_group_first_block(const struct mirkern_ext_sb* sb, uint64_t group) {
    return (uint64_t)sb->first_data_block + group * sb->blocks_per_group;
}

static void not_supported(int minor, const char* what) {
    mirkern_printk(LI "NMP%d this FS type (%s) is not supported for high speed full copy.\n", 270,
                   minor, what);
}

int mirkern_fs_classify(int minor, const uint8_t page[MIRKERN_FS_PAGE], struct mirkern_ext_sb* sb) {
    const uint8_t* s = page + SB_OFFSET;
    sb->blocks_count = le32(s + 4);
    sb->free_blocks_count = le32(s + 12);
    sb->first_data_block = le32(s + 20);
    sb->log_block_size = le32(s + 24);
    sb->blocks_per_group = le32(s + 32);
    sb->inodes_per_group = le32(s + 40);
    sb->magic = le16(s + 56);
    sb->compat = le32(s + 92);
    sb->incompat = le32(s + 96);
    sb->ro_compat = le32(s + 100);
    sb->desc_size = le16(s + 254);
    sb->first_meta_bg = le32(s + 260);
    if (sb->magic != EXT_MAGIC) {
        mirkern_printk(LI
                       "NMP%d this FS type (magic:%#x, feature:%#x) is not supported for high "
                       "speed full copy.\n",
                       270, minor, (unsigned)sb->magic, (unsigned)sb->ro_compat);
        return 0;
    }
    if (!(sb->compat & COMPAT_JOURNAL))
        sb->type = "EXT2";
    else if (sb->ro_compat <= 7)
        sb->type = "EXT3";
    else
        sb->type = "EXT4";
    if (sb->incompat & INCOMPAT_64BIT) {
        mirkern_printk(LI "NMP%d FS type is %s (64bit=ON, desc_size=%d).\n", 271, minor, sb->type,
                       (int)sb->desc_size);
        if (sb->desc_size != DESC_SIZE) {
            mirkern_printk(LI
                           "NMP%d this FS type (%s with 64bit option) is not supported for "
                           "high speed full copy.\n",
                           270, minor, sb->type);
            return 0;
        }
    }
    /* the page buffers hold one block each; a group's bitmap is one block */
    if (sb->log_block_size > 2) {
        not_supported(minor, "block size above 4096");
        return 0;
    }
    sb->block_size = 1024u << sb->log_block_size;
    if (sb->blocks_per_group == 0 || sb->blocks_per_group > sb->block_size * 8 ||
        sb->first_data_block >= sb->blocks_count || sb->free_blocks_count > sb->blocks_count) {
        not_supported(minor, "inconsistent superblock");
        return 0;
    }
    if (!(sb->incompat & INCOMPAT_64BIT))
        mirkern_printk(LI "NMP%d FS type is %s.\n", 271, minor, sb->type);
    return 1;
}

/* Reads and classifies the superblock into page; 1 when the file system is supported. */
static int mirkern_analyze_sb(struct nmp_info* nmp, uint8_t* page, struct mirkern_ext_sb* sb) {
    if (page) {
        if (mirkern_page_io_with_sync(nmp, 0, MIRKERN_PAGE_SIZE, page))
            return mirkern_fs_classify(nmp->minor, page, sb);
        mirkern_printk(LW "NMP%d could not read superblock of FS.\n", 272, nmp->minor);
    }
    not_supported(nmp->minor, "UNKNOWN");
    return 0;
}

/* ---- the bitmap ---- */

struct fs_build {
    const struct mirkern_fs_io* io;
    const struct mirkern_ext_sb* sb;
    uint8_t *desc, *bmap, *unit;
    uint64_t k;      /* file-system blocks per bitmap bit */
    int64_t unit_no; /* the unit the buffer holds, -1 before the first */
    uint64_t set;
};

static int unit_write(struct fs_build* b) {
    if (b->io->write_unit(b->io->ctx, b->unit_no, b->unit) < 0) return -1;
    mk_memset(b->unit, 0, (size_t)b->io->unit_size);
    return 0;
}

/* Marks bitmap bit j (bits come in ascending order); units passed are written out. */
static int mark_bit(struct fs_build* b, uint64_t j, int used) {
    const uint64_t per_unit = (uint64_t)b->io->unit_size * 8;
    const int64_t u = (int64_t)(j / per_unit);
    uint8_t *byte, mask;
    while (b->unit_no < u) {
        if (b->unit_no >= 0 && unit_write(b) < 0) return -1;
        b->unit_no++;
    }
    if (!used) return 0;
    byte = &b->unit[(j % per_unit) / 8];
    mask = (uint8_t)(0x80u >> (j % 8));
    if (!(*byte & mask)) {
        *byte |= mask;
        b->set++;
    }
    return 0;
}

static int read_block(const struct fs_build* b, uint64_t block, uint8_t* page) {
    const struct mirkern_ext_sb* sb = b->sb;
    if (block >= sb->blocks_count) return 0;
    return b->io->read(b->io->ctx, block * (sb->block_size / 512), sb->block_size, page);
}

int mirkern_fs_build(const struct mirkern_fs_io* io, const struct mirkern_ext_sb* sb, uint64_t k,
                     uint8_t* desc, uint8_t* bmap, uint8_t* unit, uint64_t* set) {
    const uint64_t per_desc_block = sb->block_size / DESC_SIZE;
    const uint64_t groups =
        ((uint64_t)sb->blocks_count - sb->first_data_block + sb->blocks_per_group - 1) /
        sb->blocks_per_group;
    const int checksummed = (sb->ro_compat & (RO_COMPAT_GDT_CSUM | RO_COMPAT_METADATA_CSUM)) != 0;
    struct fs_build b = {io, sb, desc, bmap, unit, k, -1, 0};
    uint64_t g, n;
    int r = 0;
    if (k == 0 || io->unit_size <= 0) return -1;
    /* blocks below the first data block are not in use; their bits start as 0 */
    for (g = 0; g < groups && r == 0; g++) {
        const uint64_t first = mirkern_ext_fs_group_first_block(sb, g);
        uint64_t last = first + sb->blocks_per_group - 1;
        const uint8_t* d;
        int uninit;
        if (last > (uint64_t)sb->blocks_count - 1) last = (uint64_t)sb->blocks_count - 1;
        if (g % per_desc_block == 0 &&
            !read_block(&b, sb->first_data_block + 1 + g / per_desc_block, desc)) {
            r = -1;
            break;
        }
        d = desc + (g % per_desc_block) * DESC_SIZE;
        /* an uninitialised group has no valid bitmap on disk: all of it counts as used */
        uninit = checksummed && (le16(d + 18) & BG_BLOCK_UNINIT);
        if (!uninit && !read_block(&b, le32(d), bmap)) {
            r = -1;
            break;
        }
        for (n = first; n <= last && r == 0; n++) {
            const uint64_t i = n - first;
            r = mark_bit(&b, n / k, uninit || (bmap[i / 8] >> (i % 8) & 1));
        }
    }
    /* the last unit goes out with the bits after the file system's end 0 */
    if (r == 0) r = unit_write(&b);
    *set = b.set;
    return r;
}

/* The groups below `end` that carry a superblock copy: all of them without the sparse rule,
   else 0, 1 and the powers of 3, 5 and 7. */
static uint64_t superblock_groups(const struct mirkern_ext_sb* sb, uint64_t end) {
    static const uint64_t bases[] = {3, 5, 7};
    uint64_t count = (end > 0) + (end > 1);
    unsigned i;
    if (!(sb->ro_compat & RO_COMPAT_SPARSE_SUPER)) return end;
    for (i = 0; i < 3; i++) {
        uint64_t p;
        for (p = bases[i]; p < end; p *= bases[i]) {
            count++;
            if (p > end / bases[i]) break;
        }
    }
    return count;
}

/* The groups below `end` that are first, second or last of their meta group (d groups). */
static uint64_t meta_desc_groups(uint64_t d, uint64_t end) {
    const uint64_t rest = end % d;
    uint64_t per = d < 3 ? d : 3, count = end / d * per;
    count += (rest > 0) + (rest > 1 && d > 1); /* the last, d - 1, is never below rest */
    return count;
}

/* Summed by group class, not group by group: a superblock of 2^32 one-block groups would
   be a loop of billions. */
int64_t mirkern_fs_data_blocks(const struct mirkern_ext_sb* sb) {
    const uint64_t d = sb->block_size / DESC_SIZE;
    const uint64_t span = (uint64_t)sb->blocks_count - sb->first_data_block;
    const uint64_t groups = span / sb->blocks_per_group + 1;
    const uint64_t n = (span - 1) / sb->blocks_per_group + 1;
    /* groups from `meta` on keep their descriptors in their meta group */
    uint64_t meta = groups, overhead = sb->first_data_block;
    if ((sb->incompat & INCOMPAT_META_BG) && (uint64_t)sb->first_meta_bg * d < groups)
        meta = (uint64_t)sb->first_meta_bg * d;
    overhead += superblock_groups(sb, groups);
    overhead += superblock_groups(sb, meta) * ((n + d - 1) / d);
    overhead += meta_desc_groups(d, groups) - meta_desc_groups(d, meta);
    overhead += groups * (2 + sb->inodes_per_group / (sb->block_size / 128));
    return (int64_t)sb->blocks_count - (int64_t)overhead;
}

static int cp_unit_write(void* ctx, int64_t unit, const uint8_t* data) {
    struct nmp_info* nmp = ctx;
    return mirkern_bitmap_readwrite((void*)data, (int)unit + mirkern_bitmap_base_unit(nmp), nmp, 1);
}

struct nmp_build {
    const struct mirkern_ext_sb* sb;
    uint64_t k, set;
    uint8_t *desc, *bmap, *unit;
};

static int build_under_cache(struct nmp_info* nmp, void* arg) {
    struct nmp_build* nb = arg;
    const struct mirkern_fs_io io = {nmp->minor, mirkern_bitmap_unit_size(nmp),
                                     mirkern_page_io_with_sync, cp_unit_write, nmp};
    return mirkern_fs_build(&io, nb->sb, nb->k, nb->desc, nb->bmap, nb->unit, &nb->set);
}

/* -2: refused (its event is logged); -1: failed; 0: built. */
static int mirkern_set_bitmap_from_fs(struct nmp_info* nmp, uint64_t* count,
                                      const struct mirkern_ext_sb* sb) {
    struct nmp_build nb;
    const int64_t bits = mirkern_total_bits(nmp);
    const uint64_t per_block = sb->block_size / 512;
    int r = -1;
    mk_memset(&nb, 0, sizeof nb);
    nb.sb = sb;
    *count = 0;
    /* a bit smaller than a block, or one that splits blocks, cannot be mapped */
    if (nmp->bmp_blksize <= 0 || (uint64_t)nmp->bmp_blksize < per_block ||
        (uint64_t)nmp->bmp_blksize % per_block) {
        not_supported(nmp->minor, "block size above the bitmap block size");
        return -2;
    }
    nb.k = (uint64_t)nmp->bmp_blksize / per_block;
    /* every bit must lie within the NMP's bitmap, not in the areas after it */
    if (bits <= 0 || ((uint64_t)sb->blocks_count - 1) / nb.k >= (uint64_t)bits) {
        mirkern_printk(LW "NMP%d file system is larger than the NMP. (blocks=%lu)\n", 273,
                       nmp->minor, (unsigned long)sb->blocks_count);
        return -1;
    }
    nb.desc = mirkern_alloc_disk_page();
    nb.bmap = nb.desc ? mirkern_alloc_disk_page() : 0;
    nb.unit = nb.bmap ? mirkern_loop_kmalloc((size_t)mirkern_bitmap_unit_size(nmp), MK_MEM_CACHE, 0,
                                             nmp->minor)
                      : 0;
    if (nb.bmap && !nb.unit)
        mirkern_printk(LE "NMP%d failed to allocate bitmap_readwrite_buffer.\n", 145, nmp->minor);
    if (nb.unit) r = mirkern_bitmap_rewrite(nmp, build_under_cache, &nb);
    mk_kfree(nb.unit);
    mirkern_free_disk_page(nb.bmap);
    mirkern_free_disk_page(nb.desc);
    *count = nb.set;
    return r;
}

/* Step 1 of both calls: the NMP, the superblock page and the analysis. The NMP with its
 * file system in sb, or 0 with *error set; the page is the caller's to free either way. */
static struct nmp_info* open_fs(int minor, const char* fname, uint8_t** page,
                                struct mirkern_ext_sb* sb, int32_t* error) {
    struct nmp_info* nmp = mirkern_get_nmp_by_minor(minor);
    *page = 0;
    if (!nmp) {
        mirkern_printk(LW "NMP%d device does not exist. (%s)\n", 141, minor, fname);
        *error = PG_DRV_NO_NMP;
        return 0;
    }
    if (!(*page = mirkern_alloc_disk_page())) {
        mirkern_printk(LE "NMP%d failed to allocate sb_page.\n", 145, nmp->minor);
        *error = PG_DRV_NOMEM;
        return 0;
    }
    if (!mirkern_analyze_sb(nmp, *page, sb)) {
        *error = PG_DRV_FAILED;
        return 0;
    }
    return nmp;
}

void mirkern_nmp_set_bitmap_from_fs(int minor, PG_NMP_FS_TO_BITMAP* r) {
    struct mirkern_ext_sb sb;
    uint8_t* page;
    uint64_t count = 0;
    int built;
    int32_t error = PG_DRV_OK;
    struct nmp_info* nmp = open_fs(minor, "mirkern_nmp_set_bitmap_from_fs", &page, &sb, &error);
    if (!nmp) {
        r->error = error; /* the records are packed: no pointer into them */
    } else if (sb.incompat & INCOMPAT_META_BG) {
        /* its descriptors are not contiguous as the build reads them */
        not_supported(nmp->minor, "meta_bg option");
        r->error = PG_DRV_FAILED;
    } else {
        if (sb.type[3] != '4') {
            mk_memset(r->fs_type, 0, sizeof r->fs_type);
            mk_memcpy(r->fs_type, sb.type, 4);
        }
        built = mirkern_set_bitmap_from_fs(nmp, &count, &sb);
        r->set_bitmap_count = (int32_t)count;
        if (built == -2) {
            r->error = PG_DRV_FAILED;
        } else if (built < 0) {
            mirkern_printk(LW "NMP%d failed to set the bitmap dependent on FS.\n", 273, nmp->minor);
            r->error = PG_DRV_FAILED;
        } else {
            r->block_size = (int32_t)sb.log_block_size;
            r->block_count = sb.blocks_count;
            r->used_block_count = (uint64_t)sb.blocks_count - sb.free_blocks_count;
            r->error = PG_DRV_OK;
        }
    }
    mirkern_free_disk_page(page);
}

void mirkern_nmp_get_fs_block_count(int minor, PG_NMP_BLOCK_DATA* r) {
    struct mirkern_ext_sb sb;
    uint8_t* page;
    int32_t error = PG_DRV_OK;
    if (open_fs(minor, "mirkern_nmp_get_fs_block_count", &page, &sb, &error)) {
        r->block_count = mirkern_fs_data_blocks(&sb);
        r->used_block_count = (uint64_t)sb.blocks_count - sb.free_blocks_count;
    }
    r->error = error;
    mirkern_free_disk_page(page);
}

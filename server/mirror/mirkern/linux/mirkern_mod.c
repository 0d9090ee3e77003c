/* The mirror driver as a Linux 6.1 module: its parameters, load and unload, one bio-based
 * disk per configured minor, and the control entry of those disks. */
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/slab.h>

#include "mirkern_core.h"
#include "mk_svc.h"

/* The wire format carries at most 256 single-page pieces: 128 segments of at most a page,
 * each of which may straddle two pages. */
#define MIRKERN_MAX_SEGMENTS 128
#define MIRKERN_MAX_SEGMENT_SIZE 4096
/* This gives 128 * 4096 / 512 = 1024 sectors, or 512 KiB, as the largest request the core is
   handed. */
#define MIRKERN_MAX_SECTORS (MIRKERN_MAX_SEGMENTS * MIRKERN_MAX_SEGMENT_SIZE / 512)

static unsigned int nmp_minor_given;
module_param(g_mirkern_major, int, 0444);
/* The kernel stores the number of values given in nmp_minor_given; mirkern_mod_init hands it on to
   the core. */
module_param_array(nmp_minor, int, &nmp_minor_given, 0444);
module_param(g_nmp_count, int, 0444);

/* NULL marks a slot without a disk. A slot is filled after add_disk succeeds and emptied before
   del_gendisk starts. */
static struct gendisk* mirkern_disks[MIRKERN_MAX_NMP];

/* A request entering the driver, with its single-page segments. */
struct mirkern_in {
    struct mk_bio mb;
    struct bio* bio;
    struct mk_bvec vec[];
};

/* Reads the bio pointer before kfree, because mb lies inside the freed structure; whoever calls
   end_io must not touch mb afterwards. */
static void mirkern_in_done(struct mk_bio* mb, int error) {
    struct mirkern_in* in = container_of(mb, struct mirkern_in, mb);
    struct bio* bio = in->bio;
    kfree(in);
    bio->bi_status = errno_to_blk_status(error);
    bio_endio(bio);
}

static void mirkern_submit_bio(struct bio* bio) {
    struct bio_vec bv;
    struct bvec_iter iter;
    struct mirkern_in* in;
    unsigned n = 0;
    /* Cuts the bio to the queue limits set in mk_disk_add, which keeps it within the wire format.
       NULL means the block layer has already ended it. */
    bio = bio_split_to_limits(bio);
    if (!bio) return;
    if (bio_op(bio) != REQ_OP_READ && bio_op(bio) != REQ_OP_WRITE) {
        bio->bi_status = BLK_STS_NOTSUPP;
        bio_endio(bio);
        return;
    }
    /* The first pass counts the segments so that header and vector fit one allocation. That uses
       GFP_NOIO, since reclaim could otherwise write to this very disk and wait on itself. */
    bio_for_each_segment(bv, bio, iter) n++;
    in = kmalloc(struct_size(in, vec, n ? n : 1), GFP_NOIO);
    if (!in) {
        bio_io_error(bio);
        return;
    }
    n = 0;
    bio_for_each_segment(bv, bio, iter) {
        in->vec[n].data = bvec_virt(&bv);
        in->vec[n].len = bv.bv_len;
        n++;
    }
    /* Clears just the header: kmalloc left it undefined, while the vector behind it is already
       filled. */
    memset(&in->mb, 0, sizeof in->mb);
    in->bio = bio;
    in->mb.sector = bio->bi_iter.bi_sector;
    in->mb.size = bio->bi_iter.bi_size;
    in->mb.write = op_is_write(bio_op(bio));
    in->mb.minor = bio->bi_bdev->bd_disk->first_minor;
    in->mb.vcnt = n;
    in->mb.vec = in->vec;
    in->mb.end_io = mirkern_in_done;
    /* The core may complete the request before this returns, so neither in nor bio may be used
       after the call. */
    mirkern_make_request(&in->mb);
}

/* The kernel answers the block-device commands (sizes, block sizes, read-only, flush,
 * partitions) itself; everything else is the driver's. */
static int mirkern_blk_ioctl(struct block_device* bdev, fmode_t mode, unsigned cmd,
                             unsigned long arg) {
    /* Same layout as the kernel's dev_t, with the minor in the low 20 bits: major 240 and minor 3
       give 0x0F000003. */
    uint32_t devnum = ((uint32_t)g_mirkern_major << 20) | (uint32_t)bdev->bd_disk->first_minor;
    return mirkern_ioctl(1, devnum, cmd, arg);
}

static const struct block_device_operations mirkern_fops = {
    .owner = THIS_MODULE,
    .submit_bio = mirkern_submit_bio,
    .ioctl = mirkern_blk_ioctl,
};

/* For major 0 register_blkdev returns the number it picked; that positive result is turned into
   plain 0 here. */
int mk_register_blkdev(int major, const char* name) {
    int r = register_blkdev((unsigned)major, name);
    return r < 0 ? r : 0;
}

void mk_unregister_blkdev(int major, const char* name) {
    unregister_blkdev((unsigned)major, name);
}

int mk_disk_add(int index, int major, int minor, const char* name) {
    struct gendisk* d;
    int r;
    if (index < 0 || index >= MIRKERN_MAX_NMP) return -EINVAL;
    d = blk_alloc_disk(NUMA_NO_NODE);
    if (!d) return -ENOMEM;
    d->major = major;
    d->first_minor = minor;
    d->minors = 1;
    d->fops = &mirkern_fops;
    d->flags |= GENHD_FL_NO_PART;
    strscpy(d->disk_name, name, DISK_NAME_LEN);
    /* The limits must stand before add_disk, after which requests can arrive at once. */
    blk_queue_max_segments(d->queue, MIRKERN_MAX_SEGMENTS);
    blk_queue_max_segment_size(d->queue, MIRKERN_MAX_SEGMENT_SIZE);
    blk_queue_max_hw_sectors(d->queue, MIRKERN_MAX_SECTORS);
    r = add_disk(d);
    if (r) {
        /* Drops the reference from blk_alloc_disk; the slot stays empty. */
        put_disk(d);
        return r;
    }
    mirkern_disks[index] = d;
    return 0;
}

void mk_disk_del(int index) {
    struct gendisk* d;
    if (index < 0 || index >= MIRKERN_MAX_NMP || !(d = mirkern_disks[index])) return;
    /* Emptied first, so that the capacity, block size and holder calls no longer find a disk that
       is going away. */
    mirkern_disks[index] = NULL;
    del_gendisk(d);
    put_disk(d);
}

void mk_disk_set_capacity(int index, uint64_t sectors) {
    if (index >= 0 && index < MIRKERN_MAX_NMP && mirkern_disks[index])
        set_capacity_and_notify(mirkern_disks[index], sectors);
}

void mk_disk_set_block_sizes(int index, int logical, int physical) {
    struct gendisk* d;
    if (index < 0 || index >= MIRKERN_MAX_NMP || !(d = mirkern_disks[index])) return;
    /* Logical comes first because the block layer raises a smaller physical size to it: logical
       4096 with physical 512 ends as 4096 for both. */
    blk_queue_logical_block_size(d->queue, (unsigned)logical);
    blk_queue_physical_block_size(d->queue, (unsigned)physical);
}

/* An empty slot or an index out of range reports 0 for both counts. */
void mk_disk_holders(int index, int* openers, int* holders) {
    struct gendisk* d = index >= 0 && index < MIRKERN_MAX_NMP ? mirkern_disks[index] : NULL;
    *openers = d ? atomic_read(&d->part0->bd_openers) : 0;
    *holders = d ? d->part0->bd_holders : 0;
}

static int __init mirkern_mod_init(void) {
    nmp_minor_argc = (int)nmp_minor_given;
    return mirkern_init_module();
}

static void __exit mirkern_mod_exit(void) {
    mirkern_cleanup_module();
    /* a deferred submission runs the module's code */
    mk_flush_scheduled_work();
    /* Waits until each started thread has ended, so a thread that was not told to stop would hold
       the unload here. */
    mk_svc_threads_exit();
}

module_init(mirkern_mod_init);
module_exit(mirkern_mod_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("mirror disk driver");

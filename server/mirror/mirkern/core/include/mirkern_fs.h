/* The file-system-aware first copy's reading of an ext2/3/4 file system: the superblock
 * classified, then every group's allocation bitmap walked into the NMP's bitmap units. It
 * reads and writes only through the callbacks, so the same code serves the control calls
 * and a fuzz target; everything it reads is outside input. */
#ifndef MIRKERN_FS_H
#define MIRKERN_FS_H

#include "mirkern_ksvc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIRKERN_FS_PAGE 4096

/* The superblock fields used, in host order; `type` is "EXT2", "EXT3" or "EXT4". */
struct mirkern_ext_sb {
    uint32_t blocks_count, free_blocks_count, first_data_block, log_block_size;
    uint32_t blocks_per_group, inodes_per_group;
    uint32_t compat, incompat, ro_compat, first_meta_bg;
    uint16_t magic, desc_size;
    uint32_t block_size; /* 1024 << log_block_size */
    const char* type;
};

struct mirkern_fs_io {
    int minor;     /* for log lines */
    int unit_size; /* bytes of one bitmap unit */
    /* len bytes (at most a page) from `sector` of the DP: 1 when they are valid */
    int (*read)(void* ctx, uint64_t sector, uint32_t len, uint8_t* page);
    /* bitmap unit `unit` (from 0) written whole: 0, or -1 */
    int (*write_unit)(void* ctx, int64_t unit, const uint8_t* data);
    void* ctx;
};

/* The DP's first page classified. 1: a supported file system, in sb; 0: not (event 270). */
int mirkern_fs_classify(int minor, const uint8_t page[MIRKERN_FS_PAGE], struct mirkern_ext_sb* sb);

/* The bitmap of a classified file system, k of its blocks to a bit, into units written in
 * ascending order from unit 0 to the one holding its last block's bit; desc and bmap are
 * pages, unit holds unit_size bytes (zeroed). 0 with the bits set in *set, or -1. */
int mirkern_fs_build(const struct mirkern_fs_io* io, const struct mirkern_ext_sb* sb, uint64_t k,
                     uint8_t* desc, uint8_t* bmap, uint8_t* unit, uint64_t* set);

/* Blocks for data: the block count less the estimated metadata (below 0 for a tiny one). */
int64_t mirkern_fs_data_blocks(const struct mirkern_ext_sb* sb);

#ifdef __cplusplus
}
#endif

#endif

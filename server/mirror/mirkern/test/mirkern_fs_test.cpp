// The file-system-aware first copy on file systems mke2fs makes: the bitmap holds exactly
// the bits of the blocks dumpe2fs lists as used, and what the copy cannot read right is
// refused with the bitmap left alone.
#include <sstream>

#include "mirkern_fs.h"
#include "mirkern_world.h"
#include "testproc.h"

using namespace mkworld;

namespace {

// What dumpe2fs says of a file system: its header values and the used blocks.
struct Listing {
    uint64_t blocks = 0, free = 0, first = 0, block_size = 0, per_group = 0, inodes_per_group = 0;
    bool sparse = false;
    std::vector<bool> used;  // by block number
    int uninit_groups = 0;
};

uint64_t header_value(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + ":");
    return at == std::string::npos ? 0 : std::stoull(text.substr(text.find(':', at) + 1));
}

Listing list_fs(const std::string& device) {
    Listing l;
    const auto o = testproc::run_output({"/usr/sbin/dumpe2fs", device});
    EXPECT_EQ(o.exit, 0) << device;
    const std::string text = "\n" + o.out;
    l.blocks = header_value(text, "Block count");
    l.free = header_value(text, "Free blocks");
    l.first = header_value(text, "First block");
    l.block_size = header_value(text, "Block size");
    l.per_group = header_value(text, "Blocks per group");
    l.inodes_per_group = header_value(text, "Inodes per group");
    l.sparse = text.find(" sparse_super") != std::string::npos;
    const bool checksums = text.find(" metadata_csum") != std::string::npos ||
                           text.find(" uninit_bg") != std::string::npos;
    l.used.assign(l.blocks, false);
    std::istringstream lines(o.out);
    std::string line;
    bool uninit = false;
    uint64_t group_first = 0, group_last = 0;
    while (std::getline(lines, line)) {
        if (line.starts_with("Group ")) {
            std::sscanf(line.c_str(), "Group %*u: (Blocks %lu-%lu)", &group_first, &group_last);
            uninit = checksums && line.find("BLOCK_UNINIT") != std::string::npos;
            l.uninit_groups += uninit;
            for (uint64_t n = group_first; n <= group_last; n++) l.used[n] = true;
        } else if (line.starts_with("  Free blocks: ") && !uninit) {
            std::istringstream ranges(line.substr(15));
            std::string range;
            while (std::getline(ranges, range, ',')) {
                uint64_t a = 0, b = 0;
                const int n = std::sscanf(range.c_str(), " %lu-%lu", &a, &b);
                if (n == 1) b = a;
                for (uint64_t x = a; n >= 1 && x <= b; x++) l.used[x] = false;
            }
        }
    }
    return l;
}

// The bits a file system's used blocks give, k blocks to a bit, packed MSB first.
std::vector<uint8_t> expected_bits(const Listing& l, uint64_t k, size_t bytes) {
    std::vector<uint8_t> bits(bytes);
    for (uint64_t n = 0; n < l.blocks; n++)
        if (l.used[n]) bits[n / k / 8] |= static_cast<uint8_t>(0x80u >> (n / k % 8));
    return bits;
}

// The groups that keep a superblock copy under the sparse rule: 0, 1 and the powers of 3, 5
// and 7, found group by group.
bool sparse_group(uint64_t g) {
    if (g <= 1) return true;
    for (uint64_t b : {3, 5, 7}) {
        uint64_t p = b;
        while (p < g) p *= b;
        if (p == g) return true;
    }
    return false;
}

// Call 78's estimate from dumpe2fs's values: 128 bytes per inode, the sparse rule.
int64_t estimated_data_blocks(const Listing& l) {
    const uint64_t d = l.block_size / 32, groups = (l.blocks - l.first) / l.per_group + 1,
                   n = (l.blocks - l.first - 1) / l.per_group + 1;
    uint64_t overhead = l.first;
    for (uint64_t g = 0; g < groups; g++) {
        const bool copy = !l.sparse || sparse_group(g);
        overhead += copy ? 1 + (n + d - 1) / d : 0;
        overhead += 2 + l.inodes_per_group / (l.block_size / 128);
    }
    return static_cast<int64_t>(l.blocks) - static_cast<int64_t>(overhead);
}

}  // namespace

class FsCopy : public World {
  protected:
    // NMP5 on a DP of dp_bytes, bitmap bits of bmp_blksize sectors, formatted by `format`.
    // `blocks`, when given, makes the file system smaller than the DP.
    void prepare(long dp_bytes, int bmp_blksize, const std::vector<std::string>& format,
                 const char* blocks = nullptr) {
        ASSERT_EQ(bring_up(512, dp_bytes), PG_DRV_OK);
        PG_DRIVER_NMP_SIZE size{};
        size.nmp_size = static_cast<uint64_t>(dp_bytes / 1024);
        size.bmp_blksize = bmp_blksize;
        ASSERT_EQ(call(5, MIRKERN_SET_NMP_SIZE, size), 0);
        if (format.empty()) return;
        std::vector<std::string> argv = format;
        argv.push_back(dp->loop.device());
        if (blocks) argv.push_back(blocks);
        const auto o = testproc::run_output(argv);
        ASSERT_EQ(o.exit, 0) << testproc::words(argv);
    }

    PG_NMP_FS_TO_BITMAP to_bitmap(const char* configured) {
        PG_NMP_FS_TO_BITMAP r{};
        std::snprintf(r.fs_type, sizeof r.fs_type, "%s", configured);
        EXPECT_EQ(call(5, MIRKERN_NMP_FS_TO_BITMAP, r), 0);
        return r;
    }

    PG_NMP_BLOCK_DATA block_data() {
        PG_NMP_BLOCK_DATA r{};
        EXPECT_EQ(call(5, MIRKERN_NMP_GET_BLOCK_DATA, r), 0);
        return r;
    }

    // Every bit of the bitmap set (call 68), so a refusal can be seen to leave it.
    void set_all() {
        PG_BITMAP_CLEAR all{0, 1};
        ASSERT_EQ(call(5, MIRKERN_SET_NMP_BITMAP, all), 0);
        ASSERT_EQ(all.error, PG_DRV_OK);
    }
};

namespace {

constexpr uint64_t kBitmapArea = 10240;  // of a 512-byte CP

int popcount(const std::vector<uint8_t>& bytes) {
    int n = 0;
    for (uint8_t b : bytes) n += __builtin_popcount(b);
    return n;
}

}  // namespace

// Each file system as mke2fs makes it; bits of 2 sectors give one bit per 1 KiB block, so
// the 1 KiB file systems span several bitmap units.
TEST_F(FsCopy, BitsCoverExactlyTheUsedBlocks) {
    struct Case {
        const char* name;
        std::vector<std::string> mke2fs;
        int bmp_blksize;
        const char* type_out;
        bool uninit;         // some group is BLOCK_UNINIT
        const char* blocks;  // a file system smaller than the DP
    } cases[] = {
        {"ext2 1K", {"-t", "ext2", "-b", "1024"}, 2, "EXT2", false, "40000"},
        {"ext2 1K, 32 blocks a bit", {"-t", "ext2", "-b", "1024"}, 64, "EXT2", false, nullptr},
        {"ext3 4K", {"-t", "ext3", "-b", "4096"}, 64, "EXT3", false, nullptr},
        {"ext4 without 64bit", {"-t", "ext4", "-O", "^64bit"}, 2, "ext4", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"/usr/sbin/mke2fs", "-F", "-q"};
        argv.insert(argv.end(), c.mke2fs.begin(), c.mke2fs.end());
        prepare(64L << 20, c.bmp_blksize, argv, c.blocks);
        set_all();
        const Listing fs = list_fs(dp->loop.device());
        ASSERT_GT(fs.blocks, 0u);
        EXPECT_EQ(fs.uninit_groups > 0, c.uninit);
        if (fs.block_size == 1024) {
            EXPECT_EQ(fs.first, 1u);
            EXPECT_NE((fs.blocks - 1) % fs.per_group, 0u) << "a last, partial group";
        }
        const uint64_t k = static_cast<uint64_t>(c.bmp_blksize) / (fs.block_size / 512);
        const size_t bytes = (fs.blocks + k - 1) / k / 8 + 1;

        const PG_NMP_FS_TO_BITMAP r = to_bitmap("ext4");
        ASSERT_EQ(r.error, PG_DRV_OK) << mkuser::log_lines().back();
        EXPECT_STREQ(r.fs_type, c.type_out);
        EXPECT_EQ(1024u << r.block_size, fs.block_size);
        EXPECT_EQ(r.block_count, fs.blocks);
        EXPECT_EQ(r.used_block_count, fs.blocks - fs.free);

        const std::vector<uint8_t> bits = cp->read(kBitmapArea, bytes);
        const std::vector<uint8_t> want = expected_bits(fs, k, bytes);
        ASSERT_EQ(bits.size(), want.size());
        for (size_t i = 0; i < bytes; i++)
            ASSERT_EQ(bits[i], want[i])
                << "bitmap byte " << i << " (blocks from " << i * 8 * k << ")";
        EXPECT_EQ(r.set_bitmap_count, popcount(bits));
        // the rest of the last unit is 0; the units after it keep the bits they had
        const uint64_t unit_end = (bytes + 1023) / 1024 * 1024;
        EXPECT_EQ(popcount(cp->read(kBitmapArea + bytes, unit_end - bytes)), 0);
        const uint64_t nmp_bytes = (64u << 20) / 512 / c.bmp_blksize / 8;
        if (nmp_bytes > unit_end) {
            EXPECT_EQ(popcount(cp->read(kBitmapArea + unit_end, nmp_bytes - unit_end)),
                      8 * static_cast<int>(nmp_bytes - unit_end));
        }

        const PG_NMP_BLOCK_DATA d = block_data();
        EXPECT_EQ(d.error, PG_DRV_OK);
        EXPECT_EQ(d.block_count, estimated_data_blocks(fs));
        EXPECT_EQ(d.used_block_count, fs.blocks - fs.free);
        EXPECT_EQ(mkuser::log_count("FS type is "), 2u);
        TearDown();
    }
}

// What the copy cannot map is refused with its event and leaves every bit as it was.
TEST_F(FsCopy, RefusalsLeaveTheBitmap) {
    struct Case {
        const char* name;
        long dp_bytes;
        int bmp_blksize;
        std::vector<std::string> format;
        const char* line;
        bool estimate;         // call 78 still answers
        const char* type_out;  // a file system found before the refusal is named
    } cases[] = {
        {"ext4 with 64-bit descriptors",
         64L << 20,
         64,
         {"/usr/sbin/mke2fs", "-F", "-q", "-t", "ext4"},
         "NMP5 this FS type (EXT4 with 64bit option) is not supported for high speed full copy.",
         false,
         "ext4"},
        {"XFS",
         300L << 20,
         64,
         {"/usr/sbin/mkfs.xfs", "-f", "-q"},
         "NMP5 this FS type (magic:",
         false,
         "ext4"},
        {"unformatted", 64L << 20, 64, {}, "(magic:0, feature:0) is not supported", false, "ext4"},
        {"a bit smaller than a block",
         64L << 20,
         4,
         {"/usr/sbin/mke2fs", "-F", "-q", "-t", "ext3", "-b", "4096"},
         "(block size above the bitmap block size)",
         true,
         "EXT3"},
        {"meta_bg",
         64L << 20,
         64,
         {"/usr/sbin/mke2fs", "-F", "-q", "-t", "ext4", "-O", "^64bit,^resize_inode,meta_bg"},
         "(meta_bg option) is not supported",
         true,
         "ext4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.dp_bytes, c.bmp_blksize, c.format);
        set_all();
        const PG_NMP_FS_TO_BITMAP r = to_bitmap("ext4");
        EXPECT_EQ(r.error, PG_DRV_FAILED);
        EXPECT_STREQ(r.fs_type, c.type_out);
        EXPECT_EQ(mkuser::log_count(c.line), 1u) << mkuser::log_lines().back();
        EXPECT_EQ(mkuser::log_count("<event: 270>"), 1u);
        const size_t bytes = static_cast<size_t>(c.dp_bytes / 512 / c.bmp_blksize / 8);
        EXPECT_EQ(popcount(cp->read(kBitmapArea, bytes)), static_cast<int>(8 * bytes))
            << "the bitmap is untouched";
        EXPECT_EQ(block_data().error, c.estimate ? PG_DRV_OK : PG_DRV_FAILED);
        TearDown();
    }
}

TEST_F(FsCopy, UnreadableSuperblockAndMissingNmp) {
    prepare(64L << 20, 64, {"/usr/sbin/mke2fs", "-F", "-q", "-t", "ext2"});
    mkuser::fail_io(dp->rdev, 0, 7, -5, false);
    EXPECT_EQ(to_bitmap("ext2").error, PG_DRV_FAILED);
    EXPECT_EQ(mkuser::log_count("<6>[W] <type: mirkern><event: 272> NMP5 could not read "
                                "superblock of FS."),
              1u);
    EXPECT_EQ(mkuser::log_count("NMP5 this FS type (UNKNOWN) is not supported"), 1u);
    mkuser::clear_faults();
    PG_NMP_FS_TO_BITMAP r{};
    EXPECT_EQ(call(7, MIRKERN_NMP_FS_TO_BITMAP, r), 0);
    EXPECT_EQ(r.error, PG_DRV_NO_NMP);
    PG_NMP_BLOCK_DATA d{};
    EXPECT_EQ(call(7, MIRKERN_NMP_GET_BLOCK_DATA, d), 0);
    EXPECT_EQ(d.error, PG_DRV_NO_NMP);
    EXPECT_EQ(mkuser::log_count("NMP7 device does not exist. (mirkern_nmp_set_bitmap_from_fs)"),
              1u);
}

// A bit set in the cache before the build is not written back over the built bitmap.
TEST_F(FsCopy, CachedBitsDoNotOverwriteTheBuild) {
    prepare(64L << 20, 64, {"/usr/sbin/mke2fs", "-F", "-q", "-t", "ext2", "-b", "1024"});
    ports(MIRKERN_OPEN_DRV_PORT, PG_PORT_IO);
    // a write far from the file system's metadata leaves its bit in a cached unit
    ASSERT_TRUE(mkuser::set_dirty(5, 100000, 100000));
    ASSERT_TRUE(cp_byte_becomes(kBitmapArea + 100000 / 64 / 8, 0x80 >> (100000 / 64 % 8)));
    const Listing fs = list_fs(dp->loop.device());
    const PG_NMP_FS_TO_BITMAP r = to_bitmap("ext2");
    ASSERT_EQ(r.error, PG_DRV_OK);
    // a later bit of the same unit goes through the cache
    ASSERT_TRUE(mkuser::set_dirty(5, 130000, 130000));
    std::vector<uint8_t> want = expected_bits(fs, 32, 1024);
    want[130000 / 64 / 8] |= static_cast<uint8_t>(0x80u >> (130000 / 64 % 8));
    EXPECT_TRUE(testwait::eventually([&] { return cp->read(kBitmapArea, 1024) == want; }));
}

// The data-block estimate of any superblock the copy takes, against the sums group by group
// (the sparse rule and the meta groups' descriptor blocks), without a walk of its groups.
TEST(FsEstimate, DataBlocksAreTheGroupByGroupSums) {
    auto by_group = [](const mirkern_ext_sb& sb) {
        const uint64_t d = sb.block_size / 32,
                       span = uint64_t{sb.blocks_count} - sb.first_data_block,
                       groups = span / sb.blocks_per_group + 1,
                       n = (span - 1) / sb.blocks_per_group + 1;
        uint64_t overhead = sb.first_data_block;
        for (uint64_t g = 0; g < groups; g++) {
            const bool copy = !(sb.ro_compat & 1) || sparse_group(g);
            if ((sb.incompat & 0x10) && g / d >= sb.first_meta_bg)
                overhead += (g % d == 0 || g % d == 1 || g % d == d - 1) ? 1 : 0;
            else if (copy)
                overhead += (n + d - 1) / d;
            overhead += copy ? 1 : 0;
            overhead += 2 + sb.inodes_per_group / (sb.block_size / 128);
        }
        return static_cast<int64_t>(sb.blocks_count) - static_cast<int64_t>(overhead);
    };
    struct Case {
        uint32_t blocks, first, log_block, per_group, inodes, incompat, ro_compat, first_meta;
    } cases[] = {
        {65536, 1, 0, 8192, 2048, 0, 1, 0},                // 1 KiB blocks, sparse, 8 groups
        {65536, 1, 0, 8192, 2048, 0, 0, 0},                // every group keeps a copy
        {1000000, 0, 2, 32768, 8192, 0, 1, 0},             // 4 KiB blocks, a short last group
        {3000000, 0, 2, 1024, 256, 0x10, 1, 5},            // meta groups from the 640th group
        {3000000, 0, 2, 1024, 256, 0x10, 1, 0},            // meta groups throughout
        {3000000, 0, 2, 1024, 256, 0x10, 1, 90000},        // meta groups start past the end
        {200000, 1, 0, 8, 8, 0x10, 1, 1},                  // 25,000 groups of eight blocks
        {3 * 3 * 3 * 3 * 3 * 3 + 1, 1, 0, 1, 8, 0, 1, 0},  // the last group a power of 3
    };
    for (const Case& c : cases) {
        mirkern_ext_sb sb{};
        sb.blocks_count = c.blocks;
        sb.first_data_block = c.first;
        sb.log_block_size = c.log_block;
        sb.block_size = 1024u << c.log_block;
        sb.blocks_per_group = c.per_group;
        sb.inodes_per_group = c.inodes;
        sb.incompat = c.incompat;
        sb.ro_compat = c.ro_compat;
        sb.first_meta_bg = c.first_meta;
        EXPECT_EQ(mirkern_fs_data_blocks(&sb), by_group(sb))
            << c.blocks << " blocks, " << c.per_group << " a group, meta from " << c.first_meta;
    }
}

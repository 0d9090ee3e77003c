// A data partition's file system as the mirror driver's first copy reads it: the first
// byte picks the bitmap bit (1 to 128 file-system blocks) and the bitmap unit (1024 or
// 4096 bytes), the rest is the partition's image (zeros past its end, which a read of
// more than the image plus 64 KiB finds invalid). A superblock the copy takes must give
// a bitmap written unit after unit from unit 0 to its last block's bit, each bit counted
// once; the data-block estimate must come out for any superblock it takes.
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "mirkern_fs.h"
#include "mirkern_user.h"

namespace {

struct Image {
    std::span<const uint8_t> bytes;
    int64_t next_unit = 0;
    uint64_t bits_seen = 0;
    int unit_size = 1024;
};

int read_image(void* ctx, uint64_t sector, uint32_t len, uint8_t* page) {
    const Image& im = *static_cast<Image*>(ctx);
    if (len > MIRKERN_FS_PAGE) std::abort();
    if (sector > (im.bytes.size() + 65536) / 512) return 0;
    std::memset(page, 0, len);
    const uint64_t at = sector * 512;
    if (at < im.bytes.size())
        std::memcpy(page, im.bytes.data() + at, std::min<uint64_t>(len, im.bytes.size() - at));
    return 1;
}

int write_unit(void* ctx, int64_t unit, const uint8_t* data) {
    Image& im = *static_cast<Image*>(ctx);
    if (unit != im.next_unit++) std::abort();  // in order, each once
    for (int i = 0; i < im.unit_size; i++) im.bits_seen += __builtin_popcount(data[i]);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    const uint8_t pick = fuzz::take_byte(in);
    Image im;
    im.bytes = in;
    im.unit_size = pick & 0x80 ? 4096 : 1024;
    const uint64_t k = uint64_t{1} << (pick & 7);
    std::vector<uint8_t> page(MIRKERN_FS_PAGE), desc(MIRKERN_FS_PAGE), bmap(MIRKERN_FS_PAGE),
        unit(static_cast<size_t>(im.unit_size));
    read_image(&im, 0, MIRKERN_FS_PAGE, page.data());
    mirkern_ext_sb sb{};
    if (mirkern_fs_classify(5, page.data(), &sb)) {
        mirkern_fs_data_blocks(&sb);
        const mirkern_fs_io io{5, im.unit_size, read_image, write_unit, &im};
        uint64_t set = 0;
        if (mirkern_fs_build(&io, &sb, k, desc.data(), bmap.data(), unit.data(), &set) == 0) {
            const uint64_t last_bit = (uint64_t{sb.blocks_count} - 1) / k;
            if (im.next_unit != static_cast<int64_t>(last_bit / (im.unit_size * 8u)) + 1 ||
                set != im.bits_seen)
                std::abort();
        }
    }
    mkuser::log_clear();
    return 0;
}

// The cluster-partition writer later tests lay partitions out with: each field at its
// offset for either sector size, read back as raw bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testfile.h"
#include "testproc.h"

namespace {

// Builds the value from the highest byte down, so the image's byte order is read as least
// significant first whatever the host: bytes 05 00 00 00 give 5. The cast keeps a byte of 0x80 or
// more from being sign-extended into the upper bits, and at() throws if the image is too short.
uint32_t word_at(const std::string& image, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(image.at(at + i));
    return v;
}

TEST(MdcpWrite, FieldsAtTheirOffsets) {
    const char* build = std::getenv("MOX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const std::string tool = std::string(build) + "/test-bin/mdcp-write";
    const std::string path = "/tmp/mdcp.img";
    struct Case {
        int sector;
        size_t length;  // through the last heartbeat slot
        size_t lastupdate, mirrorbreak;
        const char* version;
    };
    // The last two time fields sit one and two sectors past 8192, so they move with the sector
    // size: 8192 + 512 = 8704 and 8192 + 1024 = 9216, against 12288 and 16384 for 4096-byte
    // sectors.
    const Case cases[] = {{512, 0x10D000, 8704, 9216, "4.0"},
                          {4096, 0x14A000, 12288, 16384, "5.0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sector);
        // A fill of 0xff, longer than either layout, tells bytes the tool wrote as zero from bytes
        // it left alone.
        testfile::write_file(path, std::string(0x200000, '\xff'));
        const testproc::Output o = testproc::run_output({tool,
                                                         "--sector",
                                                         std::to_string(c.sector),
                                                         "--dirty",
                                                         "1",
                                                         "--size",
                                                         "4294967297",
                                                         "--current",
                                                         "node2",
                                                         "--disk-error",
                                                         "1",
                                                         "--disconnect",
                                                         "1700000000",
                                                         "--lastupdate",
                                                         "1700000001",
                                                         "--mirrorbreak",
                                                         "4000000000",
                                                         "--fsck-last",
                                                         "12",
                                                         path});
        ASSERT_EQ(o.exit, 0) << o.out;
        const std::string image = testfile::read_file(path);
        EXPECT_EQ(std::string(image.c_str()), "Kestravion_tovi");
        EXPECT_EQ(std::string(image.c_str() + 64), c.version);
        EXPECT_EQ(image[68 + 4], '/');
        EXPECT_EQ(word_at(image, 1024), 1u);
        EXPECT_EQ(word_at(image, 1028), 1u);
        // No option was given for this word, so it must come out as a written 0 and not as the
        // fill.
        EXPECT_EQ(word_at(image, 1032), 0u);
        EXPECT_EQ(word_at(image, 1060), 1u);  // 2^32 + 1, low word first
        EXPECT_EQ(word_at(image, 1064), 1u);
        EXPECT_EQ(word_at(image, 1084), 12u);
        EXPECT_EQ(std::string(image.c_str() + 1536), "node2");
        EXPECT_EQ(word_at(image, 4116), 1u);
        EXPECT_EQ(word_at(image, 8192), 1700000000u);
        EXPECT_EQ(word_at(image, c.lastupdate), 1700000001u);
        // 4000000000 is above 2^31 - 1, so this time has to be carried as unsigned 32 bits all the
        // way.
        EXPECT_EQ(word_at(image, c.mirrorbreak), 4000000000u);
        // The bitmap area and the heartbeat slots are zero; past them nothing is written.
        EXPECT_EQ(image.find_first_not_of('\0', 20480), c.length);
        // The first non-zero byte must be the fill itself, not stray data written past the last
        // slot.
        EXPECT_EQ(static_cast<uint8_t>(image[c.length]), 0xffu);
    }
    // One bad argument each: a sector size with no layout, an unknown option, 2^32 for a 32-bit
    // field, and a name one character over the 255 that fit. Each must end with exit code 2.
    const std::vector<std::vector<std::string>> refused = {
        {tool, "--sector", "2048", path},
        {tool, "--sector", "512", "--nosuch", "1", path},
        {tool, "--sector", "512", "--dirty", "4294967296", path},
        {tool, "--sector", "512", "--current", std::string(256, 'n'), path},
    };
    for (const auto& args : refused) {
        EXPECT_EQ(testproc::run_output(args).exit, 2) << testproc::words(args);
    }
}

}  // namespace

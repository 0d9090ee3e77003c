// Cluster partitions on loop devices of 512- and 4096-byte sectors: every field that
// initialisation writes at its offset and not one byte more, the size check at its exact
// boundary, the version conversions over every version and sector size with the fields
// they move, and the partition check with its event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cs_fd.h"
#include "mdadmn.h"
#include "mdfunc_world.h"
#include "testfile.h"
#include "testlogsink.h"
#include "testloop.h"
#include "testproc.h"
#include "testwait.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr long kMiB = 1L << 20;

// The partition writer is a separate program of the build; without MOX_BUILD_DIR it is looked for
// below the current directory.
std::string mdcp_write() {
    const char* build = std::getenv("MOX_BUILD_DIR");
    return std::string(build ? build : ".") + "/test-bin/mdcp-write";
}

// The checks are EXPECT because gtest's ASSERT macros return without a value and so cannot stand
// in a function that returns one. After a failed read the caller still gets a buffer of the full
// size, with zeros wherever nothing was read.
Bytes read_dev(const std::string& dev, size_t size) {
    Bytes b(size, 0);
    const cs::UniqueFd fd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(pread(fd.get(), b.data(), size, 0), static_cast<ssize_t>(size)) << dev;
    return b;
}

// An ASSERT that fails here leaves only this helper; the calling test is marked failed but runs
// on. The fsync pushes the pattern out to the device before the code under test opens it.
void fill_dev(const std::string& dev, size_t size, uint8_t byte) {
    const Bytes b(size, byte);
    const cs::UniqueFd fd(open(dev.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(pwrite(fd.get(), b.data(), size, 0), static_cast<ssize_t>(size)) << dev;
    ASSERT_EQ(fsync(fd.get()), 0);
}

// Stores the least significant byte first whatever the host's order, so 2048 becomes 00 08 00 00.
// The caller must keep at + 4 within the image, as nothing here checks it.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The same byte order over eight bytes: 3072 becomes 00 0C followed by six zeros.
void put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The inverse of put32. Each byte is widened to unsigned before the shift, so a top byte of 0x80
// or more does not run into the sign bit of an int.
uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}
// Clears the whole field before copying, so the bytes after a short text are expected to be zero
// and not filler: "4.0" in a field of 4 ends in one NUL. The text must not be longer than the
// width, or it would run into the next field.
void put_text(Bytes& b, size_t at, size_t width, const std::string& text) {
    std::memset(&b[at], 0, width);
    std::memcpy(&b[at], text.data(), text.size());
}

// Where the images first differ, for a failure message that points at the field.
std::string first_difference(const Bytes& got, const Bytes& want) {
    // Compares only the common length, so images of unequal size are never read past the shorter
    // one.
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] != want[i]) {
            return "offset " + std::to_string(i) + ": got " + std::to_string(got[i]) + ", want " +
                   std::to_string(want[i]);
        }
    }
    // Reached only when the common part is equal. An empty result means the images match, which is
    // what the tests compare with.
    return got.size() == want.size() ? "" : "sizes differ";
}

// The places of each sector size, written out here apart from the library's own table.
struct Layout {
    // All places are byte offsets from the start of the partition. The slot value is both the size
    // of one heartbeat slot and the distance to the next.
    int sector;
    const char* version;
    size_t lastupdate, mirrorbreak, bitmap, heartbeat, slot;
};
// Every place is a multiple of its sector size, and a slot is two sectors. With 512-byte sectors
// the bitmap ends at 10240 + 1048576 = 1058816 and the slots start at 0x105000 = 1069056; with
// 4096 the two are 1069056 and 1089536. The gap between them is what the size test below makes use
// of.
constexpr Layout kLayouts[] = {
    {512, "4.0", 8704, 9216, 10240, 0x105000, 1024},
    {4096, "5.0", 12288, 16384, 20480, 0x10a000, 8192},
};

// Builds the expected image independently and compares it with the whole partition, so a missing
// write and a stray one both fail.
TEST(MdadmnCp, InitialisationWritesEachFieldAndNothingElse) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.sector);
        // 4 MiB leaves room behind the last slot in both layouts: with 4096-byte sectors the slots
        // end at 0x10a000 + 32 * 8192 = 1351680, and everything after that must keep the filler.
        testloop::LoopDevice cp("/tmp/cp-init.img", 4 * kMiB, l.sector);
        testloop::LoopDevice dp("/tmp/dp-init.img", 3 * kMiB, 512);
        ASSERT_FALSE(cp.device().empty());
        ASSERT_FALSE(dp.device().empty());
        const size_t size = 4 * kMiB;
        // A non-zero filler is needed because most fields are initialised to zero; on a zeroed
        // partition a field that was never written would look correct.
        fill_dev(cp.device(), size, 0xAA);

        // The two clock readings enclose the call, so the creation time it stores can be checked
        // although its exact value is not known beforehand.
        const std::time_t before = std::time(nullptr);
        int code = 0;
        ASSERT_TRUE(CPInitialize(cp.device().c_str(), dp.device().c_str(), 1, &code));
        const std::time_t after = std::time(nullptr);
        EXPECT_EQ(code, MDADMN_CP_OK);
        const Bytes got = read_dev(cp.device(), size);

        // Creation time: local time of the call, then its NUL.
        const std::string created(reinterpret_cast<const char*>(&got[68]), 19);
        std::tm tm{};
        // With -1 mktime works out for itself whether daylight saving applied; a fixed 0 could put
        // the stamp an hour off in summer.
        tm.tm_isdst = -1;
        // strptime returns the first character it did not consume, so the check for NUL below
        // proves that all 19 characters belong to the date.
        const char* end = strptime(created.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
        ASSERT_NE(end, nullptr) << created;
        EXPECT_EQ(*end, '\0') << created;
        const std::time_t stamp = mktime(&tm);
        EXPECT_GE(stamp, before - 1) << created;
        EXPECT_LE(stamp, after + 1) << created;

        // Starts from the same filler as the partition, so each byte not set below is expected to
        // be untouched.
        Bytes want(size, 0xAA);
        put_text(want, 0, 64, "Kestravion_tovi");
        put_text(want, 64, 4, l.version);
        // The text comes from the partition itself, having been checked against the clock above.
        // The width of 20 adds the requirement that byte 87 is the closing NUL.
        put_text(want, 68, 20, created);
        // These offsets hold for both sector sizes. 1044 is not among them, so its four bytes must
        // still carry the filler after initialisation.
        for (size_t at :
             {1024, 1028, 1032, 1036, 1040, 1048, 1056, 1068, 1072, 1076, 1080, 1084, 4116, 8192})
            put32(want, at, 0);
        put32(want, 1052, 1);           // random flag
        // The size takes eight bytes, 1060 to 1067, and so ends just before the field at 1068.
        put64(want, 1060, 3 * 1024);    // the DP's size in KB
        put_text(want, 1536, 256, "");  // current server
        put32(want, l.lastupdate, 0);
        put32(want, l.mirrorbreak, 0);
        // One MiB of bitmap is cleared, matching the 1 passed to CPInitialize.
        std::memset(&want[l.bitmap], 0, kMiB);
        // Each of the 32 slots is cleared over its full length and then starts with the value 2;
        // clearing after the put32 would lose it.
        for (int i = 0; i < 32; ++i) {
            std::memset(&want[l.heartbeat + i * l.slot], 0, l.slot);
            put32(want, l.heartbeat + i * l.slot, 2);
        }
        EXPECT_EQ(first_difference(got, want), "");

        // The function library reads what was written (on the partition alone).
        TarvosUnload(&code);
        PG_CP_FLAG_INFO flags{};
        ASSERT_TRUE(TarvosGetFlagFromCP(cp.device().c_str(),
                                        PG_CP_ALL_FLAG & ~PG_CP_DISK_ERROR_FLAG, &flags, &code));
        EXPECT_STREQ(flags.magicWord, "Kestravion_tovi");
        EXPECT_EQ(flags.isInit, 0);
        // This is the 1 expected at offset 1052 above, now read back through the library.
        EXPECT_EQ(flags.randomFlag, 1);
    }
}

// The size check covers the bitmap and its offset only. A partition that just passes it therefore
// fails later, at the heartbeat slots, with a different code and with the earlier fields already
// written.
TEST(MdadmnCp, SizeCheckAndMissingPartitions) {
    testloop::LoopDevice dp("/tmp/dp-size.img", 2 * kMiB, 512);
    ASSERT_FALSE(dp.device().empty());
    // For 512-byte sectors the exact size is 1048576 + 10240 = 1058816 bytes, short of the first
    // slot at 1069056. The short cases take away 1024 or 4096 bytes, so that the size is still a
    // whole number of sectors.
    const struct Case {
        const char* name;
        int sector;
        long bytes;
        int code;
    } cases[] = {
        // Exactly bitmap plus its offset: the check passes; the slots lie beyond.
        {"512 exact", 512, kMiB + 10240, MDADMN_ERR_CP_HEARTBEAT},
        {"512 one KB short", 512, kMiB + 10240 - 1024, MDADMN_ERR_CP_SMALL},
        {"4096 exact", 4096, kMiB + 20480, MDADMN_ERR_CP_HEARTBEAT},
        {"4096 one sector short", 4096, kMiB + 20480 - 4096, MDADMN_ERR_CP_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testloop::LoopDevice cp("/tmp/cp-size.img", c.bytes, c.sector);
        ASSERT_FALSE(cp.device().empty());
        fill_dev(cp.device(), static_cast<size_t>(c.bytes), 0xAA);
        int code = 0;
        EXPECT_FALSE(CPInitialize(cp.device().c_str(), dp.device().c_str(), 1, &code));
        EXPECT_EQ(code, c.code);
        const Bytes got = read_dev(cp.device(), static_cast<size_t>(c.bytes));
        // The last byte tells the two outcomes apart: a partition refused as too small keeps its
        // filler, while one that passes has its bitmap cleared up to the very end.
        if (c.code == MDADMN_ERR_CP_SMALL) {
            EXPECT_EQ(got[c.bytes - 1], 0xAA) << "nothing written";
        } else {
            EXPECT_EQ(got[c.bytes - 1], 0) << "bitmap cleared to the end";
            // The DP of 2 MiB gives 2048 KB. A failure at the slots does not undo what was written
            // before it, so a caller that gets this code holds a partly initialised partition.
            EXPECT_EQ(get32(got, 1060), 2048u) << "fields before the slots written";
        }
    }

    // A real partition is needed here so that the missing DP, and not the CP, is what the second
    // call below reports.
    testloop::LoopDevice cp("/tmp/cp-ok.img", 2 * kMiB, 512);
    ASSERT_FALSE(cp.device().empty());
    int code = 0;
    EXPECT_FALSE(CPInitialize("/dev/no-such-cp", dp.device().c_str(), 1, &code));
    EXPECT_EQ(code, MDADMN_ERR_CP_OPEN);
    EXPECT_FALSE(CPInitialize(cp.device().c_str(), "/dev/no-such-dp", 1, &code));
    EXPECT_EQ(code, MDADMN_ERR_CP_DP);
    // Two MiB of bitmap plus the 10240 bytes before it cannot fit into a partition of 2 MiB.
    EXPECT_FALSE(CPInitialize(cp.device().c_str(), dp.device().c_str(), 2, &code));
    EXPECT_EQ(code, MDADMN_ERR_CP_SMALL);
    EXPECT_FALSE(JupCpUpgrade("/dev/no-such-cp", dp.device().c_str(), &code));
    EXPECT_EQ(code, MDADMN_ERR_CP_OPEN);
    EXPECT_FALSE(JupCpDowngrade("/dev/no-such-cp", &code));
    EXPECT_EQ(code, MDADMN_ERR_CP_OPEN);
    EXPECT_FALSE(BitmapInitialize(1, "/dev/no-such-cp", 10240, &code));
    EXPECT_EQ(code, MDADMN_ERR_CP_OPEN);
}

// Distinct values in every field a conversion reads or moves, in both the old and the
// current places, so that each move and each field left alone shows.
std::vector<std::string> old_and_new_fields(int sector, const std::string& version) {
    // The list is a command line with the partition's path still to be appended by the caller as
    // its last argument. The --v1 and --v3 options fill the old places and the plain ones the
    // current places; 2147483648 is 2 to the power 31, the smallest value that sets the top bit of
    // a 4-byte size.
    return {mdcp_write(),
            "--sector",
            std::to_string(sector),
            "--version",
            version,
            "--dirty",
            "1",
            "--active",
            "1",
            "--random",
            "7",
            "--size",
            "123",
            "--isolated",
            "5",
            "--disk-error",
            "6",
            "--disconnect",
            "61",
            "--lastupdate",
            "62",
            "--mirrorbreak",
            "63",
            "--v1-disk-error",
            "1",
            "--v1-disconnect",
            "1111",
            "--v1-lastupdate",
            "2222",
            "--v1-mirrorbreak",
            "3333",
            "--v3-size",
            "2147483648",
            "--v3-isolated",
            "1"};
}

// Each case lays out a partition, reads it, applies the expected change to that copy and compares
// it with the partition after the call.
TEST(MdadmnCp, UpgradeAndDowngradeOverVersionsAndSectorSizes) {
    testloop::LoopDevice dp("/tmp/dp-conv.img", 3 * kMiB, 512);
    ASSERT_FALSE(dp.device().empty());
    constexpr uint64_t kDpKB = 3 * 1024;
    // The end of the last slot in the larger layout, 1351680 bytes. It covers the smaller layout
    // too and stays within the 2 MiB devices.
    const size_t image = 0x10a000 + 32 * 8192;

    // What a conversion makes of the laid-out image; nothing when it must leave it alone.
    using Change = void (*)(Bytes&);
    // The lambdas below capture nothing and so convert to the plain function pointer Change; kDpKB
    // can still be used in them because it is a constexpr value. A null change goes with refusals
    // and with calls that succeed without touching anything, such as upgrading 4.0 on 512.
    const struct Case {
        const char* version;
        int sector;
        bool upgrade;
        int code;
        Change change;
    } cases[] = {
        {"1.0", 512, true, MDADMN_CP_OK,
         [](Bytes& b) {
             // The four values come from the --v1 options and are copied to the current places.
             // The old places are not cleared, so they are expected to stay as they were laid out.
             put32(b, 4116, 1);
             put32(b, 8192, 1111);
             put32(b, 8704, 2222);
             put32(b, 9216, 3333);
             put32(b, 1068, 0);
             // Versions 1.0 and 2.0 take the size from the DP, 3072 KB, and not from the
             // partition.
             put64(b, 1060, kDpKB);
             put_text(b, 64, 4, "4.0");
         }},
        {"2.0", 512, true, MDADMN_CP_OK,
         [](Bytes& b) {
             // From 2.0 nothing moves: the isolated field is cleared, the size is filled in and
             // the version text changes.
             put32(b, 1068, 0);
             put64(b, 1060, kDpKB);
             put_text(b, 64, 4, "4.0");
         }},
        // The 4-byte size with its top bit set stays positive.
        {"3.0", 512, true, MDADMN_CP_OK,
         [](Bytes& b) {
             // The isolated value is carried over from the old place, where --v3-isolated put 1,
             // replacing the 5 laid out at the current place.
             put32(b, 1068, 1);
             // The size is kept from the partition, not taken from the DP. Widened as a signed int
             // it would become 0xFFFFFFFF80000000, so the zero upper half is what this case
             // checks.
             put64(b, 1060, 0x0000000080000000ull);
             put_text(b, 64, 4, "4.0");
         }},
        {"4.0", 512, true, MDADMN_CP_OK, nullptr},
        {"5.0", 512, true, MDADMN_ERR_CP_READ, nullptr},
        {"9.9", 512, true, MDADMN_CP_OK, [](Bytes& b) { put64(b, 1060, kDpKB); }},
        {"1.0", 4096, true, MDADMN_ERR_CP_READ, nullptr},
        {"2.0", 4096, true, MDADMN_ERR_CP_READ, nullptr},
        {"3.0", 4096, true, MDADMN_ERR_CP_READ, nullptr},
        {"4.0", 4096, true, MDADMN_ERR_CP_READ, nullptr},
        {"5.0", 4096, true, MDADMN_CP_OK, nullptr},
        {"9.9", 4096, true, MDADMN_CP_OK, [](Bytes& b) { put64(b, 1060, kDpKB); }},

        {"3.0", 512, false, MDADMN_CP_OK,
         [](Bytes& b) {
             // The reverse of the 1.0 upgrade: 6, 61, 62 and 63 are copied from the current places
             // back to the old ones, and the current places keep their values. The version goes
             // straight to 1.0. For the other versions the downgrade reports success and changes
             // nothing.
             put32(b, 1044, 6);
             put32(b, 2048, 61);
             put32(b, 3072, 62);
             put32(b, 4096, 63);
             put_text(b, 64, 4, "1.0");
         }},
        {"1.0", 512, false, MDADMN_CP_OK, nullptr},
        {"2.0", 512, false, MDADMN_CP_OK, nullptr},
        {"4.0", 512, false, MDADMN_CP_OK, nullptr},
        {"5.0", 512, false, MDADMN_CP_OK, nullptr},
        {"3.0", 4096, false, MDADMN_ERR_CP_READ, nullptr},
        {"1.0", 4096, false, MDADMN_CP_OK, nullptr},
        {"2.0", 4096, false, MDADMN_CP_OK, nullptr},
        {"4.0", 4096, false, MDADMN_CP_OK, nullptr},
        {"5.0", 4096, false, MDADMN_CP_OK, nullptr},
    };
    // The two devices are shared by all cases, which works because each case lays its partition
    // out anew.
    testloop::LoopDevice cp512("/tmp/cp-conv512.img", 2 * kMiB, 512);
    testloop::LoopDevice cp4096("/tmp/cp-conv4096.img", 2 * kMiB, 4096);
    ASSERT_FALSE(cp512.device().empty());
    ASSERT_FALSE(cp4096.device().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.upgrade ? "upgrade " : "downgrade ") + c.version + " on " +
                     std::to_string(c.sector));
        const std::string& cp = c.sector == 512 ? cp512.device() : cp4096.device();
        // The lambda is called on the spot to append the device path to the argument list.
        const testproc::Output laid = testproc::run_output([&] {
            auto argv = old_and_new_fields(c.sector, c.version);
            argv.push_back(cp);
            return argv;
        }());
        ASSERT_EQ(laid.exit, 0) << laid.out;
        // Taken after the layout and before the conversion, so the expected image includes
        // whatever an earlier case left behind in bytes the writer does not set.
        Bytes want = read_dev(cp, image);
        int code = 0;
        const BOOL ok = c.upgrade ? JupCpUpgrade(cp.c_str(), dp.device().c_str(), &code)
                                  : JupCpDowngrade(cp.c_str(), &code);
        EXPECT_EQ(ok, c.code == MDADMN_CP_OK ? TRUE : FALSE);
        EXPECT_EQ(code, c.code);
        // Without a change the partition must be identical byte for byte, which also shows that a
        // refused conversion wrote nothing before it gave up.
        if (c.change != nullptr) c.change(want);
        EXPECT_EQ(first_difference(read_dev(cp, image), want), "");
    }
}

TEST(MdadmnCp, PartitionCheckAndItsEvent) {
    mdworld::make_world();
    testlogsink::LogSink sink(mdworld::kInst);
    ASSERT_TRUE(sink.ok());
    int code = 0;
    char* type = nullptr;
    // The library allocates the module's type name and the caller frees it, which is done below
    // once the catalogue's path has been built from it.
    ASSERT_TRUE(TarvosGetModuleType(MDFUNC_MODULE_MDADMN, &type, &code));
    const std::string catalogue = mdworld::kInst + "/messages/" + type + ".msg.us";
    free(type);
    testfile::write_file(catalogue, testfile::read_file(std::string(std::getenv("MOX_SOURCE_DIR")) +
                                                        "/server/mirror/messages/mdadmn.msg.us"));
    // The log alone: the library may have been opened and stopped by another case before.
    ASSERT_TRUE(Juplog_initialize(MDFUNC_MODULE_MDADMN));

    testloop::LoopDevice good("/tmp/part-good.img", kMiB, 512);
    // A device of no length exists under its path but is refused like a missing one.
    testloop::LoopDevice empty("/tmp/part-empty.img", 0, 512);
    ASSERT_FALSE(good.device().empty());
    ASSERT_FALSE(empty.device().empty());
    testfile::write_file("/tmp/part-file", std::string(4096, '\0'));  // opens, but no device

    EXPECT_TRUE(CheckNmpPartition(good.device().c_str(), &code));
    EXPECT_EQ(code, MDADMN_OK);
    // Four different causes give one and the same code and event; only the path in the text tells
    // them apart.
    const struct {
        const char* name;
        const char* path;
    } refused[] = {
        {"null", nullptr},
        {"missing", "/dev/no-such-dp"},
        {"empty device", empty.device().c_str()},
        {"plain file", "/tmp/part-file"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        // Old lines and the old code are dropped first, so that neither can satisfy the checks of
        // the next case.
        sink.clear();
        code = 0;
        EXPECT_FALSE(CheckNmpPartition(r.path, &code));
        EXPECT_EQ(code, MDADMN_ERR_DEVICE);
        // The line is waited for because it may reach the sink after the call has returned. A null
        // path is expected in the text as (null).
        EXPECT_TRUE(sink.wait_line(std::string("The device ") + (r.path ? r.path : "(null)") +
                                   " cannot be opened."))
            << testing::PrintToString(sink.lines());
    }
    // Closes the log that this test opened on its own with Juplog_initialize.
    JupLogClose();
}

}  // namespace

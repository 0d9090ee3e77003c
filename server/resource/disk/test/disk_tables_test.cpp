// The mount-table, fstab and option-word readers against texts as the system writes them.
#include <gtest/gtest.h>

#include "disk_tables.h"

namespace {

const char* kMounts =
    "/dev/loop3 /srv/a\\040b ext4 rw,relatime 0 0\n"
    "/dev/loop4 /srv/data ext4 rw 0 0\n"
    "/dev/loop4 /srv/data ext4 rw 0 0\n"
    "/dev/loop5 /srv/data2 xfs rw 0 0\n"
    "broken-line-without-fields\n"
    "/dev/loop6 /srv/tab\\011x ext4 rw 0 0";  // last line without newline

TEST(DiskTables, MountsCountedByTheEscapedPoint) {
    struct Case {
        const char* point;
        int count;
    } cases[] = {
        {"/srv/a b", 1},   // blank as the kernel escapes it
        {"/srv/data", 2},  // mounted twice
        {"/srv/dat", 0},   // a prefix is not the point
        {"/srv/data2", 1},
        {"/srv/tab\tx", 1},
        {"/srv/a\\040b", 0},  // a literal backslash is escaped itself
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(disktab::count_mounts(kMounts, disktab::mount_escape(c.point)), c.count)
            << c.point;
}

TEST(DiskTables, FstabFirstEntryAndNoauto) {
    const char* fstab =
        "# /dev/loop1 /x ext4 defaults 0 0\n"
        "\n"
        "/dev/loop1\t/mnt/one  ext4  rw,noauto  0 0\n"
        "/dev/loop1 /mnt/again ext4 defaults 0 0\n"
        "nfs1:/export /mnt/nfs nfs defaults\n"
        "/dev/loop2 /mnt/two ignore noautox\n"
        "/dev/loop9\n";
    auto e = disktab::fstab_find(fstab, "/dev/loop1");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fstype, "ext4");
    EXPECT_TRUE(disktab::has_option(e->options, "noauto"));
    e = disktab::fstab_find(fstab, "nfs1:/export");
    ASSERT_TRUE(e);
    EXPECT_FALSE(disktab::has_option(e->options, "noauto"));
    e = disktab::fstab_find(fstab, "/dev/loop2");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->fstype, "ignore");
    EXPECT_FALSE(disktab::has_option(e->options, "noauto"));  // a longer word is not it
    e = disktab::fstab_find(fstab, "/dev/loop9");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->options, "");
    EXPECT_FALSE(disktab::fstab_find(fstab, "/dev/loop"));
}

TEST(DiskTables, OptionWordsSplitAtBlanks) {
    EXPECT_EQ(disktab::words("  -y\t-f  -C 0 "), (std::vector<std::string>{"-y", "-f", "-C", "0"}));
    EXPECT_TRUE(disktab::words("").empty());
    // Shell characters are plain text in a word.
    EXPECT_EQ(disktab::words("$(touch /tmp/x);"),
              (std::vector<std::string>{"$(touch", "/tmp/x);"}));
}

}  // namespace

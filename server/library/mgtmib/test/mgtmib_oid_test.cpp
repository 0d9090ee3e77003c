// The root text as the module turns it into object identifiers, and the status values as
// it publishes them: one table each, from the texts administrators write and the values
// the API reports.
#include <gtest/gtest.h>

#include <vector>

#include "mgtmib.h"

namespace {

// Pins how text and argument lists become components. A component that fails keeps the ones before
// it: "1.3a.6" gives code 1 and leaves {1}. 2147483647 is the largest value accepted; one more
// gives code 4. Empty components are skipped, so "1..3" yields {1, 3} and "" yields nothing with
// code 0.
TEST(MgtmibOid, RootTexts) {
    struct Case {
        const char* text;
        int rc;
        std::vector<oid> expected;
    } cases[] = {
        {"1.3.6.1.4.1.58317.2.3.207.1.2", 0, {1, 3, 6, 1, 4, 1, 58317, 2, 3, 207, 1, 2}},
        {".1.3.6", 0, {1, 3, 6}},
        {"1.3.6.", 0, {1, 3, 6}},
        {"1..3", 0, {1, 3}},
        {"", 0, {}},
        {"1.2147483647", 0, {1, 2147483647}},
        {"1.2147483648", 4, {1}},
        {"1.99999999999999999999", 4, {1}},
        {"1.3a.6", 1, {1}},
        {"1.x", 1, {1}},
        {"1.+", 1, {1}},
    };
    for (const Case& c : cases) {
        OidBuilder b;
        EXPECT_EQ(oid_builder_addtail_from_str(&b, c.text), c.rc) << c.text;
        EXPECT_EQ(b.buf, c.expected) << c.text;
    }
    // A null builder or null text gives 2, and the builder stays empty for the calls below.
    EXPECT_EQ(oid_builder_addtail_from_str(nullptr, "1"), 2);
    OidBuilder b;
    EXPECT_EQ(oid_builder_addtail_from_str(&b, nullptr), 2);
    EXPECT_EQ(oid_builder_addtail_ex(&b, 7, 8, -1), 0);
    // -1 ends the argument list. The -5 stops it with code 4 after 9 was added, so 10 is not
    // appended.
    EXPECT_EQ(oid_builder_addtail_ex(&b, 9, -5, 10, -1), 4);
    EXPECT_EQ(b.buf, (std::vector<oid>{7, 8, 9}));

    oid_t* id = create_oid_t_from_str("1.3.6.1");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->len, 4u);
    EXPECT_EQ(id->oid_[3], 1u);
    EXPECT_EQ(free_oid_t(id), 0);
    EXPECT_EQ(create_oid_t_from_str("1.3.x"), nullptr);
}

// Several inputs share one published value: 5, 9, 0x100 and 0xFFFFFFFF all become 10.
TEST(MgtmibStatus, PublishedValues) {
    const std::pair<uint32_t, int> cases[] = {
        {0, 1},     {1, 2},       {2, 3},       {3, 4},           {4, 5},   {0x101, 6},
        {0x102, 7}, {0x10001, 8}, {0x10002, 9}, {9, 10},          {10, 11}, {0x10000, 12},
        {15, 14},   {0x100, 10},  {5, 10},      {0xFFFFFFFF, 10},
    };
    for (const auto& [status, mib] : cases)
        EXPECT_EQ(get_mib_cluster_status(status), mib) << status;
}

}  // namespace

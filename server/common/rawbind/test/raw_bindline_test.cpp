// The raw binding tool's query lines: only the raw device's own line counts, and its numbers
// only when both are whole.
#include <gtest/gtest.h>

#include "raw_bindline.h"

TEST(RawBindLine, OnlyTheRawDevicesOwnLine) {
    const struct {
        const char* line;
        bool considered;
        bool numbers;
        int major, minor;
    } cases[] = {
        {"/dev/raw/raw1:\tbound to major 8, minor 17", true, true, 8, 17},
        {"/dev/raw/raw1:\tbound to major 0, minor 0\n", true, true, 0, 0},
        {"/dev/raw/raw10:\tbound to major 8, minor 17", false, false, 0, 0},
        {"/dev/raw/raw1:\tbound to major 8 minor 17", true, false, 0, 0},
        {"/dev/raw/raw1:\tbound to major x8, minor 17", true, false, 0, 0},
        {"/dev/raw/raw1:\tbound to major 8, minor 17 ", true, false, 0, 0},
        {"/dev/raw/raw1: major 99999999999, minor 1", true, false, 0, 0},
        {"x/dev/raw/raw1:", false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const RawBindLine b = raw_parse_bindline(c.line, "/dev/raw/raw1");
        EXPECT_EQ(b.considered, c.considered);
        EXPECT_EQ(b.numbers, c.numbers);
        if (c.numbers) {
            EXPECT_EQ(b.major, c.major);
            EXPECT_EQ(b.minor, c.minor);
        }
    }
}

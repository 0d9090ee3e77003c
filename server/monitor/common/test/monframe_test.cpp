// What a monitor run leaves in its record and which time-out ratio it applies: the bytes
// are what the resource monitor and the status commands read back.
#include <gtest/gtest.h>

#include <string>

#include "monframe.h"

namespace {

TEST(MonitorFrame, DescriptionBytes) {
    const std::string long_text(200, 'x');
    struct Case {
        std::string text;
        int width;
        std::string bytes;
    } cases[] = {
        // As written by a monitor that stores the text and its end only.
        {"Command Succeeded.", monframe::kTextSize, std::string("Command Succeeded.\0", 19)},
        {"", monframe::kTextSize, std::string(1, '\0')},
        // A fixed-width record: NUL-filled, and a long text cut so that an end remains.
        {"Success.", 128, "Success." + std::string(120, '\0')},
        {"", 128, std::string(128, '\0')},
        {long_text, 128, std::string(127, 'x') + '\0'},
        {std::string(127, 'y'), 128, std::string(127, 'y') + '\0'},
    };
    static_assert(monframe::kRecordWidth == 128);
    for (const auto& c : cases) {
        EXPECT_EQ(monframe::description_bytes(c.text.c_str(), c.width), c.bytes)
            << c.text.size() << " chars, width " << c.width;
    }
}

TEST(MonitorFrame, RatioFallsBackToOne) {
    struct Case {
        bool read;
        int ratio;
        int applied;
    } cases[] = {{true, 3, 3}, {true, 1, 1}, {true, 0, 1}, {true, -2, 1}, {false, 5, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(monframe::effective_ratio(c.read, c.ratio), c.applied)
            << c.read << " " << c.ratio;
}

}  // namespace

// The parts of the activation that need no mirror: the read-only mount options of a forced
// activation and the refusal of options that name no operation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mdadmn.h"

namespace {

TEST(ForceReadOnly, OptionsComparedAsWholeWords) {
    struct Case {
        const char* given;
        const char* mounted;
    } cases[] = {
        {"rw,noatime", "ro,noatime"},
        // "ro" inside another word is no read-only mount.
        {"rw,errors=remount-ro", "ro,errors=remount-ro"},
        {"errors=remount-ro", "errors=remount-ro,ro"},
        {"ro", "ro"},
        {"noatime,ro", "noatime,ro"},
        {"", ",ro"},
        {"noatime", "noatime,ro"},
        {"rw,noatime,rw", "ro,noatime,ro"},
        {"rwx", "rwx,ro"},
    };
    for (const Case& c : cases) {
        char options[1024] = {};
        std::strcpy(options, c.given);
        EXPECT_TRUE(mdadmn_force_ro_options(options, sizeof options)) << c.given;
        EXPECT_STREQ(options, c.mounted) << c.given;
    }
}

TEST(ForceReadOnly, NothingChangedWhenTheResultWouldNotFit) {
    char options[8] = "noatime";
    EXPECT_FALSE(mdadmn_force_ro_options(options, sizeof options));
    EXPECT_STREQ(options, "noatime");
    char fits[11] = "noatime";
    EXPECT_TRUE(mdadmn_force_ro_options(fits, sizeof fits));
    EXPECT_STREQ(fits, "noatime,ro");
}

TEST(ActiveMirror, OptionsWithoutAnOperationAreRefused) {
    for (const int option : {0, 7, -1, 100}) {
        PG_NMPINFO info{};
        int code = 0;
        EXPECT_FALSE(JupActiveMirror(0, &info, option, &code)) << option;
        EXPECT_EQ(code, 0x270020) << option;
    }
    EXPECT_TRUE(JupChkConn());
}

}  // namespace

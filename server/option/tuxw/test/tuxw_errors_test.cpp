// The Tuxedo monitor's alert texts and the names it links below /usr/lib.
#include <gtest/gtest.h>

#include <string>

#include "moxcommon.h"
#include "tuxw.h"

TUXEDO_MON_CFG gconfig;

extern "C" {
int ReadConfig(void) {
    return 0;
}
int SetEnv(void) {
    return 0;
}
DLLFUNC DllFunc[] = {{nullptr, ""}};
}

namespace {

TEST(Tuxedo, ErrorTextsAndLinkNames) {
    char buf[64];
    const struct {
        int err;
        const char* text;
    } texts[] = {{1, "TPEABORT - transaction cannot commit"},
                 {6, "TPENOENT - no entry found"},
                 {13, "TPETIME - timeout occured"},
                 {25, "TPEMIB - Management Information Base access error"},
                 {0, "Message not found for error code (0)"},
                 {26, "Message not found for error code (26)"},
                 {30, "Message not found for error code (30)"},
                 {-1, "Message not found for error code (-1)"}};
    for (const auto& t : texts) EXPECT_STREQ(tp_error_text(t.err, buf, sizeof buf), t.text);
    const struct {
        const char* name;
        bool plain;
    } names[] = {{"libfml.so", true}, {"registry.so", true}, {"", false},    {".", false},
                 {"..", false},       {"../x", false},       {"a/b", false}, {"/etc/x", false}};
    for (const auto& n : names) EXPECT_EQ(plain_file_name(n.name), n.plain) << n.name;
}

}  // namespace

// The list of normal exit codes of a custom script monitor: which lists the check refuses
// and which exit codes a list accepts.
#include <gtest/gtest.h>

#include <string>

#include "genw.h"

namespace {

TEST(GenwNormalValues, CheckRefusesMalformedLists) {
    for (const char* bad : {"1,,2", ",1", "1,", "-0", "1-", "1---2", "1--0", "a", "1;2"})
        EXPECT_EQ(genw_cknum(bad), GENW_ERR_PARAM) << bad;
    for (const char* good : {"", "0", "1--5", " 0 , 2 - 5 ", "-1,3", "010", "08"})
        EXPECT_EQ(genw_cknum(good), 0) << good;
}

TEST(GenwNormalValues, JudgementOfExitCodes) {
    struct Case {
        const char* list;
        int code;
        int status;
    } cases[] = {
        {"0", 0, 0},
        {"0", 3, GENW_ERR_EXITCODE},
        {"0,2-5", 0, 0},
        {"0,2-5", 2, 0},
        {"0,2-5", 5, 0},
        {"0,2-5", 1, GENW_ERR_EXITCODE},
        {"0,2-5", 6, GENW_ERR_EXITCODE},
        {"5-1", 1, 0},
        {"5-1", 3, GENW_ERR_EXITCODE},
        {"5-1", 5, GENW_ERR_EXITCODE},
        {"1--5", 1, GENW_ERR_EXITCODE},
        {"010", 8, 0},
        {"010", 10, GENW_ERR_EXITCODE},
        {"08", 8, GENW_ERR_NUMBER},
        {" 1 , 3 ", 3, 0},
        {"", 0, GENW_ERR_EXITCODE},
    };
    for (const Case& c : cases) {
        g_exitcode = -1;
        EXPECT_EQ(genw_judge(c.code, c.list), c.status) << c.list << " " << c.code;
        if (c.status == GENW_ERR_EXITCODE) {
            EXPECT_EQ(g_exitcode, c.code) << c.list;
        }
    }
}

}  // namespace

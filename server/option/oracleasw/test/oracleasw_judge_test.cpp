// The application server monitor's component lists and its judgement of the control
// command's output, by tables of cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "moxcommon.h"
#include "oracleasw.h"

OPMN_MON_CFG gconfig;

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

TEST(ComponentList, NormalFormAndRefusals) {
    const struct {
        const char* list;
        int ret;
        const char* normal;
        int count;
    } cases[] = {
        {" a , b ,", 0, "a,b,", 2},
        {"OC4J", 0, "OC4J,", 1},
        {"HTTP_Server,  OC4J , dcm-daemon", 0, "HTTP_Server,OC4J,dcm-daemon,", 3},
        {"a,,b", 99, nullptr, 0},
        {",a", 99, nullptr, 0},
        {"a,   ,b", 99, nullptr, 0},
    };
    for (const auto& c : cases) {
        std::memset(&gconfig, 0, sizeof gconfig);
        std::snprintf(gconfig.componentlist, sizeof gconfig.componentlist, "%s", c.list);
        EXPECT_EQ(GetParamComponentnum(), c.ret) << c.list;
        if (c.normal == nullptr) continue;
        EXPECT_STREQ(gconfig.componentlist, c.normal) << c.list;
        EXPECT_EQ(gconfig.componentnum, c.count) << c.list;
    }
}

TEST(ComponentList, CommandLengthLimits) {
    std::memset(&gconfig, 0, sizeof gconfig);
    std::snprintf(gconfig.strinstpath, sizeof gconfig.strinstpath, "/u01/as");
    std::snprintf(gconfig.strinstance, sizeof gconfig.strinstance, "inst1");
    char line[1024];
    ASSERT_EQ(make_command_line(line, sizeof line, 1), 0);
    EXPECT_STREQ(line,
                 "\"/u01/as/opmn/bin/\"opmnctl @instance:inst1 status -noheaders -fmt "
                 "%cmp%prt%pid%utm%por%sta  2>&1");
    EXPECT_EQ(status_argv().front(), "/u01/as/opmn/bin/opmnctl");
    EXPECT_EQ(status_argv()[1], "@instance:inst1");
    // The command text is the two values and 84 characters, and keeps 5 spare.
    std::memset(gconfig.strinstpath, 'p', 1024 - 84 - 5 - 5 - 1);
    EXPECT_EQ(make_command_line(line, sizeof line, 1), 0);
    gconfig.strinstpath[1024 - 84 - 5 - 5 - 1] = 'p';
    EXPECT_EQ(make_command_line(line, sizeof line, 1), 99);
    EXPECT_EQ(make_command_line(line, 32, 0), 99);
}

TEST(StatusOutput, Judgement) {
    const std::string alive =
        "HTTP_Server | HTTP_Server | 1201 | 00:10:01 | http1:7777 | Alive\n"
        "OC4J        | home        | 1202 | 00:10:00 | ajp:12501  |  Alive  \r\n"
        "dcm-daemon  | dcm-daemon  | 1203 | 00:09:59 | N/A        | Alive\n";
    const struct {
        const char* name;
        int exitcode;
        std::string output;
        const char* list;
        int ret;
        const char* descript;
    } cases[] = {
        {"all alive", 0, alive, "", 0, ""},
        {"one down", 0, alive + "OC4J | oc4j2 | 0 | 0 | N/A | Down\n", "", 9,
         "Detected error in ORACLEAS. "},
        {"no bar", 0, "garbage\n", "", 9, "Detected error in ORACLEAS. "},
        {"no processes", 0, "No processes running...\n", "", 9, "Detected error in ORACLEAS. "},
        {"unreachable", 1, "Unable to connect to opmn.\nOpmn may not be up.\n", "", 5,
         "Failed to connect to ORACLEAS server. [ret=-1] "},
        {"failed otherwise", 2, "usage\n", "", 9, "Detected error in ORACLEAS. "},
        {"listed alive", 0, alive, "OC4J,HTTP_Server,", 0, ""},
        {"listed down", 0, alive + "OC4J | oc4j2 | 0 | 0 | N/A | Down\n", "OC4J,", 99, ""},
        {"listed missing", 0, alive, "OC4J,Discoverer,", 99, ""},
        {"short line", 0, alive + "OC4J | home | 12\n", "OC4J,", 99, ""},
        {"empty field", 0, "OC4J || 1 | 2 | 3 | Alive\n", "OC4J,", 99, ""},
    };
    for (const auto& c : cases) {
        std::memset(&gconfig, 0, sizeof gconfig);
        std::memset(gshmbuf, 0, sizeof gshmbuf);
        std::snprintf(gconfig.componentlist, sizeof gconfig.componentlist, "%s", c.list);
        gconfig.componentnum = c.list[0] != '\0' ? 1 : 0;
        EXPECT_EQ(CheckOracleasErr(c.exitcode, c.output), c.ret) << c.name;
        EXPECT_STREQ(gshmbuf, c.descript) << c.name;
    }
}

}  // namespace

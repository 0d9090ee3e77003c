// What the operator reads: the result lines of a result code, the lines that explain a
// comparison result, and the operator lines, exactly as printed on standard output.
#include <gtest/gtest.h>

#include <string>

#include "cfctrl.h"

// The definition that putmsg links against here. The result test sets it for each case, since
// putmsg reads it at the time of the call.
int modeflag = 0;  // main's: 5 during a check-only run

namespace {

// Runs f with standard output redirected and returns what it wrote. GoogleTest allows one such
// capture at a time, so f must not start its own.
template <typename F>
std::string printed(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Written out again because the command's constant of this name is local to its source file; here
// the newline is part of the text.
const std::string kMemory = "  Check if memory or OS resources are sufficient.\n";

struct ResultCase {
    const char* name;
    int code;
    int mode;
    std::string out;
};

TEST(ResultLines, EveryKindOfCode) {
    // Codes 8 and 19 lie in gaps between the rows, 200 above them and -1 below; all four must end
    // in the same internal error text with their own number.
    const ResultCase cases[] = {
        {"success", 0, 0, "\n  Command succeeded.(code:0)\n\n"},
        {"check success", 0, CFCTRL_MODE_COMPCHECK,
         "\n  The check is completed successfully.(cfmgr:0).\n  Command succeeded.(code:0)\n\n"},
        {"one line", 3, 0, "\n  Invalid option.(code:3)\n\n"},
        {"partial delivery", 41, 0,
         "\n  File delivery failed on some servers.(code:41)\n"
         "  Check if the other server is active and run the command again.\n\n"},
        {"five lines", 72, 0,
         "\n  Failed to mount the floppy disk.(code:72)\n  Check if it is inserted.\n"
         "  When using the Vantry on Linux, check if the disk is saved for Windows.\n"
         "  Also, check if mount point exists.\n"
         "  When supermount service is running, stop the service or use -m option.\n\n"},
        {"quoted word", 51, 0,
         "\n  The directory \"work\" is not found.(code:51)\n  Reinstall the RPM.\n\n"},
        {"comparison printed its own", 82, 0, "\n"},
        {"gap", 8, 0, "\n  Internal error.(code:8)\n" + kMemory + "\n"},
        {"gap 19", 19, 0, "\n  Internal error.(code:19)\n" + kMemory + "\n"},
        {"above the table", 200, 0, "\n  Internal error.(code:200)\n" + kMemory + "\n"},
        {"negative", -1, 0, "\n  Internal error.(code:-1)\n" + kMemory + "\n"},
    };
    for (const auto& c : cases) {
        modeflag = c.mode;
        EXPECT_EQ(printed([&] { putmsg(c.code); }), c.out) << c.name;
    }
    // Back to 0, because the variable is shared by the whole program and would carry over into
    // later tests.
    modeflag = 0;
}

// Clears the whole object first; snprintf then cuts each name to its field and terminates it.
CFMGR_OBJECT object(int type, const char* grp, const char* rsc) {
    CFMGR_OBJECT o{};
    o.type = type;
    std::snprintf(o.grpname, sizeof o.grpname, "%s", grp);
    std::snprintf(o.rscname, sizeof o.rscname, "%s", rsc);
    return o;
}

struct CompareCase {
    const char* name;
    int code;
    std::string out;
};

TEST(ComparisonLines, CodesAndResultWords) {
    const std::string stopped = "\n  The upload was stopped.(cfmgr:";
    const std::string completed = "\n  The upload is completed successfully.(cfmgr:";
    // The words with several bits check the priority: 0x10000011 must give only the construction
    // text and 0x10000003 only the stop text, while 0x100000c0 must give two restart lines.
    const CompareCase cases[] = {
        {"success", 0, completed + "0)\n"},
        {"unreachable servers", 42,
         stopped + "0x2a)\n  There is one or more servers that cannot be connected to.\n"
                   "  To apply cluster configuration information forcibly,\n"
                   "  run the command again with \"--force\" option.\n"},
        {"unknown code", 7, "\n  Internal error.(cfmgr:0x7)\n" + kMemory},
        {"first construction wins", 0x10000011,
         completed + "0x10000011)\n  To start the cluster, refer to \"How to create a cluster\"\n"
                     "  in the Installation and Configration Guide.\n"},
        {"stop the cluster before suspend", 0x10000003,
         stopped + "0x10000003)\n  To upload the cluster configuration data, stop the cluster.\n"},
        {"objects, up to the end mark", 0x10000004,
         stopped + "0x10000004)\n  To upload the cluster configuration data,\n"
                   "  stop the groups to which you made changes.\n  group : g1\n"
                   "  stop the resources to which you made changes.\n"
                   "  resource : r1 (group : g1)\n"
                   "  stop the resources to which you made changes.\n  monitor : m1\n\n"},
        {"two restarts, no reboot", 0x100000c0,
         completed + "0x100000c0)\n  To apply the changes you made, restart the Alert Sync.\n"
                     "  To apply the changes you made, restart the ZezErirido.\n"},
        {"other word", 0x10000200, "\n  Internal error.(cfmgr:0x10000200)\n" + kMemory},
    };
    // The end mark is the fourth entry and "g9" stands behind it, yet the call passes 5. The
    // expected text lacks "g9", which shows that the mark ends the list before the count does.
    const CFMGR_OBJECT objs[] = {
        object(CFMGR_OBJ_GROUP, "g1", ""),   object(CFMGR_OBJ_RESOURCE, "g1", "r1"),
        object(CFMGR_OBJ_MONITOR, "", "m1"), object(CFMGR_OBJ_FREE, "", ""),
        object(CFMGR_OBJ_GROUP, "g9", ""),
    };
    // The same objects go to each case; only the branch for resources and groups to be stopped
    // reads them.
    for (const auto& c : cases)
        EXPECT_EQ(printed([&] { putcmpmsg(c.code, objs, 5); }), c.out) << c.name;
    EXPECT_EQ(printed([] { putactivemsg(CFMGR_RESULT_ACTIVE_FAILED, "a3"); }),
              "\n  The upload was stopped.(cfmgr:0x10001000)\n  Failed to activate a3 resource.\n"
              "  Please check the setting of a3 resource.\n");
}

// puterr keeps its first-call flag for the whole process, so the leading empty line appears only
// if nothing earlier in the program has called it. Both calls share one capture to show that the
// second adds none.
TEST(OperatorLines, OneEmptyLineBeforeTheFirst) {
    EXPECT_EQ(printed([] {
                  puterr("connect to server %s success.", "s1");
                  puterr("connect to server %s failed.(status:%d)(please retry later)", "s2", 7);
              }),
              "\n  connect to server s1 success.\n"
              "  connect to server s2 failed.(status:7)(please retry later)\n");
}

}  // namespace

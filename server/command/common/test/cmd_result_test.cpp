// Result texts and exit codes as an administrator sees them: the lines on standard output
// and the value the command exits with. Each case runs in a child process, because the
// layer's switches are process-wide and cannot be undone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cmdcommon.h"
#include "testproc.h"

namespace {

// Each case runs in a child: what it printed and the value it returned.
using Outcome = testproc::ChildResult;
using testproc::in_child;

// Spelled out here and not taken from the table, so a changed text there shows up as failing
// cases.
const std::string kInternal = "Internal error. Check if memory or OS resources are sufficient.\n";

// printed is the complete standard output of the case, and exit is the value after the fold.
struct EndCase {
    const char* name;
    int code;
    std::string printed;
    int exit;
};

TEST(CommandEnd, PrintsTheTextAndExitsWithTheFoldedCode) {
    // Own codes stand beside library codes that map to them: 52 and 0x8000015 must print the same
    // three lines and both give 48. Codes 12, 83, 115 and 254 must stay silent and still keep
    // their value. With no indent set, continuation lines are expected at the left edge and
    // without their tab.
    const EndCase cases[] = {
        {"success", 0, "Command succeeded.\n", 0},
        {"killed counts as success", 1, "Some process was killed.\n", 1},
        {"help", 240, "", 0},
        {"own lines printed", 12, "", 12},
        {"bad name", 254, "", 254},
        {"no text", 83, "", 83},
        {"no text either", 115, "", 115},
        {"range folds to option", 17, "Specify a number in a valid range.\n", 16},
        {"group codes fold", 52,
         "Could not start the group.\nTry it again after the other server is started,\n"
         "or after the Server Sync Wait Time is timed out.\n",
         48},
        {"control daemon bootwait", 0x8000015,
         "Could not start the group.\nTry it again after the other server is started,\n"
         "or after the Server Sync Wait Time is timed out.\n",
         48},
        {"config library success", 0x3000000, "Command succeeded.\n", 0},
        {"transaction success", 0x4000000, "Command succeeded.\n", 0},
        {"config invalid path", 0x3000006,
         "Invalid configuration file.\nCreate valid cluster configuration data by using the "
         "configuration tool.\n",
         5},
        {"gap in the table", 29, kInternal, 255},
        {"own internal 35", 35, kInternal, 35},
        {"own internal 48", 48, kInternal, 48},
        {"own internal 51", 51, kInternal, 51},
        {"unnamed client code", 0x1000001, kInternal, 255},
        {"other config code", 0x3000001, kInternal, 255},
        {"negative", -1, kInternal, 255},
        {"some servers", 0x4000007, "Invalid server status.\n", 32},
        {"refused stop", 0x8000062, "Some invalid status. Check the status of cluster.\n", 103},
        {"migrate 305", 305, "The specified group is not vm group.\n", 48},
        {"migrate 307", 307, "Migration resource is not started.\n", 51},
        {"dest folds to 35", 59,
         "Invalid server.\nSpecify a server that can run and stop the group,\n"
         "or a server that can be a target when you move the group.\n",
         35},
        {"timeout 98", 0x100000d,
         "Internal communication timeout has occurred in the cluster server.\n"
         "If it occurs frequently, set the longer timeout.\n",
         8},
        {"event service", 114, "Event service is not started.\n", 114},
    };
    for (const EndCase& c : cases) {
        Outcome o = in_child([&] { return cmdend(__FILE__, __LINE__, "test", c.code); });
        EXPECT_EQ(o.out, c.printed) << c.name;
        EXPECT_EQ(o.value, c.exit) << c.name;
    }
}

// No switch is set in this process, so the cases run here without a child each.
TEST(CommandEnd, EveryCodeOfTheTablesPrintsAndExitsBelow256) {
    // The range takes in each code of the result table, the highest being 307, along with the gaps
    // and two negative values. Library codes start far above it and are covered by the listed
    // cases.
    for (int code = -2; code < 0x400; ++code) {
        char name[128];
        makeerrstr(code, name);
        // Capturing starts right before cmdend and ends right after it, so the output belongs to
        // one code only.
        testing::internal::CaptureStdout();
        const int value = cmdend(__FILE__, __LINE__, "test", code);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_GE(value, 0) << code;
        EXPECT_LT(value, 256) << code;
        // Codes 114 to 117 have no name in the table, so makeerrstr answers ERR_INTERNAL although
        // they print their own text, or nothing for 115. Without this exception the check below
        // would fail for them.
        const bool own_text =
            code == 35 || code == 48 || code == 51 || (code >= 114 && code <= 117);
        // What remains is 255 itself, the gaps and the negative values, and these must print the
        // internal error.
        if (std::string(name) == "ERR_INTERNAL" && !own_text) {
            EXPECT_EQ(out, kInternal) << code;
        }
    }
}

// Each block starts a new child, so a switch set in one does not reach the next. Some blocks call
// printerr, which returns the edited code, and others cmdend, which folds it; that is why
// 0x1000009 is expected as 97 in one place and 10 in another.
TEST(CommandEnd, SwitchesAndIndent) {
    // Success suppressed, everything else still printed.
    Outcome o = in_child([] {
        notprint_suc();
        return cmdend(__FILE__, __LINE__, "t", 0);
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.value, 0);
    o = in_child([] {
        notprint_suc();
        return printerr(3);
    });
    EXPECT_EQ(o.out, "Performed stop processing to the stopped cluster daemon.\n");

    // All printing suppressed: no text and no editing.
    o = in_child([] {
        notprint_all();
        return cmdend(__FILE__, __LINE__, "t", 2);
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.value, 2);

    // Continuation lines line up under "Start server1 : ": 5 + 7 + 4 blanks.
    o = in_child([] {
        // The progress text has no newline, so the first line of the message joins it and the
        // second is moved 16 blanks to stand below that first line.
        std::printf("Start server1 : ");
        EXPECT_EQ(setspclen("Start", "server1"), 16);
        return printerr(0x1000009);
    });
    EXPECT_EQ(o.out, "Start server1 : Could not connect to the server.\n" + std::string(16, ' ') +
                         "Check if the cluster daemon is active.\n");
    EXPECT_EQ(o.value, 97);
    // The same code in a new child, where the indent is 0 again: the continuation line starts at
    // the left edge.
    o = in_child([] { return cmdend(__FILE__, __LINE__, "t", 0x1000009); });
    EXPECT_EQ(o.out, "Could not connect to the server.\nCheck if the cluster daemon is active.\n");
    EXPECT_EQ(o.value, 10);

    // The edited code without folding; the process exit keeps the low 8 bits.
    o = in_child([] { return cmdend_noeditret(__FILE__, __LINE__, "t", 57); });
    EXPECT_EQ(o.value, 57);
    // The library code is still mapped, to 305, but not folded into 48.
    o = in_child([] { return cmdend_noeditret(__FILE__, __LINE__, "t", 0x8000047); });
    EXPECT_EQ(o.value, 305);
    // The 57 from above again, this time folded into 51.
    o = in_child([] { return cmdend(__FILE__, __LINE__, "t", 57); });
    EXPECT_EQ(o.value, 51);
}

TEST(Names, LibraryCodesAndStatuses) {
    struct Case {
        // The namers share this signature, code in and name written to a buffer, so one loop can
        // drive them all.
        void (*fn)(int, char*);
        int code;
        const char* name;
    };
    const Case cases[] = {
        {makeerrstr, 97, "ERR_CONNECT"},
        {makeerrstr, 114, "ERR_INTERNAL"},
        {makeerrstr, 29, "ERR_INTERNAL"},
        {makeerrstr_xml, 6, "MOX_XMLERR_INVALID_PATH"},
        {makeerrstr_xml, 11, "??"},
        {makeerrstr_trncl, 7, "TRNCL_RET_FAIL_SERVER"},
        {makeerrstr_trnclstat, 20, "TRANS_RES_STAT_FAIL_SHMGET"},
        {makeerrstr_trnclsvstat, 1, "Success"},
        {makeerrstr_trnclsvstat, 13, "Not Exist Command"},
        {makeerrstr_trnclsvstat, 2, "Failed"},
        {makeerrstr_apicl, 0x1000014, "AC_ERROR_EVTWATCH"},
        {makeerrstr_apicl, 0x1000015, "??"},
        {makeerrstr_apicl, 0x1000016, "AC_ERROR_PROC"},
        {makeerrstr_apicl, 0x100001e, "AC_ERROR_PTHCANCEL"},
        {makeerrstr_apicl, 0x2000011, "AS_ERROR_DOWN"},
        {makeerrstr_apicl, 0x8000067, "RC_ERROR_DISKPOW_WAITING"},
        {makeerrstr_shmcm, 7, "SHMCM_ERR_SHMGET"},
        {makeerrstr_shmcm, 0, "??"},
        {makeerrstr_shmnm, 13, "SHMNM_ERR_LOADCONF"},
        {makeerrstr_shmrm, 2, "SHMRM_ERR_NOTINIT"},
        {makeerrstr_shmrm, 1, "??"},
        {makeerrstr_shmevt, 12, "??"},
        {makeerrstr_shmevt, 14, "SHMEVT_ERR_LOADINFO"},
        {makeerrstr_shmevt, 23, "SHMEVT_ERR_NOTCORRESPONDING"},
        {makeerrstr_sem, 10, "SEM_ERR_TIMEOUT"},
    };
    for (const Case& c : cases) {
        // Preset to a text that no case expects, so a namer that writes nothing fails the
        // comparison.
        char buf[128] = "x";
        c.fn(c.code, buf);
        EXPECT_STREQ(buf, c.name) << c.code;
    }
    // This one returns the string instead of filling a buffer, so it does not fit the table above.
    EXPECT_STREQ(makestr_svstat(0x10002), "MOX_STATUS_OFFLINE_PENDING");
    EXPECT_STREQ(makestr_svstat(5), "??");
}

}  // namespace

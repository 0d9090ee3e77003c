// The command frame in a sandbox install tree: name check, staged configuration load and
// unload, module settings, and the end routine's one result text and exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cmdframe.h"
#include "testfile.h"
#include "testproc.h"
#include "testtree.h"

namespace {

// Exercises the frame against policies that the suite writes once into the tree under kInst. Cases
// that print, load configuration or change directory run in a child, so such process-wide effects
// do not reach the next case. Module tgrp has no editret entry and tfold sets it to 1, which is
// the difference the end routine's cases rely on. The option helpers work on their arguments alone
// and are called directly.
const std::string kInst = "/opt/vek/kestravion";

// Each case runs in a child: what it printed and the value it returned.
using Outcome = testproc::ChildResult;
using testproc::in_child;

class Frame : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies(kInst);
        std::filesystem::create_directories(kInst + "/bin");
        testfile::write_file(kInst + "/etc/mox.conf", "<?xml version=\"1.0\"?>\n<root/>\n");
        // Without an editret entry cmdframe_getinfo sets the field to 0, which selects
        // cmdend_noeditret.
        testfile::write_file(kInst + "/etc/policy/tgrp.pol",
                             "<root><tgrp><log><level>4</level><size>100000</size></log>"
                             "</tgrp></root>\n");
        testfile::write_file(kInst + "/etc/policy/tfold.pol",
                             "<root><tfold><log><level>4</level><size>100000</size></log>"
                             "<editret>1</editret></tfold></root>\n");
    }
};

TEST_F(Frame, NameCheckIgnoresCaseOfTheLastComponentOnly) {
    EXPECT_EQ(in_child([] { return cmdframe_namecheck("/x/bin/MOXGRP", "moxgrp", nullptr); }).value,
              0);
    // Only a directory is called moxgrp here; the last component is "grp", so the name is refused.
    Outcome o = in_child([] { return cmdframe_namecheck("/x/moxgrp/grp", "moxgrp", nullptr); });
    EXPECT_EQ(o.out, "command name is invalid.\n");
    EXPECT_EQ(o.value, 254);
    o = in_child(
        [] { return cmdframe_namecheck("relpath", "moxrelpath", "invalid command name.\n"); });
    EXPECT_EQ(o.out, "invalid command name.\n");
}

TEST_F(Frame, StagesLoadForwardAndUnloadInReverse) {
    Outcome o = in_child([] {
        // No policy is written for this module, so its own stage fails after the library and "all"
        // have loaded, leaving xmlstep at 2.
        CmdFrame f("nosuch");
        int rc = cmdframe_xmlinit(f);
        // The offset of 1000 keeps a wrong first half apart from the 0 that a complete unload
        // returns.
        if (rc != 0x3000004 || f.xmlstep != 2) return 1000 + f.xmlstep;
        cmdframe_xmlend(f);
        return f.xmlstep;
    });
    EXPECT_EQ(o.value, 0);
    o = in_child([] {
        CmdFrame f("tgrp");
        // Each step has its own return value, so a failing run shows where it stopped: 1 load, 2
        // settings, 3 working directory.
        if (cmdframe_xmlinit(f) != 0 || f.xmlstep != 4) return 1;
        if (cmdframe_getinfo(f, true) != 0) return 2;
        cmdframe_setcore(f);
        char cwd[256];
        if (getcwd(cwd, sizeof cwd) == nullptr || kInst + "/bin" != cwd) return 3;
        return f.editret;  // switch absent: plain end
    });
    EXPECT_EQ(o.value, 0);
}

TEST_F(Frame, EndFoldsByTheSwitchAndPrintsOneText) {
    struct Case {
        const char* module;
        int ret;
        int exit;
    };
    // Each result is ended under both modules, so a pair differs by the switch alone: 60 stays 60
    // for tgrp and becomes 48 for tfold, while 0x1000009 gives 97 or 10.
    const Case cases[] = {
        {"tgrp", 60, 60},         {"tfold", 60, 48},  {"tgrp", 0x1000009, 97},
        {"tfold", 0x1000009, 10}, {"tgrp", 304, 304}, {"tfold", 304, 48},
    };
    const std::string moved =
        "The group has been started on the other server.\n"
        "To move the group, use \"-h <hostname>\" option.\n";
    const std::string noconn =
        "Could not connect to the server.\nCheck if the cluster daemon is active.\n";
    for (const Case& c : cases) {
        Outcome o = in_child([&] {
            CmdFrame f(c.module);
            if (cmdframe_xmlinit(f) != 0 || cmdframe_getinfo(f, true) != 0) return -1;
            return cmdframe_end(f, CMDFRAME_AT, "grpend", c.ret);
        });
        // The child hands back the whole int, so 304 and 48 can still be told apart here.
        EXPECT_EQ(o.value, c.exit) << c.module << " " << c.ret;
        // The process keeps the low eight bits: 304 leaves as 48 under either choice.
        EXPECT_EQ(o.value & 0xff, c.ret == 304 ? 48 : c.exit & 0xff);
        // The text depends on the result and not on the module: folding changes the status only.
        EXPECT_EQ(o.out, c.ret == 60    ? moved
                         : c.ret == 304 ? "The specified group cannot be migrated.\n"
                                        : noconn);
    }
}

TEST_F(Frame, OptionContract) {
    EXPECT_EQ(cmdframe_ckargc(1, 2, 10), 16);
    EXPECT_EQ(cmdframe_ckargc(11, 2, 10), 16);
    EXPECT_EQ(cmdframe_ckargc(2, 2, 10), 0);
    std::string a0 = "moxgrp", a1 = "-h", a2 = "-x", a3 = std::string(32, 'g'), a4 = "g1";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data()};
    const char* v = nullptr;
    // The index is that of the option; the value looked at is the next element, here "-x".
    int i = 1;
    EXPECT_EQ(cmdframe_value(5, argv, &i, 255, &v), 16);  // value begins with "-"
    i = 2;
    EXPECT_EQ(cmdframe_value(5, argv, &i, 31, &v), 16);  // 32 characters for a 31 field
    i = 3;
    // The value "g1" at index 4 is taken, and the index moves onto it.
    EXPECT_EQ(cmdframe_value(5, argv, &i, 31, &v), 0);
    EXPECT_STREQ(v, "g1");
    EXPECT_EQ(i, 4);
    // Index 5 would lie outside the five arguments, so the helper has to stop at argc before it
    // reads the element.
    i = 4;
    EXPECT_EQ(cmdframe_value(5, argv, &i, 31, &v), 16);  // missing
}

}  // namespace

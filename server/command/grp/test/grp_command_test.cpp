// The group command's command line as an administrator meets it: texts and exit statuses
// of option errors, lines that pass the parser, names, users and help, in a sandbox
// install tree with no control daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testproc.h"
#include "testtree.h"

namespace {

// Starts the installed command as a process of its own and judges it by printed text and exit
// status. The suite sets up the tree and the command's three names once, and the cases share them
// through run. Rejected lines are compared with their whole output, while accepted lines are
// judged only by the absence of usage and of status 16.
const std::string kInst = "/opt/vek/kestravion";
const std::string kBin = "/tmp/grpbin";
// Has to match the output of usage character for character, with the blank line at either end and
// the name as typed in these runs.
const std::string kUsage =
    "\nUsage: Start\n"
    "         moxgrp -s [grpname] [-h <hostname>] [-f]\n"
    "                [--apito <timeout>]\n"
    "     : Stop\n"
    "         moxgrp -t [grpname] [-h <hostname>] [-f]\n"
    "                [--apito <timeout>]\n"
    "     : Move\n"
    "         moxgrp -m [grpname] [-h <hostname>] [-a <hostname>]\n"
    "                [--apito <timeout>]\n"
    "     : Migrate\n"
    "         moxgrp -l [grpname] [-h <hostname>] [-a <hostname>]\n"
    "                [--apito <timeout>]\n"
    "     : Started server\n"
    "         moxgrp -n <grpname>\n\n";
const std::string kInvalid = "Invalid option.\n";
const std::string kRange = "Specify a number in a valid range.\n";

// The user defaults to root because the command refuses anyone else before it looks at its
// options.
testproc::Output run(const std::string& name, const std::vector<std::string>& args, uid_t uid = 0) {
    return testproc::run_in(kBin, name, args, uid);
}

class Grp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // "MOXGRP" differs from the expected name only in case and must be accepted; "grp" must be
        // refused.
        testtree::command_tree(kInst, kBin, "moxgrp", {"moxgrp", "MOXGRP", "grp"});
    }
};

TEST_F(Grp, OptionErrors) {
    // The longest group name that fits; one more character makes 32 and is refused.
    const std::string g31(31, 'g');
    struct Case {
        std::vector<std::string> args;
        std::string first;
    };
    // The rows reach different checks: "-a" with a start fails after the whole line is read, "-g
    // g1" and "-f" name no operation, and "-c -f" lacks its required name. The last row has ten
    // arguments, so argc is 11 and exceeds the limit of 10.
    const Case cases[] = {
        {{"-s", "g1", "-a", "s2"}, kInvalid},
        {{"-s", g31 + "x"}, kInvalid},
        {{"-g", g31 + "x", "-s"}, kInvalid},
        {{"-s", "-h", std::string(256, 'h')}, kInvalid},
        {{"--apito", "0", "-s"}, kRange},
        {{"--apito", "86401", "-s"}, kRange},
        {{"-p", "65536", "-s"}, kRange},
        {{"-p", "x", "-s"}, "Specify a correct number.\n"},
        {{"-n"}, kInvalid},
        {{"-c", "-f"}, kInvalid},
        {{"-g", "g1"}, kInvalid},
        {{"-f"}, kInvalid},
        {{"-s", "-x"}, kInvalid},
        {{"-h"}, kInvalid},
        {{"-s", "-f", "-f", "-f", "-f", "-f", "-f", "-f", "-f", "-f"}, kInvalid},
    };
    for (const Case& c : cases) {
        auto r = run("moxgrp", c.args);
        EXPECT_EQ(r.out, c.first + kUsage) << testproc::words(c.args);
        // Number errors leave with 16 as well; only their first line differs.
        EXPECT_EQ(r.exit, 16) << testproc::words(c.args);
    }
}

TEST_F(Grp, AcceptedLinesGoOnToTheDaemon) {
    // No control daemon here: whatever the API says, the line itself was accepted.
    const std::string g31(31, 'g');
    // Includes the upper edges, a 31-character name and 86400 seconds, an operation in upper case,
    // options placed before the operation, and a line with two operations.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-s"},
                                                 {"-S", "-f"},
                                                 {"-s", g31},
                                                 {"-g", "g1", "-s"},
                                                 {"--apito", "86400", "-t", "g1"},
                                                 {"-m", "g1", "-a", "node1"},
                                                 {"-l", "-a", "node1"},
                                                 {"-n", "g1"},
                                                 {"-c", "g1"},
                                                 {"-s", "g1", "-t"},
                                                 {"-p", "29001", "-s"}}) {
        auto r = run("moxgrp", args);
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << testproc::words(args) << r.out;
        EXPECT_NE(r.exit, 16) << testproc::words(args);
    }
}

TEST_F(Grp, NameUserAndHelp) {
    auto r = run("grp", {"-s"});
    EXPECT_EQ(r.out, "command name is invalid.\n");
    EXPECT_EQ(r.exit, 254);
    r = run("MOXGRP", {"--help"});
    EXPECT_EQ(r.exit, 0);
    // Usage shows the name as it was typed, not the one it is compared with.
    EXPECT_NE(r.out.find("         MOXGRP -n <grpname>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  -n       priNt started server.\n"), std::string::npos);
    // The options before "--help" are valid, so parsing gets as far as the help request and no
    // group is started.
    r = run("moxgrp", {"-s", "g1", "-h", "node1", "--help"});
    EXPECT_EQ(r.exit, 0);
    // Position 0 means that the ending step printed nothing ahead of the help text.
    EXPECT_EQ(r.out.find(kUsage), 0u) << r.out;
    // Any user other than 0 is turned away before the configuration is loaded, even with a valid
    // line.
    r = run("moxgrp", {"-s"}, 65534);
    EXPECT_EQ(r.out, "Log in as root.\n");
    EXPECT_EQ(r.exit, 2);
}

}  // namespace

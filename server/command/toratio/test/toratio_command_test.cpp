// The timeout-ratio command's checks as an administrator meets them: texts and exit
// statuses for ratios, periods, combinations, names and users, in a sandbox install tree
// whose policy allows a ratio of 100 and 30 days.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testproc.h"
#include "testtree.h"

namespace {

const std::string kInst = "/opt/vek/kestravion";
const std::string kBin = "/tmp/toratiobin";
const std::string kUsage =
    "\nUsage: moxtoratio -r <ratio> -t <time>  : set\n"
    "       moxtoratio -i                    : initialize\n"
    "       moxtoratio -s                    : status\n\n";
const std::string kPeriod = "Set the correct extension period.\nEx) 2m, 3h, 4d\n";

testproc::Output run(const std::string& name, const std::vector<std::string>& args, uid_t uid = 0) {
    return testproc::run_in(kBin, name, args, uid);
}

class Toratio : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::command_tree(kInst, kBin, "moxtoratio", {"moxtoratio", "MOXTORATIO", "toratio"});
    }
};

TEST_F(Toratio, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string first;
    };
    const Case cases[] = {
        {{"-r", "3", "-t", "2"}, kPeriod},
        {{"-r", "3", "-t", "2hm"}, kPeriod},
        {{"-r", "3", "-t", "0m"}, kPeriod},
        {{"-r", "0", "-t", "1h"},
         "Scale factor must be specified by integer value of 1 or more.\n"},
        {{"-r", "101", "-t", "1h"},
         "Specify scale factor in a range less than the maximum scale factor.\n"},
        {{"-r", "3", "-t", "31d"},
         "Set the extension period in a range less than the maximum extension period.\n"},
        {{"-r", "3"}, "Invalid option.\n"},
        {{"-i", "-t", "1h"}, "Invalid option.\n"},
        {{"-s", "-r", "2"}, "Invalid option.\n"},
        {{"-r", "x1", "-t", "1h"}, "Specify a correct number.\n"},
        {{"-r"}, "Invalid option.\n"},
        {{"-x"}, "Invalid option.\n"},
        {{"-s", "-s", "-s", "-s", "-s", "-s", "-s"}, "Invalid option.\n"},
    };
    for (const Case& c : cases) {
        auto r = run("moxtoratio", c.args);
        EXPECT_EQ(r.out, c.first + kUsage) << c.args[0] << " " << c.args.size();
        EXPECT_EQ(r.exit, 16) << r.out;
    }
}

TEST_F(Toratio, AcceptedLinesGoOnToTheDaemon) {
    // No control daemon here: whatever the API says, the line itself was accepted.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-r", "3", "-t", "2h"},
                                                 {"-r", "3", "-t", "2H"},
                                                 {"-r", "100", "-t", "30d"},
                                                 {"-r", "2", "-t", "43200m"},
                                                 {"-r", "1"},
                                                 {"-i"},
                                                 {"-s"}}) {
        auto r = run("moxtoratio", args);
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << args[0] << r.out;
        EXPECT_NE(r.exit, 16) << args[0] << args.size();
    }
}

TEST_F(Toratio, NameUserAndHelp) {
    auto r = run("toratio", {"-s"});
    EXPECT_EQ(r.out, "command name is invalid.\n");
    EXPECT_EQ(r.exit, 254);
    r = run("MOXTORATIO", {"--help"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("  -s  get present 'ratio Status'.\n"), std::string::npos);
    r = run("moxtoratio", {"-r", "3", "--help"});
    EXPECT_EQ(r.exit, 0);
    r = run("moxtoratio", {"-s"}, 65534);
    EXPECT_EQ(r.out, "Log in as root.\n");
    EXPECT_EQ(r.exit, 2);
}

}  // namespace

// The resource command's command line as an administrator meets it: texts and exit
// statuses of option errors, lines that pass the parser, the fixed program name in its
// usage, users and help, in a sandbox install tree with no control daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testproc.h"
#include "testtree.h"

namespace {

const std::string kInst = "/opt/vek/kestravion";
const std::string kBin = "/tmp/rscbin";
const std::string kUsage =
    "\nUsage: Start\n"
    "         moxrsc -s <rscname> [-h <hostname>] [-f] [--apito <timeout>]\n"
    "     : Stop\n"
    "         moxrsc -t <rscname> [-h <hostname>] [-f] [--apito <timeout>]\n"
    "     : Started server\n"
    "         moxrsc -n <rscname>\n"
    "     : Failover count\n"
    "         moxrsc -v <rscname>\n\n";
const std::string kInvalid = "Invalid option.\n";

testproc::Output run(const std::string& name, const std::vector<std::string>& args, uid_t uid = 0) {
    return testproc::run_in(kBin, name, args, uid);
}

class Rsc : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::command_tree(kInst, kBin, "moxrsc", {"moxrsc", "resource"});
    }
};

TEST_F(Rsc, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string first;
    };
    const Case cases[] = {
        {{"-s", "r1", "-t", "r2"}, kInvalid},
        {{"-s", "r1", "-h", "a", "-h", "b"}, kInvalid},
        {{"-s", std::string(32, 'r')}, kInvalid},
        {{"-s", "-f"}, kInvalid},
        {{"-v"}, kInvalid},
        {{"-h", "node1"}, kInvalid},
        {{"-s", "r1", "-h", std::string(256, 'h')}, kInvalid},
        {{"-s", "r1", "-a", "node1"}, kInvalid},
        {{"-s", "r1", "--apito", "0"}, "Specify a number in a valid range.\n"},
        {{"-s", "r1", "-p", "1x"}, "Specify a correct number.\n"},
    };
    for (const Case& c : cases) {
        auto r = run("moxrsc", c.args);
        EXPECT_EQ(r.out, c.first + kUsage) << testproc::words(c.args);
        EXPECT_EQ(r.exit, 16) << testproc::words(c.args);
    }
}

TEST_F(Rsc, AcceptedLinesGoOnToTheDaemon) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-s", std::string(31, 'r')},
          {"-T", "r1", "-f"},
          {"-n", "r1"},
          {"-v", "r1"},
          {"-c", "r1"},
          {"-s", "r1", "-h", "node1", "--apito", "86400"}}) {
        auto r = run("moxrsc", args);
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << testproc::words(args) << r.out;
        EXPECT_NE(r.exit, 16) << testproc::words(args);
    }
}

TEST_F(Rsc, AnyNameUserAndHelp) {
    auto r = run("resource", {"--help"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out.find(kUsage), 0u) << r.out;
    EXPECT_NE(r.out.find("  -v       Refer to failover count.\n"), std::string::npos);
    EXPECT_EQ(r.out.find("  -c"), std::string::npos);
    r = run("moxrsc", {"-s", "r1", "--help"});
    EXPECT_EQ(r.exit, 0);
    r = run("resource", {"-s", "r1"}, 65534);
    EXPECT_EQ(r.out, "Log in as root.\n");
    EXPECT_EQ(r.exit, 2);
}

}  // namespace

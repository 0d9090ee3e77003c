// Keepalive final actions inside the test sandbox. /dev is the host's there too, so the
// device nodes, mknod, insmod, rmmod and uname all point into the test's tree (a guard
// refuses to run otherwise), and the device calls go to a stand-in that records every
// request number with its record bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "actctrl.h"
#include "actctrl_dev.h"
#include "moxxml.h"
#include "testfile.h"
#include "testtree.h"

namespace fs = std::filesystem;

namespace {

const std::string inst = "/opt/vek/kestravion";
const std::string tree = "/tmp/ka-tree";
const std::string cmds = tree + "/cmds.log";

// Device stand-in: a node "exists" (the driver is loaded) when a file is at its path.
struct Request {
    std::string dev;
    unsigned long number;
    std::string bytes;
};
std::map<int, std::string> open_fds;
std::vector<Request> requests;
std::vector<std::string> closed;
int next_fd = 100;
bool refuse_action = false;

int dev_open(const char* path, int) {
    if (!fs::exists(path)) {
        errno = ENOENT;
        return -1;
    }
    open_fds[next_fd] = path;
    return next_fd++;
}
int dev_ioctl(int fd, unsigned long number, void* record, size_t size) {
    requests.push_back({open_fds[fd], number, std::string(static_cast<char*>(record), size)});
    return number == 14 && refuse_action ? -1 : 0;
}
int dev_close(int fd) {
    closed.push_back(open_fds[fd]);
    open_fds.erase(fd);
    return 0;
}
const ACTCTRL_DEVOPS standin{dev_open, dev_ioctl, dev_close, nullptr};

// Records "<name> <args>"; mknod creates the node as a file; insmod fails while
// "insmod-fails" holds a count above zero.
const char* tool =
    "#!/bin/sh\n"
    "name=${0##*/}\n"
    "echo \"$name $*\" >> /tmp/ka-tree/cmds.log\n"
    "case $name in\n"
    "  mknod) : > \"$1\" ;;\n"
    "  uname) echo 6.1.0-test ;;\n"
    "  insmod) n=$(cat /tmp/ka-tree/insmod-fails 2>/dev/null || echo 0)\n"
    "          if [ \"$n\" -gt 0 ]; then echo $((n-1)) > /tmp/ka-tree/insmod-fails; exit 1; fi ;;\n"
    "esac\n"
    "exit 0\n";

std::string le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}
std::string padded(const std::string& text, size_t n) {
    std::string out = text;
    out.resize(n, '\0');
    return out;
}

class KeepaliveTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::create_directories(inst + "/work");
        fs::create_directories(inst + "/drivers/khb");
        fs::create_directories(inst + "/drivers/ka");
        testtree::install_policies(inst);
        testfile::write_file(
            inst + "/etc/mox.conf",
            "<root><monitor><userw><parameters><mknod>" + tree + "/bin/mknod</mknod><insmod>" +
                tree + "/bin/insmod</insmod><rmmod>" + tree + "/bin/rmmod</rmmod><ka><device>" +
                tree + "/moxka</device></ka></parameters></userw></monitor><lankhb><khb><device>" +
                tree + "/moxkhb</device></khb></lankhb></root>");
        ASSERT_EQ(xmllib_init("actctrl_test"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        setenv("PATH", (tree + "/bin:" + std::getenv("PATH")).c_str(), 1);
        actctrl_set_devops(&standin);
    }
    void SetUp() override {
        // Guard: nothing below may reach the host's /dev or module loader.
        for (const char* key :
             {"/root/lankhb/khb/device", "/root/monitor/userw/parameters/mknod",
              "/root/monitor/userw/parameters/insmod", "/root/monitor/userw/parameters/rmmod",
              "/root/monitor/userw/parameters/ka/device"}) {
            ASSERT_EQ(xmllib_load_policy("userw"), 0);
            ASSERT_EQ(xmllib_load_policy("lankhb"), 0);
            char buf[1024] = "";
            int size = sizeof buf;
            ASSERT_EQ(xmllib_get_value(key, MOXXML_VALUE_STRING, buf, &size), 0) << key;
            xmllib_unload_policy("lankhb");
            xmllib_unload_policy("userw");
            ASSERT_EQ(std::string(buf).rfind(tree + "/", 0), 0u) << key << "=" << buf;
        }
        fs::remove_all(tree);
        fs::create_directories(tree + "/bin");
        for (const char* name : {"mknod", "insmod", "rmmod", "uname"})
            testfile::write_file(tree + "/bin/" + name, tool, 0755);
        requests.clear();
        closed.clear();
        refuse_action = false;
    }
};

TEST_F(KeepaliveTest, RecordsAreLittleEndianWireFormats) {
    ASSERT_EQ(actctrl_exec_ipmicmd(0), 1);  // keeps the linker honest about the module
    EXPECT_EQ(actctrl_main(nullptr, "rc", 0x100000d), 0);
    ASSERT_EQ(requests.size(), 5u);
    // Edition, version and the server and heartbeat-path counts of the installed "all".
    const std::string khbinit = padded("rc", 32) + padded("standard", 16) + padded("1.0.0", 16) +
                                le32(32) + le32(128) + std::string(16, '\0');
    EXPECT_EQ(requests[0].number, 1u);
    EXPECT_EQ(requests[0].bytes, khbinit);
    EXPECT_EQ(requests[1].number, 102u);
    EXPECT_EQ(requests[1].bytes, padded("rc", 32) + padded("standard", 16) + padded("1.0.0", 16) +
                                     le32(2) + std::string(16, '\0'));
    EXPECT_EQ(requests[2].number, 14u);
    EXPECT_EQ(requests[2].bytes, le32(1) + std::string(16, '\0'));  // panic
    EXPECT_EQ(requests[3].number, 3u);
    EXPECT_EQ(requests[3].bytes, padded("rc", 32) + std::string(16, '\0'));
    EXPECT_EQ(requests[4].number, 102u);
    EXPECT_EQ(requests[4].dev, tree + "/moxkhb");
    EXPECT_EQ(requests[4].bytes.size(), 48u);
}

TEST_F(KeepaliveTest, DriversAreLoadedInitialisedAndReleasedInOrder) {
    EXPECT_EQ(actctrl_main(nullptr, "rc", 0x200000c), 0);
    const std::string khblink = inst + "/drivers/khb/moxkhb.o";
    const std::string kalink = inst + "/drivers/ka/moxka.o";
    EXPECT_EQ(
        testfile::read_lines(cmds),
        (std::vector<std::string>{
            "uname -r", "mknod " + tree + "/moxkhb c 10 240",
            "insmod " + khblink + " g_major=10 g_minor=240", "mknod " + tree + "/moxka c 10 241",
            "insmod " + kalink + " g_major=10 g_minor=241", "rmmod moxka", "rmmod moxkhb"}));
    // No ".ko" below the install path: the ".o" module of this kernel release is linked.
    EXPECT_EQ(fs::read_symlink(khblink),
              inst + "/drivers/khb/distribution/current/moxkhb-6.1.0-test.o");
    std::vector<std::pair<std::string, unsigned long>> seen;
    for (const Request& r : requests) seen.emplace_back(r.dev, r.number);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, unsigned long>>{{tree + "/moxkhb", 1},
                                                                        {tree + "/moxka", 102},
                                                                        {tree + "/moxka", 14},
                                                                        {tree + "/moxka", 3},
                                                                        {tree + "/moxkhb", 102}}));
    EXPECT_EQ(requests[2].bytes.substr(0, 4), le32(0));  // reset
    EXPECT_EQ(closed, (std::vector<std::string>{tree + "/moxka", tree + "/moxkhb"}));
}

TEST_F(KeepaliveTest, LoadedDriversGetOnlyTheManualAction) {
    testfile::write_file(tree + "/moxkhb", "");
    testfile::write_file(tree + "/moxka", "");
    EXPECT_EQ(actctrl_main(nullptr, "rc", 0x200000c), 0);
    EXPECT_EQ(testfile::read_lines(cmds), std::vector<std::string>{"uname -r"});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].number, 14u);
    EXPECT_EQ(closed.size(), 3u);  // the probe of the keepalive node, its new one, the khb node
    EXPECT_TRUE(open_fds.empty());
}

TEST_F(KeepaliveTest, FailedInsmodIsRetriedOnceByForce) {
    testfile::write_file(tree + "/moxkhb", "");
    testfile::write_file(tree + "/insmod-fails", "1");
    EXPECT_EQ(actctrl_main(nullptr, "rc", 0x200000c), 0);
    const std::string kalink = inst + "/drivers/ka/moxka.o";
    EXPECT_EQ(testfile::read_lines(cmds),
              (std::vector<std::string>{
                  "uname -r", "mknod " + tree + "/moxka c 10 241",
                  "insmod " + kalink + " g_major=10 g_minor=241", "rmmod moxka",
                  "insmod " + kalink + " g_major=10 g_minor=241 -f", "rmmod moxka"}));

    // Both loads failing, or the action refused: the fallback's failure codes.
    SetUp();
    testfile::write_file(tree + "/moxkhb", "");
    testfile::write_file(tree + "/insmod-fails", "2");
    EXPECT_EQ(actctrl_main(nullptr, "rc", 0x200000c), 1);
    SetUp();
    testfile::write_file(tree + "/moxkhb", "");
    testfile::write_file(tree + "/moxka", "");
    refuse_action = true;
    EXPECT_EQ(actctrl_main(nullptr, "rc", 0x200000c), -1);
}

}  // namespace

// The keepalive method inside the test sandbox: device nodes, module links, mknod, insmod
// and rmmod all lie in the test's tree, and the device calls go to a stand-in that records
// each request number with the bytes of its record, compared with the drivers' layouts
// byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "moxxml.h"
#include "testfile.h"
#include "testtree.h"
#include "userw.h"

namespace fs = std::filesystem;

namespace {

const std::string inst = "/opt/vek/kestravion";
const std::string tree = "/tmp/uwka-tree";
const std::string release = "6.1.0-test";

// "open DEV", "req DEV NUMBER [HEX]", "close DEV", in order.
std::vector<std::string> events;
std::map<int, std::string> open_fds;
std::set<unsigned long> failing;
int next_fd = 100;

std::string name_of(int fd) {
    return fs::path(open_fds[fd]).filename();
}
int dev_open(const char* path, int) {
    if (!fs::exists(path)) {
        errno = ENOENT;
        return -1;
    }
    open_fds[next_fd] = path;
    events.push_back("open " + name_of(next_fd));
    return next_fd++;
}
int dev_ioctl(int fd, unsigned long number, void* record, size_t size) {
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char*>(record)[i]);
        hex += b;
    }
    events.push_back("req " + name_of(fd) + " " + std::to_string(number) +
                     (hex.empty() ? "" : " " + hex));
    if (failing.count(number) != 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}
int dev_close(int fd) {
    events.push_back("close " + name_of(fd));
    open_fds.erase(fd);
    return 0;
}
const ACTCTRL_DEVOPS standin{dev_open, dev_ioctl, dev_close, nullptr};

// Records "NAME ARGS" into cmds.log; mknod makes the node a file, insmod fails while "insmod-fails"
// holds a count above zero.
const char* tool =
    "#!/bin/sh\n"
    "name=${0##*/}\n"
    "echo \"$name $*\" >> /tmp/uwka-tree/cmds.log\n"
    "case $name in\n"
    "  mknod) : > \"$1\" ;;\n"
    "  insmod) n=$(cat /tmp/uwka-tree/insmod-fails 2>/dev/null || echo 0)\n"
    "          if [ \"$n\" -gt 0 ]; then echo $((n-1)) > /tmp/uwka-tree/insmod-fails; exit 1; fi "
    ";;\n"
    "esac\n"
    "exit 0\n";

// `text` in hex, zero-padded to `n` bytes.
std::string field(const std::string& hex, size_t n) {
    return hex + std::string(2 * n - hex.size(), '0');
}

class UserwKeepalive : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testtree::install_policies(inst);
        testfile::write_file(inst + "/etc/mox.conf", "<root></root>");
        ASSERT_EQ(xmllib_init("userw"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        userw_set_devops(&standin);
    }
    static void TearDownTestSuite() {
        userw_set_devops(nullptr);
        xmllib_unload_config();
        xmllib_term();
    }
    void SetUp() override {
        fs::remove_all(tree);
        fs::create_directories(tree + "/bin");
        for (const char* name : {"mknod", "insmod", "rmmod"})
            testfile::write_file(tree + "/bin/" + name, tool, 0755);
        // Only the kernel-heartbeat module has its ".ko" file: the keepalive one is linked
        // in its ".o" form.
        testfile::write_file(tree + "/drivers/khb/distribution/current/moxkhb-" + release + ".ko",
                             "");
        fs::create_directories(tree + "/drivers/ka");
        events.clear();
        open_fds.clear();
        failing.clear();
        watchflag = 0;
        usrwsigflag = 1;  // one cycle, then the stop
        shmbuf[0] = '\0';

        info = USERW_INFO{};
        std::snprintf(info.rscname, sizeof info.rscname, "uka");
        std::snprintf(info.method, sizeof info.method, "keepalive");
        std::snprintf(info.inspath, sizeof info.inspath, "%s", tree.c_str());
        std::snprintf(info.edition, sizeof info.edition, "standard");
        std::snprintf(info.action, sizeof info.action, "RESET");
        for (auto [f, n] : {std::pair{info.mknodcmd, "mknod"},
                            {info.insmodcmd, "insmod"},
                            {info.rmmodcmd, "rmmod"}})
            std::snprintf(f, 1024, "%s/bin/%s", tree.c_str(), n);
        std::snprintf(info.khbdev, 1024, "%s/moxkhb", tree.c_str());
        std::snprintf(info.kadev, 1024, "%s/moxka", tree.c_str());
        std::snprintf(info.khbopath, 1024, "drivers/khb/distribution/current/moxkhb-%%s.o");
        std::snprintf(info.khbkopath, 1024, "drivers/khb/distribution/current/moxkhb-%%s.ko");
        std::snprintf(info.kaopath, 1024, "drivers/ka/distribution/current/moxka-%%s.o");
        std::snprintf(info.kakopath, 1024, "drivers/ka/distribution/current/moxka-%%s.ko");
        std::snprintf(info.khbolink, 1024, "drivers/khb/moxkhb.o");
        std::snprintf(info.khbkolink, 1024, "drivers/khb/moxkhb.ko");
        std::snprintf(info.kaolink, 1024, "drivers/ka/moxka.o");
        std::snprintf(info.kakolink, 1024, "drivers/ka/moxka.ko");
        info.khbmajor = 10;
        info.khbminor = 240;
        info.kamajor = 10;
        info.kaminor = 241;
        info.interval = 3;
        info.timeout = 90;
        info.sendcount = 2;
        paths = ADDR_LIST{};
    }

    // Runs the method: `events` then holds its device calls, `cmds` its tools' runs.
    int run() {
        userw_ka_paths(&info, &paths, release);
        const int r = userw_keepalive(&info, &paths);
        std::ifstream in(tree + "/cmds.log");
        cmds.clear();
        for (std::string line; std::getline(in, line);) cmds.push_back(line);
        return r;
    }

    USERW_INFO info;
    ADDR_LIST paths;
    std::vector<std::string> cmds;
};

const std::string kKhbInit = field("7573657277", 32) + field("7374616e64617264", 16) +
                             field("312e302e30", 16) + "20000000" + "80000000" + field("", 16);
const std::string kKhbTerm = field("7573657277", 32) + field("", 16);
const std::string kKaInit = field("7573657277", 32) + field("7374616e64617264", 16) +
                            field("312e302e30", 16) + "02000000" + field("", 16);
const std::string kKaTerm = kKhbTerm;

TEST_F(UserwKeepalive, BothDriversLoadedInitialisedFedAndUndoneInReverse) {
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(kKhbInit.size(), 2u * sizeof(KHB_INIT));
    EXPECT_EQ(kKaInit.size(), 2u * sizeof(KA_INIT));
    const std::vector<std::string> want = {
        "open moxkhb",
        "req moxkhb 1 " + kKhbInit,
        "open moxka",
        "req moxka 102 " + kKaInit,
        // 90000 ms, 3000 ms, reset
        "req moxka 4 905f0100b80b000000000000" + field("", 16),
        "req moxka 6",
        "req moxka 12 00000000" + field("", 16),
        "req moxka 8",
        "req moxka 7",
        "req moxka 3 " + kKaTerm,
        "close moxka",
        "req moxkhb 102 " + kKhbTerm,
        "close moxkhb",
    };
    EXPECT_EQ(events, want);
    const std::string khblink = tree + "/drivers/khb/moxkhb.ko";
    const std::string kalink = tree + "/drivers/ka/moxka.o";
    const std::vector<std::string> want_cmds = {
        "mknod " + tree + "/moxkhb c 10 240",
        "insmod " + khblink + " g_major=10 g_minor=240",
        "mknod " + tree + "/moxka c 10 241",
        "insmod " + kalink + " g_major=10 g_minor=241",
        "rmmod moxka",
        "rmmod moxkhb",
    };
    EXPECT_EQ(cmds, want_cmds);
    EXPECT_EQ(fs::read_symlink(khblink),
              tree + "/drivers/khb/distribution/current/moxkhb-" + release + ".ko");
    EXPECT_EQ(fs::read_symlink(kalink),
              tree + "/drivers/ka/distribution/current/moxka-" + release + ".o");
}

TEST_F(UserwKeepalive, KernelHeartbeatAlreadyOpenIsLeftAlone) {
    testfile::write_file(info.khbdev, "");
    std::snprintf(info.action, sizeof info.action, "PANIC");
    ASSERT_EQ(run(), 0);
    // Only this process's own descriptor: nothing is sent to the driver, nothing unloaded.
    for (const std::string& e : events) {
        if (e.find("moxkhb") != std::string::npos) {
            EXPECT_TRUE(e == "open moxkhb" || e == "close moxkhb") << e;
        }
    }
    for (const std::string& c : cmds) {
        EXPECT_EQ(c.find("moxkhb"), std::string::npos) << c;
    }
    // Panic on expiry.
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "req moxka 4 905f0100b80b000001000000" + field("", 16)),
              events.end());
}

TEST_F(UserwKeepalive, HaltModeForcesNowayoutAndSendsNoInterval) {
    watchflag = 1;
    info.interval = 0;
    ASSERT_EQ(run(), 0);
    const auto has = [](const std::string& e) {
        return std::find(events.begin(), events.end(), e) != events.end();
    };
    EXPECT_TRUE(has("req moxka 12 01000000" + field("", 16)));
    EXPECT_TRUE(has("req moxka 4 905f01000000000000000000" + field("", 16)));
    EXPECT_FALSE(has("req moxka 8"));  // never fed
}

TEST_F(UserwKeepalive, LoadRetriedWithForceThenStarts) {
    testfile::write_file(tree + "/insmod-fails", "1\n");
    ASSERT_EQ(run(), 0);
    const std::string link = tree + "/drivers/khb/moxkhb.ko";
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(cmds[1], "insmod " + link + " g_major=10 g_minor=240");
    EXPECT_EQ(cmds[2], "rmmod moxkhb");
    EXPECT_EQ(cmds[3], "insmod -f " + link + " g_major=10 g_minor=240");
}

TEST_F(UserwKeepalive, LinkTooLongForItsRecordIsRefusedBeforeLoading) {
    // A link of 1020 characters below the install path: the record's 1024 bytes cannot hold
    // the whole path, and its directories exist, so only the record's width stands in the way.
    std::string dir = "drivers/khb";
    while (dir.size() + 201 + 10 <= 1020) dir += "/" + std::string(200, 'd');
    fs::create_directories(tree + "/" + dir);
    const std::string rel = dir + "/" + std::string(1020 - dir.size() - 1, 'k');
    std::snprintf(info.khbkolink, sizeof info.khbkolink, "%s", rel.c_str());
    EXPECT_NE(run(), 0);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(tree + "/" + rel)));
    for (const std::string& c : cmds) EXPECT_NE(c.rfind("insmod", 0), 0u) << c;
}

TEST_F(UserwKeepalive, StartFailuresUndoOnlyWhatWasDone) {
    struct Case {
        const char* name;
        unsigned long failing;
        int status;
        const char* text;
        std::vector<std::string> tail;  // the device calls from the failed request on
    };
    const Case cases[] = {
        {"kernel-heartbeat init refused",
         KHB_IOCTL_INIT,
         1,
         "Initialize error. (userw_khb_set())",
         {"req moxkhb 1 " + kKhbInit, "close moxkhb"}},
        {"keepalive init refused",
         KA_IOCTL_INIT,
         1,
         "Initialize error. (userw_ka_set())",
         {"req moxka 102 " + kKaInit, "close moxka", "req moxkhb 102 " + kKhbTerm, "close moxkhb"}},
        {"start refused",
         KA_IOCTL_START_KA,
         99,
         "",
         {"req moxka 6", "req moxka 7", "req moxka 3 " + kKaTerm, "close moxka",
          "req moxkhb 102 " + kKhbTerm, "close moxkhb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        failing = {c.failing};
        EXPECT_EQ(run(), c.status);
        EXPECT_STREQ(shmbuf, c.text);
        ASSERT_GE(events.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(events.end() - c.tail.size(), events.end()), c.tail);
        // Both modules loaded so far are unloaded again.
        EXPECT_EQ(cmds.back(), "rmmod moxkhb");
    }
}

}  // namespace

// Scripts and process utilities of the resource monitor: pre-action scripts with their
// environment, the script runner (quoting, descriptors, limits), ending children and
// non-children, and the rotation of error-information directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rm.h"
#include "rm_test_tree.h"
#include "testproc.h"
#include "testwait.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void script(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

int wait_exit(pid_t pid) {
    return testproc::reap_within(pid, std::chrono::seconds(20));
}

class Scripts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string m = "<emergency><preaction>";
        auto pre = [](const std::string& name, const std::string& keys) {
            return "<genw name=\"" + name + "\"><emergency><preaction>" + keys +
                   "</preaction></emergency></genw>";
        };
        rmtest::install(
            "<cluster><bootwait>0</bootwait></cluster><server name=\"s1\"><priority>0</priority>"
            "</server><monitor>" +
            pre("off", "<userestart>0</userestart><path>env.sh</path>") +
            pre("nopath", "<userestart>1</userestart><path></path>") +
            pre("nokey", "<userestart>1</userestart>") +
            pre("env", "<userestart>1</userestart><path>env.sh</path>") +
            pre("fails", "<usefailover>1</usefailover><path>/bin/false</path>") +
            pre("slow", "<use>1</use><path>/bin/sleep 60</path><timeout>1</timeout>") +
            "</monitor>");
        script(rmtest::kInstall + "/scripts/monitor.s/env/env.sh", "env > /tmp/env.out");
    }
    void SetUp() override {
        rmtest::open_config();
        RM_MYPOLICY_INFO policy = *rm_policy();
        policy.nomemretry = 1;
        policy.nomemintv = 10;
        rm_publish_policy(policy);
    }
    void TearDown() override { rmtest::close_config(); }
};

TEST_F(Scripts, PreactionOutcomes) {
    struct Case {
        const char* name;
        int action;
        int want;
    } cases[] = {{"off", 1, 0},   {"nopath", 1, 0}, {"nokey", 1, 3}, {"env", 1, 0},
                 {"fails", 2, 8}, {"slow", 3, 6},   {"env", 0, 0}};  // action 0 is not a
                                                                     // pre-action: nothing runs
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/tmp/env.out");
        EXPECT_EQ(rm_execfile_preact("genw", c.name, c.action), c.want);
        bool ran = std::strcmp(c.name, "env") == 0 && c.action == 1;
        EXPECT_EQ(fs::exists("/tmp/env.out"), ran);
    }
}

TEST_F(Scripts, RestartPreactionSeesItsVariables) {
    ASSERT_EQ(rm_execfile_preact("genw", "env", 1), 0);
    std::string env = slurp("/tmp/env.out");
    for (const char* line :
         {"MOX_MONITORNAME=env\n", "MOX_MONITORSTATUS=FAILURE\n", "MOX_ACTION=RESTART\n",
          "MOX_RECOVERYCOUNT=0\n", "MOX_RESTARTCOUNT=1\n", "MOX_FAILOVERCOUNT=0\n",
          "MOX_PATH=/opt/vek/kestravion/\n"}) {
        EXPECT_NE(env.find(line), std::string::npos) << line;
    }
}

TEST_F(Scripts, EnvironmentBlockOrderAndLimit) {
    char* blk = nullptr;
    ASSERT_EQ(rm_alloc_envblk_preact("genw", "m1", &blk, 2, 2), RM_OK);
    std::vector<std::string> strings;
    for (const char* s = rm_blkstrhead(blk); s != nullptr; s = rm_blkstrnext(s))
        strings.emplace_back(s);
    int own = 0;
    for (char** e = environ; *e != nullptr; ++e) ++own;
    ASSERT_EQ(rm_blkstrnum(blk), own + 11);
    std::vector<std::string> tail(strings.end() - 11, strings.end());
    const char* names[] = {"MOX_MONITORNAME=m1",  "MOX_MONITORSTATUS=SUCCESS",
                           "MOX_ACTION=FAILOVER", "MOX_RECOVERYCOUNT=0",
                           "MOX_RESTARTCOUNT=0",  "MOX_FAILOVERCOUNT=1",
                           "MOX_VERSION_FULL=",   "MOX_VERSION_MAJOR=",
                           "MOX_PATH=",           "MOX_OSNAME=",
                           "MOX_OSVER="};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(tail[i].rfind(names[i], 0), 0u) << tail[i];
    rm_free_envblk_preact(blk);

    // 255 strings start; 256 are refused before any child exists.
    for (int count : {255, 256}) {
        std::vector<char> big(2, '\0');
        big.clear();
        for (int i = 0; i < count; ++i) {
            std::string s = "V" + std::to_string(i) + "=x";
            big.insert(big.end(), s.begin(), s.end());
            big.push_back('\0');
        }
        big.push_back('\0');
        pid_t pid = 0;
        errno = 0;
        int ret = rm_prcfork_siginit("exit 0", big.data(), &pid);
        if (count == 255) {
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(wait_exit(pid), 0);
        } else {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(errno, ENOMEM);
        }
    }
}

TEST_F(Scripts, OddNamesAndPathsRunOnlyTheirScript) {
    struct Case {
        const char* monitor;
        const char* path;
    } cases[] = {{"m 1", "a b.sh"},
                 {"m$(touch /tmp/pwn)", "x.sh"},
                 {"m1", "q'uote\"d $(touch /tmp/pwn) `touch /tmp/pwn`.sh"},
                 {"m;touch /tmp/pwn", "y.sh"}};
    unlink("/tmp/pwn");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        unlink("/tmp/ran");
        script(rmtest::kInstall + "/scripts/monitor.s/" + c.monitor + "/" + c.path,
               "echo ok > /tmp/ran");
        char cmd[4096];
        ASSERT_EQ(rm_script_command(c.monitor, c.path, cmd, sizeof cmd), RM_OK);
        pid_t pid = 0;
        ASSERT_EQ(rm_prcfork_siginit(cmd, nullptr, &pid), 0);
        EXPECT_EQ(wait_exit(pid), 0);
        EXPECT_EQ(slurp("/tmp/ran"), "ok\n");
    }
    EXPECT_FALSE(fs::exists("/tmp/pwn"));
    // The administrator's absolute command line stays as written.
    char cmd[64];
    ASSERT_EQ(rm_script_command("m1", "/bin/echo hi", cmd, sizeof cmd), RM_OK);
    EXPECT_STREQ(cmd, "/bin/echo hi");
}

TEST_F(Scripts, ScriptSeesOnlyStandardDescriptors) {
    int leak = open("/dev/null", O_RDONLY);  // no close-on-exec: must not reach the script
    ASSERT_GE(leak, 3);
    pid_t pid = 0;
    ASSERT_EQ(rm_prcfork_siginit("exec /bin/sleep 30", nullptr, &pid), 0);
    close(leak);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> seen;
    // Only the exec'd program's table counts: the shell's, before exec, may still be settling.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename() != "sleep") {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the script never reached sleep";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The kernel switches the exe link before it closes the close-on-exec descriptors, so a
    // descriptor may still show for a moment; a leaked one stays.
    const std::vector<std::string> standard{"0", "1", "2"};
    testwait::eventually(
        [&] {
            seen.clear();
            for (const auto& e : fs::directory_iterator(fds)) seen.push_back(e.path().filename());
            std::sort(seen.begin(), seen.end());
            return seen == standard;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(seen, standard);
    kill(pid, SIGKILL);
    wait_exit(pid);
}

TEST_F(Scripts, PrckillEndsAChildThatIgnoresTerm) {
    pid_t pid = 0;
    ASSERT_EQ(rm_prcfork_siginit("trap '' TERM; echo up > /tmp/up; while :; do sleep 1; done",
                                 nullptr, &pid),
              0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists("/tmp/up") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rm_prckill(pid), 0);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped
    EXPECT_EQ(rm_prckill(pid), -1);                 // no longer a child
    pid_t quick = 0;
    ASSERT_EQ(rm_prcfork_siginit("exit 0", nullptr, &quick), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rm_prckill(quick), 0);  // already finished
}

TEST_F(Scripts, KillprocExSignalsOnlyTheNamedProgram) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "60", nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Reaped at once, as a non-child would be by its own parent.
    std::thread reaper([pid] { waitpid(pid, nullptr, 0); });
    std::string exe;
    for (int i = 0; i < 1000 && exe.find("sleep") == std::string::npos; ++i) {
        exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(rm_killproc_ex(pid, SIGTERM, "/opt/vek/kestravion/bin/moxother"), 0);
    EXPECT_EQ(kill(pid, 0), 0);  // spared
    EXPECT_EQ(rm_killproc_ex(pid, SIGTERM, exe.c_str()), 0);
    reaper.join();
    EXPECT_NE(kill(pid, 0), 0);
}

TEST_F(Scripts, ErrorInformationRotation) {
    const std::string root = "/tmp/ei";
    fs::remove_all(root);
    fs::create_directories(root);
    fs::remove_all("/tmp/keep");
    RM_MYPOLICY_INFO policy = *rm_policy();
    std::snprintf(policy.eipath, sizeof policy.eipath, "%s/rm", root.c_str());
    rm_publish_policy(policy);
    auto mon = std::make_unique<RM_MON_INFO>();
    std::snprintf(mon->rsc.szname, sizeof mon->rsc.szname, "m1");
    const std::string dir = root + "/rm/m1";
    auto mark = [&](const std::string& gen, const std::string& what) {
        fs::create_directories(dir + "/" + gen);
        std::ofstream(dir + "/" + gen + "/mark") << what;
    };
    char path[1024];

    // First use: the directories appear, with an empty current generation.
    mon->rsc.errinfonum = 5;
    ASSERT_EQ(rm_eidir_rotate(mon.get(), path), RM_OK);
    EXPECT_EQ(std::string(path), dir + "/errinfo.cur");
    EXPECT_TRUE(fs::is_empty(path));

    // Three generations: the oldest goes (a link in it is removed, its target kept).
    mark("errinfo.cur", "cur");
    mark("errinfo.1", "one");
    mark("errinfo.2", "two");
    fs::create_directories("/tmp/keep");
    std::ofstream("/tmp/keep/file") << "kept";
    fs::create_directory_symlink("/tmp/keep", dir + "/errinfo.2/link");
    mon->rsc.errinfonum = 3;
    ASSERT_EQ(rm_eidir_rotate(mon.get(), path), RM_OK);
    EXPECT_EQ(std::string(path), dir + "/errinfo.cur");
    EXPECT_TRUE(fs::is_empty(dir + "/errinfo.cur"));
    EXPECT_EQ(slurp(dir + "/errinfo.1/mark"), "cur");
    EXPECT_EQ(slurp(dir + "/errinfo.2/mark"), "one");
    EXPECT_FALSE(fs::exists(dir + "/errinfo.3"));
    EXPECT_EQ(slurp("/tmp/keep/file"), "kept");

    // One generation: emptied and reused in place.
    mark("errinfo.cur", "again");
    mon->rsc.errinfonum = 1;
    ASSERT_EQ(rm_eidir_rotate(mon.get(), path), RM_OK);
    EXPECT_EQ(std::string(path), dir + "/errinfo.cur");
    EXPECT_TRUE(fs::is_empty(path));

    // Something that is not a directory where the root should be.
    fs::remove_all(root);
    fs::create_directories(root);

    std::ofstream(root + "/rm") << "file";
    EXPECT_EQ(rm_eidir_rotate(mon.get(), path), RM_NG);
    EXPECT_EQ(rm_emptydir((root + "/rm").c_str()), RM_NG);
}

}  // namespace

// Final-action control inside the test sandbox. The shutdown command and the kernel's
// system-request files are replaced by recorders first (private mount namespace of the
// sandbox), and every test proves that before anything could act.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "actctrl.h"
#include "actctrl_recorder.h"
#include "moxipc.h"
#include "moxxml.h"
#include "testfile.h"
#include "testtree.h"

namespace fs = std::filesystem;

namespace {

const std::string install = "/opt/vek/kestravion";
using actctrl_recorder::actions;
using actctrl_recorder::fail_flag;
using actctrl_recorder::sysrq_enable;
using actctrl_recorder::sysrq_trigger;
using testfile::read_file;
using testfile::write_file;

// The pid of a child that has already ended and been reaped (-1 on failure).
pid_t ended_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0 || waitpid(pid, nullptr, 0) != pid) return -1;
    return pid;
}

class ActctrlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        standins_failed = !actctrl_recorder::install(&have_sysrq);

        // The common segment for the fallback that hands a halt to the process manager.
        fs::create_directories(install + "/work");
        testtree::copy_source_policies(install);
        for (auto [name, text] : {std::pair{"all.pol",
                                            "<root><all><path>/opt/vek/kestravion</path>"
                                            "</all></root>"},
                                  std::pair{"cluster.pol", "<root><cluster/></root>"},
                                  std::pair{"log.pol", "<root><log/></root>"}}) {
            std::string path = install + "/etc/policy/" + name;
            if (!fs::exists(path)) write_file(path, text);
        }
        // The keepalive drivers' nodes and commands lie in the test's tree (/dev is the
        // host's): a keepalive action here could never reach them.
        write_file(install + "/etc/mox.conf",
                   "<root><server name=\"mox-sandbox\"/><monitor><userw><parameters>"
                   "<mknod>/bin/false</mknod><insmod>/bin/false</insmod><rmmod>/bin/false</rmmod>"
                   "<ka><device>/tmp/actctrl-moxka</device></ka></parameters></userw></monitor>"
                   "<lankhb><khb><device>/tmp/actctrl-moxkhb</device></khb></lankhb></root>");
        int sem = sem_create();
        int cm = shmcm_create();
        ipc_ready = sem == 0 && cm == 0;
        if (!ipc_ready) std::fprintf(stderr, "sem_create %d shmcm_create %d\n", sem, cm);
    }

    void SetUp() override {
        // Proof that nothing below can act on the host.
        ASSERT_FALSE(standins_failed);
        ASSERT_EQ(actctrl_recorder::uncovered(), "");
        fs::remove(actions);
        fs::remove(fail_flag);
    }

    static inline bool standins_failed = false;
    static inline bool ipc_ready = false;
    static inline bool have_sysrq = false;
};

TEST_F(ActctrlTest, ActionsAndFallbacksReachTheRecorder) {
    struct Case {
        const char* name;
        const char* type;
        int code;
        bool fail;  // the recorder reports failure
        int result;
        const char* recorded;
    };
    const Case cases[] = {
        {"halt by pm", "pm", 0x2000002, false, 0, "shutdown -h now\n"},
        {"reboot by command", "pm", 0x1000003, false, 0, "shutdown -r now\n"},
        {"stop is not a final action", "pm", 0x2000001, false, 3, "shutdown -h now\n"},
        {"unknown code", "rm", 0x2000099, false, 3, ""},
        {"keepalive reset falls back to reboot", "pm", 0x200000c, false, 1, "shutdown -r now\n"},
        {"keepalive panic falls back to shutdown", "pm", 0x100000d, false, 1, "shutdown -h now\n"},
        {"bmc power cycle falls back to reboot", "pm", 0x2000010, false, 1, "shutdown -r now\n"},
        {"bmc nmi falls back to shutdown", "pm", 0x2000011, false, 1, "shutdown -h now\n"},
        {"io fencing by the fencing command", "iofencing", 0x2000012, false, 1,
         "shutdown -h now\n"},
        {"failed reboot by pm reboots", "pm", 0x2000003, true, 256,
         "shutdown -r now\nshutdown -r now\n"},
        {"failed halt by pm halts", "pm", 0x2000002, true, 256,
         "shutdown -h now\nshutdown -h now\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(actions);
        if (c.fail) write_file(fail_flag, "");
        EXPECT_EQ(actctrl_main(nullptr, c.type, c.code), c.result);
        fs::remove(fail_flag);
        EXPECT_EQ(read_file(actions), c.recorded);
    }
}

TEST_F(ActctrlTest, OtherDaemonsHandTheFallbackToTheProcessManager) {
    ASSERT_TRUE(ipc_ready);
    struct Case {
        const char* type;
        int code;
        bool fail;
        int posted;
        const char* recorded;
    };
    const Case cases[] = {
        {"rc", 0x2000002, true, 0x2000002, "shutdown -h now\n"},  // failing halt
        {"mm", 0x2000012, false, 0x2000002, ""},                  // failing fencing
        {"nm", 0x200000e, false, 0x2000003, ""},                  // failing BMC reset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        fs::remove(actions);
        shmcm_setaction(0, "none", "none");
        while (sem_wait_pmnotice(0) == 0) {
        }
        if (c.fail) write_file(fail_flag, "");
        EXPECT_NE(actctrl_main(nullptr, c.type, c.code), 0);
        fs::remove(fail_flag);
        int code = 0;
        char acttype[32] = {};
        char name[32] = {};
        ASSERT_EQ(shmcm_getaction(&code, acttype, name), 0);
        EXPECT_EQ(code, c.posted);
        EXPECT_STREQ(acttype, "all");
        EXPECT_STREQ(name, c.type);
        EXPECT_EQ(sem_wait_pmnotice(0), 0);
        EXPECT_EQ(read_file(actions), c.recorded);
    }
}

TEST_F(ActctrlTest, HaltsHandedToAGoneProcessManagerAreCarriedOutAtOnce) {
    ASSERT_TRUE(ipc_ready);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string self_relative = fs::path(self).parent_path().filename() / fs::path(self).filename();
    const pid_t ended = ended_pid();
    ASSERT_GT(ended, 0);
    struct Case {
        const char* what;
        pid_t pid;
        std::string path;
        int code;
        int acted;
        const char* recorded;
    };
    const Case cases[] = {
        {"manager runs", getpid(), self, 0x2000002, 0, ""},
        {"manager runs, relative path", getpid(), self_relative, 0x2000003, 0, ""},
        {"manager ended", ended, "bin/moxpm", 0x2000002, 1, "shutdown -h now\n"},
        {"its pid now runs another program", getpid(), "bin/moxpm", 0x2000003, 1,
         "shutdown -r now\n"},
        {"manager ended normally", 0, "", 0x2000002, 1, "shutdown -h now\n"},
        {"a stop needs the manager", ended, "bin/moxpm", 0x2000001, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(actions);
        ASSERT_EQ(shmcm_setpinfo("pm", c.pid, c.path.c_str(), 0, 0), 0);
        EXPECT_EQ(actctrl_without_pm(nullptr, "nm", c.code), c.acted);
        EXPECT_EQ(read_file(actions), c.recorded);
    }
    shmcm_setpinfo("pm", getpid(), self.c_str(), 0, 0);
}

TEST_F(ActctrlTest, HaltHandoverReportsTheFailingStepAndStopsWhereAsked) {
    ASSERT_TRUE(ipc_ready);
    using actctrl::HaltStep;
    using actctrl::HaltStop;
    std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t ended = ended_pid();
    ASSERT_GT(ended, 0);
    struct Case {
        const char* what;
        bool segment;     // the common segment is attached
        bool semaphores;  // the manager's notice can be given (else it is full)
        HaltStop stop;
        HaltStep failed;
        bool noticed;
        bool acted;
        std::vector<HaltStep> reported;
        const char* recorded;
    };
    const Case cases[] = {
        {"all there, manager gone",
         true,
         true,
         HaltStop::at_any,
         HaltStep::none,
         true,
         true,
         {},
         "shutdown -h now\n"},
        {"no segment, stop at the post",
         false,
         true,
         HaltStop::at_post,
         HaltStep::post,
         false,
         false,
         {HaltStep::post},
         ""},
        // Without the segment the manager cannot be looked up: nothing is carried out.
        {"no segment, go on",
         false,
         true,
         HaltStop::never,
         HaltStep::post,
         true,
         false,
         {HaltStep::post},
         ""},
        {"notice full, stop at any failure",
         true,
         false,
         HaltStop::at_any,
         HaltStep::notice,
         true,
         false,
         {HaltStep::notice},
         ""},
        {"notice full, stop only at the post",
         true,
         false,
         HaltStop::at_post,
         HaltStep::notice,
         true,
         true,
         {HaltStep::notice},
         "shutdown -h now\n"},
        {"no segment and notice full, go on",
         false,
         false,
         HaltStop::never,
         HaltStep::post,
         true,
         false,
         {HaltStep::post, HaltStep::notice},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(actions);
        ASSERT_EQ(shmcm_setpinfo("pm", ended, "bin/moxpm", 0, 0), 0);
        ASSERT_EQ(shmcm_setaction(0, "none", "none"), 0);
        while (sem_wait_pmnotice(0) == 0) {
        }
        if (!c.segment) {
            ASSERT_EQ(shmcm_detach(), 0);
        }
        if (!c.semaphores) {
            ASSERT_EQ(sem_set_noundo(PM_NOTICE, SHRT_MAX), 0);
        }
        std::vector<HaltStep> reported;
        auto h = actctrl::hand_halt_to_pm(nullptr, "nm", 0x2000002, c.stop,
                                          [&reported](HaltStep step, int ret) {
                                              EXPECT_NE(ret, 0);
                                              reported.push_back(step);
                                          });
        if (!c.segment) {
            ASSERT_EQ(shmcm_attach(), 0);
        }
        if (!c.semaphores) {
            ASSERT_EQ(sem_set_noundo(PM_NOTICE, -SHRT_MAX), 0);
        }
        EXPECT_EQ(h.failed, c.failed);
        EXPECT_EQ(h.post != 0, !c.segment);
        EXPECT_EQ(h.noticed, c.noticed);
        EXPECT_EQ(h.notice != 0, c.noticed && !c.semaphores);
        EXPECT_EQ(h.acted, c.acted);
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(read_file(actions), c.recorded);
        int code = 0;
        char acttype[32] = {};
        ASSERT_EQ(shmcm_getaction(&code, acttype, nullptr), 0);
        EXPECT_EQ(code, c.segment ? 0x2000002 : 0);
        EXPECT_EQ(sem_wait_pmnotice(0) == 0, c.noticed && c.semaphores);
    }
    shmcm_setpinfo("pm", getpid(), self.c_str(), 0, 0);
}

TEST_F(ActctrlTest, SysrqEnablesAndTriggersTheCrash) {
    if (!have_sysrq) {
        // Without the kernel files the panic fails and the fallback shuts down (pm only).
        EXPECT_EQ(actctrl_main(nullptr, "pm", 0x200000b), 99);
        EXPECT_EQ(read_file(actions), "shutdown -h now\n");
        return;
    }
    EXPECT_EQ(actctrl_main(nullptr, "rc", 0x200000b), 0);
    EXPECT_EQ(read_file(sysrq_enable), "1");
    EXPECT_EQ(read_file(sysrq_trigger), "c");
    EXPECT_EQ(read_file(actions), "");
}

TEST_F(ActctrlTest, CommandRunnerJudgesStatusAndTimesOut) {
    char* ok[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                  const_cast<char*>("echo '50% done'"), nullptr};
    EXPECT_EQ(actctrl_exec_cmd(ok), 0);
    char* bad[] = {const_cast<char*>("false"), nullptr};
    EXPECT_EQ(actctrl_exec_cmd(bad), 99);
    char* missing[] = {const_cast<char*>("/nonexistent/tool"), nullptr};
    EXPECT_EQ(actctrl_exec_cmd(missing), 99);
    // About 1.2 MiB of output, far beyond what a pipe holds: read while the command runs,
    // it ends at once instead of stalling until the time-out.
    char* chatty[] = {const_cast<char*>("seq"), const_cast<char*>("1"), const_cast<char*>("200000"),
                      nullptr};
    EXPECT_EQ(actctrl_exec_cmd(chatty), 0);
    EXPECT_EQ(actctrl_exec_nologcmd("exit 0"), 0);
    EXPECT_EQ(actctrl_exec_nologcmd("exit 2"), 1);
    EXPECT_EQ(actctrl_exec_nologcmd("kill -9 $$"), 1);

    // A command that ignores SIGTERM is killed at the 10-second limit.
    char* slow[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("trap '' TERM; sleep 60"), nullptr};
    EXPECT_EQ(actctrl_exec_cmd(slow), 99);
}

}  // namespace

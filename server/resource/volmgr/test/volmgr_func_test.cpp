// The volume-manager runner on real programs (capture limits, '%' in the log form, exit
// statuses, signals, time-outs that leave no process behind), and the readers of vgs and
// zpool output, the "_all" command line.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testfile.h"
#include "testwait.h"
#include "volmgr_func.h"

namespace {

MOXFUNC_CMD sh(const std::string& script, int kind = MOXFUNC_EXEC_POPEN) {
    MOXFUNC_CMD cmd;
    moxfunc_cmd_reset(&cmd, kind);
    moxfunc_cmd_arg(&cmd, "/bin/sh");
    moxfunc_cmd_arg(&cmd, "-c");
    moxfunc_cmd_arg(&cmd, script.c_str());
    return cmd;
}

struct RunCase {
    const char* name;
    std::string script;
    int kind;
    int timeout;
    int thread;   // moxfunc_thread's result
    int exitval;  // worker exit value (when not timed out)
    int ret;
    std::string out;  // expected capture; "*" for any
};

TEST(VolmgrRun, Table) {
    const std::string mib(1 << 20, 'a');
    const RunCase cases[] = {
        {"exit status kept", "echo hi; exit 3", 2, 5, 0, 0, 3, "hi\n"},
        {"error output merged", "echo err >&2", 2, 5, 0, 0, 0, "err\n"},
        {"percent becomes hash but a chunk's last", "printf 'x%%y%%\\n50%%'", 2, 5, 0, 0, 0,
         "x#y#\n50%"},
        {"one MiB kept to 14999, pipe drained", "head -c 1048576 /dev/zero | tr '\\0' a", 2, 20, 0,
         0, 0, mib.substr(0, 14999)},
        {"signal is a failure (capture)", "kill -9 $$", 2, 5, 0, 4, 0, ""},
        {"signal is a failure (no capture)", "kill -9 $$", 1, 5, 0, 2, 0, "*"},
        {"neither kind runs nothing", "touch /never", 0, 5, 0, 5, 0, ""},
        {"time-out 0 expires at once", "exit 0", 2, 0, 6, 0, 0, "*"},
    };
    for (const RunCase& c : cases) {
        MOXFUNC_CMD cmd = sh(c.script, c.kind);
        int exitval = -1;
        EXPECT_EQ(moxfunc_thread(c.timeout, &cmd, &exitval), c.thread) << c.name;
        if (c.thread != 0) continue;
        EXPECT_EQ(exitval, c.exitval) << c.name;
        EXPECT_EQ(cmd.ret, c.ret) << c.name;
        if (c.out != "*") {
            EXPECT_EQ(std::string(cmd.stdout_), c.out) << c.name;
        }
    }
    EXPECT_NE(access("/never", F_OK), 0);
}

TEST(VolmgrRun, MissingProgramFailsAsTheShellWould) {
    MOXFUNC_CMD cmd;
    moxfunc_cmd_reset(&cmd, MOXFUNC_EXEC_POPEN);
    moxfunc_cmd_arg(&cmd, "/nonexistent/vgs");
    int exitval = -1;
    ASSERT_EQ(moxfunc_thread(5, &cmd, &exitval), 0);
    EXPECT_EQ(exitval, 0);
    EXPECT_EQ(cmd.ret, 127);
}

TEST(VolmgrRun, TimeOutEndsTheWholeGroup) {
    const std::string pidfile = testing::TempDir() + "/volmgr-bg.pid";
    MOXFUNC_CMD cmd = sh("sleep 60 & echo $! > " + pidfile + "; sleep 60");
    int exitval = -1;
    EXPECT_EQ(moxfunc_thread(1, &cmd, &exitval), 6);
    const pid_t bg = std::stoi(testfile::read_file(pidfile));
    // Orphaned and killed with its group: gone once its new parent reaped it.
    EXPECT_TRUE(testwait::eventually([&] {
        const std::string stat = testfile::read_file("/proc/" + std::to_string(bg) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    }));
}

// A record over the given group names.
struct Groups {
    explicit Groups(std::vector<const char*> names) : nodes(names.size()) {
        for (size_t i = 0; i < names.size(); ++i) {
            std::strcpy(nodes[i].name, names[i]);
            nodes[i].next = i + 1 < names.size() ? &nodes[i + 1] : nullptr;
        }
        p.vginfolist = nodes.data();
    }
    ~Groups() { p.vginfolist = nullptr; }
    std::vector<LVM_VGINFO> nodes;
    LVM_PARAM p{};
};

TEST(VolmgrLvm, VgsListings) {
    const struct {
        const char* name;
        const char* text;
        std::vector<const char*> groups;
        unsigned int result;
        std::vector<unsigned int> status;
    } cases[] = {
        {"own line after vg10 and xvg1",
         "  wzx-n- vg10\n  wzx-pc xvg1\n  wz--n- vg1\n",
         {"vg1"},
         0x8085,
         {0x8085}},
        {"older versions' partial line",
         "  Partial mode. Incomplete\n  wz-pn- vg1\n",
         {"vg1"},
         0x8095,
         {0x8095}},
        {"exported and clustered",
         "  r-x-ac vg1\n  wz--i- vg2",
         {"vg1", "vg2"},
         0x8000 | 0x2 | 0x8 | 0x100 | 0x400 | 0x1 | 0x4 | 0x200,
         {0x850a, 0x8205}},
        {"one missing", "  wz--n- vg1\n", {"vg1", "vg2"}, 0, {0x8085, 0}},
        {"name only as a part", "  wz--n- vg1x\n", {"vg1"}, 0, {0}},
    };
    for (const auto& c : cases) {
        Groups g(c.groups);
        EXPECT_EQ(lvm_parse_vgs(&g.p, c.text), c.result) << c.name;
        for (size_t i = 0; i < c.status.size(); ++i)
            EXPECT_EQ(g.nodes[i].status, c.status[i]) << c.name << " #" << i;
    }
}

TEST(VolmgrLvm, AllStepsNameEveryGroupInOneCommand) {
    const std::string tool = testing::TempDir() + "/volmgr-echo";
    testfile::write_file(tool, "#!/bin/sh\necho \"$*\"\n", 0755);
    LVM_PARAM list[2] = {};
    std::strcpy(list[0].devname, "vg1");
    std::strcpy(list[1].devname, "vg2 vg3");
    std::strcpy(list[0].lvm_vgimport_path, tool.c_str());
    list[0].import_to = 5;
    ASSERT_EQ(lvm_vgimport_all(list, 2), 0);
    EXPECT_EQ(std::string(list[0].cmd.stdout_), "vg1 vg2 vg3\n");
    EXPECT_EQ(std::string(list[0].cmd.cmdline), "exec " + tool + " vg1 vg2 vg3 2>&1");
    // A command that would grow too long runs with the names that fit.
    LVM_PARAM big[4] = {};
    big[0] = list[0];
    std::string many;
    for (int i = 0; i < 1400; ++i) many += "vg" + std::to_string(1000 + i) + " ";
    many.pop_back();
    for (int i = 1; i < 4; ++i)
        std::snprintf(big[i].devname, sizeof big[i].devname, "%s", many.c_str());
    ASSERT_EQ(lvm_vgimport_all(big, 4), 0);
    const std::string line = big[0].cmd.cmdline;
    EXPECT_EQ(line, "exec " + tool + " vg1 " + many + " " + many + " 2>&1");
}

TEST(VolmgrZpool, OutputReaders) {
    const struct {
        const char* out;
        const char* host;
    } holders[] = {
        {"cannot import 'tank': pool was previously in use from another system.\n"
         "Last accessed by node2 (hostid: 0x1) at Thu\n",
         "node2"},
        {"Last accessed by a/../b (hostid: 0x1)", "a/../b"},
        {" (hostid: 0x1)", ""},
        {"no marker here", ""},
    };
    for (const auto& h : holders) {
        char host[1024];
        EXPECT_TRUE(zpool_holder(h.out, host, sizeof host)) << h.out;
        EXPECT_STREQ(host, h.host) << h.out;
    }
    char small[6];  // "node2" fits whole, "node23" would be cut onto it
    EXPECT_TRUE(zpool_holder("by node2 (hostid: 0x1)", small, sizeof small));
    EXPECT_STREQ(small, "node2");
    EXPECT_FALSE(zpool_holder("by node23 (hostid: 0x1)", small, sizeof small));
    EXPECT_STREQ(small, "");
    EXPECT_EQ(zpool_health_of("ONLINE\n"), ZPOOL_ONLINE);
    EXPECT_EQ(zpool_health_of("DEGRADED  \n"), ZPOOL_DEGRADED);
    EXPECT_EQ(zpool_health_of("UNAVAIL\n"), -1);
    EXPECT_FALSE(moxfunc_host_ok("a/../b"));
    EXPECT_FALSE(moxfunc_host_ok(".."));
    EXPECT_TRUE(moxfunc_host_ok("node-2.example"));
    EXPECT_FALSE(moxfunc_name_ok("-vg"));
    EXPECT_FALSE(moxfunc_name_ok("vg;x"));
    EXPECT_TRUE(moxfunc_name_ok("vg_1.a+b:c-d"));
}

}  // namespace

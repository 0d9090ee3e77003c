// Costs of the control daemon's group workers, run on its own code without the daemon
// around it. It writes a configuration and the segments below the install path, so run
// it only inside the sandbox:
//   tests/tools/mox-sandbox build/default/bin/rc_gmthrd_bench [cycles] [rounds]
// - waves: a group of three dependency waves of four instant agents, started and stopped
//   `rounds` times, next to the same agent run 12 and 3 times one after another by a
//   shell loop, and a group of one such agent (the waves should cost about three agent
//   runs, not twelve). The same three waves run by a shell (four agents in the background,
//   then `wait`) show what parallel starts cost on this machine: on a loaded one, four
//   programs started together take longer than one, whoever starts them;
// - the same waves of agents that take 0.2 s each: three agent runs are about 0.6 s,
//   twelve 2.4 s, whatever starting a program costs here;
// - cycles: `cycles` (default 1,000) start and stop cycles of that group: threads of this
//   process and its resident size before and after (threads back to the baseline, growth
//   under 1 MB);
// - time-out: an agent hung past its 2-second time-out (action 0, kill): how long after
//   the start it is gone (goal: within its time-out plus 8 s).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cs_run.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"
#include "shmrm.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kInst = "/opt/vek/kestravion";

void write_file(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    const std::string path = kInst + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A group of three dependency waves of four resources named <prefix><wave><1-4>.
void wave_group(const char* grp, const std::string& prefix, const char* times, std::string* groups,
                std::string* rscs) {
    *groups += std::string("<group name=\"") + grp +
               "\"><type>failover</type><start>1</start>"
               "<failover>1</failover><exclusive>0</exclusive><failback>0</failback>";
    for (char wave : {'a', 'b', 'c'}) {
        for (int i = 1; i <= 4; ++i) {
            std::string name = prefix + wave + std::to_string(i);
            *groups += "<resource name=\"exec@" + name + "\"/>";
            *rscs += "<exec name=\"" + name + "\">" + times;
            if (wave != 'a') *rscs += "<depend name=\"" + prefix + char(wave - 1) + "1\"/>";
            *rscs += "</exec>";
        }
    }
    *groups += "</group>";
}

std::string config() {
    const char* times =
        "<act><timeout>20</timeout><action>1</action></act>"
        "<deact><timeout>20</timeout></deact>";
    std::string groups, rscs;
    wave_group("gw", "", times, &groups, &rscs);
    wave_group("gs", "s", times, &groups, &rscs);
    groups +=
        "<group name=\"gt\"><type>failover</type><start>1</start>"
        "<failover>1</failover><exclusive>0</exclusive><failback>0</failback>"
        "<resource name=\"exec@hung\"/></group>"
        "<group name=\"g1\"><type>failover</type><start>1</start>"
        "<failover>1</failover><exclusive>0</exclusive><failback>0</failback>"
        "<resource name=\"exec@one\"/></group>";
    rscs += std::string("<exec name=\"one\">") + times + "</exec>";
    rscs +=
        "<exec name=\"hung\"><act><timeout>2</timeout><action>1</action></act>"
        "<deact><timeout>20</timeout></deact></exec>";
    return "<root><cluster><name>c1</name></cluster>"
           "<server name=\"s0\"><priority>0</priority></server>" +
           groups + "<resource><types name=\"exec\"/>" + rscs + "</resource></root>\n";
}

bool set_up() {
    write_file("etc/policy/all.pol",
               "<root><all><path>" + kInst +
                   "</path><version>4.2</version><num><group>4</group><resource>32</resource>"
                   "<monitor>4</monitor><server>2</server><hbr>1</hbr><npr>1</npr></num></all>"
                   "</root>\n");
    write_file("etc/policy/log.pol", "<root><log/></root>\n");
    write_file("etc/policy/cluster.pol", "<root><cluster/></root>\n");
    write_file("etc/policy/exec.pol",
               "<root><exec><path>bin/agent.sh</path></exec>"
               "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n");
    write_file("etc/mox.conf", config());
    std::filesystem::create_directories(kInst + "/work");
    // Instant, except "hung", which leaves its pid and sleeps, and those of group "gs",
    // which take 0.2 s.
    write_file("bin/agent.sh",
               "#!/bin/sh\n[ \"$3\" = hung ] && [ \"$1\" = --active ] && echo $$ > " + kInst +
                   "/work/hung.pid && exec sleep 60\n[ \"$5\" = gs ] && exec sleep 0.2\nexit 0\n",
               0755);
    if (xmllib_init("rc") != 0 || xmllib_load_policy("all") != 0 || xmllib_load_config() != 0 ||
        xmllib_load_policy("exec") != 0)
        return false;
    if (shmrm_create() != 0 || shmrm_attach() != 0 || sem_create() != 0 || sem_attach() != 0 ||
        rc_gmint_grpinitshm() != 0)
        return false;
    std::snprintf(g_envblk_ex.moxinstpath, sizeof g_envblk_ex.moxinstpath, "%s", kInst.c_str());
    std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s0");
    rc_tckconf = static_cast<int>(sysconf(_SC_CLK_TCK));
    return true;
}

// Runs a group start (env 1) or stop (env 0x10) thread body here; its result.
int run_group(void* (*fn)(void*), const char* grp, int env) {
    THINFO* info = nullptr;
    if (rc_thinfo_new(&info) != 0) return -1;
    std::snprintf(info->grpname, sizeof info->grpname, "%s", grp);
    info->grpenv = env;
    rc_thinfo_add(info);
    shmrm_setgrpenv(grp, env);
    return static_cast<int>(reinterpret_cast<intptr_t>(fn(info)));
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long status_field(const char* name) {
    std::istringstream in(read_file("/proc/self/status"));
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

// Mean time of a shell command line over `rounds` runs.
double shell_ms(const std::string& cmd, int rounds) {
    double total = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        cs::run_shell(cmd);
        total += ms_since(t0);
    }
    return total / rounds;
}

double shell_loop_ms(int runs, int rounds) {
    return shell_ms("i=0; while [ $i -lt " + std::to_string(runs) + " ]; do " + kInst +
                        "/bin/agent.sh --active -R x; i=$((i+1)); done",
                    rounds);
}

// Three waves of four agents started together by the shell, each wave awaited.
double shell_waves_ms(int rounds) {
    const std::string agent = kInst + "/bin/agent.sh --active -R x & ";
    std::string cmd;
    for (int w = 0; w < 3; ++w) cmd += agent + agent + agent + agent + "wait; ";
    return shell_ms(cmd, rounds);
}

bool alive(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Mean start and stop times of `grp` over `rounds` start-stop cycles; the mean start.
double time_group(const char* label, const char* grp, int rounds) {
    double start_ms = 0, stop_ms = 0;
    int failed = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        failed += run_group(rc_gmthrd_strtgrp_thread, grp, 0x1) != 0;
        start_ms += ms_since(t0);
        t0 = Clock::now();
        failed += run_group(rc_gmthrd_stopgrp_thread, grp, 0x10) != 0;
        stop_ms += ms_since(t0);
    }
    std::printf("%-20s start %8.1f ms  stop %8.1f ms  failed %d/%d\n", label, start_ms / rounds,
                stop_ms / rounds, failed, 2 * rounds);
    return start_ms / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    if (!set_up()) {
        std::fprintf(stderr, "rc_gmthrd_bench: world not set up (run it in the sandbox)\n");
        return 1;
    }
    RcSettings settings = *rc_settings();
    settings.rscto_opt = 0;
    rc_publish_settings(settings);

    const double waves = time_group("waves: 3 x 4 agents", "gw", rounds);
    const double one = time_group("one agent:", "g1", rounds);
    const double loop3 = shell_loop_ms(3, rounds);
    std::printf("shell loop: 12 agents %8.1f ms  3 agents %8.1f ms\n", shell_loop_ms(12, rounds),
                loop3);
    const double shell_waves = shell_waves_ms(rounds);
    std::printf("shell waves: 3 x 4 agents in parallel %8.1f ms\n", shell_waves);
    std::printf(
        "waves cost %.1f one-agent starts (goal: about 3); the shell's waves cost %.1f "
        "of its runs\n",
        waves / one, shell_waves / (loop3 / 3));

    time_group("waves of 0.2-s agents", "gs", std::max(1, rounds / 10));
    std::printf("  (three 0.2-s agent runs: 600 ms and up; twelve: 2400 ms and up)\n");

    const long threads0 = status_field("Threads");
    const long rss0 = status_field("VmRSS");
    int failed = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < cycles; ++i) {
        failed += run_group(rc_gmthrd_strtgrp_thread, "gw", 0x1) != 0;
        failed += run_group(rc_gmthrd_stopgrp_thread, "gw", 0x10) != 0;
    }
    std::printf(
        "cycles: %d in %.1f s  failed %d  threads %ld -> %ld  rss %ld kB -> %ld kB "
        "(growth %ld kB)\n",
        cycles, ms_since(t0) / 1000, failed, threads0, status_field("Threads"), rss0,
        status_field("VmRSS"), status_field("VmRSS") - rss0);

    std::filesystem::remove(kInst + "/work/hung.pid");
    t0 = Clock::now();
    std::thread start([] { run_group(rc_gmthrd_strtgrp_thread, "gt", 0x1); });
    pid_t pid = 0;
    while (pid == 0 && ms_since(t0) < 20000) {
        pid = std::atoi(read_file(kInst + "/work/hung.pid").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (pid > 0 && alive(pid) && ms_since(t0) < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double gone = ms_since(t0) / 1000;
    start.join();
    std::printf("time-out: agent (time-out 2 s) %s after %.2f s (goal: under 10 s)\n",
                pid > 0 && !alive(pid) ? "gone" : "STILL RUNNING", gone);

    shmrm_detach();
    shmrm_delete();
    sem_detach();
    sem_delete();
    xmllib_unload_config();
    xmllib_term();
    return 0;
}

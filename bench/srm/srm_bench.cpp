// The analysis plug-in's monitor call over many processes, against `ps -ef` on the same
// process table, and the memory its held samples take.
//
//   srm_bench [N ...]          for each N: N idle children with N different command lines
//                              (the same-name count compares every pair), then the median
//                              of 7 monitor calls (and of the same-name count alone on
//                              their samples), of 7 `ps -ef` runs and of 3 analysis runs
//                              of one sample each
//   srm_bench --held N         N children, then 513 samples held as the plug-in holds
//                              them at most: the growth of the resident size
//
// Run it in a PID namespace of its own so that /proc lists only its processes:
//   unshare --pid --fork --mount-proc build/default/bin/srm_bench 500 5000
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "srm.h"
#include "srm_ana.h"
#include "srm_ana_conf.h"
#include "srm_mon.h"

namespace {

const std::string dir = "/tmp/srm_bench/";

// Children that wait for their parent's end, each with its own command line: its first
// argument's bytes are overwritten in place, which /proc/<pid>/cmdline shows.
std::vector<pid_t> spawn(size_t n, char* arg, size_t room) {
    std::vector<pid_t> kids;
    for (size_t i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::snprintf(arg, room, "srmbench-child-%06zu", i);
            pause();
            _exit(0);
        }
        if (pid < 0) {
            std::perror("fork");
            break;
        }
        kids.push_back(pid);
    }
    return kids;
}

void reap(const std::vector<pid_t>& kids) {
    for (pid_t p : kids) kill(p, SIGKILL);
    for (pid_t p : kids) waitpid(p, nullptr, 0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double ms(F&& f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

void timings(size_t n, char* arg, size_t room) {
    const std::vector<pid_t> kids = spawn(n, arg, room);
    std::vector<double> monitor, ps, analyze, same;
    size_t procs = 0;
    for (int i = 0; i < 7; ++i) {
        monitor.push_back(ms([] { srmonitor_mon_monitor(); }));
        std::vector<psmon_procinfo> copy = res_data_p.back()->procs;
        procs = copy.size();
        for (psmon_procinfo& p : copy) p.proc_count = 0;
        same.push_back(ms([&] { srm_mon_proc_count_samename(copy); }));
        res_data_p.clear();
        ps.push_back(ms([] {
            if (std::system("ps -ef > /dev/null") != 0) std::perror("ps");
        }));
    }
    for (int i = 0; i < 3; ++i) {
        srmonitor_mon_monitor();
        srm_ana_init_resource();  // each run judges every process anew
        analyze.push_back(ms([] { srmonitor_ana_analyze(); }));
    }
    std::printf(
        "%zu children (%zu processes sampled): monitor call %.1f ms (same-name count "
        "%.1f ms of it), ps -ef %.1f ms, analysis of one sample %.1f ms\n",
        kids.size(), procs, median(monitor), median(same), median(ps), median(analyze));
    reap(kids);
}

void held(size_t n, char* arg, size_t room) {
    const std::vector<pid_t> kids = spawn(n, arg, room);
    res_data_p.clear();
    const long before = rss_kb();
    for (size_t i = 0; i < SRM_HELD_SAMPLES; ++i)
        res_data_p.push_back(srm_mon_com_collect_resource_data());
    const long after = rss_kb();
    size_t procs = 0;
    for (const auto& d : res_data_p) procs += d->procs.size();
    std::printf(
        "%zu samples of %zu processes: resident size %ld kB -> %ld kB, %.0f bytes per "
        "process sample\n",
        res_data_p.size(), procs / res_data_p.size(), before, after,
        static_cast<double>(after - before) * 1024 / static_cast<double>(procs));
    res_data_p.clear();
    reap(kids);
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "log");
    lcom_log_init((dir + "log/").c_str(), "dovuze");
    srmonitor_mon_init(dir.c_str());
    srm_ana_init_configuration();
    srm_ana_init_config_time2count();
    srm_ana_ofile = dir + "vudod_analyze_list.xml";
    // The children's command lines are written over the program's name.
    char* arg = argv[0];
    size_t room = std::strlen(argv[0]) + 1;
    if (room < 24) {
        std::fprintf(stderr, "srm_bench: run it by a path of at least 23 characters\n");
        return 2;
    }
    signal(SIGCHLD, SIG_DFL);
    if (argc > 2 && std::strcmp(argv[1], "--held") == 0) {
        held(static_cast<size_t>(std::atol(argv[2])), arg, room);
    } else {
        for (int i = 1; i < argc; ++i) timings(static_cast<size_t>(std::atol(argv[i])), arg, room);
        if (argc == 1) timings(500, arg, room);
    }
    std::filesystem::remove_all(dir);
    return 0;
}

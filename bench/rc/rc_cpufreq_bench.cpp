// CPU level changes on 64 fake CPUs (governor files below /tmp): cpuctrl_changelevel
// alternating "high" and "low", against a shell loop writing the same files.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_tree.h"
#include "cpuctrl.h"
#include "cs_run.h"
#include "moxlog.h"
#include "moxxml.h"
#include "rc.h"
#include "testfile.h"
#include "testlogsink.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCpus = 64;
// Root of the fake CPU tree. The module's configuration and the shell loop both build their paths
// from it, so they work on the same files.
const std::string cpus = "/tmp/rc-cpufreq-bench";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything is written, because the code below replaces files under the install
    // path, mox.conf among them.
    if (std::getenv("MOX_IN_SANDBOX") == nullptr) {
        std::fprintf(stderr, "rc_cpufreq_bench: run it inside tests/tools/mox-sandbox\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string inst = bench_tree::kInstall;
    bench_tree::write_one_server("mox-sandbox", 29421, 29422);
    fs::create_directories(inst + "/tmp");
    std::string info;
    // Makes one governor file and one processor entry per CPU, numbered 0 to 63. The starting
    // value, ondemand, is neither of the two the shell loop writes.
    for (int cpu = 0; cpu < kCpus; ++cpu) {
        testfile::write_file(cpus + "/cpu" + std::to_string(cpu) + "/cpufreq/scaling_governor",
                             "ondemand\n");
        info += "processor\t: " + std::to_string(cpu) + "\n\n";
    }
    testfile::write_file(cpus + "/cpuinfo", info);
    // The cpufreq path keeps a literal %d where the CPU number goes, matching the cpu0 to cpu63
    // directories made above; the cpuinfo path names the list just written.
    testfile::write_file(
        inst + "/etc/mox.conf",
        "<root><cluster><name>c1</name><event><method>0</method></event>"
        "<cpufreq><use>1</use><driver><use>0</use></driver><file><path>" +
            cpus + "/cpu%d/cpufreq</path></file><cpuinfo><path>" + cpus +
            "/cpuinfo</path></cpuinfo></cpufreq></cluster>"
            "<server name=\"mox-sandbox\"><priority>0</priority></server></root>\n");
    testlogsink::LogSink sink(inst);
    // The order matters: the library is initialised before its loads, and log_init is handed the
    // address of the trace handle that cpuctrl_init takes next.
    if (xmllib_init("rc") != 0 || xmllib_load_policy("all") != 0 || xmllib_load_config() != 0 ||
        log_init("rc", &rc_tracehandle, 4, 0, nullptr) != 0 || !sink.ok()) {
        std::fprintf(stderr, "rc_cpufreq_bench: no configuration or log\n");
        return 1;
    }
    if (int r = cpuctrl_init(rc_tracehandle); r != 0) {
        std::fprintf(stderr, "rc_cpufreq_bench: cpuctrl_init failed (%d)\n", r);
        return 1;
    }
    auto t0 = Clock::now();
    int failed = 0;
    // Even rounds ask for high and odd ones for low, so no two calls in a row ask for the same
    // level. The default 200 rounds make 100 of each.
    for (int i = 0; i < rounds; ++i) failed += cpuctrl_changelevel(i % 2 == 0 ? "high" : "low");
    const double module_ms = ms_since(t0);

    // Alternates in the same way, performance on even rounds and powersave on odd ones. At 200
    // rounds over 64 files that is 12800 writes.
    const std::string loop = "i=0; while [ $i -lt " + std::to_string(rounds) +
                             " ]; do if [ $((i % 2)) -eq 0 ]; then g=performance; else "
                             "g=powersave; fi; for f in " +
                             cpus +
                             "/cpu*/cpufreq/scaling_governor; do echo $g > $f; done; "
                             "i=$((i + 1)); done";
    t0 = Clock::now();
    // One shell runs the entire loop, so its start-up is spread over the rounds instead of being
    // paid per change.
    const cs::ChildResult shell = cs::run_shell(loop.c_str());
    const double shell_ms = ms_since(t0);
    std::printf("level change on %d fake CPUs, %d changes:\n", kCpus, rounds);
    std::printf("  cpuctrl_changelevel  %8.3f ms per change (%d failed)\n", module_ms / rounds,
                failed);
    std::printf("  shell loop           %8.3f ms per change (exit %d)\n", shell_ms / rounds,
                shell.value);
    // The CPU module was given the trace handle, so it is ended before the log behind that handle.
    cpuctrl_term("rc");
    log_term(rc_tracehandle);
    return 0;
}

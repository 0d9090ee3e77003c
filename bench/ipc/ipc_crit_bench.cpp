// Enter/leave latency of a critical section of the cluster semaphore set: alone, and
// with a second process competing for the same section.
//   tests/tools/mox-sandbox build/<preset>/bin/ipc_crit_bench [iterations]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_tree.h"
#include "moxipc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's vector in place and reads percentiles by index, so 100000 samples give p50 at
// index 50000 and p99 at 99000. It needs at least one sample.
void report(const char* what, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    std::printf("%-36s mean %8.2f us  p50 %8.2f  p99 %8.2f  max %8.2f\n", what, sum / us.size(),
                us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

std::vector<double> run(long n) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        // Leave is tried only after enter succeeded, and both fall inside one timed interval, so a
        // sample is the cost of the pair.
        if (sem_entercrit_mount() != 0 || sem_leavecrit_mount() != 0) {
            std::fprintf(stderr, "enter/leave failed\n");
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 100000;
    ipcbench::write_install_tree();
    // Created before the fork so that both processes compete for the same set.
    if (sem_create() != 0) {
        std::fprintf(stderr, "sem_create failed (run inside tests/tools/mox-sandbox)\n");
        return 1;
    }
    auto alone = run(n);
    report("enter+leave, uncontended", alone);

    pid_t rival = fork();
    if (rival == 0) {
        // The child never leaves this loop, so it cannot reach the measurement below; only the
        // parent's SIGKILL ends it.
        for (;;) {
            sem_entercrit_mount();
            sem_leavecrit_mount();
        }
    }
    auto contended = run(n);
    report("enter+leave, one rival process", contended);
    kill(rival, SIGKILL);
    // Reaping the rival first ensures it is gone before the set is deleted.
    waitpid(rival, nullptr, 0);
    sem_delete();
    return 0;
}

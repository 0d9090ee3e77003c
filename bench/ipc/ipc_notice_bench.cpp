// Round trip of a notice between two processes: this one posts PM_NOTICE and waits for
// RC_NOTICE with a time-out, the other waits for PM_NOTICE and answers with RC_NOTICE.
// Each hop is what a notice from one daemon to another costs.
//   tests/tools/mox-sandbox build/<preset>/bin/ipc_notice_bench [round trips]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_tree.h"
#include "moxipc.h"

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 2000;
    ipcbench::write_install_tree();
    if (sem_create() != 0) {
        std::fprintf(stderr, "sem_create failed (run inside tests/tools/mox-sandbox)\n");
        return 1;
    }
    pid_t echo = fork();
    if (echo == 0) {
        for (;;) {
            if (sem_wait_pmnotice(5) == 0) sem_set_rcnotice();
        }
    }
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    int lost = 0;
    for (long i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (sem_set_pmnotice() != 0 || sem_wait_rcnotice(5) != 0) ++lost;
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    sem_delete();
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    std::printf(
        "notice round trip (%ld): mean %10.1f us  p50 %10.1f  p99 %10.1f  max %10.1f  "
        "failed %d\n",
        n, sum / static_cast<double>(n), us[us.size() / 2], us[us.size() * 99 / 100], us.back(),
        lost);
    return lost == 0 ? 0 : 1;
}

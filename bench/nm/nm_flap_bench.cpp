// Latency of the node manager's reaction to a heartbeat result: one server's result of one
// heartbeat resource is flipped between online and offline, the heartbeat status-change
// notice posted, and the node-map change notice waited for. The same run measures a bare
// notice post-and-wait between two processes of the same semaphore set as the floor.
// Run inside a simulated server where moxnm runs (bench/nm/bench_nm.py does that):
//   nm-flap-bench TYPE RESOURCE SERVER FLAPS
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "moxipc.h"
#include "shmnm.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, std::vector<double>& us, int lost) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    std::printf("%-28s n=%zu mean %9.1f us  p50 %9.1f  p99 %9.1f  max %9.1f  lost %d\n", what,
                us.size(), sum / static_cast<double>(us.size()), us[us.size() / 2],
                us[us.size() * 99 / 100], us.back(), lost);
}

int post_one(int set, unsigned short num) {
    sembuf op{num, 1, 0};
    return semop(set, &op, 1);
}

int wait_one(int set, unsigned short num) {
    sembuf op{num, -1, 0};
    timespec limit{5, 0};
    return semtimedop(set, &op, 1, &limit);
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: nm-flap-bench TYPE RESOURCE SERVER FLAPS\n");
        return 2;
    }
    const char* type = argv[1];
    const char* rsc = argv[2];
    const char* server = argv[3];
    const long flaps = std::atol(argv[4]);
    if (sem_attach() != 0 || shmnm_attach() != 0) {
        std::fprintf(stderr, "cannot attach the cluster's semaphore set or segment\n");
        return 1;
    }
    int pri = 0;
    if (shmnm_getnodepri(server, &pri) != 0) {
        std::fprintf(stderr, "no server %s\n", server);
        return 1;
    }
    while (sem_wait_nmchange(0) == 0) {
    }

    std::vector<double> nm;
    nm.reserve(static_cast<size_t>(flaps));
    int lost = 0;
    for (long i = 0; i < flaps; ++i) {
        const int result = i % 2 == 0 ? 2 : 1;
        auto t0 = Clock::now();
        if (shmnm_setrscsvstat(type, rsc, pri, result) != 0 || sem_set_statchange() != 0 ||
            sem_wait_nmchange(5) != 0) {
            ++lost;
            continue;
        }
        nm.push_back(since(t0));
    }
    report("result -> node-map notice", nm, lost);

    // The floor: a post answered by another process, one hop each way, halved to one hop.
    // A private pair of semaphores, so the running daemons' notices are left alone.
    const int pair = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    if (pair < 0) return 1;
    pid_t echo = fork();
    if (echo == 0) {
        for (;;) {
            if (wait_one(pair, 0) == 0) post_one(pair, 1);
        }
    }
    std::vector<double> bare;
    bare.reserve(static_cast<size_t>(flaps));
    int bare_lost = 0;
    for (long i = 0; i < flaps; ++i) {
        auto t0 = Clock::now();
        if (post_one(pair, 0) != 0 || wait_one(pair, 1) != 0) {
            ++bare_lost;
            continue;
        }
        bare.push_back(since(t0) / 2);
    }
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    semctl(pair, 0, IPC_RMID);
    report("bare post -> wait (one hop)", bare, bare_lost);
    sem_detach();
    shmnm_detach();
    return lost == 0 && bare_lost == 0 ? 0 : 1;
}

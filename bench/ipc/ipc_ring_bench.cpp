// Event ring store-and-fetch rate between two processes: a writer stores events the
// way the control daemon does (section 37 around each store), a reader in another
// process follows the counter and fetches each one.
//   tests/tools/mox-sandbox build/<preset>/bin/ipc_ring_bench [events]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_tree.h"
#include "moxipc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns fetched count in the exit status's stead through a pipe.
int reader(uint32_t total, int out_fd) {
    if (shmevt_detach() != 0 || shmevt_attach() != 0) return 1;
    uint32_t want = 0, fetched = 0, lost = 0;
    while (want < total) {
        uint32_t cnt = 0;
        if (shmevt_getcurevtcnt(&cnt) != 0) return 2;
        while (want < cnt) {
            shm_evt_info e{};
            int size = sizeof e;
            if (shmevt_getevtinfo(&want, &e, &size) != 0) {  // overwritten: skip to the counter
                lost += cnt - want;
                want = cnt;
                break;
            }
            ++fetched;
            ++want;
        }
    }
    uint32_t result[2] = {fetched, lost};
    return write(out_fd, result, sizeof result) == sizeof result ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t total = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 200000;
    ipcbench::write_install_tree();
    if (sem_create() != 0 || shmevt_create() != 0) {
        std::fprintf(stderr, "create failed (run inside tests/tools/mox-sandbox)\n");
        return 1;
    }
    int fds[2];
    if (pipe(fds) != 0) return 1;
    auto t0 = Clock::now();
    pid_t child = fork();
    if (child == 0) _exit(reader(total, fds[1]));

    shm_evt_info e{};
    e.size = sizeof e;
    e.eventid = 1;
    for (uint32_t i = 0; i < total; ++i) {
        if (shmevt_rwlock(1) != 0 || shmevt_setevt(&e) != 0 || shmevt_rwunlock() != 0) {
            std::fprintf(stderr, "store failed\n");
            return 1;
        }
    }
    double store_s = std::chrono::duration<double>(Clock::now() - t0).count();
    int status = 0;
    waitpid(child, &status, 0);
    double all_s = std::chrono::duration<double>(Clock::now() - t0).count();
    uint32_t result[2] = {0, 0};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        read(fds[0], result, sizeof result) != sizeof result) {
        std::fprintf(stderr, "reader failed\n");
        return 1;
    }
    std::printf("stored  %u events in %.3f s: %.0f events/s\n", total, store_s, total / store_s);
    std::printf("fetched %u events in %.3f s: %.0f events/s (%u overwritten before fetch)\n",
                result[0], all_s, result[0] / all_s, result[1]);
    shmevt_delete();
    sem_delete();
    return 0;
}

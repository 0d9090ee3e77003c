// Test probe over the common segment and the cluster semaphore set, as the cluster
// command will use them:
//   mox-pm-probe post CODE [TYPE [NAME]] [--wait SECONDS]   request an action
//   mox-pm-probe actstat                                    print the action state
//   mox-pm-probe pid TYPE                                   print a daemon's recorded pid
//   mox-pm-probe ratio RATIO                                set the timeout ratio
//   mox-pm-probe setactstat STATE                           overwrite the action state
//   mox-pm-probe set CODE                                   write a code without notice
//   mox-pm-probe waitcmd SECONDS                            wait for the command notice
//   mox-pm-probe now                                        print CLOCK_MONOTONIC in ms
//   mox-pm-probe waitstate STATE                            poll (1 ms) for the state and
//                                                           print the time it was seen
// Exit status: 0, 1 on a failure of the IPC library, 8 when the wait timed out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>
#include <unistd.h>

#include "moxipc.h"

namespace {
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string what = argv[1];
    if (what == "now") {
        std::printf("%lld\n", now_ms());
        return 0;
    }
    if (what == "waitstate" && argc >= 3) {
        int want = std::atoi(argv[2]);
        // The segments appear only once the manager has created them.
        while (sem_attach() != 0 || shmcm_attach() != 0) usleep(1000);
        int actstat = -1;
        while (shmcm_getactstat(&actstat) != 0 || actstat != want) usleep(1000);
        std::printf("%lld\n", now_ms());
        return 0;
    }
    if (sem_attach() != 0 || shmcm_attach() != 0) {
        std::fprintf(stderr, "cluster IPC objects not found\n");
        return 1;
    }
    if (what == "post" && argc >= 3) {
        int code = static_cast<int>(std::strtol(argv[2], nullptr, 0));
        const char* type = argc >= 4 && argv[3][0] != '-' ? argv[3] : "all";
        const char* name = argc >= 5 && argv[4][0] != '-' ? argv[4] : "cl";
        int wait = -2;
        for (int i = 2; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], "--wait") == 0) wait = std::atoi(argv[i + 1]);
        }
        sem_clear_cmdnotice();
        if (shmcm_setaction(code, type, name) != 0 || sem_set_pmnotice() != 0) return 1;
        if (wait == -2) return 0;
        // Polled finely, so that the answer's time is the manager's, not this probe's.
        for (long polls = static_cast<long>(wait) * 1000; wait < 0 || polls > 0; --polls) {
            if (sem_wait_cmdnotice(0) == 0) return 0;
            usleep(1000);
        }
        return 8;
    }
    if (what == "actstat") {
        int actstat = -1;
        if (shmcm_getactstat(&actstat) != 0) return 1;
        std::printf("%d\n", actstat);
        return 0;
    }
    if (what == "pid" && argc >= 3) {
        int pid = 0, recover = 0, retry = 0;
        char path[1024] = {};
        if (shmcm_getpinfo(argv[2], &pid, path, &recover, &retry) != 0) return 1;
        std::printf("%d\n", pid);
        return 0;
    }
    if (what == "set" && argc >= 3) {
        // As a resuming command does: the code only, without the manager's notice.
        int code = static_cast<int>(std::strtol(argv[2], nullptr, 0));
        return shmcm_setaction(code, "all", "cl") == 0 ? 0 : 1;
    }
    if (what == "waitcmd" && argc >= 3) {
        for (long polls = std::atol(argv[2]) * 1000; polls > 0; --polls) {
            if (sem_wait_cmdnotice(0) == 0) return 0;
            usleep(1000);
        }
        return 8;
    }
    if (what == "setactstat" && argc >= 3) {
        return shmcm_setactstat(std::atoi(argv[2])) == 0 ? 0 : 1;
    }
    if (what == "ratio" && argc >= 3) {
        return shmcm_setratio(std::atoi(argv[2]), 0) == 0 ? 0 : 1;
    }
    return 2;
}

// moxmdperf --start -n all|ALIAS: the mirror performance collector. The started process
// forks the collector and exits 0 once it runs in the background (1 when it could not
// start); the collector samples every local mirror's driver counters into its CSV logs
// until SIGUSR1, until the mirror agent is gone, or until no collection thread is left.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cs_clspfd.h"
#include "cs_daemon.h"
#include "cs_signals.h"
#include "mdadmn.h"

namespace {

int usage() {
    std::fprintf(stderr, "Usage: moxmdperf --start -n {all|mirror-alias}\n");
    return 1;
}

// The parent's side: 0 once the collector reported that it runs.
int wait_ready(int fd) {
    char byte = 0;
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? 0 : 1;
}

void ready(int fd) {
    const char byte = 1;
    ssize_t n;
    do {
        n = write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
}

int collector(const char* selection, int ready_fd) {
    setsid();
    cs_clspfd(static_cast<int>(getpid()), 0, nullptr);  // the pipe, a FIFO, stays open
    cs::detach_standard_streams();
    cs::ignore_daemon_signals(true);
    if (cs::take_signals_in_one_thread({SIGUSR1}) != 0) return 1;
    cs::on_signal(SIGUSR1, perf_signal_handler);
    int code = 0;
    if (!DmStart(MDFUNC_MODULE_MDPERF, &code)) return 1;
    const int self = static_cast<int>(getpid());
    if (!TarvosSetShmPerfPid(self, &code) || !NmpPerfInitialize(selection, &code) ||
        !NmpPerfCreateThreads(&code)) {
        DmStop(&code);
        return 1;
    }
    ready(ready_fd);
    NmpPerfWatchThread();
    int recorded = 0;
    if (TarvosGetShmPerfPid(&recorded, &code) && recorded == self) TarvosSetShmPerfPid(0, &code);
    cs::stop_signal_thread();
    DmStop(&code);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "--start") != 0 || std::strcmp(argv[2], "-n") != 0)
        return usage();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 1;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) {
        close(fds[1]);
        return wait_ready(fds[0]);
    }
    close(fds[0]);
    return collector(argv[3], fds[1]);
}

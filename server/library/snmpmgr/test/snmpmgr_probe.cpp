// snmpmgr-probe: runs the trap listener for the tests and the bench.
//   snmpmgr-probe PORT [--block SECONDS] [--quiet]
// Starts the listener on PORT and prints "start ret=N"; every callback prints
// "callback size=N bytes=HEX" (with --quiet nothing), and with --block then sleeps that
// long. Signals: SIGHUP a second start ("start ret=N"), SIGUSR1 a stop ("stop ret=N
// ms=T"), SIGUSR2 the count ("callbacks=N"); SIGTERM ends the probe once no callback
// runs, with the count.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "moxsnmpmgr.h"

namespace {

std::atomic<int> g_block{0};
std::atomic<long> g_count{0};
std::atomic<int> g_running{0};
bool g_quiet = false;
std::mutex g_out;
uint16_t g_port = 0;

int on_trap(char* buf, int size) {
    g_running.fetch_add(1);
    g_count.fetch_add(1);
    if (!g_quiet) {
        std::string hex;
        static const char* d = "0123456789abcdef";
        for (int i = 0; i < size; ++i) {
            hex += d[static_cast<unsigned char>(buf[i]) >> 4];
            hex += d[static_cast<unsigned char>(buf[i]) & 15];
        }
        std::lock_guard<std::mutex> g(g_out);
        std::printf("callback size=%d bytes=%s\n", size, hex.c_str());
        std::fflush(stdout);
    }
    if (g_block.load() > 0) std::this_thread::sleep_for(std::chrono::seconds(g_block.load()));
    g_running.fetch_sub(1);
    return 0;
}

void say(const std::string& line) {
    std::lock_guard<std::mutex> g(g_out);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: snmpmgr-probe PORT [--block SECONDS] [--quiet]\n");
        return 2;
    }
    g_port = static_cast<uint16_t>(std::atoi(argv[1]));
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
            g_block = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            g_quiet = true;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    say("start ret=" + std::to_string(snmpmgr_start(htons(g_port), on_trap)) + "\n");
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) {
            say("start ret=" + std::to_string(snmpmgr_start(htons(g_port), on_trap)) + "\n");
        } else if (sig == SIGUSR1) {
            const auto t0 = std::chrono::steady_clock::now();
            const int ret = snmpmgr_stop();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
            say("stop ret=" + std::to_string(ret) + " ms=" + std::to_string(ms) + "\n");
        } else if (sig == SIGUSR2) {
            say("callbacks=" + std::to_string(g_count.load()) + "\n");
        } else {
            break;
        }
    }
    // A callback still blocked after a stop is waited for, so that it ends inside the run.
    while (g_running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    say("callbacks=" + std::to_string(g_count.load()) + "\n");
    return 0;
}
